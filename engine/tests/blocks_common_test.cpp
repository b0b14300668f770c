/*
 * Checks the shared graph-building blocks against plain loops over host vectors. A typical test
 * asks the harness for random tensors, which also fills a matching host vector, builds the block
 * on those tensors, computes it and compares the result with a reference under a tolerance. The
 * convolution tests share one naive reference, so its index order has to stay that of the graph
 * tensors. The pointwise switch and the position table need no graph and are compared with fixed
 * expectations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "blocks/common.h"
#include "graph_harness.h"

using tvk_test::Graph;
using tvk_test::max_abs_diff;

namespace {

// out[t, o, n] = sum_{i,k} w[k, i, o] * x[t*s + k*d - p, i, n]
std::vector<float> naive_conv1d(const std::vector<float>& w, int K, int Ci, int Co, const std::vector<float>& x,
                                int T, int N, int s, int p, int d) {
    // Counts the positions where the dilated kernel fits the padded input: T=20, K=5, s=2, p=2,
    // d=1 gives (20 + 4 - 4 - 1) / 2 + 1 = 10 with integer division.
    const int To = (T + 2 * p - d * (K - 1) - 1) / s + 1;
    std::vector<float> y(size_t(To) * Co * N);
    for (int n = 0; n < N; ++n)
        for (int o = 0; o < Co; ++o)
            for (int t = 0; t < To; ++t) {
                // Summing in double keeps the reference's own rounding far below the tolerances.
                double acc = 0;
                for (int i = 0; i < Ci; ++i)
                    for (int k = 0; k < K; ++k) {
                        const int src = t * s + k * d - p;
                        // Padding reads as zero, so source positions outside [0, T) add nothing.
                        // The weight index runs k fastest, then i, then o, which matches a tensor
                        // of shape {K, Ci, Co}.
                        if (src >= 0 && src < T) acc += double(w[(o * Ci + i) * K + k]) * x[(n * Ci + i) * T + src];
                    }
                y[(n * Co + o) * To + t] = float(acc);
            }
    return y;
}

TEST(Conv1d, MatchesNaiveConvolution) {
    struct Case {
        int K, Ci, Co, T, N, s, p, d;
        ggml_type type;
    };
    const Case cases[] = {
        {3, 4, 5, 17, 1, 1, 1, 1, GGML_TYPE_F32}, {3, 4, 5, 17, 3, 1, 1, 1, GGML_TYPE_F32},
        {5, 2, 3, 20, 2, 2, 2, 1, GGML_TYPE_F32}, {3, 3, 2, 16, 1, 1, 2, 2, GGML_TYPE_F16},
        {1, 8, 6, 9, 2, 1, 0, 1, GGML_TYPE_F16},
    };
    for (const auto& c : cases) {
        Graph g;
        std::vector<float> w, x;
        auto* wt = g.random({c.K, c.Ci, c.Co}, w, 0.5f, c.type);
        auto* xt = g.random({c.T, c.Ci, c.N}, x, 0.5f, c.type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32);
        // Half-precision input is widened before the convolution, which then sees F32 values that
        // carry F16 rounding; the bound below is looser for this type.
        if (c.type == GGML_TYPE_F16) xt = ggml_cast(g.ctx(), xt, GGML_TYPE_F32);
        auto* y = tvk::conv_1d(g.ctx(), wt, xt, c.s, c.p, c.d);
        auto want = naive_conv1d(w, c.K, c.Ci, c.Co, x, c.T, c.N, c.s, c.p, c.d);
        const int To = int(want.size()) / (c.Co * c.N);
        ASSERT_EQ(y->ne[0], To);
        ASSERT_EQ(y->ne[1], c.Co);
        ASSERT_EQ(y->ne[2], c.N);
        EXPECT_LT(max_abs_diff(g.compute(y), want), c.type == GGML_TYPE_F16 ? 1e-2 : 1e-5) << c.K << " " << c.N;
    }
}

TEST(Conv1d, DepthwiseMatchesNaiveOnBothPaths) {
    struct Case {
        int K, C, T, N, s, p, d;
    };
    // N == 1 unfolds per channel, N > 1 takes the direct kernel.
    for (const auto& c : {Case{5, 6, 21, 1, 1, 2, 1}, Case{5, 6, 21, 3, 1, 2, 1}, Case{3, 4, 19, 1, 2, 1, 1},
                          Case{3, 4, 19, 2, 2, 1, 1}, Case{3, 3, 15, 2, 1, 2, 2}}) {
        Graph g;
        std::vector<float> w, x;
        auto* wt = g.random({c.K, 1, c.C}, w);
        auto* xt = g.random({c.T, c.C, c.N}, x);
        auto* y = tvk::conv_1d_depthwise(g.ctx(), wt, xt, c.s, c.p, c.d);
        // Depthwise = a grouped convolution: channel i sees only its own kernel.
        std::vector<float> want;
        const int To = (c.T + 2 * c.p - c.d * (c.K - 1) - 1) / c.s + 1;
        want.resize(size_t(To) * c.C * c.N);
        for (int n = 0; n < c.N; ++n)
            for (int ch = 0; ch < c.C; ++ch) {
                // Time is the innermost dimension, so channel ch of item n starts at (n * C + ch)
                // * T. The reference then runs on that one channel with Ci = Co = N = 1.
                std::vector<float> xs(x.begin() + (n * c.C + ch) * c.T, x.begin() + (n * c.C + ch + 1) * c.T);
                std::vector<float> ws(w.begin() + ch * c.K, w.begin() + (ch + 1) * c.K);
                auto one = naive_conv1d(ws, c.K, 1, 1, xs, c.T, 1, c.s, c.p, c.d);
                std::copy(one.begin(), one.end(), want.begin() + (n * c.C + ch) * To);
            }
        ASSERT_EQ(y->ne[0], To);
        EXPECT_LT(max_abs_diff(g.compute(y), want), 1e-5) << c.N << " " << c.s;
    }
}

TEST(Blocks, ChannelAffineAndNorms) {
    Graph g;
    std::vector<float> x, sc, sh;
    auto* xt = g.random({7, 3, 2}, x);
    // The order in which the two random calls run is unspecified, but each fills its own host
    // vector, so the comparison holds either way.
    auto* y = tvk::channel_affine(g.ctx(), xt, g.random({3}, sc), g.random({3}, sh));
    auto got = g.compute(y);
    for (int n = 0; n < 2; ++n)
        for (int c = 0; c < 3; ++c)
            for (int t = 0; t < 7; ++t) {
                const size_t i = (n * 3 + c) * 7 + t;
                EXPECT_NEAR(got[i], x[i] * sc[c] + sh[c], 1e-6);
            }
    std::vector<float> w, b;
    auto* wt = g.random({7}, w);
    auto* bt = g.random({7}, b);
    // The two norms differ in epsilon, 1e-5 here and 1e-12 below, and the second has no bias; each
    // reference call must carry the matching values.
    EXPECT_LT(max_abs_diff(g.compute(tvk::layer_norm(g.ctx(), xt, wt, bt)), tvk_test::ref_layer_norm(x, 7, &w, &b, 1e-5)), 1e-5);
    EXPECT_LT(max_abs_diff(g.compute(tvk::layer_norm_eps12(g.ctx(), xt, wt, nullptr)),
                           tvk_test::ref_layer_norm(x, 7, &w, nullptr, 1e-12)), 1e-5);
    EXPECT_EQ(tvk::name_tensor(nullptr, "x"), nullptr);
    EXPECT_STREQ(ggml_get_name(tvk::name_tensor(xt, "input")), "input");
}

// Unsets both switches on entry and on scope exit, so a value set by a case does not reach later
// tests. Earlier values are dropped, not restored.
struct EnvGuard {
    const char* names[2] = {"TALEVERK_CONV_DIRECT_PW", "TALEVERK_CONV_NO_DIRECT_PW"};
    EnvGuard() { clear(); }
    ~EnvGuard() { clear(); }
    void clear() {
        for (auto* n : names) unsetenv(n);
    }
};

TEST(Blocks, DirectPointwiseSwitch) {
    EnvGuard guard;
    struct Case {
        const char* force;
        const char* disable;
        const char* device;
        bool want;
    };
    // With no switch set the device decides. A force value of "1" wins even over the disable
    // switch, and "yes" works like "1", while "0" does not turn the direct path on.
    const Case cases[] = {
        {nullptr, nullptr, "Metal", true}, {nullptr, nullptr, "Vulkan0", false}, {nullptr, nullptr, nullptr, true},
        {"1", "1", "Vulkan0", true},       {nullptr, "1", "CPU", false},        {"0", nullptr, "Vulkan0", false},
        {"", "0", "CPU", true},            {"yes", nullptr, "Vulkan0", true},
    };
    for (const auto& c : cases) {
        // A null entry means unset, so whatever the previous case set has to go first.
        guard.clear();
        if (c.force) setenv(guard.names[0], c.force, 1);
        if (c.disable) setenv(guard.names[1], c.disable, 1);
        EXPECT_EQ(tvk::use_direct_pw_conv(c.device), c.want)
            << (c.force ? c.force : "-") << " " << (c.disable ? c.disable : "-") << " " << (c.device ? c.device : "null");
    }
}

TEST(Blocks, SinusoidalPositionTable) {
    std::vector<float> t;
    // Width 4 with two positions: positions count from 1, the sines come before the cosines, and
    // the two frequencies are 1 and 1e-4.
    tvk::sinusoidal_position_table(t, 4, 2);
    const std::vector<float> want = {std::sin(1.0f), std::sin(1e-4f), std::cos(1.0f), std::cos(1e-4f),
                                     std::sin(2.0f), std::sin(2e-4f), std::cos(2.0f), std::cos(2e-4f)};
    ASSERT_EQ(t.size(), want.size());
    for (size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(t[i], want[i], 1e-6) << i;
    // The vector still holds the first table, so this also requires a resize to 6 values with
    // nothing left over.
    tvk::sinusoidal_position_table(t, 2, 3);
    EXPECT_EQ(t, std::vector<float>(6, 0.0f));
    tvk::sinusoidal_position_table(t, 5, 1);  // odd width: last value stays 0
    EXPECT_EQ(t[4], 0.0f);
    EXPECT_NEAR(t[0], std::sin(1.0f), 1e-6);
}

}  // namespace
