#pragma once
// (Fast)Conformer encoder layers as ggml graph builders: the 8x convolutional
// subsampling, the block, and its feed-forward, relative-position attention
// and convolution modules. Shapes innermost first: [d, T, B] is B sequences
// of T frames of d values. A null result is a geometry error.
#include <ggml.h>

namespace tvk::conformer {

struct BlockWeights {
    // first feed-forward
    ggml_tensor* ff1_norm_w = nullptr;
    ggml_tensor* ff1_norm_b = nullptr;
    ggml_tensor* ff1_up_w = nullptr;  // [d, F]
    ggml_tensor* ff1_up_b = nullptr;
    ggml_tensor* ff1_down_w = nullptr;  // [F, d]
    ggml_tensor* ff1_down_b = nullptr;
    // attention
    ggml_tensor* att_norm_w = nullptr;
    ggml_tensor* att_norm_b = nullptr;
    ggml_tensor* q_w = nullptr;  // [d, d]
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* o_w = nullptr;
    ggml_tensor* o_b = nullptr;
    ggml_tensor* pos_w = nullptr;       // [d, d], no bias
    ggml_tensor* pos_bias_u = nullptr;  // [d_k, H]
    ggml_tensor* pos_bias_v = nullptr;  // [d_k, H]
    // convolution module
    ggml_tensor* conv_norm_w = nullptr;
    ggml_tensor* conv_norm_b = nullptr;
    ggml_tensor* pw1_w = nullptr;  // d -> 2d: [d, 2d] or [1, d, 2d]
    ggml_tensor* pw1_b = nullptr;
    ggml_tensor* dw_w = nullptr;  // [K, 1, d] or [K, d]
    ggml_tensor* dw_b = nullptr;
    ggml_tensor* pw2_w = nullptr;  // d -> d
    ggml_tensor* pw2_b = nullptr;
    ggml_tensor* bn_scale = nullptr;  // folded batch norm [d]
    ggml_tensor* bn_shift = nullptr;
    ggml_tensor* conv_ln_w = nullptr;  // used instead of the batch norm on request
    ggml_tensor* conv_ln_b = nullptr;
    // second feed-forward
    ggml_tensor* ff2_norm_w = nullptr;
    ggml_tensor* ff2_norm_b = nullptr;
    ggml_tensor* ff2_up_w = nullptr;
    ggml_tensor* ff2_up_b = nullptr;
    ggml_tensor* ff2_down_w = nullptr;
    ggml_tensor* ff2_down_b = nullptr;
    // output
    ggml_tensor* out_norm_w = nullptr;
    ggml_tensor* out_norm_b = nullptr;
};

struct ConvOptions {
    bool pw_matmul = true;             // pointwise convolutions as plain matrix products
    bool conv0_direct = true;          // first subsampling convolution as ggml's direct 2-D convolution
    bool conv0_products = false;       // ... of one input channel as a padded unfold and one product (the CPU's)
    bool dw_direct = true;             // block depthwise convolution through the direct kernel
    bool dw_channels_inner = false;    // ... reading the frames with the channels innermost (the CPU's kernel)
    bool subsample_dw_direct = true;   // subsampling depthwise convolutions through the direct kernel
    bool causal_subsample = false;     // causal subsampling padding
    bool extent_masks = false;         // extent masks in the subsampling stage
    bool subsample_pw_unfold_f32 = false;  // subsampling pointwise convs as F32 unfold + product
    bool subsample_channels_inner = false;  // the subsampling with the channels innermost (the CPU's), unless
                                            // masked, unfolded or of several input channels
};

// The device-dependent switches as the encoders set them: pointwise as
// products unless Vulkan (TALEVERK_CONV_DIRECT_PW / _NO_DIRECT_PW), the first
// subsampling convolution direct, depthwise direct in the blocks and, unless
// the device is a Metal one, in the subsampling (TALEVERK_CONV_DIRECT_DW /
// _NO_DIRECT_DW force either way). The model-given flags stay false.
ConvOptions device_conv_options(const char* device_name);

struct BlockOptions {
    int d_model = 0;
    int n_heads = 0;
    int conv_kernel = 0;
    int kv_type = 0;  // flash K/V type: 0 F32, 1 F16, 43 automatic
    bool flash_attn = false;
    ConvOptions conv;
    int att_context_left = -1;  // -1: unlimited
    int att_context_right = -1;
    int chunked = 0;
    int windowed = 0;
    ggml_tensor* chunk_mask = nullptr;    // [T, T] (chunked) or [W, C, 1, N] (windowed)
    ggml_tensor* att_pad_mask = nullptr;  // [T, 1, 1, B]
    int conv_left_pad = -1;               // negative: symmetric (K-1)/2
    int conv_right_pad = -1;
    ggml_tensor* conv_pad_mask = nullptr;  // multiplied in before the depthwise convolution
    bool conv_layer_norm = false;
    bool helped_products = false;  // the weights' products may share their rows with the computing thread's helper
    ggml_tensor* att_cache = nullptr;  // [d, L_c, B] normalised input frames
    ggml_tensor* att_cache_out = nullptr;
    ggml_tensor* conv_cache = nullptr;  // [d, conv_left_pad, B] depthwise input frames
    ggml_tensor* conv_cache_out = nullptr;
    ggml_tensor* k_cache = nullptr;  // [d, L_c, B] projected keys
    ggml_tensor* v_cache = nullptr;
    ggml_tensor* k_cache_out = nullptr;
    ggml_tensor* v_cache_out = nullptr;
    ggml_tensor* pos_term = nullptr;  // projected position term [d_k, P, H, 1]
    ggml_cgraph* graph = nullptr;     // where cache writes are expanded
};

struct SubsampleWeights {
    ggml_tensor* conv0_w = nullptr;  // [3, 3, 1, C]
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv2_w = nullptr;  // depthwise [3, 3, 1, C]
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* conv3_w = nullptr;  // pointwise [1, 1, C, C]
    ggml_tensor* conv3_b = nullptr;
    ggml_tensor* conv5_w = nullptr;
    ggml_tensor* conv5_b = nullptr;
    ggml_tensor* conv6_w = nullptr;
    ggml_tensor* conv6_b = nullptr;
    ggml_tensor* out_w = nullptr;  // [F' * C, d]
    ggml_tensor* out_b = nullptr;
};

// Input tensors [1, T_stage, 1, B] the caller fills per batch item.
struct SubsampleMasks {
    ggml_tensor* valid_s1 = nullptr;
    ggml_tensor* valid_s2 = nullptr;
    ggml_tensor* valid_s3 = nullptr;
    ggml_tensor* extent_s2 = nullptr;
    ggml_tensor* extent_s3 = nullptr;
};

using TapCallback = void (*)(void* user, const char* name, ggml_tensor* t);

// mel [T, n_mels, 1, B] -> [d, T', B]; masks are made only when asked for.
ggml_tensor* build_pre_encode(ggml_context* ctx, const SubsampleWeights& w, ggml_tensor* mel,
                              const ConvOptions& opt, const char* name_prefix, const char* model_tag,
                              SubsampleMasks* masks);

ggml_tensor* build_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const BlockWeights& w,
                         const BlockOptions& o, TapCallback tap = nullptr, void* tap_user = nullptr);

// x + 0.5 * FF(x)
// (helped: its products may share their rows with the computing thread's
// helper, the same bits.)
ggml_tensor* build_feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                ggml_tensor* up_w, ggml_tensor* up_b, ggml_tensor* down_w, ggml_tensor* down_b,
                                bool helped = false);

// Transformer-XL style attention. pos_emb [d, P_len]: row k stands for the
// distance (T_kv - 1) - k (query minus key). q_src, k_pre and v_pre
// ([d, T, B], keys and values already projected) make it rectangular.
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* kv_src, ggml_tensor* pos_emb, const BlockWeights& w,
                          const BlockOptions& o, ggml_tensor* q_src = nullptr, ggml_tensor* k_pre = nullptr,
                          ggml_tensor* v_pre = nullptr);

// x [d, T, B], already normalised -> [d, T, B].
ggml_tensor* build_conv_module(ggml_context* ctx, ggml_tensor* x, const BlockWeights& w, const BlockOptions& o);

}  // namespace tvk::conformer
