#include "blocks/tied_decoder.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "backend.h"
#include "blocks/common.h"
#include "blocks/lm_session.h"
#include "debug.h"
#include "log.h"
#include "graph_threads.h"

namespace causal_lm {
namespace {

using tvk::log;

std::string indexed(const char* fmt, int i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, fmt, i);
    return buf;
}

}  // namespace

taleverk_status bind_gated_layers(tvk::TensorBinder& b, const char* fmt, int n, const GatedLayerShape& s,
                                  std::vector<GatedLayer>& out, bool show_types) {
    const std::vector<ggml_type>& kF32 = tvk::kWeightF32;
    const std::vector<ggml_type>& kMatrix = tvk::kWeightMatrix;
    const int64_t hs = s.hidden, qd = s.n_head * s.head_dim, kd = s.n_head_kv * s.head_dim, I = s.intermediate;
    out.assign(size_t(std::max(n, 0)), GatedLayer{});
    for (int i = 0; i < n && b.ok; ++i) {
        GatedLayer& l = out[size_t(i)];
        b.prefix = indexed(fmt, i);
        b(l.w.attn_norm, "norm_attn.weight", kF32, {hs});
        b(l.w.ffn_norm, "norm_ffn.weight", kF32, {hs});
        b(l.w.wq, "attn.q.weight", kMatrix, {hs, qd});
        b(l.w.wk, "attn.k.weight", kMatrix, {hs, kd});
        b(l.w.wv, "attn.v.weight", kMatrix, {hs, kd});
        b(l.w.wo, "attn.o.weight", kMatrix, {qd, hs});
        b(l.w.q_norm, "attn.q_norm.weight", kF32, {s.head_dim});
        b(l.w.k_norm, "attn.k_norm.weight", kF32, {s.head_dim});
        b(l.gate, "ffn.gate.weight", kMatrix, {hs, I});
        b(l.up, "ffn.up.weight", kMatrix, {hs, I});
        b(l.w.down, "ffn.down.weight", kMatrix, {I, hs});
        if (b.ok && l.gate->type != l.up->type) {
            b.prefix.clear();
            if (show_types)
                return tvk::load_error("%s: ffn gate/up dtype mismatch at layer %d (%d vs %d)", b.label, i,
                                       int(l.gate->type), int(l.up->type));
            return tvk::load_error("%s: ffn gate/up dtype mismatch at layer %d", b.label, i);
        }
    }
    b.prefix.clear();
    return b.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

taleverk_status bind_tied_embedding(ggml_context* ctx, int64_t hidden, int64_t vocab, const char* label,
                                    ggml_tensor*& out) {
    out = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (out == nullptr) return tvk::load_error("%s: missing tensor \"dec.token_embd.weight\"", label);
    const int64_t want[2] = {hidden, vocab};
    for (int i = 0; i < 2; ++i)
        if (out->ne[i] != want[i])
            return tvk::load_error("%s: dec.token_embd.weight ne[%d]=%lld, expected %lld", label, i,
                                   static_cast<long long>(out->ne[i]), static_cast<long long>(want[i]));
    return TALEVERK_STATUS_OK;
}

taleverk_status pack_gated_layers(ggml_backend_t backend, int hidden, int intermediate, std::vector<GatedLayer>& layers,
                                  PackedWeights& packed, const char* label) {
    std::vector<GateUpEntry> entries;
    for (GatedLayer& l : layers) entries.push_back({l.gate, l.up, &l.w.gate_up});
    const int st = pack_gate_up(backend, hidden, intermediate, entries, packed, label);
    if (st != 0) free_packed_weights(packed);
    return taleverk_status(st);
}

ggml_tensor* embed_tokens(ggml_context* ctx, const TiedDecoder& d, ggml_tensor* ids) {
    ggml_tensor* x = ggml_get_rows(ctx, d.token_embd, ids);
    return x->type == GGML_TYPE_F32 ? x : ggml_cast(ctx, x, GGML_TYPE_F32);
}

ggml_tensor* scale_input(ggml_context* ctx, const TiedDecoder& d, ggml_tensor* x) {
    return d.embed_scale == 1.0f ? x : ggml_scale(ctx, x, d.embed_scale);
}

namespace {

ggml_tensor* head_of(ggml_context* ctx, const TiedDecoder& d, ggml_tensor* normed) {
    ggml_tensor* y = ggml_mul_mat(ctx, d.output != nullptr ? d.output : d.token_embd, normed);
    return d.logits_scale == 1.0f ? y : ggml_scale(ctx, y, 1.0f / d.logits_scale);
}

}  // namespace

ggml_tensor* tied_head(ggml_context* ctx, const TiedDecoder& d, ggml_tensor* x) {
    return head_of(ctx, d, ggml_mul(ctx, ggml_rms_norm(ctx, x, d.block.rms_eps), d.output_norm));
}

TiedPrefillGraph build_tied_prefill(ggml_context* ctx, const TiedDecoder& d, const KvCache& kv, int32_t T,
                                    int32_t n_audio, int32_t prefix_len, int32_t suffix_len, bool flash, bool last_only,
                                    const PrefillNames& names) {
    TiedPrefillGraph r;
    if (ctx == nullptr || T <= 0 || n_audio < 0) {
        log(TALEVERK_LOG_ERROR, "%s decoder: invalid arg (T_prompt=%d, T_audio=%d)", d.label, T, n_audio);
        return r;
    }
    if (prefix_len < 0 || suffix_len < 0 || prefix_len + n_audio + suffix_len != T) {
        log(TALEVERK_LOG_ERROR, "%s decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)", d.label,
            prefix_len, n_audio, suffix_len, T);
        return r;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log(TALEVERK_LOG_ERROR, "%s decoder: kv_cache not initialized", d.label);
        return r;
    }
    if (kv.n_ctx < T) {
        log(TALEVERK_LOG_ERROR, "%s decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", d.label, T, kv.n_ctx);
        return r;
    }
    const int64_t h = d.hidden;
    r.input_ids = tvk::input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    if (n_audio > 0) r.audio_in = tvk::input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h, n_audio), "dec.audio_in");
    r.positions = tvk::input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    r.mask = tvk::input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "%s decoder: ggml_new_graph_custom failed", d.label);
        return TiedPrefillGraph{};
    }
    ggml_tensor* x = tvk::tap_tensor(embed_tokens(ctx, d, r.input_ids), "dec.token_emb");
    r.taps.emplace_back(x, "dec.token_emb");
    if (n_audio > 0) {
        ggml_tensor* pre = ggml_view_2d(ctx, x, h, prefix_len, x->nb[1], 0);
        ggml_tensor* suf = ggml_view_2d(ctx, x, h, suffix_len, x->nb[1], size_t(T - suffix_len) * x->nb[1]);
        ggml_tensor* spliced = r.audio_in;
        if (prefix_len > 0) spliced = ggml_concat(ctx, pre, spliced, 1);
        if (suffix_len > 0) spliced = ggml_concat(ctx, spliced, suf, 1);
        x = tvk::tap_tensor(spliced, names.audio_tap);
        r.taps.emplace_back(x, names.audio_stage);
    }
    x = scale_input(ctx, d, x);
    const int32_t layers = int32_t(d.layers->size());
    for (int32_t i = 0; i < layers; ++i) {
        uint64_t flags = flash ? kFlash : 0;
        if (last_only && i == layers - 1) flags |= kLastOnly;
        x = build_block_prefill(ctx, gf, x, (*d.layers)[size_t(i)].w, d.block, kv, i, T, r.mask, r.positions, flags, 1);
        if (x == nullptr) return TiedPrefillGraph{};
        const bool mid = names.mid_stage != nullptr && i == layers / 2 && i > 0 && i < layers - 1;
        if (i == 0 || i == layers - 1 || mid) {
            char name[48];
            std::snprintf(name, sizeof name, "dec.block.%d.out", i);
            x = tvk::tap_tensor(x, name);
            r.taps.emplace_back(x, i == 0 ? names.first_stage : mid ? names.mid_stage : names.last_stage);
        }
    }
    x = tvk::tap_tensor(ggml_mul(ctx, ggml_rms_norm(ctx, x, d.block.rms_eps), d.output_norm), "dec.out_before_head");
    r.taps.emplace_back(x, names.head_stage);
    if (x->ne[1] > 1) x = ggml_view_2d(ctx, x, h, 1, x->nb[1], size_t(x->ne[1] - 1) * x->nb[1]);
    r.logits = tvk::tap_tensor(ggml_reshape_1d(ctx, head_of(ctx, d, x), d.token_embd->ne[1]), names.logits);
    ggml_set_output(r.logits);
    r.taps.emplace_back(r.logits, names.logits_stage);
    ggml_build_forward_expand(gf, r.logits);
    for (auto& [t, stage] : r.taps) ggml_build_forward_expand(gf, t);
    r.graph = gf;
    return r;
}

