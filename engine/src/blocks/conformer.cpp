#include "blocks/conformer.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "blocks/block_log.h"
#include "blocks/common.h"

namespace tvk::conformer {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Geometry errors of the graph builders go to the standard error stream.
template <class... A>
void geometry_error(const char* fmt, A... a) {
    if constexpr (sizeof...(a) == 0) std::fputs(fmt, stderr);
    else std::fprintf(stderr, fmt, a...);
    std::fputc('\n', stderr);
}

ggml_tensor* as_2d_weight(ggml_context* ctx, ggml_tensor* w) {
    return ggml_n_dims(w) <= 2 ? w : ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1], w->ne[2]);
}

// [d, T, B] -> [d, T', B] through a pointwise convolution: a plain matrix
// product, or a kernel-1 unfold and product over the time-innermost layout.
ggml_tensor* pointwise(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool matmul, bool helped) {
    if (matmul) return weight_linear(ctx, x, as_2d_weight(ctx, w), b, helped);
    ggml_tensor* w2 = as_2d_weight(ctx, w);
    ggml_tensor* k = ggml_reshape_3d(ctx, w2, 1, w2->ne[0], w2->ne[1]);
    ggml_tensor* xt = ggml_cont(ctx, ggml_transpose(ctx, x));  // [T, d, B]
    ggml_tensor* y = ggml_cont(ctx, ggml_transpose(ctx, conv_1d(ctx, k, xt, 1, 0, 1)));
    return b ? ggml_add(ctx, y, b) : y;
}

// Last n frames of [d, T, B].
ggml_tensor* last_frames(ggml_context* ctx, ggml_tensor* x, int64_t n) {
    return ggml_view_3d(ctx, x, x->ne[0], n, x->ne[2], x->nb[1], x->nb[2], (x->ne[1] - n) * x->nb[1]);
}

void write_cache(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* src, ggml_tensor* dst) {
    ggml_build_forward_expand(graph, ggml_cpy(ctx, ggml_cont(ctx, last_frames(ctx, src, dst->ne[1])), dst));
}

// n columns of -inf shaped like the first columns of x [P, ...].
ggml_tensor* neg_inf_columns(ggml_context* ctx, ggml_tensor* x, int64_t n) {
    ggml_tensor* col = ggml_cont(ctx, ggml_view_4d(ctx, x, 1, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2],
                                                   x->nb[3], 0));
    return ggml_fill(ctx, ggml_pad_ext(ctx, col, 0, int(n - 1), 0, 0, 0, 0, 0, 0), kNegInf);
}

// Columns [from, from + n) of x [P, ...].
ggml_tensor* columns(ggml_context* ctx, ggml_tensor* x, int64_t from, int64_t n) {
    return ggml_view_4d(ctx, x, n, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                        from * ggml_element_size(x));
}

// t itself when its elements are already in order, else a contiguous copy.
ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t) {
    return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t);
}

// A contiguous copy of t in `type`, in one pass.
ggml_tensor* contiguous_as(ggml_context* ctx, ggml_tensor* t, ggml_type type) {
    return t->type == type ? contiguous(ctx, t) : ggml_cast(ctx, t, type);
}

// Row i of the result is row i of bd from column rows - 1 - i, len columns.
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* bd, int64_t len) {
    bd = contiguous(ctx, bd);
    const size_t es = ggml_element_size(bd);
    const int64_t rows = bd->ne[1];
    return ggml_view_4d(ctx, bd, len, rows, bd->ne[2], bd->ne[3], bd->nb[1] - es, bd->nb[2], bd->nb[3],
                        (rows - 1) * es);
}

ggml_type flash_kv_type(int kv_type, const BlockWeights& w) {
    switch (kv_type) {
    case 0: return GGML_TYPE_F32;
    case 1: return GGML_TYPE_F16;
    case 43: return w.k_w && w.k_w->type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    default: return GGML_TYPE_F32;
    }
}

ggml_tensor* to_type(ggml_context* ctx, ggml_tensor* t, ggml_type type) {
    return t->type == type ? t : ggml_cast(ctx, t, type);
}

// The projected position term, [d_k, P, H, 1].
ggml_tensor* position_term(ggml_context* ctx, ggml_tensor* pos_emb, const BlockWeights& w, const BlockOptions& o,
                           int64_t dk, int64_t H) {
    if (o.pos_term) return o.pos_term;
    ggml_tensor* p = weight_product(ctx, w.pos_w, pos_emb, o.helped_products);  // [d, P]
    return ggml_permute(ctx, ggml_reshape_4d(ctx, p, dk, H, p->ne[1], 1), 0, 2, 1, 3);
}

int64_t pos_rows(ggml_tensor* pos_emb, const BlockOptions& o) {
    return o.pos_term ? o.pos_term->ne[1] : pos_emb->ne[1];
}

