/*
 * Turns audio samples into log-mel filterbank features, stacked over neighbouring frames and
 * optionally normalised. The constructor prepares what depends only on the configuration: FFT
 * size, window and mel weights. compute_kaldi_fbank then reads these tables for each call and
 * allocates its own FFT and work buffers. The constructor does not reject a bad configuration; the
 * compute function runs the check itself and yields no features if it fails.
 */
#include "frontend/kaldi_fbank.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "platform/accelerate/accelerate.h"

namespace tvk {
namespace {

double htk_mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }
double htk_hz(double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); }

constexpr float kPreEmph = 0.97f;
constexpr float kLogFloor = 1.1920929e-7f;  // float epsilon, 2^-23

}  // namespace

// An empty string means the configuration is usable. A frame_shift of 0 passes and later means a
// single frame.
std::string check_kaldi_fbank_config(const KaldiFbankConfig& c) {
    using std::to_string;
    if (c.num_mels < 1 || c.frame_length < 1 || c.frame_shift < 0 || c.lfr_m < 1 || c.lfr_n < 1 ||
        c.sample_rate < 1)
        return "fbank: bad sizes (num_mels=" + to_string(c.num_mels) + " frame_length=" + to_string(c.frame_length) +
               " frame_shift=" + to_string(c.frame_shift) + " lfr_m=" + to_string(c.lfr_m) +
               " lfr_n=" + to_string(c.lfr_n) + ")";
    // Widened to 64 bits so that the product of two large int32 values cannot overflow before the
    // comparison.
    if (int64_t(c.lfr_m) * c.num_mels != c.feature_dim)
        return "fbank: feature_dim " + to_string(c.feature_dim) + " != lfr_m " + to_string(c.lfr_m) + " * num_mels " +
               to_string(c.num_mels);
    if (c.apply_cmvn && (c.cmvn_shift.size() != size_t(c.feature_dim) || c.cmvn_scale.size() != size_t(c.feature_dim)))
        return "fbank: CMVN lengths " + to_string(c.cmvn_shift.size()) + " and " + to_string(c.cmvn_scale.size()) +
               " != feature_dim " + to_string(c.feature_dim);
    return {};
}

KaldiFbank::KaldiFbank(KaldiFbankConfig cfg) : config(std::move(cfg)) {
    const int32_t L = config.frame_length;
    // The smallest power of two that holds a frame: 400 samples give 512, hence 257 bins.
    fft_size = 1;
    while (fft_size < L) fft_size *= 2;

    window.assign(std::max(L, 0), 1.0f);
    // A one-sample window stays at 1, since the formula would divide by L - 1 = 0.
    if (L >= 2) {
        for (int32_t i = 0; i < L; ++i)
            window[i] = float(0.54 - 0.46 * std::cos(2 * std::numbers::pi * i / (L - 1)));
    }

    const int32_t bins = fft_size / 2 + 1;
    const int32_t mels = std::max(config.num_mels, 0);
    mel_banks.assign(size_t(mels) * bins, 0.0f);
    const double lo = htk_mel(20.0), hi = htk_mel(config.sample_rate / 2.0);
    // Each filter needs three edges and shares two with its neighbour, hence mels + 2 points,
    // evenly spaced in mel from 20 Hz to half the sample rate.
    std::vector<double> edge(mels + 2);
    for (int32_t i = 0; i < mels + 2; ++i) edge[i] = htk_hz(lo + (hi - lo) * i / (mels + 1));
    for (int32_t m = 0; m < mels; ++m) {
        const double left = edge[m], centre = edge[m + 1], right = edge[m + 2];
        for (int32_t k = 0; k < bins; ++k) {
            const double f = double(k) * config.sample_rate / fft_size;
            if (f <= left || f >= right) continue;
            // The weight rises from 0 at left to 1 at centre and falls back to 0 at right. A
            // filter too narrow to contain a bin keeps an all-zero row.
            const double w = f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
            mel_banks[size_t(m) * bins + k] = float(w);
        }
    }
}

