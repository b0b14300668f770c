/*
 * Builds the graph nodes of encoder blocks that add a convolutional memory branch to
 * self-attention. Both block builders normalise, run attention, then normalise and run the
 * feed-forward part; they differ only in whether the input is added back after attention. Nothing
 * is computed here, only graph nodes are created.
 */
#include "blocks/sanm.h"

#include <cmath>

#include "blocks/common.h"

namespace tvk::sanm {
namespace {

// The view keeps the strides of qkv, so it is not contiguous and needs ggml_cont before a reshape.
// With n = 512, part 2 starts 1024 elements into each row.
ggml_tensor* slice(ggml_context* ctx, ggml_tensor* qkv, int64_t n, int i) {
    return ggml_view_3d(ctx, qkv, n, qkv->ne[1], qkv->ne[2], qkv->nb[1], qkv->nb[2], i * n * ggml_element_size(qkv));
}

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Options& o) {
    // n must be a multiple of H for the reshapes below: 512 / 4 gives dk = 128.
    const int64_t n = o.n_feat, T = x->ne[1], B = x->ne[2];
    const int64_t H = o.n_heads, dk = n / H;
    ggml_tensor* qkv = linear(ctx, x, w.qkv_w, w.qkv_b);  // [3n, T, B]
    ggml_tensor* q = slice(ctx, qkv, n, 0);
    ggml_tensor* k = slice(ctx, qkv, n, 1);
    ggml_tensor* v = ggml_cont(ctx, slice(ctx, qkv, n, 2));

    // Memory block: depthwise convolution over time, plus V.
    ggml_tensor* m = o.fsmn_mask ? ggml_mul(ctx, v, o.fsmn_mask) : v;
    // Time must be innermost for the convolution to run along it.
    m = ggml_cont(ctx, ggml_transpose(ctx, m));  // [T, n, B]
    // Keeps the length T for an odd kernel: 11 gives pad 5, and T + 10 - 10 = T. The sum with v
    // relies on that.
    const int pad = (o.fsmn_kernel - 1) / 2;
    m = conv_1d_depthwise(ctx, w.fsmn_w, m, 1, pad, 1);
    m = ggml_add(ctx, ggml_cont(ctx, ggml_transpose(ctx, m)), v);

    const float scale = 1.0f / std::sqrt(float(dk));
    ggml_tensor* qh = ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, q), dk, H, T, B), 0, 2, 1, 3);
    ggml_tensor* kh = ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, k), dk, H, T, B), 0, 2, 1, 3);
    ggml_tensor* vh = ggml_reshape_4d(ctx, v, dk, H, T, B);
    ggml_tensor* att;
    // A mask forces the explicit path even when flash attention is requested.
    if (o.flash_attn && !o.att_mask) {
        att = ggml_flash_attn_ext(ctx, qh, kh, ggml_permute(ctx, vh, 0, 2, 1, 3), nullptr, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(att, GGML_PREC_F32);  // [dk, H, T, B]
    } else {
        ggml_tensor* scores = ggml_mul_mat(ctx, kh, qh);  // [T_k, T_q, H, B]
        // The scores are scaled before the mask is added, so the mask itself stays unscaled.
        scores = ggml_soft_max_ext(ctx, scores, o.att_mask, scale, 0.0f);
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 2, 0, 3));  // [T, dk, H, B]
        att = ggml_permute(ctx, ggml_mul_mat(ctx, vt, scores), 0, 2, 1, 3);  // [dk, H, T, B]
    }
    att = ggml_reshape_3d(ctx, ggml_cont(ctx, att), n, T, B);
    // The memory branch joins after the output projection and bypasses it.
    return ggml_add(ctx, linear(ctx, att, w.out_w, w.out_b), m);
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w) {
    return linear(ctx, ggml_relu(ctx, linear(ctx, x, w.ff1_w, w.ff1_b)), w.ff2_w, w.ff2_b);
}

}  // namespace

ggml_tensor* build_block(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Options& o) {
    x = ggml_add(ctx, x, attention(ctx, layer_norm_eps12(ctx, x, w.norm1_w, w.norm1_b), w, o));
    return ggml_add(ctx, x, feed_forward(ctx, layer_norm_eps12(ctx, x, w.norm2_w, w.norm2_b), w));
}

ggml_tensor* build_first_block(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Options& o) {
    ggml_tensor* y = attention(ctx, layer_norm_eps12(ctx, x, w.norm1_w, w.norm1_b), w, o);
    // The residual starts from y, which already has the n_feat width that x may lack.
    return ggml_add(ctx, y, feed_forward(ctx, layer_norm_eps12(ctx, y, w.norm2_w, w.norm2_b), w));
}

}  // namespace tvk::sanm
