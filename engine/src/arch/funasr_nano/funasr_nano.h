#pragma once
// The Fun-ASR-Nano family: a Kaldi filterbank with low-frame-rate stacking,
// the SAN-M encoder without prefix rows or CTC head, an adaptor to the
// language model's width, and a Qwen3-style decoder writing the transcript
// after a Chinese chat prompt with hotwords.
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arch/encoder_family.h"
#include "arch/sensevoice/sensevoice.h"
#include "blocks/causal_lm.h"
#include "blocks/lm_session.h"
#include "blocks/tied_decoder.h"
#include "frontend/kaldi_fbank.h"
#include "tokenizer/prompt.h"

namespace tvk::funasr_nano {

struct FunAsrNanoHParams {
    int32_t n_blocks = 0, tp_blocks = 0, d_model = 0, d_input = 0, n_heads = 0, d_ff = 0, kernel_size = 0;
    int32_t sanm_shift = 0;
    std::string attention_type;
    bool normalize_before = true;
    int32_t adaptor_n_blocks = 0, encoder_dim = 0, llm_dim = 0, pre_ffn_dim = 0, block_ffn_dim = 0;
    int32_t adaptor_n_heads = 0, d_head = 0;
    float adaptor_eps = 0.0f;
    std::string adaptor_activation;
    int32_t downsample_rate = 0;
    bool use_low_frame_rate = true;
    int32_t n_layers = 0, hidden_size = 0, intermediate_size = 0, dec_n_heads = 0, n_kv_heads = 0, head_dim = 0;
    int32_t vocab_size = 0, max_position_embeddings = 0;
    float rms_norm_eps = 0.0f, rope_theta = 0.0f;
    bool tie_word_embeddings = true;
    std::string dec_activation;
    std::string frontend_type;
    int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::string window, normalize, fbank_style;
    float dither = 0.0f;
    bool upscale_samples = true, snip_edges = true;
    int32_t lfr_m = 0, lfr_n = 0;
    bool apply_cmvn = false;
    int32_t eos_id = -1, tokenizer_size = 0;
};

inline KvShape kv_shape(const FunAsrNanoHParams& h) { return {h.n_kv_heads, h.head_dim, h.n_layers}; }

struct AdaptorBlock {
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *k_w = nullptr, *v_w = nullptr, *out_w = nullptr;
    ggml_tensor *q_b = nullptr, *k_b = nullptr, *v_b = nullptr, *out_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

using DecoderLayer = causal_lm::GatedLayer;

struct FunAsrNanoWeights {
    sensevoice::SenseVoiceWeights enc;  // the SAN-M stack; no CMVN, prefix table or CTC head
    ggml_tensor *linear1_w = nullptr, *linear1_b = nullptr, *linear2_w = nullptr, *linear2_b = nullptr;
    std::vector<AdaptorBlock> adaptor;
    ggml_tensor* token_embd = nullptr;  // also the output head
    std::vector<DecoderLayer> dec;
    ggml_tensor* output_norm = nullptr;
};

using ChatIds = ChatPieces;

struct ContextBudget {
    bool valid = false;
    int32_t n_ctx_max = 0, prompt_overhead = 0, reserved_output = 0;
    double ms_per_audio_position = 0.0;
    uint64_t kv_values_per_position = 0;
};

struct FunAsrNanoModel : EncoderModel {
    ~FunAsrNanoModel() override;

    FunAsrNanoHParams hparams;
    FunAsrNanoWeights weights;
    causal_lm::PackedWeights packed_gate_up;
    causal_lm::TiedDecoder decoder;  // over weights, set at load
    std::optional<KaldiFbank> fbank;
    std::string chat_template;
    ChatIds chat_ids;
    ContextBudget budget;
};

struct FunAsrNanoSession : LmSession {
    using LmSession::LmSession;

    std::vector<float> features;     // T_lfr x d_input
    std::vector<float> positions;    // T_lfr x d_input
    std::vector<float> enc_out;      // T_lfr x d_model
    std::vector<float> adaptor_out;  // T_lfr x llm_dim
    int32_t t_lfr = 0;
    bool flash_encoder = true;
    bool flash_decoder = true;
};

const taleverk_arch_ops& funasr_nano_ops();

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out);
taleverk_status load_funasr_nano_hparams(const gguf_context* gguf, FunAsrNanoHParams& hp);
taleverk_status build_funasr_nano_weights(ggml_context* ctx, const FunAsrNanoHParams& hp, FunAsrNanoWeights& w);
int64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams& hp);

