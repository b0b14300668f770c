#pragma once
// What the families share for batch runs: a worker fan-out, padded feature
// packing and masks, per-item result collection, the greedy batched decoder
// of attention encoder-decoder models, and the repetition guards.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "session.h"

namespace tvk {

// Runs task(i) for i in [0, n) on up to threads workers (below 1: the
// hardware count). True when every task returned true; the lowest worker's
// exception is raised again after all have ended.
bool parallel_for(int64_t n, int threads, const std::function<bool(int64_t)>& task);

// out = items x rows x T floats; item i's rows (rows x lengths[i]) at the
// start of each padded row, the rest zero.
void pack_batch_features(std::vector<float>& out, const std::vector<const float*>& items,
                         const std::vector<int32_t>& lengths, int32_t rows, int32_t T);
// Rows x T masks, entry (r, j) inside when j < lengths[r]: additive 0 / -1e30,
// binary 1 / 0. A null tensor does nothing.
void fill_additive_padding_mask(ggml_tensor* t, const std::vector<int32_t>& lengths, int32_t T, int32_t n);
void fill_binary_padding_mask(ggml_tensor* t, const std::vector<int32_t>& lengths, int32_t T, int32_t n);

BatchItemResult snapshot_result(const taleverk_session& s, taleverk_status status);

// The records of a batch decoded together, one per item in order: an item
// not live gets an empty record with its status; a live one's result is
// made in the session by store(i), then kept with the status of its stop
// (reason 1 the budget: 18, 2 a repetition: 19, else 0) and the batch's
// times shared out over the live items. Leaves the session's result empty,
// its truncated flag set when any item was cut short.
// True when an item's prompt of T positions, n_audio of them audio, leaves
// 256 positions for output within n_ctx; else logs "<label> run_batch:
// utterance k input too long ..." and answers false.
bool batch_item_fits(const char* label, int32_t k, int32_t n_audio, int32_t T, int32_t n_ctx);

struct BatchTimes {
    int64_t mel_us = 0, encode_us = 0, decode_us = 0;
};
void record_decoded_batch(taleverk_session& s, const std::vector<uint8_t>& live,
                          const std::vector<taleverk_status>& status, const std::vector<uint8_t>& reasons,
                          const BatchTimes& times, const std::function<void(size_t)>& store);

using ItemRun = std::function<taleverk_status(const float* samples, int32_t n)>;
taleverk_status run_serial_batch(taleverk_session& s, const float* const* samples, const int32_t* counts, int32_t n,
                                 const ItemRun& run_item);

using ItemDecode = std::function<taleverk_status(int32_t item, const float* enc_out)>;
taleverk_status run_encoded_batch(taleverk_session& s, int32_t n, const float* enc_out, int64_t stride,
                                  int64_t enc_total_us, int64_t frontend_total_us, const ItemDecode& decode_item);

// The step graph's tensors, filled by the family's step function.
struct EncDecStepIO {
    ggml_tensor* in_tokens = nullptr;     // I32 [items]
    ggml_tensor* in_positions = nullptr;  // I32 [items]
    ggml_tensor* in_kv_index = nullptr;   // I64 [items]
    ggml_tensor* in_mask = nullptr;       // F16 [kv width, items]
    ggml_tensor* out_argmax = nullptr;    // I32 [items]
    ggml_cgraph* graph = nullptr;
};
// (Re)builds the one-token-per-item graph for a KV width, keeping the cache
// rows already written; 7 when the graph cannot be allocated.
using EncDecStepFn = std::function<taleverk_status(int32_t kv_width, EncDecStepIO& io)>;

// Per-item outcomes: 0 finished or inactive, 1 budget or cap, 2 repetition.
taleverk_status encdec_batched_decode(SessionCore& s, ggml_backend_sched_t sched, const EncDecStepFn& step,
                                      const int32_t* prompt, int32_t n_prompt, int32_t kv_width, int32_t budget,
                                      int32_t kv_cap, int32_t end_token, int32_t n_items, const uint8_t* active,
                                      std::vector<std::vector<int32_t>>& outputs, int32_t* n_steps,
                                      std::vector<uint8_t>* outcomes);

// Cut a list whose tail repeats a block; true when cut. Both are off under
// TALEVERK_NO_REPETITION_GUARD (read once per process).
bool trim_repetition(std::vector<int32_t>& tokens, const char* label, int level);
void trim_repetition_at_budget(std::vector<int32_t>& tokens, const char* label, int level);
// Reads the switch again on next use.
void reset_repetition_guard_for_testing();

}  // namespace tvk
