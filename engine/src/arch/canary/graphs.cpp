/*
 * Builds the ggml graphs of a run without computing them: the encoder, the projection of its
 * output into the cross-attention cache, a decoder pass over several tokens, and a one-token step,
 * the cache projection and the step also for batches. The encoder's output feeds a cross graph,
 * and the decoder graphs read the cache rows that graph writes, so they are computed in that
 * order. The decoder graphs share one layer stack and differ in two attention callbacks, which
 * write self keys and values into the KvCache and attend over views of it. A builder that fails
 * leaves `graph` unassigned, which is what callers have to test.
 */
#include "graphs.h"

#include <cstdio>

#include "blocks/common.h"
#include "blocks/encdec.h"
#include "debug.h"
#include "log.h"
#include "run_internal.h"

namespace tvk::canary {
namespace {

// The input flag makes ggml's graph allocator place the tensor up front, without overlap, so the
// caller can fill it after allocation and before the compute.
ggml_tensor* input(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    ggml_set_input(t);
    return t;
}

// what names the graph after the family ("encoder" in "cohere encoder: ...").
ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const CanaryModel& m, const char* what) {
    // `nodes` is a fixed capacity: ggml asserts when a graph outgrows it, so more operations per
    // layer may call for larger numbers at the callers. `false` leaves out gradients.
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, nodes, false);
    if (gf == nullptr) log(TALEVERK_LOG_ERROR, "%s %s: ggml_new_graph_custom failed", m.tag.c_str(), what);
    return gf;
}

// Any string other than exactly "relu", the empty default included, selects SiLU.
ggml_tensor* activation(ggml_context* ctx, const Hparams& h, ggml_tensor* x) {
    return h.activation == "relu" ? ggml_relu(ctx, x) : ggml_silu(ctx, x);
}

// Self attention of layer l given the normalised input (returns the
// attention before the output projection); cross attention likewise.
template <class Self, class Cross>
ggml_tensor* decoder_layers(ggml_context* ctx, const CanaryModel& m, ggml_tensor* x, bool taps, Self&& self,
                            Cross&& cross) {
    // The pre-norm order is fixed here: a sub-layer normalises x, and its result is added to the x
    // that was not normalised. The callbacks get the layer index so that they can find their
    // layer's rows in the cache.
    const Hparams& h = m.hparams;
    const int32_t n = static_cast<int32_t>(m.weights.dec.size());
    for (int32_t l = 0; l < n; ++l) {
        const DecoderLayer& b = m.weights.dec[static_cast<size_t>(l)];
        // Sub-layers are tapped in the first, middle and last layer below index 64: with n = 24
        // these are 0, 12 and 23, and with n = 1 all three tests meet in layer 0.
        const bool tap = taps && l < 64 && (l == 0 || l == n / 2 || l == n - 1);
        auto mark = [&](ggml_tensor* t, const char* what) {
            if (!tap) return t;
            char name[64];
            std::snprintf(name, sizeof name, "dec.layer.%d.%s.out", l, what);
            return tap_tensor(t, name);
        };
        ggml_tensor* a = mark(linear(ctx, self(layer_norm(ctx, x, b.norm1_w, b.norm1_b), b, l), b.so_w, b.so_b),
                              "self_attn");
        x = ggml_add(ctx, x, a);
        ggml_tensor* c = mark(linear(ctx, cross(layer_norm(ctx, x, b.norm2_w, b.norm2_b), b, l), b.co_w, b.co_b),
                              "cross_attn");
        x = ggml_add(ctx, x, c);
        ggml_tensor* f = layer_norm(ctx, x, b.norm3_w, b.norm3_b);
        f = mark(linear(ctx, activation(ctx, h, linear(ctx, f, b.up_w, b.up_b)), b.down_w, b.down_b), "ffn");
        x = ggml_add(ctx, x, f);
        // Block outputs are tapped for every layer, not just the three chosen above.
        if (taps) {
            char name[64];
            std::snprintf(name, sizeof name, "dec.block.%d.out", l);
            tap_tensor(x, name);
        }
    }
    return x;
}

// Position ids are row indices into pos_enc, so the caller must keep them below that table's row
// count. The sum of both embeddings is normalised once, before the first layer.
ggml_tensor* embed(ggml_context* ctx, const Weights& w, ggml_tensor* tokens, ggml_tensor* positions) {
    ggml_tensor* t = tap_tensor(ggml_get_rows(ctx, w.token_emb, tokens), "dec.token_emb");
    ggml_tensor* p = tap_tensor(ggml_get_rows(ctx, w.pos_enc, positions), "dec.pos_emb");
    return tap_tensor(layer_norm(ctx, ggml_add(ctx, t, p), w.emb_norm_w, w.emb_norm_b), "dec.embed_norm");
}

