#pragma once
// The Granite conformer block and what goes with it: two half-step
// feed-forward modules around block-local Shaw attention and a convolution
// module with a folded batch norm that may halve the time axis; the batch
// norms folded at load; stacked log-mel frames with deltas; the mask and
// position inputs of the attention blocks.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "blocks/shaw_attention.h"
#include "handles.h"

namespace tvk {
struct TensorBinder;
}

namespace granite_conformer {

struct BlockWeights {
    ggml_tensor *ff1_norm_w = nullptr, *ff1_norm_b = nullptr, *ff1_up_w = nullptr, *ff1_up_b = nullptr;
    ggml_tensor *ff1_down_w = nullptr, *ff1_down_b = nullptr;
    ShawWeights attn;  // its norm is the attention norm
    ggml_tensor *conv_norm_w = nullptr, *conv_norm_b = nullptr;
    ggml_tensor *pw1_w = nullptr, *pw1_b = nullptr;  // D -> 2E
    ggml_tensor* dw_w = nullptr;                     // [K, 1, E], no bias
    ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;  // folded batch norm [E]
    ggml_tensor *pw2_w = nullptr, *pw2_b = nullptr;  // E -> D
    ggml_tensor *ff2_norm_w = nullptr, *ff2_norm_b = nullptr, *ff2_up_w = nullptr, *ff2_up_b = nullptr;
    ggml_tensor *ff2_down_w = nullptr, *ff2_down_b = nullptr;
    ggml_tensor *out_norm_w = nullptr, *out_norm_b = nullptr;
};

// How one block sees its sequence of T frames: n_blocks attention blocks of
// context frames; the inputs of its length (zero pad when T is not a whole
// number of blocks, additive pad mask [c, c, 1, n_blocks * B], position
// rows 2c - 1, frame mask [1, T, B] for ragged batches or null).
struct BlockGeometry {
    int n_heads = 0, head_dim = 0, context = 0, n_blocks = 0, T = 0;
    bool halve = false;  // the depthwise convolution takes stride 2
    ggml_tensor *zero_pad = nullptr, *pad_mask = nullptr, *pos_rows = nullptr, *frame_mask = nullptr;
};

// Called with "post_ff1", "post_attn", "post_conv", "post_ff2" and "out".
using StageTap = std::function<void(const char* stage, ggml_tensor* t)>;

// x [D, T, B] -> [D, T, B], or [D, T/2, B] when halving; null when the
// attention cannot be built.
ggml_tensor* build_block(ggml_context* ctx, ggml_tensor* x, const BlockWeights& w, const BlockGeometry& g,
                         const StageTap& tap = {});

// One batch norm's tensors as the file keeps them.
struct RawBatchNorm {
    ggml_tensor *weight = nullptr, *bias = nullptr, *mean = nullptr, *var = nullptr;
};

// How a family names a block's tensors under its prefix: the feed-forward
// linears ("ff1" + up or down, ".weight" / ".bias"), the separator after
// "attn" and "conv", the output norm, and whether the pointwise
// convolutions are stored [1, in, out] rather than [in, out].
struct BlockNaming {
    const char* ff_up;
    const char* ff_down;
    char sep;
    const char* out_norm;
    bool pointwise_3d;
};
struct BlockSizes {
    int64_t D = 0, F = 0, A = 0, head_dim = 0, max_pos = 0, E = 0, K = 0;
};
// Looks up the tensors of n blocks ("enc.blocks.%d." + suffix) in the
// file's order; false at the first failure (logged under label).
bool bind_blocks(ggml_context* ctx, const char* label, int n, const BlockNaming& naming, const BlockSizes& z,
                 std::vector<BlockWeights>& blocks, std::vector<RawBatchNorm>& norms);
// The input projection ("enc.input_linear", [in, D]), the CTC head
// ("enc.ctc_proj", [D, C]) and its bypass ("enc.ctc_bypass", [C, D]).
void bind_encoder_heads(tvk::TensorBinder& bind, int64_t in, int64_t D, int64_t C, ggml_tensor*& input_w,
                        ggml_tensor*& input_b, ggml_tensor*& ctc_w, ggml_tensor*& ctc_b, ggml_tensor*& bypass_w,
                        ggml_tensor*& bypass_b);

// Folds each batch norm (epsilon 1e-5) into scale = w / sqrt(var + eps) and
// shift = b - mean * scale, two F32 tensors per norm in a new context and
// buffer on backend. False when either cannot be had.
bool fold_batch_norms(const std::vector<RawBatchNorm>& raw, ggml_backend_t backend, tvk::ContextPtr& ctx,
                      tvk::BufferPtr& buffer, std::vector<ggml_tensor*>& scales, std::vector<ggml_tensor*>& shifts,
                      bool& context_failed);

// fold_batch_norms into each block's scale and shift; on failure logs
// "<label>: BatchNorm-fusion context (or buffer) allocation failed — out of
// memory." and answers false.
bool fold_into_blocks(std::vector<BlockWeights>& blocks, const std::vector<RawBatchNorm>& raw, ggml_backend_t backend,
                      tvk::ContextPtr& ctx, tvk::BufferPtr& buffer, const char* label);

// Deltas (x[t+1] - x[t-1]) / 2 with the edges repeated, per mel row of the
// mel-major features (num_mels rows of F frames, F even), then pairs of
// frames stacked: F / 2 rows of [mel 2t, delta 2t, mel 2t+1, delta 2t+1]
// (without deltas [mel 2t, mel 2t+1]).
std::vector<float> stack_frames(const std::vector<float>& mel, int num_mels, int F, bool deltas);

// Entry k = max_pos + c - 1 - k: the table row of the distance c - 1 - k.
std::vector<int32_t> position_rows(int context, int max_pos);
// Per item (one of length T when lengths is empty; lengths capped at T) and
// attention block: c x c, the keys beyond the item's frames at -1e30.
std::vector<float> block_pad_mask(int context, int T, const std::vector<int32_t>& lengths);
// max(1, items) rows of T: 1 below the item's length, 0 from there.
std::vector<float> frame_mask(int T, const std::vector<int32_t>& lengths);

}  // namespace granite_conformer
