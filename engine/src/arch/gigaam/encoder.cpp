// The GigaAM encoder graph: two stride-2 convolutions, then conformer blocks
// with rotary attention on queries and keys and a layer-normalised
// convolution module. One graph serves one utterance or a padded batch.
#include <cmath>
#include <cstring>

#include "blocks/common.h"
#include "blocks/conformer.h"
#include "gigaam.h"
#include "log.h"

namespace tvk::gigaam {
namespace {

// Builds, without computing anything, the ggml graph that turns mel frames into encoder frames.
// build_gigaam_encoder sizes its inputs with stem_frames, runs stem_conv twice, then passes x
// through each block: feed-forward, rotary_attention, convolution module, feed-forward, norm.
// Tensors marked as inputs hold no data until the caller fills them, and those a graph does not
// need stay null in GigaamEncoderGraph. The padding masks exist only for a ragged batch, and their
// presence selects the explicit attention path over the fused one. Shapes are in ggml order,
// fastest dimension first.
ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// conv (stride 2, half-kernel padding) + bias, ReLU, optional frame mask.
ggml_tensor* stem_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, ggml_tensor* mask) {
    const int k = int(w->ne[0]);
    ggml_tensor* y = conv_1d(ctx, w, x, 2, (k - 1) / 2, 1);
    // The bias becomes [1, channels, 1] so that it broadcasts over frames and batch items. The
    // mask must have the length of this convolution's output, not of its input; zeros in it blank
    // padded frames before the next layer can mix them into real ones.
    y = ggml_relu(ctx, ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1)));
    return mask ? ggml_mul(ctx, y, mask) : y;
}

struct Attention {
    int64_t heads;
    ggml_tensor* positions;
    ggml_tensor* pad_mask;  // [T', 1, 1, B] additive, or null
    // Must be false when pad_mask is set, because the fused call is given no mask.
    bool flash;
};

ggml_tensor* rotary_attention(ggml_context* ctx, ggml_tensor* a, const GigaamBlockWeights& w, const Attention& o) {
    const int64_t d = a->ne[0], T = a->ne[1], B = a->ne[2], H = o.heads, hd = d / H;
    // The rotation acts on the input split into heads, before the query and key projections rather
    // than after them. ggml_rope_ext matches positions against the third dimension, hence [hd, H,
    // T, B] here and a permute only afterwards. Values are projected from the unrotated input.
    ggml_tensor* r = ggml_rope_ext(ctx, ggml_reshape_4d(ctx, a, hd, H, T, B), o.positions, nullptr, int(hd),
                                   GGML_ROPE_TYPE_NEOX, 0, 5000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    r = ggml_reshape_3d(ctx, ggml_cont(ctx, r), d, T, B);
    auto heads = [&](ggml_tensor* t) {  // [d, T, B] -> [hd, T, H, B]
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, H, T, B), 0, 2, 1, 3));
    };
    ggml_tensor* q = heads(linear(ctx, r, w.q_w, w.q_b));
    ggml_tensor* k = heads(linear(ctx, r, w.k_w, w.k_b));
    ggml_tensor* v = heads(linear(ctx, a, w.v_w, w.v_b));
    const float scale = 1.0f / std::sqrt(float(hd));
    ggml_tensor* out;
    if (o.flash) {
        out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [hd, H, T, B]
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    } else {
        ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [Tk, Tq, H, B]
        // The mask broadcasts over queries and heads, so it hides key frames. It is added before
        // the softmax applies scale, so its entries are scaled too.
        if (o.pad_mask) scores = ggml_add(ctx, scores, o.pad_mask);
        ggml_tensor* p = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Tk, hd, H, B]
        out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, p), 0, 2, 1, 3));  // [hd, H, Tq, B]
    }
    return linear(ctx, ggml_reshape_3d(ctx, out, d, T, B), w.o_w, w.o_b);
}

conformer::BlockWeights conv_weights(const GigaamBlockWeights& b) {
    conformer::BlockWeights cw;
    cw.pw1_w = b.pw1_w, cw.pw1_b = b.pw1_b;
    cw.dw_w = b.dw_w, cw.dw_b = b.dw_b;
    cw.conv_ln_w = b.conv_ln_w, cw.conv_ln_b = b.conv_ln_b;
    cw.pw2_w = b.pw2_w, cw.pw2_b = b.pw2_b;
    return cw;
}

}  // namespace

int32_t stem_frames(int32_t L, int32_t kernel) {
    // With kernel 5, 100 frames give (100 + 4 - 5) / 2 + 1 = 50, and a second pass gives 25. The
    // guard is needed because integer division truncates towards zero: 0 frames would otherwise
    // give -1 / 2 + 1 = 1.
    const int32_t p = (kernel - 1) / 2;
    return L + 2 * p < kernel ? 0 : (L + 2 * p - kernel) / 2 + 1;
}