// The half-precision position mask of the fused attention over every head
// in one product: s * shift(P . (Q + v)) -> [T_kv, T_q, H, B]. Scaling
// before the shift scales the same elements.
ggml_tensor* position_mask(ggml_context* ctx, ggml_tensor* p, ggml_tensor* qv, int64_t Tkv, float s) {
    // The position term is small beside the scores: in order, the product takes ggml's tiled form.
    ggml_tensor* bd = ggml_scale_inplace(ctx, ggml_mul_mat(ctx, contiguous(ctx, p), qv), s);  // [P, T_q, H, B]
    return ggml_cast(ctx, rel_shift(ctx, bd, Tkv), GGML_TYPE_F16);
}

ggml_tensor* windowed_mhsa(ggml_context* ctx, ggml_tensor* kv, ggml_tensor* pos_emb, const BlockWeights& w,
                           const BlockOptions& o, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t dk,
                           int64_t H, float s) {
    const int64_t d = kv->ne[0], T = kv->ne[1], B = kv->ne[2];
    const int64_t C = o.att_context_right + 1;
    const int64_t L = C > 0 ? o.att_context_left / C : 0;
    const int64_t W = (L + 1) * C, N = C > 0 ? (T + C - 1) / C : 0;
    const int64_t P = pos_rows(pos_emb, o);
    const ggml_tensor* m = o.chunk_mask;
    if (B != 1 || o.att_context_right < 0 || W <= 0 || N <= 0 || P != (C - 1) + W || !m || m->ne[0] != W ||
        m->ne[1] != C || m->ne[2] != 1 || m->ne[3] != N) {
        geometry_error("conformer rel_pos_mhsa: invalid windowed chunk geometry (T=%lld C=%lld W=%lld N=%lld pos=%lld)",
                       (long long)T, (long long)C, (long long)W, (long long)N, (long long)P);
        return nullptr;
    }
    const int64_t Tp = N * C;
    // Queries regrouped as [d_k, C, H, N].
    auto chunks = [&](ggml_tensor* bias) {
        ggml_tensor* x = ggml_add(ctx, ggml_reshape_4d(ctx, q, dk, H, T, 1), bias);
        x = ggml_pad_ext(ctx, x, 0, 0, 0, 0, 0, int(Tp - T), 0, 0);
        return ggml_permute(ctx, ggml_reshape_4d(ctx, x, dk, H, C, N), 0, 2, 1, 3);
    };
    ggml_tensor* qu = chunks(w.pos_bias_u);
    ggml_tensor* qv = chunks(w.pos_bias_v);

    // Keys and values unfolded into windows of W frames, stride C, from frame (n - L) * C.
    const ggml_type win_type = o.flash_attn ? flash_kv_type(o.kv_type, w) : GGML_TYPE_F32;
    ggml_tensor* shape = ggml_new_tensor_3d(ctx, win_type, W, d, 1);
    auto windows = [&](ggml_tensor* x) {
        ggml_tensor* xt = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, d, T)));  // [T, d]
        xt = ggml_pad_ext(ctx, xt, 0, int(Tp - T), 0, 0, 0, 0, 0, 0);
        ggml_tensor* cols = ggml_im2col(ctx, shape, ggml_reshape_3d(ctx, xt, Tp, d, 1), int(C), 0, int(L * C), 0, 1,
                                        0, false, win_type);  // [d*W, n_windows]
        return cols;
    };
    ggml_tensor* kc = windows(k);
    ggml_tensor* vc = windows(v);
    if (kc->ne[1] < N) {
        geometry_error("conformer rel_pos_mhsa: im2col produced too few chunk windows");
        return nullptr;
    }
    // [W, d_k, H, N]: the first N windows.
    auto first_n = [&](ggml_tensor* c) {
        ggml_tensor* v4 = ggml_view_2d(ctx, c, c->ne[0], N, c->nb[1], 0);
        return ggml_reshape_4d(ctx, ggml_cont(ctx, v4), W, dk, H, N);
    };
    ggml_tensor* kw = ggml_permute(ctx, first_n(kc), 1, 0, 2, 3);  // [d_k, W, H, N]
    ggml_tensor* vt = first_n(vc);                                   // [W, d_k, H, N]

    ggml_tensor* p = position_term(ctx, pos_emb, w, o, dk, H);
    ggml_tensor* bd = rel_shift(ctx, ggml_mul_mat(ctx, p, qv), W);  // [W, C, H, N]
    ggml_tensor* att;
    if (o.flash_attn) {
        ggml_tensor* mask = ggml_cast(ctx, ggml_scale(ctx, ggml_add(ctx, bd, o.chunk_mask), s), GGML_TYPE_F16);
        ggml_tensor* vw = ggml_cont(ctx, ggml_permute(ctx, vt, 1, 0, 2, 3));  // [d_k, W, H, N]
        att = ggml_flash_attn_ext(ctx, ggml_cont(ctx, qu), ggml_cont(ctx, kw), vw, mask, s, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(att, GGML_PREC_F32);  // [d_k, H, C, N]
    } else {
        ggml_tensor* ac = ggml_mul_mat(ctx, ggml_cont(ctx, kw), qu);  // [W, C, H, N]
        ggml_tensor* probs = ggml_soft_max_ext(ctx, ggml_add(ctx, ggml_add(ctx, ac, bd), o.chunk_mask), nullptr, s, 0.0f);
        att = ggml_permute(ctx, ggml_mul_mat(ctx, to_type(ctx, vt, GGML_TYPE_F32), probs), 0, 2, 1, 3);
    }
    att = ggml_reshape_2d(ctx, contiguous(ctx, att), d, Tp);
    att = ggml_view_2d(ctx, att, d, T, att->nb[1], 0);
    return ggml_reshape_3d(ctx, weight_linear(ctx, contiguous(ctx, att), w.o_w, w.o_b, o.helped_products), d, T, 1);
}

