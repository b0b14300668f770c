// Canary-Qwen batched runs: the front ends in parallel, each utterance's
// encoder pass, one padded prefill over per-utterance caches and the shared
// batched greedy decoder; otherwise one run per utterance.
#include "batch.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>

#include "arch/canary/run_internal.h"
#include "blocks/batched_decode.h"
#include "blocks/lm_generation.h"
#include "canary_qwen.h"
#include "debug.h"
#include "log.h"

namespace tvk::canary_qwen {
namespace {

// Decodes several utterances together and keeps a status for each, so one bad input does not fail
// the rest. Each Item starts dead with an invalid-argument status; its features, audio embeddings
// and prompt are filled in turn, and it goes live only once its prompt fits the context. The live
// prompts are then prefilled and decoded under one shared budget and cache, and the resulting
// token lists go through store_transcript, as in the single run.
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
    const int64_t mel_start = ggml_time_us();
    parallel_for(B, s.n_threads, [&](int64_t i) {
        Item& it = items[size_t(i)];
        int32_t n_mels = 0;
        // The work is already spread over the utterances, so each front end gets one thread and
        // each task writes only its own Item. Null, empty or failed audio leaves frames at 0; the
        // loop below then skips the item and its initial status stands.
        if (samples[i] != nullptr && counts[i] > 0 &&
            m.frontend->compute(samples[i], uint64_t(counts[i]), it.mel, n_mels, it.frames, 1) != 0)
            it.frames = 0;
        return true;
    });
    const int64_t mel_us = ggml_time_us() - mel_start;
    s.encode_us = 0;
    int32_t T_max = 0, A_max = 0;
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
        if (!batch_item_fits("canary_qwen", j, it.t_audio, T, n_ctx)) {
            it.status = TALEVERK_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        it.live = true;
        T_max = std::max(T_max, T);
        A_max = std::max(A_max, it.t_audio);
    }
    std::vector<uint8_t> live;
    std::vector<taleverk_status> statuses;
    if (none_live(s, items, live, statuses)) return TALEVERK_STATUS_OK;

    // T and t_audio differ by the same prefix and suffix, so both maxima come from the same
    // utterance. Its budget serves the whole batch: with T_max 700 in a context of 1024, the
    // budget is at most 324 tokens.
    const int32_t budget = generation_budget(m, std::max(A_max, 1), n_ctx - T_max);
    const int32_t kv_n = causal_lm::doubling_span(int64_t(T_max) + budget, 1024, n_ctx);
    if (taleverk_status st = reserve_batch_cache(s.kv_batch, s.kv_batch_items, s.kv_batch_capacity, kv_type_of(s),
                                                 m.backend, kv_shape(h), kv_n, B, kBatchCacheOom, "canary_qwen", kv_n,
                                                 B))
        return st;

    std::vector<causal_lm::BatchedPrompt> prompts;
    // Dead items are pushed too, which keeps the indices equal to the caller's. The entries point
    // into items, so that vector must neither resize nor go away before the decode ends.
    for (const Item& it : items) prompts.push_back({it.live, &it.prompt, &it.audio, prefix_len, it.t_audio});
    BatchDecode out;
    if (taleverk_status st =
            tied_batch_decode(s, m.decoder, s.kv_batch, s.dec_flash, prompts, kv_n, h.eos_id, budget, out))
        return st;

    record_decoded_batch(s, live, statuses, out.reasons, {mel_us, s.encode_us, out.stats.elapsed_us},
                         [&](size_t j) { store_transcript(s, m, std::move(out.tokens[j]), counts[j]); });
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::canary_qwen
