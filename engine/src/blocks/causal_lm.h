#pragma once
// Decoder-only language-model blocks the LLM-decoder families share: the
// key/value cache, prefill chunking and its mask, one pre-norm decoder layer
// (RMS norm, grouped-query attention, optional per-head q/k norms, NeoX
// rotary embedding, SwiGLU) for each kind of graph, and gate/up packing.
// G = n_head_kv * head_dim is the width of one cached position.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace causal_lm {

// Element (l, s, p) of k and v starts at ((l * n_seq + s) * n_ctx + p) * G;
// keys are stored after the rotary embedding.
struct KvCache {
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_context* ctx = nullptr;          // the two descriptions only
    ggml_backend_buffer_t buffer = nullptr;  // their memory, cleared at allocation
    int32_t n_ctx = 0;
    int32_t n_filled = 0;  // kept by the caller
    int32_t n_used = 0;    // kept by the caller
    int32_t n_seq = 0;
};

struct BlockHparams {
    int32_t n_head = 0;
    int32_t n_head_kv = 0;
    int32_t head_dim = 0;
    int32_t rope_n_ctx_orig = 0;
    float rms_eps = 1e-6f;
    float rope_freq_base = 10000.0f;
    float attn_scale = 0.0f;      // soft-max scale; 0 takes 1 / sqrt(head_dim)
    float residual_scale = 1.0f;  // on the attention and feed-forward outputs before their residual adds
};

struct LayerWeights {
    ggml_tensor* attn_norm = nullptr;
    ggml_tensor* ffn_norm = nullptr;
    ggml_tensor* wq = nullptr;
    ggml_tensor* wk = nullptr;
    ggml_tensor* wv = nullptr;
    ggml_tensor* wo = nullptr;
    ggml_tensor* q_norm = nullptr;   // [head_dim], optional
    ggml_tensor* k_norm = nullptr;   // [head_dim], optional
    ggml_tensor* gate_up = nullptr;  // [hidden, 2 * intermediate]: gate, then up
    ggml_tensor* down = nullptr;
    ggml_tensor* ffn_scale = nullptr;  // optional, after the feed-forward norm
};

struct GateUpEntry {
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor** slot = nullptr;  // receives the packed tensor
};

struct PackedWeights {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
};

// Block flags: bit 0 (any bit of the low byte outside the prefill) flash
// attention; bit 8 (prefill) only the last position's output; bits 32..63
// (prefill) the sequence slot.
inline constexpr uint64_t kFlash = 1u << 0;
inline constexpr uint64_t kLastOnly = 1u << 8;
inline constexpr uint64_t slot_flag(uint32_t slot) { return uint64_t(slot) << 32; }

// kv_type: 0 single precision, 1 half precision.
bool kv_init(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_head_kv, int head_dim, int layers,
             int kv_type);
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_head_kv, int head_dim, int layers,
                     int n_seq, int kv_type);
// Grows a single-sequence cache to a larger n_ctx, keeping the filled rows.
bool kv_grow(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_head_kv, int head_dim, int layers);
void kv_free(KvCache& cache);
// 1024, 2048 or 4096, then multiples of 4096; never above cap (0 when cap <= 0).
int kv_bucket_size(int need, int cap);

// TALEVERK_PREFILL_CHUNK when 1..32768, else 2048; read on every call.
int prefill_chunk_size();
// T_chunk rows of max_n_kv half values: key j visible to row i when j <= n_past + i.
bool prefill_mask(ggml_fp16_t* buffer, int max_n_kv, int T_chunk, int n_past);

// x [hidden, T] from position 0 of one sequence slot -> [hidden, T] ([hidden, 1] with kLastOnly).
ggml_tensor* build_block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                 const BlockHparams& hp, const KvCache& cache, int layer, int T, ggml_tensor* mask,
                                 ggml_tensor* positions, uint64_t flags, int n_seq);
// One token: x [hidden, 1], its row written at row_index, attention over rows 0..n_kv-1.
ggml_tensor* build_block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                              const BlockHparams& hp, const KvCache& cache, int layer, int n_kv, ggml_tensor* mask,
                              ggml_tensor* positions, ggml_tensor* row_index, uint32_t flags);
// T tokens written at row_indexes, attention over rows 0..n_kv-1 with mask [n_kv, T].
ggml_tensor* build_block_verify(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                const BlockHparams& hp, const KvCache& cache, int layer, int T, int n_kv,
                                ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row_indexes, uint32_t flags);
// One token for each of S sequences (flash attention only): x [hidden, S],
// row_indexes [1, S], mask [n_kv, 1, 1, S] -> [hidden, S] or null.
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                const BlockHparams& hp, const KvCache& cache, int layer, int n_kv, int S,
                                ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row_indexes, uint32_t flags);
// T tokens for each of S sequences from position 0 (flash attention only):
// x [hidden, T, S], positions [T * S], row_indexes [T, S] -> [hidden, T, S] or null.
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                   const BlockHparams& hp, const KvCache& cache, int layer, int T, int S,
                                   ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row_indexes,
                                   uint32_t flags);

// Packs each entry's gate and up into one [hidden, 2 * intermediate] tensor
// in one weight buffer. Returns 0, 4 (bad arguments) or 7 (allocation).
int pack_gate_up(ggml_backend_t backend, int hidden, int intermediate, const std::vector<GateUpEntry>& entries,
                 PackedWeights& packed, const char* model_tag);
void free_packed_weights(PackedWeights& packed);

}  // namespace causal_lm
