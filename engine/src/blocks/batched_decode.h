#pragma once
// Greedy generation for several prefilled sequences at once, one token per
// sequence per step, over a step graph the family built once for a fixed
// number of visible cache rows.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "batch.h"
#include "session.h"

namespace causal_lm {

struct BatchState {
    std::vector<uint8_t> active;
    std::vector<int32_t> last_tokens;
    std::vector<int32_t> positions;  // cache rows of each sequence in use
};

struct DecodeStats {
    uint32_t steps = 0;
    int64_t elapsed_us = 0;
    int64_t prefill_us = 0;  // set by batched_generate
};

// Outcomes per sequence: 0 finished (end token, or not active), 1 budget or
// cache end, 2 repetition guard (tvk::trim_repetition; the budget stops are
// cut by tvk::trim_repetition_at_budget). The step record is the one the
// encoder-decoder loop uses. Returns 0, 13 (aborted: the session's flag is
// set) or 8 (compute failed).
taleverk_status batched_decode(tvk::SessionCore& session, ggml_backend_sched_t sched, const tvk::EncDecStepIO& io,
                               int S, int n_kv, int32_t end_token, int budget, const BatchState& state,
                               std::vector<std::vector<int32_t>>& outputs, DecodeStats* stats,
                               std::vector<uint8_t>* outcomes);

}  // namespace causal_lm
