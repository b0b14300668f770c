/*
 * Builds the ggml graphs for a Whisper-style encoder and decoder; the builders only describe
 * tensors and nodes, and the caller fills the inputs and computes. Encoder output goes either
 * straight into the uncached decoder graph or through a cross-attention key/value graph, whose
 * cached rows the cached decoder and step graphs then read, so that graph has to be computed
 * before them. The cached builders share one layout, layer after layer with a fixed number of rows
 * each, and writer and reader must agree on that number. A builder that rejects its arguments
 * returns before it assigns the graph field, while other fields may already be set.
 */
#include "graphs.h"

#include <cmath>
#include <cstdio>

#include "blocks/common.h"
#include "blocks/encdec.h"
#include "debug.h"
#include "graph_threads.h"
#include "helped_product.h"
#include "log.h"
#include "vector_gelu.h"

namespace tvk::whisper {
namespace {

// fmt must contain exactly one int conversion, which receives the layer index; with i = 3,
// "enc.block.%d.out" gives "enc.block.3.out".
ggml_tensor* label_block(ggml_tensor* t, const char* fmt, int i) {
    char name[64];
    std::snprintf(name, sizeof name, fmt, i);
    return tap_tensor(t, name);
}

// Marking the tensor as an input makes the graph allocator place it up front, apart from the other
// inputs, so the caller can write its values after allocation and before the compute. A leaf that
// the caller fills needs this mark.
ggml_tensor* input(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    ggml_set_input(t);
    return t;
}

// A null mask passes through as null, so callers can hand on an optional mask without a test. An
// F32 mask stays the tensor the caller fills, and the cast to F16 runs inside the graph.
ggml_tensor* as_f16(ggml_context* ctx, ggml_tensor* mask) {
    return mask == nullptr || mask->type == GGML_TYPE_F16 ? mask : ggml_cast(ctx, mask, GGML_TYPE_F16);
}

// The first n rows of a table, through a view so the weight keeps its name.
ggml_tensor* first_rows(ggml_context* ctx, ggml_tensor* table, int64_t n, const char* name) {
    // The view starts at offset 0 and copies nothing, so n must not exceed the rows of the table;
    // the builders check their length against the position limit in the hyperparameters first.
    ggml_tensor* v = ggml_view_2d(ctx, table, table->ne[0], n, table->nb[1], 0);
    return tap_tensor(v, name);
}

using encdec::attend;
using encdec::cache_view;
using encdec::heads;
using encdec::write_rows;

// helped: the products share their rows with the thread's helper (a
// decoding step's where the steps are computed alone with it).
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* nw, ggml_tensor* nb, ggml_tensor* w1,
                          ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2, bool helped = false) {
    // Takes the un-normalised x, because the residual sum at the end needs it as it was before the
    // norm. The result has the shape of x, so it can feed the next layer directly.
    ggml_tensor* y = layer_norm(ctx, x, nw, nb);
    y = gelu_erf(ctx, weight_linear(ctx, y, w1, b1, helped));
    return ggml_add(ctx, x, weight_linear(ctx, y, w2, b2, helped));
}

// Final norm and the tied head: [V, n] raw logits.
ggml_tensor* head(ggml_context* ctx, const WhisperWeights& w, ggml_tensor* x, DecoderGraph* g) {
    ggml_tensor* y = tap_tensor(layer_norm(ctx, x, w.dec_norm_w, w.dec_norm_b), "dec.out_before_head");
    // The token embedding [D, V] serves as the output matrix: ggml multiplies along the first
    // dimension, so [D, V] by [D, n] gives [V, n], one column of scores per token.
    ggml_tensor* logits = helped_mul_mat(ctx, w.token_embd, y);
    if (g != nullptr) g->before_head = y;
    return logits;
}

// The convolution wants time as the first dimension while the rest of the encoder keeps features
// first, so x is transposed on the way in and back on the way out. ggml_transpose only swaps
// strides; ggml_cont lays the data out contiguously again for the operations that follow.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, int stride) {
    ggml_tensor* t = ggml_cont(ctx, ggml_transpose(ctx, x));  // [T, C]
    ggml_tensor* y = conv_1d(ctx, kernel, t, stride, 1, 1);   // [T', D]
    // The bias of D values becomes [1, D], so that ggml_add repeats each channel's value over all
    // time steps. Left as [D], it would line up with time instead.
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
    y = gelu_erf(ctx, y);
    return ggml_cont(ctx, ggml_transpose(ctx, y));  // [D, T']
}

