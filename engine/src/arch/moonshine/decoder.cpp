/*
 * Builds the decoder as ggml graphs, runs them and turns the token ids into session results. One
 * routine lays out the layers, and three builders wrap it: for a single token at a fixed cache
 * row, for a single token whose row is an input, and for one token of each sequence in a batch.
 * The key and value rows live in the KvCache and outlast the graphs, while the session's compute
 * context holds just the current graph. A run therefore has a fixed order: new context, build,
 * allocate, set inputs, compute, read outputs. The cross-attention rows must be in the cache
 * before the first decoder step. Weight binding and cache allocation at the top of that chain fix
 * the shapes the graphs rely on.
 */
#include "decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "blocks/common.h"
#include "blocks/encdec.h"
#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "graph_threads.h"

namespace tvk::moonshine {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Where a step writes its key and value rows: at a fixed row, or at the
// rows an index input names (one per sequence).
struct RowsAt {
    // Becomes part of the graph's layout, so a graph built with it serves one position only. It is
    // ignored when index is set.
    int32_t row = 0;
    ggml_tensor* index = nullptr;
};

// The layers and head over x [D, n], one token of each of n sequences at
// positions pos; attention sees n_kv rows of each sequence's cache.
ggml_tensor* decoder_body(ggml_context* ctx, ggml_cgraph* gf, const Decoder& d, const KvCache& kv, ggml_tensor* x,
                          ggml_tensor* pos, int32_t n, RowsAt at, int32_t n_kv, ggml_tensor* self_mask,
                          ggml_tensor* cross_mask, bool flash) {
    // D has to be a multiple of H, since the reshape to [hd, H, n] must keep the element count: D
    // = 288 and H = 8 give heads of 36.
    const int32_t D = d.d_model, H = d.n_heads, hd = D / H;
    // Heads are split out first because the rotation works within a head. The third dimension is
    // n, which matches the one position per sequence in pos. Just the first rotary_dims of each
    // head are rotated.
    auto rope = [&](ggml_tensor* t) {
        ggml_tensor* r = ggml_rope_ext(ctx, ggml_reshape_3d(ctx, t, hd, H, n), pos, nullptr, d.rotary_dims, 0, 0,
                                       d.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        return ggml_reshape_2d(ctx, r, D, n);
    };
    // Gives each sequence its own slot with a single query token, so that sequences do not attend
    // to one another.
    auto per_seq = [&](ggml_tensor* t) { return ggml_reshape_3d(ctx, t, D, 1, n); };
    auto write = [&](ggml_tensor* cache, ggml_tensor* rows, int32_t l) {
        if (at.index != nullptr)
            encdec::scatter_rows(ctx, gf, cache, rows, at.index, kv.n_ctx, n, l);
        else
            encdec::write_rows(ctx, gf, cache, rows, kv.n_ctx, l, at.row);
    };
    for (size_t i = 0; i < d.layers->size(); ++i) {
        const DecoderLayer& b = (*d.layers)[i];
        const auto l = static_cast<int32_t>(i);
        ggml_tensor* y = layer_norm(ctx, x, b.norm_self_w, nullptr);
        ggml_tensor* q = per_seq(rope(ggml_mul_mat(ctx, b.sq_w, y)));
        // Keys are stored already rotated for their own position, so cached rows never need
        // rotating again; values are stored as they are. The writes must come before the views
        // below: those are made from the cache tensor and not from the result of the write, and
        // the current token has to see its own row.
        write(kv.self_k, rope(ggml_mul_mat(ctx, b.sk_w, y)), l);
        write(kv.self_v, ggml_mul_mat(ctx, b.sv_w, y), l);
        ggml_tensor* k = encdec::cache_view(ctx, kv.self_k, D, H, n_kv, kv.n_ctx, n, l);
        ggml_tensor* v = encdec::cache_view(ctx, kv.self_v, D, H, n_kv, kv.n_ctx, n, l);
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.so_w, encdec::attend(ctx, q, k, v, self_mask, D, H, flash)));
        y = layer_norm(ctx, x, b.norm_cross_w, nullptr);
        // No rotation here, and decode_batch stores the cross keys unrotated too. The two must
        // stay alike.
        q = per_seq(ggml_mul_mat(ctx, b.cq_w, y));
        // The cross rows come from an earlier graph and are only read here. Window and stride are
        // both t_enc, so items padded to a common length are hidden by cross_mask rather than by a
        // shorter view.
        k = encdec::cache_view(ctx, kv.cross_k, D, H, kv.t_enc, kv.t_enc, n, l);
        v = encdec::cache_view(ctx, kv.cross_v, D, H, kv.t_enc, kv.t_enc, n, l);
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.co_w, encdec::attend(ctx, q, k, v, cross_mask, D, H, flash)));
        x = ggml_add(ctx, x, gated_ffn(ctx, b, layer_norm(ctx, x, b.norm_ffn_w, nullptr), d.ffn_dim));
        // Without a filter every layer's output is tapped; with one, just the layers it picks.
        if (d.dump_block == nullptr || d.dump_block(i, d.layers->size())) {
            char name[64];
            std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
            tap_tensor(x, name);
        }
    }
    // decode_step looks these tensors up by name when dumping, so a renamed tap silently drops out
    // of the dump.
    x = tap_tensor(layer_norm(ctx, x, d.norm_w, nullptr), "dec.out_before_head");
    return tap_tensor(ggml_mul_mat(ctx, d.head, x), "dec.logits_raw");
}

