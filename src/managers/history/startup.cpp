/*
 * Gets the history ready at start-up: it prepares the recordings folder, opens the database, and
 * sets an unreadable one aside under a time-stamped name. start_history makes at most two attempts
 * to create the manager, and the second runs on the emptied name before rows are salvaged from the
 * moved file. The functions below it take the finished manager: two report or expose its folder,
 * and RetentionThread sweeps old entries. The folder probe returns an errno, from which both the
 * page's word and the system's text are made.
 */
#include "managers/history/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "managers/history/salvage.h"
#include "platform/base/damaged_file.h"
#include "platform/base/log.h"
#include "platform/base/private_file.h"
#include "platform/base/lifetime.h"
#include "platform/base/thread.h"
#include "sorvi/mote/privat.h"

namespace managers::history {
namespace log = platform::log;

namespace {

// Returns early for a link, since chmod follows links and would change the folder it points to.
// The mask 07777 also covers the sticky and set-id bits, so 0755 and 01700 are both reset to 0700,
// while an exact 0700 costs no call.
std::expected<void, std::error_code> make_owner_only_dir(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (S_ISLNK(st.st_mode) || (st.st_mode & 07777) == 0700) return {};
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return {};
}

// Moves the database and its companions aside under one time stamp.
Result<void> move_aside(const std::filesystem::path& db_path, std::int64_t t) {
    // The empty suffix is the database itself. The companions must go too: SQLite looks for them
    // by name, and an old -wal or -journal would otherwise lie beside the new database.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::filesystem::path from = db_path.string() + suffix;
        struct stat st {};
        // A companion that does not exist is normal and skipped. lstat looks at the name itself,
        // so a dangling link still counts as present.
        if (::lstat(from.c_str(), &st) != 0) continue;
        // The suffix stays last, so SQLite can still pair the moved files: with t = 1700000000,
        // "history.db-wal" becomes "history.db.korrupt-1700000000-wal".
        const std::filesystem::path to = db_path.string() + ".korrupt-" + std::to_string(t) + suffix;
        // The first failed rename ends the loop; files renamed before it stay under their new
        // names.
        if (std::rename(from.c_str(), to.c_str()) != 0)
            return std::unexpected(
                Error::text("Could not move " + from.string() + " to " + to.string() + ": " + std::strerror(errno)));
    }
    return {};
}

}  // namespace

// Compares the primary code, so extended variants match as well: SQLITE_CORRUPT_VTAB is 267, and
// 267 & 0xff is 11, SQLITE_CORRUPT. An error built with Error::text carries code 0 and never
// matches.
bool is_unreadable_database(const Error& e) {
    return e.primary_code() == SQLITE_CORRUPT || e.primary_code() == SQLITE_NOTADB;
}

std::expected<std::shared_ptr<HistoryManager>, StartupError> start_history(HistoryApp app,
                                                                         const std::filesystem::path& data_dir) {
    const std::filesystem::path recordings = data_dir / "recordings";
    // A stranger's link under the database's name (or a companion's) is left
    // alone: the history is kept in a file of its own beside it.
    const std::filesystem::path db_path =
        platform::own_place_logged(data_dir / "history.db", kLogTarget, {"-wal", "-shm", "-journal"});
    // An empty path means no usable name was found, so the start fails before anything is created.
    if (db_path.empty())
        return std::unexpected(StartupError{std::string(kInitFailed), Error::text("no name of its own for history.db")});
    struct stat st {};
    // Only a folder that is missing here is created and given its mode; an existing one keeps the
    // mode it has. Failing to set the mode is passed on as a warning and does not stop the start.
    if (::lstat(recordings.c_str(), &st) != 0) {
        if (auto made = platform::create_private_dir(recordings); !made)
            return std::unexpected(StartupError{std::string(kInitFailed), Error::text(made.error().message)});
        sorvi::mote::privat::warn_mode_not_changed(make_owner_only_dir(recordings));
        log::debug(kLogTarget, "Created recordings directory: {}", recordings.string());
    }

    // A database damaged in pages its opening does not read (garbled in the
    // middle, cut short) is found before it is used, not by the first list
    // of History that reaches them.
    std::string unreadable;
    if (const Check check = check_database(db_path); check.damaged) {
        // Damage found by the check skips the first attempt, so no manager is created on the
        // damaged file.
        unreadable = check.said;
    } else {
        // Passes a copy of app, because the second attempt below may still need it.
        auto first = HistoryManager::create(app, db_path, recordings);
        if (first) return *first;
        // Errors of other kinds, such as a locked database or a full disk, do not show that the
        // file is bad, so it stays where it is and the start fails.
        if (!is_unreadable_database(first.error()))
            return std::unexpected(StartupError{std::string(kInitFailed), first.error()});
        unreadable = first.error().message;
    }

    log::error(kLogTarget, "history.db cannot be read ({}); moving it aside and starting a new one", unreadable);
    const auto clock = app.clock ? app.clock : platform::default_clock();
    // Read once and used twice: move_aside names the files by it, and the salvage below rebuilds
    // the same name from it.
    const std::int64_t t =
        std::chrono::duration_cast<std::chrono::seconds>(clock->system_now().time_since_epoch()).count();
    // Must succeed before the second attempt, which would otherwise open the same unreadable file
    // again.
    if (auto moved = move_aside(db_path, t); !moved)
        return std::unexpected(StartupError{std::string(kInitFailed), moved.error()});
    auto second = HistoryManager::create(std::move(app), db_path, recordings);
    if (!second) return std::unexpected(StartupError{std::string(kInitFailed), second.error()});
    // Every row the moved file still gives is taken into the new one, and
    // the user is told how many and where the rest is.
    const std::filesystem::path aside = db_path.string() + ".korrupt-" + std::to_string(t);
    // Stays 0 when the salvage fails. The start goes on with the new database all the same, and
    // the report then gives 0 rows kept.
    std::size_t kept = 0;
    if (auto salvaged = salvage_rows(aside, db_path))
        kept = *salvaged;
    else
        log::error(kLogTarget, "The rows still read of {} could not be kept: {}", aside.string(), salvaged.error().message);
    platform::damaged::report({"historikk", db_path, aside, kept});
    return *second;
}

