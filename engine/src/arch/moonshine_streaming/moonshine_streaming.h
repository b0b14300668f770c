#pragma once
// The streaming Moonshine family: an encoder over raw samples with causal
// convolutions and sliding-window attention, an adapter adding learned
// absolute frame positions, and a rotary decoder with a separate head.
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arch/encoder_family.h"
#include "arch/moonshine/decoder.h"

namespace tvk::moonshine_streaming {

struct HParams {
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_head_dim = 0,
            enc_ffn_dim = 0;
    std::string enc_activation;
    float frame_ms = 0.0f;
    int32_t frame_len = 0;
    std::vector<int32_t> sliding_windows;  // (left, right) per block
    int32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_n_kv_heads = 0, dec_head_dim = 0,
            dec_ffn_dim = 0, max_position_embeddings = 0, vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = false;
    int32_t bos_token_id = -1, eos_token_id = -1, pad_token_id = -1, decoder_start_token_id = -1;
    float partial_rotary_factor = 0.8f, rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::string frontend_type;
    int32_t sample_rate = 0;
    float cmvn_eps = 1e-6f;
    int32_t encoder_hidden_size = 0;
    bool adapter_has_proj = false;

    int32_t rotary_dims() const;
    // Samples one encoder frame covers.
    int32_t frame_samples() const { return 4 * frame_len; }
    // Encoder frames of n embedder-aligned samples.
    int32_t encoder_frames(int64_t n_samples) const;
    int32_t left_context() const;
    int32_t lookahead() const;
};

using EncoderLayer = moonshine::EncoderLayer;
using DecoderLayer = moonshine::DecoderLayer;
using KvCache = moonshine::KvCache;

struct Weights {
    ggml_tensor *comp_log_k = nullptr, *linear_w = nullptr;
    ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
    ggml_tensor* enc_norm_w = nullptr;
    std::vector<EncoderLayer> enc;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* proj_w = nullptr;
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* dec_norm_w = nullptr;
    ggml_tensor* lm_head = nullptr;
    std::vector<DecoderLayer> dec;
};

struct MoonshineStreamingModel : EncoderModel {
    HParams hparams;
    Weights weights;
};

// What a live stream keeps between feeds.
struct StreamState {
    std::vector<float> pcm;  // received samples not yet dropped
    int64_t pcm_start = 0;   // absolute index of pcm[0]
    std::vector<std::vector<float>> cross_k, cross_v;  // per layer, D values per committed frame
    int32_t committed = 0, decoded = 0;                // encoder frames
    std::vector<std::vector<int32_t>> history;          // hypotheses, oldest first
    std::vector<int32_t> committed_ids;                 // tokens reported stable, kept as the decoder's prefix
    int32_t left = 0, ahead = 0, warm_up = 4, spf = 0, min_interval_frames = 1;
    int64_t input_us = 0, committed_us = 0;
};

struct MoonshineStreamingSession : taleverk_session {
    explicit MoonshineStreamingSession(taleverk_model* m) : taleverk_session(m) {}
    ~MoonshineStreamingSession() override;

    KvCache kv;
    bool enc_flash = true, dec_flash = true;
    int32_t kv_type = 0;  // the session's precision: 2 gives F16 caches
    std::vector<float> enc_rows, adapted;  // host copies of the last encoder and adapter outputs
    int32_t t_enc = 0;
    StreamState live;
};

const taleverk_arch_ops& moonshine_streaming_ops();

taleverk_status load_model(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
taleverk_status read_hparams(const gguf_context* gguf, HParams& hp);
taleverk_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w);
// What the position table covers: min(250 x P, P encoder frames of audio).
int64_t max_audio_ms(const HParams& hp);

taleverk_status init_session(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out);
taleverk_status run(taleverk_session* s, const float* samples, int32_t n_samples, const taleverk_run_params* params);
taleverk_status run_batch(taleverk_session* s, const float* const* samples, const int32_t* n_samples, int32_t n,
                          const taleverk_run_params* params);

// Entry (i, j) 0 when i - left < j < i + right, else -inf; T x T.
void fill_window_mask(std::vector<float>& out, int32_t T, int32_t left, int32_t right);
// Blocks 0 and n - 1 and the nearest to a quarter, half and three quarters
// of the way; every block of at most 8.
bool is_dump_layer(size_t i, size_t n);
// With dump set (and dumps on), the encoder's and the adapter's tensors are written.
taleverk_status encode_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* samples,
                              int32_t n_samples, std::vector<float>& rows, int32_t& t_enc, bool dump = false);
taleverk_status run_adapter(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const std::vector<float>& rows,
                            int32_t n_frames, int32_t first, std::vector<float>& out, bool dump = false);
taleverk_status ensure_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t T);
taleverk_status fill_cross_kv(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                              const std::vector<float>& adapted, int32_t T);
// Greedy decoding over T cross frames into the results; the forced tokens
// stand first in the output whatever the decoder would choose there. With
// first_step, the first step's tensors and the raw logits at position 20 are
// dumped (while dumps are on).
taleverk_status decode(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t T, bool first_step,
                       bool quiet, const std::vector<int32_t>& forced = {});
// One decoder step for token at n_past (then n_past + 1); the first step
// takes the host arg-max of the log-probabilities, which log_probs receives.
taleverk_status decode_step(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t& n_past,
                            int32_t token, bool first, int32_t& next, std::vector<float>* log_probs = nullptr,
                            moonshine::StepDump dump = moonshine::StepDump::none);
// The decoder as the shared graphs take it (the separate head).
moonshine::Decoder decoder_of(const MoonshineStreamingModel& m);

// Stream slots.
taleverk_status stream_check(taleverk_session* s, const taleverk_run_params* run, const taleverk_stream_params* sp);
taleverk_status stream_begin(taleverk_session* s, const taleverk_run_params* run, const taleverk_stream_params* sp);
taleverk_status stream_feed(taleverk_session* s, const float* samples, int32_t n, taleverk_stream_update* u);
taleverk_status stream_finalize(taleverk_session* s, taleverk_stream_update* u);
void stream_reset(taleverk_session* s);
bool accepts_ext_kind(const taleverk_model* m, int32_t scope, uint32_t kind);
// Encodes the window frames [a, b) and commits the frames [c, d) into the cross rows.
taleverk_status flush_slice(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t a, int32_t b,
                            int32_t c, int32_t d);
// Re-decodes all committed frames after the committed tokens.
taleverk_status cross_kv_commit(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, bool first_step,
                                bool quiet);
// Leading tokens of h that the last N hypotheses share (N the agreement count, 0 meaning 3).
int32_t stable_prefix_length(MoonshineStreamingSession& s, const std::vector<int32_t>& h);

}  // namespace tvk::moonshine_streaming
