/*
 * Compares the conformer graph builders with naive host references, from single attention and
 * convolution modules up to a whole block and the convolutional front end. Weights are drawn once
 * per graph into tensors and host copies together, so the builder and the reference work on the
 * same numbers. Tests then switch execution options, such as flash attention or the convolution
 * layout, which may change the route but not the result beyond a tolerance. Streaming tests run
 * their own graph first, because the cache tensors hold the expected values only after it has been
 * computed. Invalid geometry is expected to give a null tensor at build time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "blocks/conformer.h"
#include "graph_harness.h"

namespace cf = tvk::conformer;
using tvk_test::Graph;
using tvk_test::max_abs_diff;
using tvk_test::ref_layer_norm;
using tvk_test::ref_conv_module;
using tvk_test::ref_ff;
using tvk_test::ref_linear;
using tvk_test::ref_mhsa;
using tvk_test::ref_pre_encode;

namespace {

// Used negated in additive masks: 0 leaves a score as it is, and minus infinity gives the key a
// soft-max weight of zero.
constexpr float kInf = std::numeric_limits<float>::infinity();

using Host = tvk_test::BlockRef;

// Fills a block's weights and the host copies the references read. d must be a multiple of H,
// since the two position biases hold d / H values per head. K is the depthwise kernel width and F
// the inner feed-forward width.
cf::BlockWeights make_weights(Graph& g, Host& h, int d, int H, int K, int F) {
    cf::BlockWeights w;
    const int dk = d / H;
    w.q_w = g.random({d, d}, h.q_w, 0.3f);
    w.q_b = g.random({d}, h.q_b);
    w.k_w = g.random({d, d}, h.k_w, 0.3f);
    w.k_b = g.random({d}, h.k_b);
    w.v_w = g.random({d, d}, h.v_w, 0.3f);
    w.v_b = g.random({d}, h.v_b);
    w.o_w = g.random({d, d}, h.o_w, 0.3f);
    w.o_b = g.random({d}, h.o_b);
    w.pos_w = g.random({d, d}, h.pos_w, 0.3f);
    w.pos_bias_u = g.random({dk, H}, h.u);
    w.pos_bias_v = g.random({dk, H}, h.v);
    // Produces 2 * d channels while the second pointwise weight takes d, so the step between them
    // has to halve the width.
    w.pw1_w = g.random({d, 2 * d}, h.pw1_w, 0.3f);
    w.pw1_b = g.random({2 * d}, h.pw1_b);
    // One input channel per kernel and d kernels: each channel is filtered on its own.
    w.dw_w = g.random({K, 1, d}, h.dw_w);
    w.dw_b = g.random({d}, h.dw_b);
    w.pw2_w = g.random({d, d}, h.pw2_w, 0.3f);
    w.pw2_b = g.random({d}, h.pw2_b);
    w.bn_scale = g.random({d}, h.bn_scale);
    w.bn_shift = g.random({d}, h.bn_shift);
    w.conv_ln_w = g.random({d}, h.ln_w);
    w.conv_ln_b = g.random({d}, h.ln_b);
    // The row order fixes the meaning of h.n: 0 first feed-forward, 1 attention, 2 convolution, 3
    // second feed-forward, 4 output, each with weight then bias. The input cache test reads h.n[1]
    // as the attention norm, so reordering rows would break it.
    ggml_tensor** norms[5][2] = {{&w.ff1_norm_w, &w.ff1_norm_b}, {&w.att_norm_w, &w.att_norm_b},
                                 {&w.conv_norm_w, &w.conv_norm_b}, {&w.ff2_norm_w, &w.ff2_norm_b},
                                 {&w.out_norm_w, &w.out_norm_b}};
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 2; ++j) *norms[i][j] = g.random({d}, h.n[i][j]);
    // Columns are up weight, up bias, down weight, down bias. The up weight maps d to F and the
    // down weight F back to d.
    ggml_tensor** ffs[2][4] = {{&w.ff1_up_w, &w.ff1_up_b, &w.ff1_down_w, &w.ff1_down_b},
                               {&w.ff2_up_w, &w.ff2_up_b, &w.ff2_down_w, &w.ff2_down_b}};
    for (int i = 0; i < 2; ++i) {
        *ffs[i][0] = g.random({d, F}, h.ff[i][0], 0.3f);
        *ffs[i][1] = g.random({F}, h.ff[i][1]);
        *ffs[i][2] = g.random({F, d}, h.ff[i][2], 0.3f);
        *ffs[i][3] = g.random({d}, h.ff[i][3]);
    }
    return w;
}

// Sets just the three sizes; everything else keeps the defaults of BlockOptions, and the tests
// override what they need.
cf::BlockOptions options(int d, int H, int K) {
    cf::BlockOptions o;
    o.d_model = d;
    o.n_heads = H;
    o.conv_kernel = K;
    return o;
}

// Copies item b out of a batched buffer, where per is the number of values in one item. This works
// because the batch is the outermost dimension, so an item is contiguous.
std::vector<float> batch(const std::vector<float>& x, int per, int b) {
    return std::vector<float>(x.begin() + size_t(b) * per, x.begin() + size_t(b + 1) * per);
}

TEST(ConformerAttention, SquareAndLimitedContextMatchNaiveOnBothPaths) {
    const int d = 16, H = 4, T = 9, B = 2;
    struct Case {
        int left, right;
        bool flash;
        int kv_type;
    };
    // A left context of -1 means unlimited. The 10/10 cases reach past all 9 frames, so nothing is
    // hidden, yet they still use the limited form with its own table of 21 rows.
    const Case cases[] = {{-1, -1, false, 0}, {-1, -1, true, 0}, {-1, -1, true, 1},
                          {3, 0, false, 0},   {3, 0, true, 0},   {2, 4, false, 0},
                          {2, 4, true, 1},    {10, 10, false, 0}, {10, 10, true, 0}};
    for (const auto& c : cases) {
        Graph g;
        Host h;
        auto w = make_weights(g, h, d, H, 3, 8);
        auto o = options(d, H, 3);
        o.att_context_left = c.left;
        o.att_context_right = c.right;
        o.flash_attn = c.flash;
        o.kv_type = c.kv_type;
        const bool limited = c.left >= 0;
        // One row per distance: 2/4 needs 2 + 4 + 1 = 7 rows, and the unlimited form needs 2 * 9 -
        // 1 = 17, for distances 8 down to -8.
        const int P = limited ? c.left + c.right + 1 : 2 * T - 1;
        std::vector<float> x, pos;
        auto* xt = g.random({d, T, B}, x);
        auto* pt = g.random({d, P}, pos);
        auto* y = cf::rel_pos_mhsa(g.ctx(), xt, pt, w, o);
        ASSERT_NE(y, nullptr);
        auto got = g.compute(y);
        for (int b = 0; b < B; ++b) {
            auto xb = batch(x, d * T, b);
            // The callback returns the position row for query i and key j, or -1 when the key is
            // hidden.
            auto want = ref_mhsa(h, d, H, xb, T, xb, T, pos, P, [&](int i, int j) {
                if (!limited) return T - 1 - i + j;
                const int dist = i - j;
                // With 2/4, query 5 and key 3 are at distance 2 and use row 0; query 4 and key 8
                // are at distance -4 and use row 6. One step further on either side is hidden.
                return dist > c.left || -dist > c.right ? -1 : c.left - dist;
            });
            // Cases with kv_type 1 are allowed a larger error than the others.
            const float tol = c.kv_type == 1 ? 5e-3f : 2e-4f;
            EXPECT_LT(max_abs_diff(batch(got, d * T, b), want), tol)
                << "left=" << c.left << " right=" << c.right << " flash=" << c.flash << " kv=" << c.kv_type;
        }
    }
}

TEST(ConformerAttention, PadMaskHidesPaddedFramesOfEachItem) {
    const int d = 8, H = 2, T = 6, B = 2, valid[B] = {6, 4};
    std::vector<float> pad(size_t(T) * B, 0.0f);
    // Item 0 uses all 6 frames and gets no masked entry; in item 1, frames 4 and 5 are masked.
    for (int b = 0; b < B; ++b)
        for (int t = valid[b]; t < T; ++t) pad[size_t(b) * T + t] = -kInf;
    for (bool flash : {false, true}) {
        Graph g;
        Host h;
        auto w = make_weights(g, h, d, H, 3, 8);
        auto o = options(d, H, 3);
        o.flash_attn = flash;
        // Shape {T, 1, 1, B} gives one row of keys per item, broadcast over queries and heads.
        o.att_pad_mask = g.tensor({T, 1, 1, B}, pad);
        std::vector<float> x, pos;
        auto* y = cf::rel_pos_mhsa(g.ctx(), g.random({d, T, B}, x), g.random({d, 2 * T - 1}, pos), w, o);
        auto got = g.compute(y);
        for (int b = 0; b < B; ++b) {
            auto xb = batch(x, d * T, b);
            // Just the keys are hidden. Padded queries still attend to the valid frames, so their
            // output stays finite and is compared as well.
            auto want = ref_mhsa(h, d, H, xb, T, xb, T, pos, 2 * T - 1,
                                 [&](int i, int j) { return j < valid[b] ? T - 1 - i + j : -1; });
            EXPECT_LT(max_abs_diff(batch(got, d * T, b), want), 2e-4) << flash << " " << b;
        }
    }
}

TEST(ConformerAttention, RectangularQueriesAndPrecomputedKeys) {
    const int d = 8, H = 2, Tq = 3, Tkv = 7;
    Graph g;
    Host h;
    auto w = make_weights(g, h, d, H, 3, 8);
    auto o = options(d, H, 3);
    std::vector<float> xq, xkv, pos;
    auto* qt = g.random({d, Tq, 1}, xq);
    auto* kvt = g.random({d, Tkv, 1}, xkv);
    auto* pt = g.random({d, Tq + Tkv - 1}, pos);
    // With 3 queries and 7 keys the table has 9 rows: query 2 with key 0 uses row 0, and query 0
    // with key 6 uses row 8. Equal lengths turn this into the square formula.
    auto want = ref_mhsa(h, d, H, xq, Tq, xkv, Tkv, pos, Tq + Tkv - 1, [&](int i, int j) { return Tq - 1 - i + j; });
    for (bool flash : {false, true}) {  // the rectangular form always takes the soft-max path
        o.flash_attn = flash;
        // The trailing argument supplies the queries; the second argument is then the source of
        // keys and values.
        auto* y = cf::rel_pos_mhsa(g.ctx(), kvt, pt, w, o, qt);
        ASSERT_NE(y, nullptr);
        EXPECT_LT(max_abs_diff(g.compute(y), want), 2e-4) << flash;
    }
    // The same with keys and values projected by the caller.
    ggml_tensor* k = ggml_add(g.ctx(), ggml_mul_mat(g.ctx(), w.k_w, kvt), w.k_b);
    ggml_tensor* v = ggml_add(g.ctx(), ggml_mul_mat(g.ctx(), w.v_w, kvt), w.v_b);
    // Here the queries stand in for the key source too, so a match shows that k and v were taken
    // from the caller.
    EXPECT_LT(max_abs_diff(g.compute(cf::rel_pos_mhsa(g.ctx(), qt, pt, w, o, qt, k, v)), want), 2e-4);
    // Wrong position lengths build nothing.
    EXPECT_EQ(cf::rel_pos_mhsa(g.ctx(), kvt, g.random({d, Tq + Tkv}), w, o, qt), nullptr);
    // Without separate queries the table needs 2 * 7 - 1 = 13 rows, so 14 are refused.
    EXPECT_EQ(cf::rel_pos_mhsa(g.ctx(), kvt, g.random({d, 2 * Tkv}), w, o), nullptr);
    o.att_context_left = 70;
    o.att_context_right = 0;
    // The 13 rows that fit unlimited attention are refused once the context is 70/0, which calls
    // for 71.
    EXPECT_EQ(cf::rel_pos_mhsa(g.ctx(), kvt, g.random({d, 2 * Tkv - 1}), w, o), nullptr);
}

// Runs the same chunk visibility in two forms, whole attention under a T x T mask and attention
// over one key window per chunk, and holds both to one reference.
TEST(ConformerAttention, WindowedChunksEqualChunkedWholeAttention) {
    const int d = 8, H = 2, T = 11;
    struct Case {
        int left, right;
    };
    for (const auto& c : {Case{2, 1}, Case{4, 1}, Case{3, 2}, Case{0, 0}}) {
        // C is the chunk length, L the number of earlier chunks visible, W the keys per window and
        // N the chunk count rounded up. Case 4/1 gives C=2, L=2, W=6, N=6, the last chunk being
        // half full.
        const int C = c.right + 1, L = c.left / C, W = (L + 1) * C, N = (T + C - 1) / C;
        Graph g;
        Host h;
        auto w = make_weights(g, h, d, H, 3, 8);
        std::vector<float> x, full_pos;
        auto* xt = g.random({d, T, 1}, x);
        auto* full_pt = g.random({d, 2 * T - 1}, full_pos);
        // Window row r stands for the distance W - 1 - r: row T - W + r of the full table.
        std::vector<float> win_pos(full_pos.begin() + size_t(T - W) * d, full_pos.begin() + size_t(T - W + C - 1 + W) * d);
        // A query sits at offset L * C + p in its window, so distances run from W - 1 down to -(C
        // - 1), which makes C - 1 + W rows. Case 4/1 copies rows 5 to 11 of the full table.
        auto* win_pt = g.tensor({d, C - 1 + W}, win_pos);
        // Frame i sees its whole chunk, later frames included, and the L chunks before it. With
        // C=2 and L=2, frame 7 is in chunk 3 and sees frames 2 to 7.
        auto visible = [&](int i, int j) {
            const int n = i / C;
            return j >= (n - L) * C && j < (n + 1) * C;
        };
        std::vector<float> full_mask(size_t(T) * T), win_mask(size_t(W) * C * N);
        for (int i = 0; i < T; ++i)
            for (int j = 0; j < T; ++j) full_mask[size_t(i) * T + j] = visible(i, j) ? 0.0f : -kInf;
        for (int n = 0; n < N; ++n)
            for (int p = 0; p < C; ++p)
                for (int k = 0; k < W; ++k) {
                    // Windows stick out at both ends of the input and those keys must be masked.
                    // In case 4/1, chunk 0 covers keys -4 to 1, so four are masked; chunk 5 covers
                    // 6 to 11, and key 11 is past the end.
                    const int key = (n - L) * C + k;
                    win_mask[(size_t(n) * C + p) * W + k] = key >= 0 && key < T ? 0.0f : -kInf;
                }
        auto want = ref_mhsa(h, d, H, x, T, x, T, full_pos, 2 * T - 1,
                             [&](int i, int j) { return visible(i, j) ? T - 1 - i + j : -1; });
        for (bool flash : {false, true}) {
            auto o = options(d, H, 3);
            o.flash_attn = flash;
            o.att_context_left = c.left;
            o.att_context_right = c.right;
            o.chunked = 1;
            o.chunk_mask = g.tensor({T, T}, full_mask);
            auto* whole = cf::rel_pos_mhsa(g.ctx(), xt, full_pt, w, o);
            ASSERT_NE(whole, nullptr);
            EXPECT_LT(max_abs_diff(g.compute(whole), want), 2e-4) << "chunked flash=" << flash;
            // The chunked flag stays on; windowed attention is requested on top of it, with the
            // mask and position table exchanged for their window forms.
            o.windowed = 1;
            o.chunk_mask = g.tensor({W, C, 1, N}, win_mask);
            auto* win = cf::rel_pos_mhsa(g.ctx(), xt, win_pt, w, o);
            ASSERT_NE(win, nullptr) << c.left << " " << c.right;
            EXPECT_LT(max_abs_diff(g.compute(win), want), 2e-4) << "windowed flash=" << flash << " " << c.left << " " << c.right;
        }
    }
}

TEST(ConformerAttention, WindowedGeometryIsChecked) {
    const int d = 8, H = 2, T = 100;
    Graph g;
    Host h;
    auto w = make_weights(g, h, d, H, 3, 8);
    auto o = options(d, H, 3);
    o.att_context_left = 70;
    // 100 frames in chunks of 14 need 8 windows, and the positions need 14 - 1 + 84 = 97 rows.
    o.att_context_right = 13;  // C 14, L 5, W 84, N 8
    o.chunked = 1;
    o.windowed = 1;
    auto* x = g.random({d, T, 1});
    o.chunk_mask = g.tensor({84, 14, 1, 8}, std::vector<float>(84 * 14 * 8, 0.0f));
    EXPECT_NE(cf::rel_pos_mhsa(g.ctx(), x, g.random({d, 97}), w, o), nullptr);
    EXPECT_EQ(cf::rel_pos_mhsa(g.ctx(), x, g.random({d, 96}), w, o), nullptr);
    // Seven windows cover just 98 of the 100 frames, so this mask is refused even with the right
    // position length.
    o.chunk_mask = g.tensor({84, 14, 1, 7}, std::vector<float>(84 * 14 * 7, 0.0f));
    EXPECT_EQ(cf::rel_pos_mhsa(g.ctx(), x, g.random({d, 97}), w, o), nullptr);
}

// Tries each combination of pointwise route, depthwise route and norm choice, with a new graph and
// weights every time. T = 1 covers an input shorter than the kernel, where most taps fall on
// padding. The reference pads 2 frames on both sides, (K - 1) / 2 for K = 5.
TEST(ConformerConvModule, EveryVariantMatchesNaive) {
    const int d = 8, K = 5;
    // dw: 0 unfolded, 1 direct over transposed frames, 2 direct with the channels innermost.
    for (int T : {13, 1})
        for (int B : {1, 2})
            for (bool pw : {true, false})
                for (int dw : {0, 1, 2})
                    for (bool ln : {false, true}) {
                        Graph g;
                        Host h;
                        auto w = make_weights(g, h, d, 2, K, 8);
                        auto o = options(d, 2, K);
                        o.conv.pw_matmul = pw;
                        // The three dw values become two flags: 0 sets neither, 1 sets the direct
                        // route alone, and 2 sets both.
                        o.conv.dw_direct = dw > 0;
                        o.conv.dw_channels_inner = dw == 2;
                        o.conv_layer_norm = ln;
                        std::vector<float> x;
                        auto got = g.compute(cf::build_conv_module(g.ctx(), g.random({d, T, B}, x), w, o));
                        for (int b = 0; b < B; ++b)
                            EXPECT_LT(max_abs_diff(batch(got, d * T, b),
                                                   ref_conv_module(h, batch(x, d * T, b), d, T, K, 2, 2, ln)),
                                      2e-4)
                                << "T=" << T << " B=" << B << " pw=" << pw << " dw=" << dw << " ln=" << ln;
                    }
}

TEST(ConformerConvModule, CausalChunksWithCacheEqualWholeInput) {
    const int d = 8, K = 4, T1 = 6, T2 = 5;
    for (bool inner : {false, true}) {
        SCOPED_TRACE(inner ? "channels innermost" : "transposed frames");
        Graph g;
        Host h;
        auto w = make_weights(g, h, d, 2, K, 8);
        std::vector<float> x;
        auto* xt = g.random({d, T1 + T2, 1}, x);
        auto o = options(d, 2, K);
        o.conv.dw_channels_inner = inner;
        // Padding on the left alone makes a frame depend on itself and the 3 before it. That is
        // why a cache of K - 1 frames is enough to split the input without changing the result.
        o.conv_left_pad = K - 1;
        o.conv_right_pad = 0;
        auto whole = g.compute(cf::build_conv_module(g.ctx(), xt, w, o));
        EXPECT_LT(max_abs_diff(whole, ref_conv_module(h, x, d, T1 + T2, K, K - 1, 0, false)), 2e-4);

        // First chunk from a zero cache, second from the cache the first wrote.
        auto* x1 = ggml_cont(g.ctx(), ggml_view_3d(g.ctx(), xt, d, T1, 1, xt->nb[1], xt->nb[2], 0));
        // Skips the first T1 frames in bytes; nb[1] is the stride of one frame.
        auto* x2 = ggml_cont(g.ctx(), ggml_view_3d(g.ctx(), xt, d, T2, 1, xt->nb[1], xt->nb[2], T1 * xt->nb[1]));
        // Zeros play the part of the left padding that the whole-input run gets at its start.
        auto* cache0 = g.tensor({d, K - 1, 1}, std::vector<float>(d * (K - 1), 0.0f));
        auto* cache1 = g.tensor({d, K - 1, 1}, std::vector<float>(d * (K - 1), 0.0f));
        // The first chunk has an explicit graph because the module is handed it together with the
        // cache output; computing it must also fill cache1, not just y1.
        ggml_cgraph* gf = ggml_new_graph(g.ctx());
        o.conv_cache = cache0;
        o.conv_cache_out = cache1;
        o.graph = gf;
        auto* y1 = cf::build_conv_module(g.ctx(), x1, w, o);
        ggml_build_forward_expand(gf, y1);
        // Has to run before the second chunk is computed, which reads cache1.
        g.compute_graph(gf);
        auto out1 = Graph::values(y1);
        o.conv_cache = cache1;
        // The second chunk writes no cache, so the output and the graph are cleared and g.compute
        // is enough.
        o.conv_cache_out = nullptr;
        o.graph = nullptr;
        auto out2 = g.compute(cf::build_conv_module(g.ctx(), x2, w, o));
        // Frames are the outer dimension for a single item, so appending the values joins the
        // chunks in time.
        out1.insert(out1.end(), out2.begin(), out2.end());
        // Both sides come from the same builder and weights, hence a tighter bound than against
        // the naive reference.
        EXPECT_LT(max_abs_diff(out1, whole), 1e-5);
    }
}

// Collects tap names in call order. The callback is static so that it fits a plain function
// pointer, and the object arrives through the user pointer, so it must outlive the build.
struct Taps {
    std::vector<std::string> names;
    static void record(void* user, const char* name, ggml_tensor*) { static_cast<Taps*>(user)->names.push_back(name); }
};

TEST(ConformerBlock, MatchesComposedReferenceAndTapsInOrder) {
    const int d = 16, H = 4, K = 5, F = 24, T = 10, B = 2;
    Graph g;
    Host h;
    auto w = make_weights(g, h, d, H, K, F);
    auto o = options(d, H, K);
    std::vector<float> x, pos;
    auto* xt = g.random({d, T, B}, x);
    auto* pt = g.random({d, 2 * T - 1}, pos);
    Taps taps;
    auto* y = cf::build_block(g.ctx(), xt, pt, w, o, &Taps::record, &taps);
    ASSERT_NE(y, nullptr);
    // Checked before anything is computed: the taps fire while the block is being built.
    EXPECT_EQ(taps.names, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));
    auto got = g.compute(y);
    for (int b = 0; b < B; ++b) {
        // F has to repeat the value given to make_weights, because the block options carry no
        // feed-forward width.
        const tvk_test::BlockRefOptions ro{.d = d, .H = H, .K = K, .F = F};
        auto r = tvk_test::ref_block(h, ro, batch(x, d * T, b), T, pos, 2 * T - 1,
                                     [&](int i, int j) { return T - 1 - i + j; });
        EXPECT_LT(max_abs_diff(batch(got, d * T, b), r), 5e-4) << b;
    }
    // A geometry error inside the attention abandons the block.
    EXPECT_EQ(cf::build_block(g.ctx(), xt, g.random({d, T}), w, o), nullptr);
}

// Feeds a block 3 cached frames and checks what it writes back for the next call: the attention
// input after the first feed-forward and the attention norm, not the raw frames.
TEST(ConformerBlock, InputCacheKeepsTheLastNormalisedFrames) {
    const int d = 8, H = 2, K = 3, F = 8, T = 4, Lc = 3;
    Graph g;
    Host h;
    auto w = make_weights(g, h, d, H, K, F);
    auto o = options(d, H, K);
    std::vector<float> x, cache;
    auto* xt = g.random({d, T, 1}, x);
    o.att_cache = g.random({d, Lc, 1}, cache);
    o.att_cache_out = g.tensor({d, Lc, 1}, std::vector<float>(d * Lc, 0.0f));
    ggml_cgraph* gf = ggml_new_graph(g.ctx());
    o.graph = gf;
    // 4 queries meet 3 cached plus 4 new keys, so the table has 4 + 7 - 1 = 10 rows.
    auto* y = cf::build_block(g.ctx(), xt, g.random({d, T + Lc + T - 1}), w, o);
    ASSERT_NE(y, nullptr);
    ggml_build_forward_expand(gf, y);
    g.compute_graph(gf);
    auto n = ref_layer_norm(ref_ff(h, 0, 0, x, d, T, F), d, &h.n[1][0], &h.n[1][1], 1e-5);
    // With 4 new frames and room for 3, the old cache drops out entirely and new frames 1 to 3
    // remain, so the expectation depends on x alone.
    std::vector<float> want(n.end() - d * Lc, n.end());
    EXPECT_LT(max_abs_diff(Graph::values(o.att_cache_out), want), 1e-4);
}

// Adds the graph tensors to the host copies in the base, so one object serves both the builder and
// ref_pre_encode.
struct PreEncode : tvk_test::PreEncodeRef {
    cf::SubsampleWeights w;
};

// width is the input size of the final projection, that is channels times the frequency bins left
// after the three halvings; callers compute it, and the builder refuses a mismatch.
PreEncode make_pre_encode(Graph& g, int C, int width, int d) {
    PreEncode p;
    p.w.conv0_w = g.random({3, 3, 1, C}, p.c0w);
    p.w.conv0_b = g.random({C}, p.c0b);
    // Same shape as the first kernel but a different use: one 3x3 filter for each of the C
    // channels, mixed afterwards by the 1x1 weight.
    p.w.conv2_w = g.random({3, 3, 1, C}, p.c2w);
    p.w.conv2_b = g.random({C}, p.c2b);
    p.w.conv3_w = g.random({1, 1, C, C}, p.c3w);
    p.w.conv3_b = g.random({C}, p.c3b);
    p.w.conv5_w = g.random({3, 3, 1, C}, p.c5w);
    p.w.conv5_b = g.random({C}, p.c5b);
    p.w.conv6_w = g.random({1, 1, C, C}, p.c6w);
    p.w.conv6_b = g.random({C}, p.c6b);
    p.w.out_w = g.random({width, d}, p.ow, 0.3f);
    p.w.out_b = g.random({d}, p.ob);
    return p;
}

TEST(ConformerPreEncode, FrameCountsAndWidthCheck) {
    struct Case {
        bool causal;
        int T, M, T_out, F_out;
    };
    // The plain form halves rounding up: 1000, 500, 250, 125 frames and 16, 8, 4, 2 bins. The
    // causal form gives n / 2 + 1: 1000, 501, 251, 126 and 16, 9, 5, 3.
    for (const auto& c : {Case{false, 1000, 16, 125, 2}, Case{true, 1000, 16, 126, 3}}) {
        Graph g;
        const int C = 2, d = 4;
        auto p = make_pre_encode(g, C, c.F_out * C, d);
        cf::ConvOptions opt;
        opt.causal_subsample = c.causal;
        auto* mel = g.random({c.T, c.M, 1, 1});
        auto* y = cf::build_pre_encode(g.ctx(), p.w, mel, opt, nullptr, nullptr, nullptr);
        ASSERT_NE(y, nullptr);
        EXPECT_EQ(y->ne[0], d);
        EXPECT_EQ(y->ne[1], c.T_out) << c.causal;
        // A projection one input too wide must be refused.
        auto bad = make_pre_encode(g, C, c.F_out * C + 1, d);
        EXPECT_EQ(cf::build_pre_encode(g.ctx(), bad.w, mel, opt, nullptr, "parakeet", nullptr), nullptr);
    }
}

TEST(ConformerPreEncode, EveryConvolutionVariantMatchesNaive) {
    const int T = 37, M = 20, C = 3, d = 5, B = 2;
    for (bool causal : {false, true}) {
        const int F = causal ? 4 : 3;  // 20 -> 10 -> 5 -> 3, causal 20 -> 11 -> 6 -> 4
        // Each of the five low bits drives one option, so 32 values cover all combinations;
        // variant 9, for example, sets conv0_direct and conv0_products.
        for (int variant = 0; variant < 32; ++variant) {
            Graph g;
            auto p = make_pre_encode(g, C, F * C, d);
            cf::ConvOptions opt;
            opt.causal_subsample = causal;
            opt.conv0_direct = variant & 1;
            opt.subsample_dw_direct = variant & 2;
            opt.subsample_pw_unfold_f32 = variant & 4;
            opt.conv0_products = variant & 8;
            opt.subsample_channels_inner = variant & 16;
            std::vector<float> mel;
            auto* y = cf::build_pre_encode(g.ctx(), p.w, g.random({T, M, 1, B}, mel), opt, "enc", nullptr, nullptr);
            ASSERT_NE(y, nullptr);
            auto got = g.compute(y);
            // Deriving the item size from the output avoids repeating the frame count, which
            // differs between the causal and plain forms.
            const int per = int(got.size()) / B;
            for (int b = 0; b < B; ++b)
                EXPECT_LT(max_abs_diff(batch(got, per, b), ref_pre_encode(p, batch(mel, T * M, b), T, M, C, d, causal)),
                          2e-4)
                    << "causal=" << causal << " variant=" << variant << " b=" << b;
        }
    }
}

TEST(ConformerPreEncode, MasksAreNamedInputsAndStagesAreNamed) {
    Graph g;
    const int C = 2, d = 4, T = 40, M = 16;
    auto p = make_pre_encode(g, C, 2 * C, d);
    cf::ConvOptions opt;
    opt.extent_masks = true;
    std::vector<float> mel;
    auto* melt = g.random({T, M, 1, 2}, mel);
    // No mask struct is passed here, so this is the unmasked baseline although extent_masks is on.
    auto* plain = cf::build_pre_encode(g.ctx(), p.w, melt, opt, nullptr, nullptr, nullptr);
    auto want = g.compute(plain);
    cf::SubsampleMasks m;
    auto* y = cf::build_pre_encode(g.ctx(), p.w, melt, opt, std::string(70, 'p').c_str(),
                                   nullptr, &m);
    ggml_tensor* all[] = {m.valid_s1, m.valid_s2, m.valid_s3, m.extent_s2, m.extent_s3};
    const char* names[] = {"pre_encode.valid_mask.s1", "pre_encode.valid_mask.s2", "pre_encode.valid_mask.s3",
                           "pre_encode.extent_mask.s2", "pre_encode.extent_mask.s3"};
    // 40 frames halve to 20, 10 and 5. The entries follow the order of all and names: three valid
    // masks, then the extent masks of stages 2 and 3.
    const int64_t frames[] = {20, 10, 5, 10, 5};
    for (int i = 0; i < 5; ++i) {
        ASSERT_NE(all[i], nullptr) << i;
        EXPECT_STREQ(ggml_get_name(all[i]), names[i]);
        EXPECT_EQ(all[i]->ne[1], frames[i]);
        EXPECT_EQ(all[i]->ne[3], 2);
        // The masks are inputs the caller must fill before computing. Ones are neutral, so the
        // output has to equal the baseline.
        std::fill_n(static_cast<float*>(all[i]->data), ggml_nelements(all[i]), 1.0f);
    }
    // ggml keeps tensor names in 64 bytes including the terminator, so the 70-character name is
    // cut to 63.
    EXPECT_EQ(std::string(ggml_get_name(y)).size(), 63u);
    EXPECT_LT(max_abs_diff(g.compute(y), want), 1e-6);
}

TEST(ConformerConvOptions, DeviceDefaultsAndEnvironmentOverrides) {
    const char* vars[] = {"TALEVERK_CONV_DIRECT_PW", "TALEVERK_CONV_NO_DIRECT_PW", "TALEVERK_CONV_DIRECT_DW",
                          "TALEVERK_CONV_NO_DIRECT_DW"};
    struct Case {
        const char* device;
        const char* dw_force;
        const char* dw_off;
        bool pw, dw, sub_dw;
    };
    // Metal keeps direct depthwise in the blocks but not in subsampling, and Vulkan turns off the
    // pointwise route. The force switch turns both depthwise routes on and wins when both switches
    // are "1"; the off switch alone turns both off.
    const Case cases[] = {
        {"CPU", nullptr, nullptr, true, true, true},      {"Metal", nullptr, nullptr, true, true, false},
        {"apple metal", nullptr, nullptr, true, true, false}, {"Vulkan0", nullptr, nullptr, false, true, true},
        {"Metal", "1", nullptr, true, true, true},         {"CPU", nullptr, "1", true, false, false},
        {"CPU", "1", "1", true, true, true},               {nullptr, "0", "0", true, true, true},
    };
    for (const auto& c : cases) {
        // The two pointwise switches are cleared as well, though no case sets them, since an
        // inherited value could change pw_matmul.
        for (auto* v : vars) unsetenv(v);
        if (c.dw_force) setenv(vars[2], c.dw_force, 1);
        if (c.dw_off) setenv(vars[3], c.dw_off, 1);
        const auto o = cf::device_conv_options(c.device);
        const char* d = c.device ? c.device : "null";
        EXPECT_EQ(o.pw_matmul, c.pw) << d;
        EXPECT_EQ(o.dw_direct, c.dw) << d;
        EXPECT_EQ(o.subsample_dw_direct, c.sub_dw) << d;
        // The null test must come first, because a std::string cannot be built from a null
        // pointer.
        EXPECT_EQ(o.dw_channels_inner, c.device != nullptr && std::string(c.device) == "CPU") << d;
        EXPECT_EQ(o.conv0_products, o.dw_channels_inner) << d;
        EXPECT_EQ(o.subsample_channels_inner, o.dw_channels_inner) << d;
        EXPECT_TRUE(o.conv0_direct);
        EXPECT_FALSE(o.causal_subsample || o.extent_masks || o.subsample_pw_unfold_f32);
    }
    // The loop uses non-fatal checks, so this cleanup is reached even after a failed expectation.
    for (auto* v : vars) unsetenv(v);
}

}  // namespace
