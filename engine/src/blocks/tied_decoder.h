#pragma once
// A causal language model whose token embedding is also its output head,
// as the speech families with a Qwen3-style decoder hold it: layers with
// separate gate and up weights packed at load, the token rows and the tied
// head, the one-token step graph and the batched prefill and step graphs
// over per-item caches. Messages name the family by its label.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "batch.h"
#include "blocks/batched_decode.h"
#include "blocks/causal_lm.h"
#include "blocks/lm_generation.h"
#include "blocks/profile.h"
#include "taleverk.h"
#include "weights.h"

namespace causal_lm {

struct GatedLayer {
    LayerWeights w;  // gate_up filled by pack_gated_layers
    ggml_tensor *gate = nullptr, *up = nullptr;
};

struct TiedDecoder {
    ggml_tensor* token_embd = nullptr;  // [hidden, vocab]
    ggml_tensor* output_norm = nullptr;
    const std::vector<GatedLayer>* layers = nullptr;
    BlockHparams block;
    int64_t hidden = 0;
    const char* label = "";
    ggml_tensor* output = nullptr;  // a head of its own ([hidden, vocab]); null uses token_embd
    float embed_scale = 1.0f;       // on the decoder's input rows, spliced audio included
    float logits_scale = 1.0f;      // the logits are divided by it
};

struct GatedLayerShape {
    int64_t hidden = 0, n_head = 0, n_head_kv = 0, head_dim = 0, intermediate = 0;
};
// Binds n layers under fmt ("dec.layers.%d."): norm_attn, norm_ffn, q, k, v,
// o, q_norm, k_norm, gate, up, down; a layer whose gate and up types differ
// is refused ("<label>: ffn gate/up dtype mismatch at layer N", with the two
// types when show_types). 4 on the first failure.
taleverk_status bind_gated_layers(tvk::TensorBinder& b, const char* fmt, int n, const GatedLayerShape& shape,
                                  std::vector<GatedLayer>& out, bool show_types);
// "dec.token_embd.weight" of any type, [hidden, vocab]; 4 with
// "<label>: missing tensor ..." or "<label>: dec.token_embd.weight ne[i]=..., expected ...".
taleverk_status bind_tied_embedding(ggml_context* ctx, int64_t hidden, int64_t vocab, const char* label,
                                    ggml_tensor*& out);
// Packs every layer's gate and up; the packed weights are freed on failure.
taleverk_status pack_gated_layers(ggml_backend_t backend, int hidden, int intermediate, std::vector<GatedLayer>& layers,
                                  PackedWeights& packed, const char* label);

// Embedding rows of ids as single-precision values.
ggml_tensor* embed_tokens(ggml_context* ctx, const TiedDecoder& d, ggml_tensor* ids);
// The input rows times embed_scale.
ggml_tensor* scale_input(ggml_context* ctx, const TiedDecoder& d, ggml_tensor* x);
// RMS norm, the output norm and the head: [hidden, n] -> [vocab, n].
ggml_tensor* tied_head(ggml_context* ctx, const TiedDecoder& d, ggml_tensor* x);

// Dump names of a prefill's taps: the spliced input, the first, middle
// (none when mid_stage is null) and last layer outputs "dec.block.N.out",
// the normed output "dec.out_before_head" and the logits.
struct PrefillNames {
    const char* audio_tap;
    const char* audio_stage;
    const char* first_stage;
    const char* mid_stage;
    const char* last_stage;
    const char* head_stage;
    const char* logits;
    const char* logits_stage;
};

struct TiedPrefillGraph {
    ggml_tensor *input_ids = nullptr, *audio_in = nullptr, *positions = nullptr, *mask = nullptr;
    ggml_tensor* logits = nullptr;                           // [vocab] of the last position
    std::vector<std::pair<ggml_tensor*, const char*>> taps;  // tensor, stage
    ggml_cgraph* graph = nullptr;
};
// The prompt "dec.input_ids" [T] from cache row 0, "dec.audio_in" [hidden,
// n_audio] (absent for none) taking positions prefix_len .. prefix_len +
// n_audio - 1, "dec.positions" and "dec.attn_mask" F16 [T, T]; last_only
// computes only the last position in the last layer. "<label> decoder: ..." messages.
TiedPrefillGraph build_tied_prefill(ggml_context* ctx, const TiedDecoder& d, const KvCache& kv, int32_t T,
                                    int32_t n_audio, int32_t prefix_len, int32_t suffix_len, bool flash, bool last_only,
                                    const PrefillNames& names);

struct TiedStepGraph {
    ggml_tensor *input_id = nullptr, *position = nullptr, *kv_idx = nullptr, *mask = nullptr;
    ggml_tensor *logits = nullptr, *argmax = nullptr;
    ggml_cgraph* graph = nullptr;
};
// One token at kv_idx attending over rows 0 .. n_kv - 1; "<label> step: ..." messages.
TiedStepGraph build_tied_step(ggml_context* ctx, const TiedDecoder& d, const KvCache& kv, int32_t n_kv, bool flash);

// Greedy steps after a prefill of T positions, each computed with the
// threads graph_threads gives n_threads (the session's count): the step graph's rows T ..
// n_kv - 1, until the end token, the repetition guard (tvk::trim_repetition
// under label; sets repetition) or budget tokens in all; tokens holds the
// first one. The step logits of the eighth step are dumped as
// "dec.logits_raw.gen8". 8 after logging "<compute_failed> (N)".
taleverk_status tied_greedy_steps(ggml_backend_sched_t sched, int32_t n_threads, const TiedStepGraph& g, KvCache& kv, int32_t T,
                                  int32_t n_kv, int32_t budget, int32_t end, const char* label,
                                  const char* compute_failed, std::vector<int32_t>& tokens, bool& repetition);
// The same, adding each step's input, compute and arg-max read times to
// times when given.
taleverk_status tied_greedy_steps(ggml_backend_sched_t sched, int32_t n_threads, const TiedStepGraph& g, KvCache& kv, int32_t T,
                                  int32_t n_kv, int32_t budget, int32_t end, const char* label,
                                  const char* compute_failed, std::vector<int32_t>& tokens, bool& repetition,
                                  tvk::blocks::StepTimes* times);

// T positions of each of B items (flash attention only): the embedding
// times keep_mask plus audio_dense, the batched blocks, each item's row
// last_idx through the head.
BatchedPrefillIO build_tied_prefill_batched(ggml_context* ctx, const TiedDecoder& d, const KvCache& kv, int32_t T,
                                            int32_t B, bool flash);
// One token for each of B items over n_kv rows (flash attention only).
tvk::EncDecStepIO build_tied_step_batched(ggml_context* ctx, const TiedDecoder& d, const KvCache& kv, int32_t n_kv,
                                          int32_t B, bool flash);

// batched_generate over the tied decoder's batched graphs (32 MiB of graph
// metadata for the prefill, 16 MiB for the steps): tokens and reasons per
// item as batched_decode gives them. 7 for memory, 4 for a refused graph,
// 8 for a failed compute, or the decoder's status.
taleverk_status tied_batched_generate(tvk::SessionCore& s, const TiedDecoder& d, KvCache& kv, bool flash,
                                      const std::vector<BatchedPrompt>& items, int32_t n_kv, int32_t end,
                                      int32_t budget, std::vector<std::vector<int32_t>>& tokens,
                                      std::vector<uint8_t>& reasons, DecodeStats& stats);

}  // namespace causal_lm
