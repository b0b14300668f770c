#pragma once
// w·x for a weight of blocks of 32 values with one scale (Q8_0, Q5_0, Q4_0)
// and a matrix of many F32 columns, on CPUs with AVX-512 VNNI or AVX-VNNI:
// the columns are quantised to 8 bits per block as ggml does for these weight
// types, and each block's products are summed in 32-bit integers by
// VPDPBUSD, 64 at a time, for 4 columns and 32 weight rows at once (32 at a
// time, 3 columns and 16 rows with AVX-VNNI's 256 bits). ggml's own CPU kernels for
// these pairs sum the same integer products in 256-bit registers with a sign
// trick per block; this one gives the same sums (the integers are exact, only
// the order in which the block results are added differs) at two to three
// times their speed on one core. Three nodes: the columns quantised, the
// weight's rows unpacked into panels of 32 (both shared among the threads,
// and 1/M and 1/N of the product's work), the product. Where it does not
// apply (another type, few columns, a CPU without VNNI) the product is
// ggml_mul_mat's.
#include <ggml.h>

#include <cstdint>

namespace tvk {

// Fewer columns than this go to ggml: a product of a few columns reads its
// weight once and is bound by memory, not arithmetic.
inline constexpr int64_t kInt8ProductMinColumns = 16;

// The node, or nullptr where it does not apply (the caller then builds
// ggml_mul_mat). TALEVERK_NO_INT8_PRODUCT turns it off.
ggml_tensor* int8_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);

// Whether t is such a node (its work is a matrix product's), or one of the
// two that prepare its operands.
bool is_int8_mul_mat(const ggml_tensor* t);
bool is_int8_product_preparation(const ggml_tensor* t);

// Whether this CPU runs the kernel at the engine's vector width (simd_width()).
bool int8_product_available();

}  // namespace tvk
