/*
 * Checks the SANM blocks built as ggml graphs against a plain-loop reference run on the same
 * numbers. make_weights draws each weight once, as a graph tensor for the block and as a vector
 * for the reference, so a difference can come only from the arithmetic. One test covers the first
 * and later block forms with flash attention on and off; the other covers a mask.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "blocks/sanm.h"
#include "graph_harness.h"
#include "sanm_reference.h"

using tvk_test::Graph;
using tvk_test::max_abs_diff;
using tvk_test::ref_layer_norm;
using tvk_test::ref_linear;
using tvk_test::ref_sanm_block;

namespace {

// Derives from the reference's weights so that one object can be passed to ref_sanm_block whole,
// while t goes to the graph builders. The tensors in t belong to the Graph they were drawn from.
struct Weights : tvk_test::SanmRefWeights {
    tvk::sanm::LayerWeights t;
};

Weights make_weights(Graph& g, int d_in, int n, int K, int ff) {
    Weights w;
    w.t.norm1_w = g.random({d_in}, w.n1w);
    w.t.norm1_b = g.random({d_in}, w.n1b);
    // One matrix yields query, key and value together, hence 3 * n outputs. Only this layer and
    // the first norm see d_in; from here on the width is n.
    w.t.qkv_w = g.random({d_in, 3 * n}, w.qkv_w, 0.3f);
    w.t.qkv_b = g.random({3 * n}, w.qkv_b);
    w.t.out_w = g.random({n, n}, w.out_w, 0.3f);
    w.t.out_b = g.random({n}, w.out_b);
    // ggml's depthwise layout: one kernel of K taps for each of the n channels.
    w.t.fsmn_w = g.random({K, 1, n}, w.fsmn);
    w.t.norm2_w = g.random({n}, w.n2w);
    w.t.norm2_b = g.random({n}, w.n2b);
    w.t.ff1_w = g.random({n, ff}, w.ff1_w, 0.3f);
    w.t.ff1_b = g.random({ff}, w.ff1_b);
    w.t.ff2_w = g.random({ff, n}, w.ff2_w, 0.3f);
    w.t.ff2_b = g.random({n}, w.ff2_b);
    return w;
}

TEST(SanmBlock, MatchesNaiveLoopsForFirstAndLaterBlocks) {
    const int n = 16, H = 4, K = 5, ff = 24, T = 11, B = 2;
    for (bool first : {true, false}) {
        for (bool flash : {false, true}) {
            Graph g;
            // A first block may change the width, here from 10 to 16; a later one takes the width
            // n that it returns.
            const int d_in = first ? 10 : n;
            auto w = make_weights(g, d_in, n, K, ff);
            std::vector<float> x;
            auto* xt = g.random({d_in, T, B}, x);
            tvk::sanm::Options o{H, n, K, nullptr, nullptr, flash};
            auto* y = first ? tvk::sanm::build_first_block(g.ctx(), xt, w.t, o)
                            : tvk::sanm::build_block(g.ctx(), xt, w.t, o);
            // These must stop the test on a wrong shape, since the slices below trust it.
            ASSERT_EQ(y->ne[0], n);
            ASSERT_EQ(y->ne[1], T);
            ASSERT_EQ(y->ne[2], B);
            auto got = g.compute(y);
            for (int b = 0; b < B; ++b) {
                // ggml stores ne[0] fastest and the batch last, so each batch item is one
                // contiguous run: for b = 1 and d_in = 10 it is floats 110 to 219.
                std::vector<float> xb(x.begin() + b * d_in * T, x.begin() + (b + 1) * d_in * T);
                auto want = ref_sanm_block(w, xb, d_in, T, n, H, K, ff, first, {});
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
    // Row i is the query and column j the key, so keys 5 and 6 are hidden from every query. Minus
    // infinity added before the soft-max leaves them a weight of zero, and every row keeps five
    // keys to share the weight.
    std::vector<float> mask(size_t(T) * T, 0.0f);
    for (int i = 0; i < T; ++i)
        for (int j = 5; j < T; ++j) mask[size_t(i) * T + j] = -std::numeric_limits<float>::infinity();
    // A mask turns flash attention off: both settings take the soft-max path.
    for (bool flash : {false, true}) {
        tvk::sanm::Options o{H, n, K, g.tensor({T, T, 1, 1}, mask), nullptr, flash};
        auto got = g.compute(tvk::sanm::build_block(g.ctx(), xt, w.t, o));
        EXPECT_LT(max_abs_diff(got, ref_sanm_block(w, x, n, T, n, H, K, ff, false, mask)), 2e-4) << flash;
    }
}

}  // namespace
