// Granite NAR decoder pass and run: text slots around the hypothesis, one
// bidirectional pass of the language model over audio and text positions,
// the predictions collapsed with the end-of-sequence id as the blank.
#include <cmath>

#include "blocks/common.h"
#include "debug.h"
#include "granite_nar.h"
#include "log.h"
#include "graph_threads.h"

namespace tvk::granite_nar {
namespace {

// ggml_rms_norm has no learned part, so the weight is multiplied in here. One value per channel is
// broadcast over all positions, and there is no bias.
ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// Per-step messages of one graph of the run.
struct Step {
    // Passed both when the context is created and when the graph is allocated.
    const char* context_oom;
    const char* alloc_oom;
    // A printf format that must hold exactly one %d, because compute() passes it the status as an
    // int.
    const char* compute_failed;  // with the ggml status
};

constexpr Step kEncoderStep{
    "granite_nar run: compute context allocation failed \xE2\x80\x94 out of memory.",
    "granite_nar run: encoder graph allocation failed \xE2\x80\x94 out of memory.",
    "granite_nar run: encoder compute failed (%d)",
};
constexpr Step kProjectorStep{
    "granite_nar run: projector compute context allocation failed \xE2\x80\x94 out of memory.",
    "granite_nar run: projector graph allocation failed \xE2\x80\x94 out of memory.",
    "granite_nar run: projector compute failed (%d)",
};
constexpr Step kDecoderStep{
    "granite_nar run: decoder compute context allocation failed \xE2\x80\x94 out of memory.",
    "granite_nar run: decoder graph allocation failed \xE2\x80\x94 out of memory.",
    "granite_nar run: decoder compute failed (%d)",
};

// The shift turns MiB into bytes, so 32 becomes 33,554,432. run() calls this once per graph, after
// copying the previous graph's results into the session's vectors.
taleverk_status fresh_context(GraniteNarSession& s, size_t mib, const Step& step) {
    return fresh_compute_context(s, mib << 20, ComputeMessages{step.context_oom, nullptr, nullptr});
}

taleverk_status allocate(GraniteNarSession& s, const GraniteNarModel& m, ggml_cgraph* graph, const Step& step) {
    return allocate_on_scheduler(s, m.selection, graph,
                                 ComputeMessages{step.context_oom, "granite_nar run: sched_new failed", step.alloc_oom});
}

// Folds each ggml status other than success into one backend error. The exact status survives only
// in the log line.
taleverk_status compute(GraniteNarSession& s, ggml_cgraph* graph, const Step& step) {
    const ggml_status st = compute_graph(s.sched.get(), graph, s.n_threads);
    if (st == GGML_STATUS_SUCCESS) return TALEVERK_STATUS_OK;
    log(TALEVERK_LOG_ERROR, step.compute_failed, int(st));
    return TALEVERK_STATUS_BACKEND_ERROR;
}

// A null tensor stands for an output the graph does not have, and leaves the vector empty so that
// callers can test for it. The vector is sized in floats but filled by ggml_nbytes, so the tensor
// has to be F32.
void read_back(ggml_tensor* t, std::vector<float>& out) {
    if (t == nullptr) {
        out.clear();
        return;
    }
    out.resize(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
}

// Graph inputs hold undefined bytes after allocation, so padding has to be written as explicit
// zeros. Null means that the graph needed no padding.
void set_zeros(ggml_tensor* t) {
    if (t != nullptr) {
        const std::vector<float> zeros(size_t(ggml_nelements(t)), 0.0f);
        ggml_backend_tensor_set(t, zeros.data(), 0, ggml_nbytes(t));
    }
}

void finish(GraniteNarSession& s, const GraniteNarHParams& hp, int32_t n, std::string text) {
    s.raw_text = text;
    s.full_text = text;
    s.returned_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
    s.has_result = 1;
    SegmentEntry seg;
    seg.text = std::move(text);
    seg.t1_ms = hp.sample_rate > 0 ? int64_t(n) * 1000 / hp.sample_rate : 0;
    s.segments.push_back(std::move(seg));
}

}  // namespace

// Puts an end-of-sequence slot before, between and after the tokens, giving the decoder room to
// insert as well as to replace or drop. Hypothesis ids land at odd indices. Four tokens give 9
// slots; fewer are padded to 8, so {a, b} becomes eos a eos b eos eos eos eos.
void build_text_slots(const std::vector<int32_t>& hyp, int32_t eos_id, std::vector<int32_t>& out) {
    const size_t K = hyp.size();
    out.assign(K >= 4 ? 2 * K + 1 : 8, eos_id);
    for (size_t i = 0; i < K; ++i) out[2 * i + 1] = hyp[i];
}

// Greedy CTC decoding over n_text rows of vocab logits. Best ids 5 5 eos 5 7 give 5 5 7: the
// repeat is merged, while the 5 after the blank counts as a new token. The start value -1 equals
// no id, so the first token is kept unless it is the blank.
void collapse_text_logits(const float* logits, int32_t vocab, int32_t n_text, int32_t eos_id, std::vector<int32_t>& out) {
    out.clear();
    if (logits == nullptr) return;
    int32_t prev = -1;
    for (int32_t i = 0; i < n_text; ++i) {
        const float* row = logits + size_t(i) * vocab;
        int32_t c = 0;
        // The strict comparison gives a tie to the lowest id.
        for (int32_t j = 1; j < vocab; ++j)
            if (row[j] > row[c]) c = j;
        if (c == eos_id) {
            // Remembering the blank is what lets the same token be emitted again after it.
            prev = eos_id;
        } else if (c != prev) {
            out.push_back(c);
            prev = c;
        }
    }
}

// Builds the graph without filling any input; run() writes audio_in, text_ids and positions after
// allocation. On failure the returned struct has a null graph or null logits, which the caller has
// to check.
GraniteNarDecoderGraph build_decoder_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                           int32_t n_audio, int32_t n_text) {
    GraniteNarDecoderGraph g;
    if (ctx == nullptr || n_audio < 1 || n_text < 1) {
        log(TALEVERK_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
        return g;
    }
    const int32_t H = hp.text_hidden, N = n_audio + n_text, hd = hp.text_head_dim, nh = hp.text_n_heads,
                  nkv = hp.text_n_kv_heads;
    g.n_audio = n_audio, g.n_text = n_text, g.n_total = N;
    g.audio_in = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, n_audio), "dec.audio_in");
    g.text_ids = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_text), "dec.text_ids");
    g.positions = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, N), "dec.positions");
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, "granite_nar decoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* emb = ggml_get_rows(ctx, w.token_embd, g.text_ids);
    // ggml_concat needs both operands in one type, and the audio side is F32.
    if (emb->type != GGML_TYPE_F32) emb = ggml_cast(ctx, emb, GGML_TYPE_F32);
    // Audio comes first and text second along the position axis. The view that picks the text rows
    // after the last layer depends on this order.
    g.flat_embeds = tap_tensor(ggml_concat(ctx, g.audio_in, emb, 1), "dec.flat_embeds");
    // The multiplier hits audio and text alike. run() divides the audio embeddings by it
    // beforehand, so only the text embeddings end up scaled.
    ggml_tensor* x = ggml_scale(ctx, g.flat_embeds, hp.embedding_multiplier);
    for (const DecoderLayer& L : w.dec_layers) {
        ggml_tensor* h = rms(ctx, x, L.norm_attn, hp.text_rms_norm_eps);
        // Projects the current h and splits it into n heads. The rotation comes before the
        // callers' permute because ggml_rope_ext expects positions along the third dimension,
        // which is N here. Values are not rotated and so do not go through this helper.
        auto heads = [&](ggml_tensor* wt, int32_t n) {
            ggml_tensor* t = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, wt, h), hd, n, N);
            return ggml_rope_ext(ctx, t, g.positions, nullptr, hd, GGML_ROPE_TYPE_NEOX, hp.text_max_pos,
                                 hp.text_rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        };
        ggml_tensor* q = ggml_cont(ctx, ggml_permute(ctx, heads(L.q, nh), 0, 2, 1, 3));    // [hd, N, nh]
        ggml_tensor* k = ggml_cont(ctx, ggml_permute(ctx, heads(L.k, nkv), 0, 2, 1, 3));   // [hd, N, nkv]
        ggml_tensor* v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, L.v, h), hd, nkv, N);
        v = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));                              // [N, hd, nkv]
        // No mask: every position sees every position. Key heads are shared
        // by runs of nh / nkv query heads.
        ggml_tensor* p = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, hp.attention_multiplier, 0.0f);
        ggml_tensor* a = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, v, p), 0, 2, 1, 3));  // [hd, nh, N]
        a = ggml_mul_mat(ctx, L.o, ggml_reshape_2d(ctx, a, int64_t(hd) * nh, N));
        // Only the branch is scaled; x itself passes through unchanged. The feed-forward branch
        // below follows the same rule.
        x = ggml_add(ctx, x, ggml_scale(ctx, a, hp.residual_multiplier));
        h = rms(ctx, x, L.norm_ffn, hp.text_rms_norm_eps);
        ggml_tensor* f = ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, L.gate, h)), ggml_mul_mat(ctx, L.up, h));
        x = ggml_add(ctx, x, ggml_scale(ctx, ggml_mul_mat(ctx, L.down, f), hp.residual_multiplier));
    }
    ggml_tensor* h = rms(ctx, x, w.output_norm, hp.text_rms_norm_eps);
    // Audio rows are needed in every layer for attention but not for prediction, so they are
    // dropped before the costly vocabulary product. With 100 audio and 9 text positions, the view
    // starts at row 100 and covers 9 rows.
    h = ggml_view_2d(ctx, h, H, n_text, h->nb[1], size_t(n_audio) * h->nb[1]);
    // The token embedding table serves as the output projection too. The result is [vocab,
    // n_text], the row layout that collapse_text_logits walks.
    ggml_tensor* logits = ggml_mul_mat(ctx, w.token_embd, h);
    // A value of zero or less means no scaling, which also avoids a division by zero.
    if (hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f) logits = ggml_scale(ctx, logits, 1.0f / hp.logits_scaling);
    g.logits = tap_tensor(logits, "dec.text_logits");
    // Marks the buffer as one the allocator must not reuse, so the values can still be read after
    // compute.
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    ggml_build_forward_expand(g.graph, g.flat_embeds);
    return g;
}

