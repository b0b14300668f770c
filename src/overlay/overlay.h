#pragma once
// The recording overlay ("pill"): a small page in the window
// "recording_overlay", undecorated, above other windows, on every workspace,
// never focused, click-through except over the pill. It shows one state at a
// time: the states of a dictation ("recording", "transcribing", ...), the
// resting pill ("rest"), the meeting pill ("meeting"), or nothing.
//
//   overlay::show_session_state(shell, "recording");            // any thread
//   overlay::release_after(shell, "copied");                     // timed release
//   overlay::emit_mic_levels(shell, levels);                     // audio thread
//
// Everything lives in one OverlayCore in the managed state (register_overlay).
// Its periodic work (pointer tracker, resting watcher, delayed hide, timed
// releases) is written as one-round functions on the injectable clock, which
// the threads loop over and tests call directly.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/shell/shell.h"
#include "platform/workspace/focused_window.h"

namespace overlay {

inline constexpr const char* kLogTarget = "orvik_app_lib::overlay";
inline constexpr const char* kOverlayLabel = "recording_overlay";

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
struct Area {
    double x = 0, y = 0, width = 0, height = 0;
};

// What the overlay asks of other subsystems; empty entries do nothing.
struct OverlayPorts {
    std::function<bool()> meeting_recording;
    std::function<void()> start_meeting;  // on a thread of its own
    std::function<void()> coordinator_stop;        // the overlay's stop input; false: no coordinator
    std::function<bool()> coordinator_press_transcribe;  // false: no coordinator
    std::function<void()> latency_mark_shown;
    std::shared_ptr<platform::workspace::FocusedWindowSource> focused_window;
    std::shared_ptr<platform::Clock> clock = platform::default_clock();
    // Starts a thread: the pointer tracker, the resting watcher, a delayed
    // hide, a timed release, a follow-focus check (default: a detached named
    // thread).
    std::function<void(std::string name, std::function<void()>)> spawn;
};

struct OverlayCore {
    OverlayPorts ports;

    std::mutex state_mu;
    std::optional<std::string> state;  // OverlayStateCell
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> session{false}, live{false}, hint{false}, menu{false}, starter{false};
    std::atomic<bool> watcher_started{false};
    // Set once the desktop refused the pill's window: it is not asked again.
    std::atomic<bool> refused{false};
    std::atomic<bool> enabled{true};  // OVERLAY_ENABLED: the style is not none

    std::mutex area_mu;
    std::optional<Area> pill_area;  // in the page's CSS pixels
    // How many of the window's pixels a CSS pixel of its page takes (the
    // desktop's text scaling), as last read from the window, and as it was
    // when the window was last sized.
    std::atomic<double> page_scale{1.0}, fitted_scale{1.0};
    // The size the window was last given, in its own pixels: what a move
    // places, not the web view's allocation, which follows a resize only
    // once the window system has taken it (a pill made at 200 x 44 and then
    // fitted was placed for 200 x 44, its lower part off the screen).
    std::atomic<int> fitted_width{200}, fitted_height{44};
    std::atomic<bool> pointer_over_pill{false};
    std::atomic<bool> mic_levels{true};
    std::atomic<std::uint64_t> last_level_ms{0};

    std::mutex focus_mu;
    std::optional<Point> focused_centre;
    std::mutex position_mu;
    std::optional<Point> position;
    std::atomic<bool> fullscreen{false}, follow_running{false};

    // Ends the tracker and watcher loops; their threads, when this module
    // started them (stop_threads joins them).
    std::atomic<bool> stopping{false};
    std::mutex threads_mu;
    std::vector<std::thread> threads;
    std::atomic<int> short_lived{0};  // delayed hides, releases, focus checks running

