// The batched streaming Moonshine run: items encoded one by one, then
// decoded together by one step graph per KV window; serial on the CPU.
#include <ggml-backend.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "batch.h"
#include "blocks/common.h"
#include "blocks/encdec.h"
#include "debug.h"
#include "log.h"
#include "moonshine_streaming.h"

namespace tvk::moonshine_streaming {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

taleverk_status fail(taleverk_status st, const char* msg) {
    log(TALEVERK_LOG_ERROR, "%s", msg);
    return st;
}

bool accelerator(int32_t kind) {
    return kind == kKindMetal || kind == kKindVulkan || kind == kKindCuda || kind == kKindRocm || kind == kKindSycl ||
           kind == kKindGpu;
}

ggml_tensor* input(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    ggml_set_input(t);
    return t;
}

struct StepGraph {
    EncDecStepIO io;
};

StepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineStreamingModel& m, const KvCache& kv, int32_t W,
                                   int32_t t_max, int32_t n) {
    StepGraph g;
    const HParams& h = m.hparams;
    const int32_t D = h.dec_d_model, H = h.dec_n_heads, hd = D / H, rot = h.rotary_dims();
    EncDecStepIO& io = g.io;
    io.in_tokens = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.token_ids");
    io.in_positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.pos_ids");
    io.in_kv_index = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), "step.kv_idx");
    io.in_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, W, 1, 1, n), "step.self_mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr || kv.cross_mask == nullptr) return StepGraph{};
    auto rope = [&](ggml_tensor* t) {
        return ggml_rope_ext(ctx, ggml_reshape_3d(ctx, t, hd, H, n), io.in_positions, nullptr, rot, 0, 0, h.rope_theta,
                             1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    };
    auto per_seq = [&](ggml_tensor* t) { return ggml_reshape_3d(ctx, t, D, 1, n); };
    ggml_tensor* x = ggml_get_rows(ctx, m.weights.token_embd, io.in_tokens);
    for (size_t i = 0; i < m.weights.dec.size(); ++i) {
        const DecoderLayer& b = m.weights.dec[i];
        const auto l = static_cast<int32_t>(i);
        ggml_tensor* y = layer_norm(ctx, x, b.norm_self_w, nullptr);
        ggml_tensor* q = per_seq(rope(ggml_mul_mat(ctx, b.sq_w, y)));
        encdec::scatter_rows(ctx, gf, kv.self_k, ggml_reshape_2d(ctx, rope(ggml_mul_mat(ctx, b.sk_w, y)), D, n),
                             io.in_kv_index, kv.n_ctx, n, l);
        encdec::scatter_rows(ctx, gf, kv.self_v, ggml_mul_mat(ctx, b.sv_w, y), io.in_kv_index, kv.n_ctx, n, l);
        ggml_tensor* k = encdec::cache_view(ctx, kv.self_k, D, H, W, kv.n_ctx, n, l);
        ggml_tensor* v = encdec::cache_view(ctx, kv.self_v, D, H, W, kv.n_ctx, n, l);
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.so_w, encdec::attend(ctx, q, k, v, io.in_mask, D, H, true)));
        y = layer_norm(ctx, x, b.norm_cross_w, nullptr);
        q = per_seq(ggml_mul_mat(ctx, b.cq_w, y));
        k = encdec::cache_view(ctx, kv.cross_k, D, H, t_max, t_max, n, l);
        v = encdec::cache_view(ctx, kv.cross_v, D, H, t_max, t_max, n, l);
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.co_w, encdec::attend(ctx, q, k, v, kv.cross_mask, D, H, true)));
        x = ggml_add(ctx, x, gated_ffn(ctx, b, layer_norm(ctx, x, b.norm_ffn_w, nullptr), h.dec_ffn_dim));
    }
    x = layer_norm(ctx, x, m.weights.dec_norm_w, nullptr);
    io.out_argmax = name_tensor(ggml_argmax(ctx, ggml_mul_mat(ctx, m.weights.lm_head, x)), "step.argmax");
    ggml_set_output(io.out_argmax);
    ggml_build_forward_expand(gf, io.out_argmax);
    io.graph = gf;
    return g;
}

