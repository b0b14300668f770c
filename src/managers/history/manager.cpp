/*
 * Prepares the history database and runs the reads and writes on its rows. create sets up the file
 * and the schema on a connection of its own; the operations after it take the shared one through
 * connect and hold it until their handle goes. Transcribed and post-processed texts are masked
 * before they are stored. A dictation passes through insert, measurements, statistics, event and
 * retention sweep in that order, and a failure after the insert is logged without losing the
 * entry.
 */
#include "managers/history/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "managers/history/database.h"
#include "managers/history/latest_recording.h"
#include "managers/history/recording_files.h"
#include "platform/base/log.h"
#include "platform/base/lifetime.h"
#include "platform/base/private_file.h"
#include "platform/base/thread.h"
#include "sorvi/mote/privat.h"
#include "sorvi/stats/stats.h"
#include "sorvi_text/mask.h"
#include "utils/local_time.h"

namespace managers::history {
namespace log = platform::log;

namespace {

std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

// Gives the database file mode 0600 unless it is a symbolic link or has it.
std::expected<void, std::error_code> make_owner_only(const std::filesystem::path& path) {
    // lstat looks at the link itself, whereas chmod would follow it and change the target, so
    // links are sorted out first. The mask drops the file type: a mode of 0644 is changed, one of
    // exactly 0600 is left alone.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno_code());
    if (S_ISLNK(st.st_mode) || (st.st_mode & 07777) == 0600) return {};
    if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(errno_code());
    return {};
}

// No text stays no text, so the column gets NULL. An empty string would count as a post-processed
// text and hide the transcription.
std::optional<std::string> mask_opt(const std::optional<std::string>& t) {
    if (!t) return std::nullopt;
    return sorvi_text::mask_national_ids(*t);
}

}  // namespace

// %e and %l pad a single digit with a space, so three in the afternoon reads " 3:00PM".
std::string entry_title(std::int64_t timestamp) {
    auto tm = utils::local_tm(timestamp);
    if (!tm) return "Recording " + std::to_string(timestamp);
    return utils::format_c_locale(*tm, "%B %e, %Y - %l:%M%p");
}

HistoryManager::HistoryManager(HistoryApp app, std::filesystem::path db_path, std::filesystem::path recordings_dir)
    : app_(std::move(app)), db_path_(std::move(db_path)), recordings_dir_(std::move(recordings_dir)) {}

// The order matters: the file exists with its mode before SQLite opens it, the schema is ready
// before the manager is built, and the background clearing starts after both. The connection used
// here ends with the call; the manager opens its own on the first connect.
Result<std::shared_ptr<HistoryManager>> HistoryManager::create(HistoryApp app, std::filesystem::path db_path,
                                                               std::filesystem::path recordings_dir) {
    log::info(kLogTarget, "Initializing database at {}", db_path.string());
    // The database is a file of the program's own before SQLite opens it:
    // made 0600 where there is none, never a link.
    int fd = -1;
    // Without O_TRUNC an existing database keeps its content. The descriptor is closed before
    // SQLite opens the file, because closing any descriptor of a file drops the process's POSIX
    // locks on it.
    if (int e = platform::open_own_file(db_path, O_WRONLY | O_CREAT, 0600, &fd))
        return std::unexpected(Error::text("Could not open " + db_path.string() + ": " + std::strerror(e)));
    ::close(fd);
    // A mode that could not be changed is handed on as a warning and does not stop the start.
    sorvi::mote::privat::warn_mode_not_changed(make_owner_only(db_path));

    auto c = get_connection(db_path);
    if (!c) return std::unexpected(c.error());
    // Until the file has proved readable, closing this connection must not
    // delete a write-ahead log that the recovery will want to move aside.
    int persist_wal = 1;
    sqlite3_file_control(c->get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist_wal);
    auto before = initialise_schema(*c, recordings_dir);
    if (!before) return std::unexpected(before.error());
    // Reached only after the schema succeeded. On the error return above the flag stays set, so
    // the log is still on disk when the connection closes.
    persist_wal = 0;
    sqlite3_file_control(c->get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist_wal);

    std::shared_ptr<HistoryManager> manager(new HistoryManager(std::move(app), db_path, std::move(recordings_dir)));
    if (!free_pages_cleared(*c)) {
        // The task holds this shared state and a copy of the path, not the manager, so it can
        // finish after the manager is gone.
        auto bg = manager->background_;
        {
            std::lock_guard lk(bg->mu);
            // Counted before the task is spawned; otherwise wait_for_background could see 0 and
            // return before the clearing has begun.
            ++bg->running;
        }
        // Work the quit waits for: it writes the database and logs.
        platform::lifetime::spawn_work("history-free-pages", [bg, path = db_path] {
            try {
                clear_old_free_pages(path);
            } catch (...) {
                // Every exception ends here, so the count below still drops and the waiters wake.
                log::warn(kLogTarget, "Could not clear old free pages: {}", platform::current_exception_text());
            }
            std::lock_guard lk(bg->mu);
            --bg->running;
            bg->cv.notify_all();
        });
    }

    auto after = user_version(*c);
    if (!after) return std::unexpected(after.error());
    if (*after > *before)
        log::info(kLogTarget, "Database migrated from version {} to {}", *before, *after);
    else
        log::debug(kLogTarget, "Database already at latest version {}", *after);
    return manager;
}

Result<Connection> HistoryManager::get_connection(const std::filesystem::path& db_path) {
    return managers::history::get_connection(db_path);
}

// Takes the lock, then opens the database if it is not open yet. A failed open leaves the slot
// empty, so the next call tries again. The mutex is recursive because note_paste sends its event
// while holding a handle, and a listener on the same thread can then call the manager without a
// deadlock.
Result<Connection> HistoryManager::connect() const {
    // The lock keeps its mutex alive, past the manager if need be.
    struct Lease {
        // Declared before the lock on purpose: members are destroyed in reverse order, so the
        // mutex is unlocked while its owner still exists.
        std::shared_ptr<Shared> keep;
        std::unique_lock<std::recursive_mutex> lock;
    };
    auto lock = std::make_shared<Lease>(Lease{shared_, std::unique_lock(shared_->mu)});
    if (!shared_->db) {
        auto c = get_connection(db_path_);
        if (!c) return std::unexpected(c.error());
        shared_->db = c->shared();
    }
    // The lock goes with the handle. A recursive mutex must be unlocked by the thread that locked
    // it, so a handle must end on the thread that asked for it.
    return Connection(shared_->db, std::move(lock));
}

std::optional<std::string> HistoryManager::owner() const { return app_.owner ? app_.owner() : std::nullopt; }

std::int64_t HistoryManager::now() const {
    const auto clock = app_.clock ? app_.clock : platform::default_clock();
    return std::chrono::duration_cast<std::chrono::seconds>(clock->system_now().time_since_epoch()).count();
}

void HistoryManager::emit(const HistoryUpdatePayload& payload) const {
    if (auto r = emit_history_update(app_.events, payload); !r)
        log::error(kLogTarget, "Failed to emit history-updated event: {}", r.error());
}

// Returns at once when no clearing was started or it has already ended, since the count is checked
// before the first wait.
void HistoryManager::wait_for_background() const {
    std::unique_lock lk(background_->mu);
    background_->cv.wait(lk, [&] { return background_->running == 0; });
}

Result<HistoryEntry> HistoryManager::save_transcription(HistoryEntry entry) const {
    auto saved = insert_transcription(std::move(entry));
    if (saved) emit(HistoryUpdatePayload{HistoryUpdatePayload::Added{*saved}});
    return saved;
}

// Sets the title from the timestamp and replaces any id the caller gave. Masking applies to the
// values bound for the row; the returned entry keeps the texts it came with.
Result<HistoryEntry> HistoryManager::insert_transcription(HistoryEntry entry) const {
    entry.title = entry_title(entry.timestamp);
    auto c = connect();
    if (!c) return std::unexpected(c.error());
    const auto who = owner();
    auto r = c->execute(
        "INSERT INTO transcription_history ( file_name, timestamp, saved, title, transcription_text, "
        "post_processed_text, post_process_prompt, post_process_requested, source_name, eier ) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        entry.file_name, entry.timestamp, std::int64_t{entry.saved}, entry.title,
        sorvi_text::mask_national_ids(entry.transcription_text), opt(mask_opt(entry.post_processed_text)),
        opt(entry.post_process_prompt), std::int64_t{entry.post_process_requested}, opt(entry.source_name), opt(who));
    if (!r) return std::unexpected(r.error());
    // The last row id belongs to the connection, so it is read while the handle still keeps other
    // inserts out.
    entry.id = c->last_insert_rowid();
    log::debug(kLogTarget, "Saved history entry with id {}", entry.id);
    return entry;
}

// Only a failed insert fails the call. Measurements, statistics and the sweep come after the row
// is stored, and their errors go to the log.
Result<HistoryEntry> HistoryManager::record_dictation(std::string file_name, std::string transcription_text,
                                                      bool post_process_requested,
                                                      std::optional<std::string> post_processed_text,
                                                      std::optional<std::string> post_process_prompt,
                                                      const DictationFacts& facts, recordings::InUse take) const {
    HistoryEntry entry;
    entry.file_name = std::move(file_name);
    entry.timestamp = now();
    // Masked here as well as in insert_transcription, because that returns the texts it was given.
    // This way the event, the returned entry and the word count use the same text as the row.
    entry.transcription_text = sorvi_text::mask_national_ids(transcription_text);
    entry.post_processed_text = mask_opt(post_processed_text);
    entry.post_process_prompt = std::move(post_process_prompt);
    entry.post_process_requested = post_process_requested;
    auto saved = insert_transcription(std::move(entry));
    if (!saved) return saved;
    // The row holds the take now; retention decides about its file.
    take.release();

    const std::uint32_t words = sorvi::stats::count_words(saved->effective_text());
    auto measure = [&]() -> Result<void> {
        auto c = connect();
        if (!c) return std::unexpected(c.error());
        const std::optional<CleanupCounts>& counts = facts.counts;
        // Keeps "not measured" apart from a measured zero: counts of 2, 0, 1 and 0 are stored as
        // such, while missing counts store four NULLs.
        auto count = [&](std::uint32_t CleanupCounts::*m) -> Value {
            if (!counts) return nullptr;
            return std::int64_t{(*counts).*m};
        };
        std::optional<std::string> kind;
        if (facts.app_kind) kind = std::string(sorvi::app_context::name(*facts.app_kind));
        auto u = c->execute(
            "UPDATE transcription_history SET audio_ms = ?1, fillers_removed = ?2, restarts_fixed = ?3, "
            "dictionary_hits = ?4, line_breaks = ?5, app_kind = ?6, model = ?7, polish_skipped = ?8 WHERE id = ?9",
            opt(facts.audio_ms), count(&CleanupCounts::fillers_removed), count(&CleanupCounts::restarts_fixed),
            count(&CleanupCounts::dictionary_hits), count(&CleanupCounts::line_breaks), opt(kind), opt(facts.model),
            opt(facts.polish_skipped), saved->id);
        if (!u) return std::unexpected(u.error());
        // A dictation without words keeps its measurements in the row but is not entered in the
        // statistics.
        if (words == 0) return {};
        // The owner comes from the row, not from a second call to owner(), because the sign-in may
        // have changed since the insert. A row without an owner counts under the empty string.
        auto st = c->prepare("SELECT COALESCE(eier, '') FROM transcription_history WHERE id = ?1");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_all(saved->id); !b) return std::unexpected(b.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        const std::string who = *row ? st->row().text_at(0).value_or("") : "";
        return sorvi::stats::record_dictation(*c, who, saved->timestamp, words, facts);
    };
    if (auto m = measure(); !m)
        log::warn(kLogTarget, "Could not count the dictation for Dividaz: {}", m.error().message);
    // Announced with its facts in place: a page asks for them once it hears of the row.
    emit(HistoryUpdatePayload{HistoryUpdatePayload::Added{*saved}});

    if (auto sweep = cleanup_old_entries(); !sweep)
        log::error(kLogTarget, "History retention clean-up failed: {}", sweep.error().message);
    return saved;
}

Result<void> HistoryManager::note_not_pasted(std::int64_t id, bool on_clipboard) const {
    return note_paste_result(id, on_clipboard ? kNotPastedOnClipboard : kNotPastedNotCopied);
}

Result<void> HistoryManager::note_paste_result(std::int64_t id, std::string_view result) const {
    return note_paste(id, result, std::nullopt);
}

Result<void> HistoryManager::note_typed_partly(std::int64_t id, const std::string& not_typed) const {
    return note_paste(id, kTypedPartly, not_typed);
}

// Writes both columns each time, so a later result without a remainder sets not_typed back to
// NULL. An unknown id is no error: the UPDATE changes nothing, the read-back finds no row and no
// event is sent.
Result<void> HistoryManager::note_paste(std::int64_t id, std::string_view result,
                                        const std::optional<std::string>& not_typed) const {
    auto c = connect();
    if (!c) return std::unexpected(c.error());
    auto u = c->execute("UPDATE transcription_history SET paste_result = ?1, not_typed = ?2 WHERE id = ?3",
                        std::string(result), opt(not_typed), id);
    if (!u) return std::unexpected(u.error());
    auto entry = query_entry_by_id(*c, id);
    if (!entry) return std::unexpected(entry.error());
    if (*entry) emit(HistoryUpdatePayload{HistoryUpdatePayload::Updated{**entry}});
    return {};
}

// The row goes first, so a failed delete leaves the recording in place beside its row. A database
// error stops the list: if the second of three rows fails, removed_ids holds the first and the
// third is untouched. A file that cannot be removed is only logged.
Removal HistoryManager::delete_entry(Connection& c, const std::filesystem::path& recordings_dir,
                                     std::span<const RowFile> rows) {
    Removal out;
    for (const auto& row : rows) {
        auto d = c.execute("DELETE FROM transcription_history WHERE id = ?1", row.id);
        if (!d) {
            out.error = d.error();
            return out;
        }
        out.removed_ids.push_back(row.id);
        auto path = entry_recording(recordings_dir, row.id, row.file_name);
        if (!path) continue;
        struct stat st {};
        // A recording that is already gone is no error, so files_removed can be smaller than the
        // number of ids. For a symbolic link, lstat and unlink act on the link, not on its target.
        if (::lstat(path->c_str(), &st) != 0) continue;
        if (::unlink(path->c_str()) == 0) {
            log::debug(kLogTarget, "Deleted old WAV file: {}", row.file_name);
            ++out.files_removed;
        } else {
            log::error(kLogTarget, "Failed to delete WAV file {}: {}", row.file_name, std::strerror(errno));
        }
    }
    return out;
}

void HistoryManager::forget_cached_audio(std::int64_t id) { LatestRecording::process().forget(id); }

Result<std::optional<HistoryEntry>> HistoryManager::latest_dictation() const {
    auto c = connect();
    if (!c) return std::unexpected(c.error());
    const auto who = owner();
    // IS instead of =, because a comparison with NULL by = is never true. When signed out the
    // bound value is NULL, and IS then finds the rows without an owner.
    auto st = c->prepare("SELECT " + std::string(kEntryColumns) +
                         " FROM transcription_history WHERE transcription_text != '' AND source_name IS NULL AND "
                         "eier IS ?1 ORDER BY timestamp DESC LIMIT 1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(opt(who)); !b) return std::unexpected(b.error());
    return first_entry(*st);
}

Result<std::optional<HistoryEntry>> HistoryManager::get_entry_by_id(std::int64_t id) const {
    auto c = connect();
    if (!c) return std::unexpected(c.error());
    return query_entry_by_id(*c, id);
}

}  // namespace managers::history
