// The Moonshine run: the convolution stem and rotary encoder over raw
// samples, the cross keys and values, and greedy decoding by one-token
// graphs (CPU) or one reusable step graph (accelerators).
#include <ggml-backend.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "batch.h"
#include "blocks/common.h"
#include "blocks/encdec.h"
#include "debug.h"
#include "log.h"
#include "moonshine.h"
#include "vector_gelu.h"

namespace tvk::moonshine {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr const char* kSchedFailed = "moonshine run: ggml_backend_sched_new failed";

// The tensors live in the context the graph was built in and become invalid when fresh_context
// replaces it. A null graph means that building failed.
struct EncoderGraph {
    ggml_tensor *audio = nullptr, *pos_ids = nullptr, *out = nullptr;
    ggml_cgraph* graph = nullptr;
};

// [T, C] through a convolution with the bias per channel.
ggml_tensor* conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int32_t stride) {
    // Neither side is padded, which is what encoder_frames assumes when it predicts the length.
    ggml_tensor* y = conv_1d(ctx, w, x, stride, 0, 1);
    // Reshaped to [1, C], the bias broadcasts over the time axis and adds one value per channel.
    return b != nullptr ? ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0])) : y;
}

// Builds the graph for exactly n samples, so another length needs another graph. The samples pass
// through three convolutions, are turned into rows of D values and go through the pre-norm blocks
// and a final norm. On failure the returned graph is null and the reason has been logged.
EncoderGraph build_encoder(ggml_context* ctx, const MoonshineModel& m, int32_t n, bool flash) {
    EncoderGraph g;
    const HParams& h = m.hparams;
    const Weights& w = m.weights;
    if (ctx == nullptr || n < 1) {
        log(TALEVERK_LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void*>(ctx), n);
        return g;
    }
    const int32_t T = h.encoder_frames(n);
    if (T < 1) {
        log(TALEVERK_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n);
        return g;
    }
    const int32_t D = h.enc_d_model, H = h.enc_n_heads, hd = h.enc_head_dim(), rot = h.rotary_dims(hd);
    g.audio = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n), "enc.audio.in");
    g.pos_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "enc.pos_ids");
    tap_tensor(g.audio, "enc.audio.in");
    ggml_tensor* c = ggml_tanh(ctx, conv(ctx, ggml_reshape_2d(ctx, g.audio, n, 1), w.conv0_w, nullptr,
                                         h.conv_strides[0]));  // [T1, c0]
    tap_tensor(c, "enc.conv1.out");
    // GroupNorm with one group: all values of all channels together.
    ggml_tensor* flat = ggml_norm(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, c), ggml_nelements(c)), h.groupnorm_eps);
    // Back to [time, channel] after normalizing as one long row. The scale and shift then apply
    // per channel, which works because validate requires the first convolution to produce D
    // channels.
    c = ggml_reshape_2d(ctx, flat, c->ne[0], c->ne[1]);
    c = ggml_add(ctx, ggml_mul(ctx, c, ggml_reshape_2d(ctx, w.norm_w, 1, D)), ggml_reshape_2d(ctx, w.norm_b, 1, D));
    tap_tensor(c, "enc.groupnorm.out");
    c = tap_tensor(gelu_erf(ctx, conv(ctx, c, w.conv1_w, w.conv1_b, h.conv_strides[1])), "enc.conv2.out");
    c = tap_tensor(gelu_erf(ctx, conv(ctx, c, w.conv2_w, w.conv2_b, h.conv_strides[2])), "enc.conv3.out");
    // The convolutions leave time first, while the matrix products below need the D features
    // first. Transposing gives only a view with swapped strides, so ggml_cont copies it into
    // contiguous memory for the reshapes that follow.
    ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, c));  // [D, T_enc]
    // ggml takes one position per entry of the third dimension, hence the shape [hd, H, T]. The
    // first rot values of a head are turned and the rest pass unchanged: with hd = 36 and a factor
    // of 0.9, 32.4 becomes 32 and 4 values stay as they are.
    auto rope = [&](ggml_tensor* t) {
        ggml_tensor* r = ggml_rope_ext(ctx, ggml_reshape_3d(ctx, t, hd, H, T), g.pos_ids, nullptr, rot, 0, 0,
                                       h.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        return ggml_reshape_2d(ctx, r, D, T);
    };
    for (size_t l = 0; l < w.enc.size(); ++l) {
        const EncoderLayer& b = w.enc[l];
        ggml_tensor* y = layer_norm(ctx, x, b.norm_attn_w, nullptr);
        // q and k are rotated but v is not, since position should affect the attention scores and
        // not the content being mixed. q is handed to attend as plain rows, while k and v are
        // split into heads first.
        ggml_tensor* q = rope(ggml_mul_mat(ctx, b.q_w, y));
        ggml_tensor* k = encdec::heads(ctx, rope(ggml_mul_mat(ctx, b.k_w, y)), D, H);
        ggml_tensor* v = encdec::heads(ctx, ggml_mul_mat(ctx, b.v_w, y), D, H);
        // The null mask lets a frame attend to earlier and later frames alike.
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.o_w, encdec::attend(ctx, q, k, v, nullptr, D, H, flash)));
        y = layer_norm(ctx, x, b.norm_ffn_w, nullptr);
        y = gelu_erf(ctx, linear(ctx, y, b.fc1_w, b.fc1_b));
        x = ggml_add(ctx, x, linear(ctx, y, b.fc2_w, b.fc2_b));
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
        tap_tensor(x, name);
    }
    g.out = name_tensor(layer_norm(ctx, x, w.enc_norm_w, nullptr), "enc.final");
    // Marked as an output so that the allocator does not reuse its memory before encode copies the
    // rows out.
    ggml_set_output(g.out);
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, "moonshine encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

