// The two graphs of a diariser chunk: the pre-encode stage over the chunk's
// features, then the conformer blocks, projection, post-LN transformer and
// sigmoid head over the whole window.
#include <cmath>

#include "arch/parakeet/encoder.h"
#include "arch/parakeet/run.h"
#include "blocks/common.h"
#include "blocks/conformer.h"
#include "debug.h"
#include "log.h"
#include "sortformer.h"
#include "graph_threads.h"

namespace tvk::sortformer {
namespace {

// Builds the diariser's ggml graphs, runs them on the scheduler and copies the results back to
// host memory. In a stream, run_pre_encode turns chunk_feats into chunk_emb, and run_inference
// turns window_in into window_preds; assembling window_in between the two is the caller's work.
// Both build in st.graph_ctx as they find it. run_offline_dump puts the same build_head on
// Parakeet's own encoder graph and hands its results only to the debug dumps. On each path the
// graph is complete before allocation, and inputs are written after it.
ggml_tensor* graph_input(ggml_context* ctx, int64_t ne0, int64_t ne1, const char* name) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Allocates the graph on the scheduler, fills the inputs, computes.
template <class Fill>
taleverk_status compute(GraphScheduler& sched, ggml_cgraph* graph, int32_t n_threads, const char* failed,
                        Fill fill) {
    // Input tensors have no memory until the scheduler has placed the graph, which is why fill
    // arrives as a callback: it has to run after this call and before the compute.
    if (taleverk_status st = sched.allocate(graph, "sortformer: ggml_backend_sched_new failed")) return st;
    fill();
    if (compute_graph(sched.get(), graph, n_threads) != GGML_STATUS_SUCCESS) {
        log(TALEVERK_LOG_ERROR, "%s", failed);
        return TALEVERK_STATUS_BACKEND_ERROR;
    }
    return TALEVERK_STATUS_OK;
}

}  // namespace

// Post-LN layer: x1 = norm1(x + attention(x)), then norm2(x1 + ff(x1)). D must be a multiple of H,
// which read_hparams has checked, or the reshapes to [d, H, T] would not match the element count.
ggml_tensor* build_transformer_layer(ggml_context* ctx, const TransformerLayerWeights& w, ggml_tensor* x, int32_t D,
                                     int32_t H, int32_t T) {
    const int64_t d = D / H;
    // s is d^(-1/4) and goes on both q and k, so their product carries the usual 1/sqrt(d). With d
    // = 16, s is 1/2 and the scores are scaled by 1/4.
    const float s = 1.0f / std::sqrt(std::sqrt(static_cast<float>(d)));
    const auto heads = [&](ggml_tensor* t) {  // [D, T] -> [d, T, H]
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, t, d, H, T), 0, 2, 1, 3));
    };
    ggml_tensor* q = ggml_scale(ctx, heads(linear(ctx, x, w.q_w, w.q_b)), s);
    ggml_tensor* k = ggml_scale(ctx, heads(linear(ctx, x, w.k_w, w.k_b)), s);
    ggml_tensor* v = linear(ctx, x, w.v_w, w.v_b);
    // The softmax runs over the first dimension, the keys, so each query's weights sum to 1. No
    // mask is added: every frame attends to the whole window.
    ggml_tensor* scores = ggml_soft_max(ctx, ggml_mul_mat(ctx, k, q));  // [T_k, T_q, H]
    // v as [T, d, H] so that the product runs over the keys.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, v, d, H, T), 1, 2, 0, 3));
    // ggml_mul_mat sums over the first dimension of both operands, so [T, d, H] times [T_k, T_q,
    // H] leaves [d, T_q, H].
    ggml_tensor* c = ggml_mul_mat(ctx, vt, scores);  // [d, T_q, H]
    // Back to [d, H, T], so that one frame's heads lie side by side. The permuted view has to be
    // made contiguous before it can be reshaped to [D, T].
    c = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, c, 0, 2, 1, 3)), D, T);
    ggml_tensor* o = linear(ctx, c, w.out_w, w.out_b);
    ggml_tensor* x1 = layer_norm(ctx, ggml_add(ctx, x, o), w.norm1_w, w.norm1_b);
    ggml_tensor* f = linear(ctx, ggml_relu(ctx, linear(ctx, x1, w.ff_in_w, w.ff_in_b)), w.ff_out_w, w.ff_out_b);
    return layer_norm(ctx, ggml_add(ctx, x1, f), w.norm2_w, w.norm2_b);
}

