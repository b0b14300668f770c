/*
 * Holds the detector interface's default answers, the conversion from milliseconds to frames, and
 * the lookup of resource files in a folder.
 */
#include "audio_toolkit/vad/vad.h"

#include <cstdio>
#include <cstdlib>

namespace audio_toolkit::vad {

std::expected<bool, std::string> VoiceActivityDetector::is_voice(std::span<const float> frame) {
    auto r = push_frame(frame);
    if (!r) return std::unexpected(std::move(r.error()));
    return r->is_speech();
}

std::expected<std::vector<float>, std::string> VoiceActivityDetector::frame_probabilities(std::span<const float>) {
    return std::unexpected(std::string("this detector gives no frame probabilities"));
}

void frame_size_is_zero() {
    std::fputs("VAD frame size must be non-zero\n", stderr);
    std::abort();
}

// Rounds up by adding one less than the divisor. For 450 ms and 512-sample frames, 7200000 over
// 512000 is just above 14, so the result is 15; 0 ms gives 0.
std::size_t frames_for_ms(std::uint64_t ms, std::size_t frame_size) {
    if (frame_size == 0) frame_size_is_zero();
    const std::uint64_t samples = ms * kSampleRate;
    const std::uint64_t per_frame = std::uint64_t{frame_size} * 1000;
    return static_cast<std::size_t>((samples + per_frame - 1) / per_frame);
}

// The closure owns the folder path and does not look at the disk, so a missing file shows only
// when it is opened.
ResourceLookup resource_dir_lookup(std::filesystem::path dir) {
    return [dir = std::move(dir)](std::string_view name) -> std::expected<std::filesystem::path, std::string> {
        if (dir.empty()) return std::unexpected(std::string("the resource folder is unknown"));
        return dir / std::filesystem::path(name);
    };
}

}  // namespace audio_toolkit::vad