// Returns raw logits. The argmax paths use them directly, since a softmax would not change which
// entry is largest.
ggml_tensor* head(ggml_context* ctx, const Weights& w, ggml_tensor* x) {
    ggml_tensor* y = tap_tensor(layer_norm(ctx, x, w.norm_w, w.norm_b), "dec.out_before_head");
    return tap_tensor(linear(ctx, y, w.head_w, w.head_b), "dec.logits_raw");
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryModel& m, int32_t n_mel_frames, int32_t kv_type,
                                 bool flash) {
    EncoderGraph g;
    const Hparams& h = m.hparams;
    const Weights& w = m.weights;
    if (ctx == nullptr || n_mel_frames < 1) {
        family_log(m, TALEVERK_LOG_ERROR, "canary encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), n_mel_frames);
        return g;
    }
    if (h.subsampling_factor != 8 || h.num_mels != 128) {
        family_log(m, TALEVERK_LOG_ERROR,
                   "canary encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                   h.subsampling_factor, h.num_mels);
        return g;
    }
    const int32_t E = h.enc_d_model;
    // Frames are the fastest-varying dimension, so the input buffer holds one mel row after
    // another, each of n_mel_frames consecutive values.
    g.mel_in = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, h.num_mels, 1, 1), "mel.in");
    debug::mark_dump_output(g.mel_in);
    conformer::ConvOptions conv = conformer::device_conv_options(m.backend_name.c_str());
    // These two settings replace whatever the device's options held, and the same `conv` then goes
    // to the pre-encode and to every block.
    conv.pw_matmul = use_direct_pw_conv(m.backend_name.c_str());
    conv.dw_direct = env_override("TALEVERK_CONV_DIRECT_DW", "TALEVERK_CONV_NO_DIRECT_DW", true);
    ggml_tensor* x = conformer::build_pre_encode(ctx, w.pre, g.mel_in, conv, "enc.pre_encode", m.tag.c_str(), nullptr);
    if (x == nullptr) return EncoderGraph{};
    g.pre_out = tap_tensor(x, "enc.pre_encode.out");
    // The frame count is read from the built tensor, which keeps the position table and the final
    // reshape in step with the subsampling.
    const int64_t T = x->ne[1];
    const size_t n = w.enc.size();
    if (n > 0) {
        // Relative offsets between T frames run from -(T - 1) to T - 1, hence 2T - 1 rows: 125
        // frames need 249. Without blocks this input is never created, so pos_in must not be
        // filled then.
        g.pos_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, 2 * T - 1), "pos_emb.in");
        debug::mark_dump_output(g.pos_in);
        conformer::BlockOptions o;
        o.d_model = E;
        o.n_heads = h.enc_n_heads;
        o.conv_kernel = h.conv_kernel;
        o.kv_type = kv_type;
        o.flash_attn = flash;
        o.conv = conv;
        for (size_t i = 0; i < n; ++i) {
            x = conformer::build_block(ctx, x, g.pos_in, w.enc[i].w, o);
            // A fresh struct is returned, not g, so the handles already set do not reach the
            // caller.
            if (x == nullptr) return EncoderGraph{};
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            tap_tensor(x, name);
        }
    }
    // After the loop x is still the last block's tensor, so this name replaces its "enc.block"
    // name and dumps have to look it up as "enc.native".
    x = tap_tensor(x, "enc.native");
    // Without the projection the encoder width goes to the decoder unchanged. The cross graphs
    // take dec_d_model values per frame, so the two widths must then be equal.
    if (h.encoder_decoder_proj && w.proj_w != nullptr) x = linear(ctx, x, w.proj_w, w.proj_b);
    g.out = name_tensor(ggml_reshape_2d(ctx, x, x->ne[0], T), "enc.final");
    // The output flag keeps the allocator from reusing this memory for other nodes, so the result
    // can still be read after the compute.
    ggml_set_output(g.out);
    debug::mark_dump_output(g.out);
    g.graph = new_graph(ctx, 16384, m, "encoder");
    if (g.graph == nullptr) return EncoderGraph{};
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

