#pragma once
// Norwegian speech of espeak-ng voices far apart, made by espeak-ng and sox
// for the meeting tests.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/private_file.h"

namespace mote_test {

struct Voice {
    std::string variant;  // "nb+m3"
    int pitch = 50;       // espeak-ng -p
};
inline const Voice kLowVoice{"nb+m3", 30};
inline const Voice kHighVoice{"nb+f2", 70};

// 16-bit mono samples at `rate` of the voice saying `text`, through the sox
// effects given (none: plain); empty when espeak-ng or sox fails.
inline std::vector<std::int16_t> speak(const std::filesystem::path& dir, const Voice& voice, const std::string& text,
                                       std::uint32_t rate = 16000, const std::string& effects = "") {
    static int n = 0;
    const auto tag = std::to_string(++n);
    const auto wav = dir / ("voice-" + tag + ".wav"), raw = dir / ("voice-" + tag + ".raw");
    const std::string cmd = "espeak-ng -v " + voice.variant + " -p " + std::to_string(voice.pitch) + " -w '" +
                            wav.string() + "' '" + text + "' && sox -q '" + wav.string() +
                            "' -t raw -e signed -b 16 -c 1 -r " + std::to_string(rate) + " '" + raw.string() + "' " +
                            effects;
    if (std::system(cmd.c_str()) != 0) return {};
    auto bytes = platform::read_file(raw);
    std::error_code ec;
    std::filesystem::remove(wav, ec);
    std::filesystem::remove(raw, ec);
    if (!bytes) return {};
    std::vector<std::int16_t> s(bytes->size() / 2);
    std::memcpy(s.data(), bytes->data(), s.size() * 2);
    return s;
}

}  // namespace mote_test
