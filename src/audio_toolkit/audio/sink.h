#pragma once
// The microphone sinks: what a recording's chunks go to on the capture
// engine's delivery thread.
//
// AudioSink, one per dictation: signals readiness on its first chunk, notes
// whether any sound came, feeds a 16-band level meter (the overlay's
// "mic-level"), runs the voice-activity detector over each chunk when asked
// to, keeps the samples and passes them on. The callbacks run on the
// delivery thread and must not block.
//
// MeetingMicSink hands every chunk to the meeting recorder with a muted flag.
#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio_toolkit/vad/vad.h"
#include "platform/accelerate/accelerate.h"
#include "platform/base/channel.h"
#include "recorder/capture/engine.h"

namespace audio_toolkit::audio {

// The detector lent to one recording, with its two hangover lengths.
struct VadHandle {
    vad::DetectorPtr detector;
    std::size_t normal_hangover_frames = 0;  // 450 ms
    std::size_t long_hangover_frames = 0;    // 1,650 ms
};

// 16 band levels in [0, 1] from 512-sample spectra, one every 528 samples.
class LevelMeter {
public:
    static constexpr std::size_t kWindow = 512;
    static constexpr std::size_t kBands = 16;
    static constexpr std::size_t kHop = 528;
    using Bands = std::array<std::pair<std::size_t, std::size_t>, kBands>;

    LevelMeter();
    // The levels when this chunk completes a spectrum.
    std::optional<std::vector<float>> push(std::span<const float> samples);
    const Bands& bands() const { return bands_; }
    // Frees the buffers (the meter produces nothing afterwards).
    void release();

private:
    std::vector<float> window_;
    Bands bands_{};
    std::vector<float> history_;
    std::vector<float> windowed_;
    std::vector<std::complex<float>> spectrum_;
    std::unique_ptr<platform::accelerate::RealFft<float>> fft_;
    std::size_t since_last_ = 0;
};

struct Ready {};

class AudioSink final : public orvik_recorder::capture::Sink {
public:
    using LevelCallback = std::function<void(std::vector<float>)>;
    using SamplesCallback = std::function<void(std::span<const float>)>;

    // `mode` 0 keeps every sample; 1 and 2 filter through the detector with
    // its normal or long hangover (set, then the detector reset).
    // `first_stored` runs the first time anything is kept through the
    // detector (the latency record's mark).
    AudioSink(std::optional<VadHandle> vad, std::uint8_t mode, LevelCallback level, SamplesCallback samples,
              std::optional<platform::Sender<Ready>> ready, std::function<void()> first_stored = {});

    void on_chunk(std::span<const float> chunk, std::size_t frames, std::uint16_t channels) override;

    struct Finished {
        std::vector<float> samples;
        std::optional<VadHandle> vad;
        // No sample was non-zero and more than half a second arrived.
        bool only_zeros = false;
    };
    // The end of a recording (logs the detector's state when it was used).
    Finished finish();
    // A recording given up: only the detector comes back.
    std::optional<VadHandle> abandon();

    std::uint64_t samples_seen() const { return samples_seen_; }

private:
    std::optional<platform::Sender<Ready>> ready_;
    LevelMeter meter_;
    std::optional<VadHandle> vad_;
    std::uint8_t mode_ = 0;
    std::vector<float> samples_;
    LevelCallback level_;
    SamplesCallback samples_cb_;
    std::uint64_t samples_seen_ = 0;
    bool heard_sound_ = false;
    bool first_stored_ = false;
    std::function<void()> on_first_stored_;
};

// Meeting microphone: every chunk to the meeting recorder, muted while the
// meeting is muted, a dictation records, or less than 400 ms have passed
// since the last dictation ended.
class MeetingMicSink final : public orvik_recorder::capture::Sink {
public:
    struct Sources {
        std::function<bool()> meeting_muted;
        std::function<bool()> dictation_recording;
        // Milliseconds since the process epoch plus one when the last
        // dictation ended; 0 when none has.
        std::function<std::uint64_t()> dictation_end_stamp;
        // The same clock now.
        std::function<std::uint64_t()> now_stamp;
    };
    using Handler = std::function<void(std::span<const float> samples, bool muted)>;
    MeetingMicSink(Handler handler, Sources sources) : handler_(std::move(handler)), sources_(std::move(sources)) {}
    void on_chunk(std::span<const float> chunk, std::size_t frames, std::uint16_t channels) override;
    bool muted() const;

private:
    Handler handler_;
    Sources sources_;
};

}  // namespace audio_toolkit::audio
