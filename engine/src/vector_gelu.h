#pragma once
// GELU with the exact Gaussian (x·Φ(x), erf's form) as a node that computes
// 16 values at a time with AVX-512, 8 with AVX2: erf from a polynomial below
// |x|/√2 = 0.8 and erfc = exp(−z² + R(z)) above, within a few float steps of
// erff's own. ggml's GELU of this form calls erff for every value, which was
// a tenth of a Whisper encoder's time on one core. Elsewhere (an older CPU, a
// tensor not contiguous) it is ggml_gelu_erf. TALEVERK_NO_VECTOR_GELU turns
// it off.
#include <ggml.h>

namespace tvk {

ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x);

// x·Φ(x) of n values (the kernel itself; erff's form one by one on a CPU
// without AVX2).
void gelu_erf_values(const float* x, float* y, int64_t n);

}  // namespace tvk
