/*
 * Fetches the company's rows from the back end, keeps them in a cache file for each owner, and
 * turns them into word-list entries. fetch is the only writer of the cache: it calls the
 * procedure, compares the answer with the cached copy, replaces or deletes that copy, and passes
 * the entries on when something changed. The screen's read command works from the cache alone, so
 * it needs no network. The cache holds the raw rows, and to_entries applies the limits on each
 * use.
 */
#include "sorvi/dict_store/bedrift.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/base/bounded_json.h"
#include "platform/base/log.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "sorvi/dict_store/backend.h"
#include "sorvi/konto/konto.h"
#include "sorvi/oppstart/start.h"
#include "sorvi_text/unicode.h"

namespace sorvi::dict_store::bedrift {

namespace log = platform::log;

namespace {

// In order: rows looked at, characters in a written word, characters in a snippet, spoken forms
// kept per entry, and characters in a spoken form. Lengths are compared with char_count, not with
// the byte size.
constexpr std::size_t kRows = 2000, kWritten = 200, kSnippet = 2000, kForms = 20, kForm = 100;

std::atomic<bool> g_missing_logged{false};

// Held for the whole of fetch, network exchange included, so the thread and the screen's command
// never interleave their reading, comparing and writing of the cache. A second caller waits and
// then compares with what the first one stored.
std::mutex& company_lock() {
    static std::mutex mu;
    return mu;
}

std::string clean(std::string_view text) { return clean_spaces(text); }

std::optional<SorviDictKind> kind_of(const std::string& type) {
    if (type == "ord") return SorviDictKind::ord;
    if (type == "erstatt") return SorviDictKind::erstatt;
    if (type == "tekstbit") return SorviDictKind::tekstbit;
    return std::nullopt;
}

// An absent and a blank name both mean no company, which makes fetch delete the cached copy.
std::optional<std::string> company_name(const Answer& a) {
    if (!a.firma) return std::nullopt;
    std::string name(sorvi_text::trim(*a.firma));
    if (name.empty()) return std::nullopt;
    return name;
}

strict_json::Status read_rows(const strict_json::Value& v, std::vector<Rad>& out) {
    auto r = strict_json::read<std::vector<Rad>>(v);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
}

}  // namespace

// Unusable rows are skipped without an error. Ids count accepted entries, not rows: if the first
// row has an unknown type and the next two are good, those two become "bedrift-1" and "bedrift-2".
Entries to_entries(const std::vector<Rad>& rows) {
    Entries out;
    std::size_t counter = 0;
    for (std::size_t i = 0; i < rows.size() && i < kRows; ++i) {
        const Rad& r = rows[i];
        auto kind = kind_of(r.type);
        if (!kind) continue;
        const bool snippet = *kind == SorviDictKind::tekstbit;
        // A snippet is only trimmed, since its inner line breaks and spacing are part of the text;
        // other words get their runs of white space collapsed.
        std::string written = snippet ? std::string(sorvi_text::trim(r.skrevet)) : clean(r.skrevet);
        const std::size_t chars = sorvi_text::char_count(written);
        if (written.empty() || chars > (snippet ? kSnippet : kWritten)) continue;
        std::vector<std::string> spoken;
        std::vector<std::string> lowered;
        for (const auto& form : r.uttale) {
            // The limit counts accepted forms, so blank, overlong and repeated ones take up no
            // place.
            if (spoken.size() >= kForms) break;
            std::string f = clean(form);
            if (f.empty() || sorvi_text::char_count(f) > kForm) continue;
            std::string low = sorvi_text::to_lower(f);
            // Forms that differ only in case count as one, and the first spelling is kept: "Oslo",
            // "oslo" gives "Oslo".
            if (std::ranges::find(lowered, low) != lowered.end()) continue;
            lowered.push_back(std::move(low));
            spoken.push_back(std::move(f));
        }
        // Replacements and snippets need a spoken form to set them off; a plain word may stand
        // without one.
        if (*kind != SorviDictKind::ord && spoken.empty()) continue;
        SorviDictEntry e{"bedrift-" + std::to_string(counter + 1), *kind, std::move(spoken), std::move(written), true,
                         SorviDictSource::import, 0};
        // The first row with a key wins. The counter moves only after this test, so a dropped
        // duplicate leaves no gap in the ids.
        if (std::ranges::any_of(out, [&](const SorviDictEntry& have) { return same_key(have, e); })) continue;
        ++counter;
        out.push_back(std::move(e));
    }
    return out;
}

// Accepts {"firma": ..., "ord": ...} or [firma, ord]. Null and missing members leave the field
// empty, while a member of the wrong type fails the whole answer, so a malformed reply is not
// mistaken for "no company".
std::expected<Answer, std::string> read_answer(std::string_view body) {
    auto v = strict_json::parse(body, {.refuse_duplicates = true});
    if (!v) return std::unexpected(v.error().to_string());
    Answer a;
    const strict_json::Value *firma = nullptr, *ord = nullptr;
    if (v->is_object()) {
        if (auto it = v->find("firma"); it != v->end()) firma = &*it;
        if (auto it = v->find("ord"); it != v->end()) ord = &*it;
    } else if (v->is_array() && v->size() == 2) {
        firma = &(*v)[0];
        ord = &(*v)[1];
    } else {
        return std::unexpected(std::string("expected the company's name and rows"));
    }
    if (firma && !firma->is_null()) {
        if (!firma->is_string()) return std::unexpected(strict_json::invalid_type(*firma, "a string").message);
        a.firma = firma->get<std::string>();
    }
    if (ord && !ord->is_null())
        if (auto st = read_rows(*ord, a.ord); !st) return std::unexpected(st.error().message);
    return a;
}

// Separates a back end without the procedure from other refusals. Status 400 with {"code":"42883"}
// gives true; the same body with status 500 gives false, because only 4xx bodies are read.
bool rpc_missing(long status, std::string_view body) {
    if (status == 404) return true;
    if (status < 400 || status > 499) return false;
    auto v = platform::parse_json_or_discarded(body);
    if (!v.is_object()) return false;
    auto it = v.find("code");
    if (it == v.end() || !it->is_string()) return false;
    const auto code = it->get<std::string>();
    return code == "42883" || code == "42P01" || code == "PGRST202" || code == "PGRST205";
}

std::expected<Answer, std::string> call_rpc(const WordListApp& app, const std::string& token) {
    auto reply = send_backend(app, "POST", "/rest/v1/rpc/vokra_bedrift_ordliste",
                              {{"Content-Type", "application/json"}}, "{}", token);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status < 200 || reply->status > 299) {
        // Tested before rpc_missing, so a 401 or 403 is reported as a sign-in matter whatever code
        // its body carries.
        if (reply->status == 401 || reply->status == 403) return std::unexpected(std::string("innlogging"));
        if (rpc_missing(reply->status, reply->body)) return std::unexpected(std::string("ingen_funksjon"));
        return std::unexpected(std::string("server"));
    }
    auto a = read_answer(reply->body);
    if (!a) return std::unexpected(std::string("server"));
    return a;
}

