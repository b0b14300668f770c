// MedASR runs: log-mel features, the encoder graph on the session's
// scheduler, greedy CTC decoding on the host with token times, and batches.
#include <numeric>

#include "batch.h"
#include "debug.h"
#include "log.h"
#include "medasr.h"
#include "graph_threads.h"

namespace tvk::medasr {
namespace {

// Filled by position: compute context, scheduler, graph allocation. Reordering the strings would
// attach the wrong text to a failure.
constexpr ComputeMessages kMessages{
    "medasr run: compute context allocation failed \xE2\x80\x94 out of memory. Split long audio into shorter segments "
    "(see taleverk_capabilities.max_audio_ms).",
    "medasr run: ggml_backend_sched_new failed",
    "medasr run: encoder graph allocation failed \xE2\x80\x94 out of memory. Split long audio into shorter segments "
    "(see taleverk_capabilities.max_audio_ms).",
};

// Null means the session cannot run: no model, no backend selected, or no front end built. The
// cast is unchecked and relies on sessions reaching this code through the medasr ops, whose models
// are MedAsrModel.
const MedAsrModel* runnable_model(const taleverk_session* s) {
    if (s == nullptr || s->model == nullptr) return nullptr;
    const auto* m = static_cast<const MedAsrModel*>(s->model);
    return m->selection.backends.empty() || !m->frontend ? nullptr : m;
}

// Frame-major log-mel features; the frame count, or -1 when the front end fails.
int32_t features(const MedAsrModel& m, const float* samples, int32_t n, int32_t threads, std::vector<float>& out) {
    std::vector<float> mel;
    int32_t n_mels = 0, T = 0;
    if (m.frontend->compute(samples, static_cast<uint64_t>(n), mel, n_mels, T, threads) != 0) return -1;
    out.assign(static_cast<size_t>(n_mels) * T, 0.0f);
    // The front end returns each bin's values over time, while the graph input has num_mels as its
    // fastest dimension. With 128 bins and 100 frames, bin 2 of frame 7 moves from 2 * 100 + 7 =
    // 207 to 7 * 128 + 2 = 898.
    for (int32_t b = 0; b < n_mels; ++b)
        for (int32_t t = 0; t < T; ++t)
            out[static_cast<size_t>(t) * n_mels + b] = mel[static_cast<size_t>(b) * T + t];
    return T;
}

// Only warns; the run goes on. A negative item stands for a single run and leaves the utterance
// number out of the text. With 40 ms frames and a range of 512, 600 frames are reported as 24.0 s,
// while 512 frames still pass silently.
void warn_range(const MedAsrHParams& hp, int32_t frames, int32_t item) {
    if (frames <= hp.max_pos_emb) return;
    const int64_t frame_ms = hp.max_pos_emb > 0 ? max_audio_ms(hp) / hp.max_pos_emb : 0;
    const double seconds = static_cast<double>(frames) * static_cast<double>(frame_ms) / 1000.0;
    if (item < 0)
        log(TALEVERK_LOG_WARN,
            "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was trained "
            "on; transcription may be degraded past this point. See taleverk_capabilities.max_audio_ms.",
            seconds, frames, hp.max_pos_emb);
    else
        log(TALEVERK_LOG_WARN,
            "medasr run: utterance %d: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model "
            "was trained on; transcription may be degraded past this point. See taleverk_capabilities.max_audio_ms.",
            item, seconds, frames, hp.max_pos_emb);
}

// Audio that leaves the two unpadded convolutions no frame.
taleverk_status too_short(int32_t mel_frames) {
    log(TALEVERK_LOG_ERROR, "medasr run: audio too short (%d mel frames leave no encoder frame)", mel_frames);
    return TALEVERK_STATUS_AUDIO_TOO_SHORT;
}

// Context, graph, scheduler and allocation; the inputs every run sets.
taleverk_status build_and_allocate(MedAsrSession& s, const MedAsrModel& m, int32_t T, int32_t B, bool padded,
                                   MedAsrEncoderGraph& g) {
    // The graph's tensors are created in this 4 MiB context held by the session, so the pointers
    // in g are good only as long as it lives.
    if (taleverk_status st = fresh_compute_context(s, size_t(4) << 20, kMessages)) return st;
    g = build_encoder(s.compute_ctx.get(), m.weights, m.hparams, T, m.backend_name.c_str(), B, padded);
    if (g.mel == nullptr || g.logits == nullptr || g.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = allocate_on_scheduler(s, m.selection, g.graph, kMessages)) return st;
    // Inputs can be written only now, because a tensor has no memory before the scheduler
    // allocates it. The byte count comes from s.mel, so the caller must have filled it with
    // exactly num_mels * T * B floats.
    ggml_backend_tensor_set(g.mel, s.mel.data(), 0, s.mel.size() * sizeof(float));
    // Positions run from 0 to T' - 1, with the length taken from the graph, and are shared by all
    // items of a batch.
    std::vector<int32_t> pos(static_cast<size_t>(g.positions->ne[0]));
    std::iota(pos.begin(), pos.end(), 0);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    // The folded norms live in host memory and the graph is new each time, so they are uploaded on
    // every run. The size is the graph tensor's, which the host vector of hidden floats must
    // cover.
    for (size_t b = 0; b < g.bn_scale.size(); ++b) {
        ggml_backend_tensor_set(g.bn_scale[b], m.weights.bn_scale[b].data(), 0, ggml_nbytes(g.bn_scale[b]));
        ggml_backend_tensor_set(g.bn_shift[b], m.weights.bn_shift[b].data(), 0, ggml_nbytes(g.bn_shift[b]));
    }
    return TALEVERK_STATUS_OK;
}

void dump_taps(ggml_context* ctx, size_t n_blocks) {
    auto dump = [&](const char* name, const char* stage) {
        // A name the graph does not contain is skipped without an error.
        if (const ggml_tensor* t = ggml_get_tensor(ctx, name)) debug::dump_tensor(name, t, stage);
    };
    dump("enc.subsampling.out", "encoder.subsampling");
    for (const char* n : {"enc.block.0.post_ff1", "enc.block.0.post_attn", "enc.block.0.post_conv", "enc.block.0.post_ff2"})
        dump(n, "encoder.block.0");
    // The temporary string lives until the end of the full expression, so its c_str() stays valid
    // throughout the call.
    for (size_t b = 0; b < n_blocks; ++b) dump(("enc.block." + std::to_string(b) + ".out").c_str(), "encoder.block");
    dump("enc.out_norm.out", "encoder.out_norm");
    dump("enc.ctc_logits", "encoder.ctc_logits");
}

}  // namespace

// With blank 0, the best labels 5 5 0 5 2 5 give ids 5 5 5 at frames 0, 3 and 5: the repeat at
// frame 1 merges, the blank lets 5 appear again, and the silent 2 also separates its neighbours.
// ids and frames are cleared first and grow together, so entry i of one belongs to entry i of the
// other.
void ctc_greedy_decode(const float* logits, int32_t V, int32_t T, int32_t blank_id, std::vector<int32_t>& ids,
                       std::vector<int32_t>& frames) {
    ids.clear();
    frames.clear();
    // No class has the number -1, so the first non-blank label always counts as new.
    int32_t prev = -1;
    for (int32_t f = 0; f < T; ++f) {
        const float* row = logits + static_cast<size_t>(f) * V;
        int32_t c = 0;
        // The strict comparison lets the lowest id win a tie.
        for (int32_t v = 1; v < V; ++v)
            if (row[v] > row[c]) c = v;
        if (c == blank_id) {
            prev = -1;
        } else if (c != prev) {
            prev = c;
            // Tested after prev is updated; testing earlier would let the same label on both sides
            // of a silent one merge into one token.
            if (c < 1 || c > 3) {
                ids.push_back(c);
                frames.push_back(f);
            }
        }
    }
}

void write_ctc_result(MedAsrSession& s, const MedAsrModel& m, const float* logits, int32_t frames) {
    const SteadyTime t0 = steady_now();
    std::vector<int32_t> ids, at;
    ctc_greedy_decode(logits, m.hparams.ctc_vocab_size, frames, m.hparams.blank_id, ids, at);
    s.raw_text = m.vocab.decode(ids);
    // Removes one leading space at most, and only from full_text; raw_text keeps it. The empty
    // test protects front().
    s.full_text = !s.raw_text.empty() && s.raw_text.front() == ' ' ? s.raw_text.substr(1) : s.raw_text;
    s.tokens.clear();
    for (size_t i = 0; i < ids.size(); ++i) {
        TokenEntry e;
        e.id = ids[i];
        e.text = m.vocab.id_to_token(ids[i]);
        // A token gets the single frame where its label first appeared: frame 25 becomes 1000 to
        // 1040 ms, however long the label was held.
        e.t0_ms = at[i] * kFrameMs;
        e.t1_ms = e.t0_ms + kFrameMs;
        e.word_index = -1;
        s.tokens.push_back(std::move(e));
    }
    s.returned_timestamp_kind = TALEVERK_TIMESTAMPS_TOKEN;
    s.has_result = 1;
    // Adds to the counter, so callers must zero it beforehand.
    s.decode_us += micros_since(t0);
}

// Takes one recording from features through the graph to the result. Lengths are checked before
// any graph is built, so audio that is too short costs only the front end. run_batch also uses it
// for each item when it falls back to serial work.
taleverk_status run(taleverk_session* session, const float* samples, int32_t n, const taleverk_run_params*) {
    const MedAsrModel* mp = runnable_model(session);
    if (mp == nullptr || samples == nullptr || n < 1) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const MedAsrModel& m = *mp;
    const MedAsrHParams& hp = m.hparams;
    auto& s = *static_cast<MedAsrSession*>(session);
    // Comes before clear_results, so an abort at this point leaves the previous result in place.
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    debug::init_dump_dir();
    s.clear_results();
    s.mel_us = s.encode_us = s.decode_us = 0;
    const auto t_fe = steady_now();
    const int32_t T = features(m, samples, n, s.n_threads, s.mel);
    s.mel_us = micros_since(t_fe);
    if (T < 0) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (T < 1) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    const int32_t Tp = encoder_frames(hp, T);
    if (Tp < 1) return too_short(T);
    warn_range(hp, Tp, -1);

    MedAsrEncoderGraph g;
    // A single item needs no padding, so no masks have to be filled.
    if (taleverk_status st = build_and_allocate(s, m, T, 1, false, g)) return st;
    if (debug::dump_enabled()) debug::dump_tensor("mel.in", g.mel, "encoder.mel");
    const auto t_enc = steady_now();
    if (compute_graph(s.sched.get(), g.graph, s.n_threads) != GGML_STATUS_SUCCESS)
        return fail(TALEVERK_STATUS_BACKEND_ERROR, "medasr: graph_compute failed");
    s.encode_us = micros_since(t_enc);
    if (debug::dump_enabled()) {
        dump_taps(s.compute_ctx.get(), m.weights.blocks.size());
        const ggml_tensor* out = ggml_get_tensor(s.compute_ctx.get(), "enc.out_norm.out");
        s.enc_out.resize(static_cast<size_t>(ggml_nelements(out)));
        ggml_backend_tensor_get(out, s.enc_out.data(), 0, ggml_nbytes(out));
        const int64_t shape[2] = {Tp, hp.hidden};
        debug::dump_host_f32("dec.enc_out", s.enc_out.data(), int64_t(s.enc_out.size()), shape, 2, "decoder.enc_out");
    }
    // A borrowed pointer into the compute context, not a copy of the values.
    s.last_logits = g.logits;
    // The decoder steps through the logits in rows of ctc_vocab_size; any other width would
    // misalign every row after the first.
    if (g.logits->ne[0] != hp.ctc_vocab_size || g.logits->ne[1] < 1) {
        log(TALEVERK_LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)",
            static_cast<int>(g.logits->ne[0]), static_cast<int>(g.logits->ne[1]));
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    const auto t_dec = steady_now();
    s.logits.resize(static_cast<size_t>(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, s.logits.data(), 0, ggml_nbytes(g.logits));
    write_ctc_result(s, m, s.logits.data(), static_cast<int32_t>(g.logits->ne[1]));
    // Replaces the sum from write_ctc_result with a span that also includes reading the logits
    // back.
    s.decode_us = micros_since(t_dec);
    return TALEVERK_STATUS_OK;
}

// Computes features in parallel, pads the items to one length and encodes them in a single graph,
// then decodes each one separately.
taleverk_status run_batch(taleverk_session* session, const float* const* samples, const int32_t* counts, int32_t n,
                          const taleverk_run_params* params) {
    const MedAsrModel* mp = runnable_model(session);
    if (mp == nullptr || samples == nullptr || counts == nullptr || n < 1) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const MedAsrModel& m = *mp;
    const MedAsrHParams& hp = m.hparams;
    auto& s = *static_cast<MedAsrSession*>(session);
    debug::init_dump_dir();

    std::vector<std::vector<float>> feats(static_cast<size_t>(n));
    std::vector<int32_t> frames(static_cast<size_t>(n), 0);
    const auto t_fe = steady_now();
    // An item whose audio leaves no encoder frame fails here too: its own
    // run in the serial road reports it.
    const bool all_ok = parallel_for(n, s.n_threads, [&](int64_t i) {
        if (samples[i] == nullptr || counts[i] < 1) return false;
        const size_t k = static_cast<size_t>(i);
        // Each item writes only its own slots in frames and feats, so no lock is needed. It uses
        // one thread because the items already share out the session's threads.
        frames[k] = features(m, samples[i], counts[i], 1, feats[k]);
        return frames[k] > 0 && encoder_frames(hp, frames[k]) > 0;
    });
    const int64_t frontend_us = micros_since(t_fe);
    // One bad item sends the whole batch down the serial road, where the others still get their
    // results. Dumping goes there too, since the taps are written by run.
    if (!all_ok || debug::dump_enabled())
        return run_serial_batch(s, samples, counts, n, [&](const float* x, int32_t c) { return run(&s, x, c, params); });

    const int32_t T = *std::max_element(frames.begin(), frames.end());
    bool padded = false;
    for (int32_t f : frames) padded |= f != T;
    const size_t row = static_cast<size_t>(hp.num_mels);
    // Zeros fill the tail of shorter items. Item i starts at i * T * row, so with 100 frames of
    // 128 bins item 2 begins at 25600.
    s.mel.assign(static_cast<size_t>(n) * T * row, 0.0f);
    for (size_t i = 0; i < feats.size(); ++i)
        std::copy(feats[i].begin(), feats[i].end(), s.mel.begin() + static_cast<std::ptrdiff_t>(i * T * row));
    MedAsrEncoderGraph g;
    if (taleverk_status st = build_and_allocate(s, m, T, n, padded, g)) return st;
    const int32_t Tp = static_cast<int32_t>(g.positions->ne[0]);
    std::vector<int32_t> item_frames(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        // Counted from the item's own length, not the padded one; the masks and the decoder both
        // use it to stop at real audio.
        item_frames[static_cast<size_t>(i)] = encoder_frames(hp, frames[static_cast<size_t>(i)]);
        warn_range(hp, item_frames[static_cast<size_t>(i)], i);
    }
    // Items of equal length need no masks. Filling has to wait for the allocation, as with the
    // other inputs. The additive mask goes into attention scores, the binary one keeps or blanks
    // whole frames.
    if (padded) {
        fill_additive_padding_mask(g.attn_mask, item_frames, Tp, n);
        fill_binary_padding_mask(g.conv_mask, item_frames, Tp, n);
    }
    const auto t_enc = steady_now();
    if (compute_graph(s.sched.get(), g.graph, s.n_threads) != GGML_STATUS_SUCCESS)
        return fail(TALEVERK_STATUS_BACKEND_ERROR, "medasr run_batch: graph_compute failed");
    const int64_t enc_us = micros_since(t_enc);
    if (g.logits->ne[0] != hp.ctc_vocab_size || g.logits->ne[1] < 1) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    s.logits.resize(static_cast<size_t>(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, s.logits.data(), 0, ggml_nbytes(g.logits));
    // The distance between items in floats, counted over padded frames: 22 frames of 512 classes
    // give 11264.
    const int64_t stride = int64_t{Tp} * hp.ctc_vocab_size;
    return run_encoded_batch(s, n, s.logits.data(), stride, enc_us, frontend_us, [&](int32_t i, const float* lp) {
        // Reset for each item, since write_ctc_result adds to it and would otherwise carry over
        // the earlier items' time.
        s.decode_us = 0;
        write_ctc_result(s, m, lp, item_frames[static_cast<size_t>(i)]);
        return TALEVERK_STATUS_OK;
    });
}

}  // namespace tvk::medasr
