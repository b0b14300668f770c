#pragma once
// History at application start-up: the recordings folder, history.db with
// the move-aside recovery of an unreadable file, the recordings folder in
// the pages' asset scope, and the "history-retention" thread.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/lifetime.h"

#include "managers/history/manager.h"
#include "platform/shell/shell.h"

namespace managers::history {

inline constexpr std::string_view kInitFailed = "Failed to initialize history manager";

// The start failed: `message` is kInitFailed, `cause` the error behind it.
struct StartupError {
    std::string message{kInitFailed};
    Error cause;
};

// True when SQLite said the file is no database or a damaged one.
bool is_unreadable_database(const Error& e);

// Creates data_dir/"recordings" (0700) when missing and opens
// data_dir/"history.db"; an unreadable database and its companions are
// moved to "history.db.korrupt-<t>[-suffix]" (one t) and a new one is
// opened, once.
std::expected<std::shared_ptr<HistoryManager>, StartupError> start_history(HistoryApp app,
                                                                         const std::filesystem::path& data_dir);

// The event that tells the pages, at start-up, that no take can be written
// into the recordings folder: {"folder": path, "kind": why as the page words
// it ("ingen_tilgang", "skrivebeskyttet", "ikke_mappe", "finnes_ikke",
// "disken_full", "feil"), "error": the system's text}.
inline constexpr std::string_view kRecordingsUnwritable = "recordings-unwritable";

// Why no file can be made in the folder (not a folder, no rights, a
// read-only disk); none when one can. Leaves nothing behind.
std::optional<std::string> recordings_unwritable(const std::filesystem::path& dir);

// When the history's recordings folder cannot be written: a warning in the
// log and kRecordingsUnwritable to the pages, so the user hears of it
// before the first take (which then records in memory only).
void tell_if_recordings_unwritable(const HistoryManager& history, platform::shell::EventEmitter& events);

// Allows the recordings folder and everything below it for the pages' asset
// protocol; a failure is a warning.
void expose_recordings(const HistoryManager& history, platform::shell::Shell& shell);

// "history-retention": a sweep at once, then one every 1800 seconds of the
// clock, until it is stopped: request_stop() or the program's quit ends the
// current sleep, and the object's end stops the thread and joins it (so the
// owner of the history, the shell's state, ends its sweeps before it goes).
class RetentionThread {
public:
    static constexpr std::chrono::seconds kInterval{1800};

    // Starts the thread; a failure to start is logged and gives none.
    static std::unique_ptr<RetentionThread> start(std::shared_ptr<const HistoryManager> history,
                                                  std::shared_ptr<platform::Clock> clock = nullptr);
    ~RetentionThread();
    void request_stop() { stop_.cancel(); }
    void join();

private:
    RetentionThread() = default;
    platform::CancellationToken stop_ = platform::lifetime::quit_token().child();
    std::thread thread_;
};

}  // namespace managers::history
