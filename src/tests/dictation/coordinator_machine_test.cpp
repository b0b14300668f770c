// The coordinator's state machine on simulated time: each table is one
// activation (or one situation), each row an input at a time with the
// effects, phases and log line it must give.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/testing/log_capture.h"
#include "transcription_coordinator/machine.h"

namespace {

using namespace transcription_coordinator;
using namespace std::chrono_literals;
using settings::ShortcutActivation;
using A = ShortcutActivation;

// The times in the tables are chosen around these two. A key held for 120 ms is a tap and one held
// for 500 ms is a hold; after a tap, the second press has 400 ms to arrive.
constexpr auto kHold = 300ms;
constexpr auto kWindow = 400ms;

// One step of a table: an input for the machine, or with timers_only the mere passing of time, in
// which case the input is not looked at.
struct Msg {
    CoordinatorInput input;
    bool timers_only = false;  // fire_timers instead of handle
};

// Each press and release brings its own activation, threshold and window, so the machine takes
// them from the input. That is why a table can change activation from one row to the next, and why
// a release must name the activation its press had.
Msg key(bool down, A activation, std::string binding = "transcribe", bool remote = false) {
    Press p;
    p.binding_id = std::move(binding);
    p.source = remote ? "SIGUSR2" : "ctrl+space";
    p.hold_threshold = kHold;
    p.double_tap_window = kWindow;
    p.pressed = down;
    p.remote = remote;
    p.activation = activation;
    return {p};
}
Msg down(A a, std::string b = "transcribe") { return key(true, a, std::move(b)); }
Msg up(A a, std::string b = "transcribe") { return key(false, a, std::move(b)); }
Msg drained() { return {PipelineDrained{}}; }
Msg cancelled(bool was_recording) { return {Cancelled{was_recording, {}}}; }
Msg chord(bool mis_press) { return {FnChord{mis_press}}; }
Msg stop_button() { return {StopRecording{}}; }
// The drain is a filler to complete the value; play() sends such a step to fire_timers, which gets
// the time alone.
Msg tick() { return {PipelineDrained{}, true}; }

// The time counts from the start of the test and not from the row before. An empty want states
// that nothing may happen, whereas an empty log leaves the log unchecked.
struct Row {
    int at_ms;
    Msg msg;
    std::vector<std::string> want;  // effects and phases of this step, in order
    std::string log = {};           // a log line fragment this step writes
};

// Runs the machine against ports that write effects and phases to one trace, so their order
// relative to each other is checked as well. Nothing here sends inputs back by itself: after a
// cancel, a table has to deliver the Cancelled itself.
class MachineTable : public ::testing::Test {
protected:
    void SetUp() override {
        MachinePorts p;
        auto action = Action{[this](const std::string& b, const std::string&) {
                                 trace.push_back("start " + b);
                                 if (start_throws) throw std::runtime_error("boom!");
                                 // Starting an action reports nothing back; the machine learns
                                 // whether recording began by asking is_recording. A test can
                                 // therefore let the start fail quietly, or throw before this
                                 // point is reached.
                                 recording = start_records;
                             },
                             [this](const std::string& b, const std::string&) {
                                 trace.push_back("stop " + b);
                                 recording = false;
                             }};
        // Both bindings share one action and are told apart by the name in the trace. Other names
        // have no action, which the test for missing actions uses.
        p.actions = {{"transcribe", action}, {"transcribe_with_post_process", action}};
        p.is_recording = [this] { return recording; };
        p.cancel_operation = [this] {
            trace.push_back("cancel");
            recording = false;
        };
        p.emit_phase = [this](RecordingPhase ph) { trace.push_back(std::string(phase_value(ph))); };
        // The stamps are kept out of the trace, so the tables need not mention them; the toggle
        // test checks them on their own.
        p.stamp_key_down = [this](Instant at) { key_down = at; };
        p.stamp_key_up = [this](Instant at) { key_up = at; };
        machine.emplace(std::move(p));
    }

