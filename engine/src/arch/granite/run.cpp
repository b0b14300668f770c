// The Granite Speech single run: stacked features, encoder and projector,
// the prompt with the audio embeddings spliced in, context and budget, the
// prefill and the greedy steps, and the transcript.
#include <ggml-backend.h>

#include <algorithm>

#include "batch.h"
#include "blocks/lm_generation.h"
#include "debug.h"
#include "granite.h"
#include "log.h"
#include "graph_threads.h"

namespace tvk::granite {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr const char* kRun = "granite run";

}  // namespace

// Tripled in word mode, because the tag after each word costs tokens too. The product is formed in
// 64 bits and capped, so a large budget cannot wrap to a negative one.
int32_t generation_budget(const GraniteModel& m, const taleverk_run_params* p, int32_t n_audio) {
    if (n_audio <= 0) return 0;
    int64_t b = causal_lm::audio_generation_budget(m.plan.ms_per_audio_token, n_audio);
    if (word_mode(m, p)) b *= 3;
    return int32_t(std::min<int64_t>(b, INT32_MAX));
}

// The session may lower the context but not raise it: with a model limit of 4096, a setting of
// 1024 gives 1024, while 0 or 8192 gives 4096.
int32_t effective_context(const GraniteSession& s, const GraniteModel& m) {
    const int32_t P = m.hparams.dec_max_pos;
    return s.n_ctx > 0 && s.n_ctx < P ? s.n_ctx : P;
}

causal_lm::TiedPrefillGraph build_decoder_prefill(ggml_context* ctx, const GraniteModel& m,
                                                  const causal_lm::KvCache& kv, int32_t T, int32_t n_audio,
                                                  int32_t prefix, int32_t suffix, bool flash, bool last_only) {
    // Static, so the table outlives the call. Two entries have tap names of their own and the
    // others share "decoder".
    static constexpr causal_lm::PrefillNames kNames{"dec.audio_injected", "decoder", "decoder",        "decoder",
                                                    "decoder",            "decoder", "dec.logits_raw", "decoder"};
    return causal_lm::build_tied_prefill(ctx, m.decoder, kv, T, n_audio, prefix, suffix, flash, last_only, kNames);
}

