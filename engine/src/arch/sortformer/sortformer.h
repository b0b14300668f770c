#pragma once
// The Sortformer speaker diariser: a FastConformer encoder of the Parakeet
// kind, a projection, post-LN transformer layers and a sigmoid head per
// speaker, run over bounded windows (speaker cache, FIFO, chunk). It is a
// model of its own (role DIARIZE) or a part of a Parakeet file.
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/parakeet/parakeet.h"
#include "backend.h"
#include "frontend/mel.h"
#include "graph_memory.h"
#include "handles.h"
#include "model.h"
#include "roles.h"

namespace tvk::sortformer {

inline constexpr const char* kDefaultVariant = "diar_streaming_sortformer_4spk-v2.1";

struct HParams {
    int32_t max_speakers = 0;
    int32_t frame_hop = 0;
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t feat_in = 0;
    int32_t pos_emb_max_len = 0;
    int32_t conv_norm_type = 0;
    int32_t tf_n_layers = 0;
    int32_t tf_d_model = 0;
    int32_t tf_n_heads = 0;
    int32_t tf_d_ff = 0;
    std::string activation;
    bool pre_ln = false;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    int32_t stream_chunk_len = 0;
    int32_t stream_spkcache_len = 0;
    int32_t stream_fifo_len = 0;
    int32_t stream_update_period = 0;
};

struct TransformerLayerWeights {
    ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr;
    ggml_tensor *v_w = nullptr, *v_b = nullptr, *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *norm2_w = nullptr, *norm2_b = nullptr;
    ggml_tensor *ff_in_w = nullptr, *ff_in_b = nullptr, *ff_out_w = nullptr, *ff_out_b = nullptr;
};

struct HeadWeights {
    ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
    std::vector<TransformerLayerWeights> layers;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
    ggml_tensor *single_w = nullptr, *single_b = nullptr;
    ggml_tensor *spk_w = nullptr, *spk_b = nullptr;  // checked, used by no graph
};

// The diariser as both forms share it. The encoder settings and weights are
// the Parakeet records, which the shared conformer builders take.
struct SortformerCore {
    HParams hp;
    parakeet::ParakeetHparams enc;
    parakeet::ParakeetWeights weights;
    HeadWeights head;
};
using Diarizer = SortformerCore;

struct SortformerModel : taleverk_model {
    ~SortformerModel() override;

