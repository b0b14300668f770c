/*
 * Decodes the first usable audio track of a file to 16 kHz mono floats held in memory.
 * decode_audio_file puts an open descriptor behind a custom I/O context, finds a track and sends
 * its packets to the decoder; each frame then passes through mix_to_mono and, unless it is at 16
 * kHz already, through Resampler. Library functions are reached through lib(), so media::av() must
 * have succeeded before any helper runs. The owning handles are declared in order of dependence
 * and so are destroyed in reverse: the container closes before its I/O context, and the descriptor
 * closes last.
 */
#include "audio_toolkit/audio/decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>

#include "audio_toolkit/audio/media_libraries.h"
#include "platform/base/log.h"

namespace audio_toolkit::audio::decode {
namespace {

constexpr std::string_view kTarget = "orvik_app_lib::audio_toolkit::audio::decode";
constexpr int kReadBuffer = 64 * 1024;
constexpr double kRate = 16000.0;
// Input is resampled in blocks of this many samples, so small decoder frames do not each cost a
// call into libsoxr.
constexpr std::size_t kResampleChunk = 1024;

using Unexpected = std::unexpected<std::string>;

// The decoder's libraries; decode_audio_file has opened them before anything
// below runs.
const media::Av& lib() { return **media::av(); }

// An unknown code still gives text, because av_strerror writes a generic message for it.
std::string av_error(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    lib().av_strerror(code, buf, sizeof buf);
    return buf;
}

// The decoder's own diagnostics go to the log at debug level, not to stderr.
void forward_av_log(void* avcl, int level, const char* fmt, va_list args) {
    // A custom callback replaces the library's default one, which does the level filtering, so the
    // filter has to be applied here. Larger numbers are more verbose.
    if (level > lib().av_log_get_level()) return;
    char line[1024];
    // 1 asks for the component's name in front of the text. Being local, it makes each call format
    // as the start of a line.
    int prefix = 1;
    lib().av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &prefix);
    std::string_view text = line;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty()) platform::log::debug(kTarget, "{}", text);
}

// The callback is one setting for the whole process, so it is installed once however many threads
// decode.
void route_av_log_once() {
    static std::once_flag once;
    std::call_once(once, [] { lib().av_log_set_callback(&forward_av_log); });
}

// ---- owned handles ----