// Runs three graphs in turn: encoder, projector, decoder. Each has its own context, and data
// passes between them through host vectors in the session. The casts are unchecked, so the session
// and its model must be of this family. finish() is reached only on success, with or without text.
taleverk_status run(taleverk_session* session, const float* samples, int32_t n, const taleverk_run_params*) {
    if (session == nullptr || samples == nullptr || n < 1 || session->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<GraniteNarSession*>(session);
    const auto& m = *static_cast<const GraniteNarModel*>(s.model);
    const GraniteNarHParams& hp = m.hparams;
    debug::init_dump_dir();
    if (!m.frontend) {
        log(TALEVERK_LOG_ERROR, "granite_nar run: model has no MelFrontend");
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    // Cleared up front so that a call that returns early does not leave the tokens, embeddings or
    // logits of the previous one behind.
    s.hypothesis.clear(), s.audio_embeds.clear(), s.text_logits.clear(), s.n_audio = 0;
    const SteadyTime t_mel = steady_now();
    if (taleverk_status st = stack_features(*m.frontend, hp, samples, n, s.n_threads, s.features, s.T)) {
        log(TALEVERK_LOG_ERROR, "granite_nar run: mel/stack failed (%s)", taleverk_status_string(st));
        return st;
    }
    s.mel_us = micros_since(t_mel);
    const int32_t T = s.T;
    if (debug::dump_enabled()) {
        const int64_t shape[2] = {T, hp.enc_input_dim};
        debug::dump_host_f32("enc.mel.in", s.features.data(), int64_t(s.features.size()), shape, 2, "encoder");
    }

    // Encoder.
    if (taleverk_status st = fresh_context(s, 32, kEncoderStep)) return st;
    GraniteNarEncoderGraph eg = build_encoder_graph(s.compute_ctx.get(), m.weights, hp, T);
    if (eg.graph == nullptr || eg.cat_out == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = allocate(s, m, eg.graph, kEncoderStep)) return st;
    // Inputs can be written only after allocate(), since before that they have no backend memory.
    ggml_backend_tensor_set(eg.mel_in, s.features.data(), 0, ggml_nbytes(eg.mel_in));
    const std::vector<int32_t> rows = granite_conformer::position_rows(hp.context_size, hp.max_pos_emb);
    ggml_backend_tensor_set(eg.pos_rows, rows.data(), 0, ggml_nbytes(eg.pos_rows));
    const size_t CC = size_t(hp.context_size) * hp.context_size;
    // One context_size x context_size mask per block, zero except for the last, which is the only
    // one that can be partly filled. With a context_size of 200 and 3 blocks, the buffer holds
    // 120,000 floats and the last block's part begins at 40,000 * 2 = 80,000.
    std::vector<float> mask(CC * size_t(eg.n_blocks), 0.0f);
    const std::vector<float> last = last_block_mask(hp.context_size, eg.last_len);
    std::copy(last.begin(), last.end(), mask.begin() + ptrdiff_t(CC * size_t(eg.n_blocks - 1)));
    ggml_backend_tensor_set(eg.last_block_mask, mask.data(), 0, ggml_nbytes(eg.last_block_mask));
    set_zeros(eg.zero_pad);
    const SteadyTime t_enc = steady_now();
    if (taleverk_status st = compute(s, eg.graph, kEncoderStep)) return st;
    s.encode_us = micros_since(t_enc);
    if (debug::dump_enabled())
        for (const auto& [name, t] : eg.taps) debug::dump_tensor(name.c_str(), t, "encoder");
    read_back(eg.cat_out, s.captured);
    read_back(eg.ctc_logits, s.ctc_logits);
    read_back(eg.bpe_logits, s.bpe_logits);
    read_back(eg.mid_blank_probs, s.mid_blank);
    std::vector<float> importance(s.mid_blank.size());
    // A frame counts for more the less likely it is to be blank: a blank probability of 0.9 gives
    // a weight of 0.1.
    for (size_t t = 0; t < importance.size(); ++t) importance[t] = 1.0f - s.mid_blank[t];
    if (eg.bpe_logits != nullptr)
        decode_bpe_ctc(importance, s.bpe_logits.data(), hp.bpe_output_dim, T, hp.bpe_pool_window, hp.bpe_blank_id,
                       s.hypothesis);
    // Without a hypothesis there is nothing for the decoder to edit. This is a valid result with
    // empty text, not an error, and the projector and decoder are skipped.
    if (eg.bpe_logits == nullptr || importance.empty() || s.hypothesis.empty()) {
        finish(s, hp, n, "");
        return TALEVERK_STATUS_OK;
    }

    // Projector.
    if (taleverk_status st = fresh_context(s, 16, kProjectorStep)) return st;
    GraniteNarProjectorGraph pg = build_projector_graph(s.compute_ctx.get(), m.weights, hp, T);
    if (pg.graph == nullptr || pg.out == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = allocate(s, m, pg.graph, kProjectorStep)) return st;
    ggml_backend_tensor_set(pg.enc_in, s.captured.data(), 0, ggml_nbytes(pg.enc_in));
    set_zeros(pg.t_pad_zero);
    if (taleverk_status st = compute(s, pg.graph, kProjectorStep)) return st;
    if (debug::dump_enabled()) {
        debug::dump_tensor("proj.qformer.out", pg.qformer_out, "projector");
        debug::dump_tensor("proj.out", pg.out, "projector");
    }
    // Keeps only the rows backed by real frames. If pg.n_win * pg.Q is 93, T is 452 and the rate
    // is 5, then 452 / 5 = 90 rows are kept. The read below takes just that leading part of
    // pg.out.
    s.n_audio = std::min(pg.n_win * pg.Q, T / hp.prj_downsample_rate);
    s.audio_embeds.resize(size_t(s.n_audio) * hp.prj_llm_dim);
    ggml_backend_tensor_get(pg.out, s.audio_embeds.data(), 0, s.audio_embeds.size() * sizeof(float));

    std::vector<int32_t> slots;
    build_text_slots(s.hypothesis, hp.eos_id, slots);
    const int32_t n_text = int32_t(slots.size());
    // The session can lower the model's limit but not raise it. With a model limit of 4096, a
    // setting of 2048 gives 2048, while 0 or 8192 gives 4096.
    const int32_t n_ctx = s.n_ctx > 0 && s.n_ctx < hp.text_max_pos ? s.n_ctx : hp.text_max_pos;
    // Checked this late because the number of text slots is known only once the hypothesis is
    // decoded.
    if (n_ctx < s.n_audio + n_text) {
        log(TALEVERK_LOG_ERROR,
            "granite_nar run: input too long \xE2\x80\x94 %d audio + %d text tokens exceed the %d-token context. "
            "Shorten audio or see taleverk_capabilities.max_audio_ms.",
            s.n_audio, n_text, n_ctx);
        return TALEVERK_STATUS_AUDIO_TOO_LONG;
    }
    // Cancels the multiplier that the decoder graph applies to all embeddings. With a multiplier
    // of 12, a value of 0.6 becomes 0.05 here and 0.6 again in the graph.
    if (hp.embedding_multiplier > 0.0f)
        for (float& v : s.audio_embeds) v *= 1.0f / hp.embedding_multiplier;

    // Decoder.
    if (taleverk_status st = fresh_context(s, 128, kDecoderStep)) return st;
    GraniteNarDecoderGraph dg = build_decoder_graph(s.compute_ctx.get(), m.weights, hp, s.n_audio, n_text);
    if (dg.graph == nullptr || dg.logits == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = allocate(s, m, dg.graph, kDecoderStep)) return st;
    // The byte count comes from the graph, which uses text_hidden, while the vector was sized with
    // prj_llm_dim. The two widths have to be equal.
    ggml_backend_tensor_set(dg.audio_in, s.audio_embeds.data(), 0, ggml_nbytes(dg.audio_in));
    ggml_backend_tensor_set(dg.text_ids, slots.data(), 0, ggml_nbytes(dg.text_ids));
    std::vector<int32_t> positions(size_t(dg.n_total));
    // Positions run on from audio into text, so the first text slot has position n_audio.
    for (int32_t i = 0; i < dg.n_total; ++i) positions[size_t(i)] = i;
    ggml_backend_tensor_set(dg.positions, positions.data(), 0, ggml_nbytes(dg.positions));
    const SteadyTime t_dec = steady_now();
    if (taleverk_status st = compute(s, dg.graph, kDecoderStep)) return st;
    s.decode_us = micros_since(t_dec);
    if (debug::dump_enabled()) {
        debug::dump_tensor("dec.flat_embeds", dg.flat_embeds, "decoder");
        debug::dump_tensor("dec.text_logits", dg.logits, "decoder");
    }
    read_back(dg.logits, s.text_logits);
    std::vector<int32_t> tokens;
    collapse_text_logits(s.text_logits.data(), hp.text_vocab_size, n_text, hp.eos_id, tokens);
    finish(s, hp, n, m.vocab.decode(tokens));
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::granite_nar
