#pragma once
// The float operations the engine's own vector kernels are written in, once
// for AVX-512 (simd::v16, 16 lanes) and once for AVX2 with FMA (simd::v8, 8
// lanes), each namespace compiled for its instructions. A kernel is written
// once against these names and included in a region of the same target
// (see vector_gelu.cpp); the caller picks the namespace by the CPU.
//
// Include before anything else that includes <immintrin.h>: GCC 12 takes the
// intrinsics' own _mm512_undefined_* for uninitialised reads.
#include "simd_target.h"

TVK_INTRINSICS_BEGIN
#include <immintrin.h>

#include <cstdint>

TVK_TARGET_AVX512_BEGIN
namespace tvk::simd::v16 {

using V = __m512;
using M = __mmask16;
inline constexpr int kLanes = 16;
inline bool available() { return __builtin_cpu_supports("avx512f"); }

inline V set1(float a) { return _mm512_set1_ps(a); }
inline V zero() { return _mm512_setzero_ps(); }
inline V add(V a, V b) { return _mm512_add_ps(a, b); }
inline V sub(V a, V b) { return _mm512_sub_ps(a, b); }
inline V mul(V a, V b) { return _mm512_mul_ps(a, b); }
inline V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }    // a·b + c
inline V fnma(V a, V b, V c) { return _mm512_fnmadd_ps(a, b, c); }  // c − a·b
inline V min(V a, V b) { return _mm512_min_ps(a, b); }
inline V max(V a, V b) { return _mm512_max_ps(a, b); }
inline V abs(V a) { return _mm512_abs_ps(a); }
inline M lt(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
inline M gt(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
inline V select(M m, V yes, V no) { return _mm512_mask_blend_ps(m, no, yes); }
inline V load(const float* p) { return _mm512_loadu_ps(p); }
inline void store(float* p, V v) { _mm512_storeu_ps(p, v); }
inline M first(int64_t n) { return n >= 16 ? M(0xffff) : static_cast<M>((1u << n) - 1u); }
// The first n lanes (n < kLanes), the others 0; and their store.
inline V load_first(const float* p, int64_t n) { return _mm512_maskz_loadu_ps(first(n), p); }
inline void store_first(float* p, V v, int64_t n) { _mm512_mask_storeu_ps(p, first(n), v); }
inline V keep_first(V v, int64_t n) { return _mm512_maskz_mov_ps(first(n), v); }
inline float reduce_add(V v) { return _mm512_reduce_add_ps(v); }
inline float reduce_max(V v) { return _mm512_reduce_max_ps(v); }
// 2^k for whole k in floats.
inline V pow2(V k) { return _mm512_scalef_ps(set1(1.0f), k); }
inline V round(V a) { return _mm512_roundscale_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }

}  // namespace tvk::simd::v16
TVK_TARGET_END

TVK_TARGET_AVX2_BEGIN
namespace tvk::simd::v8 {

using V = __m256;
using M = __m256;
inline constexpr int kLanes = 8;
inline bool available() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

inline V set1(float a) { return _mm256_set1_ps(a); }
inline V zero() { return _mm256_setzero_ps(); }
inline V add(V a, V b) { return _mm256_add_ps(a, b); }
inline V sub(V a, V b) { return _mm256_sub_ps(a, b); }
inline V mul(V a, V b) { return _mm256_mul_ps(a, b); }
inline V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
inline V fnma(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }
inline V min(V a, V b) { return _mm256_min_ps(a, b); }
inline V max(V a, V b) { return _mm256_max_ps(a, b); }
inline V abs(V a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
inline M lt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
inline M gt(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
inline V select(M m, V yes, V no) { return _mm256_blendv_ps(no, yes, m); }
inline V load(const float* p) { return _mm256_loadu_ps(p); }
inline void store(float* p, V v) { _mm256_storeu_ps(p, v); }
inline __m256i first(int64_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
inline V load_first(const float* p, int64_t n) { return _mm256_maskload_ps(p, first(n)); }
inline void store_first(float* p, V v, int64_t n) { _mm256_maskstore_ps(p, first(n), v); }
inline V keep_first(V v, int64_t n) { return _mm256_and_ps(v, _mm256_castsi256_ps(first(n))); }
inline float reduce_add(V v) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}
inline float reduce_max(V v) {
    const __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 t = _mm_max_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_max_ss(t, _mm_movehdup_ps(t)));
}
// 2^k for whole k ≥ −126 in floats: k + 127 in the exponent's bits.
inline V pow2(V k) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23));
}
inline V round(V a) { return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }

}  // namespace tvk::simd::v8
TVK_TARGET_END

TVK_INTRINSICS_END
