/*
 * Drives a fake desktop with key presses and mouse clicks and compares what a listener reports
 * with the expected events. start_listener sets up a tap on the desktop, and the events it turns
 * out wait in the listener until drain or recv_timeout takes them. Besides the translation of
 * events, the tests cover hotkeys withheld from the system, a listener that cannot start, and taps
 * that the desktop disables or loses. Releasing the listener must end its tap, which the last test
 * reads from the desktop's count of live taps.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/input/fake_desktop.h"
#include "platform/input/key_listener.h"

namespace kc = platform::input::key_code;
using orvik_keys::Hotkey;
using orvik_keys::Key;
using orvik_keys::KeyEvent;
using orvik_keys::Modifiers;
using platform::input::FakeDesktop;

namespace {

// Takes what is queued and does not wait for more, so the tests count on the desktop's calls
// having queued their events before they return.
std::vector<KeyEvent> drain(orvik_keys::KeyListener& l) {
    std::vector<KeyEvent> out;
    while (auto e = l.try_recv()) out.push_back(*e);
    return out;
}

// `changed` is the one modifier that moved and `mods` the state after it: releasing a lone left
// shift gives kShiftLeft with 0.
KeyEvent mod(std::uint32_t changed, std::uint32_t mods, bool down) {
    return {KeyEvent::Kind::modifier_change, changed, Modifiers{mods}, std::nullopt, down};
}
// Key and mouse events carry no changed modifier, hence the 0; `mods` holds the modifiers that are
// down at that moment.
KeyEvent key(Key k, std::uint32_t mods, bool down) { return {KeyEvent::Kind::key, 0, Modifiers{mods}, k, down}; }

struct Scenario {
    const char* name;
    std::function<void(FakeDesktop&)> act;
    std::vector<KeyEvent> events;
};

TEST(KeyListener, TurnsDesktopEventsIntoKeyEvents) {
    const Scenario scenarios[] = {
        {"left shift press and release",
         [](FakeDesktop& d) { d.tap(kc::kLeftShift); },
         {mod(Modifiers::kShiftLeft, Modifiers::kShiftLeft, true), mod(Modifiers::kShiftLeft, 0, false)}},
        {"both shifts, left released",
         [](FakeDesktop& d) {
             // The second expected event has kShift, both sides at once; releasing the left one
             // must leave kShiftRight and not clear shift altogether.
             d.press(kc::kLeftShift);
             d.press(kc::kRightShift);
             d.release(kc::kLeftShift);
         },
         {mod(Modifiers::kShiftLeft, Modifiers::kShiftLeft, true),
          mod(Modifiers::kShiftRight, Modifiers::kShift, true),
          mod(Modifiers::kShiftLeft, Modifiers::kShiftRight, false)}},
        {"a key with control held",
         [](FakeDesktop& d) {
             d.press(kc::kLeftControl);
             d.tap(0x00);
         },
         {mod(Modifiers::kCtrlLeft, Modifiers::kCtrlLeft, true), key(Key::A, Modifiers::kCtrlLeft, true),
          key(Key::A, Modifiers::kCtrlLeft, false)}},
        {"fn comes from the event's flag",
         [](FakeDesktop& d) { d.tap(kc::kFn); },
         {mod(Modifiers::kFn, Modifiers::kFn, true), mod(Modifiers::kFn, 0, false)}},
        {"caps lock is a key, down while locked",
         [](FakeDesktop& d) {
             // Each tap gives one event instead of a press and a release: the first locks and
             // reads as down, the second unlocks and reads as up.
             d.tap(kc::kCapsLock);
             d.tap(kc::kCapsLock);
         },
         {key(Key::CapsLock, 0, true), key(Key::CapsLock, 0, false)}},
        {"left click without modifiers is not reported; with command it is",
         [](FakeDesktop& d) {
             d.mouse(0, true);
             d.mouse(0, false);
             d.press(kc::kLeftCommand);
             d.mouse(0, true);
         },
         {mod(Modifiers::kCmdLeft, Modifiers::kCmdLeft, true), key(Key::MouseLeft, Modifiers::kCmdLeft, true)}},
        {"middle button whatever the modifiers; button 5 never",
         [](FakeDesktop& d) {
             // Buttons 2 and 4 map to MouseMiddle and MouseX2 and are reported with no modifier
             // held; button 5 has no key, so three calls give two events.
             d.mouse(2, true);
             d.mouse(5, true);
             d.mouse(4, false);
         },
         {key(Key::MouseMiddle, 0, true), key(Key::MouseX2, 0, false)}},
        {"a key code without a key is not reported",
         [](FakeDesktop& d) { d.tap(0x42); },
         {}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        // A new desktop for each scenario, since several of them leave keys held that would show
        // up in the next one's modifiers.
        auto desktop = FakeDesktop::create();
        auto listener = orvik_keys::start_listener(*desktop);
        ASSERT_TRUE(listener) << listener.error().text();
        s.act(*desktop);
        EXPECT_EQ(drain(**listener), s.events);
    }
}

TEST(KeyListener, ResynchronisesFromTheFlagsOfTheNextEvent) {
    auto desktop = FakeDesktop::create();
    desktop->press(kc::kLeftControl);  // before the listener: its tap missed it
    auto listener = orvik_keys::start_listener(*desktop);
    ASSERT_TRUE(listener);
    // The flags of the Space event carry control. It must turn up in that event's modifiers, with
    // no modifier event of its own.
    desktop->tap(0x31);
    EXPECT_EQ(drain(**listener),
              (std::vector{key(Key::Space, Modifiers::kCtrlLeft, true), key(Key::Space, Modifiers::kCtrlLeft, false)}));
}

TEST(KeyListener, DropsBlockedHotkeysAndStillReportsThem) {
    auto desktop = FakeDesktop::create();
    auto blocked = std::make_shared<orvik_keys::BlockedHotkeys>();
    // "ctrl" names no side, so it also covers the right control key pressed below.
    blocked->replace({*Hotkey::parse("ctrl+space"), *Hotkey::parse("fn")});
    auto listener = orvik_keys::start_listener(*desktop, blocked);
    ASSERT_TRUE(listener);

    desktop->press(kc::kRightControl);
    desktop->tap(0x31);
    desktop->release(kc::kRightControl);
    desktop->tap(0x31);
    desktop->tap(kc::kFn);
    // Blocking does not reduce what the listener reports: control down and up, Space twice down
    // and up, and fn down and up make 8.
    EXPECT_EQ(drain(**listener).size(), 8u);

    std::vector<std::pair<std::uint32_t, std::uint16_t>> reached;
    // Five of the eight events get through; both Space events under control and the fn press are
    // withheld.
    for (const auto& d : desktop->delivered()) reached.emplace_back(d.type, d.code);
    // The control presses, the bare Space and the fn release reach the system.
    const std::vector<std::pair<std::uint32_t, std::uint16_t>> want = {
        {12, kc::kRightControl}, {12, kc::kRightControl}, {10, 0x31}, {11, 0x31}, {12, kc::kFn}};
    EXPECT_EQ(reached, want);
    // Withholding the fn press is enough to keep the panel shut, although its release gets
    // through.
    EXPECT_EQ(desktop->emoji_panel_opens(), 0);
}

TEST(KeyListener, FailsWithoutTrustOrTap) {
    auto desktop = FakeDesktop::create();
    desktop->set_trusted(false);
    auto l = orvik_keys::start_listener(*desktop);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind(), orvik_keys::Error::Kind::accessibility_not_granted);
    // Trust is checked before a tap is tried, so a refusal leaves nothing to undo.
    EXPECT_EQ(desktop->taps_created(), 0);

    desktop->set_trusted(true);
    desktop->set_tap_failure("cannot open X display ':99'");
    l = orvik_keys::start_listener(*desktop);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().text(), "Failed to create event tap: cannot open X display ':99'");
}

TEST(KeyListener, KeepsDeliveringAfterTheDesktopDisabledTheTap) {
    auto desktop = FakeDesktop::create();
    auto listener = orvik_keys::start_listener(*desktop);
    ASSERT_TRUE(listener);
    // The listener has to get its tap working again by itself; the press and the release that
    // follow must both arrive.
    desktop->disable_taps_by_timeout();
    desktop->tap(0x00);
    EXPECT_EQ(drain(**listener).size(), 2u);
}

TEST(KeyListener, LostTapClosesTheChannelAndReleaseEndsTheThread) {
    auto desktop = FakeDesktop::create();
    {
        auto listener = orvik_keys::start_listener(*desktop);
        ASSERT_TRUE(listener);
        desktop->lose_taps();
        // Five seconds is just an upper bound: the lost tap must wake the waiting receiver with
        // disconnected.
        auto next = (*listener)->recv_timeout(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        EXPECT_EQ(next.status, orvik_keys::KeyListener::Recv::disconnected);
    }
    // Checked after the inner scope, because it is the release of the listener that ends its
    // thread and tap.
    EXPECT_EQ(desktop->live_taps(), 0);
    {
        auto listener = orvik_keys::start_listener(*desktop);
        ASSERT_TRUE(listener);
        // A healthy but idle listener reports timed_out, which callers can tell from the
        // disconnected of a lost tap.
        auto next = (*listener)->recv_timeout(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        EXPECT_EQ(next.status, orvik_keys::KeyListener::Recv::timed_out);
    }  // released while idle: joins at once
    EXPECT_EQ(desktop->live_taps(), 0);
}

}  // namespace
