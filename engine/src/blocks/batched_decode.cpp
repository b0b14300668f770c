/*
 * Runs a greedy loop over one fixed step graph. Each pass uploads tokens, positions, cache rows
 * and mask for all S sequences, computes, reads one argmax per sequence and prepares the next
 * pass. The graph keeps its shape, so stopped sequences stay in it and their results are ignored.
 * The prompts must already be in the cache, with state holding each sequence's newest token, which
 * has no cache row yet.
 */
#include "blocks/batched_decode.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "graph_memory.h"
#include "graph_threads.h"

namespace causal_lm {

taleverk_status batched_decode(tvk::SessionCore& session, ggml_backend_sched_t sched, const tvk::EncDecStepIO& io,
                               int S, int n_kv, int32_t end_token, int budget, const BatchState& state,
                               std::vector<std::vector<int32_t>>& outputs, DecodeStats* stats,
                               std::vector<uint8_t>* outcomes) {
    const char* label = "batched decode";
    std::vector<int32_t> last(state.last_tokens.begin(), state.last_tokens.begin() + S);
    std::vector<int32_t> pos(state.positions.begin(), state.positions.begin() + S);
    std::vector<uint8_t> done(S), repeated(S, 0);
    auto active = [&](int s) { return state.active[s] != 0; };
    // An inactive sequence, or one whose newest token is already the end token, starts as done.
    // The loop looks for remaining work after a step, so one step runs even when all are done.
    for (int s = 0; s < S; ++s) done[s] = !(active(s) && last[s] != end_token);

    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask(size_t(S) * n_kv, ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    // A token must see the row it is about to write, hence the + 1: position 5 opens columns 0 to
    // 5, five cached rows and the new one.
    for (int s = 0; s < S; ++s)
        if (active(s) && pos[s] >= 0)
            std::fill_n(mask.begin() + size_t(s) * n_kv, std::min(pos[s], n_kv - 1) + 1, zero);

    const auto start = std::chrono::steady_clock::now();
    uint32_t steps = 0;
    std::vector<int64_t> rows(S);
    std::vector<int32_t> argmax(S);
    ggml_backend_sched_reset(sched);
    if (!tvk::sched_alloc_graph(sched, io.graph)) return TALEVERK_STATUS_BACKEND_ERROR;
    for (;;) {
        if (session.abort_callback && session.abort_callback(session.abort_user_data)) {
            session.aborted = 1;
            return TALEVERK_STATUS_ABORTED;
        }
        // A sequence already stopped at the cache end still writes a row each
        // step: keep that write inside the visible rows.
        for (int s = 0; s < S; ++s) rows[s] = std::clamp<int64_t>(pos[s], 0, n_kv - 1);
        ggml_backend_tensor_set(io.in_tokens, last.data(), 0, size_t(S) * sizeof(int32_t));
        ggml_backend_tensor_set(io.in_positions, pos.data(), 0, size_t(S) * sizeof(int32_t));
        ggml_backend_tensor_set(io.in_kv_index, rows.data(), 0, size_t(S) * sizeof(int64_t));
        ggml_backend_tensor_set(io.in_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (tvk::compute_graph(sched, io.graph, session.n_threads) != GGML_STATUS_SUCCESS) return TALEVERK_STATUS_BACKEND_ERROR;
        ggml_backend_tensor_get(io.out_argmax, argmax.data(), 0, size_t(S) * sizeof(int32_t));
        ++steps;

        bool any = false;
        for (int s = 0; s < S; ++s) {
            if (!active(s) || done[s]) continue;
            const int32_t t = argmax[s];
            last[s] = t;
            outputs[s].push_back(t);
            const int32_t p = ++pos[s];
            // Token t is fed next at row p, so column p opens now. When p reaches n_kv no row is
            // left and the test below stops the sequence.
            if (p < n_kv) mask[size_t(s) * n_kv + p] = zero;
            if (t == end_token) {
                done[s] = 1;
            } else if (tvk::trim_repetition(outputs[s], label, TALEVERK_LOG_WARN)) {
                done[s] = 1;
                repeated[s] = 1;
            } else if (int64_t(outputs[s].size()) < budget && p < n_kv) {
                // The size also counts tokens the caller had put in outputs before the call.
                any = true;
            } else {
                done[s] = 1;
            }
        }
        if (!any) break;
    }

    if (stats) {
        stats->steps = steps;
        stats->elapsed_us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    }
    std::vector<uint8_t> result(S);
    // last keeps the final raw token even if the guard shortened the output. Abort and error
    // returns leave earlier, with stats and outcomes unwritten.
    for (int s = 0; s < S; ++s) {
        if (!active(s) || last[s] == end_token) {
            result[s] = 0;
        } else if (repeated[s]) {
            result[s] = 2;
        } else {
            tvk::trim_repetition_at_budget(outputs[s], label, TALEVERK_LOG_WARN);
            result[s] = 1;
        }
    }
    if (outcomes) *outcomes = std::move(result);
    return 0;
}

}  // namespace causal_lm
