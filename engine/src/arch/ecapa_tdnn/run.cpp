// One language-identification run: log-mel features, the first layer's
// neighbourhoods on the host, the network as one graph for the recording's
// length, one logit per label.
#include <ggml-backend.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdio>

#include "blocks/common.h"
#include "debug.h"
#include "ecapa_tdnn.h"
#include "graph_memory.h"
#include "log.h"
#include "graph_threads.h"

namespace tvk::ecapa_tdnn {
namespace {

// The cast is unchecked, so the session's model has to be this architecture's Model; run rejects a
// null model before calling this.
const Model& model_of(const Session& s) { return *static_cast<const Model*>(s.model); }

// ggml_set_name copies the text into the tensor, which is why build_graph may pass a name held in
// a short-lived stack buffer.
ggml_tensor* named(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    debug::mark_dump_output(t);
    return t;
}

// relu(W x + b) * scale + shift, per channel.
ggml_tensor* tdnn_unit(ggml_context* ctx, const Unit& u, ggml_tensor* x) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_relu(ctx, linear(ctx, x, u.w, u.b)), u.scale), u.shift);
}

// The mean over time of x [ch, T] as [ch, 1].
ggml_tensor* time_mean(ggml_context* ctx, ggml_tensor* x) {
    return ggml_reshape_2d(ctx, ggml_mean(ctx, ggml_cont(ctx, ggml_transpose(ctx, x))), x->ne[0], 1);
}

// The floor matters because a variance computed as a difference can round to just below zero,
// where the root would be NaN. With the clamp the result is never less than sqrt(eps).
ggml_tensor* clamped_sqrt(ggml_context* ctx, ggml_tensor* v, float eps) {
    return ggml_sqrt(ctx, ggml_clamp(ctx, v, eps, FLT_MAX));
}

// The pointers belong to the ggml context handed to build_graph and die with it, so a Graph must
// not outlive the session's graph_ctx. The stage strings in dumps are literals.
struct Graph {
    ggml_tensor* input = nullptr;
    std::array<ggml_tensor*, 3> idx{};
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
    std::vector<std::pair<ggml_tensor*, const char*>> dumps;  // tensor, stage
};

