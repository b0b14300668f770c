// The MOSS session and single run: encode, the prompt with its markers and
// suffix, budget and cache, the prefill (whole or in chunks), greedy steps
// and the transcript with its speaker turns.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <limits>

#include "batch.h"
#include "blocks/lm_generation.h"
#include "blocks/profile.h"
#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "moss.h"
#include "graph_threads.h"

namespace tvk::moss {
namespace {

// Turns one utterance into a transcript by greedy decoding over a key/value cache. run encodes the
// audio, builds the prompt and checks that it fits the context, then sizes the cache, fills it in
// one graph or through prefill_chunked, and feeds tokens back one at a time through a single step
// graph. These stages share the session's scheduler, cache and compute context: fresh_context
// frees the graph that went before, so results must be copied to host memory before the next graph
// is built.
constexpr size_t kMiB = size_t{1} << 20;
constexpr const char* kRun = "moss run";
// Tokens of context a prompt must leave free for generation: with a 4096-token context, a prompt
// of 3840 tokens still runs and one of 3841 is refused.
constexpr int32_t kReserve = 256;

// The first reset frees the old context before the new one is allocated, so the two never take
// memory together. Tensors of the previous graph are gone after this call, even when it returns
// false.
bool fresh_context(MossSession& s, size_t mib) {
    s.compute_ctx.reset();
    s.compute_ctx.reset(graph_context(mib * kMiB));
    return bool(s.compute_ctx);
}

// Ids, audio rows and keep flags of prompt tokens [from, from + n).
struct SplicedRows {
    std::vector<float> dense, keep;
};
// Row a of the audio goes to prompt position audio_positions[a]. With hidden = 4 and
// audio_positions[1] = 7, floats 4 to 7 of audio land at 28 to 31 of dense and keep[7] becomes 0;
// text tokens have a zero row and the flag 1.
SplicedRows spliced_rows(const Prompt& p, const std::vector<float>& audio, int32_t hidden) {
    SplicedRows r;
    r.dense.assign(p.ids.size() * size_t(hidden), 0.0f);
    r.keep.assign(p.ids.size(), 1.0f);
    for (size_t a = 0; a < p.audio_positions.size(); ++a) {
        const size_t at = size_t(p.audio_positions[a]);
        std::copy_n(audio.begin() + int64_t(a * hidden), hidden, r.dense.begin() + int64_t(at * hidden));
        r.keep[at] = 0.0f;
    }
    return r;
}

// The "[profile]" report of a run, at debug level.
struct RunProfile {
    blocks::OpProfiler profiler;
    blocks::OpTable encode, decode;
    blocks::StepTimes steps;
    double prefill_ms = 0.0;
};

void report_profile(RunProfile& pr, const MossSession& s, int32_t T, int32_t t_enc) {
    // The tables it writes to live in pr, which ends with the run, while the scheduler stays in
    // the session.
    pr.profiler.detach();
    log(TALEVERK_LOG_DEBUG,
        "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
        "encoder_use_flash=%d)",
        double(s.mel_us) / 1000.0, double(s.encode_us) / 1000.0, double(s.decode_us) / 1000.0, int(s.dec_use_flash),
        int(s.enc_use_flash));
    const std::vector<double>& compute = pr.steps.compute;
    log(TALEVERK_LOG_DEBUG, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d", pr.prefill_ms,
        int(compute.size()), T, t_enc);
    if (!compute.empty()) {
        std::vector<double> sorted = compute;
        std::sort(sorted.begin(), sorted.end());
        const double n = double(sorted.size());
        log(TALEVERK_LOG_DEBUG,
            "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms",
            blocks::sum_of(sorted), blocks::mean_of(sorted), blocks::sorted_percentile(sorted, 50),
            blocks::sorted_percentile(sorted, 90), blocks::sorted_percentile(sorted, 99), sorted.back());
        const double in = blocks::sum_of(pr.steps.input_set), get = blocks::sum_of(pr.steps.argmax_get);
        log(TALEVERK_LOG_DEBUG,
            "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms (%.3f/step)", in,
            in / n, get, get / n);
    }
    blocks::log_op_table("[profile]", "ENCODE", pr.encode);
    blocks::log_op_table("[profile]", "DECODE", pr.decode);
}

double ms_since(int64_t start_us) { return double(ggml_time_us() - start_us) / 1000.0; }

// Runs a prompt longer than P in pieces that each extend the cache. With T = 1300 and P = 512
// there are (1300 + 511) / 512 = 3 chunks, of 512, 512 and 276 tokens. Only the last one has to
// give logits, as generation goes on from the end of the prompt. P must be above zero.
taleverk_status prefill_chunked(MossSession& s, const MossModel& m, const Prompt& p, const SplicedRows& rows,
                                int32_t P, std::vector<float>& logits) {
    const MossHParams& h = m.hparams;
    const int32_t T = int32_t(p.ids.size()), chunks = (T + P - 1) / P, H = h.dec_hidden;
    log(TALEVERK_LOG_DEBUG, "moss prefill: %d tokens in %d chunks of %d", T, chunks, P);
    // Sized once for the largest chunk mask: S never exceeds T and T_c never exceeds min(P, T), so
    // each S * T_c block fits.
    std::vector<ggml_fp16_t> mask(size_t(T) * size_t(std::min(P, T)));
    for (int32_t c = 0; c < chunks; ++c) {
        const int32_t n_past = c * P, T_c = std::min(P, T - n_past), S = n_past + T_c;
        const bool last = c == chunks - 1;
        if (!fresh_context(s, 16)) return TALEVERK_STATUS_OUT_OF_MEMORY;
        PrefillGraph g = build_prefill_chunk(s.compute_ctx.get(), m.weights, h, s.kv, T_c, S, s.dec_use_flash, last);
        if (g.graph == nullptr || (last && g.logits == nullptr)) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(s.sched.get());
        if (!tvk::sched_alloc_graph(s.sched.get(), g.graph))
            return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "moss prefill: chunk %d/%d graph alloc failed", c + 1, chunks);
        ggml_backend_tensor_set(g.input_ids, p.ids.data() + n_past, 0, size_t(T_c) * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio_dense, rows.dense.data() + size_t(n_past) * H, 0,
                                size_t(T_c) * H * sizeof(float));
        ggml_backend_tensor_set(g.keep_mask, rows.keep.data() + n_past, 0, size_t(T_c) * sizeof(float));
        std::vector<int32_t> pos(static_cast<size_t>(T_c));
        std::vector<int64_t> idx(static_cast<size_t>(T_c));
        // Token i of the chunk has n_past + i both as its position and as its cache row; in the
        // second chunk of 512 these run from 512 to 1023.
        for (int32_t i = 0; i < T_c; ++i) pos[size_t(i)] = int32_t(idx[size_t(i)] = n_past + i);
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, idx.data(), 0, idx.size() * sizeof(int64_t));
        causal_lm::prefill_mask(mask.data(), S, T_c, n_past);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, size_t(S) * T_c * sizeof(ggml_fp16_t));
        if (compute_graph(s.sched.get(), g.graph, s.n_threads) != GGML_STATUS_SUCCESS)
            return fail(TALEVERK_STATUS_BACKEND_ERROR, "moss prefill: chunk %d/%d compute failed", c + 1, chunks);
        s.kv.n_filled = s.kv.n_used = S;
        if (last) {
            if (debug::dump_enabled()) debug::dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
            logits.resize(size_t(h.vocab_size));
            ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
        }
    }
    return TALEVERK_STATUS_OK;
}

}  // namespace

