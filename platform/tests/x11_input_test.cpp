// The X11 desktop, hot keys, key synthesiser and clipboard under a private Xvfb.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool, Status) would break its templates.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <iostream>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/utf8.h"
#include "platform/input/desktop.h"
#include "platform/input/hot_keys.h"
#include "platform/input/key_listener.h"
#include "platform/input/key_synth.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/testing/desktop_app.h"
#include "platform/testing/eventually.h"
#include "platform/testing/unruly_clipboard_owner.h"
#include "platform/workspace/workspace.h"
#include "platform/testing/x11_keys.h"
#include "platform/testing/x11_paste_target.h"
#include "platform/testing/xclip.h"
#include "platform/testing/xvfb.h"
#include "platform/testing/x11_selection_reply.h"
#include "../src/workspace/xcb_requests.h"

namespace kc = platform::input::key_code;
using orvik_keys::Key;
using orvik_keys::KeyEvent;
using orvik_keys::Modifiers;
using platform::input::KeyDirection;
using platform::input::NamedKey;
using platform::input::SynthKey;
using platform::testing::eventually;
using platform::testing::kEventBound;
using platform::testing::X11PasteTarget;
using namespace std::chrono_literals;

namespace {

class X11Input : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new platform::testing::Xvfb();
        if (!xvfb_->ok()) return;
        env_ = new platform::testing::ScopedEnv({{"DISPLAY", xvfb_->display()}});
        // A server whose last client leaves resets and refuses connections
        // for a moment: one client stays for the whole suite.
        keep_ = XOpenDisplay(nullptr);
    }
    static void TearDownTestSuite() {
        if (keep_) XCloseDisplay(keep_);
        keep_ = nullptr;
        delete env_;
        delete xvfb_;
        env_ = nullptr;
        xvfb_ = nullptr;
    }
    void SetUp() override {
        if (!xvfb_->ok()) GTEST_SKIP() << xvfb_->error();
    }

    static std::vector<KeyEvent> collect(orvik_keys::KeyListener& l, size_t n) {
        std::vector<KeyEvent> out;
        const auto deadline = std::chrono::steady_clock::now() + kEventBound;
        while (out.size() < n) {
            auto next = l.recv_timeout(deadline);
            if (next.status != orvik_keys::KeyListener::Recv::event) break;
            out.push_back(*next.event);
        }
        return out;
    }

    // The key code that gives a keysym now, by the server's map (0: none).
    static int code_of(KeySym sym) {
        int lo = 8, hi = 255, per = 0;
        XDisplayKeycodes(keep_, &lo, &hi);
        KeySym* syms = XGetKeyboardMapping(keep_, static_cast<KeyCode>(lo), hi - lo + 1, &per);
        int found = 0;
        for (int kc = lo; kc <= hi && !found; ++kc)
            for (int i = 0; i < per && !found; ++i)
                if (syms[(kc - lo) * per + i] == sym) found = kc;
        XFree(syms);
        return found;
    }

    static inline platform::testing::Xvfb* xvfb_ = nullptr;
    static inline platform::testing::ScopedEnv* env_ = nullptr;
    static inline Display* keep_ = nullptr;
};

TEST_F(X11Input, ListenerReportsSynthesisedKeysWithTheirModifiers) {
    auto desktop = platform::input::make_x11_desktop();
    ASSERT_TRUE(desktop->input_access_trusted());
    auto listener = orvik_keys::start_listener(*desktop);
    ASSERT_TRUE(listener) << listener.error().text();
    auto synth = platform::input::make_x11_key_synth();
    ASSERT_TRUE(synth) << synth.error();
    ASSERT_TRUE((*synth)->key(SynthKey::named(NamedKey::Control), KeyDirection::press));
    ASSERT_TRUE((*synth)->key(SynthKey::code(kc::kRightShift), KeyDirection::press));
    ASSERT_TRUE((*synth)->key(SynthKey::code(0x31), KeyDirection::click));
    ASSERT_TRUE((*synth)->key(SynthKey::code(kc::kRightShift), KeyDirection::release));
    ASSERT_TRUE((*synth)->key(SynthKey::named(NamedKey::Control), KeyDirection::release));
    const std::uint32_t both = Modifiers::kCtrlLeft | Modifiers::kShiftRight;
    const std::vector<KeyEvent> want = {
        {KeyEvent::Kind::modifier_change, Modifiers::kCtrlLeft, Modifiers{Modifiers::kCtrlLeft}, std::nullopt, true},
        {KeyEvent::Kind::modifier_change, Modifiers::kShiftRight, Modifiers{both}, std::nullopt, true},
        {KeyEvent::Kind::key, 0, Modifiers{both}, Key::Space, true},
        {KeyEvent::Kind::key, 0, Modifiers{both}, Key::Space, false},
        {KeyEvent::Kind::modifier_change, Modifiers::kShiftRight, Modifiers{Modifiers::kCtrlLeft}, std::nullopt,
         false},
        {KeyEvent::Kind::modifier_change, Modifiers::kCtrlLeft, Modifiers{0}, std::nullopt, false},
    };
    EXPECT_EQ(collect(**listener, want.size()), want);
    EXPECT_EQ(desktop->modifier_flags() & platform::input::flag::kPasteModifiers, 0u);
}

