#pragma once
// The Moonshine family: a convolution stem over raw 16 kHz samples, a
// transformer encoder with partial rotary attention, and the rotary decoder
// with its head tied to the token embedding.
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arch/encoder_family.h"
#include "arch/moonshine/decoder.h"

namespace tvk::moonshine {

struct HParams {
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_ffn_dim = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_n_kv_heads = 0, dec_ffn_dim = 0,
            max_position_embeddings = 0, vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    int32_t bos_token_id = -1, eos_token_id = -1, pad_token_id = -1, decoder_start_token_id = -1;
    float partial_rotary_factor = 0.9f, rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::vector<int32_t> conv_channels, conv_kernel_sizes, conv_strides;
    int32_t groupnorm_num_groups = 1;
    float groupnorm_eps = 1e-5f;
    std::string frontend_type;
    int32_t sample_rate = 0;
    bool cap_lang_detect = false, cap_translate = false, cap_timestamps = false;

    int32_t enc_head_dim() const { return enc_d_model / enc_n_heads; }
    int32_t dec_head_dim() const { return dec_d_model / dec_n_heads; }
    // Rotated share of a head of hd values.
    int32_t rotary_dims(int32_t hd) const { return moonshine::rotary_dims(hd, partial_rotary_factor); }
    // Encoder frames of n samples through the three convolutions; 0 when too short.
    int32_t encoder_frames(int64_t n_samples) const;
};

struct Weights {
    ggml_tensor *conv0_w = nullptr, *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
    ggml_tensor *norm_w = nullptr, *norm_b = nullptr;
    ggml_tensor* enc_norm_w = nullptr;
    std::vector<EncoderLayer> enc;
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* dec_norm_w = nullptr;
    std::vector<DecoderLayer> dec;
};

struct MoonshineModel : EncoderModel {
    HParams hparams;
    Weights weights;
};

struct MoonshineSession : taleverk_session {
    explicit MoonshineSession(taleverk_model* m) : taleverk_session(m) {}
    ~MoonshineSession() override;

    std::vector<float> enc_rows;  // host copy of the last encoder output, D x t_enc
    int32_t t_enc = 0;
    KvCache kv;
    bool enc_flash = true, dec_flash = true;
    int32_t kv_type = 0;  // 2 gives F16 caches
};

const taleverk_arch_ops& moonshine_ops();

taleverk_status load_model(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
taleverk_status read_hparams(const gguf_context* gguf, HParams& hp);
taleverk_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w);

taleverk_status init_session(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out);
taleverk_status run(taleverk_session* s, const float* samples, int32_t n_samples, const taleverk_run_params* params);
taleverk_status run_batch(taleverk_session* s, const float* const* samples, const int32_t* n_samples, int32_t n,
                          const taleverk_run_params* params);

// The decoder as the shared graphs take it (the head tied to the embedding).
Decoder decoder_of(const MoonshineModel& m);

// Encoder rows (D x t_enc) of n samples on the session's scheduler; with
// compute_us the computation alone is timed.
taleverk_status encode(MoonshineSession& s, const MoonshineModel& m, const float* samples, int32_t n,
                       std::vector<float>& rows, int32_t& t_enc, const char* prefix, int64_t* compute_us);
// The single run's cache for t_enc frames: kept when it fits, else allocated again.
taleverk_status ensure_kv_cache(MoonshineSession& s, const MoonshineModel& m, int32_t t_enc);
taleverk_status fill_cross_kv(MoonshineSession& s, const MoonshineModel& m);
// One per-step decoder graph; the first step's log-probabilities go to log_probs.
taleverk_status decode_step(MoonshineSession& s, const MoonshineModel& m, int32_t& n_past, int32_t token, bool first,
                            int32_t& next, std::vector<float>* log_probs = nullptr, StepDump dump = StepDump::none);
// Greedy decoding after the first step; reuse picks the fixed-window step graph.
taleverk_status decode(MoonshineSession& s, const MoonshineModel& m, bool reuse, std::vector<int32_t>& out);

}  // namespace tvk::moonshine
