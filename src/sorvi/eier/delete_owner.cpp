/*
 * Removes one owner's local data store by store. delete_owner_data starts with the history, which
 * needs no data folder, then resolves that folder and goes on to the meetings, the word-list files
 * and the notes. A failure in one store is logged and the next is still tried, but a data folder
 * that cannot be resolved ends the run after the history. Meeting and word-list paths are built
 * from ids that have passed plain_id or been hashed. The word-list lock and the notes lock are
 * taken one after the other, never together.
 */
#include "sorvi/eier/delete_owner.h"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "managers/history/database.h"
#include "managers/history/entry.h"
#include "managers/history/latest_recording.h"
#include "platform/base/bounded_json.h"
#include "platform/base/log.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "sorvi/konto/owner_files.h"
#include "sorvi/notat/notat.h"

namespace sorvi::eier {
namespace fs = std::filesystem;
namespace log = platform::log;
namespace {
constexpr std::string_view kTarget = "orvik_app_lib::sorvi::eier";

bool plain_id(std::string_view s, std::size_t min, std::size_t max) {
    if (s.size() < min || s.size() > max) return false;
    // The cast matters: std::isalnum is undefined for a negative char, which a byte above 127 can
    // be. Dots and slashes fail the test, so an id that passes can be neither ".." nor a path of
    // several parts.
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    return true;
}

std::optional<std::string> read_file(const fs::path& p) {
    auto text = platform::read_own_file(p);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Removes a file; a missing one is no failure.
std::optional<std::string> remove_file(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return ec.message();
    return std::nullopt;
}

// Works on a connection of its own and gathers the first error in `failure`. The cached audio, the
// vacuum and the events come after the check of that string, so they run only when every deletion
// went through. An empty owner deletes no rows.
void delete_dictations(const OwnerStores& s, const std::string& owner) {
    namespace h = managers::history;
    auto c = h::HistoryManager::get_connection(s.history->db_path());
    std::string failure;
    std::vector<std::int64_t> ids;
    if (!c) {
        failure = c.error().message;
    } else if (!owner.empty()) {
        auto removal = konto::owner_dictation_files(*c, s.history->recordings_dir(), owner);
        ids = removal.removed_ids;
        if (removal.error) failure = removal.error->message;
        // Table names cannot be bound as SQL parameters, so they come from this fixed list, while
        // the owner is bound as ?1. The first failure stops the remaining tables.
        for (const char* table : {"sorvi_ble_feil", "sorvi_stats_day", "sorvi_stats_hour", "sorvi_stats_kind"}) {
            if (!failure.empty()) break;
            auto r = c->execute("DELETE FROM " + std::string(table) + " WHERE eier = ?1", owner);
            if (!r) failure = r.error().message;
        }
    }
    if (!failure.empty()) {
        log::warn(kTarget, "eier: the deleted account's dictations were not deleted ({})", failure);
        return;
    }
    // The latest take kept in memory may be one of those just deleted, so it is dropped without
    // asking whose it is.
    if (s.clear_cached_take_audio) {
        s.clear_cached_take_audio();
    } else {
        h::LatestRecording::process().clear();
    }
    h::vacuum_after_clear(*c);
    // One event per removed row, sent after the rows are gone. An event that cannot be sent is
    // logged and the others still go out.
    for (auto id : ids) {
        h::HistoryUpdatePayload p{h::HistoryUpdatePayload::Deleted{id}};
        if (auto sent = h::emit_history_update(s.events, p); !sent)
            log::error(h::kLogTarget, "Failed to emit history-updated event: {}", sent.error());
    }
    log::info(kTarget, "eier: {} dictations of the deleted account deleted", ids.size());
}
}  // namespace

std::string sha256_hex(std::string_view s) {
    unsigned char d[32];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), d, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Two digits per byte, high half first: 0xAF gives hex[10] and hex[15], so "af". The 32 bytes
    // become 64 characters.
    for (unsigned i = 0; i < len; ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

// "ab-12" is returned as it is, while "a/b" fails plain_id and becomes 64 hex digits, so any id
// yields a single file name.
std::string owner_file_stem(std::string_view owner) {
    if (plain_id(owner, 1, 64)) return std::string(owner);
    return sha256_hex(owner);
}

fs::path notes_dir(const fs::path& data_dir, const std::optional<std::string>& owner) {
    return notat::notes_dir(data_dir, owner);
}

std::optional<fs::path> meeting_dir(const fs::path& data_dir, std::string_view id) {
    if (!plain_id(id, 10, 40)) return std::nullopt;
    return data_dir / "moter" / std::string(id);
}

std::vector<OwnedMeeting> meetings_of_owner(const fs::path& data_dir, const std::string& owner) {
    std::vector<OwnedMeeting> out;
    std::error_code ec;
    // With the error code passed in, a missing "moter" folder gives an empty iteration and so an
    // empty result.
    for (const auto& e : fs::directory_iterator(data_dir / "moter", ec)) {
        if (!e.is_directory(ec)) continue;
        auto marker = read_file(e.path() / "eier");
        if (!marker || *marker != owner) continue;
        auto meta = read_file(e.path() / "meta.json");
        if (!meta) continue;
        auto v = platform::parse_json_or_discarded(*meta);
        if (!v.is_object() || !v.contains("id") || !v["id"].is_string()) continue;
        std::string steg;
        if (auto st = v.find("status"); st != v.end() && st->is_object() && st->contains("steg") &&
                                        (*st)["steg"].is_string())
            steg = (*st)["steg"].get<std::string>();
        out.push_back({v["id"].get<std::string>(), steg});
    }
    return out;
}

void delete_owner_data(const OwnerStores& s, const std::string& owner) {
    if (s.history) delete_dictations(s, owner);
    if (!s.data_dir) return;
    auto data = s.data_dir();
    if (!data) return;

    std::size_t meetings = 0;
    if (!owner.empty()) {
        for (const auto& m : meetings_of_owner(*data, owner)) {
            // A meeting still being recorded keeps its folder. A meeting without a readable status
            // has an empty steg and is not held back here.
            if (m.steg == "tar_opp") continue;
            // The id was read from meta.json, so it is checked again before it becomes a path that
            // remove_all deletes recursively.
            auto dir = meeting_dir(*data, m.id);
            if (!dir) continue;
            std::error_code ec;
            fs::remove_all(*dir, ec);
            if (!ec) ++meetings;
        }
    }
    log::info(kTarget, "eier: {} meetings of the deleted account deleted", meetings);

    {
        // Stands in when no lock was passed, so that the guard has a mutex to hold; being local,
        // it keeps no other thread out.
        std::mutex own;
        std::lock_guard lk(s.word_list_lock ? *s.word_list_lock : own);
        fs::path list = *data / "ordlister" / (owner_file_stem(owner) + ".json");
        fs::path state = *data / "ordlister" / (owner_file_stem(owner) + ".synk.json");
        fs::path company = *data / "ordlister" / (owner_file_stem(owner) + ".bedrift.json");
        // Each of the three files is tried even when an earlier one could not be removed.
        for (const auto& p : {list, state, company})
            if (auto err = remove_file(p))
                log::warn("orvik_app_lib::sorvi::dict_store", "Ordliste: the account's list was not deleted ({})", *err);
    }

    // An empty owner never reaches the recursive removal of a notes folder.
    if (!owner.empty()) {
        std::lock_guard lk(s.notes_lock ? *s.notes_lock : notat::NOTES_LOCK);
        std::error_code ec;
        fs::remove_all(notes_dir(*data, owner), ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            log::warn("orvik_app_lib::sorvi::notat", "Notater: the deleted account's notes were not deleted ({})",
                      ec.message());
    }
}

}  // namespace sorvi::eier
