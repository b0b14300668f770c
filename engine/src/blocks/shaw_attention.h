#pragma once
// Block attention with Shaw relative positions (the Granite encoders): the
// frames are cut into blocks of c and each block attends within itself.
#include <ggml.h>

namespace granite_conformer {

struct ShawWeights {
    ggml_tensor* norm_w = nullptr;
    ggml_tensor* norm_b = nullptr;  // optional
    ggml_tensor* q_w = nullptr;     // [d, H * d_h], no bias
    ggml_tensor* kv_w = nullptr;    // [d, 2 * H * d_h]: keys, then values; no bias
    ggml_tensor* rel_emb = nullptr;  // [d_h, distances]: one row per distance index
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;  // optional
};

// x [d, T_enc, B] -> [d, T_enc, B], or null. zero_pad [d, g*c - T_enc, B]
// is appended when T_enc < g*c. dist_index holds c*c int32 embedding rows
// (query q, key k at q*c + k); when dist_list (2c - 1 int32 rows, entry r
// for the key-minus-query distance r - c + 1) is given it is used instead.
// block_mask is added to the scaled scores: [c, c, 1, 1] or [c, c, 1, g*B].
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* dist_index,
                             ggml_tensor* block_mask, const ShawWeights& w, int n_heads, int d_head, float norm_eps,
                             int block_size, int n_blocks, int T_enc, ggml_tensor* dist_list = nullptr);

}  // namespace granite_conformer