// A key pressed on the server's own keyboard device ("Xvfb keyboard"), as a
// user's keyboard presses it; true when the device was there.
bool press_on_user_keyboard(Display* d, KeySym key, bool down) {
    int n = 0;
    XDeviceInfo* list = XListInputDevices(d, &n);
    bool sent = false;
    for (int i = 0; i < n && !sent; ++i) {
        if (list[i].use != IsXExtensionKeyboard || std::string(list[i].name).find("XTEST") != std::string::npos) continue;
        if (XDevice* dev = XOpenDevice(d, list[i].id)) {
            sent = XTestFakeDeviceKeyEvent(d, dev, XKeysymToKeycode(d, key), down, nullptr, 0, CurrentTime);
            XCloseDevice(d, dev);
        }
    }
    if (list) XFreeDeviceList(list);
    XSync(d, False);
    return sent;
}

// A press and release of the dictation key while the program starts, after
// it began to hear the keys and before its key listener exists, reach the
// listener the session's desktop makes next, in order; once the keys are
// let go unheard, a later listener hears only what comes after it.
TEST_F(X11Input, KeysPressedBeforeTheListenerReachItOnceTheyAreHeard) {
    const KeyEvent press{KeyEvent::Kind::modifier_change, Modifiers::kCtrlRight, Modifiers{Modifiers::kCtrlRight},
                         std::nullopt, true};
    const KeyEvent release{KeyEvent::Kind::modifier_change, Modifiers::kCtrlRight, Modifiers{0}, std::nullopt, false};
    auto desktop = platform::input::system_desktop();
    struct Case {
        const char* name;
        bool let_go;  // stop_hearing_keys before the listener
    };
    for (const Case& c : {Case{"heard early", false}, Case{"let go", true}}) {
        SCOPED_TRACE(c.name);
        platform::input::start_hearing_keys();
        ASSERT_TRUE(platform::input::keys_heard_since());
        ASSERT_TRUE(press_on_user_keyboard(keep_, XK_Control_R, true));
        ASSERT_TRUE(press_on_user_keyboard(keep_, XK_Control_R, false));
        if (c.let_go) platform::input::stop_hearing_keys();
        auto listener = orvik_keys::start_listener(*desktop);
        ASSERT_TRUE(listener) << listener.error().text();
        EXPECT_FALSE(platform::input::keys_heard_since()) << "taken or let go";
        EXPECT_EQ((*listener)->heard_since().has_value(), !c.let_go);
        if (c.let_go) {
            EXPECT_NE((*listener)->recv_timeout(std::chrono::steady_clock::now() + 300ms).status,
                      orvik_keys::KeyListener::Recv::event)
                << "heard before it began";
            ASSERT_TRUE(press_on_user_keyboard(keep_, XK_Control_R, true));
            ASSERT_TRUE(press_on_user_keyboard(keep_, XK_Control_R, false));
        }
        EXPECT_EQ(collect(**listener, 2), (std::vector<KeyEvent>{press, release}));
    }
}

