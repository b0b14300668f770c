/*
 * Carries out the history page's commands against the history database, the recordings folder and
 * the job queue. A typical command opens its own connection, limits its SQL to the current owner
 * through the eier column, and turns a database error into page text with fail(). Changes to rows
 * are followed by an event where open pages must update, as in toggling, deleting and clearing.
 * Clearing, statistics and file transcription run on a worker thread that the caller waits for,
 * while compaction is left to run in the background.
 */
#include "managers/history/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "managers/history/database.h"
#include "managers/history/latest_recording.h"
#include "managers/history/recording_files.h"
#include "managers/history/startup.h"
#include "platform/base/lifetime.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "recordings/take_name.h"
#include "settings/enums.h"
#include "sorvi/konto/owner_files.h"
#include "user_errors/user_errors.h"
#include "utils/text.h"

namespace commands::history {
namespace log = platform::log;
using managers::history::Connection;
using managers::history::Error;
using managers::history::HistoryUpdatePayload;
using managers::history::kEntryColumns;
using managers::history::kLogTarget;
using managers::history::LatestRecording;
using managers::history::opt;
using managers::history::query_int;
using managers::history::Row;
using managers::history::Value;

namespace {

// A failure's text for the page; a database SQLite finds damaged is told
// as the user can act on it, its own text logged.
std::unexpected<std::string> fail(const HistoryManager& history, const Error& e) {
    if (!is_unreadable_database(e)) return std::unexpected(e.message);
    log::error(kLogTarget, "history.db is damaged ({}); the next start keeps what still reads", e.message);
    // Stays empty when there is no settings host or the settings cannot be read, so a damaged
    // database is still reported even if the settings fail too.
    std::string language;
    if (history.app().settings)
        if (auto s = settings::try_get_settings(*history.app().settings)) language = s->app_language;
    return std::unexpected(user_errors::history_damaged_text(language));
}

std::string not_found(std::int64_t id) { return "History entry " + std::to_string(id) + " not found"; }

// Runs `work` on a thread of its own and waits for it; an exception that
// ends the worker becomes its error text.
template <class T>
std::expected<T, std::string> on_worker(std::function<T()> work) {
    // std::launch::async forces a real thread, and get() blocks until it ends and rethrows its
    // exception here. Because the caller waits, the work may capture the caller's references. When
    // T is itself a result, two layers come back: the outer error is an exception, the inner one
    // the command's own failure.
    auto f = std::async(std::launch::async, std::move(work));
    try {
        return f.get();
    } catch (...) {
        return std::unexpected(platform::current_exception_text());
    }
}

// Whether the current owner has the row: true, false for another owner's,
// none for no row at all.
managers::history::Result<std::optional<bool>> owned(Connection& c, std::int64_t id,
                                                     const std::optional<std::string>& owner) {
    // IS compares NULL with NULL as true, where = would give NULL, so rows without an owner can be
    // matched as well. The outer optional stays empty when no row has the id, which keeps
    // "unknown" apart from "someone else's".
    auto v = query_int(c, "SELECT eier IS ?2 FROM transcription_history WHERE id = ?1", id, opt(owner));
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::optional<bool>{};
    return std::optional<bool>{**v != 0};
}

}  // namespace

CommandResult<PaginatedHistory> get_history_entries(const HistoryManager& history, const GetHistoryEntriesArgs& args) {
    auto c = history.connect();
    if (!c) return fail(history, c.error());
    const Value owner = opt(history.owner());
    const std::string select = "SELECT " + std::string(kEntryColumns) + " FROM transcription_history ";
    std::optional<managers::history::Statement> st;
    std::int64_t n = 0;
    if (args.limit) {
        // The minimum is taken before the cast, so a huge unsigned limit cannot turn negative. A
        // limit of 500 gives n = 100; a limit of 0 gives n = 0 and still fetches one row, which
        // only answers has_more.
        n = static_cast<std::int64_t>(std::min<std::uint64_t>(*args.limit, 100));
        if (args.cursor) {
            // The cursor is the id to continue below, not an offset, so entries added meanwhile do
            // not shift the next page. The values are bound by parameter number: cursor, row
            // count, owner.
            auto p = c->prepare(select + "WHERE id < ?1 AND eier IS ?3 ORDER BY id DESC LIMIT ?2");
            if (!p) return fail(history, p.error());
            if (auto b = p->bind_all(*args.cursor, n + 1, owner); !b) return fail(history, b.error());
            st.emplace(std::move(*p));
        } else {
            auto p = c->prepare(select + "WHERE eier IS ?2 ORDER BY id DESC LIMIT ?1");
            if (!p) return fail(history, p.error());
            if (auto b = p->bind_all(n + 1, owner); !b) return fail(history, b.error());
            st.emplace(std::move(*p));
        }
    } else {
        // Without a limit the cursor is ignored and all of the owner's rows are returned, with
        // has_more left false.
        auto p = c->prepare(select + "WHERE eier IS ?1 ORDER BY id DESC");
        if (!p) return fail(history, p.error());
        if (auto b = p->bind_all(owner); !b) return fail(history, b.error());
        st.emplace(std::move(*p));
    }
    PaginatedHistory page;
    while (true) {
        auto more = st->step();
        if (!more) return fail(history, more.error());
        if (!*more) break;
        // One row that cannot be read fails the whole request; no partial page is returned.
        auto e = HistoryEntry::from_row(st->row());
        if (!e) return fail(history, e.error());
        page.entries.push_back(std::move(*e));
    }
    // The query asked for one row more than the page holds. With n = 20 and 21 rows read, the last
    // is dropped and has_more becomes true; with exactly 20 rows nothing is dropped and the page
    // is the last.
    if (args.limit && static_cast<std::int64_t>(page.entries.size()) > n) {
        page.entries.pop_back();
        page.has_more = true;
    }
    return page;
}

CommandResult<void> toggle_history_entry_saved(const HistoryManager& history, const IdArgs& args) {
    auto c = history.connect();
    if (!c) return fail(history, c.error());
    // One statement, so two toggles at once both count.
    auto saved = query_int(*c,
                           "UPDATE transcription_history SET saved = NOT saved WHERE id = ?1 AND eier IS ?2 "
                           "RETURNING saved",
                           args.id, opt(history.owner()));
    if (!saved) return fail(history, saved.error());
    // The update matched nothing: the id is unknown or belongs to another owner, and both get the
    // same error.
    if (!*saved) return fail(history, managers::history::no_rows_error());
    log::debug(kLogTarget, "Toggled saved status for entry {}: {}", args.id, **saved != 0);
    history.emit(HistoryUpdatePayload{HistoryUpdatePayload::Toggled{args.id}});
    return {};
}

CommandResult<void> delete_history_entry(const HistoryManager& history, JobQueue& jobs, const IdArgs& args) {
    auto c = history.connect();
    if (!c) return fail(history, c.error());
    const auto owner = history.owner();
    auto mine = owned(*c, args.id, owner);
    if (!mine) return fail(history, mine.error());
    // Another owner's row is left as it is and answered as an unknown id.
    if (*mine != std::optional<bool>{false}) {
        // Reached for the owner's row and also for an id without a row, so a leftover job and
        // cached audio are cleared in both cases.
        jobs.cancel(args.id);
        // Read before the delete, because the file name is needed afterwards and goes away with
        // the row.
        auto entry = history.get_entry_by_id(args.id);
        if (!entry) return fail(history, entry.error());
        // The row goes first: a row that cannot be deleted keeps its audio.
        auto d = c->execute("DELETE FROM transcription_history WHERE id = ?1 AND eier IS ?2", args.id, opt(owner));
        if (!d) return fail(history, d.error());
        // The audio is touched only if this call really removed a row; if something else removed
        // it in between, the count is 0 and the file is left alone.
        if (*entry && *d > 0) {
            if (auto path = managers::history::entry_recording(history.recordings_dir(), args.id, (*entry)->file_name)) {
                struct stat st {};
                // lstat looks at the entry itself, as unlink does, without following a link. A
                // file that is already gone is no error, and a failed unlink is only logged since
                // the row no longer exists.
                if (::lstat(path->c_str(), &st) == 0 && ::unlink(path->c_str()) != 0)
                    log::error(kLogTarget, "Failed to delete audio file {}: {}", path->string(), std::strerror(errno));
            }
        }
        HistoryManager::forget_cached_audio(args.id);
    }
    log::debug(kLogTarget, "Deleted history entry with id: {}", args.id);
    // Sent for a refused or unknown id as well, so the page gets the same answer in each case.
    history.emit(HistoryUpdatePayload{HistoryUpdatePayload::Deleted{args.id}});
    return {};
}

CommandResult<std::string> get_audio_file_path(const HistoryManager& history, const AudioFileArgs& args) {
    auto path = recordings::recording_path(history.recordings_dir(), args.file_name);
    // The path goes to the page as JSON text, which must be valid UTF-8; a name that yields no
    // path gets the same error.
    if (!path || !utils::is_valid_utf8(path->string())) return std::unexpected("Invalid file path");
    return path->string();
}

std::vector<std::int64_t> sorvi_har_opptak(const HistoryManager& history, const IdsArgs& args) {
    std::vector<std::int64_t> available;
    for (const std::int64_t id : args.ids) {
        // Samples still held in memory count as a recording, so the database and disk are
        // consulted only for the other ids.
        if (LatestRecording::process().has_samples(id)) {
            available.push_back(id);
            continue;
        }
        auto entry = history.get_entry_by_id(id);
        // The result has no room for errors, so an id whose entry cannot be read is simply left
        // out.
        if (!entry || !*entry) continue;
        auto path = managers::history::entry_recording(history.recordings_dir(), id, (*entry)->file_name);
        if (!path) continue;
        struct stat st {};
        // A regular file must be larger than 44 bytes to count: 44 is left out, 45 is included.
        // stat follows links, so the target is what gets measured.
        if (::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 44) available.push_back(id);
    }
    return available;
}

CommandResult<std::vector<HistoryFacts>> sorvi_history_facts(const HistoryManager& history, const IdsArgs& args) {
    // Checked before the database is opened; 200 ids pass, 201 are refused as a whole.
    if (args.ids.size() > kMaxFactIds) return std::unexpected("at most " + std::to_string(kMaxFactIds) + " ids per call");
    auto c = history.connect();
    if (!c) return fail(history, c.error());
    // Prepared once and reused for every id. The column order here fixes the indexes 0 to 5 read
    // below, so change both together.
    auto st = c->prepare(
        "SELECT audio_ms, model, app_kind, paste_result, polish_skipped, not_typed FROM transcription_history WHERE id = "
        "?1 AND eier IS ?2");
    if (!st) return fail(history, st.error());
    const auto owner = history.owner();
    std::vector<HistoryFacts> out;
    for (const std::int64_t id : args.ids) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset must come first.
        if (auto r = st->reset(); !r) return fail(history, r.error());
        if (auto b = st->bind_all(id, opt(owner)); !b) return fail(history, b.error());
        auto row = st->step();
        if (!row) return fail(history, row.error());
        if (!*row) continue;
        const auto r = st->row();
        HistoryFacts f;
        f.id = id;
        // NULL leaves the length unset, which differs from a length of zero; a negative stored
        // value is reported as 0.
        if (!r.is_null(0)) f.audio_ms = std::max<std::int64_t>(0, r.int64_at(0));
        f.model = r.text_at(1);
        f.app_kind = r.text_at(2);
        f.paste_result = r.text_at(3);
        f.polish_skipped = r.text_at(4);
        f.not_typed = r.text_at(5);
        out.push_back(std::move(f));
    }
    return out;
}

