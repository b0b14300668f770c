#pragma once
// The minutes sync's rows: one per finished meeting with minutes of the
// signed-in account, each with the fingerprint of its compact JSON.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorvi::mcp::synk {

inline constexpr std::string_view kLogTarget = "orvik_app_lib::sorvi::mcp::synk";

struct LocalRow {
    std::string mote_id;
    std::string fingerprint;  // SHA-256 of the compact row, 64 lower-case hex digits
    nlohmann::json row;       // members sorted
};

std::vector<LocalRow> build_rows(const std::filesystem::path& data, const std::string& user_id, bool with_transcript);

// RFC 3339 in UTC with "+00:00", milliseconds only when not zero; "" beyond any date.
std::string utc_time_text(std::int64_t unix_ms);
std::string fingerprint(const nlohmann::json& row);

}  // namespace sorvi::mcp::synk

#include <map>
#include <optional>
#include <set>

#include "sorvi/mcp/backend.h"
#include "sorvi/mcp/tilgang.h"

namespace sorvi::mcp::synk {

// "mcp/synk.json": the rows the table accepted from this computer.
struct Record {
    std::string user_id;
    std::map<std::string, std::string> rader;  // meeting id -> fingerprint as last sent
    bool operator==(const Record&) const = default;

    // A damaged record gives what of it still reads, kept aside and told
    // first; none (load: an empty record) when it could not be kept aside,
    // and then nothing may be written over it.
    static std::optional<Record> load_kept(const std::filesystem::path& data);
    static Record load(const std::filesystem::path& data);
    static void save(const std::filesystem::path& data, const Record& r);
    std::string to_text() const;
};

enum class SynkFeil { nett, innlogging, server };
std::string_view text_of(SynkFeil f);

struct Account {
    std::string access_token;
    std::string user_id;
};

struct Pass {
    std::size_t count = 0;  // the account's rows in the table afterwards
};

// One pass: the pending deletion, or the comparison of local rows with the table.
std::expected<Pass, SynkFeil> run(const Backend& backend, const Account& account, const std::filesystem::path& data,
                                  const McpTilstand& state);

std::vector<std::string> rows_to_send(const std::vector<LocalRow>& local, const std::set<std::string>& in_table,
                                      const std::map<std::string, std::string>& rader);
// Ids in the table that this computer sent (in `rader`) and that have no
// local row: a second computer's rows are never this one's to delete.
std::vector<std::string> ids_to_delete(const std::set<std::string>& in_table, const std::set<std::string>& local,
                                       const std::map<std::string, std::string>& rader);

}  // namespace sorvi::mcp::synk

#include <functional>

#include "sorvi/mcp/team.h"

namespace sorvi::mcp::synk {

// What one cycle of the worker reaches of the application.
struct SyncApp {
    team::TeamApp team;  // data folder, owner, backend, token, emitter
    // Refreshes the session when its token is about to expire (blocking).
    std::function<void()> fresh_access_token;
    // The signed-in account with its current token; none when signed out or tokenless.
    std::function<std::optional<Account>()> account;
};

// One cycle: a pass when the sync is on or a deletion is pending (its
// outcome into SYNK_INFO), then the team refresh, whatever came before.
void cycle(const SyncApp& app);

}  // namespace sorvi::mcp::synk