taleverk_status run(taleverk_session* s, const float* samples, int32_t n_samples, const taleverk_run_params* params);
taleverk_status run_batch(taleverk_session* s, const float* const* samples, const int32_t* n_samples, int32_t n,
                          const taleverk_run_params* params);
inline constexpr auto& run_batch_serial = run_each_item<run>;

// ---- encoder and adaptor


struct FunAsrNanoEncoderGraph {
    ggml_tensor *features = nullptr, *positions = nullptr, *out = nullptr;
    Taps taps;
    ggml_cgraph* graph = nullptr;
};
FunAsrNanoEncoderGraph build_funasr_nano_encoder(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                 const FunAsrNanoHParams& hp, int32_t n_lfr_frames);

struct FunAsrNanoAdaptorGraph {
    ggml_tensor *enc_in = nullptr, *out = nullptr;
    Taps taps;
    ggml_cgraph* graph = nullptr;
};
FunAsrNanoAdaptorGraph build_funasr_nano_adaptor(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                 const FunAsrNanoHParams& hp, int32_t t_in);

// (T_lfr - 1) / 8 + 1 with the low frame rate, else T_lfr.
int32_t funasr_nano_audio_positions(const FunAsrNanoHParams& hp, int32_t t_lfr);
// The rows placed at the audio positions: with the low frame rate position
// i is the mean of adaptor rows 8i .. 8i + 7 (the last group may be
// shorter), so every frame reaches the decoder; else the rows themselves.
std::vector<float> funasr_nano_audio_embeddings(const FunAsrNanoHParams& hp, const std::vector<float>& adaptor_out,
                                                int32_t t_lfr);

// Features, encoder and adaptor of one utterance into the session's buffers.
taleverk_status encode_utterance(FunAsrNanoSession& s, const FunAsrNanoModel& m, const float* samples, int32_t n,
                                 int64_t& frontend_us, int64_t& encoder_us);
// Encoder and adaptor of the session's features (t_lfr rows).
taleverk_status encode_features(FunAsrNanoSession& s, const FunAsrNanoModel& m, int64_t& encoder_us);
// The decoded tokens (one trailing end id dropped) as the session's result.
void store_transcript(FunAsrNanoSession& s, const FunAsrNanoModel& m, std::vector<int32_t> tokens, int32_t n_samples);

// ---- prompt

struct HotwordPrompt {
    std::string text;  // the hotword block, empty when no term survives
    std::vector<int32_t> tokens;
};
taleverk_status build_hotword_prompt(const Tokenizer& tok, const taleverk_run_params* p, int32_t budget,
                                     const char* label, HotwordPrompt& out);
// Encodes text, every "<|im_start|>" and "<|im_end|>" becoming that piece's id.
taleverk_status encode_with_chat_markers(const Tokenizer& tok, const ChatIds& ids, const std::string& text,
                                         std::vector<int32_t>& out);
// The prompt: prefix, n_audio zero placeholders, the assistant opener.
taleverk_status build_funasr_nano_prompt(const Tokenizer& tok, const ChatIds& ids, const std::string& hotwords,
                                         const char* language, int32_t itn, int32_t n_audio, std::vector<int32_t>& out,
                                         int32_t& prefix_len);
// 1 (logged) when the run's language holds a control token written out.
taleverk_status screen_language(const Tokenizer& tok, const taleverk_run_params* p, const char* label);

// ---- decoder

causal_lm::BlockHparams decoder_block_hparams(const FunAsrNanoHParams& hp);

// The prefill with this family's dump names.
causal_lm::TiedPrefillGraph build_funasr_nano_prefill(ggml_context* ctx, const causal_lm::TiedDecoder& d,
                                                      const causal_lm::KvCache& kv, int32_t t_prompt, int32_t n_audio,
                                                      int32_t prefix_len, int32_t suffix_len, bool flash,
                                                      bool last_only);

// The session's scheduler (16384 nodes) over the model's backends, made on first use.
taleverk_status ensure_scheduler(FunAsrNanoSession& s, const FunAsrNanoModel& m);
int32_t effective_context(const FunAsrNanoSession& s, const FunAsrNanoModel& m);
// min(max(audio budget, 256), room), at least 0.
int32_t generation_budget(const FunAsrNanoModel& m, int32_t n_audio, int32_t room);

}  // namespace tvk::funasr_nano