CommandResult<void> sorvi_history_clear(const HistoryManager& history) {
    auto done = on_worker<CommandResult<void>>([&history]() -> CommandResult<void> {
        auto c = history.connect();
        if (!c) return fail(history, c.error());
        const auto removal = sorvi::konto::owner_dictation_files(*c, history.recordings_dir(), history.owner());
        // Used on both the failing and the successful path: a removal that stops halfway still
        // reports the ids it did remove, so pages drop those rows before the error is returned.
        auto tell = [&] {
            for (auto id : removal.removed_ids) history.emit(HistoryUpdatePayload{HistoryUpdatePayload::Deleted{id}});
        };
        if (removal.error) {
            tell();
            return fail(history, *removal.error);
        }
        LatestRecording::process().clear();
        // Runs after the removal, on the same connection, and before the events, so pages hear of
        // the deletions once compaction has returned.
        managers::history::vacuum_after_clear(*c);
        tell();
        return {};
    });
    // Only an exception on the worker lands here; an ordinary failure is inside *done and is
    // returned with it.
    if (!done) return std::unexpected(done.error());
    return *done;
}

CommandResult<sorvi::stats::VokraStats> sorvi_get_stats(const HistoryManager& history, const DaysArgs& args) {
    using R = CommandResult<sorvi::stats::VokraStats>;
    auto done = on_worker<R>([&history, days = args.days]() -> R {
        // The present time comes from the history manager, so the statistics follow the same clock
        // as the other commands here.
        auto s = sorvi::stats::compute_stats(history, days, history.now());
        if (!s) return fail(history, s.error());
        return *s;
    });
    if (!done) return std::unexpected(done.error());
    return *done;
}

