#pragma once
// The desktop's keyboard and mouse as the input layer sees them: event taps,
// the combined modifier state and the input-access permission.
//
// The layer speaks one vocabulary on every desktop, the one the key library
// was written for:
// - event types: 1/2 left mouse down/up, 3/4 right mouse, 10/11 key down/up,
//   12 flags changed (a modifier or Caps Lock), 25/26 other mouse buttons,
//   and the two "tap disabled" notices;
// - virtual key codes (orvik_keys::key_from_key_code); the modifier keys are
//   54 right command, 55 left command, 56 left shift, 57 caps lock, 58 left
//   option, 59 left control, 60 right shift, 61 right option, 62 right
//   control, 63 fn;
// - the flags word: bits of the modifier groups held (kFlag* below).
// On X11 the backend translates evdev key codes through one table; Shift,
// Control, Alt (option) and Super (command) map to their groups, AltGr is
// right option, Lock is the Caps Lock state. X11 has no fn key.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::input {

namespace event_type {
inline constexpr std::uint32_t kLeftMouseDown = 1;
inline constexpr std::uint32_t kLeftMouseUp = 2;
inline constexpr std::uint32_t kRightMouseDown = 3;
inline constexpr std::uint32_t kRightMouseUp = 4;
inline constexpr std::uint32_t kKeyDown = 10;
inline constexpr std::uint32_t kKeyUp = 11;
inline constexpr std::uint32_t kFlagsChanged = 12;
inline constexpr std::uint32_t kOtherMouseDown = 25;
inline constexpr std::uint32_t kOtherMouseUp = 26;
inline constexpr std::uint32_t kTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr std::uint32_t kTapDisabledByUserInput = 0xFFFFFFFF;
}  // namespace event_type

inline constexpr std::uint64_t mask_of(std::uint32_t type) { return std::uint64_t{1} << type; }

namespace flag {
inline constexpr std::uint64_t kCapsLock = 0x10000;
inline constexpr std::uint64_t kShift = 0x20000;
inline constexpr std::uint64_t kControl = 0x40000;
inline constexpr std::uint64_t kOption = 0x80000;
inline constexpr std::uint64_t kCommand = 0x100000;
inline constexpr std::uint64_t kFn = 0x800000;
// Shift, Control, Option, Command and Fn (the modifiers a paste waits for).
inline constexpr std::uint64_t kPasteModifiers = 0x9E0000;
}  // namespace flag

namespace key_code {
inline constexpr std::uint16_t kV = 0x09;
inline constexpr std::uint16_t kReturn = 0x24;
inline constexpr std::uint16_t kEscape = 0x35;
inline constexpr std::uint16_t kRightCommand = 54;
inline constexpr std::uint16_t kLeftCommand = 55;
inline constexpr std::uint16_t kLeftShift = 56;
inline constexpr std::uint16_t kCapsLock = 57;
inline constexpr std::uint16_t kLeftOption = 58;
inline constexpr std::uint16_t kLeftControl = 59;
inline constexpr std::uint16_t kRightShift = 60;
inline constexpr std::uint16_t kRightOption = 61;
inline constexpr std::uint16_t kRightControl = 62;
inline constexpr std::uint16_t kFn = 63;
}  // namespace key_code

// One event as a tap sees it.
struct TapEvent {
    std::uint32_t type = 0;
    std::uint16_t key_code = 0;    // key and flags-changed events
    std::uint64_t flags = 0;       // the flags word of the event
    std::int64_t button = 0;       // other-mouse events: 2 middle, 3 and 4 the side buttons
};

enum class TapPlacement { head, tail };
enum class TapVerdict { pass, drop };
using TapCallback = std::function<TapVerdict(const TapEvent&)>;

// A key combination a tap may be asked to drop: a virtual key code and the
// modifiers that must be held, as orvik_keys::Modifiers bits (left and right
// apart; both sides of a group mean either). The desktop holds what it can
// ahead of time, so that a dropped key never reaches the focused window; the
// callback's verdict still decides each event.
struct DropCandidate {
    std::uint16_t key_code = 0;
    std::uint32_t modifiers = 0;
    bool operator==(const DropCandidate&) const = default;
};

