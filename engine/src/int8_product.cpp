/*
 * Multiplies a block-quantised weight by a float matrix in integer arithmetic with the CPU's
 * VPDPBUSD instruction. One call to build a product adds three custom nodes to the graph: one
 * quantises x's columns to 8 bits, one repacks the weight into panels of 32 rows, and the third
 * reads both results. The packer adds 128 to each weight byte and the quantiser stores with each
 * block the sum that cancels this, so the two layouts and the kernels must change together. Two
 * sets of kernels, AVX-512 and 256-bit AVX-VNNI, read the same layouts and are chosen at run time
 * from the vector width and the CPU's features. Threads split columns, panels or pairs of both,
 * and write disjoint parts of the output.
 */
#include "int8_product.h"

#include <ggml-backend.h>

#include "simd_target.h"

// Paired with TVK_INTRINSICS_END on the last line; immintrin.h and the functions that use it must
// stay between the two.
TVK_INTRINSICS_BEGIN
#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "blocks/common.h"
#include "custom_nodes.h"
#include "simd_choice.h"

namespace tvk {
namespace {

constexpr int kBlock = 32;       // values per Q8_0 block
constexpr int kPanel = 32;       // weight rows per packed panel (two registers of 16)
// This sizes the table in Kernels, which holds one entry per tile width plus an unused entry 0; a
// wider tile needs it raised.
constexpr int kTileCols = 4;     // columns of x per tile, at most
constexpr int kGroups = kBlock / 4;  // VPDPBUSD takes 4 bytes per lane

// The weight types of 32 values per block with one scale and no offset:
// each block's values as 32 signed bytes and its scale.
bool packable(ggml_type t) { return t == GGML_TYPE_Q8_0 || t == GGML_TYPE_Q5_0 || t == GGML_TYPE_Q4_0; }

// Writes 32 values to v and returns the block's scale, so that a weight is v[j] times the result.
// A type that is neither Q8_0 nor Q4_0 is read as Q5_0, hence callers must have checked packable()
// first. The header fields are copied with memcpy since a block's address need not be aligned for
// them.
float unpack_block(ggml_type t, const uint8_t* blk, int8_t* v) {
    uint16_t d16;
    std::memcpy(&d16, blk, 2);
    if (t == GGML_TYPE_Q8_0) {
        std::memcpy(v, blk + 2, kBlock);
    } else if (t == GGML_TYPE_Q4_0) {
        const uint8_t* qs = blk + 2;
        // Each byte holds value j in its low four bits and value j + 16 in its high four, both
        // stored with 8 added: 0x3A gives 10 - 8 = 2 for v[j] and 3 - 8 = -5 for v[j + 16].
        for (int j = 0; j < 16; ++j) {
            v[j] = static_cast<int8_t>((qs[j] & 0x0F) - 8);
            v[j + 16] = static_cast<int8_t>((qs[j] >> 4) - 8);
        }
    } else {  // Q5_0: the fifth bits of the 32 values, then their low four bits
        uint32_t qh;
        std::memcpy(&qh, blk + 2, 4);
        const uint8_t* qs = blk + 6;
        for (int j = 0; j < 16; ++j) {
            // Bit j of qh belongs to value j and bit j + 16 to value j + 16; each is moved to bit
            // 4, the second by a shift of 16 - 4 = 12. With low bits 3, a set fifth bit gives 19 -
            // 16 = 3 and a clear one 3 - 16 = -13.
            const int h0 = static_cast<int>(((qh >> j) << 4) & 0x10), h1 = static_cast<int>((qh >> (j + 12)) & 0x10);
            v[j] = static_cast<int8_t>(((qs[j] & 0x0F) | h0) - 16);
            v[j + 16] = static_cast<int8_t>(((qs[j] >> 4) | h1) - 16);
        }
    }
    return ggml_fp16_to_fp32(d16);
}

// A panel of weight rows [n0, n0 + rows) as the kernel reads it: for each
// block, the 8 groups of 4 bytes of 16 rows for the first half, then for the
// second, each byte offset by 128 (VPDPBUSD multiplies unsigned by signed
// bytes); then each block's 32 scales. Rows past the weight are zeros.
constexpr int64_t kPanelBlockBytes = kPanel * kBlock + kPanel * sizeof(float);
// n0 must be a multiple of kPanel below the weight's row count, and out must hold kPanelBlockBytes
// for each block of a row. The last panel may have fewer rows than 32, but is written in full so
// that the kernels can load whole registers.
void pack_panel(const ggml_tensor* w, int64_t n0, uint8_t* out) {
    const int64_t nb = w->ne[0] / kBlock, rows = std::min<int64_t>(kPanel, w->ne[1] - n0);
    const size_t block_bytes = ggml_type_size(w->type);
    for (int64_t b = 0; b < nb; ++b) {
        uint8_t* qb = out + b * kPanelBlockBytes;
        auto* db = reinterpret_cast<float*>(qb + kPanel * kBlock);
        for (int r = 0; r < kPanel; ++r) {
            // Row 17, for example, is in the second half (512 bytes on) and in lane 1 there (4
            // bytes on), so its first group starts at byte 516 of the block and its next group 64
            // bytes later.
            uint8_t* lane = qb + (r / 16) * (kGroups * 64) + (r % 16) * 4;
            int8_t v[kBlock] = {};
            // The test on r keeps the read inside the weight's data. A padding row keeps v at zero
            // and gets the scale 0, so whatever its bytes sum to, it adds nothing.
            db[r] = r < rows ? unpack_block(w->type,
                                            static_cast<const uint8_t*>(w->data) + (n0 + r) * w->nb[1] + b * block_bytes, v)
                             : 0.0f;
            for (int g = 0; g < kGroups; ++g)
                for (int i = 0; i < 4; ++i) lane[g * 64 + i] = static_cast<uint8_t>(v[g * 4 + i]) ^ 0x80u;
        }
    }
}

// A quantised column: K bytes, then nb scales, then nb offsets.
int64_t column_bytes(int64_t K) { return K + (K / kBlock) * 8; }

// One column of x in 8 bits per block: d = max|x| / 127, q = x / d rounded
// to nearest even; and per block -128 · Σq, which takes away what the weight
// bytes' offset adds.
__attribute__((target("avx512f,avx512bw"))) void quantise_column(const float* x, int64_t nb, int8_t* q, float* d,
                                                                  int32_t* offset) {
    for (int64_t b = 0; b < nb; ++b) {
        const __m512 v0 = _mm512_loadu_ps(x + b * kBlock), v1 = _mm512_loadu_ps(x + b * kBlock + 16);
        const float amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(v0), _mm512_abs_ps(v1)));
        // A block of zeros would divide by zero here; it gets the factor 0 instead, and its scale
        // d is 0 too. Otherwise, with a largest magnitude of 2.54, id is 50 and d is 0.02: the
        // value 1.0 is stored as 50 and stands for 50 · 0.02 = 1.0.
        const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
        d[b] = amax / 127.0f;
        const __m512 s = _mm512_set1_ps(id);
        const __m512i i0 = _mm512_cvtps_epi32(_mm512_mul_ps(v0, s)), i1 = _mm512_cvtps_epi32(_mm512_mul_ps(v1, s));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + b * kBlock), _mm512_cvtsepi32_epi8(i0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + b * kBlock + 16), _mm512_cvtsepi32_epi8(i1));
        // The sum is taken from the 32-bit values, which equal the stored bytes because scaling by
        // the block's own maximum keeps them within ±127 and the narrowing has nothing to clip. At
        // most it is 32 · 127 = 4064 in magnitude, so the offset stays within 520192 and fits
        // easily.
        offset[b] = -128 * _mm512_reduce_add_epi32(_mm512_add_epi32(i0, i1));
    }
}

