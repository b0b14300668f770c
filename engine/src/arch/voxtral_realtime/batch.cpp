// Voxtral Realtime batched runs: one encoder graph, one prefill and one step
// graph per step for every clip, each with its own cache; otherwise the
// clips run one by one.
#include <ggml-backend.h>

#include <algorithm>
#include <limits>

#include "batch.h"
#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "voxtral_realtime.h"
#include "graph_threads.h"

namespace tvk::voxtral_realtime {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
// Counted in audio tokens. The padding of the clips, the ada scales and the prefill length all use
// it and must agree, so change it here and not at one of those places.
constexpr int32_t kDelay = 30;

// The first reset frees the old context before the new one is made; with the second alone, both
// would exist for a moment. Every tensor and graph built in the old context is gone afterwards, so
// results must be copied out before this call.
taleverk_status fresh(Session& s, size_t mib) {
    s.compute_ctx.reset();
    s.compute_ctx.reset(graph_context(mib * kMiB));
    return s.compute_ctx ? TALEVERK_STATUS_OK
                         : fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                                "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
}

// The reset drops the scheduler's hold on the previous graph, which must happen before another one
// is allocated. Inputs can be written only after this call, when the tensors have memory.
bool allocate(Session& s, ggml_cgraph* g) {
    ggml_backend_sched_reset(s.sched.get());
    return tvk::sched_alloc_graph(s.sched.get(), g);
}

bool compute(Session& s, ggml_cgraph* g) {
    return compute_graph(s.sched.get(), g, s.n_threads) == GGML_STATUS_SUCCESS;
}

// Appends one result per status in the order given, so entry i still answers for clip i although
// nothing was decoded.
void report_skipped_items(Session& s, const std::vector<taleverk_status>& statuses) {
    for (taleverk_status st : statuses) {
        BatchItemResult r;
        r.status = st;
        s.batch_results.push_back(std::move(r));
    }
}

// A clip that cannot be decoded stays in its slot with live false. The graphs are built for a
// fixed B, and the index ties each clip to its rows in the tensors and to its result.
struct Clip {
    bool live = false;
    // Reported only if the clip does not stay live. The default covers null or empty input, a
    // failed front end and audio that is too short; just the length cap replaces it.
    taleverk_status status = TALEVERK_STATUS_INVALID_ARGUMENT;
    int32_t frames = 0, tokens = 0;
    std::vector<float> mel;        // [frames][bins]
    std::vector<float> embedding;  // [tokens][hidden]
    // current is the token to feed next and position the place it goes to, whose cache row is not
    // written yet.
    int32_t current = 0, position = 0;
    std::vector<int32_t> out;
};

// Greedy decoding of all clips in step. The graph always computes B rows, so finished and dead
// clips are fed along and their results ignored. The loop ends when each clip has met eos or used
// up its audio tokens.
taleverk_status decode_batched_steps(Session& s, const DecoderGraph& g, int32_t B, int32_t n_kv, int32_t eos,
                                     int32_t h, std::vector<Clip>& clips) {
    // The mask is added to the attention scores before the softmax: 0 keeps a cache row, minus
    // infinity removes it.
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), off = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    std::vector<uint8_t> done(static_cast<size_t>(B));
    std::vector<ggml_fp16_t> mask(size_t(B) * n_kv, off);
    for (int32_t b = 0; b < B; ++b) {
        const Clip& c = clips[size_t(b)];
        done[size_t(b)] = !c.live || c.current == eos || c.position >= c.tokens;
        // Opens the rows the prefill wrote plus the one the coming step writes itself. Position 5
        // with n_kv 8 opens min(5, 7) + 1 = 6 cells, rows 0 to 5.
        if (c.live) std::fill_n(mask.begin() + int64_t(size_t(b) * n_kv), std::min(c.position, n_kv - 1) + 1, zero);
    }
    std::vector<int32_t> ids(static_cast<size_t>(B)), pos(static_cast<size_t>(B)), next(static_cast<size_t>(B));
    std::vector<int64_t> rows(static_cast<size_t>(B));
    std::vector<float> audio(size_t(B) * h);
    while (std::find(done.begin(), done.end(), 0) != done.end()) {
        if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
        std::fill(audio.begin(), audio.end(), 0.0f);
        for (int32_t b = 0; b < B; ++b) {
            const Clip& c = clips[size_t(b)];
            ids[size_t(b)] = c.current;
            pos[size_t(b)] = c.position;
            // The clamp keeps the write inside the visible cache whatever the position: with n_kv
            // 50, position 50 would go to row 49.
            rows[size_t(b)] = std::clamp<int64_t>(c.position, 0, n_kv - 1);
            if (!c.live) continue;
            // Position p takes audio token p. The minimum matters for a clip that has finished:
            // its position may equal tokens, one past its last row, and it is still fed.
            const int32_t row = c.tokens < 2 ? 0 : std::min(c.position, c.tokens - 1);
            std::copy_n(c.embedding.begin() + int64_t(size_t(row) * h), h, audio.begin() + int64_t(size_t(b) * h));
        }
        ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
        ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * sizeof(float));
        // Sent whole at each step, because the end of the previous step opened one more cell for
        // the clips still running.
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (!compute(s, g.graph)) return fail(TALEVERK_STATUS_BACKEND_ERROR, "voxtral_realtime run_batch: step compute failed");
        ggml_backend_tensor_get(g.argmax, next.data(), 0, next.size() * sizeof(int32_t));
        for (int32_t b = 0; b < B; ++b) {
            Clip& c = clips[size_t(b)];
            if (!c.live || done[size_t(b)]) continue;
            c.current = next[size_t(b)];
            ++c.position;
            // An eos met here is not added to the output, and the clip's mask is left as it is,
            // since its later results are dropped.
            if (c.current == eos) {
                done[size_t(b)] = 1;
                continue;
            }
            c.out.push_back(c.current);
            // Each position needs an audio token of its own, so the clip ends when they run out.
            // Starting at position 39 with 41 tokens, it runs steps 39 and 40 and ends with three
            // output tokens, counting the one from the prefill. Otherwise the cell of the next
            // position is opened, so that the next step can attend to its own row.
            if (c.position >= c.tokens)
                done[size_t(b)] = 1;
            else if (c.position < n_kv)
                mask[size_t(b) * n_kv + size_t(c.position)] = zero;
        }
    }
    return TALEVERK_STATUS_OK;
}

}  // namespace