// The reusable step graph's window: a power of two of at least 64 rows and
// the position count, within the cache.
int32_t step_window(const HParams& h, int32_t n_ctx) {
    // With 194 positions the window doubles from 64 to 128 to 256, and a cache of 194 rows then
    // cuts it to 194.
    int32_t w = 64;
    while (w < h.max_position_embeddings) w *= 2;
    return std::min(w, n_ctx);
}

}  // namespace

// The result borrows the model's tensors and the address of its layer vector, so it must not
// outlive m. It is cheap enough to be made again for a step.
Decoder decoder_of(const MoonshineModel& m) {
    const HParams& h = m.hparams;
    return Decoder{.label = "moonshine",
                   .d_model = h.dec_d_model,
                   .n_heads = h.dec_n_heads,
                   .ffn_dim = h.dec_ffn_dim,
                   .rotary_dims = h.rotary_dims(h.dec_head_dim()),
                   .rope_theta = h.rope_theta,
                   .token_embd = m.weights.token_embd,
                   .norm_w = m.weights.dec_norm_w,
                   .head = m.weights.token_embd,
                   .layers = &m.weights.dec};
}

MoonshineSession::~MoonshineSession() {
    kv_cache_free(kv);
    release_compute();
}

taleverk_status init_session(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out) {
    if (auto st = init_encoder_session<MoonshineSession>(model, moonshine_ops(), params, out)) return st;
    auto* s = static_cast<MoonshineSession*>(*out);
    const auto* m = static_cast<const MoonshineModel*>(model);
    // Null params mean precision 0, which gives F32 caches.
    s->kv_type = params != nullptr ? params->precision : 0;
    // The decoder starts without flash attention on Metal and with it elsewhere; the encoder keeps
    // its default of true. The environment is applied afterwards so that it can override both
    // choices.
    s->dec_flash = m->selection.primary_kind != kKindMetal;
    apply_flash_attn_env(s->enc_flash, s->dec_flash);
    return TALEVERK_STATUS_OK;
}