// The output flag keeps the allocator from reusing the tensor's memory for later nodes, so it can
// still be read after the compute. Expanding the graph pulls in everything the tensor depends on.
ggml_tensor* output(ggml_cgraph* gf, ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    ggml_set_output(t);
    ggml_build_forward_expand(gf, t);
    return t;
}

}  // namespace

// The input flag makes the allocator place the tensor up front, so its data can be set between
// allocation and compute.
ggml_tensor* graph_input(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    ggml_set_input(t);
    return t;
}

// The old context is released before the new one is made, so the two never take memory together.
// Every tensor pointer from the previous graph is invalid after this call, even when it returns
// false.
bool fresh_context(taleverk_session& s, size_t bytes) {
    s.compute_ctx.reset();
    s.compute_ctx.reset(graph_context(bytes));
    return static_cast<bool>(s.compute_ctx);
}

// The scheduler still holds the assignments of the last graph and must be reset before it takes
// another. Inputs have no memory until this succeeds, so they are set afterwards.
bool allocate(taleverk_session& s, ggml_cgraph* gf) {
    ggml_backend_sched_reset(s.sched.get());
    return tvk::sched_alloc_graph(s.sched.get(), gf);
}

bool compute(taleverk_session& s, ggml_cgraph* gf) {
    return compute_graph(s.sched.get(), gf, s.n_threads) == GGML_STATUS_SUCCESS;
}

void set_fixed_capabilities(taleverk_model& m) {
    m.capabilities.native_sample_rate = 16000;
    m.capabilities.max_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
    m.capabilities.supports_translate = 0;
    m.set_feature(3);
    m.set_languages({});
}

// run_batch takes the batched path just for these kinds. A new device kind has to be added here,
// or its batches run serially.
bool accelerator_kind(int32_t kind) {
    return kind == kKindMetal || kind == kKindVulkan || kind == kKindCuda || kind == kKindRocm || kind == kKindSycl ||
           kind == kKindGpu;
}

// Rotation works on pairs of dimensions, so the truncated product is rounded down to an even
// number: 54 * 0.5 = 27 becomes 26.
int32_t rotary_dims(int32_t head_dim, float factor) {
    const auto r = static_cast<int32_t>(static_cast<float>(head_dim) * factor);
    return r - r % 2;
}

