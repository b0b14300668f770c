// The Fun-ASR-Nano session and single run: encoder and adaptor, the prompt
// with its audio positions, budget and cache, prefill and greedy steps.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <limits>

#include "batch.h"
#include "blocks/lm_generation.h"
#include "debug.h"
#include "funasr_nano.h"
#include "graph_memory.h"
#include "log.h"
#include "graph_threads.h"

namespace tvk::funasr_nano {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr const char* kRun = "funasr_nano run";

}  // namespace

taleverk_status ensure_scheduler(FunAsrNanoSession& s, const FunAsrNanoModel& m) {
    return reserve_scheduler(s, m.selection.backends, 16384, "funasr_nano run: ggml_backend_sched_new failed");
}

// A session may narrow the model's context but not widen it. Zero, a negative value or one at or
// above the model's limit all give the model's limit.
int32_t effective_context(const FunAsrNanoSession& s, const FunAsrNanoModel& m) {
    const int32_t P = m.hparams.max_position_embeddings;
    return s.n_ctx > 0 && s.n_ctx < P ? s.n_ctx : P;
}

// Gives the estimate for the audio a floor of 256 tokens, then limits it to the free room. An
// estimate of 180 rises to 256, and with room for only 200 it becomes 200. Negative room gives 0.
int32_t generation_budget(const FunAsrNanoModel& m, int32_t n_audio, int32_t room) {
    const int32_t a = n_audio < 1 ? 0 : causal_lm::audio_generation_budget(m.budget.ms_per_audio_position, n_audio);
    return std::max(0, std::min(std::max(a, 256), room));
}

taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out) {
    if (taleverk_status st = init_lm_session(model, funasr_nano_ops(), params, out, &FunAsrNanoSession::flash_encoder,
                                             &FunAsrNanoSession::flash_decoder))
        return st;
    // *out is read only now, after the session has been created successfully.
    const auto& m = *static_cast<const FunAsrNanoModel*>(model);
    auto& s = *static_cast<FunAsrNanoSession*>(*out);
    return init_session_cache(out, s.kv, kv_type_of(s), m.backend, 2048, kv_shape(m.hparams), "funasr_nano");
}

