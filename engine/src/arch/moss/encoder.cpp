// The MOSS encoder over chunks of audio (two convolutions, learned
// positions, pre-norm blocks, final norm), the frames of real audio kept
// from each chunk, and the adaptor merging them to the decoder's width.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <cstdio>

#include "blocks/common.h"
#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "moss.h"
#include "graph_threads.h"

namespace tvk::moss {
namespace {

// Turns raw samples into audio embeddings of the decoder's width. encode cuts the input into
// zero-padded chunks of equal length, computes a mel and runs an encoder graph for each, and
// copies the frames that cover real audio to host memory; one adaptor graph then merges the joined
// frames. The graphs live one at a time in the session's compute context, so results must be read
// before the next graph is built. The small sizing functions are shared with the batch planner,
// which relies on them to predict prompt lengths.
constexpr size_t kMiB = size_t{1} << 20;

// Drops the old context before asking for the new one, so the two are never held together. Every
// tensor of the previous graph is invalid afterwards.
bool fresh_context(MossSession& s) {
    s.compute_ctx.reset();
    s.compute_ctx.reset(graph_context(16 * kMiB));
    return bool(s.compute_ctx);
}

}  // namespace

// Without a configured length a chunk is 30 seconds, for example 480000 samples at 16000 Hz.
int32_t chunk_samples(const MossHParams& h) { return h.n_samples >= 1 ? h.n_samples : 30 * h.fe.sample_rate; }

// The stem halves the mel frames and the adaptor joins audio_merge_size of the results, so a hop
// of 160 and a merge of 4 make one position span 1280 samples.
int32_t samples_per_position(const MossHParams& h) { return 2 * h.fe.hop_length * h.audio_merge_size; }

// Division rounded up, so a partly filled position still counts: with S = 1280, 1280 samples give
// 1 and 1281 give 2. Empty input or a non-positive S gives 0.
int32_t kept_positions(int64_t real, int32_t S) {
    return real > 0 && S > 0 ? int32_t((real - 1) / S + 1) : 0;
}

EncoderGraph build_encoder(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int32_t F, bool use_flash) {
    EncoderGraph r;
    // F must be even because the output length is taken as exactly F / 2.
    if (F <= 0 || F % 2 != 0) {
        log(TALEVERK_LOG_ERROR, "moss encoder: invalid n_mel_frames=%d", F);
        return r;
    }
    const int64_t T = F / 2, d = hp.enc_d_model;
    if (T > hp.max_source_positions) {
        log(TALEVERK_LOG_ERROR, "moss encoder: T_enc=%d exceeds max_source_positions=%d", int(T),
            hp.max_source_positions);
        return r;
    }
    r.mel_in = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, F, hp.num_mel_bins), "enc.mel.in");
    ggml_tensor* x = ggml_reshape_2d(ctx, audio_conv_stem(ctx, r.mel_in, w.conv0_w, w.conv0_b, w.conv1_w, w.conv1_b), d, T);
    // A shorter input uses the first T learned positions, so numbering restarts at 0 in each
    // chunk.
    ggml_tensor* pos = T == hp.max_source_positions ? w.pos_emb : ggml_view_2d(ctx, w.pos_emb, d, T, w.pos_emb->nb[1], 0);
    x = tap_tensor(ggml_add(ctx, x, pos), "enc.pos_add.out");
    r.taps.emplace_back(x, "enc.pos_add");
    const size_t L = w.enc.size();
    for (size_t i = 0; i < L; ++i) {
        x = audio_encoder_block(ctx, x, w.enc[i], hp.enc_n_heads, use_flash);
        if (i == 0 || i + 1 == L) {
            char name[48];
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            x = tap_tensor(x, name);
            r.taps.emplace_back(x, i == 0 ? "enc.block.0" : "enc.block.last");
        }
    }
    r.out = tap_tensor(layer_norm(ctx, x, w.final_norm_w, w.final_norm_b), "enc.ln_post.out");
    ggml_set_output(r.out);
    r.taps.emplace_back(r.out, "enc.ln_post");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "moss encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    ggml_build_forward_expand(gf, r.out);
    for (auto& [t, stage] : r.taps) ggml_build_forward_expand(gf, t);
    r.graph = gf;
    return r;
}

// Needs a whole number of groups: 12 frames with a merge of 4 become 3 rows, while 13 are refused.
AdaptorGraph build_adaptor(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int32_t t_trim) {
    AdaptorGraph r;
    const int32_t k = hp.audio_merge_size;
    if (t_trim < 1 || k < 1 || t_trim % k != 0) {
        log(TALEVERK_LOG_ERROR, "moss adaptor: invalid T_trim=%d (merge=%d)", t_trim, k);
        return r;
    }
    r.t_enc = t_trim / k;
    r.in = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, t_trim), "enc.merge.in");
    // Frames lie one after another in memory, so the reshape alone sets k neighbours side by side
    // in one row of k * enc_d_model values.
    r.merged = tap_tensor(ggml_cont(ctx, ggml_reshape_2d(ctx, r.in, int64_t(k) * hp.enc_d_model, r.t_enc)),
                          "enc.merge.out");
    ggml_tensor* y = linear(ctx, ggml_silu(ctx, linear(ctx, r.merged, w.fc1_w, w.fc1_b)), w.fc2_w, w.fc2_b);
    y = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, y, hp.rms_norm_eps), w.norm_out_w), w.norm_out_b);
    r.out = tap_tensor(y, "enc.adaptor.out");
    ggml_set_output(r.out);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 2048, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "moss adaptor: ggml_new_graph_custom failed");
        return AdaptorGraph{};
    }
    ggml_build_forward_expand(gf, r.out);
    ggml_build_forward_expand(gf, r.merged);
    r.graph = gf;
    return r;
}