// The modifier state a paste waits on is the user's: a key the synthesiser
// holds is not in it, one the user's keyboard holds is, and a synthesiser
// made after a run that ended mid-chord releases what that run held down.
TEST_F(X11Input, ModifiersHeldAreTheUsersAndSyntheticOnesAreReleasedAtStart) {
    auto desktop = platform::input::make_x11_desktop();
    auto left_over = *platform::input::make_x11_key_synth();
    ASSERT_TRUE(left_over->key(SynthKey::named(NamedKey::Control), KeyDirection::press));
    ASSERT_TRUE(left_over->key(SynthKey::code(kc::kRightShift), KeyDirection::press));
    EXPECT_EQ(desktop->modifier_flags() & platform::input::flag::kPasteModifiers, 0u) << "synthetic keys held";

    ASSERT_TRUE(press_on_user_keyboard(keep_, XK_Alt_L, true)) << "no keyboard device of the server";
    EXPECT_EQ(desktop->modifier_flags() & platform::input::flag::kPasteModifiers, platform::input::flag::kOption);

    auto next = *platform::input::make_x11_key_synth();
    auto released = next->release_held();
    ASSERT_TRUE(released) << released.error();
    EXPECT_EQ(*released, 2);
    char keys[32] = {};
    XQueryKeymap(keep_, keys);
    auto down = [&](KeySym k) {
        const KeyCode c = XKeysymToKeycode(keep_, k);
        return (keys[c / 8] & (1 << (c % 8))) != 0;
    };
    EXPECT_FALSE(down(XK_Control_L));
    EXPECT_FALSE(down(XK_Shift_R));
    EXPECT_TRUE(down(XK_Alt_L)) << "the user's key is the user's";
    ASSERT_TRUE(press_on_user_keyboard(keep_, XK_Alt_L, false));
    EXPECT_EQ(desktop->modifier_flags() & platform::input::flag::kPasteModifiers, 0u);
    EXPECT_EQ(*next->release_held(), 0);
}

TEST_F(X11Input, BlockedKeyIsKeptFromTheFocusedWindowOnlyWhenItsSideMatches) {
    auto target = X11PasteTarget::start({});
    ASSERT_TRUE(target) << target.error();
    auto desktop = platform::input::make_x11_desktop();
    auto blocked = std::make_shared<orvik_keys::BlockedHotkeys>();
    blocked->replace({*orvik_keys::Hotkey::parse("shift_right+a")});
    auto listener = orvik_keys::start_listener(*desktop, blocked);
    ASSERT_TRUE(listener);
    auto synth = *platform::input::make_x11_key_synth();
    auto shifted_a = [&](std::uint16_t shift) {
        synth->key(SynthKey::code(shift), KeyDirection::press);
        synth->key(SynthKey::code(0x00), KeyDirection::click);
        synth->key(SynthKey::code(shift), KeyDirection::release);
    };
    // Typed fast, the presses share one server millisecond: a press kept
    // must not take the verdict of the passed one before it.
    constexpr int kPairs = 4;
    for (int i = 0; i < kPairs; ++i) {
        shifted_a(kc::kLeftShift);
        shifted_a(kc::kRightShift);
    }
    synth->key(SynthKey::character(U'b'), KeyDirection::click);
    EXPECT_TRUE((*target)->wait_for_text(std::string(kPairs, 'A') + "b", kEventBound)) << (*target)->text();
    // The listener heard all of them: shift, a down, a up, shift per press, and b.
    auto events = collect(**listener, 2 * kPairs * 4 + 2);
    int a_downs = 0;
    for (const auto& e : events) a_downs += e.key == Key::A && e.is_key_down;
    EXPECT_EQ(a_downs, 2 * kPairs);
}

TEST_F(X11Input, HotKeyReportsOnePressAndOneRelease) {
    auto hot = platform::input::make_x11_hot_keys();
    ASSERT_TRUE(hot) << hot.error();
    auto s = platform::input::parse_shortcut("ctrl+shift+space");
    ASSERT_TRUE(s);
    std::mutex mu;
    std::vector<platform::input::ShortcutState> states;
    ASSERT_TRUE((*hot)->register_shortcut(*s, [&](const platform::input::Shortcut&, platform::input::ShortcutState st) {
        std::lock_guard lk(mu);
        states.push_back(st);
    }));
    EXPECT_TRUE((*hot)->is_registered(*s));
    auto target = X11PasteTarget::start({});
    ASSERT_TRUE(target);
    auto synth = *platform::input::make_x11_key_synth();
    synth->key(SynthKey::named(NamedKey::Control), KeyDirection::press);
    synth->key(SynthKey::named(NamedKey::Shift), KeyDirection::press);
    synth->key(SynthKey::code(0x31), KeyDirection::click);
    synth->key(SynthKey::named(NamedKey::Shift), KeyDirection::release);
    synth->key(SynthKey::named(NamedKey::Control), KeyDirection::release);
    synth->key(SynthKey::character(U'x'), KeyDirection::click);
    ASSERT_TRUE((*target)->wait_for_text("x", kEventBound)) << (*target)->text();
    // The hot keys' thread reports on its own time; the release may come after the text.
    eventually([&] {
        std::lock_guard lk(mu);
        return states.size() >= 2;
    });
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(states, (std::vector{platform::input::ShortcutState::pressed,
                                        platform::input::ShortcutState::released}));
    }
    ASSERT_TRUE((*hot)->unregister_shortcut(*s));
    EXPECT_FALSE((*hot)->is_registered(*s));
}

