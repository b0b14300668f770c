/*
 * Feeds binding events by id straight into handle_binding_event and checks where each one ends up:
 * the meeting mute, the coordinator, the cancel operation or just the log. Two conditions recur,
 * whether the event is a press and whether a meeting or recording is running, so the tests send
 * events on both sides of them. The last test leaves the handler and follows the cancel keys on
 * the hook itself. There the flag cancel_binding_wanted states the wish, and update_cancel_binding
 * has to be called after each change of it to bring the hook into line.
 */
#include <gtest/gtest.h>

#include "input_rig.h"
#include "platform/testing/log_capture.h"
#include "shortcut/handler.h"
#include "shortcut/orvik_keys.h"

using input_test::Rig;
using shortcut::handler::handle_binding_event;

namespace {

TEST(BindingHandler, MeetingMuteTogglesOnlyOnPressesDuringAMeeting) {
    Rig rig;
    bool meeting = false;
    // The callback reads the local variable by reference, so setting meeting below starts the
    // meeting as the handler sees it.
    rig.app.meeting_recording = [&] { return meeting; };
    platform::testing::LogCapture logs;
    handle_binding_event(rig.app, "mote_demp", "ctrl+shift+m", true);  // no meeting
    meeting = true;
    handle_binding_event(rig.app, "mote_demp", "ctrl+shift+m", false);  // a release
    handle_binding_event(rig.app, "mote_demp", "ctrl+shift+m", true);
    handle_binding_event(rig.app, "mote_demp", "ctrl+shift+m", true);
    // Four events give two payloads: the press without a meeting and the release are dropped, then
    // the two presses switch the mute on and off again.
    EXPECT_EQ(rig.events.payloads("sorvi-mote-demp"), (std::vector<nlohmann::json>{true, false}));
    EXPECT_FALSE(rig.app.meeting_muted->load());
    EXPECT_EQ(logs.count("Meeting: «Demp meg» on (shortcut)"), 1);
    EXPECT_EQ(logs.count("Meeting: «Demp meg» off (shortcut)"), 1);
}

TEST(BindingHandler, DictationPressesGoToTheCoordinatorWithTheSettingsOfTheMoment) {
    Rig rig;
    platform::testing::LogCapture logs;
    // Sent before manage_neighbours, so there is no coordinator yet; the press must end in a log
    // line.
    handle_binding_event(rig.app, "transcribe", "ctrl_right", true);
    EXPECT_TRUE(logs.has("TranscriptionCoordinator is not initialized"));

    rig.manage_neighbours();
    rig.change_settings([](settings::AppSettings& s) {
        s.hold_threshold_ms = 1250;
        s.shortcut_activation = settings::ShortcutActivation::Toggle;
    });
    handle_binding_event(rig.app, "transcribe", "ctrl_right", true);
    // Changed between the press and the release on purpose, to show that the settings are read
    // anew for each event.
    rig.change_settings([](settings::AppSettings& s) { s.double_tap_window_ms = 300; });
    handle_binding_event(rig.app, "transcribe", "ctrl_right", false);
    auto keys = rig.coordinator->keys();
    // Without the ASSERT, a missing event would make the indexing of keys below run past the end.
    ASSERT_EQ(keys.size(), 2u);
    for (const auto& k : keys) {
        EXPECT_EQ(k.binding_id, "transcribe");
        EXPECT_EQ(k.source, "ctrl_right");
        EXPECT_FALSE(k.remote);
        EXPECT_EQ(k.activation, settings::ShortcutActivation::Toggle);
        EXPECT_EQ(k.hold_threshold, std::chrono::milliseconds(1250));
    }
    EXPECT_TRUE(keys[0].pressed);
    EXPECT_FALSE(keys[1].pressed);
    // The press still carries 500, the window in force before the change, and the release carries
    // 300. The threshold of 1250 was set before both, so both have it.
    EXPECT_EQ(keys[0].double_tap_window, std::chrono::milliseconds(500));
    EXPECT_EQ(keys[1].double_tap_window, std::chrono::milliseconds(300));
}

TEST(BindingHandler, CancelActsOnlyOnAPressWhileRecordingAndUnknownIdsOnlyWarn) {
    Rig rig;
    rig.manage_neighbours();
    int cancels = 0;
    rig.app.cancel_operation = [&](input::App&) { ++cancels; };
    handle_binding_event(rig.app, "cancel", "escape", true);  // nothing records
    rig.audio->recording = true;
    handle_binding_event(rig.app, "cancel", "escape", false);
    // Still zero after two events: the first was a press with no recording, the second a release
    // during one. Both conditions are needed together.
    EXPECT_EQ(cancels, 0);
    handle_binding_event(rig.app, "cancel", "escape", true);
    EXPECT_EQ(cancels, 1);

    platform::testing::LogCapture logs;
    handle_binding_event(rig.app, "stale_binding", "ctrl+k", false);
    EXPECT_TRUE(logs.has("No action defined in ACTION_MAP for shortcut ID 'stale_binding'. Shortcut: 'ctrl+k', "
                         "Pressed: false"));
    handle_binding_event(rig.app, "test", "ctrl+t", true);
    EXPECT_TRUE(logs.has("Shortcut ID 'test': Started - ctrl+t (App: Vokra)"));
    // Neither the cancel presses nor the unknown id nor "test" may reach the coordinator;
    // cancelling goes through cancel_operation instead.
    EXPECT_TRUE(rig.coordinator->inputs().empty());
}

// Each row goes through a recording's start and end as the hook sees them. The refused row adds a
// second attempt after the keys have become free.
TEST(CancelBinding, FollowsTheRecordingOnEitherHook) {
    struct Case {
        settings::KeyboardImplementation impl;
        bool refused;           // the system refuses the cancel keys
        bool cancel_in_settings;
        bool registered_after_start;
        // Null means that no line mentioning the cancel shortcut may appear at all.
        const char* log;
    };
    using KI = settings::KeyboardImplementation;
    const Case cases[] = {
        {KI::OrvikKeys, false, true, true, nullptr},
        {KI::ShellShortcuts, false, true, true, nullptr},
        {KI::ShellShortcuts, true, true, false, "Failed to register cancel shortcut: Couldn't register shortcut 'escape'"},
    };
    // (A settings record without "cancel" cannot be had: loading puts the
    // default bindings back.)
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.impl) << c.refused << c.cancel_in_settings);
        Rig rig;
        rig.change_settings([&](settings::AppSettings& s) {
            s.keyboard_implementation = c.impl;
            if (!c.cancel_in_settings) s.bindings.erase("cancel");
        });
        if (c.refused) rig.desktop->refuse_hot_keys({"Escape"});
        // The listener must be running before it can hold the cancel keys. The global service
        // needs no such start here, because the cancel keys are registered with it directly.
        if (c.impl == KI::OrvikKeys) { ASSERT_TRUE(shortcut::orvik_keys::init_shortcuts(rig.app)); }
        platform::testing::LogCapture logs;
        rig.app.layer->cancel_binding_wanted = true;
        shortcut::update_cancel_binding(rig.app);
        EXPECT_EQ(rig.app.layer->cancel_binding_registered, c.registered_after_start);
        if (c.log) {
            EXPECT_TRUE(logs.has(c.log));
        } else {
            EXPECT_EQ(logs.count("cancel shortcut"), 0);
        }
        if (c.refused) {
            // After the refusal the wish still stands while registered is false, so simply calling
            // the update again makes a new attempt.
            rig.desktop->refuse_hot_keys({});  // the other application let go: the next start retries
            shortcut::update_cancel_binding(rig.app);
            EXPECT_TRUE(rig.app.layer->cancel_binding_registered);
        }
        rig.app.layer->cancel_binding_wanted = false;
        shortcut::update_cancel_binding(rig.app);
        EXPECT_FALSE(rig.app.layer->cancel_binding_registered);
    }
}

}  // namespace
