/*
 * Handles 16 kHz microphone chunks: measures levels for display, keeps the samples worth keeping
 * and passes meeting audio on. AudioSink feeds each chunk to its LevelMeter, then stores it
 * directly or through the voice detector. finish() and abandon() both give the detector back and
 * stop the meter, so no chunk may follow them. MeetingMicSink stores nothing; it forwards each
 * chunk with a flag saying whether the microphone counts as muted.
 */
#include "audio_toolkit/audio/sink.h"

#include <algorithm>
#include <cmath>

#include "platform/base/log.h"

namespace audio_toolkit::audio {
namespace {

constexpr std::string_view kTarget = "orvik_app_lib::audio_toolkit::audio::sink";
constexpr float kRate = 16000.0f;

// Rounds down to the FFT bin at or below the frequency.
std::size_t bin_of(float f) {
    return static_cast<std::size_t>(f * static_cast<float>(LevelMeter::kWindow) / kRate);
}

}  // namespace

LevelMeter::LevelMeter()
    : window_(kWindow),
      windowed_(kWindow),
      spectrum_(kWindow / 2 + 1),
      fft_(platform::accelerate::RealFft<float>::create(static_cast<int>(kWindow))) {
    history_.reserve(2 * kWindow);
    // A Hann window fades the block to zero at its edges, so the cut does not smear energy across
    // the spectrum.
    for (std::size_t i = 0; i < kWindow; ++i)
        window_[i] = 0.5f * (1.0f - std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(i) / kWindow));
    for (std::size_t i = 0; i < kBands; ++i) {
        // Squaring the position makes the low bands narrow and the high ones wide, from 400 to
        // 4000 Hz: the halfway point lies at 400 + 3600 * 0.25 = 1300 Hz.
        const float a = static_cast<float>(i) / kBands, b = static_cast<float>(i + 1) / kBands;
        const float f_lo = 400.0f + 3600.0f * a * a;
        const float f_hi = 400.0f + 3600.0f * b * b;
        std::size_t lo = bin_of(f_lo);
        std::size_t hi = bin_of(f_hi);
        // Both edges of a narrow band can round to the same bin; it still gets one.
        if (hi <= lo) hi = lo + 1;
        bands_[i] = {std::min<std::size_t>(lo, 256), std::min<std::size_t>(hi, 256)};
    }
}

void LevelMeter::release() {
    history_ = {};
    windowed_ = {};
    spectrum_ = {};
    fft_.reset();
}

std::optional<std::vector<float>> LevelMeter::push(std::span<const float> samples) {
    // Empty after release(), or when the transform could not be created; the meter then stays
    // silent.
    if (!fft_) return std::nullopt;
    history_.insert(history_.end(), samples.begin(), samples.end());
    since_last_ += samples.size();
    if (history_.size() > kWindow) history_.erase(history_.begin(), history_.end() - kWindow);
    if (history_.size() < kWindow || since_last_ < kHop) return std::nullopt;
    // The carry-over is capped at one hop, so a very long chunk cannot leave a backlog of updates.
    since_last_ = std::min(kHop, since_last_ - kHop);

    float sum = 0.0f;
    for (float x : history_) sum += x;
    const float mean = sum / static_cast<float>(kWindow);
    // Removing the mean keeps a constant offset in the signal out of the low bands.
    for (std::size_t i = 0; i < kWindow; ++i) windowed_[i] = (history_[i] - mean) * window_[i];
    fft_->forward(windowed_.data(), spectrum_.data());

    std::vector<float> levels(kBands, 0.0f);
    for (std::size_t i = 0; i < kBands; ++i) {
        const auto [lo, hi] = bands_[i];
        if (!(lo < hi && hi <= 256)) continue;
        float power = 0.0f;
        for (std::size_t k = lo; k < hi; ++k) {
            const float mag = std::hypot(spectrum_[k].real(), spectrum_[k].imag());
            power += mag * mag;
        }
        const float m = power / static_cast<float>(hi - lo);
        // Shifts decibels so that -68 dB becomes 0. A magnitude of 0.01 per window sample is -40
        // dB, so d is 28. Near-zero power skips the logarithm and ends up as level 0.
        const float d = m > 1e-12f ? 20.0f * std::log10(std::sqrt(m) / static_cast<float>(kWindow)) + 68.0f : -12.0f;
        const float v = std::clamp(d / 38.0f, 0.0f, 1.0f);
        // The gain and the curve lift quiet sounds: d = 28 gives v = 0.737 and a level of about
        // 0.97.
        levels[i] = std::clamp(std::pow(v * 1.3f, 0.7f), 0.0f, 1.0f);
    }
    // Smooths in place, so the left neighbour has already been smoothed. The two end bands keep
    // their values.
    for (std::size_t i = 1; i + 1 < kBands; ++i)
        levels[i] = 0.7f * levels[i] + 0.15f * levels[i - 1] + 0.15f * levels[i + 1];
    return levels;
}

