#pragma once
// The product-settings commands: `get_sorvi_settings` and
// `set_sorvi_settings`, which merges a JSON merge patch into the stored
// section, stores the result and sets off the follow-up work of the fields
// that changed (latency log and log threshold, pill, history retention,
// meetings waiting for the cloud, polish turned on).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.h"
#include "settings/enums.h"
#include "settings/store.h"
#include "sorvi/settings/sorvi_settings.h"

namespace sorvi::settings {

// The latency log's switch (owned by the latency log).
class LatencyLog {
public:
    virtual ~LatencyLog() = default;
    // The diagnostics folder it keeps, if any.
    virtual std::optional<std::filesystem::path> diagnostics_dir() = 0;
    virtual void apply_setting(const std::optional<std::filesystem::path>& dir, bool on) = 0;
};

// The floating pill (owned by the overlay); reads the stored pill settings itself.
class PillOverlay {
public:
    virtual ~PillOverlay() = default;
    virtual void apply_pill_settings() = 0;
};

// An open connection to the history database.
class HistoryConnection {
public:
    virtual ~HistoryConnection() = default;
    // VACUUM, then a truncating WAL checkpoint; logs its own failures.
    virtual void vacuum_after_clear() = 0;
};

// The history manager (owned by the history).
class HistoryManager {
public:
    virtual ~HistoryManager() = default;
    virtual std::expected<void, std::string> cleanup_old_entries() = 0;
    virtual std::expected<std::unique_ptr<HistoryConnection>, std::string> get_connection() = 0;
};

enum class MoteStatus { Venter, IKo, Other };
enum class Vei { Lokal, Sky };

struct MoteMeta {
    std::string id;
    MoteStatus status = MoteStatus::Other;
    Vei tale_vei = Vei::Lokal;
    Vei referat_vei = Vei::Lokal;
    bool operator==(const MoteMeta&) const = default;
};

// The meetings of the data folder (owned by the meetings).
class MeetingStore {
public:
    virtual ~MeetingStore() = default;
    // Fails when the data folder cannot be found.
    virtual std::expected<std::vector<MoteMeta>, std::string> list_meetings() = 0;
    // Writes the changed metadata under the meeting-file lock; logs its own failure.
    virtual void update_meta(const MoteMeta& meta) = 0;
};

using Task = std::function<void()>;

// What the commands reach. Every service may be missing (not started yet).
struct PatchHost {
    ::settings::SettingsHost* settings = nullptr;
    std::shared_ptr<LatencyLog> latency;
    std::shared_ptr<PillOverlay> overlay;
    std::shared_ptr<HistoryManager> history;
    std::shared_ptr<MeetingStore> meetings;
    // Sets the process-wide log threshold (logging::set_log_level when empty).
    std::function<void(std::uint8_t)> set_log_threshold;
    // Runs a task on the blocking pool / on a thread of its own; a detached
    // thread when empty.
    std::function<void(Task)> run_blocking;
    std::function<void(Task)> run_thread;
    // Polish was turned on (its model's download may start).
    std::function<void()> polish_turned_on;
    // Why the merged section cannot be stored, as the user's line in the
    // interface language (`app_language`), or none.
    std::function<std::optional<std::string>(const SorviSettings& before, const SorviSettings& after,
                                             std::string_view app_language)>
        refusal;
};

// The log threshold for a configured level: the level itself while latency
// logging is on, otherwise capped at warnings.
std::uint8_t log_threshold(::settings::LogLevel level, bool save_latency);

// `set_sorvi_settings`: the new section, or the error text.
std::expected<SorviSettings, std::string> set_sorvi_settings(PatchHost& host, const strict_json::Value& patch);

// The command's reply for a patch given as JSON text: the compact JSON of
// the new section, or the error text (a text that does not parse gives the
// parser's message with its line and column).
std::expected<std::string, std::string> set_sorvi_settings_text(PatchHost& host, std::string_view patch_text);

// `get_sorvi_settings`: the compact JSON of the current section.
std::expected<std::string, std::string> get_sorvi_settings(PatchHost& host);

}  // namespace sorvi::settings