// fc1 yields both halves at once: the first F columns are the value, the next F the gate, which
// goes through SiLU before the product. With F = 4, columns 0-3 are the value and 4-7 the gate, at
// byte offset 4 * es. Each half is a strided view into rows of 2F, so ggml_cont copies it into a
// contiguous tensor. The order of the halves is fixed by the weights.
ggml_tensor* gated_ffn(ggml_context* ctx, const DecoderLayer& b, ggml_tensor* h, int32_t F) {
    ggml_tensor* u = linear(ctx, h, b.fc1_w, b.fc1_b);  // [2F, n]
    const size_t es = ggml_element_size(u);
    ggml_tensor* value = ggml_cont(ctx, ggml_view_2d(ctx, u, F, u->ne[1], u->nb[1], 0));
    ggml_tensor* gate = ggml_cont(ctx, ggml_view_2d(ctx, u, F, u->ne[1], u->nb[1], es * F));
    return linear(ctx, ggml_mul(ctx, ggml_silu(ctx, gate), value), b.fc2_w, b.fc2_b);
}

// Does nothing if the binder has already failed, and leaves out untouched when the layer count
// check fails. Errors travel through b.ok, which callers have to test afterwards. The attention
// width A may differ from d: q, k and v map d to A, and the output projection maps back. The 10
// equals the number of tensors bound per layer below and has to change with them.
void bind_encoder_layers(TensorBinder& b, int32_t n_layers, int64_t d, int64_t A, int64_t Fe,
                         std::vector<EncoderLayer>& out) {
    if (!b.ok || check_layer_counts(b.ctx, b.label, {{"encoder", n_layers, 10}}) != TALEVERK_STATUS_OK) {
        b.ok = false;
        return;
    }
    out.assign(static_cast<size_t>(std::max(n_layers, 0)), EncoderLayer{});
    const std::vector<ggml_type>&f32 = kWeightF32, &mat = kWeightMatrix;
    for (int i = 0; i < n_layers && b.ok; ++i) {
        EncoderLayer& l = out[static_cast<size_t>(i)];
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "enc.blocks.%d.", i);
        b.prefix = prefix;
        b(l.norm_attn_w, "norm_attn.weight", f32, {d});
        b(l.norm_ffn_w, "norm_ffn.weight", f32, {d});
        b(l.q_w, "attn.q.weight", mat, {d, A});
        b(l.k_w, "attn.k.weight", mat, {d, A});
        b(l.v_w, "attn.v.weight", mat, {d, A});
        b(l.o_w, "attn.out.weight", mat, {A, d});
        b(l.fc1_w, "ffn.fc1.weight", mat, {d, Fe});
        b(l.fc1_b, "ffn.fc1.bias", f32, {Fe});
        b(l.fc2_w, "ffn.fc2.weight", mat, {Fe, d});
        b(l.fc2_b, "ffn.fc2.bias", f32, {d});
    }
    // The binder outlives this call, and a leftover layer prefix would be put before the names
    // bound next.
    b.prefix.clear();
}

// Follows the same error rules as bind_encoder_layers. The 15 is three norms, eight projections
// and four feed-forward tensors.
void bind_decoder_layers(TensorBinder& b, int32_t n_layers, int64_t D, int64_t F, std::vector<DecoderLayer>& out) {
    if (!b.ok || check_layer_counts(b.ctx, b.label, {{"decoder", n_layers, 15}}) != TALEVERK_STATUS_OK) {
        b.ok = false;
        return;
    }
    out.assign(static_cast<size_t>(std::max(n_layers, 0)), DecoderLayer{});
    const std::vector<ggml_type>&f32 = kWeightF32, &mat = kWeightMatrix;
    for (int i = 0; i < n_layers && b.ok; ++i) {
        DecoderLayer& l = out[static_cast<size_t>(i)];
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "dec.blocks.%d.", i);
        b.prefix = prefix;
        b(l.norm_self_w, "norm_self.weight", f32, {D});
        b(l.norm_cross_w, "norm_cross.weight", f32, {D});
        b(l.norm_ffn_w, "norm_ffn.weight", f32, {D});
        // All eight projections are D by D, unlike in the encoder, so one loop can bind them.
        const std::pair<ggml_tensor**, const char*> proj[] = {
            {&l.sq_w, "self_attn.q.weight"},  {&l.sk_w, "self_attn.k.weight"},  {&l.sv_w, "self_attn.v.weight"},
            {&l.so_w, "self_attn.out.weight"}, {&l.cq_w, "cross_attn.q.weight"}, {&l.ck_w, "cross_attn.k.weight"},
            {&l.cv_w, "cross_attn.v.weight"}, {&l.co_w, "cross_attn.out.weight"}};
        for (const auto& [slot, name] : proj) b(*slot, name, mat, {D, D});
        // Twice F, because gated_ffn splits this output into value and gate; fc2 then takes F.
        b(l.fc1_w, "ffn.fc1.weight", mat, {D, 2 * F});
        b(l.fc1_b, "ffn.fc1.bias", f32, {2 * F});
        b(l.fc2_w, "ffn.fc2.weight", mat, {F, D});
        b(l.fc2_b, "ffn.fc2.bias", f32, {D});
    }
    b.prefix.clear();
}

