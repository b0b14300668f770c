// Granite Speech acoustic half: stacked mel pairs, the conformer encoder
// graph (block attention, mid-stack CTC bypass, concatenated hidden
// states), the Q-Former projector graph and the encode step of a run.
#include <ggml-backend.h>

#include <cmath>

#include "blocks/common.h"
#include "debug.h"
#include "granite.h"
#include "log.h"
#include "graph_threads.h"
#include "vector_gelu.h"

namespace tvk::granite {
namespace {

// Turns audio into embeddings for the language model in three stages: paired mel frames, an
// encoder graph, and a projector graph that condenses its output into a fixed number of queries
// per window. The builders only describe the graphs and create input tensors; encode allocates
// them, fills the inputs, computes and reads back. Both graphs use the same session context and
// scheduler one after the other, so the encoder output has to pass through host memory between
// them. Optional padding inputs are null when the length divides evenly.
constexpr size_t kMiB = size_t{1} << 20;

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// Per window and head, soft-max(Q K^T / sqrt(hd)) V without a mask:
// q [ph, nq, nw], k and v [ph, nk, nw] -> [ph, nq, nw].
ggml_tensor* window_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t heads) {
    // The head size is ph / heads, so ph must be divisible by heads; 1024 with 16 heads gives 64.
    // The window count stays in the last dimension throughout, which keeps windows from attending
    // to each other.
    const int64_t ph = q->ne[0], nq = q->ne[1], nk = k->ne[1], nw = q->ne[2], hd = ph / heads;
    // The copy makes the tensor contiguous, which ggml requires before a reshape.
    auto split = [&](ggml_tensor* t, int64_t n) { return ggml_reshape_4d(ctx, ggml_cont(ctx, t), hd, heads, n, nw); };
    ggml_tensor* qh = ggml_cont(ctx, ggml_permute(ctx, split(q, nq), 0, 2, 1, 3));  // [hd, nq, heads, nw]
    ggml_tensor* kh = ggml_cont(ctx, ggml_permute(ctx, split(k, nk), 0, 2, 1, 3));  // [hd, nk, heads, nw]
    // Values are laid out with nk first because ggml_mul_mat contracts over dimension 0, which is
    // where the attention weights [nk, nq, heads, nw] hold the keys.
    ggml_tensor* vh = ggml_cont(ctx, ggml_permute(ctx, split(v, nk), 1, 2, 0, 3));  // [nk, hd, heads, nw]
    ggml_tensor* p = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, kh, qh), nullptr, 1.0f / std::sqrt(float(hd)), 0.0f);
    ggml_tensor* a = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vh, p), 0, 2, 1, 3));  // [hd, heads, nq, nw]
    return ggml_reshape_3d(ctx, a, ph, nq, nw);
}

void dump_floats(const char* name, const std::vector<float>& v, int64_t rows, int64_t cols, const char* stage) {
    if (!debug::dump_enabled()) return;
    const int64_t shape[2] = {rows, cols};
    debug::dump_host_f32(name, v.data(), rows * cols, shape, 2, stage);
}

// Freshly allocated graph memory holds arbitrary values, so padding has to be cleared explicitly.
// Null means the length needed no padding.
void set_zeros(ggml_tensor* t) {
    if (t == nullptr) return;
    const std::vector<float> zeros(size_t(ggml_nelements(t)), 0.0f);
    ggml_backend_tensor_set(t, zeros.data(), 0, ggml_nbytes(t));
}

}  // namespace