// The depthwise convolution over time of h [d, T, B] (contiguous, T > 1)
// with the kernel [K, 1, d], read by the direct kernel with the channels
// innermost: no transposes, the result [d, T', B] in h's own layout.
ggml_tensor* depthwise_channels_inner(ggml_context* ctx, ggml_tensor* dw_w, ggml_tensor* h, int K, int pad) {
    const int64_t d = h->ne[0], T = h->ne[1], B = h->ne[2];
    ggml_tensor* k = contiguous_as(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, dw_w, K, d)), GGML_TYPE_F32);  // [d, K]
    k = ggml_permute(ctx, ggml_reshape_4d(ctx, k, d, 1, K, 1), 3, 2, 0, 1);                 // [K, 1, 1, d]
    ggml_tensor* x = ggml_permute(ctx, ggml_reshape_4d(ctx, h, d, T, 1, B), 2, 0, 1, 3);  // [T, 1, d, B]
    ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, k, x, 1, 1, pad, 0, 1, 1);             // [T', 1, d, B]
    return ggml_view_3d(ctx, y, d, y->ne[0], B, y->nb[0], y->nb[3], 0);
}

}  // namespace

ConvOptions device_conv_options(const char* device_name) {
    const bool metal = device_name && (std::strstr(device_name, "Metal") || std::strstr(device_name, "metal"));
    ConvOptions o;
    o.pw_matmul = use_direct_pw_conv(device_name);
    o.conv0_direct = true;
    o.conv0_products = o.subsample_channels_inner = device_name && std::strncmp(device_name, "CPU", 3) == 0;
    o.dw_direct = env_override("TALEVERK_CONV_DIRECT_DW", "TALEVERK_CONV_NO_DIRECT_DW", true);
    o.dw_channels_inner = device_name && std::strncmp(device_name, "CPU", 3) == 0;
    o.subsample_dw_direct = env_override("TALEVERK_CONV_DIRECT_DW", "TALEVERK_CONV_NO_DIRECT_DW", !metal);
    o.causal_subsample = o.extent_masks = o.subsample_pw_unfold_f32 = false;
    return o;
}