TEST_F(X11Input, HotKeyHeldByAnotherClientIsRefused) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const KeyCode f5 = XKeysymToKeycode(other, XK_F5);
    XGrabKey(other, f5, ControlMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    auto hot = *platform::input::make_x11_hot_keys();
    auto s = *platform::input::parse_shortcut("Ctrl+F5");
    auto r = hot->register_shortcut(s, [](auto&&, auto) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, platform::input::HotKeyError::Kind::Held);
    EXPECT_EQ(r.error().text, "another X client already holds Ctrl+F5");
    EXPECT_FALSE(hot->is_registered(s));
    XCloseDisplay(other);
    EXPECT_TRUE(hot->register_shortcut(s, [](auto&&, auto) {}));
}

TEST_F(X11Input, SynthTypesCharactersTheLayoutLacks) {
    auto target = X11PasteTarget::start({});
    ASSERT_TRUE(target);
    auto synth = *platform::input::make_x11_key_synth();
    const std::u32string text = U"Hei, Åse! ø€\n";
    for (char32_t c : text) ASSERT_TRUE(synth->key(SynthKey::character(c), KeyDirection::click));
    EXPECT_TRUE((*target)->wait_for_text("Hei, Åse! ø€\n", kEventBound)) << (*target)->text();
    EXPECT_EQ((*target)->submits(), std::vector<std::string>{"enter"});
    auto v = synth->code_for_character(U'v');
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, kc::kV);
    EXPECT_FALSE(synth->code_for_character(U'€'));
}

// The keymap changes under the synthesiser between two texts (a layout
// set, a group switched, Caps Lock locked, another program's remap of a key
// code the synthesiser bound): each text lands whole, the characters the
// layout has and those it lacks alike, and what another program bound stays
// its own.
TEST_F(X11Input, SynthTypesEachTextWholeAfterEveryKeymapChange) {
    auto target = X11PasteTarget::start({});
    ASSERT_TRUE(target);
    auto synth = *platform::input::make_x11_key_synth();
    const std::u32string text = U"Hei æøå ÆØÅ «sitat» 1970, ß é ж Ж €!\n";
    const auto type = [&] {
        std::string want;
        for (char32_t c : text) platform::append_utf8(want, c);
        (*target)->clear();
        for (char32_t c : text) {
            auto r = synth->key(SynthKey::character(c), KeyDirection::click);
            if (!r) return "U+" + std::to_string(static_cast<unsigned>(c)) + ": " + r.error();
        }
        return (*target)->wait_for_text(want, kEventBound) ? std::string("whole") : (*target)->text();
    };
    struct Row {
        platform::testing::Layout layout;
        bool caps_lock = false;
        bool remapped = false;  // another program binds the code that gave «
    };
    const Row rows[] = {
        {{"us"}},        {{"no"}},          {{"de"}},       {{"fr"}},          {{"us", "dvorak"}},
        {{"ru,us"}},     {{"ru,us", "", 1}}, {{"no"}, true}, {{"no"}, false, true},
    };
    std::string table;
    bool all = true;
    for (const auto& row : rows) {
        std::string name = row.layout.name();
        if (auto why = platform::testing::set_layout(xvfb_->display(), row.layout)) FAIL() << *why;
        if (row.caps_lock) {
            name += ", Caps Lock";
            XkbLockModifiers(keep_, XkbUseCoreKbd, LockMask, LockMask);
            XSync(keep_, False);
        }
        int theirs = 0;
        if (row.remapped) {
            name += ", « remapped by another program";
            EXPECT_EQ(type(), "whole") << "before the remap";
            theirs = code_of(XK_guillemotleft);
            ASSERT_NE(theirs, 0);
            KeySym q[2] = {XK_Greek_alpha, XK_Greek_ALPHA};
            XChangeKeyboardMapping(keep_, theirs, 2, q, 1);
            XSync(keep_, False);
        }
        const std::string got = type();
        all &= got == "whole";
        table += "\n  " + name + ": " + got;
        if (row.caps_lock) {
            XkbLockModifiers(keep_, XkbUseCoreKbd, LockMask, 0);
            XSync(keep_, False);
        }
        if (theirs) {
            synth.reset();
            EXPECT_EQ(code_of(XK_Greek_alpha), theirs) << "the other program's binding was undone";
            synth = *platform::input::make_x11_key_synth();
        }
    }
    EXPECT_TRUE(all) << table;
    std::cout << "typed under each layout:" << table << "\n";
    ASSERT_FALSE(platform::testing::set_layout(xvfb_->display(), {"us"}));
}

