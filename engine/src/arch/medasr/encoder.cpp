// The MedASR encoder graph: dense and convolutional subsampling, conformer
// blocks with rotary attention, the output norm and the CTC projection.
#include <cmath>

#include "blocks/common.h"
#include "blocks/conformer.h"
#include "debug.h"
#include "log.h"
#include "medasr.h"

namespace tvk::medasr {
namespace {

// Marks a tensor that the caller fills after allocation. The name is copied into the tensor, so a
// reused buffer can be passed.
ggml_tensor* input(ggml_context* ctx, ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Layer norm with a learned scale and no bias.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
}

// A weight of exactly 1 adds no node to the graph.
ggml_tensor* scaled(ggml_context* ctx, ggml_tensor* x, float w) { return w == 1.0f ? x : ggml_scale(ctx, x, w); }

// w0 * a + w1 * b.
ggml_tensor* weighted(ggml_context* ctx, ggml_tensor* a, float w0, ggml_tensor* b, float w1) {
    return ggml_add(ctx, scaled(ctx, a, w0), scaled(ctx, b, w1));
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* up, ggml_tensor* down) {
    return mul_mat_f32acc(ctx, down, ggml_silu(ctx, mul_mat_f32acc(ctx, up, x)));
}

// There is no padding, so each call shortens the sequence. The bias becomes [1, channels] to
// broadcast over time, which is innermost here.
ggml_tensor* conv_bias_relu(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, int stride) {
    ggml_tensor* y = conv_1d(ctx, kernel, x, stride, 0, 1);
    return ggml_relu(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0])));
}

struct AttnArgs {
    int heads;
    ggml_tensor* positions;
    const MedAsrHParams* hp;
    ggml_tensor* mask;  // [T, T, 1, B] additive, or null
    bool flash;
};

// Self-attention over a [D, T, B]. The flash and the explicit path both end in [hd, H, T, B], so
// the merge of heads and the output projection are shared. D must be a multiple of the head count.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* a, const MedAsrBlock& w, const AttnArgs& o) {
    const int64_t D = a->ne[0], T = a->ne[1], B = a->ne[2], H = o.heads, hd = D / H;
    // Time has to be the third dimension for ggml_rope_ext, so the swap with the heads comes after
    // the rotation. All batch items share the same positions.
    auto rotate = [&](ggml_tensor* t) {
        return ggml_rope_ext(ctx, ggml_reshape_4d(ctx, t, hd, H, T, B), o.positions, nullptr, static_cast<int>(hd),
                             GGML_ROPE_TYPE_NEOX, o.hp->max_pos_emb, o.hp->rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    };
    ggml_tensor* q = ggml_permute(ctx, rotate(mul_mat_f32acc(ctx, w.q, a)), 0, 2, 1, 3);  // [hd, T, H, B]
    ggml_tensor* k = ggml_permute(ctx, rotate(mul_mat_f32acc(ctx, w.k, a)), 0, 2, 1, 3);
    ggml_tensor* v = ggml_reshape_4d(ctx, mul_mat_f32acc(ctx, w.v, a), hd, H, T, B);
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor* att;
    // Flash attention is used only without a mask, so a padded batch takes the explicit path even
    // when flash is on.
    if (o.flash && o.mask == nullptr) {
        att = ggml_flash_attn_ext(ctx, q, k, ggml_permute(ctx, v, 0, 2, 1, 3), nullptr, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(att, GGML_PREC_F32);  // [hd, H, T, B]
    } else {
        ggml_tensor* scores = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), o.mask, scale, 0.0f);  // [Tk, Tq, H, B]
        // ggml_mul_mat sums over the innermost dimension and rejects a transposed first operand,
        // hence time goes innermost and the data is copied.
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [T, hd, H, B]
        att = ggml_permute(ctx, ggml_mul_mat(ctx, vt, scores), 0, 2, 1, 3);  // [hd, H, T, B]
    }
    // The permuted result is not contiguous, and the reshape that joins the heads needs it to be.
    att = ggml_reshape_3d(ctx, ggml_cont(ctx, att), D, T, B);
    return mul_mat_f32acc(ctx, w.o, att);
}

}  // namespace