// Runs encoder, prompt, prefill and greedy steps in that order, each needing sizes from the one
// before: the audio token count fixes the prompt length, which fixes the budget, which fixes the
// cache size. The session keeps its buffers and cache for the next run, so two runs must not share
// it at the same time.
taleverk_status run(taleverk_session* base, const float* samples, int32_t n_samples, const taleverk_run_params* p) {
    if (base == nullptr || samples == nullptr || n_samples < 1 || base->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    debug::init_dump_dir();
    auto& s = *static_cast<GraniteSession*>(base);
    const auto& m = *static_cast<const GraniteModel*>(s.model);
    if (!m.frontend) return fail(TALEVERK_STATUS_INVALID_ARGUMENT, "granite run: model has no MelFrontend");
    if (m.selection.backends.empty()) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const GraniteHParams& h = m.hparams;
    // Comes after the argument checks, so a call rejected by them leaves the previous results in
    // place. A failure further down does not.
    s.clear_results();

    const int64_t mel_start = ggml_time_us();
    int32_t T = 0;
    if (taleverk_status st = stack_mel_frames(*m.frontend, samples, n_samples, s.n_threads, s.stacked, T))
        return fail(st, "granite run: mel/stack failed (%s)", taleverk_status_string(st));
    s.mel_us = ggml_time_us() - mel_start;
    s.encode_us = 0;
    if (taleverk_status st = encode(s, m, s.stacked, T, kRunEncode, s.audio, s.n_audio, s.encode_us)) return st;
    const int32_t A = s.n_audio;

    const int32_t n_ctx = effective_context(s, m);
    Prompt prompt;
    // Keywords may use what the context leaves after the audio, less 320 tokens. That is 64 more
    // than the 256 output tokens the room check below demands. With a context of 4096 and 1000
    // audio tokens they get 2776.
    if (taleverk_status st = build_prompt(m, p, n_ctx - A - 320, prompt)) return st;
    const std::vector<int32_t> ids = prompt_ids(prompt, A);
    const int32_t TP = int32_t(ids.size()), prefix = int32_t(prompt.prefix.size());
    // The 256 here and the floor in the budget below have to agree: this check ensures that the
    // floor still fits in the context.
    if (!causal_lm::prompt_leaves_room(TP, 256, n_ctx))
        return fail(TALEVERK_STATUS_AUDIO_TOO_LONG,
                    "granite run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output "
                    "within the %d-token context (need %d). Shorten the audio (see taleverk_capabilities.max_audio_ms), "
                    "split it into segments, or shorten the transcript prefix.",
                    A, TP - A, n_ctx, TP + 256);
    // At least 256 tokens, but never beyond the context. With 500 prompt tokens, a context of 4096
    // and an estimate of 180, the budget is 256.
    const int32_t budget = std::min(std::max(generation_budget(m, p, A), 256), n_ctx - TP);
    // Rounding up to a multiple of 256 lets runs of similar length share a cache: 500 + 256 = 756
    // becomes 768. The result may pass n_ctx when that is no multiple of 256, but the budget has
    // already been cut to the context.
    const int32_t wanted = (std::min(n_ctx, TP + budget) + 255) / 256 * 256;
    // The cache only grows. One that is large enough is reused, and a smaller one is freed before
    // its successor is allocated, so the two do not occupy memory together.
    if (s.kv.k == nullptr || s.kv.n_ctx < wanted) {
        causal_lm::kv_free(s.kv);
        if (!causal_lm::kv_init(s.kv, m.selection.backends.front(), wanted, h.dec_n_kv_heads, h.dec_head_dim,
                                h.dec_n_layers, kv_type_of(s)))
            return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                        "granite run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
                        "\xE2\x80\x94 out of memory. Lower taleverk_session_params.n_ctx or shorten the audio.",
                        wanted, h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers);
    }
    // Read back from the cache, since a reused one may be larger than wanted and the step graph
    // must match its real size.
    const int32_t capacity = s.kv.n_ctx;
    if (capacity < TP)
        return fail(TALEVERK_STATUS_AUDIO_TOO_LONG, "granite run: T_prompt=%d exceeds kv.n_ctx=%d", TP, capacity);

    const ComputeMessages pre{"granite run: decoder compute context allocation failed \xE2\x80\x94 out of memory.",
                              "granite run: ggml_backend_sched_new failed",
                              "granite run: decoder prefill graph allocation failed \xE2\x80\x94 out of memory."};
    if (taleverk_status st = fresh_compute_context(s, 64 * kMiB, pre)) return st;
    causal_lm::TiedPrefillGraph pg = build_decoder_prefill(s.compute_ctx.get(), m, s.kv, TP, A, prefix,
                                                           TP - prefix - A, s.dec_flash, !debug::dump_enabled());
    if (pg.graph == nullptr || pg.logits == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = allocate_on_scheduler(s, m.selection, pg.graph, pre)) return st;
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    // The audio input is tested because the graph may come without one; ids, positions and mask
    // are set unconditionally.
    if (pg.audio_in != nullptr) ggml_backend_tensor_set(pg.audio_in, s.audio.data(), 0, s.audio.size() * sizeof(float));
    std::vector<int32_t> positions(static_cast<size_t>(TP));
    for (int32_t i = 0; i < TP; ++i) positions[size_t(i)] = i;
    ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    // The mask grows with the square of the prompt: 1000 tokens need a million half floats, about
    // 2 MB.
    std::vector<ggml_fp16_t> mask(size_t(TP) * size_t(TP));
    causal_lm::prefill_mask(mask.data(), TP, TP, 0);
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    const int64_t decode_start = ggml_time_us();
    if (const ggml_status st = compute_graph(s.sched.get(), pg.graph, s.n_threads); st != GGML_STATUS_SUCCESS)
        return fail(TALEVERK_STATUS_BACKEND_ERROR, "granite run: decoder prefill compute failed (%d)", int(st));
    s.decode_us = ggml_time_us() - decode_start;
    // Recorded only after the prefill succeeded. The steps start at position TP, directly behind
    // the prompt's entries.
    s.kv.n_filled = s.kv.n_used = TP;
    dump_taps(pg.taps);
    std::vector<float> logits(size_t(h.dec_vocab_size));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    // The prefill already yields the first output token, and the steps continue from it. The
    // logits must be copied out before the step graph is set up, because that takes over the same
    // compute context and scheduler.
    std::vector<int32_t> tokens{causal_lm::host_argmax(logits.data(), int64_t(logits.size()))};

    const ComputeMessages step{"granite run: step compute context allocation failed \xE2\x80\x94 out of memory.",
                               pre.sched_failed,
                               "granite run: decode step graph allocation failed \xE2\x80\x94 out of memory."};
    if (taleverk_status st = fresh_compute_context(s, 32 * kMiB, step)) return st;
    // Built once for the full cache capacity and then passed to the step loop, so no graph has to
    // be built per token. It exposes an argmax tensor, so a step need not return the full logits.
    causal_lm::TiedStepGraph sg = causal_lm::build_tied_step(s.compute_ctx.get(), m.decoder, s.kv, capacity, s.dec_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = allocate_on_scheduler(s, m.selection, sg.graph, step)) return st;
    bool repetition = false, truncated = false;
    if (taleverk_status st = causal_lm::tied_greedy_steps(s.sched.get(), s.n_threads, sg, s.kv, TP, capacity, budget, h.eos_id, kRun,
                                                          "granite run: step compute failed", tokens, repetition))
        return st;
    causal_lm::finish_generation(tokens, h.eos_id, repetition, kRun, true, truncated);
    // A run stopped for repetition is reported as truncated too, since its text is incomplete
    // either way.
    s.output_truncated = truncated || repetition ? 1 : 0;
    s.output_repetition = repetition ? 1 : 0;
    // The end token is removed so that it is not decoded into the transcript.
    if (!tokens.empty() && tokens.back() == h.eos_id) tokens.pop_back();
    std::string text = m.vocab.decode(tokens);
    const bool prefixed = has_prefix(p);
    // The continuation usually opens with the space that separates it from the prefix. It is
    // stripped from the result text but kept in raw: after the prefix "good", the output "
    // morning" gives the text "morning" and the raw text "good morning". Output of spaces alone
    // becomes empty.
    if (prefixed) text.erase(0, text.find_first_not_of(' ') == std::string::npos ? text.size()
                                                                                 : text.find_first_not_of(' '));
    const int32_t rate = m.frontend->config().sample_rate;
    // Widened before multiplying, since 32 bits would overflow beyond 2,147,483 samples, about 134
    // seconds at 16 kHz. For example, 48000 samples at 16000 Hz give 3000 ms. An unset rate gives
    // 0.
    Transcript t = assemble_result(m, p, text, rate > 0 ? int64_t(n_samples) * 1000 / rate : 0);
    if (prefixed) t.raw = std::string(p->prefix) + m.vocab.decode(tokens);
    store_transcript(s, std::move(t));
    // The transcript is stored first, so a truncated or repeating run returns its status and still
    // leaves its text in the session.
    return causal_lm::generation_status(repetition, truncated);
}

}  // namespace tvk::granite