ggml_tensor* build_feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                ggml_tensor* up_w, ggml_tensor* up_b, ggml_tensor* down_w, ggml_tensor* down_b,
                                bool helped) {
    ggml_tensor* h = weight_linear(ctx, layer_norm(ctx, x, norm_w, norm_b), up_w, up_b, helped);
    h = weight_linear(ctx, ggml_silu(ctx, h), down_w, down_b, helped);
    return ggml_add(ctx, x, ggml_scale(ctx, h, 0.5f));
}

ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* kv_src, ggml_tensor* pos_emb, const BlockWeights& w,
                          const BlockOptions& o, ggml_tensor* q_src, ggml_tensor* k_pre, ggml_tensor* v_pre) {
    const int64_t d = o.d_model, H = o.n_heads, dk = d / H;
    const float s = 1.0f / std::sqrt(float(dk));
    ggml_tensor* qin = q_src ? q_src : kv_src;
    const bool helped = o.helped_products;
    ggml_tensor* q = weight_linear(ctx, qin, w.q_w, w.q_b, helped);
    ggml_tensor* k = k_pre ? k_pre : weight_linear(ctx, kv_src, w.k_w, w.k_b, helped);
    ggml_tensor* v = v_pre ? v_pre : weight_linear(ctx, kv_src, w.v_w, w.v_b, helped);
    const bool rect = q_src || k_pre || v_pre;
    const int64_t Tq = q->ne[1], Tkv = k->ne[1], B = q->ne[2];
    const int64_t P = pos_rows(pos_emb, o);

    if (o.windowed && !rect) return windowed_mhsa(ctx, kv_src, pos_emb, w, o, q, k, v, dk, H, s);
    if (o.windowed) {
        geometry_error("conformer rel_pos_mhsa: invalid windowed chunk geometry (T=%lld C=%lld W=%lld N=%lld pos=%lld)",
                       (long long)Tq, (long long)(o.att_context_right + 1), 0LL, 0LL, (long long)P);
        return nullptr;
    }
    const bool limited = !rect && !o.chunked && o.att_context_left >= 0 && o.att_context_right >= 0;
    if (rect) {
        if (P != Tq + Tkv - 1) {
            geometry_error("conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld",
                           (long long)P, (long long)(Tq + Tkv - 1));
            return nullptr;
        }
    } else {
        const int64_t want = limited ? int64_t(o.att_context_left) + o.att_context_right + 1 : 2 * Tq - 1;
        if (P != want) {
            geometry_error("conformer rel_pos_mhsa: pos_emb length %lld != %lld", (long long)P, (long long)want);
            return nullptr;
        }
    }

    ggml_tensor* q4 = ggml_reshape_4d(ctx, contiguous(ctx, q), dk, H, Tq, B);
    ggml_tensor* qu = ggml_permute(ctx, ggml_add(ctx, q4, w.pos_bias_u), 0, 2, 1, 3);  // [d_k, T_q, H, B]
    ggml_tensor* qv = ggml_permute(ctx, ggml_add(ctx, q4, w.pos_bias_v), 0, 2, 1, 3);
    ggml_tensor* kh = ggml_permute(ctx, ggml_reshape_4d(ctx, contiguous(ctx, k), dk, H, Tkv, B), 0, 2, 1, 3);
    ggml_tensor* vh = ggml_reshape_4d(ctx, contiguous(ctx, v), dk, H, Tkv, B);

    ggml_tensor* p = position_term(ctx, pos_emb, w, o, dk, H);
    ggml_tensor* bd = ggml_mul_mat(ctx, p, qv);  // [P, T_q, H, B]
    if (limited) {
        // Widen to 2T - 1 columns: -inf for distances outside the context.
        const int64_t T = Tq;
        const int64_t U = T - 1 - o.att_context_left, V = T - 1 - o.att_context_right;
        const int64_t from = U < 0 ? -U : 0, keep = P - from - (V < 0 ? -V : 0);
        ggml_tensor* mid = columns(ctx, bd, from, keep);
        if (U > 0) mid = ggml_concat(ctx, neg_inf_columns(ctx, bd, U), ggml_cont(ctx, mid), 0);
        if (V > 0) mid = ggml_concat(ctx, ggml_cont(ctx, mid), neg_inf_columns(ctx, bd, V), 0);
        bd = mid;
    }
    ggml_tensor* scores_pos = rel_shift(ctx, bd, Tkv);  // [T_kv, T_q, H, B]
    if (o.chunked && o.chunk_mask) scores_pos = ggml_add(ctx, scores_pos, o.chunk_mask);
    if (o.att_pad_mask) scores_pos = ggml_add(ctx, scores_pos, o.att_pad_mask);

    ggml_tensor* att;
    if (o.flash_attn && !rect) {
        const ggml_type kvt = flash_kv_type(o.kv_type, w);
        const bool plain = !limited && !(o.chunked && o.chunk_mask) && !o.att_pad_mask;
        ggml_tensor* mask = plain ? position_mask(ctx, p, qv, Tkv, s)
                                  : ggml_cast(ctx, ggml_scale(ctx, ggml_cont(ctx, scores_pos), s), GGML_TYPE_F16);
        ggml_tensor* kf = contiguous_as(ctx, kh, kvt);
        ggml_tensor* vf = contiguous_as(ctx, ggml_permute(ctx, vh, 0, 2, 1, 3), kvt);
        // The fused attention reads the queries through their strides.
        att = ggml_flash_attn_ext(ctx, qu, kf, vf, mask, s, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(att, GGML_PREC_F32);  // [d_k, H, T_q, B]
    } else {
        ggml_tensor* ac = ggml_mul_mat(ctx, ggml_cont(ctx, kh), qu);  // [T_kv, T_q, H, B]
        ggml_tensor* probs = ggml_soft_max_ext(ctx, ggml_add(ctx, ac, scores_pos), nullptr, s, 0.0f);
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 2, 0, 3));  // [T_kv, d_k, H, B]
        att = ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3);
    }
    att = ggml_reshape_3d(ctx, contiguous(ctx, att), d, Tq, B);
    return weight_linear(ctx, att, w.o_w, w.o_b, helped);
}