    // Trace and log are cleared before each row, so a row answers for its own step alone. After
    // the call they still hold what the last row left. The machine keeps its state, so a second
    // call in the same test goes on where the first ended, with times still counted from t0.
    void play(const std::vector<Row>& rows) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& r = rows[i];
            trace.clear();
            logs.clear();
            const Instant now = t0 + std::chrono::milliseconds(r.at_ms);
            if (r.msg.timers_only)
                machine->fire_timers(now);
            else
                machine->handle(r.msg.input, now);
            EXPECT_EQ(trace, r.want) << "row " << i << " at " << r.at_ms << " ms";
            if (!r.log.empty()) { EXPECT_TRUE(logs.has(r.log)) << "row " << i << ": " << r.log; }
        }
    }

    platform::testing::LogCapture logs;
    std::optional<Machine> machine;
    std::vector<std::string> trace;
    bool recording = false, start_records = true, start_throws = false;
    Instant t0 = Instant{} + 1000s;
    std::optional<Instant> key_down, key_up;
};

TEST_F(MachineTable, Toggle) {
    play({
        {0, down(A::Toggle), {"start transcribe", "started", "locked"}},
        {100, up(A::Toggle), {}},
        {900, down(A::Toggle), {"stop transcribe", "stopped"}},
        {950, up(A::Toggle), {}, "Ignoring input for 'transcribe': pipeline busy"},
        {1200, drained(), {}},
    });
    EXPECT_EQ(machine->phase(), CoordinatorPhase::Idle);
    EXPECT_EQ(key_down, t0);
    // The key-up stamp is the time of the press that stopped the recording, not that of the
    // releases at 100 and 950 ms, which mean nothing to a toggle.
    EXPECT_EQ(key_up, t0 + 900ms);
}

// The release ends the recording however short the press was: 50 ms is a tap elsewhere but stops
// here. A second press without a release between, at 400 ms, changes nothing.
TEST_F(MachineTable, PushToTalk) {
    play({
        {0, down(A::PushToTalk), {"start transcribe", "started"}},
        {50, up(A::PushToTalk), {"stop transcribe", "stopped"}},  // the threshold is zero
        {100, drained(), {}},
        {200, down(A::PushToTalk), {"start transcribe", "started"}},
        {400, down(A::PushToTalk), {}, "Ignoring press for 'transcribe': key is held"},
        {2000, up(A::PushToTalk), {"stop transcribe", "stopped"}},
    });
}

// The first release comes after 120 ms, below the threshold of 300, so the recording stays on and
// the press at 2000 ms ends it. The later one comes after 900 ms and stops the recording itself.
TEST_F(MachineTable, HoldOrToggle) {
    play({
        {0, down(A::HoldOrToggle), {"start transcribe", "started"}},
        {120, up(A::HoldOrToggle), {"locked"}, "Tap (120ms) for 'transcribe': recording locked on until the next press"},
        {2000, down(A::HoldOrToggle), {"stop transcribe", "stopped"}},
        {2100, up(A::HoldOrToggle), {}},
        {2500, drained(), {}},
        {3000, down(A::HoldOrToggle), {"start transcribe", "started"}},
        {3900, up(A::HoldOrToggle), {"stop transcribe", "stopped"}},  // held past the threshold
    });
}

