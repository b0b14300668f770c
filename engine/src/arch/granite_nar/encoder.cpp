// Granite NAR acoustic half: stacked mel pairs, the encoder graph (Granite
// conformer blocks, self-conditioning at the midpoint, the BPE head, layer
// captures), the pooled BPE hypothesis and the windowed query-transformer
// projector.
#include <cmath>

#include "blocks/common.h"
#include "granite_nar.h"
#include "log.h"
#include "vector_gelu.h"

namespace tvk::granite_nar {
namespace {

// Layer norm in two parts: ggml_norm only centres and scales along the first dimension, so the
// learned scale w and shift b are applied afterwards.
ggml_tensor* norm_eps(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// Weights may be stored in another type, while the additions that use this work on F32 data; a
// tensor already in F32 adds no node.
ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

}  // namespace

// Turns the front end's band-by-band mel buffer into frame-major rows and pairs neighbouring
// frames. T receives the number of pairs, which is the length the encoder sees.
taleverk_status stack_features(const MelFrontend& fe, const GraniteNarHParams& hp, const float* samples, int32_t n,
                               int32_t threads, std::vector<float>& out, int32_t& T) {
    if (samples == nullptr || n < 1) return TALEVERK_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t mels = 0, frames = 0;
    if (fe.compute(samples, uint64_t(n), mel, mels, frames, threads) != 0) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // A pair needs two frames, so an odd last one is dropped: 101 frames become 100 and T is 50. A
    // single frame becomes 0 and is refused below.
    frames -= frames % 2;
    if (frames <= 1 || mels != hp.num_mels) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // Each band may hold more values than the reported frames, so the stride comes from the buffer
    // size. A stride below the frame count would make the copy run into the next band.
    const int32_t d = int32_t(mel.size() / size_t(mels));
    if (d < frames) {
        log(TALEVERK_LOG_ERROR, "granite_nar: mel buffer stride (%d) < expected frames (%d)", d, frames);
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    T = frames / 2;
    out.assign(size_t(T) * 2 * mels, 0.0f);
    // Writing plain frames in order is enough to stack them. With 80 mels, frame 3 starts at 240,
    // which is the second half of row 1 (160 to 319).
    for (int32_t t = 0; t < 2 * T; ++t)
        for (int32_t m = 0; m < mels; ++m) out[size_t(t) * mels + m] = mel[size_t(m) * d + t];
    return TALEVERK_STATUS_OK;
}

// Covers one C x C block with a row per query. Keys from last_len on get minus infinity, which
// softmax turns into weight 0. With C 4 and last_len 3 the last column is masked; a full block
// stays all zero. Each query keeps at least one real key, so no softmax runs over nothing but
// minus infinity.
std::vector<float> last_block_mask(int32_t C, int32_t last_len) {
    std::vector<float> m(size_t(std::max(C, 0)) * std::max(C, 0), 0.0f);
    if (last_len > 0 && last_len < C)
        for (int32_t q = 0; q < C; ++q)
            for (int32_t k = last_len; k < C; ++k) m[size_t(q) * C + k] = -INFINITY;
    return m;
}

// Only describes the computation: the caller allocates the graph and fills the input tensors, with
// zero_pad among them when it is not null. Failure shows as a null graph in the returned value.
GraniteNarEncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                           int32_t T) {
    GraniteNarEncoderGraph g;
    if (ctx == nullptr || T < 1) return g;
    const int32_t C = hp.context_size, L = hp.enc_n_layers, D = hp.enc_hidden;
    // Rounds up to whole blocks. T 450 with C 200 gives 3 blocks, the last with 50 frames and 150
    // frames of padding; T 400 gives 2 full blocks and no zero_pad.
    g.n_blocks = (T + C - 1) / C;
    g.last_len = T - C * (g.n_blocks - 1);
    g.mel_in = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_input_dim, T), "enc.mel_in");
    // Two frames of a block are at most C - 1 apart in either direction, which makes 2 * C - 1
    // distances: 399 for C 200.
    g.pos_rows = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * C - 1), "enc.pos_rows");
    // [C, C, 1, n_blocks]: the shape the block attention adds to its scores.
    g.last_block_mask = input_tensor(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, C, C, 1, g.n_blocks), "enc.last_block_mask");
    if (T % C != 0)
        g.zero_pad = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, int64_t(g.n_blocks) * C - T), "enc.zero_pad");
    // The first tap under a name wins, so the names in a dump stay unique.
    auto tap = [&](const std::string& name, ggml_tensor* t) {
        for (const auto& [n, _] : g.taps)
            if (n == name) return;
        tap_tensor(t, name.c_str());
        g.taps.emplace_back(name, t);
    };

    ggml_tensor* x = linear(ctx, g.mel_in, w.input_w, w.input_b);
    tap("enc.input_linear.out", x);
    std::vector<int32_t> wanted;
    // Positive indices count blocks from 1 and negative ones from the end. With 16 layers, 4
    // becomes block 3 and -1 becomes block 15, while 0 and 1 both mean block 0. An index out of
    // range matches no block and is caught after the loop.
    for (int32_t i : hp.layer_indices) wanted.push_back(i > 0 ? i - 1 : i < 0 ? i + L : 0);
    std::vector<ggml_tensor*> captured(wanted.size(), nullptr);
    granite_conformer::BlockGeometry geo;
    geo.n_heads = hp.enc_n_heads, geo.head_dim = hp.enc_head_dim, geo.context = C;
    geo.n_blocks = g.n_blocks, geo.T = T;
    geo.zero_pad = g.zero_pad, geo.pad_mask = g.last_block_mask, geo.pos_rows = g.pos_rows;
    const int32_t mid = L / 2;
    for (int32_t i = 0; i < L; ++i) {
        // A copy, so the reshapes below leave the model's own tensor pointers alone.
        granite_conformer::BlockWeights bw = w.blocks[size_t(i)];
        // The pointwise convolutions are stored [1, in, out].
        bw.pw1_w = ggml_reshape_2d(ctx, bw.pw1_w, bw.pw1_w->ne[1], bw.pw1_w->ne[2]);
        bw.pw2_w = ggml_reshape_2d(ctx, bw.pw2_w, bw.pw2_w->ne[1], bw.pw2_w->ne[2]);
        x = granite_conformer::build_block(ctx, x, bw, geo, [&](const char* stage, ggml_tensor* t) {
            if (i == 0) tap(std::string("enc.block.0.") + stage, t);
        });
        if (x == nullptr) return GraniteNarEncoderGraph{};
        // True after the first half of the blocks: for 16 layers mid is 8 and i is 7. With a
        // single layer it never holds and the graph has no intermediate CTC output.
        if (i + 1 == mid) {
            g.ctc_logits = linear(ctx, x, w.ctc_w, w.ctc_b);
            tap("enc.ctc_logits", g.ctc_logits);
            // Marking a tensor as output keeps the allocator from reusing its memory later in the
            // graph, so it can be read after the run.
            ggml_set_output(g.ctc_logits);
            ggml_tensor* p = ggml_soft_max(ctx, g.ctc_logits);
            // Picks class 0 of each frame by viewing one value per row. The view has gaps between
            // its values, so it is copied by ggml_cont before the reshape.
            g.mid_blank_probs = ggml_reshape_1d(ctx, ggml_cont(ctx, ggml_view_2d(ctx, p, 1, T, p->nb[1], 0)), T);
            ggml_set_name(g.mid_blank_probs, "enc.mid_blank_probs");
            ggml_set_output(g.mid_blank_probs);
            // The class probabilities, projected back to the hidden width, are added to x, so the
            // later blocks build on the intermediate guess.
            x = ggml_add(ctx, x, linear(ctx, p, w.bypass_w, w.bypass_b));
        }
        // Comes after the self-conditioning step, so a capture of block mid - 1 includes the added
        // projection. Results are stored in the order of layer_indices, not by depth.
        for (size_t j = 0; j < wanted.size(); ++j)
            if (wanted[j] == i) captured[j] = x;
        if (i == mid - 1 || i == mid || i == L - 1) tap("enc.block." + std::to_string(i) + ".out", x);
    }
    if (w.bpe_w != nullptr) {
        g.bpe_logits = linear(ctx, x, w.bpe_w, w.bpe_b);
        ggml_set_name(g.bpe_logits, "enc.ctc_bpe_logits");
        ggml_set_output(g.bpe_logits);
    }
    ggml_tensor* cat = nullptr;
    for (size_t j = 0; j < captured.size(); ++j) {
        if (captured[j] == nullptr) {
            log(TALEVERK_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d", hp.layer_indices[j]);
            return GraniteNarEncoderGraph{};
        }
        // Joins along the feature dimension, giving hidden times the number of captures per frame.
        // The projector cuts its input into slices of the same kind, so the order matters.
        cat = cat == nullptr ? captured[j] : ggml_concat(ctx, cat, captured[j], 0);
    }
    if (cat == nullptr) return GraniteNarEncoderGraph{};
    g.cat_out = cat;
    ggml_set_name(g.cat_out, "enc.cat_out");
    ggml_set_output(g.cat_out);
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, "granite_nar encoder: ggml_new_graph_custom failed");
        return g;
    }
    // The logits and blank probabilities do not all lead into cat_out, so each is expanded by
    // itself. Nodes already in the graph are not added twice.
    for (ggml_tensor* t : {g.cat_out, g.ctc_logits, g.bpe_logits, g.mid_blank_probs})
        if (t != nullptr) ggml_build_forward_expand(g.graph, t);
    for (const auto& [_, t] : g.taps) ggml_build_forward_expand(g.graph, t);
    return g;
}

