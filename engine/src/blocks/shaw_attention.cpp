#include "blocks/shaw_attention.h"

#include <cmath>

#include "blocks/block_log.h"
#include "blocks/common.h"

namespace granite_conformer {

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* dist_index,
                             ggml_tensor* block_mask, const ShawWeights& w, int n_heads, int d_head, float norm_eps,
                             int block_size, int n_blocks, int T_enc, ggml_tensor* dist_list) {
    const int64_t c = block_size, g = n_blocks, H = n_heads, dh = d_head, B = x->ne[2];
    const int64_t T_pad = g * c, hd = H * dh;
    ggml_tensor* h = ggml_norm(ctx, x, norm_eps);
    h = ggml_mul(ctx, h, w.norm_w);
    if (w.norm_b) h = ggml_add(ctx, h, w.norm_b);
    if (T_enc < T_pad) {
        if (!zero_pad) {
            tvk::blocks::log(tvk::blocks::kLogError, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
            return nullptr;
        }
        h = ggml_concat(ctx, h, zero_pad, 1);
    }

    // [hd, T_pad, B] -> [d_h, c, H, g*B]
    auto blocks = [&](ggml_tensor* t) {
        t = ggml_reshape_4d(ctx, ggml_cont(ctx, t), dh, H, c, g * B);
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
    };
    ggml_tensor* kv = tvk::mul_mat_f32acc(ctx, w.kv_w, h);  // [2 hd, T_pad, B]
    ggml_tensor* q = blocks(tvk::mul_mat_f32acc(ctx, w.q_w, h));
    ggml_tensor* k = blocks(ggml_view_3d(ctx, kv, hd, T_pad, B, kv->nb[1], kv->nb[2], 0));
    ggml_tensor* v = blocks(ggml_view_3d(ctx, kv, hd, T_pad, B, kv->nb[1], kv->nb[2], hd * ggml_element_size(kv)));

    ggml_tensor* content = ggml_mul_mat(ctx, k, q);  // [c_k, c_q, H, gB]
    ggml_tensor* position;
    if (dist_list) {
        ggml_tensor* e = ggml_get_rows(ctx, w.rel_emb, dist_list);  // [d_h, 2c - 1]
        ggml_tensor* p = ggml_cont(ctx, ggml_pad_ext(ctx, ggml_mul_mat(ctx, e, q), 1, 0, 0, 0, 0, 0, 0, 0));
        // [2c, c_q, H, gB]: one zero column in front; read as rows of c, drop
        // the first, read back as rows of 2c - 1 and keep c columns.
        const size_t es = ggml_element_size(p);
        position = ggml_view_4d(ctx, p, c, c, H, g * B, (2 * c - 1) * es, p->nb[2], p->nb[3], c * es);
    } else {
        ggml_tensor* e = ggml_get_rows(ctx, w.rel_emb, ggml_reshape_1d(ctx, dist_index, c * c));  // [d_h, c*c]
        e = ggml_reshape_4d(ctx, e, dh, c, c, 1);                                                    // [d_h, c_k, c_q]
        ggml_tensor* qq = ggml_reshape_4d(ctx, q, dh, 1, c, H * g * B);
        position = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, e, qq), c, c, H, g * B);
    }
    ggml_tensor* scores = ggml_add(ctx, content, position);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, block_mask, 1.0f / std::sqrt(float(dh)), 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [c, d_h, H, gB]
    ggml_tensor* att = ggml_mul_mat(ctx, vt, probs);                      // [d_h, c_q, H, gB]
    att = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, att, 0, 2, 1, 3)), hd, T_pad, B);
    if (T_enc < T_pad) att = ggml_cont(ctx, ggml_view_3d(ctx, att, hd, T_enc, B, att->nb[1], att->nb[2], 0));
    return tvk::linear(ctx, att, w.out_w, w.out_b);
}

}  // namespace granite_conformer