// nodes is a hard capacity, not a hint: ggml aborts when a graph outgrows it, so a builder that
// gains operations per layer may need a larger number. The false argument leaves out gradients.
ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* what) {
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, nodes, false);
    if (gf == nullptr) log(TALEVERK_LOG_ERROR, "%s: ggml_new_graph_custom failed", what);
    return gf;
}

}  // namespace

// With kv_src null this is self-attention over x; otherwise keys and values come from kv_src and
// only the queries from x. A null mask lets every query see every key. The key projection has no
// bias parameter, unlike the other three.
ggml_tensor* multi_head_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kv_src, ggml_tensor* mask,
                                  ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* k_w, ggml_tensor* v_w,
                                  ggml_tensor* v_b, ggml_tensor* out_w, ggml_tensor* out_b, int32_t d, int32_t h,
                                  bool flash) {
    ggml_tensor* src = kv_src != nullptr ? kv_src : x;
    ggml_tensor* q = linear(ctx, x, q_w, q_b);
    ggml_tensor* k = heads(ctx, linear(ctx, src, k_w, nullptr), d, h);
    ggml_tensor* v = heads(ctx, linear(ctx, src, v_w, v_b), d, h);
    return linear(ctx, attend(ctx, q, k, v, mask, d, h, flash), out_w, out_b);
}

ggml_tensor* cross_attention_cached(ggml_context* ctx, ggml_tensor* x, const KvCache& kv, ggml_tensor* mask,
                                    ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* out_w, ggml_tensor* out_b,
                                    int32_t d, int32_t h, int32_t t_enc, int32_t layer, bool flash, bool helped) {
    // The view covers the whole reserved capacity rather than t_enc, because c also sets where
    // each layer starts. With a capacity of 1500 and t_enc = 400, layer 2 starts at row 3000 and
    // 1100 of its rows are not part of the clip; the mask has to hide those.
    const int64_t c = kv.cross_capacity > 0 ? kv.cross_capacity : t_enc;
    ggml_tensor* q = weight_linear(ctx, x, q_w, q_b, helped);
    ggml_tensor* k = cache_view(ctx, kv.cross_k, d, h, c, c, 1, layer);
    ggml_tensor* v = cache_view(ctx, kv.cross_v, d, h, c, c, 1, layer);
    return weight_linear(ctx, attend(ctx, q, k, v, mask, d, h, flash, helped), out_w, out_b, helped);
}

// Produces encoder states [D, n_mel_frames / 2] from mel frames [bins, n_mel_frames]. The
// self-attention gets no mask, so every frame sees the full input, including any padding the
// caller put into the mel.
EncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                 int32_t n_mel_frames, bool flash) {
    EncoderGraph g;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log(TALEVERK_LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
            n_mel_frames);
        return g;
    }
    // The second convolution halves the time axis and the position rows are taken for exactly n /
    // 2 frames, so an odd count is refused instead of rounded: 3000 frames give 1500 states, 2999
    // give an error.
    if (n_mel_frames % 2 != 0) {
        log(TALEVERK_LOG_ERROR,
            "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
            n_mel_frames);
        return g;
    }
    const int32_t t_enc = n_mel_frames / 2;
    if (t_enc > hp.max_source_positions) {
        log(TALEVERK_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", t_enc,
            hp.max_source_positions);
        return g;
    }
    const int32_t D = hp.enc_d_model, H = hp.enc_n_heads;
    g.mel = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames), "enc.mel.in");
    debug::mark_dump_output(g.mel);  // else the graph reuses its buffer before the dump reads it
    g.conv1 = tap_tensor(conv_gelu(ctx, g.mel, w.conv0_w, w.conv0_b, 1), "enc.conv1.out");
    g.conv2 = tap_tensor(conv_gelu(ctx, g.conv1, w.conv1_w, w.conv1_b, 2), "enc.conv2.out");
    g.pos = first_rows(ctx, w.enc_pos_emb, t_enc, "enc.pos_emb");
    ggml_tensor* x = g.embed = tap_tensor(ggml_add(ctx, g.conv2, g.pos), "enc.embed.out");
    // Each layer normalises before its attention and again before its feed-forward, and adds both
    // results to the running x. That is why one more norm is applied after the loop.
    for (size_t i = 0; i < w.enc.size(); ++i) {
        const EncoderBlock& b = w.enc[i];
        ggml_tensor* y = layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
        x = ggml_add(ctx, x,
                     multi_head_attention(ctx, y, nullptr, nullptr, b.q_w, b.q_b, b.k_w, b.v_w, b.v_b, b.out_w,
                                          b.out_b, D, H, flash));
        x = feed_forward(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
        label_block(x, "enc.block.%d.out", static_cast<int>(i));
        g.blocks.push_back(x);
    }
    if (!g.blocks.empty()) {
        g.first_block = g.blocks.front();
        g.last_block = g.blocks.back();
    }
    g.out = name_tensor(layer_norm(ctx, x, w.enc_norm_w, w.enc_norm_b), "enc.final");
    ggml_set_output(g.out);
    // This graph can be created last because nothing here writes to a cache: expanding from g.out
    // reaches every node that matters.
    g.graph = new_graph(ctx, 8192, "whisper encoder");
    if (g.graph != nullptr) ggml_build_forward_expand(g.graph, g.out);
    return g;
}

