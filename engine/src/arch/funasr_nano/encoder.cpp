// The Fun-ASR-Nano encoder (the SAN-M stack over the stacked filterbank
// frames, no prefix rows) and the adaptor to the decoder's width, with the
// run steps that compute them for one utterance.
#include <ggml-backend.h>

#include <cmath>

#include "blocks/common.h"
#include "debug.h"
#include "funasr_nano.h"
#include "graph_memory.h"
#include "log.h"
#include "graph_threads.h"

namespace tvk::funasr_nano {
namespace {

// Turns one utterance's samples into rows of the decoder's width. The filterbank output goes
// through two graphs, encoder then adaptor, built one after the other in the session's compute
// context and run on the same scheduler, with the encoder rows passing through host memory in
// between. Inputs can be filled only once a graph is allocated, and outputs are read before the
// next graph takes over the memory. The audio position helpers then settle how many decoder
// positions the rows occupy and what each one holds.
constexpr size_t kMiB = size_t{1} << 20;

// Layer norm in two steps: ggml_norm only normalises each row, so the learned scale and bias are
// applied afterwards.
ggml_tensor* adaptor_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

ggml_tensor* affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    return ggml_add(ctx, mul_mat_f32acc(ctx, w, x), b);
}

}  // namespace

FunAsrNanoEncoderGraph build_funasr_nano_encoder(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                 const FunAsrNanoHParams& hp, int32_t T) {
    FunAsrNanoEncoderGraph g;
    // A refused call returns the struct with graph and out still null, which is what
    // encode_features tests for.
    if (ctx == nullptr || T < 1) {
        log(TALEVERK_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)", static_cast<void*>(ctx),
            T);
        return g;
    }
    g.features = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.d_input, T), "frontend.in");
    tap_tensor(g.features, "frontend.fbank.lfr.cmvn.out");
    g.positions = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.d_input, T), "pe.in");
    // Only the features are scaled, by the root of d_model (about 22.6 for 512); the positions are
    // added unscaled. Both have width d_input here, not d_model.
    ggml_tensor* x = ggml_scale(ctx, g.features, std::sqrt(float(hp.d_model)));
    x = tap_tensor(ggml_add(ctx, x, g.positions), "enc.embed.out");
    g.taps.emplace_back(x, "encoder.embed.pos_added");
    x = sensevoice::build_sanm_stack(ctx, x, w.enc, {hp.d_model, hp.n_heads, hp.kernel_size}, nullptr, nullptr);
    for (auto [name, stage] : {std::pair{"enc.encoders0.0.out", "encoder.encoders0.0"},
                               std::pair{"enc.after_norm.out", "encoder.after_norm"}})
        if (ggml_tensor* t = ggml_get_tensor(ctx, name)) g.taps.emplace_back(t, stage);
    g.taps.emplace_back(x, "encoder.tp_norm");
    // Marking the result as an output keeps the allocator from reusing its memory for later nodes,
    // so it can be read after the compute.
    ggml_set_output(x);
    g.out = x;
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, "funasr_nano encoder: ggml_new_graph_custom failed");
        return FunAsrNanoEncoderGraph{};
    }
    ggml_build_forward_expand(g.graph, x);
    return g;
}

