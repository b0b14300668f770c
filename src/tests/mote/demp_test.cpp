// The meeting microphone's silencing decision and the mute key sets.
#include <gtest/gtest.h>

#include "platform/base/clock.h"
#include "platform/testing/log_capture.h"
#include "sorvi/mote/demp.h"

using namespace sorvi::mote::demp;

// Moves a manual clock through the three causes of silence one at a time, so no real waiting is
// needed. The flags and the end stamp are globals shared with other tests, which is why they are
// set at the start and the stamp is cleared at the end.
TEST(MeetingMute, TheUsersMuteADictationAndItsLast400MsSilenceTheMicrophone) {
    platform::ManualClock clock;
    MUTED = false;
    DICTATION_RECORDING = false;
    DICTATION_ENDED = 0;
    (void)now_stamp(clock);
    EXPECT_FALSE(mic_muted_now(clock));
    MUTED = true;
    EXPECT_TRUE(mic_muted_now(clock));
    MUTED = false;
    // The user's own mute is already off here, so the dictation alone must silence the microphone.
    note_dictation(true, clock);
    EXPECT_TRUE(mic_muted_now(clock));
    clock.advance(std::chrono::seconds(3));
    note_dictation(false, clock);
    EXPECT_TRUE(mic_muted_now(clock));
    // The tail counts from the end of the dictation, not its start, and its limit is exclusive:
    // 399 ms is still muted, 400 ms is not.
    clock.advance(std::chrono::milliseconds(399));
    EXPECT_TRUE(mic_muted_now(clock));
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(mic_muted_now(clock));
    DICTATION_ENDED = 0;
}

TEST(MeetingMute, KeySetsNameTheSameKeysWhateverTheSpelling) {
    const std::set<std::string> ctrl_shift_m{"ctrl", "m", "shift"};
    // Blanks, letter case and order don't matter.
    EXPECT_EQ(key_set("Shift + CTRL + m"), ctrl_shift_m);
    EXPECT_EQ(key_set("control+shift+M"), ctrl_shift_m);
    // Repeated keys collapse, and the empty pieces between trailing plus signs are dropped.
    EXPECT_EQ(key_set("ctrl+shift+m+m++"), ctrl_shift_m);
    EXPECT_EQ(key_set("Alt+Super+x"), (std::set<std::string>{"option", "command", "x"}));
    EXPECT_EQ(key_set("cmd+win+meta+windows"), (std::set<std::string>{"command"}));
    EXPECT_TRUE(key_set(" + ").empty());
}

// The mute binding follows the meeting-on flag, stays away from the user's
// own keys and tries again after a refusal.
TEST(MeetingMute, TheShortcutFollowsTheMeetingAndNeverTakesTheUsersKeys) {
    platform::testing::LogCapture logs;
    // The registered state outlives a test, so it is cleared before the first step.
    reset_mute_shortcut();
    settings::AppSettings user;
    std::vector<std::string> calls;
    // While this holds a text, both host calls fail with it and record nothing, so `calls` lists
    // successes only.
    std::optional<std::string> refuse;
    MuteShortcutHost host;
    host.settings = [&] { return user; };
    host.register_binding = [&](const settings::ShortcutBinding& b) -> std::expected<void, std::string> {
        EXPECT_EQ(b, mute_binding());
        if (refuse) return std::unexpected(*refuse);
        calls.push_back("register " + b.current_binding);
        return {};
    };
    host.unregister_binding = [&](const settings::ShortcutBinding& b) -> std::expected<void, std::string> {
        if (refuse) return std::unexpected(*refuse);
        calls.push_back("unregister " + b.id);
        return {};
    };
    struct Step {
        const char* user_keys;  // the user's one binding
        bool meeting;
        std::optional<std::string> refused;
        bool registered;  // afterwards
        const char* log;  // a line it leaves, or null
    };
    // The steps build on each other and must stay in order. The first user binding is the same key
    // set in another spelling, so nothing is registered. The refusal in the second step is
    // followed by a successful retry in the third. A refused removal leaves the shortcut
    // registered, and the last step removes it.
    const Step steps[] = {
        {"Control + Shift + M", true, std::nullopt, false,
         "Meeting: ctrl+shift+m is one of the user's own keys; no mute shortcut"},
        {"ctrl+shift+n", true, std::string("taken by another program"), false,
         "Meeting: could not register the mute shortcut: taken by another program"},
        {"ctrl+shift+n", true, std::nullopt, true, nullptr},
        {"ctrl+shift+n", true, std::nullopt, true, nullptr},  // nothing to do
        {"ctrl+shift+n", false, std::string("gone"), true, "Meeting: could not unregister the mute shortcut: gone"},
        {"ctrl+shift+n", false, std::nullopt, false, nullptr},
    };
    for (const Step& s : steps) {
        // The host reads `user` by reference, so each step's keys are seen by the next sync.
        user.bindings = {{"transcribe", {"transcribe", "T", "", "ctrl+space", s.user_keys}}};
        MEETING_ON = s.meeting;
        refuse = s.refused;
        sync_mute_shortcut(host);
        EXPECT_EQ(mute_shortcut_registered(), s.registered) << s.user_keys << " " << s.meeting;
        if (s.log) { EXPECT_TRUE(logs.has(s.log)) << s.log; }
    }
    // Six syncs give just two successful calls: the fourth step found the shortcut in place and
    // didn't register it again.
    EXPECT_EQ(calls, (std::vector<std::string>{"register ctrl+shift+m", "unregister mote_demp"}));
    MEETING_ON = false;
}