// The result of this graph is its side effect: every decoder layer's cross keys and values land in
// kv, and later decoder passes read them without projecting the encoder output again. t_enc should
// equal kv.t_enc, which sets the rows per layer.
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const CanaryModel& m, const KvCache& kv, int32_t t_enc) {
    CrossKvGraph g;
    if (ctx == nullptr || t_enc < 1) {
        family_log(m, TALEVERK_LOG_ERROR, "canary cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx),
                   t_enc);
        return g;
    }
    const int32_t D = m.hparams.dec_d_model;
    g.encoder_out = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, t_enc), "dec.encoder_out");
    ggml_cgraph* gf = new_graph(ctx, 4096, m, "cross_kv");
    if (gf == nullptr) return CrossKvGraph{};
    for (size_t l = 0; l < m.weights.dec.size(); ++l) {
        const DecoderLayer& b = m.weights.dec[l];
        const auto layer = static_cast<int32_t>(l);
        // Nothing else here expands the graph; write_rows receives gf for that, which is why gf is
        // made before the loop.
        encdec::write_rows(ctx, gf, kv.cross_k, linear(ctx, g.encoder_out, b.ck_w, b.ck_b), kv.t_enc, layer, 0);
        encdec::write_rows(ctx, gf, kv.cross_v, linear(ctx, g.encoder_out, b.cv_w, b.cv_b), kv.t_enc, layer, 0);
    }
    g.graph = gf;
    return g;
}

// Appends n_tokens rows to the self cache from row n_past. The offset is the argument and becomes
// part of the graph; kv.n_past is neither read nor advanced here, so the caller keeps count.
// Depending on argmax, either g.argmax or g.logits is set.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CanaryModel& m, const KvCache& kv, int32_t n_tokens,
                                    int32_t n_past, bool argmax, bool flash) {
    DecoderGraph g;
    if (ctx == nullptr || n_tokens < 1 || kv.t_enc < 1 || n_past + n_tokens > kv.n_ctx) {
        family_log(m, TALEVERK_LOG_ERROR, "canary decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                   static_cast<void*>(ctx), n_tokens, kv.t_enc);
        return g;
    }
    const Hparams& h = m.hparams;
    const int32_t D = h.dec_d_model, H = h.dec_n_heads, n_kv = n_past + n_tokens;
    g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
    g.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
    ggml_tensor* mask = nullptr;
    // A single token may see every cached row, so it needs no mask and causal_mask stays unset.
    // Otherwise the caller fills one row per new token: with n_past = 10 and 4 tokens the mask is
    // 14 by 4, and its first row hides columns 11 to 13. The cast gives the F16 type used for
    // flash attention.
    if (n_tokens >= 2) {
        g.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n_tokens), "dec.causal_mask");
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    ggml_cgraph* gf = new_graph(ctx, 8192, m, "decoder_kv");
    if (gf == nullptr) return DecoderGraph{};
    ggml_tensor* x = embed(ctx, m.weights, g.token_ids, g.pos_ids);
    x = decoder_layers(
        ctx, m, x, n_past == 0,
        [&](ggml_tensor* y, const DecoderLayer& b, int32_t l) {
            ggml_tensor* q = linear(ctx, y, b.sq_w, b.sq_b);
            // The views below are taken from the cache tensors, not from the results of these
            // writes, so no graph edge orders them. The writes have to be entered in gf first, or
            // attention could read rows before they are filled.
            encdec::write_rows(ctx, gf, kv.self_k, linear(ctx, y, b.sk_w, b.sk_b), kv.n_ctx, l, n_past);
            encdec::write_rows(ctx, gf, kv.self_v, linear(ctx, y, b.sv_w, b.sv_b), kv.n_ctx, l, n_past);
            ggml_tensor* k = encdec::cache_view(ctx, kv.self_k, D, H, n_kv, kv.n_ctx, 1, l);
            ggml_tensor* v = encdec::cache_view(ctx, kv.self_v, D, H, n_kv, kv.n_ctx, 1, l);
            return encdec::attend(ctx, q, k, v, mask, D, H, flash);
        },
        [&](ggml_tensor* y, const DecoderLayer& b, int32_t l) {
            ggml_tensor* q = linear(ctx, y, b.cq_w, b.cq_b);
            // One sequence fills all t_enc rows, so there is no padding to hide and no mask is
            // passed.
            ggml_tensor* k = encdec::cache_view(ctx, kv.cross_k, D, H, kv.t_enc, kv.t_enc, 1, l);
            ggml_tensor* v = encdec::cache_view(ctx, kv.cross_v, D, H, kv.t_enc, kv.t_enc, 1, l);
            return encdec::attend(ctx, q, k, v, nullptr, D, H, flash);
        });
    ggml_tensor* logits = head(ctx, m.weights, x);
    if (argmax) {
        // Only the last token's row predicts the next token: with 4 tokens the view starts 3 rows
        // in. The reshape makes it a one-row matrix for ggml_argmax, which yields a single id.
        ggml_tensor* last = ggml_view_1d(ctx, logits, logits->ne[0], logits->nb[1] * (n_tokens - 1));
        g.argmax = name_tensor(ggml_argmax(ctx, ggml_reshape_2d(ctx, last, logits->ne[0], 1)), "dec.argmax");
        ggml_set_output(g.argmax);
        ggml_build_forward_expand(gf, g.argmax);
    } else {
        // Log-probabilities over the vocabulary for every token of the pass, not just the last.
        g.logits = name_tensor(ggml_log(ctx, ggml_soft_max(ctx, logits)), "dec.logits");
        ggml_set_output(g.logits);
        ggml_build_forward_expand(gf, g.logits);
    }
    g.graph = gf;
    return g;
}