// Builds, allocates, fills, computes and reads back one encoder graph, in that order. A non-null
// compute_us also marks the call as part of a batch, which selects other messages.
taleverk_status encode(MoonshineSession& s, const MoonshineModel& m, const float* samples, int32_t n,
                       std::vector<float>& rows, int32_t& t_enc, const char* prefix, int64_t* compute_us) {
    const bool item = compute_us != nullptr;  // a batch item's own messages
    if (!fresh_context(s, 8 * kMiB))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY, item ? "%s: compute context allocation failed — out of memory."
                                                        : "%s: compute context allocation failed (encoder) — out of memory.",
                    prefix);
    EncoderGraph g = build_encoder(s.compute_ctx.get(), m, n, s.enc_flash);
    if (g.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = ensure_scheduler(s, m.selection, kSchedFailed)) return st;
    // Input tensors have no memory until the graph is allocated, so the samples and positions can
    // be set only after this.
    if (!allocate(s, g.graph))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "%s: encoder graph allocation failed — out of memory.", prefix);
    const auto T = static_cast<int32_t>(g.out->ne[1]);
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.audio, samples, 0, static_cast<size_t>(n) * sizeof(float));
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    const int64_t t0 = ggml_time_us();
    if (!compute(s, g.graph)) {
        // A batch item's compute failure is returned without setting a message here.
        if (item) return TALEVERK_STATUS_BACKEND_ERROR;
        return fail(TALEVERK_STATUS_BACKEND_ERROR, "%s: encoder compute failed", prefix);
    }
    // Adds to the caller's total, which must therefore start from a set value; graph building,
    // uploads and the copy back are not counted.
    if (compute_us != nullptr) *compute_us += ggml_time_us() - t0;
    dump_graph(g.graph,
               {{"enc.audio.in", "encoder.audio.in"},
                {"enc.conv1.out", "encoder.conv1"},
                {"enc.groupnorm.out", "encoder.groupnorm"},
                {"enc.conv2.out", "encoder.conv2"},
                {"enc.conv3.out", "encoder.conv3"},
                {"enc.block.%zu.out", "encoder.block%zu.out", true},
                {"enc.final", "encoder.final"}},
               m.weights.enc.size());
    // Copying to host memory lets the rows outlive this graph, whose context the next stage
    // replaces.
    rows.resize(static_cast<size_t>(m.hparams.enc_d_model) * T);
    ggml_backend_tensor_get(g.out, rows.data(), 0, rows.size() * sizeof(float));
    t_enc = T;
    return TALEVERK_STATUS_OK;
}

taleverk_status ensure_kv_cache(MoonshineSession& s, const MoonshineModel& m, int32_t T) {
    const HParams& h = m.hparams;
    // The frame count must match exactly and not merely fit, because the cross mask that hides
    // surplus frames belongs to batches. A cache shaped for several sequences is not reused
    // either.
    if (s.kv.buffer && s.kv.t_enc == T && s.kv.n_seq == 1 && s.kv.n_ctx == h.max_position_embeddings) {
        // Old rows may stay: decoding starts at row 0 again and attends just to rows it has
        // rewritten.
        kv_cache_reset(s.kv, false);
        return TALEVERK_STATUS_OK;
    }
    if (!kv_cache_init(s.kv, m.selection.primary, h.max_position_embeddings, T, h.dec_d_model, h.dec_n_layers,
                       s.kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32, 1, "moonshine"))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "moonshine run: KV cache allocation failed — out of memory.");
    return TALEVERK_STATUS_OK;
}

// Projects the encoder's rows to cross-attention keys and values once per utterance, so that
// decoder steps read them from the cache instead of repeating the work. It needs s.enc_rows,
// s.t_enc and a cache allocated for that many frames.
taleverk_status fill_cross_kv(MoonshineSession& s, const MoonshineModel& m) {
    const int32_t D = m.hparams.dec_d_model, T = s.t_enc;
    if (!fresh_context(s, 4 * kMiB))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "moonshine run: compute context allocation failed (cross_kv) — out of memory.");
    ggml_context* ctx = s.compute_ctx.get();
    if (T < 1) return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "moonshine cross_kv: invalid arg (ctx=%p, T_enc=%d)",
                           static_cast<void*>(ctx), T);
    ggml_tensor* in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T), "dec.encoder_out");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 4096, false);
    if (gf == nullptr) return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "moonshine cross_kv: ggml_new_graph_custom failed");
    // The graph has no result to read back; its effect is the rows written for layer l of sequence
    // 0.
    for (size_t l = 0; l < m.weights.dec.size(); ++l) {
        const DecoderLayer& b = m.weights.dec[l];
        encdec::write_rows(ctx, gf, s.kv.cross_k, ggml_mul_mat(ctx, b.ck_w, in), T, static_cast<int32_t>(l), 0);
        encdec::write_rows(ctx, gf, s.kv.cross_v, ggml_mul_mat(ctx, b.cv_w, in), T, static_cast<int32_t>(l), 0);
    }
    if (!allocate(s, gf))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "moonshine run: cross_kv graph allocation failed — out of memory.");
    ggml_backend_tensor_set(in, s.enc_rows.data(), 0, static_cast<size_t>(D) * T * sizeof(float));
    if (!compute(s, gf)) return fail(TALEVERK_STATUS_BACKEND_ERROR, "moonshine run: cross_kv compute failed");
    // Set after the computation has succeeded, so a failure does not mark the cross rows as ready.
    s.kv.cross_ready = true;
    return TALEVERK_STATUS_OK;
}

