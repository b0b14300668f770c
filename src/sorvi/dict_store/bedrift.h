#pragma once
// The company («Bedrift») word list: the back end's rows, their conversion
// to entries, the cached copy beside the owner's list, one fetch through
// the remote procedure, the thread "vokra-bedrift-ordliste" and the two
// commands of the word-list screen.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/channel.h"
#include "sorvi/dict_store/shared.h"

namespace sorvi::dict_store::bedrift {

// One company row as the back end sends it and the cache stores it.
struct Rad {
    std::string type;
    std::string skrevet;
    std::vector<std::string> uttale;
    bool operator==(const Rad&) const = default;
};
STRICT_JSON_RECORD(Rad, SJ_FIELD(type).required(), SJ_FIELD(skrevet).required(), SJ_FIELD(uttale))

// The cache file "<stem>.bedrift.json".
struct Cache {
    std::string user_id;
    std::string firma;
    std::vector<Rad> ord;
    std::int64_t hentet = 0;
    bool operator==(const Cache&) const = default;
};
STRICT_JSON_RECORD(Cache, SJ_FIELD(user_id), SJ_FIELD(firma), SJ_FIELD(ord), SJ_FIELD(hentet))

// What the Ordliste screen shows under «Fra bedriften».
struct CompanyDictionary {
    std::string firma;
    Entries entries;
};
STRICT_JSON_RECORD(CompanyDictionary, SJ_FIELD(firma), SJ_FIELD(entries))

// The procedure's answer: no company when `firma` is absent or blank.
struct Answer {
    std::optional<std::string> firma;
    std::vector<Rad> ord;
};

// Rows to entries: the first 2000 rows, cleaned, limited, de-duplicated,
// ids "bedrift-<n>".
Entries to_entries(const std::vector<Rad>& rows);

// Reads the procedure's answer (an object or a two-element array).
std::expected<Answer, std::string> read_answer(std::string_view body);
// True for 404, and for another 4xx whose JSON "code" names a missing
// function or table.
bool rpc_missing(long status, std::string_view body);
// POST /rest/v1/rpc/vokra_bedrift_ordliste: the answer or a status word.
std::expected<Answer, std::string> call_rpc(const WordListApp& app, const std::string& token);

fs::path cache_path(const fs::path& data_dir, const std::string& owner);
std::optional<Cache> load_cache(const fs::path& data_dir, const std::string& owner);

// One fetch: changed, or "data", "ikke_innlogget", "nett", "innlogging",
// "ingen_funksjon", "server", "lagring".
std::expected<bool, std::string> fetch(const WordListApp& app);

// The thread's body: a first fetch after `first` (or a message), then one
// per `period` or message; a burst of messages costs one fetch. Ends when
// the channel closes.
void run_thread(const WordListApp& app, platform::Receiver<bool>& wakes,
                std::chrono::nanoseconds first = std::chrono::seconds(15),
                std::chrono::nanoseconds period = std::chrono::seconds(1800));

// The Ordliste screen's «Fra bedriften»: the signed-in account's company
// list, or nothing for anyone without a Bedrift.
std::optional<CompanyDictionary> get_sorvi_company_dictionary(const WordListApp& app);
// The Ordliste screen opened: one fetch now. True when the list here
// changed (the screen reads it again).
bool sorvi_bedrift_ordliste_oppdater(const WordListApp& app);

// For tests: "ingen_funksjon" is logged again.
void reset_for_tests();

}  // namespace sorvi::dict_store::bedrift
