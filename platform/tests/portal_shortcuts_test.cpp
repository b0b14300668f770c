// Global shortcuts through the desktop's portal: the real xdg-desktop-portal
// frontend on a private session bus, in front of the scripted backend.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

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

bool within(std::chrono::milliseconds bound, const std::function<bool()>& ok) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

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
    const std::map<std::string, std::string> bound = {{"Ctrl+Space", "CTRL+space"}, {"Escape", "Escape"}};
    ASSERT_TRUE(within(20s, [&] { return (*keys)->desktop_keys() == bound; }))
        << testing::PrintToString((*keys)->desktop_keys());
    EXPECT_EQ(portal.bound(), bound);
    ASSERT_TRUE(portal.press("Ctrl+Space"));
    ASSERT_TRUE(portal.release("Ctrl+Space"));
    ASSERT_TRUE(portal.press("Escape"));
    ASSERT_TRUE(heard.wait(3));
    EXPECT_EQ(heard.events, (std::vector<std::string>{"Ctrl+Space down", "Ctrl+Space up", "Escape down"}));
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
    EXPECT_TRUE(within(20s, [&] { return portal.bound().count("Escape") == 0; }));
    EXPECT_FALSE((*keys)->unregister_shortcut(*cancel));
    EXPECT_FALSE((*keys)->register_shortcut(*dictation, [](const Shortcut&, ShortcutState) {}));
}

// The desktop's binding dialog holds up nobody: registering returns at
// once and the keys are shown empty meanwhile. Once the user answers, the
// keys bound work and are told; a refusal is told too, and leaves the
// shortcuts unheard (no keys at all), without asking again. A service let
// go while the dialog is up ends at once.
TEST(PortalShortcuts, TheBindingDialogHoldsUpNothing) {
    struct Case {
        const char* what;
        bool declines;
        bool let_go_first;
    };
    for (const Case c : {Case{"the user binds", false, false}, Case{"the user declines", true, false},
                         Case{"let go while the dialog is up", false, true}}) {
        SCOPED_TRACE(c.what);
        pt::PrivateSessionBus bus;
        if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is missing";
        pt::ShortcutsPortal portal(bus.address(), {.remote_desktop = false, .refuse_shortcuts = c.declines, .hold_shortcuts_bind = true});
        if (!portal.ok()) GTEST_SKIP() << portal.error();
        pt::ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
        auto keys = platform::input::make_portal_hot_keys();
        ASSERT_TRUE(keys) << keys.error();
        std::atomic<int> changes{0};
        (*keys)->on_desktop_keys_changed([&] { ++changes; });
        Heard heard;
        auto dictation = platform::input::parse_shortcut("ctrl+alt+d");
        ASSERT_TRUE(dictation);
        const auto asked_at = std::chrono::steady_clock::now();
        ASSERT_TRUE((*keys)->register_shortcut(*dictation, [&](const Shortcut& s, ShortcutState st) { heard.add(s, st); }));
        EXPECT_LT(std::chrono::steady_clock::now() - asked_at, 2s);
        ASSERT_TRUE(within(20s, [&] { return portal.binds_asked() == 1; }));
        EXPECT_EQ((*keys)->desktop_keys(), (std::optional<std::map<std::string, std::string>>{{{"Ctrl+Alt+D", ""}}}));
        EXPECT_TRUE(portal.bound().empty());
        if (c.let_go_first) {
            const auto quit_at = std::chrono::steady_clock::now();
            keys->reset();
            EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 5s);
            continue;
        }
        EXPECT_EQ(portal.answer_shortcuts(), 1);
        ASSERT_TRUE(within(20s, [&] { return changes.load() == 1; }));
        if (c.declines) {
            EXPECT_EQ((*keys)->desktop_keys(), std::nullopt);
            // A change of the list asks the desktop no more.
            ASSERT_TRUE((*keys)->unregister_shortcut(*dictation));
            ASSERT_TRUE((*keys)->register_shortcut(*dictation, [](const Shortcut&, ShortcutState) {}));
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(portal.binds_asked(), 1);
            EXPECT_TRUE(portal.bound().empty());
            continue;
        }
        EXPECT_EQ((*keys)->desktop_keys(), (std::optional<std::map<std::string, std::string>>{{{"Ctrl+Alt+D", "CTRL+ALT+d"}}}));
        ASSERT_TRUE(portal.press("Ctrl+Alt+D"));
        ASSERT_TRUE(portal.release("Ctrl+Alt+D"));
        ASSERT_TRUE(heard.wait(2));
        EXPECT_EQ(heard.events, (std::vector<std::string>{"Ctrl+Alt+D down", "Ctrl+Alt+D up"}));
    }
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