ggml_tensor* build_conv_module(ggml_context* ctx, ggml_tensor* x, const BlockWeights& w, const BlockOptions& o) {
    const int64_t d = x->ne[0];
    ggml_tensor* h = contiguous(ctx, pointwise(ctx, x, w.pw1_w, w.pw1_b, o.conv.pw_matmul, o.helped_products));  // [2d, T, B]
    ggml_tensor* a = ggml_view_3d(ctx, h, d, h->ne[1], h->ne[2], h->nb[1], h->nb[2], 0);
    ggml_tensor* g = ggml_view_3d(ctx, h, d, h->ne[1], h->ne[2], h->nb[1], h->nb[2], d * ggml_element_size(h));
    h = ggml_mul(ctx, a, ggml_sigmoid(ctx, g));
    if (o.conv_pad_mask) h = ggml_mul(ctx, h, o.conv_pad_mask);

    const int K = o.conv_kernel;
    int pad = 0;
    if (o.conv_left_pad < 0 || o.conv_right_pad < 0) {
        pad = (K - 1) / 2;
    } else {
        if (o.conv_cache) {
            h = ggml_concat(ctx, o.conv_cache, contiguous(ctx, h), 1);
            if (o.conv_cache_out && o.graph && o.conv_left_pad > 0) write_cache(ctx, o.graph, h, o.conv_cache_out);
        } else if (o.conv_left_pad > 0) {
            h = ggml_pad_ext(ctx, contiguous(ctx, h), 0, 0, o.conv_left_pad, 0, 0, 0, 0, 0);
        }
        if (o.conv_right_pad > 0) h = ggml_pad_ext(ctx, contiguous(ctx, h), 0, 0, 0, o.conv_right_pad, 0, 0, 0, 0);
    }
    ggml_tensor* y;
    if (o.conv.dw_direct && o.conv.dw_channels_inner && h->ne[1] > 1) {
        y = depthwise_channels_inner(ctx, w.dw_w, contiguous(ctx, h), K, pad);  // [d, T, B]
        if (w.dw_b) y = ggml_add(ctx, y, ggml_reshape_1d(ctx, w.dw_b, d));
        y = o.conv_layer_norm ? layer_norm(ctx, y, w.conv_ln_w, w.conv_ln_b)
                              : ggml_add(ctx, ggml_mul(ctx, y, w.bn_scale), w.bn_shift);
        return pointwise(ctx, ggml_silu(ctx, y), w.pw2_w, w.pw2_b, o.conv.pw_matmul, o.helped_products);
    }
    ggml_tensor* ht = ggml_cont(ctx, ggml_transpose(ctx, h));  // [T', d, B]
    const int64_t Tp = ht->ne[0], B = ht->ne[2];
    ggml_tensor* kernel = ggml_reshape_3d(ctx, w.dw_w, K, 1, d);
    if (o.conv.dw_direct) {
        y = conv_depthwise_direct(ctx, ggml_reshape_4d(ctx, kernel, K, 1, 1, d), ggml_reshape_4d(ctx, ht, Tp, 1, d, B),
                                  1, 1, pad, 0, 1, 1);
        y = ggml_reshape_3d(ctx, y, y->ne[0], d, B);
    } else {
        y = conv_1d_depthwise(ctx, kernel, ht, 1, pad, 1);
    }
    if (w.dw_b) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, w.dw_b, 1, d));
    y = ggml_cont(ctx, ggml_transpose(ctx, y));  // [d, T, B]
    y = o.conv_layer_norm ? layer_norm(ctx, y, w.conv_ln_w, w.conv_ln_b)
                          : ggml_add(ctx, ggml_mul(ctx, y, w.bn_scale), w.bn_shift);
    return pointwise(ctx, ggml_silu(ctx, y), w.pw2_w, w.pw2_b, o.conv.pw_matmul, o.helped_products);
}

ggml_tensor* build_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const BlockWeights& w,
                         const BlockOptions& o, TapCallback tap, void* tap_user) {
    auto emit = [&](const char* name, ggml_tensor* t) {
        if (tap && t) tap(tap_user, name, t);
    };
    x = build_feed_forward(ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_up_w, w.ff1_up_b, w.ff1_down_w, w.ff1_down_b,
                           o.helped_products);
    emit("after_ff1", x);
    ggml_tensor* h = layer_norm(ctx, x, w.att_norm_w, w.att_norm_b);

    ggml_tensor* att;
    if (o.att_cache && o.k_cache && o.v_cache) {
        ggml_tensor* k = ggml_concat(ctx, o.k_cache, weight_linear(ctx, h, w.k_w, w.k_b, o.helped_products), 1);
        ggml_tensor* v = ggml_concat(ctx, o.v_cache, weight_linear(ctx, h, w.v_w, w.v_b, o.helped_products), 1);
        if (o.graph && o.att_cache_out && o.k_cache_out && o.v_cache_out) {
            write_cache(ctx, o.graph, ggml_concat(ctx, o.att_cache, h, 1), o.att_cache_out);
            write_cache(ctx, o.graph, k, o.k_cache_out);
            write_cache(ctx, o.graph, v, o.v_cache_out);
        }
        att = rel_pos_mhsa(ctx, h, pos_emb, w, o, h, k, v);
    } else if (o.att_cache) {
        ggml_tensor* kv = ggml_concat(ctx, o.att_cache, h, 1);
        if (o.att_cache_out && o.graph) write_cache(ctx, o.graph, kv, o.att_cache_out);
        att = rel_pos_mhsa(ctx, kv, pos_emb, w, o, h);
    } else {
        att = rel_pos_mhsa(ctx, h, pos_emb, w, o);
    }
    if (!att) return nullptr;
    x = ggml_add(ctx, x, att);
    emit("after_attn", x);
    x = ggml_add(ctx, x, build_conv_module(ctx, layer_norm(ctx, x, w.conv_norm_w, w.conv_norm_b), w, o));
    emit("after_conv", x);
    x = build_feed_forward(ctx, x, w.ff2_norm_w, w.ff2_norm_b, w.ff2_up_w, w.ff2_up_b, w.ff2_down_w, w.ff2_down_b,
                           o.helped_products);
    emit("after_ff2", x);
    x = layer_norm(ctx, x, w.out_norm_w, w.out_norm_b);
    emit("out", x);
    return x;
}

