// The Voxtral Realtime encoder over a whole clip: causal convolution stem,
// sliding-window transformer blocks with rotary positions, final norm and
// the projector of k frames per audio token.
#include <cmath>
#include <cstdio>
#include <limits>

#include "blocks/common.h"
#include "log.h"
#include "voxtral_realtime.h"
#include "vector_gelu.h"

namespace tvk::voxtral_realtime {
namespace {

// Builds the encoder's ggml graph and computes nothing itself: build_encoder and
// build_encoder_batched create the input tensors, encoder_network strings the operations together,
// and the caller fills mel_in, positions and mask before computing. Every convolution pads on the
// left only, so a frame never depends on later ones, and window_mask gives attention the same
// property. Both builders check the sizes before they create a tensor, and a null graph in the
// result is the sign of failure. The caller must fill the mask for the same T the graph reports in
// t_enc.
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int left, int stride) {
    x = ggml_pad_ext(ctx, x, left, 0, 0, 0, 0, 0, 0, 0);
    x = conv_1d(ctx, w, x, stride, 0, 1);  // [T', C_out, 1]
    return gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1)));
}

// Frequency scale 1 and extension factor 0 leave plain rotary positions without context
// stretching. The NEOX mode pairs value i with value i + hd / 2, so hd must be even.
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, int hd, int n_ctx, float theta) {
    return ggml_rope_ext(ctx, x, pos, nullptr, hd, GGML_ROPE_TYPE_NEOX, n_ctx, theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

}  // namespace

// Row q opens the keys q - window + 1 to q and leaves the rest at minus infinity, which softmax
// turns into weight zero. With T = 4 and window = 2, row 3 sees keys 2 and 3, while row 0 sees
// only itself. Keys vary fastest, matching a [T, T] tensor. A T of zero or less gives an empty
// mask.
std::vector<ggml_fp16_t> window_mask(int32_t T, int32_t window) {
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), off = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    std::vector<ggml_fp16_t> m(size_t(std::max(T, 0)) * size_t(std::max(T, 0)), off);
    for (int32_t q = 0; q < T; ++q)
        for (int32_t p = std::max(0, q - window + 1); p <= q; ++p) m[size_t(q) * T + p] = zero;
    return m;
}

namespace {

// The network over B clips of F frames: mel [bins, F, B] -> tokens [hidden, T / k, B].
ggml_tensor* encoder_network(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* mel,
                             ggml_tensor* positions, ggml_tensor* mask, bool flash, std::vector<ggml_tensor*>* taps) {
    const int64_t M = hp.num_mel_bins, F = mel->ne[1], B = mel->ne[2], T = encoder_frames(int32_t(F));
    const int64_t d = hp.enc_d_model, H = hp.enc_n_heads, hd = hp.enc_head_dim, k = hp.downsample, tokens = T / k;
    auto tap = [&](ggml_tensor* t, const char* name) {
        if (taps == nullptr) return t;
        t = tap_tensor(t, name);
        taps->push_back(t);
        return t;
    };
    // The convolutions run along the first dimension, so time has to be moved there from behind
    // the mel bins.
    ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_3d(ctx, mel, M, F, B)));  // [F, M, B]
    x = causal_conv(ctx, x, w.conv0_w, w.conv0_b, 2, 1);
    // One padded column, a kernel of 3 and stride 2 halve the time axis: 100 frames become (101 -
    // 3) / 2 + 1 = 50.
    x = causal_conv(ctx, x, w.conv1_w, w.conv1_b, 1, 2);                                     // [T, d, B]
    x = tap(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.embedder.out");          // [d, T, B]
    const float scale = 1.0f / std::sqrt(float(hd));
    for (size_t i = 0; i < w.enc.size(); ++i) {
        const EncoderLayer& l = w.enc[i];
        // Normalisation comes before attention and the sum at the end of each half adds the
        // unnormalised x, so the residual path carries raw values through all layers until the
        // final norm.
        ggml_tensor* a = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_eps), l.norm_attn);
        // Queries and keys are rotated and values are not, since positions act only through the
        // query-key product. Keys have no bias tensor in this model.
        auto heads = [&](ggml_tensor* wt, ggml_tensor* b, bool rotate) {
            ggml_tensor* p = ggml_reshape_4d(ctx, linear(ctx, a, wt, b), hd, H, T, B);
            return rotate ? rope(ctx, p, positions, int(hd), hp.enc_max_positions, hp.enc_rope_theta) : p;
        };
        ggml_tensor* att = attend_heads(ctx, heads(l.q_w, l.q_b, true), heads(l.k_w, nullptr, true),
                                        heads(l.v_w, l.v_b, false), mask, scale, flash);
        x = ggml_add(ctx, x, linear(ctx, att, l.out_w, l.out_b));
        ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_eps), l.norm_ffn);
        ggml_tensor* g = ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, l.gate, f)), ggml_mul_mat(ctx, l.up, f));
        x = ggml_add(ctx, x, linear(ctx, g, l.down, l.down_b));
        char name[48];
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        x = tap(x, name);
    }
    x = tap(ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_eps), w.final_norm), "enc.out");
    // Each column joins k neighbouring frames: with T = 10 and k = 4 there are 2 columns, and
    // frames 8 and 9 are left out. Stepping between clips by x->nb[2] skips such leftovers, so the
    // next clip still starts at its own frame 0.
    ggml_tensor* cols = ggml_cont(ctx, ggml_view_3d(ctx, x, d * k, tokens, B, size_t(d * k) * x->nb[0], x->nb[2], 0));
    return ggml_mul_mat(ctx, w.proj2, gelu_erf(ctx, ggml_mul_mat(ctx, w.proj1, cols)));
}

}  // namespace

EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t F, bool flash) {
    EncoderGraph r;
    if (F <= 4) {
        log(TALEVERK_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", F);
        return r;
    }
    // The test on k avoids a division by zero, and a clip too short for one whole group of k
    // frames is refused below.
    const int32_t T = encoder_frames(F), k = hp.downsample, tokens = k > 0 ? T / k : 0;
    if (tokens < 1) {
        log(TALEVERK_LOG_ERROR, "voxtral_realtime encoder: T_enc=%d too small", T);
        return r;
    }
    r.mel_in = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, F), "enc.mel.in");
    r.positions = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "enc.positions");
    r.mask = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "enc.attn_mask");
    for (ggml_tensor* t : {r.mel_in, r.positions, r.mask}) ggml_set_input(t);
    ggml_tensor* out = encoder_network(ctx, w, hp, r.mel_in, r.positions, r.mask, flash, &r.taps);
    r.out = name_tensor(ggml_reshape_2d(ctx, out, hp.hidden, tokens), "proj.out");
    // Marked as output so that the allocator does not give its memory to another tensor before the
    // caller reads it.
    ggml_set_output(r.out);
    r.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (r.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, "voxtral_realtime encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    ggml_build_forward_expand(r.graph, r.out);
    for (ggml_tensor* t : r.taps) ggml_build_forward_expand(r.graph, t);
    r.t_enc = T;
    r.n_tokens = tokens;
    return r;
}

// All B clips must have the same F, because one position vector and one mask serve the whole
// batch. No taps are collected here, and the output keeps its third dimension: clip b is the slice
// [hidden, tokens] at index b.
EncoderGraph build_encoder_batched(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t F, int32_t B,
                                   bool flash) {
    EncoderGraph r;
    if (ctx == nullptr || F <= 4 || B <= 0) {
        log(TALEVERK_LOG_ERROR, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)", F, B);
        return r;
    }
    const int32_t T = encoder_frames(F), k = hp.downsample, tokens = k > 0 ? T / k : 0;
    if (tokens < 1) {
        log(TALEVERK_LOG_ERROR, "voxtral_realtime encoder(batched): T_enc=%d too small", T);
        return r;
    }
    r.mel_in = name_tensor(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.num_mel_bins, F, B), "enc.mel.in.batched");
    r.positions = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "enc.positions.batched");
    r.mask = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "enc.attn_mask.batched");
    for (ggml_tensor* t : {r.mel_in, r.positions, r.mask}) ggml_set_input(t);
    r.out = name_tensor(encoder_network(ctx, w, hp, r.mel_in, r.positions, r.mask, flash, nullptr), "proj.out.batched");
    ggml_set_output(r.out);
    r.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (r.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    ggml_build_forward_expand(r.graph, r.out);
    r.t_enc = T;
    r.n_tokens = tokens;
    return r;
}

}  // namespace tvk::voxtral_realtime