taleverk_status decode_step(MoonshineSession& s, const MoonshineModel& m, int32_t& n_past, int32_t token, bool first,
                            int32_t& next, std::vector<float>* log_probs, StepDump dump) {
    return moonshine::decode_step(s, m.selection, s.kv, decoder_of(m), s.dec_flash, "moonshine run", n_past, token,
                                  first, next, log_probs, dump);
}

// Feeds the last token back until the end token, a repetition or the position cap. At the top of
// the loop out holds n_past tokens, neither the start nor the end token among them. Truncation and
// repetition still return OK and are told through the session's flags, which run turns into a
// status.
taleverk_status decode(MoonshineSession& s, const MoonshineModel& m, bool reuse, std::vector<int32_t>& out) {
    const HParams& h = m.hparams;
    const int32_t P = h.max_position_embeddings, eos = h.eos_token_id;
    int32_t n_past = 0, next = 0;
    out.clear();
    // The start token goes through a per-step graph in both modes, which leaves one filled cache
    // row before the reusable graph is prepared.
    if (auto st = decode_step(s, m, n_past, h.decoder_start_token_id, true, next, nullptr, StepDump::first_step))
        return st;
    // An end token straight away is a valid empty transcript.
    if (next == eos) return TALEVERK_STATUS_OK;
    out.push_back(next);
    StepGraph sg;
    std::vector<ggml_fp16_t> mask;
    if (reuse) {
        const int32_t window = step_window(h, s.kv.n_ctx);
        if (!fresh_context(s, 8 * kMiB))
            return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                        "moonshine run: compute context allocation failed (step) — out of memory.");
        // Built once for the whole window; after that the loop changes input values and never the
        // graph's shape.
        sg = build_step_graph(s.compute_ctx.get(), decoder_of(m), s.kv, window, s.dec_flash);
        if (sg.graph == nullptr) return fail(TALEVERK_STATUS_GGUF_LOAD_ERROR, "moonshine run: build_step_graph failed");
        if (!allocate(s, sg.graph))
            return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "moonshine run: step graph allocation failed — out of memory.");
        // The mask holds 0 for a visible row and minus infinity for a hidden one. It starts fully
        // hidden, and then the rows already filled are opened.
        mask.assign(static_cast<size_t>(window), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
        for (int32_t i = 0; i < n_past && i < window; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    }
    bool ended = false;
    while (n_past < P) {
        if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
        const int32_t token = out.back();
        if (reuse) {
            // A full window leaves without ended being set and so counts as truncation, like the
            // position cap.
            if (n_past >= static_cast<int32_t>(mask.size())) break;
            const int64_t row = n_past;
            // The current row is opened before computing, since a token attends to itself as well
            // as to its past. With n_past = 5, rows 0 to 5 are visible.
            mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
            ggml_backend_tensor_set(sg.token_id, &token, 0, sizeof token);
            ggml_backend_tensor_set(sg.pos_id, &n_past, 0, sizeof n_past);
            // The row index is uploaded as 64 bits, unlike the token and the position, so it needs
            // a variable of its own.
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            if (!compute(s, sg.graph))
                return fail(TALEVERK_STATUS_BACKEND_ERROR, "moonshine run: step compute failed (n_past=%d)", n_past);
            ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
            ++n_past;
            // The per-step branch passes n_past by reference to be advanced; this branch keeps it
            // and the cache's counters in step itself.
            s.kv.n_filled = s.kv.n_used = n_past;
        } else if (auto st = decode_step(s, m, n_past, token, false, next, nullptr,
                                         n_past == 20 ? StepDump::raw_logits : StepDump::none)) {
            return st;
        }
        // Tested before the push, so the end token never reaches the text.
        if (next == eos) {
            ended = true;
            break;
        }
        out.push_back(next);
        if (trim_repetition(out, "moonshine run", TALEVERK_LOG_WARN)) {
            // Both flags are set; run looks at repetition first and so reports the more specific
            // status. The trimmed tokens stay in out and become the transcript.
            s.output_truncated = s.output_repetition = 1;
            return TALEVERK_STATUS_OK;
        }
    }
    if (!ended) {
        s.output_truncated = 1;
        log(TALEVERK_LOG_WARN,
            "moonshine run: output truncated at %d tokens — decode reached the position cap (%d) before "
            "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
            "taleverk_capabilities.max_audio_ms.",
            static_cast<int32_t>(out.size()), P);
        // Trimmed after the warning, so the logged count is that of the tokens decoded.
        trim_repetition_at_budget(out, "moonshine run", TALEVERK_LOG_WARN);
    }
    return TALEVERK_STATUS_OK;
}

