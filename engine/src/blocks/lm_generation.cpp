/*
 * Holds the host side of text generation: token budgets and cache sizing, the inputs of the
 * prefill, the batched run and the verdict on how it ended. batched_generate runs a prefill graph
 * over the padded prompts, takes each item's first token from it, then builds a step graph and
 * hands both state and graph to batched_decode. The two graphs take turns in the session's one
 * compute context and scheduler, so results must be copied out before the next graph is set up.
 */
#include "blocks/lm_generation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "backend.h"
#include "batch.h"
#include "blocks/block_log.h"
#include "graph_memory.h"
#include "graph_threads.h"

namespace causal_lm {

// Turns the audio's length into seconds and allows 12 per second: 125 positions of 80 ms are 10 s,
// which gives 120. A zero, negative or NaN duration falls back to the number of positions.
int32_t audio_generation_budget(double ms_per_position, int32_t positions) {
    if (!(ms_per_position > 0.0)) return positions;
    const double g = (ms_per_position * double(positions) / 1000.0) * 12.0;
    if (!(g > 0.0)) return 0;
    // Saturates first, because converting a double beyond the int32_t range is undefined.
    if (g >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return int32_t(g);
}

// An exact fit passes: 900 + 124 fits in 1024. The 64-bit sum keeps large int32_t counts from
// overflowing.
bool prompt_leaves_room(int64_t prompt, int64_t reserved, int64_t n_ctx) { return prompt + reserved <= n_ctx; }

// Doubles first until it covers need, then applies cap: first 256 and need 1000 give 1024, or 700
// if cap is 700. The result can therefore be smaller than need, which the caller has to handle.
int32_t doubling_span(int64_t need, int32_t first, int32_t cap) {
    if (cap <= 0 || first <= 0) return 0;
    // Held in 64 bits so that the last doubling cannot overflow when cap is near the int32_t
    // limit.
    int64_t span = first;
    while (span < need && span < cap) span *= 2;
    return int32_t(std::min<int64_t>(span, cap));
}

// Reuse accepts a cache larger than asked for, so n_ctx may exceed capacity afterwards. The test
// does not look at the backend, head sizes, layers or type, so one cache has to stay with one
// model setup.
bool kv_reuse_or_init(KvCache& cache, ggml_backend_t backend, int capacity, int n_head_kv, int head_dim, int layers,
                      int kv_type) {
    if (cache.k != nullptr && cache.v != nullptr && cache.buffer != nullptr && cache.n_seq == 1 &&
        cache.n_ctx >= capacity) {
        // Wipes the old keys and values along with the counters, so a reused cache starts out
        // empty.
        ggml_backend_buffer_clear(cache.buffer, 0);
        cache.n_filled = 0;
        cache.n_used = 0;
        return true;
    }
    kv_free(cache);
    return kv_init(cache, backend, capacity, n_head_kv, head_dim, layers, kv_type);
}

// Unlike the single-sequence form, this needs the exact capacity and sequence count; a larger
// cache is freed and made anew.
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

// On a tie the lowest index wins. Null input and n below 2 also answer 0, so 0 alone does not
// prove that values were compared.
int32_t host_argmax(const float* values, int64_t n) {
    if (values == nullptr || n < 2) return 0;
    int64_t best = 0;
    for (int64_t i = 1; i < n; ++i)
        if (values[i] > values[best]) best = i;
    return int32_t(best);
}

// A run that neither repeated nor ended on the end token counts as truncated, even with no tokens
// at all. truncated is set but not cleared here, so the caller initializes it.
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

namespace {

// Frees the old context before making the new one, so the two do not take memory together. Every
// tensor and graph pointer from the old context is invalid afterwards. A null label silences the
// message, not the failure.
bool fresh_context(tvk::SessionCore& s, size_t mib, const char* label, const char* what) {
    s.compute_ctx.reset();
    s.compute_ctx.reset(tvk::graph_context(mib << 20));
    if (!s.compute_ctx && label != nullptr)
        tvk::blocks::log(TALEVERK_LOG_ERROR, "%s run_batch: ggml_init (%s) failed \xE2\x80\x94 out of memory.", label,
                         what);
    return bool(s.compute_ctx);
}

bool allocate(tvk::SessionCore& s, ggml_cgraph* gf, const char* label, const char* what) {
    // The scheduler still holds the previous graph's allocation and must drop it before it takes
    // another.
    ggml_backend_sched_reset(s.sched.get());
    if (tvk::sched_alloc_graph(s.sched.get(), gf)) return true;
    if (label != nullptr)
        tvk::blocks::log(TALEVERK_LOG_ERROR, "%s run_batch: %s graph allocation failed \xE2\x80\x94 out of memory.",
                         label, what);
    return false;
}

}  // namespace

// Both tensors must already be allocated, with room for T positions and T x T mask entries.
void set_prefill_positions(ggml_tensor* positions, ggml_tensor* mask, int32_t T) {
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> causal(size_t(T) * size_t(T));
    prefill_mask(causal.data(), T, T, 0);
    ggml_backend_tensor_set(mask, causal.data(), 0, causal.size() * sizeof(ggml_fp16_t));
}

tvk::EncDecStepIO batched_step_io(ggml_tensor* ids, ggml_tensor* positions, ggml_tensor* kv_idx, ggml_tensor* mask,
                                  ggml_tensor* argmax, ggml_cgraph* graph) {
    tvk::EncDecStepIO io;
    io.in_tokens = ids;
    io.in_positions = positions;
    io.in_kv_index = kv_idx;
    io.in_mask = mask;
    io.out_argmax = argmax;
    io.graph = graph;
    return io;
}

// Inactive items keep their slot in the batch, so index b means the same item throughout. Active
// items need a non-empty prompt. tokens is reset only once both graphs are ready, so an earlier
// error leaves it unchanged.
taleverk_status batched_generate(tvk::SessionCore& s, const BatchedGraphs& graphs, int64_t hidden,
                                 const std::vector<BatchedPrompt>& items, int32_t n_kv, int32_t end, int32_t budget,
                                 std::vector<std::vector<int32_t>>& tokens, std::vector<uint8_t>& reasons,
                                 DecodeStats& stats) {
    const int64_t start = ggml_time_us();
    const int32_t B = int32_t(items.size());
    int32_t T = 0;
    for (const BatchedPrompt& it : items)
        if (it.active) T = std::max(T, int32_t(it.prompt->size()));
    if (!fresh_context(s, graphs.prefill_mib, graphs.oom_label, "prefill")) return TALEVERK_STATUS_OUT_OF_MEMORY;
    const BatchedPrefillIO pg = graphs.prefill(s.compute_ctx.get(), T);
    if (pg.graph == nullptr || pg.argmax == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, pg.graph, graphs.oom_label, "prefill")) return TALEVERK_STATUS_OUT_OF_MEMORY;
    const size_t H = size_t(hidden), TB = size_t(T) * size_t(B);
    // The defaults describe padding: token 0, no audio, keep 1. Shorter prompts are padded at the
    // end up to T.
    std::vector<int32_t> ids(TB, 0), pos(TB), last(size_t(B), 0);
    std::vector<float> dense(TB * H, 0.0f), keep(TB, 1.0f);
    std::vector<int64_t> rows(TB);
    for (int32_t b = 0; b < B; ++b) {
        for (int32_t t = 0; t < T; ++t) pos[size_t(b) * T + t] = t, rows[size_t(b) * T + t] = t;
        const BatchedPrompt& it = items[size_t(b)];
        if (!it.active) continue;
        std::copy(it.prompt->begin(), it.prompt->end(), ids.begin() + int64_t(size_t(b) * T));
        for (int32_t a = 0; a < it.n_audio; ++a) {
            const int32_t p = it.audio_positions != nullptr ? (*it.audio_positions)[size_t(a)] : it.audio_at + a;
            // keep is 0 just where dense holds an audio row. With T = 50, b = 1, audio_at = 4 and
            // a = 2, p is 6 and the row is 56.
            const size_t at = size_t(b) * T + size_t(p);
            std::copy_n(it.audio->begin() + int64_t(size_t(a) * H), H, dense.begin() + int64_t(at * H));
            keep[at] = 0.0f;
        }
        // Points at the last real token rather than the padded end: prompts of 5 and 8 tokens give
        // 4 and 7.
        last[size_t(b)] = int32_t(it.prompt->size()) - 1;
    }
    // One mask serves all items, because padding comes after the real tokens, where a causal mask
    // hides it from them.
    std::vector<ggml_fp16_t> mask(size_t(T) * T);
    prefill_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio_dense, dense.data(), 0, dense.size() * sizeof(float));
    ggml_backend_tensor_set(pg.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    if (tvk::compute_graph(s.sched.get(), pg.graph, s.n_threads) != GGML_STATUS_SUCCESS)
        return TALEVERK_STATUS_BACKEND_ERROR;
    std::vector<int32_t> first(size_t(B), 0);
    // Has to happen before the step context replaces the one that owns pg.argmax.
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    stats.prefill_us = ggml_time_us() - start;

    if (!fresh_context(s, graphs.step_mib, graphs.oom_label, "step")) return TALEVERK_STATUS_OUT_OF_MEMORY;
    const tvk::EncDecStepIO io = graphs.step(s.compute_ctx.get());
    if (io.graph == nullptr || io.out_argmax == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, io.graph, graphs.oom_label, "step")) return TALEVERK_STATUS_OUT_OF_MEMORY;
    BatchState state;
    tokens.assign(size_t(B), {});
    for (int32_t b = 0; b < B; ++b) {
        const BatchedPrompt& it = items[size_t(b)];
        state.active.push_back(it.active ? 1 : 0);
        state.last_tokens.push_back(first[size_t(b)]);
        // Decoding continues after the item's own prompt, not after T: a prompt of 5 in a batch
        // padded to 8 goes on at position 5.
        state.positions.push_back(it.active ? int32_t(it.prompt->size()) : 0);
        // The prefill has already produced one token, so the output starts with it.
        if (it.active) tokens[size_t(b)].push_back(first[size_t(b)]);
    }
    return batched_decode(s, s.sched.get(), io, B, n_kv, end, budget, state, tokens, &stats, &reasons);
}

// Repetition outranks truncation when both are set.
taleverk_status generation_status(bool repetition, bool truncated) {
    if (repetition) return TALEVERK_STATUS_OUTPUT_REPETITION;
    if (truncated) return TALEVERK_STATUS_OUTPUT_TRUNCATED;
    return TALEVERK_STATUS_OK;
}

}  // namespace causal_lm
