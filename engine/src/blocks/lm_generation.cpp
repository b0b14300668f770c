#include "blocks/lm_generation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "batch.h"
#include "blocks/block_log.h"

namespace causal_lm {

int32_t audio_generation_budget(double ms_per_position, int32_t positions) {
    if (!(ms_per_position > 0.0)) return positions;
    const double g = (ms_per_position * double(positions) / 1000.0) * 12.0;
    if (!(g > 0.0)) return 0;
    if (g >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return int32_t(g);
}

bool prompt_leaves_room(int64_t prompt, int64_t reserved, int64_t n_ctx) { return prompt + reserved <= n_ctx; }

int32_t doubling_span(int64_t need, int32_t first, int32_t cap) {
    if (cap <= 0 || first <= 0) return 0;
    int64_t span = first;
    while (span < need && span < cap) span *= 2;
    return int32_t(std::min<int64_t>(span, cap));
}

bool kv_reuse_or_init(KvCache& cache, ggml_backend_t backend, int capacity, int n_head_kv, int head_dim, int layers,
                      int kv_type) {
    if (cache.k != nullptr && cache.v != nullptr && cache.buffer != nullptr && cache.n_seq == 1 &&
        cache.n_ctx >= capacity) {
        ggml_backend_buffer_clear(cache.buffer, 0);
        cache.n_filled = 0;
        cache.n_used = 0;
        return true;
    }
    kv_free(cache);
    return kv_init(cache, backend, capacity, n_head_kv, head_dim, layers, kv_type);
}

bool kv_batched_reuse_or_init(KvCache& cache, ggml_backend_t backend, int capacity, int n_head_kv, int head_dim,
                              int layers, int n_seq, int kv_type) {
    if (cache.k != nullptr && cache.buffer != nullptr && cache.n_seq == n_seq && cache.n_ctx == capacity) {
        ggml_backend_buffer_clear(cache.buffer, 0);
        cache.n_filled = cache.n_used = 0;
        return true;
    }
    kv_free(cache);
    return kv_init_batched(cache, backend, capacity, n_head_kv, head_dim, layers, n_seq, kv_type);
}

int32_t host_argmax(const float* values, int64_t n) {
    if (values == nullptr || n < 2) return 0;
    int64_t best = 0;
    for (int64_t i = 1; i < n; ++i)
        if (values[i] > values[best]) best = i;
    return int32_t(best);
}

void finish_generation(std::vector<int32_t>& tokens, int32_t end, bool repetition, const char* label,
                       bool long_notice, bool& truncated) {
    if (repetition || (!tokens.empty() && tokens.back() == end)) return;
    truncated = true;
    tvk::blocks::log(tvk::blocks::kLogWarning, "%s: output truncated at %d tokens%s", label, int(tokens.size()),
                     long_notice ? " — decode reached the generation budget before end-of-stream; the transcript "
                                   "may be incomplete."
                                 : "");
    tvk::trim_repetition_at_budget(tokens, label, TALEVERK_LOG_WARN);
}

taleverk_status decode_after_prefill(tvk::SessionCore& session, ggml_backend_sched_t sched,
                                     const tvk::EncDecStepIO& io, int n_kv, int32_t end_token, int budget,
                                     const std::vector<uint8_t>& active, const std::vector<int32_t>& first,
                                     const std::vector<int32_t>& lengths, std::vector<std::vector<int32_t>>& tokens,
                                     std::vector<uint8_t>& outcomes, DecodeStats* stats) {
    const int S = int(active.size());
    BatchState state;
    state.active = active;
    state.last_tokens = first;
    state.positions = lengths;
    tokens.assign(size_t(S), {});
    for (int b = 0; b < S; ++b)
        if (active[size_t(b)]) tokens[size_t(b)].push_back(first[size_t(b)]);
    return batched_decode(session, sched, io, S, n_kv, end_token, budget, state, tokens, stats, &outcomes);
}

taleverk_status generation_status(bool repetition, bool truncated) {
    if (repetition) return TALEVERK_STATUS_OUTPUT_REPETITION;
    if (truncated) return TALEVERK_STATUS_OUTPUT_TRUNCATED;
    return TALEVERK_STATUS_OK;
}

}  // namespace causal_lm