// out[c][0..cols) for C quantised columns (ldq bytes apart) against one
// packed panel.
template <int C>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) void tile(const uint8_t* wp, const int8_t* q,
                                                                           int64_t ldq, int64_t K, int64_t nb,
                                                                           float* out, int64_t ldo, int64_t cols) {
    const auto* qd = reinterpret_cast<const float*>(q + K);
    const auto* qo = reinterpret_cast<const int32_t*>(q + K + nb * 4);
    // The floats and offsets of neighbouring columns lie ldq bytes apart, as the bytes do, so ldq
    // must be a multiple of 4. It is, since K is a multiple of 32 and each block adds 8 bytes.
    const int64_t fstride = ldq / 4;  // a column's stride in its floats and offsets
    __m512 acc[C][2];
#pragma GCC unroll 8
    // The running totals are floats because each block has its own scales: integer sums can be
    // gathered within a block but not across blocks.
    for (int c = 0; c < C; ++c) acc[c][0] = acc[c][1] = _mm512_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
        const uint8_t* wb = wp + b * kPanelBlockBytes;
        const int8_t* qb = q + b * kBlock;
        __m512i s[C][2];
#pragma GCC unroll 8
        // Starting from the offset leaves the true signed sum once all groups are added. For a
        // weight value -3 and q = 50, the kernel adds 125 · 50 = 6250 to a start of -128 · 50 =
        // -6400, which gives -150 = -3 · 50.
        for (int c = 0; c < C; ++c) s[c][0] = s[c][1] = _mm512_set1_epi32(qo[c * fstride + b]);
#pragma GCC unroll 8
        for (int g = 0; g < kGroups; ++g) {
            const __m512i w0 = _mm512_loadu_si512(wb + g * 64);
            const __m512i w1 = _mm512_loadu_si512(wb + kGroups * 64 + g * 64);
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) {
                int32_t four;
                // The same four values of the column go to every lane, where they meet the four
                // matching values of a different weight row; one instruction thus advances 16
                // rows.
                std::memcpy(&four, qb + c * ldq + g * 4, 4);
                const __m512i a = _mm512_set1_epi32(four);
                s[c][0] = _mm512_dpbusd_epi32(s[c][0], w0, a);
                s[c][1] = _mm512_dpbusd_epi32(s[c][1], w1, a);
            }
        }
        const auto* wd = reinterpret_cast<const float*>(wb + kPanel * kBlock);
        const __m512 d0 = _mm512_loadu_ps(wd), d1 = _mm512_loadu_ps(wd + 16);
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            const __m512 da = _mm512_set1_ps(qd[c * fstride + b]);
            // With weights of at most 128 and x of at most 127 in magnitude, a block's sum is at
            // most 520192, below 2^24, so its conversion to float is exact. Rounding enters with
            // the scales and the running total.
            acc[c][0] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s[c][0]), _mm512_mul_ps(d0, da), acc[c][0]);
            acc[c][1] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s[c][1]), _mm512_mul_ps(d1, da), acc[c][1]);
        }
    }
    // Rows of padding must not be stored: they would land on the next column's first rows, or past
    // the output in the last column. With cols = 20, m0 has all 16 bits and m1 is 0xF; with 16 or
    // fewer, m1 is 0 and the second store writes nothing.
    const __mmask16 m0 = cols >= 16 ? __mmask16(0xffff) : __mmask16((1u << cols) - 1u);
    const __mmask16 m1 = cols >= 32 ? __mmask16(0xffff) : cols <= 16 ? __mmask16(0) : __mmask16((1u << (cols - 16)) - 1u);
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
        _mm512_mask_storeu_ps(out + c * ldo, m0, acc[c][0]);
        _mm512_mask_storeu_ps(out + c * ldo + 16, m1, acc[c][1]);
    }
}

