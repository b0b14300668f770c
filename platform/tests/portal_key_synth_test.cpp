// Keys through the desktop's remote-desktop portal: the real
// xdg-desktop-portal frontend on a private session bus, in front of the
// scripted backend, which records the key events it receives.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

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
using namespace std::chrono_literals;

// Whether the desktop let the synthesiser's keys through within `bound`.
testing::AssertionResult allowed(platform::input::KeySynth& synth, std::chrono::milliseconds bound = 30s) {
    auto r = synth.ready(bound);
    if (!r) return testing::AssertionFailure() << r.error();
    if (!*r) return testing::AssertionFailure() << "no answer in " << bound.count() << " ms";
    return testing::AssertionSuccess();
}

// Why a synthesiser sends no keys: its making failed, or the desktop's
// answer; empty when it was allowed.
std::string refusal(const std::expected<std::shared_ptr<platform::input::KeySynth>, std::string>& synth) {
    if (!synth) return synth.error();
    auto r = (*synth)->ready(30s);
    return r ? (*r ? "" : "no answer") : r.error();
}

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
            ASSERT_TRUE(allowed(s));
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
        ASSERT_TRUE(allowed(**synth));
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
        ASSERT_TRUE(allowed(**synth));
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

// Failing portals give the reason, never a synthesiser that sends nowhere;
// a declined session stays declined, without asking again.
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
        const std::string why = refusal(synth);
        EXPECT_NE(why.find(c.error), std::string::npos) << why;
        if (synth) {
            auto key = (*synth)->key(SynthKey::named(NamedKey::Control), KeyDirection::click);
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error(), why);
            EXPECT_EQ(refusal(synth), why);
            EXPECT_EQ(portal->remote_desktop().asked, 1);
            EXPECT_TRUE(portal->remote_desktop().keys.empty());
        }
        EXPECT_EQ(platform::input::remote_desktop_portal_offered(), c.portal && c.portal->remote_desktop);
    }
    pt::ScopedEnv gone(std::map<std::string, std::optional<std::string>>{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    auto synth = platform::input::make_portal_key_synth(std::nullopt);
    ASSERT_FALSE(synth);
    EXPECT_NE(synth.error().find("no session bus"), std::string::npos) << synth.error();
}

// A synthesiser given up right after its portal connection opened (here the
// session's layout gives no keymap) comes back with the reason at once,
// however late its connection's thread first runs, time after time: the
// failed making is the program's start-up on a desktop that offers the
// portal.
TEST(PortalKeys, AMakingThatFailsAfterThePortalAnsweredEndsAtOnce) {
    pt::PrivateSessionBus bus;
    if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is missing";
    pt::ShortcutsPortal portal(bus.address(), {.shortcuts = false});
    if (!portal.ok()) GTEST_SKIP() << portal.error();
    pt::ScopedEnv env(session(bus, "no-such-layout", ""));
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        // On a thread of its own, so that a making that never ends fails
        // the case instead of holding up the run (the thread is then left).
        auto made = std::make_shared<std::promise<std::string>>();
        auto answer = made->get_future();
        std::thread([made] {
            auto synth = platform::input::make_portal_key_synth(std::nullopt);
            made->set_value(synth ? std::string() : synth.error());
        }).detach();
        ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << "the making never ended";
        const std::string why = answer.get();
        EXPECT_NE(why.find("no keymap"), std::string::npos) << why;
    }
}

// The desktop's consent dialog holds up nobody: the synthesiser comes back
// while the dialog is up, keys sent before the answer fail at once, a
// wait for the answer ends with it, and the answer holds for every key
// after. A synthesiser dropped while the dialog is up ends at once and
// closes its session.
TEST(PortalKeys, TheConsentIsAskedWithoutWaitingForIt) {
    pt::PrivateSessionBus bus;
    if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is missing";
    pt::ScopedEnv env(session(bus, "us", ""));
    struct Case {
        const char* what;
        bool declines;
    };
    for (const Case c : {Case{"the user consents", false}, Case{"the user declines", true}}) {
        SCOPED_TRACE(c.what);
        pt::ShortcutsPortal portal(bus.address(),
                                   {.shortcuts = false, .refuse_remote_desktop = c.declines, .hold_remote_desktop_start = true});
        if (!portal.ok()) GTEST_SKIP() << portal.error();
        auto synth = platform::input::make_portal_key_synth(std::nullopt);
        ASSERT_TRUE(synth) << synth.error();
        auto& s = **synth;
        ASSERT_TRUE(pt::eventually([&] { return portal.remote_desktop().asked == 1; }));
        EXPECT_EQ(s.ready(200ms), (std::expected<bool, std::string>(false)));
        auto early = s.key(SynthKey::named(NamedKey::Control), KeyDirection::click);
        ASSERT_FALSE(early);
        EXPECT_NE(early.error().find("not yet allowed"), std::string::npos) << early.error();

        std::expected<bool, std::string> waited = false;
        std::thread waiter([&] { waited = s.ready(30s); });
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(portal.answer_remote_desktop(), 1);
        waiter.join();
        const auto key = s.key(SynthKey::named(NamedKey::Control), KeyDirection::click);
        if (c.declines) {
            ASSERT_FALSE(waited);
            EXPECT_NE(waited.error().find("the user declined"), std::string::npos) << waited.error();
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error(), waited.error());
            EXPECT_TRUE(portal.remote_desktop().keys.empty());
        } else {
            EXPECT_EQ(waited, (std::expected<bool, std::string>(true)));
            EXPECT_TRUE(key) << key.error();
            // The frontend hands the keys on to the backend without waiting
            // for it: they arrive in order, after the call has returned.
            EXPECT_TRUE(pt::eventually([&] { return portal.remote_desktop().keys.size() >= 2; }));
            EXPECT_EQ(portal.remote_desktop().keys, (Keys{"press 29", "release 29"}));
        }
        EXPECT_EQ(portal.remote_desktop().asked, 1);
    }

    pt::ShortcutsPortal portal(bus.address(), {.shortcuts = false, .hold_remote_desktop_start = true});
    if (!portal.ok()) GTEST_SKIP() << portal.error();
    {
        auto synth = platform::input::make_portal_key_synth(std::nullopt);
        ASSERT_TRUE(synth) << synth.error();
        ASSERT_TRUE(pt::eventually([&] { return portal.remote_desktop().asked == 1; }));
        const auto dropped = std::chrono::steady_clock::now();
        synth->reset();
        EXPECT_LT(std::chrono::steady_clock::now() - dropped, 5s);
    }
    EXPECT_TRUE(pt::eventually([&] { return portal.remote_desktop().closed == 1; }));
    EXPECT_EQ(portal.answer_remote_desktop(), 1);
    EXPECT_EQ(portal.remote_desktop().started, 0);
}

}  // namespace
