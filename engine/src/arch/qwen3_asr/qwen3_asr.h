/*
 * Declares the data and functions that take audio to text: mel features are cut into chunks,
 * encoded, and put in place of the audio slots of a chat prompt, from which the decoder generates
 * tokens. read_hparams and bind_weights fill the model at load, and the graph builders take their
 * shapes from the same Hparams and Weights. The session holds the features and encoder output of a
 * run. For the prompt, build_context_tokens and render_language_hint come first, as
 * assemble_prompt takes their results; make_transcript and store_transcript then turn the
 * generated tokens into the session's result.
 */
#pragma once
// The Qwen3-ASR family: a Whisper-like audio encoder (per-chunk convolution
// stem and positions, transformer blocks, two-layer projection) whose output
// replaces the audio placeholders of a chat prompt of a Qwen3 decoder.
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch/encoder_family.h"
#include "blocks/causal_lm.h"
#include "blocks/lm_session.h"
#include "blocks/tied_decoder.h"
#include "frontend/mel.h"
#include "tokenizer/prompt.h"
#include "weights.h"

namespace tvk::qwen3_asr {

// Filled and checked by read_hparams. Most sizes start at 0, which its checks reject, so a
// default-constructed object does not describe a usable model.
struct Hparams {
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_ffn_dim = 0, num_mel_bins = 0;
    int32_t downsample_hidden = 0, output_dim = 0, max_source_positions = 0, n_window = 0, n_window_infer = 0;
    int32_t conv_chunksize = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0, hidden_size = 0, intermediate_size = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0;
    std::string hidden_act;
    float rms_norm_eps = 0.0f, rope_theta = 0.0f;
    // The shares of the rotary frequency pairs; together they must be head_dim/2.
    int32_t mrope_t = 0, mrope_h = 0, mrope_w = 0;
    bool mrope_interleaved = true;
    int32_t max_position_embeddings = 0;
    bool tie_word_embeddings = true;
    int32_t vocab_size = 0;
    // Rows of the token embedding, so each has to lie in 0 to vocab_size - 1.
    int32_t audio_token_id = 0, audio_start_token_id = 0, audio_end_token_id = 0;
    MelKeys fe;
    // Optional front end keys, set to 0 before each is tried.
    int32_t chunk_length = 0, n_samples = 0, nb_max_frames = 0;
};

// The same three factors, doubled for keys and values, make up
// ContextBudget::kv_elements_per_token.
inline KvShape kv_shape(const Hparams& h) { return {h.n_kv_heads, h.head_dim, h.dec_n_layers}; }

using ChatIds = ChatPieces;

// One encoder block; _w is a weight and _b its bias. The four attention matrices are square in the
// encoder width, fc1 widens to the feed-forward size and fc2 comes back. The pointers stay null
// until bind_weights sets them.
struct EncoderLayer {
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

using DecoderLayer = causal_lm::GatedLayer;

// Pointers to tensors of the ggml context given to bind_weights. Nothing here frees them, so that
// context has to outlive this struct.
struct Weights {
    ggml_tensor *conv_w[3] = {}, *conv_b[3] = {};
    ggml_tensor* conv_out_w = nullptr;
    std::vector<EncoderLayer> enc;
    ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
    ggml_tensor *proj1_w = nullptr, *proj1_b = nullptr, *proj2_w = nullptr, *proj2_b = nullptr;
    ggml_tensor* token_embd = nullptr;  // also the output head
    std::vector<DecoderLayer> dec;
    ggml_tensor* output_norm = nullptr;
};

// How audio length translates into context positions and cache size. derive_limits sets valid only
// when the position count, hop and sample rate are all positive; the other fields mean nothing
// before that.
struct ContextBudget {
    bool valid = false;
    int32_t n_ctx_max = 0, prompt_overhead = 0, reserved_output = 0;
    double ms_per_audio_token = 0.0;
    uint64_t kv_elements_per_token = 0;
};

// Should stay at one address once loaded: decoder keeps a pointer to weights.dec inside the same
// object, so a copy would still refer to the original's layers.
struct QwenAsrModel : EncoderModel {
    ~QwenAsrModel() override;

    Hparams hparams;
    std::string chat_template;
    ChatIds chat_ids;
    // -1 stands for a token the tokenizer does not name. load refuses a model without an eos, but
    // accepts one without a bos.
    int32_t bos_id = -1, eos_id = -1, n_vocab = 0;
    std::optional<MelFrontend> frontend;
    Weights weights;
    // Made from the decoder layers at load and released by the destructor, not by its own member.
    causal_lm::PackedWeights packed_gate_up;
    causal_lm::TiedDecoder decoder;  // over weights, set at load
    ContextBudget budget;
};

// Working state of one session over a shared model. The counts belong to the vectors beside them
// and have to change together with them.
struct QwenAsrSession : LmSession {
    using LmSession::LmSession;

