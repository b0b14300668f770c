// Moonshine models from GGUF files: keys and their checks, the tensor
// binding and the capabilities.
#include <algorithm>
#include <cstdio>

#include "keys.h"
#include "log.h"
#include "moonshine.h"
#include "weights.h"

namespace tvk::moonshine {
namespace {

constexpr const char* kLabel = "moonshine";

// True when no value is below 1; an empty list passes too.
bool all_positive(std::initializer_list<int32_t> v) {
    return std::all_of(v.begin(), v.end(), [](int32_t x) { return x >= 1; });
}

// Runs after the last key is read and returns at the first failed check. The order matters: head
// counts are known to be positive before they divide anything, and list lengths are known before
// the lists are indexed. Later code relies on these results without testing them again.
taleverk_status validate(const HParams& h) {
    if (!all_positive({h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_ffn_dim}))
        return load_error("moonshine: encoder hparams must be positive");
    // enc_head_dim() divides these two as integers, and the encoder reshapes D values into heads
    // of that size. A width of 288 with 8 heads gives 36 exactly; 290 would also give 36 and lose
    // 2 values.
    if (h.enc_d_model % h.enc_n_heads != 0)
        return load_error("moonshine: enc d_model (%d) not divisible by n_heads (%d)", h.enc_d_model, h.enc_n_heads);
    if (!all_positive({h.dec_n_layers, h.dec_d_model, h.dec_n_heads, h.dec_ffn_dim, h.max_position_embeddings,
                       h.vocab_size}))
        return load_error("moonshine: decoder hparams must be positive");
    if (h.dec_d_model % h.dec_n_heads != 0)
        return load_error("moonshine: dec d_model (%d) not divisible by n_heads (%d)", h.dec_d_model, h.dec_n_heads);
    // fill_cross_kv reads the encoder's rows as rows of the decoder's width, so the two must be
    // equal.
    if (h.enc_d_model != h.dec_d_model)
        return load_error("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                       h.enc_d_model, h.dec_d_model);
    // The graphs have their activations built in, GELU in the encoder and the SiLU gate in the
    // decoder, so another name in the file could not be honoured.
    if (h.enc_activation != "gelu")
        return load_error("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")", h.enc_activation.c_str());
    if (h.dec_activation != "silu")
        return load_error("moonshine: only \"silu\" decoder activation is supported (got \"%s\")", h.dec_activation.c_str());
    // decoder_of hands the token embedding to the decoder as its head, and bind_weights binds no
    // separate one.
    if (!h.tie_word_embeddings)
        return load_error(
            "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)");
    if (h.attention_bias)
        return load_error("moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (!(h.partial_rotary_factor > 0.0f && h.partial_rotary_factor <= 1.0f))
        return load_error("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                       static_cast<double>(h.partial_rotary_factor));
    if (h.frontend_type != "raw")
        return load_error("moonshine: unsupported frontend type \"%s\" (only \"raw\")", h.frontend_type.c_str());
    if (h.sample_rate != 16000) return load_error("moonshine: unsupported sample_rate=%d (only 16000 Hz)", h.sample_rate);
    // The stem is three convolutions, and the lines below index entries 0 to 2, so the lengths are
    // checked first.
    const std::vector<int32_t>&c = h.conv_channels, &k = h.conv_kernel_sizes, &s = h.conv_strides;
    if (c.size() != 3 || k.size() != 3 || s.size() != 3)
        return load_error("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                       c.size(), k.size(), s.size());
    // The frame count divides by the strides and needs whole kernels.
    if (!all_positive({k[0], k[1], k[2], s[0], s[1], s[2]}))
        return load_error("moonshine: conv stem kernel sizes [%d, %d, %d] and strides [%d, %d, %d] must be at least 1",
                       k[0], k[1], k[2], s[0], s[1], s[2]);
    // The first convolution's output is scaled by norm tensors of enc_d_model values, and the
    // third one's output enters the encoder blocks directly, so both need that width. The middle
    // count is free as long as it is positive.
    if (c[0] != h.enc_d_model || c[2] != c[0] || c[1] < 1)
        return load_error("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", c[0], c[1], c[2],
                       h.enc_d_model);
    // build_encoder normalizes all channels together, which equals GroupNorm for one group.
    if (h.groupnorm_num_groups != 1)
        return load_error("moonshine: only num_groups=1 GroupNorm is supported (got %d)", h.groupnorm_num_groups);
    if (taleverk_status st = check_token_ids(kLabel, "stt.moonshine.", h)) return st;
    // Both stacks turn pairs of each head's first values; none to turn leaves ggml's rotation without a step.
    return check_sizes(kLabel, {size_even("encoder rotary width (d_model / n_heads x partial_rotary_factor)",
                                          h.rotary_dims(h.enc_head_dim())),
                                size_even("decoder rotary width (d_model / n_heads x partial_rotary_factor)",
                                          h.rotary_dims(h.dec_head_dim()))});
}

}  // namespace

// Applies the unpadded length formula (n - k) / s + 1 three times. With kernels 127, 7, 3 and
// strides 64, 3, 2, 16000 samples become 249, then 81, then 40 frames. The result must agree with
// the real convolutions, because build_encoder sizes its positions and reshapes from it.
int32_t HParams::encoder_frames(int64_t n) const {
    if (conv_kernel_sizes.size() != 3 || conv_strides.size() != 3) return 0;
    for (int i = 0; i < 3; ++i) {
        const int64_t k = conv_kernel_sizes[static_cast<size_t>(i)], s = conv_strides[static_cast<size_t>(i)];
        // The test for n < k has to precede the division, which truncates toward zero: n = 6, k =
        // 7, s = 3 would give -1 / 3 + 1 = 1 frame where no whole kernel fits.
        if (k < 1 || s < 1 || n < k) return 0;
        n = (n - k) / s + 1;
    }
    // The count is clamped before narrowing, so a huge sample count cannot wrap to a negative
    // int32.
    return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

// Fills h key by key and returns at the first error, leaving h partly filled. Optional keys keep
// the defaults HParams starts with, so h should come in freshly constructed. A successful return
// means that validate has accepted the values as well.
taleverk_status read_hparams(const gguf_context* g, HParams& h) {
    const std::string e = "stt.moonshine.encoder.", d = "stt.moonshine.decoder.", t = "stt.moonshine.",
                      c = "stt.moonshine.conv_stem.";
    auto req = [&](const std::string& key, int32_t& out) { return gguf_get_required_u32(g, key.c_str(), kLabel, out); };
    auto id = [&](const std::string& key, int32_t& out) { return required_token_id(g, key.c_str(), kLabel, out); };
    auto str = [&](const std::string& key, std::string& out) {
        return gguf_get_required_str(g, key.c_str(), kLabel, out);
    };
    auto opt_u32 = [&](const std::string& key, int32_t& out) { return optional_u32(g, key.c_str(), kLabel, out); };
    auto opt_f32 = [&](const std::string& key, float& out) { return optional_f32(g, key.c_str(), kLabel, out); };
    // out is passed as the fallback and as the destination, so an absent key keeps the present
    // value.
    auto opt_bool = [&](const std::string& key, bool& out) {
        return gguf_get_optional_bool(g, key.c_str(), kLabel, out, out);
    };
    if (auto st = req(e + "n_layers", h.enc_n_layers)) return st;
    if (auto st = req(e + "d_model", h.enc_d_model)) return st;
    if (auto st = req(e + "n_heads", h.enc_n_heads)) return st;
    // The default is the head count just read, so it has to be set between the required read and
    // the optional one. The decoder does the same below.
    h.enc_n_kv_heads = h.enc_n_heads;
    if (auto st = opt_u32(e + "n_kv_heads", h.enc_n_kv_heads)) return st;
    if (auto st = req(e + "ffn_dim", h.enc_ffn_dim)) return st;
    if (auto st = str(e + "activation", h.enc_activation)) return st;
    if (auto st = req(d + "n_layers", h.dec_n_layers)) return st;
    if (auto st = req(d + "d_model", h.dec_d_model)) return st;
    if (auto st = req(d + "n_heads", h.dec_n_heads)) return st;
    h.dec_n_kv_heads = h.dec_n_heads;
    if (auto st = opt_u32(d + "n_kv_heads", h.dec_n_kv_heads)) return st;
    if (auto st = req(d + "ffn_dim", h.dec_ffn_dim)) return st;
    if (auto st = str(d + "activation", h.dec_activation)) return st;
    if (auto st = req(d + "vocab_size", h.vocab_size)) return st;
    if (auto st = req(d + "max_position_embeddings", h.max_position_embeddings)) return st;
    if (auto st = opt_bool(d + "tie_word_embeddings", h.tie_word_embeddings)) return st;
    // Token ids go through required_token_id rather than req, so an id stored as 4294967295
    // arrives as -1 and check_token_ids can refuse it by name.
    if (auto st = id(t + "bos_token_id", h.bos_token_id)) return st;
    if (auto st = id(t + "eos_token_id", h.eos_token_id)) return st;
    if (auto st = id(t + "pad_token_id", h.pad_token_id)) return st;
    if (auto st = id(t + "decoder_start_token_id", h.decoder_start_token_id)) return st;
    if (auto st = opt_f32(t + "partial_rotary_factor", h.partial_rotary_factor)) return st;
    if (auto st = opt_f32(t + "rope_theta", h.rope_theta)) return st;
    if (auto st = opt_bool(t + "attention_bias", h.attention_bias)) return st;
    if (auto st = opt_u32(t + "pad_head_dim_to_multiple_of", h.pad_head_dim_to_multiple_of)) return st;
    if (auto st = int_list(g, (c + "channels").c_str(), kLabel, h.conv_channels)) return st;
    if (auto st = int_list(g, (c + "kernel_sizes").c_str(), kLabel, h.conv_kernel_sizes)) return st;
    if (auto st = int_list(g, (c + "strides").c_str(), kLabel, h.conv_strides)) return st;
    if (auto st = opt_u32(c + "groupnorm_num_groups", h.groupnorm_num_groups)) return st;
    if (auto st = opt_f32(c + "groupnorm_eps", h.groupnorm_eps)) return st;
    if (auto st = str("stt.frontend.type", h.frontend_type)) return st;
    if (auto st = req("stt.frontend.sample_rate", h.sample_rate)) return st;
    if (auto st = opt_bool("stt.capability.lang_detect", h.cap_lang_detect)) return st;
    if (auto st = opt_bool("stt.capability.translate", h.cap_translate)) return st;
    if (auto st = opt_bool("stt.capability.timestamps", h.cap_timestamps)) return st;
    // The checks compare values across sections of the file, so they wait until everything is
    // read.
    return validate(h);
}

// Needs hyperparameters that passed validate, since it indexes the three convolution entries
// directly. Shapes are in ggml order, fastest dimension first, so a convolution kernel is width,
// input channels, output channels. The binder gathers the outcome in ok, which is tested once at
// the end.
taleverk_status bind_weights(ggml_context* ctx, const HParams& h, Weights& w) {
    const int64_t D = h.enc_d_model, Fe = h.enc_ffn_dim, F = h.dec_ffn_dim, V = h.vocab_size;
    const int64_t c0 = h.conv_channels[0], c1 = h.conv_channels[1], c2 = h.conv_channels[2];
    const std::vector<int32_t>& k = h.conv_kernel_sizes;
    const std::vector<ggml_type>&f32 = kWeightF32, &conv = kWeightConv, &mat = kWeightMatrix;
    TensorBinder b{ctx, "", kLabel};
    // One input channel, the raw samples. This convolution has no bias tensor, and build_encoder
    // passes null for it.
    b(w.conv0_w, "enc.conv.0.weight", conv, {k[0], 1, c0});
    b(w.conv1_w, "enc.conv.1.weight", conv, {k[1], c0, c1});
    b(w.conv1_b, "enc.conv.1.bias", f32, {c1});
    b(w.conv2_w, "enc.conv.2.weight", conv, {k[2], c1, c2});
    b(w.conv2_b, "enc.conv.2.bias", f32, {c2});
    b(w.norm_w, "enc.conv.norm.weight", f32, {D});
    b(w.norm_b, "enc.conv.norm.bias", f32, {D});
    b(w.enc_norm_w, "enc.final_norm.weight", f32, {D});
    // The attention width is given as D, the model width, so the query, key and value projections
    // keep the row size.
    bind_encoder_layers(b, h.enc_n_layers, D, D, Fe, w.enc);
    b(w.token_embd, "dec.token_embd.weight", mat, {D, V});
    b(w.dec_norm_w, "dec.final_norm.weight", f32, {D});
    bind_decoder_layers(b, h.dec_n_layers, D, F, w.dec);
    return b.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

// The order is fixed by what each stage needs: the hyperparameters come from the keys, and the
// audio limit and the tensor shapes come from the hyperparameters. Any failing stage returns its
// status at once.
taleverk_status load_model(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    const SteadyTime start = steady_now();
    auto* m = new_model<MoonshineModel>(out, moonshine_ops(), ctx, "moonshine");
    set_fixed_capabilities(*m);
    const gguf_context* g = ctx.gguf.get();
    if (auto st = read_encoder_model_kvs(*m, g)) return st;
    if (auto st = read_hparams(g, m->hparams)) return st;
    // Allows 250 ms of audio per decoder position: 194 positions give 48500 ms. The product is
    // taken in 64 bits.
    m->capabilities.max_audio_ms = int64_t{250} * m->hparams.max_position_embeddings;
    if (auto st = load_encoder_weights(*m, ctx, params, kLabel,
                                       [m](ggml_context* w) { return bind_weights(w, m->hparams, m->weights); }))
        return st;
    // g points into this object and is dead from here on, so later code must not read keys through
    // it.
    ctx.gguf.reset();
    m->load_time_us = load_duration_us(start);
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::moonshine
