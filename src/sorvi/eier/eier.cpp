/*
 * Hands the word list, notes, meetings and dictations made without an account over to an account,
 * and keeps eier.json, which records the active owner and that the handover has run.
 * migrate_to_owner picks the target account, calls the give_ steps, publishes the active lists and
 * writes the state last. The steps log their failures instead of returning them, so one that fails
 * stops neither the others nor the state from being written. What a step could not move mostly
 * stays in its unowned place, where a later run with a signed-in account finds it again. The
 * stores are reached through the callbacks and locks in OwnerServices.
 */
#include "sorvi/eier/eier.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "json/salvage.h"
#include "platform/base/bounded_json.h"
#include "platform/base/damaged_file.h"
#include "platform/base/log.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "sorvi/notat/notat.h"

namespace sorvi::eier {

namespace {

using json = nlohmann::json;

// Blank text gives an empty string. Once a first non-blank character is found a last one exists
// too, so the length cannot underflow: " ord " has them at 1 and 3, and 3 - 1 + 1 = 3 characters
// are kept.
std::string trimmed(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Changes A to Z and leaves every other byte alone, so multi-byte letters pass through unbroken
// and keep their case.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

std::optional<std::string> read_text(const fs::path& p) {
    auto text = platform::read_own_file(p);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Strict enough for these small files: one JSON object, no trailing text, no
// key given twice.
std::optional<json> read_object(const fs::path& p) {
    auto text = read_text(p);
    if (!text) return std::nullopt;
    bool twice = false;
    try {
        std::vector<std::string> keys;
        // The parser would quietly keep one of two equal keys, so the callback collects the names
        // itself. Depth 1 means keys of the outermost object; repeats inside nested values are not
        // looked for. Returning true keeps every value in the result.
        json::parser_callback_t keys_cb = [&keys, &twice](int depth, json::parse_event_t ev, json& parsed) {
            if (ev == json::parse_event_t::key && depth == 1) {
                const auto k = parsed.get<std::string>();
                if (std::find(keys.begin(), keys.end(), k) != keys.end()) twice = true;
                keys.push_back(k);
            }
            return true;
        };
        auto j = platform::parse_json_or_discarded(*text, keys_cb);
        if (twice || !j.is_object()) return std::nullopt;
        return j;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Tells an untouched default from an entry the user has changed: a default that was merely
// switched off differs in `enabled` and so counts as the user's own.
bool same_default_entry(const WordEntry& a, const WordEntry& d) {
    return a.kind == d.kind && a.enabled == d.enabled && trimmed(a.written) == trimmed(d.written) && a.spoken == d.spoken;
}

// A private folder: made 0700 with its parents, made 0700 when it is not (but a link).
std::expected<void, std::string> private_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    // lstat looks at the folder's own name without following a link, because chmod would follow it
    // and change the target's mode. A chmod that fails is logged and the folder is still used.
    struct stat st{};
    if (::lstat(dir.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 0777) != 0700 &&
        ::chmod(dir.c_str(), 0700) != 0)
        platform::log::warn("orvik_app_lib::sorvi::mote::privat", "could not make {} private", dir.string());
    return {};
}

// The lock is held from the first look at the files to the last removal. Without an owned list the
// unowned file is simply renamed; otherwise the two are merged into the owned one. The owner must
// have passed valid_owner_id, since it becomes a file name, and that gives the same name as
// owner_file_stem does for such an id.
void give_word_list(const OwnerServices& s, const fs::path& data, const std::string& owner) {
    auto lock = s.lock_word_lists ? s.lock_word_lists() : std::unique_lock<std::mutex>();
    const fs::path unowned = data / "dictionary.json";
    std::error_code ec;
    if (!fs::exists(unowned, ec) || ec) return;
    const fs::path owned = data / "ordlister" / (owner + ".json");
    auto fail = [](const std::string& why) {
        platform::log::warn(kTarget, "eier: the word list was not given out ({})", why);
    };
    if (auto r = private_folder(owned.parent_path()); !r) return fail(r.error());
    if (!fs::exists(owned, ec)) {
        fs::rename(unowned, owned, ec);
        if (ec) return fail(ec.message());
    } else {
        auto mine = s.load_entries(owned);
        if (!mine) return fail(mine.error());
        auto theirs = s.load_entries(unowned);
        if (!theirs) return fail(theirs.error());
        const auto defaults = s.default_list();
        // The account's entries come first and win. If it holds "Orvik" and the unowned list "
        // orvik ", both give the key "orvik" and the unowned entry is left out. The search runs
        // over `merged`, so a word that stands twice in the unowned list is added once.
        std::vector<WordEntry> merged = *mine;
        for (const auto& e : *theirs) {
            bool is_default = false;
            for (const auto& d : defaults) is_default = is_default || same_default_entry(e, d);
            if (is_default) continue;
            const std::string key = lower(trimmed(e.written));
            bool known = false;
            for (const auto& m : merged) known = known || lower(trimmed(m.written)) == key;
            if (!known) merged.push_back(e);
        }
        // The merged list is written before the unowned one is removed. If the write fails, the
        // unowned list is still there; if the removal fails, the next run finds its words already
        // known and adds none twice.
        if (auto w = s.write_list(owned, merged); !w) return fail(w.error());
        fs::remove(unowned, ec);
        if (ec) return fail(ec.message());
    }
    platform::log::info(kTarget, "eier: the word list made without an account is the account's");
}

// Moves notes one at a time: write to the owner's folder, then delete the unowned copy. `mine` is
// read once and extended after each write, so later notes are also compared with those just moved.
void give_notes(const OwnerServices& s, const fs::path& data, const std::string& owner) {
    int given = 0;
    {
        auto lock = s.lock_notes ? s.lock_notes() : std::unique_lock<std::mutex>();
        const fs::path from = notat::notes_dir(data, std::nullopt);
        const fs::path to = notat::notes_dir(data, owner);
        const auto theirs = s.list_notes(from);
        auto mine = s.list_notes(to);
        for (const auto& n : theirs) {
            auto same_id = std::find_if(mine.begin(), mine.end(), [&](const Note& m) { return m.id == n.id; });
            bool owner_has_it = false;
            if (same_id == mine.end()) {
                if (s.write_note(to, n)) {
                    ++given;
                    owner_has_it = true;
                    mine.push_back(n);
                }
            } else if (same_id->content == n.content) {
                owner_has_it = true;  // the same note: only the unowned copy goes
            } else {
                // Another note under the same id: it moves to the owner under a new id.
                Note moved = n;
                // The id stands both in the note and, where present, in its JSON content; both are
                // changed so that they keep agreeing.
                moved.id = s.new_note_id();
                if (moved.content.is_object() && moved.content.contains("id")) moved.content["id"] = moved.id;
                if (s.write_note(to, moved)) {
                    ++given;
                    owner_has_it = true;
                    mine.push_back(moved);
                }
            }
            // A note whose write failed stays in the unowned folder. If this deletion fails for a
            // note written under its own id, the next run finds equal content on both sides and
            // just tries the deletion again.
            if (owner_has_it) (void)s.delete_note(from, n.id);
        }
        std::error_code ec;
        // The error code is ignored: a missing file is normal, and the notes already moved do not
        // depend on it.
        fs::remove(from / "graver.json", ec);
    }
    if (given > 0) platform::log::info(kTarget, "eier: {} notes made without an account given to the account", given);
}

void give_meetings(const OwnerServices& s, const std::string& owner) {
    int given = 0;
    for (const auto& id : s.list_meetings()) {
        auto dir = s.meeting_dir(id);
        // A folder with a non-blank marker keeps its owner, whoever that is. Running this again
        // therefore changes nothing for meetings already given out.
        if (!dir || read_folder_owner(*dir)) continue;
        if (write_owner_file(*dir, owner)) ++given;
    }
    if (given > 0) platform::log::info(kTarget, "eier: {} unmarked meetings given to the account", given);
}

// Copies the connection's latest message. It has to be called before another call on the same
// connection replaces that message.
std::string sqlite_text(sqlite3* db) { return sqlite3_errmsg(db); }

// Runs one statement that returns no rows; a row would make the step something other than
// SQLITE_DONE and count as a failure. `owner` is bound to ?1, or null for SQL without a parameter.
// The guard finalizes the statement on every return, after the error text has been copied.
std::expected<int, std::string> exec(sqlite3* db, const char* sql, const std::string* owner) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return std::unexpected(sqlite_text(db));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, &sqlite3_finalize);
    if (owner && sqlite3_bind_text(st, 1, owner->c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK)
        return std::unexpected(sqlite_text(db));
    if (sqlite3_step(st) != SQLITE_DONE) return std::unexpected(sqlite_text(db));
    // The count belongs to the latest INSERT, UPDATE or DELETE on the connection, so it means
    // nothing after BEGIN or COMMIT.
    return sqlite3_changes(db);
}

// Unmarked dictations have a NULL eier, while statistics without an account have an empty one, so
// the former are updated in place and the latter added to the account's rows and then deleted. All
// of it is one transaction: were the sums kept but the deletions lost, the next run would add the
// same numbers again.
void give_history(const OwnerServices& s, const std::string& owner) {
    if (!s.history_connection) return;
    auto conn = s.history_connection();
    if (!conn) return;  // no history manager
    auto fail = [](const std::string& why) {
        platform::log::warn(kTarget, "eier: unmarked dictations not given out ({})", why);
    };
    if (!*conn) return fail(conn->error());
    sqlite3* db = conn->value().get();
    int dictations = 0;
    auto body = [&]() -> std::expected<void, std::string> {
        if (auto r = exec(db, "BEGIN", nullptr); !r) return std::unexpected(r.error());
        auto n = exec(db, "UPDATE transcription_history SET eier = ?1 WHERE eier IS NULL", &owner);
        if (!n) return std::unexpected(n.error());
        // Taken from the first update alone, so the log line counts dictations and not statistics
        // rows.
        dictations = *n;
        // A day the account already has is added up: 120 words of its own and 30 unowned give 150.
        // longest_ms takes the larger value instead, so 4000 and 9000 give 9000. A day it lacks is
        // inserted as it stands.
        const char* steps[] = {
            "UPDATE sorvi_ble_feil SET eier = ?1 WHERE eier IS NULL",
            "INSERT INTO sorvi_stats_day (eier, day, words, dictations, timed_words, audio_ms, longest_ms, tallied, "
            "fillers_removed, restarts_fixed, dictionary_hits, line_breaks) "
            "SELECT ?1, day, words, dictations, timed_words, audio_ms, longest_ms, tallied, fillers_removed, "
            "restarts_fixed, dictionary_hits, line_breaks FROM sorvi_stats_day WHERE eier = '' "
            "ON CONFLICT(eier, day) DO UPDATE SET words = words + excluded.words, "
            "dictations = dictations + excluded.dictations, timed_words = timed_words + excluded.timed_words, "
            "audio_ms = audio_ms + excluded.audio_ms, longest_ms = max(longest_ms, excluded.longest_ms), "
            "tallied = tallied + excluded.tallied, fillers_removed = fillers_removed + excluded.fillers_removed, "
            "restarts_fixed = restarts_fixed + excluded.restarts_fixed, "
            "dictionary_hits = dictionary_hits + excluded.dictionary_hits, line_breaks = line_breaks + excluded.line_breaks",
            "INSERT INTO sorvi_stats_hour (eier, hour, words) SELECT ?1, hour, words FROM sorvi_stats_hour WHERE eier = '' "
            "ON CONFLICT(eier, hour) DO UPDATE SET words = words + excluded.words",
            "INSERT INTO sorvi_stats_kind (eier, kind, words) SELECT ?1, kind, words FROM sorvi_stats_kind WHERE eier = '' "
            "ON CONFLICT(eier, kind) DO UPDATE SET words = words + excluded.words",
        };
        for (const char* sql : steps)
            if (auto r = exec(db, sql, &owner); !r) return std::unexpected(r.error());
        // Must follow the inserts above, which read these rows.
        for (const char* sql : {"DELETE FROM sorvi_stats_day WHERE eier = ''", "DELETE FROM sorvi_stats_hour WHERE eier = ''",
                                "DELETE FROM sorvi_stats_kind WHERE eier = ''"})
            if (auto r = exec(db, sql, nullptr); !r) return std::unexpected(r.error());
        if (auto r = exec(db, "COMMIT", nullptr); !r) return std::unexpected(r.error());
        return {};
    };
    if (auto r = body(); !r) {
        // Autocommit is off while a transaction is open. If BEGIN failed, or SQLite has already
        // rolled back by itself, there is nothing to undo; after a failed COMMIT the transaction
        // can still be open and is ended here.
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return fail(r.error());
    }
    if (dictations > 0) platform::log::info(kTarget, "eier: {} unmarked dictations given to the account", dictations);
}

}  // namespace

// Gate for ids that become file or folder names: without dots and slashes an id cannot lead out of
// its folder. The character test is written out, so the locale has no say in it.
bool valid_owner_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

namespace {

// Both the normal write and the repair of a damaged file use this text. The ordered type keeps
// "aktiv" before "migrert", and no active owner is written as null.
std::string owner_state_text(const OwnerFile& f) {
    nlohmann::ordered_json j;
    j["aktiv"] = f.aktiv ? nlohmann::ordered_json(*f.aktiv) : nlohmann::ordered_json(nullptr);
    j["migrert"] = f.migrert;
    return j.dump(2);
}

// eier.json that does not read whole. Only the migration writes it, once it
// has run: a damaged one still says that, so the files made without an
// account since are never given to an account an older state file names.
// The active owner when it still reads whole. The damaged file is kept
// aside first, what was read written in its place and the window told.
OwnerFile salvage_owner_state(const fs::path& file, const std::string& text) {
    const auto s = strict_json::salvage_object(text, false);
    OwnerFile f{std::nullopt, true};
    // Counts the fields that were recovered, 0 to 2. An explicit null for "aktiv" counts as read,
    // an id that is not plain does not. With "aktiv" null and "migrert" lost, the count is 1 and
    // the result is no owner, migrated.
    std::size_t read = 0;
    if (s.object) {
        if (auto a = s.object->find("aktiv"); a != s.object->end() && a->is_null()) ++read;
        if (auto id = strict_json::readable_string(*s.object, "aktiv"); id && valid_owner_id(*id)) {
            f.aktiv = *id;
            ++read;
        }
        if (auto m = s.object->find("migrert"); m != s.object->end() && m->is_boolean()) {
            f.migrert = m->get<bool>();
            ++read;
        }
    }
    if (auto r = platform::damaged::repair(platform::own_place(file).path, "eier", read, owner_state_text(f), text); !r)
        platform::log::warn(kTarget, "eier: the damaged {} was not kept aside ({})", file.string(), r.error().message);
    return f;
}

}  // namespace

// A missing file gives the default OwnerFile. A file that can be read as text but not as one
// strict object goes to the salvage, so this read can also rewrite the file. In a sound object, a
// field of the wrong type keeps its default.
OwnerFile read_owner_state(const fs::path& data_dir) {
    OwnerFile f;
    const fs::path file = data_dir / "eier.json";
    auto j = read_object(file);
    if (!j) {
        auto text = read_text(file);
        return text ? salvage_owner_state(file, *text) : f;
    }
    if (auto a = j->find("aktiv"); a != j->end() && a->is_string()) f.aktiv = a->get<std::string>();
    if (auto m = j->find("migrert"); m != j->end() && m->is_boolean()) f.migrert = m->get<bool>();
    return f;
}

std::expected<void, std::string> write_owner_state(const fs::path& data_dir, const OwnerFile& f) {
    if (auto r = platform::write_private_file(data_dir / "eier.json", owner_state_text(f)); !r)
        return std::unexpected(r.error().message);
    return {};
}

// Reads "user_id" from a state file of another store, with the same strictness as eier.json.
// Missing, damaged, non-text and blank values all give none, which lets the caller go on to its
// next source.
std::optional<std::string> stored_user_id(const fs::path& data_dir, const fs::path& file_name) {
    auto j = read_object(data_dir / file_name);
    if (!j) return std::nullopt;
    auto u = j->find("user_id");
    if (u == j->end() || !u->is_string()) return std::nullopt;
    std::string t = trimmed(u->get<std::string>());
    if (t.empty()) return std::nullopt;
    return t;
}

// A blank marker counts as no owner. Trimming also takes off the newline that write_owner_file
// puts after the id.
std::optional<std::string> read_folder_owner(const fs::path& folder) {
    auto text = read_text(folder / "eier");
    if (!text) return std::nullopt;
    std::string t = trimmed(*text);
    if (t.empty()) return std::nullopt;
    return t;
}

std::expected<void, std::string> write_owner_file(const fs::path& folder, const std::string& owner) {
    if (auto r = platform::write_private_file(folder / "eier", owner + "\n"); !r) return std::unexpected(r.error().message);
    return {};
}

// Can be run repeatedly: with an account signed in, each run gives out whatever unowned data it
// finds. Without a data folder it does nothing at all, not even for the history.
void migrate_to_owner(const OwnerServices& s) {
    auto data = s.data_dir();
    if (!data) return;
    const std::optional<std::string> signed_in = s.signed_in_owner();
    const OwnerFile before = read_owner_state(*data);

    // The signed-in account always comes first. Without one, the ids stored by earlier
    // synchronisation are used, and only until the migration is recorded; after that, files made
    // while signed out stay unowned until someone signs in.
    std::optional<std::string> target;
    if (signed_in) {
        target = signed_in;
    } else if (!before.migrert) {
        target = stored_user_id(*data, fs::path("mcp") / "synk.json");
        if (!target) target = stored_user_id(*data, "ordliste-synk.json");
    }
    // An empty id is kept out entirely; in the statistics tables the empty owner stands for no
    // account, so the rows would be merged with themselves and then deleted.
    if (target && !target->empty()) {
        if (!valid_owner_id(*target)) {
            // An id that could steer a path never reaches one.
            platform::log::warn(kTarget, "eier: the owner id is not a plain id; the files made without an account stay where they are");
        } else if (auto d = s.data_dir()) {
            give_word_list(s, *d, *target);
            give_notes(s, *d, *target);
            give_meetings(s, *target);
        }
        // Outside the plain-id check on purpose of the data path: here the id is a bound SQL value
        // and never part of a path, so the dictations are given out even when the files stay.
        give_history(s, *target);
    }
    // Comes after the handover, so that the lists are published once the files are in their new
    // places. What is published is the signed-in owner, which is none when the target came from a
    // stored id.
    if (!(s.word_lists_fixed && s.word_lists_fixed())) {
        if (s.publish_active_lists) s.publish_active_lists(signed_in);
        if (s.nudge_company_list) s.nudge_company_list();
    }
    // Nothing to record when the migration is already noted and the active owner is unchanged;
    // this spares a write on each ordinary run.
    if (before.migrert && before.aktiv == signed_in) return;
    // Stores the signed-in owner and not the target. Signed out with a stored id "a1", the files
    // go to a1 while the state says no active owner and migrated, so the next signed-out run picks
    // no target.
    if (auto r = write_owner_state(*data, {signed_in, true}); !r)
        platform::log::warn(kTarget, "eier: {} not written ({})", "eier.json", r.error());
}

}  // namespace sorvi::eier