// The same with AVX2: a column's bytes through two saturating packs (whose
// lanes come out as 0 1 4 5 2 3 6 7 of 4 bytes, put back by a permute).
__attribute__((target("avx2,fma"))) void quantise_column_avx2(const float* x, int64_t nb, int8_t* q, float* d,
                                                               int32_t* offset) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    for (int64_t b = 0; b < nb; ++b) {
        __m256 v[4], m = _mm256_setzero_ps();
        for (int i = 0; i < 4; ++i) {
            v[i] = _mm256_loadu_ps(x + b * kBlock + 8 * i);
            // Clearing the sign bit gives the magnitude, so m gathers the largest of each lane;
            // the lines after the loop fold its eight lanes into one.
            m = _mm256_max_ps(m, _mm256_andnot_ps(sign, v[i]));
        }
        __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
        h = _mm_max_ps(h, _mm_movehl_ps(h, h));
        const float amax = _mm_cvtss_f32(_mm_max_ss(h, _mm_movehdup_ps(h)));
        const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
        d[b] = amax / 127.0f;
        const __m256 s = _mm256_set1_ps(id);
        __m256i i[4];
        for (int k = 0; k < 4; ++k) i[k] = _mm256_cvtps_epi32(_mm256_mul_ps(v[k], s));
        const __m256i w16 = _mm256_packs_epi32(i[0], i[1]), x16 = _mm256_packs_epi32(i[2], i[3]);
        // Both packs work within 128-bit halves, so the block's 4-byte groups stand here as 0 2 4
        // 6 in the low half and 1 3 5 7 in the high one. Taking elements 0, 4, 1, 5 and so on
        // restores the order 0 to 7, which the kernels need to pair x with the right weight
        // values.
        const __m256i b8 = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(w16, x16), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + b * kBlock), b8);
        const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(i[0], i[1]), _mm256_add_epi32(i[2], i[3]));
        // Folds eight lanes to four, then two, then one; the total is the block's Σq, from which
        // the offset follows as in quantise_column.
        __m128i t = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4e));
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xb1));
        offset[b] = -128 * _mm_cvtsi128_si32(t);
    }
}

