/*
 * Computes the SAN-M encoder in plain loops over float vectors, so that an engine result can be
 * compared with one obtained independently. The caller passes its input through
 * ref_embed_positions and then to ref_sanm_stack, which collects each block's weights by tensor
 * name and runs ref_sanm_block on them. A block normalises its input, applies attention with the
 * memory, and ends with the feed-forward part. No state outlives a call: sequences travel as flat
 * vectors, frame after frame, with their sizes passed beside them.
 */
#pragma once
// Plain-loop references of the SAN-M encoder block (self-attention with an
// FSMN memory, then a ReLU feed-forward), shared by the block test and the
// families built on it.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "graph_harness.h"

namespace tvk_test {

// One block's values, each in its tensor's layout (innermost first).
struct SanmRefWeights {
    std::vector<float> n1w, n1b, qkv_w, qkv_b, out_w, out_b, fsmn, n2w, n2b, ff1_w, ff1_b, ff2_w, ff2_b;
};

// One sequence x [d_in, T]; mask [T_k, T_q] additive or empty.
inline std::vector<float> ref_sanm_attention(const SanmRefWeights& w, const std::vector<float>& x, int d_in, int T, int n, int H, int K,
                                 const std::vector<float>& mask) {
    auto qkv = ref_linear(x, d_in, T, w.qkv_w, 3 * n, &w.qkv_b);
    // Each frame holds 3 * n numbers: queries, keys and values as parts 0, 1 and 2. With n = 8,
    // value channel 3 of frame 2 lies at 2 * 24 + 2 * 8 + 3 = 67.
    auto at = [&](int t, int part, int c) { return qkv[size_t(t) * 3 * n + part * n + c]; };
    std::vector<float> mem(size_t(T) * n);
    // An odd K centres the window on frame t: K = 3 gives a pad of 1 and reads frames t - 1 to t +
    // 1. Positions outside the sequence count as zero.
    const int pad = (K - 1) / 2;
    for (int t = 0; t < T; ++t)
        for (int c = 0; c < n; ++c) {
            // Starting from the value itself builds the memory's own residual into the sum.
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
            // Subtracting the largest score makes the biggest exponential 1, so large scores
            // cannot overflow and z is at least 1.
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

inline std::vector<float> ref_sanm_ff(const SanmRefWeights& w, const std::vector<float>& x, int T, int n, int ff) {
    auto h = ref_linear(x, n, T, w.ff1_w, ff, &w.ff1_b);
    for (auto& v : h) v = std::max(v, 0.0f);
    return ref_linear(h, ff, T, w.ff2_w, n, &w.ff2_b);
}

inline std::vector<float> ref_sanm_block(const SanmRefWeights& w, std::vector<float> x, int d_in, int T, int n, int H, int K, int ff,
                             bool first, const std::vector<float>& mask) {
    auto a = ref_sanm_attention(w, ref_layer_norm(x, d_in, &w.n1w, &w.n1b, 1e-12), d_in, T, n, H, K, mask);
    // The first block may change the width from d_in to n, so it takes no residual from x; the
    // later blocks have d_in equal to n.
    if (!first)
        for (size_t i = 0; i < a.size(); ++i) a[i] += x[i];
    auto f = ref_sanm_ff(w, ref_layer_norm(a, n, &w.n2w, &w.n2b, 1e-12), T, n, ff);
    for (size_t i = 0; i < a.size(); ++i) a[i] += f[i];
    return a;
}

// x [d_in, T] scaled by sqrt(d_model) plus sines and cosines of positions from 1.
inline void ref_embed_positions(std::vector<float>& x, int d_in, int T, int d_model) {
    const int h = d_in / 2;
    for (int p = 1; p <= T; ++p)
        for (int i = 0; i < h; ++i) {
            // The rates fall from 1 at i = 0 to 1/10000 at i = h - 1, so h must be at least 2.
            // Sines fill the first half of the row, cosines the second.
            const double w_i = std::exp(-std::log(10000.0) * i / (h - 1));
            float* row = &x[size_t(p - 1) * d_in];
            row[i] = float(row[i] * std::sqrt(double(d_model)) + std::sin(p * w_i));
            row[h + i] = float(row[h + i] * std::sqrt(double(d_model)) + std::cos(p * w_i));
        }
}

// The encoder stack over x [d_in, T] (already scaled and positioned): the
// first block, n_blocks - 1 blocks, the after-norm, tp_blocks blocks and the
// tp-norm, the values looked up by tensor name.
using RefValues = std::function<const std::vector<float>&(const std::string& name)>;
inline std::vector<float> ref_sanm_stack(const RefValues& w, std::vector<float> x, int d_in, int T, int D, int H, int K,
                                         int F, int n_blocks, int tp_blocks) {
    auto block = [&](const std::string& p) {
        SanmRefWeights b;
        const std::pair<std::vector<float>*, const char*> parts[] = {
            {&b.n1w, ".norm_attn.weight"}, {&b.n1b, ".norm_attn.bias"}, {&b.qkv_w, ".attn.qkv.weight"},
            {&b.qkv_b, ".attn.qkv.bias"},   {&b.out_w, ".attn.out.weight"}, {&b.out_b, ".attn.out.bias"},
            {&b.fsmn, ".attn.fsmn.weight"}, {&b.n2w, ".norm_ffn.weight"}, {&b.n2b, ".norm_ffn.bias"},
            {&b.ff1_w, ".ffn.fc1.weight"},  {&b.ff1_b, ".ffn.fc1.bias"},  {&b.ff2_w, ".ffn.fc2.weight"},
            {&b.ff2_b, ".ffn.fc2.bias"}};
        // The lookup returns a reference and the assignment copies from it, so the block owns its
        // values.
        for (auto [v, suffix] : parts) *v = w(p + suffix);
        return b;
    };
    auto norm = [&](const std::vector<float>& v, const std::string& n) {
        return ref_layer_norm(v, D, &w(n + ".weight"), &w(n + ".bias"), 1e-12);
    };
    x = ref_sanm_block(block("enc.encoders0.0"), x, d_in, T, D, H, K, F, true, {});
    // Numbering restarts at 0 after the first block: n_blocks = 2 runs enc.encoders0.0 and then
    // enc.encoders.0.
    for (int i = 0; i + 1 < n_blocks; ++i)
        x = ref_sanm_block(block("enc.encoders." + std::to_string(i)), x, D, T, D, H, K, F, false, {});
    x = norm(x, "enc.after_norm");
    for (int i = 0; i < tp_blocks; ++i)
        x = ref_sanm_block(block("enc.tp_encoders." + std::to_string(i)), x, D, T, D, H, K, F, false, {});
    return norm(x, "enc.tp_norm");
}

}  // namespace tvk_test
