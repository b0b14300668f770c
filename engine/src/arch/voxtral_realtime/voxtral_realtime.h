#pragma once
// The Voxtral Realtime family: a causal audio encoder (causal convolution
// stem, sliding-window transformer, a projector grouping k frames into one
// audio token) and a causal decoder that takes one audio token per position
// added to the previous token's embedding, its feed-forward norms scaled by
// a time embedding of the text delay.
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch/encoder_family.h"
#include "blocks/causal_lm.h"
#include "blocks/lm_session.h"
#include "frontend/mel.h"
#include "weights.h"

namespace tvk::voxtral_realtime {

struct HParams {
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_head_dim = 0;
    int32_t enc_ffn_dim = 0, num_mel_bins = 0, enc_max_positions = 0, enc_window = 0;
    float enc_rope_theta = 0.0f, enc_eps = 0.0f;
    std::string enc_act;
    int32_t downsample = 0, proj_input_dim = 0, audio_length_per_tok = 0;
    std::string proj_act;
    int32_t dec_n_layers = 0, hidden = 0, intermediate = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0;
    std::string dec_act;
    float dec_eps = 0.0f, dec_rope_theta = 0.0f;
    int32_t dec_window = 0, dec_max_positions = 0;
    bool tie_word_embeddings = true;
    int32_t vocab_size = 0;
    int32_t default_delay = 0, embed_dim = 0, ada_hidden = 0;
    float embed_theta = 0.0f;
    int32_t pad_id = 32;
    MelKeys fe;
};

struct SpecialTokens {
    int32_t bos = -1, pad = -1, eos = -1, left_pad_tokens = 32;
};

struct EncoderLayer {
    ggml_tensor *norm_attn = nullptr, *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr, *norm_ffn = nullptr;
    ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr, *down_b = nullptr;
};

struct DecoderLayer {
    causal_lm::LayerWeights w;  // gate_up packed at load; ffn_norm replaced by the ada row in graphs
    ggml_tensor *gate = nullptr, *up = nullptr, *ada1 = nullptr, *ada2 = nullptr;
};

struct Weights {
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
    ggml_tensor* final_norm = nullptr;
    std::vector<EncoderLayer> enc;
    ggml_tensor *proj1 = nullptr, *proj2 = nullptr;
    ggml_tensor* token_embd = nullptr;
    std::vector<DecoderLayer> dec;
    ggml_tensor *output_norm = nullptr, *inv_freq = nullptr;
};

struct Model : EncoderModel {
    ~Model() override;

    HParams hparams;
    Weights weights;
    SpecialTokens special;
    std::optional<MelFrontend> frontend;
    causal_lm::PackedWeights packed_gate_up;
};

// What a live stream keeps between feeds.
struct StreamLive {
    std::vector<float> retained;  // received samples still needed
    int64_t dropped = 0;          // received samples dropped before them
    int64_t decode_mark = 0;      // retained count at the last decode
    int32_t delay = -1, interval_ms = 1000;
    int32_t mel_embedded = 0;          // E
    std::vector<float> conv0_cache;    // the last two mel frames, [2][bins]
    std::vector<float> conv1_cache;    // the first convolution's last frame, [d]
    std::vector<float> embeddings;     // audio tokens from emb_dropped on, [rows][hidden]
    int64_t emb_dropped = 0;
    int32_t n_tokens = 0, final_tokens = -1;
    bool started = false, ended = false;
    int32_t next_pos = 0, current = 0;
    std::vector<int32_t> tokens;
    std::vector<float> dump_logits, dump_logits_gen8;  // kept while dumping
    causal_lm::KvCache ring;  // encoder keys and values, 1536 slots
    int32_t write_slot = 0, ring_offset = 0, frames = 0;
    int64_t mel_us = 0, conv_us = 0, enc_us = 0, enc_compute_us = 0, dec_us = 0;
};

struct Session : taleverk_session {
    explicit Session(taleverk_model* m) : taleverk_session(m) {}
    ~Session() override;

    StreamLive live;

    causal_lm::KvCache kv;
    causal_lm::KvCache kv_batch;
    int32_t kv_batch_items = 0, kv_batch_capacity = 0;
    bool flash_encoder = true, flash_decoder = true;
    ContextPtr ada_ctx;
    BufferPtr ada_buffer;
    ggml_tensor* ada = nullptr;  // "ada.scale_all" [hidden, layers]
    int32_t ada_delay = -1;
    std::vector<float> mel;      // [frames][bins]
    std::vector<float> audio;    // [n_audio][hidden]
    int32_t n_audio = 0;
};

const taleverk_arch_ops& voxtral_realtime_ops();

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out);
taleverk_status read_hparams(const gguf_context* gguf, HParams& hp);
taleverk_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w);
// The ada scales for a delay of n tokens: (1 + s_l) * norm_ffn per layer.
taleverk_status update_ada_scales(Session& s, const Model& m, int32_t n);
// Host form of the ada scales, [layers][hidden].
bool compute_ada_scales(const Model& m, int32_t n, std::vector<float>& out);

// ---- encoder

// Encoder frames of F mel frames: (F - 2) / 2 + 1.
inline int32_t encoder_frames(int32_t F) { return F < 2 ? 0 : (F - 2) / 2 + 1; }
// F16 mask [T, T]: key p visible to query q when p <= q < p + window.
std::vector<ggml_fp16_t> window_mask(int32_t T, int32_t window);

