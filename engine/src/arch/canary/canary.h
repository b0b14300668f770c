#pragma once
// The Canary family: a conformer encoder and a pre-norm transformer decoder
// prompted with special tokens for languages, task and punctuation. The
// parameter and weight records, the model and the session.
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arch/encoder_family.h"
#include "blocks/conformer.h"
#include "frontend/mel.h"
#include "weights.h"

namespace tvk::canary {

struct Hparams {
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_d_ff = 0, conv_kernel = 0;
    int32_t subsampling_factor = 0, subsampling_channels = 0, pos_emb_max_len = 0;
    bool use_bias = false;
    int32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_d_ff = 0, max_position = 0, vocab_size = 0;
    std::string activation;
    bool pre_ln = true, learn_positional_encodings = false, encoder_decoder_proj = false;
    std::string prompt_format;  // "canary", "canary2", or "cohere" for the fixed prompt
    bool single_sp = false;
    std::vector<std::string> lang_codes;
    std::vector<int32_t> lang_offsets, lang_sizes;
    int32_t startoftranscript_id = -1, endoftext_id = -1, pad_id = -1;
    int32_t startofcontext_id = -1, nospeech_id = -1, pnc_id = -1, nopnc_id = -1, itn_id = -1, noitn_id = -1;
    int32_t timestamp_id = -1, notimestamp_id = -1, diarize_id = -1, nodiarize_id = -1, spkchange_id = -1;
    int32_t audioseparator_id = -1, transcribe_id = -1, translate_id = -1;
    std::vector<std::pair<std::string, int32_t>> lang_ids;  // per-language token
    std::vector<std::string> translation_pairs;
    std::string fe_type;
    int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::string fe_window, fe_normalize;
    float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
    std::string pad_mode = "reflect";
};

struct EncoderBlock {
    conformer::BlockWeights w;  // with the fused batch norm in bn_scale / bn_shift
    ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
};

struct DecoderLayer {
    ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr;
    ggml_tensor *sq_w = nullptr, *sq_b = nullptr, *sk_w = nullptr, *sk_b = nullptr, *sv_w = nullptr,
                *sv_b = nullptr, *so_w = nullptr, *so_b = nullptr;
    ggml_tensor *norm2_w = nullptr, *norm2_b = nullptr;
    ggml_tensor *cq_w = nullptr, *cq_b = nullptr, *ck_w = nullptr, *ck_b = nullptr, *cv_w = nullptr,
                *cv_b = nullptr, *co_w = nullptr, *co_b = nullptr;
    ggml_tensor *norm3_w = nullptr, *norm3_b = nullptr;
    ggml_tensor *up_w = nullptr, *up_b = nullptr, *down_w = nullptr, *down_b = nullptr;
};

// Non-owning handles into the model's weight context.
struct Weights {
    conformer::SubsampleWeights pre;
    std::vector<EncoderBlock> enc;
    ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* pos_enc = nullptr;
    ggml_tensor *emb_norm_w = nullptr, *emb_norm_b = nullptr;
    std::vector<DecoderLayer> dec;
    ggml_tensor *norm_w = nullptr, *norm_b = nullptr;
    ggml_tensor *head_w = nullptr, *head_b = nullptr;
};

// A tensor the run writes while dumping: the graph tensor's name, the name
// of the dump and its source label, and whether it is written with its two
// dimensions swapped ([T, D] for a graph's [D, T]). The encoder graph names
// its last block's output "enc.native".
struct DumpEntry {
    std::string tensor, name, source;
    bool swapped = false;
};

struct CanaryModel : EncoderModel {
    ~CanaryModel() override;

    Hparams hparams;
    Weights weights;
    ContextPtr folded_ctx;
    BufferPtr folded_buffer;
    ContextPtr promoted_ctx;
    BufferPtr promoted_buffer;
    std::optional<MelFrontend> frontend;
    std::string tag = "canary";  // the family in messages: "canary" or "cohere"
    int64_t max_audio_ms = 0;
    double frame_ms = 0.0;
    int32_t end_token = -1;
    // Written after the encoder and after the prompt pass; each family's loader fills them.
    std::vector<DumpEntry> encoder_dumps, prompt_dumps;
};

// The dumps of a Canary file: the encoder's stages and blocks 0, n/2 and
// n - 1, the decoder's sub-layers of layers 0, L/2 and L - 1.
void set_canary_dumps(CanaryModel& m);
// fmt with the index in place of its one "%d".
std::string indexed_name(const char* fmt, int32_t i);

// An encoder block dumped as "enc.block.<block>.out" with its source label.
struct BlockDump {
    int32_t block;
    std::string source;
};
// The encoder's dumps over the shared encoder graph: its input features
// (labelled mel_source), the position table and the subsampling output, the
// listed blocks of n_layers (the last one is the graph's "enc.native"; a
// block out of range or listed twice is left out), then `outputs`.
std::vector<DumpEntry> encoder_dump_table(int32_t n_layers, const char* mel_source,
                                          std::initializer_list<BlockDump> blocks,
                                          std::initializer_list<DumpEntry> outputs);

// The decoder's keys and values: per layer n_seq sequences of n_ctx self
// rows (t_enc cross rows) of D values.
struct KvCache {
    ggml_tensor *self_k = nullptr, *self_v = nullptr, *cross_k = nullptr, *cross_v = nullptr;
    // Batches: F16 [t_enc, 1, 1, n_seq], 0 on each sequence's frames and -inf
    // on its padding. It lives with the cache because the batched decoder
    // allocates each step graph again after the family built it.
    ggml_tensor* cross_mask = nullptr;
    ContextPtr ctx;
    BufferPtr buffer;
    int32_t n_ctx = 0;
    int32_t n_past = 0;
    int32_t t_enc = 0;
    int32_t n_seq = 1;
    bool cross_ready = false;
};

struct CanarySession : taleverk_session {
    explicit CanarySession(taleverk_model* m) : taleverk_session(m) {}
    ~CanarySession() override;
    void reset_streaming_state() override { enc_out = nullptr; }

