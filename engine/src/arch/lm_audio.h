#pragma once
// Pieces the language-model decoder families share around their decoder:
// the Whisper-like audio encoder (convolution stem, pre-norm blocks with
// bidirectional attention, exact GELU) and the binding and packing of the
// decoder layers.
#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arch/encoder_family.h"
#include "blocks/causal_lm.h"
#include "taleverk.h"
#include "weights.h"

namespace tvk {

struct AudioEncoderLayer {
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

// n blocks, each under "enc.blocks.N." with its 15 tensors ("norm_attn.weight",
// ..., "ffn.fc2.bias"; the key projection has no bias); d wide, f the
// feed-forward width.
void bind_audio_encoder_layers(TensorBinder& b, std::vector<AudioEncoderLayer>& layers, int n, int64_t d, int64_t f);

// Kernels [3, C_in, d]: x [F, C_in, W] (time innermost) through the stride-1
// and stride-2 convolutions with bias and exact GELU -> [d, F / 2, W].
ggml_tensor* audio_conv_stem(ggml_context* ctx, ggml_tensor* x, ggml_tensor* conv0_w, ggml_tensor* conv0_b,
                             ggml_tensor* conv1_w, ggml_tensor* conv1_b);
// One pre-norm block over x [d, T, W], every frame of a window seeing every other.
ggml_tensor* audio_encoder_block(ggml_context* ctx, ggml_tensor* x, const AudioEncoderLayer& l, int heads, bool flash);

struct DecoderLayer {
    causal_lm::LayerWeights w;  // gate_up is the packed tensor
    ggml_tensor *gate = nullptr, *up = nullptr;
};

// n decoder layers, each under "dec.blocks.N.": the two norms, q, k, v, o,
// the per-head q/k norms when qk_norm, gate, up and down. 4 with the
// family's message (gate_up_mismatch: the layer, then the two types) when
// gate and up differ in type; 4 at the first layer missing a tensor.
taleverk_status bind_decoder_layers(TensorBinder& b, std::vector<DecoderLayer>& layers, int n, int64_t hidden,
                                    int64_t q_width, int64_t kv_width, int64_t inter, int64_t head_dim, bool qk_norm,
                                    const char* gate_up_mismatch);
// Every layer's gate and up packed into its gate_up (freed again on failure).
taleverk_status pack_decoder_layers(ggml_backend_t backend, int hidden, int inter, std::vector<DecoderLayer>& layers,
                                    causal_lm::PackedWeights& packed, const char* label);

// A causal decoder's sizes as its file declares them, and the names of its
// keys after the family's decoder prefix.
struct DecoderSizes {
    int32_t n_layers = 0, hidden = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, inter = 0;
};
struct DecoderKeys {
    const char *n_layers = "n_layers", *hidden = "hidden_size", *n_heads = "n_heads", *n_kv_heads = "n_kv_heads",
               *head_dim = "head_dim", *inter = "intermediate_size";
};
// What the decoder graphs assume (4, one line under label naming the key):
// sizes of at least 1, query heads in whole groups over the key-value
// heads, a head width of whole pairs for the rotary embedding.
taleverk_status check_decoder_sizes(const char* label, const std::string& prefix, const DecoderSizes& d,
                                    const DecoderKeys& keys = {});

// The rest of a load after the keys: the mel front end of fe, the weights
// bound by bind (ggml_context* -> status) on the chosen device, then the
// decoder layers' gate and up packed (m.weights.dec into m.packed_gate_up).
template <class M, class Bind>
taleverk_status load_front_end_and_decoder(M& m, ModelLoadContext& ctx, const taleverk_model_load_params* params,
                                           const MelKeys& fe, const char* label, int hidden, int inter, Bind&& bind) {
    if (taleverk_status st = load_mel_frontend(fe, ctx, label, m.frontend)) return st;
    if (taleverk_status st = load_encoder_weights(m, ctx, params, label, bind)) return st;
    ctx.gguf.reset();
    return pack_decoder_layers(m.backend, hidden, inter, m.weights.dec, m.packed_gate_up, label);
}

}  // namespace tvk