// Takes x as [enc_d_model, T] and answers probs as [max_speakers, T]. The sigmoid scores each
// speaker independently, so several can be active in one frame. The inner stages are returned too,
// for the offline dump.
HeadGraph build_head(ggml_context* ctx, const SortformerCore& core, ggml_tensor* x, int32_t T) {
    const HParams& h = core.hp;
    const HeadWeights& w = core.head;
    HeadGraph g;
    g.proj = linear(ctx, x, w.proj_w, w.proj_b);
    x = g.proj;
    for (const TransformerLayerWeights& l : w.layers) x = build_transformer_layer(ctx, l, x, h.tf_d_model, h.tf_n_heads, T);
    g.transformer = x;
    ggml_tensor* p = linear(ctx, ggml_relu(ctx, linear(ctx, ggml_relu(ctx, x), w.fc1_w, w.fc1_b)), w.single_w,
                            w.single_b);
    g.probs = ggml_sigmoid(ctx, p);
    return g;
}

// The mel tensor has time as its first dimension, so chunk_feats holds n consecutive values per
// mel bin. n_enc and chunk_emb change only after a successful compute.
taleverk_status run_pre_encode(StreamState& st, const SortformerCore& core, const char* device_name,
                               GraphScheduler& sched, int32_t n_threads, int32_t n, int32_t& n_enc) {
    ggml_context* ctx = st.graph_ctx.get();
    const int32_t E = core.hp.enc_d_model;
    ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n, core.hp.num_mels, 1, 1);
    if (mel == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    ggml_set_name(mel, "chunk.mel.in");
    ggml_set_input(mel);
    const conformer::ConvOptions conv = conformer::device_conv_options(device_name);
    ggml_tensor* x = conformer::build_pre_encode(ctx, parakeet::subsample_weights(core.weights), mel, conv,
                                                 "chunk.pre_encode", "sortformer", nullptr);
    if (x == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    ggml_set_output(x);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
    if (graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    ggml_build_forward_expand(graph, x);
    if (taleverk_status s = compute(sched, graph, n_threads, "sortformer streaming: pre_encode compute failed",
                                    [&] { parakeet::set_input(mel, st.chunk_feats); }))
        return s;
    // The subsampled frame count is read off the built tensor, so it agrees with the convolutions'
    // own rounding.
    n_enc = static_cast<int32_t>(x->ne[1]);
    st.chunk_emb.resize(static_cast<size_t>(n_enc) * E);
    ggml_backend_tensor_get(x, st.chunk_emb.data(), 0, st.chunk_emb.size() * sizeof(float));
    return TALEVERK_STATUS_OK;
}

taleverk_status run_inference(StreamState& st, const SortformerCore& core, const char* device_name,
                              GraphScheduler& sched, int32_t n_threads, int32_t T) {
    ggml_context* ctx = st.graph_ctx.get();
    const HParams& h = core.hp;
    const int32_t E = h.enc_d_model, S = h.max_speakers;
    // The blocks' relative positions; an encoder without blocks has none to fill.
    const bool blocks = !core.weights.blocks.empty();
    ggml_tensor* in = graph_input(ctx, E, T, "stream.concat.in");
    // T = 3 gives 5 rows, one for each offset from -2 to 2. Without blocks no node would read this
    // tensor, so it would stay outside the graph and get no memory to fill.
    ggml_tensor* pos = blocks ? graph_input(ctx, E, 2 * int64_t{T} - 1, "stream.pos_emb.in") : nullptr;
    if (in == nullptr || (blocks && pos == nullptr)) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // This graph is assembled by hand, so it applies the sqrt(d_model) input scaling itself; E =
    // 256 gives a factor of 16.
    ggml_tensor* x = ggml_scale(ctx, in, std::sqrt(static_cast<float>(E)));
    conformer::BlockOptions o;
    o.d_model = E;
    o.n_heads = h.enc_n_heads;
    o.conv_kernel = h.enc_conv_kernel;
    o.kv_type = 43;
    bool flash = true, unused = true;
    apply_flash_attn_env(flash, unused);
    o.flash_attn = flash;
    o.conv = conformer::device_conv_options(device_name);
    for (const parakeet::ParakeetBlockWeights& b : core.weights.blocks) {
        x = conformer::build_block(ctx, x, pos, parakeet::block_weights(b), o);
        if (x == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_tensor* p = build_head(ctx, core, x, T).probs;
    ggml_set_output(p);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
    if (graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    ggml_build_forward_expand(graph, p);
    if (blocks) fill_position_table(st.pos_table, st.inv_freq, E, 2 * T - 1, T - 1);
    if (taleverk_status s = compute(sched, graph, n_threads, "sortformer streaming: infer compute failed", [&] {
            parakeet::set_input(in, st.window_in);
            if (blocks) parakeet::set_input(pos, st.pos_table);
        }))
        return s;
    // One row of S values per frame: speaker s of frame t is at t * S + s.
    st.window_preds.resize(static_cast<size_t>(T) * S);
    ggml_backend_tensor_get(p, st.window_preds.data(), 0, st.window_preds.size() * sizeof(float));
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::sortformer

namespace tvk::sortformer {

taleverk_status run_offline_dump(ggml_context* ctx, const SortformerCore& core, const char* device_name,
                                 GraphScheduler& sched, int32_t n_threads, const std::vector<float>& mel,
                                 int32_t n_frames) {
    parakeet::EncoderGraph g =
        parakeet::build_encoder(ctx, core.weights, core.enc, n_frames, 43, device_name, nullptr, 1, {});
    if (g.mel_in == nullptr || g.encoder_out == nullptr || g.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    const int32_t T = static_cast<int32_t>(g.encoder_out->ne[1]);
    const HeadGraph head = build_head(ctx, core, ggml_reshape_2d(ctx, g.encoder_out, core.hp.enc_d_model, T), T);
    // The marks must precede allocation; otherwise the scheduler may reuse the memory of the inner
    // tensors before they are dumped.
    for (ggml_tensor* t : {head.proj, head.transformer, head.probs}) debug::mark_dump_output(t);
    // Appends the head's nodes to the graph that build_encoder began, so one compute covers both.
    ggml_build_forward_expand(g.graph, head.probs);
    if (taleverk_status st = sched.allocate(g.graph, "sortformer: ggml_backend_sched_new failed")) return st;
    parakeet::set_input(g.mel_in, mel);
    const int64_t shape[2] = {core.hp.num_mels, n_frames};
    debug::dump_host_f32("enc.mel.in", mel.data(), static_cast<int64_t>(mel.size()), shape, 2, "frontend");
    std::vector<float> table, freq;
    if (g.pos_emb_in != nullptr) {
        fill_position_table(table, freq, core.hp.enc_d_model, 2 * T - 1, T - 1);
        parakeet::set_input(g.pos_emb_in, table);
    }
    if (compute_graph(sched.get(), g.graph, n_threads) != GGML_STATUS_SUCCESS) {
        log(TALEVERK_LOG_ERROR, "sortformer offline forward: graph_compute failed");
        return TALEVERK_STATUS_BACKEND_ERROR;
    }
    debug::dump_tensor("enc.fastconformer.out", g.encoder_out, "encoder");
    debug::dump_tensor("enc.encoder_proj.out", head.proj, "encoder");
    debug::dump_tensor("enc.transformer.out", head.transformer, "encoder");
    debug::dump_tensor("diar.preds_offline", head.probs, "encoder");
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::sortformer
