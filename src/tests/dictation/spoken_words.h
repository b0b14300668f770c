#pragma once
// The dictation that the end-to-end tests speak and decode: a Norwegian
// utterance made with espeak-ng, framed by silence for the pipe source, and
// a planted Whisper model whose script is that utterance's words. No test
// framework here: the page tests' helper program uses it too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "planted_whisper.h"
#include "platform/base/private_file.h"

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

}  // namespace dictation_test
