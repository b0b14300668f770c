#pragma once
// Presses from outside the keyboard: SIGUSR2 and SIGUSR1, second launches,
// and the application menu. SIGTERM and SIGINT quit the application through
// its exit handling (a second one ends the process at once).
#include <signal.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "handled_signals.h"
#include "platform/shell/shell.h"
#include "transcription_coordinator/coordinator.h"

// A remote press of the binding from the source (toggle, no hold threshold,
// no double-tap window).
void send_coordinator_press(transcription_coordinator::TranscriptionCoordinator& coordinator,
                            std::string_view binding_id, std::string_view source);

// The single-instance callback: acts on "--toggle-transcription",
// "--toggle-post-process", "--cancel" and "--login-item" in that order of
// precedence, and otherwise brings the main window forward.
void handle_second_launch(platform::shell::Shell& shell, const std::vector<std::string>& args);
// Whether a launch's arguments (argument 0 the program) ask for one of the
// actions a running instance takes from a second launch.
bool forwards_an_action(const std::vector<std::string>& args);

void handle_app_menu_event(platform::shell::Shell& shell, std::string_view id);

// SIGUSR1, SIGUSR2, SIGTERM and SIGINT delivered through a socket pair to one
// thread, for the life of the process.
//
// The handlers go in first thing at launch (install): a signal that comes
// while the program still starts waits in the socket until the thread
// reads it, so an early SIGUSR2 is a press once the coordinator exists and
// an early SIGTERM a quit once the shell runs, never the default action.
class SignalThread {
public:
    // Installs the handlers and the socket pair (once; later calls do nothing).
    static std::expected<void, std::string> install();
    // Installs when needed, then reads on a thread of its own.
    static std::expected<std::unique_ptr<SignalThread>, std::string> start(platform::shell::Shell& shell);
    // Gives the signals back to their default actions and closes the socket pair.
    ~SignalThread();

private:
    SignalThread() = default;
    static std::expected<void, std::string> install_locked();
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::thread thread_;
};
