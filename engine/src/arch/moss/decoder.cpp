// The MOSS decoder graphs: the prompt's embedding with the audio rows
// added over the kept token rows, the prefill whole or in chunks, the
// one-token step, and their batched forms; the tied head throughout.
#include <cstdio>

#include "blocks/common.h"
#include "blocks/lm_session.h"
#include "log.h"
#include "moss.h"

namespace tvk::moss {
namespace {

// Builds ggml graphs for the decoder but runs none of them; callers fill the input tensors after
// allocation and then compute. Each builder follows the same path: token ids to embeddings, audio
// spliced in for a prefill, the decoder blocks working against the shared key/value cache, an RMS
// norm, and a product with the token embedding table as output head. A prefill has to run before
// any step, because steps attend to the cells it wrote. On a bad argument or a failed block the
// builder returns early with no graph set, which the caller must test.
causal_lm::BlockHparams block_hparams(const MossHParams& hp) {
    causal_lm::BlockHparams b;
    b.n_head = hp.dec_n_heads;
    b.n_head_kv = hp.dec_n_kv_heads;
    b.head_dim = hp.dec_head_dim;
    b.rope_n_ctx_orig = hp.max_position_embeddings;
    b.rms_eps = hp.rms_norm_eps;
    b.rope_freq_base = hp.rope_theta;
    return b;
}

// The splice and the blocks work on F32 rows, so a cast is added only when the lookup yields
// another type.
ggml_tensor* embed(ggml_context* ctx, const MossWeights& w, ggml_tensor* ids) {
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, ids);
    return x->type == GGML_TYPE_F32 ? x : ggml_cast(ctx, x, GGML_TYPE_F32);
}

// The norm works on each row by itself and the learned scale is broadcast over rows, so picking a
// row before or after it gives the same values.
ggml_tensor* normed(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, ggml_tensor* x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
}

// A view, not a copy: with 5 rows it starts 4 * nb[1] bytes into x. A single row is returned as it
// is, which also covers a last block that has already cut its output down.
ggml_tensor* last_row(ggml_context* ctx, ggml_tensor* x) {
    return x->ne[1] > 1 ? ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], size_t(x->ne[1] - 1) * x->nb[1]) : x;
}

// The three spliced inputs of T tokens and their embedding.
ggml_tensor* spliced_inputs(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int64_t T,
                            const char* prefix, ggml_tensor*& ids, ggml_tensor*& dense, ggml_tensor*& keep) {
    const std::string p = prefix;
    ids = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), (p + "input_ids").c_str());
    dense = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec_hidden, T), (p + "audio_dense").c_str());
    // One value per token; ggml_mul broadcasts it across the hidden width, so a whole embedding
    // row is kept or zeroed.
    keep = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, T), (p + "keep_mask").c_str());
    return embed(ctx, w, ids);
}

}  // namespace

// Takes the whole prompt in one graph with a square T x T mask. There is no cell index input here,
// unlike the chunked form, so this one cannot be told to continue after earlier tokens.
PrefillGraph build_prefill(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                           const causal_lm::KvCache& kv, int32_t T, bool use_flash, bool last_only) {
    PrefillGraph r;
    if (T <= 0) {
        log(TALEVERK_LOG_ERROR, "moss decoder: invalid T_prompt=%d", T);
        return r;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log(TALEVERK_LOG_ERROR, "moss decoder: kv_cache not initialized");
        return r;
    }
    // The prompt needs one cell per token, so T may equal n_ctx but not pass it.
    if (kv.n_ctx < T) {
        log(TALEVERK_LOG_ERROR, "moss decoder: T_prompt=%d exceeds n_ctx=%d", T, kv.n_ctx);
        return r;
    }
    ggml_tensor* e = spliced_inputs(ctx, w, hp, T, "dec.", r.input_ids, r.audio_dense, r.keep_mask);
    r.positions = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    r.mask = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "moss decoder: ggml_new_graph_custom failed");
        return PrefillGraph{};
    }
    e = tap_tensor(e, "dec.token_emb");
    r.taps.emplace_back(e, "dec.token_emb");
    // Computes e * keep + dense. A text row needs keep 1 and a zero dense row; an audio row needs
    // keep 0 and the adaptor's output in dense. If both were non-zero, the token embedding and the
    // audio would be summed.
    ggml_tensor* x = tap_tensor(ggml_add(ctx, ggml_mul(ctx, e, r.keep_mask), r.audio_dense), "dec.audio_injected");
    r.taps.emplace_back(x, "dec.audio_injected");
    const causal_lm::BlockHparams bh = block_hparams(hp);
    const int32_t L = int32_t(w.dec.size());
    for (int32_t i = 0; i < L; ++i) {
        uint64_t flags = use_flash ? causal_lm::kFlash : 0;
        // Only the final block may drop rows. Earlier blocks must pass on all T of them, since the
        // next block needs keys and values for every position.
        if (last_only && i == L - 1) flags |= causal_lm::kLastOnly;
        x = causal_lm::build_block_prefill(ctx, gf, x, w.dec[size_t(i)].w, bh, kv, i, T, r.mask, r.positions, flags, 1);
        if (x == nullptr) return PrefillGraph{};
        // With a single layer both conditions hold at once and the tap is listed as dec.block.0,
        // with no dec.block.last.
        if (i == 0 || i == L - 1) {
            char name[48];
            std::snprintf(name, sizeof name, "dec.block.%d.out", i);
            x = tap_tensor(x, name);
            r.taps.emplace_back(x, i == 0 ? "dec.block.0" : "dec.block.last");
        }
    }
    x = tap_tensor(normed(ctx, w, hp, x), "dec.out_before_head");
    r.taps.emplace_back(x, "dec.out_before_head");
    // The head is the embedding table itself: [hidden, vocab] times one hidden row gives vocab
    // scores, flattened to one dimension for reading back.
    r.logits = tap_tensor(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, last_row(ctx, x)), hp.vocab_size),
                          "dec.logits_raw");
    // Marking it as an output keeps the allocator from reusing its memory, so it can still be read
    // after the compute.
    ggml_set_output(r.logits);
    r.taps.emplace_back(r.logits, "dec.logits_raw");
    ggml_build_forward_expand(gf, r.logits);
    // Nodes already reached through the logits are not added twice, so expanding each tap is
    // harmless and guarantees its place in the graph.
    for (auto& [t, stage] : r.taps) ggml_build_forward_expand(gf, t);
    r.graph = gf;
    return r;
}