namespace {

// Decoder layers over x with self-attention given by `self` (returns the
// attention output of a normalised input for layer l) and cross-attention
// by `cross`; helped: the feed-forward products share their rows with the
// thread's helpers.
template <class Self, class Cross>
ggml_tensor* decoder_layers(ggml_context* ctx, const WhisperWeights& w, ggml_tensor* x, std::vector<ggml_tensor*>* out,
                            bool helped, Self&& self, Cross&& cross) {
    // The order is self-attention, cross-attention, feed-forward, each on a normalised input with
    // a residual add. The callbacks run in rising layer order while the graph is being described,
    // and the cached variants rely on that to append their cache writes in sequence.
    for (size_t l = 0; l < w.dec.size(); ++l) {
        const DecoderBlock& b = w.dec[l];
        x = ggml_add(ctx, x, self(layer_norm(ctx, x, b.norm_self_w, b.norm_self_b), b, static_cast<int32_t>(l)));
        x = ggml_add(ctx, x, cross(layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b), b, static_cast<int32_t>(l)));
        x = feed_forward(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, helped);
        if (out != nullptr) {
            label_block(x, "dec.block.%d.out", static_cast<int>(l));
            out->push_back(x);
        }
    }
    return x;
}

}  // namespace

// The decoder without caches: it takes the whole token prefix from position 0 and derives the
// cross-attention keys and values from encoder_out again at each compute. The result covers all
// seq_len positions, not just the last.
DecoderGraph build_decoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp, int32_t seq_len,
                                 int32_t t_enc, bool flash) {
    DecoderGraph g;
    if (ctx == nullptr || seq_len <= 0 || t_enc <= 0) {
        log(TALEVERK_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)", static_cast<void*>(ctx),
            seq_len, t_enc);
        return g;
    }
    if (seq_len > hp.max_target_positions) {
        log(TALEVERK_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
            hp.max_target_positions);
        return g;
    }
    const int32_t D = hp.dec_d_model, H = hp.dec_n_heads;
    g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, seq_len), "dec.token_ids");
    g.encoder_out = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, t_enc), "dec.encoder_out");
    ggml_tensor* mask = nullptr;
    // A single token can only attend to itself, so no mask input is created and g.causal_mask is
    // left unassigned for seq_len = 1; a caller must not try to fill it then.
    if (seq_len >= 2) {
        g.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, seq_len, seq_len), "dec.causal_mask");
        mask = as_f16(ctx, g.causal_mask);
    }
    g.token_emb = tap_tensor(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");
    g.pos_emb = first_rows(ctx, w.dec_pos_emb, seq_len, "dec.pos_emb");
    ggml_tensor* x = g.embed_sum = tap_tensor(ggml_add(ctx, g.token_emb, g.pos_emb), "dec.embed_sum");
    x = decoder_layers(
        ctx, w, x, &g.blocks, last_graph_helped(),
        [&](ggml_tensor* y, const DecoderBlock& b, int32_t) {
            return multi_head_attention(ctx, y, nullptr, mask, b.self_q_w, b.self_q_b, b.self_k_w, b.self_v_w,
                                        b.self_v_b, b.self_out_w, b.self_out_b, D, H, flash);
        },
        [&](ggml_tensor* y, const DecoderBlock& b, int32_t) {
            return multi_head_attention(ctx, y, g.encoder_out, nullptr, b.cross_q_w, b.cross_q_b, b.cross_k_w,
                                        b.cross_v_w, b.cross_v_b, b.cross_out_w, b.cross_out_b, D, H, flash);
        });
    g.logits_raw = tap_tensor(head(ctx, w, x, &g), "dec.logits_raw");
    // The softmax runs over the first dimension, the vocabulary, so g.logits holds
    // log-probabilities per token position while g.logits_raw keeps the scores before it.
    g.logits = g.out = name_tensor(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
    ggml_set_output(g.out);
    g.graph = new_graph(ctx, 8192, "whisper decoder");
    if (g.graph != nullptr) ggml_build_forward_expand(g.graph, g.out);
    return g;
}

// Projects the encoder states once per decoder layer and stores the keys and values, so later
// decoder graphs need not repeat it. The graph has no output tensor; its effect is the rows it
// writes into kv.
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  const KvCache& kv, ggml_tensor* encoder_out, int32_t t_enc) {
    CrossKvGraph g;
    if (ctx == nullptr || encoder_out == nullptr || t_enc <= 0) {
        log(TALEVERK_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
            static_cast<void*>(ctx), static_cast<void*>(encoder_out), t_enc);
        return g;
    }
    const int32_t D = hp.dec_d_model;
    // This must come out the same as in the graphs that read the cache, since it sets the distance
    // between layers. Without a reserved capacity, t_enc itself is the distance, so reader and
    // writer must then use the same t_enc.
    const int64_t c = kv.cross_capacity > 0 ? kv.cross_capacity : t_enc;
    // A view of an existing tensor, not an input to fill: the encoder result must still hold its
    // data when this graph is computed.
    g.encoder_out = name_tensor(ggml_view_2d(ctx, encoder_out, D, t_enc, encoder_out->nb[1], 0), "dec.encoder_out");
    ggml_cgraph* gf = new_graph(ctx, 4096, "whisper cross_kv");
    if (gf == nullptr) return g;
    for (size_t l = 0; l < w.dec.size(); ++l) {
        const DecoderBlock& b = w.dec[l];
        write_rows(ctx, gf, kv.cross_k, linear(ctx, g.encoder_out, b.cross_k_w, nullptr), c, static_cast<int32_t>(l), 0);
        write_rows(ctx, gf, kv.cross_v, linear(ctx, g.encoder_out, b.cross_v_w, b.cross_v_b), c,
                   static_cast<int32_t>(l), 0);
    }
    g.graph = gf;
    return g;
}

