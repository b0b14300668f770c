// Canary-Qwen batched runs: the front ends in parallel, each utterance's
// encoder pass, one padded prefill over per-utterance caches and the shared
// batched greedy decoder; otherwise one run per utterance.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>

#include "arch/canary/run_internal.h"
#include "batch.h"
#include "blocks/batched_decode.h"
#include "blocks/lm_generation.h"
#include "canary_qwen.h"
#include "debug.h"
#include "log.h"

namespace tvk::canary_qwen {
namespace {

struct Item {
    bool live = false;
    taleverk_status status = TALEVERK_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t frames = 0, t_audio = 0;
    std::vector<float> audio;  // [hidden, t_audio]
    std::vector<int32_t> prompt;
};

}  // namespace

taleverk_status run_batch(taleverk_session* base, const float* const* samples, const int32_t* counts, int32_t B,
                          const taleverk_run_params* p) {
    if (base == nullptr || samples == nullptr || counts == nullptr || B < 1 || base->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<CanaryQwenSession*>(base);
    const auto& m = *static_cast<const CanaryQwenModel*>(s.model);
    if (m.selection.backends.empty() || !m.frontend) return TALEVERK_STATUS_INVALID_ARGUMENT;
    debug::init_dump_dir();
    if (!s.dec_flash || debug::dump_enabled() || B == 1) return run_batch_serial(base, samples, counts, B, p);
    const CanaryQwenHParams& h = m.qhp;
    const int32_t n_ctx = effective_context(s, m);

    std::vector<Item> items(static_cast<size_t>(B));
    const int threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
    const int64_t mel_start = ggml_time_us();
    parallel_for(B, threads, [&](int64_t i) {
        Item& it = items[size_t(i)];
        int32_t n_mels = 0;
        if (samples[i] != nullptr && counts[i] > 0 &&
            m.frontend->compute(samples[i], uint64_t(counts[i]), it.mel, n_mels, it.frames, 1) != 0)
            it.frames = 0;
        return true;
    });
    const int64_t mel_us = ggml_time_us() - mel_start;
    s.encode_us = 0;
    int32_t T_max = 0, A_max = 0, n_live = 0;
    const int32_t prefix_len = int32_t(m.prefix_ids.size());
    for (int32_t j = 0; j < B; ++j) {
        if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
        Item& it = items[size_t(j)];
        if (it.frames <= 0) continue;
        if (taleverk_status st = encode_audio(s, m, it.mel, it.frames, it.audio, it.t_audio, true)) {
            it.status = st;
            continue;
        }
        it.prompt = prompt_for(m, it.t_audio);
        const int32_t T = int32_t(it.prompt.size());
        if (!causal_lm::prompt_leaves_room(T, 256, n_ctx)) {
            log(TALEVERK_LOG_ERROR,
                "canary_qwen run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no "
                "room for output within the %d-token context (need %d). Shorten the audio (see "
                "taleverk_capabilities.max_audio_ms) or split it.",
                j, it.t_audio, T - it.t_audio, n_ctx, T + 256);
            it.status = TALEVERK_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        it.live = true;
        T_max = std::max(T_max, T);
        A_max = std::max(A_max, it.t_audio);
        ++n_live;
    }
    s.clear_results();
    auto record_empty = [&](const Item& it) {
        BatchItemResult r;
        r.status = it.status;
        s.batch_results.push_back(std::move(r));
    };
    if (n_live == 0) {
        for (const Item& it : items) record_empty(it);
        return TALEVERK_STATUS_OK;
    }

    const int32_t budget = generation_budget(m, std::max(A_max, 1), n_ctx - T_max);
    const int32_t kv_n = causal_lm::doubling_span(int64_t(T_max) + budget, 1024, n_ctx);
    const int kv_type = s.precision == 1 ? 0 : 1;
    if (s.lm_kv_batch.k != nullptr && s.kv_batch_items == B && s.kv_batch_capacity == kv_n) {
        ggml_backend_buffer_clear(s.lm_kv_batch.buffer, 0);
        s.lm_kv_batch.n_filled = s.lm_kv_batch.n_used = 0;
    } else {
        causal_lm::kv_free(s.lm_kv_batch);
        s.kv_batch_items = s.kv_batch_capacity = 0;
        if (!causal_lm::kv_init_batched(s.lm_kv_batch, m.backend, kv_n, h.dec_n_kv_heads, h.dec_head_dim,
                                        h.dec_n_layers, B, kv_type)) {
            log(TALEVERK_LOG_ERROR,
                "canary_qwen run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \xE2\x80\x94 "
                "out of memory. Lower taleverk_session_params.n_ctx or the batch size.",
                kv_n, B);
            return TALEVERK_STATUS_OUT_OF_MEMORY;
        }
        s.kv_batch_items = B;
        s.kv_batch_capacity = kv_n;
    }

    if (canary::new_compute_ctx(s, 32)) return TALEVERK_STATUS_OUT_OF_MEMORY;
    causal_lm::TiedBatchedPrefill pg =
        causal_lm::build_tied_prefill_batched(s.compute_ctx.get(), m.decoder, s.lm_kv_batch, T_max, B, s.dec_flash);
    if (pg.graph == nullptr || pg.argmax == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (!canary::allocate(s, pg.graph)) return TALEVERK_STATUS_OUT_OF_MEMORY;
    const size_t H = size_t(h.dec_hidden), TB = size_t(T_max) * size_t(B);
    std::vector<int32_t> ids(TB, 0), pos(TB), last(size_t(B), 0);
    std::vector<float> dense(TB * H, 0.0f), keep(TB, 1.0f);
    std::vector<int64_t> rows(TB);
    for (int32_t j = 0; j < B; ++j) {
        for (int32_t t = 0; t < T_max; ++t) pos[size_t(j) * T_max + t] = t, rows[size_t(j) * T_max + t] = t;
        const Item& it = items[size_t(j)];
        if (!it.live) continue;
        std::copy(it.prompt.begin(), it.prompt.end(), ids.begin() + int64_t(size_t(j) * T_max));
        for (int32_t a = 0; a < it.t_audio; ++a) {
            const size_t at = size_t(j) * T_max + size_t(prefix_len + a);
            std::copy_n(it.audio.begin() + int64_t(size_t(a) * H), H, dense.begin() + int64_t(at * H));
            keep[at] = 0.0f;
        }
        last[size_t(j)] = int32_t(it.prompt.size()) - 1;
    }
    std::vector<ggml_fp16_t> mask(size_t(T_max) * T_max);
    causal_lm::prefill_mask(mask.data(), T_max, T_max, 0);
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio_dense, dense.data(), 0, dense.size() * sizeof(float));
    ggml_backend_tensor_set(pg.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    set_backend_threads(s.sched.get(), s.n_threads);
    if (canary::compute_graph(s, pg.graph) != 0) return TALEVERK_STATUS_BACKEND_ERROR;
    std::vector<int32_t> first(size_t(B), 0);
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));

    if (canary::new_compute_ctx(s, 16)) return TALEVERK_STATUS_OUT_OF_MEMORY;
    EncDecStepIO io = causal_lm::build_tied_step_batched(s.compute_ctx.get(), m.decoder, s.lm_kv_batch, kv_n, B,
                                                         s.dec_flash);
    if (io.graph == nullptr || io.out_argmax == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (!canary::allocate(s, io.graph)) return TALEVERK_STATUS_OUT_OF_MEMORY;
    causal_lm::BatchState state;
    std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(B));
    for (int32_t j = 0; j < B; ++j) {
        const Item& it = items[size_t(j)];
        state.active.push_back(it.live ? 1 : 0);
        state.last_tokens.push_back(first[size_t(j)]);
        state.positions.push_back(int32_t(it.prompt.size()));
        if (it.live) tokens[size_t(j)].push_back(first[size_t(j)]);
    }
    causal_lm::DecodeStats stats;
    std::vector<uint8_t> reasons;
    if (taleverk_status st = causal_lm::batched_decode(s, s.sched.get(), io, B, kv_n, h.eos_id, budget, state, tokens,
                                                       &stats, &reasons))
        return st;

    bool cut_short = false;
    const int64_t encode_us = s.encode_us;
    for (int32_t j = 0; j < B; ++j) {
        const Item& it = items[size_t(j)];
        if (!it.live) {
            record_empty(it);
            continue;
        }
        s.clear_results();
        store_transcript(s, m, std::move(tokens[size_t(j)]), counts[j]);
        const bool repeated = reasons[size_t(j)] == 2, truncated = reasons[size_t(j)] != 0;
        s.output_truncated = truncated ? 1 : 0;
        s.output_repetition = repeated ? 1 : 0;
        cut_short |= truncated;
        BatchItemResult r = snapshot_result(s, causal_lm::generation_status(repeated, truncated));
        r.mel_us = mel_us / n_live;
        r.encode_us = encode_us / n_live;
        r.decode_us = stats.elapsed_us / n_live;
        s.batch_results.push_back(std::move(r));
    }
    s.clear_results();
    s.output_truncated = cut_short ? 1 : 0;
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::canary_qwen
