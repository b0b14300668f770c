// The Qwen3 decoder graphs: the prefill of the prompt with the encoder
// output spliced over the placeholders, and the one-token step.
#include <cstdio>

#include "blocks/common.h"
#include "log.h"
#include "qwen3_asr.h"

namespace tvk::qwen3_asr {

// Builds a graph that takes a whole prompt to the logits of its next token, with the audio
// embeddings set between the text before and after them. decoder_block_hparams picks out the
// values a shared transformer block needs, and build_prefill_graph chains those blocks over the
// caller's KV cache. Tensors and graph live in the caller's ggml context and last no longer than
// it. Inputs are only declared here, so they must be filled after allocation and before the graph
// is run.
causal_lm::BlockHparams decoder_block_hparams(const Hparams& hp) {
    causal_lm::BlockHparams b;
    b.n_head = hp.n_heads;
    b.n_head_kv = hp.n_kv_heads;
    b.head_dim = hp.head_dim;
    b.rope_n_ctx_orig = hp.max_position_embeddings;
    b.rms_eps = hp.rms_norm_eps;
    b.rope_freq_base = hp.rope_theta;
    return b;
}

// All arguments are checked before any tensor is created, and each failure returns a result whose
// graph was never set. last_only lets the final block drop every position but the last.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const causal_lm::KvCache& kv,
                                 int32_t T, int32_t t_enc, int32_t prefix_len, int32_t suffix_len, bool flash,
                                 bool last_only) {
    PrefillGraph r;
    if (ctx == nullptr || T <= 0 || t_enc <= 0) {
        log(TALEVERK_LOG_ERROR, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", T, t_enc);
        return r;
    }
    // The three parts must cover the prompt exactly, as in 9 + 38 + 5 = 52; otherwise the joined
    // sequence would not match the positions and the mask.
    if (prefix_len < 0 || suffix_len < 0 || prefix_len + t_enc + suffix_len != T) {
        log(TALEVERK_LOG_ERROR, "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)",
            prefix_len, t_enc, suffix_len, T);
        return r;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log(TALEVERK_LOG_ERROR, "qwen3_asr decoder: kv_cache not initialized");
        return r;
    }
    // Each prompt token needs its own place in the cache.
    if (kv.n_ctx < T) {
        log(TALEVERK_LOG_ERROR, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T, kv.n_ctx);
        return r;
    }
    const int64_t h = hp.hidden_size;
    r.input_ids = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    r.enc_out = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.output_dim, t_enc), "dec.enc_out");
    r.positions = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    // Half precision whether or not flash is set, so mask values have to be converted before
    // upload.
    r.mask = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");
    for (ggml_tensor* t : {r.input_ids, r.enc_out, r.positions, r.mask}) ggml_set_input(t);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "qwen3_asr decoder: ggml_new_graph_custom failed");
        return PrefillGraph{};
    }
    ggml_tensor* emb = tap_tensor(ggml_get_rows(ctx, w.token_embd, r.input_ids), "dec.token_emb");
    // Concatenation needs equal types, and enc_out is F32.
    if (emb->type != GGML_TYPE_F32) emb = ggml_cast(ctx, emb, GGML_TYPE_F32);
    r.taps.emplace_back(emb, "dec.token_emb");
    ggml_tensor* pre = ggml_view_2d(ctx, emb, h, prefix_len, emb->nb[1], 0);
    // The suffix starts at row T - suffix_len, 47 in a prompt of 52 with 5 at the end. The
    // embeddings of the placeholders in between are looked up but not used.
    ggml_tensor* suf = ggml_view_2d(ctx, emb, h, suffix_len, emb->nb[1], size_t(T - suffix_len) * emb->nb[1]);
    ggml_tensor* x = ggml_concat(ctx, ggml_concat(ctx, pre, r.enc_out, 1), suf, 1);
    x = tap_tensor(x, "dec.audio_injected");
    r.taps.emplace_back(x, "dec.audio_injected");
    const causal_lm::BlockHparams bh = decoder_block_hparams(hp);
    const int32_t layers = int32_t(w.dec.size());
    for (int32_t i = 0; i < layers; ++i) {
        uint64_t flags = flash ? causal_lm::kFlash : 0;
        // Only the last layer may be cut short, since each earlier one must hand all its positions
        // to the next.
        if (last_only && i == layers - 1) flags |= causal_lm::kLastOnly;
        x = causal_lm::build_block_prefill(ctx, gf, x, w.dec[size_t(i)].w, bh, kv, i, T, r.mask, r.positions, flags, 1);
        if (x == nullptr) return PrefillGraph{};
        if (i == 0 || i == layers - 1) {
            char name[48];
            std::snprintf(name, sizeof name, "dec.block.%d.out", i);
            x = tap_tensor(x, name);
            r.taps.emplace_back(x, i == 0 ? "dec.block.0" : "dec.block.last");
        }
    }
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
    x = tap_tensor(x, "dec.out_before_head");
    r.taps.emplace_back(x, "dec.out_before_head");
    // Keeps the last position, so the output head multiplies one vector instead of T. If the final
    // block already reduced x, there is nothing to cut.
    if (x->ne[1] > 1) x = ggml_view_2d(ctx, x, h, 1, x->nb[1], size_t(x->ne[1] - 1) * x->nb[1]);
    // The token embedding table also serves as the output head, giving one logit per vocabulary
    // row.
    ggml_tensor* logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, x), w.token_embd->ne[1]);
    logits = tap_tensor(logits, "dec.logits_raw");
    ggml_set_output(logits);
    r.taps.emplace_back(logits, "dec.logits_raw");
    ggml_build_forward_expand(gf, logits);
    // Adding a tensor that is already in the graph changes nothing, so every tap can be expanded
    // without a check.
    for (auto& [t, stage] : r.taps) ggml_build_forward_expand(gf, t);
    r.logits = logits;
    r.graph = gf;
    r.t_prompt = T;
    r.t_enc = t_enc;
    r.prefix_len = prefix_len;
    r.suffix_len = suffix_len;
    return r;
}

}  // namespace tvk::qwen3_asr
