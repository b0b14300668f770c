/*
 * Builds ggml compute graphs that turn mel frames into encoder frames, for whole utterances and
 * for cached streaming chunks, and a small graph for voice activity. Nothing is computed here: the
 * functions create named input tensors and wire up operations, and the caller fills the inputs
 * before running the graph. Both encoders subsample the mel through the shared pre-encoder,
 * optionally scale and add speaker kernels, run the conformer blocks in order, and end in finish,
 * which names the outputs and expands the graph. The voice activity head uses the same subsampling
 * but none of the blocks.
 */
#include "encoder.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "blocks/common.h"
#include "debug.h"
#include "log.h"

namespace tvk::parakeet {
namespace {

// Takes one to four sizes, the most a ggml tensor can have; the tensor gets as many dimensions as
// sizes were given. The input flag makes the graph allocator give it memory before the computed
// nodes, so the caller can write it before the run.
ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
    int64_t n[4] = {1, 1, 1, 1};
    int i = 0;
    for (int64_t v : ne) n[i++] = v;
    ggml_tensor* t = ggml_new_tensor(ctx, type, i, n);
    if (t == nullptr) return nullptr;
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Hands its argument back, so that marking can wrap an expression inside an assignment.
ggml_tensor* dumped(ggml_tensor* t) {
    debug::mark_dump_output(t);
    return t;
}

// The switches the model and the device give the convolutions.
conformer::ConvOptions conv_options(const ParakeetHparams& hp, const char* device, bool causal, bool kestrel) {
    // The device defaults come first; the three switches below are then written over them.
    conformer::ConvOptions o = conformer::device_conv_options(device);
    o.causal_subsample = causal;
    o.extent_masks = kestrel;
    o.subsample_pw_unfold_f32 = kestrel;
    (void)hp;
    return o;
}

// The fused attention takes the position scores through its half-precision
// mask, so attention in single precision (asked for, or automatic over
// single-precision weights) runs unfused unless TALEVERK_FORCE_FLASH says so.
bool half_precision_attention(int32_t kv_type, const ParakeetWeights& w) {
    if (kv_type == 1) return true;
    if (kv_type != 43) return false;
    // Only the key weight of the first block is examined and stands for the whole model. An F16 or
    // quantised weight gives true, and so does a model with no blocks or no key weight.
    return w.blocks.empty() || w.blocks.front().linear_k_w == nullptr ||
           w.blocks.front().linear_k_w->type != GGML_TYPE_F32;
}

// Fills in what both encoders share. The context limits, masks and caches are left to the callers,
// which set them on the returned options before building a block.
conformer::BlockOptions block_options(const ParakeetHparams& hp, const ParakeetWeights& w, int32_t kv_type,
                                      const conformer::ConvOptions& conv) {
    conformer::BlockOptions o;
    o.d_model = hp.d_model;
    o.n_heads = hp.n_heads;
    o.conv_kernel = hp.conv_kernel;
    o.kv_type = kv_type;
    // The environment may change the choice, so flash is copied into the options only after the
    // call. The second flag exists to satisfy the signature and its result is dropped.
    bool flash = half_precision_attention(kv_type, w), unused = flash;
    apply_flash_attn_env(flash, unused);
    o.flash_attn = flash;
    o.conv = conv;
    o.conv_left_pad = hp.conv_context_left;
    o.conv_right_pad = hp.conv_context_right;
    o.conv_layer_norm = hp.conv_norm_type == LayerNorm;
    o.helped_products = true;
    return o;
}

// W2 relu(W1 [x; one-hot] + b1) + b2 over [d, T, B].
ggml_tensor* prompt_network(ggml_context* ctx, const ParakeetWeights& w, ggml_tensor* x, ggml_tensor* one_hot) {
    // Joined along the channels, so the first layer sees d + num_prompts inputs per frame. The
    // one-hot must match x in T and B.
    ggml_tensor* h = ggml_concat(ctx, x, one_hot, 0);
    h = ggml_relu(ctx, linear(ctx, h, w.prompt_first.w, w.prompt_first.b));
    return linear(ctx, h, w.prompt_second.w, w.prompt_second.b);
}

// W3 relu(W0 x + b0) + b3.
ggml_tensor* two_layer(ggml_context* ctx, const LinearPair& a, const LinearPair& b, ggml_tensor* x) {
    return linear(ctx, ggml_relu(ctx, linear(ctx, x, a.w, a.b)), b.w, b.b);
}

// Steps 14 to 16 of both encoders: the final output, the prompt network and
// the graph expansion.
bool finish(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp, ggml_tensor* x, int64_t T,
            int64_t B, const char* who, EncoderGraph& g) {
    g.encoder_out = dumped(name_tensor(x, "enc.final"));
    ggml_tensor* out = g.encoder_out;
    if (hp.has_prompts) {
        // With prompts the encoder output is an intermediate node, whose buffer the allocator
        // could hand to later operations. The output flag keeps it readable after the run.
        ggml_set_output(g.encoder_out);
        g.prompt_one_hot_in = input(ctx, GGML_TYPE_F32, {hp.num_prompts, T, B, 1}, "prompt.one_hot.in");
        if (g.prompt_one_hot_in == nullptr) {
            log(TALEVERK_LOG_ERROR, "%s: failed to allocate prompt.one_hot.in tensor", who);
            return false;
        }
        g.prompted_out = dumped(name_tensor(prompt_network(ctx, w, g.encoder_out, g.prompt_one_hot_in), "enc.prompted"));
        out = g.prompted_out;
    }
    g.output = out;
    ggml_set_output(out);
    // The streaming encoder arrives with a graph its blocks have already used, and that one must
    // be kept. The offline encoder has none yet, so it is created here with room for 8192 nodes.
    if (g.graph == nullptr) {
        g.graph = ggml_new_graph_custom(ctx, 8192, false);
        if (g.graph == nullptr) {
            log(TALEVERK_LOG_ERROR, "%s: ggml_new_graph_custom failed", who);
            return false;
        }
    }
    ggml_build_forward_expand(g.graph, out);
    if (hp.has_prompts) ggml_build_forward_expand(g.graph, g.encoder_out);
    return true;
}

}  // namespace

// Maps the model's names to those of the shared conformer block. It creates no tensors, so the
// result refers to the model's weights and is usable only while they live.
conformer::BlockWeights block_weights(const ParakeetBlockWeights& b) {
    conformer::BlockWeights w;
    w.ff1_norm_w = b.norm_ff1_w;
    w.ff1_norm_b = b.norm_ff1_b;
    w.ff1_up_w = b.ff1_linear1_w;
    w.ff1_up_b = b.ff1_linear1_b;
    w.ff1_down_w = b.ff1_linear2_w;
    w.ff1_down_b = b.ff1_linear2_b;
    w.att_norm_w = b.norm_attn_w;
    w.att_norm_b = b.norm_attn_b;
    w.q_w = b.linear_q_w;
    w.q_b = b.linear_q_b;
    w.k_w = b.linear_k_w;
    w.k_b = b.linear_k_b;
    w.v_w = b.linear_v_w;
    w.v_b = b.linear_v_b;
    w.o_w = b.linear_out_w;
    w.o_b = b.linear_out_b;
    w.pos_w = b.linear_pos_w;
    w.pos_bias_u = b.pos_bias_u;
    w.pos_bias_v = b.pos_bias_v;
    w.conv_norm_w = b.norm_conv_w;
    w.conv_norm_b = b.norm_conv_b;
    w.pw1_w = b.pointwise1_w;
    w.pw1_b = b.pointwise1_b;
    w.dw_w = b.depthwise_w;
    w.dw_b = b.depthwise_b;
    w.pw2_w = b.pointwise2_w;
    w.pw2_b = b.pointwise2_b;
    w.bn_scale = b.bn_scale;
    w.bn_shift = b.bn_shift;
    // The bn_w and bn_b pair fills the layer norm slots, next to bn_scale and bn_shift. Which kind
    // of norm the model has is told by conv_layer_norm, which block_options derives from
    // conv_norm_type.
    w.conv_ln_w = b.bn_w;
    w.conv_ln_b = b.bn_b;
    w.ff2_norm_w = b.norm_ff2_w;
    w.ff2_norm_b = b.norm_ff2_b;
    w.ff2_up_w = b.ff2_linear1_w;
    w.ff2_up_b = b.ff2_linear1_b;
    w.ff2_down_w = b.ff2_linear2_w;
    w.ff2_down_b = b.ff2_linear2_b;
    w.out_norm_w = b.norm_out_w;
    w.out_norm_b = b.norm_out_b;
    return w;
}

// Shared by the offline, streaming and voice activity graphs, so a change in this mapping reaches
// all three.
conformer::SubsampleWeights subsample_weights(const ParakeetWeights& w) {
    conformer::SubsampleWeights s;
    s.conv0_w = w.pre_conv0.w;
    s.conv0_b = w.pre_conv0.b;
    s.conv2_w = w.pre_conv2.w;
    s.conv2_b = w.pre_conv2.b;
    s.conv3_w = w.pre_conv3.w;
    s.conv3_b = w.pre_conv3.b;
    s.conv5_w = w.pre_conv5.w;
    s.conv5_b = w.pre_conv5.b;
    s.conv6_w = w.pre_conv6.w;
    s.conv6_b = w.pre_conv6.b;
    s.out_w = w.pre_out.w;
    s.out_b = w.pre_out.b;
    return s;
}

// Callback for build_block; user must be the EncoderGraph being built. The position in kTaps is
// also the index in block0_taps, so "after_conv" lands in slot 2 as enc.block.0.after_conv. A name
// outside the table is ignored.
void name_block0_tap(void* user, const char* name, ggml_tensor* t) {
    static const char* const kTaps[] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};
    auto* g = static_cast<EncoderGraph*>(user);
    for (size_t i = 0; i < 5; ++i) {
        if (std::strcmp(name, kTaps[i]) != 0) continue;
        char buf[64];
        std::snprintf(buf, sizeof buf, "enc.block.0.%s", name);
        ggml_set_name(t, buf);
        g->block0_taps[i] = dumped(t);
    }
}

