// The Voxtral prompt (instruction or transcription layout around the audio
// placeholders) and the decoder graphs: the spliced prefill in one graph or
// in chunks, the one-token step, and their batched forms.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "blocks/common.h"
#include "blocks/lm_session.h"
#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "tokenizer/prompt.h"
#include "voxtral.h"
#include "graph_threads.h"

namespace tvk::voxtral {
namespace {

// Lays out token prompts with one placeholder per audio embedding, and builds the ggml graphs that
// fill the key/value cache and then extend it one token at a time. Each builder checks its sizes
// against the cache and returns a result with a null graph on failure, so callers must test that
// before allocating. Builders only declare inputs; the data has to be written after the scheduler
// has allocated the graph and before it is computed. prefill_chunked runs that whole cycle for
// each chunk, while rebuild_step_graph stops after allocation. Both replace the session's compute
// context, which ends the life of any graph built in it before.
constexpr size_t kMiB = size_t{1} << 20;

// Codes found here become full names in the instruction; any other target text is used as given.
constexpr std::pair<const char*, const char*> kTargets[] = {
    {"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
    {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"},
};

// Gives the decoder blocks F32 rows whatever type the lookup yields, which also lets them be
// concatenated with the F32 audio embeddings.
ggml_tensor* embed(ggml_context* ctx, const VoxtralWeights& w, ggml_tensor* ids) {
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, ids);
    return x->type == GGML_TYPE_F32 ? x : ggml_cast(ctx, x, GGML_TYPE_F32);
}

// RMS norm, the output norm and the untied head: [h, n] -> [V, n].
ggml_tensor* head(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp, ggml_tensor* x) {
    return ggml_mul_mat(ctx, w.output, ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm));
}

// Only the last position predicts the next token, so projecting one row avoids computing
// vocabulary scores for the whole prompt. Input that already has a single row is passed through;
// with 5 rows the view starts at 4 * nb[1].
ggml_tensor* last_row(ggml_context* ctx, ggml_tensor* x) {
    return x->ne[1] > 1 ? ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], size_t(x->ne[1] - 1) * x->nb[1]) : x;
}

// Overwrites any earlier ids, so a Prompt can be reused. The prefix must equal the number of
// tokens ahead of the audio: with N = 375 the placeholders take positions 3 to 377. Their
// embeddings never reach the decoder, because the encoder output takes their place.
void layout_start(const VoxtralModel& m, int32_t N, Prompt& out) {
    const VoxtralControlIds& c = m.control_ids;
    out.ids = {c.bos, c.inst, c.begin_audio};
    out.ids.insert(out.ids.end(), size_t(N), m.hparams.audio_token_id);
    out.prefix = 3;
}

}  // namespace

// Returns true when the run needs the instruction layout and false when it should use the
// transcription layout, in which case the text is left empty. An instruct task with a null prompt
// also gives false.
bool build_instruction(const taleverk_run_params* p, std::string& out) {
    out.clear();
    if (p == nullptr) return false;
    if (p->task == TALEVERK_TASK_INSTRUCT) {
        if (p->prompt == nullptr) return false;
        out = p->prompt;
        return true;
    }
    if (p->task != TALEVERK_TASK_TRANSLATE) return false;
    const char* target = p->target_language;
    // A null or empty target falls back to English. The match is exact and case-sensitive: "de"
    // gives "Translate this to German.", while "DE" stays "DE" in the sentence.
    std::string name = target == nullptr || *target == '\0' ? "English" : target;
    for (const auto& [code, full] : kTargets)
        if (target != nullptr && std::strcmp(target, code) == 0) name = full;
    out = "Translate this to " + name + ".";
    return true;
}