// Encodes the samples, prepares the cache, fills the cross rows and decodes, with each stage
// relying on what the one before left in the session. An error returns without a transcript, while
// truncated or repetitive output keeps its text and is marked by the status.
taleverk_status run(taleverk_session* session, const float* samples, int32_t n_samples,
                    const taleverk_run_params* params) {
    (void)params;
    if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<MoonshineSession*>(session);
    const auto& m = *static_cast<const MoonshineModel*>(s.model);
    if (m.selection.backends.empty()) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
    debug::init_dump_dir();
    s.clear_result_fields();
    // Cleared for each run, because decode sets these flags but never resets them.
    s.output_truncated = s.output_repetition = 0;
    s.mel_us = s.encode_us = s.decode_us = 0;
    const int64_t t0 = ggml_time_us();
    int32_t T = 0;
    taleverk_status st = encode(s, m, samples, n_samples, s.enc_rows, T, "moonshine run", nullptr);
    if (st == TALEVERK_STATUS_OK) {
        // fill_cross_kv takes the frame count from the session, so it is stored before the cache
        // is sized.
        s.t_enc = T;
        st = ensure_kv_cache(s, m, T);
    }
    if (st == TALEVERK_STATUS_OK) st = fill_cross_kv(s, m);
    if (st != TALEVERK_STATUS_OK) return st;
    const int64_t t1 = ggml_time_us();
    // Covers the encoder as well as the cache setup and the cross projection.
    s.encode_us = t1 - t0;
    // Dumps are taken from the per-step graphs, so dumping turns the reusable graph off even on an
    // accelerator.
    const bool reuse = accelerator_kind(m.selection.primary_kind) && !debug::dump_enabled();
    std::vector<int32_t> out;
    st = decode(s, m, reuse, out);
    s.decode_us = ggml_time_us() - t1;
    if (st != TALEVERK_STATUS_OK) {
        s.clear_result_fields();
        return st;
    }
    // Stored before the flags are tested, so the caller gets the partial text along with the
    // status.
    store_text(s, m.vocab, out);
    if (s.output_repetition) return TALEVERK_STATUS_OUTPUT_REPETITION;
    if (s.output_truncated) return TALEVERK_STATUS_OUTPUT_TRUNCATED;
    return TALEVERK_STATUS_OK;
}

const taleverk_arch_ops& moonshine_ops() {
    // A function-local static is built on first use and lives until the program ends, so the
    // returned reference may be kept.
    static const taleverk_arch_ops ops{
        .name = "moonshine",
        .load = &load_model,
        .init_context = &init_session,
        .run = &run,
        .run_batch = &run_batch,
    };
    return ops;
}

}  // namespace tvk::moonshine