// Adds a residual correction to the frames ahead of the first block. Without a speaker mask each
// frame counts as the target speaker's; with one, x is multiplied by the mask before it enters the
// kernel.
ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const std::vector<SpeakerKernel>& kernels,
                                    bool apply, ggml_tensor* spk_mask, ggml_tensor* bg_mask) {
    if (!apply || kernels.empty()) return x;
    for (const SpeakerKernel& k : kernels) {
        // The injection point is the input of block 0, so kernels for other layers are passed
        // over.
        if (k.layer != 0) continue;
        if (spk_mask == nullptr) {
            x = ggml_add(ctx, x, two_layer(ctx, k.first, k.second, x));
            if (k.has_bg) {
                // The background kernel of an all-zero input: a constant frame.
                ggml_tensor* c = linear(ctx, ggml_relu(ctx, k.bg_first.b), k.bg_second.w, k.bg_second.b);
                x = ggml_add(ctx, x, c);
            }
            continue;
        }
        // The [1, T] mask broadcasts over the channels. A frame masked to 0 still receives the
        // kernel's bias response, W3 relu(b0) + b3, so it is not left unchanged.
        x = ggml_add(ctx, x, two_layer(ctx, k.first, k.second, ggml_mul(ctx, x, spk_mask)));
        // Runs on x after the speaker correction has been added, so swapping the two steps would
        // change the result. Without a background mask this part is left out.
        if (k.has_bg && bg_mask != nullptr)
            x = ggml_add(ctx, x, two_layer(ctx, k.bg_first, k.bg_second, ggml_mul(ctx, x, bg_mask)));
    }
    return x;
}

