/*
 * Gives tests expected numbers that are computed apart from the ggml graphs, by fetching tensors
 * by name, converting them to F32 and running scalar loops over them. An encoder pass goes through
 * the convolutional front, a sinusoidal position table, the conformer blocks and, if wanted, the
 * projection. Its rows are then what the decoder step attends to in cross-attention. Nothing is
 * cached: weights are read again from the model on each use, so the results follow the tensors as
 * they are at that moment.
 */
#pragma once
// Plain-loop references of the Canary family (and the families reading
// Canary's files: Cohere, Canary-Qwen): the conformer encoder with its
// projection and the first decoder step, over host copies of the loaded
// model's tensors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "arch/canary/canary.h"
#include "arch/parakeet/decoder.h"
#include "block_references.h"
#include "weights.h"
#include "whisper_model.h"

namespace tvk_test {

using tvk::canary::CanaryModel;
using tvk::fixtures::WeightFill;

// The Cohere name of a Canary tensor.
inline std::string cohere_name(std::string n) {
    // Pairs are applied in order, each to the name as changed so far. "dec.layer.0.ffn.up.weight"
    // becomes "dec.blocks.0.ffn.up.weight" and then "dec.blocks.0.ff.dense_in.weight". The output
    // head's weight maps to the token embedding, because the two are one tensor there.
    const std::pair<const char*, const char*> map[] = {
        {"enc.proj.", "enc_dec_proj."},      {"dec.layer.", "dec.blocks."},       {"norm1", "norm_self"},
        {"norm2", "norm_cross"},            {"norm3", "norm_ff"},                {"self_attn.o.", "self_attn.out."},
        {"cross_attn.o.", "cross_attn.out."}, {"ffn.up", "ff.dense_in"},        {"ffn.down", "ff.dense_out"},
        {"dec.norm.", "dec.final_norm."},   {"dec.head.weight", "dec.embed.token.weight"}, {"dec.head.bias", "head.bias"}};
    // Replaces the first match of each fragment. A name that matches none, such as that of an
    // encoder block's tensor, comes back unchanged.
    for (const auto& [from, to] : map)
        if (const size_t at = n.find(from); at != std::string::npos) n.replace(at, std::strlen(from), to);
    return n;
}

// Holds the model by reference, so the model must stay loaded as long as this object is used.
class Reference {
public:
    // original: the file's values of a tensor the load rewrote in place (the
    // fused position biases), or null.
    explicit Reference(const CanaryModel& m, WeightFill original = nullptr) : m_(m), original_(std::move(original)) {}
    // Returns a tensor's values by its Canary name. A name the model lacks gives an empty vector
    // and no failure, so a misspelt name shows up later, in the loops that use it.
    Vec w(std::string name) const {
        if (m_.tag == "cohere") name = cohere_name(name);
        // Position biases come from the original fill when one was given, in its shape of head
        // width by heads, because the loaded tensor no longer holds the file's values. The name
        // has been mapped by then, so the fill sees the name used in the file.
        if (original_ && name.find("pos_bias") != std::string::npos) {
            const int64_t E = m_.hparams.enc_d_model, H = m_.hparams.enc_n_heads;
            return original_(name, {E / H, H});
        }
        Vec v;
        const ggml_tensor* t = ggml_get_tensor(m_.weight_ctx.get(), name.c_str());
        if (t != nullptr) {
            EXPECT_TRUE(tvk::read_tensor_to_f32(t, v)) << name;
        }
        return v;
    }

    // mel [frames, 128] -> [D, T] (through the projection when the file has
    // one and `project` holds; else the last block's output).
    Vec encode(const Vec& mel, int frames, bool project = true) const {
        const auto& h = m_.hparams;
        const int E = h.enc_d_model;
        PreEncodeRef p;
        // Weight and bias slots alternate, so entry i of names fills slots 2i and 2i + 1. The two
        // arrays must keep the same order.
        Vec* slots[] = {&p.c0w, &p.c0b, &p.c2w, &p.c2b, &p.c3w, &p.c3b, &p.c5w, &p.c5b, &p.c6w, &p.c6b};
        const char* names[] = {"0", "2", "3", "5", "6"};
        for (int i = 0; i < 5; ++i) {
            *slots[2 * i] = w(std::string("enc.pre_encode.conv.") + names[i] + ".weight");
            *slots[2 * i + 1] = w(std::string("enc.pre_encode.conv.") + names[i] + ".bias");
        }
        p.ow = w("enc.pre_encode.out.weight");
        p.ob = w("enc.pre_encode.out.bias");
        Vec x = ref_pre_encode(p, mel, frames, 128, h.subsampling_channels, E, false, true);  // Canary and Cohere alike
        // The front shortens the time axis, so the number of frames is taken from the output's
        // size and not from the mel input.
        const int T = static_cast<int>(x.size()) / E;
        Vec pos(static_cast<size_t>(2 * T - 1) * E);
        // Row r holds distance T - 1 - r. For T = 3 the rows are 2, 1, 0, -1, -2, with distance 0
        // in row T - 1.
        for (int r = 0; r < 2 * T - 1; ++r)
            for (int k = 0; k < E / 2; ++k) {
                // The frequency is 10000 to the power -2k / E. With E = 8 the pairs get 1, 0.1,
                // 0.01 and 0.001.
                const double f = std::exp(-std::log(10000.0) * 2.0 * k / E);
                pos[static_cast<size_t>(r) * E + 2 * k] = static_cast<float>(std::sin((T - 1 - r) * f));
                pos[static_cast<size_t>(r) * E + 2 * k + 1] = static_cast<float>(std::cos((T - 1 - r) * f));
            }
        const BlockRefOptions bo{.d = E, .H = h.enc_n_heads, .K = h.conv_kernel, .F = h.enc_d_ff};
        // The lambda picks the position row for query i and key j. Row T - 1 - i + j holds
        // distance i - j: for T = 3, i = 2, j = 0 it is row 0, distance 2.
        for (int l = 0; l < h.enc_n_layers; ++l)
            x = ref_block(block(l), bo, x, T, pos, 2 * T - 1, [&](int i, int j) { return T - 1 - i + j; });
        // After the projection the rows have the decoder's width. Without it they keep E, and a
        // caller has to divide the size accordingly.
        if (project && h.encoder_decoder_proj) {
            const Vec b = w("enc.proj.bias");
            x = ref_linear(x, E, T, w("enc.proj.weight"), h.dec_d_model, &b);
        }
        return x;
    }

