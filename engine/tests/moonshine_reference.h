/*
 * Works out a decoder and its attention in slow scalar loops, so that a test can hold graph
 * results against numbers got another way. A caller sets the sizes and the weight lookup w first.
 * decode then embeds the tokens and, layer by layer, adds self attention, cross attention and a
 * gated feed-forward to x, calling rope through attention for the self-attention queries and keys.
 * Nothing is cached: decode works out the whole sequence again at every call, and the methods
 * change no field, so calls may come in any order once the fields are set.
 */
#pragma once
// Plain-loop references of what both Moonshine families compute: multi-head
// attention with an optional rotary turn of the first dimensions of each
// head (adjacent pairs), and the decoder's log-probabilities after a token
// sequence. Rows are frames of channels, innermost first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "block_references.h"

namespace tvk_test {

struct MoonshineReference {
    std::function<Vec(const std::string&)> w;  // a weight's values by name
    // rot is the number of leading dimensions of a head that rope turns, two to a pair; a value
    // past the head's width would reach into the next head. At 0 the pair loop is empty and
    // nothing is divided by it.
    int D = 0, H = 0, F = 0, rot = 0;
    double theta = 10000.0;
    int layers = 0;
    std::string head;  // the head's tensor

    Vec norm(const Vec& x, int d, const std::string& name) const {
        const Vec g = w(name);
        return ref_layer_norm(x, d, &g, nullptr, 1e-5);
    }

    // Rows 0.. of v (rows x d, heads of hd) turned at their positions.
    void rope(Vec& v, int rows, int d, int heads) const {
        const int hd = d / heads;
        for (int r = 0; r < rows; ++r)
            for (int hh = 0; hh < heads; ++hh)
                for (int i = 0; i < rot / 2; ++i) {
                    // With rot 2 the single pair turns by r radians whatever theta is: row 0 stays
                    // as it is and row 1 turns by 1 radian.
                    const double th = r * std::pow(theta, -2.0 * i / rot);
                    float& a = v[static_cast<size_t>(r) * d + hh * hd + 2 * i];
                    float& b = v[static_cast<size_t>(r) * d + hh * hd + 2 * i + 1];
                    // a and b refer into v, so both old values are copied first; the second
                    // formula would otherwise take the a already turned.
                    const float a0 = a, b0 = b;
                    a = float(a0 * std::cos(th) - b0 * std::sin(th));
                    b = float(a0 * std::sin(th) + b0 * std::cos(th));
                }
    }

    // Projections p + "q/k/v.weight", out p + out + ".weight"; query i sees
    // key j when visible(i, j).
    Vec attention(const Vec& xq, int nq, const Vec& xkv, int nkv, int d, int heads, int hd, const std::string& p,
                  const char* out, const std::function<bool(int, int)>& visible, bool rotary) const {
        // A can differ from d: the three projections go from d to A and the last one goes back to
        // d.
        const int A = heads * hd;
        Vec q = ref_linear(xq, d, nq, w(p + "q.weight"), A, nullptr);
        Vec k = ref_linear(xkv, d, nkv, w(p + "k.weight"), A, nullptr);
        const Vec v = ref_linear(xkv, d, nkv, w(p + "v.weight"), A, nullptr);
        if (rotary) {
            rope(q, nq, A, heads);
            rope(k, nkv, A, heads);
        }
        Vec o(static_cast<size_t>(nq) * A);
        for (int hh = 0; hh < heads; ++hh)
            for (int i = 0; i < nq; ++i) {
                std::vector<double> s(static_cast<size_t>(nkv), 0.0);
                // Taking the largest visible score off the others makes the top weight exp(0) = 1,
                // so no exponential overflows and z is at least 1. This needs a visible key for
                // query i.
                double mx = -1e300;
                for (int j = 0; j < nkv; ++j) {
                    if (!visible(i, j)) continue;
                    double a = 0;
                    for (int e = 0; e < hd; ++e)
                        a += double(q[static_cast<size_t>(i) * A + hh * hd + e]) * k[static_cast<size_t>(j) * A + hh * hd + e];
                    s[j] = a / std::sqrt(double(hd));
                    mx = std::max(mx, s[j]);
                }
                double z = 0;
                // The score in s[j] is replaced by its weight and added to z in one go: scores 2
                // and 0 become 1 and 0.135, with z 1.135.
                for (int j = 0; j < nkv; ++j) z += s[j] = visible(i, j) ? std::exp(s[j] - mx) : 0.0;
                for (int e = 0; e < hd; ++e) {
                    double acc = 0;
                    for (int j = 0; j < nkv; ++j) acc += s[j] / z * v[static_cast<size_t>(j) * A + hh * hd + e];
                    o[static_cast<size_t>(i) * A + hh * hd + e] = float(acc);
                }
            }
        return ref_linear(o, A, nq, w(p + out + ".weight"), d, nullptr);
    }