// A null graph in the result means failure. On success the caller must check which inputs are
// non-null before filling them, since masks, kept frames and prompts exist only in some
// configurations.
EncoderGraph build_encoder(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp, int32_t n_mel_frames,
                           int32_t kv_type, const char* device_name, const EncoderWindow* window, int32_t n_batch,
                           EncoderInputOptions opts) {
    EncoderGraph g;
    if (ctx == nullptr || n_mel_frames < 1) {
        log(TALEVERK_LOG_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
            n_mel_frames);
        return g;
    }
    if (hp.subsampling_factor != 8) {
        log(TALEVERK_LOG_ERROR, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
            hp.subsampling_factor);
        return g;
    }
    // The mel bins must divide evenly by the subsampling factor: 80 and 128 pass, 100 is refused.
    if (hp.num_mels < 1 || hp.num_mels % 8 != 0) {
        log(TALEVERK_LOG_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d", hp.num_mels, 8);
        return g;
    }
    // Zero and negative batch sizes count as one utterance.
    const int64_t B = n_batch < 2 ? 1 : n_batch;
    const int64_t d = hp.d_model;
    g.mel_in = input(ctx, GGML_TYPE_F32, {n_mel_frames, hp.num_mels, 1, B}, "mel.in");
    if (g.mel_in == nullptr) {
        log(TALEVERK_LOG_ERROR, "parakeet encoder: failed to allocate mel_in tensor");
        return g;
    }
    dumped(g.mel_in);
    // Padding arises when utterances of different lengths share a batch, so a single one gets
    // length masks only if the model asks for them through kestrel_masking.
    const bool masks = opts.length_masking && (B > 1 || hp.kestrel_masking);
    // Only ChunkedLimited makes the subsampling causal; ChunkedLimitedWithRc does not.
    const conformer::ConvOptions conv =
        conv_options(hp, device_name, hp.att_context_style == ChunkedLimited, hp.kestrel_masking);
    ggml_tensor* x = conformer::build_pre_encode(ctx, subsample_weights(w), g.mel_in, conv, "enc.pre_encode",
                                                 "parakeet", masks ? &g.subsample_masks : nullptr);
    if (x == nullptr) return EncoderGraph{};
    g.pre_encode_out = dumped(x);
    // The factor is the square root of the width, for example 32 for d = 1024.
    if (hp.xscaling) x = name_tensor(ggml_scale(ctx, x, std::sqrt(static_cast<float>(d))), "enc.pre_encode.xscaled");

    // Frame selection and speaker masks work on a single utterance; for a larger batch the option
    // is ignored.
    const bool kernel_mode = opts.kernel_mode && B == 1;
    if (kernel_mode && opts.n_kept_frames >= 1) {
        // The indices count frames after subsampling. ggml_get_rows picks rows of a matrix, hence
        // the reshape to [d, frames] and back to three dimensions afterwards.
        g.kept_frames_in = input(ctx, GGML_TYPE_I32, {opts.n_kept_frames}, "mt_keep.in");
        ggml_tensor* rows = ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, d, x->ne[1]), g.kept_frames_in);
        x = name_tensor(ggml_reshape_3d(ctx, rows, d, opts.n_kept_frames, 1), "enc.pre_encode.mt_gathered");
    }
    // Read after the selection, so that masks and positions are sized for the kept frames: with 60
    // of 100 frames kept, T is 60.
    const int64_t T = x->ne[1];
    if (hp.has_spk_kernel) {
        // Outside kernel mode both masks stay null, which selects the unmasked path of
        // inject_speaker_kernels.
        if (kernel_mode) {
            g.spk_mask_in = input(ctx, GGML_TYPE_F32, {1, T}, "spk_mask.in");
            g.bg_mask_in = input(ctx, GGML_TYPE_F32, {1, T}, "bg_mask.in");
        }
        x = name_tensor(inject_speaker_kernels(ctx, x, w.speaker_kernels, true, g.spk_mask_in, g.bg_mask_in),
                        "enc.pre_encode.spk_injected");
    }

    const int32_t n = static_cast<int32_t>(w.blocks.size());
    if (n > 0) {
        const int64_t left = hp.att_context_left, right = hp.att_context_right;
        // A chunk is one frame plus its right context. A negative right context can make this 0,
        // which the C > 0 test below keeps out of the division.
        const int64_t C = right + 1;
        // ChunkedLimitedWithRc counts as chunked only when the caller passes a window; otherwise
        // it gets plain limited or full attention.
        const bool chunked = hp.att_context_style == ChunkedLimited ||
                             (hp.att_context_style == ChunkedLimitedWithRc && window != nullptr);
        // The keys a chunk can see: its own chunk plus the whole chunks that fit into the left
        // context. For left = 70 and right = 13, C is 14 and W is (5 + 1) * 14 = 84.
        const int64_t W = C > 0 && left >= 0 ? (left / C + 1) * C : 0;
        // For long input a mask per chunk replaces the T by T one. With C = 14 and W = 84 this
        // starts above 1008 frames; at T = 1400 the mask holds 84 * 14 * 100 = 117600 values
        // instead of 1960000. Length masks or a batch rule it out.
        g.blocked_chunk_mask = B == 1 && hp.att_context_style == ChunkedLimited && !masks && left >= 0 && right >= 0 &&
                               T > 12 * W;
        // The number of relative positions. Full or chunked attention over T frames needs 2T - 1
        // of them, limited attention left + right + 1, and the blocked form C - 1 + W, which is 97
        // for the sizes above.
        int64_t P;
        if (g.blocked_chunk_mask)
            P = C - 1 + W;
        else if (chunked || left < 0 || right < 0)
            P = 2 * T - 1;
        else
            P = left + right + 1;
        // The run dumps the position table and the chunk mask after the
        // computation: as outputs their buffers are not reused.
        g.pos_emb_in = dumped(input(ctx, GGML_TYPE_F32, {d, P}, "pos_emb.in"));
        // The blocked mask has one slice per chunk, rounded up so that a partial last chunk gets
        // its own: 1009 frames in chunks of 14 give 73 slices.
        if (chunked)
            g.chunk_mask_in = dumped(g.blocked_chunk_mask
                                         ? input(ctx, GGML_TYPE_F32, {W, C, 1, (T + C - 1) / C}, "attn.chunked_mask.in")
                                         : input(ctx, GGML_TYPE_F32, {T, T, 1, 1}, "attn.chunked_mask.in"));
        // The padding masks broadcast over the channels, so time is their second dimension.
        if (window != nullptr && window->valid_frames >= 0 && window->valid_frames < T)
            g.conv_pad_mask_in = input(ctx, GGML_TYPE_F32, {1, T, 1, 1}, "conv.pad_mask.in");
        // The batch masks carry B in different dimensions: the fourth for attention, where the
        // mask broadcasts over queries and heads, and the third for convolution. The convolution
        // mask made here takes the place of a window mask.
        if (masks) {
            g.attn_pad_mask_in = input(ctx, GGML_TYPE_F32, {T, 1, 1, B}, "attn.pad_mask.in");
            g.conv_pad_mask_in = input(ctx, GGML_TYPE_F32, {1, T, B, 1}, "conv.pad_mask.batch.in");
        }
        // One set of options serves all the blocks, so whatever differs between layers has to be
        // passed to build_block separately.
        conformer::BlockOptions o = block_options(hp, w, kv_type, conv);
        o.att_context_left = hp.att_context_left;
        o.att_context_right = hp.att_context_right;
        o.chunked = chunked ? 1 : 0;
        o.windowed = g.blocked_chunk_mask ? 1 : 0;
        o.chunk_mask = g.chunk_mask_in;
        o.att_pad_mask = g.attn_pad_mask_in;
        o.conv_pad_mask = g.conv_pad_mask_in;
        for (int32_t i = 0; i < n; ++i) {
            x = conformer::build_block(ctx, x, g.pos_emb_in, block_weights(w.blocks[static_cast<size_t>(i)]), o,
                                       i == 0 ? &name_block0_tap : nullptr, &g);
            if (x == nullptr) return EncoderGraph{};
            // Keeps the middle and last block outputs for inspection: blocks 12 and 23 of 24. With
            // two blocks both indices are 1 and the tensor is stored as mid_block_out only; a
            // single block is covered by the block 0 taps.
            if (n > 1 && (i == n / 2 || i == n - 1)) {
                char name[64];
                std::snprintf(name, sizeof name, "enc.block.%d.out", i);
                if (i != 0) ggml_set_name(x, name);
                (i == n / 2 ? g.mid_block_out : g.last_block_out) = dumped(x);
            }
        }
        g.mid_block_index = n / 2;
        g.last_block_index = n - 1;
    }
    if (!finish(ctx, w, hp, x, T, B, "parakeet encoder", g)) {
        // finish may fail with other fields already set, so the null graph is what tells the
        // caller.
        g.graph = nullptr;
        return g;
    }
    return g;
}