// Nothing is computed here: the calls only record operations, and T is baked into the tensor
// shapes, so each run builds its own graph. Tensors are laid out [channels, time], with channels
// as the fast dimension.
Graph build_graph(ggml_context* ctx, const Model& m, int32_t T) {
    const Hparams& h = m.hp;
    const Weights& w = m.w;
    // The branch views below cover every channel only if C is a multiple of kBranches.
    const int64_t C = h.C(), br = C / kBranches;
    Graph g;
    g.input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.im2col_rows(), T);
    ggml_set_name(g.input, "fe.mel.im2col");
    ggml_set_input(g.input);
    for (int i = 0; i < 3; ++i) {
        // The length has to equal that of the list reflect_indices returns for the same pad, since
        // run uploads the whole list into this tensor.
        g.idx[i] = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T + 2 * h.pad(i + 1));
        char name[32];
        std::snprintf(name, sizeof name, "reflect.idx.%d", i);
        ggml_set_name(g.idx[i], name);
        ggml_set_input(g.idx[i]);
    }
    const auto keep = [&](ggml_tensor* t, const char* name, const char* stage = "encoder") {
        g.dumps.emplace_back(named(t, name), stage);
        return t;
    };
    // Only the weight is swapped for its flattened form; bias, scale and shift stay those of
    // conv0. The input columns already hold whole neighbourhoods, so the first convolution becomes
    // one matrix product.
    Unit first = w.conv0;
    first.w = w.conv0_im2col;
    ggml_tensor* x = keep(tdnn_unit(ctx, first, g.input), "enc.blk.0.out");
    std::array<ggml_tensor*, 3> outs{};
    for (int n = 1; n <= 3; ++n) {
        const Block& b = w.blocks[static_cast<size_t>(n - 1)];
        const int32_t K = h.kernel_sizes[n], d = h.dilations[n];
        ggml_tensor* a = tdnn_unit(ctx, b.tdnn1, x);
        if (n == 1) keep(a, "enc.blk.1.tdnn1.out");
        // Branch 0 goes into the result unprocessed; the loop appends the others after it in
        // channel order.
        ggml_tensor* res = ggml_view_2d(ctx, a, br, T, a->nb[1], 0);
        ggml_tensor* prev = nullptr;
        for (int j = 1; j < kBranches; ++j) {
            const Unit& u = b.res2[static_cast<size_t>(j - 1)];
            // The view selects br channels at all time steps without copying. With br = 128,
            // branch 3 starts at channel 384.
            ggml_tensor* in = ggml_view_2d(ctx, a, br, T, a->nb[1], static_cast<size_t>(j * br) * a->nb[0]);
            // From the second processed branch on, the previous branch's output is added to the
            // input, so later branches see a wider stretch of time. This chain forces the branches
            // to be built in order.
            if (prev != nullptr) in = ggml_add(ctx, in, prev);
            // Picking time steps by index list does the reflect padding: an index that occurs
            // twice copies that step twice. ggml_cont first packs the strided view into dense
            // memory.
            ggml_tensor* padded = ggml_get_rows(ctx, ggml_cont(ctx, in), g.idx[n - 1]);  // [br, T + 2 pad]
            ggml_tensor* y = nullptr;
            // The dilated convolution is a sum of K matrix products, one per kernel tap, each on
            // the padded input moved by k * d steps. With K = 3 and d = 2 the shifts are 0, 2 and
            // 4, so the last view ends at T + 4, which is exactly the padded length for pad 2.
            for (int k = 0; k < K; ++k) {
                ggml_tensor* tap = ggml_view_2d(ctx, u.w, br, br, u.w->nb[1], static_cast<size_t>(k) * u.w->nb[2]);
                ggml_tensor* shifted =
                    ggml_view_2d(ctx, padded, br, T, padded->nb[1], static_cast<size_t>(k * d) * padded->nb[1]);
                ggml_tensor* p = mul_mat_f32acc(ctx, tap, shifted);
                y = y == nullptr ? p : ggml_add(ctx, y, p);
            }
            // This repeats the tail of tdnn_unit by hand because the product was summed from taps;
            // the bias is added once, after the last tap.
            y = ggml_add(ctx, ggml_mul(ctx, ggml_relu(ctx, ggml_add(ctx, y, u.b)), u.scale), u.shift);
            res = ggml_concat(ctx, res, y, 0);
            prev = y;
        }
        if (n == 1) keep(res, "enc.blk.1.res2.out");
        ggml_tensor* c = tdnn_unit(ctx, b.tdnn2, res);
        // The block's channel gate: the time mean passes through two linear layers to one factor
        // between 0 and 1 per channel, which then broadcasts over all time steps.
        ggml_tensor* s = time_mean(ctx, c);
        ggml_tensor* e = ggml_relu(ctx, linear(ctx, s, b.se_c1_w, b.se_c1_b));
        ggml_tensor* gate = ggml_sigmoid(ctx, linear(ctx, e, b.se_c2_w, b.se_c2_b));
        c = ggml_mul(ctx, c, gate);
        if (n == 1) keep(c, "enc.blk.1.se.out");
        char name[32];
        std::snprintf(name, sizeof name, "enc.blk.%d.out", n);
        // The block's input is added back as a residual, and the sum feeds both the next block and
        // the aggregation after the loop.
        x = keep(ggml_add(ctx, c, x), name);
        outs[static_cast<size_t>(n - 1)] = x;
    }
    // Multiplying the three block outputs by separate weight slices and adding gives the same
    // result as one matrix applied to their concatenation, without building that larger tensor.
    ggml_tensor* mm = mul_mat_f32acc(ctx, w.mfa_w[0], outs[0]);
    mm = ggml_add(ctx, mm, mul_mat_f32acc(ctx, w.mfa_w[1], outs[1]));
    mm = ggml_add(ctx, mm, mul_mat_f32acc(ctx, w.mfa_w[2], outs[2]));
    mm = ggml_add(ctx, ggml_mul(ctx, ggml_relu(ctx, ggml_add(ctx, mm, w.mfa_b)), w.mfa_scale), w.mfa_shift);
    keep(mm, "enc.mfa.out");

    ggml_tensor* mu = time_mean(ctx, mm);                      // [M, 1]
    // The pooling works on deviations from the plain mean, which keeps the squares small; the mean
    // is added back once the weights are applied.
    ggml_tensor* D = ggml_sub(ctx, mm, mu);                    // [M, T]
    ggml_tensor* sigma = clamped_sqrt(ctx, time_mean(ctx, ggml_sqr(ctx, D)), h.asp_eps);
    // Mean and deviation do not change over time, so their projections are computed once as a
    // single column and broadcast over T in the next sum.
    ggml_tensor* c = ggml_add(ctx, ggml_add(ctx, mul_mat_f32acc(ctx, w.asp_mean_w, mu), mul_mat_f32acc(ctx, w.asp_std_w, sigma)),
                              w.asp_b);  // [A, 1]
    ggml_tensor* hh = ggml_relu(ctx, ggml_add(ctx, mul_mat_f32acc(ctx, w.asp_x_w, mm), c));
    hh = ggml_tanh(ctx, ggml_add(ctx, ggml_mul(ctx, hh, w.asp_scale), w.asp_shift));
    ggml_tensor* logits = mul_mat_f32acc(ctx, w.asp_attn_w, hh);  // [M, T]
    if (debug::dump_enabled()) keep(ggml_add(ctx, logits, w.asp_attn_b), "enc.asp.attn_logits");
    // The bias is constant over time: the softmax over time does not see it.
    ggml_tensor* alpha = ggml_soft_max(ctx, ggml_cont(ctx, ggml_transpose(ctx, logits)));  // [T, M]
    // Time becomes the first dimension, as in alpha, because ggml_sum_rows adds along that
    // dimension.
    ggml_tensor* Dt = ggml_cont(ctx, ggml_transpose(ctx, D));
    ggml_tensor* r1 = ggml_sum_rows(ctx, ggml_mul(ctx, alpha, Dt));                 // [1, M]
    ggml_tensor* r2 = ggml_sum_rows(ctx, ggml_mul(ctx, alpha, ggml_sqr(ctx, Dt)));  // [1, M]
    const int64_t M = h.M();
    r1 = ggml_reshape_2d(ctx, r1, M, 1);
    r2 = ggml_reshape_2d(ctx, r2, M, 1);
    // Because alpha sums to one over time, mu + r1 is the weighted mean and r2 - r1² the weighted
    // variance. For values 10 and 12 with weights 0.25 and 0.75: mu = 11, deviations -1 and 1, r1
    // = 0.5, r2 = 1, giving mean 11.5 and variance 0.75.
    ggml_tensor* mean_w = ggml_add(ctx, mu, r1);
    ggml_tensor* std_w = clamped_sqrt(ctx, ggml_sub(ctx, r2, ggml_sqr(ctx, r1)), h.asp_eps);
    ggml_tensor* pooled = keep(ggml_concat(ctx, mean_w, std_w, 0), "enc.asp.out");
    ggml_tensor* emb = keep(linear(ctx, pooled, w.fc_w, w.fc_b), "enc.emb");
    const float slope = h.classifier_leaky_slope;
    ggml_tensor* z = ggml_leaky_relu(ctx, emb, slope, false);
    z = keep(ggml_leaky_relu(ctx, linear(ctx, z, w.cls1_w, w.cls1_b), slope, false), "cls.hidden", "classifier");
    g.logits = keep(linear(ctx, z, w.cls_out_w, w.cls_out_b), "cls.logits_raw", "classifier");
    ggml_set_output(g.logits);
    g.graph = ggml_new_graph_custom(ctx, 2048, false);
    if (g.graph != nullptr) {
        ggml_build_forward_expand(g.graph, g.logits);
        // The biased attention logits feed nothing else, so without this loop they would not be
        // computed for a dump. The other kept tensors are already ancestors of the logits and add
        // no nodes.
        for (const auto& [t, stage] : g.dumps) ggml_build_forward_expand(g.graph, t);
    }
    return g;
}

