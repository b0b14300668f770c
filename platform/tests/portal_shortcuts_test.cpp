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
#include "platform/testing/within.h"
#include "platform/testing/xvfb.h"

namespace {

using namespace std::chrono_literals;
namespace pt = platform::testing;
using platform::input::Shortcut;
using platform::input::ShortcutState;

using platform::input::DesktopAction;
using platform::input::DesktopKeys;

struct Heard {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
    void add(const std::string& id, ShortcutState st) {
        std::lock_guard lk(mu);
        events.push_back(id + (st == ShortcutState::pressed ? " down" : " up"));
        cv.notify_all();
    }
    bool wait(std::size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 20s, [&] { return events.size() >= n; });
    }
};

using platform::testing::within;

// The portal's frontend on a bus of its own before the scripted backend
// with `options`, and the service on it; `why` says what is missing.
struct Desk {
    explicit Desk(pt::PortalOptions options)
        : portal(bus.address(), options), env({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}) {
        if (!bus.ok()) why = "dbus-daemon is missing";
        else if (!portal.ok()) why = portal.error();
        else if (auto k = platform::input::make_portal_hot_keys()) keys = *k;
        else ADD_FAILURE() << k.error();
    }
    pt::PrivateSessionBus bus;
    pt::ShortcutsPortal portal;
    pt::ScopedEnv env;
    std::shared_ptr<platform::input::HotKeys> keys;
    std::string why;
};

// The program's two actions as the settings view names them, the dictation
// with its keys and the cancel with none (a key alone is no shortcut for
// the whole desktop).
std::vector<DesktopAction> dictation_and_cancel() {
    return {{"transcribe", "Diktering", platform::input::parse_shortcut("ctrl+space").value()},
            {"cancel", "Avbryt", std::nullopt}};
}