namespace {
CommandResult<void> save_then_sweep(const HistoryManager& history,
                                    const std::function<void(settings::AppSettings&)>& change) {
    if (!history.app().settings) return std::unexpected("Failed to initialize store");
    // Stored before the sweep: if saving fails, no entry is swept. If the sweep fails, its error
    // is returned although the new setting stays stored.
    if (auto w = settings::update_settings(*history.app().settings, change); !w) return std::unexpected(w.error().message);
    if (auto s = history.cleanup_old_entries(); !s) return fail(history, s.error());
    return {};
}
}  // namespace

CommandResult<void> update_history_limit(const HistoryManager& history, const LimitArgs& args) {
    return save_then_sweep(history, [&](settings::AppSettings& s) { s.history_limit = args.limit; });
}

CommandResult<void> update_recording_retention_period(const HistoryManager& history, const PeriodArgs& args) {
    using settings::RecordingRetentionPeriod;
    std::optional<RecordingRetentionPeriod> period;
    // The text must equal a value's JSON name exactly, and anything else is refused before a
    // setting changes. A new enum value has to be added to this list, or its name will be
    // rejected.
    for (auto p : {RecordingRetentionPeriod::Never, RecordingRetentionPeriod::PreserveLimit,
                   RecordingRetentionPeriod::Days3, RecordingRetentionPeriod::Weeks2,
                   RecordingRetentionPeriod::Months3}) {
        if (strict_json::enum_name(p) == args.period) period = p;
    }
    if (!period) return std::unexpected("Invalid retention period: " + args.period);
    return save_then_sweep(history, [&](settings::AppSettings& s) { s.recording_retention_period = *period; });
}