// The tensor pointers belong to ctx and would dangle after its release, so they are cleared with
// it. Calling this on an empty cache is harmless, and kv_cache_init relies on that.
void kv_cache_free(KvCache& kv) {
    kv.buffer.reset();
    kv.ctx.reset();
    kv.self_k = kv.self_v = kv.cross_k = kv.cross_v = kv.cross_mask = nullptr;
    kv.n_ctx = kv.n_filled = kv.n_used = kv.t_enc = 0;
    kv.n_seq = 1;
    kv.cross_ready = false;
}

// Keeps the allocation and its shape. Clearing zeroes the whole buffer, so the cross rows and the
// cross mask go along with the self-attention rows. Either way cross_ready drops, and the cross
// rows have to be written again before decoding.
void kv_cache_reset(KvCache& kv, bool clear_rows) {
    if (clear_rows && kv.buffer) ggml_backend_buffer_clear(kv.buffer.get(), 0);
    kv.n_filled = kv.n_used = 0;
    kv.cross_ready = false;
}

// Any earlier cache is freed first, so a false return leaves nothing usable behind, not even the
// old contents. A count of sequences below 1 is taken as 1. The shape fields are set last, once
// the memory exists.
bool kv_cache_init(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t D, int32_t L, int32_t type,
                   int32_t n_seq, const char* label) {
    kv_cache_free(kv);
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        if (n_seq > 1)
            log(TALEVERK_LOG_ERROR, "%s kv_cache(batched): unsupported kv_type", label);
        else
            log(TALEVERK_LOG_ERROR, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", label, type);
        return false;
    }
    n_seq = std::max(n_seq, 1);
    // Room for five tensor headers: the four row tensors and the optional cross mask. The data
    // itself comes from the backend buffer allocated below.
    kv.ctx.reset(graph_context(ggml_tensor_overhead() * 5 + 256));
    if (!kv.ctx) {
        if (n_seq == 1) log(TALEVERK_LOG_ERROR, "%s kv_cache: ggml_init failed", label);
        return false;
    }
    const auto t = static_cast<ggml_type>(type);
    // Starting with int64_t{L} makes the whole product 64-bit. For example 8 layers, 256 rows, D =
    // 416 and 4 sequences need 3,407,872 elements, or 6,815,744 bytes as F16.
    kv.self_k = ggml_new_tensor_1d(kv.ctx.get(), t, int64_t{L} * n_ctx * D * n_seq);
    kv.self_v = ggml_new_tensor_1d(kv.ctx.get(), t, int64_t{L} * n_ctx * D * n_seq);
    kv.cross_k = ggml_new_tensor_1d(kv.ctx.get(), t, int64_t{L} * T * D * n_seq);
    kv.cross_v = ggml_new_tensor_1d(kv.ctx.get(), t, int64_t{L} * T * D * n_seq);
    // Sequences in a batch have different frame counts and need a mask over the padding. A single
    // sequence gets none, so decode_batch needs at least two items; run_batch sends a lone item
    // down the serial path.
    if (n_seq > 1) kv.cross_mask = ggml_new_tensor_4d(kv.ctx.get(), GGML_TYPE_F16, T, 1, 1, n_seq);
    ggml_set_name(kv.self_k, "kv_self_k");
    ggml_set_name(kv.self_v, "kv_self_v");
    ggml_set_name(kv.cross_k, "kv_cross_k");
    ggml_set_name(kv.cross_v, "kv_cross_v");
    kv.buffer.reset(ggml_backend_alloc_ctx_tensors(kv.ctx.get(), backend));
    if (!kv.buffer) {
        // For a batch nothing is logged here, since decode_batch reports the failure with its own
        // message.
        if (n_seq == 1) log(TALEVERK_LOG_ERROR, "%s kv_cache: buffer alloc failed", label);
        kv_cache_free(kv);
        return false;
    }
    ggml_backend_buffer_clear(kv.buffer.get(), 0);
    kv.n_ctx = n_ctx;
    kv.t_enc = T;
    kv.n_seq = n_seq;
    return true;
}

