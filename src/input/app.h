#pragma once
// The application as the input and paste layer reaches it: the shell's
// managed state, main thread and events, the settings, the runtime, the
// desktop's facilities, and the few neighbours it calls. The application
// run builds one at set-up and hands it to every operation of the layer
// (the "application handle" of these operations).
//
// Neighbours that other subsystems own are reached through small ports:
// the coordinator, the audio recording manager and the transcription
// manager sit in the managed state (transcription_coordinator/coordinator.h, ports.h);
// the rest are the callbacks below, which do nothing until wired.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input/layer_state.h"
#include "platform/base/clock.h"
#include "platform/base/runtime.h"
#include "platform/input/desktop.h"
#include "platform/input/hot_keys.h"
#include "platform/input/key_synth.h"
#include "platform/input/secure_input.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/shell/events_fwd.h"
#include "platform/shell/main_thread.h"
#include "platform/shell/state.h"
#include "platform/system/process.h"
#include "settings/enums.h"
#include "settings/store.h"

namespace input {

// What the layer asks of the shell's windows.
class WindowControl {
public:
    virtual ~WindowControl() = default;
    // Tells the user, who works elsewhere, that the access to type into
    // other applications was withdrawn (notices/notices.h); the main window
    // is not shown, which would take the keyboard focus.
    virtual void tell_access_lost() = 0;
    virtual std::vector<std::string> window_labels() = 0;
    // Whether the main window exists.
    virtual bool has_main_window() = 0;
    // Sets the main window's theme (none: it follows the system).
    virtual std::expected<void, std::string> set_main_window_theme(std::optional<settings::Theme> theme) = 0;
};

struct App {
    platform::shell::ManagedState* state = nullptr;
    platform::shell::MainThread* main_thread = nullptr;
    platform::shell::EventEmitter* events = nullptr;
    settings::SettingsHost* settings = nullptr;
    platform::Runtime* runtime = nullptr;
    std::shared_ptr<platform::Clock> clock = platform::default_clock();
    // The name that titles the application menu.
    std::string package_name = "Vokra";

    // The desktop.
    std::shared_ptr<platform::input::Desktop> desktop;
    // The shell's global-shortcut service; none when the display has none.
    std::shared_ptr<platform::input::HotKeys> hot_keys;
    // Never null: a desktop without a clipboard has the absent one.
    std::shared_ptr<platform::pasteboard::Pasteboard> pasteboard = platform::pasteboard::absent_pasteboard("none on this desktop");
    // The primary selection (X11), which terminals paste on Shift+Insert;
    // null where the program cannot set it.
    std::shared_ptr<platform::pasteboard::Pasteboard> primary;
    std::function<std::expected<std::shared_ptr<platform::input::KeySynth>, std::string>()> make_synth;
    std::shared_ptr<platform::input::SecureInput> secure_input;
    platform::system::Spawner* spawner = nullptr;
    std::shared_ptr<WindowControl> windows;

    // Neighbours.
    // Cancels whatever runs (the cancel binding's action).
    std::function<void(App&)> cancel_operation;
    // Starts and stops a dictation (the dictation entries of the action
    // table, used by the coordinator): post-processing flag, binding id,
    // shortcut text.
    std::function<void(App&, bool, const std::string&, const std::string&)> transcribe_start, transcribe_stop;
    std::function<void(App&)> sync_tray;
    // Wakes the pending after-paste correction watch (Enter was seen).
    std::function<void()> wake_correction_watch;
    // Whether a meeting records, and its "mute me" flag.
    std::function<bool()> meeting_recording;
    std::shared_ptr<std::atomic<bool>> meeting_muted = std::make_shared<std::atomic<bool>>(false);
    // Latency marks of the dictation being pasted.
    std::function<void(std::chrono::steady_clock::time_point)> latency_mark_chord;
    std::function<void()> latency_note_read;
    std::function<void(std::optional<std::chrono::steady_clock::time_point>)> latency_close_after_settle;
    // The focused accessible as the accessibility bus tells it (the name of
    // its application, lower-case, and its role), asked where the desktop
    // names no focused application; empty until wired.
    std::function<platform::input::FocusedApp()> accessible_focus;
    // Opens the system's keyboard settings.
    std::function<std::expected<void, std::string>()> open_keyboard_settings;

    // The layer's process-wide values.
    std::shared_ptr<LayerState> layer = std::make_shared<LayerState>();

    // The layer's long-lived threads never stop in the application; a test
    // sets this to end them after their next wait.
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
    bool stopped() const { return stopping->load(); }

    // Whole milliseconds on the application clock since the layer's anchor.
    std::uint64_t now_ms() const {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              clock->now() - layer->monotonic_anchor)
                                              .count());
    }
    settings::AppSettings load_settings() const { return settings::get_settings(*settings); }

    // Sleeps on the application clock (in slices, so that a stop is seen
    // within 50 ms of real or simulated time); false once stopping.
    bool sleep(std::chrono::nanoseconds d) const {
        const auto deadline = clock->now() + d;
        while (!stopped()) {
            const auto now = clock->now();
            if (now >= deadline) return true;
            clock->sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(50)));
        }
        return false;
    }
};

}  // namespace input
