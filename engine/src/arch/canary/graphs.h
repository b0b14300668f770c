#pragma once
// Compute graphs of the Canary encoder and decoder. The builders describe
// the computation in the caller's no-data context; the run allocates, fills
// the named inputs and computes.
#include <ggml.h>

#include <cstdint>

#include "canary.h"

namespace tvk::canary {

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;   // "mel.in" F32 [frames, 128]
    ggml_tensor* pos_in = nullptr;   // "pos_emb.in" F32 [E, 2T - 1], null without blocks
    ggml_tensor* pre_out = nullptr;  // [E, T]
    ggml_tensor* out = nullptr;      // "enc.final"
    ggml_cgraph* graph = nullptr;
};

struct DecoderGraph {
    ggml_tensor* token_ids = nullptr;
    ggml_tensor* pos_ids = nullptr;
    ggml_tensor* causal_mask = nullptr;  // F32 [n_past + n, n], with n >= 2
    ggml_tensor* logits = nullptr;       // log-softmax, without the argmax
    ggml_tensor* argmax = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct CrossKvGraph {
    ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" F32 [D, T_enc(, n)]
    ggml_cgraph* graph = nullptr;
};

struct StepGraph {
    ggml_tensor* token_ids = nullptr;   // I32 [n]
    ggml_tensor* pos_ids = nullptr;     // I32 [n]
    ggml_tensor* kv_idx = nullptr;      // I64 [1(, n)]
    ggml_tensor* self_mask = nullptr;   // F16 [window, 1(, 1, n)]
    ggml_tensor* cross_mask = nullptr;  // batched only: the cache's mask
    ggml_tensor* argmax = nullptr;      // I32 [n]
    ggml_cgraph* graph = nullptr;
};

// kv_type as the conformer blocks take it: 0 F32, 1 F16, 43 automatic.
EncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryModel& m, int32_t n_mel_frames, int32_t kv_type,
                                 bool flash);
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const CanaryModel& m, const KvCache& kv, int32_t t_enc);
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CanaryModel& m, const KvCache& kv, int32_t n_tokens,
                                    int32_t n_past, bool argmax, bool flash);
StepGraph build_step_graph(ggml_context* ctx, const CanaryModel& m, const KvCache& kv, int32_t max_n_kv, bool flash);
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const CanaryModel& m, const KvCache& kv,
                                          int32_t t_enc_max, int32_t n);
StepGraph build_step_graph_batched(ggml_context* ctx, const CanaryModel& m, const KvCache& kv, int32_t window,
                                   int32_t t_enc_max, int32_t n, bool flash);

}  // namespace tvk::canary
