#pragma once
// The Parakeet encoder as ggml graphs: offline (single runs, batches,
// buffered windows), one cache-aware streaming chunk, and the small
// voice-activity head. The builders only add nodes and inputs to the
// caller's metadata-only context; the caller allocates, fills, computes.
#include <ggml.h>

#include <array>
#include <cstdint>
#include <vector>

#include "blocks/conformer.h"
#include "parakeet.h"

namespace tvk::parakeet {

struct EncoderInputOptions {
    bool length_masking = false;
    bool kernel_mode = false;
    int32_t n_kept_frames = 0;
};

// A buffered-streaming window in encoder frames.
struct EncoderWindow {
    int32_t left = 0, chunk = 0, right = 0;
    int32_t valid_frames = -1;
};

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* pos_emb_in = nullptr;
    ggml_tensor* chunk_mask_in = nullptr;
    bool blocked_chunk_mask = false;
    ggml_tensor* conv_pad_mask_in = nullptr;
    ggml_tensor* attn_pad_mask_in = nullptr;
    ggml_tensor* prompt_one_hot_in = nullptr;
    conformer::SubsampleMasks subsample_masks;
    ggml_tensor* spk_mask_in = nullptr;
    ggml_tensor* bg_mask_in = nullptr;
    ggml_tensor* kept_frames_in = nullptr;
    ggml_tensor* output = nullptr;
    ggml_tensor* pre_encode_out = nullptr;
    std::array<ggml_tensor*, 5> block0_taps{};  // after_ff1, after_attn, after_conv, after_ff2, out
    ggml_tensor* mid_block_out = nullptr;
    ggml_tensor* last_block_out = nullptr;
    int32_t mid_block_index = -1;
    int32_t last_block_index = -1;
    ggml_tensor* encoder_out = nullptr;
    ggml_tensor* prompted_out = nullptr;
    ggml_cgraph* graph = nullptr;
};

// One tensor per block in each list. channel [d, L], time [d, Kc].
struct StreamCacheIo {
    std::vector<ggml_tensor*> channel_in, time_in;
    std::vector<ggml_tensor*> channel_out, time_out;
    std::vector<ggml_tensor*> k_in, v_in;
    std::vector<ggml_tensor*> k_out, v_out;
    std::vector<ggml_tensor*> pos_proj;  // [d_head, P, heads] per block
    int32_t pos_proj_len = -1;
};

struct VadHeadGraph {
    ggml_tensor* mel_in = nullptr;
    conformer::SubsampleMasks subsample_masks;
    ggml_tensor* pre_encode_out = nullptr;
    ggml_tensor* proj = nullptr;
    ggml_tensor* ctx = nullptr;
    ggml_tensor* prob = nullptr;
    ggml_cgraph* graph = nullptr;
};

EncoderGraph build_encoder(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp, int32_t n_mel_frames,
                           int32_t kv_type, const char* device_name, const EncoderWindow* window, int32_t n_batch,
                           EncoderInputOptions opts);
EncoderGraph build_stream_encoder(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp,
                                  int32_t n_mel_chunk_frames, int32_t drop_extra, StreamCacheIo& io, int32_t kv_type,
                                  const char* device_name, bool speaker_masks);
VadHeadGraph build_vad_head(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp, int32_t n_mel_frames,
                            const char* device_name);
ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const std::vector<SpeakerKernel>& kernels,
                                    bool apply, ggml_tensor* spk_mask, ggml_tensor* bg_mask);
// Names and keeps block 0's intermediate results (user: the EncoderGraph).
void name_block0_tap(void* user, const char* name, ggml_tensor* t);

// The block weights as the conformer layers take them.
conformer::BlockWeights block_weights(const ParakeetBlockWeights& b);
conformer::SubsampleWeights subsample_weights(const ParakeetWeights& w);

}  // namespace tvk::parakeet
