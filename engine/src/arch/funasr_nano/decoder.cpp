// The Fun-ASR-Nano decoder graphs: the prefill of the prompt with the audio
// embeddings spliced in after the prefix, and the one-token step.
#include <cstdio>

#include "blocks/common.h"
#include "funasr_nano.h"
#include "log.h"

namespace tvk::funasr_nano {
namespace {

ggml_tensor* head(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp, ggml_tensor* x) {
    return ggml_mul_mat(ctx, w.token_embd, ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm));
}

ggml_tensor* embed(ggml_context* ctx, const FunAsrNanoWeights& w, ggml_tensor* ids) {
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, ids);
    return x->type == GGML_TYPE_F32 ? x : ggml_cast(ctx, x, GGML_TYPE_F32);
}

}  // namespace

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

PrefillGraph build_funasr_nano_prefill(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                       const causal_lm::KvCache& kv, int32_t T, int32_t n_audio, int32_t prefix_len,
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
    const int64_t h = hp.hidden_size;
    r.input_ids = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    if (n_audio > 0) r.audio_in = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h, n_audio), "dec.audio_in");
    r.positions = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    r.mask = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "funasr_nano decoder: ggml_new_graph_custom failed");
        return PrefillGraph{};
    }
    ggml_tensor* x = tap_tensor(embed(ctx, w, r.input_ids), "dec.token_emb");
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
    const causal_lm::BlockHparams bh = decoder_block_hparams(hp);
    const int32_t layers = int32_t(w.dec.size());
    for (int32_t i = 0; i < layers; ++i) {
        uint64_t flags = flash ? causal_lm::kFlash : 0;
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
    x = tap_tensor(ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm), "dec.out_before_head");
    r.taps.emplace_back(x, "dec.out_before_head");
    if (x->ne[1] > 1) x = ggml_view_2d(ctx, x, h, 1, x->nb[1], size_t(x->ne[1] - 1) * x->nb[1]);
    r.logits = tap_tensor(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, x), w.token_embd->ne[1]),
                          "dec.logits_raw.prefill");
    ggml_set_output(r.logits);
    r.taps.emplace_back(r.logits, "decoder.logits.prefill");
    ggml_build_forward_expand(gf, r.logits);
    for (auto& [t, stage] : r.taps) ggml_build_forward_expand(gf, t);
    r.graph = gf;
    return r;
}

StepGraph build_funasr_nano_step(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                 const causal_lm::KvCache& kv, int32_t n_kv, bool flash) {
    StepGraph r;
    if (ctx == nullptr || n_kv <= 0) {
        log(TALEVERK_LOG_ERROR, "funasr_nano step: invalid arg (max_n_kv=%d)", n_kv);
        return r;
    }
    if (kv.k == nullptr) {
        log(TALEVERK_LOG_ERROR, "funasr_nano step: kv_cache not initialized");
        return r;
    }
    if (kv.n_ctx < n_kv) {
        log(TALEVERK_LOG_ERROR, "funasr_nano step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, kv.n_ctx);
        return r;
    }
    r.input_id = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    r.position = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    r.kv_idx = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    r.mask = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "funasr_nano step: ggml_new_graph_custom failed");
        return StepGraph{};
    }
    ggml_tensor* x = embed(ctx, w, r.input_id);
    const causal_lm::BlockHparams bh = decoder_block_hparams(hp);
    for (size_t i = 0; i < w.dec.size(); ++i) {
        x = causal_lm::build_block_step(ctx, gf, x, w.dec[i].w, bh, kv, int(i), n_kv, r.mask, r.position, r.kv_idx,
                                        flash ? 1u : 0u);
        if (x == nullptr) return StepGraph{};
    }
    r.logits = name_tensor(ggml_reshape_1d(ctx, head(ctx, w, hp, x), w.token_embd->ne[1]), "step.logits");
    r.argmax = name_tensor(ggml_argmax(ctx, r.logits), "step.argmax");
    ggml_set_output(r.logits);
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    r.graph = gf;
    return r;
}

}  // namespace tvk::funasr_nano
