// Recording a shortcut for the settings page: the payloads, the refusals,
// and the bounds that keep the bindings from staying suspended.
#include <gtest/gtest.h>

#include "input_rig.h"
#include "platform/testing/log_capture.h"
#include "shortcut/orvik_keys.h"
#include "shortcut/recording.h"

namespace kc = platform::input::key_code;
using input_test::Rig;
using orvik_keys::Key;
using orvik_keys::KeyEvent;
using orvik_keys::Modifiers;

namespace {

// The modifiers list leaves out one-sided modifiers: left Command gives an empty list, and its
// side shows only in hotkey_string, as "command_left". Both fields describe the state after the
// event, so releasing the last modifier gives an empty string. The last row mixes both kinds:
// "ctrl" is listed, option_right is only in the string.
TEST(ShortcutRecording, Payloads) {
    struct Case {
        KeyEvent ev;
        const char* json;
    };
    const Case cases[] = {
        {{KeyEvent::Kind::modifier_change, Modifiers::kCmdLeft, Modifiers{Modifiers::kCmdLeft}, std::nullopt, true},
         R"({"modifiers":[],"key":null,"is_key_down":true,"hotkey_string":"command_left"})"},
        {{KeyEvent::Kind::modifier_change, Modifiers::kCmdLeft, Modifiers{0}, std::nullopt, false},
         R"({"modifiers":[],"key":null,"is_key_down":false,"hotkey_string":""})"},
        {{KeyEvent::Kind::modifier_change, Modifiers::kShiftRight, Modifiers{Modifiers::kShift}, std::nullopt, true},
         R"({"modifiers":["shift"],"key":null,"is_key_down":true,"hotkey_string":"shift"})"},
        {{KeyEvent::Kind::key, 0, Modifiers{Modifiers::kCtrlLeft}, Key::A, true},
         R"({"modifiers":[],"key":"a","is_key_down":true,"hotkey_string":"ctrl_left+a"})"},
        {{KeyEvent::Kind::modifier_change, Modifiers::kFn, Modifiers{Modifiers::kFn}, std::nullopt, true},
         R"({"modifiers":["fn"],"key":null,"is_key_down":true,"hotkey_string":"fn"})"},
        {{KeyEvent::Kind::key, 0, Modifiers{0}, Key::MouseMiddle, true},
         R"({"modifiers":[],"key":"mousemiddle","is_key_down":true,"hotkey_string":"mousemiddle"})"},
        {{KeyEvent::Kind::key, 0, Modifiers{Modifiers::kCtrl | Modifiers::kOptionRight}, Key::F13, false},
         R"({"modifiers":["ctrl"],"key":"f13","is_key_down":false,"hotkey_string":"ctrl+option_right+f13"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortcut::orvik_keys::key_event_payload(c.ev).dump(), c.json);
}

// Starts the real key listener, so events pass through its threads and the tests have to wait for
// results instead of reading them at once.
struct RecordingRig : Rig {
    explicit RecordingRig(bool simulated = false) : Rig(simulated) {
        manage_neighbours();
        EXPECT_TRUE(shortcut::orvik_keys::init_shortcuts(app));
    }
    // Whether the dictation key reaches the coordinator now (the manager
    // dispatches within a few milliseconds).
    bool dictation_key_works() {
        // Clearing first keeps earlier key events from being counted. The tap makes a press and a
        // release, hence the wait for 2. When the bindings are suspended the answer is false, and
        // it comes only after the wait has run out.
        coordinator->clear();
        desktop->tap(kc::kRightControl);
        return coordinator->wait_for(2, std::chrono::milliseconds(100));
    }
    bool wait_events(size_t n) {
        // Polls in steps of a millisecond, about two seconds at most, and returns as soon as
        // enough events are there. The count is read once more at the end, so a timeout gives
        // false.
        for (int i = 0; i < 2000 && events.payloads("orvik-keys-event").size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return events.payloads("orvik-keys-event").size() >= n;
    }
};

// Checks the key before, during and after a recording, so a failure in the middle cannot be blamed
// on a listener that never worked.
TEST(ShortcutRecording, ForwardsEveryKeyWhileTheBindingsRest) {
    RecordingRig rig;
    ASSERT_TRUE(rig.dictation_key_works());
    ASSERT_TRUE(shortcut::start_orvik_keys_recording(rig.app, "transcribe"));
    EXPECT_FALSE(rig.dictation_key_works());  // suspended: the key is recorded instead
    // The two events awaited are the press and release from the tap inside the check above, which
    // went to the recorder this time.
    ASSERT_TRUE(rig.wait_events(2));
    // The first event is the press. The release would carry an empty string, since no modifier is
    // held after it.
    EXPECT_EQ(rig.events.payloads("orvik-keys-event")[0]["hotkey_string"], "ctrl_right");
    // Captured before the stop, so the closing line cannot slip by. The line may come after the
    // stop has returned, which is why the loop below waits for it.
    platform::testing::LogCapture logs;
    shortcut::stop_orvik_keys_recording(rig.app);
    EXPECT_TRUE(rig.dictation_key_works());
    for (int i = 0; i < 200 && !logs.has("Recording loop ended"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(logs.has("Recording loop ended"));
}

// Each block has its own rig and one reason for refusal. Where bindings could have been left
// suspended, the dictation key is tried afterwards.
TEST(ShortcutRecording, Refusals) {
    {
        RecordingRig rig;
        // The listener is already running when the setting changes, so the refusal must come from
        // the setting and not from a missing listener.
        rig.change_settings([](settings::AppSettings& s) {
            s.keyboard_implementation = settings::KeyboardImplementation::ShellShortcuts;
        });
        EXPECT_EQ(shortcut::start_orvik_keys_recording(rig.app, "transcribe").error(),
                  "orvik-keys is not the active keyboard implementation");
    }
    {
        RecordingRig rig;
        rig.desktop->secure_input()->set_enabled(true);
        platform::testing::LogCapture logs;
        EXPECT_EQ(shortcut::start_orvik_keys_recording(rig.app, "transcribe").error(), "secure-input-active");
        EXPECT_EQ(shortcut::start_orvik_keys_recording(rig.app, "transcribe").error(), "secure-input-active");
        // Two refused attempts, but one warning and one event: repeated tries give the same error
        // without telling the page again.
        EXPECT_EQ(logs.count("SecureInput: shortcut recording attempt blocked — surfacing warning"), 1);
        EXPECT_EQ(rig.events.payloads("secure-input-changed").size(), 1u);
        EXPECT_TRUE(rig.events.payloads("secure-input-changed")[0]["recorder_blocked"]);
    }
    {
        // The plain Rig does not start the listener, so the state that recording needs does not
        // exist.
        Rig rig;
        EXPECT_EQ(shortcut::start_orvik_keys_recording(rig.app, "transcribe").error(), "OrvikKeysState not initialized");
    }
    {
        RecordingRig rig;
        // Withdrawn only after the rig's own listener was created, so it is the new listener for
        // the recording that fails.
        rig.desktop->set_trusted(false);
        EXPECT_EQ(shortcut::start_orvik_keys_recording(rig.app, "transcribe").error(),
                  "Failed to create keyboard listener: Accessibility permission not granted. Please enable it in "
                  "System Settings > Privacy & Security > Accessibility");
        rig.desktop->set_trusted(true);
        EXPECT_TRUE(rig.dictation_key_works());  // resumed
    }
    {
        // A second start while recording: refused before anything is suspended
        // or resumed, and the first recording goes on.
        RecordingRig rig;
        ASSERT_TRUE(shortcut::start_orvik_keys_recording(rig.app, "transcribe"));
        EXPECT_EQ(shortcut::start_orvik_keys_recording(rig.app, "cancel").error(), "Already recording");
        // The tap both shows that the bindings are still suspended and supplies the two events
        // awaited next, which prove that the first recording is still forwarding keys.
        EXPECT_FALSE(rig.dictation_key_works());
        ASSERT_TRUE(rig.wait_events(2));
        shortcut::stop_orvik_keys_recording(rig.app);
    }
}

// A recording that nobody stops would leave the dictation key dead. The two blocks cover the ways
// it ends by itself: its window closes, or its time is up.
TEST(ShortcutRecording, StopsWhenThePageGoesOrAfterAMinute) {
    {
        RecordingRig rig;
        // The third argument ties the recording to the window "main"; only the closing of that
        // window may end it.
        ASSERT_TRUE(shortcut::start_orvik_keys_recording(rig.app, "transcribe", "main"));
        shortcut::page_events_closed(rig.app, "recording_overlay");  // another window
        EXPECT_FALSE(rig.dictation_key_works());
        shortcut::page_events_closed(rig.app, "main");
        EXPECT_TRUE(rig.dictation_key_works());
    }
    {
        RecordingRig rig(true);
        ASSERT_TRUE(shortcut::start_orvik_keys_recording(rig.app, "transcribe"));
        // One second short of the limit: the recording must still be running. The next advance
        // completes the 60 s.
        rig.manual->advance(std::chrono::seconds(59));
        EXPECT_FALSE(rig.dictation_key_works());
        platform::testing::LogCapture logs;
        rig.manual->advance(std::chrono::seconds(1));
        // The clock is simulated, but the recording loop runs on a thread of its own, so its end
        // has to be awaited in real time.
        for (int i = 0; i < 2000 && !logs.has("Recording loop ended"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(logs.has("orvik-keys recording ran for 60 s; stopping it"));
        EXPECT_TRUE(rig.dictation_key_works());
    }
}

}  // namespace
