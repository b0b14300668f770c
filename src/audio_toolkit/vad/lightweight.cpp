/*
 * Scores fixed-size audio frames for speech with signal measurements instead of a trained model.
 * Each frame's level is compared with a noise floor that adapts from frame to frame, and its
 * spectrum is checked for the peaks of a voice. That floor makes a score depend on the frames
 * before it, so frames must arrive in order and a new recording needs a reset. Both public entry
 * points check size and finiteness before the state is touched.
 */
#include "audio_toolkit/vad/lightweight.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "platform/accelerate/accelerate.h"

namespace audio_toolkit::vad {
namespace {

constexpr std::size_t kN = LightweightVad::kFrameSize;
// The spacing puts bin 4 at 250 Hz and bin 64 at 4 kHz, the edges of the band below. A different
// frame size would move them.
constexpr std::size_t kBins = kN / 2 + 1;  // 62.5 Hz apart
// Voiced speech keeps most of its energy between 250 Hz and 4 kHz.
constexpr std::size_t kBandLo = 4, kBandHi = 64;
constexpr double kSilentDb = -60.0;   // below this a frame is silence whatever its shape
constexpr double kFloorMinDb = -80.0;
constexpr double kFloorRiseDb = 0.02;  // per frame: ~1.25 dB/s under continuous sound
constexpr double kFloorFall = 0.3;     // share of the way down to a quieter frame

double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

struct Spectrum {
    std::unique_ptr<platform::accelerate::RealFft<float>> fft = platform::accelerate::RealFft<float>::create(kN);
    std::array<float, kN> window{};
    Spectrum() {
        for (std::size_t i = 0; i < kN; ++i)
            window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kN));
    }
};

const Spectrum& spectrum() {
    // Built once and shared by all detectors; the window and transform are only read afterwards
    // through the const reference.
    static const Spectrum s;
    return s;
}

constexpr std::string_view kNonFinite = "Builtin VAD input contained a non-finite sample";

bool all_finite(std::span<const float> s) {
    return std::all_of(s.begin(), s.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

// The frame must hold exactly kN samples, because the loops below index it by that constant.
float score_frame(FrameScorerState& state, std::span<const float> frame) {
    double energy = 0.0;
    for (float v : frame) energy += double{v} * v;
    // The small addend keeps the logarithm finite: an all-zero frame comes out at -120 dB.
    const double level_db = 10.0 * std::log10(energy / kN + 1e-12);

    // The floor follows quieter frames quickly and louder ones slowly, so
    // speech stands above it while a steady noise is soon taken in.
    if (state.frames == 0) {
        // The first frame sets the floor to its own level, so it has no margin above it. The floor
        // factor is then about 0.03, and even a loud first frame scores near zero.
        state.noise_db = std::max(level_db, kFloorMinDb);
    } else if (level_db < state.noise_db) {
        // With the floor at -40 dB, a frame at -60 dB moves it by 0.3 of the 20 dB gap, to -46 dB.
        state.noise_db = std::max(kFloorMinDb, state.noise_db + kFloorFall * (level_db - state.noise_db));
    } else {
        // The minimum stops the floor from climbing past the frame's own level.
        state.noise_db += std::min(kFloorRiseDb, level_db - state.noise_db);
    }
    ++state.frames;
    // Comes after the floor update, so silent frames still pull the floor down.
    if (level_db < kSilentDb) return 0.0f;

    const Spectrum& sp = spectrum();
    std::array<float, kN> windowed;
    for (std::size_t i = 0; i < kN; ++i) windowed[i] = frame[i] * sp.window[i];
    std::array<std::complex<float>, kBins> bins;
    sp.fft->forward(windowed.data(), bins.data());
    double total = 0.0, band = 0.0, log_sum = 0.0;
    // Starts at 1 to leave out the constant offset of the signal, which carries no sound.
    for (std::size_t k = 1; k < kBins; ++k) {
        const double p = std::norm(bins[k]) + 1e-12;
        total += p;
        if (k >= kBandLo && k <= kBandHi) {
            band += p;
            log_sum += std::log(p);
        }
    }
    const double in_band = band / total;
    // Spectral flatness inside the band: near 0.56 for white noise, far lower
    // for the harmonics of a voice.
    const double n_band = static_cast<double>(kBandHi - kBandLo + 1);
    // Geometric mean over arithmetic mean of the band's power. The logarithms are summed because a
    // direct product of 61 powers could overflow or underflow.
    const double flatness = std::exp(log_sum / n_band) / (band / n_band);
    const double shape = in_band * (1.0 - std::min(flatness, 1.0));

    const double snr = level_db - state.noise_db;
    // Each curve passes 0.5 at its midpoint: a level of -54 dB here, 9 dB above the floor next,
    // and a shape of 0.35 last.
    const double loud = logistic((level_db - kSilentDb - 6.0) / 2.0);
    const double above_floor = logistic((snr - 9.0) / 2.5);
    const double voice_like = logistic((shape - 0.35) / 0.07);
    // The product lets one weak factor veto the others. White noise has about 0.48 of its power in
    // the band and a flatness near 0.56, so its shape is about 0.21 and its last factor only about
    // 0.12, however loud it is.
    return static_cast<float>(std::clamp(loud * above_floor * voice_like, 0.0, 1.0));
}

LightweightVad::LightweightVad(Scorer scorer) : scorer_(scorer), state_(std::make_unique<FrameScorerState>()) {}

std::expected<float, std::string> LightweightVad::score(std::span<const float> frame) {
    if (!all_finite(frame)) return std::unexpected(std::string(kNonFinite));
    const bool inside = std::all_of(frame.begin(), frame.end(), [](float v) { return v >= -1.0f && v <= 1.0f; });
    if (inside) return scorer_(*state_, frame);
    // The caller's samples are read-only, so out-of-range ones are limited in a copy. The scorer
    // then sees values within -1 to 1.
    std::transform(frame.begin(), frame.end(), scratch_.begin(), [](float v) { return std::clamp(v, -1.0f, 1.0f); });
    return scorer_(*state_, scratch_);
}

std::expected<VadFrame, std::string> LightweightVad::push_frame(std::span<const float> frame) {
    if (frame.size() != kFrameSize) return std::unexpected(fmt::format("expected {} samples, got {}", kFrameSize, frame.size()));
    auto s = score(frame);
    if (!s) return std::unexpected(std::move(s.error()));
    // A score equal to the threshold counts as speech. The frame passed on is the caller's own,
    // not the limited copy.
    return *s >= threshold_ ? VadFrame::speech(frame) : VadFrame::noise();
}

std::expected<std::vector<float>, std::string> LightweightVad::frame_probabilities(std::span<const float> samples) {
    if (samples.size() % kFrameSize != 0)
        return std::unexpected(fmt::format("expected whole {}-sample frames, got {} samples", kFrameSize, samples.size()));
    // Checking all samples first means a bad one late in the input leaves the noise floor
    // unchanged, and it is why the result of score() can be dereferenced below without a test.
    if (!all_finite(samples)) return std::unexpected(std::string(kNonFinite));
    std::vector<float> scores;
    scores.reserve(samples.size() / kFrameSize);
    for (std::size_t at = 0; at < samples.size(); at += kFrameSize) scores.push_back(*score(samples.subspan(at, kFrameSize)));
    return scores;
}

// Returns the state to what the constructor makes, so the noise floor learnt from earlier audio is
// forgotten.
void LightweightVad::reset() { *state_ = FrameScorerState{}; }

}  // namespace audio_toolkit::vad