// Averages the logits over windows of W frames, weighted by importance, and then collapses the
// best classes as greedy CTC does. With T 10 and W 4 the windows cover frames 0-3, 4-7 and 8-9.
// importance may be longer than T but not shorter.
void decode_bpe_ctc(const std::vector<float>& importance, const float* logits, int32_t classes, int32_t T,
                    int32_t W, int32_t blank_id, std::vector<int32_t>& out) {
    out.clear();
    if (logits == nullptr || importance.empty() || classes < 1 || T < 1 || W < 1) return;
    if (importance.size() < size_t(T)) {
        log(TALEVERK_LOG_ERROR, "granite_nar BPE CTC: importance has %zu entries, need >= %d", importance.size(), T);
        return;
    }
    if (classes < 2) return;
    const int32_t n_windows = (T + W - 1) / W;
    std::vector<double> pooled(static_cast<size_t>(classes));
    int32_t prev = -1;
    for (int32_t i = 0; i < n_windows; ++i) {
        const int32_t t0 = i * W, t1 = std::min(T, (i + 1) * W);
        double total = 0;
        for (int32_t t = t0; t < t1; ++t) total += importance[size_t(t)];
        // A window with almost no weight counts as blank. This avoids dividing by about zero and
        // lets the next window repeat the last token.
        if (total <= 1e-9) {
            prev = blank_id;
            continue;
        }
        std::fill(pooled.begin(), pooled.end(), 0.0);
        for (int32_t t = t0; t < t1; ++t) {
            // Weights are scaled to sum to 1 within the window: 0.1 and 0.3 become 0.25 and 0.75.
            const double share = importance[size_t(t)] / total;
            const float* row = logits + size_t(t) * classes;
            for (int32_t c = 0; c < classes; ++c) pooled[size_t(c)] += share * row[c];
        }
        int32_t s = blank_id;
        double best = pooled[0];
        for (int32_t c = 1; c < classes; ++c)
            if (pooled[size_t(c)] > best) s = c, best = pooled[size_t(c)];
        // When the blank is class 0 the token ids are shifted by one, so class 5 is written as
        // token 4. With another blank the class is the token id.
        if (s != blank_id && s != prev) out.push_back(blank_id == 0 ? s - 1 : s);
        prev = s;
    }
}