CommandResult<HistoryEntry> set_history_entry_correction(const HistoryManager& history, const CorrectionArgs& args) {
    auto e = history.set_entry_correction(args.id, args.text);
    if (!e) return fail(history, e.error());
    return *e;
}

CommandResult<HistoryEntry> clear_history_entry_correction(const HistoryManager& history, const IdArgs& args) {
    // A correction without text is how clearing is expressed, so both commands share one path.
    return set_history_entry_correction(history, CorrectionArgs{args.id, std::nullopt});
}

CommandResult<void> sorvi_ble_feil(const HistoryManager& history, const IdArgs& args) {
    auto c = history.connect();
    if (!c) return fail(history, c.error());
    // Read once, so the mark on the row and the logged line carry the same time.
    const std::int64_t at = history.now();
    const Value owner = opt(history.owner());
    // COUNT gives one row even when nothing matches. This check is needed because the update below
    // changes 0 rows both for an unknown id and for an entry already marked, and only the first is
    // an error.
    auto exists = query_int(*c, "SELECT COUNT(*) > 0 FROM transcription_history WHERE id = ?1 AND eier IS ?2", args.id,
                            owner);
    if (!exists) return fail(history, exists.error());
    if (exists->value_or(0) == 0) return std::unexpected(not_found(args.id));
    // The IS NULL condition lets only the first report set the time. A repeated call changes 0
    // rows, adds no second log line and still succeeds.
    auto mark = c->execute(
        "UPDATE transcription_history SET ble_feil_at = ?2 WHERE id = ?1 AND ble_feil_at IS NULL AND eier IS ?3",
        args.id, at, owner);
    if (!mark) return fail(history, mark.error());
    if (*mark == 1) {
        auto logged = c->execute("INSERT INTO sorvi_ble_feil (at, eier) SELECT ?1, eier FROM transcription_history "
                                 "WHERE id = ?2",
                                 at, args.id);
        if (!logged) return fail(history, logged.error());
    }
    return {};
}

// Returns nothing, so database failures are only logged.
void retry_history_entry_transcription(const HistoryManager& history, JobQueue& jobs, const IdArgs& args) {
    auto c = history.connect();
    if (!c) {
        log::warn(kLogTarget, "Could not retry history entry {}: {}", args.id, c.error().message);
        return;
    }
    auto mine = owned(*c, args.id, history.owner());
    if (!mine) {
        log::warn(kLogTarget, "Could not retry history entry {}: {}", args.id, mine.error().message);
        return;
    }
    // Only a row of the current owner is queued; an unknown id and another owner's are dropped
    // silently.
    if (*mine == std::optional<bool>{true}) jobs.enqueue(args.id, managers::transcription_jobs::JobKind::retry);
}

void cancel_history_entry_transcription(JobQueue& jobs, const IdArgs& args) { jobs.cancel(args.id); }

CommandResult<HistoryEntry> transcribe_file(const FileJob& file_job, const PathArgs& args) {
    using R = std::expected<HistoryEntry, std::string>;
    // The job is captured by reference, which holds because on_worker waits for the thread to end.
    auto done = on_worker<R>([&file_job, path = args.path]() -> R { return file_job(path); });
    if (!done) return std::unexpected("Failed to read the file: " + done.error());
    return *done;
}

void compact_in_background(std::shared_ptr<const HistoryManager> history) {
    // The closure owns a share of the manager, so it stays alive until the work ends even if the
    // caller lets go. Nobody waits for the outcome, so a failure to open is only logged.
    platform::lifetime::spawn_work("history-compact", [history = std::move(history)] {
        auto c = history->connect();
        if (!c) {
            log::warn(kLogTarget, "Could not open history to compact it: {}", c.error().message);
            return;
        }
        managers::history::vacuum_after_clear(*c);
    });
}

}  // namespace commands::history