TiedStepGraph build_tied_step(ggml_context* ctx, const TiedDecoder& d, const KvCache& kv, int32_t n_kv, bool flash) {
    TiedStepGraph r;
    if (ctx == nullptr || n_kv <= 0) {
        log(TALEVERK_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d)", d.label, n_kv);
        return r;
    }
    if (kv.k == nullptr) {
        log(TALEVERK_LOG_ERROR, "%s step: kv_cache not initialized", d.label);
        return r;
    }
    if (kv.n_ctx < n_kv) {
        log(TALEVERK_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", d.label, n_kv, kv.n_ctx);
        return r;
    }
    r.input_id = tvk::input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    r.position = tvk::input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    r.kv_idx = tvk::input_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    r.mask = tvk::input_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "%s step: ggml_new_graph_custom failed", d.label);
        return TiedStepGraph{};
    }
    ggml_tensor* x = scale_input(ctx, d, embed_tokens(ctx, d, r.input_id));
    for (size_t i = 0; i < d.layers->size(); ++i) {
        x = build_block_step(ctx, gf, x, (*d.layers)[i].w, d.block, kv, int(i), n_kv, r.mask, r.position, r.kv_idx,
                             flash ? 1u : 0u);
        if (x == nullptr) return TiedStepGraph{};
    }
    r.logits = tvk::name_tensor(ggml_reshape_1d(ctx, tied_head(ctx, d, x), d.token_embd->ne[1]), "step.logits");
    r.argmax = tvk::name_tensor(ggml_argmax(ctx, r.logits), "step.argmax");
    ggml_set_output(r.logits);
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    r.graph = gf;
    return r;
}