// tile() with AVX-VNNI's 256-bit VPDPBUSD: the panel's halves of 16 rows one
// after the other (AVX2 has 16 registers), 3 columns at a time.
template <int C>
__attribute__((target("avx2,fma,avxvnni"))) void tile_avxvnni(const uint8_t* wp, const int8_t* q, int64_t ldq,
                                                              int64_t K, int64_t nb, float* out, int64_t ldo,
                                                              int64_t cols) {
    const auto* qd = reinterpret_cast<const float*>(q + K);
    const auto* qo = reinterpret_cast<const int32_t*>(q + K + nb * 4);
    const int64_t fstride = ldq / 4;
    // A panel with 16 rows or fewer ends after its first half, as the second holds padding alone.
    for (int half = 0; half < 2 && half * 16 < cols; ++half) {
        __m256 acc[C][2];
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) acc[c][0] = acc[c][1] = _mm256_setzero_ps();
        for (int64_t b = 0; b < nb; ++b) {
            const uint8_t* wb = wp + b * kPanelBlockBytes + half * kGroups * 64;
            const int8_t* qb = q + b * kBlock;
            __m256i s[C][2];
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) s[c][0] = s[c][1] = _mm256_set1_epi32(qo[c * fstride + b]);
#pragma GCC unroll 8
            for (int g = 0; g < kGroups; ++g) {
                const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wb + g * 64));
                // A group's 64 bytes cover 16 rows at 4 bytes each, so two 256-bit loads take rows
                // 0 to 7 and 8 to 15 of this half.
                const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wb + g * 64 + 32));
#pragma GCC unroll 8
                for (int c = 0; c < C; ++c) {
                    int32_t four;
                    std::memcpy(&four, qb + c * ldq + g * 4, 4);
                    const __m256i a = _mm256_set1_epi32(four);
                    s[c][0] = _mm256_dpbusd_avx_epi32(s[c][0], w0, a);
                    s[c][1] = _mm256_dpbusd_avx_epi32(s[c][1], w1, a);
                }
            }
            // The scales follow the bytes of both halves, so their address is counted from the
            // start of the block and not from wb, which already includes the half's offset.
            const auto* wd = reinterpret_cast<const float*>(wp + b * kPanelBlockBytes + kPanel * kBlock) + half * 16;
            const __m256 d0 = _mm256_loadu_ps(wd), d1 = _mm256_loadu_ps(wd + 8);
#pragma GCC unroll 8
            for (int c = 0; c < C; ++c) {
                const __m256 da = _mm256_set1_ps(qd[c * fstride + b]);
                acc[c][0] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(s[c][0]), _mm256_mul_ps(d0, da), acc[c][0]);
                acc[c][1] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(s[c][1]), _mm256_mul_ps(d1, da), acc[c][1]);
            }
        }
        const int64_t n = std::min<int64_t>(16, cols - half * 16);
        const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        // A lane is stored where its index is below the count of rows left. For cols = 20 the
        // second half has n = 4: m0 selects lanes 0 to 3, and m1 compares -4 with each lane and
        // selects none.
        const __m256i m0 = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), lanes);
        const __m256i m1 = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n) - 8), lanes);
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            _mm256_maskstore_ps(out + c * ldo + half * 16, m0, acc[c][0]);
            _mm256_maskstore_ps(out + c * ldo + half * 16 + 8, m1, acc[c][1]);
        }
    }
}