// run polls this before any work and again after the features; a request that arrives later does
// not stop it through this function.
bool aborted(Session& s) {
    if (s.abort_callback == nullptr || !s.abort_callback(s.abort_user_data)) return false;
    s.aborted = 1;
    return true;
}

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The edge frame itself is not repeated: T = 5 and pad = 2 give 2 1 0 1 2 3 4 3 2. It needs pad <
// T; with pad = T the list would start at T and end at -1, both outside the recording.
std::vector<int32_t> reflect_indices(int32_t T, int32_t pad) {
    std::vector<int32_t> v;
    v.reserve(static_cast<size_t>(T + 2 * pad));
    for (int32_t i = pad; i >= 1; --i) v.push_back(i);
    for (int32_t i = 0; i < T; ++i) v.push_back(i);
    for (int32_t i = T - 2; i >= T - 1 - pad; --i) v.push_back(i);
    return v;
}

// Row t of out holds the K frames around t end to end, each with F values. Out-of-range positions
// are mirrored once, which suffices while pad < T: with T = 5, position -2 reads frame 2 and
// position 6 reads 2 * 5 - 2 - 6 = 2.
void im2col_reflect(const std::vector<float>& frames, int32_t T, const Hparams& h, std::vector<float>& out) {
    const int32_t F = h.num_mels, K = h.kernel_sizes[0], d = h.dilations[0], pad = h.pad(0), R = h.im2col_rows();
    out.assign(static_cast<size_t>(T) * R, 0.0f);
    for (int32_t t = 0; t < T; ++t)
        for (int32_t k = 0; k < K; ++k) {
            int32_t s = t - pad + k * d;
            if (s < 0) s = -s;
            if (s >= T) s = 2 * T - 2 - s;
            std::copy_n(frames.begin() + static_cast<ptrdiff_t>(s) * F, F,
                        out.begin() + static_cast<ptrdiff_t>(t) * R + static_cast<ptrdiff_t>(k) * F);
        }
}

