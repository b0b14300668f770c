#pragma once
// System-wide hot keys (the global-shortcut service of the shell): a
// shortcut of modifiers and one key, registered with a handler that hears
// its presses and releases. A held shortcut reports one press; auto-repeat
// is not reported. On X11: XGrabKey on the root window (with and without
// Num Lock and Caps Lock), on a connection and thread of the service's own;
// BadAccess means another client holds the keys.
//
// Shortcut text: parts joined by "+", case ignored: the modifiers "shift",
// "ctrl"/"control", "alt"/"option", "super"/"cmd"/"command"/"meta"/"win"/
// "windows", and exactly one key named as the key library names it (no
// mouse buttons, no side-specific modifiers, no fn). Rendered as
// "Ctrl+Alt+Shift+Super+<Key>".
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/input/orvik_keys.h"

namespace platform::input {

struct Shortcut {
    static constexpr std::uint32_t kShift = 1, kControl = 2, kAlt = 4, kSuper = 8;
    std::uint32_t modifiers = 0;
    orvik_keys::Key key = orvik_keys::Key::A;
    // The service's identity of the pair.
    std::uint32_t id() const { return (modifiers << 8) | static_cast<std::uint32_t>(key); }
    bool operator==(const Shortcut&) const = default;
};

std::expected<Shortcut, std::string> parse_shortcut(std::string_view text);
std::string render_shortcut(const Shortcut& s);

enum class ShortcutState { pressed, released };

// A registration the system refused: its text, and why.
struct HotKeyError {
    enum class Kind {
        Held,    // another client holds the keys
        NoKey,   // the keyboard has no key (or modifier) for them
        Failed,  // anything else
    };
    Kind kind = Kind::Failed;
    std::string text;
};
using ShortcutHandler = std::function<void(const Shortcut&, ShortcutState)>;

// An action a desktop binds by name (the shortcuts portal): its id, the
// name its shortcut settings show, and the keys suggested (none: its user
// chooses them there).
struct DesktopAction {
    std::string id;
    std::string name;
    std::optional<Shortcut> keys;
};
using ActionHandler = std::function<void(const std::string& id, ShortcutState)>;

// What the desktop said of the actions: whether it has answered the
// binding yet, and the keys it gives each action it bound, by id (empty
// text: bound, with no key yet). An action it did not bind is absent.
struct DesktopKeys {
    bool answered = false;
    std::map<std::string, std::string> keys;
    bool operator==(const DesktopKeys&) const = default;
};

class HotKeys {
public:
    virtual ~HotKeys() = default;
    virtual bool is_registered(const Shortcut& s) = 0;
    // Registers and waits for the system's answer; the error is the system's.
    // A desktop that binds through its own dialog answers later: the keys it
    // reports (desktop_keys) come with its answer, and none once it refused.
    virtual std::expected<void, HotKeyError> register_shortcut(const Shortcut& s, ShortcutHandler handler) = 0;
    virtual std::expected<void, std::string> unregister_shortcut(const Shortcut& s) = 0;
    // Whether the desktop binds the program's actions by name (bind_actions)
    // instead of keys (register_shortcut).
    virtual bool binds_actions() const { return false; }
    // Binds the actions, once per start: the desktop may ask its user and
    // answers later (desktop_keys). Presses and releases reach `handler` by
    // action id.
    virtual std::expected<void, std::string> bind_actions(std::vector<DesktopAction>, ActionHandler) {
        return std::unexpected(std::string("this service binds keys, not actions"));
    }
    // Where the desktop chooses the keys (its own shortcut settings), what it
    // said of the actions; none where the shortcuts' own keys fire, and once
    // the desktop refused.
    virtual std::optional<DesktopKeys> desktop_keys() { return std::nullopt; }
    // Called on a thread of the service's own each time the desktop changes
    // them, answers a binding, or refuses one.
    virtual void on_desktop_keys_changed(std::function<void()>) {}
    // Whether a shortcut the desktop reported pressed has not been reported
    // released yet: its keys, which no tap of the program sees, may still
    // be down.
    virtual bool shortcut_held() { return false; }
    // When the desktop last reported such a shortcut pressed; none where the
    // program sees the keys itself (X11) or none was pressed.
    virtual std::optional<std::chrono::steady_clock::time_point> last_shortcut_press() { return std::nullopt; }
};

// The service on the display of $DISPLAY; fails when it cannot be opened.
std::expected<std::shared_ptr<HotKeys>, std::string> make_x11_hot_keys();

}  // namespace platform::input
