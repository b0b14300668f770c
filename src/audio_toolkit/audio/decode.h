#pragma once
// Any audio or video file the decoder understands, as mono 32-bit float
// samples at 16 kHz: the first audio track with a known codec, every frame
// mixed down to one channel, resampled when the file has another rate.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace audio_toolkit::audio::decode {

// The heads of its errors that say what is wrong with the file (or the
// machine); the rest of each error is the decoder's own reason.
inline constexpr std::string_view kNoDecoder = "the decoder is not available: ";
inline constexpr std::string_view kNotOpened = "Failed to open ";
inline constexpr std::string_view kNotMedia = "Not a supported audio or video file: ";
inline constexpr std::string_view kNoAudio = "The file has no audio";  // also the head of "... track"
inline constexpr std::string_view kFormatNotSupported = "The file's audio format is not supported: ";

// Reads and decodes the whole file on the caller's thread. Undecodable
// packets are skipped with a warning; any other failure returns an error and
// nothing else.
std::expected<std::vector<float>, std::string> decode_audio_file(const std::filesystem::path& path);

}  // namespace audio_toolkit::audio::decode