taleverk_status build_instruction_prompt(const VoxtralModel& m, const std::string& instruction, int32_t N,
                                         Prompt& out) {
    std::vector<int32_t> text;
    // Encoding comes before the layout is touched, so a failure leaves the caller's Prompt
    // unchanged.
    if (taleverk_status st = encode_prompt_text(m.vocab, instruction, text, "prompt")) {
        log(TALEVERK_LOG_ERROR, "voxtral: failed to encode instruction text");
        return st;
    }
    layout_start(m, N, out);
    out.ids.insert(out.ids.end(), text.begin(), text.end());
    out.ids.push_back(m.control_ids.inst_end);
    // Counts everything after the audio, so that prefix + N + suffix equals the id count, which
    // build_prefill_graph insists on. Five text tokens with N = 375 give 384 ids and a suffix of
    // 6, the closing token included.
    out.suffix = int32_t(out.ids.size()) - N - 3;
    return TALEVERK_STATUS_OK;
}

taleverk_status build_transcription_prompt(const VoxtralModel& m, const char* language, int32_t N, Prompt& out) {
    layout_start(m, N, out);
    out.ids.push_back(m.control_ids.inst_end);
    // The language hint sits between the closing instruction token and the transcribe token.
    // Without a hint the suffix is 2; a hint that encodes to three tokens makes it 5. If encoding
    // fails, the Prompt is left half built and must not be used.
    if (language != nullptr && *language != '\0') {
        const std::string piece = std::string("lang:") + language;
        std::vector<int32_t> lang;
        if (taleverk_status st = encode(m.vocab, piece, lang)) {
            log(TALEVERK_LOG_ERROR, "voxtral: failed to encode \"%s\"", piece.c_str());
            return st;
        }
        out.ids.insert(out.ids.end(), lang.begin(), lang.end());
    }
    out.ids.push_back(m.control_ids.transcribe);
    out.suffix = int32_t(out.ids.size()) - N - 3;
    return TALEVERK_STATUS_OK;
}

// Every graph builder here takes its block settings from this one function, so prefill and step
// graphs agree on head layout and rotary positions. That matters because a step attends to keys
// and values which the prefill stored.
causal_lm::BlockHparams decoder_block_hparams(const VoxtralHParams& hp) {
    causal_lm::BlockHparams b;
    b.n_head = hp.n_heads;
    b.n_head_kv = hp.n_kv_heads;
    b.head_dim = hp.head_dim;
    b.rope_n_ctx_orig = hp.max_position_embeddings;
    b.rms_eps = hp.rms_norm_eps;
    b.rope_freq_base = hp.rope_theta;
    return b;
}

