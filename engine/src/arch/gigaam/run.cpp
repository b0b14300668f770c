// GigaAM runs: host features, the encoder graph on the session's scheduler,
// host decoding of the encoded frames; batches share one padded graph.
#include <numeric>

#include "batch.h"
#include "debug.h"
#include "gigaam.h"
#include "log.h"
#include "graph_threads.h"
#include "frontend/workers.h"

namespace tvk::gigaam {
namespace {

// Turns waveforms into encoder output and hands that to the decoder, either one utterance at a
// time or as one padded batch. Mel features are staged in the session's feature buffer, uploaded
// by the shared build step, computed, then copied back to host memory for decoding. Inputs can be
// set only after the graph is allocated, and a padded batch must also fill its masks before
// computing. The session holds the features, the scheduler, the host copy and a pointer into the
// latest graph, so each call overwrites what the previous one left.
constexpr ComputeMessages kMessages{
    "gigaam run: compute context allocation failed \xE2\x80\x94 out of memory. Split long audio into shorter segments "
    "(see taleverk_capabilities.max_audio_ms).",
    "gigaam run: ggml_backend_sched_new failed",
    "gigaam run: encoder graph allocation failed \xE2\x80\x94 out of memory. Split long audio into shorter segments "
    "(see taleverk_capabilities.max_audio_ms).",
};

// Null covers a missing session, a missing model and a model with no selected backend; both entry
// points turn it into an invalid-argument status. The cast is unchecked, so the session must
// belong to this architecture.
const GigaamModel* runnable_model(const taleverk_session* s) {
    if (s == nullptr || s->model == nullptr) return nullptr;
    const auto* m = static_cast<const GigaamModel*>(s->model);
    return m->selection.backends.empty() ? nullptr : m;
}

void warn_long(const GigaamHParams& hp, int32_t n) {
    if (hp.sample_rate <= 0) return;
    // The product is widened first because 32-bit arithmetic would overflow above 2,147,483
    // samples. For example, 480000 samples at 16000 Hz give 30000 ms.
    const int64_t ms = int64_t(n) * 1000 / hp.sample_rate;
    if (ms > kMaxAudioMs)
        log(TALEVERK_LOG_WARN,
            "gigaam run: audio is %.1f s, beyond the ~%d s window this model was trained on; transcription may be "
            "degraded. Split long audio into <=%d s segments. See taleverk_capabilities.max_audio_ms.",
            double(ms) / 1000.0, 25, 25);
}

// Context, graph, scheduler, allocation and the inputs every run sets.
taleverk_status build_and_allocate(GigaamSession& s, const GigaamModel& m, int32_t T, int32_t B, bool ragged,
                                   GigaamEncoderGraph& g) {
    // This points into the graph of an earlier run, so it is cleared before the context is
    // renewed. A failure in any later step then leaves null instead of a stale tensor.
    s.last_enc_out = nullptr;
    // Any nonzero status counts as a failure here and is passed straight up to the caller.
    if (taleverk_status st = fresh_compute_context(s, size_t(4) << 20, kMessages)) return st;
    g = build_gigaam_encoder(s.compute_ctx.get(), m.weights, m.hparams, T, m.backend_name.c_str(), B, ragged);
    if (g.mel_in == nullptr || g.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = allocate_on_scheduler(s, m.selection, g.graph, kMessages)) return st;
    // The byte count comes from the tensor, not from the vector, so the features must already hold
    // the mels for all B items at T frames each. The upload has to follow allocation, since the
    // tensor has no storage before that.
    ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
    // Graphs without a position input leave this null; otherwise it receives 0, 1, 2 and so on up
    // to its length minus one.
    if (g.positions != nullptr) {
        std::vector<int32_t> pos(static_cast<size_t>(g.positions->ne[0]));
        std::iota(pos.begin(), pos.end(), 0);
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    }
    return TALEVERK_STATUS_OK;
}

// Writes one row per item, ones for real frames and zeros for padding. With width 5 and valid
// counts 5 and 3 the rows are 1 1 1 1 1 and 1 1 1 0 0. A null tensor means the graph has no such
// mask.
void fill_subsampling_mask(ggml_tensor* t, const std::vector<int32_t>& valid) {
    if (t == nullptr) return;
    const int64_t width = t->ne[0];
    std::vector<float> v(size_t(width) * valid.size(), 0.0f);
    // The count is capped at the row width so that a longer item cannot spill into the next item's
    // row.
    for (size_t i = 0; i < valid.size(); ++i)
        std::fill_n(v.begin() + ptrdiff_t(i * width), std::min<int64_t>(valid[i], width), 1.0f);
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

}  // namespace

taleverk_status run(taleverk_session* session, const float* samples, int32_t n, const taleverk_run_params*) {
    if (session == nullptr || samples == nullptr || n <= 0) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const GigaamModel* mp = runnable_model(session);
    if (mp == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const GigaamModel& m = *mp;
    const GigaamHParams& hp = m.hparams;
    auto& s = *static_cast<GigaamSession*>(session);
    // Polled before the feature work, so a pending abort costs nothing more.
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    debug::init_dump_dir();
    warn_long(hp, n);

    const SteadyTime t_fe = steady_now();
    int32_t T = 0;
    const int fe = compute_gigaam_mel(m.frontend, samples, n, s.features, T, s.n_threads);
    // The time is stored before the result is checked, so a failed front end still leaves its
    // duration in the session.
    s.mel_us = micros_since(t_fe);
    if (fe != 0) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (debug::dump_enabled()) {
        const int64_t shape[2] = {hp.num_mels, T};
        debug::dump_host_f32("frontend.mel.out", s.features.data(), int64_t(s.features.size()), shape, 2,
                             "frontend.mel");
    }
    // Audio can pass the front end and still yield no frame, and a graph cannot be built over zero
    // frames.
    if (T < 1) return TALEVERK_STATUS_GGUF_LOAD_ERROR;

    GigaamEncoderGraph g;
    // A single utterance has no padding, so it is built as a batch of one with ragged off and no
    // masks are filled.
    if (taleverk_status st = build_and_allocate(s, m, T, 1, false, g)) return st;
    debug::dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    // Every run computes with the session's own thread count, not whatever
    // an earlier call on the shared backends left.
    const SteadyTime t_enc = steady_now();
    if (compute_graph(s.sched.get(), g.graph, s.n_threads) != GGML_STATUS_SUCCESS)
        return fail(TALEVERK_STATUS_BACKEND_ERROR, "gigaam: graph_compute failed");
    s.encode_us = micros_since(t_enc);
    debug::dump_tensor("enc.subsample.out", g.subsample_out, "encoder.subsample");
    if (g.block0_after_attn) debug::dump_tensor("enc.block.0.after_attn", g.block0_after_attn, "encoder.block.0");
    if (g.block0_after_conv) debug::dump_tensor("enc.block.0.after_conv", g.block0_after_conv, "encoder.block.0");
    if (g.block0_out) debug::dump_tensor("enc.block.0.out", g.block0_out, "encoder.block.0");
    char name[48];
    for (auto [index, t, stage] : {std::tuple{g.mid, g.mid_out, "encoder.block.mid"},
                                   std::tuple{g.last, g.last_out, "encoder.block.last"}}) {
        // A negative index or a null tensor means that block has no output to dump.
        if (index < 0 || t == nullptr) continue;
        std::snprintf(name, sizeof name, "enc.block.%d.out", index);
        debug::dump_tensor(name, t, stage);
    }
    if (g.out) debug::dump_tensor("enc.out", g.out, "encoder.out");
    // Valid only while this graph lives; the next build clears it.
    s.last_enc_out = g.out;
    if (g.encoded == nullptr) return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "gigaam: rnnt.encoded missing");
    // Dimension 0 is the fastest in ggml, so the host copy holds d consecutive values for each of
    // the Tp frames. That is why the dump below gives its shape as Tp by d.
    const int32_t Tp = int32_t(g.encoded->ne[1]), d = int32_t(g.encoded->ne[0]);
    s.enc_out.resize(size_t(ggml_nelements(g.encoded)));
    ggml_backend_tensor_get(g.encoded, s.enc_out.data(), 0, ggml_nbytes(g.encoded));
    if (!hp.head_is_ctc && debug::dump_enabled()) {
        const int64_t shape[2] = {Tp, d};
        debug::dump_host_f32("rnnt.encoded", s.enc_out.data(), int64_t(s.enc_out.size()), shape, 2,
                             "decoder.rnnt.encoded");
    }
    // The batch path passes the item's index as the last argument; a single run passes -1.
    return gigaam_decode(s, m, s.enc_out.data(), Tp, d, -1);
}

taleverk_status run_batch(taleverk_session* session, const float* const* samples, const int32_t* counts, int32_t n,
                          const taleverk_run_params* params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n <= 0) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const GigaamModel* mp = runnable_model(session);
    if (mp == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const GigaamModel& m = *mp;
    const GigaamHParams& hp = m.hparams;
    auto& s = *static_cast<GigaamSession*>(session);
    debug::init_dump_dir();

    const int32_t budget = s.n_threads >= 1 ? s.n_threads : default_workers();
    // Threads are shared between items first and within an item second. A budget of 8 with 3 items
    // gives 3 workers of 2 threads each; with 20 items it gives 8 workers of 1 thread.
    const int32_t workers = std::max(1, std::min(budget, n)), per_item = std::max(1, budget / workers);
    std::vector<std::vector<float>> feats(static_cast<size_t>(n));
    std::vector<int32_t> frames(size_t(n), 0);
    const SteadyTime t_fe = steady_now();
    // Each worker writes only to its own slots in feats and frames, so no locking is needed.
    // Returning false marks the whole parallel pass as failed.
    const bool all_ok = parallel_for(n, workers, [&](int64_t i) {
        const size_t k = size_t(i);
        if (samples[i] == nullptr || counts[i] <= 0) return false;
        if (compute_gigaam_mel(m.frontend, samples[i], counts[i], feats[k], frames[k], per_item) != 0) return false;
        return frames[k] >= 1;
    });
    const int64_t frontend_us = micros_since(t_fe);
    // One unusable item sends the whole batch through run, which validates each utterance by
    // itself. The features computed so far are dropped and computed again there.
    if (!all_ok)
        return run_serial_batch(s, samples, counts, n, [&](const float* x, int32_t c) { return run(&s, x, c, params); });
    // Placed after the serial fallback because run issues this warning itself, and it would
    // otherwise appear twice.
    for (int32_t i = 0; i < n; ++i) warn_long(hp, counts[i]);

    // The longest item sets the padded length. Frame counts of 100 and 80 give T = 100 and a
    // ragged batch, while equal counts need no masks.
    const int32_t T = *std::max_element(frames.begin(), frames.end());
    bool ragged = false;
    for (int32_t f : frames) ragged |= f != T;
    std::vector<const float*> items(static_cast<size_t>(n));
    for (size_t i = 0; i < items.size(); ++i) items[i] = feats[i].data();
    // Must come before build_and_allocate, which uploads s.features. The item pointers borrow from
    // feats.
    pack_batch_features(s.features, items, frames, hp.num_mels, T);

    GigaamEncoderGraph g;
    if (taleverk_status st = build_and_allocate(s, m, T, n, ragged, g)) return st;
    // The output shape is known once the graph is built, so it is checked before the masks and
    // strides are derived from it.
    if (g.encoded == nullptr || g.encoded->ne[0] < 1 || g.encoded->ne[1] < 1)
        return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "gigaam run_batch: rnnt.encoded missing");
    const int32_t Tp = int32_t(g.encoded->ne[1]), d = int32_t(g.encoded->ne[0]);
    std::vector<int32_t> enc_frames(size_t(n), Tp);
    if (ragged) {
        const int32_t k = hp.subs_kernel_size;
        std::vector<int32_t> s1(static_cast<size_t>(n)), s2(static_cast<size_t>(n));
        for (size_t i = 0; i < size_t(n); ++i) {
            // The frame count is reduced twice, once per subsampling step: s1 feeds the mask after
            // the first and s2 the mask after the second. The final count is capped at Tp, the
            // padded output length.
            s1[i] = stem_frames(frames[i], k);
            s2[i] = stem_frames(s1[i], k);
            enc_frames[i] = std::min(Tp, s2[i]);
        }
        fill_additive_padding_mask(g.attn_pad_mask, enc_frames, Tp, n);
        fill_binary_padding_mask(g.conv_pad_mask, enc_frames, Tp, n);
        fill_subsampling_mask(g.mask_s1, s1);
        fill_subsampling_mask(g.mask_s2, s2);
    }
    const SteadyTime t_enc = steady_now();
    if (compute_graph(s.sched.get(), g.graph, s.n_threads) != GGML_STATUS_SUCCESS)
        return fail(TALEVERK_STATUS_BACKEND_ERROR, "gigaam run_batch: graph_compute failed");
    const int64_t enc_us = micros_since(t_enc);
    if (debug::dump_enabled() && debug::dump_intermediates()) {
        debug::dump_tensor("enc.subsample.out", g.subsample_out, "encoder.subsample");
        debug::dump_tensor("enc.block.0.after_attn", g.block0_after_attn, "encoder.block.0");
        debug::dump_tensor("enc.block.0.after_conv", g.block0_after_conv, "encoder.block.0");
        for (size_t b = 0; b < g.block_outs.size(); ++b)
            debug::dump_tensor(("enc.block." + std::to_string(b) + ".out").c_str(), g.block_outs[b],
                               "encoder.block.bisect");
    }
    s.last_enc_out = g.out;
    s.enc_out.resize(size_t(ggml_nelements(g.encoded)));
    ggml_backend_tensor_get(g.encoded, s.enc_out.data(), 0, ggml_nbytes(g.encoded));
    // Items lie Tp * d floats apart, so with Tp = 50 and d = 768 item 2 starts at float 76800. The
    // decoder is given only the item's own frame count and so does not read its padding.
    return run_encoded_batch(s, n, s.enc_out.data(), int64_t(Tp) * d, enc_us, frontend_us,
                             [&](int32_t i, const float* enc) {
                                 return gigaam_decode(s, m, enc, enc_frames[size_t(i)], d, i);
                             });
}

}  // namespace tvk::gigaam