// mode_ is worked out from the member vad_, not from the moved-from parameter, so vad_ has to be
// initialised before it. Without a detector the mode falls back to 0, which stores everything.
AudioSink::AudioSink(std::optional<VadHandle> vad, std::uint8_t mode, LevelCallback level, SamplesCallback samples,
                     std::optional<platform::Sender<Ready>> ready, std::function<void()> first_stored)
    : ready_(std::move(ready)),
      vad_(std::move(vad)),
      mode_(vad_ && vad_->detector ? mode : 0),
      level_(std::move(level)),
      samples_cb_(std::move(samples)),
      on_first_stored_(std::move(first_stored)) {
    if (mode_ == 1 || mode_ == 2) {
        vad_->detector->set_hangover_frames(mode_ == 1 ? vad_->normal_hangover_frames : vad_->long_hangover_frames);
        vad_->detector->reset();
    }
    samples_.reserve(16000 * 10);
}

void AudioSink::on_chunk(std::span<const float> chunk, std::size_t frames, std::uint16_t channels) {
    // Sent once, when the first chunk arrives.
    if (ready_) {
        ready_->send(Ready{});
        ready_.reset();
    }
    // Only the real frames count for the meter and the silence check: a chunk of 480 samples with
    // 200 mono frames keeps 200. The detector below is given the full chunk.
    const std::size_t real = std::min(chunk.size(), frames * channels);
    const std::span<const float> kept = chunk.first(real);
    if (!heard_sound_)
        heard_sound_ = std::any_of(kept.begin(), kept.end(), [](float x) { return x != 0.0f; });
    samples_seen_ += frames;
    if (auto levels = meter_.push(kept); levels && level_) level_(std::move(*levels));

    auto store = [&](std::span<const float> s) {
        samples_.insert(samples_.end(), s.begin(), s.end());
        if (samples_cb_) samples_cb_(s);
    };
    if (mode_ == 1 || mode_ == 2) {
        auto r = vad_->detector->push_frame(chunk);
        if (!r) {
            // If the detector fails, the chunk is stored unfiltered so that no speech is lost.
            store(chunk);
        } else if (r->is_speech()) {
            if (!first_stored_) {
                first_stored_ = true;
                if (on_first_stored_) on_first_stored_();
            }
            store(r->samples);
        }
        return;
    }
    store(kept);
}

AudioSink::Finished AudioSink::finish() {
    if ((mode_ == 1 || mode_ == 2) && vad_) {
        if (auto st = vad_->detector->debug_state()) {
            // At 16 kHz, samples * 125 / 2000 is milliseconds: 3 frames of 480 samples are 90 ms.
            const std::size_t fs = vad_->detector->frame_size();
            platform::log::debug(kTarget,
                                 "VAD at stop: withheld tail {} frames (~{}ms, {} voiced), in_speech={}, onset_counter={}, "
                                 "hangover_counter={}",
                                 st->withheld_frames, st->withheld_frames * fs * 125 / 2000, st->withheld_voiced,
                                 st->in_speech, st->onset_counter, st->hangover_counter);
        }
    }
    // The last value reports a dead input: every sample was exactly zero over at least 8000
    // frames, half a second at 16 kHz. Shorter recordings are not judged.
    Finished out{std::move(samples_), std::move(vad_), !heard_sound_ && samples_seen_ > 7999};
    samples_ = {};
    vad_.reset();
    meter_.release();
    return out;
}

// Drops the recording but returns the detector so the caller can use it again.
std::optional<VadHandle> AudioSink::abandon() {
    samples_ = {};
    meter_.release();
    auto v = std::move(vad_);
    vad_.reset();
    return v;
}

bool MeetingMicSink::muted() const {
    if (sources_.meeting_muted && sources_.meeting_muted()) return true;
    if (sources_.dictation_recording && sources_.dictation_recording()) return true;
    // An end stamp of 0 means there is no finished dictation to wait out.
    const std::uint64_t end = sources_.dictation_end_stamp ? sources_.dictation_end_stamp() : 0;
    if (end == 0 || !sources_.now_stamp) return false;
    const std::uint64_t now = sources_.now_stamp();
    // The mute outlasts the dictation by 400 units of the stamp: with an end of 1000, 1399 is
    // still muted and 1400 is not.
    return now < end + 400;
}

void MeetingMicSink::on_chunk(std::span<const float> chunk, std::size_t frames, std::uint16_t channels) {
    // Muted chunks are handed over too; what to do with them is up to the handler.
    handler_(chunk.first(std::min(chunk.size(), frames * channels)), muted());
}

}  // namespace audio_toolkit::audio