// A client that reads its keymap lazily, as Xlib does (Tk, xterm, Motif),
// fetches the keys a change names when it next looks a key up, and drops
// a change whose notice reaches it during that fetch. Every character the
// synthesiser binds still gives its key code to such a client, here one
// that fetches the last binding just as the next one is made.
TEST_F(X11Input, ALazyXlibClientFetchingOneBindingAsTheNextIsMadeSeesBoth) {
    Display* lazy = XOpenDisplay(nullptr);
    ASSERT_NE(lazy, nullptr);
    (void)XkbKeycodeToKeysym(lazy, 38, 0, 0);  // its keymap read
    auto synth = *platform::input::make_x11_key_synth();
    const std::u32string text = U"øæåðþœ€";
    std::vector<std::pair<KeySym, int>> bound;
    for (const char32_t c : text) {
        ASSERT_TRUE(synth->key(SynthKey::character(c), KeyDirection::click));
        // The last binding's keys fetched while this one's notice waits unread.
        if (!bound.empty()) (void)XkbKeycodeToKeysym(lazy, static_cast<KeyCode>(bound.back().second), 0, 0);
        // This one's notice read, its keys not fetched yet.
        XSync(lazy, False);
        const KeySym sym = c <= 0xFF ? static_cast<KeySym>(c) : static_cast<KeySym>(0x01000000u | c);
        bound.emplace_back(sym, code_of(sym));
        ASSERT_NE(bound.back().second, 0) << "U+" << std::hex << static_cast<unsigned>(c);
    }
    std::string lost;
    for (const auto& [sym, code] : bound)
        if (XkbKeycodeToKeysym(lazy, static_cast<KeyCode>(code), 0, 0) != sym)
            lost += std::string(lost.empty() ? "" : ", ") + XKeysymToString(sym) + " on " + std::to_string(code);
    EXPECT_EQ(lost, "") << "the client's keymap lacks these bindings";
    XCloseDisplay(lazy);
}

// A window that names no process (Tk sets no _NET_WM_PID) is the process's
// of the client that made it: the X server names it.
TEST_F(X11Input, TheFrontmostApplicationOfAWindowWithoutItsPidIsItsClientsProcess) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
    XMapWindow(d, w);
    XSync(d, False);
    ASSERT_TRUE(eventually([&] {
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        XSync(d, False);
        Window f = 0;
        int revert = 0;
        XGetInputFocus(d, &f, &revert);
        return f == w;
    }));
    const auto front = platform::workspace::system_workspace()->frontmost_application();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->pid, ::getpid());
    XCloseDisplay(d);
}

// The focused window's and application's readers name their properties by
// atoms: a name the server did not answer within the bound (another client
// holds the server, as on a busy machine it is slow) is asked again at the
// next call instead of staying unknown for the process's life, and one
// answered is kept and needs the server no more.
TEST_F(X11Input, AnAtomTheServerDidNotAnswerInTimeIsAskedAgainAndAnAnsweredOneKept) {
    platform::workspace::xcb::Requests x;
    ASSERT_TRUE(x.connect());
    const xcb_atom_t known = x.atom("_NET_ACTIVE_WINDOW");
    ASSERT_NE(known, 0u);
    XGrabServer(keep_);
    XSync(keep_, False);
    EXPECT_EQ(x.atom("_NET_ACTIVE_WINDOW", 50ms), known);
    EXPECT_EQ(x.atom("VOKRA_TEST_LATE_NAME", 50ms), 0u);
    XUngrabServer(keep_);
    XSync(keep_, False);
    EXPECT_EQ(x.atom("VOKRA_TEST_LATE_NAME"), XInternAtom(keep_, "VOKRA_TEST_LATE_NAME", False));
}

// A connection that could not be made (no server there yet, or one refusing
// for a moment) or that broke is made again at a later call, once the last
// try is the retry time old, with its names asked anew.
TEST_F(X11Input, AConnectionThatFailedOrBrokeIsMadeAgainAfterTheRetryTime) {
    platform::workspace::xcb::Requests soon(0ms), later(1h);
    {
        platform::testing::ScopedEnv nowhere({{"DISPLAY", std::string(":65001")}});
        EXPECT_FALSE(soon.connect());
        EXPECT_FALSE(later.connect());
    }
    EXPECT_FALSE(later.connect());
    ASSERT_TRUE(soon.connect());
    const xcb_atom_t active = soon.atom("_NET_ACTIVE_WINDOW");
    ASSERT_NE(active, 0u);
    ::shutdown(xcb_get_file_descriptor(soon.connection()), SHUT_RDWR);
    EXPECT_EQ(soon.atom("VOKRA_TEST_AFTER_THE_BREAK", 50ms), 0u);
    ASSERT_TRUE(soon.connect());
    EXPECT_EQ(soon.atom("_NET_ACTIVE_WINDOW"), active);
    EXPECT_EQ(soon.atom("VOKRA_TEST_AFTER_THE_BREAK"), XInternAtom(keep_, "VOKRA_TEST_AFTER_THE_BREAK", False));
}

