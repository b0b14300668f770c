#pragma once
// exp of 16 floats with AVX-512 (for code compiled for it through a target
// attribute): 2^k · e^r with |r| ≤ ln2/2, e^r a degree 6 polynomial, within
// a float step or two; underflows to 0 below about −87.
#include <immintrin.h>

namespace tvk::simd {

__attribute__((target("avx512f"))) inline __m512 exp16(__m512 a) {
    a = _mm512_max_ps(a, _mm512_set1_ps(-104.0f));
    const __m512 k = _mm512_roundscale_ps(_mm512_mul_ps(a, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(k, _mm512_set1_ps(0.693145751953125f), a);
    r = _mm512_fnmadd_ps(k, _mm512_set1_ps(1.428606765330187e-06f), r);
    __m512 p = _mm512_set1_ps(0.0013944623044372325f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.008371927629138368f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.04166628003035121f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.16666455707742095f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5000000084503571f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.000000028177855f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.9999999999717867f));
    return _mm512_scalef_ps(p, k);
}

}  // namespace tvk::simd