using TileFn = void (*)(const uint8_t*, const int8_t*, int64_t, int64_t, int64_t, float*, int64_t, int64_t);
using QuantiseFn = void (*)(const float*, int64_t, int8_t*, float*, int32_t*);

// The kernels of a width: a tile for 1..C columns.
struct Kernels {
    // The widest tile in the table; product_op steps by it and indexes tiles with 1 up to this
    // number, so those entries must not be null.
    int columns;
    TileFn tiles[kTileCols + 1];
    QuantiseFn quantise;
};
constexpr Kernels kKernels16 = {4, {nullptr, tile<1>, tile<2>, tile<3>, tile<4>}, quantise_column};
constexpr Kernels kKernels8 = {3, {nullptr, tile_avxvnni<1>, tile_avxvnni<2>, tile_avxvnni<3>, nullptr},
                               quantise_column_avx2};

bool has_vnni512() {
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
    return yes;
}
bool has_avxvnni() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                            __builtin_cpu_supports("avxvnni");
    return yes;
}

// The kernels of the vector width the engine runs, or none.
const Kernels* kernels() {
    const int w = simd_width();
    // At width 16 without the AVX-512 VNNI features, the choice falls through to the 256-bit
    // kernels if the CPU has them. Null means that no integer product can be built.
    if (w == 16 && has_vnni512()) return &kKernels16;
    if (w >= 8 && has_avxvnni()) return &kKernels8;
    return nullptr;
}

// dst [column_bytes(K), M]: x's columns quantised.
void quantise_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const int64_t K = x->ne[0], nb = K / kBlock;
    // Each thread takes its own range of columns, and a column carries its own scales and offsets,
    // so the threads share no output.
    const auto [c0, c1] = thread_share(x->ne[1], ith, nth);
    for (int64_t c = c0; c < c1; ++c) {
        auto* col = static_cast<int8_t*>(dst->data) + c * dst->nb[1];
        kernels()->quantise(reinterpret_cast<const float*>(static_cast<const char*>(x->data) + c * x->nb[1]), nb, col,
                        reinterpret_cast<float*>(col + K), reinterpret_cast<int32_t*>(col + K + nb * 4));
    }
}

// dst [nb · kPanelBlockBytes, panels]: the weight's panels.
void pack_op(ggml_tensor* dst, int ith, int nth, void*) {
    const auto [p0, p1] = thread_share(dst->ne[1], ith, nth);
    for (int64_t p = p0; p < p1; ++p)
        pack_panel(dst->src[0], p * kPanel, static_cast<uint8_t*>(dst->data) + p * dst->nb[1]);
}

// dst [N, M] = w · x from the packed panels and quantised columns: the
// pairs of a panel and a run of columns shared among the threads.
constexpr int64_t kRunColumns = 64;
// Rows and columns are cut in two directions so that a weight with few panels can still occupy
// several threads. For N = 100 and M = 130 there are 4 panels and 3 runs, hence 12 units; unit 7
// is panel 2 and run 1, that is rows 64 to 95 of columns 64 to 127.
void product_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* wp = dst->src[1];
    const ggml_tensor* xq = dst->src[2];
    const int64_t K = w->ne[0], N = w->ne[1], M = xq->ne[1], nb = K / kBlock;
    const int64_t panels = wp->ne[1], runs = (M + kRunColumns - 1) / kRunColumns;
    const int64_t ldo = dst->nb[1] / static_cast<int64_t>(sizeof(float));
    const int64_t ldq = xq->nb[1];
    auto* out = static_cast<float*>(dst->data);
    // Dereferenced without a test: int8_mul_mat adds this node only after kernels() has returned a
    // set.
    const Kernels& k = *kernels();
    const auto [u0, u1] = thread_share(panels * runs, ith, nth);
    for (int64_t u = u0; u < u1; ++u) {
        // Units are numbered panel first, so consecutive units of a thread reuse the same panel
        // over several runs of columns.
        const int64_t p = u / runs, r = u % runs;
        const auto* pq = static_cast<const uint8_t*>(wp->data) + p * wp->nb[1];
        const int64_t n0 = p * kPanel, rows = std::min<int64_t>(kPanel, N - n0);
        const int64_t r1 = std::min(M, (r + 1) * kRunColumns);
        for (int64_t c = r * kRunColumns; c < r1; c += k.columns) {
            // The last tile of a run may be narrower: a full run of 64 columns is 16 tiles of 4,
            // or 21 tiles of 3 and one of 1. Cutting at r1 keeps a tile out of the next run, which
            // another thread may be writing.
            const int64_t n = std::min<int64_t>(k.columns, r1 - c);
            const auto* col = static_cast<const int8_t*>(xq->data) + c * ldq;
            k.tiles[n](pq, col, ldq, K, nb, out + c * ldo + n0, ldo, rows);
        }
    }
}