struct Fd {
    // -1 means nothing was opened, and the destructor then closes nothing.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct IoFree {
    void operator()(AVIOContext* io) const {
        if (io == nullptr) return;
        // The buffer is freed through the context, not through the pointer first passed in,
        // because the library may have swapped it for another. avio_context_free releases only the
        // context itself, so the buffer has to go first.
        lib().av_freep(&io->buffer);
        lib().avio_context_free(&io);
    }
};
// The library nulls the pointer it is given; here that is the deleter's own copy. With custom I/O,
// closing leaves the I/O context alone, so IoFree still has to release it.
struct FormatClose {
    void operator()(AVFormatContext* f) const { lib().avformat_close_input(&f); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { lib().avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { lib().av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { lib().av_frame_free(&f); }
};
struct SoxrFree {
    void operator()(soxr_t s) const { lib().soxr_delete(s); }
};

// The media source: the open file behind a 64 KiB read buffer.
int read_fd(void* opaque, uint8_t* buf, int size) {
    const int fd = static_cast<Fd*>(opaque)->fd;
    for (;;) {
        const ssize_t n = ::read(fd, buf, static_cast<size_t>(size));
        // A short read is fine: the library asks again for what it still needs.
        if (n > 0) return static_cast<int>(n);
        // read() reports the end as 0, but the library expects AVERROR_EOF from a read callback.
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

int64_t seek_fd(void* opaque, int64_t offset, int whence) {
    const int fd = static_cast<Fd*>(opaque)->fd;
    // A size query must return the length and leave the read position where it is.
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? st.st_size : AVERROR(errno);
    }
    // AVSEEK_FORCE is a flag of the library's that lseek does not know, so it is masked off,
    // leaving the plain SEEK_ value.
    const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

// The probe's hint: the file name's extension, when it has one that is valid text.
std::string extension_hint(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".mp3" gives no hint, while
    // "talk.old.mp3" gives "hint.mp3".
    if (name == ".." || dot == std::string::npos || dot == 0) return "";
    const std::string ext = name.substr(dot + 1);
    // Valid UTF-8 only.
    for (std::size_t i = 0; i < ext.size();) {
        const auto c = static_cast<unsigned char>(ext[i]);
        // The lead byte tells the length of the sequence: 0xC3 shifted right by 5 is 6, so 2
        // bytes. A stray continuation byte such as 0x80 matches no pattern, gets 0 and ends the
        // search with no hint.
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > ext.size()) return "";
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(ext[i + k]) & 0xC0) != 0x80) return "";
        i += len;
    }
    return ext.empty() ? "" : "hint." + ext;
}

// One decoded block mixed to mono: each frame's channel values, converted
// to floats, added in channel order and divided by the channel count.
template <class T>
float to_float(T v) {
    // Unsigned 8-bit audio has its silence at 128: 0 becomes -1.0, 128 becomes 0.0 and 255 about
    // 0.992.
    if constexpr (std::is_same_v<T, uint8_t>) return (static_cast<float>(v) - 128.0f) / 128.0f;
    if constexpr (std::is_same_v<T, int16_t>) return static_cast<float>(v) / 32768.0f;
    // The division is done in double and rounded to float once, since a float cannot hold every
    // 32-bit integer exactly.
    if constexpr (std::is_same_v<T, int32_t>) return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    if constexpr (std::is_same_v<T, int64_t>) return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
    // Float input is passed on unclamped, so samples beyond -1 to 1 stay that way.
    if constexpr (std::is_same_v<T, float>) return v;
    if constexpr (std::is_same_v<T, double>) return static_cast<float>(v);
}

// Appends one mono sample per frame to out and leaves what is already there untouched.
template <class T>
void mix(const AVFrame& f, int channels, bool planar, std::vector<float>& out) {
    const int n = f.nb_samples;
    const std::size_t base = out.size();
    out.resize(base + static_cast<std::size_t>(n), 0.0f);
    float* dst = out.data() + base;
    for (int ch = 0; ch < channels; ++ch) {
        // Planar audio has one plane per channel; interleaved audio has a single plane.
        // extended_data is used because the frame's data array has room for only eight planes.
        const T* src = reinterpret_cast<const T*>(f.extended_data[planar ? ch : 0]);
        // For interleaved stereo, channel 1 starts at index 1 with step 2 and so reads 1, 3, 5 and
        // on.
        const int step = planar ? 1 : channels, first = planar ? 0 : ch;
        for (int i = 0; i < n; ++i) dst[i] += to_float(src[first + i * step]);
    }
    // Averaging keeps the mix within the range of its channels: 0.5 and -0.1 add up to 0.4 and
    // become 0.2.
    if (channels > 1)
        for (int i = 0; i < n; ++i) dst[i] /= static_cast<float>(channels);
}

// False for a sample format without a conversion here.
bool mix_to_mono(const AVFrame& f, std::vector<float>& out) {
    // Counting at least one channel keeps a frame with no stated layout from mixing to pure
    // silence.
    const int channels = std::max(1, f.ch_layout.nb_channels);
    const auto fmt = static_cast<AVSampleFormat>(f.format);
    const bool planar = lib().av_sample_fmt_is_planar(fmt) != 0;
    // The packed form folds the planar and interleaved variants into one case, so S16P and S16
    // both take the S16 branch; the planar flag carries the difference.
    switch (lib().av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8: mix<uint8_t>(f, channels, planar, out); return true;
        case AV_SAMPLE_FMT_S16: mix<int16_t>(f, channels, planar, out); return true;
        case AV_SAMPLE_FMT_S32: mix<int32_t>(f, channels, planar, out); return true;
        case AV_SAMPLE_FMT_S64: mix<int64_t>(f, channels, planar, out); return true;
        case AV_SAMPLE_FMT_FLT: mix<float>(f, channels, planar, out); return true;
        case AV_SAMPLE_FMT_DBL: mix<double>(f, channels, planar, out); return true;
        default: return false;
    }
}

// Mono samples at the source rate in, 16 kHz out. libsoxr keeps its output
// aligned with its input (its filter delay is held back, not emitted), so
// nothing is dropped from the start; the end is flushed and cut to length.
class Resampler {
public:
    static std::expected<Resampler, std::string> create(int rate) {
        // process() divides by the rate, so zero must never get past this point.
        if (rate <= 0) return Unexpected("Failed to set up resampling from " + std::to_string(rate) +
                                         " Hz: the sample rate must be positive");
        soxr_error_t err = nullptr;
        const soxr_io_spec_t io = lib().soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = lib().soxr_quality_spec(SOXR_HQ, 0);
        soxr_t s = lib().soxr_create(rate, kRate, 1, &err, &io, &q, nullptr);
        if (err != nullptr || s == nullptr) {
            if (s != nullptr) lib().soxr_delete(s);
            return Unexpected("Failed to set up resampling from " + std::to_string(rate) + " Hz: " +
                              (err != nullptr ? err : "unknown error"));
        }
        return Resampler(s, rate);
    }

    // Queues mono samples and resamples every whole chunk of them.
    std::expected<void, std::string> push(std::span<const float> mono, std::vector<float>& out) {
        // Fewer than 1024 samples stay queued between calls. With frames of 1152, the first push
        // resamples 1024 and keeps 128; the second then holds 1280 and keeps 256.
        queue_.insert(queue_.end(), mono.begin(), mono.end());
        std::size_t at = 0;
        while (queue_.size() - at >= kResampleChunk) {
            if (auto r = process(std::span(queue_).subspan(at, kResampleChunk), out); !r) return r;
            at += kResampleChunk;
        }
        // The used samples are erased once after the loop, which moves the remainder a single
        // time.
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(at));
        return {};
    }

    // The queued rest and the held-back tail, then exactly `expected` samples in all.
    std::expected<void, std::string> finish(std::vector<float>& out, std::size_t expected) {
        if (!queue_.empty()) {
            if (auto r = process(queue_, out); !r) return r;
            queue_.clear();
        }
        // A null input tells libsoxr that the input has ended, and it then gives out what its
        // filter held back. After this the resampler takes no more samples.
        while (out.size() < expected) {
            std::size_t done = 0;
            scratch_.resize(4096);
            if (soxr_error_t e = lib().soxr_process(s_.get(), nullptr, 0, nullptr, scratch_.data(), scratch_.size(), &done))
                return Unexpected(std::string("Failed to resample: ") + e);
            if (done == 0) break;
            out.insert(out.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(done));
        }
        // Cuts a surplus or pads with silence. The count covers the whole vector, so out must hold
        // nothing but this resampler's output.
        out.resize(expected, 0.0f);
        return {};
    }

    int rate() const { return rate_; }

private:
    Resampler(soxr_t s, int rate) : s_(s), rate_(rate) {}

    std::expected<void, std::string> process(std::span<const float> in, std::vector<float>& out) {
        // Room for the expected output plus a margin: 1024 samples at 44100 Hz give 371 + 64 =
        // 435. Should it be too small, the loop below goes round again.
        scratch_.resize(in.size() * 16000 / static_cast<std::size_t>(rate_) + 64);
        std::size_t used = 0;
        // libsoxr may take only part of the input when the output buffer fills, so the call is
        // repeated from where it stopped.
        while (used < in.size()) {
            std::size_t idone = 0, odone = 0;
            if (soxr_error_t e = lib().soxr_process(s_.get(), in.data() + used, in.size() - used, &idone, scratch_.data(),
                                              scratch_.size(), &odone))
                return Unexpected(std::string("Failed to resample: ") + e);
            out.insert(out.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(odone));
            used += idone;
            // Without this check, a call that neither takes nor gives samples would loop forever.
            if (idone == 0 && odone == 0) return Unexpected(std::string("Failed to resample: no progress"));
        }
        return {};
    }

    std::unique_ptr<soxr, SoxrFree> s_;
    int rate_;
    std::vector<float> queue_;
    // Output space kept between calls to avoid allocating for each chunk.
    std::vector<float> scratch_;
};

}  // namespace

