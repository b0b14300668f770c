#include "audio_toolkit/audio/utils.h"

#include <sndfile.h>

#include <memory>

namespace audio_toolkit::audio::utils {
namespace {
struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using Sndfile = std::unique_ptr<SNDFILE, SndfileCloser>;

std::string failure(const std::string& what, const std::filesystem::path& path) {
    return what + " " + path.string() + ": " + sf_strerror(nullptr);
}
}  // namespace

std::expected<void, std::string> write_wav_file(const std::filesystem::path& path, std::span<const float> samples) {
    SF_INFO info{};
    info.samplerate = kWavSampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    Sndfile f(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!f) return std::unexpected(failure("Could not create", path));
    sf_command(f.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const auto n = static_cast<sf_count_t>(samples.size());
    if (sf_writef_float(f.get(), samples.data(), n) != n) {
        std::string e = "Could not write " + path.string() + ": " + sf_strerror(f.get());
        return std::unexpected(e);
    }
    if (sf_close(f.release()) != 0) return std::unexpected("Could not finish " + path.string());
    return {};
}

std::expected<void, std::string> verify_wav_sample_count(const std::filesystem::path& path, std::size_t expected) {
    SF_INFO info{};
    Sndfile f(sf_open(path.c_str(), SFM_READ, &info));
    if (!f) return std::unexpected(failure("Could not open", path));
    const auto got = static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels);
    if (got != expected) {
        return std::unexpected("WAV sample count mismatch: expected " + std::to_string(expected) + ", got " +
                               std::to_string(got));
    }
    return {};
}

std::expected<WavInfo, std::string> read_wav_info(const std::filesystem::path& path) {
    SF_INFO info{};
    Sndfile f(sf_open(path.c_str(), SFM_READ, &info));
    if (!f) return std::unexpected(failure("Could not open", path));
    if (info.channels <= 0 || info.samplerate <= 0)
        return std::unexpected("Could not read " + path.string() + ": no channels or no sample rate");
    return WavInfo{static_cast<std::int64_t>(info.frames), info.channels, info.samplerate};
}

WavFiles& real_wav_files() {
    static WavFiles files;
    return files;
}

}  // namespace audio_toolkit::audio::utils