// Handles one slice of a long prompt. Chunks must run in order, because each one attends to cells
// filled by those before it; positions and kv_idx tell where the slice sits.
PrefillGraph build_prefill_chunk(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                 const causal_lm::KvCache& kv, int32_t T_c, int32_t max_n_kv, bool use_flash,
                                 bool is_last) {
    PrefillGraph r;
    // The visible span has to hold at least the chunk itself.
    if (T_c <= 0 || max_n_kv < T_c) {
        log(TALEVERK_LOG_ERROR, "moss decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", T_c, max_n_kv);
        return r;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log(TALEVERK_LOG_ERROR, "moss decoder: kv_cache not initialized");
        return r;
    }
    if (kv.n_ctx < max_n_kv) {
        log(TALEVERK_LOG_ERROR, "moss decoder: max_n_kv=%d exceeds n_ctx=%d", max_n_kv, kv.n_ctx);
        return r;
    }
    ggml_tensor* e = spliced_inputs(ctx, w, hp, T_c, "dec.chunk.", r.input_ids, r.audio_dense, r.keep_mask);
    r.positions = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_c), "dec.chunk.positions");
    r.kv_idx = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, T_c), "dec.chunk.kv_idx");
    // One row per chunk token and one column per visible cache cell, so a token can see earlier
    // chunks as well as its own.
    r.mask = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, T_c), "dec.chunk.attn_mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "moss decoder: ggml_new_graph_custom failed");
        return PrefillGraph{};
    }
    ggml_tensor* x = ggml_add(ctx, ggml_mul(ctx, e, r.keep_mask), r.audio_dense);
    const causal_lm::BlockHparams bh = block_hparams(hp);
    for (size_t i = 0; i < w.dec.size(); ++i) {
        x = causal_lm::build_block_verify(ctx, gf, x, w.dec[i].w, bh, kv, int(i), T_c, max_n_kv, r.mask, r.positions,
                                          r.kv_idx, use_flash ? 1u : 0u);
        if (x == nullptr) return PrefillGraph{};
    }
    // Only the last chunk predicts a token. For the others logits stays unset and the last block's
    // output becomes the graph's root, so callers must not read logits from them.
    if (is_last) {
        // The last row is taken before the norm here, which avoids normalising rows nobody reads.
        r.logits = name_tensor(
            ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, normed(ctx, w, hp, last_row(ctx, x))), hp.vocab_size),
            "dec.logits_raw");
        ggml_set_output(r.logits);
        x = r.logits;
    }
    ggml_build_forward_expand(gf, x);
    r.graph = gf;
    return r;
}

