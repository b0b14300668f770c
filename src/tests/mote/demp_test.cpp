// The meeting microphone's silencing decision and the mute key sets.
#include <gtest/gtest.h>

#include "platform/base/clock.h"
#include "sorvi/mote/demp.h"

using namespace sorvi::mote::demp;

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
    note_dictation(true, clock);
    EXPECT_TRUE(mic_muted_now(clock));
    clock.advance(std::chrono::seconds(3));
    note_dictation(false, clock);
    EXPECT_TRUE(mic_muted_now(clock));
    clock.advance(std::chrono::milliseconds(399));
    EXPECT_TRUE(mic_muted_now(clock));
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(mic_muted_now(clock));
    DICTATION_ENDED = 0;
}

TEST(MeetingMute, KeySetsNameTheSameKeysWhateverTheSpelling) {
    const std::set<std::string> ctrl_shift_m{"ctrl", "m", "shift"};
    EXPECT_EQ(key_set("Shift + CTRL + m"), ctrl_shift_m);
    EXPECT_EQ(key_set("control+shift+M"), ctrl_shift_m);
    EXPECT_EQ(key_set("ctrl+shift+m+m++"), ctrl_shift_m);
    EXPECT_EQ(key_set("Alt+Super+x"), (std::set<std::string>{"option", "command", "x"}));
    EXPECT_EQ(key_set("cmd+win+meta+windows"), (std::set<std::string>{"command"}));
    EXPECT_TRUE(key_set(" + ").empty());
}
