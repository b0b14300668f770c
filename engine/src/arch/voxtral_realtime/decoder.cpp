// The Voxtral Realtime decoder graphs: each position takes the previous
// token's embedding plus its audio token; the feed-forward norms are the
// session's ada scales.
#include <cstdio>

#include "blocks/common.h"
#include "blocks/lm_generation.h"
#include "log.h"
#include "voxtral_realtime.h"

namespace tvk::voxtral_realtime {
namespace {

// All builders take their settings from here. The prefill and the steps share one cache, so they
// must agree on head sizes and rotary settings, or the stored keys would not fit the later
// queries.
causal_lm::BlockHparams block_hparams(const HParams& hp) {
    causal_lm::BlockHparams b;
    b.n_head = hp.n_heads;
    b.n_head_kv = hp.n_kv_heads;
    b.head_dim = hp.head_dim;
    b.rope_n_ctx_orig = hp.dec_max_positions;
    b.rms_eps = hp.dec_eps;
    b.rope_freq_base = hp.dec_rope_theta;
    return b;
}

// Works on a copy of the layer's weight handles, so the model, which other sessions may share,
// keeps its own norm. ada holds one row per layer, and the view points into it without copying:
// with rows of 4 floats, layer 3 starts at byte 48. It needs as many rows as there are layers;
// when null, the norm from the weights stays.
causal_lm::LayerWeights layer(ggml_context* ctx, const Weights& w, ggml_tensor* ada, size_t l) {
    causal_lm::LayerWeights lw = w.dec[l].w;
    if (ada != nullptr) lw.ffn_norm = ggml_view_1d(ctx, ada, ada->ne[0], l * ada->nb[1]);
    return lw;
}

struct Inputs {
    ggml_tensor *ids, *audio, *positions;
};

// T is the number of rows, whatever a row stands for: positions of one clip, or clips in the
// batched step. The names differ by graph so that tensors can be told apart.
Inputs inputs(ggml_context* ctx, const HParams& hp, int64_t T, const char* ids, const char* audio, const char* pos) {
    Inputs in;
    in.ids = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), ids);
    in.audio = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.hidden, T), audio);
    in.positions = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), pos);
    // Marked as inputs because no operation computes them; the caller writes them once the graph
    // is allocated.
    for (ggml_tensor* t : {in.ids, in.audio, in.positions}) ggml_set_input(t);
    return in;
}

ggml_tensor* embed(ggml_context* ctx, const Weights& w, const Inputs& in, std::vector<ggml_tensor*>* taps = nullptr) {
    ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, in.ids);
    // The audio input is F32, so the looked-up rows are brought to the same type before the sum.
    if (e->type != GGML_TYPE_F32) e = ggml_cast(ctx, e, GGML_TYPE_F32);
    if (taps == nullptr) return ggml_add(ctx, e, in.audio);
    taps->push_back(tap_tensor(e, "dec.token_emb"));
    taps->push_back(tap_tensor(ggml_add(ctx, e, in.audio), "dec.audio_injected"));
    // The last tap is the sum itself, so it must be pushed last: the returned tensor is what the
    // first block reads.
    return taps->back();
}

// RMS norm, output norm, tied head and the arg-max of every column; the
// normed input of the head.
ggml_tensor* finish(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* x, DecoderGraph& r,
            const char* logits, const char* argmax) {
    // r.graph must already exist when this is called, as the outputs are added to it below.
    x = tap_tensor(ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_eps), w.output_norm), "dec.out_before_head");
    // The embedding table serves as the output matrix: each column of x is compared with every
    // token's row, which gives one column of vocabulary size per column of x.
    r.logits = name_tensor(ggml_mul_mat(ctx, w.token_embd, x), logits);
    r.argmax = name_tensor(ggml_argmax(ctx, r.logits), argmax);
    // Marking both as outputs keeps the allocator from reusing their memory, so either can be read
    // after the compute.
    ggml_set_output(r.logits);
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(r.graph, r.argmax);
    ggml_build_forward_expand(r.graph, r.logits);
    return x;
}

}  // namespace