// Position enters through the inputs alone, so the graph's shape stays the same from token to
// token and one graph can serve successive steps within max_n_kv. In build_decoder_graph_kv, by
// contrast, n_past is built in.
StepGraph build_step_graph(ggml_context* ctx, const CanaryModel& m, const KvCache& kv, int32_t max_n_kv, bool flash) {
    StepGraph g;
    if (ctx == nullptr || max_n_kv < 1 || kv.t_enc < 1) {
        family_log(m, TALEVERK_LOG_ERROR, "canary step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, kv.t_enc);
        return g;
    }
    // A wider window would make the cache views run past a layer's own rows.
    if (max_n_kv > kv.n_ctx) {
        family_log(m, TALEVERK_LOG_ERROR, "canary step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
        return g;
    }
    const int32_t D = m.hparams.dec_d_model, H = m.hparams.dec_n_heads;
    g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    g.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    g.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    // Attention spans the whole window, including rows not yet written, so the caller must mask
    // those at each step: at row 5 of a 16-row window, columns 0 to 5 stay visible and 6 to 15 get
    // -inf. The values are written as F16, as there is no cast here.
    g.self_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    ggml_cgraph* gf = new_graph(ctx, 8192, m, "step");
    if (gf == nullptr) return StepGraph{};
    ggml_tensor* x = embed(ctx, m.weights, g.token_ids, g.pos_ids);
    x = decoder_layers(
        ctx, m, x, false,
        [&](ggml_tensor* y, const DecoderLayer& b, int32_t l) {
            ggml_tensor* q = linear(ctx, y, b.sq_w, b.sq_b);
            // The target row comes from kv_idx at compute time and must lie inside the window, or
            // the token would not attend to itself.
            encdec::scatter_rows(ctx, gf, kv.self_k, linear(ctx, y, b.sk_w, b.sk_b), g.kv_idx, kv.n_ctx, 1, l);
            encdec::scatter_rows(ctx, gf, kv.self_v, linear(ctx, y, b.sv_w, b.sv_b), g.kv_idx, kv.n_ctx, 1, l);
            ggml_tensor* k = encdec::cache_view(ctx, kv.self_k, D, H, max_n_kv, kv.n_ctx, 1, l);
            ggml_tensor* v = encdec::cache_view(ctx, kv.self_v, D, H, max_n_kv, kv.n_ctx, 1, l);
            return encdec::attend(ctx, q, k, v, g.self_mask, D, H, flash);
        },
        [&](ggml_tensor* y, const DecoderLayer& b, int32_t l) {
            ggml_tensor* q = linear(ctx, y, b.cq_w, b.cq_b);
            ggml_tensor* k = encdec::cache_view(ctx, kv.cross_k, D, H, kv.t_enc, kv.t_enc, 1, l);
            ggml_tensor* v = encdec::cache_view(ctx, kv.cross_v, D, H, kv.t_enc, kv.t_enc, 1, l);
            return encdec::attend(ctx, q, k, v, nullptr, D, H, flash);
        });
    g.argmax = name_tensor(ggml_argmax(ctx, head(ctx, m.weights, x)), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const CanaryModel& m, const KvCache& kv,
                                          int32_t t_enc_max, int32_t n) {
    CrossKvGraph g;
    if (ctx == nullptr || n < 1 || t_enc_max < 1) return g;
    const int32_t D = m.hparams.dec_d_model;
    g.encoder_out = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, t_enc_max, n), "dec.encoder_out");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) return CrossKvGraph{};
    // A layer's rows hold all sequences back to back: 3 sequences of 100 frames make a region of
    // 300, with sequence 1 in rows 100 to 199. Padding frames are projected and stored as well;
    // the cross mask hides them during the steps. The cache must have been set up for the same
    // t_enc_max and n.
    const int64_t region = static_cast<int64_t>(t_enc_max) * n;
    for (size_t l = 0; l < m.weights.dec.size(); ++l) {
        const DecoderLayer& b = m.weights.dec[l];
        auto put = [&](ggml_tensor* cache, ggml_tensor* src) {
            encdec::write_rows(ctx, gf, cache, ggml_reshape_2d(ctx, src, D, region), region, static_cast<int32_t>(l),
                               0);
        };
        put(kv.cross_k, linear(ctx, g.encoder_out, b.ck_w, b.ck_b));
        put(kv.cross_v, linear(ctx, g.encoder_out, b.cv_w, b.cv_b));
    }
    g.graph = gf;
    return g;
}

