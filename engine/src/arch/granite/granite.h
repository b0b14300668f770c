#pragma once
// The Granite Speech family: a block-attention conformer over stacked mel
// pairs with a mid-stack CTC bypass and concatenated hidden layers, a
// Q-Former that turns each window of encoder frames into a few audio
// embeddings, and a Granite causal language model (scaled embeddings,
// attention and residuals, divided logits) reading them inside a chat or
// plain prompt. Translation, word times and speaker turns come back as the
// decoder's own text and are parsed here.
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arch.h"
#include "arch/encoder_family.h"
#include "blocks/causal_lm.h"
#include "blocks/granite_conformer.h"
#include "blocks/lm_session.h"
#include "blocks/tied_decoder.h"
#include "frontend/mel.h"
#include "session.h"

namespace tvk::granite {

struct GraniteHParams {
    std::string variant;
    int32_t enc_n_layers = 0, enc_hidden = 0, enc_n_heads = 0, enc_head_dim = 0, enc_input_dim = 0;
    int32_t enc_output_dim = 0, feedforward_mult = 0, conv_kernel_size = 0, conv_expansion = 0;
    int32_t enc_max_pos_emb = 0, context_size = 0;
    std::vector<int32_t> cat_hidden_layers;
    int32_t prj_n_layers = 0, prj_hidden = 0, prj_intermediate = 0, prj_n_heads = 0, prj_encoder_hidden = 0;
    int32_t prj_cross_attn_frequency = 0, prj_max_pos_emb = 0;
    std::string prj_hidden_act, prj_position_embedding_type;
    float prj_layer_norm_eps = 0.0f;
    int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0, dec_max_pos = 0, dec_vocab_size = 0;
    std::string dec_hidden_act;
    float rms_norm_eps = 0.0f, rope_theta = 0.0f;
    bool tie_word_embeddings = false;
    float embedding_multiplier = 0.0f, logits_scaling = 0.0f, attention_multiplier = 0.0f, residual_multiplier = 0.0f;
    int32_t audio_token_id = 0, downsample_rate = 0, window_size = 0;
    int32_t n_vocab = 0, bos_id = -1, eos_id = -1, pad_id = -1;

    // Audio tokens per window: window / downsample (3 without a rate), 0 when undefined.
    int32_t queries() const;
};

inline KvShape kv_shape(const GraniteHParams& h) { return {h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers}; }

struct SpecialIds {
    int32_t audio = -1, end_of_text = -1, pad = -1, start_of_role = -1, end_of_role = -1;
};

struct ContextPlan {
    bool valid = false;
    int32_t n_ctx_max = 0, prompt_overhead = 0, reserved_output = 0;
    double ms_per_audio_token = 0.0;
    uint64_t kv_elements_per_token = 0;
};

struct QFormerBlock {
    ggml_tensor *sa_q_w = nullptr, *sa_q_b = nullptr, *sa_k_w = nullptr, *sa_k_b = nullptr;
    ggml_tensor *sa_v_w = nullptr, *sa_v_b = nullptr, *sa_o_w = nullptr, *sa_o_b = nullptr;
    ggml_tensor *sa_norm_w = nullptr, *sa_norm_b = nullptr;
    ggml_tensor *ca_q_w = nullptr, *ca_q_b = nullptr, *ca_k_w = nullptr, *ca_k_b = nullptr;
    ggml_tensor *ca_v_w = nullptr, *ca_v_b = nullptr, *ca_o_w = nullptr, *ca_o_b = nullptr;
    ggml_tensor *ca_norm_w = nullptr, *ca_norm_b = nullptr;
    ggml_tensor *up_w = nullptr, *up_b = nullptr, *down_w = nullptr, *down_b = nullptr;
    ggml_tensor *ffn_norm_w = nullptr, *ffn_norm_b = nullptr;
};

struct GraniteWeights {
    ggml_tensor *input_w = nullptr, *input_b = nullptr, *ctc_w = nullptr, *ctc_b = nullptr;
    ggml_tensor *bypass_w = nullptr, *bypass_b = nullptr;
    std::vector<granite_conformer::BlockWeights> blocks;
    std::vector<granite_conformer::RawBatchNorm> batch_norms;
    ggml_tensor *query = nullptr, *linear_w = nullptr, *linear_b = nullptr;
    ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
    std::vector<QFormerBlock> qformer;
    ggml_tensor *token_embd = nullptr, *output_norm = nullptr, *output = nullptr;
    std::vector<causal_lm::GatedLayer> dec;
};

struct GraniteModel : EncoderModel {
    ~GraniteModel() override;
    std::string chat_template;
    SpecialIds special;
    GraniteHParams hparams;
    std::optional<MelFrontend> frontend;
    GraniteWeights weights;
    ContextPtr bn_ctx;
    BufferPtr bn_buffer;
    causal_lm::PackedWeights packed_gate_up;
    causal_lm::TiedDecoder decoder;
    ContextPlan plan;
};

struct GraniteSession : LmSession {
    using LmSession::LmSession;
    bool enc_flash = false, dec_flash = true;
    std::vector<float> stacked;  // T rows of input_dim
    std::vector<float> audio;    // projector output, n_audio rows of dec hidden
    int32_t n_audio = 0;
};

const taleverk_arch_ops& granite_ops();

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out);
taleverk_status read_hparams(const gguf_context* gguf, GraniteHParams& hp);
uint64_t max_audio_ms(const GraniteHParams& hp, int32_t hop_length, int32_t sample_rate);
double ms_per_audio_token(const GraniteHParams& hp, int32_t hop_length, int32_t sample_rate);

