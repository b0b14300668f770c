#pragma once
// The personal word list kept in step with the account's rows in the back
// end's table "ordliste": the rows and their three requests, the state of
// the last agreement per word, and one run that decides every word from
// its local row, its remote row and that state.
//
// Lock order: RUN_LOCK (one run at a time), then word_list_lock(), which a
// run releases before its first remote write.
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sorvi/dict_store/shared.h"

namespace sorvi::dict_store::synk {

inline constexpr std::string_view kTarget = "orvik_app_lib::sorvi::dict_store::synk";
inline constexpr std::size_t kPage = 500, kMaxRows = 100'000, kBatch = 200;

// One synchronised word, as the table holds it.
struct Rad {
    std::string nokkel;
    std::string skrevet;
    std::vector<std::string> uttale;
    std::string type;
    bool pa = true;
    bool operator==(const Rad&) const = default;
};
STRICT_JSON_RECORD(Rad, SJ_FIELD(nokkel).required(), SJ_FIELD(skrevet).required(), SJ_FIELD(uttale),
                   SJ_FIELD(type).required(), SJ_FIELD(pa).required())

// The last agreed fingerprint of every word both sides held, and the
// account's words held back since a damaged state lost theirs (with the
// fingerprint the account's row had then): each may be a word deleted here,
// so it is not fetched while the account's row stays as it was, nor deleted
// there.
struct SynkTilstand {
    std::string user_id;
    std::map<std::string, std::string> rader;
    std::map<std::string, std::string> holdt_tilbake{};
    bool operator==(const SynkTilstand&) const = default;
};
STRICT_JSON_RECORD(SynkTilstand, SJ_FIELD(user_id), SJ_FIELD(rader), SJ_FIELD(holdt_tilbake))

// The entry's row, or none (snippets, blank, too long or multi-line forms).
std::optional<Rad> row_of(const SorviDictEntry& e);
// The compact JSON of [skrevet, uttale, type, pa] that the fingerprint
// hashes, and its SHA-256 in lower-case hex.
std::string fingerprint_text(const Rad& r);
std::string fingerprint(const Rad& r);

// ---- the state file ----
fs::path state_path(const fs::path& data_dir, const std::string& user_id);
std::optional<SynkTilstand> load_state(const fs::path& path);
// The state's file text (two-space indented, keys in order; the words held
// back only when there are any).
std::string state_text(const SynkTilstand& state);
void save_state(const fs::path& data_dir, const SynkTilstand& state);

// ---- the table ----
// Rows of a page body; none when it is not an array of rows.
std::optional<std::vector<Rad>> parse_rows(std::string_view body);
// The compact JSON array an upload sends.
std::string rows_json(const std::vector<Rad>& rows);
// Codes: "nett", "innlogging", "ingen_tabell", "server".
std::expected<std::vector<Rad>, std::string> fetch_rows(const WordListApp& app, const std::string& token);
std::expected<void, std::string> delete_row(const WordListApp& app, const std::string& token, const std::string& key);
std::expected<void, std::string> upload_rows(const WordListApp& app, const std::string& token,
                                             const std::vector<Rad>& rows);

// One run: whether it rewrote the local list, or "data", "ikke_innlogget",
// "lagring" or a table code.
std::expected<bool, std::string> run_once(const WordListApp& app);
// The command: true only when a run changed the local list here.
bool sorvi_ordliste_synk(const WordListApp& app);
// After a change of the list or of the account: the thread runs soon.
void wake();

std::mutex& run_lock();

}  // namespace sorvi::dict_store::synk
