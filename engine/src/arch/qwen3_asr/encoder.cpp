// The Qwen3-ASR audio encoder: chunk geometry, per-chunk inputs, and the
// graph of stem, positions, transformer blocks and projection.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "blocks/common.h"
#include "log.h"
#include "qwen3_asr.h"
#include "vector_gelu.h"

namespace tvk::qwen3_asr {
namespace {

// Cuts mel features into equal chunks, works out how many tokens they yield, and builds the graph
// that encodes them for one utterance or for a padded batch. chunk_geometry comes first: its
// counts size the data from split_mel_chunks and the inputs of build_encoder_graph. The
// convolutions see each chunk alone, whereas attention runs over the tokens of all chunks of an
// utterance joined together. Token counts are computed both here and from the convolution
// arithmetic in stem_width, and build_stem stops if the two disagree.
int32_t halve_up(int32_t n, int times) {
    for (int i = 0; i < times; ++i) n = (n + 1) / 2;
    return n;
}

ggml_tensor* gelu(ggml_context* ctx, ggml_tensor* x) { return gelu_erf(ctx, x); }

// Time steps per chunk after the three stride-2 convolutions.
int64_t stem_width(const ggml_tensor* mel) {
    int64_t w = mel->ne[0];
    // The usual output size for padding 1 on both sides, kernel 3 and stride 2. It equals halving
    // with rounding up: 200 gives 100, 50, 25.
    for (int i = 0; i < 3; ++i) w = (w + 2 - 3) / 2 + 1;
    return w;
}

// Three 3x3 stride-2 convolutions with GELU over [chunk, mels, 1, chunks],
// each time step's channels and frequencies flattened (channel-major) and
// projected: [d, tokens_per_chunk, chunks], or null when the widths differ.
ggml_tensor* build_stem(ggml_context* ctx, const Weights& w, ggml_tensor* mel, int32_t tokens_per_chunk) {
    // Tested before any operation is added, because the reshape below assumes exactly this width.
    if (stem_width(mel) != tokens_per_chunk) return nullptr;
    ggml_tensor* x = mel;
    for (int i = 0; i < 3; ++i) {
        x = ggml_conv_2d(ctx, w.conv_w[i], x, 2, 2, 1, 1, 1, 1);
        // The bias is shaped to one value per channel so that it spreads over time, frequency and
        // chunks.
        x = gelu(ctx, ggml_add(ctx, x, ggml_reshape_4d(ctx, w.conv_b[i], 1, 1, w.conv_b[i]->ne[0], 1)));
    }
    const int64_t Fp = x->ne[1], C = x->ne[2];
    x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [F', C, W', chunks]
    // Reshaping needs contiguous memory, hence the copy above. Frequency varies fastest within
    // each channel, and conv_out_w expects its inputs in that order.
    x = ggml_reshape_3d(ctx, x, C * Fp, tokens_per_chunk, mel->ne[3]);
    return ggml_mul_mat(ctx, w.conv_out_w, x);
}

}  // namespace

// With n_window 100, 450 frames make chunks of 200, 200 and 50. A full chunk gives 25 tokens and
// the last gives 7 (50, 25, 13, 7), so 75 tokens are padded and 57 are valid. Without frames or a
// window the counts stay at their defaults, which callers take as nothing to encode.
ChunkGeometry chunk_geometry(int32_t F, const Hparams& hp) {
    ChunkGeometry g;
    const int32_t W = hp.n_window;
    g.n_frames = F;
    g.chunk = 2 * W;
    if (F <= 0 || W <= 0) return g;
    g.n_chunks = (F + g.chunk - 1) / g.chunk;
    // Lies between 1 and chunk: 400 frames in chunks of 200 leave a full last chunk of 200, not an
    // empty one.
    g.last_chunk_frames = F - (g.n_chunks - 1) * g.chunk;
    g.tokens_per_chunk = halve_up(g.chunk, 3);
    g.last_chunk_tokens = halve_up(g.last_chunk_frames, 3);
    g.padded_tokens = g.n_chunks * g.tokens_per_chunk;
    g.valid_tokens = (g.n_chunks - 1) * g.tokens_per_chunk + g.last_chunk_tokens;
    // Can differ from valid_tokens, because rounding up happens once here but once per chunk
    // there. Two chunks of 100 frames give 13 + 13 = 26, while 200 frames taken together give 25.
    g.tokens_from_total = halve_up(F, 3);
    return g;
}

// The source holds one row of F frames per mel bin; the output groups rows by chunk, matching the
// graph's [chunk, mels, 1, chunks] input. The buffer is zeroed first, so a short last chunk is
// padded on the right.
void split_mel_chunks(const float* features, int32_t n_mels, int32_t F, const ChunkGeometry& g,
                      std::vector<float>& out) {
    out.assign(size_t(std::max(g.n_chunks, 0)) * size_t(n_mels) * size_t(std::max(g.chunk, 0)), 0.0f);
    for (int32_t k = 0; k < g.n_chunks; ++k) {
        const int32_t len = k == g.n_chunks - 1 ? g.last_chunk_frames : g.chunk;
        for (int32_t r = 0; r < n_mels; ++r)
            std::memcpy(&out[(size_t(k) * n_mels + r) * g.chunk], features + size_t(r) * F + size_t(k) * g.chunk,
                        size_t(len) * sizeof(float));
    }
}

// Returns n rows with the sines in the first half and the cosines in the second, not interleaved.
// An odd width or no rows gives zeros. Rows count from 0 within a chunk, as the graph adds the
// same table to every chunk.
std::vector<float> chunk_positions(int32_t d, int32_t n, double base) {
    std::vector<float> v(size_t(std::max(d, 0)) * size_t(std::max(n, 0)), 0.0f);
    if (d <= 0 || d % 2 != 0 || n < 1) return v;
    const int32_t half = d / 2;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < half; ++j) {
            // Frequencies fall evenly on a log scale from 1 at j = 0 to 1 / base at the last j. A
            // half of 1 is handled apart, since half - 1 would divide by zero.
            const double w = half > 1 ? std::exp(-std::log(base) * double(j) / double(half - 1)) : 1.0;
            v[size_t(i) * d + j] = float(std::sin(double(i) * w));
            v[size_t(i) * d + half + j] = float(std::cos(double(i) * w));
        }
    return v;
}

