#pragma once
// The non-autoregressive Granite family: a Granite conformer encoder over
// stacked mel pairs with a self-conditioning character CTC head at its
// midpoint and a BPE CTC head at the top, whose pooled windows give a first
// hypothesis; a windowed query transformer turning captured encoder layers
// into audio embeddings; and one bidirectional pass of a Granite language
// model over audio and hypothesis slots, collapsed like CTC output.
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arch.h"
#include "arch/encoder_family.h"
#include "blocks/granite_conformer.h"
#include "context_budget.h"
#include "frontend/mel.h"
#include "model.h"
#include "session.h"

namespace tvk::granite_nar {

struct GraniteNarHParams {
    std::string variant;
    int32_t enc_n_layers = 0, enc_hidden = 0, enc_n_heads = 0, enc_head_dim = 0, enc_input_dim = 0;
    int32_t enc_output_dim = 0, bpe_output_dim = 0, bpe_pool_window = 0, bpe_blank_id = 0, self_cond_layer = 0;
    int32_t feedforward_mult = 0, conv_kernel_size = 0, conv_expansion = 0, max_pos_emb = 0, context_size = 0;
    std::vector<int32_t> layer_indices{-1};
    int32_t prj_n_layers = 0, prj_hidden = 0, prj_mlp_ratio = 0, prj_n_heads = 0, prj_encoder_dim = 0;
    int32_t prj_num_encoder_layers = 0, prj_block_size = 0, prj_downsample_rate = 0, prj_llm_dim = 0;
    float prj_layernorm_eps = 0.0f;
    bool prj_attn_bias = true, prj_mlp_bias = true, scale_projected_embeddings = true;
    int32_t text_n_layers = 0, text_hidden = 0, text_intermediate = 0, text_n_heads = 0, text_n_kv_heads = 0;
    int32_t text_head_dim = 0;
    std::string text_hidden_act;
    float text_rms_norm_eps = 0.0f, text_rope_theta = 0.0f;
    int32_t text_max_pos = 0;
    bool tie_word_embeddings = true;
    int32_t text_vocab_size = 0;
    float embedding_multiplier = 0.0f, logits_scaling = 0.0f, attention_multiplier = 0.0f, residual_multiplier = 0.0f;
    int32_t bos_id = 0, eos_id = 0, pad_id = 0;
    std::string frontend_type;
    int32_t sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::string window, normalize, pad_mode = "reflect", mel_norm = "htk";
    std::vector<std::string> ctc_chars;

