#pragma once
// For tests: the desktop's portals on a private session bus, as a user's
// desktop has them: the real xdg-desktop-portal frontend in front of a
// scripted backend of our own. Its global shortcuts
// (org.freedesktop.impl.portal.GlobalShortcuts) bind what they are asked
// to, press and release a bound shortcut on request, and change their keys
// as the desktop's own dialog would. Its remote desktop
// (org.freedesktop.impl.portal.RemoteDesktop) starts the sessions it is
// asked for (as a user who consents, or one who declines) and records the
// key events it receives.
//
//   platform::testing::PrivateSessionBus bus;
//   platform::testing::ShortcutsPortal portal(bus.address());
//   if (!portal.ok()) GTEST_SKIP() << portal.error();
//   ... program binds ...; portal.wait_bound("Ctrl+Space", 30s);
//   portal.press("Ctrl+Space"); portal.release("Ctrl+Space");
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

struct PortalOptions {
    bool shortcuts = true;
    bool remote_desktop = true;
    // The user declines each remote-desktop session the program starts.
    bool refuse_remote_desktop = false;
    // The consent dialog of each start stays unanswered until
    // answer_remote_desktop().
    bool hold_remote_desktop_start = false;
    // The user declines each binding of shortcuts.
    bool refuse_shortcuts = false;
    // The dialog of each binding stays unanswered until answer_shortcuts().
    bool hold_shortcuts_bind = false;
    // Where given, the backend binds only these of the shortcuts asked for.
    std::optional<std::vector<std::string>> binds_only = std::nullopt;
};

// What the remote-desktop backend was asked.
struct RemoteDesktopLog {
    int asked = 0;    // starts asked for (consent dialogs shown)
    int started = 0;  // sessions started
    int closed = 0;   // sessions closed by the frontend
    std::vector<std::uint32_t> device_types;   // per SelectDevices
    std::vector<std::uint32_t> persist_modes;  // per SelectDevices that asked for one
    std::vector<std::string> restore_data;     // per SelectDevices that offered it
    // "press 29", "release 29" (evdev codes), "press keysym 0xe5".
    std::vector<std::string> keys;
};

class ShortcutsPortal {
public:
    explicit ShortcutsPortal(const std::string& bus_address, PortalOptions options = {});
    ~ShortcutsPortal();
    ShortcutsPortal(const ShortcutsPortal&) = delete;
    ShortcutsPortal& operator=(const ShortcutsPortal&) = delete;

    bool ok() const;
    const std::string& error() const;

    // The shortcuts bound now (id -> preferred trigger), across sessions.
    std::map<std::string, std::string> bound() const;
    // The names the program gave its shortcuts (description), by id.
    std::map<std::string, std::string> names() const;
    bool wait_bound(const std::string& id, std::chrono::milliseconds bound) const;
    // Activated / Deactivated of the session that bound `id`.
    bool press(const std::string& id);
    bool release(const std::string& id);
    // The desktop gives `id` other keys (ShortcutsChanged).
    bool change(const std::string& id, const std::string& trigger);

    // The user answers the binding dialogs held so far (as the options say:
    // binds, or declines); how many there were.
    int answer_shortcuts();
    // Bindings asked for (dialogs shown).
    int binds_asked() const;

    RemoteDesktopLog remote_desktop() const;
    // The user answers the consent dialogs held so far (as the options say:
    // consents, or declines); how many there were.
    int answer_remote_desktop();
    // The version the frontend gives its portal `iface` (as
    // "org.freedesktop.portal.RemoteDesktop").
    std::optional<std::uint32_t> frontend_version(const char* iface) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::testing
