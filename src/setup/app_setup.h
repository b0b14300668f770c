#pragma once
// The desktop application's one-time start-up body (the setup hook the shell
// runs at Ready, on the main thread), the main window's event handler and the
// run events. A command-line job takes the short branch: only the model and
// transcription managers, then the job on its own thread.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app_hooks/hooks.h"
#include "cli/cli_args.h"
#include "platform/shell/shell.h"
#include "settings/app_settings.h"
#include "sorvi/oppstart/visibility.h"

namespace setup {

struct SetupContext {
    cli::CliArgs args;
    bool cli_job = false;
    std::vector<std::string> typed_events;
};

// The typed-event registry: the names of the typed events, under a lock.
struct TypedEventRegistry {
    std::mutex mu;
    std::vector<std::string> names;
};

// The main window's attributes.
platform::shell::WindowOptions main_window_options(const std::optional<std::filesystem::path>& portable_data_dir);

// What the launch starts hidden by: the settings, the options, the login
// record and what forces the window visible. The run (its activation
// policy) and the setup (its window) decide over the same inputs.
sorvi::oppstart::StartupInputs startup_inputs(const settings::AppSettings& s, const cli::CliArgs& args,
                                              app::AppHooks& hooks);

// The setup hook. Errors end start-up (the run writes them to standard
// error and ends with 101): the main window, a manager, the job thread, the
// signal handlers, the tray.
std::expected<void, std::string> app_setup(platform::shell::Shell& shell, const SetupContext& ctx);

// Closing the main window hides it (and with a tray, takes it off the task
// bar); an appearance change re-syncs the tray.
void on_window_event(platform::shell::Shell& shell, platform::shell::Window& window,
                     platform::shell::WindowEvent& event);

// Exit finishes a recording meeting and stops the polish server; re-open
// brings the main window back.
void on_run_event(platform::shell::Shell& shell, const platform::shell::RunEvent& event);

// The text of a caught panic: its message, or "unknown panic".
std::string panic_message(std::exception_ptr e);

}  // namespace setup
