// The Voxtral session and single run: windows of audio, the mel front end,
// the encoder per window, the prompt, budget and cache, the prefill (whole
// or in chunks), greedy steps over a doubling span, and the transcript.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <cctype>
#include <limits>

#include "batch.h"
#include "blocks/lm_generation.h"
#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "voxtral.h"
#include "graph_threads.h"

namespace tvk::voxtral {
namespace {

// Carries one clip from samples to text within a session. The audio is padded to whole windows,
// each window is encoded on its own, and the embeddings are gathered in host memory, then placed
// in the prompt for the prefill; after that, one token at a time is fed back until an end
// condition is met. The compute context, the scheduler and the key/value cache live in the session
// and are reused between these stages, so each stage has to read out its results before the next
// one resets them.
constexpr size_t kMiB = size_t{1} << 20;
constexpr const char* kRun = "voxtral run";
// Tokens of context that must remain free for output before a run is accepted.
constexpr int32_t kReserve = 448;

// Frees the old context before it creates the new one, so the two are not held at the same time.
// Tensors and graphs built in the old context are invalid afterwards, so results must be copied
// out first.
bool fresh_context(VoxtralSession& s, size_t mib) {
    s.compute_ctx.reset();
    s.compute_ctx.reset(graph_context(mib * kMiB));
    return bool(s.compute_ctx);
}

std::string trimmed(const std::string& t) {
    // The casts below matter for UTF-8 text: isspace is undefined for negative values, which bytes
    // above 127 become where char is signed. Text of nothing but spaces ends with a == b and gives
    // an empty string.
    size_t a = 0, b = t.size();
    while (a < b && std::isspace(static_cast<unsigned char>(t[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(t[b - 1]))) --b;
    return t.substr(a, b - a);
}

}  // namespace

// Works out the window sizes, falling back where optional keys are 0. With none given, 16000 Hz
// and a hop of 160: 30 * 16000 = 480000 samples, 480000 / 160 = 3000 frames, and 1500 / 4 = 375
// tokens. A missing divisor gives 0 instead of a division by zero.
WindowGeometry window_geometry(const VoxtralHParams& h) {
    WindowGeometry g;
    g.samples_per_window = h.n_samples > 0 ? h.n_samples : (h.chunk_length > 0 ? h.chunk_length : 30) * h.fe.sample_rate;
    g.frames_per_window = h.nb_max_frames > 0 ? h.nb_max_frames
                          : h.fe.hop_length > 0 ? g.samples_per_window / h.fe.hop_length
                                                : 0;
    g.tokens_per_window = h.downsample_factor > 0 ? h.max_source_positions / h.downsample_factor : 0;
    return g;
}

// Rounds up, so a part window costs a whole one: at 480000 samples per window, 480001 samples make
// 2 windows and 750 audio tokens. No samples, or an unknown window size, still count as 1.
int32_t window_count(int64_t samples, const WindowGeometry& g) {
    if (g.samples_per_window <= 0 || samples <= 0) return 1;
    return int32_t(std::max<int64_t>(1, (samples + g.samples_per_window - 1) / g.samples_per_window));
}

// A session may lower the model's limit but not raise it; 0 or a negative value means the model's
// own.
int32_t context_limit(int32_t n_ctx, const VoxtralHParams& h) {
    return n_ctx > 0 && n_ctx < h.max_position_embeddings ? n_ctx : h.max_position_embeddings;
}

// Cuts F frames out of the mel and transposes them, from one row per mel bin to one row per frame,
// the layout of a tensor shaped [m, F]. With 128 bins, bin 2 of frame 1 lands at index 130. There
// is no bounds check, so from + F must not exceed n_frames.
std::vector<float> frame_major(const float* mel, int32_t n_mels, int32_t n_frames, int32_t from, int32_t F) {
    std::vector<float> out(size_t(n_mels) * size_t(F));
    for (int32_t t = 0; t < F; ++t)
        for (int32_t b = 0; b < n_mels; ++b)
            out[size_t(t) * n_mels + b] = mel[size_t(b) * n_frames + size_t(from + t)];
    return out;
}

// Writes the result into the session, replacing what a previous run left there. The tokens are
// taken by value so that the end token can be dropped without changing the caller's list.
void store_transcript(taleverk_session& s, const VoxtralModel& m, std::vector<int32_t> tokens, int64_t n_samples) {
    if (!tokens.empty() && tokens.back() == m.hparams.eos_id) tokens.pop_back();
    s.raw_text = m.vocab.decode(tokens);
    s.full_text = trimmed(s.raw_text);
    s.detected_language.clear();
    s.returned_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
    // Token and word entries are emptied and not refilled; the transcript is given as one segment
    // over the whole clip, even when the text is empty.
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    SegmentEntry seg;
    seg.text = s.full_text;
    seg.t0_ms = 0;
    const int64_t sr = m.hparams.fe.sample_rate;
    // Uses the real sample count, not the padded one: 40000 samples at 16000 Hz end at 2500 ms.
    seg.t1_ms = sr > 0 ? n_samples * 1000 / sr : 0;
    s.segments.push_back(std::move(seg));
    s.has_result = 1;
}

// The session has to exist before its cache, whose data type depends on it. The cache starts at a
// modest size, and run() enlarges it when a prompt needs more.
taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out) {
    if (taleverk_status st = init_lm_session(model, voxtral_ops(), params, out, &VoxtralSession::flash_encoder,
                                             &VoxtralSession::flash_decoder))
        return st;
    const auto& m = *static_cast<const VoxtralModel*>(model);
    auto& s = *static_cast<VoxtralSession*>(*out);
    return init_session_cache(out, s.kv, kv_type_of(s), m.backend, 4096, kv_shape(m.hparams), "voxtral");
}

// The stages run strictly in order, and a failure or an abort returns before store_transcript(),
// so the session then gets no new transcript.
taleverk_status run(taleverk_session* base, const float* samples, int32_t n_samples, const taleverk_run_params* p) {
    if (base == nullptr || samples == nullptr || n_samples < 1 || base->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<VoxtralSession*>(base);
    const auto& m = *static_cast<const VoxtralModel*>(s.model);
    if (m.selection.backends.empty()) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    debug::init_dump_dir();
    std::string instruction;
    const bool instruct = build_instruction(p, instruction);
    if (!m.frontend) return fail(TALEVERK_STATUS_INVALID_ARGUMENT, "voxtral run: model has no MelFrontend");
    const VoxtralHParams& h = m.hparams;
    const WindowGeometry wg = window_geometry(h);
    const int32_t windows = window_count(n_samples, wg), F = wg.frames_per_window, tpw = wg.tokens_per_window;
    // N is the number of audio tokens for all windows, padding included; the prompt must hold
    // exactly that many places for them.
    const int32_t N = tpw * windows;

    // Zeros fill the last window up, so the encoder gets the fixed frame count that
    // build_encoder_graph insists on.
    std::vector<float> audio(size_t(windows) * size_t(wg.samples_per_window), 0.0f);
    std::copy_n(samples, std::min<size_t>(size_t(n_samples), audio.size()), audio.begin());
    const int64_t mel_start = ggml_time_us();
    int32_t n_mels = 0, frames = 0;
    // The mel is computed once over the whole padded clip and cut into windows later, not computed
    // anew for each window.
    if (int rc = m.frontend->compute(audio.data(), audio.size(), s.mel, n_mels, frames, s.n_threads))
        return fail(taleverk_status(rc), "voxtral run: MelFrontend::compute failed (%s)",
                    taleverk_status_string(taleverk_status(rc)));
    s.mel_us = ggml_time_us() - mel_start;
    if (n_mels != h.num_mel_bins)
        return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "voxtral run: mel bins %d != %d", n_mels, h.num_mel_bins);
    // This check makes the reads of frame_major() valid for the last window. Surplus frames at the
    // end are ignored.
    if (int64_t(frames) < int64_t(windows) * F)
        return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "voxtral run: mel frames %d < %d*%d", frames, windows, F);
    if (debug::dump_enabled()) {
        const int64_t shape[2] = {n_mels, frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), int64_t(s.mel.size()), shape, 2, "frontend.mel.norm");
    }
    s.audio_embeddings.assign(size_t(h.hidden_size) * size_t(N), 0.0f);
    if (taleverk_status st = ensure_scheduler(s, m.selection, 16384, "voxtral run: ggml_backend_sched_new failed"))
        return st;