// The table lives inside the model, so the pointer is valid only as long as the model is.
const LabelTable* label_table(const taleverk_model* model) {
    return model != nullptr ? &static_cast<const Model*>(model)->labels : nullptr;
}

taleverk_langid_session* new_session(taleverk_model* model) { return new Session(model); }

// Fills logits with raw scores, not probabilities, and touches the vector only after the graph has
// computed, so a failed run leaves the caller's contents as they were.
taleverk_status run(taleverk_langid_session* session, const float* samples, int32_t n_samples,
                    std::vector<float>& logits) {
    if (session == nullptr || session->model == nullptr || samples == nullptr || n_samples < 1)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<Session*>(session);
    if (aborted(s)) return TALEVERK_STATUS_ABORTED;
    debug::init_dump_dir();
    const int32_t threads = s.n_threads;
    const Model& m = model_of(s);
    const Hparams& h = m.hp;
    int64_t t0 = now_us();
    int32_t n_mels = 0, T = 0;
    if (int st = m.frontend->compute(samples, static_cast<uint64_t>(n_samples), s.raw_features, n_mels, T, threads))
        return st;
    // The front end delivers one row per mel band, while the network wants one row per frame. With
    // 80 bands and T = 100, band 2 at frame 5 moves from index 205 to 402.
    s.features.resize(static_cast<size_t>(T) * n_mels);
    for (int32_t f = 0; f < n_mels; ++f)
        for (int32_t t = 0; t < T; ++t)
            s.features[static_cast<size_t>(t) * n_mels + f] = s.raw_features[static_cast<size_t>(f) * T + t];
    s.mel_us = now_us() - t0;
    if (aborted(s)) return TALEVERK_STATUS_ABORTED;
    if (debug::dump_enabled()) {
        const int64_t shape[2] = {T, n_mels};
        debug::dump_host_f32("fe.mel", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2, "frontend");
    }
    // Stage 0 is the padding of im2col_reflect, stages 1 to 3 that of the index lists. Mirroring
    // needs pad < T, so this check has to precede both.
    for (int stage = 0; stage < 4; ++stage)
        if (h.pad(stage) >= T) {
            log(TALEVERK_LOG_ERROR, "%s run: T=%d is too short for reflect padding %d", kArch, T, h.pad(stage));
            return TALEVERK_STATUS_AUDIO_TOO_SHORT;
        }
    im2col_reflect(s.features, T, h, s.first_input);
    for (int i = 0; i < 3; ++i) s.index_lists[static_cast<size_t>(i)] = reflect_indices(T, h.pad(i + 1));
    // Releasing the previous run's context first avoids holding two at once; the tensors of the
    // earlier graph become invalid here.
    s.graph_ctx.reset();
    s.graph_ctx.reset(graph_context(size_t{4} << 20));
    if (!s.graph_ctx) {
        log(TALEVERK_LOG_ERROR, "%s run: compute context allocation failed", kArch);
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    const Graph g = build_graph(s.graph_ctx.get(), m, T);
    if (g.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, "%s run: compute context allocation failed", kArch);
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    if (taleverk_status st = reserve_scheduler(s, m.selection.backends, 2048, "ecapa_tdnn run: scheduler allocation failed"))
        return st;
    ggml_backend_sched_reset(s.sched.get());
    if (!tvk::sched_alloc_graph(s.sched.get(), g.graph)) {
        log(TALEVERK_LOG_ERROR, "%s run: graph allocation failed", kArch);
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    // Input tensors have storage only once the scheduler has allocated the graph, so the uploads
    // cannot move further up.
    ggml_backend_tensor_set(g.input, s.first_input.data(), 0, s.first_input.size() * sizeof(float));
    for (int i = 0; i < 3; ++i)
        ggml_backend_tensor_set(g.idx[i], s.index_lists[i].data(), 0, s.index_lists[i].size() * sizeof(int32_t));
    t0 = now_us();
    const ggml_status cs = compute_graph(s.sched.get(), g.graph, threads);
    if (cs != GGML_STATUS_SUCCESS) {
        log(TALEVERK_LOG_ERROR, "%s run: graph compute failed (%d)", kArch, static_cast<int>(cs));
        return TALEVERK_STATUS_BACKEND_ERROR;
    }
    // Covers the graph computation alone; graph building, allocation and uploads fall outside the
    // measured span.
    s.encode_us = now_us() - t0;
    logits.resize(static_cast<size_t>(h.n_labels));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    if (debug::dump_enabled())
        for (const auto& [t, stage] : g.dumps) debug::dump_tensor(ggml_get_name(t), t, stage);
    return TALEVERK_STATUS_OK;
}

const LangidOps& langid_ops() {
    static const LangidOps ops{
        .labels = &label_table,
        .new_session = &new_session,
        .run = &run,
    };
    return ops;
}

}  // namespace tvk::ecapa_tdnn
