/*
 * Writes a recording's audio tracks as 16-bit WAV files and takes in microphone chunks while
 * counting them. A capture first calls align_microphone, then deliver for its chunks; both take
 * the holder's lock and drop the call when the sink's generation is out of date. Samples pass
 * through a small buffer to the file, and the header is rewritten in place as the count grows. A
 * refused write makes the writer refuse further samples, while counting goes on. finish_track
 * takes the writer out under the same lock and closes the file.
 */
#include "sorvi/mote/opptak.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "audio_toolkit/audio/utils.h"
#include "platform/base/log.h"
#include "sorvi/mote/demp.h"
#include "sorvi/mote/privat.h"
#include "sorvi/mote/spor.h"

namespace fs = std::filesystem;

namespace sorvi::mote::opptak {

std::optional<std::uint64_t> free_disk_space(const fs::path& path) {
    // c_str() would end at the NUL, so a different path would be measured.
    if (path.native().find('\0') != std::string::npos) return std::nullopt;
    fs::path p = path;
    struct stat st {};
    while (::stat(p.c_str(), &st) != 0) {
        fs::path parent = p.parent_path();
        // A relative path runs out of parents at the empty path, so the walk ends at the current
        // folder: "a/b", then "a", then ".".
        if (parent.empty() && p.is_relative() && p != ".") parent = ".";
        if (parent == p || parent.empty()) return std::nullopt;
        p = parent;
    }
    struct statvfs vfs {};
    if (::statvfs(p.c_str(), &vfs) != 0) return std::nullopt;
    return std::uint64_t(vfs.f_bavail) * std::uint64_t(vfs.f_frsize);
}

WavWriter::WavWriter(platform::FileLayer& layer, fs::path path, int fd)
    : layer_(&layer), path_(std::move(path)), fd_(fd), buf_(std::make_unique<char[]>(kWriteBuffer)) {}

// The source gives up its descriptor, so its destructor does not finish the file a second time.
WavWriter::WavWriter(WavWriter&& o) noexcept
    : layer_(o.layer_),
      path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      buf_(std::move(o.buf_)),
      used_(o.used_),
      samples_(o.samples_),
      since_header_(o.since_header_),
      failed_(o.failed_) {}

WavWriter::~WavWriter() {
    if (fd_ >= 0) finish_wav(*this);
}

bool WavWriter::flush() {
    if (used_ == 0) return true;
    if (platform::write_all(*layer_, fd_, std::string_view(buf_.get(), used_)) != 0) return failed_ = true, false;
    used_ = 0;
    return true;
}

bool WavWriter::put(std::int16_t s) {
    // The buffer holds 4,096 samples, so the 4,097th forces it out first.
    if (used_ + 2 > kWriteBuffer && !flush()) return false;
    // Little-endian, low byte first: -2 becomes fe ff.
    buf_[used_++] = char(std::uint16_t(s) & 0xff);
    buf_[used_++] = char(std::uint16_t(s) >> 8);
    return true;
}

bool WavWriter::update_header() {
    // Buffered samples go out first, or the header would count data not yet in the file.
    if (!flush()) return false;
    if (platform::pwrite_all(*layer_, fd_, jobb::wav_header(samples_), 0) != 0) return failed_ = true, false;
    return true;
}

bool WavWriter::after_write(std::uint64_t n) {
    samples_ += n;
    since_header_ += n;
    if (since_header_ >= kHeaderEvery) {
        // Starts again from zero and drops any excess; chunks of 1,600 samples give one update per
        // 100 chunks.
        since_header_ = 0;
        return update_header();
    }
    return true;
}

std::expected<WavWriter, platform::FileError> create_wav(const fs::path& path, platform::FileLayer* layer) {
    platform::FileLayer& l = layer ? *layer : *privat::file_layer();
    int fd = -1;
    auto fail = [&](const char* what, int code) {
        return std::unexpected(platform::FileError{
            std::string("failed to ") + what + " " + path.string() + ": " + std::strerror(code), code});
    };
    if (int e = l.open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600, &fd)) return fail("open", e);
    // The mode given to open counts only for a new file; a track that already existed keeps its
    // old one until this call. A failure here is only a warning.
    if (::fchmod(fd, 0600) != 0)
        privat::warn_mode_not_changed(std::unexpected(std::error_code(errno, std::generic_category())));
    if (int e = platform::write_all(l, fd, jobb::wav_header(0))) {
        l.close(fd);
        return fail("write", e);
    }
    return WavWriter(l, path, fd);
}

bool write_samples(WavWriter& w, std::span<const float> samples) {
    if (w.failed_ || w.fd_ < 0) return false;
    // A chunk refused midway is not added to samples_, which is why finish_wav measures the file
    // after a failure.
    for (float f : samples)
        if (!w.put(audio_toolkit::audio::utils::to_pcm16(f))) return false;
    return w.after_write(samples.size());
}