// Advances one sequence by one token. Token, position, cell and mask are all inputs and only n_kv
// is built into the shapes, so the graph can be run again for later tokens while their cells lie
// below n_kv.
StepGraph build_step(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, const causal_lm::KvCache& kv,
                     int32_t n_kv, bool use_flash) {
    StepGraph r;
    if (n_kv <= 0 || kv.k == nullptr || kv.n_ctx < n_kv) {
        log(TALEVERK_LOG_ERROR, "moss step: invalid arg (max_n_kv=%d)", n_kv);
        return r;
    }
    r.input_id = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    r.position = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    r.kv_idx = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    r.mask = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) return r;
    ggml_tensor* x = embed(ctx, w, r.input_id);
    const causal_lm::BlockHparams bh = block_hparams(hp);
    for (size_t i = 0; i < w.dec.size(); ++i) {
        x = causal_lm::build_block_step(ctx, gf, x, w.dec[i].w, bh, kv, int(i), n_kv, r.mask, r.position, r.kv_idx,
                                        use_flash ? 1u : 0u);
        if (x == nullptr) return StepGraph{};
    }
    r.logits = name_tensor(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, normed(ctx, w, hp, x)), hp.vocab_size),
                           "step.logits");
    // Choosing the token inside the graph lets a greedy caller read back one integer in place of
    // vocab_size floats; the logits stay readable too.
    r.argmax = name_tensor(ggml_argmax(ctx, r.logits), "step.argmax");
    ggml_set_output(r.argmax);
    ggml_set_output(r.logits);
    // The argmax depends on the logits, so expanding it pulls in the whole step.
    ggml_build_forward_expand(gf, r.argmax);
    r.graph = gf;
    return r;
}

// Prefills B prompts padded to T rows and yields just the best token for each, without exposing
// logits. The blocks are always given the flash flag, which is why use_flash = false is rejected.
causal_lm::BatchedPrefillIO build_prefill_batched(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                                  const causal_lm::KvCache& kv, int32_t T, int32_t B, bool use_flash) {
    causal_lm::BatchedPrefillIO r;
    if (!use_flash || T <= 0 || B <= 0) {
        log(TALEVERK_LOG_ERROR, "moss prefill(batched): invalid arg (requires use_flash)");
        return r;
    }
    // The cache must have been reserved for exactly B sequences; a larger one left from another
    // batch does not match.
    if (kv.k == nullptr || kv.n_seq != B || kv.n_ctx < T) {
        log(TALEVERK_LOG_ERROR, "moss prefill(batched): kv_cache mismatch");
        return r;
    }
    const int64_t h = hp.dec_hidden;
    r = causal_lm::batched_prefill_inputs(ctx, h, T, B);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) return r;
    // The ids are flattened so that one lookup in the two-dimensional table serves the batch: T =
    // 5 and B = 3 give 15 rows, which the next line folds back into 5 rows for each of 3 items.
    ggml_tensor* x = embed(ctx, w, ggml_reshape_1d(ctx, r.input_ids, int64_t(T) * B));
    x = ggml_reshape_3d(ctx, causal_lm::batched_prefill_splice(ctx, r, x), h, T, B);
    const causal_lm::BlockHparams bh = block_hparams(hp);
    for (size_t i = 0; i < w.dec.size(); ++i) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, w.dec[i].w, bh, kv, int(i), T, B, r.mask, r.positions,
                                             r.kv_idx, causal_lm::kFlash);
        if (x == nullptr) return causal_lm::BatchedPrefillIO{};
    }
    // Prompts differ in length, so each item names its own last real row. A 3-token prompt that
    // starts at row 0 of a 5-row batch needs row 2; row 4 would be padding.
    ggml_tensor* rows = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, r.last_idx), h, B);
    ggml_tensor* logits = name_tensor(ggml_mul_mat(ctx, w.token_embd, normed(ctx, w, hp, rows)), "prefill.logits");
    r.argmax = name_tensor(ggml_argmax(ctx, logits), "prefill.argmax");
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    r.graph = gf;
    return r;
}

// Steps all B items together, one token each. B is fixed in the shapes, so a row is computed for
// each item on every run, even if its text has ended. n_kv must not exceed the cache's n_ctx.
EncDecStepIO build_step_batched(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                const causal_lm::KvCache& kv, int32_t n_kv, int32_t B, bool use_flash) {
    EncDecStepIO r;
    if (!use_flash || n_kv <= 0 || B <= 0 || kv.k == nullptr || kv.n_seq != B || kv.n_ctx < n_kv) {
        log(TALEVERK_LOG_ERROR, "moss step(batched): invalid arg (requires use_flash)");
        return r;
    }
    r = causal_lm::batched_step_inputs(ctx, n_kv, B);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) return r;
    ggml_tensor* x = embed(ctx, w, r.in_tokens);
    const causal_lm::BlockHparams bh = block_hparams(hp);
    for (size_t i = 0; i < w.dec.size(); ++i) {
        x = causal_lm::block_step_batched(ctx, gf, x, w.dec[i].w, bh, kv, int(i), n_kv, B, r.in_mask,
                                          r.in_positions, r.in_kv_index, causal_lm::kFlash);
        if (x == nullptr) return EncDecStepIO{};
    }
    ggml_tensor* logits = name_tensor(ggml_mul_mat(ctx, w.token_embd, normed(ctx, w, hp, x)), "step.logits");
    // The argmax runs along the vocabulary, leaving one token id per item.
    r.out_argmax = name_tensor(ggml_argmax(ctx, logits), "step.argmax");
    ggml_set_output(r.out_argmax);
    ggml_build_forward_expand(gf, r.out_argmax);
    r.graph = gf;
    return r;
}

}  // namespace tvk::moss