namespace {

// The errno of a write into the folder; 0 when one can be made.
int unwritable_errno(const std::filesystem::path& dir) {
    // With O_TMPFILE the file never gets a name, so closing it is all the clean-up needed.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    // File systems without unnamed files: a named one, removed at once.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
        // The process id keeps two running instances from probing with the same name, and O_EXCL
        // with O_NOFOLLOW means an existing file or link is never opened.
        const std::filesystem::path probe = dir / (".vokra-probe-" + std::to_string(::getpid()));
        fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe.c_str());
            return 0;
        }
    }
    // This is the errno of the last open that failed: the named probe's when it was tried,
    // otherwise the first one's.
    return errno;
}

// Why the folder cannot be written, as the page words it.
std::string_view unwritable_kind(int err) {
    // These words are part of the event the pages read, so they must match the list in the header.
    // A read-only mount gives EROFS and so "skrivebeskyttet"; a full disk and a used-up quota
    // share one word.
    switch (err) {
        case EACCES:
        case EPERM: return "ingen_tilgang";
        case EROFS: return "skrivebeskyttet";
        case ENOTDIR: return "ikke_mappe";
        case ENOENT: return "finnes_ikke";
        case ENOSPC:
        case EDQUOT: return "disken_full";
        default: return "feil";
    }
}

}  // namespace

std::optional<std::string> recordings_unwritable(const std::filesystem::path& dir) {
    const int err = unwritable_errno(dir);
    if (err == 0) return std::nullopt;
    return std::string(std::strerror(err));
}

void tell_if_recordings_unwritable(const HistoryManager& history, platform::shell::EventEmitter& events) {
    const auto& dir = history.recordings_dir();
    const int err = unwritable_errno(dir);
    if (err == 0) return;
    // Copied into a string at once, because a later strerror call may overwrite the text it
    // returned.
    const std::string why = std::strerror(err);
    log::warn(kLogTarget, "The recordings folder {} cannot be written ({}); takes are kept in memory only", dir.string(),
              why);
    events.emit(kRecordingsUnwritable,
                nlohmann::json{{"folder", dir.string()}, {"kind", unwritable_kind(err)}, {"error", why}});
}

void expose_recordings(const HistoryManager& history, platform::shell::Shell& shell) {
    if (auto r = shell.allow_asset_directory(history.recordings_dir()); !r)
        log::warn(kLogTarget, "Failed to allow the recordings folder for the asset protocol: {}", r.error());
}

std::unique_ptr<RetentionThread> RetentionThread::start(std::shared_ptr<const HistoryManager> history,
                                                        std::shared_ptr<platform::Clock> clock) {
    if (!clock) clock = platform::default_clock();
    // The constructor is private, so make_unique cannot reach it. If the spawn throws, this object
    // is destroyed with no thread to join.
    std::unique_ptr<RetentionThread> t(new RetentionThread());
    try {
        // Work the quit waits for: a sweep writes the database, deletes files and logs.
        auto work = std::make_shared<platform::lifetime::Work>("history-retention");
        // The thread holds its own copies of the token, the clock and the history pointer and
        // never touches the RetentionThread object. The lambda is mutable so that it can reset its
        // captures at the end.
        t->thread_ = platform::spawn_named("history-retention", [history, clock, stop = t->stop_, work]() mutable {
            while (!stop.is_cancelled()) {
                // A failed sweep is only logged; the next round tries again after the interval.
                if (auto r = history->cleanup_old_entries(); !r)
                    log::error(kLogTarget, "History retention clean-up failed: {}", r.error().message);
                clock->sleep_for(kInterval, stop);
            }
            // The history reference goes first and the work mark last, so a quit that waits for
            // the work also waits for this thread to let go of the history.
            history.reset();
            work.reset();
        });
    } catch (const std::exception& e) {
        log::error(kLogTarget, "Failed to start the history retention timer: {}", e.what());
        return nullptr;
    }
    return t;
}

RetentionThread::~RetentionThread() {
    // The stop must come before the join, or the join would wait for a loop that nobody told to
    // end.
    request_stop();
    join();
}

void RetentionThread::join() {
    // After a join the thread is no longer joinable, so an explicit join followed by the
    // destructor is fine.
    if (thread_.joinable()) thread_.join();
}

}  // namespace managers::history
