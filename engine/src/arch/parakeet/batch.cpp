// Batches: every utterance's features in parallel, one batched encoder graph
// with length masks, then greedy decoding one utterance at a time; a batch
// with a long utterance (or a failed front end) runs item by item.
#include <algorithm>
#include <chrono>

#include "batch.h"
#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "run.h"
#include "graph_threads.h"

namespace tvk::parakeet {
namespace {

// Transcribes a batch of utterances with one result per item. run_batch picks the path: if the
// model has a VAD head and an utterance does not fit one segment, all items go through run_each;
// otherwise features are computed in parallel, and a failure there leads to run_each as well. When
// all succeed, run_batch_encode pads them to the longest, encodes them in one graph and has each
// item's valid frames decoded. Both paths reuse the session's graph context, scheduler and
// buffers.
struct Features {
    std::vector<float> mel;
    int32_t frames = 0, mels = 0;
};

taleverk_status run_batch_encode(ParakeetSession& s, const ParakeetModel& m, const std::vector<Features>& feats,
                                 const std::vector<int32_t>& counts, int32_t mels, int32_t F, int64_t mel_us,
                                 const taleverk_run_params* params) {
    const ParakeetHparams& hp = m.hparams;
    const int32_t n = static_cast<int32_t>(feats.size());
    bool masking = hp.kestrel_masking;
    std::vector<const float*> items;
    std::vector<int32_t> frames;
    for (const Features& f : feats) {
        // Length masks are needed as soon as one item is shorter than F, because its padding would
        // otherwise enter the encoder's result; with equal lengths they stay off unless the model
        // asks for them.
        masking = masking || f.frames != F;
        items.push_back(f.mel.data());
        frames.push_back(f.frames);
    }
    pack_batch_features(s.mel, items, frames, mels, F);
    if (s.compute_ctx) {
        s.reset_streaming_state();
        s.compute_ctx.reset();
    }
    s.compute_ctx.reset(graph_context(size_t{4} << 20));
    if (!s.compute_ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;
    EncoderInputOptions opts;
    opts.length_masking = masking;
    EncoderGraph g = build_encoder(s.compute_ctx.get(), m.weights, hp, F, session_kv_type(s), m.backend_name.c_str(),
                                   nullptr, n, opts);
    if (g.graph == nullptr || g.mel_in == nullptr || g.output == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = allocate_graph(s, m, g.graph, "parakeet run_batch: ggml_backend_sched_new failed", nullptr))
        return st;
    set_input(g.mel_in, s.mel);
    const int32_t d = static_cast<int32_t>(g.output->ne[0]), T = static_cast<int32_t>(g.output->ne[1]);
    if (d < 1 || T < 1) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // Valid output frames per item. Without masking nothing was padded, so all T count; with it
    // the lengths from fill_length_masks replace T.
    std::vector<int32_t> E(static_cast<size_t>(n), T);
    if (masking) {
        std::vector<SubsampledLengths> lengths;
        for (int32_t i = 0; i < n; ++i) lengths.push_back(subsampled_lengths(hp, counts[i], frames[i]));
        E = fill_length_masks(g, lengths, frames, T);
    }
    if (g.pos_emb_in != nullptr) {
        const int32_t R = static_cast<int32_t>(g.pos_emb_in->ne[1]);
        // X is the left context size when both limits are set and the style is not ChunkedLimited,
        // and otherwise the middle row of the table, such as 99 for R = 199.
        const int32_t X = hp.att_context_style != ChunkedLimited && hp.att_context_left >= 0 && hp.att_context_right >= 0
                              ? hp.att_context_left
                              : (R - 1) / 2;
        fill_position_table(s.pos_table, s.inv_freq, hp.d_model, R, X);
        set_input(g.pos_emb_in, s.pos_table);
    }
    if (taleverk_status st = fill_prompt_input(g.prompt_one_hot_in, hp, params != nullptr ? params->language : nullptr,
                                               n, "parakeet run_batch"))
        return st;
    if (g.chunk_mask_in != nullptr)
        set_input(g.chunk_mask_in, fill_full_chunk_mask(T, hp.att_context_left, hp.att_context_right));
    const int64_t t0 = now_us();
    const ggml_status cs = compute_graph(s.sched.get(), g.graph, s.n_threads);
    if (cs != GGML_STATUS_SUCCESS) {
        log(TALEVERK_LOG_ERROR, "parakeet run_batch: graph_compute failed (%d)", static_cast<int>(cs));
        return TALEVERK_STATUS_BACKEND_ERROR;
    }
    const int64_t enc_us = now_us() - t0;
    // Items lie one after another, T * d floats each, padding included: with T = 100 and d = 512,
    // item 1 starts at float 51200.
    s.enc_out.resize(static_cast<size_t>(n) * T * d);
    ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    const char* dump_name = nullptr;
    // With prompts g.output is the prompted result, so the plain encoder output is read from its
    // own tensor, and only when dumping.
    if (hp.has_prompts) {
        dump_name = "dec.enc_out_prompted";
        if (debug::dump_enabled()) {
            std::vector<float> plain(s.enc_out.size());
            ggml_backend_tensor_get(g.encoder_out, plain.data(), 0, plain.size() * sizeof(float));
            for (int32_t i = 0; i < n; ++i) {
                const int64_t shape[] = {E[i], d};
                const std::string name = "dec.enc_out.b" + std::to_string(i);
                debug::dump_host_f32(name.c_str(), plain.data() + static_cast<size_t>(i) * T * d,
                                     static_cast<int64_t>(E[i]) * d, shape, 2, "decoder.enc_out");
            }
        }
    }
    // The stride is the padded T * d, while the callback decodes only E[i] frames, so padding
    // never reaches the decoder.
    return run_encoded_batch(s, n, s.enc_out.data(), static_cast<int64_t>(T) * d, enc_us, mel_us,
                             [&](int32_t i, const float* enc) {
                                 return decode_encoder_output(s, m, params, enc, E[i], d, i, dump_name);
                             });
}

// One run per utterance; long ones go through long form when the model can.
taleverk_status run_each(ParakeetSession& s, const ParakeetModel& m, const float* const* samples, const int32_t* counts,
                         int32_t n, const taleverk_run_params* params, bool allow_longform) {
    const LongformConfig c = make_longform_config(m.hparams);
    for (int32_t i = 0; i < n; ++i) {
        if (abort_requested(s)) return TALEVERK_STATUS_ABORTED;
        if (samples[i] == nullptr || counts[i] <= 0) {
            // A bad item gets its own failed result and the loop goes on, so results keep the
            // order of the inputs.
            BatchItemResult empty;
            empty.status = TALEVERK_STATUS_INVALID_ARGUMENT;
            s.batch_results.push_back(std::move(empty));
            continue;
        }
        s.clear_result_fields();
        const bool long_form = allow_longform && m.hparams.has_vad_head && !fits_one_segment(counts[i], c);
        const taleverk_status st = long_form ? run_longform(s, m, samples[i], counts[i], params)
                                             : run_single(s, m, samples[i], counts[i], params, nullptr);
        // A failed item is recorded with its status and does not end the batch; run_each itself
        // still returns OK.
        s.batch_results.push_back(snapshot_result(s, st));
    }
    return TALEVERK_STATUS_OK;
}

}  // namespace

taleverk_status run_batch(taleverk_session* session, const float* const* samples, const int32_t* counts, int32_t n,
                          const taleverk_run_params* params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n <= 0) return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto* m = static_cast<const ParakeetModel*>(session->model);
    if (m == nullptr || m->backend == nullptr || !m->frontend) return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<ParakeetSession*>(session);
    debug::init_dump_dir();
    if (params != nullptr && params->diarize == TALEVERK_CONTROL_ON && m->has_diarizer)
        log(TALEVERK_LOG_WARN,
            "parakeet: diarize=ON is not yet supported in taleverk_run_batch; utterances are decoded single-speaker "
            "(use taleverk_run for multitalker)");
    if (m->hparams.has_vad_head) {
        const LongformConfig c = make_longform_config(m->hparams);
        // One long utterance sends the whole batch item by item; null or empty ones are skipped
        // here and get their error in run_each.
        for (int32_t i = 0; i < n; ++i)
            if (samples[i] != nullptr && counts[i] > 0 && !fits_one_segment(counts[i], c))
                return run_each(s, *m, samples, counts, n, params, true);
    }
    const int64_t start = now_us();
    std::vector<Features> feats(static_cast<size_t>(n));
    // Each worker writes only to its own feats[i], so no lock is needed there, and the front end
    // gets one thread per call as the loop is already parallel. A null, empty or frameless item
    // makes the result false.
    const bool all = parallel_for(n, s.n_threads, [&](int64_t i) {
        if (samples[i] == nullptr || counts[i] <= 0) return false;
        Features& f = feats[static_cast<size_t>(i)];
        return m->frontend->compute(samples[i], static_cast<uint64_t>(counts[i]), f.mel, f.mels, f.frames, 1) == 0 &&
               f.frames > 0;
    });
    // The features are dropped, and run_single starts again from the samples. Long form is off,
    // because with a VAD head a batch with a long item has already left above.
    if (!all) return run_each(s, *m, samples, counts, n, params, false);
    int32_t F = 0, M = 0;
    for (const Features& f : feats) {
        // Frame counts of 300, 450 and 120 give F = 450, and the differing lengths turn masking
        // on.
        F = std::max(F, f.frames);
        M = std::max(M, f.mels);
    }
    return run_batch_encode(s, *m, feats, std::vector<int32_t>(counts, counts + n), M, F, now_us() - start, params);
}

}  // namespace tvk::parakeet