// Returns the number of stacked frames, or 0 with features empty when the configuration is bad or
// the input is shorter than one frame. Throws std::bad_alloc if the FFT cannot be created.
int32_t compute_kaldi_fbank(const KaldiFbank& fb, const float* samples, uint64_t n_samples,
                            std::vector<float>& features) {
    features.clear();
    const KaldiFbankConfig& c = fb.config;
    if (!check_kaldi_fbank_config(c).empty()) return 0;
    const int64_t L = c.frame_length, shift = c.frame_shift;
    if (!samples || n_samples < uint64_t(L)) return 0;
    // Only whole frames count: 16000 samples with length 400 and shift 160 give 15600 / 160 + 1 =
    // 98. N rounds up, so with lfr_n = 6 that makes 17 outputs.
    const int64_t F = shift == 0 ? 1 : int64_t((n_samples - L) / uint64_t(shift)) + 1;
    const int64_t N = (F + c.lfr_n - 1) / c.lfr_n;
    if (N > INT32_MAX) return 0;

    const int32_t bins = fb.fft_size / 2 + 1;
    const int32_t mels = c.num_mels;
    auto fft = platform::accelerate::RealFft<double>::create(fb.fft_size);
    if (!fft) throw std::bad_alloc();
    std::vector<float> frame(L);
    std::vector<double> padded(fb.fft_size, 0.0);
    std::vector<std::complex<double>> spectrum(bins);
    std::vector<float> power(bins);
    std::vector<float> fbank(size_t(F) * mels);

    for (int64_t i = 0; i < F; ++i) {
        const float* src = samples + i * shift;
        const float gain = c.upscale_samples ? 32768.0f : 1.0f;
        double sum = 0;
        for (int64_t j = 0; j < L; ++j) sum += frame[j] = src[j] * gain;
        const float mean = float(sum / L);
        for (auto& v : frame) v -= mean;
        // Runs backwards so that each step subtracts the previous sample before that one is itself
        // changed. The first sample has no predecessor and acts as its own.
        for (int64_t j = L - 1; j > 0; --j) frame[j] -= kPreEmph * frame[j - 1];
        frame[0] *= 1.0f - kPreEmph;
        // Only the first L entries are rewritten; the rest stay zero as padding up to the FFT
        // size.
        for (int64_t j = 0; j < L; ++j) padded[j] = double(frame[j] * fb.window[j]);
        fft->forward(padded.data(), spectrum.data());
        for (int32_t k = 0; k < bins; ++k) power[k] = float(std::norm(spectrum[k]));
        float* out = &fbank[size_t(i) * mels];
        for (int32_t m = 0; m < mels; ++m) {
            const float* w = &fb.mel_banks[size_t(m) * bins];
            float e = 0;
            for (int32_t k = 0; k < bins; ++k) e += w[k] * power[k];
            // The floor keeps silence or an empty filter from reaching log(0).
            out[m] = std::log(std::max(e, kLogFloor));
        }
    }

    // Low-frame-rate stacking with the edge frames repeated.
    const int64_t left = (c.lfr_m - 1) / 2;
    features.resize(size_t(N) * c.feature_dim);
    for (int64_t j = 0; j < N; ++j) {
        float* out = &features[size_t(j) * c.feature_dim];
        for (int64_t l = 0; l < c.lfr_m; ++l) {
            // With 98 frames, lfr_m = 7 and lfr_n = 6, output 0 takes frames 0 0 0 0 1 2 3, and
            // output 16 takes 93 94 95 96 97 97 97.
            const int64_t s = std::clamp<int64_t>(j * c.lfr_n + l - left, 0, F - 1);
            std::copy_n(&fbank[size_t(s) * mels], mels, out + l * mels);
        }
        if (c.apply_cmvn) {
            // The shift is added before scaling, so cmvn_shift must hold negated means for the
            // result to be centred on zero.
            for (int32_t d = 0; d < c.feature_dim; ++d) out[d] = (out[d] + c.cmvn_shift[d]) * c.cmvn_scale[d];
        }
    }
    return int32_t(N);
}

}  // namespace tvk