    int32_t queries() const { return prj_downsample_rate > 0 ? prj_block_size / prj_downsample_rate : 0; }
};

struct ProjectorBlock {
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *o_w = nullptr, *o_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct DecoderLayer {
    ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr;
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
    ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
};

struct GraniteNarWeights {
    ggml_tensor *input_w = nullptr, *input_b = nullptr, *ctc_w = nullptr, *ctc_b = nullptr;
    ggml_tensor *bypass_w = nullptr, *bypass_b = nullptr, *bpe_w = nullptr, *bpe_b = nullptr;
    std::vector<granite_conformer::BlockWeights> blocks;
    std::vector<granite_conformer::RawBatchNorm> batch_norms;
    ggml_tensor *prj_layer_w = nullptr, *prj_layer_b = nullptr, *prj_out_norm_w = nullptr, *prj_out_norm_b = nullptr;
    ggml_tensor *prj_out_w = nullptr, *prj_out_b = nullptr, *prj_query = nullptr, *prj_window_positions = nullptr;
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> prj_layer_norms;
    std::vector<ProjectorBlock> prj_blocks;
    ggml_tensor* token_embd = nullptr;
    std::vector<DecoderLayer> dec_layers;
    ggml_tensor* output_norm = nullptr;
};

struct GraniteNarModel : EncoderModel {
    ~GraniteNarModel() override;
    GraniteNarHParams hparams;
    GraniteNarWeights weights;
    ContextPtr bn_ctx;
    BufferPtr bn_buffer;
    std::optional<MelFrontend> frontend;
    ContextBudget budget;
};

struct GraniteNarSession : taleverk_session {
    using taleverk_session::taleverk_session;
    std::vector<float> features;        // T rows of enc_input_dim
    std::vector<float> captured;        // "enc.cat_out"
    std::vector<float> ctc_logits;      // character head, T rows
    std::vector<float> bpe_logits;      // BPE head, T rows
    std::vector<float> mid_blank;       // blank probability per frame
    std::vector<int32_t> hypothesis;    // text ids from the BPE head
    std::vector<float> audio_embeds;    // n_audio rows of prj_llm_dim
    std::vector<float> text_logits;     // n_text rows of text_vocab_size
    int32_t T = 0, n_audio = 0;
    // Set by TALEVERK_NO_FLASH / TALEVERK_FORCE_FLASH; no graph here reads them.
    bool enc_flash = false, dec_flash = false;
};

const taleverk_arch_ops& granite_nar_ops();

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out);
taleverk_status run(taleverk_session* s, const float* samples, int32_t n_samples, const taleverk_run_params* params);

taleverk_status read_hparams(const gguf_context* gguf, GraniteNarHParams& hp);
uint64_t max_audio_ms(const GraniteNarHParams& hp);
// Filled when the audio queries per window are defined and the hop, the
// sample rate and the text context are positive.
ContextBudget context_budget(const GraniteNarHParams& hp);

// Mel frames in pairs: T rows of [frame 2t, frame 2t + 1]; an odd last
// frame is dropped. 1 for fewer than two frames.
taleverk_status stack_features(const MelFrontend& fe, const GraniteNarHParams& hp, const float* samples, int32_t n,
                               int32_t threads, std::vector<float>& out, int32_t& T);
// C x C zeros, the keys from last_len on at -infinity when 0 < last_len < C.
std::vector<float> last_block_mask(int32_t C, int32_t last_len);

struct GraniteNarEncoderGraph {
    ggml_tensor *mel_in = nullptr, *pos_rows = nullptr, *last_block_mask = nullptr, *zero_pad = nullptr;
    ggml_tensor *cat_out = nullptr, *ctc_logits = nullptr, *mid_blank_probs = nullptr, *bpe_logits = nullptr;
    std::vector<std::pair<std::string, ggml_tensor*>> taps;
    ggml_cgraph* graph = nullptr;
    int32_t n_blocks = 0, last_len = 0;
};
GraniteNarEncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                           int32_t T);

// Importance-weighted pooling of the BPE logits over windows, then greedy
// collapse; text-vocabulary ids.
void decode_bpe_ctc(const std::vector<float>& importance, const float* logits, int32_t classes, int32_t T,
                    int32_t pool_window, int32_t blank_id, std::vector<int32_t>& out);

struct GraniteNarProjectorGraph {
    ggml_tensor *enc_in = nullptr, *t_pad_zero = nullptr, *qformer_out = nullptr, *out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_win = 0, Q = 0, pad = 0;
};
GraniteNarProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteNarWeights& w,
                                               const GraniteNarHParams& hp, int32_t T);

// [e, t0, e, t1, ..., e, t_{K-1}, e], at least 8 slots.
void build_text_slots(const std::vector<int32_t>& hypothesis, int32_t eos_id, std::vector<int32_t>& out);

struct GraniteNarDecoderGraph {
    ggml_tensor *audio_in = nullptr, *text_ids = nullptr, *positions = nullptr, *flat_embeds = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_audio = 0, n_text = 0, n_total = 0;
};
GraniteNarDecoderGraph build_decoder_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                           int32_t n_audio, int32_t n_text);

// Arg-max per slot (lowest id on ties); the end-of-sequence id is the blank.
void collapse_text_logits(const float* logits, int32_t vocab, int32_t n_text, int32_t eos_id, std::vector<int32_t>& out);

}  // namespace tvk::granite_nar