// Builds the graph for one token, written at row n_past and attending to rows 0 to n_past. With
// n_past = 5 the window is 6 rows, so n_ctx must be at least 6. The window covers exactly the
// filled rows, so no mask is needed, but the graph has to be rebuilt for each token. On failure
// the returned graph pointer is null, which callers must test.
DecoderGraph build_decoder_kv(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t n_past, bool argmax,
                              bool flash) {
    DecoderGraph g;
    if (ctx == nullptr || kv.t_enc < 1) {
        log(TALEVERK_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", d.label,
            static_cast<void*>(ctx), 1, kv.t_enc);
        return g;
    }
    const int32_t n_kv = n_past + 1;
    if (n_kv > kv.n_ctx) {
        log(TALEVERK_LOG_ERROR, "%s decoder_kv: n_kv=%d exceeds n_ctx=%d", d.label, n_kv, kv.n_ctx);
        return g;
    }
    g.token_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "dec.token_ids");
    g.pos_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "dec.pos_ids");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "%s decoder_kv: ggml_new_graph_custom failed", d.label);
        return DecoderGraph{};
    }
    ggml_tensor* x = tap_tensor(ggml_get_rows(ctx, d.token_embd, g.token_ids), "dec.token_emb");
    // Scaling by 1 leaves the values alone; it gives the dump a separate tensor under this name.
    x = tap_tensor(ggml_scale(ctx, x, 1.0f), "dec.embed_sum");
    ggml_tensor* logits =
        decoder_body(ctx, gf, d, kv, x, g.pos_ids, 1, RowsAt{n_past, nullptr}, n_kv, nullptr, nullptr, flash);
    // With argmax a single integer is read back from the device. Otherwise the whole row of log
    // probabilities is the output. Just one of the two fields is set.
    if (argmax)
        g.argmax = output(gf, ggml_argmax(ctx, logits), "dec.argmax");
    else
        g.logits = output(gf, ggml_log(ctx, ggml_soft_max(ctx, logits)), "dec.logits");
    g.graph = gf;
    return g;
}

// Row, position and mask are inputs and the window is fixed at n_kv, so one graph can be computed
// again for later tokens by changing its inputs. The mask has to hide the rows not yet written,
// because the window includes them.
StepGraph build_step_graph(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t n_kv, bool flash) {
    StepGraph g;
    if (ctx == nullptr || n_kv < 1 || kv.t_enc < 1) {
        log(TALEVERK_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", d.label, n_kv, kv.t_enc);
        return g;
    }
    if (n_kv > kv.n_ctx) {
        log(TALEVERK_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", d.label, n_kv, kv.n_ctx);
        return g;
    }
    g.token_id = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    g.pos_id = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    g.kv_idx = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, 1), "step.kv_idx");
    g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "%s step: ggml_new_graph_custom failed", d.label);
        return StepGraph{};
    }
    ggml_tensor* x = ggml_get_rows(ctx, d.token_embd, g.token_id);
    ggml_tensor* logits =
        decoder_body(ctx, gf, d, kv, x, g.pos_id, 1, RowsAt{0, g.kv_idx}, n_kv, g.mask, nullptr, flash);
    g.argmax = output(gf, ggml_argmax(ctx, logits), "step.argmax");
    g.graph = gf;
    return g;
}

