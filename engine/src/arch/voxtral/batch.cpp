// Voxtral batched runs: the front end in parallel, every window of every
// item in one encoder graph, every prompt in one padded prefill over
// per-item caches, then the shared batched greedy decoder; otherwise one
// run per item.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>

#include "batch.h"
#include "blocks/batched_decode.h"
#include "blocks/lm_generation.h"
#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "voxtral.h"
#include "graph_threads.h"

namespace tvk::voxtral {
namespace {

// Runs several clips through shared compute graphs, keeping every per-item array indexed by the
// clip's place in the batch, so one that drops out keeps its slot while the others go on. Batches
// that don't suit the shared path are handed to run_batch_serial before any graph is built.
// Encoder output is copied into host vectors, from which the prefill splices it between prompt
// tokens. Both decoder graph builders then work over one cache that holds a sequence for each
// slot, dropped items included.
constexpr size_t kMiB = size_t{1} << 20;
// Context positions kept free for generated tokens: a prompt is accepted only if its length plus
// 448 fits the limit, so a limit of 4096 admits at most 3648 prompt tokens.
constexpr int32_t kReserve = 448;

// The old context is freed before the new one is created, so the two never take up memory
// together. Graphs and tensors built in the old context are dead after this call.
bool fresh_context(VoxtralSession& s, size_t mib, const char* what) {
    s.compute_ctx.reset();
    s.compute_ctx.reset(graph_context(mib * kMiB));
    if (!s.compute_ctx) log(TALEVERK_LOG_ERROR, "voxtral run_batch: ggml_init (%s) failed \xE2\x80\x94 out of memory.", what);
    return bool(s.compute_ctx);
}

// The scheduler still holds the previous graph's allocation, so it is reset first. Input tensors
// can be written only once this has returned true.
bool allocate(VoxtralSession& s, ggml_cgraph* gf, const char* what) {
    ggml_backend_sched_reset(s.sched.get());
    if (tvk::sched_alloc_graph(s.sched.get(), gf)) return true;
    log(TALEVERK_LOG_ERROR, "voxtral run_batch: %s graph allocation failed \xE2\x80\x94 out of memory.", what);
    return false;
}

}  // namespace

taleverk_status run_batch(taleverk_session* base, const float* const* samples, const int32_t* counts, int32_t B,
                          const taleverk_run_params* p) {
    if (base == nullptr || samples == nullptr || counts == nullptr || B < 1 || base->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<VoxtralSession*>(base);
    const auto& m = *static_cast<const VoxtralModel*>(s.model);
    if (m.selection.backends.empty() || !m.frontend) return TALEVERK_STATUS_INVALID_ARGUMENT;
    debug::init_dump_dir();
    const bool instruct_task = p != nullptr && p->task == TALEVERK_TASK_INSTRUCT;
    // The batched graphs are built below with flash attention fixed on, and their builders refuse
    // to work without it, so a session lacking it for either half must go item by item.
    if (!s.flash_decoder || !s.flash_encoder || B < 2 || debug::dump_enabled() || instruct_task)
        return run_batch_serial(base, samples, counts, B, p);
    const VoxtralHParams& h = m.hparams;
    const WindowGeometry wg = window_geometry(h);
    const int32_t W = wg.samples_per_window, F = wg.frames_per_window, tpw = wg.tokens_per_window;
    const int32_t c = causal_lm::prefill_chunk_size();
    for (int32_t b = 0; b < B; ++b) {
        if (samples[b] == nullptr || counts[b] < 1) continue;
        // A lower bound, counting audio placeholders but no prompt text, and widened so the
        // product can't overflow 32 bits. If a window gave 375 tokens and the chunk size were
        // 2048, six windows (2250) would send the whole batch to the serial path, because the
        // batched prefill takes each prompt in one piece.
        const long long tokens = (long long)tpw * window_count(counts[b], wg);
        if (tokens > c) {
            log(TALEVERK_LOG_DEBUG,
                "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) \xE2\x80\x94 running the batch "
                "serially so prefill can chunk",
                b, tokens, c);
            return run_batch_serial(base, samples, counts, B, p);
        }
    }
    std::string instruction;
    const bool translate = build_instruction(p, instruction);

    // The front end, item by item in parallel.
    std::vector<uint8_t> valid(size_t(B), 0);
    // This default stands for an item that is skipped or fails in the front end; an over-long
    // prompt replaces it further down.
    std::vector<taleverk_status> status(size_t(B), TALEVERK_STATUS_INVALID_ARGUMENT);
    std::vector<std::vector<float>> mel(static_cast<size_t>(B));
    std::vector<int32_t> frames(size_t(B), 0), windows(size_t(B), 0);
    const int64_t mel_start = ggml_time_us();
    // Each worker writes only to slot i of the arrays, so no lock is needed. The flags are bytes
    // because neighbouring std::vector<bool> bits would share memory. A failed item leaves its
    // flag at 0 and doesn't disturb the rest.
    parallel_for(B, s.n_threads, [&](int64_t i) {
        if (samples[i] == nullptr || counts[i] < 1) return true;
        const int32_t wu = window_count(counts[i], wg);
        std::vector<float> audio(size_t(wu) * size_t(W), 0.0f);
        std::copy_n(samples[i], std::min<size_t>(size_t(counts[i]), audio.size()), audio.begin());
        int32_t n_mels = 0;
        // The frame check guarantees that slicing F frames at j * F, for each window j of this
        // item, stays inside the mel data.
        if (m.frontend->compute(audio.data(), audio.size(), mel[size_t(i)], n_mels, frames[size_t(i)], 1) == 0 &&
            n_mels == h.num_mel_bins && int64_t(frames[size_t(i)]) >= int64_t(wu) * F) {
            valid[size_t(i)] = 1;
            windows[size_t(i)] = wu;
        }
        return true;
    });
    const int64_t mel_us = ggml_time_us() - mel_start;
    // A pair's position in this list is also its window's slot in the encoder batch, for both
    // input and output. Window counts of 2, 0 and 1 give (0,0), (0,1), (2,0).
    std::vector<std::pair<int32_t, int32_t>> pairs;
    for (int32_t b = 0; b < B; ++b)
        for (int32_t j = 0; valid[size_t(b)] && j < windows[size_t(b)]; ++j) pairs.emplace_back(b, j);
    auto empty_results = [&] {
        record_undecoded_batch(s, status);
        return TALEVERK_STATUS_OK;
    };
    if (pairs.empty()) return empty_results();
    if (taleverk_status st = ensure_scheduler(s, m.selection, 16384, "voxtral run_batch: ggml_backend_sched_new failed"))
        return st;

    // Every window in one encoder graph.
    const int32_t hs = h.hidden_size, nw = int32_t(pairs.size());
    std::vector<std::vector<float>> emb(static_cast<size_t>(B));
    for (int32_t b = 0; b < B; ++b)
        if (valid[size_t(b)]) emb[size_t(b)].assign(size_t(windows[size_t(b)]) * tpw * hs, 0.0f);
    if (!fresh_context(s, 64, "encoder")) return TALEVERK_STATUS_OUT_OF_MEMORY;
    VoxtralEncoderGraph eg = build_encoder_graph_batched(s.compute_ctx.get(), m.weights, h, F, nw, true);
    if (eg.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, eg.graph, "encoder")) return TALEVERK_STATUS_OUT_OF_MEMORY;
    std::vector<float> in;
    in.reserve(size_t(nw) * F * h.num_mel_bins);
    for (const auto& [b, j] : pairs) {
        const std::vector<float> part = frame_major(mel[size_t(b)].data(), h.num_mel_bins, frames[size_t(b)], j * F, F);
        in.insert(in.end(), part.begin(), part.end());
    }
    ggml_backend_tensor_set(eg.mel_in, in.data(), 0, in.size() * sizeof(float));
    const int64_t enc_start = ggml_time_us();
    if (compute_graph(s.sched.get(), eg.graph, s.n_threads) != GGML_STATUS_SUCCESS)
        return TALEVERK_STATUS_BACKEND_ERROR;
    const int64_t enc_us = ggml_time_us() - enc_start;
    const size_t per_window = size_t(tpw) * hs;
    for (size_t k = 0; k < pairs.size(); ++k) {
        const auto [b, j] = pairs[k];
        // Windows lie back to back in the output, so slot k goes to window j's place in its own
        // item. In the example of counts 2, 0, 1, slot 2 lands at the start of item 2.
        ggml_backend_tensor_get(eg.proj_out, emb[size_t(b)].data() + size_t(j) * per_window,
                                k * per_window * sizeof(float), per_window * sizeof(float));
    }

    // Prompts and the batch geometry.
    const int32_t limit = context_limit(s.n_ctx, h);
    std::vector<Prompt> prompts(static_cast<size_t>(B));
    std::vector<int32_t> n_audio(size_t(B), 0);
    int32_t N_max = 0, T_max = 0;
    for (int32_t b = 0; b < B; ++b) {
        if (!valid[size_t(b)]) continue;
        const int32_t N = tpw * windows[size_t(b)];
        Prompt& pr = prompts[size_t(b)];
        const taleverk_status st = translate ? build_instruction_prompt(m, instruction, N, pr)
                                             : build_transcription_prompt(m, p != nullptr ? p->language : nullptr, N, pr);
        if (st) {
            valid[size_t(b)] = 0;
            continue;
        }
        const int32_t T = int32_t(pr.ids.size());
        if (int64_t(T) + kReserve > limit) {
            log(TALEVERK_LOG_ERROR,
                "voxtral run_batch: utterance %d input too long \xE2\x80\x94 %d audio tokens + %d prompt exceed the "
                "%d-token context (need %d incl. generation reserve). Shorten the audio (see "
                "taleverk_capabilities.max_audio_ms) or split it into segments.",
                b, N, T - N, limit, T + kReserve);
            valid[size_t(b)] = 0;
            status[size_t(b)] = TALEVERK_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        n_audio[size_t(b)] = N;
        // Reached only by accepted items, so a rejected long prompt doesn't widen the padding for
        // the others.
        N_max = std::max(N_max, N);
        T_max = std::max(T_max, T);
    }
    if (T_max == 0) return empty_results();
    // The token budget is the larger of the audio length and the reserve, cut to the room after
    // the longest prompt. With N_max 750, T_max 760 and limit 1300 it is min(750, 540) = 540. The
    // check above keeps it from falling below 448.
    const int32_t G = std::max(0, std::min(std::max(N_max, kReserve), limit - T_max));
    const int32_t C = causal_lm::doubling_span(int64_t(T_max) + G, 1024, limit);
    if (taleverk_status st = reserve_batch_cache(
            s.kv_batch, s.kv_batch_items, s.kv_batch_capacity, kv_type_of(s), m.backend, kv_shape(h), C, B,
            "voxtral run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory. Lower "
            "taleverk_session_params.n_ctx or shorten the audio."))
        return st;

    // One padded prefill, then the batched greedy steps.
    causal_lm::BatchedGraphs graphs;
    graphs.prefill_mib = 64;
    graphs.step_mib = 32;
    graphs.oom_label = "voxtral";
    graphs.prefill = [&](ggml_context* ctx, int32_t T) {
        return build_prefill_graph_batched(ctx, m.weights, h, s.kv_batch, T, std::max(N_max, 1), B, true);
    };
    graphs.step = [&](ggml_context* ctx) { return build_step_graph_batched(ctx, m.weights, h, s.kv_batch, C, B, true); };
    std::vector<causal_lm::BatchedPrompt> items(static_cast<size_t>(B));
    // The items point into prompts and emb, so neither vector may be resized until
    // batched_generate returns.
    for (int32_t b = 0; b < B; ++b)
        items[size_t(b)] = {valid[size_t(b)] != 0, &prompts[size_t(b)].ids, &emb[size_t(b)], prompts[size_t(b)].prefix,
                            n_audio[size_t(b)]};
    std::vector<std::vector<int32_t>> tokens;
    causal_lm::DecodeStats stats;
    std::vector<uint8_t> outcomes;
    if (taleverk_status st =
            causal_lm::batched_generate(s, graphs, hs, items, C, h.eos_id, G, tokens, outcomes, stats))
        return st;
    const int64_t prefill_us = stats.prefill_us;

    record_decoded_batch(s, valid, status, outcomes, {mel_us, enc_us, prefill_us + stats.elapsed_us},
                         [&](size_t b) { store_transcript(s, m, tokens[b], counts[b]); });
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::voxtral
