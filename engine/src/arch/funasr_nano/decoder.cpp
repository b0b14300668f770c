// The Fun-ASR-Nano prefill: the prompt with the audio embeddings spliced in
// after the prefix, through the tied decoder.
#include <cstdio>

#include "blocks/common.h"
#include "funasr_nano.h"
#include "log.h"

namespace tvk::funasr_nano {
causal_lm::BlockHparams decoder_block_hparams(const FunAsrNanoHParams& hp) {
    causal_lm::BlockHparams b;
    b.n_head = hp.dec_n_heads;
    b.n_head_kv = hp.n_kv_heads;
    b.head_dim = hp.head_dim;
    b.rope_n_ctx_orig = hp.max_position_embeddings;
    b.rms_eps = hp.rms_norm_eps;
    b.rope_freq_base = hp.rope_theta;
    return b;
}

PrefillGraph build_funasr_nano_prefill(ggml_context* ctx, const causal_lm::TiedDecoder& d, const causal_lm::KvCache& kv, int32_t T, int32_t n_audio, int32_t prefix_len,
                                       int32_t suffix_len, bool flash, bool last_only) {
    PrefillGraph r;
    if (ctx == nullptr || T <= 0 || n_audio < 0) {
        log(TALEVERK_LOG_ERROR, "funasr_nano decoder: invalid arg (T_prompt=%d, T_audio=%d)", T, n_audio);
        return r;
    }
    if (prefix_len < 0 || suffix_len < 0 || prefix_len + n_audio + suffix_len != T) {
        log(TALEVERK_LOG_ERROR, "funasr_nano decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
            prefix_len, n_audio, suffix_len, T);
        return r;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log(TALEVERK_LOG_ERROR, "funasr_nano decoder: kv_cache not initialized");
        return r;
    }
    if (kv.n_ctx < T) {
        log(TALEVERK_LOG_ERROR, "funasr_nano decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T, kv.n_ctx);
        return r;
    }
    const int64_t h = d.hidden;
    r.input_ids = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    if (n_audio > 0) r.audio_in = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h, n_audio), "dec.audio_in");
    r.positions = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    r.mask = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "funasr_nano decoder: ggml_new_graph_custom failed");
        return PrefillGraph{};
    }
    ggml_tensor* x = tap_tensor(causal_lm::embed_tokens(ctx, d, r.input_ids), "dec.token_emb");
    r.taps.emplace_back(x, "dec.token_emb");
    if (n_audio > 0) {
        ggml_tensor* pre = ggml_view_2d(ctx, x, h, prefix_len, x->nb[1], 0);
        ggml_tensor* suf = ggml_view_2d(ctx, x, h, suffix_len, x->nb[1], size_t(T - suffix_len) * x->nb[1]);
        ggml_tensor* spliced = r.audio_in;
        if (prefix_len > 0) spliced = ggml_concat(ctx, pre, spliced, 1);
        if (suffix_len > 0) spliced = ggml_concat(ctx, spliced, suf, 1);
        x = tap_tensor(spliced, "dec.inputs_embeds.with_audio");
        r.taps.emplace_back(x, "dec.audio_injected");
    }
    const int32_t layers = int32_t(d.layers->size());
    for (int32_t i = 0; i < layers; ++i) {
        uint64_t flags = flash ? causal_lm::kFlash : 0;
        if (last_only && i == layers - 1) flags |= causal_lm::kLastOnly;
        x = causal_lm::build_block_prefill(ctx, gf, x, (*d.layers)[size_t(i)].w, d.block, kv, i, T, r.mask, r.positions,
                                           flags, 1);
        if (x == nullptr) return PrefillGraph{};
        if (i == 0 || i == layers - 1) {
            char name[48];
            std::snprintf(name, sizeof name, "dec.block.%d.out", i);
            x = tap_tensor(x, name);
            r.taps.emplace_back(x, i == 0 ? "dec.block.0" : "dec.block.last");
        }
    }
    x = tap_tensor(ggml_mul(ctx, ggml_rms_norm(ctx, x, d.block.rms_eps), d.output_norm), "dec.out_before_head");
    r.taps.emplace_back(x, "dec.out_before_head");
    if (x->ne[1] > 1) x = ggml_view_2d(ctx, x, h, 1, x->nb[1], size_t(x->ne[1] - 1) * x->nb[1]);
    r.logits = tap_tensor(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, d.token_embd, x), d.token_embd->ne[1]),
                          "dec.logits_raw.prefill");
    ggml_set_output(r.logits);
    r.taps.emplace_back(r.logits, "decoder.logits.prefill");
    ggml_build_forward_expand(gf, r.logits);
    for (auto& [t, stage] : r.taps) ggml_build_forward_expand(gf, t);
    r.graph = gf;
    return r;
}

}  // namespace tvk::funasr_nano
