/*
 * Builds two chained ggml custom nodes that compute unmasked attention. The first lays out each
 * head's transposed, padded keys followed by its values; the second reads that buffer, scales the
 * queries and runs a vector kernel on blocks of up to 32 queries of one head. Threads split the
 * first node by head and the second by (head, block) unit. Both derive the padded key count from
 * the same function, so the buffer's size, its writer and its reader agree on where the values
 * start.
 */
#include "long_attention.h"

#include "simd_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "blocks/common.h"
#include "custom_nodes.h"
#include "simd_choice.h"

namespace tvk {
namespace {

constexpr int64_t kQueries = 32;  // queries of a head per unit of work
constexpr int64_t kMinQueries = 32, kMinKeys = 32;

// Keys padded to a multiple of 64 (zero keys whose scores are set to −inf).
int64_t padded_keys(int64_t n_kv) { return (n_kv + 63) / 64 * 64; }

// dst [padded · hd + n_kv · hd, H]: each head's keys transposed (kᵀ [hd][padded])
// then its values [n_kv][hd], contiguous.
void prepare_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* k = dst->src[0];
    const ggml_tensor* v = dst->src[1];
    const int64_t hd = k->ne[0], n_kv = k->ne[1], H = k->ne[2], np = padded_keys(n_kv);
    const auto [h0, h1] = thread_share(H, ith, nth);
    for (int64_t h = h0; h < h1; ++h) {
        auto* kt = reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[1]);
        float* vv = kt + np * hd;
        // Key j becomes column j of kt, so the same dimension of neighbouring keys is contiguous
        // and one vector load takes several keys. With hd 64 and 100 keys, np is 128: kt takes
        // 8192 floats, its last 28 columns zero, and the 6400 value floats follow. Padding columns
        // never read k's data.
        for (int64_t j = 0; j < np; ++j) {
            const auto* kr = reinterpret_cast<const float*>(static_cast<const char*>(k->data) + j * k->nb[1] + h * k->nb[2]);
            for (int64_t d = 0; d < hd; ++d) kt[d * np + j] = j < n_kv ? kr[d] : 0.0f;
        }
        for (int64_t j = 0; j < n_kv; ++j)
            std::memcpy(vv + j * hd,
                        static_cast<const char*>(v->data) + j * v->nb[1] + h * v->nb[2], static_cast<size_t>(hd) * 4);
    }
}

// The same two .inc files are compiled once per vector width, each time inside a namespace that
// supplies the vector operations and the tile shape. A tile spans 4 vectors of 16 floats, or 64
// keys, here, and 2 vectors of 8, or 16 keys, in the AVX2 copy.
TVK_TARGET_AVX512_BEGIN
namespace v16 {
using namespace simd::v16;
inline constexpr int kRows = 4, kVecs = 4;
#include "simd_math.inc"
#include "long_attention.inc"
}  // namespace v16
TVK_TARGET_END

TVK_TARGET_AVX2_BEGIN
namespace v8 {
using namespace simd::v8;
inline constexpr int kRows = 4, kVecs = 2;  // AVX2 has 16 registers
#include "simd_math.inc"
#include "long_attention.inc"
}  // namespace v8
TVK_TARGET_END

// dst [hd, H, n_q]: units of (head, 32 queries) shared among the threads.
void attention_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* q = dst->src[0];
    const ggml_tensor* k = dst->src[1];
    const ggml_tensor* kv = dst->src[2];
    float scale;
    std::memcpy(&scale, dst->op_params + GGML_MAX_OP_PARAMS / sizeof(int32_t) - 1, sizeof scale);
    const int64_t hd = q->ne[0], n_q = q->ne[1], H = q->ne[2], n_kv = k->ne[1], np = padded_keys(n_kv);
    // Rounded up, so the last block of a head may be short: 100 queries give 4 blocks, the last
    // with 4 rows.
    const int64_t blocks = (n_q + kQueries - 1) / kQueries;
    // Scratch kept per thread between calls, so repeated nodes of the same size allocate nothing.
    thread_local std::vector<float> qs, s, o;
    qs.resize(static_cast<size_t>(kQueries * hd));
    o.resize(static_cast<size_t>(kQueries * hd));
    s.resize(static_cast<size_t>(kQueries * np));
    const auto [u0, u1] = thread_share(H * blocks, ith, nth);
    for (int64_t u = u0; u < u1; ++u) {
        // Units run through all blocks of one head before the next: with 4 blocks per head, unit
        // 13 is head 3, block 1, starting at query 32.
        const int64_t h = u / blocks, i0 = (u % blocks) * kQueries, rows = std::min(kQueries, n_q - i0);
        const auto* kt = reinterpret_cast<const float*>(static_cast<const char*>(kv->data) + h * kv->nb[1]);
        const float* vv = kt + np * hd;
        // All 32 rows are filled even in a short block, by repeating the last query, so no row
        // holds stale data from an earlier unit; rows tells the kernel how many are real. Scaling
        // the queries here scales every score, since q·k is linear in q.
        for (int64_t r = 0; r < kQueries; ++r) {
            const auto* qr = reinterpret_cast<const float*>(static_cast<const char*>(q->data) +
                                                            std::min(i0 + r, n_q - 1) * q->nb[1] + h * q->nb[2]);
            for (int64_t d = 0; d < hd; ++d) qs[r * hd + d] = qr[d] * scale;
        }
        // Heads are dimension 1 and queries dimension 2 of dst, so consecutive rows of a block lie
        // nb[2] apart and each row needs its own address.
        auto out_row = [&](int64_t r) {
            return reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[1] + (i0 + r) * dst->nb[2]);
        };
        if (simd_width() == 16)
            v16::head_block(qs.data(), rows, hd, kt, vv, n_kv, np, s.data(), o.data(), out_row);
        else
            v8::head_block(qs.data(), rows, hd, kt, vv, n_kv, np, s.data(), o.data(), out_row);
    }
}

}  // namespace

ggml_tensor* long_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale) {
    // Evaluated once, at the first call; changing the environment variable later has no effect.
    static const bool on = simd_width() != 0 && env_override(nullptr, "TALEVERK_NO_LONG_ATTENTION", true);
    // Strides beyond the first are free, which is what admits views, but the floats of a row must
    // be adjacent. A head size divisible by 64 splits into whole tiles at either vector width,
    // with no remainder.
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
    // k is passed along although its data is already in kv: attention_op reads the unpadded key
    // count from its shape, which kv's row length does not give directly.
    ggml_tensor* args[3] = {q, k, kv};
    ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, hd, H, q->ne[1], 1, args, 3, attention_op, GGML_N_TASKS_MAX,
                                      nullptr);
    // The scale in the last of the node's parameters (the first hold its function).
    std::memcpy(out->op_params + GGML_MAX_OP_PARAMS / sizeof(int32_t) - 1, &scale, sizeof scale);
    return out;
}

// Custom nodes share one ggml op, so the function pointer stored in the node is what tells them
// apart.
bool is_long_attention(const ggml_tensor* t) { return custom_node_fun(t) == attention_op; }

bool is_long_attention_preparation(const ggml_tensor* t) { return custom_node_fun(t) == prepare_op; }

}  // namespace tvk