// Processes the whole prompt in one graph with a T by T mask, writing to the cache as it goes. T
// must be prefix + N + suffix, and the cache must have room for T positions.
VoxtralPrefillGraph build_prefill_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                        const causal_lm::KvCache& kv, int32_t T, int32_t N, int32_t prefix,
                                        int32_t suffix, bool use_flash, bool last_only) {
    VoxtralPrefillGraph r;
    if (T <= 0 || N <= 0) {
        log(TALEVERK_LOG_ERROR, "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)", T, N);
        return r;
    }
    if (prefix < 0 || suffix < 0 || prefix + N + suffix != T) {
        log(TALEVERK_LOG_ERROR, "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)", prefix, N, suffix,
            T);
        return r;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log(TALEVERK_LOG_ERROR, "voxtral decoder: kv_cache not initialized");
        return r;
    }
    if (kv.n_ctx < T) {
        log(TALEVERK_LOG_ERROR, "voxtral decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T, kv.n_ctx);
        return r;
    }
    const int64_t h = hp.hidden_size;
    r.input_ids = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    r.enc_out = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h, N), "dec.enc_out");
    r.positions = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    r.mask = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "voxtral decoder: ggml_new_graph_custom failed");
        return VoxtralPrefillGraph{};
    }
    ggml_tensor* e = tap_tensor(embed(ctx, w, r.input_ids), "dec.token_emb");
    r.taps.emplace_back(e, "dec.token_emb");
    // All T ids are embedded, placeholders too, and then the middle rows are swapped for the
    // encoder output. With prefix 3, N 375 and suffix 6, the decoder input is rows 0 to 2, the 375
    // audio rows, then rows 378 to 383. If the prefix is 0, this empty view is discarded on the
    // next line.
    ggml_tensor* x = ggml_view_2d(ctx, e, h, prefix, e->nb[1], 0);
    x = prefix > 0 ? ggml_concat(ctx, x, r.enc_out, 1) : r.enc_out;
    if (suffix > 0)
        x = ggml_concat(ctx, x, ggml_view_2d(ctx, e, h, suffix, e->nb[1], size_t(T - suffix) * e->nb[1]), 1);
    x = tap_tensor(x, "dec.audio_injected");
    r.taps.emplace_back(x, "dec.audio_injected");
    const causal_lm::BlockHparams bh = decoder_block_hparams(hp);
    // With 32 blocks the middle one is 16. A single block has no middle, and with two blocks index
    // 1 is reported as the middle one, because that test comes before the one for the last.
    const int32_t L = int32_t(w.dec.size()), mid = L >= 2 ? L / 2 : -1;
    for (int32_t i = 0; i < L; ++i) {
        uint64_t flags = use_flash ? causal_lm::kFlash : 0;
        // Only the final block may drop the earlier positions, since each block before it feeds a
        // successor that needs them all. last_row further down copes with either shape.
        if (last_only && i == L - 1) flags |= causal_lm::kLastOnly;
        x = causal_lm::build_block_prefill(ctx, gf, x, w.dec[size_t(i)].w, bh, kv, i, T, r.mask, r.positions, flags, 1);
        if (x == nullptr) return VoxtralPrefillGraph{};
        const char* stage = i == 0 ? "dec.block.0" : i == mid ? "dec.block.mid" : i == L - 1 ? "dec.block.last" : nullptr;
        if (stage != nullptr) {
            char name[48];
            std::snprintf(name, sizeof name, "dec.block.%d.out", i);
            x = tap_tensor(x, name);
            r.taps.emplace_back(x, stage);
        }
    }
    // Written out instead of calling head, because the normalised state before the projection is
    // itself a tap.
    x = tap_tensor(ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm), "dec.out_before_head");
    r.taps.emplace_back(x, "dec.out_before_head");
    r.logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.output, last_row(ctx, x)), w.output->ne[1]);
    r.logits = tap_tensor(r.logits, "dec.logits_raw");
    ggml_set_output(r.logits);
    r.taps.emplace_back(r.logits, "dec.logits_raw");
    ggml_build_forward_expand(gf, r.logits);
    // Expanding the taps too keeps any that the logits don't depend on in the graph. A tensor that
    // is already there isn't added twice.
    for (auto& [t, stage] : r.taps) ggml_build_forward_expand(gf, t);
    r.graph = gf;
    r.T = T;
    r.N = N;
    r.prefix = prefix;
    r.suffix = suffix;
    return r;
}

