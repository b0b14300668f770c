// Secure input on the scripted desktop (it plays the system's secure-entry
// mode and its two programs): the holder lookup, the monitor's spells on
// simulated time, the shadow bindings and their lists, and the keyboard
// diagnostic.
#include <gtest/gtest.h>

#include "shortcut/input_init.h"
#include "input_rig.h"
#include "platform/testing/log_capture.h"
#include "secure_input/secure_input.h"
#include "shortcut/orvik_keys.h"

namespace si = secure_input::imp;
namespace kc = platform::input::key_code;
using input_test::Rig;

namespace {

// Each case feeds a registry dump and a process command line to a new rig, so no script carries
// over. A holder needs a pid from the dump. The name comes from the command for that pid, cut to
// its last path component and trimmed, so "/Applications/Terminal.app/Contents/MacOS/Terminal\n"
// gives "Terminal".
TEST(SecureInput, HolderLookup) {
    struct Case {
        std::optional<std::string> dump;
        std::optional<std::string> ps;  // for pid 4711
        std::optional<si::Holder> holder;
    };
    const std::string line = "    | |   \"kCGSSessionSecureInputPID\"=4711\n";
    // The first quoted key decides: when no digits follow it, a good line further down is not
    // tried. 99999999999 does not fit a 32-bit pid and gives no holder. A pid whose command is
    // empty or unavailable still gives a holder, under a placeholder name. Bytes that are not
    // valid UTF-8 before the key do no harm.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},  // the program cannot run
        {"+-o Root\n    | |   \"kCGSSessionOnConsoleKey\"=Yes\n", std::nullopt, std::nullopt},
        {"x\n" + line, "/Applications/Terminal.app/Contents/MacOS/Terminal\n", si::Holder{"Terminal", 4711}},
        {"x\r\n    \"kCGSSessionSecureInputPID\"=4711\r\n", "  loginwindow  \n", si::Holder{"loginwindow", 4711}},
        {line, "", si::Holder{"(process no longer running)", 4711}},
        {line, std::nullopt, si::Holder{"(process no longer running)", 4711}},
        {"    kCGSSessionSecureInputPID=4711\n", "Terminal", std::nullopt},  // not quoted
        {"\"kCGSSessionSecureInputPID\"=\n" + line, "Terminal", std::nullopt},  // the first one has no digits
        {"\"kCGSSessionSecureInputPID\"=99999999999\n", "Terminal", std::nullopt},
        {std::string("\xFF\xFE") + line, "Terminal", si::Holder{"Terminal", 4711}},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.desktop->secure_input()->set_registry_dump(c.dump);
        rig.desktop->secure_input()->set_process_command(4711, c.ps);
        EXPECT_EQ(si::find_secure_input_holder(rig.app), c.holder) << (c.dump ? *c.dump : "(none)");
    }
}

// A rig whose shortcuts are set up on the key listener, with the monitor
// polled by hand one simulated second at a time.
struct SecureRig : Rig {
    SecureRig(std::map<std::string, std::string> bindings,
              settings::KeyboardImplementation impl = settings::KeyboardImplementation::OrvikKeys)
        : Rig(true) {
        manage_neighbours();
        // The settings have to be in place before the shortcuts are initialized from them.
        // Bindings are assigned by id, so entries already in the settings under other ids stay.
        change_settings([&](settings::AppSettings& s) {
            s.keyboard_implementation = impl;
            for (const auto& [id, text] : bindings) s.bindings[id] = {id, id, "", text, text};
        });
        commands::initialize_shortcuts(app);
        events.clear();  // the set-up's own reconcile published
    }
    // The state is set first, then each step moves the clock before it polls. The monitor can only
    // time from a poll that saw the state, so n polls cover n - 1 seconds: seconds(2, true)
    // amounts to a spell of 1 s.
    void seconds(int n, bool on) {
        desktop->secure_input()->set_enabled(on);
        for (int i = 0; i < n; ++i) {
            manual->advance(std::chrono::seconds(1));
            si::monitor_poll(app);
        }
    }
    si::SecureInputStatus status() { return si::current_status(app); }
    // Asks the hot key registry, which is separate from the key listener: a binding the listener
    // serves is not hot until a shadow exists. The parse result is dereferenced unchecked, so the
    // text must be a valid shortcut.
    bool hot(const std::string& text) {
        return app.hot_keys->is_registered(*platform::input::parse_shortcut(text));
    }
};

