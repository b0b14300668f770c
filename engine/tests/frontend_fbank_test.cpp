/*
 * Checks the Kaldi-style filterbank against values worked out independently: a plain
 * double-precision DFT, frame count arithmetic, and relations between runs that differ in one
 * setting. Samples go through compute_kaldi_fbank, which fills a vector laid out frame by frame
 * and returns the frame count. Configs with inconsistent sizes are tested last, once through the
 * error string and once through the empty result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "test_signals.h"
#include "frontend/kaldi_fbank.h"

using tvk::KaldiFbank;
using tvk::KaldiFbankConfig;

namespace {

// The log of single-precision machine epsilon, about -15.94. Zero energy is expected to come out
// at this value, so silence stays finite.
const float kSilentLog = std::log(1.1920929e-7f);

std::vector<float> noise(size_t n, unsigned seed, float amp = 0.3f) { return tvk_test::noise(n, seed, amp); }

// feature_dim is derived here because a config whose value differs from lfr_m * num_mels is
// refused; a test that wants a bad one overwrites the field afterwards.
KaldiFbankConfig config(int mels, int lfr_m, int lfr_n) {
    KaldiFbankConfig c;
    c.num_mels = mels;
    c.lfr_m = lfr_m;
    c.lfr_n = lfr_n;
    c.feature_dim = mels * lfr_m;
    return c;
}

std::vector<float> compute(const KaldiFbankConfig& c, const std::vector<float>& x, int32_t* n = nullptr) {
    KaldiFbank fb(c);
    std::vector<float> f;
    int32_t got = tvk::compute_kaldi_fbank(fb, x.data(), x.size(), f);
    if (n) *n = got;
    return f;
}

TEST(KaldiFbank, MatchesDirectReference) {
    auto c = config(23, 1, 1);
    KaldiFbank fb(c);
    auto x = noise(1200, 3);
    std::vector<float> f;
    const int32_t F = tvk::compute_kaldi_fbank(fb, x.data(), x.size(), f);
    ASSERT_EQ(F, (1200 - 400) / 160 + 1);
    const int bins = fb.fft_size / 2 + 1;
    ASSERT_EQ(fb.fft_size, 512);
    for (int i = 0; i < F; ++i) {
        std::vector<double> fr(400);
        double mean = 0;
        for (int j = 0; j < 400; ++j) mean += fr[j] = x[i * 160 + j];
        mean /= 400;
        for (auto& v : fr) v -= mean;
        // Runs from the end so that fr[j - 1] is still the value before pre-emphasis. The first
        // sample has no neighbour and uses itself: x - 0.97x = 0.03x.
        for (int j = 399; j > 0; --j) fr[j] -= 0.97 * fr[j - 1];
        fr[0] *= 0.03;
        for (int j = 0; j < 400; ++j) fr[j] *= 0.54 - 0.46 * std::cos(2 * std::numbers::pi * j / 399);
        for (int m = 0; m < 23; ++m) {
            double e = 0;
            for (int k = 0; k < bins; ++k) {
                std::complex<double> s = 0;
                if (fb.mel_banks[size_t(m) * bins + k] == 0) continue;
                // The 400 samples stand for a 512-point frame: the 112 zeros that would follow add
                // nothing to the sum, so only the angle uses 512.
                for (int j = 0; j < 400; ++j) s += fr[j] * std::polar(1.0, -2 * std::numbers::pi * j * k / 512);
                e += fb.mel_banks[size_t(m) * bins + k] * std::norm(s);
            }
            EXPECT_NEAR(f[size_t(i) * 23 + m], std::log(e), 1e-3) << i << " " << m;
        }
    }
}

TEST(KaldiFbank, HtkTrianglesSpanTheBand) {
    KaldiFbank fb(config(40, 1, 1));
    const int bins = fb.fft_size / 2 + 1;
    for (int m = 0; m < 40; ++m) {
        float peak = 0;
        for (int k = 0; k < bins; ++k) {
            const float w = fb.mel_banks[size_t(m) * bins + k];
            EXPECT_GE(w, 0.0f);
            EXPECT_LE(w, 1.0f);
            peak = std::max(peak, w);
        }
        EXPECT_GT(peak, 0.5f) << m;
    }
    // Nothing at or below 20 Hz (bin 0) or at the Nyquist bin.
    for (int m = 0; m < 40; ++m) {
        EXPECT_EQ(fb.mel_banks[size_t(m) * bins], 0.0f);
        EXPECT_EQ(fb.mel_banks[size_t(m) * bins + bins - 1], 0.0f);
    }
}

TEST(KaldiFbank, FrameCountsAndStacking) {
    struct Case {
        size_t n;
        int lfr_m, lfr_n, frames;
    };
    // 16000 samples give 15600 / 160 + 1 = 98 base frames, and a step of 6 turns them into ceil(98
    // / 6) = 17 stacked ones. One base frame still yields one stacked frame, and 399 samples fill
    // none.
    for (const auto& k : {Case{16000, 7, 6, 17}, Case{16000, 1, 1, 98}, Case{400, 7, 6, 1}, Case{399, 1, 1, 0}}) {
        int32_t n = -1;
        auto f = compute(config(8, k.lfr_m, k.lfr_n), noise(k.n, 1), &n);
        EXPECT_EQ(n, k.frames) << k.n;
        EXPECT_EQ(f.size(), size_t(k.frames) * 8 * k.lfr_m);
    }
    // Each stacked frame is the run of base frames around j * lfr_n, edges repeated.
    auto x = noise(16000, 8);
    int32_t F = 0, N = 0;
    auto base = compute(config(8, 1, 1), x, &F);
    auto stacked = compute(config(8, 7, 6), x, &N);
    for (int j = 0; j < N; ++j)
        for (int l = 0; l < 7; ++l) {
            // For j = 0 the run starts at -3, so frame 0 is repeated; for j = 16 it reaches 99 and
            // is held at 97.
            const int s = std::clamp(j * 6 + l - 3, 0, F - 1);
            for (int m = 0; m < 8; ++m) ASSERT_EQ(stacked[size_t(j) * 56 + l * 8 + m], base[size_t(s) * 8 + m]);
        }
    EXPECT_EQ(tvk::compute_kaldi_fbank(KaldiFbank(config(8, 1, 1)), nullptr, 1000, base), 0);
    EXPECT_TRUE(base.empty());
}

TEST(KaldiFbank, SilenceAndUpscale) {
    for (float v : compute(config(16, 1, 1), std::vector<float>(800, 0.0f))) ASSERT_FLOAT_EQ(v, kSilentLog);
    auto x = noise(4000, 6);
    auto c = config(16, 1, 1);
    auto plain = compute(c, x);
    c.upscale_samples = true;
    auto up = compute(c, x);
    ASSERT_EQ(plain.size(), up.size());
    // Scaling samples by 32768 scales power by its square, which the log turns into an added 2 *
    // ln(32768), about 20.79.
    for (size_t i = 0; i < up.size(); ++i) EXPECT_NEAR(up[i] - plain[i], 2 * std::log(32768.0), 1e-3);
}

TEST(KaldiFbank, CmvnShiftsThenScales) {
    auto c = config(4, 2, 1);
    auto x = noise(2000, 2);
    auto raw = compute(c, x);
    c.apply_cmvn = true;
    c.cmvn_shift = {1, 2, 3, 4, 5, 6, 7, 8};
    // Uneven, negative and zero scales tell the two orders apart: at index 2 the result is (r + 3)
    // * 2, whereas scaling first would give 2r + 3.
    c.cmvn_scale = {0.5f, 1, 2, -1, 0, 3, 1, 1};
    auto norm = compute(c, x);
    ASSERT_EQ(norm.size(), raw.size());
    for (size_t i = 0; i < raw.size(); ++i)
        EXPECT_FLOAT_EQ(norm[i], (raw[i] + c.cmvn_shift[i % 8]) * c.cmvn_scale[i % 8]);
}

TEST(KaldiFbank, InconsistentSizesFromAModelFileAreRefused) {
    auto good = config(4, 2, 1);
    good.apply_cmvn = true;
    good.cmvn_shift.assign(8, 0);
    good.cmvn_scale.assign(8, 1);
    EXPECT_EQ(tvk::check_kaldi_fbank_config(good), "");
    // Each bad config is a copy of the valid one with one field changed, so the refusal can be
    // laid to that field.
    auto short_shift = good;
    short_shift.cmvn_shift.resize(7);
    auto long_scale = good;
    long_scale.cmvn_scale.resize(80);
    auto wrong_dim = good;
    wrong_dim.feature_dim = 9;
    auto no_step = good;
    no_step.lfr_n = 0;
    for (const auto& bad : {short_shift, long_scale, wrong_dim, no_step}) {
        EXPECT_NE(tvk::check_kaldi_fbank_config(bad), "");
        // Starts non-empty so that a refusal must be seen to clear it.
        std::vector<float> f{1};
        auto x = noise(2000, 1);
        EXPECT_EQ(tvk::compute_kaldi_fbank(KaldiFbank(bad), x.data(), x.size(), f), 0);
        EXPECT_TRUE(f.empty());
    }
    EXPECT_EQ(tvk::check_kaldi_fbank_config(wrong_dim), "fbank: feature_dim 9 != lfr_m 2 * num_mels 4");
}

}  // namespace
