/*
 * Compares the log-mel front end with a slow reference written from the definition, then pins down
 * its edges: frame counts, refusals, given tables, normalisations and thread counts. Tests
 * configure a MelFrontend, pass samples through run() and read the result as one row per mel band,
 * with the frames of a band adjacent. Where a test leaves a config field alone, its expected
 * numbers rest on the default, so changing a default can shift them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "test_signals.h"
#include "frontend/mel.h"

using tvk::MelFrontend;
using tvk::MelFrontendConfig;

namespace {

constexpr double kTiny = 5.960464477539063e-8;  // 2^-24

std::vector<float> noise(size_t n, unsigned seed, float amp = 0.5f) { return tvk_test::noise(n, seed, amp); }

// The sizes start at -1 so that a refused call, which leaves them alone, can be told from one that
// wrote zero.
struct Out {
    int rc;
    std::vector<float> f;
    int32_t mels = -1, frames = -1;
};

Out run(const MelFrontend& fe, const std::vector<float>& x, int threads = 0, int out_frames = 0) {
    Out o;
    o.rc = fe.compute(x.data(), x.size(), o.f, o.mels, o.frames, threads, out_frames);
    return o;
}

// Padding, pre-emphasis, a direct DFT of each windowed frame, the filter
// dot products and the natural logarithm, written out plainly.
std::vector<double> reference_log_mel(const MelFrontend& fe, const std::vector<float>& x, int T) {
    const auto& c = fe.config();
    const int n = int(x.size()), nfft = c.n_fft, P = nfft / 2, nf = fe.n_freq();
    std::vector<double> y(n);
    // Pre-emphasis runs over the whole signal before any padding, so reflected samples mirror
    // emphasised ones. The first sample is kept as it is.
    for (int i = 0; i < n; ++i) y[i] = i == 0 || c.pre_emphasis == 0 ? x[i] : double(x[i]) - double(c.pre_emphasis) * x[i - 1];
    // Centred padding puts nfft / 2 samples before the signal, so position P is sample 0.
    // Reflection leaves out the edge sample: i = -1 reads y[1] and i = n reads y[n - 2]. This
    // needs n > P, so an n_fft of 512 takes at least 257 samples.
    auto sample = [&](long p) -> double {  // padded position p
        if (c.pad_mode == "none") return p < n ? y[p] : 0.0;
        long i = p - P;
        if (i >= 0 && i < n) return y[i];
        if (c.pad_mode == "constant") return 0.0;
        return i < 0 ? y[-i] : y[2 * (n - 1) - i];
    };
    std::vector<double> out(size_t(c.num_mels) * T);
    for (int t = 0; t < T; ++t) {
        std::vector<double> power(nf);
        for (int k = 0; k < nf; ++k) {
            std::complex<double> s = 0;
            for (int j = 0; j < nfft; ++j) {
                double ang = -2 * std::numbers::pi * double((long(j) * k) % nfft) / nfft;
                s += sample(long(t) * c.hop_length + j) * fe.window()[j] * std::polar(1.0, ang);
            }
            power[k] = std::norm(s);
        }
        for (int m = 0; m < c.num_mels; ++m) {
            double e = 0;
            for (int k = 0; k < nf; ++k) e += fe.filterbank()[size_t(m) * nf + k] * power[k];
            out[size_t(m) * T + t] = std::log(e + kTiny);
        }
    }
    return out;
}

TEST(MelFrontend, MatchesDirectReferenceForEachPathAndPadding) {
    struct Case {
        int n_fft, win;
        const char* pad;
        const char* window;
        float pre;
    };
    // 512 goes through the platform FFT, 400 and 300 through the own one.
    const Case cases[] = {
        {512, 400, "reflect", "hann_symmetric", 0.97f},
        {512, 512, "constant", "hann_periodic", 0.0f},
        {400, 400, "reflect", "hamming_periodic", 0.97f},
        {300, 240, "none", "hann_symmetric", 0.5f},
    };
    auto x = noise(2400, 5);
    for (const auto& k : cases) {
        MelFrontendConfig c;
        c.num_mels = 40;
        c.n_fft = k.n_fft;
        c.win_length = k.win;
        c.pad_mode = k.pad;
        c.window = k.window;
        c.pre_emphasis = k.pre;
        c.normalize = "none";
        MelFrontend fe(c);
        auto o = run(fe, x, 3);
        ASSERT_EQ(o.rc, 0) << k.n_fft << k.pad;
        ASSERT_EQ(o.mels, 40);
        // "none" normalisation zeroes the frames that only see padding.
        const int valid = std::string(k.pad) == "none" ? o.frames : int(x.size()) / c.hop_length;
        // For reflect and constant, 2400 samples make 2400 / 160 + 1 = 16 frames, and the 16th is
        // left out of the comparison.
        auto ref = reference_log_mel(fe, x, o.frames);
        for (int m = 0; m < 40; ++m)
            for (int t = 0; t < valid; ++t)
                ASSERT_NEAR(o.f[size_t(m) * o.frames + t], ref[size_t(m) * o.frames + t], 2e-3)
                    << k.n_fft << " " << k.pad << " m=" << m << " t=" << t;
    }
}

TEST(MelFrontend, FrameCountsAndRefusals) {
    struct Case {
        const char* pad;
        bool ceil;
        size_t n;
        int frames;  // -1: refused
    };
    // Centred modes give n / 160 + 1 frames, or ceil(n / 160) with ceil set, so 16001 becomes 101.
    // With constant padding 159 samples are refused, as no frame would count (159 / 160 = 0).
    // Without padding the count is (n - 400) / 160 + 1, so 16000 gives 98.
    const Case cases[] = {
        {"constant", false, 160, 2},  {"constant", false, 159, -1}, {"reflect", false, 256, -1},
        {"reflect", false, 257, 2},   {"none", false, 400, 1},      {"none", false, 399, -1},
        {"reflect", false, 16000, 101}, {"reflect", true, 16000, 100}, {"reflect", true, 16001, 101},
        {"none", false, 16000, 98},
    };
    for (const auto& k : cases) {
        MelFrontendConfig c;
        c.pad_mode = k.pad;
        c.ceil_frames = k.ceil;
        c.normalize = "none";
        MelFrontend fe(c);
        auto o = run(fe, noise(k.n, 1));
        if (k.frames < 0) {
            EXPECT_EQ(o.rc, 1) << k.pad << " " << k.n;
            EXPECT_TRUE(o.f.empty());
            EXPECT_EQ(o.frames, -1);
        } else {
            ASSERT_EQ(o.rc, 0) << k.pad << " " << k.n;
            EXPECT_EQ(o.frames, k.frames) << k.pad << " " << k.n;
            EXPECT_EQ(o.f.size(), size_t(128) * k.frames);
        }
    }
    MelFrontend fe{MelFrontendConfig{}};
    std::vector<float> f{1, 2};
    int32_t m = 7, t = 7;
    // A refusal must leave the caller's vector and sizes untouched, hence the marker values 1, 2
    // and 7.
    EXPECT_EQ(fe.compute(nullptr, 16000, f, m, t), 1);
    EXPECT_EQ(f.size(), 2u);
    EXPECT_EQ(m, 7);
    MelFrontendConfig bad;
    bad.hop_length = 0;
    EXPECT_EQ(run(MelFrontend(bad), noise(1600, 1)).rc, 1);
}

TEST(MelFrontend, SlaneyFiltersHaveUnitAreaAndAlignedRanges) {
    MelFrontendConfig c;
    c.num_mels = 32;
    // A long transform spaces the bins 16000 / 8192 = 1.95 Hz apart, so summing weight times
    // spacing comes close to the true area even for the narrowest filter.
    c.n_fft = 8192;
    c.win_length = 8192;
    MelFrontend fe(c);
    const int nf = fe.n_freq();
    const double bin_hz = 16000.0 / 8192;
    for (int m = 0; m < 32; ++m) {
        const float* row = &fe.filterbank()[size_t(m) * nf];
        double area = 0;
        int first = -1, last = -1;
        for (int k = 0; k < nf; ++k) {
            EXPECT_GE(row[k], 0.0f);
            area += row[k] * bin_hz;
            if (row[k] != 0) {
                if (first < 0) first = k;
                last = k;
            }
        }
        EXPECT_NEAR(area, 1.0, 0.02) << m;
        // The start is rounded down to a multiple of 4 and the end is one past the last non-zero
        // bin: a filter covering bins 13 to 20 has the range 12 to 21.
        EXPECT_EQ(fe.filter_begin()[m] % 4, 0);
        EXPECT_LE(fe.filter_begin()[m], first);
        EXPECT_GT(fe.filter_begin()[m], first - 4);
        EXPECT_EQ(fe.filter_end()[m], last + 1);
    }
}

TEST(MelFrontend, GivenFilterbankAndWindowAreUsedAndShortOnesAreSafe) {
    MelFrontendConfig c;
    c.num_mels = 3;
    c.n_fft = 8;
    c.win_length = 4;
    c.hop_length = 2;
    // A row has 8 / 2 + 1 = 5 bins, so three rows need 15 values, but 7 are given; the rest count
    // as zero. Of the six window values the first win_length = 4 are used.
    c.mel_filterbank = {0, 0, 0, 0, 1, 1, 0};  // row 0 bin 4, row 1 bin 0, row 2 missing
    c.window_values = {1, 2, 3, 4, 5, 6};
    c.pad_mode = "constant";
    MelFrontend fe(c);
    // Constant padding centres the short window in the transform, with (8 - 4) / 2 = 2 zeros on
    // each side; mode none puts it at the front, as checked below.
    EXPECT_EQ(fe.window(), (std::vector<double>{0, 0, 1, 2, 3, 4, 0, 0}));
    EXPECT_EQ(fe.filter_begin(), (std::vector<int32_t>{4, 0, 0}));
    EXPECT_EQ(fe.filter_end(), (std::vector<int32_t>{5, 1, 0}));
    c.pad_mode = "none";
    EXPECT_EQ(MelFrontend(c).window(), (std::vector<double>{1, 2, 3, 4, 0, 0, 0, 0}));
    c.normalize = "none";
    auto o = run(MelFrontend(c), noise(64, 3));
    ASSERT_EQ(o.rc, 0);
    for (int t = 0; t < o.frames; ++t) EXPECT_FLOAT_EQ(o.f[2 * o.frames + t], float(std::log(kTiny)));
}

TEST(MelFrontend, SilenceUnderEachNormalisation) {
    std::vector<float> silent(16000, 0.0f);
    MelFrontendConfig c;
    c.normalize = "none";
    c.pad_mode = "none";
    auto o = run(MelFrontend(c), silent);
    ASSERT_EQ(o.rc, 0);
    for (float v : o.f) ASSERT_FLOAT_EQ(v, float(std::log(kTiny)));
    for (const char* pad : {"reflect", "constant"}) {
        c.normalize = "per_feature";
        c.pad_mode = pad;
        o = run(MelFrontend(c), silent);
        ASSERT_EQ(o.rc, 0);
        // Each value equals its row's mean, so the result is 0 as long as the zero deviation does
        // not end up as a bare divisor.
        for (float v : o.f) ASSERT_EQ(v, 0.0f) << pad;
    }
}

TEST(MelFrontend, PerFeatureStandardisesTheCountedFrames) {
    auto x = noise(8000, 11);
    for (const char* pad : {"reflect", "constant"}) {
        MelFrontendConfig c;
        c.pad_mode = pad;
        c.num_mels = 16;
        auto o = run(MelFrontend(c), x);
        ASSERT_EQ(o.rc, 0);
        const bool constant = std::string(pad) == "constant";
        // With constant padding the last of the 51 frames is left out of the statistics and set to
        // zero, so 50 count; with reflect all 51 do.
        const int V = constant ? o.frames - 1 : o.frames;
        for (int m = 0; m < 16; ++m) {
            const float* row = &o.f[size_t(m) * o.frames];
            double s = 0, sq = 0;
            for (int t = 0; t < V; ++t) s += row[t];
            for (int t = 0; t < V; ++t) sq += (row[t] - s / V) * (row[t] - s / V);
            EXPECT_NEAR(s / V, 0.0, 1e-4) << pad;
            EXPECT_NEAR(std::sqrt(sq / (V - 1)), 1.0, 1e-3) << pad;
            if (constant) {
                EXPECT_EQ(row[V], 0.0f);
            }
        }
    }
}

TEST(MelFrontend, OneCountedFrameStaysFinite) {
    struct Case {
        const char* pad;
        size_t n;
    };
    // Both inputs leave one frame to count: 200 samples make 200 / 160 + 1 = 2 frames, of which
    // the last is padding. A deviation taken over V - 1 = 0 would not be finite, yet the outcome
    // must be 0.
    for (const auto& k : {Case{"none", 400}, Case{"constant", 200}}) {
        MelFrontendConfig c;
        c.pad_mode = k.pad;
        auto o = run(MelFrontend(c), noise(k.n, 2));
        ASSERT_EQ(o.rc, 0) << k.pad;
        for (float v : o.f) ASSERT_TRUE(std::isfinite(v)) << k.pad;
        for (float v : o.f) EXPECT_EQ(v, 0.0f) << k.pad;
    }
}

TEST(MelFrontend, LogTenModesClampAndCut) {
    auto x = noise(16000, 4, 0.01f);
    MelFrontendConfig c;
    c.normalize = "per_utterance";
    MelFrontend pu(c);
    auto o = run(pu, x);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.frames, 100);  // T - 1
    float mx = -1e30f, mn = 1e30f;
    for (float v : o.f) mx = std::max(mx, v), mn = std::min(mn, v);
    EXPECT_GE(mn, mx - 2.0f - 1e-5f);  // floor at max - 8 before the quarter scale
    // An explicit frame count may bring back the dropped last frame (101) but may not ask for more
    // than exist.
    EXPECT_EQ(run(pu, x, 0, 101).frames, 101);
    EXPECT_EQ(run(pu, x, 0, 102).rc, 1);

    c.normalize = "global";
    o = run(MelFrontend(c), std::vector<float>(16000, 0.0f), 0, 50);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.frames, 50);
    for (float v : o.f) EXPECT_FLOAT_EQ(v, -0.625f);

    c.normalize = "sentence_mean";
    c.top_db = 20;
    o = run(MelFrontend(c), x);
    ASSERT_EQ(o.rc, 0);
    // The floor is global (max - top_db); each row is then centred.
    for (int m = 0; m < 128; ++m) {
        const float* row = &o.f[size_t(m) * o.frames];
        double s = 0;
        for (int t = 0; t < o.frames; ++t) s += row[t];
        EXPECT_NEAR(s / o.frames, 0.0, 1e-4);
        // Centring moves a whole row by one amount, so the spread set by the floor stays within
        // top_db.
        EXPECT_LE(*std::max_element(row, row + o.frames) - *std::min_element(row, row + o.frames), 20.0f + 1e-3f);
    }
}

TEST(MelFrontend, NoneNormalisationZeroesPaddingFrames) {
    MelFrontendConfig c;
    c.normalize = "none";
    auto o = run(MelFrontend(c), noise(16000, 9));
    ASSERT_EQ(o.rc, 0);
    ASSERT_EQ(o.frames, 101);
    for (int m = 0; m < 128; ++m) {
        EXPECT_EQ(o.f[size_t(m) * 101 + 100], 0.0f);
        EXPECT_NE(o.f[size_t(m) * 101 + 99], 0.0f);
    }
}

TEST(MelFrontend, SameOutputForAnyThreadCount) {
    auto x = noise(48000, 21);
    for (int n_fft : {512, 400}) {
        MelFrontendConfig c;
        c.n_fft = n_fft;
        // b is reused for each thread count, so state left over from an earlier run would show up
        // too. Equality is exact: the split into threads may not change the rounding.
        MelFrontend a(c), b(c);
        auto ref = run(a, x, 1);
        ASSERT_EQ(ref.rc, 0);
        for (int th : {2, 3, 8, 0}) EXPECT_EQ(run(b, x, th).f, ref.f) << n_fft << " threads " << th;
    }
}

}  // namespace