FunAsrNanoAdaptorGraph build_funasr_nano_adaptor(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                 const FunAsrNanoHParams& hp, int32_t T) {
    FunAsrNanoAdaptorGraph g;
    if (ctx == nullptr || T < 1) {
        log(TALEVERK_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", T);
        return g;
    }
    g.enc_in = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.encoder_dim, T), "adaptor.enc_in");
    ggml_tensor* h = tap_tensor(affine(ctx, g.enc_in, w.linear1_w, w.linear1_b), "adaptor.linear1.out");
    g.taps.emplace_back(h, "adaptor.linear1");
    h = tap_tensor(affine(ctx, ggml_relu(ctx, h), w.linear2_w, w.linear2_b), "adaptor.linear2.out");
    g.taps.emplace_back(h, "adaptor.linear2");
    // The head split needs d_head * adaptor_n_heads to equal llm_dim, for example 128 * 8 = 1024;
    // otherwise the reshapes below would not match in element count.
    const int64_t dh = hp.d_head, nh = hp.adaptor_n_heads, L = hp.llm_dim;
    const float eps = hp.adaptor_eps;
    for (size_t i = 0; i < w.adaptor.size(); ++i) {
        const AdaptorBlock& b = w.adaptor[i];
        // Each block normalises before attention and again before the feed-forward part, and adds
        // each result to the h that was not normalised.
        ggml_tensor* a = adaptor_norm(ctx, h, b.norm_attn_w, b.norm_attn_b, eps);
        auto heads = [&](ggml_tensor* wt, ggml_tensor* bias) {
            return ggml_reshape_4d(ctx, affine(ctx, a, wt, bias), dh, nh, T, 1);
        };
        ggml_tensor* o = attend_heads(ctx, heads(b.q_w, b.q_b), heads(b.k_w, b.k_b), heads(b.v_w, b.v_b), nullptr,
                                      1.0f / std::sqrt(float(dh)), true);
        h = ggml_add(ctx, h, affine(ctx, ggml_reshape_2d(ctx, o, L, T), b.out_w, b.out_b));
        ggml_tensor* f = adaptor_norm(ctx, h, b.norm_ffn_w, b.norm_ffn_b, eps);
        f = affine(ctx, ggml_relu(ctx, affine(ctx, f, b.fc1_w, b.fc1_b)), b.fc2_w, b.fc2_b);
        h = ggml_add(ctx, h, f);
        if (i == 0) {
            h = tap_tensor(h, "adaptor.blocks.0.out");
            g.taps.emplace_back(h, "adaptor.blocks.0");
        }
    }
    // The copy gives the output a contiguous tensor of its own, so naming and marking it leave the
    // last block's tensor alone.
    h = name_tensor(ggml_cont(ctx, h), "adaptor.out");
    ggml_set_output(h);
    g.taps.emplace_back(h, "adaptor.out");
    g.out = h;
    g.graph = ggml_new_graph_custom(ctx, 2048, false);
    if (g.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, "funasr_nano adaptor: ggml_new_graph_custom failed");
        return FunAsrNanoAdaptorGraph{};
    }
    ggml_build_forward_expand(g.graph, h);
    // Nodes already in the graph are not added a second time, so expanding the taps after the
    // output is harmless.
    for (auto& [t, stage] : g.taps) ggml_build_forward_expand(g.graph, t);
    return g;
}

int32_t funasr_nano_audio_positions(const FunAsrNanoHParams& hp, int32_t t_lfr) {
    if (t_lfr < 1) return 0;
    // Division by 8 rounded up: 16 frames give 15 / 8 + 1 = 2 positions, 17 give 16 / 8 + 1 = 3.
    return hp.use_low_frame_rate ? (t_lfr - 1) / 8 + 1 : t_lfr;
}

std::vector<float> funasr_nano_audio_embeddings(const FunAsrNanoHParams& hp, const std::vector<float>& rows,
                                                int32_t t_lfr) {
    const int32_t n = funasr_nano_audio_positions(hp, t_lfr);
    const size_t L = size_t(hp.llm_dim);
    if (!hp.use_low_frame_rate) return std::vector<float>(rows.begin(), rows.begin() + ptrdiff_t(size_t(n) * L));
    std::vector<float> out(size_t(n) * L, 0.0f);
    for (int32_t i = 0; i < n; ++i) {
        // For 17 frames the last position, i = 2, covers row 16 alone and is divided by 1. As n is
        // rounded up, a group has at least one row and the divisor cannot be zero.
        const int32_t first = 8 * i, last = std::min(first + 8, t_lfr);
        std::vector<double> sum(L, 0.0);
        for (int32_t r = first; r < last; ++r)
            for (size_t c = 0; c < L; ++c) sum[c] += rows[size_t(r) * L + c];
        for (size_t c = 0; c < L; ++c) out[size_t(i) * L + c] = float(sum[c] / double(last - first));
    }
    return out;
}

taleverk_status encode_utterance(FunAsrNanoSession& s, const FunAsrNanoModel& m, const float* samples, int32_t n,
                                 int64_t& frontend_us, int64_t& encoder_us) {
    const int64_t fe_start = ggml_time_us();
    const int32_t T = compute_kaldi_fbank(*m.fbank, samples, uint64_t(n), s.features);
    frontend_us = ggml_time_us() - fe_start;
    // Kept in step with s.features, since encode_features takes its row count from here. When the
    // input is too short, frontend_us is set but encoder_us is not.
    s.t_lfr = T;
    if (T <= 0)
        return fail(TALEVERK_STATUS_INVALID_ARGUMENT, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n);
    return encode_features(s, m, encoder_us);
}