class CountingProvider : public platform::pasteboard::LazyProvider {
public:
    std::string provide(const std::string& type) override {
        if (type == platform::pasteboard::kTextType) {
            ++reads;
            return "lazy text";
        }
        return "";
    }
    void owner_lost() override { lost = true; }
    std::atomic<int> reads{0};
    std::atomic<bool> lost{false};
};

// Another program that types through XTest (an on-screen keyboard, a
// remote-desktop tool) holds keys the paste waits for; what this process's
// synthesiser holds is not waited for, though it is on the same synthetic
// keyboard.
TEST_F(X11Input, KeysAnotherClientHoldsThroughXTestAreHeldAndOursAreNot) {
    auto desktop = platform::input::make_x11_desktop();
    auto synth = *platform::input::make_x11_key_synth();
    auto held = [&] { return desktop->modifier_flags() & platform::input::flag::kPasteModifiers; };
    auto other = [&](KeySym key, bool down) {
        ASSERT_TRUE(XTestFakeKeyEvent(keep_, XKeysymToKeycode(keep_, key), down, CurrentTime));
        XSync(keep_, False);
    };
    ASSERT_TRUE(synth->key(SynthKey::named(NamedKey::Control), KeyDirection::press));
    EXPECT_EQ(held(), 0u) << "the program's own chord";
    other(XK_Shift_R, true);
    EXPECT_EQ(held(), platform::input::flag::kShift);
    other(XK_Alt_L, true);
    EXPECT_EQ(held(), platform::input::flag::kShift | platform::input::flag::kOption);
    ASSERT_TRUE(synth->key(SynthKey::named(NamedKey::Control), KeyDirection::release));
    ASSERT_TRUE(synth->key(SynthKey::code(0x31), KeyDirection::click));
    EXPECT_EQ(held(), platform::input::flag::kShift | platform::input::flag::kOption);
    other(XK_Shift_R, false);
    other(XK_Alt_L, false);
    EXPECT_EQ(held(), 0u);
}

TEST_F(X11Input, ClipboardServesTextMarkersAndLazyReads) {
    namespace pb = platform::pasteboard;
    auto board = pb::make_x11_pasteboard();
    ASSERT_TRUE(board) << board.error();
    ASSERT_TRUE((*board)->write({{{pb::kTextType, "Hallo på deg"},
                                  {pb::kTransientType, ""},
                                  {pb::kConcealedType, ""},
                                  {pb::kAutoGeneratedType, ""}}}));
    EXPECT_EQ(platform::testing::xclip_out(), "Hallo på deg");
    const std::string targets = platform::testing::xclip_out("TARGETS");
    for (auto* t : {"UTF8_STRING", "org.nspasteboard.TransientType", "org.nspasteboard.ConcealedType",
                    "org.nspasteboard.AutoGeneratedType", "x-kde-passwordManagerHint"})
        EXPECT_NE(targets.find(t), std::string::npos) << t;
    EXPECT_EQ(platform::testing::xclip_out("x-kde-passwordManagerHint"), "secret");

    auto provider = std::make_shared<CountingProvider>();
    const long before = (*board)->change_count();
    auto count = (*board)->declare_lazy({pb::kTextType, pb::kTransientType}, provider);
    ASSERT_TRUE(count);
    EXPECT_GT(*count, before);
    EXPECT_EQ(platform::testing::xclip_out(), "lazy text");
    EXPECT_EQ(platform::testing::xclip_out("org.nspasteboard.TransientType"), "");
    EXPECT_EQ(platform::testing::xclip_out(), "lazy text");
    EXPECT_EQ(provider->reads.load(), 2);
    EXPECT_EQ((*board)->change_count(), *count);

    {
        platform::testing::XclipOwner other("from the user");
        EXPECT_TRUE(eventually([&] { return provider->lost.load(); }));
        EXPECT_GT((*board)->change_count(), *count);
        auto types = (*board)->item_types();
        ASSERT_EQ(types.size(), 1u);
        EXPECT_NE(std::find(types[0].begin(), types[0].end(), "UTF8_STRING"), types[0].end());
        EXPECT_EQ((*board)->data(0, "UTF8_STRING"), "from the user");
        EXPECT_EQ((*board)->data(0, pb::kTextType), "from the user");
    }
    ASSERT_TRUE((*board)->clear());
    EXPECT_TRUE((*board)->item_types().empty());
}

