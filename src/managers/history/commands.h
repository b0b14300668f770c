#pragma once
// The history page's commands. Each takes its camelCase argument record and
// the objects of the application state it needs (the history manager, the
// job queue), and returns its JSON-able result or the error text the page
// shows.
//
// Commands that change or remove one row act only on the current owner's
// rows: another owner's id is answered as an unknown one.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/strict.h"
#include "managers/history/manager.h"
#include "managers/transcription_jobs/job_queue.h"
#include "sorvi/stats/stats.h"

namespace commands::history {

using managers::history::HistoryEntry;
using managers::history::HistoryManager;
using managers::transcription_jobs::JobQueue;

template <class T>
using CommandResult = std::expected<T, std::string>;

// ---- argument records -------------------------------------------------------

struct GetHistoryEntriesArgs {
    std::optional<std::int64_t> cursor;
    std::optional<std::uint64_t> limit;
};
STRICT_JSON_RECORD(GetHistoryEntriesArgs, SJ_FIELD(cursor), SJ_FIELD(limit))

struct IdArgs {
    std::int64_t id = 0;
};
STRICT_JSON_RECORD(IdArgs, SJ_FIELD(id).required())

struct IdsArgs {
    std::vector<std::int64_t> ids;
};
STRICT_JSON_RECORD(IdsArgs, SJ_FIELD(ids).required())

struct AudioFileArgs {
    std::string file_name;
};
STRICT_JSON_RECORD(AudioFileArgs, strict_json::field("fileName", &R::file_name).required())

struct DaysArgs {
    std::uint32_t days = 0;
};
STRICT_JSON_RECORD(DaysArgs, SJ_FIELD(days).required())

struct LimitArgs {
    std::uint64_t limit = 0;
};
STRICT_JSON_RECORD(LimitArgs, SJ_FIELD(limit).required())

struct PeriodArgs {
    std::string period;
};
STRICT_JSON_RECORD(PeriodArgs, SJ_FIELD(period).required())

struct CorrectionArgs {
    std::int64_t id = 0;
    std::optional<std::string> text;
};
STRICT_JSON_RECORD(CorrectionArgs, SJ_FIELD(id).required(), SJ_FIELD(text))

struct PathArgs {
    std::string path;
};
STRICT_JSON_RECORD(PathArgs, SJ_FIELD(path).required())

// ---- results ----------------------------------------------------------------

struct PaginatedHistory {
    std::vector<HistoryEntry> entries;
    bool has_more = false;
    bool operator==(const PaginatedHistory&) const = default;
};
STRICT_JSON_RECORD(PaginatedHistory, SJ_FIELD(entries).required(), SJ_FIELD(has_more).required())

// What History shows of a row besides its entry: the recording's length,
// the speech model, the kind of app it was dictated into, and a paste
// that did not land (managers::history::kNotPasted*).
struct HistoryFacts {
    std::int64_t id = 0;
    std::optional<std::int64_t> audio_ms;
    std::optional<std::string> model;
    std::optional<std::string> app_kind;
    std::optional<std::string> paste_result;
    // Why polish was skipped for the text: "too_slow", "not_ready", "failed",
    // each with "_partly" when some of it was polished.
    std::optional<std::string> polish_skipped;
    // With paste_result "typed_partly": the text that did not land.
    std::optional<std::string> not_typed;
    bool operator==(const HistoryFacts&) const = default;
};
STRICT_JSON_RECORD(HistoryFacts, SJ_FIELD(id).required(), SJ_FIELD(audio_ms), SJ_FIELD(model), SJ_FIELD(app_kind),
                   SJ_FIELD(paste_result), SJ_FIELD(polish_skipped), SJ_FIELD(not_typed))
// The most ids one call of sorvi_history_facts answers.
inline constexpr std::size_t kMaxFactIds = 200;

// ---- commands -----------------------------------------------------------------

CommandResult<PaginatedHistory> get_history_entries(const HistoryManager& history, const GetHistoryEntriesArgs& args);
CommandResult<void> toggle_history_entry_saved(const HistoryManager& history, const IdArgs& args);
CommandResult<void> delete_history_entry(const HistoryManager& history, JobQueue& jobs, const IdArgs& args);
CommandResult<std::string> get_audio_file_path(const HistoryManager& history, const AudioFileArgs& args);
std::vector<std::int64_t> sorvi_har_opptak(const HistoryManager& history, const IdsArgs& args);
// The facts of the owner's rows among `ids` (at most kMaxFactIds), in the
// order asked; ids without a row of the owner are left out.
CommandResult<std::vector<HistoryFacts>> sorvi_history_facts(const HistoryManager& history, const IdsArgs& args);
CommandResult<void> sorvi_history_clear(const HistoryManager& history);
CommandResult<sorvi::stats::VokraStats> sorvi_get_stats(const HistoryManager& history, const DaysArgs& args);
CommandResult<void> update_history_limit(const HistoryManager& history, const LimitArgs& args);
CommandResult<void> update_recording_retention_period(const HistoryManager& history, const PeriodArgs& args);
CommandResult<HistoryEntry> set_history_entry_correction(const HistoryManager& history, const CorrectionArgs& args);
CommandResult<HistoryEntry> clear_history_entry_correction(const HistoryManager& history, const IdArgs& args);
CommandResult<void> sorvi_ble_feil(const HistoryManager& history, const IdArgs& args);
void retry_history_entry_transcription(const HistoryManager& history, JobQueue& jobs, const IdArgs& args);
void cancel_history_entry_transcription(JobQueue& jobs, const IdArgs& args);

// The transcription side's file job: decodes the file, stores its entry and
// queues it; its own error texts go to the page as they are.
using FileJob = std::function<std::expected<HistoryEntry, std::string>(const std::string& path)>;
// Runs the file job on a worker thread of its own; a worker that ends by an
// exception gives "Failed to read the file: " and its text.
CommandResult<HistoryEntry> transcribe_file(const FileJob& file_job, const PathArgs& args);

// Compacts history.db on a background thread (VACUUM and the checkpoint).
void compact_in_background(std::shared_ptr<const HistoryManager> history);

}  // namespace commands::history
