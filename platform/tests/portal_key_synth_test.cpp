// Keys through the desktop's remote-desktop portal: the real
// xdg-desktop-portal frontend on a private session bus, in front of the
// scripted backend, which records the key events it receives.
#include <gtest/gtest.h>

#include "platform/input/wayland.h"
#include "platform/testing/eventually.h"
#include "platform/testing/session_bus.h"
#include "platform/testing/shortcuts_portal.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/xvfb.h"

namespace {

namespace pt = platform::testing;
using platform::input::KeyDirection;
using platform::input::NamedKey;
using platform::input::SynthKey;
using Keys = std::vector<std::string>;

// The session's keymap is the environment's (no compositor to read it from).
std::map<std::string, std::optional<std::string>> session(const pt::PrivateSessionBus& bus, const std::string& layout,
                                                           const std::string& variant) {
    return {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"WAYLAND_DISPLAY", std::nullopt},
            {"XKB_DEFAULT_LAYOUT", layout},              {"XKB_DEFAULT_VARIANT", variant},
            {"XKB_DEFAULT_OPTIONS", std::nullopt}};
}

// A Ctrl+V chord as the paste sends it: the key that writes "v" on the
// layout, between the modifier's press and release; a character the layout
// lacks goes as its keysym. The session is started once, for the keyboard
// alone, and closed with the synthesiser.
TEST(PortalKeys, TheChordReachesTheBackendInOrderWithTheLayoutsKey) {
    pt::PrivateSessionBus bus;
    if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is missing";
    pt::ShortcutsPortal portal(bus.address(), {.shortcuts = false});
    if (!portal.ok()) GTEST_SKIP() << portal.error();
    struct Case {
        const char* layout;
        const char* variant;
        const char* v;  // the evdev code of the key giving "v"
    };
    const Case cases[] = {{"us", "", "47"}, {"us", "dvorak", "52"}};
    int sessions = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + c.variant);
        pt::ScopedEnv env(session(bus, c.layout, c.variant));
        const std::size_t before = portal.remote_desktop().keys.size();
        {
            auto synth = platform::input::make_portal_key_synth(std::nullopt);
            ASSERT_TRUE(synth) << synth.error();
            ++sessions;
            auto& s = **synth;
            auto v = s.code_for_character(U'v');
            ASSERT_TRUE(v) << v.error();
            ASSERT_TRUE(s.key(SynthKey::named(NamedKey::Control), KeyDirection::press));
            ASSERT_TRUE(s.key(SynthKey::code(*v), KeyDirection::click));
            ASSERT_TRUE(s.key(SynthKey::named(NamedKey::Control), KeyDirection::release));
            ASSERT_TRUE(s.key(SynthKey::character(U'ø'), KeyDirection::click));
            ASSERT_TRUE(s.key(SynthKey::character(U'V'), KeyDirection::click));
        }
        const auto log = portal.remote_desktop();
        const Keys got(log.keys.begin() + static_cast<long>(before), log.keys.end());
        const std::string v = c.v;
        EXPECT_EQ(got, (Keys{"press 29", "press " + v, "release " + v, "release 29", "press keysym 0xf8",
                             "release keysym 0xf8", "press 42", "press " + v, "release " + v, "release 42"}));
        EXPECT_EQ(log.started, sessions);
        EXPECT_EQ(log.device_types.back(), 1u);  // the keyboard only
        EXPECT_TRUE(pt::eventually([&] { return portal.remote_desktop().closed == sessions; }));
    }
}

