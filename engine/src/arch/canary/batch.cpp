// The batched Canary run: front ends in parallel, encoders one after
// another into host memory, one cross pass over the padded batch, then greedy
// decoding of all utterances at once.
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "batch.h"
#include "canary.h"
#include "debug.h"
#include "graphs.h"
#include "log.h"
#include "run_internal.h"

namespace tvk::canary {
namespace {

// Logs and hands the status back, so a caller can do both in one return statement. Without
// arguments the message goes through "%s", so a percent sign in it is printed and not taken as a
// conversion.
taleverk_status fail(const CanaryModel& m, taleverk_status st, const char* fmt, auto... args) {
    if constexpr (sizeof...(args) == 0) family_log(m, TALEVERK_LOG_ERROR, "%s", fmt);
    else family_log(m, TALEVERK_LOG_ERROR, fmt, args...);
    return st;
}

// One utterance's state from front end to result. ok is 1 only while the utterance is still
// usable; status is read only when ok is 0, and its initial value is what a null, empty or
// featureless input reports.
struct Item {
    uint8_t ok = 0;
    std::vector<float> features;
    int32_t frames = 0;
    taleverk_status status = TALEVERK_STATUS_INVALID_ARGUMENT;
    std::vector<float> enc;
    int32_t t_enc = 0;
};

}  // namespace

taleverk_status run_batch_serial(taleverk_session* session, const float* const* samples, const int32_t* n_samples,
                                 int32_t n, const taleverk_run_params* params) {
    auto& s = *session;
    return run_serial_batch(s, samples, n_samples, n, [&](const float* x, int32_t count) {
        return run(session, x, count, params);
    });
}

// Uses the batched path only for several utterances on an accelerator with dec_flash set, no
// dumping and no prefix; other cases go to run_batch_serial. Problems with the shared parameters
// or prompt fail the whole call, whereas a problem with one utterance's audio ends up in that
// utterance's entry of batch_results, which keeps input order.
taleverk_status run_batch(taleverk_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                          const taleverk_run_params* params_in) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<CanarySession*>(session);
    const auto& m = *static_cast<const CanaryModel*>(s.model);
    if (m.selection.backends.empty() || !m.frontend) return TALEVERK_STATUS_INVALID_ARGUMENT;
    taleverk_run_params params;
    if (taleverk_status st = read_run_params(params_in, params)) return st;
    const taleverk_run_params* p = &params;

    // A prefix rides only on the serial runs: the batched prompt has none.
    if (n == 1 || !accelerator_kind(m.selection.primary_kind) || !s.dec_flash || debug::dump_enabled() ||
        carries_prefix(p))
        return run_batch_serial(session, samples, n_samples, n, p);

    debug::init_dump_dir();
    // These checks and the prompt apply to all utterances alike, so they run before any audio work
    // is spent.
    if (taleverk_status st = check_fixed_prompt_fits(m, s.n_ctx)) return st;
    if (taleverk_status st = check_languages(m, p, true)) return st;
    std::vector<int32_t> prefix, prompt;
    if (taleverk_status st = build_run_prompt(m, p, false, prefix, prompt)) return st;
    if (prompt.empty()) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const int32_t limit = decoder_limit(m, s.n_ctx);
    const int32_t n_prompt = static_cast<int32_t>(prompt.size());
    // From here on 1 <= n_prompt <= limit holds, which the cache and window sizes below depend on.
    if (n_prompt > limit) return run_batch_serial(session, samples, n_samples, n, p);
    const Hparams& h = m.hparams;

