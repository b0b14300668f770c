#include "long_attention.h"

// GCC 12 takes the intrinsics' own _mm512_undefined_* for uninitialised reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "blocks/common.h"
#include "simd_exp.h"

namespace tvk {
namespace {

constexpr int64_t kQueries = 32;  // queries of a head per unit of work
constexpr int kRows = 4;          // queries per register tile
constexpr int64_t kMinQueries = 32, kMinKeys = 32;

std::pair<int64_t, int64_t> share(int64_t n, int ith, int nth) {
    const int64_t per = (n + nth - 1) / nth;
    return {std::min(n, ith * per), std::min(n, (ith + 1) * per)};
}

// Keys padded to a multiple of 64 (zero keys whose scores are set to −inf).
int64_t padded_keys(int64_t n_kv) { return (n_kv + 63) / 64 * 64; }

// dst [padded · hd + n_kv · hd, H]: each head's keys transposed (kᵀ [hd][padded])
// then its values [n_kv][hd], contiguous.
void prepare_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* k = dst->src[0];
    const ggml_tensor* v = dst->src[1];
    const int64_t hd = k->ne[0], n_kv = k->ne[1], H = k->ne[2], np = padded_keys(n_kv);
    const auto [h0, h1] = share(H, ith, nth);
    for (int64_t h = h0; h < h1; ++h) {
        auto* kt = reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[1]);
        float* vv = kt + np * hd;
        for (int64_t j = 0; j < np; ++j) {
            const auto* kr = reinterpret_cast<const float*>(static_cast<const char*>(k->data) + j * k->nb[1] + h * k->nb[2]);
            for (int64_t d = 0; d < hd; ++d) kt[d * np + j] = j < n_kv ? kr[d] : 0.0f;
        }
        for (int64_t j = 0; j < n_kv; ++j)
            std::memcpy(vv + j * hd,
                        static_cast<const char*>(v->data) + j * v->nb[1] + h * v->nb[2], static_cast<size_t>(hd) * 4);
    }
}

// s[r][0..np) = q[r]·kᵀ for kRows queries (rows of hd, already scaled).
__attribute__((target("avx512f"))) void scores(const float* q, int64_t hd, const float* kt, int64_t np, float* s) {
    for (int64_t j = 0; j < np; j += 64) {
        __m512 acc[kRows][4];
#pragma GCC unroll 8
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < 4; ++c) acc[r][c] = _mm512_setzero_ps();
        for (int64_t d = 0; d < hd; ++d) {
            const float* kr = kt + d * np + j;
            const __m512 k0 = _mm512_loadu_ps(kr), k1 = _mm512_loadu_ps(kr + 16), k2 = _mm512_loadu_ps(kr + 32),
                         k3 = _mm512_loadu_ps(kr + 48);
#pragma GCC unroll 8
            for (int r = 0; r < kRows; ++r) {
                const __m512 qv = _mm512_set1_ps(q[r * hd + d]);
                acc[r][0] = _mm512_fmadd_ps(qv, k0, acc[r][0]);
                acc[r][1] = _mm512_fmadd_ps(qv, k1, acc[r][1]);
                acc[r][2] = _mm512_fmadd_ps(qv, k2, acc[r][2]);
                acc[r][3] = _mm512_fmadd_ps(qv, k3, acc[r][3]);
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < 4; ++c) _mm512_storeu_ps(s + r * np + j + 16 * c, acc[r][c]);
    }
}

// The row's soft-max weights in place (the padded keys' set to 0); returns 1 / Σ.
__attribute__((target("avx512f"))) float softmax_row(float* s, int64_t n_kv, int64_t np) {
    __m512 m = _mm512_set1_ps(-INFINITY);
    int64_t j = 0;
    for (; j + 16 <= n_kv; j += 16) m = _mm512_max_ps(m, _mm512_loadu_ps(s + j));
    const __mmask16 tail = static_cast<__mmask16>((1u << (n_kv - j)) - 1u);
    if (j < n_kv) m = _mm512_mask_max_ps(m, tail, m, _mm512_loadu_ps(s + j));
    const __m512 mx = _mm512_set1_ps(_mm512_reduce_max_ps(m));
    __m512 sum = _mm512_setzero_ps();
    for (j = 0; j + 16 <= n_kv; j += 16) {
        const __m512 e = simd::exp16(_mm512_sub_ps(_mm512_loadu_ps(s + j), mx));
        _mm512_storeu_ps(s + j, e);
        sum = _mm512_add_ps(sum, e);
    }
    if (j < n_kv) {
        const __m512 e = _mm512_maskz_mov_ps(tail, simd::exp16(_mm512_sub_ps(_mm512_loadu_ps(s + j), mx)));
        _mm512_storeu_ps(s + j, e);
        sum = _mm512_add_ps(sum, e);
        j += 16;
    }
    for (; j < np; j += 16) _mm512_storeu_ps(s + j, _mm512_setzero_ps());
    return 1.0f / _mm512_reduce_add_ps(sum);
}