// Decodes n_tokens new tokens that follow n_past cached ones. Their keys and values go to rows
// n_past onward, and attention then reads from row 0, so the rows before n_past must have been
// written by earlier computes.
DecoderGraph build_decoder_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                    const KvCache& kv, int32_t n_tokens, int32_t n_past, int32_t t_enc, int32_t kv_pad,
                                    uint32_t flags) {
    DecoderGraph g;
    if (ctx == nullptr || n_tokens <= 0 || t_enc <= 0) {
        log(TALEVERK_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
            static_cast<void*>(ctx), n_tokens, t_enc);
        return g;
    }
    const int32_t n_kv = n_past + n_tokens;
    // The cache holds n_ctx rows per layer; a row past that would land in the next layer's region.
    if (n_kv > kv.n_ctx) {
        log(TALEVERK_LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, kv.n_ctx);
        return g;
    }
    int32_t attended = n_kv;
    // Rounds the attended length up to a multiple of kv_pad, so that several successive lengths
    // share one graph shape. With kv_pad = 32, n_kv = 9 attends over 32 rows; with n_ctx = 50,
    // n_kv = 40 rounds to 64 and is cut to 50. A kv_pad below 2 turns the rounding off.
    if (kv_pad >= 2) attended = std::min(std::max((n_kv + kv_pad - 1) / kv_pad * kv_pad, kv_pad), kv.n_ctx);
    const bool flash = (flags & kDecoderFlash) != 0;
    const bool helped = last_graph_helped();
    const int32_t D = hp.dec_d_model, H = hp.dec_n_heads;
    const int32_t c = kv.cross_capacity > 0 ? kv.cross_capacity : t_enc;
    g.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
    // Not kept in the returned struct, so a caller has to find this input by its name. It must
    // hold the absolute positions, such as 5, 6, 7 for three tokens after n_past = 5.
    ggml_tensor* pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
    ggml_tensor* self_mask = nullptr;
    ggml_tensor* cross_mask = nullptr;
    // A mask is needed to keep a token from seeing later ones, and also for a single token when
    // padding adds rows past n_kv that hold no valid data for this sequence. One token without
    // padding may see every row in view, so the input is left out.
    if (n_tokens > 1 || attended > n_kv) {
        g.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, attended, n_tokens), "dec.causal_mask");
        self_mask = as_f16(ctx, g.causal_mask);
    }
    if (t_enc < c) {
        g.cross_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c, n_tokens), "dec.cross_mask");
        cross_mask = as_f16(ctx, g.cross_mask);
    }
    // Only a graph that starts at position 0 taps its tensors and collects the layer outputs; a
    // continuation just names them.
    const bool dump = n_past == 0;
    auto mark = [&](ggml_tensor* t, const char* name) { return dump ? tap_tensor(t, name) : name_tensor(t, name); };
    g.token_emb = mark(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");
    g.pos_emb = mark(ggml_get_rows(ctx, w.dec_pos_emb, pos_ids), "dec.pos_emb");
    ggml_tensor* x = g.embed_sum = mark(ggml_add(ctx, g.token_emb, g.pos_emb), "dec.embed_sum");
    // The graph must exist before the layers are described, because self-attention passes gf to
    // write_rows while they are being built.
    ggml_cgraph* gf = new_graph(ctx, 8192, "whisper decoder_kv");
    if (gf == nullptr) return g;
    x = decoder_layers(
        ctx, w, x, dump ? &g.blocks : nullptr, helped,
        [&](ggml_tensor* y, const DecoderBlock& b, int32_t l) {
            ggml_tensor* q = weight_linear(ctx, y, b.self_q_w, b.self_q_b, helped);
            write_rows(ctx, gf, kv.self_k, weight_linear(ctx, y, b.self_k_w, nullptr, helped), kv.n_ctx, l, n_past);
            write_rows(ctx, gf, kv.self_v, weight_linear(ctx, y, b.self_v_w, b.self_v_b, helped), kv.n_ctx, l, n_past);
            // The view begins at row 0 of the layer and includes the rows written just above, so
            // new tokens also attend to themselves and to each other as far as the mask allows.
            ggml_tensor* k = cache_view(ctx, kv.self_k, D, H, attended, kv.n_ctx, 1, l);
            ggml_tensor* v = cache_view(ctx, kv.self_v, D, H, attended, kv.n_ctx, 1, l);
            return weight_linear(ctx, attend(ctx, q, k, v, self_mask, D, H, flash), b.self_out_w, b.self_out_b,
                                 helped);
        },
        [&](ggml_tensor* y, const DecoderBlock& b, int32_t l) {
            return cross_attention_cached(ctx, y, kv, cross_mask, b.cross_q_w, b.cross_q_b, b.cross_out_w,
                                          b.cross_out_b, D, H, t_enc, l, flash, helped);
        });
    g.logits_raw = mark(head(ctx, w, x, &g), "dec.logits_raw");
    g.out = g.logits_raw;
    // With the raw flag set the log-softmax is skipped and g.logits is not assigned; g.out points
    // to the right tensor in both cases.
    if ((flags & kDecoderRawLogits) == 0) g.logits = g.out = name_tensor(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
    ggml_set_output(g.out);
    ggml_build_forward_expand(gf, g.out);
    g.graph = gf;
    return g;
}

// One token per compute, with nothing about its position built into the graph: position, cache row
// and mask are all inputs. The same graph can therefore serve successive tokens as long as the row
// stays below max_n_kv.
StepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp, const KvCache& kv,
                           int32_t max_n_kv, int32_t t_enc, bool flash) {
    StepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || t_enc <= 0) {
        log(TALEVERK_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, t_enc);
        return g;
    }
    if (max_n_kv > kv.n_ctx) {
        log(TALEVERK_LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
        return g;
    }
    const int32_t D = hp.dec_d_model, H = hp.dec_n_heads;
    const int32_t c = kv.cross_capacity > 0 ? kv.cross_capacity : t_enc;
    const bool helped = last_graph_helped();
    g.max_n_kv = max_n_kv;
    g.token_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    g.pos_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    g.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    // The attention spans max_n_kv rows at every step, so this mask must be filled each time: open
    // for the rows written so far and the current token's own, closed for the rest. At row 9 of
    // 64, rows 0 to 9 are open.
    g.self_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    ggml_tensor* cross_mask = nullptr;
    if (t_enc < c) {
        g.cross_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c, 1), "step.cross_mask");
        cross_mask = as_f16(ctx, g.cross_mask);
    }
    ggml_cgraph* gf = new_graph(ctx, 8192, "whisper step");
    if (gf == nullptr) return g;
    ggml_tensor* x =
        ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.token_id), ggml_get_rows(ctx, w.dec_pos_emb, g.pos_id));
    // Writes one row of layer l at the index held in kv_idx. Nothing downstream uses the result of
    // ggml_set_rows, so it has to be expanded into gf here or it would never run.
    auto scatter = [&](ggml_tensor* cache, ggml_tensor* src, int32_t l) {
        const size_t es = ggml_element_size(cache);
        ggml_tensor* region = ggml_view_2d(ctx, cache, D, kv.n_ctx, es * D, es * D * kv.n_ctx * static_cast<size_t>(l));
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, region, src, g.kv_idx));
    };
    x = decoder_layers(
        ctx, w, x, nullptr, helped,
        [&](ggml_tensor* y, const DecoderBlock& b, int32_t l) {
            ggml_tensor* q = weight_linear(ctx, y, b.self_q_w, b.self_q_b, helped);
            // The views below read the cache tensors directly, not the results of these writes, so
            // the graph holds no dependency between them. Only node order puts the write first;
            // moving the scatters after something that expands the attention would let it read
            // stale rows.
            scatter(kv.self_k, weight_linear(ctx, y, b.self_k_w, nullptr, helped), l);
            scatter(kv.self_v, weight_linear(ctx, y, b.self_v_w, b.self_v_b, helped), l);
            ggml_tensor* k = cache_view(ctx, kv.self_k, D, H, max_n_kv, kv.n_ctx, 1, l);
            ggml_tensor* v = cache_view(ctx, kv.self_v, D, H, max_n_kv, kv.n_ctx, 1, l);
            return weight_linear(ctx, attend(ctx, q, k, v, g.self_mask, D, H, flash), b.self_out_w, b.self_out_b,
                                 helped);
        },
        [&](ggml_tensor* y, const DecoderBlock& b, int32_t l) {
            return cross_attention_cached(ctx, y, kv, cross_mask, b.cross_q_w, b.cross_q_b, b.cross_out_w,
                                          b.cross_out_b, D, H, t_enc, l, flash, helped);
        });
    g.logits_raw = name_tensor(head(ctx, w, x, nullptr), "step.logits_raw");
    ggml_set_output(g.logits_raw);
    ggml_build_forward_expand(gf, g.logits_raw);
    g.graph = gf;
    return g;
}

