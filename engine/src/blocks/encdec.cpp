/*
 * Builds the ggml graph nodes for multi-head attention and for the cache that feeds it. Keys and
 * values reach attend already split into heads, while attend splits the queries itself. write_rows
 * and scatter_rows store rows in the layout that cache_view reads back, so the offset arithmetic
 * of the three has to change together. The functions add nodes; the numbers are computed when the
 * graph runs.
 */
#include "encdec.h"

#include <cmath>

#include "helped_product.h"
#include "long_attention.h"

namespace tvk::encdec {

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, int32_t d,
                    int32_t h, bool flash, bool helped) {
    const int64_t hd = d / h;
    const int64_t n_q = q->ne[1], B = q->ne[2];
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor* qp = ggml_permute(ctx, ggml_reshape_4d(ctx, q, hd, h, n_q, B), 0, 2, 1, 3);  // [hd, n_q, H, B]
    // A null result means long_attention did not take the case, and the paths below build it
    // instead.
    ggml_tensor* out = mask == nullptr && !helped ? long_attention(ctx, qp, k, v, scale) : nullptr;  // an encoder's
    if (out != nullptr) return ggml_reshape_2d(ctx, out, d, n_q * B);
    if (flash && helped) {
        out = helped_flash_attn_ext(ctx, qp, k, v, mask, scale);
    } else if (flash) {
        out = ggml_flash_attn_ext(ctx, qp, k, v, mask, scale, 0.0f, 0.0f);  // [hd, H, n_q, B]
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    } else {
        ggml_tensor* kq = ggml_mul_mat(ctx, k, qp);  // [n_kv, n_q, H, B]
        kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
        // ggml_mul_mat sums over the first dimension, so n_kv has to be moved there, matching kq.
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [n_kv, hd, H, B]
        out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, kq), 0, 2, 1, 3));
    }
    return ggml_reshape_2d(ctx, out, d, n_q * B);
}

ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, int32_t d, int32_t h) {
    return ggml_permute(ctx, ggml_reshape_3d(ctx, x, d / h, h, x->ne[1]), 0, 2, 1, 3);
}

ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* cache, int32_t d, int32_t h, int64_t n, int64_t stride,
                        int64_t seqs, int32_t layer) {
    const size_t es = ggml_element_size(cache);
    const int64_t hd = d / h;
    // A cache row holds the heads side by side: with d = 8 and h = 2, head 1 starts 4 elements
    // into each row, and the next row is 8 elements on.
    return ggml_view_4d(ctx, cache, hd, n, h, seqs, es * d, es * hd, es * d * stride,
                        es * d * stride * seqs * static_cast<size_t>(layer));
}

void write_rows(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cache, ggml_tensor* src, int64_t stride,
                int32_t layer, int64_t at) {
    const size_t es = ggml_element_size(cache);
    const int64_t d = src->ne[0], n = src->ne[1];
    // With stride 10, layer 2 and at 3 the copy starts at row 23.
    ggml_tensor* dst = ggml_view_1d(ctx, cache, d * n, es * d * (static_cast<int64_t>(layer) * stride + at));
    // No later node takes the copy as input, so it enters the graph by being expanded here.
    ggml_build_forward_expand(gf, ggml_cpy(ctx, src, dst));
}

void scatter_rows(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cache, ggml_tensor* src, ggml_tensor* idx,
                  int64_t n_ctx, int64_t seqs, int32_t layer) {
    const size_t es = ggml_element_size(cache);
    const int64_t d = src->ne[0];
    ggml_tensor* region = ggml_view_3d(ctx, cache, d, n_ctx, seqs, es * d, es * d * n_ctx,
                                       es * d * n_ctx * seqs * static_cast<size_t>(layer));
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, region, ggml_reshape_3d(ctx, src, d, 1, seqs), idx));
}

}  // namespace tvk::encdec