taleverk_status tied_greedy_steps(ggml_backend_sched_t sched, int32_t n_threads, const TiedStepGraph& g, KvCache& kv, int32_t T,
                                  int32_t n_kv, int32_t budget, int32_t end, const char* label,
                                  const char* compute_failed, std::vector<int32_t>& tokens, bool& repetition) {
    return tied_greedy_steps(sched, n_threads, g, kv, T, n_kv, budget, end, label, compute_failed, tokens, repetition, nullptr);
}

taleverk_status tied_greedy_steps(ggml_backend_sched_t sched, int32_t n_threads, const TiedStepGraph& g, KvCache& kv, int32_t T,
                                  int32_t n_kv, int32_t budget, int32_t end, const char* label,
                                  const char* compute_failed, std::vector<int32_t>& tokens, bool& repetition,
                                  tvk::blocks::StepTimes* times) {
    auto ms = [](int64_t from, int64_t to) { return double(to - from) / 1000.0; };
    repetition = false;
    if (tokens.empty() || tokens.back() == end) return TALEVERK_STATUS_OK;
    std::vector<ggml_fp16_t> row(size_t(n_kv), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    for (int32_t pos = T, step = 1; pos < n_kv && int32_t(tokens.size()) < budget; ++pos, ++step) {
        const int64_t step_start = ggml_time_us();
        const int32_t last = tokens.back();
        const int64_t kv_row = pos;
        ggml_backend_tensor_set(g.input_id, &last, 0, sizeof last);
        ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(g.kv_idx, &kv_row, 0, sizeof kv_row);
        std::fill(row.begin(), row.begin() + pos + 1, zero);
        ggml_backend_tensor_set(g.mask, row.data(), 0, row.size() * sizeof(ggml_fp16_t));
        const int64_t compute_start = ggml_time_us();
        const int rc = int(tvk::compute_graph(sched, g.graph, n_threads));
        if (rc != 0) {
            log(TALEVERK_LOG_ERROR, "%s (%d)", compute_failed, rc);
            return TALEVERK_STATUS_BACKEND_ERROR;
        }
        const int64_t compute_end = ggml_time_us();
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        if (times != nullptr) {
            times->input_set.push_back(ms(step_start, compute_start));
            times->compute.push_back(ms(compute_start, compute_end));
            times->argmax_get.push_back(ms(compute_end, ggml_time_us()));
        }
        tokens.push_back(next);
        kv.n_filled = kv.n_used = pos + 1;
        if (step == 8 && tvk::debug::dump_enabled())
            tvk::debug::dump_tensor("dec.logits_raw.gen8", g.logits, "decoder.logits.gen8");
        if (next == end) break;
        if (tvk::trim_repetition(tokens, label, TALEVERK_LOG_WARN)) {
            repetition = true;
            break;
        }
    }
    return TALEVERK_STATUS_OK;
}

BatchedPrefillIO build_tied_prefill_batched(ggml_context* ctx, const TiedDecoder& d, const KvCache& kv, int32_t T,
                                            int32_t B, bool flash) {
    BatchedPrefillIO r;
    if (ctx == nullptr || T <= 0 || B <= 0) {
        log(TALEVERK_LOG_ERROR, "%s prefill(batched): invalid arg (T_prompt_max=%d, n_batch=%d)", d.label, T, B);
        return r;
    }
    if (kv.k == nullptr || kv.n_seq != B) {
        log(TALEVERK_LOG_ERROR, "%s prefill(batched): kv_cache mismatch", d.label);
        return r;
    }
    if (!flash) {
        log(TALEVERK_LOG_ERROR, "%s prefill(batched): requires use_flash", d.label);
        return r;
    }
    if (kv.n_ctx < T) {
        log(TALEVERK_LOG_ERROR, "%s prefill(batched): T_prompt_max=%d > n_ctx=%d", d.label, T, kv.n_ctx);
        return r;
    }
    const int64_t h = d.hidden;
    r = batched_prefill_inputs(ctx, h, T, B);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "%s prefill(batched): ggml_new_graph_custom failed", d.label);
        return BatchedPrefillIO{};
    }
    ggml_tensor* emb = embed_tokens(ctx, d, ggml_reshape_1d(ctx, r.input_ids, int64_t(T) * B));
    ggml_tensor* x = ggml_reshape_3d(ctx, scale_input(ctx, d, batched_prefill_splice(ctx, r, emb)), h, T, B);
    for (size_t i = 0; i < d.layers->size(); ++i) {
        x = block_prefill_batched(ctx, gf, x, (*d.layers)[i].w, d.block, kv, int(i), T, B, r.mask, r.positions,
                                  r.kv_idx, kFlash);
        if (x == nullptr) {
            log(TALEVERK_LOG_ERROR, "%s prefill(batched): block %d failed", d.label, int(i));
            return BatchedPrefillIO{};
        }
    }
    ggml_tensor* rows = ggml_get_rows(ctx, x, r.last_idx);  // [h, 1, B]
    ggml_tensor* logits = tvk::name_tensor(tied_head(ctx, d, ggml_reshape_2d(ctx, rows, h, B)), "prefill.logits");
    r.argmax = tvk::name_tensor(ggml_argmax(ctx, logits), "prefill.argmax");
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    r.graph = gf;
    return r;
}

