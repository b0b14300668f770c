#pragma once
// Regions of code compiled for a vector instruction set, for GCC and clang:
// TVK_TARGET_AVX512_BEGIN / TVK_TARGET_AVX2_BEGIN ... TVK_TARGET_END give every
// function declared between them that target. TVK_INTRINSICS_BEGIN / _END go
// around the include of <immintrin.h> (and code using it): GCC 12 takes the
// intrinsics' own _mm512_undefined_* for uninitialised reads.
#if defined(__clang__)
#define TVK_TARGET_AVX512_BEGIN \
    _Pragma("clang attribute push(__attribute__((target(\"avx512f\"))), apply_to = function)")
#define TVK_TARGET_AVX2_BEGIN \
    _Pragma("clang attribute push(__attribute__((target(\"avx2,fma\"))), apply_to = function)")
#define TVK_TARGET_END _Pragma("clang attribute pop")
#define TVK_INTRINSICS_BEGIN
#define TVK_INTRINSICS_END
#else
#define TVK_TARGET_AVX512_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f\")")
#define TVK_TARGET_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define TVK_TARGET_END _Pragma("GCC pop_options")
#define TVK_INTRINSICS_BEGIN                                        \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"") \
        _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#define TVK_INTRINSICS_END _Pragma("GCC diagnostic pop")
#endif