// Handles T_c prompt tokens whose attention spans S cache positions: those filled by earlier
// chunks plus its own. The chunk is described by three segment lengths, any of which may be 0 as
// long as they add up to T_c.
VoxtralChunkGraph build_prefill_chunk_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                            const causal_lm::KvCache& kv, int32_t T_c, int32_t S, int32_t before,
                                            int32_t audio, int32_t after, bool use_flash, bool is_last) {
    VoxtralChunkGraph r;
    if (T_c <= 0 || S < T_c) {
        log(TALEVERK_LOG_ERROR, "voxtral decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", T_c, S);
        return r;
    }
    if (before < 0 || audio < 0 || after < 0 || before + audio + after != T_c) {
        log(TALEVERK_LOG_ERROR, "voxtral decoder: chunk segments %d+%d+%d != T_chunk(%d)", before, audio, after, T_c);
        return r;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log(TALEVERK_LOG_ERROR, "voxtral decoder: kv_cache not initialized");
        return r;
    }
    if (kv.n_ctx < S) {
        log(TALEVERK_LOG_ERROR, "voxtral decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d", S, kv.n_ctx);
        return r;
    }
    const int64_t h = hp.hidden_size;
    const int32_t text = before + after;
    // An input with no rows isn't created, so its pointer stays null and the caller has to test it
    // before writing. A chunk that lies wholly inside the audio has no ids input.
    if (text > 0) r.input_ids = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, text), "dec.chunk.input_ids");
    if (audio > 0) r.enc_out = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h, audio), "dec.chunk.enc_out");
    r.positions = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_c), "dec.chunk.positions");
    r.kv_idx = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, T_c), "dec.chunk.kv_idx");
    r.mask = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, S, T_c), "dec.chunk.attn_mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "voxtral decoder: ggml_new_graph_custom failed");
        return VoxtralChunkGraph{};
    }
    // The ids input holds the text before the audio, then the text after it.
    ggml_tensor* e = text > 0 ? embed(ctx, w, r.input_ids) : nullptr;
    ggml_tensor* x = nullptr;
    // Appends along the token axis and takes the first part as it is. T_c is above 0 and equals
    // the sum of the segments, so at least one part is joined and x can't stay null.
    auto join = [&](ggml_tensor* part) { x = x == nullptr ? part : ggml_concat(ctx, x, part, 1); };
    if (before > 0) join(ggml_view_2d(ctx, e, h, before, e->nb[1], 0));
    if (audio > 0) join(r.enc_out);
    // The offset counts rows of the ids input, where the audio takes no space. With 2 before, 5
    // audio and 4 after, the ids input has 6 rows and this view starts at row 2, not 7.
    if (after > 0) join(ggml_view_2d(ctx, e, h, after, e->nb[1], size_t(before) * e->nb[1]));
    const causal_lm::BlockHparams bh = decoder_block_hparams(hp);
    for (size_t i = 0; i < w.dec.size(); ++i) {
        x = causal_lm::build_block_verify(ctx, gf, x, w.dec[i].w, bh, kv, int(i), T_c, S, r.mask, r.positions,
                                          r.kv_idx, use_flash ? 1u : 0u);
        if (x == nullptr) return VoxtralChunkGraph{};
    }
    // Earlier chunks are run for what they leave in the cache, so they skip the vocabulary
    // projection and their logits pointer stays null. Their graph ends at the last block's output
    // instead.
    if (is_last) {
        r.logits = ggml_reshape_1d(ctx, head(ctx, w, hp, last_row(ctx, x)), w.output->ne[1]);
        r.logits = name_tensor(r.logits, "dec.logits_raw");
        ggml_set_output(r.logits);
        x = r.logits;
    }
    ggml_build_forward_expand(gf, x);
    r.graph = gf;
    r.T_c = T_c;
    r.S = S;
    return r;
}

