/*
 * Builds one conformer block as ggml nodes and prepares what the block needs. At load, bind_blocks
 * fills the weights and the raw batch norms, then fold_into_blocks turns those norms into the
 * scale and shift that build_block applies; until then these two pointers are null. For each
 * input, stack_frames makes the features, and position_rows, block_pad_mask and frame_mask compute
 * host arrays for the tensors that BlockGeometry carries. The arrays and the geometry have to
 * agree on context, T and the number of blocks.
 */
#include "blocks/granite_conformer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "blocks/common.h"
#include "blocks/conformer.h"
#include "graph_memory.h"
#include "log.h"
#include "weights.h"

namespace granite_conformer {

// Each module normalizes its input and adds its result to a residual, so x is replaced stage by
// stage. The tap sees tensors while the graph is being built, before they hold values.
ggml_tensor* build_block(ggml_context* ctx, ggml_tensor* x, const BlockWeights& w, const BlockGeometry& g,
                         const StageTap& tap) {
    auto emit = [&](const char* stage, ggml_tensor* t) {
        if (tap) tap(stage, t);
        return t;
    };
    x = emit("post_ff1", tvk::conformer::build_feed_forward(ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_up_w,
                                                            w.ff1_up_b, w.ff1_down_w, w.ff1_down_b));
    ggml_tensor* a = shaw_block_attn(ctx, x, g.zero_pad, nullptr, g.pad_mask, w.attn, g.n_heads, g.head_dim, 1e-5f,
                                     g.context, g.n_blocks, g.T, g.pos_rows);
    // The null goes straight to the caller; nodes already made stay in ctx.
    if (a == nullptr) return nullptr;
    x = emit("post_attn", ggml_add(ctx, x, a));

    // Convolution module: pointwise to 2E, GLU, depthwise (stride 2 when
    // halving), folded batch norm, SiLU, pointwise back to D.
    ggml_tensor* y = tvk::linear(ctx, tvk::layer_norm(ctx, x, w.conv_norm_w, w.conv_norm_b), w.pw1_w, w.pw1_b);
    const int64_t E = y->ne[0] / 2, T = y->ne[1], B = y->ne[2];
    // The two views below use y's strides, so y is first made contiguous. Channels 0..E-1 are the
    // signal and E..2E-1 its gate.
    y = ggml_cont(ctx, y);
    ggml_tensor* lin = ggml_view_3d(ctx, y, E, T, B, y->nb[1], y->nb[2], 0);
    ggml_tensor* gate = ggml_view_3d(ctx, y, E, T, B, y->nb[1], y->nb[2], E * ggml_element_size(y));
    y = ggml_mul(ctx, lin, ggml_sigmoid(ctx, gate));
    // Padding frames are zeroed before the depthwise convolution, whose kernel would otherwise
    // carry them into the last real frames.
    if (g.frame_mask) y = ggml_mul(ctx, y, g.frame_mask);
    // For odd K the padding (K - 1) / 2 keeps T frames at stride 1 and gives T / 2 rounded up at
    // stride 2: T = 7 becomes 4.
    const int K = int(w.dw_w->ne[0]), stride = g.halve ? 2 : 1;
    ggml_tensor* yt = ggml_cont(ctx, ggml_transpose(ctx, y));  // [T, E, B]
    // The kernel runs along the first dimension, hence the transpose above; the second dimension
    // is a dummy of size 1 with no padding.
    ggml_tensor* dw = tvk::conv_depthwise_direct(ctx, ggml_reshape_4d(ctx, w.dw_w, K, 1, 1, E),
                                                 ggml_reshape_4d(ctx, yt, T, 1, E, B), stride, 1, (K - 1) / 2, 0, 1, 1);
    dw = ggml_reshape_3d(ctx, dw, dw->ne[0], E, B);
    dw = ggml_silu(ctx, tvk::channel_affine(ctx, dw, w.bn_scale, w.bn_shift));
    y = tvk::linear(ctx, ggml_cont(ctx, ggml_transpose(ctx, dw)), w.pw2_w, w.pw2_b);  // [D, T', B]

    if (g.halve) {
        // The residual averages frame pairs; an odd last frame is dropped,
        // and so is any convolution frame beyond the pairs.
        const int64_t D = x->ne[0], half = T / 2;
        ggml_tensor* xc = ggml_cont(ctx, x);
        // When T is odd the view skips a frame at the end of each item and is not contiguous, so
        // it is copied before the reshape. T = 7 gives half = 3: frames 0 to 5 form three pairs
        // and frame 6 is left out.
        ggml_tensor* pairs = ggml_reshape_4d(
            ctx, ggml_cont(ctx, ggml_view_3d(ctx, xc, D, 2 * half, B, xc->nb[1], xc->nb[2], 0)), D, 2, half, B);
        ggml_tensor* even = ggml_view_4d(ctx, pairs, D, 1, half, B, pairs->nb[1], pairs->nb[2], pairs->nb[3], 0);
        ggml_tensor* odd =
            ggml_view_4d(ctx, pairs, D, 1, half, B, pairs->nb[1], pairs->nb[2], pairs->nb[3], pairs->nb[1]);
        ggml_tensor* r = ggml_reshape_3d(ctx, ggml_scale(ctx, ggml_add(ctx, ggml_cont(ctx, even), ggml_cont(ctx, odd)), 0.5f),
                                         D, half, B);
        // Brings the convolution to the residual's length; for T = 7 it has 4 frames against 3.
        if (y->ne[1] > half) y = ggml_cont(ctx, ggml_view_3d(ctx, y, D, half, B, y->nb[1], y->nb[2], 0));
        x = ggml_add(ctx, r, y);
    } else {
        x = ggml_add(ctx, x, y);
    }
    emit("post_conv", x);
    x = emit("post_ff2", tvk::conformer::build_feed_forward(ctx, x, w.ff2_norm_w, w.ff2_norm_b, w.ff2_up_w,
                                                            w.ff2_up_b, w.ff2_down_w, w.ff2_down_b));
    return emit("out", tvk::layer_norm(ctx, x, w.out_norm_w, w.out_norm_b));
}

namespace {

// Binds one block's tensors, with names relative to the binder's prefix. The shapes passed are the
// ones build_block relies on. The batch norm goes to bn rather than w, because w holds just the
// folded form.
void bind_block(tvk::TensorBinder& b, const BlockNaming& n, const BlockSizes& z, BlockWeights& w, RawBatchNorm& bn) {
    const auto &kF32 = tvk::kWeightF32, &kMatrix = tvk::kWeightMatrix;
    const std::vector<ggml_type>& kPointwise = n.pointwise_3d ? tvk::kWeightConv : kMatrix;
    auto named = [](std::string a, const char* b, const char* c) { return a + b + c; };
    auto ff = [&](const char* which, ggml_tensor*& uw, ggml_tensor*& ub, ggml_tensor*& dw, ggml_tensor*& db) {
        b(uw, named(which, n.ff_up, ".weight").c_str(), kMatrix, {z.D, z.F});
        b(ub, named(which, n.ff_up, ".bias").c_str(), kF32, {z.F});
        b(dw, named(which, n.ff_down, ".weight").c_str(), kMatrix, {z.F, z.D});
        b(db, named(which, n.ff_down, ".bias").c_str(), kF32, {z.D});
    };
    const std::string attn = std::string("attn") + n.sep, conv = std::string("conv") + n.sep;
    auto pointwise = [&](int64_t in, int64_t out) {
        return n.pointwise_3d ? std::vector<int64_t>{1, in, out} : std::vector<int64_t>{in, out};
    };
    b(w.ff1_norm_w, "norm_ff1.weight", kF32, {z.D});
    b(w.ff1_norm_b, "norm_ff1.bias", kF32, {z.D});
    ff("ff1", w.ff1_up_w, w.ff1_up_b, w.ff1_down_w, w.ff1_down_b);
    b(w.attn.norm_w, "norm_attn.weight", kF32, {z.D});
    b(w.attn.norm_b, "norm_attn.bias", kF32, {z.D});
    b(w.attn.q_w, (attn + "q.weight").c_str(), kMatrix, {z.D, z.A});
    // Keys and values share one matrix, hence the 2 * A outputs.
    b(w.attn.kv_w, (attn + "kv.weight").c_str(), kMatrix, {z.D, 2 * z.A});
    b(w.attn.out_w, (attn + "out.weight").c_str(), kMatrix, {z.A, z.D});
    b(w.attn.out_b, (attn + "out.bias").c_str(), kF32, {z.D});
    // One row for each distance from -max_pos to max_pos, with distance 0 at row max_pos;
    // position_rows computes indices into this table.
    b(w.attn.rel_emb, (attn + "rel_pos_emb.weight").c_str(), kMatrix, {z.head_dim, 2 * z.max_pos + 1});
    b(w.conv_norm_w, "norm_conv.weight", kF32, {z.D});
    b(w.conv_norm_b, "norm_conv.bias", kF32, {z.D});
    b(w.pw1_w, (conv + "pointwise1.weight").c_str(), kPointwise, pointwise(z.D, 2 * z.E));
    b(w.pw1_b, (conv + "pointwise1.bias").c_str(), kF32, {2 * z.E});
    b(w.dw_w, (conv + "depthwise.weight").c_str(), tvk::kWeightConv, {z.K, 1, z.E});
    b(bn.weight, (conv + "bn.weight").c_str(), kF32, {z.E});
    b(bn.bias, (conv + "bn.bias").c_str(), kF32, {z.E});
    b(bn.mean, (conv + "bn.running_mean").c_str(), kF32, {z.E});
    b(bn.var, (conv + "bn.running_var").c_str(), kF32, {z.E});
    b(w.pw2_w, (conv + "pointwise2.weight").c_str(), kPointwise, pointwise(z.E, z.D));
    b(w.pw2_b, (conv + "pointwise2.bias").c_str(), kF32, {z.D});
    b(w.ff2_norm_w, "norm_ff2.weight", kF32, {z.D});
    b(w.ff2_norm_b, "norm_ff2.bias", kF32, {z.D});
    ff("ff2", w.ff2_up_w, w.ff2_up_b, w.ff2_down_w, w.ff2_down_b);
    b(w.out_norm_w, named(n.out_norm, ".weight", "").c_str(), kF32, {z.D});
    b(w.out_norm_b, named(n.out_norm, ".bias", "").c_str(), kF32, {z.D});
}

}  // namespace

// Both vectors are overwritten, and entry i of each belongs to block i, the pairing
// fold_into_blocks depends on. A zero or negative n leaves them empty and succeeds. After a
// failure the vectors keep their full size, with later blocks still null, so they must not be
// used.
bool bind_blocks(ggml_context* ctx, const char* label, int n, const BlockNaming& naming, const BlockSizes& z,
                 std::vector<BlockWeights>& blocks, std::vector<RawBatchNorm>& norms) {
    blocks.assign(size_t(std::max(n, 0)), {});
    norms.assign(blocks.size(), {});
    for (int i = 0; i < n; ++i) {
        tvk::TensorBinder blk{ctx, "enc.blocks." + std::to_string(i) + ".", label};
        bind_block(blk, naming, z, blocks[size_t(i)], norms[size_t(i)]);
        if (!blk.ok) return false;
    }
    return true;
}

// Returns nothing: as with the binder in bind_blocks, success is read from b.ok afterwards. The
// bypass maps the C outputs of the CTC head back to the width D.
void bind_encoder_heads(tvk::TensorBinder& b, int64_t in, int64_t D, int64_t C, ggml_tensor*& input_w,
                        ggml_tensor*& input_b, ggml_tensor*& ctc_w, ggml_tensor*& ctc_b, ggml_tensor*& bypass_w,
                        ggml_tensor*& bypass_b) {
    const auto &kF32 = tvk::kWeightF32, &kMatrix = tvk::kWeightMatrix;
    b(input_w, "enc.input_linear.weight", kMatrix, {in, D});
    b(input_b, "enc.input_linear.bias", kF32, {D});
    b(ctc_w, "enc.ctc_proj.weight", kMatrix, {D, C});
    b(ctc_b, "enc.ctc_proj.bias", kF32, {C});
    b(bypass_w, "enc.ctc_bypass.weight", kMatrix, {C, D});
    b(bypass_b, "enc.ctc_bypass.bias", kF32, {D});
}

// The raw tensors must already hold their data, since they are read back from their backend here.
// ctx and buffer own the new tensors and must outlive every use of scales and shifts. An empty
// list succeeds and leaves ctx and buffer as they were.
bool fold_batch_norms(const std::vector<RawBatchNorm>& raw, ggml_backend_t backend, tvk::ContextPtr& ctx,
                      tvk::BufferPtr& buffer, std::vector<ggml_tensor*>& scales, std::vector<ggml_tensor*>& shifts,
                      bool& context_failed) {
    scales.clear(), shifts.clear();
    context_failed = false;
    if (raw.empty()) return true;
    // Room for the descriptions of two tensors per norm and a little spare; the values go into the
    // backend buffer allocated below.
    ctx.reset(tvk::graph_context(2 * raw.size() * ggml_tensor_overhead() + 256));
    if (!ctx) {
        context_failed = true;
        return false;
    }
    for (const RawBatchNorm& r : raw) {
        scales.push_back(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, r.weight->ne[0]));
        shifts.push_back(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, r.weight->ne[0]));
    }
    buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
    if (!buffer) return false;
    for (size_t i = 0; i < raw.size(); ++i) {
        const size_t n = size_t(raw[i].weight->ne[0]);
        std::vector<float> w(n), b(n), mean(n), var(n), scale(n), shift(n);
        ggml_backend_tensor_get(raw[i].weight, w.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(raw[i].bias, b.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(raw[i].mean, mean.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(raw[i].var, var.data(), 0, n * sizeof(float));
        for (size_t j = 0; j < n; ++j) {
            // Expanding w * (x - mean) / sqrt(var + eps) + b gives x * scale + shift. With w = 2,
            // var = 4, mean = 3 and b = 1, scale is about 1 and shift about -2, so x = 5 gives
            // about 3 either way.
            scale[j] = w[j] / std::sqrt(var[j] + 1e-5f);
            shift[j] = b[j] - mean[j] * scale[j];
        }
        ggml_backend_tensor_set(scales[i], scale.data(), 0, n * sizeof(float));
        ggml_backend_tensor_set(shifts[i], shift.data(), 0, n * sizeof(float));
    }
    return true;
}

// The blocks receive plain pointers into ctx, so ctx and buffer have to live as long as the blocks
// are used.
bool fold_into_blocks(std::vector<BlockWeights>& blocks, const std::vector<RawBatchNorm>& raw, ggml_backend_t backend,
                      tvk::ContextPtr& ctx, tvk::BufferPtr& buffer, const char* label) {
    std::vector<ggml_tensor*> scales, shifts;
    bool context_failed = false;
    if (!fold_batch_norms(raw, backend, ctx, buffer, scales, shifts, context_failed)) {
        tvk::log(TALEVERK_LOG_ERROR, "%s: BatchNorm-fusion %s allocation failed \xE2\x80\x94 out of memory.", label,
                 context_failed ? "context" : "buffer");
        return false;
    }
    for (size_t b = 0; b < scales.size() && b < blocks.size(); ++b) {
        blocks[b].bn_scale = scales[b];
        blocks[b].bn_shift = shifts[b];
    }
    return true;
}

// The input keeps each mel band in one run of F values, while the output keeps each stacked frame
// together, so this also transposes.
std::vector<float> stack_frames(const std::vector<float>& mel, int num_mels, int F, bool deltas) {
    const int per = deltas ? 2 * num_mels : num_mels, width = 2 * per, T = F / 2;
    std::vector<float> out(static_cast<size_t>(T) * width);
    for (int t = 0; t < 2 * T; ++t) {
        // Frame t goes to row t / 2, in its first or second half by parity. With 80 mels and
        // deltas, per is 160 and width 320, so frame 5 starts at 2 * 320 + 160 = 800.
        float* dst = out.data() + size_t(t / 2) * width + size_t(t % 2) * per;
        for (int m = 0; m < num_mels; ++m) {
            const float* row = mel.data() + size_t(m) * F;
            dst[m] = row[t];
            // At the ends the missing neighbour is the frame itself, so frame 0 gets (row[1] -
            // row[0]) / 2.
            if (deltas) dst[num_mels + m] = (row[std::min(t + 1, F - 1)] - row[std::max(t - 1, 0)]) * 0.5f;
        }
    }
    return out;
}

// With context 4 and max_pos 8 the rows are 11, 10, 9, 8, 7, 6, 5. max_pos must be at least
// context - 1 to keep the indices inside the table. A context of 0 gives an empty list.
std::vector<int32_t> position_rows(int context, int max_pos) {
    std::vector<int32_t> rows(static_cast<size_t>(std::max(2 * context - 1, 0)));
    for (int k = 0; k < int(rows.size()); ++k) rows[size_t(k)] = max_pos + std::clamp(context - 1 - k, -context, context);
    return rows;
}

// context must be positive, as it divides T. The masks lie item by item and, within an item, block
// by block.
std::vector<float> block_pad_mask(int context, int T, const std::vector<int32_t>& lengths) {
    const int c = context, g = (T + c - 1) / c;
    const std::vector<int32_t> items = lengths.empty() ? std::vector<int32_t>{T} : lengths;
    std::vector<float> m(items.size() * size_t(g) * c * c, 0.0f);
    for (size_t i = 0; i < items.size(); ++i) {
        const int len = std::min(items[i], T);
        for (int j = 0; j < g; ++j) {
            // With c = 4, T = 10 and a length of 6, the three blocks have 4, 2 and 0 valid keys.
            // In the last one every key is masked; a finite -1e30 keeps a soft-max over such a row
            // from becoming NaN, as it would with minus infinity.
            const int valid = std::clamp(len - j * c, 0, c);
            float* blk = m.data() + (i * size_t(g) + size_t(j)) * c * c;
            for (int q = 0; q < c; ++q)
                for (int k = valid; k < c; ++k) blk[size_t(q) * c + k] = -1e30f;
        }
    }
    return m;
}

// Without lengths the result is a single row of ones. Lengths outside 0..T are clamped, so the
// fill stays within its own row.
std::vector<float> frame_mask(int T, const std::vector<int32_t>& lengths) {
    const size_t n = std::max<size_t>(1, lengths.size());
    std::vector<float> m(n * size_t(T), lengths.empty() ? 1.0f : 0.0f);
    for (size_t i = 0; i < lengths.size(); ++i)
        std::fill_n(m.begin() + ptrdiff_t(i * size_t(T)), std::clamp(lengths[i], 0, T), 1.0f);
    return m;
}

}  // namespace granite_conformer