    SortformerCore core;
    ContextPtr weight_ctx;
    BufferPtr weight_buffer;
    BackendSelection selection;
    ContextPtr fold_ctx;
    BufferPtr fold_buffer;
    std::optional<MelFrontend> frontend;
};

const taleverk_arch_ops& sortformer_ops();

// ---- loading
taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
taleverk_status read_hparams(const gguf_context* gguf, HParams& hp);
// The encoder settings of a diariser (step 4 of the load).
void fill_encoder_settings(const HParams& hp, parakeet::ParakeetHparams& enc);
// The diariser's own mel front end.
MelFrontendConfig frontend_config(const HParams& hp);
taleverk_status bind_encoder_tensors(ggml_context* ctx, parakeet::ParakeetHparams& enc, parakeet::ParakeetWeights& w,
                                     const std::string& prefix);
taleverk_status bind_head_tensors(ggml_context* ctx, const HParams& hp, HeadWeights& w, const std::string& prefix);
taleverk_status fold_batch_norm(std::vector<parakeet::ParakeetBlockWeights>& blocks, int32_t width,
                                ggml_backend_t backend, ContextPtr& out_ctx, BufferPtr& out_buffer);
// The Parakeet loader's entries for an embedded diariser: keys and tensors
// under the prefix in the caller's (allocated, read) context, then the
// folded batch norm on the given backend.
taleverk_status load_embedded(const gguf_context* gguf, ggml_context* ctx, const std::string& prefix,
                              SortformerCore& core);
taleverk_status load_encoder_weights(SortformerCore& core, ggml_backend_t backend, ContextPtr& out_ctx,
                                     BufferPtr& out_buffer);
bool accepts_ext_kind(const taleverk_model* model, int32_t scope, uint32_t kind);

// ---- streaming inference

struct StreamConfig {
    int32_t chunk_len = 188;
    int32_t lc = 1;
    int32_t rc = 1;
    int32_t fifo_len = 0;
    int32_t spkcache_len = 188;
    int32_t spkcache_update_period = 188;
    int32_t spkcache_sil_frames_per_spk = 3;
    float sil_threshold = 0.2f;
    float pred_score_threshold = 0.25f;
    float scores_boost_latest = 0.05f;
    float strong_boost_rate = 0.75f;
    float weak_boost_rate = 1.5f;
    float min_pos_scores_rate = 0.5f;
    int32_t max_index = 99999;
    int32_t first_chunk_frames = 0;
    int32_t chunk_left_frames = 0;
    int32_t drop_frames = 0;
};

struct StreamPreset {
    const char* name;
    int32_t chunk_len, rc, fifo_len, spkcache_update_period, spkcache_len, unused;
};

struct StreamState {
    ContextPtr graph_ctx;
    std::vector<float> pos_table, inv_freq;
    std::vector<float> spkcache, spkcache_preds;
    int32_t spkcache_frames = 0;
    bool spkcache_preds_valid = false;
    std::vector<float> fifo, fifo_preds;
    int32_t fifo_frames = 0;
    std::vector<float> mean_sil_emb;
    int64_t n_sil_frames = 0;
    std::vector<float> out_preds;
    int32_t n_out_frames = 0;
    int32_t compress_count = 0;
    std::vector<float> chunk_feats, chunk_emb, window_in, window_preds;
};

// Whoever polls the abort callback between chunks.
struct AbortHolder {
    bool (*callback)(void*) = nullptr;
    void* user_data = nullptr;
    uint8_t* aborted = nullptr;
};

StreamConfig resolve_stream_config(const HParams& hp, int32_t preset_index);
// Null when the configuration keeps to the limits the chunk loop relies on,
// else the offending field.
const char* check_stream_config(const StreamConfig& c, int32_t n_speakers);
taleverk_status stream_chunk(StreamState& st, const SortformerCore& core, const char* device_name,
                             GraphScheduler& sched, int32_t n_threads, const StreamConfig& cfg,
                             const float* mel, int32_t n_mels, int32_t n_frames, const AbortHolder* abort);
void streaming_update(StreamState& st, const StreamConfig& cfg, int32_t S, int32_t E, const float* chunk_emb,
                      int32_t n_chunk, const float* window_preds, int32_t n_window, int32_t l, int32_t r);
void compress_spkcache(StreamState& st, const StreamConfig& cfg, int32_t S, int32_t E);
void boost_topk_scores(std::vector<float>& scores, int32_t n_frames, int32_t S, int32_t k, float scale);
// Starts the state afresh for a run with E-wide embeddings.
void reset_stream_state(StreamState& st, int32_t E);

// ---- graphs

// x [D, T] -> [D, T].
ggml_tensor* build_transformer_layer(ggml_context* ctx, const TransformerLayerWeights& w, ggml_tensor* x, int32_t D,
                                     int32_t H, int32_t T);
// Projection, transformer layers and head over x [E, T]: the named steps.
struct HeadGraph {
    ggml_tensor *proj = nullptr, *transformer = nullptr, *probs = nullptr;
};
HeadGraph build_head(ggml_context* ctx, const SortformerCore& core, ggml_tensor* x, int32_t T);
// The whole input as one item (debug dumps only): the encoder over every
// feature frame, then the head; the results go to the dump folder.
taleverk_status run_offline_dump(ggml_context* ctx, const SortformerCore& core, const char* device_name,
                                 GraphScheduler& sched, int32_t n_threads, const std::vector<float>& mel,
                                 int32_t n_frames);
// Stage A: chunk features (num_mels rows of n frames) -> n_enc rows of E.
taleverk_status run_pre_encode(StreamState& st, const SortformerCore& core, const char* device_name,
                               GraphScheduler& sched, int32_t n_threads, int32_t n, int32_t& n_enc);
// Stage B: the window input (T rows of E) -> T rows of S probabilities.
taleverk_status run_inference(StreamState& st, const SortformerCore& core, const char* device_name,
                              GraphScheduler& sched, int32_t n_threads, int32_t T);

// ---- the diarisation session

struct SortformerSession : taleverk_diarize_session {
    using taleverk_diarize_session::taleverk_diarize_session;
    ~SortformerSession() override;
    std::vector<float> features;
    StreamState stream;
};

const DiarizeOps& diarize_ops();
int32_t max_speakers(const taleverk_model* model);
taleverk_diarize_session* new_session(taleverk_model* model);
taleverk_status check_ext(const DiarizeRequest& request);
taleverk_status diarize(taleverk_diarize_session* s, const float* samples, int32_t n_samples,
                        const DiarizeRequest& request, DiarizeResult& result);

}  // namespace tvk::sortformer
