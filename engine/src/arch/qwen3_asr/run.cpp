// The Qwen3-ASR session and single run: encoder phase, prompt, budget and
// cache, prefill, greedy steps and the transcript.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <cmath>
#include <limits>

#include "batch.h"
#include "blocks/lm_generation.h"
#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "qwen3_asr.h"
#include "graph_threads.h"

namespace tvk::qwen3_asr {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr const char* kRun = "qwen3_asr run";

// Both arguments are ggml_time_us readings, so the difference is in microseconds: readings 2500
// apart give 2.5 ms.
double ms_between(int64_t a, int64_t b) { return double(b - a) / 1000.0; }

// Consecutive clock readings that encode fills in order. Later, run takes read_end as the start of
// its decode time and uses the differences for the perf breakdown. Fields that encode doesn't
// reach before an early return stay 0.
struct EncodeTimes {
    int64_t build_start = 0, compute_start = 0, compute_end = 0, read_end = 0;
};

}  // namespace

// Copies raw bytes without looking at the tensor's type, so half must be true exactly when t was
// created as F16. In encode both choices come from flash_encoder; changing one alone would write
// the wrong number of bytes.
void upload_mask(ggml_tensor* t, const std::vector<float>& mask, bool half) {
    if (!half) {
        ggml_backend_tensor_set(t, mask.data(), 0, mask.size() * sizeof(float));
        return;
    }
    std::vector<ggml_fp16_t> h(mask.size());
    ggml_fp32_to_fp16_row(mask.data(), h.data(), int64_t(mask.size()));
    ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
}

taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out) {
    // The session has to exist before the cache can be made, because kv_type_of reads it. The two
    // member pointers name the flash flags that encode and run read later.
    if (taleverk_status st = init_lm_session(model, qwen3_asr_ops(), params, out, &QwenAsrSession::flash_encoder,
                                             &QwenAsrSession::flash_decoder))
        return st;
    const auto& m = *static_cast<const QwenAsrModel*>(model);
    auto& s = *static_cast<QwenAsrSession*>(*out);
    // This cache is a starting point. Each run works out its own capacity and passes the same s.kv
    // to kv_reuse_or_init.
    return init_session_cache(out, s.kv, kv_type_of(s), m.backend, 2048, kv_shape(m.hparams), "qwen3_asr");
}