// Cuts the encoder output into windows of bs frames and lets a few queries per window attend to
// that window alone, which shortens the sequence. The caller has to fill enc_in, and t_pad_zero
// when it exists.
GraniteNarProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteNarWeights& w,
                                               const GraniteNarHParams& hp, int32_t T) {
    GraniteNarProjectorGraph g;
    const int32_t Hp = hp.prj_hidden, nh = hp.prj_n_heads;
    // nh is tested first, so the remainder is never taken by zero. The heads must divide the width
    // evenly, or they could not be joined again below.
    if (nh < 1 || Hp % nh != 0) {
        log(TALEVERK_LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", Hp, nh);
        return g;
    }
    if (ctx == nullptr || T < 1) return g;
    const int32_t bs = hp.prj_block_size, ds = hp.prj_downsample_rate, Ep = hp.prj_encoder_dim;
    const int32_t nl = hp.prj_num_encoder_layers, hd = Hp / nh;
    // With T 20 and bs 15 there are 2 windows and 10 frames of padding.
    g.n_win = (T + bs - 1) / bs;
    g.Q = hp.queries();
    g.pad = g.n_win * bs - T;
    const float eps = hp.prj_layernorm_eps;
    g.enc_in = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, int64_t(Ep) * nl, T), "proj.enc_in");
    ggml_tensor* normed = nullptr;
    for (int32_t j = 0; j < nl; ++j) {
        // Slice j starts j * Ep floats into each frame and keeps the full row stride. Each
        // captured layer has its own norm, so they are normalised apart and joined again.
        ggml_tensor* slice = ggml_view_2d(ctx, g.enc_in, Ep, T, g.enc_in->nb[1], size_t(j) * Ep * sizeof(float));
        const auto& [lw, lb] = w.prj_layer_norms[size_t(j)];
        ggml_tensor* n = norm_eps(ctx, ggml_cont(ctx, slice), lw, lb, eps);
        normed = normed == nullptr ? n : ggml_concat(ctx, normed, n, 0);
    }
    ggml_tensor* y = gelu_erf(ctx, linear(ctx, normed, w.prj_layer_w, w.prj_layer_b));  // [Hp, T]
    if (g.pad > 0) {
        g.t_pad_zero = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Hp, g.pad), "proj.t_pad_zero");
        y = ggml_concat(ctx, y, g.t_pad_zero, 1);
    }
    y = ggml_reshape_3d(ctx, ggml_cont(ctx, y), Hp, bs, g.n_win);
    // Only keys and values carry the window positions; the initial queries are averaged from y
    // without them.
    ggml_tensor* kv = ggml_add(ctx, y, as_f32(ctx, w.prj_window_positions));
    // Initial queries: the mean of each run of ds frames.
    ggml_tensor* runs = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, y, Hp, ds, g.Q, g.n_win), 1, 0, 2, 3));
    // ggml_mean averages over the first dimension, which is why the permute brings the ds frames
    // there. The reshape works only if bs equals ds * Q, for example 15 = 5 * 3.
    ggml_tensor* B = ggml_reshape_3d(ctx, ggml_mean(ctx, runs), Hp, g.Q, g.n_win);
    B = ggml_add(ctx, B, as_f32(ctx, w.prj_query));
    const float scale = 1.0f / std::sqrt(float(hd));
    // Each block refines the queries in B while kv stays the same. Norms are applied to the input
    // of each step, and the residual adds the value from before the norm.
    for (const ProjectorBlock& P : w.prj_blocks) {
        ggml_tensor* h = norm_eps(ctx, B, P.norm_attn_w, P.norm_attn_b, eps);
        ggml_tensor* q = linear(ctx, h, P.q_w, P.q_b);
        ggml_tensor* k = linear(ctx, kv, P.k_w, P.k_b);
        ggml_tensor* v = linear(ctx, kv, P.v_w, P.v_b);
        q = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, hd, nh, g.Q, g.n_win), 0, 2, 1, 3));  // [hd, Q, nh, nw]
        k = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, k, hd, nh, bs, g.n_win), 0, 2, 1, 3));  // [hd, bs, nh, nw]
        // Unlike q and k, v is turned to have frames first, because ggml_mul_mat sums over the
        // first dimension and the weights in p run over the window's frames.
        v = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, v, hd, nh, bs, g.n_win), 1, 2, 0, 3));  // [bs, hd, nh, nw]
        // No mask is passed, so the padded frames of the last window also receive attention
        // weight.
        ggml_tensor* p = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, scale, 0.0f);        // [bs, Q, nh, nw]
        // Puts head size and head number side by side again, so that the reshape can join them to
        // Hp.
        ggml_tensor* a = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, v, p), 0, 2, 1, 3));       // [hd, nh, Q, nw]
        ggml_tensor* wq = ggml_add(ctx, B, linear(ctx, ggml_reshape_3d(ctx, a, Hp, g.Q, g.n_win), P.o_w, P.o_b));
        ggml_tensor* f = linear(ctx, norm_eps(ctx, wq, P.norm_ffn_w, P.norm_ffn_b, eps), P.fc1_w, P.fc1_b);
        B = ggml_add(ctx, wq, linear(ctx, ggml_silu(ctx, f), P.fc2_w, P.fc2_b));
    }
    g.qformer_out = tap_tensor(B, "proj.qformer.out");
    ggml_tensor* out = linear(ctx, norm_eps(ctx, B, w.prj_out_norm_w, w.prj_out_norm_b, eps), w.prj_out_w, w.prj_out_b);
    // Lines the windows up in time as one sequence of Q * n_win rows: 3 queries and 2 windows give
    // 6. Queries that cover padding are included.
    g.out = tap_tensor(ggml_reshape_2d(ctx, out, hp.prj_llm_dim, int64_t(g.Q) * g.n_win), "proj.out");
    ggml_set_output(g.out);
    g.graph = ggml_new_graph_custom(ctx, 4096, false);
    if (g.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, "granite_nar projector: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, g.qformer_out);
    return g;
}

}  // namespace tvk::granite_nar