    std::optional<std::string> current() {
        std::lock_guard lk(state_mu);
        return state;
    }
};

// The pointer tracker's memory between rounds.
struct TrackerMemory {
    std::optional<bool> click_through;
    std::optional<bool> inne;
    std::pair<long, long> rounded{0, 0};
};

// Registers the core (with these ports) unless one is registered.
std::shared_ptr<OverlayCore> register_overlay(platform::shell::Shell& shell, OverlayPorts ports = {});
std::shared_ptr<OverlayCore> core(platform::shell::Shell& shell);

// Position and monitor choice.
std::optional<platform::shell::Monitor> monitor_for_overlay(platform::shell::Shell& shell,
                                                            std::optional<Point> centre);
std::optional<Point> overlay_position(platform::shell::Shell& shell, const std::string& state, double width,
                                      double height);
void set_overlay_position(platform::shell::Shell& shell, platform::shell::Window& window, double x, double y);
bool query_focused_window(platform::shell::Shell& shell);
void reposition_overlay(platform::shell::Shell& shell);  // main thread
void follow_focus_check(platform::shell::Shell& shell);
void follow_focused_monitor(platform::shell::Shell& shell);  // main thread

// The window.
void create_recording_overlay(platform::shell::Shell& shell);  // main thread
// Ends the pointer tracker and the watcher and waits for them (after the loop).
void stop_threads(platform::shell::Shell& shell);
// One round of the pointer tracker; how long to sleep before the next.
std::chrono::milliseconds track_pill_pointer_round(platform::shell::Shell& shell, TrackerMemory& memory);
// The levels go to the pill ("mic-level", while it shows them) and to the
// main window (kMainLevelEvent), at most every 25 ms.
inline constexpr const char* kMainLevelEvent = "sorvi-mikrofon-niva";
void emit_mic_levels(platform::shell::Shell& shell, const std::vector<float>& levels);
void emit_recording_ready(platform::shell::Shell& shell);

// States.
void show_session_state(platform::shell::Shell& shell, const std::string& state);
void show_overlay(platform::shell::Shell& shell, const std::string& state);  // main thread
void emit_overlay_state(platform::shell::Shell& shell);                      // main thread
void refresh_overlay(platform::shell::Shell& shell);
void hide_recording_overlay(platform::shell::Shell& shell);  // ends the session's hold, then refreshes
void hide_after_delay(platform::shell::Shell& shell, std::shared_ptr<platform::shell::Window> window,
                      std::uint64_t generation);
// The hold of a result state ("copied" 2.9 s, failures 2.2 s, "nothing" 1.4 s
// after the first 0.1 s); none for other states.
std::optional<std::chrono::milliseconds> hold_time(const std::string& state);
// Starts the timed release of a result state on its own thread.
void release_after(platform::shell::Shell& shell, const std::string& state);
// The release's body.
void timed_release(platform::shell::Shell& shell, std::chrono::milliseconds hold);
// One round of the resting watcher (after its 1 s sleep).
void watch_resting_round(platform::shell::Shell& shell);
void set_overlay_enabled(platform::shell::Shell& shell, bool enabled);
// After a change of the stored pill settings: shows or hides the resting
// pill and moves it to its side at once (on the main thread).
void apply_pill_settings(platform::shell::Shell& shell);

enum class PillFlag { Hint, Menu };
void set_pill_flag(platform::shell::Shell& shell, PillFlag flag, bool open);
void replace_resting_pill(platform::shell::Shell& shell);  // main thread
// Sizes the window for `state` (its page lays out 400 × 168 CSS pixels, 400
// × 120 while streaming, in as many more of the window's pixels as the text
// scaling asks) and places it (main thread).
void fit_overlay(platform::shell::Shell& shell, platform::shell::Window& window, const std::string& state);

// The pill's commands (their overlay-side effects).
void sorvi_overlay_shown(platform::shell::Shell& shell);
// The state shown now, none while hidden: the page draws it when it loads
// after the state was sent.
std::optional<std::string> sorvi_overlay_state(platform::shell::Shell& shell);
void sorvi_overlay_stop(platform::shell::Shell& shell);
std::optional<std::string> sorvi_pille_tilstand(platform::shell::Shell& shell);
void sorvi_pille_start_mote(platform::shell::Shell& shell);
void sorvi_pille_skjul(platform::shell::Shell& shell);
void sorvi_pille_flate(platform::shell::Shell& shell, double x, double y, double w, double h);
void sorvi_pille_dikter(platform::shell::Shell& shell);
void sorvi_pille_starter(platform::shell::Shell& shell, bool on);
void sorvi_pille_meny(platform::shell::Shell& shell, bool open);
void sorvi_pille_apne(platform::shell::Shell& shell);
void sorvi_pille_hint(platform::shell::Shell& shell, bool open);
void sorvi_pille_kant(platform::shell::Shell& shell, bool hoyre);
// Registers the commands above in the page shell's registry.

}  // namespace overlay