namespace {

// Names a stage result "<prefix>.<stage>" (63 characters at most).
ggml_tensor* stage(ggml_tensor* t, const char* prefix, const char* name) {
    if (t && prefix) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s.%s", prefix, name);
        ggml_set_name(t, buf);
    }
    return t;
}

ggml_tensor* bias4(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
    return b ? ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1)) : x;
}

// 2-D convolution as unfold plus one matrix product: kernel [KW, KH, IC, OC],
// input [W, H, IC, N] -> [W', H', OC, N].
ggml_tensor* conv2d_unfold(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s, int p, ggml_type cols_type) {
    ggml_tensor* cols = ggml_im2col(ctx, kernel, x, s, s, p, p, 1, 1, true, cols_type);  // [IC*KH*KW, W', H', N]
    ggml_tensor* k = ggml_reshape_2d(ctx, to_type(ctx, kernel, cols_type), kernel->ne[0] * kernel->ne[1] * kernel->ne[2],
                                     kernel->ne[3]);
    ggml_tensor* y = mul_mat_f32acc(ctx, k, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2] * cols->ne[3]));
    // [OC, W'*H'*N] -> [W', H', N, OC] -> [W', H', OC, N]
    y = ggml_reshape_4d(ctx, ggml_cont(ctx, ggml_transpose(ctx, y)), cols->ne[1], cols->ne[2], cols->ne[3], kernel->ne[3]);
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));
}

// A 2-D convolution of one input channel in single precision: unfold, the
// taps padded with zeros to a multiple of 16 so ggml's tiled product takes
// them, one product whose rows come out in the input's own order. Kernel
// [KW, KH, 1, OC], input [W, H, 1, N] -> [W', H', OC, N].
ggml_tensor* conv2d_one_channel(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s, int p) {
    const int64_t taps = kernel->ne[0] * kernel->ne[1], depth = (taps + 15) / 16 * 16, OC = kernel->ne[3];
    ggml_tensor* cols = ggml_im2col(ctx, kernel, x, s, s, p, p, 1, 1, true, GGML_TYPE_F32);  // [taps, W', H', N]
    ggml_tensor* k = ggml_reshape_2d(ctx, contiguous_as(ctx, kernel, GGML_TYPE_F32), taps, OC);
    if (depth > taps) {
        cols = ggml_pad(ctx, cols, int(depth - taps), 0, 0, 0);
        k = ggml_pad(ctx, k, int(depth - taps), 0, 0, 0);
    }
    const int64_t Wo = cols->ne[1], Ho = cols->ne[2], N = cols->ne[3];
    ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, depth, Wo * Ho * N), k);  // [W'*H'*N, OC]
    if (N == 1) return ggml_reshape_4d(ctx, y, Wo, Ho, OC, 1);
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, y, Wo, Ho, N, OC), 0, 1, 3, 2));
}

ggml_tensor* depthwise2d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s, int p, bool direct) {
    if (direct) return conv_depthwise_direct(ctx, kernel, x, s, s, p, p, 1, 1);
    // Unfold every channel on its own, then one product per channel.
    const int64_t C = x->ne[2], N = x->ne[3], KK = kernel->ne[0] * kernel->ne[1];
    ggml_tensor* planes = ggml_reshape_4d(ctx, ggml_cont(ctx, x), x->ne[0], x->ne[1], 1, C * N);
    ggml_tensor* cols = ggml_im2col(ctx, kernel, planes, s, s, p, p, 1, 1, true, GGML_TYPE_F32);  // [KK, W', H', C*N]
    const int64_t Wo = cols->ne[1], Ho = cols->ne[2];
    cols = ggml_reshape_4d(ctx, cols, KK, Wo * Ho, C, N);
    ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_4d(ctx, kernel, KK, 1, C, 1), cols);  // [1, W'*H', C, N]
    return ggml_reshape_4d(ctx, y, Wo, Ho, C, N);
}

// The subsampling with the channels innermost, [C, W, H, N] throughout: the
// first convolution one product whose rows are the channels, each bias a row
// added to every frame, the depthwise stages the direct kernel's
// channels-innermost form and the pointwise ones plain products, no unfold
// or transpose between the stages. x is the mel input [F, T, 1, N]; the
// result is [F' * C, T', N], frequency innermost within each channel.
// Whether the depthwise stages of pre_encode_channels_inner see frequency
// rows of two or more: ggml tells a channels-innermost layout of one row
// from no layout at all, and refuses it.
bool channels_inner_fits(int64_t F, bool causal) {
    for (int stage = 0; stage < 2; ++stage) {  // the rows after conv0, then after conv2
        F = causal ? F / 2 + 1 : (F - 1) / 2 + 1;
        if (F < 2) return false;
    }
    return true;
}