// OK means the call as a whole worked; each clip's own status is in its result. On the batched
// path results are appended only at the very end or by skip_all, so an early error return adds
// none.
taleverk_status run_batch(taleverk_session* base, const float* const* samples, const int32_t* counts, int32_t B,
                          const taleverk_run_params* p) {
    if (base == nullptr || base->model == nullptr || samples == nullptr || counts == nullptr || B < 1)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    // The cast checks nothing: the session must belong to this family.
    auto& s = *static_cast<Session*>(base);
    const auto& m = *static_cast<const Model*>(s.model);
    if (m.selection.backends.empty() || !m.frontend) return TALEVERK_STATUS_INVALID_ARGUMENT;
    debug::init_dump_dir();
    // The batched decoder builders refuse to work without flash attention, so such sessions must
    // leave here. The test for B == 1 comes after the argument checks, so a single clip is checked
    // in the same way.
    if (!s.flash_decoder || debug::dump_enabled() || B == 1) return run_batch_serial(base, samples, counts, B, p);
    const HParams& h = m.hparams;
    const int32_t H = h.hidden, M = h.num_mel_bins, k = h.downsample;

    std::vector<Clip> clips(static_cast<size_t>(B));
    int32_t F_max = 0;
    const int64_t mel_start = ggml_time_us();
    for (int32_t b = 0; b < B; ++b) {
        Clip& c = clips[size_t(b)];
        // A skipped clip keeps its default status and its slot, and the others go on.
        if (samples[b] == nullptr || counts[b] <= 0) continue;
        std::vector<float> feats;
        int32_t bins = 0;
        const std::vector<float> clip = padded_clip(m, samples[b], counts[b], kDelay);
        // The bin count must match because the encoder input is laid out with exactly M values per
        // frame.
        if (m.frontend->compute(clip.data(), clip.size(), feats, bins, c.frames, s.n_threads) != 0 || bins != M) continue;
        c.mel.resize(size_t(c.frames) * M);
        // Turns [bins][frames] into [frames][bins]. With 2 bins and 3 frames, bin 1 of frame 0
        // moves from index 3 to index 1.
        for (int32_t i = 0; i < M; ++i)
            for (int32_t f = 0; f < c.frames; ++f) c.mel[size_t(f) * M + i] = feats[size_t(i) * c.frames + f];
        c.live = true;
        F_max = std::max(F_max, c.frames);
    }
    const int64_t mel_us = ggml_time_us() - mel_start;
    std::vector<taleverk_status> statuses(static_cast<size_t>(B));
    // Returns OK because the failures belong to the clips, which carry them in their results.
    auto skip_all = [&] {
        for (int32_t b = 0; b < B; ++b) statuses[size_t(b)] = clips[size_t(b)].status;
        report_skipped_items(s, statuses);
        return TALEVERK_STATUS_OK;
    };
    // F_max is still 0 when no clip gave features, so this also ends a batch without live clips
    // before a graph is built.
    if (F_max <= 4) return skip_all();

    if (taleverk_status st = reserve_scheduler(s, m.selection.backends, 16384, "voxtral_realtime: ggml_backend_sched_new failed"))
        return st;
    const int64_t enc_start = ggml_time_us();
    if (taleverk_status st = fresh(s, 64)) return st;
    EncoderGraph eg = build_encoder_batched(s.compute_ctx.get(), m.weights, h, F_max, B, s.flash_encoder);
    if (eg.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, eg.graph))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime run_batch: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    // All slots have the length of the longest clip; shorter clips are followed by zeros and dead
    // ones are all zeros. With F_max 100 and 128 bins, clip 1 starts at 12800.
    std::vector<float> mel(size_t(B) * F_max * M, 0.0f);
    for (int32_t b = 0; b < B; ++b)
        if (clips[size_t(b)].live)
            std::copy(clips[size_t(b)].mel.begin(), clips[size_t(b)].mel.end(),
                      mel.begin() + int64_t(size_t(b) * F_max * M));
    ggml_backend_tensor_set(eg.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(eg.t_enc));
    for (int32_t i = 0; i < eg.t_enc; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(eg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    const auto wmask = window_mask(eg.t_enc, h.enc_window);
    ggml_backend_tensor_set(eg.mask, wmask.data(), 0, wmask.size() * sizeof(ggml_fp16_t));
    if (!compute(s, eg.graph)) return fail(TALEVERK_STATUS_BACKEND_ERROR, "voxtral_realtime run_batch: encoder compute failed");
    std::vector<float> tokens(size_t(ggml_nelements(eg.out)));
    ggml_backend_tensor_get(eg.out, tokens.data(), 0, tokens.size() * sizeof(float));
    for (int32_t b = 0; b < B; ++b) {
        Clip& c = clips[size_t(b)];
        if (!c.live) continue;
        // Counts only tokens from the clip's own frames, so those made from the zero padding are
        // left out. The division drops a partial group: 203 encoder frames with k = 4 give 50
        // tokens.
        c.tokens = std::min(encoder_frames(c.frames) / k, eg.n_tokens);
        if (c.tokens < 1) {
            c.live = false;
            continue;
        }
        const auto from = tokens.begin() + int64_t(size_t(b) * eg.n_tokens * H);
        // This copy on the host lets the encoder graph be thrown away before the decoder is built.
        c.embedding.assign(from, from + int64_t(c.tokens) * H);
    }
    const int64_t enc_us = ggml_time_us() - enc_start;

    // Must come before the decoder graphs are built, as both take s.ada.
    if (taleverk_status st = update_ada_scales(s, m, kDelay)) return st;
    // The prompt is one bos and left_pad_tokens + kDelay pads; with 8 left pads that is 39
    // positions.
    const int32_t T_p = m.special.left_pad_tokens + kDelay + 1, P_max = h.dec_max_positions;
    int32_t u = 0;
    for (int32_t b = 0; b < B; ++b) {
        Clip& c = clips[size_t(b)];
        if (!c.live) continue;
        // The prefill copies T_p rows from the embedding and decoding needs at least one more, so
        // a shorter clip would be read past its end.
        if (c.tokens <= T_p) {
            c.live = false;
        } else if (P_max > 0 && c.tokens >= P_max) {
            log(TALEVERK_LOG_ERROR,
                "voxtral_realtime run_batch: utterance %d input too long \xE2\x80\x94 %d audio tokens exceed the "
                "model's %d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                "taleverk_capabilities.max_audio_ms.",
                b, c.tokens, P_max);
            c.live = false;
            c.status = TALEVERK_STATUS_AUDIO_TOO_LONG;
        } else {
            u = std::max(u, c.tokens);
        }
    }
    if (u <= T_p) return skip_all();
    // Doubling leaves room for later, longer batches: u = 3000 gives 4096, and u = 1024 gives 2048
    // because cap must exceed u. The cut to P_max still leaves cap above u, since every live clip
    // has fewer than P_max tokens.
    int32_t cap = 1024;
    while (cap <= u) cap *= 2;
    if (P_max > 0 && cap >= P_max) cap = P_max;
    // The step graph looks at the rows the longest clip needs, not at the whole capacity.
    const int32_t n_kv = std::min(cap, u);
    // A larger cache can be reused, but the clip count must match exactly: the batched builders
    // reject a cache whose n_seq differs from B.
    if (s.kv_batch.k == nullptr || s.kv_batch_items != B || s.kv_batch_capacity < cap) {
        causal_lm::kv_free(s.kv_batch);
        // Cleared before the new allocation, so that after a failure these fields do not describe
        // a cache that no longer exists.
        s.kv_batch_items = s.kv_batch_capacity = 0;
        if (!causal_lm::kv_init_batched(s.kv_batch, m.backend, cap, h.n_kv_heads, h.head_dim, h.dec_n_layers, B,
                                        s.precision == 1 ? 0 : 1))
            return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                        "voxtral_realtime run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
        s.kv_batch_items = B;
        s.kv_batch_capacity = cap;
    }
    // A reused cache still holds the keys and values of the previous batch.
    ggml_backend_buffer_clear(s.kv_batch.buffer, 0);
    const int64_t dec_start = ggml_time_us();

    if (taleverk_status st = fresh(s, 64)) return st;
    DecoderGraph pg = build_prefill_batched(s.compute_ctx.get(), m.weights, h, s.kv_batch, s.ada, T_p, B, s.flash_decoder);
    if (pg.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, pg.graph))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime run_batch: prefill graph allocation failed \xE2\x80\x94 out of memory.");
    const size_t TB = size_t(T_p) * size_t(B);
    // last holds an index within each clip's own prompt, hence the same T_p - 1 for all.
    std::vector<int32_t> ids(TB, m.special.pad), ppos(TB), last(static_cast<size_t>(B), T_p - 1), first(static_cast<size_t>(B));
    std::vector<int64_t> rows(TB);
    std::vector<float> dense(TB * H, 0.0f);
    for (int32_t b = 0; b < B; ++b) {
        ids[size_t(b) * T_p] = m.special.bos;
        // Both restart at 0 for each clip, because a cache row is counted within the clip's own
        // sequence and not across the batch.
        for (int32_t t = 0; t < T_p; ++t) ppos[size_t(b) * T_p + t] = t, rows[size_t(b) * T_p + t] = t;
        if (clips[size_t(b)].live)
            std::copy_n(clips[size_t(b)].embedding.begin(), size_t(T_p) * H, dense.begin() + int64_t(size_t(b) * T_p * H));
    }
    // One mask serves all clips, which works because their prompts have the same length.
    std::vector<ggml_fp16_t> pmask(size_t(T_p) * T_p);
    causal_lm::prefill_mask(pmask.data(), T_p, T_p, 0);
    ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, dense.data(), 0, dense.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, ppos.data(), 0, ppos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, pmask.data(), 0, pmask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    if (!compute(s, pg.graph)) return fail(TALEVERK_STATUS_BACKEND_ERROR, "voxtral_realtime run_batch: prefill compute failed");
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    // Dead clips get a token and a position too, since the step inputs are filled for all B rows;
    // only live ones collect output.
    for (int32_t b = 0; b < B; ++b) {
        Clip& c = clips[size_t(b)];
        c.current = first[size_t(b)];
        c.position = T_p;
        if (c.live) c.out.push_back(c.current);
    }

    // Frees the prefill graph. The keys and values it wrote are in s.kv_batch, outside this
    // context, and remain for the steps.
    if (taleverk_status st = fresh(s, 32)) return st;
    DecoderGraph sg = build_step_batched(s.compute_ctx.get(), m.weights, h, s.kv_batch, s.ada, n_kv, B, s.flash_decoder);
    if (sg.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, sg.graph))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime run_batch: step graph allocation failed \xE2\x80\x94 out of memory.");
    if (taleverk_status st = decode_batched_steps(s, sg, B, n_kv, m.special.eos, H, clips)) return st;
    const int64_t dec_us = ggml_time_us() - dec_start;

    int32_t decoded = 0;
    for (const Clip& c : clips) decoded += c.live;
    // The stages ran once for the whole batch, so their times are split evenly: 900 microseconds
    // over three live clips is 300 each. The minimum of 1 rules out a division by zero.
    const int64_t share = std::max(decoded, 1);
    for (int32_t b = 0; b < B; ++b) {
        const Clip& c = clips[size_t(b)];
        BatchItemResult r;
        r.status = c.live ? TALEVERK_STATUS_OK : c.status;
        if (c.live) {
            r.full_text = assemble_text(m, c.out);
            r.raw_text = m.vocab.decode(c.out);
            r.has_result = 1;
            SegmentEntry seg;
            seg.text = r.full_text;
            // Uses the caller's sample count, not the padded one: 24000 samples at 16000 Hz end at
            // 1500 ms. The cast comes before the multiplication because the product can exceed 32
            // bits.
            seg.t1_ms = int64_t(counts[b]) * 1000 / std::max(1, h.fe.sample_rate);
            r.segments.push_back(seg);
            r.mel_us = mel_us / share;
            r.encode_us = enc_us / share;
            r.decode_us = dec_us / share;
        }
        s.batch_results.push_back(std::move(r));
    }
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::voxtral_realtime