// As build_step_graph, but with one token, position, row and mask per sequence. The mask is [W, 1,
// 1, n], so it spreads over the heads and stays separate per sequence. Failures return an empty
// result without a log line.
EncDecStepIO build_step_graph_batched(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t W,
                                      int32_t t_max, int32_t n) {
    EncDecStepIO io;
    // The cross views and the mask both use t_enc as their length, so a cache made for another
    // t_max would not line up.
    if (ctx == nullptr || kv.cross_mask == nullptr || kv.t_enc != t_max) return io;
    io.in_tokens = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.token_ids");
    io.in_positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.pos_ids");
    io.in_kv_index = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n), "step.kv_idx");
    io.in_mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, W, 1, 1, n), "step.self_mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) return EncDecStepIO{};
    ggml_tensor* x = ggml_get_rows(ctx, d.token_embd, io.in_tokens);
    ggml_tensor* logits = decoder_body(ctx, gf, d, kv, x, io.in_positions, n, RowsAt{0, io.in_kv_index}, W,
                                       io.in_mask, kv.cross_mask, true);
    io.out_argmax = output(gf, ggml_argmax(ctx, logits), "step.argmax");
    io.graph = gf;
    return io;
}

// The reserved size equals that of the largest graph built here, the batched step. A bigger graph
// needs a bigger reserve, or the scheduler cannot take it.
taleverk_status ensure_scheduler(taleverk_session& s, const BackendSelection& sel, const char* message) {
    return reserve_scheduler(s, sel.backends, 16384, message);
}

// Names are printf patterns: a per-block entry is expanded once for each block index, and in the
// others the extra argument is ignored. Tensors the graph lacks are skipped, such as layers left
// out by dump_block.
void dump_graph(ggml_cgraph* gf, std::initializer_list<DumpName> names, size_t n_blocks) {
    if (!debug::dump_enabled()) return;
    for (const DumpName& n : names) {
        for (size_t i = 0; i < (n.per_block ? n_blocks : 1); ++i) {
            char name[64], source[64];
            std::snprintf(name, sizeof name, n.name, i);
            std::snprintf(source, sizeof source, n.source, i);
            if (ggml_tensor* t = ggml_graph_get_tensor(gf, name)) debug::dump_tensor(name, t, source);
        }
    }
}

// Builds, runs and reads one decoder step. The first step reads the full row of log probabilities
// and can hand it to the caller; later steps fetch the argmax alone and leave log_probs untouched.
// n_past and the cache counters move on only after success, so a failed step leaves the position
// where it was.
taleverk_status decode_step(taleverk_session& s, const BackendSelection& sel, KvCache& kv, const Decoder& d, bool flash,
                            const char* prefix, int32_t& n_past, int32_t token, bool first, int32_t& next,
                            std::vector<float>* log_probs, StepDump dump) {
    if (taleverk_status st = ensure_scheduler(s, sel, (std::string(prefix) + ": ggml_backend_sched_new failed").c_str()))
        return st;
    if (!fresh_context(s, 4 * kMiB))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "%s: compute context allocation failed (step) — out of memory.",
                    prefix);
    DecoderGraph g = build_decoder_kv(s.compute_ctx.get(), d, kv, n_past, !first, flash);
    if (g.graph == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, g.graph))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "%s: step graph allocation failed — out of memory.", prefix);
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
    // The position is the same number as the cache row the token is written to.
    ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof n_past);
    if (!compute(s, g.graph))
        return fail(TALEVERK_STATUS_BACKEND_ERROR, "%s: decoder compute failed (n_past=%d)", prefix, n_past);
    if (dump == StepDump::first_step)
        dump_graph(g.graph,
                   {{"dec.token_emb", "decoder.embedding"},
                    {"dec.embed_sum", "decoder.embed_sum"},
                    {"dec.block.%zu.out", "decoder.block%zu.out", true},
                    {"dec.out_before_head", "decoder.output_before_head"},
                    {"dec.logits_raw", "decoder.logits_raw"},
                    {"dec.logits", "decoder.logits"}},
                   d.layers->size());
    if (dump == StepDump::raw_logits && debug::dump_enabled())
        if (ggml_tensor* t = ggml_graph_get_tensor(g.graph, "dec.logits_raw"))
            debug::dump_tensor("dec.logits_raw.gen20", t, "decoder.logits_raw.gen");
    if (g.argmax != nullptr) {
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    } else {
        std::vector<float> row(static_cast<size_t>(g.logits->ne[0]));
        ggml_backend_tensor_get(g.logits, row.data(), 0, row.size() * sizeof(float));
        // Among equal maxima the lowest id wins: {-2.0, -0.5, -0.5} gives 1.
        next = static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
        if (log_probs != nullptr) *log_probs = std::move(row);
    }
    ++n_past;
    kv.n_filled = kv.n_used = n_past;
    return TALEVERK_STATUS_OK;
}