// Builds the pass that fills an empty cache from its start, so it has no kv_idx input. On failure
// the result has a null graph, which callers must test before anything else.
DecoderGraph build_prefill(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& kv,
                           ggml_tensor* ada, int32_t T, bool flash, bool all_logits) {
    DecoderGraph r;
    // The whole prompt must fit, as one cache row is written per position.
    if (ctx == nullptr || T <= 0 || kv.k == nullptr || kv.n_ctx < T) {
        log(TALEVERK_LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=%d)", T);
        return r;
    }
    const Inputs in = inputs(ctx, hp, T, "dec.input_ids", "dec.audio_in", "dec.positions");
    r.ids = in.ids;
    r.audio = in.audio;
    r.positions = in.positions;
    r.mask = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");
    ggml_set_input(r.mask);
    r.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (r.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, "voxtral_realtime prefill: graph alloc failed");
        return DecoderGraph{};
    }
    ggml_tensor* x = embed(ctx, w, in, &r.taps);
    const causal_lm::BlockHparams bh = block_hparams(hp);
    const size_t n = w.dec.size();
    for (size_t l = 0; l < n; ++l) {
        uint64_t flags = flash ? causal_lm::kFlash : 0;
        const bool last = l + 1 == n;
        // Only the last block may drop the other positions: each earlier block must hand all of
        // them on, because the next one computes its keys and values from them. The head then runs
        // on one column instead of T.
        if (last && !all_logits) flags |= causal_lm::kLastOnly;
        x = causal_lm::build_block_prefill(ctx, r.graph, x, layer(ctx, w, ada, l), bh, kv, int(l), T, r.mask,
                                           r.positions, flags, 1);
        // Returns a new struct and not r, whose graph pointer is already set and would make a
        // half-built graph look usable.
        if (x == nullptr) return DecoderGraph{};
        // Taps the first, middle and last blocks: 0, 13 and 25 of 26. As it is a single condition,
        // a model with one or two blocks gets no duplicates.
        if (l == 0 || l == n / 2 || last) {
            char name[GGML_MAX_NAME];
            std::snprintf(name, sizeof name, "dec.block.%d.out", int(l));
            r.taps.push_back(tap_tensor(x, name));
        }
    }
    r.taps.push_back(finish(ctx, w, hp, x, r, all_logits ? "dec.logits_all" : "dec.logits_raw", "dec.argmax"));
    return r;
}

// Call it after the graph is allocated. The number of ids must equal the T the graph was built
// with, and audio must hold that many rows of hidden floats; neither is checked here.
void set_prefill_inputs(const DecoderGraph& g, const std::vector<int32_t>& ids, const float* audio, int32_t hidden) {
    const int32_t T = int32_t(ids.size());
    ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, audio, 0, size_t(T) * size_t(hidden) * sizeof(float));
    causal_lm::set_prefill_positions(g.positions, g.mask, T);
}

// A step is a verify pass over one token, so both share their checks and inputs and differ in
// tensor names and in the block builder called.
DecoderGraph build_step(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& kv,
                        ggml_tensor* ada, int32_t n_kv, bool flash) {
    return build_verify(ctx, w, hp, kv, ada, 1, n_kv, flash);
}

// Runs Tv new tokens against a cache that is already partly filled. The graph depends only on Tv
// and n_kv; tokens, positions, cache rows and mask are inputs, so it can be run again as decoding
// moves on.
DecoderGraph build_verify(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& kv,
                          ggml_tensor* ada, int32_t Tv, int32_t n_kv, bool flash) {
    DecoderGraph r;
    const bool step = Tv == 1;
    // n_kv may be smaller than the cache, which lets attention cover just the part in use, but it
    // may not be larger.
    if (ctx == nullptr || Tv <= 0 || n_kv <= 0 || kv.k == nullptr || kv.n_ctx < n_kv) {
        if (step)
            log(TALEVERK_LOG_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=%d)", n_kv);
        else
            log(TALEVERK_LOG_ERROR, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", Tv, n_kv);
        return r;
    }
    const Inputs in = step ? inputs(ctx, hp, 1, "step.input_id", "step.audio_in", "step.position")
                           : inputs(ctx, hp, Tv, "verify.input_ids", "verify.audio", "verify.positions");
    r.ids = in.ids;
    r.audio = in.audio;
    r.positions = in.positions;
    // One cache row per new token, in 64-bit integers; the caller's buffer must have that width
    // too.
    r.kv_idx = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, Tv), step ? "step.kv_idx" : "verify.kv_idx");
    // ggml puts the fastest dimension first, so the buffer holds n_kv cells for the first new
    // token, then n_kv for the second.
    r.mask = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, Tv), step ? "step.mask" : "verify.mask");
    ggml_set_input(r.kv_idx);
    ggml_set_input(r.mask);
    r.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (r.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, step ? "voxtral_realtime step: graph alloc failed" : "voxtral_realtime verify: graph alloc failed");
        return DecoderGraph{};
    }
    ggml_tensor* x = embed(ctx, w, in);
    const causal_lm::BlockHparams bh = block_hparams(hp);
    for (size_t l = 0; l < w.dec.size(); ++l) {
        const causal_lm::LayerWeights lw = layer(ctx, w, ada, l);
        x = step ? causal_lm::build_block_step(ctx, r.graph, x, lw, bh, kv, int(l), n_kv, r.mask, r.positions, r.kv_idx,
                                               flash ? 1u : 0u)
                 : causal_lm::build_block_verify(ctx, r.graph, x, lw, bh, kv, int(l), Tv, n_kv, r.mask, r.positions,
                                                 r.kv_idx, flash ? 1u : 0u);
        if (x == nullptr) return DecoderGraph{};
    }
    finish(ctx, w, hp, x, r, step ? "step.logits" : "verify.logits", step ? "step.argmax" : "verify.argmax");
    return r;
}