// Expects s.features to hold t_lfr rows of d_input values, with t_lfr at least 1. run_batch calls
// this directly because its front ends have already run. encoder_us is written only on success.
taleverk_status encode_features(FunAsrNanoSession& s, const FunAsrNanoModel& m, int64_t& encoder_us) {
    const FunAsrNanoHParams& hp = m.hparams;
    const int32_t T = s.t_lfr;
    if (debug::dump_enabled()) {
        const int64_t shape[2] = {T, hp.d_input};
        debug::dump_host_f32("frontend.fbank.lfr.cmvn.out", s.features.data(), int64_t(s.features.size()), shape, 2,
                             "frontend.lfr.cmvn");
    }
    // Releasing the old context first means that the old and the new one never take memory at the
    // same time.
    s.compute_ctx.reset();
    s.compute_ctx.reset(graph_context(32 * kMiB));
    if (!s.compute_ctx) return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "funasr_nano run: ggml_init for compute_ctx failed");
    FunAsrNanoEncoderGraph eg = build_funasr_nano_encoder(s.compute_ctx.get(), m.weights, hp, T);
    if (eg.graph == nullptr || eg.out == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = ensure_scheduler(s, m)) return st;
    // Drops the previous graph's allocation, which the scheduler must let go of before it takes
    // another graph.
    ggml_backend_sched_reset(s.sched.get());
    if (!tvk::sched_alloc_graph(s.sched.get(), eg.graph))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "funasr_nano run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    // The input tensors have no memory until the graph is allocated, so the features and positions
    // are copied in only now.
    ggml_backend_tensor_set(eg.features, s.features.data(), 0, s.features.size() * sizeof(float));
    sinusoidal_position_table(s.positions, hp.d_input, T);
    ggml_backend_tensor_set(eg.positions, s.positions.data(), 0, s.positions.size() * sizeof(float));
    const int64_t enc_start = ggml_time_us();
    int rc = int(compute_graph(s.sched.get(), eg.graph, s.n_threads));
    if (rc != 0) return fail(TALEVERK_STATUS_BACKEND_ERROR, "funasr_nano run: encoder graph compute failed (%d)", rc);
    dump_taps(eg.taps);
    s.enc_out.resize(size_t(T) * size_t(hp.d_model));
    // Must happen before the adaptor graph is allocated, as that may reuse the memory holding
    // eg.out.
    ggml_backend_tensor_get(eg.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));

    // Frees the encoder graph's tensors, so nothing in eg may be used from here on.
    s.compute_ctx.reset();
    s.compute_ctx.reset(graph_context(8 * kMiB));
    if (!s.compute_ctx) return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "funasr_nano run: ggml_init for compute_ctx failed");
    FunAsrNanoAdaptorGraph ag = build_funasr_nano_adaptor(s.compute_ctx.get(), m.weights, hp, T);
    if (ag.graph == nullptr || ag.out == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched.get());
    if (!tvk::sched_alloc_graph(s.sched.get(), ag.graph))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "funasr_nano run: adaptor graph allocation failed \xE2\x80\x94 out of memory.");
    // The load made encoder_dim equal d_model.
    ggml_backend_tensor_set(ag.enc_in, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    rc = int(compute_graph(s.sched.get(), ag.graph, s.n_threads));
    if (rc != 0) return fail(TALEVERK_STATUS_BACKEND_ERROR, "funasr_nano run: adaptor graph compute failed (%d)", rc);
    // Covers both computes and the adaptor's setup between them, but not the building of the
    // encoder graph or the upload of its inputs.
    encoder_us = ggml_time_us() - enc_start;
    dump_taps(ag.taps);
    // Still one row per stacked frame; the grouping by 8 is done later by
    // funasr_nano_audio_embeddings.
    s.adaptor_out.resize(size_t(T) * size_t(hp.llm_dim));
    ggml_backend_tensor_get(ag.out, s.adaptor_out.data(), 0, s.adaptor_out.size() * sizeof(float));
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::funasr_nano