// One token for each of n sequences per compute. Every sequence has its own position, cache row
// and mask, so they may differ in length.
StepGraph build_step_graph_batched(ggml_context* ctx, const CanaryModel& m, const KvCache& kv, int32_t window,
                                   int32_t t_enc_max, int32_t n, bool flash) {
    StepGraph g;
    if (ctx == nullptr || window < 1 || t_enc_max < 1 || n < 1) return g;
    if (!flash) {
        family_log(m, TALEVERK_LOG_ERROR, "canary step(batched): requires flash path");
        return g;
    }
    const int32_t D = m.hparams.dec_d_model, H = m.hparams.dec_n_heads;
    g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.token_ids");
    g.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.pos_ids");
    g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), "step.kv_idx");
    g.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, window, 1, 1, n), "step.self_mask");
    g.cross_mask = kv.cross_mask;
    // The mask belongs to the cache and is not created here. If it is absent or sized for another
    // batch, g goes back with its inputs set but no graph.
    if (g.cross_mask == nullptr || g.cross_mask->ne[0] != t_enc_max || g.cross_mask->ne[3] != n) return g;
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) return StepGraph{};
    // The projection gives [D, n], which would read as n tokens of one sequence. Moving n to the
    // outer dimension makes it one query per sequence, so sequences do not attend to each other.
    auto per_seq = [&](ggml_tensor* t) { return ggml_reshape_3d(ctx, t, D, 1, n); };
    ggml_tensor* x = embed(ctx, m.weights, g.token_ids, g.pos_ids);
    x = decoder_layers(
        ctx, m, x, false,
        [&](ggml_tensor* y, const DecoderLayer& b, int32_t l) {
            ggml_tensor* q = per_seq(linear(ctx, y, b.sq_w, b.sq_b));
            encdec::scatter_rows(ctx, gf, kv.self_k, linear(ctx, y, b.sk_w, b.sk_b), g.kv_idx, kv.n_ctx, n, l);
            encdec::scatter_rows(ctx, gf, kv.self_v, linear(ctx, y, b.sv_w, b.sv_b), g.kv_idx, kv.n_ctx, n, l);
            ggml_tensor* k = encdec::cache_view(ctx, kv.self_k, D, H, window, kv.n_ctx, n, l);
            ggml_tensor* v = encdec::cache_view(ctx, kv.self_v, D, H, window, kv.n_ctx, n, l);
            return encdec::attend(ctx, q, k, v, g.self_mask, D, H, true);
        },
        [&](ggml_tensor* y, const DecoderLayer& b, int32_t l) {
            ggml_tensor* q = per_seq(linear(ctx, y, b.cq_w, b.cq_b));
            // The row count is the padded length, so g.cross_mask has to exclude the frames beyond
            // each sequence's own.
            ggml_tensor* k = encdec::cache_view(ctx, kv.cross_k, D, H, t_enc_max, t_enc_max, n, l);
            ggml_tensor* v = encdec::cache_view(ctx, kv.cross_v, D, H, t_enc_max, t_enc_max, n, l);
            return encdec::attend(ctx, q, k, v, g.cross_mask, D, H, true);
        });
    // The logits have one row per sequence, so this yields n token ids in batch order.
    g.argmax = name_tensor(ggml_argmax(ctx, head(ctx, m.weights, x)), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    g.graph = gf;
    return g;
}

}  // namespace tvk::canary
