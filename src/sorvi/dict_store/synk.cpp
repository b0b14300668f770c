/*
 * Syncs the personal list with the account's table by a three-way comparison: the word here, the
 * row there and the fingerprint both sides last agreed on. run_once() fetches the rows, reads the
 * stored state, decides each key and saves the changed list under word_list_lock(), then sends
 * deletes and uploads without that lock, and stores the new state last. A failure while sending
 * leaves the old agreements in place, so the next run decides again from them. Locks are taken in
 * the order run_lock(), word_list_lock(), publish_lock().
 */
#include "sorvi/dict_store/synk.h"

#include <algorithm>
#include <set>

#include "json/salvage.h"
#include "platform/base/damaged_file.h"
#include "platform/base/log.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "sorvi/dict_store/backend.h"
#include "sorvi/eier/delete_owner.h"
#include "sorvi/net/url.h"
#include "sorvi/oppstart/start.h"
#include "sorvi_text/unicode.h"

namespace sorvi::dict_store::synk {

namespace log = platform::log;

namespace {

constexpr std::size_t kWrittenChars = 200, kFormChars = 100, kForms = 20;

bool multi_line(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A 2xx answer's body, else the table's code.
std::expected<std::string, std::string> table_call(const WordListApp& app, const std::string& method,
                                                   const std::string& query,
                                                   std::vector<std::pair<std::string, std::string>> headers,
                                                   std::string body, const std::string& token) {
    auto reply = send_backend(app, method, "/rest/v1/ordliste" + query, std::move(headers), std::move(body), token);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status >= 200 && reply->status <= 299) return std::move(reply->body);
    if (reply->status == 401 || reply->status == 403) return std::unexpected(std::string("innlogging"));
    if (reply->status == 404) return std::unexpected(std::string("ingen_tabell"));
    return std::unexpected(std::string("server"));
}

fs::path legacy_state_path(const fs::path& data_dir) { return data_dir / "ordliste-synk.json"; }

SorviDictKind kind_of(const Rad& r) { return r.type == "erstatt" ? SorviDictKind::erstatt : SorviDictKind::ord; }

}  // namespace

// None means the entry is not synced: snippets, and written forms that are empty, too long or on
// several lines. A spoken form that breaks a rule is just skipped and does not use up one of the
// kForms places.
std::optional<Rad> row_of(const SorviDictEntry& e) {
    if (e.kind == SorviDictKind::tekstbit) return std::nullopt;
    const std::string written(sorvi_text::trim(e.written));
    if (written.empty() || sorvi_text::char_count(written) > kWrittenChars || multi_line(written)) return std::nullopt;
    Rad r;
    r.nokkel = sorvi_text::to_lower(written);
    r.skrevet = written;
    for (const auto& form : e.spoken) {
        if (r.uttale.size() >= kForms) break;
        const std::string f(sorvi_text::trim(form));
        if (f.empty() || sorvi_text::char_count(f) > kFormChars || multi_line(f)) continue;
        // Only ASCII case is ignored: of "Hei" and "hei" the first stays, while "Ål" and "ål" are
        // both kept.
        if (std::ranges::any_of(r.uttale, [&](const std::string& have) { return ascii_iequal(have, f); })) continue;
        r.uttale.push_back(f);
    }
    r.type = e.kind == SorviDictKind::erstatt ? "erstatt" : "ord";
    r.pa = e.enabled;
    return r;
}

// The key is left out, as fingerprints are compared between rows of the same key. The order of the
// spoken forms counts. A change of this layout would make the stored fingerprints differ, and
// words deleted on one side would then come back from the other. Bytes that are no UTF-8 are
// replaced, where dump() would otherwise throw.
std::string fingerprint_text(const Rad& r) {
    const nlohmann::json four = nlohmann::json::array({r.skrevet, r.uttale, r.type, r.pa});
    return four.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string fingerprint(const Rad& r) { return eier::sha256_hex(fingerprint_text(r)); }

fs::path state_path(const fs::path& data_dir, const std::string& user_id) {
    return data_dir / "ordlister" / (owner_file_stem(user_id) + ".synk.json");
}

std::optional<SynkTilstand> load_state(const fs::path& path) {
    auto text = platform::read_own_file(path);
    if (!text) return std::nullopt;
    auto v = strict_json::parse(*text, {.refuse_duplicates = true});
    if (!v || !v->is_object()) return std::nullopt;
    auto s = strict_json::read<SynkTilstand>(*v);
    if (!s) return std::nullopt;
    return std::move(*s);
}

std::string state_text(const SynkTilstand& state) {
    strict_json::Ordered o = strict_json::Ordered::object();
    o["user_id"] = state.user_id;
    o["rader"] = strict_json::Ordered::object();
    for (const auto& [k, f] : state.rader) o["rader"][k] = f;
    if (!state.holdt_tilbake.empty()) {
        o["holdt_tilbake"] = strict_json::Ordered::object();
        for (const auto& [k, f] : state.holdt_tilbake) o["holdt_tilbake"][k] = f;
    }
    return o.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A failure is silent. The legacy file is removed last, because a failed write after its removal
// would lose the agreements it holds.
void save_state(const fs::path& data_dir, const SynkTilstand& state) {
    const fs::path path = state_path(data_dir, state.user_id);
    if (!ensure_private_folder(path.parent_path())) return;
    if (!platform::write_private_file(path, state_text(state))) return;
    std::error_code ec;
    fs::remove(legacy_state_path(data_dir), ec);
}

namespace {

struct StoredState {
    SynkTilstand state;
    bool damaged = false;  // read from a file that did not read whole
};

// The state `path` holds for `user`: none when there is no file, it reads
// as another user's, or a damaged one could not be kept aside. Of a file
// that does not read whole, each agreed word and each held-back word that
// still reads; every word of the account whose agreement was lost is held
// back too (it may be one deleted here), the damaged file kept aside, the
// state written in its place and the window told. "lagring" when a damaged
// file could not be kept aside: then nothing may be written over it.
std::expected<std::optional<StoredState>, std::string> read_state(const fs::path& path, const std::string& user,
                                                                  const std::vector<Rad>& theirs) {
    auto text = platform::read_own_file(path);
    if (!text) return std::nullopt;
    if (auto whole = load_state(path)) {
        // Another user's agreements must not serve as a base: a word that both accounts hold alike
        // but that is missing here would look deleted here and be deleted from this account.
        if (whole->user_id != user) return std::nullopt;
        return StoredState{std::move(*whole), false};
    }
    const auto members = strict_json::salvage_object(*text, false);
    const strict_json::Value none = strict_json::Value::object();
    const strict_json::Value& m = members.object ? *members.object : none;
    // The file is named by its owner: one whose name was lost is still
    // theirs; one naming another user holds nothing of this one's.
    const auto id = strict_json::readable_string(m, "user_id");
    const bool theirs_too = !id || *id == user;
    StoredState out{{user, {}, {}}, true};
    if (theirs_too) {
        out.state.rader = strict_json::readable_digests(m, "rader");
        out.state.holdt_tilbake = strict_json::readable_digests(m, "holdt_tilbake");
        // Runs after the agreements are salvaged, since those tell which were lost. try_emplace()
        // keeps a held-back fingerprint that still read, so a row changed on the account since
        // then no longer matches it and is fetched.
        for (const auto& r : theirs)
            if (!out.state.rader.contains(r.nokkel)) out.state.holdt_tilbake.try_emplace(r.nokkel, fingerprint(r));
    }
    auto kept = platform::damaged::repair(platform::own_place(path).path, "ordlistesynk", out.state.rader.size(),
                                          theirs_too ? std::optional<std::string>(state_text(out.state)) : std::nullopt,
                                          *text);
    if (!kept) {
        log::warn(kTarget, "Word list sync: the damaged state {} could not be kept aside ({}); nothing is synced",
                  path.string(), kept.error().message);
        return std::unexpected(std::string("lagring"));
    }
    if (!theirs_too) return std::nullopt;
    return out;
}

}  // namespace

// One bad row refuses the whole page. Skipping it would make the word look deleted on the account,
// and run_once() would then remove it here.
std::optional<std::vector<Rad>> parse_rows(std::string_view body) {
    auto v = strict_json::parse(body, {.refuse_duplicates = true});
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<Rad> rows;
    rows.reserve(v->size());
    for (const auto& element : *v) {
        if (!element.is_object()) return std::nullopt;
        auto r = strict_json::read<Rad>(element);
        if (!r) return std::nullopt;
        rows.push_back(std::move(*r));
    }
    return rows;
}

std::string rows_json(const std::vector<Rad>& rows) { return strict_json::to_text(rows); }

// Pages are ordered by key so that the offsets line up. A page shorter than kPage ends the loop;
// when the rows fill the last page exactly, one more request returns an empty page. Reaching
// kMaxRows with a full page is an error and gives no partial list, since absent rows would read as
// deletions.
std::expected<std::vector<Rad>, std::string> fetch_rows(const WordListApp& app, const std::string& token) {
    std::vector<Rad> all;
    while (true) {
        const std::string query = "?select=nokkel,skrevet,uttale,type,pa&order=nokkel&limit=" + std::to_string(kPage) +
                                  "&offset=" + std::to_string(all.size());
        auto body = table_call(app, "GET", query, {}, {}, token);
        if (!body) return std::unexpected(body.error());
        auto page = parse_rows(*body);
        if (!page) return std::unexpected(std::string("server"));
        const std::size_t got = page->size();
        all.insert(all.end(), std::make_move_iterator(page->begin()), std::make_move_iterator(page->end()));
        if (got < kPage) return all;
        if (all.size() >= kMaxRows) return std::unexpected(std::string("server"));
    }
}

std::expected<void, std::string> delete_row(const WordListApp& app, const std::string& token, const std::string& key) {
    // The value is encoded, so that a word with "&" or "+" in it stays one filter value.
    auto r = table_call(app, "DELETE", "?nokkel=" + net::form_encode("eq." + key), {{"Prefer", "return=minimal"}}, {},
                        token);
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<void, std::string> upload_rows(const WordListApp& app, const std::string& token,
                                             const std::vector<Rad>& rows) {
    // A row the account already has under the same user_id and nokkel is overwritten, so sending
    // rows again after a run that broke off gives the same result.
    auto r = table_call(app, "POST", "?on_conflict=user_id,nokkel",
                        {{"Prefer", "resolution=merge-duplicates,return=minimal"}, {"Content-Type", "application/json"}},
                        rows_json(rows), token);
    if (!r) return std::unexpected(r.error());
    return {};
}

std::mutex& run_lock() {
    static std::mutex mu;
    return mu;
}

std::expected<bool, std::string> run_once(const WordListApp& app) {
    std::lock_guard run(run_lock());
    if (!app.data_dir) return std::unexpected(std::string("data"));
    auto data = app.data_dir();
    if (!data) return std::unexpected(std::string("data"));
    auto who = app.identity();
    if (!who || who->user_id.empty() || !who->access_token) return std::unexpected(std::string("ikke_innlogget"));
    const std::string& user = who->user_id;
    const std::string& token = *who->access_token;

    // Fetched before word_list_lock() is taken, so a slow network does not hold up edits of the
    // list. An edit made meanwhile is still seen, because the list is read under the lock.
    auto fetched = fetch_rows(app, token);
    if (!fetched) {
        log::info(kTarget, "Word list sync: fetch failed ({})", fetched.error());
        return std::unexpected(fetched.error());
    }

    SynkTilstand state{user, {}, {}};
    // The legacy file is asked only when the owner's own file gives no state. An error ends the
    // run, because save_state() at the end would write over a damaged file that was not kept.
    auto stored = read_state(state_path(*data, user), user, *fetched);
    if (stored && !*stored) stored = read_state(legacy_state_path(*data), user, *fetched);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) state = std::move((*stored)->state);

    std::vector<Rad> uploads;
    std::vector<std::string> deletes;
    std::map<std::string, std::string> agreed, held;
    bool changed = false;
    {
        std::lock_guard words(word_list_lock());
        const fs::path list_path = dictionary_path(*data, user);
        std::error_code ec;
        // load_entries() is called for its outcome, not its entries. load_personal() gives an
        // empty list on an error, which would look as if the agreed words had been deleted here
        // and send those deletions to the account.
        if (!fs::exists(list_path, ec)) {
            // Without a list nothing here was deleted: a first run.
            state.rader.clear();
        } else if (bool repaired = false; !load_entries(list_path, &repaired)) {
            log::warn(kTarget, "Word list sync: the word list here cannot be read; nothing is sent");
            return std::unexpected(std::string("lagring"));
        } else if (repaired) {
            // What the damage took was not deleted here: a first run brings
            // back what the account still holds.
            state.rader.clear();
        }
        Entries local = load_personal(*data, user);

        std::set<std::string> untouched;
        for (const auto& e : local)
            if (std::ranges::any_of(standard_entries(), [&](const SorviDictEntry& s) { return same_entry(e, s); }))
                untouched.insert(word_key(e.written));
        const std::int64_t now = app.unix_now();

        // For a doubled key the first entry here and the last row fetched count. The rows are
        // moved out of fetched, and pulls below points into theirs, so that map must not lose or
        // replace rows while the pulls are in use.
        std::map<std::string, Rad> mine, theirs;
        for (const auto& e : local)
            if (auto r = row_of(e)) mine.try_emplace(r->nokkel, std::move(*r));
        for (auto& r : *fetched) {
            std::string key = r.nokkel;
            theirs.insert_or_assign(std::move(key), std::move(r));
        }
        // Keys known just from the state are gone on both sides; they match no branch below, so
        // their agreement ends.
        std::set<std::string> keys;
        for (const auto& [k, _] : mine) keys.insert(k);
        for (const auto& [k, _] : theirs) keys.insert(k);
        for (const auto& [k, _] : state.rader) keys.insert(k);

        std::vector<std::string> removals;
        std::vector<const Rad*> pulls;
        for (const auto& key : keys) {
            auto l = mine.find(key);
            auto r = theirs.find(key);
            auto b = state.rader.find(key);
            const std::optional<std::string> base = b == state.rader.end() ? std::nullopt : std::optional(b->second);
            if (l != mine.end() && r != theirs.end()) {
                // With A agreed: A here and B there takes B from the account; C here and either A
                // or B there uploads C, so the word here wins when both changed. Without a base,
                // two different versions also go the way of the one here.
                const std::string fl = fingerprint(l->second), fr = fingerprint(r->second);
                if (fl == fr) {
                    agreed[key] = fl;
                } else if (base == fl) {
                    pulls.push_back(&r->second);
                    agreed[key] = fr;
                } else {
                    uploads.push_back(l->second);
                    agreed[key] = fl;
                }
            } else if (l != mine.end()) {
                // Just here: still as agreed means the account deleted it, so it is removed here
                // too. Changed here since then, it is uploaded again, so an edit beats a deletion.
                const std::string fl = fingerprint(l->second);
                if (base == fl) {
                    removals.push_back(key);
                } else if (!base && untouched.contains(key)) {
                } else {
                    uploads.push_back(l->second);
                    agreed[key] = fl;
                }
            } else if (r != theirs.end()) {
                // The same rule from the other side: still as agreed means it was deleted here,
                // and one changed on the account since then is fetched again. A held-back word
                // stays held until its fingerprint on the account changes.
                const std::string fr = fingerprint(r->second);
                const auto h = state.holdt_tilbake.find(key);
                if (base == fr) {
                    deletes.push_back(key);
                } else if (!base && h != state.holdt_tilbake.end() && h->second == fr) {
                    // Perhaps deleted here: neither fetched nor deleted there.
                    held.insert(*h);
                } else {
                    pulls.push_back(&r->second);
                    agreed[key] = fr;
                }
            }
        }

        if (!removals.empty() || !pulls.empty()) {
            // Snippets are outside the sync, so one whose written form equals a removed key stays.
            Entries copy;
            for (const auto& e : local)
                if (e.kind == SorviDictKind::tekstbit ||
                    std::ranges::find(removals, word_key(e.written)) == removals.end())
                    copy.push_back(e);
            std::uint64_t counter = 0;
            for (const Rad* p : pulls) {
                auto it = std::ranges::find_if(copy, [&](const SorviDictEntry& e) {
                    return e.kind != SorviDictKind::tekstbit && word_key(e.written) == p->nokkel;
                });
                // Changed in place, so the entry keeps its id, source and added time.
                if (it != copy.end()) {
                    it->written = p->skrevet;
                    it->spoken = p->uttale;
                    it->kind = kind_of(*p);
                    it->enabled = p->pa;
                    continue;
                }
                // With now at 1700000000 the first new entry gets "synk-1700000000-1" and the next
                // one ends in "-2"; an id already in the list is passed over.
                std::string id;
                do {
                    id = "synk-" + std::to_string(now) + "-" + std::to_string(++counter);
                } while (std::ranges::any_of(copy, [&](const SorviDictEntry& e) { return e.id == id; }));
                copy.push_back(SorviDictEntry{id, kind_of(*p), p->uttale, p->skrevet, p->pa, SorviDictSource::manuell, now});
            }
            // Saved before anything is sent: if this fails, no delete or upload goes out and no
            // new agreements are stored.
            if (!save_entries(app, user, copy)) return std::unexpected(std::string("lagring"));
            changed = true;
        }
    }

    // A failure part way through stores no new state. In the next run a row already deleted is
    // missing on both sides, and a word already fetched or uploaded is equal on both, so neither
    // needs work again.
    for (const auto& key : deletes)
        if (auto d = delete_row(app, token, key); !d) {
            log::info(kTarget, "Word list sync: delete failed ({})", d.error());
            return std::unexpected(d.error());
        }
    for (std::size_t i = 0; i < uploads.size(); i += kBatch) {
        const std::vector<Rad> batch(uploads.begin() + static_cast<std::ptrdiff_t>(i),
                                     uploads.begin() + static_cast<std::ptrdiff_t>(std::min(uploads.size(), i + kBatch)));
        if (auto u = upload_rows(app, token, batch); !u) {
            log::info(kTarget, "Word list sync: upload failed ({})", u.error());
            return std::unexpected(u.error());
        }
    }
    const std::size_t agreed_count = agreed.size();
    const std::size_t held_count = held.size();
    save_state(*data, SynkTilstand{user, std::move(agreed), std::move(held)});
    log::info(kTarget, "Word list sync: {} up, {} deleted, {} words agreed, list {}", uploads.size(), deletes.size(),
              agreed_count, changed ? "changed" : "unchanged");
    if (held_count > 0) log::info(kTarget, "Word list sync: {} of the account's words held back", held_count);
    return changed;
}

// True only when the list here changed; a failed run and a run that just sent words both give
// false.
bool sorvi_ordliste_synk(const WordListApp& app) {
    auto r = run_once(app);
    return r && *r;
}

void wake() { (void)oppstart::nudge_personal_sync(); }

}  // namespace sorvi::dict_store::synk
