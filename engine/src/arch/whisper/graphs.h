#pragma once
// Compute graphs of the Whisper encoder and decoders. The builders only
// describe the computation in the caller's compute context (made without
// data); the run allocates, fills the named inputs and computes.
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "whisper.h"
#include "whisper_session.h"

namespace tvk::whisper {

struct EncoderGraph {
    ggml_tensor* mel = nullptr;  // "enc.mel.in" F32 [n_mels, n_frames]
    ggml_tensor* out = nullptr;  // "enc.final" [D, T_enc]
    ggml_tensor *conv1 = nullptr, *conv2 = nullptr, *pos = nullptr, *embed = nullptr;
    ggml_tensor *first_block = nullptr, *last_block = nullptr;
    std::vector<ggml_tensor*> blocks;
    ggml_cgraph* graph = nullptr;
};

struct DecoderGraph {
    ggml_tensor* token_ids = nullptr;
    ggml_tensor* encoder_out = nullptr;  // full decoder only
    ggml_tensor* causal_mask = nullptr;
    ggml_tensor* cross_mask = nullptr;   // cached decoder only
    ggml_tensor* out = nullptr;
    ggml_tensor *token_emb = nullptr, *pos_emb = nullptr, *embed_sum = nullptr;
    std::vector<ggml_tensor*> blocks;
    ggml_tensor* before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_tensor* logits = nullptr;  // log-probabilities
    ggml_cgraph* graph = nullptr;
};

struct CrossKvGraph {
    ggml_tensor* encoder_out = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct StepGraph {
    ggml_tensor* token_id = nullptr;
    ggml_tensor* pos_id = nullptr;
    ggml_tensor* kv_idx = nullptr;      // I64
    ggml_tensor* self_mask = nullptr;   // F16 [max_n_kv, 1(, 1, B)]
    ggml_tensor* cross_mask = nullptr;
    ggml_tensor* logits_raw = nullptr;
    int32_t max_n_kv = 0;
    int32_t n_seq = 1;
    ggml_cgraph* graph = nullptr;
};

// Flags of the cached decoder.
inline constexpr uint32_t kDecoderRawLogits = 1u;
inline constexpr uint32_t kDecoderFlash = 0xffu << 8;

EncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                 int32_t n_mel_frames, bool flash);
DecoderGraph build_decoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp, int32_t seq_len,
                                 int32_t t_enc, bool flash);
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  const KvCache& kv, ggml_tensor* encoder_out, int32_t t_enc);
DecoderGraph build_decoder_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                    const KvCache& kv, int32_t n_tokens, int32_t n_past, int32_t t_enc, int32_t kv_pad,
                                    uint32_t flags);
StepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp, const KvCache& kv,
                           int32_t max_n_kv, int32_t t_enc, bool flash);
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                          const KvCache& kv, int32_t t_enc, int32_t n_batch);
StepGraph build_step_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                   const KvCache& kv, int32_t max_n_kv, int32_t cross_len, int32_t n_batch,
                                   uint32_t flags);

// x [D, n_q]; keys and values from kv_src [D, n_kv] (x itself when null).
ggml_tensor* multi_head_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kv_src, ggml_tensor* mask,
                                  ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* k_w, ggml_tensor* v_w,
                                  ggml_tensor* v_b, ggml_tensor* out_w, ggml_tensor* out_b, int32_t d, int32_t h,
                                  bool flash);
// Queries from x over the cross cache of one layer. helped: its products and
// its flash attention share their rows with the thread's helpers (the cross
// cache is written after quiesce_product_helpers()).
ggml_tensor* cross_attention_cached(ggml_context* ctx, ggml_tensor* x, const KvCache& kv, ggml_tensor* mask,
                                    ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* out_w, ggml_tensor* out_b,
                                    int32_t d, int32_t h, int32_t t_enc, int32_t layer, bool flash,
                                    bool helped = false);

}  // namespace tvk::whisper