// The CLIPBOARD's text read on an X connection of this process's own.
std::string read_clipboard_on_a_connection_of_its_own() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return {};
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False),
               prop = XInternAtom(d, "VOKRA_TEST_READ", False);
    XConvertSelection(d, clipboard, utf8, prop, w, CurrentTime);
    XFlush(d);
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        if (!XPending(d)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        XEvent e;
        XNextEvent(d, &e);
        if (e.type != SelectionNotify) continue;
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (e.xselection.property != None &&
            XGetWindowProperty(d, w, prop, 0, 1 << 16, True, AnyPropertyType, &type, &format, &n, &after, &data) ==
                Success &&
            data) {
            out.assign(reinterpret_cast<char*>(data), n);
            XFree(data);
        }
        break;
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    return out;
}

// Notes the reader each read names.
class ReaderProvider : public platform::pasteboard::LazyProvider {
public:
    std::string provide(const std::string& type) override { return provide(type, {}); }
    std::string provide(const std::string& type, const platform::pasteboard::Reader& reader) override {
        if (type != platform::pasteboard::kTextType) return "";
        std::lock_guard lk(mu);
        readers.push_back(reader);
        return "lazy text";
    }
    void owner_lost() override {}
    std::vector<platform::pasteboard::Reader> seen() {
        std::lock_guard lk(mu);
        return readers;
    }
    std::mutex mu;
    std::vector<platform::pasteboard::Reader> readers;
};

// A read names the client and the process behind its requestor as the
// desktop names the focus's: the focused window's own read is the focus's
// client, and its process (this one) is the focus's; another program's read
// (xclip) is neither; a read on another connection of the focus's process
// (as alacritty reads) is another client of the same process.
TEST_F(X11Input, AReadNamesItsClientAndProcessAsTheFocusNamesThem) {
    namespace pb = platform::pasteboard;
    auto desktop = platform::input::make_x11_desktop();
    auto board = *pb::make_x11_pasteboard();
    auto target = X11PasteTarget::start({});
    ASSERT_TRUE(target) << target.error();
    ASSERT_TRUE(eventually([&] { return desktop->focused_window() == (*target)->window(); }));
    const auto focus = desktop->focused_app().clients;
    ASSERT_EQ(focus.size(), 1u);
    auto provider = std::make_shared<ReaderProvider>();
    ASSERT_TRUE(board->declare_lazy({pb::kTextType}, provider));
    EXPECT_EQ(platform::testing::xclip_out(), "lazy text");
    auto synth = *platform::input::make_x11_key_synth();
    ASSERT_TRUE(synth->key(SynthKey::named(NamedKey::Control), KeyDirection::press));
    ASSERT_TRUE(synth->key(SynthKey::code(kc::kV), KeyDirection::click));
    ASSERT_TRUE(synth->key(SynthKey::named(NamedKey::Control), KeyDirection::release));
    ASSERT_TRUE((*target)->wait_for_text("lazy text", kEventBound));
    // A second connection of this process reads too.
    EXPECT_EQ(read_clipboard_on_a_connection_of_its_own(), "lazy text");
    const auto readers = provider->seen();
    ASSERT_EQ(readers.size(), 3u);
    for (const auto& r : readers) ASSERT_TRUE(r.client && r.pids_known && r.pids.size() == 1);
    const auto pids = desktop->focused_app().pids;
    const auto own = static_cast<std::int32_t>(::getpid());
    EXPECT_NE(std::find(pids.begin(), pids.end(), own), pids.end()) << testing::PrintToString(pids);
    EXPECT_NE(*readers[0].client, focus[0]) << "xclip is not the focus";
    EXPECT_NE(readers[0].pids[0], own);
    EXPECT_EQ(*readers[1].client, focus[0]);
    EXPECT_EQ(readers[1].pids[0], own);
    EXPECT_NE(*readers[2].client, focus[0]);
    EXPECT_EQ(readers[2].pids[0], own);
    // The root window as the focus passes keys to the window under the pointer: no client is named.
    XSetInputFocus(keep_, DefaultRootWindow(keep_), RevertToNone, CurrentTime);
    XSync(keep_, False);
    EXPECT_TRUE(desktop->focused_app().clients.empty());
}