    // Log-probabilities after the last prompt token, over encoder output enc [D, T].
    Vec first_step(const std::vector<int32_t>& prompt, const Vec& enc, int T) const {
        // The prompt must not be empty, since the last row is read at the end. enc must have T
        // rows of the decoder's width.
        const auto& h = m_.hparams;
        const int D = h.dec_d_model, H = h.dec_n_heads, n = static_cast<int>(prompt.size());
        const Vec tok = w("dec.embed.token.weight"), pe = w("dec.embed.pos_enc");
        Vec x(static_cast<size_t>(n) * D);
        // Token and position embeddings are summed before the first norm. Position i is the
        // token's index in the prompt, starting at 0.
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < D; ++c)
                x[static_cast<size_t>(i) * D + c] = tok[static_cast<size_t>(prompt[i]) * D + c] + pe[static_cast<size_t>(i) * D + c];
        x = norm(x, D, "dec.embed.norm");
        // Each part normalizes its input and adds its result to x: self-attention,
        // cross-attention, feed-forward. The order matters, because each reads the x that the one
        // before has changed.
        for (int l = 0; l < h.dec_n_layers; ++l) {
            const std::string p = "dec.layer." + std::to_string(l) + ".";
            add(x, attention(p + "self_attn.", norm(x, D, p + "norm1"), n, norm(x, D, p + "norm1"), n, D, H, true));
            // The queries come from the prompt, the keys and values from the encoder rows. No mask
            // applies: each prompt token sees all T frames.
            add(x, attention(p + "cross_attn.", norm(x, D, p + "norm2"), n, enc, T, D, H, false));
            const Vec ub = w(p + "ffn.up.bias"), db = w(p + "ffn.down.bias");
            Vec u = ref_linear(norm(x, D, p + "norm3"), D, n, w(p + "ffn.up.weight"), h.dec_d_ff, &ub);
            for (float& v : u) v = h.activation == "relu" ? std::max(v, 0.0f) : ref_silu(v);
            add(x, ref_linear(u, h.dec_d_ff, n, w(p + "ffn.down.weight"), D, &db));
        }
        x = norm(x, D, "dec.norm");
        const Vec hb = w("dec.head.bias");
        const int V = h.vocab_size;
        // Just the last row of x goes through the head, as it alone predicts the token after the
        // prompt.
        Vec logits = ref_linear(Vec(x.end() - D, x.end()), D, 1, w("dec.head.weight"), V, &hb);
        // Log-softmax with the maximum taken out first, so that exp gets no positive argument and
        // cannot overflow. Logits 1 and 1 give z = 2 and log-probabilities of -log 2 each.
        double mx = *std::max_element(logits.begin(), logits.end()), z = 0;
        for (float v : logits) z += std::exp(v - mx);
        for (float& v : logits) v = static_cast<float>(v - mx - std::log(z));
        return logits;
    }

private:
    Vec norm(const Vec& x, int D, const std::string& n) const {
        const Vec g = w(n + ".weight"), b = w(n + ".bias");
        return ref_layer_norm(x, D, &g, &b, 1e-5);
    }
    // Adds in place. y must be at least as long as x, as the length is not checked.
    static void add(Vec& x, const Vec& y) {
        for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
    }
    // Multi-head attention with one loop per head and query, summed in double to keep the rounding
    // below that of the graph it is compared with.
    Vec attention(const std::string& p, const Vec& xq, int nq, const Vec& xkv, int nkv, int D, int H, bool causal) const {
        const Vec qb = w(p + "q.bias"), kb = w(p + "k.bias"), vb = w(p + "v.bias"), ob = w(p + "o.bias");
        const Vec q = ref_linear(xq, D, nq, w(p + "q.weight"), D, &qb);
        const Vec k = ref_linear(xkv, D, nkv, w(p + "k.weight"), D, &kb);
        const Vec v = ref_linear(xkv, D, nkv, w(p + "v.weight"), D, &vb);
        const int hd = D / H;
        Vec out(static_cast<size_t>(nq) * D);
        for (int hh = 0; hh < H; ++hh)
            for (int i = 0; i < nq; ++i) {
                std::vector<double> s(static_cast<size_t>(nkv));
                double mx = -1e300;
                // When causal, query i sees keys 0 to i. This needs keys and queries from the same
                // sequence, since otherwise i + 1 could pass nkv.
                const int visible = causal ? i + 1 : nkv;
                for (int j = 0; j < visible; ++j) {
                    double a = 0;
                    // Head hh owns the columns hh * hd to hh * hd + hd - 1 of each row, so the
                    // heads need no reshaping.
                    for (int e = 0; e < hd; ++e)
                        a += double(q[static_cast<size_t>(i) * D + hh * hd + e]) * k[static_cast<size_t>(j) * D + hh * hd + e];
                    s[j] = a / std::sqrt(double(hd));
                    mx = std::max(mx, s[j]);
                }
                double z = 0;
                // Replaces each score by its exponential while summing them, so s[j] / z below is
                // the softmax weight. Taking off the maximum keeps the exponentials at 1 or less.
                for (int j = 0; j < visible; ++j) z += s[j] = std::exp(s[j] - mx);
                for (int e = 0; e < hd; ++e) {
                    double acc = 0;
                    for (int j = 0; j < visible; ++j) acc += s[j] / z * v[static_cast<size_t>(j) * D + hh * hd + e];
                    out[static_cast<size_t>(i) * D + hh * hd + e] = float(acc);
                }
            }
        return ref_linear(out, D, nq, w(p + "o.weight"), D, &ob);
    }
    // Collects the weights of encoder block l in the layout that ref_block takes.
    BlockRef block(int l) const {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        BlockRef b;
        const std::pair<Vec*, const char*> pairs[] = {
            {&b.q_w, "attn.linear_q.weight"}, {&b.q_b, "attn.linear_q.bias"}, {&b.k_w, "attn.linear_k.weight"},
            {&b.k_b, "attn.linear_k.bias"}, {&b.v_w, "attn.linear_v.weight"}, {&b.v_b, "attn.linear_v.bias"},
            {&b.o_w, "attn.linear_out.weight"}, {&b.o_b, "attn.linear_out.bias"}, {&b.pos_w, "attn.linear_pos.weight"},
            {&b.u, "attn.pos_bias_u"}, {&b.v, "attn.pos_bias_v"}, {&b.pw1_w, "conv.pointwise1.weight"},
            {&b.pw1_b, "conv.pointwise1.bias"}, {&b.dw_w, "conv.depthwise.weight"}, {&b.dw_b, "conv.depthwise.bias"},
            {&b.pw2_w, "conv.pointwise2.weight"}, {&b.pw2_b, "conv.pointwise2.bias"},
        };
        for (const auto& [slot, name] : pairs) *slot = w(p + name);
        const Vec g = w(p + "conv.bn.weight"), beta = w(p + "conv.bn.bias"), mu = w(p + "conv.bn.running_mean"),
                  var = w(p + "conv.bn.running_var");
        // Inference batch norm, (x - mu) / sqrt(var + 1e-5) * g + beta, is folded into x * scale +
        // shift. With g = 2, var = 4, mu = 3 and beta = 1 the scale is about 1 and the shift about
        // -2.
        for (size_t c = 0; c < mu.size(); ++c) {
            const float sc = g[c] / std::sqrt(var[c] + 1e-5f);
            b.bn_scale.push_back(sc);
            b.bn_shift.push_back(beta[c] - mu[c] * sc);
        }
        // The index in this list is the index in b.n, so the order is part of the layout and must
        // not change.
        const char* norms[] = {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"};
        for (int i = 0; i < 5; ++i) {
            b.n[i][0] = w(p + norms[i] + ".weight");
            b.n[i][1] = w(p + norms[i] + ".bias");
        }
        // Entry 0 is the feed-forward before attention and entry 1 the one after the convolution,
        // each as weight and bias of its two linear layers.
        for (int i = 0; i < 2; ++i) {
            const std::string f = p + (i == 0 ? "ff1" : "ff2");
            b.ff[i][0] = w(f + ".linear1.weight");
            b.ff[i][1] = w(f + ".linear1.bias");
            b.ff[i][2] = w(f + ".linear2.weight");
            b.ff[i][3] = w(f + ".linear2.bias");
        }
        return b;
    }
    const CanaryModel& m_;
    WeightFill original_;
};

}  // namespace tvk_test