// mel_us and enc_us are added to, not set, so the caller must initialise them; t_enc and out are
// written only on success. The session's mel buffer, context and scheduler serve as scratch space,
// so calls on one session must not overlap.
taleverk_status encode(MossSession& s, const MossModel& m, const float* samples, int32_t n, bool dump,
                       std::vector<float>& out, int32_t& t_enc, int64_t& mel_us, int64_t& enc_us) {
    const MossHParams& h = m.hparams;
    if (taleverk_status st = ensure_scheduler(s, m.selection, 16384, "moss encode: ggml_backend_sched_new failed"))
        return st;
    if (n < 1) return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "moss encode: bad T_trim_total=%d", 0);
    const int32_t L = chunk_samples(h), S = samples_per_position(h), d = h.enc_d_model;
    const bool dumping = dump && debug::dump_enabled();
    std::vector<float> frames_kept, chunk;
    // The offset is 64-bit so that adding L cannot overflow near the int32 limit. With n = 1000000
    // and L = 480000 the chunks hold 480000, 480000 and 40000 samples.
    for (int64_t k = 0, from = 0; from < n; ++k, from += L) {
        const int32_t r = int32_t(std::min<int64_t>(L, n - from));
        const int32_t keep = kept_positions(r, S);
        if (keep < 1) return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "moss encode: degenerate token_len for chunk (real_len=%d)", r);
        // Refilling with zeros pads a short last chunk and clears what the previous chunk left
        // behind.
        chunk.assign(size_t(L), 0.0f);
        std::copy_n(samples + from, r, chunk.begin());
        const int64_t t0 = ggml_time_us();
        int32_t n_mels = 0, F = 0;
        if (int rc = m.frontend->compute(chunk.data(), chunk.size(), s.mel, n_mels, F, s.n_threads))
            return fail(taleverk_status(rc), "moss encode: mel compute failed (%s)",
                        taleverk_status_string(taleverk_status(rc)));
        mel_us += ggml_time_us() - t0;
        if (k == 0 && dumping) {
            const int64_t shape[2] = {n_mels, F};
            debug::dump_host_f32("enc.mel.in", s.mel.data(), int64_t(s.mel.size()), shape, 2, "frontend.mel.norm");
        }
        if (!fresh_context(s)) return TALEVERK_STATUS_OUT_OF_MEMORY;
        EncoderGraph g = build_encoder(s.compute_ctx.get(), m.weights, h, F, s.enc_use_flash);
        if (g.graph == nullptr || g.out == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        // The order matters: the scheduler is reset, the graph allocated, and only then is the
        // input written, since the tensor has no memory before allocation.
        ggml_backend_sched_reset(s.sched.get());
        if (!tvk::sched_alloc_graph(s.sched.get(), g.graph)) return TALEVERK_STATUS_OUT_OF_MEMORY;
        ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, size_t(F) * h.num_mel_bins * sizeof(float));
        const int64_t t1 = ggml_time_us();
        if (compute_graph(s.sched.get(), g.graph, s.n_threads) != GGML_STATUS_SUCCESS)
            return fail(TALEVERK_STATUS_BACKEND_ERROR, "moss encode: encoder graph compute failed");
        enc_us += ggml_time_us() - t1;
        if (k == 0 && dumping) dump_taps(g.taps);
        // For 40000 real samples and S = 1280, keep is 32; a merge of 4 keeps 128 encoder frames
        // and drops those made from padding.
        const int32_t kept = keep * h.audio_merge_size, T_whisper = F / 2;
        // Without this check the insert below could read past the end of all.
        if (T_whisper < kept)
            return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "moss encode: keep_cols=%d > T_whisper=%d", kept, T_whisper);
        std::vector<float> all(size_t(ggml_nelements(g.out)));
        ggml_backend_tensor_get(g.out, all.data(), 0, all.size() * sizeof(float));
        // Each chunk adds a multiple of audio_merge_size frames, so no merged row mixes frames
        // from two chunks.
        frames_kept.insert(frames_kept.end(), all.begin(), all.begin() + int64_t(kept) * d);
    }
    const int32_t t_trim = int32_t(frames_kept.size() / size_t(d));
    if (t_trim <= 0 || t_trim % h.audio_merge_size != 0)
        return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "moss encode: bad T_trim_total=%d", t_trim);
    // The encoder graphs can go now, because the kept frames are already in host memory.
    if (!fresh_context(s)) return TALEVERK_STATUS_OUT_OF_MEMORY;
    AdaptorGraph a = build_adaptor(s.compute_ctx.get(), m.weights, h, t_trim);
    if (a.graph == nullptr || a.out == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched.get());
    if (!tvk::sched_alloc_graph(s.sched.get(), a.graph)) return TALEVERK_STATUS_OUT_OF_MEMORY;
    ggml_backend_tensor_set(a.in, frames_kept.data(), 0, frames_kept.size() * sizeof(float));
    const int64_t t2 = ggml_time_us();
    if (compute_graph(s.sched.get(), a.graph, s.n_threads) != GGML_STATUS_SUCCESS)
        return fail(TALEVERK_STATUS_BACKEND_ERROR, "moss encode: adaptor graph compute failed");
    enc_us += ggml_time_us() - t2;
    if (dumping) {
        debug::dump_tensor("enc.merge.out", a.merged, "enc.merge");
        debug::dump_tensor("enc.adaptor.out", a.out, "enc.adaptor");
    }
    t_enc = a.t_enc;
    out.resize(size_t(t_enc) * size_t(h.dec_hidden));
    ggml_backend_tensor_get(a.out, out.data(), 0, out.size() * sizeof(float));
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::moss
