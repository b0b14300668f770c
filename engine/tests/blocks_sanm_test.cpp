#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "blocks/sanm.h"
#include "graph_harness.h"

using tvk_test::Graph;
using tvk_test::max_abs_diff;
using tvk_test::ref_layer_norm;
using tvk_test::ref_linear;

namespace {

struct Weights {
    std::vector<float> n1w, n1b, qkv_w, qkv_b, out_w, out_b, fsmn, n2w, n2b, ff1_w, ff1_b, ff2_w, ff2_b;
    tvk::sanm::LayerWeights t;
};

Weights make_weights(Graph& g, int d_in, int n, int K, int ff) {
    Weights w;
    w.t.norm1_w = g.random({d_in}, w.n1w);
    w.t.norm1_b = g.random({d_in}, w.n1b);
    w.t.qkv_w = g.random({d_in, 3 * n}, w.qkv_w, 0.3f);
    w.t.qkv_b = g.random({3 * n}, w.qkv_b);
    w.t.out_w = g.random({n, n}, w.out_w, 0.3f);
    w.t.out_b = g.random({n}, w.out_b);
    w.t.fsmn_w = g.random({K, 1, n}, w.fsmn);
    w.t.norm2_w = g.random({n}, w.n2w);
    w.t.norm2_b = g.random({n}, w.n2b);
    w.t.ff1_w = g.random({n, ff}, w.ff1_w, 0.3f);
    w.t.ff1_b = g.random({ff}, w.ff1_b);
    w.t.ff2_w = g.random({ff, n}, w.ff2_w, 0.3f);
    w.t.ff2_b = g.random({n}, w.ff2_b);
    return w;
}

// One sequence x [d_in, T]; mask [T_k, T_q] additive or empty.
std::vector<float> ref_attention(const Weights& w, const std::vector<float>& x, int d_in, int T, int n, int H, int K,
                                 const std::vector<float>& mask) {
    auto qkv = ref_linear(x, d_in, T, w.qkv_w, 3 * n, &w.qkv_b);
    auto at = [&](int t, int part, int c) { return qkv[size_t(t) * 3 * n + part * n + c]; };
    std::vector<float> mem(size_t(T) * n);
    const int pad = (K - 1) / 2;
    for (int t = 0; t < T; ++t)
        for (int c = 0; c < n; ++c) {
            double s = at(t, 2, c);
            for (int k = 0; k < K; ++k) {
                const int src = t + k - pad;
                if (src >= 0 && src < T) s += double(w.fsmn[c * K + k]) * at(src, 2, c);
            }
            mem[size_t(t) * n + c] = float(s);
        }
    const int dk = n / H;
    const double scale = 1.0 / std::sqrt(double(dk));
    std::vector<float> att(size_t(T) * n);
    for (int h = 0; h < H; ++h)
        for (int i = 0; i < T; ++i) {
            std::vector<double> p(T);
            double mx = -1e300;
            for (int j = 0; j < T; ++j) {
                double s = 0;
                for (int e = 0; e < dk; ++e) s += double(at(i, 0, h * dk + e)) * at(j, 1, h * dk + e);
                p[j] = s * scale + (mask.empty() ? 0.0 : mask[size_t(i) * T + j]);
                mx = std::max(mx, p[j]);
            }
            double z = 0;
            for (auto& v : p) z += v = std::exp(v - mx);
            for (int e = 0; e < dk; ++e) {
                double s = 0;
                for (int j = 0; j < T; ++j) s += p[j] / z * at(j, 2, h * dk + e);
                att[size_t(i) * n + h * dk + e] = float(s);
            }
        }
    auto y = ref_linear(att, n, T, w.out_w, n, &w.out_b);
    for (size_t i = 0; i < y.size(); ++i) y[i] += mem[i];
    return y;
}

std::vector<float> ref_ff(const Weights& w, const std::vector<float>& x, int T, int n, int ff) {
    auto h = ref_linear(x, n, T, w.ff1_w, ff, &w.ff1_b);
    for (auto& v : h) v = std::max(v, 0.0f);
    return ref_linear(h, ff, T, w.ff2_w, n, &w.ff2_b);
}

std::vector<float> ref_block(const Weights& w, std::vector<float> x, int d_in, int T, int n, int H, int K, int ff,
                             bool first, const std::vector<float>& mask) {
    auto a = ref_attention(w, ref_layer_norm(x, d_in, &w.n1w, &w.n1b, 1e-12), d_in, T, n, H, K, mask);
    if (!first)
        for (size_t i = 0; i < a.size(); ++i) a[i] += x[i];
    auto f = ref_ff(w, ref_layer_norm(a, n, &w.n2w, &w.n2b, 1e-12), T, n, ff);
    for (size_t i = 0; i < a.size(); ++i) a[i] += f[i];
    return a;
}

TEST(SanmBlock, MatchesNaiveLoopsForFirstAndLaterBlocks) {
    const int n = 16, H = 4, K = 5, ff = 24, T = 11, B = 2;
    for (bool first : {true, false}) {
        for (bool flash : {false, true}) {
            Graph g;
            const int d_in = first ? 10 : n;
            auto w = make_weights(g, d_in, n, K, ff);
            std::vector<float> x;
            auto* xt = g.random({d_in, T, B}, x);
            tvk::sanm::Options o{H, n, K, nullptr, nullptr, flash};
            auto* y = first ? tvk::sanm::build_first_block(g.ctx(), xt, w.t, o)
                            : tvk::sanm::build_block(g.ctx(), xt, w.t, o);
            ASSERT_EQ(y->ne[0], n);
            ASSERT_EQ(y->ne[1], T);
            ASSERT_EQ(y->ne[2], B);
            auto got = g.compute(y);
            for (int b = 0; b < B; ++b) {
                std::vector<float> xb(x.begin() + b * d_in * T, x.begin() + (b + 1) * d_in * T);
                auto want = ref_block(w, xb, d_in, T, n, H, K, ff, first, {});
                std::vector<float> gb(got.begin() + b * n * T, got.begin() + (b + 1) * n * T);
                EXPECT_LT(max_abs_diff(gb, want), 2e-4) << "first=" << first << " flash=" << flash << " b=" << b;
            }
        }
    }
}

TEST(SanmBlock, AdditiveMaskHidesKeys) {
    const int n = 8, H = 2, K = 3, ff = 8, T = 7;
    Graph g;
    auto w = make_weights(g, n, n, K, ff);
    std::vector<float> x;
    auto* xt = g.random({n, T, 1}, x);
    std::vector<float> mask(size_t(T) * T, 0.0f);
    for (int i = 0; i < T; ++i)
        for (int j = 5; j < T; ++j) mask[size_t(i) * T + j] = -std::numeric_limits<float>::infinity();
    // A mask turns flash attention off: both settings take the soft-max path.
    for (bool flash : {false, true}) {
        tvk::sanm::Options o{H, n, K, g.tensor({T, T, 1, 1}, mask), nullptr, flash};
        auto got = g.compute(tvk::sanm::build_block(g.ctx(), xt, w.t, o));
        EXPECT_LT(max_abs_diff(got, ref_block(w, x, n, T, n, H, K, ff, false, mask)), 2e-4) << flash;
    }
}

}  // namespace