// Same idea for n_batch clips that share one t_enc; shorter clips need padding up to it. Here
// encoder_out is an input the caller fills, and kv.cross_capacity plays no part in the layout.
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                          const KvCache& kv, int32_t t_enc, int32_t n_batch) {
    CrossKvGraph g;
    if (ctx == nullptr || t_enc <= 0 || n_batch <= 0) return g;
    const int32_t D = hp.dec_d_model;
    g.encoder_out = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, t_enc, n_batch), "dec.encoder_out");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) return g;
    for (size_t l = 0; l < w.dec.size(); ++l) {
        const DecoderBlock& b = w.dec[l];
        // The clips of a layer lie back to back: with t_enc = 1500 and n_batch = 4 a layer takes
        // 6000 rows and clip 2 starts at row 3000 of it. Folding [D, t_enc, n_batch] into [D,
        // region] lets one write cover them all.
        const int64_t region = static_cast<int64_t>(t_enc) * n_batch;
        auto put = [&](ggml_tensor* cache, ggml_tensor* src) {
            write_rows(ctx, gf, cache, ggml_reshape_2d(ctx, src, D, region), region, static_cast<int32_t>(l), 0);
        };
        put(kv.cross_k, linear(ctx, g.encoder_out, b.cross_k_w, nullptr));
        put(kv.cross_v, linear(ctx, g.encoder_out, b.cross_v_w, b.cross_v_b));
    }
    g.graph = gf;
    return g;
}

