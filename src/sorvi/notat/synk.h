#pragma once
// The notes synchronisation with the account's table "notat" on the back
// end. One exchange (sync_rest) lists the server's heads (id and times, in
// pages of 1000), decides per id against the local note files and
// tombstones, fetches what is newer there, applies it and the server's
// deletions, uploads what is newer here, and forgets the tombstones it
// settled. Every local write re-checks the file under NOTES_LOCK, so an edit
// made while requests were in flight is never overwritten.
//
// The thread "vokra-notater" (sync_thread) runs the exchange 15 s after it
// starts, then every 300 s, and within 3 s of a wake; run() surrounds one
// exchange with the account and switch checks and records the outcome.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/channel.h"
#include "platform/base/clock.h"
#include "platform/shell/events_fwd.h"
#include "sorvi/notat/notat.h"
#include "sorvi/notat/synk_wake.h"

namespace sorvi::notat::synk {

inline constexpr std::string_view kTarget = "orvik_app_lib::sorvi::notat::synk";
inline constexpr std::string_view kNotesEvent = "sorvi-notater";

// ---- times ----
// YYYY-MM-DDTHH:MM:SS.mmmZ (UTC); a time no calendar date holds is the epoch.
std::string format_time(std::int64_t ms);
// RFC 3339 as the table writes it, in Unix milliseconds.
std::optional<std::int64_t> parse_time(std::string_view text);

// ---- rows ----
struct SynkHode {
    std::string id;
    std::int64_t oppdatert = 0;
    std::optional<std::int64_t> slettet;
};
struct SynkNotat {
    std::string id;
    std::string tekst;
    std::int64_t opprettet = 0;
    std::int64_t oppdatert = 0;
    std::optional<std::int64_t> slettet;
};
struct SynkOpplasting {
    std::string id, tekst, opprettet, oppdatert;
    std::optional<std::string> slettet;
    std::string json() const;
};
// The rows of a JSON array body; none when the body is not an array.
// Elements that fail the checks are dropped; `elements` counts all.
std::optional<std::vector<SynkHode>> parse_heads(std::string_view body, std::size_t* elements = nullptr);
std::optional<std::vector<SynkNotat>> parse_rows(std::string_view body);
SynkOpplasting row_from_note(const Notat& n);

// ---- the two files beside "n" ----
bool read_switch(const std::filesystem::path& dir);
void write_switch(const std::filesystem::path& dir, bool on);
std::map<std::string, std::int64_t> read_tombstones(const std::filesystem::path& dir);
std::expected<void, std::string> write_tombstones(const std::filesystem::path& dir,
                                                  const std::map<std::string, std::int64_t>& graves);

// ---- requests ----
// Where the table is and the key the requests carry.
struct Table {
    std::string project_url;
    std::string publishable_key;
};
std::expected<std::string, std::string> table_url(const Table& t,
                                                  const std::vector<std::pair<std::string, std::string>>& query);
struct Prepared {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
// The body of a 2xx answer, or the error code.
std::expected<std::string, std::string> send(const Table& t, const Prepared& request, const std::string& token);

struct SynkResultat {
    std::size_t uploaded = 0;
    bool changed = false;
    std::size_t taken = 0;
};
// One applied row; "lagring" when a note file could not be written.
std::expected<void, std::string> apply_row(const std::filesystem::path& dir, bool& changed, std::size_t& taken,
                                           const SynkNotat& row);
std::expected<SynkResultat, std::string> sync_rest(const Table& t, const std::string& token,
                                                   const std::filesystem::path& dir);

// ---- the run and its thread ----
struct SynkState {
    std::optional<std::int64_t> sist;
    std::optional<std::string> feil;
    std::optional<std::pair<std::string, platform::Clock::steady_time>> switch_read;
    std::optional<platform::Clock::steady_time> latest_start;
};
struct SynkStateSlot {
    std::mutex mu;
    SynkState state;
};
extern SynkStateSlot SYNK_STATE;
extern std::mutex RUN_LOCK;
// For tests: an empty record.
void reset_state_for_tests();

// What a run needs beyond the notes' own: where the event goes.
struct SynkApp : NotesApp {
    std::shared_ptr<platform::shell::EventEmitter> emitter;
};

// Whether notes changed here, or "data", "ikke_innlogget" or a code of
// sync_rest. Blocking.
std::expected<bool, std::string> run(const SynkApp& app);
// The body of "vokra-notater"; returns when the channel closes.
void sync_thread(const SynkApp& app, platform::Receiver<bool> wakes);
// The start-up's part: makes the channel, fills the wake slot and starts the
// thread (detached); false when the slot was already set.
bool spawn_sync_thread(SynkApp app);

}  // namespace sorvi::notat::synk
