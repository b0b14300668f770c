#pragma once
// SAN-M encoder blocks: self-attention with an FSMN memory block, as the
// SenseVoice and Fun-ASR-Nano encoders use them. Shapes innermost first.
#include <ggml.h>

namespace tvk::sanm {

struct LayerWeights {
    ggml_tensor* norm1_w = nullptr;
    ggml_tensor* norm1_b = nullptr;  // may be absent
    ggml_tensor* qkv_w = nullptr;    // [d_in, 3 * n_feat]
    ggml_tensor* qkv_b = nullptr;
    ggml_tensor* out_w = nullptr;  // [n_feat, n_feat]
    ggml_tensor* out_b = nullptr;
    ggml_tensor* fsmn_w = nullptr;  // [K, 1, n_feat]
    ggml_tensor* norm2_w = nullptr;
    ggml_tensor* norm2_b = nullptr;  // may be absent
    ggml_tensor* ff1_w = nullptr;
    ggml_tensor* ff1_b = nullptr;
    ggml_tensor* ff2_w = nullptr;
    ggml_tensor* ff2_b = nullptr;
};

struct Options {
    int n_heads = 4;
    int n_feat = 512;
    int fsmn_kernel = 11;
    ggml_tensor* att_mask = nullptr;   // additive, [T, T, 1, B]
    ggml_tensor* fsmn_mask = nullptr;  // multiplicative, [1, T, B]
    bool flash_attn = false;
};

// x [d_in, T, B] -> [n_feat, T, B]; no attention residual (the width changes).
ggml_tensor* build_first_block(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Options& o);
// x [n_feat, T, B] -> [n_feat, T, B], both residuals.
ggml_tensor* build_block(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Options& o);

}  // namespace tvk::sanm
