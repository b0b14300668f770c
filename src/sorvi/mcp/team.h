#pragma once
// The team folder cache: "mcp/team.json" of the data folder, the last
// answer of the back end about the account's team folders and the
// colleagues' summaries filed in them. Written for one owner and empty for
// every other; no copy is kept in memory, every use loads the file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/strict.h"

namespace sorvi::mcp::team {

// One team folder as this computer sees it.
struct TeamMappe {
    std::string id;  // "team:<uuid>"
    std::string navn;
    std::optional<std::string> rolle;  // "les", "skriv" or none
    std::uint32_t antall = 0;          // summaries in it, everyone's
    bool operator==(const TeamMappe&) const = default;
};

// One decision, task or main point of a colleague's summary.
struct TeamPunkt {
    std::string tekst;
    std::string hvem;
    std::string frist;
    bool operator==(const TeamPunkt&) const = default;
};

// A colleague's summary in a team folder; read-only here.
struct TeamReferat {
    std::string id;     // "team:<author id>:<meeting id>"
    std::string mappe;  // "team:<uuid>"
    std::string forfatter;
    std::string tittel;
    std::int64_t startet = 0;  // Unix ms
    std::uint32_t varighet_min = 0;
    std::vector<std::string> deltakere;
    std::string sammendrag;
    std::vector<TeamPunkt> beslutninger;
    std::vector<TeamPunkt> oppgaver;
    std::vector<TeamPunkt> hovedpunkter;
    bool operator==(const TeamReferat&) const = default;
};

struct TeamCache {
    std::string user_id;
    std::int64_t hentet = 0;  // Unix ms of the refresh that wrote it
    bool stotter = false;     // the back end offers team folders
    bool admin = false;
    std::vector<TeamMappe> mapper;
    std::vector<TeamReferat> referater;
    bool operator==(const TeamCache&) const = default;

    // The stored cache when it reads strictly and was written for `owner`
    // (present, not empty, equal byte for byte); else the empty cache.
    static TeamCache load(const std::filesystem::path& data, const std::optional<std::string>& owner);
    // Writes the whole cache privately (compact JSON, 0600, "mcp" at 0700);
    // a failure leaves the previous file and is not reported.
    static void save(const std::filesystem::path& data, const TeamCache& cache);
    // Removes the file (under the same lock); a missing file is fine.
    static void remove(const std::filesystem::path& data);

    // The folder with this id, if any.
    const TeamMappe* folder(std::string_view id) const;
};

// What the page gets.
struct TeamListe {
    std::vector<TeamMappe> mapper;
    std::vector<TeamReferat> referater;
    bool synk = false;  // «Synk referater» is on: filing in a team folder works
    bool admin = false;
    bool operator==(const TeamListe&) const = default;
};

TeamListe liste(const TeamCache& cache, bool synk);

std::filesystem::path cache_path(const std::filesystem::path& data);
// The cache's text as saved.
std::string cache_text(const TeamCache& cache);
// The text read as the load reads it, without the owner check.
std::optional<TeamCache> parse_cache(std::string_view text);

STRICT_JSON_RECORD(TeamMappe, SJ_FIELD(id).required(), SJ_FIELD(navn).required(), SJ_FIELD(rolle),
                   SJ_FIELD(antall).required())
STRICT_JSON_RECORD(TeamPunkt, SJ_FIELD(tekst).required(), SJ_FIELD(hvem).required(), SJ_FIELD(frist).required())
STRICT_JSON_RECORD(TeamReferat, SJ_FIELD(id).required(), SJ_FIELD(mappe).required(), SJ_FIELD(forfatter).required(),
                   SJ_FIELD(tittel).required(), SJ_FIELD(startet).required(), SJ_FIELD(varighet_min).required(),
                   SJ_FIELD(deltakere).required(), SJ_FIELD(sammendrag).required(),
                   SJ_FIELD(beslutninger).required(), SJ_FIELD(oppgaver).required(),
                   SJ_FIELD(hovedpunkter).required())
STRICT_JSON_RECORD(TeamCache, SJ_FIELD(user_id), SJ_FIELD(hentet), SJ_FIELD(stotter), SJ_FIELD(admin),
                   SJ_FIELD(mapper), SJ_FIELD(referater))
STRICT_JSON_RECORD(TeamListe, SJ_FIELD(mapper), SJ_FIELD(referater), SJ_FIELD(synk), SJ_FIELD(admin))

}  // namespace sorvi::mcp::team

// ---- the refresh ---------------------------------------------------------------

#include <functional>
#include <memory>

#include "sorvi/mcp/backend.h"

namespace platform::shell {
class EventEmitter;
}

namespace sorvi::mcp::team {

inline constexpr std::string_view kEvent = "sorvi-team";

// What the refresh reaches of the application.
struct TeamApp {
    std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
    // The signed-in owner, after loading the account state; none when signed out.
    std::function<std::optional<std::string>()> owner;
    // A usable access token (refreshed when needed); none without a session.
    std::function<std::optional<std::string>()> access_token;
    Backend backend;
    std::shared_ptr<platform::shell::EventEmitter> emitter;
    std::function<std::int64_t()> now_ms;
    std::function<void()> nudge;
    std::chrono::milliseconds timeout{20'000};
};

enum class Failure { signed_out, network, server };

// One refresh to its end on the calling thread.
std::expected<TeamListe, Failure> refresh(const TeamApp& app);
TeamListe team_list(const std::filesystem::path& data, const std::optional<std::string>& owner);
// The cached list for the signed-in owner; the empty list without a data folder.
TeamListe cached_team_list(const TeamApp& app);
// Takes the owner's meetings out of team folders that `folders` lists
// without a role, or does not list; each changed meeting is announced.
void unfile_lost_folders(const TeamApp& app, const std::filesystem::path& data, const std::optional<std::string>& owner,
                         const std::vector<TeamMappe>& folders);
// "team:" and 36 hex digits or '-': the 36-character part.
std::optional<std::string> team_folder_uuid(std::string_view id);

// The rows of the two answers, malformed ones skipped.
std::vector<TeamMappe> folder_rows(const nlohmann::json& rows);
std::vector<TeamReferat> summary_rows(const nlohmann::json& rows);
// RFC 3339 (date and time apart by 'T', 't' or ' ', seconds and offset
// required) as Unix ms.
std::optional<std::int64_t> rfc3339_ms(std::string_view text);

}  // namespace sorvi::mcp::team