namespace {

// The encoder phase: the session's mel and enc_out, and the stage timings.
taleverk_status encode(QwenAsrSession& s, const QwenAsrModel& m, const float* samples, int32_t n, EncodeTimes& t) {
    // Tested first, before any session field is written, because the next step dereferences the
    // front end.
    if (!m.frontend) return fail(TALEVERK_STATUS_INVALID_ARGUMENT, "qwen3_asr run: model has no MelFrontend");
    const int64_t mel_start = ggml_time_us();
    int32_t n_mels = 0, frames = 0;
    if (m.frontend->compute(samples, uint64_t(n), s.mel, n_mels, frames, s.n_threads) != 0)
        return fail(TALEVERK_STATUS_INVALID_ARGUMENT, "qwen3_asr run: MelFrontend::compute failed (%s)",
                    taleverk_status_string(TALEVERK_STATUS_INVALID_ARGUMENT));
    s.n_mel_frames = frames;
    s.mel_us = ggml_time_us() - mel_start;
    if (debug::dump_enabled()) {
        const int64_t shape[2] = {n_mels, frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), int64_t(s.mel.size()), shape, 2, "frontend.mel.norm");
    }
    // Read after the optional dump, so writing debug files counts neither as mel time nor as
    // encoder build time.
    t.build_start = ggml_time_us();
    const Hparams& h = m.hparams;
    const ChunkGeometry g = chunk_geometry(frames, h);
    // Audio that yields no chunk stops here, before a graph with an empty dimension could be
    // built.
    if (g.n_chunks < 1)
        return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)",
                    frames);
    // The empty reset frees the previous context first. With the second reset alone, graph_context
    // would allocate the new one while the old one was still held.
    s.compute_ctx.reset();
    s.compute_ctx.reset(graph_context(16 * kMiB));
    if (!s.compute_ctx) return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "qwen3_asr run: ggml_init for compute_ctx failed");
    // The mask tensor's type is fixed when the graph is built. The upload_mask call below has to
    // be given the same flag.
    const ggml_type mask_type = s.flash_encoder ? GGML_TYPE_F16 : GGML_TYPE_F32;
    EncoderGraph eg = build_encoder_graph(s.compute_ctx.get(), m.weights, h, g, mask_type);
    if (eg.graph == nullptr || eg.out == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // The scheduler belongs to the session. This call makes sure it exists, and run then reuses it
    // for the prefill and step graphs without asking again.
    if (taleverk_status st = ensure_scheduler(s, m.selection, 16384, "qwen3_asr run: ggml_backend_sched_new failed"))
        return st;
    // Drops the allocations of the previous graph before this one is placed. The input tensors get
    // their memory from the allocation that follows, so the uploads have to come after it.
    ggml_backend_sched_reset(s.sched.get());
    if (!tvk::sched_alloc_graph(s.sched.get(), eg.graph))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "qwen3_asr run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    std::vector<float> chunks;
    split_mel_chunks(s.mel.data(), n_mels, frames, g, chunks);
    // The encoder reads num_mel_bins rows; the load made the front end's count equal.
    ggml_backend_tensor_set(eg.mel_in, chunks.data(), 0, chunks.size() * sizeof(float));
    // Sized by the tokens of one chunk, not by those of the whole recording.
    const std::vector<float> pos = chunk_positions(h.enc_d_model, g.tokens_per_chunk);
    ggml_backend_tensor_set(eg.pos_emb_in, pos.data(), 0, pos.size() * sizeof(float));
    upload_mask(eg.attn_mask_in, encoder_mask(g), s.flash_encoder);
    t.compute_start = ggml_time_us();
    const int rc = int(compute_graph(s.sched.get(), eg.graph, s.n_threads));
    if (rc != 0) return fail(TALEVERK_STATUS_BACKEND_ERROR, "qwen3_asr run: encoder graph compute failed (%d)", rc);
    t.compute_end = ggml_time_us();
    s.encode_us = t.compute_end - t.compute_start;
    dump_taps(eg.taps);
    // The second dimension counts the audio tokens. In run it becomes T, the number of prompt
    // places the encoder output has to fill.
    s.t_enc = int32_t(eg.out->ne[1]);
    // The output is copied to host memory because run resets the scheduler for the prefill graph,
    // after which this tensor's buffer can be reused. There the copy is uploaded again as
    // pg.enc_out.
    s.enc_out.resize(size_t(ggml_nelements(eg.out)));
    ggml_backend_tensor_get(eg.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    t.read_end = ggml_time_us();
    return TALEVERK_STATUS_OK;
}

}  // namespace

