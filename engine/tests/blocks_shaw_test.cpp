/*
 * Checks block-wise attention with relative positions against a naive reference, for inputs that
 * fill their blocks and for inputs that need padding. ShawCase draws the weights into both the
 * graph and plain vectors, and prepares the two ways of naming a distance: a matrix with one entry
 * per query and key pair, or a list with one entry per distance. Both must give the same output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "blocks/shaw_attention.h"
#include "graph_harness.h"

using tvk_test::Graph;
using tvk_test::max_abs_diff;

namespace {

// The sequence is cut into g = 3 blocks of c = 4 steps, 12 in all. Distances inside a block run
// from -3 to 3, so the table has 7 rows; n_dist spells out the 4, so it must be changed together
// with c.
struct ShawCase {
    int d = 12, H = 2, dh = 4, c = 4, g = 3, B = 2, n_dist = 2 * 4 - 1;
    std::vector<float> nw, nb, qw, kvw, emb, ow, ob;
    granite_conformer::ShawWeights w;
    std::vector<int32_t> index, list;
    std::vector<float> mask;  // [c, c] shared by every block

    explicit ShawCase(Graph& gr) {
        w.norm_w = gr.random({d}, nw);
        w.norm_b = gr.random({d}, nb);
        w.q_w = gr.random({d, H * dh}, qw, 0.4f);
        w.kv_w = gr.random({d, 2 * H * dh}, kvw, 0.4f);
        w.rel_emb = gr.random({dh, n_dist}, emb);
        w.out_w = gr.random({H * dh, d}, ow, 0.4f);
        w.out_b = gr.random({d}, ob);
        // Distance k - q clipped to the table, as the index matrix and the list.
        for (int q = 0; q < c; ++q)
            for (int k = 0; k < c; ++k) index.push_back(k - q + c - 1);
        // The list is simply rows 0 to 6, while the matrix holds 16 entries: q = 0, k = 3 gives
        // row 6, and q = 3, k = 0 gives row 0.
        for (int r = 0; r < 2 * c - 1; ++r) list.push_back(r);
        mask.assign(size_t(c) * c, 0.0f);
        // Only one direction is blocked: query 1 still sees key 0, so swapping the two axes would
        // change the result.
        mask[1] = -std::numeric_limits<float>::infinity();  // query 0 does not see key 1
    }
    // Writes through t->data at once, so the graph's context must allocate tensor data on
    // creation.
    ggml_tensor* ints(Graph& gr, const std::vector<int32_t>& v) {
        ggml_tensor* t = ggml_new_tensor_1d(gr.ctx(), GGML_TYPE_I32, int64_t(v.size()));
        std::copy(v.begin(), v.end(), static_cast<int32_t*>(t->data));
        return t;
    }

    std::vector<float> reference(const std::vector<float>& x, int T_enc) const {
        const tvk_test::ShawRef ref{nw, nb, qw, kvw, emb, ow, ob};
        std::vector<float> out;
        // The reference handles one sequence at a time; the results are joined in batch order to
        // match the graph's layout.
        for (int b = 0; b < B; ++b) {
            std::vector<float> xb(x.begin() + size_t(b) * d * T_enc, x.begin() + size_t(b + 1) * d * T_enc);
            auto y = tvk_test::ref_shaw_attention(ref, xb, d, T_enc, H, dh, c, g * c,
                                                  [&](int q, int k) { return index[size_t(q * c + k)]; }, &mask);
            out.insert(out.end(), y.begin(), y.end());
        }
        return out;
    }
};

TEST(ShawBlockAttention, IndexMatrixAndDistanceListMatchNaive) {
    // 12 steps fill the three blocks exactly; 10 leave 2 to pad.
    for (int T_enc : {12, 10}) {
        Graph gr;
        ShawCase s(gr);
        std::vector<float> x;
        auto* xt = gr.random({s.d, T_enc, s.B}, x);
        const int pad = s.g * s.c - T_enc;
        // With nothing to pad, the null pointer is a valid argument.
        auto* zero = pad ? gr.tensor({s.d, pad, s.B}, std::vector<float>(size_t(s.d) * pad * s.B, 0.0f)) : nullptr;
        auto* mask = gr.tensor({s.c, s.c}, s.mask);
        auto want = s.reference(x, T_enc);
        auto* by_index = granite_conformer::shaw_block_attn(gr.ctx(), xt, zero, s.ints(gr, s.index), mask, s.w, s.H,
                                                            s.dh, 1e-5f, s.c, s.g, T_enc);
        ASSERT_NE(by_index, nullptr);
        EXPECT_EQ(by_index->ne[1], T_enc);
        EXPECT_LT(max_abs_diff(gr.compute(by_index), want), 2e-4) << T_enc;
        // A null index matrix together with the trailing list selects the other form, held to the
        // same expected values.
        auto* by_list = granite_conformer::shaw_block_attn(gr.ctx(), xt, zero, nullptr, mask, s.w, s.H, s.dh, 1e-5f,
                                                           s.c, s.g, T_enc, s.ints(gr, s.list));
        EXPECT_LT(max_abs_diff(gr.compute(by_list), want), 2e-4) << T_enc;
    }
}

// Ten steps need two of padding, so without a zero tensor the builder must report failure by
// returning null, not a graph.
TEST(ShawBlockAttention, PaddingNeedsTheZeroPad) {
    Graph gr;
    ShawCase s(gr);
    auto* x = gr.random({s.d, 10, s.B});
    EXPECT_EQ(granite_conformer::shaw_block_attn(gr.ctx(), x, nullptr, s.ints(gr, s.index), nullptr, s.w, s.H, s.dh,
                                                 1e-5f, s.c, s.g, 10),
              nullptr);
}

}  // namespace