// Position, cache row and mask are inputs rather than constants, so one graph can serve successive
// tokens as long as the row written stays below S. Past that, a graph with a larger S is needed.
VoxtralStepGraph build_step_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                  const causal_lm::KvCache& kv, int32_t S, bool use_flash) {
    VoxtralStepGraph r;
    if (S <= 0) {
        log(TALEVERK_LOG_ERROR, "voxtral step: invalid arg (max_n_kv=%d)", S);
        return r;
    }
    if (kv.k == nullptr) {
        log(TALEVERK_LOG_ERROR, "voxtral step: kv_cache not initialized");
        return r;
    }
    if (kv.n_ctx < S) {
        log(TALEVERK_LOG_ERROR, "voxtral step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", S, kv.n_ctx);
        return r;
    }
    r.input_id = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    r.position = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    r.kv_idx = input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    r.mask = input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, S, 1), "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "voxtral step: ggml_new_graph_custom failed");
        return VoxtralStepGraph{};
    }
    ggml_tensor* x = embed(ctx, w, r.input_id);
    const causal_lm::BlockHparams bh = decoder_block_hparams(hp);
    for (size_t i = 0; i < w.dec.size(); ++i) {
        x = causal_lm::build_block_step(ctx, gf, x, w.dec[i].w, bh, kv, int(i), S, r.mask, r.position, r.kv_idx,
                                        use_flash ? 1u : 0u);
        if (x == nullptr) return VoxtralStepGraph{};
    }
    r.logits = name_tensor(ggml_reshape_1d(ctx, head(ctx, w, hp, x), w.output->ne[1]), "step.logits");
    // Taking the argmax inside the graph means greedy decoding needs to read back one integer
    // instead of a score for each vocabulary entry.
    r.argmax = name_tensor(ggml_argmax(ctx, r.logits), "step.argmax");
    ggml_set_output(r.argmax);
    ggml_set_output(r.logits);  // kept for the dump of the eighth step
    ggml_build_forward_expand(gf, r.argmax);
    ggml_build_forward_expand(gf, r.logits);
    r.graph = gf;
    r.S = S;
    return r;
}

// Prefills B prompts padded to a common length T. The cache must have exactly B sequences with
// room for T positions each, and flash attention is the only mode supported.
causal_lm::BatchedPrefillIO build_prefill_graph_batched(ggml_context* ctx, const VoxtralWeights& w,
                                                        const VoxtralHParams& hp, const causal_lm::KvCache& kv,
                                                        int32_t T, int32_t N_max, int32_t B, bool use_flash) {
    if (!use_flash || T <= 0 || N_max <= 0 || B <= 0 || kv.k == nullptr || kv.n_seq != B || kv.n_ctx < T) {
        log(TALEVERK_LOG_ERROR, "voxtral prefill(batched): invalid arg");
        return {};
    }
    const int64_t h = hp.hidden_size;
    causal_lm::BatchedPrefillIO r = causal_lm::batched_prefill_inputs(ctx, h, T, B, "prefill.audio", "prefill.text_mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "voxtral prefill(batched): ggml_new_graph_custom failed");
        return {};
    }
    // The ids are flattened for the lookup and splice, then folded back to one block of T rows per
    // item. With T = 384 and B = 4 that is 1536 rows, where row b * 384 + t belongs to token t of
    // item b.
    ggml_tensor* x = embed(ctx, w, ggml_reshape_1d(ctx, r.input_ids, int64_t(T) * B));
    x = ggml_reshape_3d(ctx, causal_lm::batched_prefill_splice(ctx, r, x), h, T, B);
    const causal_lm::BlockHparams bh = decoder_block_hparams(hp);
    for (size_t i = 0; i < w.dec.size(); ++i) {
        x = causal_lm::block_prefill_batched(ctx, gf, x, w.dec[i].w, bh, kv, int(i), T, B, r.mask, r.positions,
                                             r.kv_idx, causal_lm::kFlash);
        if (x == nullptr) return {};
    }
    // Padding puts each item's last real token at a different row, so a fixed last row won't do.
    // Prompts of 380 and 384 tokens padded to 384 need rows 379 and 383. The reshape gives head
    // one column per item.
    ggml_tensor* rows = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, r.last_idx), h, B);
    ggml_tensor* logits = name_tensor(head(ctx, w, hp, rows), "prefill.logits");
    r.argmax = name_tensor(ggml_argmax(ctx, logits), "prefill.argmax");
    // Only the argmax is marked as an output. The scheduler may reuse the logits' memory during
    // the run, so they shouldn't be read back unless they are marked too.
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    ggml_build_forward_expand(gf, logits);
    r.graph = gf;
    return r;
}