    // Front ends.
    std::vector<Item> items(static_cast<size_t>(n));
    int64_t t0 = ggml_time_us();
    // Each worker touches only its own element of the presized items vector, so no lock is needed.
    // A bad utterance leaves ok at 0 and the others carry on.
    parallel_for(n, s.n_threads, [&](int64_t i) {
        Item& it = items[static_cast<size_t>(i)];
        if (samples[i] == nullptr || n_samples[i] < 1) return true;
        int32_t mels = 0;
        if (m.frontend->compute(samples[i], static_cast<uint64_t>(n_samples[i]), it.features, mels, it.frames, 1) ==
                0 &&
            it.frames >= 1)
            it.ok = 1;
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t0;

    // Encoders, one after another.
    int64_t enc_us = 0;
    // Longest encoder output among the utterances that succeed; it becomes the padded row length
    // for the cross pass and its mask.
    int32_t t_max = 0;
    const EncodeMessages msg{"canary encode_one_to_host: compute context allocation failed — out of memory.",
                             "canary encode_one_to_host: encoder graph allocation failed — out of memory.", true};
    for (int32_t i = 0; i < n; ++i) {
        // Checked between encoders, so an abort takes effect before the next one starts. No
        // results have been added at this point.
        if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
        Item& it = items[static_cast<size_t>(i)];
        if (!it.ok) continue;
        const int32_t T = encoder_frames(it.frames, h.subsampling_factor);
        // The length is predicted from the feature frames, so an overlong utterance is refused
        // before its encoder runs. A pos_emb_max_len of 0 switches the check off.
        if (h.pos_emb_max_len > 0 && T > h.pos_emb_max_len) {
            family_log(m, TALEVERK_LOG_ERROR,
                "canary run_batch: utterance %d too long — %d encoder frames exceed the %d the model supports (~%.0f s "
                "max). See taleverk_capabilities.max_audio_ms.",
                i, T, h.pos_emb_max_len, static_cast<double>(m.max_audio_ms) / 1000.0);
            it.status = TALEVERK_STATUS_AUDIO_TOO_LONG;
            it.ok = 0;
            continue;
        }
        if (encode(s, m, it.features, it.frames, msg, it.enc, it.t_enc, enc_us) != TALEVERK_STATUS_OK ||
            it.t_enc < 1) {
            it.ok = 0;
            continue;
        }
        t_max = std::max(t_max, it.t_enc);
    }
    // With nothing encoded there is nothing to decode, yet each utterance still gets an entry. The
    // call itself returns OK and the failures are in the entries.
    if (t_max < 1) {
        for (const Item& it : items) {
            BatchItemResult r;
            r.status = it.status;
            s.batch_results.push_back(std::move(r));
        }
        return TALEVERK_STATUS_OK;
    }

    const int32_t budget = budget_for(m, t_max, limit, n_prompt);
    // Capacity doubles from 1024 until budget plus prompt fit, then is cut to the decoder limit. A
    // need of 1500 gives 2048, or 1800 if that is the limit. Rounding up lets batches of similar
    // need arrive at the same capacity and reuse the cache.
    int32_t kv_cap = 1024;
    while (kv_cap < budget + n_prompt) kv_cap *= 2;
    kv_cap = std::min(kv_cap, limit);
    int32_t window = 64;
    // A small cache gets the largest power of two that fits as its window: a kv_cap of 50 gives
    // 32.
    if (kv_cap < 64) {
        window = 1;
        while (window * 2 <= kv_cap) window *= 2;
    }
    const int32_t D = h.dec_d_model, L = h.dec_n_layers;
    KvCache& kv = s.kv;
    // The cache is reused only if batch size, encoder length and capacity all match, since its
    // tensors are shaped by them. Old contents and position are reset; cross_ready stays false
    // until the cross pass below has computed.
    if (kv.buffer && kv.n_seq == n && kv.t_enc == t_max && kv.n_ctx == kv_cap) {
        ggml_backend_buffer_clear(kv.buffer.get(), 0);
        kv.n_past = 0;
        kv.cross_ready = false;
    } else {
        // The old cache is released first, so both need not fit in memory together.
        kv_cache_free(kv);
        if (!kv_cache_init_batched(kv, m.selection.primary, kv_cap, t_max, D, L, n, s.precision == 1 ? 0 : 1, m.tag))
            return fail(m, TALEVERK_STATUS_OUT_OF_MEMORY,
                        "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d "
                        "layers x %d batch) — out of memory.",
                        kv_cap, t_max, D, L, n);
    }

    const int64_t decode_start = ggml_time_us();
    // Non-zero means failure here, whereas allocate below returns false on failure.
    if (new_compute_ctx(s, 8))
        return fail(m, TALEVERK_STATUS_OUT_OF_MEMORY,
                    "canary run_batch: cross-KV compute context allocation failed — out of memory.");
    CrossKvGraph cg = build_cross_kv_graph_batched(s.compute_ctx.get(), m, kv, t_max, n);
    if (cg.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, cg.graph))
        return fail(m, TALEVERK_STATUS_OUT_OF_MEMORY, "canary run_batch: cross-KV graph allocation failed — out of memory.");
    {
        // Row i starts at i * t_max * D and is zero-padded. With t_max 100 and D 1024, row 2
        // starts at 204800; an utterance of 60 frames fills 61440 floats and leaves the remaining
        // 40960 zero. Failed utterances keep an all-zero row.
        std::vector<float> host(static_cast<size_t>(n) * t_max * D, 0.0f);
        for (int32_t i = 0; i < n; ++i) {
            const Item& it = items[static_cast<size_t>(i)];
            if (it.ok) std::copy(it.enc.begin(), it.enc.end(), host.begin() + static_cast<int64_t>(i) * t_max * D);
        }
        // The upload has to follow allocate, which gives the input tensor its memory.
        ggml_backend_tensor_set(cg.encoder_out, host.data(), 0, host.size() * sizeof(float));
    }
    if (compute_graph(s, cg.graph) != 0) return TALEVERK_STATUS_BACKEND_ERROR;
    kv.cross_ready = true;

    std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(n) * t_max);
    for (int32_t i = 0; i < n; ++i) {
        const Item& it = items[static_cast<size_t>(i)];
        // Positions past an utterance's own length get minus infinity so attention ignores the
        // padding: length 3 with t_max 5 gives 0, 0, 0, -inf, -inf. A failed utterance keeps one
        // open position, because a softmax over a row of only minus infinity yields NaN.
        const int32_t len = std::min(it.ok ? it.t_enc : 1, t_max);
        for (int32_t j = 0; j < t_max; ++j)
            cross_mask[static_cast<size_t>(i) * t_max + j] =
                ggml_fp32_to_fp16(j < len ? 0.0f : -std::numeric_limits<float>::infinity());
    }
    ggml_backend_tensor_set(kv.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    // Callback with which the decode loop obtains a graph for a given width. It rebuilds the
    // session's compute context, and io then points at tensors of the new graph.
    const EncDecStepFn step = [&](int32_t width, EncDecStepIO& io) -> taleverk_status {
        if (new_compute_ctx(s, 16)) return TALEVERK_STATUS_OUT_OF_MEMORY;
        StepGraph g = build_step_graph_batched(s.compute_ctx.get(), m, kv, width, t_max, n, s.dec_flash);
        if (g.graph == nullptr || g.argmax == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        if (!allocate(s, g.graph)) return TALEVERK_STATUS_OUT_OF_MEMORY;
        io = EncDecStepIO{g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
        return TALEVERK_STATUS_OK;
    };
    // Failed utterances keep their row but start out not live, so row number and utterance number
    // stay equal throughout.
    std::vector<uint8_t> live(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) live[static_cast<size_t>(i)] = items[static_cast<size_t>(i)].ok;
    std::vector<std::vector<int32_t>> outputs;
    std::vector<uint8_t> stops;
    set_backend_threads(s.sched.get(), s.n_threads);
    if (taleverk_status st = encdec_batched_decode(s, s.sched.get(), step, prompt.data(), n_prompt, window, budget,
                                                   kv_cap, m.end_token, n, live.data(), outputs, nullptr, &stops))
        return st;
    // Includes the cross pass, as the clock was started before it.
    const int64_t decode_us = ggml_time_us() - decode_start;

    int32_t encoded = 0;
    for (const Item& it : items) encoded += it.ok;
    // Stage times are split evenly over the encoded utterances: 900 us of front end over three
    // gives 300 each, with any remainder dropped. The minimum of 1 rules out division by zero.
    const int64_t share = std::max(encoded, 1);
    const bool keep = p->keep_special_tags != 0;
    for (int32_t i = 0; i < n; ++i) {
        const Item& it = items[static_cast<size_t>(i)];
        BatchItemResult r;
        if (!it.ok) {
            r.status = it.status;
            s.batch_results.push_back(std::move(r));
            continue;
        }
        const std::vector<int32_t>& out = outputs[static_cast<size_t>(i)];
        r.full_text = decode_text(m, out, keep);
        r.raw_text = m.vocab.decode(out);
        // The whole text forms a single segment, with no other field set here.
        SegmentEntry seg;
        seg.text = r.full_text;
        r.segments.push_back(seg);
        r.has_result = 1;
        // A non-zero stop means decoding ended early. The text gathered so far is still delivered
        // with has_result set, next to a status that is not OK.
        const uint8_t stop = stops.empty() ? 0 : stops[static_cast<size_t>(i)];
        r.status = stop == 2 ? TALEVERK_STATUS_OUTPUT_REPETITION
                   : stop == 1 ? TALEVERK_STATUS_OUTPUT_TRUNCATED
                               : TALEVERK_STATUS_OK;
        if (stop != 0) {
            r.output_truncated = 1;
            // Repetition counts as truncation too: stop 2 sets both flags, stop 1 only the first.
            r.output_repetition = stop == 2;
            // One utterance cut short is enough to raise the flag for the session.
            s.output_truncated = 1;
        }
        r.mel_us = mel_us / share;
        r.encode_us = enc_us / share;
        r.decode_us = decode_us / share;
        s.batch_results.push_back(std::move(r));
    }
    if (env_flag("TALEVERK_PERF_DEBUG"))
        family_log(m, TALEVERK_LOG_DEBUG,
            "canary run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial "
            "x%d)  decode=%.1fms (batched)",
            n, t_max, kv_cap, n_prompt, mel_us / 1000.0, enc_us / 1000.0, n, decode_us / 1000.0);
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::canary
