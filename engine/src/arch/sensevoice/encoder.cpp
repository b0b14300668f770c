// The SenseVoice encoder graph: prefix rows, sinusoidal positions, the
// SAN-M stack and the CTC head.
#include <cmath>

#include "blocks/common.h"
#include "debug.h"
#include "log.h"
#include "sensevoice.h"

namespace tvk::sensevoice {
namespace {

// Blocks of one list, tapping the first, the middle and the last output.
ggml_tensor* run_blocks(ggml_context* ctx, ggml_tensor* x, const std::vector<sanm::LayerWeights>& list,
                        const sanm::Options& o, const char* fmt) {
    // An empty list returns x unchanged, which is what happens for a model without time-pooling
    // blocks. The format must contain exactly one %d, for the block number.
    const int n = static_cast<int>(list.size());
    for (int i = 0; i < n; ++i) {
        x = sanm::build_block(ctx, x, list[static_cast<size_t>(i)], o);
        // With 20 blocks this taps 0, 10 and 19. With a single block all three tests match, and it
        // is still tapped once.
        if (i == 0 || i == n / 2 || i == n - 1) {
            char name[64];
            std::snprintf(name, sizeof name, fmt, i);
            tap_tensor(x, name);
        }
    }
    return x;
}

}  // namespace

// The first block stands apart because it takes rows of the input width and returns rows of
// d_model, while the blocks in both lists keep d_model. Each list is followed by its own norm.
// Null masks mean that no row is padding.
ggml_tensor* build_sanm_stack(ggml_context* ctx, ggml_tensor* x, const SenseVoiceWeights& w, const SanmStackParams& p,
                              ggml_tensor* attn_mask, ggml_tensor* conv_mask) {
    sanm::Options o;
    o.n_heads = p.n_heads;
    o.n_feat = p.d_model;
    o.fsmn_kernel = p.kernel_size;
    o.att_mask = attn_mask;
    o.fsmn_mask = conv_mask;
    // Flash attention is used just when there is no padding mask; a masked batch takes the other
    // attention path.
    o.flash_attn = attn_mask == nullptr;
    x = tap_tensor(sanm::build_first_block(ctx, x, w.first, o), "enc.encoders0.0.out");
    x = run_blocks(ctx, x, w.blocks, o, "enc.encoders.%d.out");
    x = tap_tensor(layer_norm_eps12(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out");
    x = run_blocks(ctx, x, w.tp_blocks, o, "enc.tp_encoders.%d.out");
    return tap_tensor(layer_norm_eps12(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out");
}

// Declares the graph and its inputs without computing anything. The caller allocates it and then
// fills the features, the indices, the positions and any masks. On bad arguments the returned
// struct carries no built graph, so the caller has to test g.graph.
SenseVoiceEncoderGraph build_sensevoice_encoder(ggml_context* ctx, const SenseVoiceWeights& w,
                                                const SenseVoiceHParams& hp, int32_t n_lfr_frames, int32_t n_batch,
                                                bool needs_masks) {
    SenseVoiceEncoderGraph g;
    if (ctx == nullptr || n_lfr_frames < 1 || n_batch < 1) {
        log(TALEVERK_LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
            static_cast<void*>(ctx), n_lfr_frames, n_batch);
        return g;
    }
    // Four prefix rows stand in front of the features, so 100 frames give L = 104. Positions and
    // masks are sized by L, and whoever fills them must count those four rows.
    const int64_t T = n_lfr_frames, B = n_batch, Di = hp.d_input, L = T + 4;
    g.features = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, Di, T, B);
    ggml_set_name(g.features, "frontend.in");
    ggml_set_input(g.features);
    tap_tensor(g.features, "frontend.fbank.lfr.cmvn.out");
    ggml_tensor* attn_mask = nullptr;
    ggml_tensor* conv_mask = nullptr;
    // A single item has nothing to be padded against, so it gets no masks even when they are asked
    // for.
    if (needs_masks && B > 1) {
        g.attn_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, L, 1, 1, B);
        ggml_set_name(g.attn_mask, "batch.attn_pad_mask");
        ggml_set_input(g.attn_mask);
        g.conv_mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, L, B);
        ggml_set_name(g.conv_mask, "batch.conv_pad_mask");
        ggml_set_input(g.conv_mask);
        // One key row per item, the same for every query.
        attn_mask = ggml_repeat(ctx, g.attn_mask, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, L, L, 1, B));
        conv_mask = g.conv_mask;
    }
    auto index = [&](int64_t n, const char* name) {
        ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
        ggml_set_name(t, name);
        ggml_set_input(t);
        return t;
    };
    g.lid_idx = index(1, "prefix.lid_idx");
    g.event_emo_idx = index(2, "prefix.event_emo_idx");
    g.textnorm_idx = index(1, "prefix.textnorm_idx");
    // One table without a batch dimension; ggml_add broadcasts it over all items.
    g.positions = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Di, L);
    ggml_set_name(g.positions, "pe.in");
    ggml_set_input(g.positions);

    ggml_tensor* lid = tap_tensor(ggml_get_rows(ctx, w.embed, g.lid_idx), "enc.prefix.lid_emb");
    ggml_tensor* ee = tap_tensor(ggml_get_rows(ctx, w.embed, g.event_emo_idx), "enc.prefix.event_emo_emb");
    ggml_tensor* tn = tap_tensor(ggml_get_rows(ctx, w.embed, g.textnorm_idx), "enc.prefix.textnorm_emb");
    ggml_tensor* prefix = ggml_concat(ctx, ggml_concat(ctx, lid, ee, 1), tn, 1);  // [Di, 4]
    // Concatenation needs equal batch sizes. Repeating one prefix means that all items of a batch
    // share the same language and text normalisation rows.
    if (B > 1) prefix = ggml_repeat(ctx, prefix, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, Di, 4, B));
    ggml_tensor* x = tap_tensor(ggml_concat(ctx, prefix, g.features, 1), "enc.input.with_prefix");
    // Scaling comes before the positions are added, so they go in unscaled. The factor uses
    // d_model although the rows are still Di wide: for 512 it is about 22.6.
    x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
    x = tap_tensor(ggml_add(ctx, x, g.positions), "enc.embed.out");

    x = build_sanm_stack(ctx, x, w, {hp.d_model, hp.n_heads, hp.kernel_size}, attn_mask, conv_mask);
    ggml_tensor* logits = tap_tensor(linear(ctx, x, w.ctc_w, w.ctc_b), "ctc.logits.raw");
    // The softmax runs over the vocabulary, the first dimension. A probability that underflows to
    // zero becomes minus infinity here.
    g.log_probs = tap_tensor(ggml_log(ctx, ggml_soft_max(ctx, logits)), "ctc.log_probs");
    // Marking the result as an output keeps the allocator from reusing its memory before the
    // caller has read it.
    ggml_set_output(g.log_probs);
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, "sensevoice encoder: ggml_new_graph_custom failed");
        // Returns a fresh struct instead of g, so the caller doesn't get input tensors without a
        // graph.
        return SenseVoiceEncoderGraph{};
    }
    ggml_build_forward_expand(g.graph, g.log_probs);
    return g;
}

}  // namespace tvk::sensevoice
