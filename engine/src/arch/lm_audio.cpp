/*
 * Binds the weights of an audio encoder and of language-model decoder layers, and builds the
 * encoder's graph operations. Binding goes through a shared TensorBinder: each loop sets its
 * prefix per layer, stops once its ok flag drops, and clears the prefix at the normal end. The
 * bound encoder layers are then read by audio_encoder_block, which works on the output layout of
 * audio_conv_stem. Decoder layers have to be bound before pack_decoder_layers, which reads their
 * gate and up tensors and has the packed tensor stored back in each layer.
 */
#include "arch/lm_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "blocks/common.h"
#include "log.h"
#include "vector_gelu.h"

namespace tvk {

namespace {

// The format must hold exactly one %d; layer 3 gives "enc.blocks.3.". A name longer than 95
// characters would be cut off, not overflow the buffer.
std::string indexed(const char* fmt, int i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, fmt, i);
    return buf;
}

// Shapes are in ggml order, input width first, so {d, f} maps d channels to f. Errors are not
// returned here but show in b.ok.
void bind_audio_encoder_layer(TensorBinder& b, AudioEncoderLayer& l, int64_t d, int64_t f) {
    const std::vector<ggml_type>&F32 = kWeightF32, &M = kWeightMatrix;
    b(l.norm_attn_w, "norm_attn.weight", F32, {d});
    b(l.norm_attn_b, "norm_attn.bias", F32, {d});
    b(l.q_w, "attn.q.weight", M, {d, d});
    b(l.q_b, "attn.q.bias", F32, {d});
    b(l.k_w, "attn.k.weight", M, {d, d});
    b(l.v_w, "attn.v.weight", M, {d, d});
    b(l.v_b, "attn.v.bias", F32, {d});
    b(l.out_w, "attn.out.weight", M, {d, d});
    b(l.out_b, "attn.out.bias", F32, {d});
    b(l.norm_ffn_w, "norm_ffn.weight", F32, {d});
    b(l.norm_ffn_b, "norm_ffn.bias", F32, {d});
    b(l.fc1_w, "ffn.fc1.weight", M, {d, f});
    b(l.fc1_b, "ffn.fc1.bias", F32, {f});
    b(l.fc2_w, "ffn.fc2.weight", M, {f, d});
    b(l.fc2_b, "ffn.fc2.bias", F32, {d});
}

}  // namespace

void bind_audio_encoder_layers(TensorBinder& b, std::vector<AudioEncoderLayer>& layers, int n, int64_t d, int64_t f) {
    // Clamping keeps a negative count from turning into a huge size_t. The caller has to look at
    // b.ok afterwards, because this function returns nothing.
    layers.assign(size_t(std::max(n, 0)), AudioEncoderLayer{});
    for (int l = 0; l < n && b.ok; ++l) {
        b.prefix = indexed("enc.blocks.%d.", l);
        bind_audio_encoder_layer(b, layers[size_t(l)], d, f);
    }
    b.prefix.clear();
}

namespace {

// Padding is 1 on both sides. With a kernel of 3, stride 1 keeps the length and stride 2 halves
// it, so 3000 frames become 1500. The bias is reshaped to [1, channels, 1] because time is the
// innermost dimension here.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride) {
    x = conv_1d(ctx, w, x, stride, 1, 1);
    return gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1)));
}

}  // namespace

ggml_tensor* audio_conv_stem(ggml_context* ctx, ggml_tensor* x, ggml_tensor* conv0_w, ggml_tensor* conv0_b,
                             ggml_tensor* conv1_w, ggml_tensor* conv1_b) {
    x = conv_gelu(ctx, x, conv0_w, conv0_b, 1);
    x = conv_gelu(ctx, x, conv1_w, conv1_b, 2);            // [T, d, W]
    // The encoder blocks need channels innermost, and the copy makes the permuted data contiguous
    // for them.
    return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [d, T, W]
}

// W is a batch dimension, so attention never crosses from one window to another. No position
// information is added here; x must already carry it. heads has to divide d evenly.
ggml_tensor* audio_encoder_block(ggml_context* ctx, ggml_tensor* x, const AudioEncoderLayer& l, int heads, bool flash) {
    const int64_t d = x->ne[0], T = x->ne[1], W = x->ne[2], hd = d / heads;
    ggml_tensor* a = layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b);
    auto split = [&](ggml_tensor* wt, ggml_tensor* b) { return ggml_reshape_4d(ctx, linear(ctx, a, wt, b), hd, heads, T, W); };
    ggml_tensor* att = attend_heads(ctx, split(l.q_w, l.q_b), split(l.k_w, nullptr), split(l.v_w, l.v_b), nullptr,
                                    1.0f / std::sqrt(float(hd)), flash);
    x = ggml_add(ctx, x, linear(ctx, att, l.out_w, l.out_b));
    ggml_tensor* f = layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b);
    return ggml_add(ctx, x, linear(ctx, gelu_erf(ctx, linear(ctx, f, l.fc1_w, l.fc1_b)), l.fc2_w, l.fc2_b));
}