// Cheap checks come first, then encode, the prompt, the cache, one prefill pass over the whole
// prompt, and a step graph that is built once and computed for each further token. An error return
// on the way leaves without storing a transcript, while a run cut short by repetition or length
// still stores one and reports it through the status.
taleverk_status run(taleverk_session* base, const float* samples, int32_t n_samples, const taleverk_run_params* p) {
    if (base == nullptr || samples == nullptr || n_samples < 1 || base->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<QwenAsrSession*>(base);
    const auto& m = *static_cast<const QwenAsrModel*>(s.model);
    if (m.selection.backends.empty()) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    const Hparams& h = m.hparams;

    std::vector<int32_t> hint;
    // A null or an empty language both mean no hint. The hint is rendered ahead of encode so that
    // a language it rejects costs no encoder pass.
    const bool hinted = p != nullptr && p->language != nullptr && *p->language != '\0';
    if (hinted)
        if (taleverk_status st = render_language_hint(m.vocab, p->language, hint)) return st;
    debug::init_dump_dir();

    EncodeTimes et;
    if (taleverk_status st = encode(s, m, samples, n_samples, et)) return st;
    const int32_t T = s.t_enc;
    const int32_t P = h.max_position_embeddings;
    // The session can lower the model's limit but not raise it. With P = 4096, a session value of
    // 1024 gives 1024, while 0 or 8192 gives 4096.
    const int32_t n_ctx = s.n_ctx > 0 && s.n_ctx < P ? s.n_ctx : P;

    std::vector<int32_t> context;
    if (taleverk_status st =
            build_context_tokens(m.vocab, p, n_ctx - int32_t(hint.size()) - T - 271, context))
        return st;
    std::vector<int32_t> ids;
    std::vector<int64_t> placeholders;
    assemble_prompt(h, m.chat_ids, T, context, hinted ? &hint : nullptr, ids, placeholders);
    const int32_t T_prompt = int32_t(ids.size());
    // The prompt is split around the audio places, which are taken to be one unbroken run of T.
    // With T_prompt = 520, T = 500 and the first place at index 9, the prefix is 9 tokens and the
    // suffix 520 - 9 - 500 = 11.
    const int32_t prefix_len = int32_t(placeholders.empty() ? 0 : placeholders.front());
    const int32_t suffix_len = T_prompt - prefix_len - T;
    // The 256 here, in the message and in the floor of max_new below belong together: a prompt is
    // accepted when at least that much output still fits.
    if (!causal_lm::prompt_leaves_room(T_prompt, 256, n_ctx))
        return fail(TALEVERK_STATUS_AUDIO_TOO_LONG,
                    "qwen3_asr run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output "
                    "within the %d-token context (need %d). Shorten the audio (see taleverk_capabilities.max_audio_ms) "
                    "or split it into segments.",
                    T, T_prompt - T, n_ctx, T_prompt + 256);
    const int32_t g = causal_lm::audio_generation_budget(m.budget.ms_per_audio_token, T);
    // The audio-based budget is raised to at least 256 and then cut to the space left. With n_ctx
    // = 4096 and T_prompt = 520, a budget of 180 becomes 256 and one of 5000 becomes 3576.
    const int32_t max_new = std::max(0, std::min(std::max(g, 256), n_ctx - T_prompt));
    // The cache is sized from the prompt plus the longest answer allowed, with n_ctx as the bound,
    // so short audio needn't pay for the full context.
    const int32_t capacity = causal_lm::doubling_span(int64_t(T_prompt) + max_new, 1024, n_ctx);
    if (!causal_lm::kv_reuse_or_init(s.kv, m.backend, capacity, h.n_kv_heads, h.head_dim, h.dec_n_layers,
                                     kv_type_of(s)))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "qwen3_asr run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
                    "\xE2\x80\x94 out of memory. Lower taleverk_session_params.n_ctx or shorten the audio.",
                    capacity, h.n_kv_heads, h.head_dim, h.dec_n_layers);

    // Built in the context that encode created, so the encoder and prefill graphs share its 16
    // MiB. Resetting compute_ctx before this call would leave nothing to build in.
    PrefillGraph pg = build_prefill_graph(s.compute_ctx.get(), m.weights, h, s.kv, T_prompt, T, prefix_len, suffix_len,
                                          s.flash_decoder, !debug::dump_enabled());
    if (pg.graph == nullptr || pg.logits == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // From here the encoder graph's tensors must not be read; s.enc_out holds what is still
    // needed.
    ggml_backend_sched_reset(s.sched.get());
    if (!tvk::sched_alloc_graph(s.sched.get(), pg.graph))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. Lower "
                    "taleverk_session_params.n_ctx or shorten the audio.",
                    T_prompt);
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.enc_out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    causal_lm::set_prefill_positions(pg.positions, pg.mask, T_prompt);
    const int64_t prefill_start = ggml_time_us();
    int rc = int(compute_graph(s.sched.get(), pg.graph, s.n_threads));
    if (rc != 0) return fail(TALEVERK_STATUS_BACKEND_ERROR, "qwen3_asr run: prefill graph compute failed (%d)", rc);
    const int64_t prefill_end = ggml_time_us();
    // Set once the compute has succeeded: the cells 0 to T_prompt - 1 now hold the prompt, and the
    // first step writes at T_prompt.
    s.kv.n_filled = s.kv.n_used = T_prompt;
    dump_taps(pg.taps);
    std::vector<float> logits(size_t(h.vocab_size));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    // The first output token comes from the prefill logits and is picked on the host. The later
    // ones are picked inside the step graph, which hands back a single index instead of a whole
    // vocabulary row.
    std::vector<int32_t> tokens{causal_lm::host_argmax(logits.data(), int64_t(logits.size()))};
    const int64_t logits_end = ggml_time_us();

    // One step graph serves the whole loop, so its width has to cover the last position any step
    // may use. The bound this time is the cache's actual size, not the context limit.
    const int32_t max_n_kv = causal_lm::doubling_span(int64_t(T_prompt) + max_new, 1024, s.kv.n_ctx);
    // This frees the prefill graph along with its context. The logits were copied out above, and
    // nothing in pg may be touched below.
    s.compute_ctx.reset();
    s.compute_ctx.reset(graph_context(8 * kMiB));
    if (!s.compute_ctx)
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "qwen3_asr step: compute context allocation failed \xE2\x80\x94 out of memory.");
    causal_lm::TiedStepGraph sg = causal_lm::build_tied_step(s.compute_ctx.get(), m.decoder, s.kv, max_n_kv, s.flash_decoder);
    if (sg.graph == nullptr || sg.argmax == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched.get());
    if (!tvk::sched_alloc_graph(s.sched.get(), sg.graph))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "qwen3_asr step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
                    "taleverk_session_params.n_ctx or shorten the audio.");
    const int64_t loop_start = ggml_time_us();
    // An additive attention mask over the cache cells: minus infinity hides a cell, zero shows it.
    // All cells start hidden, and the loop opens them as they are filled.
    std::vector<ggml_fp16_t> row(size_t(max_n_kv), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    bool repetition = false, truncated = false;
    int64_t set_us = 0, compute_us = 0, get_us = 0;
    // If the prefill already chose the end token, the answer is empty and no step runs.
    if (tokens.back() != m.eos_id) {
        // The loop stops on equality, so end must not lie below the start. Taking the larger value
        // makes the loop run zero times if the span is shorter than the prompt.
        const int32_t end = std::max(max_n_kv, T_prompt);
        // The prefill token already counts, so at most max_new - 1 steps run: 255 for a max_new of
        // 256.
        for (int32_t pos = T_prompt; int32_t(tokens.size()) < max_new && pos != end; ++pos) {
            const int64_t t0 = ggml_time_us();
            const int32_t last = tokens.back();
            // The graph takes the position as 32 bits but the cache index as 64. The widened copy
            // gives the second upload eight valid bytes.
            const int64_t row_index = pos;
            ggml_backend_tensor_set(sg.input_id, &last, 0, sizeof last);
            ggml_backend_tensor_set(sg.position, &pos, 0, sizeof pos);
            ggml_backend_tensor_set(sg.kv_idx, &row_index, 0, sizeof row_index);
            // The first step opens the prompt's cells and its own, and later steps add one cell
            // each because row keeps its contents. With T_prompt = 520, the first step clears 0 to
            // 520 and the second just 521.
            if (pos == T_prompt)
                std::fill(row.begin(), row.begin() + pos + 1, zero);
            else
                row[size_t(pos)] = zero;
            ggml_backend_tensor_set(sg.mask, row.data(), 0, row.size() * sizeof(ggml_fp16_t));
            const int64_t t1 = ggml_time_us();
            rc = int(compute_graph(s.sched.get(), sg.graph, s.n_threads));
            if (rc != 0) return fail(TALEVERK_STATUS_BACKEND_ERROR, "qwen3_asr step: graph compute failed (%d)", rc);
            const int64_t t2 = ggml_time_us();
            int32_t next = 0;
            ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
            get_us += ggml_time_us() - t2;
            set_us += t1 - t0;
            compute_us += t2 - t1;
            tokens.push_back(next);
            s.kv.n_filled = s.kv.n_used = pos + 2;
            // The end token has been appended by now, so finish_generation receives it as the last
            // entry and can tell a finished answer from one that ran out of budget.
            if (next == m.eos_id) break;
            if (trim_repetition(tokens, kRun, TALEVERK_LOG_WARN)) {
                repetition = true;
                break;
            }
        }
    }
    const int64_t loop_end = ggml_time_us();
    causal_lm::finish_generation(tokens, m.eos_id, repetition, kRun, true, truncated);
    // The condition groups as (truncated || repetition), so output stopped for repetition is also
    // flagged as truncated.
    s.output_truncated = truncated || repetition ? 1 : 0;
    s.output_repetition = repetition ? 1 : 0;
    store_transcript(s, make_transcript(m, tokens, hinted, n_samples));
    // Counted from the end of the encoder readback. It therefore covers the prompt, cache setup,
    // prefill, the steps and the transcript.
    s.decode_us = ggml_time_us() - et.read_end;

    if (env_flag("TALEVERK_PERF_DEBUG")) {
        // The first token came from the prefill, so it is not a step. With no steps, per becomes 0
        // and the division is avoided.
        const int steps = std::max(0, int(tokens.size()) - 1);
        const double per = steps > 0 ? 1.0 / steps : 0.0;
        // The step loop time sl starts at logits_end and so already contains gb, ts, cs and tg.
        // That is why the sum at the end adds sl but none of those four.
        const double mel = double(s.mel_us) / 1000.0, eb = ms_between(et.build_start, et.compute_start),
                     ec = ms_between(et.compute_start, et.compute_end), ed = ms_between(et.compute_end, et.read_end),
                     pb = ms_between(et.read_end, prefill_start), pc = ms_between(prefill_start, prefill_end),
                     pl = ms_between(prefill_end, logits_end), sl = ms_between(logits_end, loop_end),
                     gb = ms_between(logits_end, loop_start), ts = double(set_us) / 1000.0,
                     cs = double(compute_us) / 1000.0, tg = double(get_us) / 1000.0;
        // The step graph is set up once, so context reset and scheduler allocation have no timers
        // of their own. They print as zero, and their time is inside the graph_build figure.
        log(TALEVERK_LOG_DEBUG,
            "qwen3_asr perf breakdown:\n  mel              %8.2f ms\n  enc_build        %8.2f ms  (graph + sched + "
            "uploads)\n  enc_compute      %8.2f ms\n  enc_d2h          %8.2f ms  (%d floats)\n  prefill_build    "
            "%8.2f ms  (kv_init + prompt + graph + sched + uploads)\n  prefill_compute  %8.2f ms  (T_prompt=%d)\n  "
            "prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n  step_loop        %8.2f ms  (%d steps, %.2f "
            "ms/step)\n    ctx_reset    %8.2f ms  (%.3f ms/step)\n    graph_build  %8.2f ms  (%.3f ms/step)\n    "
            "sched_alloc  %8.2f ms  (%.3f ms/step)\n    tensor_set   %8.2f ms  (%.3f ms/step)\n    compute      "
            "%8.2f ms  (%.3f ms/step)\n    tensor_get   %8.2f ms  (%.3f ms/step)\n  ---\n  sum              %8.2f ms",
            mel, eb, ec, ed, int(s.enc_out.size()), pb, pc, T_prompt, pl, h.vocab_size, sl, steps, sl * per, 0.0, 0.0,
            gb, gb * per, 0.0, 0.0, ts, ts * per, cs, cs * per, tg, tg * per, mel + eb + ec + ed + pb + pc + pl + sl);
    }
    return causal_lm::generation_status(repetition, truncated);
}

const taleverk_arch_ops& qwen3_asr_ops() {
    // A function-local static is initialised once, on first use, and lives until the program ends,
    // so the returned reference stays valid for the sessions that are given it.
    static const taleverk_arch_ops ops{
        .name = "qwen3_asr",
        .load = &load,
        .init_context = &init_context,
        .run = &run,
        .run_batch = &run_batch,
    };
    return ops;
}

}  // namespace tvk::qwen3_asr