std::expected<std::vector<float>, std::string> decode_audio_file(const std::filesystem::path& path) {
    // This must come first: lib() dereferences the result without checking it, and even av_error()
    // goes through lib().
    if (auto opened = media::av(); !opened) return Unexpected(std::string(kNoDecoder) + opened.error());
    route_av_log_once();
    Fd file;
    // O_CLOEXEC keeps the descriptor from leaking into programs the process starts meanwhile.
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) return Unexpected(std::string(kNotOpened) + path.string() + ": " + std::strerror(errno));

    // The buffer must come from the library's allocator, because the library may free or replace
    // it.
    auto* buffer = static_cast<unsigned char*>(lib().av_malloc(kReadBuffer));
    if (buffer == nullptr) return Unexpected("Failed to read the file: " + av_error(AVERROR(ENOMEM)));
    // The context keeps the address of file for its callbacks, so file has to outlive it and must
    // not move. The 0 makes the context read-only.
    std::unique_ptr<AVIOContext, IoFree> io(lib().avio_alloc_context(buffer, kReadBuffer, 0, &file, &read_fd, nullptr, &seek_fd));
    if (!io) {
        // A failed allocation did not take over the buffer, so it is still ours to free.
        lib().av_free(buffer);
        return Unexpected("Failed to read the file: " + av_error(AVERROR(ENOMEM)));
    }

    AVFormatContext* raw = lib().avformat_alloc_context();
    if (raw == nullptr) return Unexpected("Failed to read the file: " + av_error(AVERROR(ENOMEM)));
    raw->pb = io.get();
    // Marks the I/O context as the caller's, so closing the container does not close it too.
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The bytes come through pb, so this name is never opened; its extension only helps the probe
    // to choose between formats.
    const std::string hint = extension_hint(path);
    if (int e = lib().avformat_open_input(&raw, hint.c_str(), nullptr, nullptr); e < 0)  // frees raw on failure
        return Unexpected(std::string(kNotMedia) + av_error(e));
    std::unique_ptr<AVFormatContext, FormatClose> format(raw);
    lib().avformat_find_stream_info(format.get(), nullptr);  // fills parameters some containers leave open; best effort

    int track = -1;
    const AVCodec* codec = nullptr;
    // An audio track whose codec has no decoder is passed over. With video at 0, an unknown audio
    // codec at 1 and AAC at 2, track becomes 2.
    for (unsigned i = 0; i < format->nb_streams && track < 0; ++i) {
        const AVCodecParameters* par = format->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        if ((codec = lib().avcodec_find_decoder(par->codec_id)) != nullptr) track = static_cast<int>(i);
    }
    if (track < 0) return Unexpected(std::string(kNoAudio) + " track");

    std::unique_ptr<AVCodecContext, CodecFree> decoder(lib().avcodec_alloc_context3(codec));
    if (!decoder) return Unexpected(std::string(kFormatNotSupported) + av_error(AVERROR(ENOMEM)));
    // The decoder needs the stream's parameters, such as its codec-specific setup data, before it
    // is opened.
    if (int e = lib().avcodec_parameters_to_context(decoder.get(), format->streams[track]->codecpar); e < 0)
        return Unexpected(std::string(kFormatNotSupported) + av_error(e));
    if (int e = lib().avcodec_open2(decoder.get(), codec, nullptr); e < 0)
        return Unexpected(std::string(kFormatNotSupported) + av_error(e));

    std::unique_ptr<AVPacket, PacketFree> packet(lib().av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(lib().av_frame_alloc());
    if (!packet || !frame) return Unexpected("Failed to decode the file: " + av_error(AVERROR(ENOMEM)));

    // Set from the first decoded frame, not from the container's header. While empty, it also
    // means that no audio has been decoded yet.
    std::optional<int> source_rate;
    std::optional<Resampler> resampler;
    std::vector<float> mono, result;
    // Mono samples at the source rate; the final length is worked out from this total.
    std::size_t input_samples = 0;

    // Takes every frame the decoder has ready.
    auto drain = [&]() -> std::expected<void, std::string> {
        for (;;) {
            const int e = lib().avcodec_receive_frame(decoder.get(), frame.get());
            // EAGAIN means the decoder wants another packet; AVERROR_EOF comes once it has been
            // flushed. Both end the drain normally.
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return {};
            if (e == AVERROR_INVALIDDATA) {
                platform::log::warn(kTarget, "Skipping an undecodable packet: {}", av_error(e));
                continue;
            }
            if (e < 0) return Unexpected("Failed to decode the file: " + av_error(e));
            if (!source_rate && format->duration > 0) {
                // Room for the container's stated length, up to half an hour; beyond, the result grows.
                const double seconds = std::min(static_cast<double>(format->duration) / AV_TIME_BASE, 1800.0);
                // The extra hundredth and 4096 leave some slack: a 60 s file reserves 969600 +
                // 4096 = 973696 samples. The cap keeps a header with a wild duration from claiming
                // huge amounts of memory.
                result.reserve(static_cast<std::size_t>(seconds * kRate * 1.01) + 4096);
            }
            mono.clear();
            if (!mix_to_mono(*frame, mono)) {
                const char* name = lib().av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format));
                return Unexpected(std::string(kFormatNotSupported) + "sample format " +
                                  (name != nullptr ? name : "unknown"));
            }
            if (!source_rate) {
                source_rate = frame->sample_rate;
                // A file already at 16 kHz gets no resampler, and its mono samples are copied
                // straight to the result.
                if (*source_rate != static_cast<int>(kRate)) {
                    auto r = Resampler::create(*source_rate);
                    if (!r) return Unexpected(std::move(r.error()));
                    resampler.emplace(std::move(*r));
                }
            } else if (frame->sample_rate != *source_rate) {
                // The resampler and the final length both rest on a single source rate.
                return Unexpected(std::string("The file's sample rate changes partway through"));
            }
            input_samples += mono.size();
            // mono holds its own copy by now, so the frame's buffers can be let go.
            lib().av_frame_unref(frame.get());
            if (resampler) {
                if (auto r = resampler->push(mono, result); !r) return r;
            } else {
                result.insert(result.end(), mono.begin(), mono.end());
            }
        }
    };

    for (;;) {
        const int e = lib().av_read_frame(format.get(), packet.get());
        if (e == AVERROR_EOF) break;
        if (e < 0) return Unexpected("Failed to read the file: " + av_error(e));
        // Releases the packet's data, not the packet itself, whichever way this round of the loop
        // ends; the packet is then reused.
        std::unique_ptr<AVPacket, decltype(&av_packet_unref)> unref(packet.get(), lib().av_packet_unref);
        if (packet->stream_index != track) continue;
        const int sent = lib().avcodec_send_packet(decoder.get(), packet.get());
        if (sent == AVERROR_INVALIDDATA) {
            platform::log::warn(kTarget, "Skipping an undecodable packet: {}", av_error(sent));
            continue;
        }
        if (sent < 0 && sent != AVERROR(EAGAIN)) return Unexpected("Failed to decode the file: " + av_error(sent));
        // Draining after each packet makes room in the decoder for the next.
        if (auto r = drain(); !r) return Unexpected(std::move(r.error()));
    }
    // A null packet marks the end of the stream and makes the decoder hand over the frames it was
    // still holding.
    if (lib().avcodec_send_packet(decoder.get(), nullptr) >= 0)
        if (auto r = drain(); !r) return Unexpected(std::move(r.error()));

    // There was a track, but not one frame came out of it.
    if (!source_rate) return Unexpected(std::string(kNoAudio));
    if (resampler) {
        // 100000 samples at 44100 Hz come to 36281.18 at 16 kHz, so 36282 are kept; rounding up
        // keeps the last partial sample.
        const auto expected = static_cast<std::size_t>(std::ceil(kRate / *source_rate * static_cast<double>(input_samples)));
        if (auto r = resampler->finish(result, expected); !r) return Unexpected(std::move(r.error()));
    }
    platform::log::debug(kTarget, "Decoded {:.1f}s of audio at {} Hz from {}",
                         static_cast<double>(input_samples) / *source_rate, *source_rate, path.string());
    return result;
}

}  // namespace audio_toolkit::audio::decode