// All zeros, so nothing is blocked: the single-utterance graph cuts off padding tokens before
// attention, and tokens may attend across chunk borders.
std::vector<float> encoder_mask(const ChunkGeometry& g) {
    return std::vector<float>(size_t(std::max(g.valid_tokens, 0)) * size_t(std::max(g.valid_tokens, 0)), 0.0f);
}

// Each half normalises its input and adds its result to the unnormalised x. A 2-D x has ne[2]
// equal to 1, so the same code serves a single utterance and a batch.
ggml_tensor* build_encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const EncoderLayer& l,
                                 int32_t d, int32_t n_heads, bool flash) {
    const int64_t T = x->ne[1], B = x->ne[2], hd = d / n_heads;
    // Scales by the head width, not by d: a width of 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(float(hd));
    ggml_tensor* r = layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b);
    auto heads = [&](ggml_tensor* w, ggml_tensor* b) {  // [hd, n_heads, T, B]
        return ggml_reshape_4d(ctx, linear(ctx, r, w, b), hd, n_heads, T, B);
    };
    ggml_tensor* att = attend_heads(ctx, heads(l.q_w, l.q_b), heads(l.k_w, l.k_b), heads(l.v_w, l.v_b), mask, scale, flash);
    x = ggml_add(ctx, x, linear(ctx, att, l.out_w, l.out_b));
    ggml_tensor* f = layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b);
    f = linear(ctx, gelu(ctx, linear(ctx, f, l.fc1_w, l.fc1_b)), l.fc2_w, l.fc2_b);
    return ggml_add(ctx, x, f);
}