// encode picks one of these texts according to the stage that failed, so their order must match
// the fields of EncodeMessages.
const EncodeMessages kRunEncode{
    "granite run: compute context allocation failed \xE2\x80\x94 out of memory.",
    "granite run: encoder graph allocation failed \xE2\x80\x94 out of memory.",
    "granite run: projector compute context allocation failed \xE2\x80\x94 out of memory.",
    "granite run: projector graph allocation failed \xE2\x80\x94 out of memory.",
};
const EncodeMessages kBatchEncode{
    "granite encode_one: compute context allocation failed \xE2\x80\x94 out of memory.",
    "granite encode_one: encoder graph allocation failed \xE2\x80\x94 out of memory.",
    "granite encode_one: projector compute context allocation failed \xE2\x80\x94 out of memory.",
    "granite encode_one: projector graph allocation failed \xE2\x80\x94 out of memory.",
};

taleverk_status stack_mel_frames(const MelFrontend& fe, const float* samples, int32_t n, int32_t threads,
                                 std::vector<float>& out, int32_t& T) {
    // The outputs are written only on success; on any error the caller's vector and T stay as they
    // were.
    if (samples == nullptr || n < 1) return TALEVERK_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t mels = 0, frames = 0;
    if (fe.compute(samples, uint64_t(n), mel, mels, frames, threads) != 0 || mels < 1)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    // The mel buffer holds one row per band, and its real row length may exceed the reported frame
    // count.
    const int32_t stride = int32_t(mel.size() / size_t(mels));
    // Frames are joined in pairs, so an odd last one is dropped: 301 becomes 300 and gives T =
    // 150.
    frames -= frames % 2;
    if (frames < 2) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // Rows shorter than the frame count would make the copy below read into the next band or past
    // the end.
    if (stride < frames) {
        log(TALEVERK_LOG_ERROR, "granite: mel buffer stride (%d) < expected frames (%d)", stride, frames);
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    // Closes the gaps between rows, since stack_frames is given only the frame count and no
    // stride. Trimming an odd frame is enough to need this: with rows of 301 and 300 frames, band
    // 1 moves from offset 301 to 300.
    if (stride != frames) {
        std::vector<float> packed(size_t(mels) * frames);
        for (int32_t b = 0; b < mels; ++b)
            std::copy_n(mel.begin() + int64_t(b) * stride, frames, packed.begin() + int64_t(b) * frames);
        mel.swap(packed);
    }
    out = granite_conformer::stack_frames(mel, mels, frames, false);
    T = frames / 2;
    return TALEVERK_STATUS_OK;
}

EncoderGraph build_encoder(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int32_t T) {
    EncoderGraph g;
    if (ctx == nullptr || T < 1) return g;
    const int32_t C = hp.context_size, L = hp.enc_n_layers, D = hp.enc_hidden;
    // Rounds up to whole blocks. With T = 450 and C = 200 there are 3 blocks and the last holds 50
    // frames; with T = 400 there are 2 and the last is full.
    g.n_blocks = (T + C - 1) / C;
    g.last = T - C * (g.n_blocks - 1);
    g.mel_in = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_input_dim, T), "enc.mel_in");
    // Two positions within a block of C can differ by 2C - 1 distinct offsets, from -(C - 1) to C
    // - 1.
    g.pos_rows = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * C - 1), "enc.pos_rows");
    g.block_mask =
        input_tensor(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, C, C, 1, g.n_blocks), "enc.last_block_mask");
    // Fills the last block up to C columns, 150 of them for T = 450 and C = 200. An exact multiple
    // leaves this null.
    if (T % C != 0)
        g.zero_pad =
            input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, int64_t(g.n_blocks) * C - T), "enc.zero_pad");
    // Records a named intermediate once; encode later dumps everything in this list.
    auto tap = [&](const std::string& name, ggml_tensor* t) {
        for (const auto& [n, _] : g.taps)
            if (n == name) return;
        tap_tensor(t, name.c_str());
        g.taps.emplace_back(name, t);
    };
    ggml_tensor* x = linear(ctx, g.mel_in, w.input_w, w.input_b);
    tap("enc.input_linear.out", x);
    granite_conformer::BlockGeometry geo;
    geo.n_heads = hp.enc_n_heads, geo.head_dim = hp.enc_head_dim, geo.context = C;
    geo.n_blocks = g.n_blocks, geo.T = T;
    geo.zero_pad = g.zero_pad, geo.pad_mask = g.block_mask, geo.pos_rows = g.pos_rows;
    std::vector<ggml_tensor*> kept;
    for (int32_t b = 0; b < L; ++b) {
        // A copy, so the reshaped tensors below replace only the local pointers and the model's
        // weights keep their stored shape.
        granite_conformer::BlockWeights bw = w.blocks[size_t(b)];
        // The pointwise convolutions are stored [1, in, out].
        bw.pw1_w = ggml_reshape_2d(ctx, bw.pw1_w, bw.pw1_w->ne[1], bw.pw1_w->ne[2]);
        bw.pw2_w = ggml_reshape_2d(ctx, bw.pw2_w, bw.pw2_w->ne[1], bw.pw2_w->ne[2]);
        x = granite_conformer::build_block(ctx, x, bw, geo);
        if (x == nullptr) return EncoderGraph{};
        // The configured layer numbers start at 1, so 3 keeps the output of b = 2. The state is
        // taken before the bypass below, so a kept middle layer does not contain it.
        for (int32_t e : hp.cat_hidden_layers)
            if (e == b + 1) kept.push_back(x);
        // After the first half of the blocks, the softmax over the CTC outputs is projected back
        // and added to the hidden state. With 16 layers this happens once, after b = 7, and the
        // later blocks see the sum.
        if (b + 1 == L / 2) {
            ggml_tensor* p = ggml_soft_max(ctx, linear(ctx, x, w.ctc_w, w.ctc_b));
            x = ggml_add(ctx, x, linear(ctx, p, w.bypass_w, w.bypass_b));
        }
        if (b == 0 || b == L / 2 || b == L - 1) tap("enc.block." + std::to_string(b) + ".out", x);
    }
    ggml_tensor* out = nullptr;
    // Joins along the feature dimension, kept layers first in block order and the final state
    // last. One kept layer of width 1024 gives 2048 features per frame, and this width must equal
    // prj_encoder_hidden.
    for (ggml_tensor* k : kept) out = out == nullptr ? k : ggml_concat(ctx, out, k, 0);
    out = out == nullptr ? x : ggml_concat(ctx, out, x, 0);
    g.out = name_tensor(out, "enc.out");
    ggml_set_output(g.out);
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    // The graph is still null in the returned value, which is how encode detects the failure.
    if (g.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, "granite encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    for (const auto& [_, t] : g.taps) ggml_build_forward_expand(g.graph, t);
    return g;
}

