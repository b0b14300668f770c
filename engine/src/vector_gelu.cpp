#include "vector_gelu.h"

// GCC 12 takes the intrinsics' own _mm512_undefined_* for uninitialised reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "blocks/common.h"
#include "simd_exp.h"

namespace tvk {
namespace {

void gelu_scalar(const float* x, float* y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

__attribute__((target("avx512f"))) inline __m512 gelu16(__m512 x) {
    const __m512 z = _mm512_mul_ps(_mm512_abs_ps(x), _mm512_set1_ps(0.70710678118654752f));
    // erf(z) = z·P(z²) for z < 0.8
    const __m512 t = _mm512_mul_ps(z, z);
    __m512 p = _mm512_set1_ps(9.260050772365065e-05f);
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.0008323488654826699f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.005214820750076037f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.026864245569692947f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.11283772405192424f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.37612638182899144f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.128379167051863f));
    const __m512 erf_small = _mm512_mul_ps(p, z);
    // erfc(z) = exp(−z² + R(z − 2.9)) for 0.8 ≤ z ≤ 5; 0 beyond
    const __m512 u = _mm512_sub_ps(_mm512_min_ps(z, _mm512_set1_ps(5.0f)), _mm512_set1_ps(2.9f));
    __m512 r = _mm512_set1_ps(-8.058236987877645e-09f);
    r = _mm512_fmadd_ps(r, u, _mm512_set1_ps(-1.0078766049489581e-07f));
    r = _mm512_fmadd_ps(r, u, _mm512_set1_ps(1.2954311098556562e-06f));
    r = _mm512_fmadd_ps(r, u, _mm512_set1_ps(-8.259332684381442e-06f));
    r = _mm512_fmadd_ps(r, u, _mm512_set1_ps(4.814727020496838e-05f));
    r = _mm512_fmadd_ps(r, u, _mm512_set1_ps(-0.00027262224128734555f));
    r = _mm512_fmadd_ps(r, u, _mm512_set1_ps(0.0014831036186510366f));
    r = _mm512_fmadd_ps(r, u, _mm512_set1_ps(-0.007979040912819087f));
    r = _mm512_fmadd_ps(r, u, _mm512_set1_ps(0.04491298806475447f));
    r = _mm512_fmadd_ps(r, u, _mm512_set1_ps(-0.31250266297087337f));
    r = _mm512_fmadd_ps(r, u, _mm512_set1_ps(-1.6895540608113957f));
    const __m512 zc = _mm512_min_ps(z, _mm512_set1_ps(5.0f));
    __m512 erfc_large = simd::exp16(_mm512_fnmadd_ps(zc, zc, r));
    erfc_large = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(z, _mm512_set1_ps(5.0f), _CMP_GT_OQ), erfc_large,
                                      _mm512_setzero_ps());
    // Φ(x) = (1 + erf(x/√2)) / 2: for x ≥ 0, 1 − erfc/2 (or (1 + erf)/2);
    // for x < 0, erfc/2 (or (1 − erf)/2), which keeps the small values exact.
    const __mmask16 small = _mm512_cmp_ps_mask(z, _mm512_set1_ps(0.8f), _CMP_LT_OQ);
    const __mmask16 negative = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_LT_OQ);
    const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f);
    const __m512 erf_signed = _mm512_mask_sub_ps(erf_small, negative, _mm512_setzero_ps(), erf_small);
    const __m512 phi_small = _mm512_mul_ps(half, _mm512_add_ps(one, erf_signed));
    const __m512 c_half = _mm512_mul_ps(half, erfc_large);
    const __m512 phi_large = _mm512_mask_blend_ps(negative, _mm512_sub_ps(one, c_half), c_half);
    return _mm512_mul_ps(x, _mm512_mask_blend_ps(small, phi_large, phi_small));
}

__attribute__((target("avx512f"))) void gelu_avx512(const float* x, float* y, int64_t n) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, gelu16(_mm512_loadu_ps(x + i)));
    if (i < n) {
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
        _mm512_mask_storeu_ps(y + i, m, gelu16(_mm512_maskz_loadu_ps(m, x + i)));
    }
}

bool vector_gelu_available() {
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes;
}

void gelu_op(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
    const int64_t n = ggml_nelements(dst);
    const int64_t per = (n / nth + 15) / 16 * 16;
    const int64_t i0 = std::min(n, ith * per), i1 = ith == nth - 1 ? n : std::min(n, (ith + 1) * per);
    if (i0 < i1) gelu_erf_values(static_cast<const float*>(a->data) + i0, static_cast<float*>(dst->data) + i0, i1 - i0);
}

}  // namespace

void gelu_erf_values(const float* x, float* y, int64_t n) {
    if (vector_gelu_available())
        gelu_avx512(x, y, n);
    else
        gelu_scalar(x, y, n);
}

ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x) {
    static const bool on = vector_gelu_available() && env_override(nullptr, "TALEVERK_NO_VECTOR_GELU", true);
    if (!on || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return ggml_gelu_erf(ctx, x);
    return ggml_map_custom1(ctx, x, gelu_op, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace tvk

#pragma GCC diagnostic pop
