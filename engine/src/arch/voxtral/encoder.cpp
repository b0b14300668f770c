// The Voxtral encoder over windows of log-mel frames: two convolutions with
// the exact GELU, learned positions, pre-norm blocks with bidirectional
// attention, the final norm, and the projector of downsample_factor frames
// per audio token.
#include <cstdio>

#include "blocks/common.h"
#include "log.h"
#include "voxtral.h"
#include "vector_gelu.h"

namespace tvk::voxtral {
namespace {

// mel [m, F, W] -> audio tokens [h, P / ds, W]; taps get the block outputs and "enc.out".
ggml_tensor* encoder_network(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp, ggml_tensor* mel,
                             bool flash, VoxtralEncoderGraph* taps) {
    // The convolutions run along ggml's first axis, so time is moved there, and ggml_cont writes
    // the permuted view out as contiguous memory.
    ggml_tensor* x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [F, m, W]
    // pos_emb is [d, P] and is broadcast over W, so each window counts its positions from its own
    // start.
    x = ggml_add(ctx, audio_conv_stem(ctx, x, w.conv0_w, w.conv0_b, w.conv1_w, w.conv1_b), w.pos_emb);
    for (size_t i = 0; i < w.enc.size(); ++i) {
        x = audio_encoder_block(ctx, x, w.enc[i], hp.enc_n_heads, flash);
        if (taps != nullptr) {
            char name[48];
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            x = tap_tensor(x, name);
            taps->block_outs.push_back(x);
        }
    }
    x = layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
    if (taps != nullptr) taps->enc_out = x = tap_tensor(x, "enc.out");
    // ds consecutive frames, earliest first, make one token.
    ggml_tensor* tokens = ggml_reshape_3d(ctx, ggml_cont(ctx, x), hp.proj_input_dim,
                                          hp.max_source_positions / hp.downsample_factor, mel->ne[2]);
    // With an encoder width of 1280, ds = 4 and P = 1500, tokens is [5120, 375, W] here; proj1
    // takes 5120 to the decoder's hidden size and proj2 keeps that size.
    return ggml_mul_mat(ctx, w.proj2, gelu_erf(ctx, ggml_mul_mat(ctx, w.proj1, tokens)));
}

}  // namespace

// Builds the graph for one window, with the block outputs tapped for dumps. On a rejected F or a
// failed graph allocation the graph field is left unset, which is what run() tests before it
// touches the tensors.
VoxtralEncoderGraph build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                        int32_t F, bool use_flash) {
    VoxtralEncoderGraph r;
    // The halving below rounds down, so an odd count must be stopped here: 3001 / 2 is 1500 and
    // would pass the next check.
    if (F < 1 || F % 2 != 0) {
        log(TALEVERK_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", F);
        return r;
    }
    // The learned positions have exactly max_source_positions rows, and the sum in encoder_network
    // needs one row per encoder frame.
    if (F / 2 != hp.max_source_positions) {
        log(TALEVERK_LOG_ERROR,
            "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)", F / 2,
            hp.max_source_positions, 2 * hp.max_source_positions);
        return r;
    }
    r.mel_in = input_tensor(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.num_mel_bins, F, 1), "enc.mel.in");
    ggml_tensor* out = encoder_network(ctx, w, hp, r.mel_in, use_flash, &r);
    // Drops the window axis, which is 1 here, leaving [h, tokens].
    r.proj_out = name_tensor(ggml_reshape_2d(ctx, out, out->ne[0], out->ne[1]), "proj.out");
    // Marking it as an output keeps the allocator from reusing its memory, so it can still be read
    // after the compute.
    ggml_set_output(r.proj_out);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "voxtral encoder: ggml_new_graph_custom failed");
        return VoxtralEncoderGraph{};
    }
    ggml_build_forward_expand(gf, r.proj_out);
    // The taps lie on the path to proj_out, because encoder_network carries on from each tapped
    // tensor; nodes already in the graph are not added twice.
    ggml_build_forward_expand(gf, r.enc_out);
    for (ggml_tensor* t : r.block_outs) ggml_build_forward_expand(gf, t);
    r.graph = gf;
    return r;
}

// Runs W windows in one graph. The result keeps its window axis as [h, tokens, W], and no taps are
// recorded, so block_outs and enc_out stay unset.
VoxtralEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                                int32_t F, int32_t W, bool use_flash) {
    VoxtralEncoderGraph r;
    // Flash attention is required here, which is why the network call below can pass a plain true.
    if (F < 1 || F % 2 != 0 || W < 1 || !use_flash) {
        log(TALEVERK_LOG_ERROR, "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)",
            F, W, int(use_flash));
        return r;
    }
    if (F / 2 != hp.max_source_positions) {
        log(TALEVERK_LOG_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", F / 2,
            hp.max_source_positions);
        return r;
    }
    r.mel_in = input_tensor(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.num_mel_bins, F, W), "enc.mel.in.batched");
    r.proj_out = name_tensor(encoder_network(ctx, w, hp, r.mel_in, true, nullptr), "proj.out.batched");
    ggml_set_output(r.proj_out);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "voxtral encoder(batched): ggml_new_graph_custom failed");
        return VoxtralEncoderGraph{};
    }
    ggml_build_forward_expand(gf, r.proj_out);
    r.graph = gf;
    return r;
}

}  // namespace tvk::voxtral
