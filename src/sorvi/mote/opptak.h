#pragma once
// The meeting recorder's files and microphone sink: the WAV writer of one
// track, the shared counters of a recording and the sink that takes the
// microphone's chunks.
//
// A track's header is brought up to date every 160,000 samples (10 s), so
// a file cut short by a crash is a valid WAV of everything up to the last
// update; the start-up pass repairs the rest (spor.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/base/private_file.h"

namespace sorvi::mote::opptak {

inline constexpr std::string_view kTarget = "orvik_app_lib::sorvi::mote::opptak";
inline constexpr std::size_t kWriteBuffer = 8192;
inline constexpr std::uint64_t kHeaderEvery = 160'000;
inline constexpr std::uint64_t kZeroReopen = 320'000;
inline constexpr std::uint64_t kZeroSilent = 480'000;
inline constexpr std::uint64_t kMinFreeBytes = 1ull << 30;

// Bytes free to an unprivileged user on the volume of the path, or of its
// nearest existing parent; none when no parent exists, the path holds a
// NUL byte or the statistics fail.
std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& path);

// The writer of one track. Once a write or a header update failed it writes
// nothing more.
class WavWriter {
public:
    WavWriter(WavWriter&& o) noexcept;
    WavWriter& operator=(WavWriter&&) = delete;
    ~WavWriter();

    bool failed() const { return failed_; }
    std::uint64_t samples() const { return samples_; }

private:
    friend std::expected<WavWriter, platform::FileError> create_wav(const std::filesystem::path&, platform::FileLayer*);
    friend bool write_samples(WavWriter&, std::span<const float>);
    friend bool write_zeros(WavWriter&, std::uint64_t);
    friend void finish_wav(WavWriter&);
    WavWriter(platform::FileLayer& layer, std::filesystem::path path, int fd);
    bool put(std::int16_t s);
    bool flush();
    bool update_header();
    bool after_write(std::uint64_t n);

    platform::FileLayer* layer_;
    std::filesystem::path path_;
    int fd_ = -1;
    std::unique_ptr<char[]> buf_;
    std::size_t used_ = 0;
    std::uint64_t samples_ = 0;
    std::uint64_t since_header_ = 0;
    bool failed_ = false;
};

// Opens the track (created 0600, truncated; 0600 set again) and writes an
// empty header.
std::expected<WavWriter, platform::FileError> create_wav(const std::filesystem::path& path,
                                                         platform::FileLayer* layer = nullptr);
// Converts and writes the samples; false once the writer has failed.
bool write_samples(WavWriter& w, std::span<const float> samples);
bool write_zeros(WavWriter& w, std::uint64_t n);
// Writes out the buffer and the final header and closes the file; a
// failure is logged.
void finish_wav(WavWriter& w);

// The counters of one recording, read by the status query.
struct RecorderStats {
    std::atomic<std::uint64_t> mic_samples{0};
    std::atomic<std::uint64_t> system_samples{0};
    std::atomic<std::uint64_t> system_sound_samples{0};
    std::atomic<std::uint64_t> mic_zero_run{0};
    std::atomic<std::uint64_t> mic_sound_samples{0};
    std::atomic<float> mic_peak{0.0f};
    std::atomic<float> system_peak{0.0f};
    std::atomic<std::uint32_t> mic_reopens{0};
    std::atomic<std::uint32_t> system_restarts{0};
    std::atomic<bool> write_failed{false};
    std::atomic<bool> system_away{false};
    std::atomic<bool> system_restart_asked{false};
    std::atomic<bool> mic_silent{false};
    // The instant the tracks' first sample stands for, on the monotonic
    // clock (ns): the recording's start. 0 for none.
    std::atomic<std::int64_t> origin_ns{0};
};

// A lead-in longer than this is no start-up delay: such a time is not trusted.
inline constexpr std::chrono::seconds kLongestLeadIn{5};

// The samples from the recording's start to `captured_ns`, the instant a
// track's first sample was captured: the silence that track begins with,
// so that both tracks lie on one time line from their first sample. 0
// without an origin, for an instant before it, or past kLongestLeadIn.
std::uint64_t lead_in(const RecorderStats& stats, std::int64_t captured_ns);

// Sets `write_failed` after a refused write; the warning comes once per recording.
void note_write_failure(RecorderStats& stats);

// A track's writer behind its lock; empty once the file is finished.
struct WriterHolder {
    std::mutex mu;
    std::optional<WavWriter> writer;
};

// What the microphone capture delivers into. A chunk is taken only while
// the shared generation equals the sink's own: a sink a stopped capture did
// not give back is replaced by one of a new generation over the same
// writer, and the lost one's chunks are dropped.
struct MicSink {
    std::shared_ptr<WriterHolder> holder;
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
    std::uint64_t own_generation = 0;
    std::shared_ptr<RecorderStats> stats;
    // Whether a chunk is muted now (the own-microphone mute).
    std::function<bool()> muted{};
};

// One microphone chunk: counted, checked for zeros and peaks unless muted,
// and written (zeros in its place when muted).
void on_microphone_samples(MicSink& sink, std::span<const float> samples, bool muted);

// A capture's chunk into the sink, muted as the sink's mute says now.
void deliver(MicSink& sink, std::span<const float> samples);
// A capture's first frame was captured at `captured_ns`: a track still
// empty begins with its lead-in of silence.
void align_microphone(MicSink& sink, std::int64_t captured_ns);

// Takes the writer out of the holder and finishes it.
void finish_track(WriterHolder& holder);

}  // namespace sorvi::mote::opptak