fs::path cache_path(const fs::path& data_dir, const std::string& owner) {
    return sibling_path(dictionary_path(data_dir, owner), "bedrift.json");
}

std::optional<Cache> load_cache(const fs::path& data_dir, const std::string& owner) {
    auto text = platform::read_own_file(cache_path(data_dir, owner));
    if (!text) return std::nullopt;
    auto c = strict_json::read_text<Cache>(*text, {.refuse_duplicates = true});
    // The stored user_id must match the owner asked for, so a file holding another account's rows
    // is ignored, as is one without a company name.
    if (!c || c->user_id != owner || sorvi_text::trim(c->firma).empty()) return std::nullopt;
    return std::move(*c);
}

std::expected<bool, std::string> fetch(const WordListApp& app) {
    std::lock_guard lk(company_lock());
    if (!app.data_dir) return std::unexpected(std::string("data"));
    auto data = app.data_dir();
    if (!data) return std::unexpected(std::string("data"));
    // Runs before identity() because the token sent is the one identity() returns; the result of
    // this call itself is not used.
    if (auto k = app.account ? app.account() : nullptr) k->fresh_access_token();
    auto who = app.identity();
    if (!who || !who->access_token) return std::unexpected(std::string("ikke_innlogget"));
    auto answer = call_rpc(app, *who->access_token);
    if (!answer) {
        // The flag is touched only for "ingen_funksjon", which is logged once; other errors are
        // logged at every failed fetch.
        if (answer.error() != "ingen_funksjon" || !g_missing_logged.exchange(true))
            log::info(kTarget, "Bedriftens ordliste: fetch failed ({})", answer.error());
        return std::unexpected(answer.error());
    }
    // Must be read before the file is written or removed below, or there would be nothing to
    // compare with.
    const auto previous = load_cache(*data, who->user_id);
    const std::int64_t now = app.unix_now();
    const auto name = company_name(*answer);
    const fs::path path = cache_path(*data, who->user_id);
    bool changed = false;
    if (name) {
        // The fetch time is left out of the comparison. Equal rows still rewrite the file with a
        // new time, but the result is false.
        changed = !previous || previous->firma != *name || previous->ord != answer->ord;
        if (!ensure_private_folder(path.parent_path())) return std::unexpected(std::string("lagring"));
        const Cache cache{who->user_id, *name, answer->ord, now};
        auto text = strict_json::write(cache).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        if (!platform::write_private_file(path, text)) return std::unexpected(std::string("lagring"));
    } else {
        changed = previous.has_value();
        std::error_code ec;
        // Removing a file that does not exist sets no error, so an account that never had a
        // company causes no warning.
        fs::remove(platform::own_place(path).path, ec);
        if (ec) log::warn(kTarget, "Bedriftens ordliste: the copy here was not deleted ({})", ec.message());
    }
    if (changed) {
        // The account may have changed during the exchange. The entries are shared only if the
        // same user is still signed in; the cache file is unaffected, being named by owner.
        auto again = app.identity();
        if (again && again->user_id == who->user_id) refresh_shared(name ? to_entries(answer->ord) : Entries{});
    }
    log::info(kTarget, "Bedriftens ordliste: {} entries, {}", name ? answer->ord.size() : 0,
              changed ? "changed" : "unchanged");
    return changed;
}

void run_thread(const WordListApp& app, platform::Receiver<bool>& wakes, std::chrono::nanoseconds first,
                std::chrono::nanoseconds period) {
    oppstart::sync_loop(wakes, first, period, [&app] { (void)fetch(app); });
}

std::optional<CompanyDictionary> get_sorvi_company_dictionary(const WordListApp& app) {
    auto owner = app.owner();
    if (!owner || !app.data_dir) return std::nullopt;
    auto data = app.data_dir();
    if (!data) return std::nullopt;
    auto cache = load_cache(*data, *owner);
    if (!cache) return std::nullopt;
    return CompanyDictionary{std::string(sorvi_text::trim(cache->firma)), to_entries(cache->ord)};
}

// A failed fetch and an unchanged list both give false, so the screen reads again only when there
// is something new.
bool sorvi_bedrift_ordliste_oppdater(const WordListApp& app) {
    auto r = fetch(app);
    return r && *r;
}

void reset_for_tests() { g_missing_logged.store(false); }

}  // namespace sorvi::dict_store::bedrift
