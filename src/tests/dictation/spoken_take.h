#pragma once
// What the end-to-end dictation tests speak and decode (spoken_words.h), and
// the fixture that feeds it to the test's PulseAudio daemon.
#include <gtest/gtest.h>

#include "audio_toolkit/vad/silero.h"
#include "platform/testing/pulse_daemon.h"
#include "settings_support.h"
#include "spoken_words.h"

namespace dictation_test {

// The test's PulseAudio daemon with a pipe source as the default
// microphone, the utterance, and the settings of a plain take.
struct SpokenTake : settings_test::SettingsFixture {
    // Skips without the Silero file, espeak-ng or sox.
    void start_microphone() {
        if (!std::filesystem::exists(std::filesystem::path(VOKRA_SETUP_RESOURCES) / audio_toolkit::vad::kSileroModelResource))
            GTEST_SKIP() << "tools/setup.sh writes the Silero GGUF file";
        utterance = norwegian_speech(scratch.path());
        if (utterance.empty()) GTEST_SKIP() << "espeak-ng and sox make the speech";
        ASSERT_TRUE(pulse.ok()) << pulse.error();
        mic = pulse.add_pipe_source("mic", "Test Mic");
        ASSERT_TRUE(mic);
        ASSERT_TRUE(pulse.pactl({"set-default-source", "mic"}));
        mic->start();
    }
    // Silero on, no sounds, recording on demand, audio kept, the cloud off.
    void take_settings(std::string model, const std::function<void(settings::AppSettings&)>& more = nullptr) {
        ASSERT_TRUE(settings::update_settings(run->host, [&](settings::AppSettings& s) {
            s.vad_enabled = true;
            s.selected_model = model;
            s.audio_feedback = false;
            s.always_on_microphone = false;
            s.extra_recording_buffer_ms = 0;
            s.sorvi.privacy.audio_retention = sorvi::settings::AudioRetention::Days3;
            s.sorvi.sky.paa = false;
            if (more) more(s);
        }));
    }

    platform::testing::PulseDaemon pulse;
    std::unique_ptr<platform::testing::PipeSource> mic;
    std::vector<std::int16_t> utterance;
};

}  // namespace dictation_test