    ggml_tensor* enc_out = nullptr;
    KvCache kv;
    std::vector<float> features;
    int32_t n_mel_frames = 0;
    std::vector<float> pos_table, inv_freq;
    std::vector<float> enc_host;  // [width, t_enc]
    int32_t t_enc = 0;
    bool enc_flash = true;
    bool dec_flash = true;
    std::vector<int32_t> prefix_tokens;  // of the last run's prompt
};

const taleverk_arch_ops& canary_ops();

taleverk_status load_model(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
taleverk_status read_hparams(const gguf_context* gguf, Hparams& hp);
taleverk_status bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& w);
// The conformer encoder's tensors (pre-encode and blocks), which Cohere files share.
void bind_encoder(TensorBinder& b, const Hparams& h, Weights& w);
void bind_block(TensorBinder& b, const Hparams& h, EncoderBlock& e);
// The "stt.frontend." keys, from the type to the optional pad mode, under label.
taleverk_status read_frontend_hparams(const gguf_context* g, const char* label, Hparams& h);
// The names a file gives the parts of a decoder layer: its three norms, the
// attention output projection (after "self_attn." and "cross_attn.") and
// the feed-forward pair; the q, k and v projections are named alike everywhere.
struct DecoderLayerNames {
    const char *norm_self, *norm_cross, *norm_ff, *out, *up, *down;
};
// Every decoder layer under prefix ("dec.layer.%d."), each weight with its bias.
void bind_decoder_layers(TensorBinder& b, const Hparams& h, Weights& w, const char* prefix,
                         const DecoderLayerNames& names);
// Batch norms folded into scale and shift per block; F16 pointwise weights promoted on the CPU.
taleverk_status fuse_batch_norm(CanaryModel& m);
taleverk_status promote_pointwise_weights(CanaryModel& m);
// After the keys: the front end with the file's optional tables, the
// tensors bound by bind, the weights on the chosen device, then the folded
// batch norms, after_fold (when set) and the promoted pointwise weights.
taleverk_status load_frontend_and_weights(CanaryModel& m, ModelLoadContext& ctx, const taleverk_model_load_params* params,
                                          taleverk_status (*bind)(ggml_context*, const Hparams&, Weights&),
                                          void (*after_fold)(CanaryModel&));
// What the shared encoder graph assumes of a file's encoder keys (named
// keys + "n_layers", ...): positive sizes, whole heads, a kernel that keeps
// the frame count, the pre-encode's factor of 8 over 128 mel rows. 4 with
// one line under label naming the key.
taleverk_status check_encoder_sizes(const Hparams& h, const char* label, const std::string& keys);
int64_t max_audio_ms(const Hparams& hp);
// Encoder frames of a mel length: (frames - 1) / f + 1 for a power-of-two
// factor, frames / f otherwise, 0 for no frames.
int32_t encoder_frames(int32_t mel_frames, int32_t factor);

taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out);
// A session of a model whose table is ops (the families that share this run).
taleverk_status init_context_for(const taleverk_arch_ops& ops, taleverk_model* model,
                                 const taleverk_session_params* params, taleverk_session** out);
taleverk_status validate_run(taleverk_session* s, const taleverk_run_params* params);
taleverk_status run(taleverk_session* s, const float* samples, int32_t n_samples, const taleverk_run_params* params);
taleverk_status run_batch(taleverk_session* s, const float* const* samples, const int32_t* n_samples, int32_t n,
                          const taleverk_run_params* params);
taleverk_status run_batch_serial(taleverk_session* s, const float* const* samples, const int32_t* n_samples,
                                 int32_t n, const taleverk_run_params* params);

// Prompts. The language ids are the per-language tokens; the builders give
// an empty list when a token they need has no id.
int32_t lang_token_id(const CanaryModel& m, const std::string& code);
bool translation_pair_advertised(const CanaryModel& m, const std::string& source, const std::string& target);
std::vector<int32_t> build_prompt_canary(const CanaryModel& m, const std::string& source, const std::string& target,
                                         const std::string& task, bool pnc);
std::vector<int32_t> build_prompt_canary2(const CanaryModel& m, const std::string& source, const std::string& target,
                                          bool pnc, const std::vector<int32_t>& prefix);
// The prefix in the language's sub-vocabulary; 10 without one, 1 for a
// control token.
taleverk_status encode_prefix(const CanaryModel& m, const std::string& text, const std::string& language,
                              std::vector<int32_t>& out);
// max_position, or n_ctx when 0 < n_ctx < max_position.
int32_t decoder_limit(const CanaryModel& m, int32_t n_ctx);

// The cache's lines are logged under family ("cohere kv_cache: ...").
bool kv_cache_init(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d, int32_t layers,
                   int32_t type, const std::string& family);
bool kv_cache_init_batched(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d,
                           int32_t layers, int32_t n_seq, int32_t type, const std::string& family);
void kv_cache_free(KvCache& kv);

}  // namespace tvk::canary