    const int64_t enc_start = ggml_time_us();
    // Each window gets its own context, graph and allocation, which keeps graph memory independent
    // of the clip's length. The abort request is checked between windows.
    for (int32_t j = 0; j < windows; ++j) {
        if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
        if (!fresh_context(s, 32))
            return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "voxtral run: ggml_init (encoder) failed \xE2\x80\x94 out of memory.");
        VoxtralEncoderGraph eg = build_encoder_graph(s.compute_ctx.get(), m.weights, h, F, s.flash_encoder);
        if (eg.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        // The scheduler still holds the allocation of the previous graph, which must be dropped
        // before a new one is placed.
        ggml_backend_sched_reset(s.sched.get());
        if (!tvk::sched_alloc_graph(s.sched.get(), eg.graph))
            return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                        "voxtral run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
        const std::vector<float> in = frame_major(s.mel.data(), n_mels, frames, j * F, F);
        // Graph inputs have no backend memory until the graph is allocated, so this upload cannot
        // move above that step.
        ggml_backend_tensor_set(eg.mel_in, in.data(), 0, in.size() * sizeof(float));
        if (int rc = int(compute_graph(s.sched.get(), eg.graph, s.n_threads)))
            return fail(TALEVERK_STATUS_BACKEND_ERROR, "voxtral run: encoder compute failed (%d)", rc);
        // Dumps cover the first window only, since the names carry no window number.
        if (j == 0 && debug::dump_enabled()) {
            for (size_t i = 0; i < eg.block_outs.size(); ++i) {
                char name[48];
                std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
                debug::dump_tensor(name, eg.block_outs[i], "enc.block");
            }
            debug::dump_tensor("enc.out", eg.enc_out, "enc");
            debug::dump_tensor("proj.out", eg.proj_out, "proj");
        }
        // Windows are stored one after another. With 375 tokens of width 3072, window 1 starts at
        // float 1152000.
        ggml_backend_tensor_get(eg.proj_out, s.audio_embeddings.data() + size_t(j) * tpw * h.hidden_size, 0,
                                size_t(tpw) * h.hidden_size * sizeof(float));
    }
    s.encode_us = ggml_time_us() - enc_start;