    // Log-probabilities after the last of the tokens (positions 0...) over
    // T cross rows [D, T].
    Vec decode(const std::vector<int32_t>& tokens, const Vec& cross, int T) const {
        const int n = static_cast<int>(tokens.size());
        const Vec emb = w("dec.token_embd.weight");
        Vec x;
        for (int32_t t : tokens) x.insert(x.end(), emb.begin() + int64_t{t} * D, emb.begin() + int64_t{t + 1} * D);
        for (int l = 0; l < layers; ++l) {
            const std::string p = "dec.blocks." + std::to_string(l) + ".";
            Vec a = attention(norm(x, D, p + "norm_self.weight"), n, norm(x, D, p + "norm_self.weight"), n, D, H,
                              D / H, p + "self_attn.", "out", [](int i, int j) { return j <= i; }, true);
            for (size_t i = 0; i < x.size(); ++i) x[i] += a[i];
            // The cross rows go in as they come, with neither a norm nor a rotary turn; x alone is
            // normed.
            a = attention(norm(x, D, p + "norm_cross.weight"), n, cross, T, D, H, D / H, p + "cross_attn.", "out",
                          [](int, int) { return true; }, false);
            for (size_t i = 0; i < x.size(); ++i) x[i] += a[i];
            const Vec b1 = w(p + "ffn.fc1.bias"), b2 = w(p + "ffn.fc2.bias");
            const Vec u = ref_linear(norm(x, D, p + "norm_ffn.weight"), D, n, w(p + "ffn.fc1.weight"), 2 * F, &b1);
            // fc1 gives 2 * F values a row: the first F are the signal, the last F its gate
            // through SiLU.
            Vec g(static_cast<size_t>(n) * F);
            for (int r = 0; r < n; ++r)
                for (int i = 0; i < F; ++i)
                    g[static_cast<size_t>(r) * F + i] =
                        ref_silu(u[static_cast<size_t>(r) * 2 * F + F + i]) * u[static_cast<size_t>(r) * 2 * F + i];
            const Vec f = ref_linear(g, F, n, w(p + "ffn.fc2.weight"), D, &b2);
            for (size_t i = 0; i < x.size(); ++i) x[i] += f[i];
        }
        x = norm(x, D, "dec.final_norm.weight");
        // The last row alone meets the head, and the vocabulary's size is the embedding's length
        // over D.
        Vec logits = ref_linear(Vec(x.end() - D, x.end()), D, 1, w(head), static_cast<int64_t>(emb.size() / D), nullptr);
        const double mx = *std::max_element(logits.begin(), logits.end());
        double z = 0;
        for (float v : logits) z += std::exp(v - mx);
        // Logits 2 and 0 have z = 1.135 and come out as -0.127 and -2.127.
        for (float& v : logits) v = float(v - mx - std::log(z));
        return logits;
    }
};

}  // namespace tvk_test