struct EncoderGraph {
    ggml_tensor *mel_in = nullptr, *positions = nullptr, *mask = nullptr, *out = nullptr;
    std::vector<ggml_tensor*> taps;
    ggml_cgraph* graph = nullptr;
    int32_t t_enc = 0, n_tokens = 0;
};
EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_frames, bool flash);
// B clips of n_frames each (zeros after a shorter clip's end): tokens [hidden, T / k, B].
EncoderGraph build_encoder_batched(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_frames,
                                   int32_t B, bool flash);

// ---- decoder

struct DecoderGraph {
    ggml_tensor *ids = nullptr, *audio = nullptr, *positions = nullptr, *kv_idx = nullptr, *mask = nullptr;
    ggml_tensor *logits = nullptr, *argmax = nullptr;
    ggml_tensor* last_idx = nullptr;
    std::vector<ggml_tensor*> taps;
    ggml_cgraph* graph = nullptr;
};
// T prompt tokens from position 0; logits of the last position, or with
// all_logits "dec.logits_all" [V, T]. taps: "dec.token_emb",
// "dec.audio_injected", "dec.block.N.out" of the first, middle and last
// block, "dec.out_before_head".
DecoderGraph build_prefill(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& kv,
                           ggml_tensor* ada, int32_t T, bool flash, bool all_logits = false);
// The prefill's inputs for ids.size() positions from 0: the ids, as many
// audio rows of hidden values, the positions and the causal mask.
void set_prefill_inputs(const DecoderGraph& g, const std::vector<int32_t>& ids, const float* audio, int32_t hidden);
// One token written at kv_idx, attending over n_kv rows.
DecoderGraph build_step(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& kv,
                        ggml_tensor* ada, int32_t n_kv, bool flash);
// T_v tokens at the rows kv_idx, attending over n_kv rows.
DecoderGraph build_verify(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& kv,
                          ggml_tensor* ada, int32_t t_verify, int32_t n_kv, bool flash);

// T prompt tokens of B sequences over per-sequence caches (flash only);
// the arg-max of each sequence's row last_idx.
DecoderGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                   const causal_lm::KvCache& kv, ggml_tensor* ada, int32_t T, int32_t B, bool flash);
// One token for each of B sequences (flash only).
DecoderGraph build_step_batched(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& kv,
                                ggml_tensor* ada, int32_t n_kv, int32_t B, bool flash);
taleverk_status run_batch(taleverk_session* s, const float* const* samples, const int32_t* counts, int32_t B,
                          const taleverk_run_params* params);

// Control tokens dropped, the rest decoded, white space trimmed at both ends.
std::string assemble_text(const Model& m, const std::vector<int32_t>& tokens);
// The draft count of spec_k_drafts: absent 1, 0 stays, negative or 1 -> 1, at most 8.
int32_t draft_count(const taleverk_run_params* p);

// The clip padded as the decoder expects: 32 zero tokens, the clip up to a
// whole token, then delay + 11 zero tokens.
std::vector<float> padded_clip(const Model& m, const float* x, int32_t n, int32_t delay);

struct Utterance {
    std::vector<int32_t> tokens;
    std::string text, raw;
};
taleverk_status run_utterance(Session& s, const Model& m, const float* samples, int32_t n, int32_t delay,
                              int32_t drafts, Utterance& out);
taleverk_status run(taleverk_session* s, const float* samples, int32_t n_samples, const taleverk_run_params* params);
inline constexpr auto& run_batch_serial = run_each_item<run>;

// ---- streams

inline constexpr int32_t kRingSlots = 1536;
bool accepts_ext_kind(const taleverk_model* model, int32_t scope, uint32_t kind);
taleverk_status stream_check(taleverk_session* s, const taleverk_run_params* run, const taleverk_stream_params* sp);
taleverk_status stream_begin(taleverk_session* s, const taleverk_run_params* run, const taleverk_stream_params* sp);
taleverk_status stream_feed(taleverk_session* s, const float* samples, int32_t n, taleverk_stream_update* u);
taleverk_status stream_finalize(taleverk_session* s, taleverk_stream_update* u);
void stream_reset(taleverk_session* s);

struct EmbedderChunk {
    ggml_tensor *mel = nullptr, *cache0 = nullptr, *cache1 = nullptr, *out = nullptr, *cache1_next = nullptr;
    ggml_cgraph* graph = nullptr;
};
// The stem over n new mel frames ([bins, n]) after the two carried ones.
EmbedderChunk build_embedder_chunk(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n);

struct EncoderChunk {
    ggml_tensor *embed = nullptr, *positions = nullptr, *mask = nullptr, *enc_out = nullptr, *proj_out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_new = 0, read_len = 0, n_tokens = 0;
};
// The blocks over n_new new frames written at write_slot of the ring,
// attending over read_len slots from read_start; then the projector.
EncoderChunk build_encoder_chunk(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& ring,
                                 int32_t n_new, int32_t write_slot, int32_t read_start, int32_t read_len, bool flash);
// Rows [write_slot - keep, write_slot) of every layer move to [0, keep).
void shift_encoder_ring(Session& s, const Model& m, int32_t keep, int32_t write_slot);

}  // namespace tvk::voxtral_realtime