// These are the conditions the nodes rely on without testing them again. The weight must be a
// contiguous 2-D matrix with rows of whole blocks, in host memory if it has a buffer, since
// pack_panel reads its data directly. The columns of x may be spaced apart, but the values within
// one must be adjacent.
bool applies(const ggml_tensor* w, const ggml_tensor* x) {
    return packable(w->type) && x->type == GGML_TYPE_F32 && ggml_is_contiguous(w) && w->ne[2] == 1 &&
           w->ne[3] == 1 && x->ne[2] == 1 && x->ne[3] == 1 && x->ne[0] == w->ne[0] && w->ne[0] % kBlock == 0 &&
           x->nb[0] == sizeof(float) && x->nb[1] % sizeof(float) == 0 && x->ne[1] >= kInt8ProductMinColumns &&
           (w->buffer == nullptr || ggml_backend_buffer_is_host(w->buffer));
}

}  // namespace

bool int8_product_available() { return kernels() != nullptr; }

// Returns null when the product cannot or should not be done this way, and the caller must then
// build another one. Otherwise nothing is computed yet: packing and quantising run as nodes
// whenever the graph is computed.
ggml_tensor* int8_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    // Decided at the first call and kept for the life of the process.
    static const bool on = env_override(nullptr, "TALEVERK_NO_INT8_PRODUCT", true);
    if (!on || kernels() == nullptr || !applies(w, x)) return nullptr;
    const int64_t K = w->ne[0], N = w->ne[1], M = x->ne[1];
    ggml_tensor* xs[1] = {x};
    ggml_tensor* xq = ggml_custom_4d(ctx, GGML_TYPE_I8, column_bytes(K), M, 1, 1, xs, 1, quantise_op, GGML_N_TASKS_MAX,
                                     nullptr);
    ggml_tensor* ws[1] = {w};
    // The panel count is rounded up, so 100 rows give 4 panels, the last with 4 rows.
    ggml_tensor* wp = ggml_custom_4d(ctx, GGML_TYPE_I8, (K / kBlock) * kPanelBlockBytes, (N + kPanel - 1) / kPanel, 1, 1,
                                     ws, 1, pack_op, GGML_N_TASKS_MAX, nullptr);
    // The order is the one product_op reads its sources in. The weight itself is passed for its K
    // and N, as the packed panels no longer tell how many rows of the last one are real. Having
    // the other two as sources makes ggml compute them before the product.
    ggml_tensor* args[3] = {w, wp, xq};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, N, M, 1, 1, args, 3, product_op, GGML_N_TASKS_MAX, nullptr);
}

// The node is recognised by the function it runs, so a change of the function given to
// ggml_custom_4d above must be made here too.
bool is_int8_mul_mat(const ggml_tensor* t) { return custom_node_fun(t) == product_op; }

// True for the two nodes that feed a product, which lets a caller tell their work from the
// product's own.
bool is_int8_product_preparation(const ggml_tensor* t) {
    const ggml_custom_op_t f = custom_node_fun(t);
    return f == quantise_op || f == pack_op;
}

}  // namespace tvk

TVK_INTRINSICS_END