// The wait runs from the release: let go at 100 ms, a tap ends at 100 + 400 = 500, so the tick at
// 499 does nothing. Once locked, the time since the locking decides what a press means: 300 ms
// after it the press cancels, 1800 ms after it the press stops.
TEST_F(MachineTable, HoldOrDoubleTap) {
    play({
        // A tap with no second press is cancelled silently; its Cancelled is swallowed.
        {0, down(A::HoldOrDoubleTap), {"start transcribe", "started"}},
        {100, up(A::HoldOrDoubleTap), {}, "Tap (100ms) for 'transcribe': waiting for a second press"},
        {499, tick(), {}},
        {500, tick(), {"cancel", "cancelled"}, "Tap with no second press: cancelling silently"},
        {510, cancelled(true), {}},
        // Tap, second press within the window: locked; a third press within the window of that: cancel.
        {1000, down(A::HoldOrDoubleTap), {"start transcribe", "started"}},
        {1100, up(A::HoldOrDoubleTap), {}},
        {1300, down(A::HoldOrDoubleTap), {"locked"}, "Double tap: session locked hands-free"},
        {1350, up(A::HoldOrDoubleTap), {}},
        {1600, down(A::HoldOrDoubleTap), {"cancel", "cancelled"}, "Press right after locking (triple tap): cancelling"},
        {1610, cancelled(true), {}},
        // Locked by a double tap, a later press stops.
        {3000, down(A::HoldOrDoubleTap), {"start transcribe", "started"}},
        {3050, up(A::HoldOrDoubleTap), {}},
        {3200, down(A::HoldOrDoubleTap), {"locked"}},
        {3250, up(A::HoldOrDoubleTap), {}},
        {5000, down(A::HoldOrDoubleTap), {"stop transcribe", "stopped"}},
        {5100, drained(), {}},
        // A hold past the threshold stops at the release.
        {6000, down(A::HoldOrDoubleTap), {"start transcribe", "started"}},
        {7000, up(A::HoldOrDoubleTap), {"stop transcribe", "stopped"}},
    });
    // A silent cancel announces "cancelled" at once and expects one Cancelled input to follow,
    // which must not announce it again. Both cancels here got theirs; a count left over would
    // swallow a later, real one.
    EXPECT_EQ(machine->suppressed_cancels(), 0u);
}

// There is room for one remembered press. Another binding cannot push it out, and a second press
// of the same binding takes it back. The press at 40000 ms comes 39.5 s after the stop, past the
// 30 s limit, and is turned away.
TEST_F(MachineTable, Busy) {
    play({
        {0, down(A::Toggle), {"start transcribe", "started", "locked"}},
        {500, down(A::Toggle), {"stop transcribe", "stopped"}},
        {600, down(A::Toggle, "transcribe_with_post_process"), {}, "Remembering press for 'transcribe_with_post_process'"},
        {700, down(A::Toggle), {}, "Ignoring input for 'transcribe': 'transcribe_with_post_process' is already pending"},
        {800, down(A::Toggle, "transcribe_with_post_process"), {}, "Forgetting remembered press for 'transcribe_with_post_process'"},
        {40000, down(A::Toggle), {}, "has been processing for over 30 s; not starting"},
        {40100, stop_button(), {}},
        {40200, cancelled(false), {"cancelled"}},  // clears the remembered press, stays processing
        {40300, drained(), {}},
    });
    EXPECT_EQ(machine->phase(), CoordinatorPhase::Idle);
    EXPECT_FALSE(machine->remembered());
}

// What happens to a remembered press depends on its release. Held from 2700 to 3200 ms, 500
// against a threshold of 300, it was a hold that ended before recording could begin, so the drain
// starts nothing. Held from 5100 to 5200 ms it was a tap, and the drain starts it locked.
TEST_F(MachineTable, RememberedPress) {
    play({
        // Toggle: remembered while busy, started locked at the drain.
        {0, down(A::Toggle), {"start transcribe", "started", "locked"}},
        {500, down(A::Toggle), {"stop transcribe", "stopped"}},
        {600, down(A::Toggle), {}, "Remembering press for 'transcribe': pipeline busy"},
        {900, drained(), {"start transcribe", "started", "locked"}, "Pipeline drained; starting remembered press"},
        {1500, down(A::Toggle), {"stop transcribe", "stopped"}},
        {1600, drained(), {}},
        // Hold: a busy press released after the threshold is forgotten.
        {2000, down(A::HoldOrToggle), {"start transcribe", "started"}},
        {2100, up(A::HoldOrToggle), {"locked"}},
        {2500, down(A::HoldOrToggle), {"stop transcribe", "stopped"}},
        {2600, up(A::HoldOrToggle), {}},
        {2700, down(A::HoldOrToggle), {}, "Remembering press"},
        {3200, up(A::HoldOrToggle), {}, "Forgetting remembered press for 'transcribe': released after a 500ms hold while busy"},
        {3300, drained(), {}},
        // Hold: a busy tap will start locked.
        {4000, down(A::HoldOrToggle), {"start transcribe", "started"}},
        {5000, up(A::HoldOrToggle), {"stop transcribe", "stopped"}},
        {5100, down(A::HoldOrToggle), {}},
        {5200, up(A::HoldOrToggle), {}, "while busy: will start locked on when the pipeline drains"},
        {5300, drained(), {"start transcribe", "started", "locked"}},
    });
}

