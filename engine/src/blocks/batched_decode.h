#pragma once
// Greedy generation for several prefilled sequences at once, one token per
// sequence per step, over a step graph the family built once for a fixed
// number of visible cache rows.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace causal_lm {

// The step-graph fields the loop feeds and reads.
struct StepIO {
    ggml_tensor* in_tokens = nullptr;     // I32 [S]
    ggml_tensor* in_positions = nullptr;  // I32 [S]
    ggml_tensor* in_kv_index = nullptr;   // I64 [S]
    ggml_tensor* in_mask = nullptr;       // F16 [n_kv, S]
    ggml_tensor* out_argmax = nullptr;    // I32 [S]
    ggml_cgraph* graph = nullptr;
};

// What the loop needs of the calling session: its abort callback and flag.
struct AbortState {
    bool (*callback)(void* user) = nullptr;
    void* user = nullptr;
    bool aborted = false;
};

// The repetition guards of the decoders: trim cuts a list that has started
// to repeat (true when it cut); trim_at_budget is the looser cut at a stop.
struct RepetitionGuard {
    bool (*trim)(std::vector<int32_t>& tokens, const char* label, int level) = nullptr;
    void (*trim_at_budget)(std::vector<int32_t>& tokens, const char* label, int level) = nullptr;
};

struct BatchState {
    std::vector<uint8_t> active;
    std::vector<int32_t> last_tokens;
    std::vector<int32_t> positions;  // cache rows of each sequence in use
};

struct DecodeStats {
    uint32_t steps = 0;
    int64_t elapsed_us = 0;
};

// Outcomes per sequence: 0 finished (end token, or not active), 1 budget or
// cache end, 2 repetition guard. Returns 0, 13 (aborted) or 8 (compute failed).
int batched_decode(AbortState& session, ggml_backend_sched_t sched, const StepIO& io, int S, int n_kv,
                   int32_t end_token, int budget, const BatchState& state, const RepetitionGuard& guard,
                   std::vector<std::vector<int32_t>>& outputs, DecodeStats* stats, std::vector<uint8_t>* outcomes);

}  // namespace causal_lm