// Two polls with secure input on stay below the 3 s limit, so no event goes out until the poll
// that sees it off. That one event has sustained false, while the log still records both the start
// and the end.
TEST(SecureInput, AShortSpellPublishesOnlyWhenItEnds) {
    SecureRig rig({});
    platform::testing::LogCapture logs;
    rig.seconds(2, true);
    EXPECT_TRUE(rig.events.payloads("secure-input-changed").empty());
    rig.seconds(1, false);
    EXPECT_EQ(logs.count("SecureInput ENABLED (no visible holder)"), 1);
    EXPECT_EQ(logs.count("SecureInput DISABLED"), 1);
    ASSERT_EQ(rig.events.payloads("secure-input-changed").size(), 1u);
    EXPECT_FALSE(rig.events.payloads("secure-input-changed")[0]["sustained"]);
    // Further polls in the off state must not publish again.
    rig.seconds(2, false);
    EXPECT_EQ(rig.events.payloads("secure-input-changed").size(), 1u);
}

TEST(SecureInput, ShadowsWhileItLasts) {
    // One binding for each outcome: an exact shadow, a side-specific modifier that has to be
    // widened, a lone modifier, an fn combination, a mouse button, text that does not parse, and
    // an action whose feature is off.
    SecureRig rig({{"transcribe", "ctrl+space"},
                   {"test", "option_right+a"},
                   {"fn_alone", "fn"},
                   {"fn_key", "fn+a"},
                   {"mouse", "cmd+mousex1"},
                   {"broken", "ctrl+nosuch"},
                   {"transcribe_with_post_process", "ctrl+alt+p"}});
    rig.desktop->secure_input()->set_registry_dump("\"kCGSSessionSecureInputPID\"=42\n");
    rig.desktop->secure_input()->set_process_command(42, "/usr/bin/sudo");
    platform::testing::LogCapture logs;
    rig.seconds(3, true);  // seen on at the first poll, 2 s since
    EXPECT_FALSE(rig.hot("ctrl+space"));
    // The fourth poll comes 3 s after the first one that saw secure input on, which reaches the
    // limit and activates the fallback.
    rig.seconds(1, true);
    EXPECT_TRUE(logs.has("SecureInput ENABLED (held by pid 42 'sudo')"));
    EXPECT_TRUE(logs.has("SecureInput held for 3s — keyed shortcuts are blocked; activating fallback"));
    auto st = rig.status();
    EXPECT_TRUE(st.sustained);
    EXPECT_TRUE(st.fallback_active);
    EXPECT_EQ(st.culprit_pid, 42);
    EXPECT_EQ(st.culprit_name, "sudo");
    // The lists are compared as whole vectors, so their order counts too. The immune bindings and
    // the switched-off action appear in none of them.
    EXPECT_EQ(st.covered_bindings, std::vector<std::string>{"transcribe"});
    EXPECT_EQ(st.degraded_bindings, std::vector<std::string>{"test"});
    EXPECT_EQ(st.uncovered_bindings, (std::vector<std::string>{"broken", "fn_key"}));
    EXPECT_TRUE(rig.hot("ctrl+space"));
    // option_right+a has no one-sided form here, so its shadow is option+a and either Option key
    // sets it off. That is why "test" counts as degraded and not as covered.
    EXPECT_TRUE(rig.hot("alt+a"));
    EXPECT_FALSE(rig.hot("ctrl+alt+p"));  // post-processing is off
    EXPECT_TRUE(logs.has("SecureInput fallback: 'test' registered via Carbon as 'option+a' (widened to either side)"));
    EXPECT_TRUE(logs.has("SecureInput fallback: 'fn_key' ('fn+a') cannot be expressed via Carbon"));
    EXPECT_TRUE(logs.has("SecureInput fallback: 'fn_alone' ('fn') is modifier-only — immune, no shadow needed"));
    EXPECT_TRUE(logs.has("SecureInput fallback: 'mouse' ('cmd+mousex1') is mouse-based — immune, no shadow needed"));
    EXPECT_TRUE(logs.has("SecureInput fallback: 'broken' has unparseable binding 'ctrl+nosuch', skipping"));
    // The counts add up to 1 + 1 + 2 + 2 = 6 of the seven bindings given; the post-processing one
    // is left out altogether.
    EXPECT_TRUE(logs.has("SecureInput fallback active: 1 covered, 1 degraded, 2 uncovered, 2 immune (user impact: true)"));

    // A shadow fires like the binding.
    rig.desktop->secure_input()->set_enabled(true);
    rig.desktop->press(kc::kLeftControl);
    rig.desktop->tap(0x31);
    rig.desktop->release(kc::kLeftControl);
    // One tap is a press and a release, hence two entries. The count is exact, so a binding that
    // fired through both its shadow and the listener would fail here.
    EXPECT_EQ(rig.coordinator->keys().size(), 2u);

    // "cancel" joins while a recording runs and leaves after.
    si::set_recording_active(rig.app, true);
    // The shadows are checked after the main queue is pumped, so that work handed to the main
    // thread has been done.
    rig.main.pump();
    EXPECT_TRUE(rig.hot("escape"));
    si::set_recording_active(rig.app, false);
    rig.main.pump();
    EXPECT_FALSE(rig.hot("escape"));

    // Without this, log lines from the earlier changes could satisfy or break the checks below.
    // With nothing changed, a reconcile has to keep the existing registrations and not remove and
    // re-add them.
    logs.clear();
    si::reconcile_sync(rig.app);
    EXPECT_TRUE(logs.has("SecureInput fallback: 'transcribe' still registered via Carbon as 'ctrl+space', left untouched"));
    EXPECT_FALSE(logs.has("removing"));

    rig.seconds(1, false);
    st = rig.status();
    EXPECT_FALSE(st.sustained);
    EXPECT_FALSE(st.fallback_active);
    EXPECT_TRUE(st.covered_bindings.empty() && st.degraded_bindings.empty() && st.uncovered_bindings.empty());
    EXPECT_FALSE(rig.hot("ctrl+space"));
    EXPECT_FALSE(rig.hot("alt+a"));
    // The two removed are ctrl+space and alt+a; the one for escape went when the recording ended.
    EXPECT_TRUE(logs.has("SecureInput fallback reconciling: removing 2 Carbon shadow(s), keeping 0"));
}