TEST_F(MachineTable, RememberedPressKeepsItsOwnDoubleTapWindow) {
    // A double-tap press remembered while busy starts with the input's 400 ms
    // window, not a fixed 500 ms one.
    play({
        {0, down(A::PushToTalk), {"start transcribe", "started"}},
        {100, up(A::PushToTalk), {"stop transcribe", "stopped"}},
        {200, down(A::HoldOrDoubleTap), {}},
        {300, drained(), {"start transcribe", "started"}},
    });
    // Must stop the test if there is no session, since the next line reads through it.
    ASSERT_TRUE(machine->session());
    EXPECT_EQ(machine->session()->double_tap_window, kWindow);
    // The release at 400 ms plus the input's window gives 800. With a window of 500 ms the cancel
    // would not come before 900, so the two ticks tell the cases apart.
    play({
        {400, up(A::HoldOrDoubleTap), {}},  // held 200 ms: a tap
        {799, tick(), {}},
        {800, tick(), {"cancel", "cancelled"}},
    });
}

// The same chord means different things by state. While the key is held it locks the session;
// while a tap waits for its second press it cancels, as at 3200 ms, before the wait would end at
// 3500. The press at 900 ms comes 800 ms after the lock, too late for a triple tap, and so it
// stops.
TEST_F(MachineTable, FnChord) {
    play({
        {0, down(A::HoldOrDoubleTap), {"start transcribe", "started"}},
        {100, chord(false), {"locked"}, "fn+Space: session locked hands-free"},
        {200, chord(true), {}},  // ignored in a locked session
        {900, down(A::HoldOrDoubleTap), {"stop transcribe", "stopped"}},
        {1000, drained(), {}},
        {2000, down(A::HoldOrDoubleTap), {"start transcribe", "started"}},
        {2100, chord(true), {"cancel", "cancelled"}, "mis-press, cancelling silently"},
        {2110, cancelled(true), {}},
        {3000, down(A::HoldOrDoubleTap), {"start transcribe", "started"}},
        {3100, up(A::HoldOrDoubleTap), {}},
        {3200, chord(false), {"cancel", "cancelled"}},  // Space during the tap wait: a mis-press
        {3210, cancelled(true), {}},
        {4000, down(A::HoldOrToggle), {"start transcribe", "started"}},
        {4100, chord(false), {}},  // another activation: not acted on
    });
}

// These cancels come from outside the machine, so nothing is waiting to swallow them, and the one
// at 200 ms is announced. The stop button acts during a recording and does nothing when idle.
TEST_F(MachineTable, Cancel) {
    play({
        {0, down(A::Toggle), {"start transcribe", "started", "locked"}},
        {200, cancelled(true), {"cancelled"}},
        {300, down(A::Toggle), {"start transcribe", "started", "locked"}},
        {400, cancelled(false), {}},  // phase recording: back to idle, no event
        {500, stop_button(), {}},
        {600, down(A::Toggle), {"start transcribe", "started", "locked"}},
        {700, stop_button(), {"stop transcribe", "stopped"}},
        {800, cancelled(true), {"cancelled"}},
    });
    EXPECT_EQ(machine->phase(), CoordinatorPhase::Processing);  // only the drain ends processing
}

// The press at 29 ms follows too closely on the one at 0 and is dropped. The release at 20 ms must
// get through all the same, or the recording would go on with no key held. The remote presses, 1
// ms apart, both count.
TEST_F(MachineTable, Debounce) {
    play({
        {0, down(A::PushToTalk), {"start transcribe", "started"}},
        {20, up(A::PushToTalk), {"stop transcribe", "stopped"}},
        {25, drained(), {}},
        {29, down(A::PushToTalk), {}, "Debounced press for 'transcribe'"},
        {30, key(true, A::Toggle, "transcribe", true), {"start transcribe", "started", "locked"}},
        {31, key(true, A::Toggle, "transcribe", true), {"stop transcribe", "stopped"}},  // remote: never debounced
    });
}

