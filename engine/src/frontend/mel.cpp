/*
 * Turns samples into log-mel features in two stages. The constructor settles what depends on the
 * settings alone: the window, the filterbank, the bin range of each filter, and either a planned
 * transform or sine and cosine tables. compute() then pads the signal, lets workers window and
 * transform interleaved frames, sums each power spectrum through the filters into log energies,
 * and normalises the whole matrix last. Workers share the constructed tables read-only and write
 * separate frames of one matrix, so they need no lock.
 */
#include "frontend/mel.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <new>
#include <numbers>

#include "frontend/workers.h"
#include "platform/accelerate/accelerate.h"

namespace tvk {
namespace {

constexpr double kPi = std::numbers::pi;
// Slaney mel scale: linear below 1 kHz, logarithmic above.
constexpr double kLinStep = 200.0 / 3.0;
constexpr double kBreakMel = 1000.0 / kLinStep;  // 14.999999999999998
const double kLogStep = std::log(6.4) / 27.0;    // 0.06875177742094912
constexpr double kTiny = 5.960464477539063e-8;   // 2^-24
constexpr float kStdEps = 1e-5f;

// The branches meet at 1000 Hz, where the logarithm is zero: 500 Hz gives 7.5 mel, and 6400 Hz
// lies 27 steps above the break, at about 42.
double hz_to_mel(double f) {
    return f < 1000.0 ? f / kLinStep : kBreakMel + std::log(f / 1000.0) / kLogStep;
}
double mel_to_hz(double m) {
    return m < kBreakMel ? m * kLinStep : 1000.0 * std::exp((m - kBreakMel) * kLogStep);
}

// Clearing the lowest set bit leaves zero only for a power of two: 512 & 511 is 0, 400 & 399 is
// 384.
bool is_pow2(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

MelFrontend::MelFrontend(MelFrontendConfig config) : cfg_(std::move(config)) {
    pad_ = cfg_.pad_mode == "none" ? Pad::none : cfg_.pad_mode == "constant" ? Pad::constant : Pad::reflect;
    const std::string& nm = cfg_.normalize;
    norm_ = nm == "sentence_mean"   ? Norm::sentence_mean
            : nm == "per_utterance" ? Norm::per_utterance
            : nm == "global"        ? Norm::global
            : nm == "none"          ? Norm::none
                                    : Norm::per_feature;
    // A size below 1 is raised to 1 so the divisions and tables below stay valid; compute() still
    // sees the configured value and refuses it.
    const int32_t n_fft = std::max(cfg_.n_fft, 1);
    pow2_ = is_pow2(n_fft);
    n_freq_ = n_fft / 2 + 1;
    // Other lengths leave fft_ null and use the tables filled at the end, so pow2_ decides which
    // path compute() may take.
    if (pow2_) {
        fft_ = platform::accelerate::RealFft<double>::create(n_fft);
        if (!fft_) throw std::bad_alloc();
    }

    // Window: zeros outside the win_length span.
    window_.assign(n_fft, 0.0);
    const int32_t win = std::clamp(cfg_.win_length, 0, n_fft);
    if (!cfg_.window_values.empty()) {
        const size_t n = std::min<size_t>(win, cfg_.window_values.size());
        // Without padding a given window starts at sample 0, because compute() then counts frames
        // by win_length: a last frame that runs past the signal does so only under the window's
        // zeros. Otherwise it is centred: 400 in 512 starts at 56.
        const size_t off = pad_ == Pad::none ? 0 : (n_fft - win) / 2;
        for (size_t i = 0; i < n && off + i < window_.size(); ++i) window_[off + i] = cfg_.window_values[i];
    } else {
        const int32_t off = (n_fft - win) / 2;
        for (int32_t i = 0; i < win; ++i) {
            double v;
            // The periodic forms divide by win, so the first value is not repeated at the end. The
            // symmetric one divides by win - 1 and needs its own answer for a single sample.
            if (cfg_.window == "hamming_periodic")
                v = 0.54 - 0.46 * std::cos(2 * kPi * i / win);
            else if (cfg_.window == "hann_periodic")
                v = 0.5 - 0.5 * std::cos(2 * kPi * i / win);
            else
                v = win > 1 ? 0.5 - 0.5 * std::cos(2 * kPi * i / (win - 1)) : 1.0;
            window_[off + i] = v;
        }
    }

    // Filterbank: num_mels x n_freq. A given matrix is used as it stands;
    // rows it lacks stay zero, so a short one is never read past its end.
    const int32_t mels = std::max(cfg_.num_mels, 0);
    filterbank_.assign(size_t(mels) * n_freq_, 0.0f);
    if (!cfg_.mel_filterbank.empty()) {
        const size_t n = std::min(filterbank_.size(), cfg_.mel_filterbank.size());
        std::copy_n(cfg_.mel_filterbank.begin(), n, filterbank_.begin());
    } else {
        const double lo = hz_to_mel(cfg_.f_min), hi = hz_to_mel(cfg_.f_max);
        std::vector<double> f(mels + 2);
        // The points are evenly spaced in mel. Filter m rises from f[m] to its peak at f[m + 1]
        // and falls to zero at f[m + 2], so neighbours overlap and two extra points are needed.
        for (int32_t i = 0; i < mels + 2; ++i) f[i] = mel_to_hz(lo + (hi - lo) * i / (mels + 1));
        for (int32_t m = 0; m < mels; ++m) {
            // Gives each triangle unit area: one with a base 200 Hz wide peaks at 2 / 200 = 0.01.
            const double norm = 2.0 / (f[m + 2] - f[m]);
            for (int32_t k = 0; k < n_freq_; ++k) {
                const double fk = double(cfg_.sample_rate) * k / n_fft;
                const double up = (fk - f[m]) / (f[m + 1] - f[m]);
                const double down = (f[m + 2] - fk) / (f[m + 2] - f[m + 1]);
                // The lower slope is the triangle inside the band and negative outside it, hence
                // the clamp at zero.
                filterbank_[size_t(m) * n_freq_ + k] = float(std::max(0.0, std::min(up, down)) * norm);
            }
        }
    }
    filter_begin_.assign(mels, 0);
    filter_end_.assign(mels, 0);
    for (int32_t m = 0; m < mels; ++m) {
        const float* row = &filterbank_[size_t(m) * n_freq_];
        int32_t first = -1, last = -1;
        for (int32_t k = 0; k < n_freq_; ++k) {
            if (row[k] != 0.0f) {
                if (first < 0) first = k;
                last = k;
            }
        }
        if (first >= 0) {
            // Rounding down only adds bins of zero weight: non-zero bins 10 to 14 give begin 8 and
            // end 15. A row without weights keeps 0 and 0, so its energy sums to 0.
            filter_begin_[m] = first / 4 * 4;
            filter_end_[m] = last + 1;
        }
    }

    if (!pow2_) {
        cos_.resize(n_fft);
        sin_.resize(n_fft);
        for (int32_t i = 0; i < n_fft; ++i) {
            cos_[i] = float(std::cos(2 * kPi * i / n_fft));
            sin_[i] = float(std::sin(2 * kPi * i / n_fft));
        }
    }
}

// Radix-2 decimation in time while the length is even, a direct DFT once it
// is odd. Results go to re/im (len values); tre/tim are scratch of len.
void MelFrontend::fft_rec(const float* x, int len, int stride, float* re, float* im, float* tre,
                          float* tim) const {
    const int n = cfg_.n_fft;
    // len * stride stays equal to n through the recursion, and step maps angles of the shorter
    // transform onto the full-length tables. A length of 400 halves four times to 25, where step
    // is 16 and the direct sum takes over.
    const int step = n / len;
    if (len % 2 != 0) {
        for (int k = 0; k < len; ++k) {
            float sr = 0, si = 0;
            // idx = (k * j * step) mod n, advanced by addition.
            const int inc = int((int64_t(k) * step) % n);
            int idx = 0;
            for (int j = 0; j < len; ++j) {
                const float v = x[size_t(j) * stride];
                sr += v * cos_[idx];
                si -= v * sin_[idx];
                // Both idx and inc are below n, so one subtraction keeps idx inside the tables.
                idx += inc;
                if (idx >= n) idx -= n;
            }
            re[k] = sr;
            im[k] = si;
        }
        return;
    }
    const int h = len / 2;
    // Output and scratch swap roles at each level: the even samples' half lands in the front of
    // tre/tim, the odd samples' half behind it, and the loop below combines them into re/im
    // without a copy.
    fft_rec(x, h, stride * 2, tre, tim, re, im);
    fft_rec(x + stride, h, stride * 2, tre + h, tim + h, re + h, im + h);
    // Outputs k and k + h share one product, since the factor for k + h is the negative of the one
    // for k.
    for (int k = 0; k < h; ++k) {
        const size_t idx = size_t(k) * step;
        const float wr = cos_[idx], wi = -sin_[idx];
        const float orr = tre[h + k] * wr - tim[h + k] * wi;
        const float oi = tre[h + k] * wi + tim[h + k] * wr;
        re[k] = tre[k] + orr;
        im[k] = tim[k] + oi;
        re[k + h] = tre[k] - orr;
        im[k + h] = tim[k] - oi;
    }
}

// scratch_re/scratch_im: 2 * n_fft floats each.
void MelFrontend::fft_power_generic(float* frame, float* scratch_re, float* scratch_im, float* power) const {
    const int n = cfg_.n_fft;
    // The first n values of each scratch array take the spectrum and the second n serve the
    // recursion. Only n_freq_ bins are read, as real input makes the rest mirror images.
    fft_rec(frame, n, 1, scratch_re, scratch_im, scratch_re + n, scratch_im + n);
    for (int k = 0; k < n_freq_; ++k) power[k] = scratch_re[k] * scratch_re[k] + scratch_im[k] * scratch_im[k];
}

// Each scale keeps silence finite. Decibels stop at the clamp, or at -100 when none is set; log10
// stops at -10; the natural log uses the clamp only for power-of-two lengths and otherwise adds
// kTiny, so zero energy gives about -16.6.
float MelFrontend::log_energy(double e) const {
    switch (norm_) {
    case Norm::sentence_mean: {
        const double g = cfg_.log_clamp_min > 0 ? cfg_.log_clamp_min : double(1e-10f);
        return float(10.0 * std::log10(std::max(e, g)));
    }
    case Norm::per_utterance:
    case Norm::global:
        return float(std::log10(std::max(e, 1e-10)));
    default:
        if (pow2_ && cfg_.log_clamp_min > 0) return float(std::log(std::max(e, double(cfg_.log_clamp_min))));
        return float(std::log(e + kTiny));
    }
}

int MelFrontend::compute(const float* samples, uint64_t n_samples, std::vector<float>& features,
                         int32_t& n_mels_out, int32_t& n_frames_out, int32_t n_threads,
                         int32_t n_out_frames) const {
    const int64_t n_fft = cfg_.n_fft, win = cfg_.win_length, hop = cfg_.hop_length;
    const int64_t mels = cfg_.num_mels;
    // Sizes the families reject are refused here too rather than divided by.
    if (!samples || hop < 1 || n_fft < 1 || win < 1 || win > n_fft || mels < 1) return 1;
    // The cap leaves room for the sums below, such as n + hop - 1, in a signed 64-bit value.
    const auto n = static_cast<int64_t>(std::min<uint64_t>(n_samples, uint64_t(INT64_MAX / 4)));

    // With 16000 samples, win 400 and hop 160, no padding gives 15600 / 160 + 1 = 98 frames,
    // padding gives 101, and ceil_frames gives 100.
    int64_t T;
    if (pad_ == Pad::none) {
        if (n < win) return 1;
        T = (n - win) / hop + 1;
    } else {
        T = cfg_.ceil_frames ? (n + hop - 1) / hop : n / hop + 1;
        if (T < 2) return 1;
        // The mirror below reads as far as y[n_fft / 2] on the left and y[n - 1 - n_fft / 2] on
        // the right, so a shorter signal has nothing to reflect.
        if (pad_ == Pad::reflect && n < n_fft / 2 + 1) return 1;
    }
    int64_t T_out = T;
    if (norm_ == Norm::per_utterance || norm_ == Norm::global) {
        T_out = n_out_frames > 0 ? n_out_frames : T - 1;
        if (T_out < 1 || T_out > T) return 1;
    }
    if (T > std::numeric_limits<int32_t>::max()) return 1;

    // Pre-emphasis, then the padded signal; the tail is zero-filled so the
    // last frame never reads past the end.
    const int64_t lead = pad_ == Pad::none ? 0 : n_fft / 2;
    std::vector<float> padded(size_t((T - 1) * hop + n_fft + lead + n), 0.0f);
    float* y = padded.data() + lead;
    const float a = cfg_.pre_emphasis;
    // Reads the untouched samples, not y, so each difference uses the original predecessor. The
    // first sample has none and passes unchanged.
    for (int64_t i = 0; i < n; ++i) y[i] = (a != 0.0f && i > 0) ? samples[i] - a * samples[i - 1] : samples[i];
    if (pad_ == Pad::reflect) {
        const int64_t P = n_fft / 2;
        // Mirrors around the edge samples without repeating them: y[-1] becomes y[1] and y[n]
        // becomes y[n - 2]. It must follow pre-emphasis, so that the padding holds filtered
        // values.
        for (int64_t i = 0; i < P; ++i) padded[i] = y[P - i];
        for (int64_t j = 0; j < P; ++j) y[n + j] = y[n - 2 - j];
    }

    const int W = worker_count(n_threads, T);
    const int64_t nf = n_freq_;
    std::vector<float> mel(size_t(mels * T));

    // Each filter over the bins it covers: a filterbank row is zero outside
    // its band, so a whole product would multiply zeros mostly.
    auto project = [&](const float* power, int64_t t) {
        for (int64_t m = 0; m < mels; ++m) {
            const float* fb = &filterbank_[size_t(m * nf)];
            double e = 0;
            for (int32_t k = filter_begin_[m]; k < filter_end_[m]; ++k) e += double(fb[k]) * power[k];
            mel[size_t(m * T + t)] = log_energy(e);
        }
    };
    if (pow2_) {
        run_workers(W, [&](int w) {
            std::vector<double> frame(n_fft);
            std::vector<std::complex<double>> bins(nf);
            std::vector<float> power(nf);
            // Interleaved frames: of 4 workers, worker 1 takes 1, 5, 9 and so on, so no two write
            // the same element of mel.
            for (int64_t t = w; t < T; t += W) {
                const float* src = padded.data() + t * hop;
                for (int64_t i = 0; i < n_fft; ++i) frame[i] = double(src[i]) * window_[i];
                fft_->forward(frame.data(), bins.data());
                // std::norm is the squared magnitude, so no square root is taken.
                for (int64_t k = 0; k < nf; ++k) power[k] = float(std::norm(bins[k]));
                project(power.data(), t);
            }
        });
    } else {
        run_workers(W, [&](int w) {
            std::vector<float> frame(n_fft), sre(2 * n_fft), sim(2 * n_fft), power(nf);
            for (int64_t t = w; t < T; t += W) {
                const float* src = padded.data() + t * hop;
                for (int64_t i = 0; i < n_fft; ++i) frame[i] = float(src[i] * window_[i]);
                fft_power_generic(frame.data(), sre.data(), sim.data(), power.data());
                project(power.data(), t);
            }
        });
    }

    switch (norm_) {
    case Norm::sentence_mean: {
        // The floor is applied before the means are taken, so they include the raised values. A
        // peak of 20 with top_db 80 lifts everything below -60.
        if (cfg_.top_db > 0) {
            const float floor = *std::max_element(mel.begin(), mel.end()) - cfg_.top_db;
            for (auto& v : mel) v = std::max(v, floor);
        }
        for (int64_t m = 0; m < mels; ++m) {
            float* row = &mel[size_t(m * T)];
            double sum = 0;
            for (int64_t t = 0; t < T; ++t) sum += row[t];
            const float mean = float(sum / T);
            for (int64_t t = 0; t < T; ++t) row[t] -= mean;
        }
        break;
    }
    case Norm::none:
        // Clears frames from n / hop on: 16000 samples at hop 160 zero frame 100 of 101, while
        // ceil_frames yields 100 frames and clears none.
        if (pad_ != Pad::none) {
            for (int64_t m = 0; m < mels; ++m)
                for (int64_t t = n / hop; t < T; ++t) mel[size_t(m * T + t)] = 0.0f;
        }
        break;
    case Norm::per_utterance:
    case Norm::global: {
        float floor;
        if (norm_ == Norm::global) {
            floor = cfg_.global_log_mel_max - 8.0f;
        } else {
            // Only frames that are kept count, so a dropped one cannot raise the floor.
            float mx = -std::numeric_limits<float>::infinity();
            for (int64_t m = 0; m < mels; ++m)
                for (int64_t t = 0; t < T_out; ++t) mx = std::max(mx, mel[size_t(m * T + t)]);
            floor = mx - 8.0f;
        }
        // Rows shrink from T to T_out values, so they are repacked. With a maximum of 1.5 the
        // floor is -6.5, and the results run from -0.625 to 1.375 at that maximum.
        std::vector<float> out(size_t(mels * T_out));
        for (int64_t m = 0; m < mels; ++m)
            for (int64_t t = 0; t < T_out; ++t)
                out[size_t(m * T_out + t)] = (std::max(mel[size_t(m * T + t)], floor) + 4.0f) * 0.25f;
        mel.swap(out);
        break;
    }
    case Norm::per_feature: {
        // With constant padding the last frame stays out of the statistics and is zeroed
        // afterwards. T is at least 2 there, so V is never 0.
        const int64_t V = pad_ == Pad::constant ? T - 1 : T;
        for (int64_t m = 0; m < mels; ++m) {
            float* row = &mel[size_t(m * T)];
            double sum = 0;
            for (int64_t t = 0; t < V; ++t) sum += row[t];
            const double mean = sum / V;
            double sq = 0;
            for (int64_t t = 0; t < V; ++t) sq += (row[t] - mean) * (row[t] - mean);
            // One frame has no spread: take it as 0 rather than divide by zero.
            const double var = V > 1 ? sq / double(V - 1) : 0.0;
            // The added term keeps a row of equal values from dividing by zero; such a row becomes
            // all zeros.
            const double sd = std::sqrt(var) + double(kStdEps);
            for (int64_t t = 0; t < V; ++t) row[t] = float((row[t] - mean) / sd);
            if (pad_ == Pad::constant) row[V] = 0.0f;
        }
        break;
    }
    }

    // Outputs are written only here, past every failing return.
    features.swap(mel);
    n_mels_out = int32_t(mels);
    n_frames_out = int32_t(T_out);
    return 0;
}

}  // namespace tvk