// The monitor still reports a sustained spell under this implementation, but no binding gets a
// shadow and the lists stay empty.
TEST(SecureInput, NoShadowsWithTheGlobalService) {
    SecureRig rig({{"transcribe", "ctrl+space"}}, settings::KeyboardImplementation::ShellShortcuts);
    rig.seconds(4, true);
    auto st = rig.status();
    EXPECT_TRUE(st.sustained);
    EXPECT_FALSE(st.fallback_active);
    EXPECT_TRUE(st.covered_bindings.empty());
    auto j = st.json();
    // Comparing the whole text fixes the field names and their order, and that an unknown holder
    // is written as null, not left out.
    EXPECT_EQ(j.dump(), R"({"enabled":true,"sustained":true,"culprit_pid":null,"culprit_name":null,"fallback_active":false,"covered_bindings":[],"degraded_bindings":[],"uncovered_bindings":[],"recorder_blocked":false})");
}

TEST(SecureInput, ARefusedRecordingIsShownUntilSecureInputEnds) {
    SecureRig rig({});
    rig.desktop->secure_input()->set_enabled(true);
    // The second call finds the flag already set and must not publish again.
    si::note_recording_blocked(rig.app);
    si::note_recording_blocked(rig.app);
    EXPECT_EQ(rig.events.payloads("secure-input-changed").size(), 1u);
    EXPECT_TRUE(rig.status().recorder_blocked);
    // No poll ran while secure input was on, yet the first poll that sees it off clears the flag
    // and publishes the second event.
    rig.seconds(1, false);
    EXPECT_FALSE(rig.status().recorder_blocked);
    EXPECT_EQ(rig.events.payloads("secure-input-changed").size(), 2u);
}