TEST_F(X11Input, ClipboardMovesLargeTextInSteps) {
    namespace pb = platform::pasteboard;
    auto board = *pb::make_x11_pasteboard();
    std::string big(3 * 1024 * 1024 + 17, 'x');
    for (size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + (i / 1000) % 26);
    ASSERT_TRUE(board->write({{{pb::kTextType, big}}}));
    EXPECT_EQ(platform::testing::xclip_out(), big);
    platform::testing::XclipOwner other(big);
    EXPECT_EQ(board->data(0, "UTF8_STRING"), big);
}

}  // namespace

namespace {

namespace pb = platform::pasteboard;
using platform::testing::Unruly;
using platform::testing::UnrulyClipboardOwner;

long ms_since(std::chrono::steady_clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

}  // namespace

// A read within a bound ends by its deadline however the owner sends (not at
// all, a byte at a time), or at once when it offers more than the cap; the
// list of types is bounded too (an owner that answers nothing).
TEST_F(X11Input, ABoundedReadEndsByItsDeadlineOrAtTheCap) {
    // An owner that sends more than the cap is read to the cap, however
    // slowly its chunks come through on a busy machine: its deadline is one
    // no read reaches. The others never finish, and their reads end by a
    // short deadline, well before the longest any read may take.
    struct Case {
        Unruly how;
        bool types;  // the list of types is what fails
        pb::ReadFault fault;
        std::chrono::milliseconds deadline{300};
    };
    const Case cases[] = {{Unruly::stalls, false, pb::ReadFault::late},
                          {Unruly::trickles, false, pb::ReadFault::late},
                          {Unruly::huge, false, pb::ReadFault::too_large, std::chrono::seconds(60)},
                          {Unruly::silent, true, pb::ReadFault::late}};
    auto board = *pb::make_x11_pasteboard();
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::testing::name_of(c.how));
        auto owner = UnrulyClipboardOwner::start(c.how, UnrulyClipboardOwner::Server::x11, "brukerens egen tekst");
        ASSERT_TRUE(owner) << owner.error();
        platform::testing::ServedClipboardOwner served(std::move(*owner));
        const auto start = std::chrono::steady_clock::now();
        const pb::ReadBound bound{start + c.deadline, 1024u * 1024};
        auto types = board->types_within(bound);
        if (c.types) {
            EXPECT_EQ(types, std::unexpected(c.fault));
        } else {
            ASSERT_TRUE(types);
            ASSERT_EQ(types->size(), 1u);
            EXPECT_NE(std::find((*types)[0].begin(), (*types)[0].end(), "UTF8_STRING"), (*types)[0].end());
            EXPECT_EQ(board->read_within(0, "UTF8_STRING", bound), std::unexpected(c.fault));
        }
        if (c.fault == pb::ReadFault::late) {
            EXPECT_LT(ms_since(start), 1000);
        }
    }
}

// A read given up is never answered by what its owner sends late: the next
// read takes its own answer, not the earlier one's.
TEST_F(X11Input, AnAnswerGivenUpIsNeverTakenForTheNextRead) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    XSync(d, False);
    // Holds the first request until the second comes, then answers both in
    // turn, each with its number: the second once the first answer was taken
    // (its property deleted), or 300 ms later.
    std::atomic<bool> stop{false};
    std::thread owner([&] {
        std::vector<XSelectionRequestEvent> held;
        const auto answer = [&](const XSelectionRequestEvent& q, const std::string& text) {
            XSelectInput(d, q.requestor, PropertyChangeMask);
            XChangeProperty(d, q.requestor, q.property, utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
            XSelectionEvent a = platform::testing::selection_reply(q);
            a.property = q.property;
            XSendEvent(d, q.requestor, False, 0, reinterpret_cast<XEvent*>(&a));
            XFlush(d);
        };
        while (!stop) {
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == SelectionRequest && e.xselectionrequest.target == utf8) held.push_back(e.xselectionrequest);
            }
            if (held.size() == 2) {
                answer(held[0], "answer 1");
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
                for (bool taken = false; !taken && std::chrono::steady_clock::now() < until;) {
                    XEvent e;
                    if (XCheckTypedWindowEvent(d, held[0].requestor, PropertyNotify, &e))
                        taken = e.xproperty.atom == held[0].property && e.xproperty.state == PropertyDelete;
                    else
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                answer(held[1], "answer 2");
                held.clear();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto board = *pb::make_x11_pasteboard();
    const auto now = [] { return std::chrono::steady_clock::now(); };
    EXPECT_EQ(board->read_within(0, pb::kTextType, {now() + std::chrono::milliseconds(200)}),
              std::unexpected(pb::ReadFault::late));
    EXPECT_EQ(board->read_within(0, pb::kTextType, {now() + std::chrono::seconds(5)}), std::string("answer 2"));
    stop = true;
    owner.join();
    XCloseDisplay(d);
}