// Advances n_batch sequences by one token each. cross_len is both the attended length and the row
// distance between clips, so it must equal the t_enc the batched cross graph was built with.
StepGraph build_step_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                   const KvCache& kv, int32_t max_n_kv, int32_t cross_len, int32_t n_batch,
                                   uint32_t flags) {
    StepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || cross_len <= 0 || n_batch <= 0) return g;
    if ((flags & 1u) == 0) {
        log(TALEVERK_LOG_ERROR, "whisper step(batched): requires flash path");
        return g;
    }
    const int32_t D = hp.dec_d_model, H = hp.dec_n_heads, B = n_batch;
    g.max_n_kv = max_n_kv;
    g.n_seq = B;
    g.token_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.token_ids");
    g.pos_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.pos_ids");
    // One row index per sequence, so sequences with prompts of different lengths can write to
    // different rows in the same step. Both masks likewise have a separate column for each
    // sequence.
    g.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.kv_idx");
    g.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, B), "step.self_mask");
    g.cross_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, cross_len, 1, 1, B), "step.cross_mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) return g;
    ggml_tensor* x =
        ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.token_id), ggml_get_rows(ctx, w.dec_pos_emb, g.pos_id));
    // Sequences are nested inside layers, so sequence b of layer l starts at row (l * B + b) *
    // n_ctx. With B = 4 and n_ctx = 448, sequence 1 of layer 2 starts at row 9 * 448 = 4032. The
    // source becomes [D, 1, B] so that each sequence's row goes to its own slice.
    auto scatter = [&](ggml_tensor* cache, ggml_tensor* src, int32_t l) {
        const size_t es = ggml_element_size(cache);
        ggml_tensor* region = ggml_view_3d(ctx, cache, D, kv.n_ctx, B, es * D, es * D * kv.n_ctx,
                                           es * D * kv.n_ctx * B * static_cast<size_t>(l));
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, region, ggml_reshape_3d(ctx, src, D, 1, B), g.kv_idx));
    };
    // Queries [D, 1, B] so the attention core sees B sequences of one token.
    auto per_seq = [&](ggml_tensor* t) { return ggml_reshape_3d(ctx, t, D, 1, B); };
    x = decoder_layers(
        ctx, w, x, nullptr, last_graph_helped(),
        [&](ggml_tensor* y, const DecoderBlock& b, int32_t l) {
            ggml_tensor* q = per_seq(linear(ctx, y, b.self_q_w, b.self_q_b));
            scatter(kv.self_k, linear(ctx, y, b.self_k_w, nullptr), l);
            scatter(kv.self_v, linear(ctx, y, b.self_v_w, b.self_v_b), l);
            ggml_tensor* k = cache_view(ctx, kv.self_k, D, H, max_n_kv, kv.n_ctx, B, l);
            ggml_tensor* v = cache_view(ctx, kv.self_v, D, H, max_n_kv, kv.n_ctx, B, l);
            return linear(ctx, attend(ctx, q, k, v, g.self_mask, D, H, true), b.self_out_w, b.self_out_b);
        },
        [&](ggml_tensor* y, const DecoderBlock& b, int32_t l) {
            ggml_tensor* q = per_seq(linear(ctx, y, b.cross_q_w, b.cross_q_b));
            ggml_tensor* k = cache_view(ctx, kv.cross_k, D, H, cross_len, cross_len, B, l);
            ggml_tensor* v = cache_view(ctx, kv.cross_v, D, H, cross_len, cross_len, B, l);
            return linear(ctx, attend(ctx, q, k, v, g.cross_mask, D, H, true), b.cross_out_w, b.cross_out_b);
        });
    g.logits_raw = name_tensor(head(ctx, w, x, nullptr), "step.logits_raw_b");
    ggml_set_output(g.logits_raw);
    ggml_build_forward_expand(gf, g.logits_raw);
    g.graph = gf;
    return g;
}

}  // namespace tvk::whisper