ProjectorGraph build_projector(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int32_t T) {
    ProjectorGraph g;
    const int32_t ph = hp.prj_hidden, nh = hp.prj_n_heads;
    // The heads split the hidden width evenly; a remainder would break the reshapes in
    // window_attention.
    if (nh < 1 || ph % nh != 0) {
        log(TALEVERK_LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", ph, nh);
        return g;
    }
    const int32_t win = hp.window_size, q = hp.queries(), pe = hp.prj_encoder_hidden;
    // The query count must be a multiple of three because ggml_repeat can only tile the three
    // learned queries a whole number of times.
    if (ctx == nullptr || T < 1 || win < 1 || q < 3 || q % 3 != 0) {
        log(TALEVERK_LOG_ERROR, "granite projector: no graph for %d frames in windows of %d with %d queries", T, win, q);
        return g;
    }
    const float eps = hp.prj_layer_norm_eps;
    // Rounds up to whole windows. With T = 452 and windows of 15 there are 31 windows and 13
    // padding frames; at 3 queries each that gives 93 audio positions.
    g.n_windows = (T + win - 1) / win;
    g.pad = g.n_windows * win - T;
    g.n_audio = g.n_windows * q;
    g.enc_in = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, pe, T), "proj.enc_in");
    ggml_tensor* frames = g.enc_in;
    if (g.pad > 0) {
        g.enc_pad = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, pe, g.pad), "proj.enc_pad");
        frames = ggml_concat(ctx, frames, g.enc_pad, 1);
    }
    // Each window becomes its own slice in dimension 2, so the cross-attention below sees only the
    // frames of its window.
    frames = ggml_reshape_3d(ctx, ggml_cont(ctx, frames), pe, win, g.n_windows);
    ggml_tensor* query = w.query->type == GGML_TYPE_F32 ? w.query : ggml_cast(ctx, w.query, GGML_TYPE_F32);
    // The norm is applied once to the learned queries, before the first block, and not again after
    // the last.
    query = layer_norm(ctx, ggml_reshape_2d(ctx, query, ph, 3), w.final_norm_w, w.final_norm_b, eps);
    // The three learned queries tiled q / 3 times in every window.
    ggml_tensor* h = ggml_repeat(ctx, ggml_reshape_3d(ctx, query, ph, 3, 1),
                                 ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ph, q, g.n_windows));
    // Each block runs self-attention among the queries, then cross-attention from the queries to
    // the window's frames, then a feed-forward step. Every step adds its input back and normalizes
    // the sum afterwards.
    for (const QFormerBlock& B : w.qformer) {
        ggml_tensor* a = window_attention(ctx, linear(ctx, h, B.sa_q_w, B.sa_q_b), linear(ctx, h, B.sa_k_w, B.sa_k_b),
                                          linear(ctx, h, B.sa_v_w, B.sa_v_b), nh);
        h = layer_norm(ctx, ggml_add(ctx, linear(ctx, a, B.sa_o_w, B.sa_o_b), h), B.sa_norm_w, B.sa_norm_b, eps);
        ggml_tensor* c = window_attention(ctx, linear(ctx, h, B.ca_q_w, B.ca_q_b),
                                          linear(ctx, frames, B.ca_k_w, B.ca_k_b),
                                          linear(ctx, frames, B.ca_v_w, B.ca_v_b), nh);
        h = layer_norm(ctx, ggml_add(ctx, linear(ctx, c, B.ca_o_w, B.ca_o_b), h), B.ca_norm_w, B.ca_norm_b, eps);
        ggml_tensor* f = linear(ctx, gelu_erf(ctx, linear(ctx, h, B.up_w, B.up_b)), B.down_w, B.down_b);
        h = layer_norm(ctx, ggml_add(ctx, f, h), B.ffn_norm_w, B.ffn_norm_b, eps);
    }
    // Puts the windows end to end in time order as one sequence of n_audio positions.
    h = ggml_reshape_2d(ctx, h, ph, g.n_audio);
    g.qformer_out = tap_tensor(h, "proj.qformer.out");
    g.out = tap_tensor(linear(ctx, h, w.linear_w, w.linear_b), "proj.out");
    // Marking it as an output keeps the allocator from reusing its memory before encode reads it
    // back.
    ggml_set_output(g.out);
    g.graph = ggml_new_graph_custom(ctx, 4096, false);
    if (g.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, "granite projector: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, g.qformer_out);
    return g;
}

