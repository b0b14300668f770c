// Fun-ASR-Nano batched runs: the front ends in parallel, each utterance's
// encoder and adaptor, one padded prefill over per-utterance caches and the
// shared batched greedy decoder; otherwise one run per utterance.
#include "batch.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>

#include "blocks/batched_decode.h"
#include "blocks/common.h"
#include "blocks/lm_generation.h"
#include "debug.h"
#include "funasr_nano.h"
#include "log.h"

namespace tvk::funasr_nano {
namespace {

// Transcribes several utterances together in one session. The front ends fill one Item per
// utterance on worker threads, then encoder and adaptor run utterance by utterance through the
// session's shared buffers, each result being copied to its Item. The live items then share one
// prefill and greedy decode, and results are recorded at the end. Cases the joint path does not
// take go to run_batch_serial, which starts again from the samples.
constexpr const char* kBatch = "funasr_nano run_batch";

// Starts out not live with a failure status, so a continue in the encode loop drops this utterance
// alone.
struct Item {
    bool live = false;
    taleverk_status status = TALEVERK_STATUS_INVALID_ARGUMENT;
    std::vector<float> features;
    int32_t t_lfr = 0, n_audio = 0, prefix_len = 0;
    std::vector<float> audio;  // n_audio x hidden
    std::vector<int32_t> prompt;
};

}  // namespace

taleverk_status run_batch(taleverk_session* base, const float* const* samples, const int32_t* counts, int32_t B,
                          const taleverk_run_params* p) {
    if (base == nullptr || samples == nullptr || counts == nullptr || B < 1 || base->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<FunAsrNanoSession*>(base);
    const auto& m = *static_cast<const FunAsrNanoModel*>(s.model);
    if (m.selection.backends.empty() || !m.fbank) return TALEVERK_STATUS_INVALID_ARGUMENT;
    debug::init_dump_dir();
    if (!s.flash_decoder || B < 2 || debug::dump_enabled()) return run_batch_serial(base, samples, counts, B, p);
    if (screen_language(m.vocab, p, "language") != 0) return run_batch_serial(base, samples, counts, B, p);
    const FunAsrNanoHParams& h = m.hparams;
    const int32_t n_ctx = effective_context(s, m);
    HotwordPrompt hot;
    // The hotword block is built once for all utterances, before their audio lengths are known, so
    // this budget leaves audio out.
    if (build_hotword_prompt(m.vocab, p, n_ctx - 304, kBatch, hot) != 0)
        return run_batch_serial(base, samples, counts, B, p);

    std::vector<Item> items(static_cast<size_t>(B));
    const int64_t fe_start = ggml_time_us();
    parallel_for(B, s.n_threads, [&](int64_t i) {
        // A null or empty input keeps t_lfr at 0 and is skipped below. Each worker writes only its
        // own element of the presized vector.
        if (samples[i] != nullptr && counts[i] > 0)
            items[size_t(i)].t_lfr =
                compute_kaldi_fbank(*m.fbank, samples[i], uint64_t(counts[i]), items[size_t(i)].features);
        return true;
    });
    const int64_t frontend_us = ggml_time_us() - fe_start;
    int64_t encoder_us = 0;
    int32_t G = 0, A = 0;
    for (int32_t b = 0; b < B; ++b) {
        if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
        Item& it = items[size_t(b)];
        if (it.t_lfr <= 0) continue;
        // encode_features reads its input from the session, and the next utterance overwrites
        // adaptor_out, hence the copy into it.audio below.
        s.features = std::move(it.features);
        s.t_lfr = it.t_lfr;
        int64_t enc = 0;
        if (encode_features(s, m, enc) != 0) continue;
        encoder_us += enc;
        it.n_audio = funasr_nano_audio_positions(h, s.t_lfr);
        it.audio = funasr_nano_audio_embeddings(h, s.adaptor_out, s.t_lfr);
        // Repeats the hotword budget with this utterance's audio counted. With n_ctx 2048 the
        // shared budget was 1744; 100 audio positions leave 1644, so a block of 1700 tokens sends
        // the whole batch to the serial path.
        if (std::max(n_ctx - 304 - it.n_audio, 0) < int32_t(hot.tokens.size()))
            return run_batch_serial(base, samples, counts, B, p);
        if (build_funasr_nano_prompt(m.vocab, m.chat_ids, hot.text, p ? p->language : nullptr, p ? p->itn : 0,
                                     it.n_audio, it.prompt, it.prefix_len) != 0)
            continue;
        const int32_t T = int32_t(it.prompt.size());
        if (!batch_item_fits("funasr_nano", b, it.n_audio, T, n_ctx)) {
            it.status = TALEVERK_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        it.live = true;
        // Only live items count towards the longest prompt G and the longest audio A.
        G = std::max(G, T);
        A = std::max(A, it.n_audio);
    }
    std::vector<uint8_t> live;
    std::vector<taleverk_status> statuses;
    if (none_live(s, items, live, statuses)) return TALEVERK_STATUS_OK;

    // One output budget serves the whole batch, limited by the room after the longest prompt:
    // n_ctx 2048 and G 1900 allow at most 148 tokens.
    const int32_t budget = generation_budget(m, A, n_ctx - G);
    const int32_t capacity = causal_lm::doubling_span(int64_t(G) + budget, 1024, n_ctx);
    if (taleverk_status st = reserve_batch_cache(s.kv_batch, s.kv_batch_items, s.kv_batch_capacity, kv_type_of(s),
                                                 m.backend, kv_shape(h), capacity, B, kBatchCacheOom, "funasr_nano",
                                                 capacity, B))
        return st;

    std::vector<causal_lm::BatchedPrompt> prompts;
    // Dead items are added too, so that index b means the same utterance everywhere. The entries
    // point into items, which must not change until the decode is done.
    for (const Item& it : items) prompts.push_back({it.live, &it.prompt, &it.audio, it.prefix_len, it.n_audio});
    BatchDecode out;
    if (taleverk_status st =
            tied_batch_decode(s, m.decoder, s.kv_batch, s.flash_decoder, prompts, capacity, h.eos_id, budget, out))
        return st;

    record_decoded_batch(s, live, statuses, out.reasons, {frontend_us, encoder_us, out.stats.elapsed_us},
                         [&](size_t b) { store_transcript(s, m, std::move(out.tokens[b]), counts[b]); });
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::funasr_nano