// Prefills B clips in one pass. They share the prompt length T and one mask, while tokens, audio
// and cache rows are given per clip.
DecoderGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                   const causal_lm::KvCache& kv, ggml_tensor* ada, int32_t T, int32_t B, bool flash) {
    DecoderGraph r;
    // The cache must have been made for exactly B sequences. Flash attention is required, since
    // the blocks below are always built with it.
    if (!flash || ctx == nullptr || T <= 0 || B <= 0 || kv.k == nullptr || kv.n_seq != B || kv.n_ctx < T) {
        log(TALEVERK_LOG_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", T, B);
        return r;
    }
    // Widened before the multiplication, so the product is computed in 64 bits.
    const int64_t h = hp.hidden, TB = int64_t(T) * B;
    r.ids = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, B), "dec.batched.input_ids");
    // Flat, with the clips one after the other: position t of clip b is row b * T + t, the same
    // order as the flattened ids, so the two can be added row by row.
    r.audio = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h, TB), "dec.batched.audio_dense");
    // Rotary positions go one per row of the flattened batch.
    r.positions = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, TB), "dec.batched.positions");
    r.mask = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.batched.mask");
    r.kv_idx = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, T, B), "dec.batched.kv_idx");
    r.last_idx = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, B), "dec.batched.last_idx");
    for (ggml_tensor* t : {r.ids, r.audio, r.positions, r.mask, r.kv_idx, r.last_idx}) ggml_set_input(t);
    r.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (r.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, "voxtral_realtime prefill(batched): graph alloc failed");
        return DecoderGraph{};
    }
    ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, r.ids, TB));
    if (e->type != GGML_TYPE_F32) e = ggml_cast(ctx, e, GGML_TYPE_F32);
    // The sum is made on the flat rows and split by clip only afterwards, as the blocks expect
    // hidden size, positions and clips as separate dimensions.
    ggml_tensor* x = ggml_reshape_3d(ctx, ggml_add(ctx, e, r.audio), h, T, B);
    const causal_lm::BlockHparams bh = block_hparams(hp);
    for (size_t l = 0; l < w.dec.size(); ++l) {
        x = causal_lm::block_prefill_batched(ctx, r.graph, x, layer(ctx, w, ada, l), bh, kv, int(l), T, B, r.mask,
                                             r.positions, r.kv_idx, causal_lm::kFlash);
        if (x == nullptr) return DecoderGraph{};
    }
    // Picks one row from each clip, so the head works on B columns and not on T * B: with T = 39
    // and B = 4 that is 4 instead of 156.
    x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, r.last_idx), h, B);
    finish(ctx, w, hp, x, r, "dec.batched.logits", "dec.batched.argmax");
    return r;
}

// One new token per clip and run. Clips may stand at different positions, since position, cache
// row and mask are separate for each.
DecoderGraph build_step_batched(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& kv,
                                ggml_tensor* ada, int32_t n_kv, int32_t B, bool flash) {
    DecoderGraph r;
    if (!flash || ctx == nullptr || n_kv <= 0 || B <= 0 || kv.k == nullptr || kv.n_seq != B || kv.n_ctx < n_kv) {
        log(TALEVERK_LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", n_kv, B);
        return r;
    }
    // Here the rows are clips, so B takes the place of the position count.
    const Inputs in = inputs(ctx, hp, B, "step.batched.input_ids", "step.batched.audio_in", "step.batched.position");
    r.ids = in.ids;
    r.audio = in.audio;
    r.positions = in.positions;
    r.kv_idx = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.batched.kv_idx");
    // A mask row of its own for each clip, unlike the prefill, because the clips need not have the
    // same cache rows open. The two dimensions of size 1 stand for the single query position and
    // for the heads, which share the row.
    r.mask = name_tensor(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, B), "step.batched.mask");
    ggml_set_input(r.kv_idx);
    ggml_set_input(r.mask);
    r.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (r.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, "voxtral_realtime step(batched): graph alloc failed");
        return DecoderGraph{};
    }
    ggml_tensor* x = embed(ctx, w, in);
    const causal_lm::BlockHparams bh = block_hparams(hp);
    for (size_t l = 0; l < w.dec.size(); ++l) {
        x = causal_lm::block_step_batched(ctx, r.graph, x, layer(ctx, w, ada, l), bh, kv, int(l), n_kv, B, r.mask,
                                          r.positions, r.kv_idx, causal_lm::kFlash);
        if (x == nullptr) return DecoderGraph{};
    }
    // Gives one logits column and one arg-max id per clip, in clip order.
    finish(ctx, w, hp, x, r, "step.batched.logits", "step.batched.argmax");
    return r;
}

}  // namespace tvk::voxtral_realtime
