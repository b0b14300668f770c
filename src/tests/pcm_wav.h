#pragma once
// A 16-bit PCM WAV file of any rate and channel count, every sample one
// value: the forms the dictation path must refuse.
#include <sndfile.h>

#include <filesystem>
#include <vector>

namespace test {

inline bool write_pcm16_wav(const std::filesystem::path& path, int rate, int channels, sf_count_t frames,
                            short value = 1000) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.string().c_str(), SFM_WRITE, &info);
    if (!f) return false;
    std::vector<short> samples(static_cast<std::size_t>(frames * channels), value);
    const bool written = sf_writef_short(f, samples.data(), frames) == frames;
    return sf_close(f) == 0 && written;
}

}  // namespace test