struct Item {
    bool encoded = false;
    taleverk_status status = TALEVERK_STATUS_INVALID_ARGUMENT;
    std::vector<float> adapted;
    int32_t t_enc = 0;
};

}  // namespace

taleverk_status run_batch(taleverk_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                          const taleverk_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr)
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<MoonshineStreamingSession*>(session);
    const auto& m = *static_cast<const MoonshineStreamingModel*>(s.model);
    if (m.selection.backends.empty()) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (!accelerator(m.selection.primary_kind) || n == 1 || debug::dump_enabled())
        return run_serial_batch(s, samples, n_samples, n,
                                [&](const float* x, int32_t count) { return run(session, x, count, params); });
    debug::init_dump_dir();
    const HParams& h = m.hparams;
    const int32_t N = h.frame_len, D = h.dec_d_model;
    std::vector<Item> items(static_cast<size_t>(n));
    int32_t t_max = 0, encoded = 0;
    const int64_t t0 = ggml_time_us();
    for (int32_t i = 0; i < n; ++i) {
        if (abort_requested_now(s)) return TALEVERK_STATUS_ABORTED;
        if (samples[i] == nullptr || n_samples[i] < 1) continue;
        Item& it = items[static_cast<size_t>(i)];
        const int64_t padded = (int64_t{n_samples[i]} + N - 1) / N * N;
        if (h.encoder_frames(padded) > h.max_position_embeddings) {  // past the position table
            it.status = TALEVERK_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        std::vector<float> audio(samples[i], samples[i] + n_samples[i]);
        audio.resize(static_cast<size_t>(padded), 0.0f);
        std::vector<float> rows;
        int32_t T = 0;
        if (encode_window(s, m, audio.data(), static_cast<int32_t>(padded), rows, T) != TALEVERK_STATUS_OK || T < 1)
            continue;
        if (run_adapter(s, m, rows, T, 0, it.adapted) != TALEVERK_STATUS_OK) continue;
        it.encoded = true;
        it.t_enc = T;
        t_max = std::max(t_max, T);
        ++encoded;
    }
    const int64_t enc_us = ggml_time_us() - t0;
    if (encoded == 0) {
        for (const Item& it : items) {
            BatchItemResult r;
            r.status = it.status;
            s.batch_results.push_back(std::move(r));
        }
        return TALEVERK_STATUS_OK;
    }
    const int32_t C = std::min(h.max_position_embeddings, 2048);
    KvCache& kv = s.kv;
    if (kv.buffer && kv.n_seq == n && kv.t_enc == t_max && kv.n_ctx == C) {
        ggml_backend_buffer_clear(kv.buffer.get(), 0);
        kv.n_filled = kv.n_used = 0;
        kv.cross_ready = false;
    } else if (!kv_cache_init(kv, m.selection.primary, C, t_max, D, h.dec_n_layers,
                              s.kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32, n)) {
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "moonshine_streaming run_batch: batched KV cache allocation failed — out of memory.");
    }
    const int64_t decode_start = ggml_time_us();

    // Cross keys and values of every item, and each item's cross mask.
    s.compute_ctx.reset();
    s.compute_ctx.reset(ggml_init(ggml_init_params{8 * kMiB, nullptr, true}));
    if (!s.compute_ctx)
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "moonshine_streaming run_batch: compute context allocation failed (cross_kv) — out of memory.");
    ggml_context* ctx = s.compute_ctx.get();
    ggml_tensor* enc = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, t_max, n), "dec.encoder_out");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    const int64_t region = int64_t{t_max} * n;
    for (size_t l = 0; l < m.weights.dec.size(); ++l) {
        const DecoderLayer& b = m.weights.dec[l];
        encdec::write_rows(ctx, gf, kv.cross_k, ggml_reshape_2d(ctx, ggml_mul_mat(ctx, b.ck_w, enc), D, region), region,
                           static_cast<int32_t>(l), 0);
        encdec::write_rows(ctx, gf, kv.cross_v, ggml_reshape_2d(ctx, ggml_mul_mat(ctx, b.cv_w, enc), D, region), region,
                           static_cast<int32_t>(l), 0);
    }
    ggml_backend_sched_reset(s.sched.get());
    if (!ggml_backend_sched_alloc_graph(s.sched.get(), gf))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "moonshine_streaming run_batch: cross_kv graph allocation failed — out of memory.");
    std::vector<float> host(static_cast<size_t>(region) * D, 0.0f);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(region), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    for (int32_t i = 0; i < n; ++i) {
        const Item& it = items[static_cast<size_t>(i)];
        if (it.encoded) std::copy(it.adapted.begin(), it.adapted.end(), host.begin() + int64_t{i} * t_max * D);
        for (int32_t t = 0; t < std::max(it.t_enc, 1); ++t)
            mask[static_cast<size_t>(i) * t_max + t] = ggml_fp32_to_fp16(0.0f);
    }
    ggml_backend_tensor_set(enc, host.data(), 0, host.size() * sizeof(float));
    set_backend_threads(s.sched.get(), s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched.get(), gf) != GGML_STATUS_SUCCESS) return TALEVERK_STATUS_BACKEND_ERROR;
    ggml_backend_tensor_set(kv.cross_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    kv.cross_ready = true;

    int32_t window = 64;
    while (window > C) window /= 2;
    const EncDecStepFn step = [&](int32_t W, EncDecStepIO& io) -> taleverk_status {
        s.compute_ctx.reset();
        s.compute_ctx.reset(ggml_init(ggml_init_params{16 * kMiB, nullptr, true}));
        if (!s.compute_ctx)
            return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                        "moonshine_streaming run_batch: compute context allocation failed (step) — out of memory.");
        StepGraph g = build_step_graph_batched(s.compute_ctx.get(), m, kv, W, t_max, n);
        if (g.io.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        io = g.io;
        return TALEVERK_STATUS_OK;
    };
    std::vector<uint8_t> live(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) live[static_cast<size_t>(i)] = items[static_cast<size_t>(i)].encoded;
    const int32_t start = h.decoder_start_token_id;
    std::vector<std::vector<int32_t>> outputs;
    std::vector<uint8_t> stops;
    if (auto st = encdec_batched_decode(s, s.sched.get(), step, &start, 1, window, C, C, h.eos_token_id, n, live.data(),
                                        outputs, nullptr, &stops))
        return st;
    const int64_t decode_us = ggml_time_us() - decode_start;
    int32_t cut = 0;
    for (int32_t i = 0; i < n; ++i) cut += live[static_cast<size_t>(i)] && !stops.empty() && stops[static_cast<size_t>(i)] == 1;
    if (cut > 0) {
        s.output_truncated = 1;
        log(TALEVERK_LOG_WARN,
            "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
            "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. See "
            "taleverk_capabilities.max_audio_ms.",
            cut, n, C);
    }
    const int64_t share = std::max(encoded, 1);
    for (int32_t i = 0; i < n; ++i) {
        const Item& it = items[static_cast<size_t>(i)];
        BatchItemResult r;
        if (!it.encoded) {
            r.status = it.status;
            s.batch_results.push_back(std::move(r));
            continue;
        }
        const std::string text = m.vocab.decode(outputs[static_cast<size_t>(i)]);
        r.raw_text = text;
        r.full_text = !text.empty() && text[0] == ' ' ? text.substr(1) : text;
        SegmentEntry seg;
        seg.text = r.full_text;
        r.segments.push_back(seg);
        r.has_result = 1;
        const uint8_t stop = stops.empty() ? 0 : stops[static_cast<size_t>(i)];
        r.status = stop == 2 ? TALEVERK_STATUS_OUTPUT_REPETITION
                   : stop == 1 ? TALEVERK_STATUS_OUTPUT_TRUNCATED
                               : TALEVERK_STATUS_OK;
        r.output_truncated = stop != 0;
        r.output_repetition = stop == 2;
        if (stop == 2) s.output_truncated = 1;
        r.encode_us = enc_us / share;
        r.decode_us = decode_us / share;
        s.batch_results.push_back(std::move(r));
    }
    if (env_flag("TALEVERK_PERF_DEBUG"))
        log(TALEVERK_LOG_DEBUG,
            "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms (serial x%d)  "
            "decode=%.1fms (batched)",
            n, t_max, window, C, enc_us / 1000.0, n, decode_us / 1000.0);
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::moonshine_streaming