bool write_zeros(WavWriter& w, std::uint64_t n) {
    if (w.failed_ || w.fd_ < 0) return false;
    for (std::uint64_t i = 0; i < n; ++i)
        if (!w.put(0)) return false;
    return w.after_write(n);
}

void finish_wav(WavWriter& w) {
    if (w.fd_ < 0) return;
    std::string error;
    if (!w.failed_) {
        if (!w.update_header()) error = std::strerror(EIO);
    } else {
        // A refused write leaves the header behind the data: let it cover
        // the whole samples that reached the disk (rewriting the header
        // needs no new room).
        struct stat st {};
        if (::fstat(w.fd_, &st) == 0 && std::uint64_t(st.st_size) >= jobb::kWavHeaderBytes) {
            // A stray last byte is dropped: 1,001 data bytes hold 500 samples.
            const std::uint64_t held = (std::uint64_t(st.st_size) - jobb::kWavHeaderBytes) / 2;
            platform::pwrite_all(*w.layer_, w.fd_, jobb::wav_header(held), 0);
        }
    }
    if (int e = w.layer_->close(w.fd_); e && error.empty()) error = std::strerror(e);
    w.fd_ = -1;
    if (!error.empty()) platform::log::warn(kTarget, "Meeting: a WAV file could not be closed ({})", error);
}

void note_write_failure(RecorderStats& stats) {
    // exchange returns the former value, so only the first caller logs.
    if (!stats.write_failed.exchange(true))
        platform::log::warn(kTarget, "Meeting: the disk refused the audio; the rest is not saved");
}

void on_microphone_samples(MicSink& sink, std::span<const float> samples, bool muted) {
    // Held to the end, so finish_track cannot take the writer away in the middle of a chunk.
    std::lock_guard lk(sink.holder->mu);
    if (sink.generation->load() != sink.own_generation) return;
    RecorderStats& st = *sink.stats;
    st.mic_samples += samples.size();
    bool ok = true;
    if (muted) {
        // Muted time must not add up to a silent microphone; mic_silent itself stays as it was.
        st.mic_zero_run = 0;
        if (sink.holder->writer) ok = write_zeros(*sink.holder->writer, samples.size());
    } else {
        const bool all_zero = std::all_of(samples.begin(), samples.end(), [](float f) { return f == 0.0f; });
        if (all_zero) {
            // 480,000 samples are 30 s at 16 kHz; a single non-zero sample ends the run.
            if ((st.mic_zero_run += samples.size()) >= kZeroSilent) st.mic_silent = true;
        } else {
            st.mic_zero_run = 0;
            st.mic_silent = false;
            st.mic_sound_samples += samples.size();
        }
        float peak = 0.0f;
        for (float f : samples)
            if (!std::isnan(f)) peak = std::max(peak, std::fabs(f));
        if (peak > st.mic_peak.load()) st.mic_peak = peak;
        if (sink.holder->writer) ok = write_samples(*sink.holder->writer, samples);
    }
    if (!ok) note_write_failure(st);
}

std::uint64_t lead_in(const RecorderStats& stats, std::int64_t captured_ns) {
    const std::int64_t origin = stats.origin_ns.load();
    if (origin == 0 || captured_ns <= origin) return 0;
    const std::int64_t gap = captured_ns - origin;
    // A gap of exactly 5 s still counts and gives 80,000 samples; 250 ms gives 4,000.
    if (gap > std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestLeadIn).count()) return 0;
    return static_cast<std::uint64_t>(gap / 62'500);  // 16 kHz: one sample each 62.5 µs
}

void align_microphone(MicSink& sink, std::int64_t captured_ns) {
    std::lock_guard lk(sink.holder->mu);
    if (sink.generation->load() != sink.own_generation) return;
    RecorderStats& st = *sink.stats;
    // Only an untouched track may be shifted, so this must run before the first chunk; for a
    // capture reopened later it changes nothing.
    if (st.mic_samples.load() != 0) return;
    const std::uint64_t lead = lead_in(st, captured_ns);
    if (lead == 0) return;
    st.mic_samples += lead;
    if (sink.holder->writer && !write_zeros(*sink.holder->writer, lead)) note_write_failure(st);
}

void deliver(MicSink& sink, std::span<const float> samples) {
    on_microphone_samples(sink, samples, sink.muted ? sink.muted() : demp::mic_muted_now());
}

void finish_track(WriterHolder& holder) {
    std::optional<WavWriter> w;
    {
        std::lock_guard lk(holder.mu);
        if (holder.writer) w.emplace(std::move(*holder.writer));
        // A moved-from writer still fills the optional; left there, the next chunk would be
        // reported as a refused write.
        holder.writer.reset();
    }
    // Done outside the lock, so a capture thread does not wait here for the disk.
    if (w) finish_wav(*w);
}

}  // namespace sorvi::mote::opptak
