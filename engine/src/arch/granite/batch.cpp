// Granite Speech batched runs: the stacked features in parallel, each
// utterance's encoder and projector, one padded prefill over per-utterance
// caches and the shared batched greedy decoder; otherwise one run per
// utterance.
#include "batch.h"

#include <ggml-backend.h>

#include <algorithm>

#include "blocks/lm_generation.h"
#include "debug.h"
#include "granite.h"
#include "log.h"

namespace tvk::granite {
namespace {

// Transcribes several utterances together: features are computed in parallel, encoding runs one
// utterance at a time, and the survivors share one batched decode. Each utterance's progress is
// kept in its own record, so a failure there is noted and the others carry on. Conditions that the
// batched decoder cannot serve divert the whole call to the serial path. The longest surviving
// prompt and the largest audio length size the shared cache, which must be reserved before
// decoding starts.
struct Item {
    bool live = false;
    // Starts as an error so that an utterance dropped without an explicit status, such as one
    // whose encoder yields no audio positions, still reports a failure.
    taleverk_status status = TALEVERK_STATUS_INVALID_ARGUMENT;
    std::vector<float> stacked, audio;
    int32_t T = 0, n_audio = 0;
    std::vector<int32_t> prompt;
};

}  // namespace

taleverk_status run_batch(taleverk_session* base, const float* const* samples, const int32_t* counts, int32_t B,
                          const taleverk_run_params* p) {
    if (base == nullptr || samples == nullptr || counts == nullptr || B < 1 || base->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<GraniteSession*>(base);
    const auto& m = *static_cast<const GraniteModel*>(s.model);
    if (m.selection.backends.empty() || !m.frontend) return TALEVERK_STATUS_INVALID_ARGUMENT;
    debug::init_dump_dir();
    // Batched decoding needs the session's dec_flash setting and more than one utterance. Tensor
    // dumps also force the serial path.
    if (!s.dec_flash || B == 1 || debug::dump_enabled()) return run_batch_serial(base, samples, counts, B, p);
    const GraniteHParams& h = m.hparams;
    const int32_t n_ctx = effective_context(s, m);
    Prompt prompt;
    // The prompt is fitted with 320 context positions held back but without counting any audio,
    // whose length is not known yet. The check after encoding repeats the test with the real
    // length.
    if (build_prompt(m, p, n_ctx - 320, prompt) != TALEVERK_STATUS_OK) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const int32_t prefix = int32_t(prompt.prefix.size());

    std::vector<Item> items(static_cast<size_t>(B));
    const int64_t mel_start = ggml_time_us();
    // Parallelism is across utterances, so each one computes its features with a single thread.
    // The callback returns true even on failure because the error is kept in the item.
    parallel_for(B, s.n_threads, [&](int64_t i) {
        Item& it = items[size_t(i)];
        const taleverk_status st = stack_mel_frames(*m.frontend, samples[i], counts[i], 1, it.stacked, it.T);
        if (st != TALEVERK_STATUS_OK) {
            it.status = st;
            it.T = 0;
        }
        return true;
    });
    const int64_t mel_us = ggml_time_us() - mel_start;
    int64_t encode_us = 0;
    int32_t e = 0, a = 1;
    for (int32_t k = 0; k < B; ++k) {
        // An abort seen between utterances abandons the whole batch, including those already
        // encoded.
        if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
        Item& it = items[size_t(k)];
        if (it.T <= 0) continue;
        // encode adds to encode_us, so the variable ends up as the total over all utterances.
        if (taleverk_status st = encode(s, m, it.stacked, it.T, kBatchEncode, it.audio, it.n_audio, encode_us)) {
            it.status = st;
            continue;
        }
        if (it.n_audio <= 0) continue;
        // Keywords fitted to the whole context may not fit beside this utterance's audio.
        if (std::max(0, n_ctx - 320 - it.n_audio) < prompt.vocab_tokens)
            return run_batch_serial(base, samples, counts, B, p);
        it.prompt = prompt_ids(prompt, it.n_audio);
        const int32_t TP = int32_t(it.prompt.size());
        if (!batch_item_fits("granite", k, it.n_audio, TP, n_ctx)) {
            it.status = TALEVERK_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        it.live = true;
        // Only utterances that passed every check count towards these maxima, so a rejected long
        // one does not enlarge the cache.
        e = std::max(e, TP);
        a = std::max(a, it.n_audio);
    }
    std::vector<uint8_t> live;
    std::vector<taleverk_status> statuses;
    // The call itself succeeds even when no utterance survives; the individual failures are in the
    // statuses.
    if (none_live(s, items, live, statuses)) return TALEVERK_STATUS_OK;

    // At least 256 tokens are requested, then cut to the room left after the longest prompt and
    // never below zero. With a computed budget of 200, a context of 4096 and a longest prompt of
    // 4000, the result is 96.
    const int32_t budget = std::max(0, std::min(std::max(generation_budget(m, p, a), 256), n_ctx - e));
    const int32_t capacity = causal_lm::doubling_span(int64_t(e) + budget, 1024, n_ctx);
    if (taleverk_status st = reserve_batch_cache(
            s.kv_batch, s.kv_batch_items, s.kv_batch_capacity, kv_type_of(s), m.selection.backends.front(), kv_shape(h),
            capacity, B,
            "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) \xE2\x80\x94 out of memory.",
            capacity, B))
        return st;
    if (taleverk_status st = ensure_scheduler(s, m.selection, 32768, "granite run_batch: ggml_backend_sched_new failed"))
        return st;

    std::vector<causal_lm::BatchedPrompt> prompts;
    // Dead items get an entry too, so index k means the same utterance in prompts, tokens and
    // counts. The entries point into items, which must stay unchanged until decoding ends.
    for (const Item& it : items) prompts.push_back({it.live, &it.prompt, &it.audio, prefix, it.n_audio});
    BatchDecode out;
    if (taleverk_status st =
            tied_batch_decode(s, m.decoder, s.kv_batch, s.dec_flash, prompts, capacity, h.eos_id, budget, out))
        return st;
    std::vector<std::vector<int32_t>>& tokens = out.tokens;
    const causal_lm::DecodeStats& stats = out.stats;
    if (env_flag("TALEVERK_PERF_DEBUG")) {
        size_t longest = 0;
        for (const auto& t : tokens) longest = std::max(longest, t.size());
        log(TALEVERK_LOG_DEBUG,
            "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
            "enc+proj=%.1fms (serial x%d)  step_loop=%.1fms (%.2fms/step, batched)",
            B, capacity, int(longest), e, a, double(mel_us) / 1000.0, double(encode_us) / 1000.0, B,
            double(stats.elapsed_us) / 1000.0, longest > 0 ? double(stats.elapsed_us) / 1000.0 / double(longest) : 0.0);
    }

    const int32_t rate = m.frontend->config().sample_rate;
    record_decoded_batch(s, live, statuses, out.reasons, {mel_us, encode_us, stats.elapsed_us}, [&](size_t k) {
        std::vector<int32_t>& toks = tokens[k];
        // The end token may close the sequence and is not part of the text. A sequence cut off by
        // the budget has none, and an empty one must not be touched with back().
        if (!toks.empty() && toks.back() == h.eos_id) toks.pop_back();
        store_transcript(s, assemble_result(m, p, m.vocab.decode(toks), rate > 0 ? int64_t(counts[k]) * 1000 / rate : 0));
    });
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::granite