// Sizes the cache for the longest encoded item, computes the cross keys and values of all items in
// one graph, then leaves the token loop to encdec_batched_decode. It uses s.sched as it stands, so
// the scheduler must be set up beforehand. The caller has to make sure that at least one item was
// encoded, or t_max is 0.
taleverk_status decode_batch(taleverk_session& s, const BackendSelection& sel, KvCache& kv, const Decoder& d,
                             const std::vector<BatchItem>& items, const BatchDecode& how,
                             std::vector<std::vector<int32_t>>& outputs, std::vector<uint8_t>& stops) {
    const auto n = static_cast<int32_t>(items.size());
    const int32_t D = d.d_model, L = static_cast<int32_t>(d.layers->size());
    int32_t t_max = 0;
    for (const BatchItem& it : items)
        if (it.encoded) t_max = std::max(t_max, it.t_enc);
    // A cache of the same shape is kept to save the allocation, but zeroed so no rows of the last
    // batch remain.
    if (kv.buffer && kv.n_seq == n && kv.t_enc == t_max && kv.n_ctx == how.kv_ctx) {
        kv_cache_reset(kv, true);
    } else if (!kv_cache_init(kv, sel.primary, how.kv_ctx, t_max, D, L, how.kv_type, n, d.label)) {
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "%s: batched KV cache allocation failed — out of memory.",
                    how.prefix);
    }
    if (!fresh_context(s, 8 * kMiB))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY,
                    "%s: compute context allocation failed (cross_kv) — out of memory.", how.prefix);
    ggml_context* ctx = s.compute_ctx.get();
    ggml_tensor* enc = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, t_max, n), "dec.encoder_out");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // Within a layer the items lie one after another, each padded to t_max rows. With t_max = 100
    // and n = 3 a layer spans 300 rows and item 2 starts at row 200.
    const int64_t region = int64_t{t_max} * n;
    for (int32_t l = 0; l < L; ++l) {
        const DecoderLayer& b = (*d.layers)[static_cast<size_t>(l)];
        encdec::write_rows(ctx, gf, kv.cross_k, ggml_reshape_2d(ctx, ggml_mul_mat(ctx, b.ck_w, enc), D, region), region,
                           l, 0);
        encdec::write_rows(ctx, gf, kv.cross_v, ggml_reshape_2d(ctx, ggml_mul_mat(ctx, b.cv_w, enc), D, region), region,
                           l, 0);
    }
    if (!allocate(s, gf))
        return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "%s: cross_kv graph allocation failed — out of memory.",
                    how.prefix);
    std::vector<float> host(static_cast<size_t>(region) * D, 0.0f);
    // The mask is added to the attention scores, so it starts closed at minus infinity and real
    // frames are opened with 0. An item of 60 frames with t_max = 100 opens 0-59 and keeps 60-99
    // shut. A row with no open frame would turn the softmax into NaN.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(region), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    for (int32_t i = 0; i < n; ++i) {
        const BatchItem& it = items[static_cast<size_t>(i)];
        // rows must hold t_enc * D floats. As t_enc is at most t_max, they fit in the item's slot,
        // and the rest stays zero.
        if (it.encoded) std::ranges::copy(it.rows, host.begin() + int64_t{i} * t_max * D);
        // An item without frames keeps frame 0 open, so its attention row is never empty.
        for (int32_t t = 0; t < std::max(it.encoded ? it.t_enc : 0, 1); ++t)
            mask[static_cast<size_t>(i) * t_max + t] = ggml_fp32_to_fp16(0.0f);
    }
    ggml_backend_tensor_set(enc, host.data(), 0, host.size() * sizeof(float));
    if (!compute(s, gf)) return TALEVERK_STATUS_BACKEND_ERROR;
    // The mask lives in the cache's buffer and not in a graph, so it is uploaded once and the step
    // graphs read it from there.
    ggml_backend_tensor_set(kv.cross_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    kv.cross_ready = true;

    // Replaces the compute context, so the cross graph and any earlier step graph are gone after a
    // call. That works because their results are kept in the cache. The captures are references
    // and hold just for the duration of this function.
    const EncDecStepFn step = [&](int32_t W, EncDecStepIO& io) -> taleverk_status {
        if (!fresh_context(s, 16 * kMiB))
            return fail(TALEVERK_STATUS_OUT_OF_MEMORY, "%s: compute context allocation failed (step) — out of memory.",
                        how.prefix);
        io = build_step_graph_batched(s.compute_ctx.get(), d, kv, W, t_max, n);
        return io.graph == nullptr ? TALEVERK_STATUS_GGUF_LOAD_ERROR : TALEVERK_STATUS_OK;
    };
    // Items that were not encoded still take a slot in the batch, which keeps indices aligned, but
    // are marked as not live.
    std::vector<uint8_t> live(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) live[static_cast<size_t>(i)] = items[static_cast<size_t>(i)].encoded;
    stops.clear();
    return encdec_batched_decode(s, s.sched.get(), step, &how.start_token, 1, how.kv_width, how.budget, how.kv_ctx,
                                 how.end_token, n, live.data(), outputs, nullptr, &stops);
}

