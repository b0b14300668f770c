/*
 * Holds the published personal and company lists, and the tables built from them, in one
 * process-wide object. A publish takes publish_lock(), replaces one copy and runs
 * rebuild_locked(), which merges both copies and sets the tables one after another. Readers copy
 * one table under its own shared lock and do not wait for a rebuild, so two tables read during one
 * can come from different lists. save_entries() takes a changed list to disk and, for the
 * signed-in owner, on to a publish.
 */
#include "sorvi/dict_store/shared.h"

#include <sys/stat.h>

#include <algorithm>
#include <shared_mutex>

#include "platform/base/log.h"
#include "platform/base/private_file.h"
#include "sorvi/konto/konto.h"
#include "sorvi/mote/privat.h"
#include "sorvi_text/unicode.h"

namespace sorvi::dict_store {

namespace log = platform::log;

namespace {

// get() returns a copy, so nothing a reader holds points into the guarded value once the lock is
// gone. For the pipeline that copy is just a shared pointer.
template <class T>
struct Guarded {
    mutable std::shared_mutex mu;
    T value{};
    T get() const {
        std::shared_lock lk(mu);
        return value;
    }
    void set(T v) {
        std::unique_lock lk(mu);
        value = std::move(v);
    }
};

// The engine state of a word list. Dictations, meetings and the cloud pass
// are cleaned with the built-in names (brands, places, first names) too.
sorvi_text::pipeline::Pipeline engine_state(std::vector<sorvi_text::dict::DictEntry> entries) {
    return sorvi_text::pipeline::Pipeline::from_dictionary(sorvi_text::dict::Dictionary(std::move(entries)), true);
}

struct Shared {
    Guarded<Entries> personal, company;
    // Starts with a pipeline of no entries, so that dictionary_table() gives no null pointer
    // before the first publish.
    Guarded<std::shared_ptr<const sorvi_text::pipeline::Pipeline>> dictionary{
        {}, std::make_shared<const sorvi_text::pipeline::Pipeline>(engine_state({}))};
    Guarded<std::vector<std::string>> vocabulary;
    Guarded<std::vector<polish::VocabularyEntry>> polish_vocabulary;
    Guarded<std::optional<std::string>> product_name;
    std::atomic<bool> fixed{false};
};

Shared& shared() {
    static auto* s = new Shared;  // never destroyed: readers may run while the process exits
    return *s;
}

bool usable_word(const SorviDictEntry& e) {
    return e.enabled && e.kind != SorviDictKind::tekstbit && !sorvi_text::trim(e.written).empty();
}

// The caller holds publish_lock(). The copies are read and the tables set under separate locks, so
// without it two publishes could interleave and leave tables built from the older list.
void rebuild_locked() {
    Shared& s = shared();
    const Entries combined = combined_list(s.personal.get(), s.company.get());

    std::vector<sorvi_text::dict::DictEntry> engine;
    engine.reserve(combined.size());
    for (const auto& e : combined) engine.push_back(to_engine(e));
    auto state = std::make_shared<const sorvi_text::pipeline::Pipeline>(engine_state(std::move(engine)));
    s.dictionary.set(state);
    // The transcription manager reads the text engine's own copy.
    sorvi_text::pipeline::shared_pipeline().replace(*state);

    // The engine above gets the combined list alone; the word tables below get the standard
    // entries as well. Those come last, so in the first-wins tests that follow the user's spelling
    // beats a standard one.
    const Entries extended = with_standard_entries(combined);
    std::vector<std::string> vocabulary, lowered;
    std::optional<std::string> product;
    std::vector<polish::VocabularyEntry> polish_words;
    for (const auto& e : extended) {
        if (!usable_word(e)) continue;
        const std::string written(sorvi_text::trim(e.written));
        const std::string low = sorvi_text::to_lower(written);
        // One term for each lower-cased form: "Fjord" followed by "fjord" leaves "Fjord" here,
        // while the polish list below compares exactly and keeps both.
        if (std::ranges::find(lowered, low) == lowered.end()) {
            lowered.push_back(low);
            vocabulary.push_back(written);
        }
        if (!product && ascii_iequal(written, "Vokra")) product = written;
        if (std::ranges::none_of(polish_words, [&](const auto& p) { return p.written == written; })) {
            polish::VocabularyEntry p{written, {}};
            for (const auto& form : e.spoken)
                if (auto t = sorvi_text::trim(form); !t.empty()) p.spoken.emplace_back(t);
            polish_words.push_back(std::move(p));
        }
    }
    // Lower-cased order first, the exact bytes for a tie: "fjord", "Fjord", "elv" become "elv",
    // "Fjord", "fjord". The result does not depend on the order of the lists.
    std::ranges::stable_sort(polish_words, [](const auto& a, const auto& b) {
        const std::string la = sorvi_text::to_lower(a.written), lb = sorvi_text::to_lower(b.written);
        return la != lb ? la < lb : a.written < b.written;
    });
    s.vocabulary.set(std::move(vocabulary));
    s.product_name.set(std::move(product));
    s.polish_vocabulary.set(std::move(polish_words));
}

}  // namespace

platform::Clock& WordListApp::time() const { return clock ? *clock : *platform::default_clock(); }

std::int64_t WordListApp::unix_now() const {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(time().system_now().time_since_epoch()).count();
    return std::max<std::int64_t>(s, 0);
}

std::optional<WordListApp::Identity> WordListApp::identity() const {
    auto k = account ? account() : nullptr;
    if (!k) return std::nullopt;
    k->ensure_loaded(k->now());
    auto o = k->owner();
    if (!o) return std::nullopt;
    return Identity{o->user_id, o->access_token};
}

std::optional<std::string> WordListApp::owner() const {
    auto id = identity();
    if (!id) return std::nullopt;
    return id->user_id;
}

std::expected<void, std::string> ensure_private_folder(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        auto made = platform::create_private_dir(dir);
        if (!made) return std::unexpected(made.error().message);
        return {};
    }
    // lstat() looks at the name itself, so the mode behind a symbolic link is left alone. A failed
    // chmod() is passed to the warning and the folder still counts as usable.
    struct stat st{};
    if (::lstat(dir.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 0777) != 0700) {
        std::expected<void, std::error_code> mode;
        if (::chmod(dir.c_str(), 0700) != 0) mode = std::unexpected(std::error_code(errno, std::generic_category()));
        mote::privat::warn_mode_not_changed(mode);
    }
    return {};
}

