/*
 * Declares the records that a Whisper model is built from and the steps that fill them.
 * Hyperparameters are read into WhisperHParams, tensors are bound by pointer into WhisperWeights,
 * and WhisperModel holds both beside the context, buffer and backends they depend on. Loading
 * steps return a status and write their result through a reference or pointer argument, except for
 * the capability setter and the window helper.
 */
#pragma once
// The Whisper family: its parameter record, weight record, vocabulary and
// model object, shared by the GGUF and the legacy loaders.
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch.h"
#include "backend.h"
#include "frontend/mel.h"
#include "model.h"
#include "tokenizer/tokenizer.h"

namespace tvk::whisper {

// Defaults describe a field that the file did not set: 0 for sizes, -1 for token ids, and usable
// values for the frontend settings. A size still at 0 therefore means unknown, not an empty model.
struct WhisperHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_source_positions = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_target_positions = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    bool scale_embedding = false;
    // -1 cannot be a real token id, so it marks a special token as absent; test for it before
    // using an id as an index.
    int32_t decoder_start_token_id = -1;
    int32_t no_timestamps_token_id = -1;
    int32_t sot_token_id = -1;
    int32_t taleverk_token_id = -1;  // <|transcribe|>
    int32_t translate_token_id = -1;
    int32_t prev_sot_token_id = -1;
    std::vector<int32_t> suppress_tokens;
    std::vector<int32_t> begin_suppress_tokens;
    // The fe_ fields describe the audio frontend and are the input of configure_frontend.
    std::string fe_type;
    int32_t fe_num_mels = 0;
    int32_t fe_sample_rate = 0;
    int32_t fe_n_fft = 0;
    int32_t fe_win_length = 0;
    int32_t fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    float fe_dither = 0.0f;
    float fe_pre_emphasis = 0.0f;
    float fe_f_min = 0.0f;
    // 8000 Hz is the highest frequency that 16 kHz audio can carry.
    float fe_f_max = 8000.0f;
    std::string fe_pad_mode = "reflect";
    bool fe_center = true;
    std::string fe_mel_norm = "slaney";
    int32_t chunk_length = 0;
    int32_t n_samples = 0;
    int32_t nb_max_frames = 0;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
};

// One encoder layer: self-attention, then the two-layer feed-forward part, each with its own norm.
// The key projection has a weight but no bias, so there is no k_b to bind.
struct EncoderBlock {
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

// As an encoder layer, with a second attention block between self-attention and feed-forward that
// reads the encoder output. Both key projections lack a bias here too.
struct DecoderBlock {
    ggml_tensor *norm_self_w = nullptr, *norm_self_b = nullptr;
    ggml_tensor *self_q_w = nullptr, *self_q_b = nullptr, *self_k_w = nullptr, *self_v_w = nullptr,
                *self_v_b = nullptr, *self_out_w = nullptr, *self_out_b = nullptr;
    ggml_tensor *norm_cross_w = nullptr, *norm_cross_b = nullptr;
    ggml_tensor *cross_q_w = nullptr, *cross_q_b = nullptr, *cross_k_w = nullptr, *cross_v_w = nullptr,
                *cross_v_b = nullptr, *cross_out_w = nullptr, *cross_out_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

// Non-owning: the tensors live in the model's weight context.
struct WhisperWeights {
    ggml_tensor* mel_filterbank = nullptr;
    ggml_tensor* window = nullptr;
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
    ggml_tensor* enc_pos_emb = nullptr;
    ggml_tensor *enc_norm_w = nullptr, *enc_norm_b = nullptr;
    std::vector<EncoderBlock> enc;
    // The record has no separate output matrix; this is its one token table.
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* dec_pos_emb = nullptr;
    ggml_tensor *dec_norm_w = nullptr, *dec_norm_b = nullptr;
    std::vector<DecoderBlock> dec;
};

// Owns all that the weight pointers refer to: weight_ctx holds the tensor headers and
// weight_buffer their data. Copying a pointer out of weights does not keep either alive.
struct WhisperModel : taleverk_model {
    ~WhisperModel() override;
    // Points into the model, so it is valid only as long as the model is.
    const Tokenizer* tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    WhisperHParams hparams;
    WhisperWeights weights;
    ContextPtr weight_ctx;
    BackendSelection selection;
    BufferPtr weight_buffer;
    std::vector<std::string> language_codes;
    std::vector<int32_t> language_token_ids;
    // Empty until a frontend has been configured, so check it before use.
    std::optional<MelFrontend> frontend;
};

const taleverk_arch_ops& whisper_ops();

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
taleverk_status read_hparams(const gguf_context* gguf, WhisperHParams& hp);
taleverk_status read_optional_u32(const gguf_context* gguf, const char* key, int32_t& out);
taleverk_status read_optional_i32_array(const gguf_context* gguf, const char* key, std::vector<int32_t>& out);
taleverk_status read_optional_f32(const gguf_context* gguf, const char* key, float def, float& out);
// Takes the filterbank and window by value, so a caller that no longer needs them can move them
// in.
taleverk_status configure_frontend(const WhisperHParams& hp, std::vector<float> filterbank, std::vector<float> window,
                                   std::optional<MelFrontend>& slot);
taleverk_status bind_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w);

// The base capabilities and features of every Whisper model.
void set_base_capabilities(WhisperModel& m);
// Device choice, one weights buffer for the weight context on the primary.
taleverk_status place_weights(WhisperModel& m, const taleverk_model_load_params* params, const char* label);

std::vector<float> make_hann_window(int32_t n);

}  // namespace tvk::whisper