// The actions reach the backend once, by id, with their names and the keys
// suggested in the portal's notation; the backend's presses and releases
// come back by id; the desktop's new keys for an action are told. The
// actions are bound once per start: a second binding is refused and the
// desktop is not asked again.
TEST(PortalShortcuts, BindsTheActionsOnceAndHearsThem) {
    pt::PrivateSessionBus bus;
    if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is missing";
    pt::ShortcutsPortal portal(bus.address());
    if (!portal.ok()) GTEST_SKIP() << portal.error();
    pt::ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    auto keys = platform::input::make_portal_hot_keys();
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_TRUE((*keys)->binds_actions());
    Heard heard;
    ASSERT_TRUE((*keys)->bind_actions(dictation_and_cancel(), [&](const std::string& id, ShortcutState st) { heard.add(id, st); }));
    const DesktopKeys bound{true, {{"transcribe", "CTRL+space"}, {"cancel", ""}}};
    ASSERT_TRUE(within(20s, [&] { return (*keys)->desktop_keys() == bound; }));
    EXPECT_EQ(portal.bound(), (std::map<std::string, std::string>{{"transcribe", "CTRL+space"}, {"cancel", ""}}));
    EXPECT_EQ(portal.names(), (std::map<std::string, std::string>{{"transcribe", "Diktering"}, {"cancel", "Avbryt"}}));
    ASSERT_TRUE(portal.press("transcribe"));
    ASSERT_TRUE(portal.release("transcribe"));
    ASSERT_TRUE(portal.press("cancel"));
    ASSERT_TRUE(heard.wait(3));
    EXPECT_EQ(heard.events, (std::vector<std::string>{"transcribe down", "transcribe up", "cancel down"}));
    std::atomic<int> changes{0};
    (*keys)->on_desktop_keys_changed([&] { ++changes; });
    // The desktop's settings gave the dictation other keys: its presses
    // still come, and the service tells of the new keys.
    ASSERT_TRUE(portal.change("transcribe", "Super+D"));
    ASSERT_TRUE(portal.press("transcribe"));
    ASSERT_TRUE(heard.wait(4));
    EXPECT_EQ(changes.load(), 1);
    EXPECT_EQ((*keys)->desktop_keys(), (std::optional<DesktopKeys>{DesktopKeys{true, {{"transcribe", "Super+D"}, {"cancel", ""}}}}));
    EXPECT_FALSE((*keys)->bind_actions(dictation_and_cancel(), [](const std::string&, ShortcutState) {}));
    EXPECT_FALSE((*keys)->register_shortcut(platform::input::parse_shortcut("ctrl+space").value(),
                                            [](const platform::input::Shortcut&, ShortcutState) {}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(portal.binds_asked(), 1);
}

// The desktop's binding dialog holds up nobody: binding returns at once and
// nothing is answered meanwhile. Once the user answers, the keys bound work
// and are told; a refusal is told too and leaves the actions unheard (no
// keys at all). A service let go while the dialog is up ends at once.
TEST(PortalShortcuts, TheBindingDialogHoldsUpNothing) {
    struct Case {
        const char* what;
        bool declines;
        bool let_go_first;
    };
    for (const Case c : {Case{"the user binds", false, false}, Case{"the user declines", true, false},
                         Case{"let go while the dialog is up", false, true}}) {
        SCOPED_TRACE(c.what);
        Desk desk({.remote_desktop = false, .refuse_shortcuts = c.declines, .hold_shortcuts_bind = true});
        if (!desk.why.empty()) GTEST_SKIP() << desk.why;
        ASSERT_TRUE(desk.keys);
        auto& portal = desk.portal;
        auto* keys = &desk.keys;
        std::atomic<int> changes{0};
        (*keys)->on_desktop_keys_changed([&] { ++changes; });
        Heard heard;
        const auto asked_at = std::chrono::steady_clock::now();
        ASSERT_TRUE((*keys)->bind_actions({{"transcribe", "Dictation", platform::input::parse_shortcut("ctrl+alt+d").value()}},
                                          [&](const std::string& id, ShortcutState st) { heard.add(id, st); }));
        EXPECT_LT(std::chrono::steady_clock::now() - asked_at, 2s);
        ASSERT_TRUE(within(20s, [&] { return portal.binds_asked() == 1; }));
        EXPECT_EQ((*keys)->desktop_keys(), (std::optional<DesktopKeys>{DesktopKeys{}}));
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
            EXPECT_TRUE(portal.bound().empty());
            continue;
        }
        EXPECT_EQ((*keys)->desktop_keys(), (std::optional<DesktopKeys>{DesktopKeys{true, {{"transcribe", "CTRL+ALT+d"}}}}));
        ASSERT_TRUE(portal.press("transcribe"));
        ASSERT_TRUE(portal.release("transcribe"));
        ASSERT_TRUE(heard.wait(2));
        EXPECT_EQ(heard.events, (std::vector<std::string>{"transcribe down", "transcribe up"}));
    }
}

// A desktop that binds fewer actions than asked (or none) answers so: what
// it left out is absent from the keys, and the answer is told.
TEST(PortalShortcuts, ADesktopThatBindsLessIsRead) {
    struct Case {
        const char* what;
        std::vector<std::string> binds;
        DesktopKeys keys;
    };
    const Case cases[] = {
        {"the dictation only", {"transcribe"}, {true, {{"transcribe", "CTRL+space"}}}},
        {"nothing", {}, {true, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Desk desk({.remote_desktop = false, .binds_only = c.binds});
        if (!desk.why.empty()) GTEST_SKIP() << desk.why;
        ASSERT_TRUE(desk.keys);
        auto* keys = &desk.keys;
        std::atomic<int> changes{0};
        (*keys)->on_desktop_keys_changed([&] { ++changes; });
        ASSERT_TRUE((*keys)->bind_actions(dictation_and_cancel(), [](const std::string&, ShortcutState) {}));
        ASSERT_TRUE(within(20s, [&] { return changes.load() >= 1; }));
        EXPECT_EQ((*keys)->desktop_keys(), (std::optional<DesktopKeys>{c.keys}));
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

namespace {

// The application id the portals read from the unit a launcher or the
// session started the program in, and none for any other unit.
TEST(PortalShortcuts, TheUnitGivesTheApplicationId) {
    const struct {
        const char* unit;
        std::optional<std::string> id;
    } cases[] = {
        {"app-no.vokra.desktop-123456.scope", "no.vokra.desktop"},
        {"app-gnome-no.vokra.desktop-4242.scope", "no.vokra.desktop"},
        {"app-no.vokra.desktop@autostart.service", "no.vokra.desktop"},
        {"app-kde-no.vokra.desktop@ab12.service", "no.vokra.desktop"},
        {"app-org.kde.konsole-5678.scope", "org.kde.konsole"},
        {"session-2.scope", std::nullopt},
        {"user@0.service", std::nullopt},
        {"app.slice", std::nullopt},
        {"app-.scope", std::nullopt},
        {"app-@autostart.service", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::input::unit_app_id(c.unit), c.id) << c.unit;
}

}  // namespace