// Without a recording there is no "started" and nothing to wait for, so the machine must not go on
// to processing: no drain would come to release it.
TEST_F(MachineTable, StartThatDoesNotRecordAndMissingActions) {
    start_records = false;
    play({
        {0, down(A::Toggle), {"start transcribe"}, "Start for 'transcribe' did not begin recording; staying idle"},
        {100, down(A::Toggle, "test_binding"), {}, "No action in ACTION_MAP for 'test_binding'"},
    });
    EXPECT_EQ(machine->phase(), CoordinatorPhase::Idle);
}

// The start effect throws after it has left its trace. The machine catches this, cancels whatever
// may have begun and is ready again, as the press at 1000 ms shows.
TEST_F(MachineTable, Panic) {
    start_throws = true;
    play({
        {0, down(A::Toggle), {"start transcribe", "cancel", "cancelled"},
         "Transcription coordinator: the start effect panicked (5 byte message withheld); back to idle"},
    });
    EXPECT_EQ(machine->phase(), CoordinatorPhase::Idle);
    // This cancel leaves nothing to be swallowed, unlike the silent ones, so a later Cancelled is
    // still heard.
    EXPECT_EQ(machine->suppressed_cancels(), 0u);
    // The log gives the length of the message, 5 bytes for "boom!", and not its text. The check
    // has to stand before the next play(), which clears the log.
    EXPECT_FALSE(logs.has("boom"));
    start_throws = false;
    play({{1000, down(A::Toggle), {"start transcribe", "started", "locked"}}});
}

TEST(CoordinatorLoop, FiresTheTapDeadlineWithoutAnInputAndEndsWhenClosed) {
    platform::testing::LogCapture logs;
    std::vector<std::string> trace;
    bool recording = false;
    // The channel closes once the tap wait has ended in its cancel: the
    // deadline is reached by the loop's own wait on the channel, however late
    // the threads run, and the close comes after it.
    std::promise<void> tap_ended;
    // A plain bool is enough: the ports are called from run_loop, which runs on the test's own
    // thread, and the other thread touches just the future and the sender.
    bool ended = false;
    MachinePorts p;
    p.actions = {{"transcribe", Action{[&](auto&, auto&) { recording = true; }, [&](auto&, auto&) {}}}};
    p.is_recording = [&] { return recording; };
    p.cancel_operation = [&] { trace.push_back("cancel"); };
    p.emit_phase = [&](RecordingPhase ph) {
        trace.push_back(std::string(phase_value(ph)));
        // A promise can be fulfilled once and throws the second time, so the flag lets the first
        // "cancelled" through alone.
        if (ph == RecordingPhase::Cancelled && !std::exchange(ended, true)) tap_ended.set_value();
    };
    Machine m(std::move(p));
    auto [tx, rx] = platform::make_channel<TimedInput>();
    Press press;
    press.binding_id = "transcribe";
    press.hold_threshold = std::chrono::hours(1);  // a tap, however long the loop takes between the two
    press.double_tap_window = 5ms;  // a real wait: the loop waits on the channel until the deadline
    press.activation = A::HoldOrDoubleTap;
    press.pressed = true;
    tx.send({press, {}});
    press.pressed = false;
    tx.send({press, {}});
    // Takes over the sender, so that dropping it here closes the channel; if the test kept one
    // too, run_loop would not return. mutable is needed because the lambda changes what it has
    // captured.
    std::thread closer([tx = std::move(tx), fired = tap_ended.get_future()]() mutable {
        (void)fired.wait_for(20s);  // a loop that never fires it still ends, and the trace tells
        tx.reset();
    });
    platform::RealClock clock;
    // Works on this thread until the channel closes. The two inputs are queued beforehand, and
    // after them the loop has nothing but the 5 ms deadline to wake it.
    run_loop(m, rx, clock);
    closer.join();
    // There is no "stop", since the tap ended in a cancel, and "cancelled" stands once, because no
    // Cancelled input was sent.
    EXPECT_EQ(trace, (std::vector<std::string>{"started", "cancel", "cancelled"}));
    EXPECT_TRUE(logs.has("Transcription coordinator exited"));
}

}  // namespace
