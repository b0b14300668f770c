// The Canary-Qwen session and single run: Canary's encoder pass, the fixed
// prompt with the audio frames spliced in, budget and cache, prefill and
// greedy steps.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>

#include "arch/canary/run_internal.h"
#include "batch.h"
#include "blocks/lm_generation.h"
#include "blocks/profile.h"
#include "canary_qwen.h"
#include "debug.h"
#include "log.h"

namespace tvk::canary_qwen {
namespace {

// Turns one utterance into a transcript held in the session, and supplies the limits, encoder call
// and transcript storage that the batched run uses too. Audio becomes features, then embeddings in
// host memory, then part of a prompt whose prefill fills the key-value cache and yields the first
// token. A second graph, built once, produces the later tokens one at a time. Both graphs live in
// the session's single compute context, so whatever a stage needs from the one before must be
// copied out before that context is replaced.
constexpr const char* kRun = "canary_qwen run";

// The step graph's node count and its nodes per operation kind (at most
// twelve kinds), at debug level.
void log_step_graph(ggml_cgraph* graph) {
    log(TALEVERK_LOG_DEBUG, "[profile_decode] step graph: n_nodes=%d", ggml_graph_n_nodes(graph));
    const auto kinds = blocks::count_graph_ops(graph);
    for (size_t i = 0; i < kinds.size() && i < 12; ++i)
        log(TALEVERK_LOG_DEBUG, "[profile_decode]   op %-22s x %4d", ggml_op_name(kinds[i].first), kinds[i].second);
}

void log_decode_profile(int32_t T, int32_t n_kv, bool flash, double prefill_ms, const blocks::StepTimes& t) {
    const int steps = int(t.compute.size());
    log(TALEVERK_LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", T, n_kv, steps,
        int(flash));
    log(TALEVERK_LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", prefill_ms);
    log(TALEVERK_LOG_DEBUG, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
        blocks::sum_of(t.input_set), blocks::sum_of(t.compute), blocks::sum_of(t.argmax_get));
    // The percentiles and the first and last elements below need at least one step. There may be
    // none, as the first token comes from the prefill.
    if (steps == 0) return;
    // Sorts a copy, so the caller's times stay in step order.
    std::vector<double> sorted = t.compute;
    std::sort(sorted.begin(), sorted.end());
    log(TALEVERK_LOG_DEBUG,
        "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
        blocks::mean_of(sorted), blocks::sorted_percentile(sorted, 50), blocks::sorted_percentile(sorted, 90),
        blocks::sorted_percentile(sorted, 99), sorted.front(), sorted.back());
    log(TALEVERK_LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f", blocks::mean_of(t.input_set));
    log(TALEVERK_LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f", blocks::mean_of(t.argmax_get));
}

}  // namespace

// The caches are plain records that must be freed by hand: lm_kv for single runs and kv_batch for
// batches.
CanaryQwenSession::~CanaryQwenSession() {
    causal_lm::kv_free(lm_kv);
    causal_lm::kv_free(kv_batch);
}

taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out) {
    if (taleverk_status st = init_lm_session<CanaryQwenSession>(model, canary_qwen_ops(), params, out,
                                                                &CanaryQwenSession::enc_flash,
                                                                &CanaryQwenSession::dec_flash))
        return st;
    const auto& m = *static_cast<const CanaryQwenModel*>(model);
    auto& s = *static_cast<CanaryQwenSession*>(*out);
    // The cache starts with 2048 positions, and run asks for the size it needs each time. The
    // element type is taken from the session, so the session has to be set up first.
    return init_session_cache(out, s.lm_kv, kv_type_of(s), m.backend, 2048, kv_shape(m.qhp), "canary_qwen");
}

causal_lm::TiedPrefillGraph build_prefill_graph(ggml_context* ctx, const CanaryQwenModel& m,
                                                const causal_lm::KvCache& kv, int32_t T, int32_t t_audio,
                                                int32_t prefix_len, int32_t suffix_len, bool flash, bool last_only) {
    static constexpr causal_lm::PrefillNames kNames{
        "dec.audio_injected", "decoder.audio_injected",  "decoder.block0",      "decoder.block_mid",
        "decoder.block_last", "decoder.out_before_head", "dec.logits_raw.gen0", "decoder.logits.gen0"};
    return causal_lm::build_tied_prefill(ctx, m.decoder, kv, T, t_audio, prefix_len, suffix_len, flash, last_only,
                                         kNames);
}

// A session limit counts only when it is positive and below the model's. With a model limit of
// 40960, a setting of 4096 gives 4096, while 0 and 50000 both give 40960.
int32_t effective_context(const CanaryQwenSession& s, const CanaryQwenModel& m) {
    const int32_t P = m.qhp.dec_max_pos;
    return s.n_ctx > 0 && s.n_ctx < P ? s.n_ctx : P;
}

// The room left in the context wins over the floor of 256. An estimate of 120 is raised to 256 and
// one of 720 stays, but with room for 400 the latter becomes 400. Negative room gives 0.
int32_t generation_budget(const CanaryQwenModel& m, int32_t t_audio, int32_t room) {
    const int32_t a = t_audio < 1 ? 0 : causal_lm::audio_generation_budget(m.budget.ms_per_audio_token, t_audio);
    return std::max(0, std::min(std::max(a, 256), room));
}

taleverk_status encode_audio(CanaryQwenSession& s, const CanaryQwenModel& m, const std::vector<float>& features,
                             int32_t frames, std::vector<float>& audio, int32_t& t_audio, bool quiet) {
    const canary::EncodeMessages msg{"canary_qwen run: ggml_init failed (encoder)",
                                     "canary_qwen run: encoder graph allocation failed \xE2\x80\x94 out of memory.",
                                     quiet};
    return canary::encode(s, m, features, frames, msg, audio, t_audio, s.encode_us);
}

void store_transcript(CanaryQwenSession& s, const CanaryQwenModel& m, std::vector<int32_t> tokens, int32_t n_samples) {
    // Only one closing end token is removed, and a list without one is accepted, so it does not
    // matter whether the generation stopped by itself or ran out of budget.
    if (!tokens.empty() && tokens.back() == m.qhp.eos_id) tokens.pop_back();
    s.full_text = s.raw_text = m.vocab.decode(tokens);
    s.returned_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    SegmentEntry seg;
    seg.text = s.full_text;
    // The single segment covers the whole input even when its text is empty: 40000 samples at
    // 16000 per second give 2500 ms. The 64-bit cast keeps the product from overflowing, which in
    // 32 bits would happen after about 134 seconds at that rate.
    seg.t1_ms = m.qhp.sample_rate > 0 ? int64_t(n_samples) * 1000 / m.qhp.sample_rate : 0;
    s.segments.push_back(std::move(seg));
    s.has_result = 1;
}

taleverk_status run(taleverk_session* base, const float* samples, int32_t n_samples, const taleverk_run_params*) {
    if (base == nullptr || samples == nullptr || n_samples < 1 || base->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<CanaryQwenSession*>(base);
    const auto& m = *static_cast<const CanaryQwenModel*>(s.model);
    if (m.selection.backends.empty() || !m.frontend) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // Checked before the results are cleared, so a run aborted here leaves the session's earlier
    // transcript in place.
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    debug::init_dump_dir();
    s.clear_results();
    const CanaryQwenHParams& h = m.qhp;

    const int64_t mel_start = ggml_time_us();
    int32_t n_mels = 0, frames = 0;
    if (m.frontend->compute(samples, uint64_t(n_samples), s.features, n_mels, frames, s.n_threads) != 0)
        return fail(TALEVERK_STATUS_INVALID_ARGUMENT, "canary_qwen run: MelFrontend::compute failed (%s)",
                    taleverk_status_string(TALEVERK_STATUS_INVALID_ARGUMENT));
    s.mel_us = ggml_time_us() - mel_start;
    std::vector<float> audio;
    int32_t A = 0;
    if (taleverk_status st = encode_audio(s, m, s.features, frames, audio, A, false)) return st;

    const std::vector<int32_t> ids = prompt_for(m, A);
    const int32_t T = int32_t(ids.size()), prefix_len = int32_t(m.prefix_ids.size());
    const int32_t n_ctx = effective_context(s, m);
    // A prompt must leave 256 positions for output. In a context of 1024, a prompt of 700 needs
    // 956 and passes, while one of 800 needs 1056 and is refused. The budget below can then keep
    // its floor.
    if (!causal_lm::prompt_leaves_room(T, 256, n_ctx))
        return fail(TALEVERK_STATUS_AUDIO_TOO_LONG,
                    "canary_qwen run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output "
                    "within the %d-token context (need %d). Shorten the audio (see taleverk_capabilities.max_audio_ms) "
                    "or split it into segments.",
                    A, T - A, n_ctx, T + 256);
    const int32_t budget = generation_budget(m, A, n_ctx - T);
    const int32_t capacity = causal_lm::doubling_span(int64_t(T) + budget, 1024, n_ctx);
    if (!causal_lm::kv_reuse_or_init(s.lm_kv, m.backend, capacity, h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers,
                                     kv_type_of(s)))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "canary_qwen run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
                    "\xE2\x80\x94 out of memory. Lower taleverk_session_params.n_ctx or shorten the audio.",
                    capacity, h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers);
    const int64_t decode_start = ggml_time_us();
    // Replacing the context ends the encoder's graph; its output is already in audio, in host
    // memory.
    if (canary::new_compute_ctx(s, 32))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "canary_qwen run: prefill compute context allocation failed \xE2\x80\x94 out of memory.");
    // The suffix length is what remains of the prompt: 139 ids with 9 of prefix and 125 of audio
    // leave 5. Dumping switches last_only off.
    causal_lm::TiedPrefillGraph pg = build_prefill_graph(s.compute_ctx.get(), m, s.lm_kv, T, A, prefix_len,
                                                         T - prefix_len - A, s.dec_flash, !debug::dump_enabled());
    if (pg.graph == nullptr || pg.logits == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (!canary::allocate(s, pg.graph))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "canary_qwen run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. Lower "
                    "taleverk_session_params.n_ctx or shorten the audio.",
                    T);
    // The inputs have memory only after the graph has been allocated, so they are written here and
    // not while it is built.
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    if (pg.audio_in != nullptr) ggml_backend_tensor_set(pg.audio_in, audio.data(), 0, audio.size() * sizeof(float));
    causal_lm::set_prefill_positions(pg.positions, pg.mask, T);
    set_backend_threads(s.sched.get(), s.n_threads);
    const bool profiling = env_flag("TALEVERK_PERF_DEBUG");
    const int64_t prefill_start = ggml_time_us();
    if (int rc = canary::compute_graph(s, pg.graph))
        return fail(TALEVERK_STATUS_BACKEND_ERROR, "canary_qwen run: prefill compute failed (%d)", rc);
    const double prefill_ms = double(ggml_time_us() - prefill_start) / 1000.0;
    // The prefill has written positions 0 to T - 1, so the first step continues at T. The counters
    // move only after the computation has succeeded.
    s.lm_kv.n_filled = s.lm_kv.n_used = T;
    dump_taps(pg.taps);
    std::vector<float> logits(size_t(h.dec_vocab_size));
    // The logits are copied out before the step graph takes over the compute context and the
    // scheduler's memory.
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    std::vector<int32_t> tokens{causal_lm::host_argmax(logits.data(), int64_t(logits.size()))};

    // The same span as capacity, bounded by the cache's real size. A cache kept from a longer run
    // may be larger, and the steps then work on just the part this run needs.
    const int32_t n_kv = std::min(causal_lm::doubling_span(int64_t(T) + budget, 1024, n_ctx), s.lm_kv.n_ctx);
    if (canary::new_compute_ctx(s, 16))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "canary_qwen step: compute context allocation failed \xE2\x80\x94 out of memory.");
    causal_lm::TiedStepGraph sg =
        causal_lm::build_tied_step(s.compute_ctx.get(), m.decoder, s.lm_kv, n_kv, s.dec_flash);
    if (profiling && sg.graph != nullptr) log_step_graph(sg.graph);
    if (sg.graph == nullptr || sg.argmax == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (!canary::allocate(s, sg.graph))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "canary_qwen step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
                    "taleverk_session_params.n_ctx or shorten the audio.");
    bool repetition = false, truncated = false;
    blocks::StepTimes times;
    // The steps append to tokens, which already holds the prefill's choice. Times are collected
    // only when profiling is on.
    if (taleverk_status st =
            causal_lm::tied_greedy_steps(s.sched.get(), s.n_threads, sg, s.lm_kv, T, n_kv, budget, h.eos_id, kRun,
                                         "canary_qwen run: step compute failed", tokens, repetition,
                                         profiling ? &times : nullptr))
        return st;
    causal_lm::finish_generation(tokens, h.eos_id, repetition, kRun, true, truncated);
    if (profiling) log_decode_profile(T, n_kv, s.dec_flash, prefill_ms, times);
    // A run stopped for repetition is reported as truncated too, with its own flag telling the two
    // cases apart.
    s.output_truncated = truncated || repetition ? 1 : 0;
    s.output_repetition = repetition ? 1 : 0;
    // The transcript is stored before the status is worked out, so the caller finds the text in
    // the session even when the run reports truncation or repetition.
    store_transcript(s, m, std::move(tokens), n_samples);
    // This time covers both graphs, from building the prefill to storing the text.
    s.decode_us = ggml_time_us() - decode_start;
    return causal_lm::generation_status(repetition, truncated);
}

const taleverk_arch_ops& canary_qwen_ops() {
    // Models keep the address of this table, so it is a static that lasts as long as the program.
    static const taleverk_arch_ops ops{
        .name = "canary_qwen",
        .load = &load,
        .init_context = &init_context,
        .run = &run,
        .run_batch = &run_batch,
    };
    return ops;
}

}  // namespace tvk::canary_qwen
