/*
 * Declares what the model and its sessions hold and the functions that take a run from samples to
 * text. Loading reads the hyperparameters, binds the weights and resolves the control tokens; the
 * graph builders depend on all of these. Each builder returns a small struct of tensor handles, so
 * the code that fills inputs and reads results needs no lookup by name. The mel and audio
 * embeddings of a run stay in the session, while weights and front end belong to the model.
 * Batched builders stand beside the single ones, and run_batch_serial is the one-by-one form of a
 * batch.
 */
#pragma once
// The Voxtral family: a Whisper-like encoder over fixed windows of log-mel
// frames (two convolutions, learned positions, pre-norm blocks), a projector
// merging neighbouring frames into audio tokens, and a causal decoder whose
// chat prompt carries them at its audio placeholders. Transcription,
// translation and free instructions about the audio.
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

namespace tvk::voxtral {

// Sizes start at 0 and token ids at -1, because 0 is a valid token id and could not mark an id
// that is not set yet. The numbers are signed 32-bit even where the reader functions take unsigned
// values from the file.
struct VoxtralHParams {
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_head_dim = 0, enc_ffn_dim = 0;
    int32_t num_mel_bins = 0, max_source_positions = 0;
    std::string enc_activation;
    int32_t downsample_factor = 0, proj_input_dim = 0;
    std::string proj_act;
    int32_t dec_n_layers = 0, hidden_size = 0, intermediate_size = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0;
    std::string hidden_act;
    float rms_norm_eps = 0.0f, rope_theta = 0.0f;
    int32_t max_position_embeddings = 0;
    bool tie_word_embeddings = false;
    int32_t vocab_size = 0, audio_token_id = 0;
    MelKeys fe;
    int32_t chunk_length = 0, n_samples = 0, nb_max_frames = 0;
    // From the tokenizer.
    int32_t n_vocab = 0, bos_id = -1, eos_id = -1;
};

// Each id is -1 until resolve_control_tokens fills it; a prompt built before that would carry -1
// as a token.
struct VoxtralControlIds {
    int32_t bos = -1, inst = -1, begin_audio = -1, inst_end = -1, transcribe = -1, eos = -1;
};

using VoxtralEncoderLayer = AudioEncoderLayer;

using VoxtralDecoderLayer = DecoderLayer;

// The braces fill KvShape by position, so heads, head width and layers must stay in this order. It
// takes n_kv_heads and not n_heads, since the cache holds keys and values, which may have fewer
// heads than the queries: 8 key/value heads of width 128 need 1024 values per position and layer
// for the keys, and as many for the values.
inline KvShape kv_shape(const VoxtralHParams& h) { return {h.n_kv_heads, h.head_dim, h.dec_n_layers}; }

// Plain pointers to tensors that live in a ggml context, so this struct frees nothing and must not
// be used after that context is gone. They are null until bind_weights sets them.
struct VoxtralWeights {
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr, *pos_emb = nullptr;
    ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
    std::vector<VoxtralEncoderLayer> enc;
    ggml_tensor *proj1 = nullptr, *proj2 = nullptr;
    ggml_tensor *token_embd = nullptr, *output = nullptr;
    std::vector<VoxtralDecoderLayer> dec;
    ggml_tensor* output_norm = nullptr;
};

// The zeros mean nothing while valid is false, so test it before using the other fields. The time
// per audio token is a double, so a fraction of a millisecond is not lost when it is multiplied by
// a long token count.
struct ContextBudget {
    bool valid = false;
    int32_t n_ctx_max = 0, prompt_overhead = 0, reserved_output = 0;
    double ms_per_audio_token = 0.0;
    uint64_t kv_elements_per_token = 0;
};

// The front end is optional because it needs hyperparameters that are known only once loading has
// begun; until it is set, the model cannot turn samples into mel frames.
struct VoxtralModel : EncoderModel {
    ~VoxtralModel() override;

    VoxtralHParams hparams;
    VoxtralWeights weights;
    causal_lm::PackedWeights packed_gate_up;
    std::optional<MelFrontend> frontend;
    VoxtralControlIds control_ids;
    ContextBudget budget;
};

struct VoxtralSession : LmSession {
    using LmSession::LmSession;

    // Bins come first: the value of bin i in frame f is at i * n_frames + f. Use frame_major to
    // get a window of it with the frames outermost.
    std::vector<float> mel;               // [n_mels][n_frames]
    // The row of audio token i starts at i * hidden.
    std::vector<float> audio_embeddings;  // [N][hidden]
    // Two switches, because the encoder and decoder builders each take their own use_flash and one
    // side may have to do without it.
    bool flash_encoder = true, flash_decoder = true;
};

const taleverk_arch_ops& voxtral_ops();

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out);
taleverk_status read_hparams(const gguf_context* gguf, VoxtralHParams& hp);
taleverk_status read_optional_u32(const gguf_context* gguf, const char* key, int32_t& field);
// Fills w with pointers to tensors of ctx, so ctx must outlive w.
taleverk_status bind_weights(ggml_context* ctx, const VoxtralHParams& hp, VoxtralWeights& w);
taleverk_status resolve_control_tokens(const Tokenizer& tok, VoxtralControlIds& ids);
uint64_t max_audio_ms(const VoxtralHParams& hp);
taleverk_status run(taleverk_session* s, const float* samples, int32_t n_samples, const taleverk_run_params* params);
// samples and n_samples are parallel arrays of n entries: clip i is samples[i] with n_samples[i]
// values.
taleverk_status run_batch(taleverk_session* s, const float* const* samples, const int32_t* n_samples, int32_t n,
                          const taleverk_run_params* params);