tvk::EncDecStepIO build_tied_step_batched(ggml_context* ctx, const TiedDecoder& d, const KvCache& kv, int32_t n_kv,
                                          int32_t B, bool flash) {
    tvk::EncDecStepIO io;
    if (ctx == nullptr || n_kv <= 0 || B <= 0) {
        log(TALEVERK_LOG_ERROR, "%s step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", d.label, n_kv, B);
        return io;
    }
    if (kv.k == nullptr) {
        log(TALEVERK_LOG_ERROR, "%s step(batched): kv_cache not initialized", d.label);
        return io;
    }
    if (kv.n_seq != B) {
        log(TALEVERK_LOG_ERROR, "%s step(batched): kv_cache.n_batch=%d != %d", d.label, kv.n_seq, B);
        return io;
    }
    if (kv.n_ctx < n_kv) {
        log(TALEVERK_LOG_ERROR, "%s step(batched): max_n_kv=%d exceeds n_ctx=%d", d.label, n_kv, kv.n_ctx);
        return io;
    }
    if (!flash) {
        log(TALEVERK_LOG_ERROR, "%s step(batched): requires use_flash", d.label);
        return io;
    }
    io = batched_step_inputs(ctx, n_kv, B);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "%s step(batched): ggml_new_graph_custom failed", d.label);
        return tvk::EncDecStepIO{};
    }
    ggml_tensor* x = scale_input(ctx, d, embed_tokens(ctx, d, io.in_tokens));
    for (size_t i = 0; i < d.layers->size(); ++i) {
        x = block_step_batched(ctx, gf, x, (*d.layers)[i].w, d.block, kv, int(i), n_kv, B, io.in_mask, io.in_positions,
                               io.in_kv_index, kFlash);
        if (x == nullptr) {
            log(TALEVERK_LOG_ERROR, "%s step(batched): block %d build failed", d.label, int(i));
            return tvk::EncDecStepIO{};
        }
    }
    io.out_argmax = tvk::name_tensor(ggml_argmax(ctx, tied_head(ctx, d, x)), "step.argmax");
    ggml_set_output(io.out_argmax);
    ggml_build_forward_expand(gf, io.out_argmax);
    io.graph = gf;
    return io;
}

taleverk_status tied_batched_generate(tvk::SessionCore& s, const TiedDecoder& d, KvCache& kv, bool flash,
                                      const std::vector<BatchedPrompt>& items, int32_t n_kv, int32_t end,
                                      int32_t budget, std::vector<std::vector<int32_t>>& tokens,
                                      std::vector<uint8_t>& reasons, DecodeStats& stats) {
    const int32_t B = int32_t(items.size());
    BatchedGraphs graphs;
    graphs.prefill = [&](ggml_context* ctx, int32_t T) { return build_tied_prefill_batched(ctx, d, kv, T, B, flash); };
    graphs.step = [&](ggml_context* ctx) { return build_tied_step_batched(ctx, d, kv, n_kv, B, flash); };
    return batched_generate(s, graphs, d.hidden, items, n_kv, end, budget, tokens, reasons, stats);
}

}  // namespace causal_lm