    std::vector<float> mel;      // [n_mels][n_frames]
    int32_t n_mel_frames = 0;
    std::vector<float> enc_out;  // [T_enc][output_dim]
    int32_t t_enc = 0;
    // Attention variant for each half of the model: off for the encoder and on for the decoder
    // unless changed.
    bool flash_encoder = false;
    bool flash_decoder = true;
};

const taleverk_arch_ops& qwen3_asr_ops();

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out);
taleverk_status read_hparams(const gguf_context* gguf, Hparams& hp);
taleverk_status bind_weights(ggml_context* ctx, const Hparams& hp, Weights& w);
taleverk_status run(taleverk_session* s, const float* samples, int32_t n_samples, const taleverk_run_params* params);
taleverk_status run_batch(taleverk_session* s, const float* const* samples, const int32_t* n_samples, int32_t n,
                          const taleverk_run_params* params);
// A reference to the instantiation of run_each_item for run, so the items of a batch go through
// the same code as a single run.
inline constexpr auto& run_batch_serial = run_each_item<run>;

// ---- encoder

struct ChunkGeometry {
    // The last chunk can hold fewer frames than the others, so its counts are kept apart, as are
    // token counts with and without padding.
    int32_t n_frames = 0, chunk = 0, n_chunks = 0, last_chunk_frames = 0, tokens_per_chunk = 0;
    int32_t last_chunk_tokens = 0, padded_tokens = 0, valid_tokens = 0, tokens_from_total = 0;
};
// The same geometry has to go to split_mel_chunks, encoder_mask and build_encoder_graph; values
// from different frame counts would not fit each other's shapes.
ChunkGeometry chunk_geometry(int32_t n_frames, const Hparams& hp);
// n_chunks x n_mels x chunk floats, zero-filled, each chunk's frames copied.
void split_mel_chunks(const float* features, int32_t n_mels, int32_t n_frames, const ChunkGeometry& g,
                      std::vector<float>& out);
// n rows of d: sines of i * w_j, then cosines; zeros for odd or small sizes.
std::vector<float> chunk_positions(int32_t d, int32_t n, double base = 10000.0);
std::vector<float> encoder_mask(const ChunkGeometry& g);

// The _in tensors are inputs whose data must be set before the graph is computed. All tensors
// belong to the context passed to the builder.
struct EncoderGraph {
    ggml_tensor *mel_in = nullptr, *pos_emb_in = nullptr, *attn_mask_in = nullptr, *out = nullptr;
    std::vector<std::pair<ggml_tensor*, const char*>> taps;  // tensor, stage
    ggml_cgraph* graph = nullptr;
};
// mask_type has to agree with the half flag later given to upload_mask, as both decide the element
// size of the mask.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const ChunkGeometry& g,
                                 ggml_type mask_type);
// The batched counterpart, without taps; it carries the sizes it was built for, so inputs can be
// laid out to match.
struct BatchedEncoderGraph {
    ggml_tensor *mel_in = nullptr, *pos_emb_in = nullptr, *attn_mask_in = nullptr, *out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t B = 0, n_chunks_max = 0, tokens_per_chunk = 0, h = 0;
};
// Every utterance in n_chunks_max chunk slots; the mask [h, h, 1, B] hides each one's padding.
BatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                int32_t n_chunks_max, int32_t B, ggml_type mask_type);
// n_heads must divide d; validate ensures this for the hparams of a loaded model.
ggml_tensor* build_encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const EncoderLayer& l,
                                 int32_t d, int32_t n_heads, bool flash);

// ---- prompt and transcript

taleverk_status render_language_hint(const Tokenizer& tok, const char* code, std::vector<int32_t>& out);
taleverk_status build_context_tokens(const Tokenizer& tok, const taleverk_run_params* p, int32_t budget,
                                     std::vector<int32_t>& out);
void assemble_prompt(const Hparams& hp, const ChatIds& ids, int32_t t_enc, const std::vector<int32_t>& context,
                     const std::vector<int32_t>* hint, std::vector<int32_t>& out_ids,
                     std::vector<int64_t>& placeholders);
// The language name of a code of the table, or null.
const char* language_name(const std::string& code);

// raw_text keeps everything decoded, including a language line and marker; full_text is only what
// follows the marker, or all of it when there is none.
struct Transcript {
    std::string full_text, raw_text, detected_language;
    int64_t t1_ms = 0;
};
// hinted has to tell whether the prompt carried a language hint, since that decides if a language
// is looked for in the output.
Transcript make_transcript(const QwenAsrModel& m, std::vector<int32_t> tokens, bool hinted, int64_t n_samples);
void store_transcript(taleverk_session& s, const Transcript& t);

// ---- decoder

causal_lm::BlockHparams decoder_block_hparams(const Hparams& hp);

// The audio slots form one run, so a prompt splits into the tokens before it, t_enc encoder rows
// and the tokens after it. With no context and no hint, assemble_prompt puts 9 tokens before and 6
// after.
struct PrefillGraph {
    ggml_tensor *input_ids = nullptr, *enc_out = nullptr, *positions = nullptr, *mask = nullptr, *logits = nullptr;
    std::vector<std::pair<ggml_tensor*, const char*>> taps;
    ggml_cgraph* graph = nullptr;
    int32_t t_prompt = 0, t_enc = 0, prefix_len = 0, suffix_len = 0;
};
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const causal_lm::KvCache& kv,
                                 int32_t t_prompt, int32_t t_enc, int32_t prefix_len, int32_t suffix_len, bool flash,
                                 bool last_only);

// ---- what the single and batched runs share

// An additive mask uploaded as single or half values.
void upload_mask(ggml_tensor* t, const std::vector<float>& mask, bool half);

// ---- batched runs

// Each utterance's features and encoder output ([T_enc][output_dim]); an
// utterance without samples or audio stays invalid. mel_us and enc_us grow
// by the two phases' times.
taleverk_status encode_all_batched(QwenAsrSession& s, const QwenAsrModel& m, const float* const* samples,
                                   const int32_t* counts, int32_t B, std::vector<uint8_t>& valid,
                                   std::vector<std::vector<float>>& enc, std::vector<int32_t>& t_enc,
                                   int64_t& mel_us, int64_t& enc_us);

}  // namespace tvk::qwen3_asr
