/*
 * Connects the word lists to the start-up and to the owner migration by filling their callbacks.
 * Callbacks that need the WordListApp capture it by value, so they do not depend on the caller's
 * object. The account and its owner are asked for when a callback runs, so a later sign-in is
 * seen.
 */
#include "sorvi/dict_store/start.h"

#include "portable/portable.h"
#include "sorvi/dict_store/bedrift.h"
#include "sorvi/dict_store/synk.h"
#include "sorvi/konto/konto.h"

namespace sorvi::dict_store {

WordListApp process_word_list_app() {
    WordListApp app;
    app.data_dir = [] { return portable::app_data_dir(); };
    app.account = [] { return konto::konto(); };
    return app;
}

void attach_to_start_up(oppstart::ProductServices& product, const WordListApp& app) {
    product.word_lists_fixed = [] { return fixed_by_command_line(); };
    product.publish_personal_list = [app](const std::optional<fs::path>& data_dir) {
        if (!data_dir) return;
        publish_personal(load_personal(*data_dir, app.owner()));
    };
    product.personal_word_list_sync = [app] { (void)synk::run_once(app); };
    product.company_word_list_fetch = [app] { (void)bedrift::fetch(app); };
}

namespace {

// The last member is the whole entry as JSON. write_list reads just that one back, which is how
// id, source and added survive the way through the migration's type.
eier::WordEntry word_entry(const SorviDictEntry& e) {
    return {std::string(strict_json::enum_name(e.kind)), e.enabled, e.written, e.spoken, strict_json::to_value(e)};
}

}  // namespace

void publish_active_lists(const WordListApp& app, const std::optional<std::string>& owner) {
    if (fixed_by_command_line() || !app.data_dir) return;
    auto data = app.data_dir();
    if (!data) return;
    publish_personal(load_personal(*data, owner));
    // Without a cached company list an empty one is published, so that the company words of the
    // owner before do not stay in the tables.
    std::optional<bedrift::Cache> cache;
    if (owner) cache = bedrift::load_cache(*data, *owner);
    bedrift::refresh_shared(cache ? bedrift::to_entries(cache->ord) : Entries{});
}

void attach_to_owner_migration(eier::OwnerServices& s, const WordListApp& app) {
    // The caller receives the lock itself and holds it for as long as it keeps the object; the
    // reader and writer below take none. The mutex is not recursive.
    s.lock_word_lists = [] { return std::unique_lock(word_list_lock()); };
    s.load_entries = [](const fs::path& p) -> std::expected<std::vector<eier::WordEntry>, std::string> {
        auto loaded = load_entries(p);
        if (!loaded) return std::unexpected(loaded.error());
        std::vector<eier::WordEntry> out;
        for (const auto& e : *loaded) out.push_back(word_entry(e));
        return out;
    };
    s.default_list = [] {
        std::vector<eier::WordEntry> out;
        for (const auto& e : standard_entries()) out.push_back(word_entry(e));
        return out;
    };
    s.write_list = [](const fs::path& p, const std::vector<eier::WordEntry>& list) -> std::expected<void, std::string> {
        Entries entries;
        // Every entry is read before anything is written, so one that does not read leaves the
        // file as it was.
        for (const auto& w : list) {
            auto e = strict_json::read<SorviDictEntry>(w.raw);
            if (!e) return std::unexpected(p.string() + ": " + e.error().message);
            entries.push_back(std::move(*e));
        }
        if (auto w = write_entries(p, entries); !w) return std::unexpected(w.error().message);
        return {};
    };
    s.word_lists_fixed = [] { return fixed_by_command_line(); };
    s.publish_active_lists = [app](const std::optional<std::string>& owner) { publish_active_lists(app, owner); };
    s.nudge_company_list = [] { (void)oppstart::nudge_company_list(); };
}

}  // namespace sorvi::dict_store
