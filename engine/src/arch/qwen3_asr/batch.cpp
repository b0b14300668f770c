// Qwen3-ASR batched runs: one parallel front-end pass and one encoder graph
// for every utterance, one padded prefill graph over per-utterance caches,
// then the shared batched greedy decoder; otherwise one run per utterance.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "batch.h"
#include "blocks/batched_decode.h"
#include "blocks/common.h"
#include "blocks/lm_generation.h"
#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "qwen3_asr.h"
#include "graph_threads.h"

namespace tvk::qwen3_asr {
namespace {

// Transcribes several utterances together by padding them to a common size, and hands the work to
// run_batch_serial when that cannot be done. run_batch settles the language hint and context,
// calls encode_all_batched for features and audio embeddings, builds one prompt per utterance and
// passes them all to tied_batch_decode. The valid flags run through these stages: a dropped
// utterance keeps its place in the batch, so index b means the same thing everywhere, and status
// tells why it was dropped. The session's compute context and scheduler are reused from run to
// run.
constexpr size_t kMiB = size_t{1} << 20;

// The old context is released before the new one is created, so the two never exist side by side.
// Tensors and graphs built in the old one are invalid after this call.
taleverk_status reset_compute_context(QwenAsrSession& s, size_t mib) {
    s.compute_ctx.reset();
    s.compute_ctx.reset(graph_context(mib * kMiB));
    return s.compute_ctx ? TALEVERK_STATUS_OK : TALEVERK_STATUS_OUT_OF_MEMORY;
}

// The scheduler must forget the previous graph before it can place a new one. Inputs have no
// memory until this succeeds, so uploads come after it.
bool allocate(QwenAsrSession& s, ggml_cgraph* gf) {
    ggml_backend_sched_reset(s.sched.get());
    return tvk::sched_alloc_graph(s.sched.get(), gf);
}

int64_t now_us() { return ggml_time_us(); }

// The session limit counts only if it is positive and below the model's maximum. With a maximum of
// 65536, a setting of 4096 gives 4096, while 0 or 100000 gives 65536.
int32_t n_ctx_of(const QwenAsrSession& s, const Hparams& h) {
    const int32_t P = h.max_position_embeddings;
    return s.n_ctx > 0 && s.n_ctx < P ? s.n_ctx : P;
}

}  // namespace

// On success enc[b] holds t_enc[b] * output_dim floats for each valid utterance and is empty for
// the others. The two timers are added to, not set, so the caller must initialise them. OK is also
// returned when no utterance was usable; the caller has to look at valid.
taleverk_status encode_all_batched(QwenAsrSession& s, const QwenAsrModel& m, const float* const* samples,
                                   const int32_t* counts, int32_t B, std::vector<uint8_t>& valid,
                                   std::vector<std::vector<float>>& enc, std::vector<int32_t>& t_enc,
                                   int64_t& mel_us, int64_t& enc_us) {
    const Hparams& h = m.hparams;
    valid.assign(size_t(B), 0);
    enc.assign(size_t(B), {});
    t_enc.assign(size_t(B), 0);
    std::vector<std::vector<float>> feats(static_cast<size_t>(B));
    std::vector<int32_t> frames(static_cast<size_t>(B), 0);
    const int64_t mel_start = now_us();
    // Each worker writes only to element i of the vectors, all sized beforehand. The flags are
    // bytes because neighbouring entries of a std::vector<bool> share storage and could not be
    // written from several threads.
    parallel_for(B, s.n_threads, [&](int64_t i) {
        // An empty or failed utterance still returns true and leaves its flag at 0, so the failure
        // stays with that one entry.
        if (samples[i] == nullptr || counts[i] <= 0) return true;
        int32_t n_mels = 0;
        if (m.frontend->compute(samples[i], uint64_t(counts[i]), feats[size_t(i)], n_mels, frames[size_t(i)], 1) == 0)
            valid[size_t(i)] = 1;
        return true;
    });
    mel_us += now_us() - mel_start;
    std::vector<ChunkGeometry> geo(static_cast<size_t>(B));
    int32_t n_chunks_max = 1;
    bool any = false;
    for (int32_t b = 0; b < B; ++b) {
        if (!valid[size_t(b)]) continue;
        geo[size_t(b)] = chunk_geometry(frames[size_t(b)], h);
        // Features too short to give a chunk drop the utterance here, before it can affect the
        // common size.
        if (geo[size_t(b)].n_chunks < 1) {
            valid[size_t(b)] = 0;
            continue;
        }
        t_enc[size_t(b)] = geo[size_t(b)].valid_tokens;
        n_chunks_max = std::max(n_chunks_max, geo[size_t(b)].n_chunks);
        any = true;
    }
    if (!any) return TALEVERK_STATUS_OK;
    if (reset_compute_context(s, 16)) return TALEVERK_STATUS_OUT_OF_MEMORY;
    // The mask type also selects the attention path: the graph builder takes F16 to mean flash
    // attention.
    const ggml_type mask_type = s.flash_encoder ? GGML_TYPE_F16 : GGML_TYPE_F32;
    BatchedEncoderGraph g = build_encoder_graph_batched(s.compute_ctx.get(), m.weights, h, n_chunks_max, B, mask_type);
    if (g.graph == nullptr || g.out == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = ensure_scheduler(s, m.selection, 16384, "qwen3_asr run_batch: ggml_backend_sched_new failed"))
        return st;
    if (!allocate(s, g.graph)) return TALEVERK_STATUS_OUT_OF_MEMORY;
    const int32_t chunk = 2 * h.n_window, M = h.num_mel_bins;
    const size_t per_chunk = size_t(M) * size_t(chunk);
    // Zero-filled, so the missing chunks of shorter utterances are silent padding. Two utterances,
    // at most 3 chunks, 128 mels and 200 frames per chunk need 2 * 3 * 25600 = 153600 floats.
    std::vector<float> mel(size_t(B) * n_chunks_max * per_chunk, 0.0f), part;
    for (int32_t b = 0; b < B; ++b) {
        if (!valid[size_t(b)]) continue;
        split_mel_chunks(feats[size_t(b)].data(), M, frames[size_t(b)], geo[size_t(b)], part);
        // Every utterance starts at a multiple of n_chunks_max chunks, whatever its own length,
        // because the graph later regroups chunks by that stride.
        std::copy(part.begin(), part.end(), mel.begin() + int64_t(size_t(b) * n_chunks_max * per_chunk));
    }
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    const std::vector<float> pos = chunk_positions(h.enc_d_model, g.tokens_per_chunk);
    ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, pos.size() * sizeof(float));
    const size_t hh = size_t(g.h);
    // Everything starts blocked and each utterance then opens its leading columns. A prefix is
    // enough because only the last real chunk can be short, so padding tokens come last: with 75
    // tokens and 57 valid, columns 0 to 56 open.
    std::vector<float> mask(size_t(B) * hh * hh, -std::numeric_limits<float>::infinity());
    for (int32_t b = 0; b < B; ++b) {
        // At least one column stays open even for a dropped utterance, since softmax over a row of
        // only negative infinity gives NaN. Padded rows are opened for the same reason.
        const size_t open = size_t(std::max(t_enc[size_t(b)], 1));
        for (size_t r = 0; r < hh; ++r) std::fill_n(mask.begin() + int64_t((size_t(b) * hh + r) * hh), open, 0.0f);
    }
    upload_mask(g.attn_mask_in, mask, s.flash_encoder);
    const int64_t enc_start = now_us();
    if (compute_graph(s.sched.get(), g.graph, s.n_threads) != GGML_STATUS_SUCCESS)
        return TALEVERK_STATUS_BACKEND_ERROR;
    enc_us += now_us() - enc_start;
    const int64_t D = h.output_dim;
    std::vector<float> out(size_t(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    for (int32_t b = 0; b < B; ++b) {
        if (!valid[size_t(b)]) continue;
        const auto from = out.begin() + int64_t(size_t(b) * hh * size_t(D));
        // Copies just the valid tokens; the output of padded rows is never read.
        enc[size_t(b)].assign(from, from + int64_t(t_enc[size_t(b)]) * D);
    }
    return TALEVERK_STATUS_OK;
}

// The session and its model must be the Qwen types, as the casts below do not check. A return of
// OK means the batch was processed, while the result of each utterance is kept in its own status.
taleverk_status run_batch(taleverk_session* base, const float* const* samples, const int32_t* counts, int32_t B,
                          const taleverk_run_params* p) {
    if (base == nullptr || samples == nullptr || counts == nullptr || B < 1 || base->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<QwenAsrSession*>(base);
    const auto& m = *static_cast<const QwenAsrModel*>(s.model);
    if (m.selection.backends.empty() || !m.frontend) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // The dump folder is read before the choice, so a first batch with
    // dumps asked for takes the one-by-one road like every later one.
    debug::init_dump_dir();
    if (!s.flash_decoder || B == 1 || debug::dump_enabled()) return run_batch_serial(base, samples, counts, B, p);
    const Hparams& h = m.hparams;

    std::vector<int32_t> hint;
    // The hint is rendered once and shared, so an unsupported language fails the whole batch
    // before any audio is processed.
    const bool hinted = p != nullptr && p->language != nullptr && *p->language != '\0';
    if (hinted && render_language_hint(m.vocab, p->language, hint) != 0) return TALEVERK_STATUS_UNSUPPORTED_LANGUAGE;
    const int32_t n_ctx = n_ctx_of(s, h);
    std::vector<int32_t> context;
    // The audio lengths are not known yet, so this is only an upper bound on the context; the loop
    // over prompts checks again with each utterance's token count.
    if (build_context_tokens(m.vocab, p, std::max(n_ctx - int32_t(hint.size()) - 271, 0), context) != 0)
        return run_batch_serial(base, samples, counts, B, p);

    // This default remains as the result of utterances that the front end or the chunk geometry
    // drops.
    std::vector<taleverk_status> status(static_cast<size_t>(B), TALEVERK_STATUS_INVALID_ARGUMENT);
    std::vector<uint8_t> valid;
    std::vector<std::vector<float>> enc;
    std::vector<int32_t> t_enc;
    int64_t mel_us = 0, enc_us = 0;
    const int64_t enc_pass_start = now_us();
    if (taleverk_status st = encode_all_batched(s, m, samples, counts, B, valid, enc, t_enc, mel_us, enc_us))
        return st;
    const int64_t enc_pass_us = now_us() - enc_pass_start;

    std::vector<std::vector<int32_t>> prompts(static_cast<size_t>(B));
    int32_t prefix_len = 0, T_max = 0, t_enc_max = 0;
    for (int32_t b = 0; b < B; ++b) {
        if (!valid[size_t(b)]) continue;
        const int32_t T = t_enc[size_t(b)];
        // All utterances share one context, and longer audio leaves less room for it. With n_ctx
        // 2048, a 5-token hint and 1500 audio tokens, 272 are left, so a context of 300 sends the
        // whole batch to the serial path, which encodes the audio again.
        if (std::max(n_ctx - 271 - int32_t(hint.size()) - T, 0) < int32_t(context.size()))
            return run_batch_serial(base, samples, counts, B, p);
        std::vector<int64_t> at;
        assemble_prompt(h, m.chat_ids, T, context, hinted ? &hint : nullptr, prompts[size_t(b)], at);
        // The first audio position is the length of the text before it. A valid utterance has at
        // least one audio token, so the list is not empty, and one value serves the batch because
        // the context and hint are shared.
        prefix_len = int32_t(at.front());
        const int32_t D = int32_t(prompts[size_t(b)].size());
        // Only this utterance is dropped; T_max and t_enc_max are left alone, so it does not widen
        // the batch.
        if (!causal_lm::prompt_leaves_room(D, 256, n_ctx)) {
            log(TALEVERK_LOG_ERROR,
                "qwen3_asr run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens exceed the "
                "%d-token context. See taleverk_capabilities.max_audio_ms.",
                b, T, D - T, n_ctx);
            valid[size_t(b)] = 0;
            status[size_t(b)] = TALEVERK_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        T_max = std::max(T_max, D);
        t_enc_max = std::max(t_enc_max, T);
    }
    // Only utterances that passed the length check raise T_max, so 0 means there is nothing to
    // decode.
    if (T_max == 0) {
        record_undecoded_batch(s, status);
        return TALEVERK_STATUS_OK;
    }
    const int32_t g = causal_lm::audio_generation_budget(m.budget.ms_per_audio_token, t_enc_max);
    // The longest audio sets the budget, which is raised to at least 256 and then cut to the room
    // behind the longest prompt. A budget of 600 with n_ctx 4096 and a prompt of 3700 gives 396.
    const int32_t max_new = std::max(0, std::min(std::max(g, 256), n_ctx - T_max));
    const int32_t n_kv = causal_lm::doubling_span(int64_t(T_max) + max_new, 1024, n_ctx);
    if (taleverk_status st = reserve_batch_cache(s.kv_batch, s.kv_batch_items, s.kv_batch_capacity, kv_type_of(s),
                                                 m.backend, kv_shape(h), n_kv, B, kBatchCacheOom, "qwen3_asr", n_kv, B))
        return st;
    std::vector<causal_lm::BatchedPrompt> items;
    // The items point into prompts and enc, so neither vector may be resized until decoding is
    // done. Dropped utterances get an entry too, which keeps out.tokens aligned with b.
    for (int32_t b = 0; b < B; ++b)
        items.push_back({valid[size_t(b)] != 0, &prompts[size_t(b)], &enc[size_t(b)], prefix_len, t_enc[size_t(b)]});
    BatchDecode out;
    if (taleverk_status st = tied_batch_decode(s, m.decoder, s.kv_batch, s.flash_decoder, items, n_kv, m.eos_id,
                                               max_new, out))
        return st;
    const causal_lm::DecodeStats& stats = out.stats;
    const int64_t prefill_us = stats.prefill_us;

    record_decoded_batch(s, valid, status, out.reasons, {mel_us, enc_us, stats.elapsed_us},
                         [&](size_t b) { store_transcript(s, make_transcript(m, out.tokens[b], hinted, counts[b])); });
    int32_t n_valid = 0;
    // The flags are 0 or 1, so their sum is the number of decoded utterances.
    for (uint8_t v : valid) n_valid += v;
    if (env_flag("TALEVERK_PERF_DEBUG"))
        log(TALEVERK_LOG_DEBUG,
            "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  enc_pass=%.1fms "
            "(mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 batched graph: "
            "build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
            B, n_valid, n_kv, int(stats.steps), n_valid, double(enc_pass_us) / 1000.0, double(mel_us) / 1000.0,
            double(enc_us) / 1000.0, double(prefill_us) / 1000.0, double(stats.elapsed_us) / 1000.0,
            stats.steps > 0 ? double(stats.elapsed_us) / 1000.0 / stats.steps : 0.0);
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::qwen3_asr