// out[r][c0..c0+64) = Σ_j p[r][j] · v[j][c0..c0+64) · inv[r] for kRows queries.
__attribute__((target("avx512f"))) void weighted_values(const float* p, int64_t np, int64_t n_kv, const float* v,
                                                        int64_t hd, int64_t c0, const float* inv, float* const* out) {
    __m512 acc[kRows][4];
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < 4; ++c) acc[r][c] = _mm512_setzero_ps();
    for (int64_t j = 0; j < n_kv; ++j) {
        const float* vr = v + j * hd + c0;
        const __m512 v0 = _mm512_loadu_ps(vr), v1 = _mm512_loadu_ps(vr + 16), v2 = _mm512_loadu_ps(vr + 32),
                     v3 = _mm512_loadu_ps(vr + 48);
#pragma GCC unroll 8
        for (int r = 0; r < kRows; ++r) {
            const __m512 pv = _mm512_set1_ps(p[r * np + j]);
            acc[r][0] = _mm512_fmadd_ps(pv, v0, acc[r][0]);
            acc[r][1] = _mm512_fmadd_ps(pv, v1, acc[r][1]);
            acc[r][2] = _mm512_fmadd_ps(pv, v2, acc[r][2]);
            acc[r][3] = _mm512_fmadd_ps(pv, v3, acc[r][3]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r) {
        if (out[r] == nullptr) continue;
        const __m512 s = _mm512_set1_ps(inv[r]);
        for (int c = 0; c < 4; ++c) _mm512_storeu_ps(out[r] + c0 + 16 * c, _mm512_mul_ps(acc[r][c], s));
    }
}

// dst [hd, H, n_q]: units of (head, 32 queries) shared among the threads.
void attention_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* q = dst->src[0];
    const ggml_tensor* k = dst->src[1];
    const ggml_tensor* kv = dst->src[2];
    float scale;
    std::memcpy(&scale, dst->op_params + GGML_MAX_OP_PARAMS / sizeof(int32_t) - 1, sizeof scale);
    const int64_t hd = q->ne[0], n_q = q->ne[1], H = q->ne[2], n_kv = k->ne[1], np = padded_keys(n_kv);
    const int64_t blocks = (n_q + kQueries - 1) / kQueries;
    thread_local std::vector<float> qs, s;
    qs.resize(static_cast<size_t>(kQueries * hd));
    s.resize(static_cast<size_t>(kQueries * np));
    const auto [u0, u1] = share(H * blocks, ith, nth);
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t h = u / blocks, i0 = (u % blocks) * kQueries, rows = std::min(kQueries, n_q - i0);
        const auto* kt = reinterpret_cast<const float*>(static_cast<const char*>(kv->data) + h * kv->nb[1]);
        const float* vv = kt + np * hd;
        for (int64_t r = 0; r < kQueries; ++r) {
            const auto* qr = reinterpret_cast<const float*>(static_cast<const char*>(q->data) +
                                                            std::min(i0 + r, n_q - 1) * q->nb[1] + h * q->nb[2]);
            for (int64_t d = 0; d < hd; ++d) qs[r * hd + d] = qr[d] * scale;
        }
        for (int64_t r0 = 0; r0 < rows; r0 += kRows) {
            scores(qs.data() + r0 * hd, hd, kt, np, s.data() + r0 * np);
            float inv[kRows];
            float* out[kRows];
            for (int r = 0; r < kRows; ++r) {
                inv[r] = softmax_row(s.data() + (r0 + r) * np, n_kv, np);
                out[r] = r0 + r < rows ? reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[1] +
                                                                  (i0 + r0 + r) * dst->nb[2])
                                       : nullptr;
            }
            for (int64_t c0 = 0; c0 < hd; c0 += 64)
                weighted_values(s.data() + r0 * np, np, n_kv, vv, hd, c0, inv, out);
        }
    }
}

bool available() {
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes;
}

ggml_custom_op_t custom_fun(const ggml_tensor* t) {
    ggml_custom_op_t fun = nullptr;
    if (t != nullptr && t->op == GGML_OP_CUSTOM) std::memcpy(&fun, t->op_params, sizeof fun);
    return fun;
}

}  // namespace

ggml_tensor* long_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale) {
    static const bool on = available() && env_override(nullptr, "TALEVERK_NO_LONG_ATTENTION", true);
    const bool fits = on && q->type == GGML_TYPE_F32 && k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F32 &&
                      q->nb[0] == 4 && k->nb[0] == 4 && v->nb[0] == 4 && q->ne[0] % 64 == 0 &&
                      k->ne[0] == q->ne[0] && v->ne[0] == q->ne[0] && k->ne[1] == v->ne[1] && k->ne[2] == q->ne[2] &&
                      v->ne[2] == q->ne[2] && q->ne[3] == 1 && k->ne[3] == 1 && v->ne[3] == 1 &&
                      q->ne[1] >= kMinQueries && k->ne[1] >= kMinKeys;
    if (!fits) return nullptr;
    const int64_t hd = q->ne[0], n_kv = k->ne[1], H = q->ne[2];
    ggml_tensor* kv_src[2] = {k, v};
    ggml_tensor* kv = ggml_custom_4d(ctx, GGML_TYPE_F32, (padded_keys(n_kv) + n_kv) * hd, H, 1, 1, kv_src, 2,
                                     prepare_op, GGML_N_TASKS_MAX, nullptr);
    ggml_tensor* args[3] = {q, k, kv};
    ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, hd, H, q->ne[1], 1, args, 3, attention_op, GGML_N_TASKS_MAX,
                                      nullptr);
    // The scale in the last of the node's parameters (the first hold its function).
    std::memcpy(out->op_params + GGML_MAX_OP_PARAMS / sizeof(int32_t) - 1, &scale, sizeof scale);
    return out;
}

bool is_long_attention(const ggml_tensor* t) { return custom_fun(t) == attention_op; }

bool is_long_attention_preparation(const ggml_tensor* t) { return custom_fun(t) == prepare_op; }

}  // namespace tvk

#pragma GCC diagnostic pop
