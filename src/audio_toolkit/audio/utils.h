#pragma once
// The recordings' WAV form: 16 kHz mono, 16-bit PCM.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace audio_toolkit::audio::utils {

inline constexpr int kWavSampleRate = 16000;

// Writes mono samples (clipped to [-1, 1]) to a WAV file at path.
std::expected<void, std::string> write_wav_file(const std::filesystem::path& path, std::span<const float> samples);

// Re-opens a written WAV file and checks that it holds `expected` samples;
// "WAV sample count mismatch: expected <n>, got <m>" when it does not.
std::expected<void, std::string> verify_wav_sample_count(const std::filesystem::path& path, std::size_t expected);

// The two operations behind an interface, so that a test can make them fail.
class WavFiles {
public:
    virtual ~WavFiles() = default;
    virtual std::expected<void, std::string> write(const std::filesystem::path& path, std::span<const float> samples) {
        return write_wav_file(path, samples);
    }
    virtual std::expected<void, std::string> verify(const std::filesystem::path& path, std::size_t expected) {
        return verify_wav_sample_count(path, expected);
    }
};

WavFiles& real_wav_files();

}  // namespace audio_toolkit::audio::utils