// Builds the graph for one chunk with cached left context. The caller supplies one attention and
// one convolution cache per layer in io; the tensors for the updated caches are created here and
// returned in the same struct, to be carried over to the next chunk.
EncoderGraph build_stream_encoder(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp,
                                  int32_t n_mel_chunk_frames, int32_t drop_extra, StreamCacheIo& io, int32_t kv_type,
                                  const char* device_name, bool speaker_masks) {
    EncoderGraph g;
    const size_t n = w.blocks.size();
    if (ctx == nullptr || n_mel_chunk_frames < 1) {
        log(TALEVERK_LOG_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
            static_cast<void*>(ctx), n_mel_chunk_frames);
        return g;
    }
    if (hp.subsampling_factor != 8) {
        log(TALEVERK_LOG_ERROR, "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
            hp.subsampling_factor);
        return g;
    }
    if (hp.att_context_style != ChunkedLimited) {
        log(TALEVERK_LOG_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
        return g;
    }
    // Checked before anything indexes the caches by layer.
    if (io.channel_in.size() != n || io.time_in.size() != n) {
        log(TALEVERK_LOG_ERROR,
            "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, time=%zu)",
            static_cast<int>(n), io.channel_in.size(), io.time_in.size());
        return g;
    }
    const int64_t d = hp.d_model;
    g.mel_in = input(ctx, GGML_TYPE_F32, {n_mel_chunk_frames, hp.num_mels, 1, 1}, "stream.mel.in");
    const conformer::ConvOptions conv = conv_options(hp, device_name, true, false);
    ggml_tensor* x = conformer::build_pre_encode(ctx, subsample_weights(w), g.mel_in, conv, "stream.enc.pre_encode",
                                                 "parakeet stream", nullptr);
    if (x == nullptr) return EncoderGraph{};
    g.pre_encode_out = x;
    if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(d)));
    // Removes leading frames after subsampling: with 10 frames and drop_extra = 2 the view starts
    // two rows in and keeps 8. Dropping all of them would leave an empty chunk, so that is
    // refused. pre_encode_out still refers to the full set.
    if (drop_extra > 0) {
        if (drop_extra >= x->ne[1]) {
            log(TALEVERK_LOG_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop_extra,
                static_cast<long long>(x->ne[1]));
            return EncoderGraph{};
        }
        x = ggml_cont(ctx, ggml_view_3d(ctx, x, d, x->ne[1] - drop_extra, 1, x->nb[1], x->nb[2], drop_extra * x->nb[1]));
    }
    const int64_t T = x->ne[1];
    if (hp.has_spk_kernel) {
        if (speaker_masks) {
            g.spk_mask_in = input(ctx, GGML_TYPE_F32, {1, T}, "stream.spk_mask.in");
            g.bg_mask_in = input(ctx, GGML_TYPE_F32, {1, T}, "stream.bg_mask.in");
        }
        x = inject_speaker_kernels(ctx, x, w.speaker_kernels, true, g.spk_mask_in, g.bg_mask_in);
    }
    // The cache length is read from layer 0 and used for the mask, the positions and every layer's
    // outputs, so all layers must share it.
    const int64_t L = n > 0 ? io.channel_in[0]->ne[1] : 0;
    // Key and value caches are used only if the caller supplies them for every layer and dumping
    // is off.
    const bool kv = !debug::dump_enabled() && io.k_in.size() == n && io.v_in.size() == n && n > 0;
    // The T queries look at L + T keys, so distances run from L + T - 1 back to T - 1 ahead. L =
    // 70 and T = 14 give 97 positions.
    const int64_t P = L + 2 * T - 1;
    // Position projections from the caller are reused only if they were made for this same P.
    // pos_emb_in then stays null and must not be filled.
    const bool memo = io.pos_proj_len == P && io.pos_proj.size() == n && n > 0;
    if (!memo) g.pos_emb_in = input(ctx, GGML_TYPE_F32, {d, P}, "stream.pos_emb.in");
    g.chunk_mask_in = input(ctx, GGML_TYPE_F32, {L + T, T, 1, 1}, "stream.attn.chunked_mask.in");
    // Created before the blocks because they receive it through o.graph. Their cache writes are
    // not inputs of the encoder output, so expanding from that output alone would not reach them.
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) return g;

    conformer::BlockOptions o = block_options(hp, w, kv_type, conv);
    // No fixed context limits here: the [L + T, T] chunk mask decides what each query may see.
    o.att_context_left = -1;
    o.att_context_right = -1;
    o.chunked = 1;
    o.windowed = 0;
    o.chunk_mask = g.chunk_mask_in;
    o.graph = g.graph;
    const int64_t Wt = n > 0 ? io.time_in[0]->ne[1] : 0;
    // Clears pointers from an earlier build. The key and value lists stay empty when those caches
    // are off.
    io.channel_out.assign(n, nullptr);
    io.time_out.assign(n, nullptr);
    io.k_out.assign(kv ? n : 0, nullptr);
    io.v_out.assign(kv ? n : 0, nullptr);
    // Creates the destination tensor for one layer's cache. The output flag keeps its contents
    // readable after the run, when the caller collects them for the next chunk.
    auto output_tensor = [&](int64_t ne0, int64_t ne1, const char* fmt, size_t i) {
        char name[64];
        std::snprintf(name, sizeof name, fmt, static_cast<int>(i));
        ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
        if (t != nullptr) {
            ggml_set_name(t, name);
            ggml_set_output(t);
        }
        return t;
    };
    for (size_t i = 0; i < n; ++i) {
        io.time_out[i] = output_tensor(d, Wt, "stream.cache_tm_out.%d", i);
        // The attention input is written in both modes: the block writes its
        // key and value caches only together with it.
        io.channel_out[i] = output_tensor(d, L, "stream.cache_ch_out.%d", i);
        if (kv) {
            io.k_out[i] = output_tensor(d, L, "stream.cache_k_out.%d", i);
            io.v_out[i] = output_tensor(d, L, "stream.cache_v_out.%d", i);
        }
        if (io.time_out[i] == nullptr || io.channel_out[i] == nullptr || (kv && (!io.k_out[i] || !io.v_out[i])))
            return g;
        // The same options object is reused for each layer, so every cache field is assigned on
        // each pass, null included; a skipped one would still point at the previous layer's
        // tensor.
        o.att_cache = io.channel_in[i];
        o.att_cache_out = io.channel_out[i];
        o.conv_cache = io.time_in[i];
        o.conv_cache_out = io.time_out[i];
        o.k_cache = kv ? io.k_in[i] : nullptr;
        o.v_cache = kv ? io.v_in[i] : nullptr;
        o.k_cache_out = kv ? io.k_out[i] : nullptr;
        o.v_cache_out = kv ? io.v_out[i] : nullptr;
        o.pos_term = memo ? io.pos_proj[i] : nullptr;
        x = conformer::build_block(ctx, x, g.pos_emb_in, block_weights(w.blocks[i]), o);
        if (x == nullptr) {
            g.graph = nullptr;
            return g;
        }
    }
    if (!finish(ctx, w, hp, x, T, 1, "parakeet streaming encoder", g)) g.graph = nullptr;
    return g;
}

