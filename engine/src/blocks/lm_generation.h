#pragma once
// Arithmetic the greedy loops of the language-model decoder families share:
// the output room of a prompt, the generation budget from audio length,
// power-of-two key/value spans, cache reuse and growth between runs, the
// host arg-max of prefill logits, and the end of a loop (the budget notice
// with its repeated-tail trim, and the run's status). The loops themselves
// stay with each family: where they poll abort and in which order they test
// the end token, the guard and the budget differ.
#include <ggml-backend.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "blocks/batched_decode.h"
#include "blocks/causal_lm.h"
#include "taleverk.h"

namespace causal_lm {

// Twelve tokens per second of audio: (ms_per_position * positions / 1000) * 12
// in double precision, truncated, 0 when not positive, at most INT32_MAX;
// `positions` itself when ms_per_position is not positive.
int32_t audio_generation_budget(double ms_per_position, int32_t positions);

// True when prompt positions and reserved output positions fit in n_ctx.
bool prompt_leaves_room(int64_t prompt, int64_t reserved, int64_t n_ctx);

// The smallest of first, 2 * first, 4 * first, ... that is >= need, then at
// most cap (0 when cap <= 0).
int32_t doubling_span(int64_t need, int32_t first, int32_t cap);

// A single-sequence cache of at least capacity positions: the one present
// is cleared (zeros, fill counters 0) when large enough, else replaced.
// kv_type: 0 single, 1 half precision. False when allocation fails.
bool kv_reuse_or_init(KvCache& cache, ggml_backend_t backend, int capacity, int n_head_kv, int head_dim, int layers,
                      int kv_type);

// A cache of n_seq sequences of exactly capacity positions: the one present
// is cleared when it was made for both, else replaced. False when
// allocation fails.
bool kv_batched_reuse_or_init(KvCache& cache, ggml_backend_t backend, int capacity, int n_head_kv, int head_dim,
                              int layers, int n_seq, int kv_type);

// Index of the first largest value; 0 for fewer than two values.
int32_t host_argmax(const float* values, int64_t n);

// Ends a greedy loop. When the guard did not fire and the last token is not
// `end` the budget stopped it: `truncated` is set, "<label>: output
// truncated at N tokens" is logged at warning level (followed by the long
// notice when long_notice), and tvk::trim_repetition_at_budget cuts a
// repeated tail under label.
void finish_generation(std::vector<int32_t>& tokens, int32_t end, bool repetition, const char* label,
                       bool long_notice, bool& truncated);

// One utterance of a batched generation: its prompt and the audio rows
// ([hidden, n_audio]) placed from position audio_at, or at the positions
// audio_positions lists when given; inactive items keep a cache slot and
// generate nothing.
struct BatchedPrompt {
    bool active = false;
    const std::vector<int32_t>* prompt = nullptr;
    const std::vector<float>* audio = nullptr;
    int32_t audio_at = 0, n_audio = 0;
    const std::vector<int32_t>* audio_positions = nullptr;
};

// The inputs and the arg-max output of a padded batched prefill graph over
// T positions of B items: ids I32 [T, B], audio_dense F32 [hidden, T * B]
// (zero outside the audio positions), keep_mask F32 [1, T * B] (0 at the
// audio positions), positions I32 [T * B], mask F16 [T, T], kv_idx I64
// [T, B], last_idx I32 [1, B] and argmax I32 [B].
struct BatchedPrefillIO {
    ggml_tensor *input_ids = nullptr, *audio_dense = nullptr, *keep_mask = nullptr, *positions = nullptr;
    ggml_tensor *mask = nullptr, *kv_idx = nullptr, *last_idx = nullptr, *argmax = nullptr;
    ggml_cgraph* graph = nullptr;
};

// Positions 0 .. T - 1 and the causal mask [T, T] of a prefill from
// position 0.
void set_prefill_positions(ggml_tensor* positions, ggml_tensor* mask, int32_t T);

// The step record batched_decode reads, from a family's batched step graph.
tvk::EncDecStepIO batched_step_io(ggml_tensor* ids, ggml_tensor* positions, ggml_tensor* kv_idx, ggml_tensor* mask,
                                  ggml_tensor* argmax, ggml_cgraph* graph);

// A family's two batched graphs, each built in a fresh compute context of
// the given metadata size. With oom_label a failed context or allocation
// logs "<label> run_batch: ggml_init (prefill|step) failed — out of memory."
// or "<label> run_batch: prefill|step graph allocation failed — out of memory.".
struct BatchedGraphs {
    std::function<BatchedPrefillIO(ggml_context*, int32_t T)> prefill;
    std::function<tvk::EncDecStepIO(ggml_context*)> step;
    size_t prefill_mib = 32, step_mib = 16;
    const char* oom_label = nullptr;
};

// The batched prefill of every item padded to the longest active prompt,
// then the batched greedy steps over n_kv cache rows until each item's end
// token, its guard or budget tokens (the first one included). tokens holds
// each active item's first token and what follows, reasons how it stopped
// (batched_decode's codes); stats.prefill_us the time up to the first
// tokens. 7 for memory, 4 for a refused graph, 8 for a failed compute, 13
// when aborted.
taleverk_status batched_generate(tvk::SessionCore& s, const BatchedGraphs& graphs, int64_t hidden,
                                 const std::vector<BatchedPrompt>& items, int32_t n_kv, int32_t end, int32_t budget,
                                 std::vector<std::vector<int32_t>>& tokens, std::vector<uint8_t>& reasons,
                                 DecodeStats& stats);

// 19 for a repetition stop, else 18 for a truncated one, else 0.
taleverk_status generation_status(bool repetition, bool truncated);

}  // namespace causal_lm