std::expected<void, platform::FileError> save_entries(const WordListApp& app, const std::optional<std::string>& owner,
                                                      const Entries& entries) {
    if (!app.data_dir) return std::unexpected(platform::FileError{"no app data", 0});
    auto data = app.data_dir();
    if (!data) return std::unexpected(platform::FileError{data.error(), 0});
    const fs::path path = dictionary_path(*data, owner);
    if (auto made = ensure_private_folder(path.parent_path()); !made) return std::unexpected(platform::FileError{made.error(), 0});
    std::error_code ec;
    // The list is the file of its own beside a stranger's entry under the name.
    const fs::path own = platform::own_place(path).path;
    // load_entries() repairs a damaged list itself, so an error here means that its content could
    // not be read or kept, and write_entries() would replace it. symlink_status() does not follow
    // a link, so one without a target counts as present too.
    if (!own.empty() && fs::exists(fs::symlink_status(own, ec)) && !load_entries(path)) {
        // An unreadable list is kept, not overwritten by what replaces it.
        const fs::path aside = own.string() + ".korrupt-" + std::to_string(app.unix_now());
        fs::rename(own, aside, ec);
        if (ec) return std::unexpected(platform::FileError{own.string() + ": " + ec.message(), ec.value()});
        log::warn(kTarget, "Ordliste: an unreadable word list was moved aside to {}", aside.string());
    }
    // A failed write returns before the publish, so dictation keeps the list it had. Another
    // owner's list is stored without being published; two empty owners compare equal, which covers
    // the list used when nobody is signed in.
    if (auto w = write_entries(path, entries); !w) return w;
    const auto signed_in = app.owner();
    if (owner == signed_in) publish_personal(entries);
    return {};
}

// Personal entries win. If a personal erstatt entry has the spoken form "ca" and a company one has
// "Ca" and "cirka", the company entry is kept with "cirka" alone. Disabled personal entries claim
// their forms too, as the enabled flag is not looked at.
Entries combined_list(const Entries& personal, const Entries& company) {
    Entries combined = personal;
    std::vector<std::string> claimed;
    for (const auto& e : personal)
        if (e.kind == SorviDictKind::erstatt)
            for (const auto& form : e.spoken) claimed.push_back(word_key(form));
    for (const auto& c : company) {
        // Compared with the growing result, so of two company duplicates the first is kept.
        if (std::ranges::any_of(combined, [&](const SorviDictEntry& e) { return same_key(e, c); })) continue;
        SorviDictEntry kept = c;
        if (kept.kind == SorviDictKind::erstatt) {
            std::erase_if(kept.spoken,
                          [&](const std::string& f) { return std::ranges::find(claimed, word_key(f)) != claimed.end(); });
            if (kept.spoken.empty()) continue;
        }
        combined.push_back(std::move(kept));
    }
    return combined;
}

std::mutex& publish_lock() {
    static std::mutex mu;
    return mu;
}

void publish_personal(const Entries& entries) {
    std::lock_guard lk(publish_lock());
    shared().personal.set(entries);
    rebuild_locked();
}

void bedrift::refresh_shared(const Entries& entries) {
    if (fixed_by_command_line()) return;
    std::lock_guard lk(publish_lock());
    shared().company.set(entries);
    rebuild_locked();
}

void fix_by_command_line(const Entries& entries) {
    std::lock_guard lk(publish_lock());
    shared().fixed.store(true);
    shared().company.set({});
    shared().personal.set(entries);
    rebuild_locked();
}

bool fixed_by_command_line() { return shared().fixed.load(); }

// The pointer shares ownership: a pass that holds it keeps its state to the end even when a
// rebuild sets a new one.
std::shared_ptr<const sorvi_text::pipeline::Pipeline> dictionary_table() { return shared().dictionary.get(); }
std::vector<std::string> vocabulary_table() { return shared().vocabulary.get(); }
std::vector<polish::VocabularyEntry> polish_vocabulary_table() { return shared().polish_vocabulary.get(); }
std::optional<std::string> product_name_table() { return shared().product_name.get(); }
Entries personal_copy() { return shared().personal.get(); }
Entries company_copy() { return shared().company.get(); }

void reset_shared_for_tests() {
    std::lock_guard lk(publish_lock());
    shared().fixed.store(false);
    shared().personal.set({});
    shared().company.set({});
    rebuild_locked();
}

}  // namespace sorvi::dict_store
