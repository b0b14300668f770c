#pragma once
// What the end-to-end dictation tests speak and decode: a Norwegian
// utterance made with espeak-ng, framed by silence for the pipe source, and
// a planted Whisper model whose script is that utterance's words.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_toolkit/vad/silero.h"
#include "planted_whisper.h"
#include "platform/base/private_file.h"
#include "platform/testing/pulse_daemon.h"
#include "settings_support.h"

namespace dictation_test {

// "Hei verden, jeg heter Kari" at 48 kHz stereo, 16-bit; empty when espeak-ng or sox fails.
inline std::vector<std::int16_t> norwegian_speech(const std::filesystem::path& dir) {
    const auto wav = dir / "s.wav", raw = dir / "s.raw";
    const std::string cmd = "espeak-ng -v nb -w '" + wav.string() + "' 'Hei verden, jeg heter Kari' && sox -q '" +
                            wav.string() + "' -t raw -e signed -b 16 -r 48000 -c 2 '" + raw.string() + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    auto bytes = platform::read_file(raw);
    if (!bytes) return {};
    std::vector<std::int16_t> s(bytes->size() / 2);
    std::memcpy(s.data(), bytes->data(), s.size() * 2);
    return s;
}

// The utterance between a second of silence on each side (48 kHz stereo).
inline std::vector<std::int16_t> framed_in_silence(const std::vector<std::int16_t>& utterance) {
    std::vector<std::int16_t> all(48000 * 2, 0);
    all.insert(all.end(), utterance.begin(), utterance.end());
    all.resize(all.size() + 48000 * 2, 0);
    return all;
}

// A planted Whisper model that answers "hei verden jeg heter Kari".
inline void write_planted_model(const std::filesystem::path& file) {
    namespace fx = tvk::fixtures;
    fx::write_planted_gguf(fx::planted_script(3, {fx::kWordHei, fx::kWordVerden, fx::kWordJeg, fx::kWordHeter,
                                                  fx::kWordKari, fx::kWhisperEot}),
                           file.string());
}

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
