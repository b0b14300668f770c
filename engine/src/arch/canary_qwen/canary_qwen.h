#pragma once
// The Canary-Qwen family: Canary's FastConformer encoder (eight-fold
// subsampling of 128 mels) with a perception projection, whose frames take
// the audio-locator positions of a fixed chat prompt of a Qwen-style
// decoder with a tied head.
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arch/canary/canary.h"
#include "blocks/causal_lm.h"
#include "blocks/lm_session.h"
#include "blocks/tied_decoder.h"
#include "tokenizer/prompt.h"

namespace tvk::canary_qwen {

struct CanaryQwenHParams {
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_d_ff = 0, enc_conv_kernel = 0;
    int32_t subsampling_factor = 0, subsampling_channels = 0, pos_emb_max_len = 0;
    int32_t perception_output_dim = -1;  // dec_hidden when absent
    int32_t audio_locator_id = -1;
    int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0, dec_max_pos = 0, dec_vocab_size = 0;
    float rms_norm_eps = 0.0f, rope_theta = 0.0f;
    bool tie_word_embeddings = true;
    int32_t n_vocab = 0, bos_id = -1, eos_id = -1;
    int32_t sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
    float pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
    std::string pad_mode, normalize;
};

inline KvShape kv_shape(const CanaryQwenHParams& h) { return {h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers}; }

struct TemplateIds {
    int32_t im_start = -1, im_end = -1, user = -1, assistant = -1;
};

struct ContextBudget {
    bool valid = false;
    int32_t n_ctx_max = 0, prompt_overhead = 0, reserved_output = 0;
    double ms_per_audio_token = 0.0;
    uint64_t kv_elements_per_token = 0;
};

// The encoder side lives in the Canary record (hparams, weights, folded
// batch norms, promoted pointwise weights, front end).
struct CanaryQwenModel : canary::CanaryModel {
    ~CanaryQwenModel() override;

    CanaryQwenHParams qhp;
    ContextPtr depthwise_ctx, bf16_ctx;
    BufferPtr depthwise_buffer, bf16_buffer;
    ggml_tensor *token_embd = nullptr, *output_norm = nullptr;
    std::vector<causal_lm::GatedLayer> dec;
    causal_lm::PackedWeights packed_gate_up;
    causal_lm::TiedDecoder decoder;
    std::vector<int32_t> prefix_ids, suffix_ids;
    TemplateIds template_ids;
    ContextBudget budget;
};

struct CanaryQwenSession : canary::CanarySession {
    // The encoder runs without flash attention unless the environment asks.
    explicit CanaryQwenSession(taleverk_model* m) : canary::CanarySession(m) { enc_flash = false; }
    ~CanaryQwenSession() override;

    causal_lm::KvCache lm_kv;
    causal_lm::KvCache kv_batch;
    int32_t kv_batch_items = 0, kv_batch_capacity = 0;
};

const taleverk_arch_ops& canary_qwen_ops();

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out);
taleverk_status read_hparams(const gguf_context* gguf, CanaryQwenHParams& hp);
int64_t max_audio_ms(const CanaryQwenHParams& hp);
taleverk_status resolve_template_ids(const Tokenizer& tok, TemplateIds& out);
taleverk_status build_prompt_ids(CanaryQwenModel& m);
// Prefix, n_audio audio-locator ids, suffix.
std::vector<int32_t> prompt_for(const CanaryQwenModel& m, int32_t n_audio);

taleverk_status run(taleverk_session* s, const float* samples, int32_t n_samples, const taleverk_run_params* params);
taleverk_status run_batch(taleverk_session* s, const float* const* samples, const int32_t* n_samples, int32_t n,
                          const taleverk_run_params* params);
inline constexpr auto& run_batch_serial = run_each_item<run>;

// The prefill with this family's dump names.
causal_lm::TiedPrefillGraph build_prefill_graph(ggml_context* ctx, const CanaryQwenModel& m,
                                                const causal_lm::KvCache& kv, int32_t t_prompt, int32_t t_audio,
                                                int32_t prefix_len, int32_t suffix_len, bool flash, bool last_only);
int32_t effective_context(const CanaryQwenSession& s, const CanaryQwenModel& m);
// Twelve tokens per second of audio, at least 256, within room.
int32_t generation_budget(const CanaryQwenModel& m, int32_t t_audio, int32_t room);
// One utterance's features and encoder pass: the audio embeddings [hidden, t_audio].
taleverk_status encode_audio(CanaryQwenSession& s, const CanaryQwenModel& m, const std::vector<float>& features,
                             int32_t frames, std::vector<float>& audio, int32_t& t_audio, bool quiet);
void store_transcript(CanaryQwenSession& s, const CanaryQwenModel& m, std::vector<int32_t> tokens, int32_t n_samples);

}  // namespace tvk::canary_qwen
