#pragma once
// Arithmetic the greedy loops of the language-model decoder families share:
// the output room of a prompt, the generation budget from audio length,
// power-of-two key/value spans, cache reuse and growth between runs, the
// host arg-max of prefill logits, and the end of a loop (the budget notice
// with its repeated-tail trim, and the run's status). The loops themselves
// stay with each family: where they poll abort and in which order they test
// the end token, the guard and the budget differ.
#include <ggml-backend.h>

#include <cstdint>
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

// The batched greedy loop after a batched prefill: sequence b, when active,
// starts from first[b] at position lengths[b]; tokens[b] holds first[b] and
// what follows, outcomes[b] how it stopped (batched_decode's codes).
taleverk_status decode_after_prefill(tvk::SessionCore& session, ggml_backend_sched_t sched,
                                     const tvk::EncDecStepIO& io, int n_kv, int32_t end_token, int budget,
                                     const std::vector<uint8_t>& active, const std::vector<int32_t>& first,
                                     const std::vector<int32_t>& lengths, std::vector<std::vector<int32_t>>& tokens,
                                     std::vector<uint8_t>& outcomes, DecodeStats* stats = nullptr);

// 19 for a repetition stop, else 18 for a truncated one, else 0.
taleverk_status generation_status(bool repetition, bool truncated);

}  // namespace causal_lm
