/*
 * Turns float samples into 16-bit mono WAV files and reads back the header facts of files already
 * written. A write goes through one buffer: the header first, then each sample converted and
 * appended, flushed in 8 KiB blocks to a private file that is committed at the end. The two
 * readers open a file through libsndfile and use the counts it reports, without reading the
 * samples themselves. Failures come back as error strings.
 */
#include "audio_toolkit/audio/utils.h"

#include <sndfile.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include "platform/base/log.h"
#include "platform/base/private_file.h"

namespace audio_toolkit::audio::utils {
namespace {

constexpr std::string_view kTarget = "orvik_app_lib::audio_toolkit::audio::utils";
constexpr std::size_t kWriteBuffer = 8 * 1024;
constexpr std::size_t kHeaderBytes = 44;

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using Sndfile = std::unique_ptr<SNDFILE, SndfileCloser>;

void put_u16(char*& p, std::uint16_t v) {
    *p++ = static_cast<char>(v & 0xff);
    *p++ = static_cast<char>(v >> 8);
}
void put_u32(char*& p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) *p++ = static_cast<char>((v >> (8 * i)) & 0xff);
}
// The array bound is 5 because a four-letter literal carries a terminating zero, which is not
// written.
void put_tag(char*& p, const char (&tag)[5]) {
    for (int i = 0; i < 4; ++i) *p++ = tag[i];
}

// The canonical 44-byte header of a 16-bit mono PCM file with `data_bytes` of samples.
std::array<char, kHeaderBytes> wav_header(std::uint32_t data_bytes) {
    std::array<char, kHeaderBytes> h{};
    char* p = h.data();
    put_tag(p, "RIFF");
    // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36 plus the samples, so one
    // second (32,000 data bytes) gives 32,036.
    put_u32(p, 36 + data_bytes);
    put_tag(p, "WAVE");
    put_tag(p, "fmt ");
    put_u32(p, 16);
    put_u16(p, 1);  // PCM
    put_u16(p, 1);  // channels
    put_u32(p, kWavSampleRate);
    put_u32(p, kWavSampleRate * 2);  // bytes per second
    put_u16(p, 2);                   // bytes per frame
    put_u16(p, 16);                  // bits per sample
    put_tag(p, "data");
    put_u32(p, data_bytes);
    return h;
}

}  // namespace

std::int16_t to_pcm16(float sample) {
    const float scaled = sample * 32767.0f;
    // NaN fails both range tests below and would reach the cast, which is undefined for it;
    // infinities saturate. 1.0 gives 32,767, -1.0 gives -32,767 and 0.5 (16,383.5) gives 16,383.
    if (std::isnan(scaled)) return 0;
    const float t = std::trunc(scaled);
    if (t <= -32768.0f) return std::numeric_limits<std::int16_t>::min();
    if (t >= 32767.0f) return std::numeric_limits<std::int16_t>::max();
    return static_cast<std::int16_t>(t);
}

std::expected<void, std::string> write_wav_file(const std::filesystem::path& path, std::span<const float> samples,
                                                platform::FileLayer* layer) {
    // The header adds 36 to the data size in 32 bits, so this limit keeps the sum from wrapping.
    // It also makes the narrowing of the byte count below lossless.
    constexpr std::uint64_t kMaxData = std::numeric_limits<std::uint32_t>::max() - 36;
    if (std::uint64_t{samples.size()} * 2 > kMaxData)
        return std::unexpected("Could not write " + path.string() + ": too many samples for a WAV file (" +
                               std::to_string(samples.size()) + ")");
    auto file = platform::PrivateFileWriter::create(path, layer);
    if (!file) return std::unexpected(file.error().message);

    std::string buffer;
    buffer.reserve(kWriteBuffer);
    const auto header = wav_header(static_cast<std::uint32_t>(samples.size() * 2));
    buffer.append(header.data(), header.size());
    for (float s : samples) {
        const auto v = static_cast<std::uint16_t>(to_pcm16(s));
        buffer.push_back(static_cast<char>(v & 0xff));
        buffer.push_back(static_cast<char>(v >> 8));
        // The 44 header bytes and 2 bytes a sample land exactly on 8,192, so the buffer never
        // outgrows its reserve; the first block holds 4,074 samples, later full ones 4,096.
        if (buffer.size() >= kWriteBuffer) {
            if (auto r = file->write(buffer); !r) return std::unexpected(r.error().message);
            buffer.clear();
        }
    }
    if (auto r = file->write(buffer); !r) return std::unexpected(r.error().message);
    if (auto r = file->commit(); !r) return std::unexpected(r.error().message);
    platform::log::debug(kTarget, "Saved WAV file: {}", path.string());
    return {};
}

std::expected<void, std::string> verify_wav_sample_count(const std::filesystem::path& path, std::size_t expected) {
    SF_INFO info{};
    Sndfile f(sf_open(path.c_str(), SFM_READ, &info));
    // With a null handle sf_strerror gives the reason of the last failed open.
    if (!f) return std::unexpected("Could not open " + path.string() + ": " + sf_strerror(nullptr));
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
    if (!f) return std::unexpected("Could not open " + path.string() + ": " + sf_strerror(nullptr));
    if (info.channels <= 0 || info.samplerate <= 0)
        return std::unexpected("Could not read " + path.string() + ": no channels or no sample rate");
    return WavInfo{static_cast<std::int64_t>(info.frames), info.channels, info.samplerate};
}

WavFiles& real_wav_files() {
    static WavFiles files;
    return files;
}

}  // namespace audio_toolkit::audio::utils
