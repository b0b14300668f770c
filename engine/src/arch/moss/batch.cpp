// MOSS batched runs: each item encoded in turn, every prompt in one padded
// prefill over per-item caches, then the shared batched greedy decoder;
// otherwise one run per item.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>

#include "batch.h"
#include "blocks/batched_decode.h"
#include "blocks/lm_generation.h"
#include "debug.h"
#include "log.h"
#include "moss.h"

namespace tvk::moss {
namespace {

// Runs a batch in two phases: a planning pass that only counts tokens and can hand the whole batch
// to run_batch_serial, then one that encodes the items and decodes them together. Planning uses
// the encoder's own chunk arithmetic, so a fallback costs no encoding. After that the longest
// usable prompt sets the padded length, the token budget and the cache span for all. Item failures
// go into a status list, while a failure of shared resources ends the call.
constexpr int32_t kReserve = 256;

}  // namespace

taleverk_status run_batch(taleverk_session* base, const float* const* samples, const int32_t* counts, int32_t B,
                          const taleverk_run_params* p) {
    if (base == nullptr || samples == nullptr || counts == nullptr || B < 1 || base->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<MossSession*>(base);
    const auto& m = *static_cast<const MossModel*>(s.model);
    if (m.selection.backends.empty() || !m.frontend) return TALEVERK_STATUS_INVALID_ARGUMENT;
    debug::init_dump_dir();
    // The batched graph builders refuse to run without flash attention, so that case must go
    // serial, as do single items and dump runs.
    if (!s.dec_use_flash || B == 1 || debug::dump_enabled()) return run_batch_serial(base, samples, counts, B, p);
    const MossHParams& h = m.hparams;
    const int32_t C = context_limit(s.n_ctx, h);
    std::vector<int32_t> suffix;
    int32_t n_vocab_tokens = 0;
    const int32_t fixed = int32_t(h.prompt_prefix_tokens.size() + h.prompt_suffix_tokens.size());
    if (vocabulary_suffix(m, p, C - kReserve - fixed, suffix, n_vocab_tokens) != 0)
        return run_batch_serial(base, samples, counts, B, p);
    const int32_t S = samples_per_position(h), P = causal_lm::prefill_chunk_size();
    for (int32_t b = 0; b < B; ++b) {
        if (samples[b] == nullptr || counts[b] < 1) continue;
        const int32_t positions = kept_positions(counts[b], S);
        const size_t plain = build_prompt(h, positions, h.prompt_suffix_tokens).ids.size();
        // The vocabulary must fit beside this item's audio. With C = 4096 and a plain prompt of
        // 3800 tokens, 4096 - 256 - 3800 leaves 40, so a 50-token vocabulary sends the batch down
        // the serial path.
        if (std::max<int64_t>(0, int64_t(C) - kReserve - int64_t(plain)) < n_vocab_tokens)
            return run_batch_serial(base, samples, counts, B, p);
        const size_t estimate = build_prompt(h, positions, suffix).ids.size();
        if (estimate > size_t(P)) {
            log(TALEVERK_LOG_DEBUG,
                "moss run_batch: utterance %d needs %zu prompt tokens (> %d) \xE2\x80\x94 running the batch serially "
                "so prefill can chunk",
                b, estimate, P);
            return run_batch_serial(base, samples, counts, B, p);
        }
    }

    // Null or empty items are skipped below and keep this initial status.
    std::vector<taleverk_status> status(static_cast<size_t>(B), TALEVERK_STATUS_INVALID_ARGUMENT);
    std::vector<uint8_t> usable(static_cast<size_t>(B), 0);
    std::vector<Prompt> prompts(static_cast<size_t>(B));
    std::vector<std::vector<float>> audio(static_cast<size_t>(B));
    int32_t T = 0, t_enc_max = 0;
    int64_t unused_mel = 0, unused_enc = 0;
    for (int32_t b = 0; b < B; ++b) {
        if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
        if (samples[b] == nullptr || counts[b] < 1) continue;
        int32_t t_enc = 0;
        if (taleverk_status st =
                encode(s, m, samples[b], counts[b], false, audio[size_t(b)], t_enc, unused_mel, unused_enc)) {
            status[size_t(b)] = st;
            continue;
        }
        prompts[size_t(b)] = build_prompt(h, t_enc, suffix);
        const int32_t len = int32_t(prompts[size_t(b)].ids.size());
        // Checked again on the encoder's real output, since the planning pass only estimated it.
        // Every usable prompt therefore leaves at least kReserve cells for generation.
        if (int64_t(len) + kReserve > C) {
            status[size_t(b)] = TALEVERK_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        usable[size_t(b)] = 1;
        // Only usable items raise T, so T == 0 afterwards means there is nothing to decode.
        T = std::max(T, len);
        t_enc_max = std::max(t_enc_max, t_enc);
    }
    if (T == 0) {
        record_undecoded_batch(s, status);
        return TALEVERK_STATUS_OK;
    }
    // One budget serves all items: the longest audio sets the need and the longest prompt sets the
    // room.
    const int32_t G = generation_budget(t_enc_max, C - T);
    // The same n_kv goes to the cache, the step graph and the generator; they must agree.
    const int32_t n_kv = causal_lm::doubling_span(int64_t(T) + G, 1024, C);
    if (taleverk_status st = reserve_batch_cache(s.kv_batch, s.kv_batch_items, s.kv_batch_capacity, kv_type_of(s),
                                                 m.backend, kv_shape(h), n_kv, B,
                                                 "moss run_batch: batched KV allocation failed"))
        return st;

    if (taleverk_status st = ensure_scheduler(s, m.selection, 16384, "moss run_batch: ggml_backend_sched_new failed"))
        return st;
    causal_lm::BatchedGraphs graphs;
    graphs.prefill = [&](ggml_context* ctx, int32_t T_max) {
        return build_prefill_batched(ctx, m.weights, h, s.kv_batch, T_max, B, true);
    };
    graphs.step = [&](ggml_context* ctx) { return build_step_batched(ctx, m.weights, h, s.kv_batch, n_kv, B, true); };
    std::vector<causal_lm::BatchedPrompt> items(static_cast<size_t>(B));
    for (int32_t b = 0; b < B; ++b) {
        const Prompt& pr = prompts[size_t(b)];
        // These are pointers into prompts and audio, so neither vector may be resized before
        // batched_generate returns.
        items[size_t(b)] = {usable[size_t(b)] != 0, &pr.ids, &audio[size_t(b)], 0, int32_t(pr.audio_positions.size()),
                            &pr.audio_positions};
    }
    std::vector<std::vector<int32_t>> tokens;
    std::vector<uint8_t> outcomes;
    causal_lm::DecodeStats stats;
    if (taleverk_status st = causal_lm::batched_generate(s, graphs, h.dec_hidden, items, n_kv, m.eos_id, G, tokens,
                                                         outcomes, stats))
        return st;
    const int64_t sr = h.fe.sample_rate;
    record_decoded_batch(s, usable, status, outcomes, {}, [&](size_t b) {
        std::vector<int32_t>& t = tokens[b];
        // An item stopped by the budget has no end token, hence the test before popping.
        if (!t.empty() && t.back() == m.eos_id) t.pop_back();
        // Duration in milliseconds, in 64 bits because count * 1000 overflows 32 bits beyond about
        // 2.1 million samples: 24000 samples at 16000 Hz give 1500.
        assemble_transcript(s, p, m.vocab.decode(t), sr > 0 ? int64_t(counts[b]) * 1000 / sr : 0);
    });
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::moss
