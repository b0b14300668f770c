#pragma once
// Whether this launch starts at login, and whether the application starts
// hidden: pure decisions over their inputs, plus the readers of those inputs
// on Linux (the XDG autostart entry for the login item, the user's latest
// login record on a display or a terminal).
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace sorvi::oppstart {

inline constexpr std::string_view kTarget = "orvik_app_lib::sorvi::oppstart";

// The login-launch record, computed once per process.
struct LoginLaunch {
    bool innloggingsobjekt = false;      // the login item exists and is enabled
    bool rett_etter_innlogging = false;  // and the user logged in at most 120 s ago
    bool oppstartsoppgave = false;       // no source sets it
    bool operator==(const LoginLaunch&) const = default;
};

using SystemTime = std::chrono::system_clock::time_point;

// `latest_login`: the user's latest login time, if any.
LoginLaunch detect_login_launch(bool login_item_enabled, std::optional<SystemTime> latest_login, SystemTime now);

// The user's latest USER_PROCESS record in utmp on a display (":0") or a
// terminal (tty*, pts/*), by the real user id's name.
std::optional<SystemTime> latest_console_login();

// The process-wide record; the first call computes it with these readers.
const LoginLaunch& login_launch(const std::function<bool()>& login_item_enabled);

// The start-up signals the setup logs and decides with.
struct Signaler {
    bool argument = false;            // --login-item
    std::optional<bool> apple_event;  // none on Linux
    bool innloggingsobjekt = false;
    bool rett_etter_innlogging = false;
    bool oppstartsoppgave = false;
    // "Signaler { argument: false, apple_event: None, ... }"
    std::string debug_text() const;
};

bool login_start(const Signaler& s);

// What forces the main window visible: a missing permission (never on Linux:
// accessibility is trusted and the microphone authorised), or a reason to
// move the program. Logs the reason.
bool force_window_visible(bool accessibility_trusted, bool microphone_authorised,
                          const std::optional<std::string>& flytt_reason);

// The run's decision before the loop: start as an accessory (no task-bar
// entry) when hidden, not forced and the tray is there.
struct StartupInputs {
    bool setting_start_hidden = false;
    bool onboarding_completed = false;
    bool show_tray_icon = true;
    bool option_start_hidden = false;
    bool option_no_tray = false;
    bool option_login_item = false;
    LoginLaunch login;
    bool forced = false;
    // The launch asks for a take's action (cli::take_command): no window
    // takes the focus from the one the take pastes into, tray or none.
    bool option_take = false;
};
bool start_as_accessory(const StartupInputs& in);

// The setup's window decision.
enum class WindowDecision {
    Show,                 // show_main_window
    StayHidden,           // the run already chose the policy
    StayHiddenAccessory,  // hidden by a login seen only through the Apple Event: switch to accessory
};
WindowDecision window_decision(const StartupInputs& in, const Signaler& signals);

}  // namespace sorvi::oppstart