namespace {

taleverk_status bind_decoder_layer(TensorBinder& b, DecoderLayer& l, int layer, int64_t hs, int64_t q, int64_t kv,
                                   int64_t inter, int64_t head_dim, bool qk_norm, const char* gate_up_mismatch) {
    const std::vector<ggml_type>&F32 = kWeightF32, &M = kWeightMatrix;
    b(l.w.attn_norm, "norm_attn.weight", F32, {hs});
    b(l.w.ffn_norm, "norm_ffn.weight", F32, {hs});
    b(l.w.wq, "attn.q.weight", M, {hs, q});
    b(l.w.wk, "attn.k.weight", M, {hs, kv});
    b(l.w.wv, "attn.v.weight", M, {hs, kv});
    b(l.w.wo, "attn.o.weight", M, {q, hs});
    if (qk_norm) {
        b(l.w.q_norm, "attn.q_norm.weight", F32, {head_dim});
        b(l.w.k_norm, "attn.k_norm.weight", F32, {head_dim});
    }
    b(l.gate, "ffn.gate.weight", M, {hs, inter});
    b(l.up, "ffn.up.weight", M, {hs, inter});
    b(l.w.down, "ffn.down.weight", M, {inter, hs});
    // Has to come before the type comparison, which reads through gate and up; a failed bind may
    // have left them unset.
    if (!b.ok) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // The two matrices are later packed into one tensor, which can have only one type.
    if (l.gate->type != l.up->type) return load_error(gate_up_mismatch, layer, int(l.gate->type), int(l.up->type));
    return TALEVERK_STATUS_OK;
}

}  // namespace

taleverk_status check_decoder_sizes(const char* label, const std::string& prefix, const DecoderSizes& d,
                                    const DecoderKeys& keys) {
    // Named strings keep the c_str() pointers valid until check_sizes returns. With 16 query
    // heads, 4 key-value heads pass and 5 fail; a head width of 64 passes and 63 fails.
    const std::string layers = prefix + keys.n_layers, hidden = prefix + keys.hidden, heads = prefix + keys.n_heads,
                      kv_heads = prefix + keys.n_kv_heads, head_dim = prefix + keys.head_dim, inter = prefix + keys.inter;
    return check_sizes(label, {size_at_least(layers.c_str(), d.n_layers), size_at_least(hidden.c_str(), d.hidden),
                               size_at_least(heads.c_str(), d.n_heads), size_at_least(kv_heads.c_str(), d.n_kv_heads),
                               size_multiple_of(heads.c_str(), d.n_heads, kv_heads.c_str(), d.n_kv_heads),
                               size_even(head_dim.c_str(), d.head_dim), size_at_least(inter.c_str(), d.inter)});
}

taleverk_status bind_decoder_layers(TensorBinder& b, std::vector<DecoderLayer>& layers, int n, int64_t hidden,
                                    int64_t q_width, int64_t kv_width, int64_t inter, int64_t head_dim, bool qk_norm,
                                    const char* gate_up_mismatch) {
    layers.assign(size_t(std::max(n, 0)), DecoderLayer{});
    for (int l = 0; l < n && b.ok; ++l) {
        b.prefix = indexed("dec.blocks.%d.", l);
        // A failure ends the loop at once and hands back the layer's own status, so layers after
        // it stay default-initialised.
        if (taleverk_status st = bind_decoder_layer(b, layers[size_t(l)], l, hidden, q_width, kv_width, inter,
                                                    head_dim, qk_norm, gate_up_mismatch))
            return st;
    }
    b.prefix.clear();
    return TALEVERK_STATUS_OK;
}

taleverk_status pack_decoder_layers(ggml_backend_t backend, int hidden, int inter, std::vector<DecoderLayer>& layers,
                                    causal_lm::PackedWeights& packed, const char* label) {
    std::vector<causal_lm::GateUpEntry> entries;
    // The loop goes by reference because each entry keeps the address of the layer's own gate_up.
    // A copy would leave that address dangling, and the layer would never get its packed tensor.
    for (DecoderLayer& l : layers) entries.push_back({l.gate, l.up, &l.w.gate_up});
    const int st = causal_lm::pack_gate_up(backend, hidden, inter, entries, packed, label);
    if (st != 0) causal_lm::free_packed_weights(packed);
    return taleverk_status(st);
}

}  // namespace tvk