// Goes from samples to text in one call: encoder and adaptor, prompt, cache, one prefill pass for
// the whole prompt, then one token per step. The encoder, prefill and step graphs share the
// session's scheduler, so each has to be done with before the next is allocated.
taleverk_status run(taleverk_session* base, const float* samples, int32_t n_samples, const taleverk_run_params* p) {
    if (base == nullptr || samples == nullptr || n_samples < 1 || base->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<FunAsrNanoSession*>(base);
    const auto& m = *static_cast<const FunAsrNanoModel*>(s.model);
    if (m.selection.backends.empty() || !m.fbank) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    if (taleverk_status st = screen_language(m.vocab, p, "language")) return st;
    debug::init_dump_dir();
    // The checks above return before this point, so a call they reject leaves the previous result
    // in place.
    s.clear_results();
    const FunAsrNanoHParams& h = m.hparams;

    if (taleverk_status st = encode_utterance(s, m, samples, n_samples, s.mel_us, s.encode_us)) return st;
    // The position count and the audio rows are both derived from t_lfr, so the placeholders in
    // the prompt and the data uploaded for them stay in step.
    const int32_t n_audio = funasr_nano_audio_positions(h, s.t_lfr);
    const std::vector<float> audio = funasr_nano_audio_embeddings(h, s.adaptor_out, s.t_lfr);
    const int32_t n_ctx = effective_context(s, m);
    const int64_t decode_start = ggml_time_us();

    HotwordPrompt hot;
    // 304 is the prompt overhead of 48 plus the 256 tokens kept for output. With a context of 4096
    // and 1000 audio positions, 2792 tokens are left for hotwords.
    if (taleverk_status st = build_hotword_prompt(m.vocab, p, n_ctx - n_audio - 304, kRun, hot)) return st;
    std::vector<int32_t> ids;
    int32_t prefix_len = 0;
    if (taleverk_status st = build_funasr_nano_prompt(m.vocab, m.chat_ids, hot.text, p ? p->language : nullptr,
                                                      p ? p->itn : 0, n_audio, ids, prefix_len))
        return st;
    const int32_t T = int32_t(ids.size());
    // Checked on the finished prompt, since its exact length is known only after tokenising.
    if (!causal_lm::prompt_leaves_room(T, 256, n_ctx))
        return fail(TALEVERK_STATUS_AUDIO_TOO_LONG,
                    "funasr_nano run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output "
                    "within the %d-token context (need %d). Shorten the audio (see taleverk_capabilities.max_audio_ms) "
                    "or split it into segments.",
                    n_audio, T - n_audio, n_ctx, T + 256);
    const int32_t budget = generation_budget(m, n_audio, n_ctx - T);
    // generation_budget() has limited the budget to n_ctx - T, so prompt and output together fit
    // in the context.
    const int32_t capacity = causal_lm::doubling_span(int64_t(T) + budget, 1024, n_ctx);
    if (!causal_lm::kv_reuse_or_init(s.kv, m.backend, capacity, h.n_kv_heads, h.head_dim, h.n_layers, kv_type_of(s)))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "funasr_nano run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
                    "\xE2\x80\x94 out of memory. Lower taleverk_session_params.n_ctx or shorten the audio.",
                    capacity, h.n_kv_heads, h.head_dim, h.n_layers);

    // The old context is released first. With the next line alone, the new one would be made while
    // the old one still held its memory.
    s.compute_ctx.reset();
    s.compute_ctx.reset(graph_context(16 * kMiB));
    if (!s.compute_ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;
    causal_lm::TiedPrefillGraph pg =
        build_funasr_nano_prefill(s.compute_ctx.get(), m.decoder, s.kv, T, n_audio, prefix_len,
                                  T - prefix_len - n_audio, s.flash_decoder, !debug::dump_enabled());
    if (pg.graph == nullptr || pg.logits == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // The scheduler still holds the allocation of the graph it ran before, which has to go before
    // another graph can be placed.
    ggml_backend_sched_reset(s.sched.get());
    if (!tvk::sched_alloc_graph(s.sched.get(), pg.graph))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "funasr_nano run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. Lower "
                    "taleverk_session_params.n_ctx or shorten the audio.",
                    T);
    // Inputs can be written only after allocation, as the tensors have no memory before it.
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    if (pg.audio_in != nullptr) ggml_backend_tensor_set(pg.audio_in, audio.data(), 0, audio.size() * sizeof(float));
    causal_lm::set_prefill_positions(pg.positions, pg.mask, T);
    int rc = int(compute_graph(s.sched.get(), pg.graph, s.n_threads));
    if (rc != 0) return fail(TALEVERK_STATUS_BACKEND_ERROR, "funasr_nano run: prefill graph compute failed (%d)", rc);
    // Set only after a successful compute: the cache now holds the whole prompt, and the steps
    // continue at position T.
    s.kv.n_filled = s.kv.n_used = T;
    dump_taps(pg.taps);
    std::vector<float> logits(size_t(h.vocab_size));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    // The prefill already yields the first output token, so the list passed to the steps is never
    // empty.
    std::vector<int32_t> tokens{causal_lm::host_argmax(logits.data(), int64_t(logits.size()))};

    // A cache kept from an earlier run may differ in size from what this run needs, so the step
    // graph is also limited to the cells that exist.
    const int32_t n_kv = std::min(causal_lm::doubling_span(int64_t(T) + budget, 1024, n_ctx), s.kv.n_ctx);
    // This frees the prefill graph, and the tensors in `pg` go with it. The logits were copied to
    // host memory above.
    s.compute_ctx.reset();
    s.compute_ctx.reset(graph_context(8 * kMiB));
    if (!s.compute_ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;
    causal_lm::TiedStepGraph sg =
        causal_lm::build_tied_step(s.compute_ctx.get(), m.decoder, s.kv, n_kv, s.flash_decoder);
    if (sg.graph == nullptr || sg.argmax == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched.get());
    if (!tvk::sched_alloc_graph(s.sched.get(), sg.graph))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "funasr_nano step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
                    "taleverk_session_params.n_ctx or shorten the audio.");
    bool repetition = false, truncated = false;
    if (taleverk_status st =
            causal_lm::tied_greedy_steps(s.sched.get(), s.n_threads, sg, s.kv, T, n_kv, budget, h.eos_id, kRun,
                                         "funasr_nano run: step graph compute failed", tokens, repetition))
        return st;
    causal_lm::finish_generation(tokens, h.eos_id, repetition, kRun, true, truncated);
    // A run stopped for repetition counts as truncated too, since its text did not reach a natural
    // end.
    s.output_truncated = truncated || repetition ? 1 : 0;
    s.output_repetition = repetition ? 1 : 0;
    // Stored before the status is returned, so the text can still be read when the call reports
    // repetition or truncation.
    store_transcript(s, m, std::move(tokens), n_samples);
    s.decode_us = ggml_time_us() - decode_start;
    return causal_lm::generation_status(repetition, truncated);
}

void store_transcript(FunAsrNanoSession& s, const FunAsrNanoModel& m, std::vector<int32_t> tokens, int32_t n_samples) {
    const FunAsrNanoHParams& h = m.hparams;
    // The end mark may be missing when the budget ran out, so it is removed only if it is really
    // there.
    if (!tokens.empty() && tokens.back() == h.eos_id) tokens.pop_back();
    s.full_text = s.raw_text = m.vocab.decode(tokens);
    s.returned_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    SegmentEntry seg;
    seg.text = s.full_text;
    // The single segment spans the whole input: 48000 samples at 16000 Hz end at 3000 ms.
    // Multiplying in 64 bits keeps long audio from overflowing.
    seg.t1_ms = h.sample_rate > 0 ? int64_t(n_samples) * 1000 / h.sample_rate : 0;
    s.segments.push_back(std::move(seg));
    s.has_result = 1;
}

const taleverk_arch_ops& funasr_nano_ops() {
    // A function-local static is built once and lives until the program ends, so models and
    // sessions can keep its address.
    static const taleverk_arch_ops ops{
        .name = "funasr_nano",
        .load = &load,
        .init_context = &init_context,
        .run = &run,
        .run_batch = &run_batch,
    };
    return ops;
}

}  // namespace tvk::funasr_nano
