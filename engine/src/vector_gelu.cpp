/*
 * Computes GELU over float arrays through the same kernel source compiled twice, once per vector
 * width, with a scalar loop as fallback. gelu_erf puts a custom node in the graph, ggml's threads
 * run gelu_op on it, and each hands its slice to gelu_erf_values.
 */
#include "vector_gelu.h"

#include "simd_ops.h"

#include <algorithm>
#include <cmath>

#include "blocks/common.h"
#include "simd_choice.h"

namespace tvk {
namespace {

TVK_TARGET_AVX512_BEGIN
namespace v16 {
using namespace simd::v16;
#include "simd_math.inc"
}  // namespace v16
TVK_TARGET_END

TVK_TARGET_AVX2_BEGIN
namespace v8 {
using namespace simd::v8;
#include "simd_math.inc"
}  // namespace v8
TVK_TARGET_END

void gelu_scalar(const float* x, float* y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

using GeluFn = void (*)(const float*, float*, int64_t);

GeluFn kernel() {
    switch (simd_width()) {
        case 16: return v16::gelu_erf_values;
        case 8: return v8::gelu_erf_values;
        default: return nullptr;
    }
}

void gelu_op(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
    const int64_t n = ggml_nelements(dst);
    // The share is rounded up to a multiple of 16, so slices start on whole vectors. With n = 50
    // and nth = 3 it is 16, and the last thread takes 32 to 50, remainder included.
    const int64_t per = (n / nth + 15) / 16 * 16;
    const int64_t i0 = std::min(n, ith * per), i1 = ith == nth - 1 ? n : std::min(n, (ith + 1) * per);
    if (i0 < i1) gelu_erf_values(static_cast<const float*>(a->data) + i0, static_cast<float*>(dst->data) + i0, i1 - i0);
}

}  // namespace

void gelu_erf_values(const float* x, float* y, int64_t n) {
    if (const GeluFn fn = kernel())
        fn(x, y, n);
    else
        gelu_scalar(x, y, n);
}

ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x) {
    // Decided once per process, at the first call.
    static const bool on = kernel() != nullptr && env_override(nullptr, "TALEVERK_NO_VECTOR_GELU", true);
    if (!on || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return ggml_gelu_erf(ctx, x);
    return ggml_map_custom1(ctx, x, gelu_op, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace tvk
