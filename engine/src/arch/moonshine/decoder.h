#pragma once
// What both Moonshine families share: their encoder blocks' tensors, and the
// rotary decoder they run over their encoders' frames (self-attention over a
// cache of past rows, cross-attention over the projected frames, a
// SiLU-gated feed-forward, a head that is the token embedding when tied).
// Single-sequence and batched graphs, the caches, and the batched run's
// middle: cross projection, batched decoding and the per-item results.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "backend.h"
#include "batch.h"
#include "session.h"
#include "tokenizer/tokenizer.h"
#include "weights.h"

namespace tvk::moonshine {

// A pre-norm encoder block: attention and a GELU feed-forward.
struct EncoderLayer {
    ggml_tensor *norm_attn_w = nullptr, *q_w = nullptr, *k_w = nullptr, *v_w = nullptr, *o_w = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct DecoderLayer {
    ggml_tensor *norm_self_w = nullptr, *sq_w = nullptr, *sk_w = nullptr, *sv_w = nullptr, *so_w = nullptr;
    ggml_tensor *norm_cross_w = nullptr, *cq_w = nullptr, *ck_w = nullptr, *cv_w = nullptr, *co_w = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

// Binds "enc.blocks.%d." of n_layers layers d wide, attention A wide,
// feed-forward Fe wide.
void bind_encoder_layers(TensorBinder& b, int32_t n_layers, int64_t d, int64_t A, int64_t Fe,
                         std::vector<EncoderLayer>& out);
// Binds "dec.blocks.%d." of n_layers layers D wide with feed-forward width F.
void bind_decoder_layers(TensorBinder& b, int32_t n_layers, int64_t D, int64_t F, std::vector<DecoderLayer>& out);

// Element (layer l, sequence b, row p, channel c) of a self tensor lies at
// ((l * n_seq + b) * n_ctx + p) * D + c; cross tensors hold t_enc rows.
struct KvCache {
    ggml_tensor *self_k = nullptr, *self_v = nullptr, *cross_k = nullptr, *cross_v = nullptr;
    // Batches: F16 [t_enc, 1, 1, n_seq] over each sequence's frames; kept with
    // the cache since the batched decoder allocates each step graph again.
    ggml_tensor* cross_mask = nullptr;
    ContextPtr ctx;
    BufferPtr buffer;
    int32_t n_ctx = 0;
    int32_t n_filled = 0, n_used = 0;
    int32_t t_enc = 0;
    int32_t n_seq = 1;
    bool cross_ready = false;
};

// What a family's decoder is made of; label starts its messages.
struct Decoder {
    const char* label = "moonshine";
    int32_t d_model = 0, n_heads = 0, ffn_dim = 0, rotary_dims = 0;
    float rope_theta = 10000.0f;
    ggml_tensor *token_embd = nullptr, *norm_w = nullptr, *head = nullptr;
    const std::vector<DecoderLayer>* layers = nullptr;
    // The blocks whose outputs are named for dumping (block i of n); all when null.
    bool (*dump_block)(size_t i, size_t n) = nullptr;
};

// Metal, Vulkan, CUDA, ROCm, SYCL or any GPU: the kinds that reuse one step
// graph and decode batches together.
bool accelerator_kind(int32_t kind);

// hd * factor truncated, then down to even.
int32_t rotary_dims(int32_t head_dim, float factor);

// fc2(SiLU(u[F..2F)) * u[0..F)) + b2 with u = fc1(h) + b1.
ggml_tensor* gated_ffn(ggml_context* ctx, const DecoderLayer& b, ggml_tensor* h, int32_t F);

bool kv_cache_init(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t D, int32_t L, int32_t type,
                   int32_t n_seq, const char* label);
void kv_cache_free(KvCache& kv);
// Clears a kept cache's rows and counters.
void kv_cache_reset(KvCache& kv, bool clear_rows);

struct DecoderGraph {
    ggml_tensor *token_ids = nullptr, *pos_ids = nullptr, *logits = nullptr, *argmax = nullptr;
    ggml_cgraph* graph = nullptr;
};
// One token at n_past over exactly n_past + 1 cache rows (no mask): the
// log-probabilities ("dec.logits") or, with argmax, the next token.
DecoderGraph build_decoder_kv(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t n_past, bool argmax,
                              bool flash);

struct StepGraph {
    ggml_tensor *token_id = nullptr, *pos_id = nullptr, *kv_idx = nullptr, *mask = nullptr, *argmax = nullptr;
    ggml_cgraph* graph = nullptr;
};
// The reusable one-sequence step over n_kv rows: the host writes the token,
// position, row index and the F16 mask before each computation.
StepGraph build_step_graph(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t n_kv, bool flash);

// One token per sequence over W rows of each, always by flash attention,
// with the cache's cross mask.
EncDecStepIO build_step_graph_batched(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t W,
                                      int32_t t_max, int32_t n);

// While dumping: the graph's tensors named by (dump name, source label)
// pairs, "%zu" in both standing for each of n_blocks block indices.
struct DumpName {
    const char* name;
    const char* source;
    bool per_block = false;
};
void dump_graph(ggml_cgraph* gf, std::initializer_list<DumpName> names, size_t n_blocks);

enum class StepDump { none, first_step, raw_logits };

// One per-step graph built, allocated and computed on the session's
// scheduler; n_past advances. prefix starts the messages ("moonshine run").
// While dumping, the first step's tensors or the raw logits (as
// "dec.logits_raw.gen20") are written.
taleverk_status decode_step(taleverk_session& s, const BackendSelection& sel, KvCache& kv, const Decoder& d, bool flash,
                            const char* prefix, int32_t& n_past, int32_t token, bool first, int32_t& next,
                            std::vector<float>* log_probs, StepDump dump = StepDump::none);

// A graph input of the session's compute context, named.
ggml_tensor* graph_input(ggml_tensor* t, const char* name);
// Replaces the session's compute context with an empty one of bytes (no data).
bool fresh_context(taleverk_session& s, size_t bytes);
// Allocates the graph on the session's scheduler, then computes it with the
// session's threads.
bool allocate(taleverk_session& s, ggml_cgraph* gf);
bool compute(taleverk_session& s, ggml_cgraph* gf);

// What a Moonshine model reports whatever its file: 16 kHz, no timestamps,
// no translation until the file says so, feature bit 3, no languages.
void set_fixed_capabilities(taleverk_model& m);

// The session's scheduler, made on first use from the model's backends.
taleverk_status ensure_scheduler(taleverk_session& s, const BackendSelection& sel, const char* message);

// An item of a batched run after its encoder.
struct BatchItem {
    bool encoded = false;
    taleverk_status status = TALEVERK_STATUS_INVALID_ARGUMENT;  // when not encoded
    std::vector<float> rows;  // D x t_enc cross input
    int32_t t_enc = 0;
};

struct BatchDecode {
    int32_t kv_ctx = 0;    // rows per sequence in the cache
    int32_t kv_width = 0;  // the step graph's first window
    int32_t budget = 0;
    int32_t start_token = 0, end_token = 0;
    int32_t kv_type = 0;   // GGML_TYPE_F32 or GGML_TYPE_F16
    const char* prefix = "moonshine run_batch";
};

// Projects every encoded item's rows into a batched cache (kept when its
// shape fits), masks each item's frames and decodes all items together.
// outputs and stops per item as tvk::encdec_batched_decode gives them.
taleverk_status decode_batch(taleverk_session& s, const BackendSelection& sel, KvCache& kv, const Decoder& d,
                             const std::vector<BatchItem>& items, const BatchDecode& how,
                             std::vector<std::vector<int32_t>>& outputs, std::vector<uint8_t>& stops);

// Appends one result per item: the decoded text (one leading space removed
// from the full text), one segment, and the status the stop gives.
void append_batch_results(taleverk_session& s, const Tokenizer& vocab, const std::vector<BatchItem>& items,
                          const std::vector<std::vector<int32_t>>& outputs, const std::vector<uint8_t>& stops,
                          int64_t encode_us, int64_t decode_us);

// The single run's results from its tokens; nothing when there is none.
void store_text(taleverk_session& s, const Tokenizer& vocab, const std::vector<int32_t>& tokens);

}  // namespace tvk::moonshine