// Gives one speech probability per subsampled frame: a projection, a convolution over neighbouring
// frames, and a sigmoid. The result has shape [1, T], and a null graph means failure.
VadHeadGraph build_vad_head(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp, int32_t n_mel_frames,
                            const char* device_name) {
    VadHeadGraph g;
    if (ctx == nullptr || n_mel_frames < 1 || !hp.has_vad_head || w.vad_proj.w == nullptr) {
        log(TALEVERK_LOG_ERROR, "parakeet vad: invalid arg (no vad head or empty mel)");
        return g;
    }
    g.mel_in = input(ctx, GGML_TYPE_F32, {n_mel_frames, hp.num_mels, 1, 1}, "vad.mel.in");
    const conformer::ConvOptions conv = conv_options(hp, device_name, false, hp.kestrel_masking);
    ggml_tensor* x = conformer::build_pre_encode(ctx, subsample_weights(w), g.mel_in, conv, "vad.pre_encode",
                                                 "parakeet vad", hp.kestrel_masking ? &g.subsample_masks : nullptr);
    if (x == nullptr) return VadHeadGraph{};
    const int64_t d = hp.d_model, A = hp.vad_hidden, T = x->ne[1];
    // Drops the batch dimension, since the projection below is a plain matrix product over [d, T].
    g.pre_encode_out = x = ggml_reshape_2d(ctx, x, d, T);
    ggml_tensor* wp = ggml_reshape_2d(ctx, w.vad_proj.w, d, A);
    g.proj = name_tensor(ggml_silu(ctx, ggml_add(ctx, mul_mat_f32acc(ctx, wp, x), w.vad_proj.b)), "vad.proj");
    // The convolution slides along the first dimension, so time has to move there; the transpose
    // after it restores [A, T] for the output layer.
    ggml_tensor* xt = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_transpose(ctx, g.proj)), T, A, 1);
    const int B = hp.vad_context_kernel;
    // Padding by half the kernel keeps the length for an odd kernel: size 5 with padding 2 gives T
    // + 4 - 5 + 1 = T.
    ggml_tensor* c = conv_1d(ctx, w.vad_ctx.w, xt, 1, B / 2, 1);  // [T, A, 1]
    // The bias is shaped [1, A] so that it broadcasts over time, which is still the first
    // dimension here.
    c = ggml_add(ctx, ggml_reshape_2d(ctx, c, c->ne[0], A), ggml_reshape_2d(ctx, w.vad_ctx.b, 1, A));
    g.ctx = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, ggml_silu(ctx, c))), "vad.ctx");
    ggml_tensor* wo = ggml_reshape_2d(ctx, w.vad_out.w, A, 1);
    g.prob = name_tensor(ggml_sigmoid(ctx, ggml_add(ctx, mul_mat_f32acc(ctx, wo, g.ctx), w.vad_out.b)), "vad.prob");
    ggml_set_output(g.prob);
    g.graph = ggml_new_graph_custom(ctx, 1024, false);
    if (g.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, "parakeet vad: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.prob);
    debug::mark_dump_output(g.pre_encode_out);
    debug::mark_dump_output(g.proj);
    debug::mark_dump_output(g.ctx);
    return g;
}

}  // namespace tvk::parakeet
