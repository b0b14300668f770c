#pragma once
// The MOSS family: a Whisper-like encoder over fixed chunks of audio, an
// adaptor merging neighbouring frames to the decoder's width, and a Qwen3
// decoder writing transcripts with speaker tags and time markers from a
// prompt whose pieces the file lists as token ids.
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch/encoder_family.h"
#include "arch/lm_audio.h"
#include "blocks/causal_lm.h"
#include "blocks/lm_session.h"
#include "frontend/mel.h"
#include "weights.h"

namespace tvk::moss {

struct MossHParams {
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_ffn_dim = 0, num_mel_bins = 0;
    int32_t max_source_positions = 0;
    std::string enc_activation;
    int32_t adaptor_input_dim = 0, audio_merge_size = 0;
    int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float rms_norm_eps = 0.0f, rope_theta = 0.0f;
    int32_t max_position_embeddings = 0;
    bool tie_word_embeddings = true;
    int32_t vocab_size = 0, audio_token_id = 0;
    float audio_tokens_per_second = 0.0f;
    int32_t time_marker_every_seconds = 0;
    bool enable_time_marker = true;
    std::vector<int32_t> prompt_prefix_tokens, prompt_suffix_tokens, digit_tokens;
    std::string prompt_instruction;
    std::vector<int32_t> instruction_head_tokens, instruction_tail_tokens;
    MelKeys fe;
    int32_t chunk_length = 0, n_samples = 0, nb_max_frames = 0;
};

using MossEncoderLayer = AudioEncoderLayer;

using MossDecoderLayer = DecoderLayer;

inline KvShape kv_shape(const MossHParams& h) { return {h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers}; }

struct MossWeights {
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr, *pos_emb = nullptr;
    ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
    std::vector<MossEncoderLayer> enc;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
    ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
    ggml_tensor* token_embd = nullptr;  // also the output head
    std::vector<MossDecoderLayer> dec;
    ggml_tensor* output_norm = nullptr;
};

struct ContextBudget {
    bool valid = false;
    int32_t n_ctx_max = 0, prompt_overhead = 0, reserved_output = 0;
    double ms_per_audio_token = 0.0;
    uint64_t kv_elements_per_token = 0;
};

struct MossModel : EncoderModel {
    ~MossModel() override;

    MossHParams hparams;
    MossWeights weights;
    causal_lm::PackedWeights packed_gate_up;
    std::optional<MelFrontend> frontend;
    std::string chat_template;
    int32_t eos_id = -1;
    ContextBudget budget;
};

struct MossSession : LmSession {
    using LmSession::LmSession;

    std::vector<float> mel;           // the last chunk's [n_mels][n_frames]
    std::vector<float> audio_embeds;  // [T_enc][dec_hidden]
    bool enc_use_flash = true, dec_use_flash = true;
};

const taleverk_arch_ops& moss_ops();

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out);
taleverk_status read_hparams(const gguf_context* gguf, MossHParams& hp);
taleverk_status bind_weights(ggml_context* ctx, const MossHParams& hp, MossWeights& w);
taleverk_status run(taleverk_session* s, const float* samples, int32_t n_samples, const taleverk_run_params* params);
taleverk_status run_batch(taleverk_session* s, const float* const* samples, const int32_t* n_samples, int32_t n,
                          const taleverk_run_params* params);
inline constexpr auto& run_batch_serial = run_each_item<run>;

// ---- encoder and adaptor

// Samples per chunk, and per audio position (2 * hop * merge).
int32_t chunk_samples(const MossHParams& hp);
int32_t samples_per_position(const MossHParams& hp);
// ceil(real / S); 0 when either is not positive.
int32_t kept_positions(int64_t real, int32_t S);

struct EncoderGraph {
    ggml_tensor *mel_in = nullptr, *out = nullptr;
    Taps taps;
    ggml_cgraph* graph = nullptr;
};
EncoderGraph build_encoder(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int32_t n_mel_frames,
                           bool use_flash);
struct AdaptorGraph {
    ggml_tensor *in = nullptr, *merged = nullptr, *out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t t_enc = 0;
};
AdaptorGraph build_adaptor(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int32_t t_trim);
// The audio embeddings of one utterance; mel_us and enc_us grow by the phases' times.
taleverk_status encode(MossSession& s, const MossModel& m, const float* samples, int32_t n, bool dump,
                       std::vector<float>& out, int32_t& t_enc, int64_t& mel_us, int64_t& enc_us);

// ---- prompt

struct Prompt {
    std::vector<int32_t> ids;
    std::vector<int32_t> audio_positions;  // index of every audio placeholder
};
// Prefix, the audio segment with its time markers, and the given suffix.
Prompt build_prompt(const MossHParams& hp, int32_t t_enc, const std::vector<int32_t>& suffix);
// The instruction re-rendered with the run's terms; the default suffix when none fit.
taleverk_status vocabulary_suffix(const MossModel& m, const taleverk_run_params* p, int32_t budget,
                                  std::vector<int32_t>& out, int32_t& n_vocab_tokens);
int32_t context_limit(int32_t n_ctx, const MossHParams& hp);
// max(256, 2 * t_enc + 128), at most room and at least 0.
int32_t generation_budget(int32_t t_enc, int32_t room);

// ---- decoder graphs

struct PrefillGraph {
    ggml_tensor *input_ids = nullptr, *audio_dense = nullptr, *keep_mask = nullptr, *positions = nullptr;
    ggml_tensor *mask = nullptr, *kv_idx = nullptr, *logits = nullptr;
    Taps taps;
    ggml_cgraph* graph = nullptr;
};
PrefillGraph build_prefill(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                           const causal_lm::KvCache& kv, int32_t T, bool use_flash, bool last_only);
PrefillGraph build_prefill_chunk(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                 const causal_lm::KvCache& kv, int32_t T_chunk, int32_t max_n_kv, bool use_flash,
                                 bool is_last);
struct StepGraph {
    ggml_tensor *input_id = nullptr, *position = nullptr, *kv_idx = nullptr, *mask = nullptr;
    ggml_tensor *logits = nullptr, *argmax = nullptr;
    ggml_cgraph* graph = nullptr;
};
StepGraph build_step(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, const causal_lm::KvCache& kv,
                     int32_t n_kv, bool use_flash);
causal_lm::BatchedPrefillIO build_prefill_batched(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                                  const causal_lm::KvCache& kv, int32_t T, int32_t B, bool use_flash);
EncDecStepIO build_step_batched(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                const causal_lm::KvCache& kv, int32_t n_kv, int32_t B, bool use_flash);

// ---- transcript

struct Transcript {
    std::string full_text;
    std::vector<SegmentEntry> segments;
    std::vector<SpeakerSegmentEntry> speakers;
};
// The speaker turns of generated text with the fill-in rules for missing
// times; false (and nothing written) when the text has no speaker tag.
bool parse_speaker_turns(const std::string& text, int64_t duration_ms, Transcript& out);
// Raw and full text, segments, speaker segments and the timestamp kind of
// a run's text under the run's diarisation and timestamp choices.
void assemble_transcript(taleverk_session& s, const taleverk_run_params* p, const std::string& text, int64_t duration_ms);

}  // namespace tvk::moss