// Advances all B items by one token in a single graph. Mask, position and cache index are inputs
// covering the batch, so items with prompts of different lengths can step together, while S is the
// attention span they share.
EncDecStepIO build_step_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                      const causal_lm::KvCache& kv, int32_t S, int32_t B, bool use_flash) {
    if (!use_flash || S <= 0 || B <= 0 || kv.k == nullptr || kv.n_seq != B || kv.n_ctx < S) {
        log(TALEVERK_LOG_ERROR, "voxtral step(batched): invalid arg");
        return {};
    }
    EncDecStepIO r = causal_lm::batched_step_inputs(ctx, S, B, "step.positions");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "voxtral step(batched): ggml_new_graph_custom failed");
        return {};
    }
    ggml_tensor* x = embed(ctx, w, r.in_tokens);
    const causal_lm::BlockHparams bh = decoder_block_hparams(hp);
    for (size_t i = 0; i < w.dec.size(); ++i) {
        x = causal_lm::block_step_batched(ctx, gf, x, w.dec[i].w, bh, kv, int(i), S, B, r.in_mask, r.in_positions,
                                          r.in_kv_index, causal_lm::kFlash);
        if (x == nullptr) return {};
    }
    ggml_tensor* logits = name_tensor(head(ctx, w, hp, x), "step.logits");
    r.out_argmax = name_tensor(ggml_argmax(ctx, logits), "step.argmax");
    ggml_set_output(r.out_argmax);
    ggml_build_forward_expand(gf, r.out_argmax);
    ggml_build_forward_expand(gf, logits);
    r.graph = gf;
    return r;
}