// Builds the graph for B inputs of T mel frames and leaves all inputs unfilled: mel, positions, a
// scale and a shift per block, and the two masks if they exist. On failure the returned graph is
// null. A batch size below 1 counts as 1.
MedAsrEncoderGraph build_encoder(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHParams& hp, int32_t T,
                                 const char* backend_name, int32_t B, bool padded, bool flash) {
    MedAsrEncoderGraph g;
    if (ctx == nullptr || T <= 0) {
        log(TALEVERK_LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx), T);
        return g;
    }
    B = std::max(B, 1);
    // Must match the length that the two convolutions below really produce, since the positions
    // and both masks are sized with it.
    const int32_t Tp = encoder_frames(hp, T);
    if (Tp < 1) {
        log(TALEVERK_LOG_ERROR, "medasr encoder: %d mel frames leave no encoder frame", T);
        return g;
    }
    const int64_t h = hp.hidden;
    const float eps = hp.layer_norm_eps;
    g.mel = tap_tensor(input(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_mels, T, 1, B), "mel.in"), "mel.in");
    ggml_tensor* x = ggml_reshape_3d(ctx, g.mel, hp.num_mels, T, B);

    x = ggml_relu(ctx, linear(ctx, x, w.dense0_w, w.dense0_b));     // [h, T, B]
    x = ggml_cont(ctx, ggml_transpose(ctx, x));                     // [T, h, B]
    // With a kernel of 5 and a stride of 2, for example, 100 frames become (100 - 5) / 2 + 1 = 48
    // here and 22 after the second convolution.
    x = conv_bias_relu(ctx, w.conv0_w, w.conv0_b, x, hp.sub_stride);  // [T1, h, B]
    x = conv_bias_relu(ctx, w.conv1_w, w.conv1_b, x, hp.sub_stride);  // [T', c, B]
    x = ggml_cont(ctx, ggml_transpose(ctx, x));                     // [c, T', B]
    ggml_tensor* d1 = w.dense1_w;
    // F32 and F16 weights are used as stored; other types are expanded to F32 inside the graph.
    if (d1->type != GGML_TYPE_F32 && d1->type != GGML_TYPE_F16) d1 = ggml_cast(ctx, d1, GGML_TYPE_F32);
    x = tap_tensor(linear(ctx, x, d1, w.dense1_b), "enc.subsampling.out");

    g.positions = input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, Tp), "enc.positions");
    ggml_tensor* attn_mask = nullptr;
    // A single input or an unpadded batch has no masks. g.attn_mask and g.conv_mask then stay
    // null, and the caller must not write to them.
    if (padded && B > 1) {
        g.attn_mask = input(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Tp, 1, 1, B), "enc.attn_pad_mask");
        g.conv_mask = input(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, Tp, B), "enc.conv_pad_mask");
        // The input has one value per key frame, repeated here for every query row. The new tensor
        // only supplies the target shape. The head dimension stays 1 and is broadcast by the
        // softmax.
        attn_mask = ggml_repeat(ctx, g.attn_mask, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Tp, Tp, 1, B));
    }
    apply_flash_attn_env(flash, flash);
    const AttnArgs attn{hp.n_heads, g.positions, &hp, attn_mask, flash};
    conformer::BlockOptions conv;
    conv.d_model = hp.hidden;
    conv.conv_kernel = hp.conv_kernel;
    // The two pads add up to conv_kernel - 1, which keeps the frame count unchanged, as the
    // residual sum requires. A kernel of 31 gets 15 + 15, a kernel of 32 gets 15 + 16.
    conv.conv_left_pad = (hp.conv_kernel - 1) / 2;
    conv.conv_right_pad = hp.conv_kernel - 1 - conv.conv_left_pad;
    conv.conv_pad_mask = g.conv_mask;
    conv.conv.pw_matmul = use_direct_pw_conv(backend_name);
    conv.conv.dw_direct = true;

    // The first weight of each pair scales the residual and the second the branch. Both
    // feed-forward steps share one pair, while attention uses a plain sum.
    const float f0 = hp.ff_residual_w0, f1 = hp.ff_residual_w1, c0 = hp.conv_residual_w0, c1 = hp.conv_residual_w1;
    for (size_t b = 0; b < w.blocks.size(); ++b) {
        const MedAsrBlock& B_ = w.blocks[b];
        char name[64];
        // Only the first block's stages are tapped; for later blocks the tensor passes through as
        // it is.
        auto tap0 = [&](ggml_tensor* t, const char* stage) {
            if (b != 0) return t;
            std::snprintf(name, sizeof name, "enc.block.0.%s", stage);
            return tap_tensor(t, name);
        };
        std::snprintf(name, sizeof name, "enc.block.%zu.conv_bn.scale", b);
        // The scale and shift of the convolution's normalisation are graph inputs, not bound
        // weights. They are pushed in block order, so entry b belongs to block b, and the caller
        // has to fill every one of them before computing.
        g.bn_scale.push_back(input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, h), name));
        std::snprintf(name, sizeof name, "enc.block.%zu.conv_bn.bias", b);
        g.bn_shift.push_back(input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, h), name));

        x = tap0(weighted(ctx, x, f0, feed_forward(ctx, norm(ctx, x, B_.norm_ff1, eps), B_.ff1_up, B_.ff1_down), f1),
                 "post_ff1");
        x = tap0(ggml_add(ctx, x, attention(ctx, norm(ctx, x, B_.norm_attn, eps), B_, attn)), "post_attn");
        conformer::BlockWeights cw;
        cw.pw1_w = B_.pw1;
        cw.dw_w = B_.dw;
        cw.pw2_w = B_.pw2;
        cw.bn_scale = g.bn_scale.back();
        cw.bn_shift = g.bn_shift.back();
        x = tap0(weighted(ctx, x, c0, conformer::build_conv_module(ctx, norm(ctx, x, B_.norm_conv, eps), cw, conv), c1),
                 "post_conv");
        x = tap0(weighted(ctx, x, f0, feed_forward(ctx, norm(ctx, x, B_.norm_ff2, eps), B_.ff2_up, B_.ff2_down), f1),
                 "post_ff2");
        std::snprintf(name, sizeof name, "enc.block.%zu.out", b);
        // Each block ends with its own norm, and the result is both tapped and fed to the next
        // block.
        x = tap_tensor(norm(ctx, x, B_.norm_post, eps), name);
    }
    x = tap_tensor(norm(ctx, x, w.out_norm, eps), "enc.out_norm.out");
    // The projection is viewed as a plain matrix, so ctc_w must hold exactly h * ctc_vocab_size
    // elements whatever its stored shape.
    ggml_tensor* proj = ggml_reshape_2d(ctx, w.ctc_w, h, hp.ctc_vocab_size);
    g.logits = tap_tensor(ggml_add(ctx, mul_mat_f32acc(ctx, proj, x), w.ctc_b), "enc.ctc_logits.raw");
    ggml_set_output(g.logits);
    // The same scores in two layouts: logits has the vocabulary innermost, logits_t has time
    // innermost. Both are marked as outputs so that their memory is still valid after the run.
    g.logits_t = tap_tensor(ggml_cont(ctx, ggml_transpose(ctx, g.logits)), "enc.ctc_logits");
    ggml_set_output(g.logits_t);
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, "medasr encoder: ggml_new_graph_custom failed");
        // Returns an empty struct instead of g, so the caller does not get tensors that belong to
        // no graph.
        return MedAsrEncoderGraph{};
    }
    ggml_build_forward_expand(g.graph, g.logits);
    ggml_build_forward_expand(g.graph, g.logits_t);
    return g;
}

}  // namespace tvk::medasr
