#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "blocks/shaw_attention.h"
#include "graph_harness.h"

using tvk_test::Graph;
using tvk_test::max_abs_diff;

namespace {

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
        for (int r = 0; r < 2 * c - 1; ++r) list.push_back(r);
        mask.assign(size_t(c) * c, 0.0f);
        mask[1] = -std::numeric_limits<float>::infinity();  // query 0 does not see key 1
    }
    ggml_tensor* ints(Graph& gr, const std::vector<int32_t>& v) {
        ggml_tensor* t = ggml_new_tensor_1d(gr.ctx(), GGML_TYPE_I32, int64_t(v.size()));
        std::copy(v.begin(), v.end(), static_cast<int32_t*>(t->data));
        return t;
    }

    std::vector<float> reference(const std::vector<float>& x, int T_enc) const {
        const int T_pad = g * c, hd = H * dh;
        std::vector<float> out(size_t(d) * T_enc * B);
        for (int b = 0; b < B; ++b) {
            std::vector<float> xb(x.begin() + size_t(b) * d * T_enc, x.begin() + size_t(b + 1) * d * T_enc);
            auto n = tvk_test::ref_layer_norm(xb, d, &nw, &nb, 1e-5);
            n.resize(size_t(d) * T_pad, 0.0f);  // zero frames after the norm
            auto Q = tvk_test::ref_linear(n, d, T_pad, qw, hd, nullptr);
            auto KV = tvk_test::ref_linear(n, d, T_pad, kvw, 2 * hd, nullptr);
            std::vector<float> att(size_t(hd) * T_pad);
            for (int blk = 0; blk < g; ++blk)
                for (int h = 0; h < H; ++h)
                    for (int q = 0; q < c; ++q) {
                        const int tq = blk * c + q;
                        std::vector<double> p(c);
                        double mx = -1e300;
                        for (int k = 0; k < c; ++k) {
                            const int tk = blk * c + k;
                            double s = 0;
                            for (int e = 0; e < dh; ++e) {
                                const double qv = Q[size_t(tq) * hd + h * dh + e];
                                s += qv * (KV[size_t(tk) * 2 * hd + h * dh + e] + emb[size_t(index[q * c + k]) * dh + e]);
                            }
                            p[k] = s / std::sqrt(double(dh)) + mask[size_t(q) * c + k];
                            mx = std::max(mx, p[k]);
                        }
                        double z = 0;
                        for (auto& v : p) z += v = std::exp(v - mx);
                        for (int e = 0; e < dh; ++e) {
                            double s = 0;
                            for (int k = 0; k < c; ++k) s += p[k] / z * KV[size_t(blk * c + k) * 2 * hd + hd + h * dh + e];
                            att[size_t(tq) * hd + h * dh + e] = float(s);
                        }
                    }
            att.resize(size_t(hd) * T_enc);
            auto y = tvk_test::ref_linear(att, hd, T_enc, ow, d, &ob);
            std::copy(y.begin(), y.end(), out.begin() + size_t(b) * d * T_enc);
        }
        return out;
    }
};

TEST(ShawBlockAttention, IndexMatrixAndDistanceListMatchNaive) {
    for (int T_enc : {12, 10}) {
        Graph gr;
        ShawCase s(gr);
        std::vector<float> x;
        auto* xt = gr.random({s.d, T_enc, s.B}, x);
        const int pad = s.g * s.c - T_enc;
        auto* zero = pad ? gr.tensor({s.d, pad, s.B}, std::vector<float>(size_t(s.d) * pad * s.B, 0.0f)) : nullptr;
        auto* mask = gr.tensor({s.c, s.c}, s.mask);
        auto want = s.reference(x, T_enc);
        auto* by_index = granite_conformer::shaw_block_attn(gr.ctx(), xt, zero, s.ints(gr, s.index), mask, s.w, s.H,
                                                            s.dh, 1e-5f, s.c, s.g, T_enc);
        ASSERT_NE(by_index, nullptr);
        EXPECT_EQ(by_index->ne[1], T_enc);
        EXPECT_LT(max_abs_diff(gr.compute(by_index), want), 2e-4) << T_enc;
        auto* by_list = granite_conformer::shaw_block_attn(gr.ctx(), xt, zero, nullptr, mask, s.w, s.H, s.dh, 1e-5f,
                                                           s.c, s.g, T_enc, s.ints(gr, s.list));
        EXPECT_LT(max_abs_diff(gr.compute(by_list), want), 2e-4) << T_enc;
    }
}

TEST(ShawBlockAttention, PaddingNeedsTheZeroPad) {
    Graph gr;
    ShawCase s(gr);
    auto* x = gr.random({s.d, 10, s.B});
    EXPECT_EQ(granite_conformer::shaw_block_attn(gr.ctx(), x, nullptr, s.ints(gr, s.index), nullptr, s.w, s.H, s.dh,
                                                 1e-5f, s.c, s.g, 10),
              nullptr);
}

}  // namespace