// Feeds a long prompt through the cache c tokens at a time, where c must be above 0. Chunks have
// to run in order, since each one attends to what the earlier ones stored. The session's
// audio_embeddings must already hold N rows of hidden size, and only the last chunk fills logits.
taleverk_status prefill_chunked(VoxtralSession& s, const VoxtralModel& m, const Prompt& prompt, int32_t N,
                                int32_t c, std::vector<float>& logits) {
    const VoxtralHParams& hp = m.hparams;
    // The division rounds up, so 5000 tokens in chunks of 2048 make 3 chunks, the last with 904
    // tokens.
    const int32_t T = int32_t(prompt.ids.size()), a = prompt.prefix, n_chunks = (T + c - 1) / c;
    const int64_t h = hp.hidden_size;
    log(TALEVERK_LOG_DEBUG, "voxtral prefill: %d tokens in %d chunks of %d", T, n_chunks, c);
    for (int32_t k = 0; k < n_chunks; ++k) {
        const int32_t g = k * c, T_c = std::min(c, T - g), S = g + T_c;
        // Each count is the overlap of the chunk [g, S) with a prompt segment, clamped at 0 where
        // they don't meet. Take prefix 3, N 2250, suffix 7 and c 2048. Chunk 0 gets 3 before, 2045
        // audio and 0 after; chunk 1 covers [2048, 2260) and gets 0, 205 and 7.
        const int32_t before = std::max(0, std::min(a, S) - g);
        const int32_t audio = std::max(0, std::min(a + N, S) - std::max(a, g));
        const int32_t after = T_c - before - audio;
        const bool last = k == n_chunks - 1;
        s.compute_ctx.reset();
        s.compute_ctx.reset(graph_context(64 * kMiB));
        if (!s.compute_ctx) {
            log(TALEVERK_LOG_ERROR, "voxtral prefill: ggml_init failed \xE2\x80\x94 out of memory.");
            return TALEVERK_STATUS_OUT_OF_MEMORY;
        }
        VoxtralChunkGraph cg = build_prefill_chunk_graph(s.compute_ctx.get(), m.weights, hp, s.kv, T_c, S, before,
                                                         audio, after, s.flash_decoder, last);
        if (cg.graph == nullptr || (last && cg.logits == nullptr)) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(s.sched.get());
        if (!tvk::sched_alloc_graph(s.sched.get(), cg.graph)) {
            log(TALEVERK_LOG_ERROR, "voxtral prefill: chunk %d/%d graph alloc failed \xE2\x80\x94 out of memory.", k + 1,
                n_chunks);
            return TALEVERK_STATUS_OUT_OF_MEMORY;
        }
        if (cg.input_ids != nullptr) {
            // Skips the placeholders: the leading text starts at g, and the trailing text is the
            // last ids before S. This order must match the two views taken in
            // build_prefill_chunk_graph.
            std::vector<int32_t> ids(prompt.ids.begin() + g, prompt.ids.begin() + g + before);
            ids.insert(ids.end(), prompt.ids.begin() + (S - after), prompt.ids.begin() + S);
            ggml_backend_tensor_set(cg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        }
        if (cg.enc_out != nullptr) {
            // Skips the embeddings that earlier chunks used. In the example above, chunk 1 starts
            // at row 2048 - 3 = 2045.
            const size_t from = size_t(std::max(a, g) - a) * size_t(h);
            ggml_backend_tensor_set(cg.enc_out, s.audio_embeddings.data() + from, 0, size_t(audio) * h * sizeof(float));
        }
        std::vector<int32_t> pos(static_cast<size_t>(T_c));
        std::vector<int64_t> rows(static_cast<size_t>(T_c));
        // A token's position and its cache row are the same number, counted from the start of the
        // prompt and not of the chunk. The inner assignment stores it as 64 bits, and the cast
        // narrows it for the position input.
        for (int32_t i = 0; i < T_c; ++i) pos[size_t(i)] = int32_t(rows[size_t(i)] = g + i);
        ggml_backend_tensor_set(cg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(cg.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
        std::vector<ggml_fp16_t> mask(size_t(S) * size_t(T_c));
        causal_lm::prefill_mask(mask.data(), S, T_c, g);
        ggml_backend_tensor_set(cg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const int rc = int(compute_graph(s.sched.get(), cg.graph, s.n_threads));
        if (rc != 0) {
            log(TALEVERK_LOG_ERROR, "voxtral prefill: chunk %d/%d compute failed (%d)", k + 1, n_chunks, rc);
            return TALEVERK_STATUS_BACKEND_ERROR;
        }
        // Advanced only after a successful compute, so after a failure the counters still describe
        // the last chunk that was completed.
        s.kv.n_filled = s.kv.n_used = S;
        if (last) {
            if (debug::dump_enabled()) debug::dump_tensor("dec.logits_raw", cg.logits, "dec");
            logits.resize(size_t(ggml_nelements(cg.logits)));
            ggml_backend_tensor_get(cg.logits, logits.data(), 0, logits.size() * sizeof(float));
        }
    }
    return TALEVERK_STATUS_OK;
}

// Readies a step graph that attends over S cache positions. The cache contents carry over, but the
// previous compute context is freed, so tensors from an earlier step graph must not be touched
// again. The inputs are still unset on return and have to be written before each compute.
taleverk_status rebuild_step_graph(VoxtralSession& s, const VoxtralModel& m, int32_t S, VoxtralStepGraph& out) {
    s.compute_ctx.reset();
    s.compute_ctx.reset(graph_context(16 * kMiB));
    if (!s.compute_ctx) {
        log(TALEVERK_LOG_ERROR, "voxtral run: ggml_init (step) failed \xE2\x80\x94 out of memory.");
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    out = build_step_graph(s.compute_ctx.get(), m.weights, m.hparams, s.kv, S, s.flash_decoder);
    if (out.graph == nullptr || out.mask == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // Clears the allocation of the graph computed before this one; the scheduler needs that before
    // it can take a new graph.
    ggml_backend_sched_reset(s.sched.get());
    if (!tvk::sched_alloc_graph(s.sched.get(), out.graph)) {
        log(TALEVERK_LOG_ERROR,
            "voxtral run: step graph allocation failed \xE2\x80\x94 out of memory. Lower taleverk_session_params.n_ctx "
            "or shorten the audio.");
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::voxtral