// ---- encoder and projector

// Mel frame pairs: T rows of [frame 2t, frame 2t + 1], an odd last frame
// dropped; 1 for missing samples or fewer than two frames.
taleverk_status stack_mel_frames(const MelFrontend& fe, const float* samples, int32_t n, int32_t threads,
                                 std::vector<float>& out, int32_t& T);

struct EncoderGraph {
    ggml_tensor *mel_in = nullptr, *pos_rows = nullptr, *block_mask = nullptr, *zero_pad = nullptr;
    ggml_tensor* out = nullptr;  // "enc.out" [pe, T]
    std::vector<std::pair<std::string, ggml_tensor*>> taps;
    ggml_cgraph* graph = nullptr;
    int32_t n_blocks = 0, last = 0;
};
EncoderGraph build_encoder(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int32_t T);

struct ProjectorGraph {
    ggml_tensor *enc_in = nullptr, *enc_pad = nullptr, *qformer_out = nullptr, *out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_windows = 0, n_audio = 0, pad = 0;
};
ProjectorGraph build_projector(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int32_t T);

// Messages of one encode (the single run's or the batched run's).
struct EncodeMessages {
    const char* context_oom;
    const char* encoder_alloc_oom;
    const char* projector_context_oom;
    const char* projector_alloc_oom;
};
extern const EncodeMessages kRunEncode, kBatchEncode;
// Encoder and projector over T stacked rows: audio [dh, n_audio], and
// "enc.out" [pe, T] when encoder_out is given. The compute times add to
// encode_us.
taleverk_status encode(GraniteSession& s, const GraniteModel& m, const std::vector<float>& stacked, int32_t T,
                       const EncodeMessages& msg, std::vector<float>& audio, int32_t& n_audio, int64_t& encode_us,
                       std::vector<float>* encoder_out = nullptr);

// ---- prompt, validation and transcript

enum class Mode { plain, word_timestamps, speakers, translation };

taleverk_status validate_run(taleverk_session* s, const taleverk_run_params* params);
// The language name of a translation target, or null.
const char* target_language_name(const char* target);
bool diarize_on(const GraniteModel& m, const taleverk_run_params* p);
bool word_mode(const GraniteModel& m, const taleverk_run_params* p);
bool has_prefix(const taleverk_run_params* p);

struct Prompt {
    std::vector<int32_t> prefix, suffix;
    int32_t vocab_tokens = 0;
    Mode mode = Mode::plain;
};
taleverk_status build_prompt(const GraniteModel& m, const taleverk_run_params* p, int32_t vocab_budget, Prompt& out);
// Prefix ids, n_audio zeros, suffix ids.
std::vector<int32_t> prompt_ids(const Prompt& p, int32_t n_audio);

struct Transcript {
    std::string raw, full;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::vector<SpeakerSegmentEntry> speakers;
    int32_t kind = 0;
};
std::string parse_word_timestamps(const std::string& text, int64_t duration_ms, std::vector<WordEntry>& words,
                                  std::vector<SegmentEntry>& segments);
bool parse_speaker_turns(const std::string& text, std::vector<SegmentEntry>& segments,
                         std::vector<SpeakerSegmentEntry>& speakers, std::string& full);
Transcript assemble_result(const GraniteModel& m, const taleverk_run_params* p, const std::string& text,
                           int64_t duration_ms);
void store_transcript(taleverk_session& s, Transcript t);

// ---- decoder and runs

// Twelve tokens per second of audio (n_audio itself without a time per
// token), tripled in word mode; before the floor of 256.
int32_t generation_budget(const GraniteModel& m, const taleverk_run_params* p, int32_t n_audio);
int32_t effective_context(const GraniteSession& s, const GraniteModel& m);
causal_lm::TiedPrefillGraph build_decoder_prefill(ggml_context* ctx, const GraniteModel& m,
                                                  const causal_lm::KvCache& kv, int32_t T, int32_t n_audio,
                                                  int32_t prefix, int32_t suffix, bool flash, bool last_only);

taleverk_status run(taleverk_session* s, const float* samples, int32_t n_samples, const taleverk_run_params* params);
taleverk_status run_batch(taleverk_session* s, const float* const* samples, const int32_t* n_samples, int32_t n,
                          const taleverk_run_params* params);
inline constexpr auto& run_batch_serial = run_each_item<run>;

}  // namespace tvk::granite
