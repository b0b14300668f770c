#pragma once
// The recordings' WAV form: RIFF/WAVE, one channel, 16 kHz, 16-bit PCM.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace platform {
class FileLayer;
}

namespace audio_toolkit::audio::utils {

inline constexpr int kWavSampleRate = 16000;

// One sample as stored: times 32,767, truncated toward zero, saturated to
// the 16-bit range; NaN gives 0.
std::int16_t to_pcm16(float sample);

// Writes mono samples to a WAV file at path, replacing any file there. The
// file is written whole under a temporary name (mode 0600) and renamed into
// place, so a failed write leaves no partial file under `path`.
std::expected<void, std::string> write_wav_file(const std::filesystem::path& path, std::span<const float> samples,
                                                platform::FileLayer* layer = nullptr);

// Re-opens a written WAV file and checks that it holds `expected` samples;
// "WAV sample count mismatch: expected <n>, got <m>" when it does not.
std::expected<void, std::string> verify_wav_sample_count(const std::filesystem::path& path, std::size_t expected);

// The header facts of a WAV file: frames (samples per channel), channels
// and sample rate. A file that does not open as audio, or has no channels or
// no sample rate, is the error.
struct WavInfo {
    std::int64_t frames = 0;
    int channels = 0;
    int sample_rate = 0;
};
std::expected<WavInfo, std::string> read_wav_info(const std::filesystem::path& path);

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
