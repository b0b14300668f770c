#pragma once
// Any audio or video file the decoder understands, as mono 32-bit float
// samples at 16 kHz: the first audio track with a known codec, every frame
// mixed down to one channel, resampled when the file has another rate.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace audio_toolkit::audio::decode {

// Reads and decodes the whole file on the caller's thread. Undecodable
// packets are skipped with a warning; any other failure returns an error and
// nothing else.
std::expected<std::vector<float>, std::string> decode_audio_file(const std::filesystem::path& path);

}  // namespace audio_toolkit::audio::decode