// An empty token list returns early and leaves the session as it was, has_result included. One
// leading space is dropped from the full text but kept in the raw text: " hello" becomes "hello".
// Older tokens and segments are replaced.
void store_text(taleverk_session& s, const Tokenizer& vocab, const std::vector<int32_t>& out) {
    if (out.empty()) return;
    const std::string text = vocab.decode(out);
    s.raw_text = text;
    s.full_text = !text.empty() && text[0] == ' ' ? text.substr(1) : text;
    s.tokens.clear();
    for (int32_t id : out) {
        TokenEntry t;
        t.id = id;
        t.text = vocab.decode(&id, 1);
        s.tokens.push_back(std::move(t));
    }
    SegmentEntry seg;
    seg.text = s.full_text;
    seg.n_tokens = static_cast<int32_t>(out.size());
    s.segments.assign(1, seg);
    s.returned_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
    s.has_result = 1;
}

// Appends one result per item in input order, failed ones too, so a result can be matched to its
// input. An item without output carries just its own status. The two times are stored as given, so
// the caller has to divide them per item first.
void append_batch_results(taleverk_session& s, const Tokenizer& vocab, const std::vector<BatchItem>& items,
                          const std::vector<std::vector<int32_t>>& outputs, const std::vector<uint8_t>& stops,
                          int64_t encode_us, int64_t decode_us) {
    for (size_t i = 0; i < items.size(); ++i) {
        const BatchItem& it = items[i];
        BatchItemResult r;
        if (!it.encoded || i >= outputs.size()) {
            r.status = it.status;
            s.batch_results.push_back(std::move(r));
            continue;
        }
        const std::string text = vocab.decode(outputs[i]);
        r.raw_text = text;
        r.full_text = !text.empty() && text[0] == ' ' ? text.substr(1) : text;
        SegmentEntry seg;
        seg.text = r.full_text;
        r.segments.push_back(seg);
        r.has_result = 1;
        // Stop 1 means truncated. Stop 2 means repetition and sets both flags, since a repeating
        // output is cut short as well. A missing entry counts as 0, a normal end.
        const uint8_t stop = i < stops.size() ? stops[i] : 0;
        r.status = stop == 2   ? TALEVERK_STATUS_OUTPUT_REPETITION
                   : stop == 1 ? TALEVERK_STATUS_OUTPUT_TRUNCATED
                               : TALEVERK_STATUS_OK;
        r.output_truncated = stop != 0;
        r.output_repetition = stop == 2;
        r.encode_us = encode_us;
        r.decode_us = decode_us;
        s.batch_results.push_back(std::move(r));
    }
}

}  // namespace tvk::moonshine