// The session is made first, because the cache is stored in it and takes its type from it. Each
// run later asks for the capacity it needs.
taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out) {
    if (taleverk_status st = init_lm_session(model, moss_ops(), params, out, &MossSession::enc_use_flash,
                                             &MossSession::dec_use_flash))
        return st;
    const auto& m = *static_cast<const MossModel*>(model);
    auto& s = *static_cast<MossSession*>(*out);
    return init_session_cache(out, s.kv, kv_type_of(s), m.backend, 2048, kv_shape(m.hparams), "moss",
                              "%s init_context: KV cache allocation failed");
}

taleverk_status run(taleverk_session* base, const float* samples, int32_t n_samples, const taleverk_run_params* p) {
    if (base == nullptr || samples == nullptr || n_samples < 1 || base->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<MossSession*>(base);
    const auto& m = *static_cast<const MossModel*>(s.model);
    if (m.selection.backends.empty() || !m.frontend) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    debug::init_dump_dir();
    const bool dumping = debug::dump_enabled();
    const bool profiling = env_flag("TALEVERK_PERF_DEBUG");
    RunProfile profile;
    if (profiling) {
        if (taleverk_status st = ensure_scheduler(s, m.selection, 16384, "moss run: ggml_backend_sched_new failed"))
            return st;
        profile.profiler.attach(s.sched.get(), &profile.encode);
    }
    const MossHParams& h = m.hparams;
    s.mel_us = s.encode_us = 0;
    int32_t t_enc = 0;
    if (taleverk_status st = encode(s, m, samples, n_samples, true, s.audio_embeds, t_enc, s.mel_us, s.encode_us))
        return st;
    const int64_t decode_start = ggml_time_us();
    if (profiling) profile.profiler.use(&profile.decode);
    const int32_t C = context_limit(s.n_ctx, h);
    Prompt prompt = build_prompt(h, t_enc, h.prompt_suffix_tokens);
    if (p != nullptr && p->n_vocabulary > 0) {
        std::vector<int32_t> suffix;
        int32_t n_vocab_tokens = 0;
        // The vocabulary suffix may use what the context leaves after the prompt and the reserve:
        // 4096 - 1000 - 256 = 2840 tokens for a 1000-token prompt. That prompt size still includes
        // the standard suffix, which is taken off only afterwards.
        if (taleverk_status st =
                vocabulary_suffix(m, p, C - int32_t(prompt.ids.size()) - kReserve, suffix, n_vocab_tokens))
            return st;
        // Swaps the tail only. build_prompt was given the same suffix tokens, so cutting their
        // number from the end removes them and leaves the audio positions before them valid.
        prompt.ids.resize(prompt.ids.size() - h.prompt_suffix_tokens.size());
        prompt.ids.insert(prompt.ids.end(), suffix.begin(), suffix.end());
    }
    // spliced_rows copies one encoder row per position, so a larger count would make it read past
    // the encoded audio.
    if (int32_t(prompt.audio_positions.size()) != t_enc)
        return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "moss run: audio_positions(%zu) != T_enc(%d)",
                    prompt.audio_positions.size(), t_enc);
    const int32_t T = int32_t(prompt.ids.size());
    // The sum is taken in 64 bits so that it cannot overflow. Once past this check, C - T is at
    // least kReserve.
    if (int64_t(T) + kReserve > C)
        return fail(TALEVERK_STATUS_AUDIO_TOO_LONG,
                    "moss run: input too long \xE2\x80\x94 %d prompt + %d generation exceed the %d-token context.", T,
                    kReserve, C);
    const int32_t G = generation_budget(t_enc, C - T);
    const int32_t capacity = causal_lm::kv_bucket_size(T + G, C);
    if (!causal_lm::kv_reuse_or_init(s.kv, m.backend, capacity, h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers,
                                     kv_type_of(s)))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "moss run: KV cache allocation failed (n_ctx=%d)", capacity);
    const int32_t P = causal_lm::prefill_chunk_size();
    const SplicedRows rows = spliced_rows(prompt, s.audio_embeds, h.dec_hidden);
    std::vector<float> logits;
    const int64_t prefill_start = ggml_time_us();
    if (T <= P) {
        if (!fresh_context(s, 16)) return TALEVERK_STATUS_OUT_OF_MEMORY;
        PrefillGraph g = build_prefill(s.compute_ctx.get(), m.weights, h, s.kv, T, s.dec_use_flash, !dumping);
        if (g.graph == nullptr || g.logits == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(s.sched.get());
        if (!tvk::sched_alloc_graph(s.sched.get(), g.graph)) return TALEVERK_STATUS_OUT_OF_MEMORY;
        ggml_backend_tensor_set(g.input_ids, prompt.ids.data(), 0, prompt.ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio_dense, rows.dense.data(), 0, rows.dense.size() * sizeof(float));
        ggml_backend_tensor_set(g.keep_mask, rows.keep.data(), 0, rows.keep.size() * sizeof(float));
        causal_lm::set_prefill_positions(g.positions, g.mask, T);
        if (compute_graph(s.sched.get(), g.graph, s.n_threads) != GGML_STATUS_SUCCESS)
            return fail(TALEVERK_STATUS_BACKEND_ERROR, "moss run: prefill compute failed");
        s.kv.n_filled = s.kv.n_used = T;
        dump_taps(g.taps);
        logits.resize(size_t(h.vocab_size));
        ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    } else {
        if (dumping)
            log(TALEVERK_LOG_WARN,
                "moss run: T_prompt=%d exceeds the %d-token prefill chunk \xE2\x80\x94 only dec.logits_raw is dumped "
                "(per-chunk hidden states have no single-shot counterpart)",
                T, P);
        if (taleverk_status st = prefill_chunked(s, m, prompt, rows, P, logits)) return st;
    }
    profile.prefill_ms = ms_since(prefill_start);
    // The prefill's scores already give the first generated token, so the loop has to produce only
    // the ones after it.
    std::vector<int32_t> tokens{causal_lm::host_argmax(logits.data(), int64_t(logits.size()))};

    // All steps share one graph over a fixed span of n_kv cache rows, so it is built and allocated
    // once and only its inputs change. Rows not yet written are shut off by the mask.
    const int32_t n_kv = causal_lm::doubling_span(int64_t(T) + G, 1024, s.kv.n_ctx);
    if (!fresh_context(s, 8)) return TALEVERK_STATUS_OUT_OF_MEMORY;
    StepGraph sg = build_step(s.compute_ctx.get(), m.weights, h, s.kv, n_kv, s.dec_use_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched.get());
    if (!tvk::sched_alloc_graph(s.sched.get(), sg.graph)) return TALEVERK_STATUS_OUT_OF_MEMORY;
    // Minus infinity closes a cache row to attention and zero opens it. The vector lives across
    // the steps, so rows opened once stay open.
    std::vector<ggml_fp16_t> mask(size_t(n_kv), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    bool repetition = false, truncated = false;
    if (tokens.back() != m.eos_id) {
        // i is both the cache row and the position of the token fed in. With T = 100 the first
        // pass feeds tokens[0] at row 100 and gets tokens[1]; the next feeds that one at row 101.
        for (int32_t i = T;; ++i) {
            // Row i must lie inside the graph's span, and mask[i] inside the vector; when the span
            // is used up the loop ends without an end token.
            if (i >= std::max(n_kv, T)) break;
            const int64_t step_start = ggml_time_us();
            const int32_t last = tokens.back();
            const int64_t row = i;
            ggml_backend_tensor_set(sg.input_id, &last, 0, sizeof last);
            ggml_backend_tensor_set(sg.position, &i, 0, sizeof i);
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            // The first step opens the whole prompt and its own row, entries 0 to T, which makes T
            // + 1 of them; each later step adds one.
            if (i == T)
                std::fill(mask.begin(), mask.begin() + T + 1, open);
            else
                mask[size_t(i)] = open;
            ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            const int64_t compute_start = ggml_time_us();
            if (compute_graph(s.sched.get(), sg.graph, s.n_threads) != GGML_STATUS_SUCCESS)
                return fail(TALEVERK_STATUS_BACKEND_ERROR, "moss step: graph compute failed");
            const int64_t compute_end = ggml_time_us();
            if (dumping && tokens.size() == 8) debug::dump_tensor("dec.logits_raw.gen8", sg.logits, "dec.logits_raw.gen");
            const int64_t get_start = ggml_time_us();
            int32_t next = 0;
            ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
            if (profiling) {
                profile.steps.input_set.push_back(double(compute_start - step_start) / 1000.0);
                profile.steps.compute.push_back(double(compute_end - compute_start) / 1000.0);
                profile.steps.argmax_get.push_back(ms_since(get_start));
            }
            tokens.push_back(next);
            s.kv.n_filled = s.kv.n_used = i + 2;
            // Checked before the abort and the budget, so a run caught repeating here still gets
            // its transcript, with the repetition flag set. The end token is left out of the
            // check.
            if (next != m.eos_id && trim_repetition(tokens, kRun, TALEVERK_LOG_WARN)) {
                repetition = true;
                break;
            }
            if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
            // The budget includes the prefill's token: G = 300 allows 299 steps.
            if (next == m.eos_id || int32_t(tokens.size()) >= G) break;
        }
    }
    causal_lm::finish_generation(tokens, m.eos_id, repetition, kRun, false, truncated);
    // A repetition counts as truncated output too; output_repetition tells the two apart.
    s.output_truncated = truncated || repetition ? 1 : 0;
    s.output_repetition = repetition ? 1 : 0;
    if (!tokens.empty() && tokens.back() == m.eos_id) tokens.pop_back();
    const std::string text = m.vocab.decode(tokens);
    // Covers everything since the encoder finished: prompt, cache, prefill, steps and text. It is
    // set before the report, which prints it.
    s.decode_us = ggml_time_us() - decode_start;
    if (profiling) report_profile(profile, s, T, t_enc);
    const int64_t sr = h.fe.sample_rate;
    // Length of the audio in milliseconds: 48000 samples at 16000 Hz give 3000. The 64-bit product
    // keeps long inputs from overflowing, and a sample rate of zero gives 0 instead of a division
    // by zero.
    assemble_transcript(s, p, text, sr > 0 ? int64_t(n_samples) * 1000 / sr : 0);
    return causal_lm::generation_status(repetition, truncated);
}

// A single static table, so its address stays valid after init_context passes it on.
const taleverk_arch_ops& moss_ops() {
    static const taleverk_arch_ops ops{
        .name = "moss",
        .load = &load,
        .init_context = &init_context,
        .run = &run,
        .run_batch = &run_batch,
    };
    return ops;
}

}  // namespace tvk::moss