ggml_tensor* pre_encode_channels_inner(ggml_context* ctx, const SubsampleWeights& w, ggml_tensor* x, bool causal,
                                       const char* prefix) {
    const int pad = causal ? 0 : 1;
    const int64_t N = x->ne[3];
    if (causal) x = ggml_pad_ext(ctx, x, 2, 1, 2, 1, 0, 0, 0, 0);
    ggml_tensor* k0 = w.conv0_w;
    const int64_t taps = k0->ne[0] * k0->ne[1], depth = (taps + 15) / 16 * 16, C = k0->ne[3];
    ggml_tensor* cols = ggml_im2col(ctx, k0, x, 2, 2, pad, pad, 1, 1, true, GGML_TYPE_F32);  // [taps, W', H', N]
    ggml_tensor* k = ggml_reshape_2d(ctx, contiguous_as(ctx, k0, GGML_TYPE_F32), taps, C);
    cols = ggml_pad(ctx, cols, int(depth - taps), 0, 0, 0);
    k = ggml_pad(ctx, k, int(depth - taps), 0, 0, 0);
    const int64_t W0 = cols->ne[1], H0 = cols->ne[2];
    x = ggml_mul_mat(ctx, k, ggml_reshape_2d(ctx, cols, depth, W0 * H0 * N));  // [C, W'*H'*N]
    x = ggml_reshape_4d(ctx, x, C, W0, H0, N);
    if (w.conv0_b) x = ggml_add(ctx, x, ggml_reshape_1d(ctx, w.conv0_b, C));
    x = stage(ggml_relu(ctx, stage(x, prefix, "conv0")), prefix, "relu0");

    const struct {
        ggml_tensor *dw_w, *dw_b, *pw_w, *pw_b;
        const char *dw_name, *pw_name, *relu_name;
    } stages[] = {{w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b, "conv2", "conv3", "relu3"},
                  {w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, "conv5", "conv6", "relu6"}};
    for (const auto& st : stages) {
        if (causal) x = ggml_pad_ext(ctx, x, 0, 0, 2, 1, 2, 1, 0, 0);
        // The kernel [KW, KH, 1, C] over memory [C, KW, KH]; the frames [W, H, C, N] over [C, W, H, N].
        ggml_tensor* kc = contiguous_as(ctx, ggml_permute(ctx, st.dw_w, 1, 2, 3, 0), GGML_TYPE_F32);  // [C, KW, KH, 1]
        kc = ggml_permute(ctx, ggml_reshape_4d(ctx, kc, C, 1, kc->ne[1], kc->ne[2]), 3, 2, 0, 1);
        ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, kc, ggml_permute(ctx, x, 2, 0, 1, 3), 2, 2, pad, pad, 1, 1);
        // [C, W', H', N], in order; of one channel a reshape, which ggml's
        // element-wise operations take (a permuted view of it has no unit stride).
        x = C == 1 ? ggml_reshape_4d(ctx, y, 1, y->ne[0], y->ne[1], y->ne[3]) : ggml_permute(ctx, y, 1, 2, 0, 3);
        if (st.dw_b) x = ggml_add(ctx, x, ggml_reshape_1d(ctx, st.dw_b, C));
        x = stage(x, prefix, st.dw_name);
        ggml_tensor* pw = ggml_reshape_2d(ctx, st.pw_w, st.pw_w->ne[2], st.pw_w->ne[3]);
        const int64_t Wd = x->ne[1], Hd = x->ne[2];
        x = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, pw, ggml_reshape_2d(ctx, contiguous(ctx, x), C, Wd * Hd * N)),
                            pw->ne[1], Wd, Hd, N);
        if (st.pw_b) x = ggml_add(ctx, x, ggml_reshape_1d(ctx, st.pw_b, pw->ne[1]));
        x = stage(ggml_relu(ctx, stage(x, prefix, st.pw_name)), prefix, st.relu_name);
    }
    const int64_t F = x->ne[1], T = x->ne[2];
    x = stage(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), prefix, "flat_pre");  // [F', C, T', N]
    return stage(ggml_reshape_3d(ctx, x, F * x->ne[1], T, N), prefix, "flat");
}

// The subsampling's output projection over the flattened stages [F' * C, T', B].
ggml_tensor* flat_linear(ggml_context* ctx, const SubsampleWeights& w, ggml_tensor* x, const char* prefix,
                         const char* model_tag) {
    if (x->ne[0] != w.out_w->ne[0]) {
        blocks::log(blocks::kLogError, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
                    model_tag ? model_tag : "conformer", (long long)x->ne[0], (long long)w.out_w->ne[0]);
        return nullptr;
    }
    x = stage(mul_mat_f32acc(ctx, w.out_w, x), prefix, "linear");
    if (w.out_b) x = stage(ggml_add(ctx, x, w.out_b), prefix, "out");
    return x;
}

ggml_tensor* new_mask(ggml_context* ctx, const char* name, int64_t T, int64_t B) {
    ggml_tensor* m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, T, 1, B);
    ggml_set_name(m, name);
    ggml_set_input(m);
    return m;
}

}  // namespace