// An active tap, created and run on one thread.
class EventTap {
public:
    virtual ~EventTap() = default;
    // Runs the tap on the calling thread (the one that created it), calling
    // the callback for each event, until stop() or until the tap is lost.
    virtual void run() = 0;
    // From any thread: makes run() return soon.
    virtual void stop() = 0;
    // Enables the tap again after the desktop disabled it.
    virtual void enable() = 0;
    // False once the desktop took the tap away.
    virtual bool valid() const = 0;
    // From any thread: the combinations this tap may drop (a desktop that
    // cannot drop events from its stream holds them ahead instead).
    virtual void set_drop_candidates(std::vector<DropCandidate> candidates) { (void)candidates; }
    // Since when the tap has heard events, where that was before it was made
    // (the keys heard from early in the start, start_hearing_keys).
    virtual std::optional<std::chrono::steady_clock::time_point> heard_since() const { return std::nullopt; }
};

// The application that has the keyboard focus. Each list is empty where the
// desktop cannot tell (no focus, or on X11 the focus on the root window,
// which passes keys to the window under the pointer).
struct FocusedApp {
    // The connections that made the focus window and the window the window
    // manager calls active (X11: the base of their resource ids).
    std::vector<std::uint64_t> clients;
    // The processes behind it: on X11 the window's _NET_WM_PID and each
    // client's process as the X Resource extension names it; on sway the
    // focused window's process as the compositor names it (none for an
    // XWayland window, whose clipboard reads come from XWayland).
    std::vector<std::int32_t> pids;
    // Its names, lower-case: the window's class and instance (X11 WM_CLASS),
    // or its application id (Wayland; on KDE Plasma the window's class as
    // KWin names it), the file name of each process's program, and the name
    // its application has on the accessibility bus.
    std::vector<std::string> names;
    // The role of its focused accessible on the accessibility bus, as
    // AT-SPI names roles ("terminal", "text", "entry"); empty where none
    // answers.
    std::string role;
};

// What a process's main thread is doing, as the system tells it.
struct ThreadActivity {
    // Running or waiting for a processor (runnable), asleep waiting for an
    // event, stopped (a signal, a debugger), or else (a disk wait).
    enum class State { runnable, asleep, stopped, other };
    State state = State::other;
    // The processor time it has had.
    std::chrono::nanoseconds cpu{0};
};

class Desktop {
public:
    virtual ~Desktop() = default;
    // Whether this process may watch and synthesise input (on X11: the
    // display opens with XInput 2.1 and XTest; a display that cannot be
    // opened is not a missing permission: the tap then fails with a reason).
    virtual bool input_access_trusted() = 0;
    // Creates a tap on the calling thread. `mask` has mask_of(type) bits.
    virtual std::expected<std::unique_ptr<EventTap>, std::string> create_tap(TapPlacement placement,
                                                                            std::uint64_t mask,
                                                                            TapCallback callback) = 0;
    // The modifier state of the user's keyboards (flags word); keys this
    // program's input simulator holds are not the user's, keys another
    // program holds through a synthetic keyboard are.
    virtual std::uint64_t modifier_flags() = 0;
    // The window that has the keyboard focus now; none when unknown.
    virtual std::optional<std::uint64_t> focused_window() { return std::nullopt; }
    // The application a key sent now reaches, as far as the desktop tells
    // (see FocusedApp); empty when it cannot.
    virtual FocusedApp focused_app() { return {}; }
    // What the main thread of process `pid` (one of FocusedApp::pids) is
    // doing now; none when it cannot be told (the process is gone).
    virtual std::optional<ThreadActivity> activity(std::int32_t pid) {
        (void)pid;
        return std::nullopt;
    }
    // What the desktop does with a press of the fn key on its own; none
    // when nothing is set (the default: the emoji panel). Desktops without
    // a fn key answer none.
    virtual std::optional<std::int64_t> fn_key_usage() { return std::nullopt; }
};

// Starts hearing the keyboard on a thread of its own, for a start that is
// going to make a key listener: on X11 the raw events' connection is opened
// and selected now, and the first tap the system desktop makes takes it with
// every event since and the keys held when it began, so that a press while
// the program still starts reaches the listener. Nothing elsewhere.
// stop_hearing_keys() drops what no tap took.
void start_hearing_keys();
void stop_hearing_keys();
// Since when the keys are heard for the first tap, once the hearing has
// begun; none when nothing is heard for it (not begun, failed, or taken).
std::optional<std::chrono::steady_clock::time_point> keys_heard_since();

// The desktop of this session (X11 when a display is set), one per process.
std::shared_ptr<Desktop> system_desktop();
// A desktop of its own on the X display of $DISPLAY (its connections close
// with it: tests that stop their X server use these).
std::shared_ptr<Desktop> make_x11_desktop();

}  // namespace platform::input
