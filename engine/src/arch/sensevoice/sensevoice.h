#pragma once
// The SenseVoice family: a Kaldi filterbank with low-frame-rate stacking and
// CMVN, a SAN-M encoder behind four learned prefix rows (language, event,
// emotion, text normalisation), and a CTC head decoded greedily.
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/encoder_family.h"
#include "backend.h"
#include "blocks/sanm.h"
#include "frontend/kaldi_fbank.h"
#include "model.h"
#include "session.h"
#include "tokenizer/tokenizer.h"

namespace tvk::sensevoice {

// Rows of "enc.embed.weight"; the language and normalisation keys index it.
inline constexpr int32_t kPrefixRows = 16;
inline constexpr int64_t kMaxAudioMs = 30000;

struct SenseVoiceHParams {
    int32_t n_blocks = 0;
    int32_t tp_blocks = 0;
    int32_t d_model = 0;
    int32_t d_input = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t kernel_size = 0;
    int32_t sanm_shift = 0;
    std::string attention_type;
    bool normalize_before = true;
    int32_t vocab_size = 0;
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string fbank_style;
    float dither = 0.0f;
    bool upscale_samples = true;
    bool snip_edges = true;
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
    int32_t lang_auto = 0, lang_zh = 0, lang_en = 0, lang_yue = 0, lang_ja = 0, lang_ko = 0, lang_nospeech = 0;
    int32_t withitn = 0, woitn = 0;
};

// Non-owning: the tensors live in the model's weight context.
struct SenseVoiceWeights {
    ggml_tensor* cmvn_shift = nullptr;
    ggml_tensor* cmvn_scale = nullptr;
    ggml_tensor* embed = nullptr;  // [d_input, 16]
    sanm::LayerWeights first;      // "enc.encoders0.0", input width d_input
    std::vector<sanm::LayerWeights> blocks;
    ggml_tensor *after_norm_w = nullptr, *after_norm_b = nullptr;
    std::vector<sanm::LayerWeights> tp_blocks;
    ggml_tensor *tp_norm_w = nullptr, *tp_norm_b = nullptr;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
};

struct SenseVoiceModel : EncoderModel {
    SenseVoiceHParams hparams;
    SenseVoiceWeights weights;
    std::optional<KaldiFbank> fbank;
};

struct SenseVoiceSession : taleverk_session {
    using taleverk_session::taleverk_session;

    std::vector<float> features;    // T_lfr x d_input
    std::vector<float> positions;   // (T_lfr + 4) x d_input
    std::vector<float> log_probs;   // frames x vocab_size
    std::vector<int32_t> emitted;
};

const taleverk_arch_ops& sensevoice_ops();

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out);
taleverk_status run(taleverk_session* s, const float* samples, int32_t n_samples, const taleverk_run_params* params);
taleverk_status run_batch(taleverk_session* s, const float* const* samples, const int32_t* n_samples, int32_t n_items,
                          const taleverk_run_params* params);

// Reads and checks every key of the file.
taleverk_status load_sensevoice_hparams(const gguf_context* gguf, SenseVoiceHParams& hp);
// Looks up every tensor; hp.vocab_size must be set.
taleverk_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHParams& hp, SenseVoiceWeights& w);
// The 13 tensors of one SAN-M block under a name prefix; label names the family in messages.
bool load_sanm_block_weights(ggml_context* ctx, const std::string& prefix, int64_t d_in, int64_t d_model,
                             int64_t d_ff, int64_t kernel_size, sanm::LayerWeights& out, const char* label);

// The encoder stack's shape, shared with Fun-ASR-Nano's encoder.
struct SanmStackParams {
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t kernel_size = 0;
};

// First block, the blocks, after-norm, tp blocks and tp-norm over x
// [d_input, T, B]; taps named "enc.*" as the family's graph names them.
// Masks: null for unpadded input.
ggml_tensor* build_sanm_stack(ggml_context* ctx, ggml_tensor* x, const SenseVoiceWeights& w, const SanmStackParams& p,
                              ggml_tensor* attn_mask, ggml_tensor* conv_mask);

struct SenseVoiceEncoderGraph {
    ggml_tensor* features = nullptr;     // "frontend.in" [d_input, T, B]
    ggml_tensor* lid_idx = nullptr;      // "prefix.lid_idx" I32 [1]
    ggml_tensor* event_emo_idx = nullptr;  // "prefix.event_emo_idx" I32 [2]
    ggml_tensor* textnorm_idx = nullptr;   // "prefix.textnorm_idx" I32 [1]
    ggml_tensor* positions = nullptr;    // "pe.in" [d_input, T + 4]
    ggml_tensor* attn_mask = nullptr;    // "batch.attn_pad_mask" [T + 4, 1, 1, B]
    ggml_tensor* conv_mask = nullptr;    // "batch.conv_pad_mask" [1, T + 4, B]
    ggml_tensor* log_probs = nullptr;    // "ctc.log_probs" [vocab, T + 4, B]
    ggml_cgraph* graph = nullptr;
};

SenseVoiceEncoderGraph build_sensevoice_encoder(ggml_context* ctx, const SenseVoiceWeights& w,
                                                const SenseVoiceHParams& hp, int32_t n_lfr_frames, int32_t n_batch,
                                                bool needs_masks);

// The prefix row a run's language selects (unknown languages: automatic).
int32_t sensevoice_prefix_row(const SenseVoiceHParams& hp, const char* language);
// The normalisation row a run's itn control selects.
int32_t sensevoice_textnorm_row(const SenseVoiceHParams& hp, int32_t itn);

// Per-frame arg-max (ties to the lowest id) collapsed with blank 0.
std::vector<int32_t> greedy_ctc_blank0(const float* log_probs, int32_t n_frames, int32_t n_vocab);

// Fills the session's results from frames x vocab log-probabilities.
void decode_ctc_output(SenseVoiceSession& s, const SenseVoiceModel& m, const taleverk_run_params* params,
                       const float* log_probs, int32_t n_frames, int32_t n_vocab, const char* language,
                       int32_t n_samples);

}  // namespace tvk::sensevoice