// Encodes one utterance with no padding left in the attention, so the mask is valid_tokens square.
// The result's fields are set only at the very end, and an earlier failure returns without a
// graph.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const ChunkGeometry& g,
                                 ggml_type mask_type) {
    EncoderGraph r;
    if (ctx == nullptr || g.n_chunks <= 0) {
        log(TALEVERK_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx),
            g.n_chunks);
        return r;
    }
    const int32_t d = hp.enc_d_model, T = g.valid_tokens;
    ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, g.chunk, hp.num_mel_bins, 1, g.n_chunks);
    ggml_tensor* pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, g.tokens_per_chunk);
    ggml_tensor* mask = ggml_new_tensor_2d(ctx, mask_type, T, T);
    name_tensor(mel, "enc.mel_in");
    name_tensor(pos, "enc.pos_emb.in");
    name_tensor(mask, "enc.attn_mask.in");
    for (ggml_tensor* t : {mel, pos, mask}) ggml_set_input(t);

    ggml_tensor* x = build_stem(ctx, w, mel, g.tokens_per_chunk);
    if (x == nullptr) {
        log(TALEVERK_LOG_ERROR, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
            static_cast<long long>(stem_width(mel)), static_cast<long long>(g.tokens_per_chunk));
        return r;
    }
    x = tap_tensor(x, "enc.subsample.out");
    std::vector<std::pair<ggml_tensor*, const char*>> taps{{x, "enc.subsample"}};
    // The position table repeats over the chunks, then the chunks are laid end to end as one
    // sequence. The order matters, as after joining the table would no longer fit.
    x = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_add(ctx, x, pos)), d, g.padded_tokens);
    // Drops the tokens of the padded tail, 75 to 57 in the example above, so that x matches the
    // mask.
    if (T < g.padded_tokens) x = ggml_cont(ctx, ggml_view_2d(ctx, x, d, T, x->nb[1], 0));
    x = tap_tensor(x, "enc.pos_add.out");
    taps.emplace_back(x, "enc.pos_add");
    // One argument settles both the mask's type and the attention path, which keeps them in step.
    const bool flash = mask_type == GGML_TYPE_F16;
    const int32_t layers = int32_t(w.enc.size());
    for (int32_t i = 0; i < layers; ++i) {
        x = build_encoder_block(ctx, x, mask, w.enc[size_t(i)], d, hp.enc_n_heads, flash);
        // Only the outer layers are tapped; a single layer counts as the first.
        if (i == 0 || i == layers - 1) {
            char name[48];
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            x = tap_tensor(x, name);
            taps.emplace_back(x, i == 0 ? "enc.block.0" : "enc.block.last");
        }
    }
    x = tap_tensor(layer_norm(ctx, x, w.ln_post_w, w.ln_post_b), "enc.ln_post.out");
    taps.emplace_back(x, "enc.ln_post");
    x = linear(ctx, gelu(ctx, linear(ctx, x, w.proj1_w, w.proj1_b)), w.proj2_w, w.proj2_b);
    x = name_tensor(x, "enc.proj.out");
    // Marks the result as an output so that the allocator does not reuse its memory before it is
    // read.
    ggml_set_output(x);
    taps.emplace_back(x, "enc.proj");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "qwen3_asr encoder: ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(gf, x);
    for (auto& [t, stage] : taps) ggml_build_forward_expand(gf, t);
    r.mel_in = mel;
    r.pos_emb_in = pos;
    r.attn_mask_in = mask;
    r.out = x;
    r.taps = std::move(taps);
    r.graph = gf;
    return r;
}

// Unlike the single graph, this one keeps the padding tokens and relies on the mask to hide them,
// because the utterances differ in length. It records no taps.
BatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                int32_t n_chunks_max, int32_t B, ggml_type mask_type) {
    BatchedEncoderGraph r;
    if (ctx == nullptr || n_chunks_max <= 0 || B <= 0) {
        log(TALEVERK_LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)", n_chunks_max,
            B);
        return r;
    }
    // Geometry of exactly one full chunk, used for its frame and token sizes. With 25 tokens per
    // chunk and at most 3 chunks, h is 75.
    const ChunkGeometry one = chunk_geometry(2 * hp.n_window, hp);
    const int32_t d = hp.enc_d_model, tpc = one.tokens_per_chunk, h = tpc * n_chunks_max;
    ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, one.chunk, hp.num_mel_bins, 1, int64_t(B) * n_chunks_max);
    ggml_tensor* pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, tpc);
    // One mask per utterance, with a dimension of 1 that spreads over the attention heads.
    ggml_tensor* mask = ggml_new_tensor_4d(ctx, mask_type, h, h, 1, B);
    name_tensor(mel, "enc.mel_in");
    name_tensor(pos, "enc.pos_emb.in");
    name_tensor(mask, "enc.attn_mask.in");
    for (ggml_tensor* t : {mel, pos, mask}) ggml_set_input(t);
    ggml_tensor* x = build_stem(ctx, w, mel, tpc);
    if (x == nullptr) {
        log(TALEVERK_LOG_ERROR, "qwen3_asr encoder(batched): post-conv W=%lld != per_chunk_aftercnn=%lld",
            static_cast<long long>(stem_width(mel)), static_cast<long long>(tpc));
        return r;
    }
    x = ggml_cont(ctx, ggml_add(ctx, x, pos));
    // Regroups chunks into sequences by position alone, so the chunks of an utterance must lie
    // next to each other, padded to n_chunks_max.
    x = ggml_reshape_3d(ctx, x, d, h, B);
    const bool flash = mask_type == GGML_TYPE_F16;
    for (const EncoderLayer& l : w.enc) x = build_encoder_block(ctx, x, mask, l, d, hp.enc_n_heads, flash);
    x = layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
    x = linear(ctx, gelu(ctx, linear(ctx, x, w.proj1_w, w.proj1_b)), w.proj2_w, w.proj2_b);
    x = name_tensor(x, "enc.proj.out");
    ggml_set_output(x);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log(TALEVERK_LOG_ERROR, "qwen3_asr encoder(batched): ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(gf, x);
    r.mel_in = mel;
    r.pos_emb_in = pos;
    r.attn_mask_in = mask;
    r.out = x;
    r.graph = gf;
    r.B = B;
    r.n_chunks_max = n_chunks_max;
    r.tokens_per_chunk = tpc;
    // The caller needs h to find utterance b in the output, which starts at b * h * output_dim
    // floats.
    r.h = h;
    return r;
}

}  // namespace tvk::qwen3_asr