taleverk_status encode(GraniteSession& s, const GraniteModel& m, const std::vector<float>& stacked, int32_t T,
                       const EncodeMessages& msg, std::vector<float>& audio, int32_t& n_audio, int64_t& encode_us,
                       std::vector<float>* encoder_out) {
    const GraniteHParams& hp = m.hparams;
    dump_floats("enc.mel.in", stacked, T, hp.enc_input_dim, "encoder");
    const ComputeMessages enc{msg.context_oom, "granite run: ggml_backend_sched_new failed", msg.encoder_alloc_oom};
    // Renews the context that holds the tensors of the previous graph, so nothing from an earlier
    // encode may be used after this.
    if (taleverk_status st = fresh_compute_context(s, 32 * kMiB, enc)) return st;
    EncoderGraph eg = build_encoder(s.compute_ctx.get(), m.weights, hp, T);
    if (eg.graph == nullptr || eg.out == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // The scheduler has to exist before the allocation below; the projector stage then uses the
    // same one.
    if (taleverk_status st = ensure_scheduler(s, m.selection, 32768, enc.sched_failed)) return st;
    if (taleverk_status st = allocate_on_scheduler(s, m.selection, eg.graph, enc)) return st;
    const int32_t C = hp.context_size;
    // The size comes from T and the input width, so stacked must hold at least that many floats.
    ggml_backend_tensor_set(eg.mel_in, stacked.data(), 0, size_t(T) * hp.enc_input_dim * sizeof(float));
    const std::vector<int32_t> rows = granite_conformer::position_rows(C, hp.enc_max_pos_emb);
    ggml_backend_tensor_set(eg.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
    const std::vector<float> mask = granite_conformer::block_pad_mask(C, T, {});
    ggml_backend_tensor_set(eg.block_mask, mask.data(), 0, mask.size() * sizeof(float));
    set_zeros(eg.zero_pad);
    int64_t t0 = ggml_time_us();
    if (const ggml_status st = compute_graph(s.sched.get(), eg.graph, s.n_threads); st != GGML_STATUS_SUCCESS) {
        log(TALEVERK_LOG_ERROR, "granite run: encoder graph compute failed (%d)", int(st));
        return TALEVERK_STATUS_BACKEND_ERROR;
    }
    // Added rather than assigned, so it covers both graphs and can run on across several calls.
    // Setup and uploads are not counted.
    encode_us += ggml_time_us() - t0;
    if (debug::dump_enabled())
        for (const auto& [name, t] : eg.taps) debug::dump_tensor(name.c_str(), t, "encoder");
    // The encoder's tensors do not outlast the next context and allocation, so the result is
    // copied to the host before the projector is built.
    std::vector<float> enc_out(size_t(ggml_nelements(eg.out)));
    ggml_backend_tensor_get(eg.out, enc_out.data(), 0, ggml_nbytes(eg.out));

    const ComputeMessages prj{msg.projector_context_oom, enc.sched_failed, msg.projector_alloc_oom};
    if (taleverk_status st = fresh_compute_context(s, 16 * kMiB, prj)) return st;
    ProjectorGraph pg = build_projector(s.compute_ctx.get(), m.weights, hp, T);
    if (pg.graph == nullptr || pg.out == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = allocate_on_scheduler(s, m.selection, pg.graph, prj)) return st;
    // The whole encoder output is written, so its feature width times T must match the input's pe
    // by T shape.
    ggml_backend_tensor_set(pg.enc_in, enc_out.data(), 0, enc_out.size() * sizeof(float));
    set_zeros(pg.enc_pad);
    t0 = ggml_time_us();
    if (const ggml_status st = compute_graph(s.sched.get(), pg.graph, s.n_threads); st != GGML_STATUS_SUCCESS) {
        log(TALEVERK_LOG_ERROR, "granite run: projector graph compute failed (%d)", int(st));
        return TALEVERK_STATUS_BACKEND_ERROR;
    }
    encode_us += ggml_time_us() - t0;
    if (debug::dump_enabled()) {
        debug::dump_tensor("proj.qformer.out", pg.qformer_out, "projector");
        debug::dump_tensor("proj.out", pg.out, "projector");
    }
    n_audio = pg.n_audio;
    // Moved only now because the upload above still read from it. Callers that do not need the
    // encoder output pass null.
    if (encoder_out != nullptr) *encoder_out = std::move(enc_out);
    // The host buffer ends up with one embedding per audio position, n_audio in total, stored one
    // after another.
    audio.resize(size_t(ggml_nelements(pg.out)));
    ggml_backend_tensor_get(pg.out, audio.data(), 0, ggml_nbytes(pg.out));
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::granite
