// Global shortcuts through the desktop's portal: the real xdg-desktop-portal
// frontend on a private session bus, in front of the scripted backend.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/input/wayland.h"
#include "platform/testing/session_bus.h"
#include "platform/testing/shortcuts_portal.h"
#include "platform/testing/xvfb.h"

namespace {

using namespace std::chrono_literals;
namespace pt = platform::testing;
using platform::input::Shortcut;
using platform::input::ShortcutState;

struct Heard {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
    void add(const Shortcut& s, ShortcutState st) {
        std::lock_guard lk(mu);
        events.push_back(platform::input::render_shortcut(s) + (st == ShortcutState::pressed ? " down" : " up"));
        cv.notify_all();
    }
    bool wait(std::size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 20s, [&] { return events.size() >= n; });
    }
};

// Bound shortcuts reach the backend in the portal's notation; the backend's
// presses and releases come back as presses and releases of that shortcut
// only; a shortcut let go is no longer bound.
TEST(PortalShortcuts, BindsAndHearsPressesAndReleases) {
    pt::PrivateSessionBus bus;
    if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is missing";
    pt::ShortcutsPortal portal(bus.address());
    if (!portal.ok()) GTEST_SKIP() << portal.error();
    pt::ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    auto keys = platform::input::make_portal_hot_keys();
    ASSERT_TRUE(keys) << keys.error();
    Heard heard;
    auto dictation = platform::input::parse_shortcut("ctrl+space");
    auto cancel = platform::input::parse_shortcut("escape");
    ASSERT_TRUE(dictation && cancel);
    ASSERT_TRUE((*keys)->register_shortcut(*dictation, [&](const Shortcut& s, ShortcutState st) { heard.add(s, st); }));
    ASSERT_TRUE((*keys)->register_shortcut(*cancel, [&](const Shortcut& s, ShortcutState st) { heard.add(s, st); }));
    EXPECT_TRUE((*keys)->is_registered(*dictation));
    const auto bound = portal.bound();
    EXPECT_EQ(bound, (std::map<std::string, std::string>{{"Ctrl+Space", "CTRL+space"}, {"Escape", "Escape"}}));
    ASSERT_TRUE(portal.press("Ctrl+Space"));
    ASSERT_TRUE(portal.release("Ctrl+Space"));
    ASSERT_TRUE(portal.press("Escape"));
    ASSERT_TRUE(heard.wait(3));
    EXPECT_EQ(heard.events, (std::vector<std::string>{"Ctrl+Space down", "Ctrl+Space up", "Escape down"}));
    // The keys the desktop reports are the service's to show.
    EXPECT_EQ((*keys)->desktop_keys(), bound);
    std::atomic<int> changes{0};
    (*keys)->on_desktop_keys_changed([&] { ++changes; });
    // The desktop's dialog gave the dictation other keys: its presses still
    // come, and the service tells of the new keys.
    ASSERT_TRUE(portal.change("Ctrl+Space", "Super+D"));
    ASSERT_TRUE(portal.press("Ctrl+Space"));
    ASSERT_TRUE(heard.wait(4));
    EXPECT_EQ(changes.load(), 1);
    EXPECT_EQ((*keys)->desktop_keys(),
              (std::optional<std::map<std::string, std::string>>{{{"Ctrl+Space", "Super+D"}, {"Escape", "Escape"}}}));
    ASSERT_TRUE((*keys)->unregister_shortcut(*cancel));
    EXPECT_FALSE((*keys)->is_registered(*cancel));
    EXPECT_EQ(portal.bound().count("Escape"), 0u);
    EXPECT_FALSE((*keys)->unregister_shortcut(*cancel));
    EXPECT_FALSE((*keys)->register_shortcut(*dictation, [](const Shortcut&, ShortcutState) {}));
}

// A session bus without the portal: the service says so instead of failing later.
TEST(PortalShortcuts, WithoutThePortalTheServiceSaysSo) {
    pt::PrivateSessionBus bus;
    if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is missing";
    pt::ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    auto keys = platform::input::make_portal_hot_keys();
    ASSERT_FALSE(keys);
    EXPECT_NE(keys.error().find("no global-shortcuts portal"), std::string::npos) << keys.error();
}

}  // namespace