// A synthesiser dropped inside a chord lets go of what it holds before
// the session closes.
TEST(PortalKeys, WhatIsHeldIsReleasedWhenTheChordIsCutShort) {
    pt::PrivateSessionBus bus;
    if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is missing";
    pt::ShortcutsPortal portal(bus.address(), {.shortcuts = false});
    if (!portal.ok()) GTEST_SKIP() << portal.error();
    pt::ScopedEnv env(session(bus, "us", ""));
    {
        auto synth = platform::input::make_portal_key_synth(std::nullopt);
        ASSERT_TRUE(synth) << synth.error();
        ASSERT_TRUE((*synth)->key(SynthKey::named(NamedKey::Control), KeyDirection::press));
        ASSERT_TRUE((*synth)->key(SynthKey::named(NamedKey::Shift), KeyDirection::press));
        EXPECT_EQ((*synth)->release_held(), 2);
        EXPECT_EQ((*synth)->release_held(), 0);
        ASSERT_TRUE((*synth)->key(SynthKey::named(NamedKey::Control), KeyDirection::press));
    }
    EXPECT_EQ(portal.remote_desktop().keys,
              (Keys{"press 29", "press 42", "release 29", "release 42", "press 29", "release 29"}));
}

// The consent is kept only where the frontend can keep it: version 2 and
// later take a persist mode and give a restore token, which the next start
// offers; version 1 (Debian 12's 1.16) drops both on the way to the
// desktop (remote-desktop sessions cannot persist there), so none is asked
// for and nothing is kept.
TEST(PortalKeys, TheConsentIsKeptWhereThePortalsVersionAllows) {
    pt::PrivateSessionBus bus;
    if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is missing";
    pt::ShortcutsPortal portal(bus.address(), {.shortcuts = false});
    if (!portal.ok()) GTEST_SKIP() << portal.error();
    const auto version = portal.frontend_version("org.freedesktop.portal.RemoteDesktop");
    ASSERT_TRUE(version);
    pt::ScopedEnv env(session(bus, "us", ""));
    const pt::TempDir dir("vokra-consent");
    const auto token = dir.path() / "consent";
    for (int start = 0; start < 2; ++start) {
        auto synth = platform::input::make_portal_key_synth(token);
        ASSERT_TRUE(synth) << synth.error();
    }
    const auto log = portal.remote_desktop();
    EXPECT_EQ(log.started, 2);
    if (*version >= 2) {
        EXPECT_EQ(log.persist_modes, (std::vector<std::uint32_t>{2, 2}));
        EXPECT_TRUE(std::filesystem::exists(token));
        // The second start offered what the first consent left.
        EXPECT_EQ(log.restore_data.size(), 1u);
    } else {
        EXPECT_TRUE(log.persist_modes.empty());
        EXPECT_FALSE(std::filesystem::exists(token));
    }
}

// Failing portals give the reason, never a synthesiser that sends nowhere.
TEST(PortalKeys, AFailingPortalIsAClearError) {
    pt::PrivateSessionBus bus;
    if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is missing";
    struct Case {
        const char* what;
        std::optional<pt::PortalOptions> portal;
        const char* error;
    };
    const Case cases[] = {
        {"the user declines", pt::PortalOptions{.shortcuts = false, .refuse_remote_desktop = true}, "the user declined"},
        {"a desktop without the portal", pt::PortalOptions{.shortcuts = true, .remote_desktop = false},
         "no remote-desktop portal"},
        {"no portal service at all", std::nullopt, "no remote-desktop portal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<pt::ShortcutsPortal> portal;
        if (c.portal) {
            portal = std::make_unique<pt::ShortcutsPortal>(bus.address(), *c.portal);
            if (!portal->ok()) GTEST_SKIP() << portal->error();
        }
        pt::ScopedEnv env(session(bus, "us", ""));
        auto synth = platform::input::make_portal_key_synth(std::nullopt);
        ASSERT_FALSE(synth);
        EXPECT_NE(synth.error().find(c.error), std::string::npos) << synth.error();
        EXPECT_EQ(platform::input::remote_desktop_portal_offered(), c.portal && c.portal->remote_desktop);
    }
    pt::ScopedEnv gone(std::map<std::string, std::optional<std::string>>{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    auto synth = platform::input::make_portal_key_synth(std::nullopt);
    ASSERT_FALSE(synth);
    EXPECT_NE(synth.error().find("no session bus"), std::string::npos) << synth.error();
}

}  // namespace