ggml_tensor* build_pre_encode(ggml_context* ctx, const SubsampleWeights& w, ggml_tensor* mel,
                              const ConvOptions& opt, const char* prefix, const char* model_tag,
                              SubsampleMasks* masks) {
    const int64_t B = mel->ne[3];
    ggml_tensor* x = stage(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), prefix, "mel_t");  // [F, T, 1, B]
    const bool causal = opt.causal_subsample;
    if (opt.subsample_channels_inner && !masks && opt.subsample_dw_direct && !opt.subsample_pw_unfold_f32 &&
        w.conv0_w->ne[2] == 1 && channels_inner_fits(x->ne[0], causal)) {
        ggml_tensor* flat = pre_encode_channels_inner(ctx, w, x, causal, prefix);
        return flat_linear(ctx, w, flat, prefix, model_tag);
    }
    const int pad = causal ? 0 : 1;
    auto causal_pad = [&](ggml_tensor* t) { return causal ? ggml_pad_ext(ctx, t, 2, 1, 2, 1, 0, 0, 0, 0) : t; };

    // Stage 1: 3x3 stride 2, 1 -> C channels.
    ggml_tensor* in = causal_pad(x);
    if (opt.conv0_products && w.conv0_w->ne[2] == 1)
        x = conv2d_one_channel(ctx, w.conv0_w, in, 2, pad);
    else
        x = opt.conv0_direct ? ggml_conv_2d_direct(ctx, w.conv0_w, in, 2, 2, pad, pad, 1, 1)
                             : conv2d_unfold(ctx, w.conv0_w, in, 2, pad, w.conv0_w->type);
    x = stage(bias4(ctx, x, w.conv0_b), prefix, "conv0");
    x = stage(ggml_relu(ctx, x), prefix, "relu0");
    if (masks) {
        masks->valid_s1 = new_mask(ctx, "pre_encode.valid_mask.s1", x->ne[1], B);
        x = ggml_mul(ctx, x, masks->valid_s1);
    }

    // Stages 2 and 3: depthwise 3x3 stride 2, pointwise 1x1, ReLU.
    struct Stage {
        ggml_tensor *dw_w, *dw_b, *pw_w, *pw_b;
        const char *dw_name, *pw_name, *relu_name, *valid_name, *extent_name;
        ggml_tensor** valid;
        ggml_tensor** extent;
    };
    ggml_tensor* unused_valid = nullptr;
    ggml_tensor* unused_extent = nullptr;
    const Stage stages[] = {
        {w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b, "conv2", "conv3", "relu3", "pre_encode.valid_mask.s2",
         "pre_encode.extent_mask.s2", masks ? &masks->valid_s2 : &unused_valid,
         masks ? &masks->extent_s2 : &unused_extent},
        {w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, "conv5", "conv6", "relu6", "pre_encode.valid_mask.s3",
         "pre_encode.extent_mask.s3", masks ? &masks->valid_s3 : &unused_valid,
         masks ? &masks->extent_s3 : &unused_extent},
    };
    for (const auto& st : stages) {
        x = depthwise2d(ctx, st.dw_w, causal_pad(x), 2, pad, opt.subsample_dw_direct);
        x = stage(bias4(ctx, x, st.dw_b), prefix, st.dw_name);
        ggml_tensor* valid = nullptr;
        ggml_tensor* extent = nullptr;
        if (masks) {
            valid = *st.valid = new_mask(ctx, st.valid_name, x->ne[1], B);
            if (opt.extent_masks) {
                extent = *st.extent = new_mask(ctx, st.extent_name, x->ne[1], B);
                x = ggml_mul(ctx, x, valid);
            }
        }
        // ggml's 2-D convolution unfolds its input to half precision: single
        // precision weights take the single precision unfold.
        const bool f32_unfold = opt.subsample_pw_unfold_f32 || st.pw_w->type == GGML_TYPE_F32;
        x = f32_unfold ? conv2d_unfold(ctx, st.pw_w, x, 1, 0, GGML_TYPE_F32)
                       : ggml_conv_2d(ctx, st.pw_w, x, 1, 1, 0, 0, 1, 1);
        x = stage(bias4(ctx, x, st.pw_b), prefix, st.pw_name);
        x = stage(ggml_relu(ctx, x), prefix, st.relu_name);
        if (masks) x = ggml_mul(ctx, x, extent ? extent : valid);
    }

    // [F', T', C, B] -> [F' * C, T', B], frequency innermost within each channel.
    const int64_t F = x->ne[0], T = x->ne[1], C = x->ne[2];
    x = stage(ggml_permute(ctx, x, 0, 2, 1, 3), prefix, "permuted");
    x = stage(ggml_cont(ctx, x), prefix, "flat_pre");
    return flat_linear(ctx, w, stage(ggml_reshape_3d(ctx, x, F * C, T, B), prefix, "flat"), prefix, model_tag);
}

}  // namespace tvk::conformer