TEST(SecureInput, MonitorStartsOnce) {
    Rig rig(true);
    platform::testing::LogCapture logs;
    si::start_monitor(rig.app);
    si::start_monitor(rig.app);
    // The log line may come from another thread, so the test waits for it, for at most 2000 sleeps
    // of 1 ms, before it counts.
    for (int i = 0; i < 2000 && !logs.has("secure-input monitor started"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(logs.count("secure-input monitor started"), 1);
}

// No value means 10 s, and others are held to 3 through 30. 4000000000 does not fit a signed
// 32-bit integer; treated as negative it would end up at 3 instead of 30.
TEST(KeyboardDiagnostic, DurationIsClamped) {
    const std::pair<std::optional<std::uint32_t>, std::uint32_t> cases[] = {
        {std::nullopt, 10}, {0, 3}, {1, 3}, {2, 3}, {3, 3}, {12, 12}, {30, 30}, {31, 30}, {4000000000u, 30}};
    for (const auto& [in, out] : cases) EXPECT_EQ(si::diagnostic_seconds(in), out);
}

TEST(KeyboardDiagnostic, CountsByKindOnly) {
    struct Case {
        bool secure_from_start;
        bool secure_at_end;
        std::uint32_t key_down, key_up, flags, mouse;
    };
    // The key tap gives one down and one up, the shift tap two flag changes, and the mouse press
    // and release two mouse events. Secure input hides only the first kind. In the last case it
    // comes on after the input, so the counts stay full while the report still names a holder.
    const Case cases[] = {
        {false, false, 1, 1, 2, 2},
        {true, true, 0, 0, 2, 2},
        {false, true, 1, 1, 2, 2},
    };
    for (const auto& c : cases) {
        Rig rig(true);
        rig.desktop->secure_input()->set_registry_dump("\"kCGSSessionSecureInputPID\"=7\n");
        rig.desktop->secure_input()->set_process_command(7, "Terminal");
        rig.desktop->secure_input()->set_enabled(c.secure_from_start);
        std::expected<si::KeyboardDiagnosticReport, std::string> report;
        // The count blocks until its time has passed on the simulated clock, so it needs its own
        // thread while this one supplies input and moves the clock.
        std::thread counting([&] { report = si::count_keyboard_events(rig.app, 3); });
        while (rig.desktop->live_taps() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Input starts only once a tap is live; anything sent earlier would go uncounted.
        rig.desktop->tap(0x00);
        rig.desktop->tap(kc::kLeftShift);
        rig.desktop->mouse(2, true);
        rig.desktop->mouse(2, false);
        // Set before the clock moves, because the report takes the secure input state and the
        // holder at the end of the count.
        rig.desktop->secure_input()->set_enabled(c.secure_at_end);
        // A vanished tap shows that the count is over. Three seconds take at least six steps of
        // 500 ms, and the short sleep lets the counting thread keep up.
        while (rig.desktop->live_taps() > 0) {
            rig.manual->advance(std::chrono::milliseconds(500));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The report is written by the other thread and may be read only after the join.
        counting.join();
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->key_down, c.key_down);
        EXPECT_EQ(report->key_up, c.key_up);
        EXPECT_EQ(report->flags_changed, c.flags);
        EXPECT_EQ(report->mouse, c.mouse);
        EXPECT_EQ(report->secure_input_enabled, c.secure_at_end);
        EXPECT_EQ(report->culprit_name, c.secure_at_end ? std::optional<std::string>("Terminal") : std::nullopt);
        // A lower bound only, since the clock moves in steps and can pass the deadline before the
        // counting thread notices.
        EXPECT_GE(report->duration_ms, 3000u);
    }
}

// The desktop's reason has to reach the caller whole, behind one prefix from the event tap and one
// from the listener.
TEST(KeyboardDiagnostic, FailsWithoutAListener) {
    Rig rig;
    rig.desktop->set_tap_failure("cannot open X display ':99'");
    EXPECT_EQ(si::run_keyboard_diagnostic(rig.app, 3).error(),
              "Failed to create keyboard listener: Failed to create event tap: cannot open X display ':99'");
}

}  // namespace
