#pragma once
// For tests: the desktop's global-shortcuts portal on a private session bus,
// as a user's desktop has it: the real xdg-desktop-portal frontend in front
// of a scripted backend of our own (org.freedesktop.impl.portal.GlobalShortcuts),
// which binds what it is asked to, presses and releases a bound shortcut on
// request, and changes its keys as the desktop's own dialog would.
//
//   platform::testing::PrivateSessionBus bus;
//   platform::testing::ShortcutsPortal portal(bus.address());
//   if (!portal.ok()) GTEST_SKIP() << portal.error();
//   ... program binds ...; portal.wait_bound("Ctrl+Space", 30s);
//   portal.press("Ctrl+Space"); portal.release("Ctrl+Space");
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace platform::testing {

class ShortcutsPortal {
public:
    explicit ShortcutsPortal(const std::string& bus_address);
    ~ShortcutsPortal();
    ShortcutsPortal(const ShortcutsPortal&) = delete;
    ShortcutsPortal& operator=(const ShortcutsPortal&) = delete;

    bool ok() const;
    const std::string& error() const;

    // The shortcuts bound now (id -> preferred trigger), across sessions.
    std::map<std::string, std::string> bound() const;
    bool wait_bound(const std::string& id, std::chrono::milliseconds bound) const;
    // Activated / Deactivated of the session that bound `id`.
    bool press(const std::string& id);
    bool release(const std::string& id);
    // The desktop gives `id` other keys (ShortcutsChanged).
    bool change(const std::string& id, const std::string& trigger);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::testing