// A reference to the template instance itself, with run fixed at compile time, so there is no
// wrapper to keep in step when the signature changes.
inline constexpr auto& run_batch_serial = run_each_item<run>;

// ---- window geometry

struct WindowGeometry {
    // The same window measured in three units. As window_count rounds up and never goes below 1,
    // with 480000 samples per window a clip of 480001 samples takes two windows and an empty one
    // still takes one.
    int32_t samples_per_window = 0, frames_per_window = 0, tokens_per_window = 0;
};
WindowGeometry window_geometry(const VoxtralHParams& hp);
// max(1, ceil(samples / W)).
int32_t window_count(int64_t samples, const WindowGeometry& g);
// The context limit of a session: its n_ctx when below the model's ceiling.
int32_t context_limit(int32_t n_ctx, const VoxtralHParams& hp);

// ---- encoder and projector

struct VoxtralEncoderGraph {
    // The tensors belong to the context given to the builder and are lost with it; copy the
    // results out before that context is reset.
    ggml_tensor *mel_in = nullptr, *proj_out = nullptr, *enc_out = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_cgraph* graph = nullptr;
};
VoxtralEncoderGraph build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                        int32_t F, bool use_flash);
VoxtralEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                                int32_t F, int32_t W, bool use_flash);

// ---- prompt

// True when the run is in instruction mode, with its text.
bool build_instruction(const taleverk_run_params* p, std::string& out);
// prefix and suffix travel with the ids because build_prefill_graph takes both as arguments: the
// split is fixed when the graph is built, not set as an input later.
struct Prompt {
    std::vector<int32_t> ids;
    int32_t prefix = 0, suffix = 0;
};
taleverk_status build_instruction_prompt(const VoxtralModel& m, const std::string& instruction, int32_t N,
                                         Prompt& out);
taleverk_status build_transcription_prompt(const VoxtralModel& m, const char* language, int32_t N, Prompt& out);

// ---- decoder graphs

causal_lm::BlockHparams decoder_block_hparams(const VoxtralHParams& hp);

// Keeps the sizes the graph was built with beside its tensors, so the code filling the inputs can
// use the same numbers.
struct VoxtralPrefillGraph {
    ggml_tensor *input_ids = nullptr, *enc_out = nullptr, *positions = nullptr, *mask = nullptr, *logits = nullptr;
    Taps taps;
    ggml_cgraph* graph = nullptr;
    int32_t T = 0, N = 0, prefix = 0, suffix = 0;
};
VoxtralPrefillGraph build_prefill_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                        const causal_lm::KvCache& kv, int32_t T, int32_t N, int32_t prefix,
                                        int32_t suffix, bool use_flash, bool last_only);

// Unlike the whole-prompt prefill graph, this one has kv_idx as an input, so the cache rows are
// given as data.
struct VoxtralChunkGraph {
    ggml_tensor *input_ids = nullptr, *enc_out = nullptr, *positions = nullptr, *kv_idx = nullptr, *mask = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T_c = 0, S = 0;
};
VoxtralChunkGraph build_prefill_chunk_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                            const causal_lm::KvCache& kv, int32_t T_c, int32_t S, int32_t before,
                                            int32_t audio, int32_t after, bool use_flash, bool is_last);

// Position, cache row and mask are inputs, so one built graph can serve many steps. With argmax in
// the graph, a greedy step can read back a single id and leave the whole row of logits on the
// device.
struct VoxtralStepGraph {
    ggml_tensor *input_id = nullptr, *position = nullptr, *kv_idx = nullptr, *mask = nullptr;
    ggml_tensor *argmax = nullptr, *logits = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t S = 0;
};
VoxtralStepGraph build_step_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                  const causal_lm::KvCache& kv, int32_t S, bool use_flash);

causal_lm::BatchedPrefillIO build_prefill_graph_batched(ggml_context* ctx, const VoxtralWeights& w,
                                                        const VoxtralHParams& hp, const causal_lm::KvCache& kv,
                                                        int32_t T, int32_t N_max, int32_t B, bool use_flash);
EncDecStepIO build_step_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                      const causal_lm::KvCache& kv, int32_t S, int32_t B, bool use_flash);

// The prompt in chunks of chunk positions; logits receives the last
// position's V values.
taleverk_status prefill_chunked(VoxtralSession& s, const VoxtralModel& m, const Prompt& prompt, int32_t N,
                                int32_t chunk, std::vector<float>& logits);
taleverk_status rebuild_step_graph(VoxtralSession& s, const VoxtralModel& m, int32_t S, VoxtralStepGraph& out);

// ---- shared by the runs

// Frames [from, from + F) of a [n_mels][n_frames] buffer, frame-major.
std::vector<float> frame_major(const float* mel, int32_t n_mels, int32_t n_frames, int32_t from, int32_t F);
// Text of the generated tokens (one trailing end token dropped) and its single segment.
void store_transcript(taleverk_session& s, const VoxtralModel& m, std::vector<int32_t> tokens, int64_t n_samples);

}  // namespace tvk::voxtral