GigaamEncoderGraph build_gigaam_encoder(ggml_context* ctx, const GigaamWeights& w, const GigaamHParams& hp,
                                        int32_t T, const char* backend_name, int32_t B, bool ragged) {
    GigaamEncoderGraph g;
    // Failure is reported by a result whose graph is null, so callers must test that field.
    if (ctx == nullptr || T <= 0) {
        log(TALEVERK_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx), T);
        return g;
    }
    B = std::max(B, 1);
    const bool masked = ragged && B > 1;
    const int32_t k = hp.subs_kernel_size, T1 = stem_frames(T, k), Tp = stem_frames(T1, k);
    g.mel_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, T, hp.num_mels, B);
    // Tp < 1 also catches an utterance too short to leave a frame after both convolutions.
    if (g.mel_in == nullptr || Tp < 1) {
        log(TALEVERK_LOG_ERROR, "gigaam encoder: failed to allocate mel_in tensor");
        return GigaamEncoderGraph{};
    }
    input(g.mel_in, "mel.in");
    if (masked) {
        g.mask_s1 = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, T1, 1, B), "enc.pre_encode.mask_s1");
        g.mask_s2 = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, Tp, 1, B), "enc.pre_encode.mask_s2");
    }
    ggml_tensor* x = stem_conv(ctx, g.mel_in, w.conv0_w, w.conv0_b, g.mask_s1);
    x = stem_conv(ctx, x, w.conv2_w, w.conv2_b, g.mask_s2);
    x = tap_tensor(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.subsample.out");  // [d, T', B]
    g.subsample_out = x;
    // Without blocks the graph ends at the stem: out and encoded stay null, and subsample_out is
    // the result.
    if (hp.n_layers <= 0 || w.blocks.empty()) {
        g.graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(g.graph, x);
        return g;
    }
    if (masked) {
        g.attn_pad_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Tp, 1, 1, B), "enc.attn_pad_mask");
        // Broadcast over the channels of [d, T', B].
        g.conv_pad_mask = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, Tp, B), "enc.conv_pad_mask");
    }
    // One position per subsampled frame, shared by all batch items.
    g.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, Tp), "enc.positions");
    const std::string backend = backend_name != nullptr ? backend_name : "";
    g.flash = backend.find("CPU") == std::string::npos && g.attn_pad_mask == nullptr;
    const Attention attn{hp.n_heads, g.positions, g.attn_pad_mask, g.flash};
    conformer::BlockOptions conv;
    conv.d_model = hp.d_model;
    conv.conv_kernel = hp.conv_kernel;
    conv.conv_pad_mask = g.conv_pad_mask;
    conv.conv_layer_norm = true;
    conv.conv.pw_matmul = use_direct_pw_conv(backend_name);
    conv.conv.dw_direct = true;

    const int n = int(w.blocks.size());
    // 16 blocks give mid 7; a single block gives -1, which matches no index, so mid_out stays
    // null.
    g.mid = n / 2 - 1;
    g.last = n - 1;
    for (int i = 0; i < n; ++i) {
        const GigaamBlockWeights& b = w.blocks[size_t(i)];
        // The result replaces x with no residual added here, unlike attention and convolution
        // below.
        x = conformer::build_feed_forward(ctx, x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_l1_w, b.ff1_l1_b, b.ff1_l2_w,
                                          b.ff1_l2_b);
        x = ggml_add(ctx, x, rotary_attention(ctx, layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b), b, attn));
        if (i == 0) g.block0_after_attn = tap_tensor(x, "enc.block.0.after_attn");
        const conformer::BlockWeights cw = conv_weights(b);
        x = ggml_add(ctx, x,
                     conformer::build_conv_module(ctx, layer_norm(ctx, x, b.norm_conv_w, b.norm_conv_b), cw, conv));
        if (i == 0) g.block0_after_conv = tap_tensor(x, "enc.block.0.after_conv");
        x = conformer::build_feed_forward(ctx, x, b.norm_ff2_w, b.norm_ff2_b, b.ff2_l1_w, b.ff2_l1_b, b.ff2_l2_w,
                                          b.ff2_l2_b);
        x = layer_norm(ctx, x, b.norm_out_w, b.norm_out_b);
        g.block_outs.push_back(x);
        char name[48];
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        if (i == 0 || i == g.mid || i == g.last) tap_tensor(x, name);
        if (i == 0) g.block0_out = x;
        if (i == g.mid) g.mid_out = x;
        if (i == g.last) g.last_out = x;
    }
    g.encoded = tap_tensor(x, "rnnt.encoded");
    // Marking it as an output keeps the allocator from reusing its memory. It stays [d, T', B],
    // one contiguous row per frame, while out is the transposed copy.
    ggml_set_output(g.encoded);  // read back after every compute
    g.out = tap_tensor(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.out");
    // The node count grows with the blocks, so the capacity is given explicitly; false leaves out
    // gradients.
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

}  // namespace tvk::gigaam