    Prompt prompt;
    if (taleverk_status st = instruct ? build_instruction_prompt(m, instruction, N, prompt)
                                      : build_transcription_prompt(m, p != nullptr ? p->language : nullptr, N, prompt))
        return st;
    const int32_t T = int32_t(prompt.ids.size()), limit = context_limit(s.n_ctx, h);
    // T already includes the N audio tokens. With a limit of 4096, a prompt of 3700 is refused
    // because 3700 + 448 = 4148.
    if (int64_t(T) + kReserve > limit)
        return fail(TALEVERK_STATUS_AUDIO_TOO_LONG,
                    "voxtral run: input too long \xE2\x80\x94 %d audio tokens + %d prompt exceed the %d-token context "
                    "(need %d incl. generation reserve). Shorten the audio (see taleverk_capabilities.max_audio_ms) or "
                    "split it into segments.",
                    N, T - N, limit, T + kReserve);
    // Planned output length: as many tokens as there are audio tokens, at least 448, and never
    // past the context. With N = 1500, T = 1520 and ample context, it is 1500.
    const int32_t G = std::max(0, std::min(std::max(N, kReserve), limit - T));
    // A transcript stops at the planned length, while an answer to an instruction may use the rest
    // of the context.
    const int32_t bound = instruct ? limit - T : G;
    const int32_t needed = causal_lm::kv_bucket_size(T + G, limit);
    if (s.kv.n_ctx < needed) {
        // The old contents are not needed, since each run starts at position 0, so the old cache
        // is freed first and need not coexist with the larger one.
        causal_lm::kv_free(s.kv);
        if (!causal_lm::kv_init(s.kv, m.backend, needed, h.n_kv_heads, h.head_dim, h.dec_n_layers, kv_type_of(s)))
            return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                        "voxtral run: KV cache allocation failed (grow to n_ctx=%d) \xE2\x80\x94 out of memory. Lower "
                        "taleverk_session_params.n_ctx or shorten the audio.",
                        needed);
    }

    const int64_t decode_start = ggml_time_us();
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_filled = s.kv.n_used = 0;
    // Ends the life of the encoder graphs; their output is already in s.audio_embeddings.
    if (!fresh_context(s, 64))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "voxtral run: ggml_init (prefill) failed \xE2\x80\x94 out of memory.");
    const int32_t c = causal_lm::prefill_chunk_size();
    std::vector<float> logits;
    // A prompt longer than the chunk size goes through in pieces; one of exactly that size still
    // takes the single graph. Both ways end with the logits in host memory.
    if (c < T) {
        if (debug::dump_enabled())
            log(TALEVERK_LOG_WARN,
                "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk \xE2\x80\x94 only dec.logits_raw is dumped "
                "(per-chunk hidden states have no single-shot counterpart)",
                T, c);
        if (taleverk_status st = prefill_chunked(s, m, prompt, N, c, logits)) return st;
    } else {
        VoxtralPrefillGraph pg = build_prefill_graph(s.compute_ctx.get(), m.weights, h, s.kv, T, N, prompt.prefix,
                                                     prompt.suffix, s.flash_decoder, !debug::dump_enabled());
        if (pg.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(s.sched.get());
        if (!tvk::sched_alloc_graph(s.sched.get(), pg.graph))
            return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                        "voxtral run: prefill graph allocation failed \xE2\x80\x94 out of memory. Lower "
                        "taleverk_session_params.n_ctx or shorten the audio.");
        ggml_backend_tensor_set(pg.input_ids, prompt.ids.data(), 0, prompt.ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.enc_out, s.audio_embeddings.data(), 0, s.audio_embeddings.size() * sizeof(float));
        causal_lm::set_prefill_positions(pg.positions, pg.mask, T);
        if (int rc = int(compute_graph(s.sched.get(), pg.graph, s.n_threads)))
            return fail(TALEVERK_STATUS_BACKEND_ERROR, "voxtral run: prefill compute failed (%d)", rc);
        s.kv.n_filled = s.kv.n_used = T;
        dump_taps(pg.taps);
        logits.resize(size_t(ggml_nelements(pg.logits)));
        ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    }
    // The first output token comes from the prefill logits. Later ones are picked by the step
    // graph itself, which saves copying the logits back.
    std::vector<int32_t> tokens{causal_lm::host_argmax(logits.data(), int64_t(logits.size()))};

    // S is the number of cache positions the step graph can attend to. It is kept below the full
    // context because every step pays for its whole span, and it may not exceed the cache.
    int32_t S = std::min(s.kv.n_ctx, causal_lm::doubling_span(int64_t(T) + G, 1024, std::numeric_limits<int32_t>::max()));
    VoxtralStepGraph sg;
    if (taleverk_status st = rebuild_step_graph(s, m, S, sg)) return st;
    // The mask is added to the attention scores before the softmax: minus infinity hides a
    // position and 0 lets it through.
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()), open = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask(size_t(S), closed);
    bool repetition = false, truncated = false;
    if (tokens.back() != h.eos_id) {
        // k is the position of the token being fed in. The prompt fills 0 to T - 1, so with T =
        // 400 the first output token goes to position 400.
        for (int32_t k = T;; ++k) {
            // The token from the prefill counts too, so a bound of 448 allows 447 steps.
            if (int32_t(tokens.size()) >= bound) break;
            if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
            // Position k no longer fits the span. The span doubles, for example from 4096 to 8192,
            // up to the context limit, and generation ends once it is already there.
            if (k >= S) {
                if (S >= limit) break;
                S = std::min<int64_t>(limit, int64_t(S) * 2);
                if (s.kv.n_ctx < S &&
                    !causal_lm::kv_grow(s.kv, m.backend, causal_lm::kv_bucket_size(S, limit), h.n_kv_heads, h.head_dim,
                                        h.dec_n_layers))
                    return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                                "voxtral run: KV cache growth to %d positions failed \xE2\x80\x94 out of memory. Lower "
                                "taleverk_session_params.n_ctx.",
                                S);
                // The graph is built for a fixed span and for the current cache tensors, so it
                // must be rebuilt after either changes. Resizing the mask keeps the open positions
                // and adds closed ones.
                if (taleverk_status st = rebuild_step_graph(s, m, S, sg)) return st;
                mask.resize(size_t(S), closed);
            }
            const int32_t last = tokens.back();
            const int64_t row = k;
            ggml_backend_tensor_set(sg.input_id, &last, 0, sizeof last);
            ggml_backend_tensor_set(sg.position, &k, 0, sizeof k);
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            // The first step opens the whole prompt and its own position, T + 1 entries in all.
            // Each later step adds just its own.
            if (k == T)
                std::fill(mask.begin(), mask.begin() + T + 1, open);
            else
                mask[size_t(k)] = open;
            ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            if (int rc = int(compute_graph(s.sched.get(), sg.graph, s.n_threads)))
                return fail(TALEVERK_STATUS_BACKEND_ERROR, "voxtral run: step compute failed (%d)", rc);
            if (debug::dump_enabled() && k == T + 7) debug::dump_tensor("dec.logits_raw.gen8", sg.logits, "dec.step");
            int32_t next = 0;
            ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
            tokens.push_back(next);
            s.kv.n_filled = s.kv.n_used = k + 2;
            if (next == h.eos_id) break;
            // Tested after the end token, so a sequence that finished normally is not searched for
            // repeats.
            if (trim_repetition(tokens, kRun, TALEVERK_LOG_WARN)) {
                repetition = true;
                break;
            }
        }
    }
    s.decode_us = ggml_time_us() - decode_start;
    causal_lm::finish_generation(tokens, h.eos_id, repetition, kRun, true, truncated);
    // Output cut off because of a repetition is reported as truncated as well.
    s.output_truncated = truncated || repetition ? 1 : 0;
    s.output_repetition = repetition ? 1 : 0;
    // The text is stored before the status is worked out, so a truncated or repeating run still
    // leaves its transcript in the session.
    store_transcript(s, m, tokens, n_samples);
    return causal_lm::generation_status(repetition, truncated);
}

// The table is a function-local static, built on the first call, so the reference stays valid
// while sessions and models use it.
const taleverk_arch_ops& voxtral_ops() {
    static const taleverk_arch_ops ops{
        .name = "voxtral",
        .load = &load,
        .init_context = &init_context,
        .run = &run,
        .run_batch = &run_batch,
    };
    return ops;
}

}  // namespace tvk::voxtral
