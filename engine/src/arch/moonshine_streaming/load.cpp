// Streaming Moonshine models from GGUF files: keys and their checks, the
// tensor binding and the capabilities.
#include <algorithm>
#include <cstdio>

#include "arch/moonshine/keys.h"
#include "log.h"
#include "moonshine_streaming.h"
#include "weights.h"

namespace tvk::moonshine_streaming {
namespace {

// Turns a GGUF file into a ready model in three stages: keys into HParams, checks across those
// values, then tensors bound to the shapes they imply. load_model drives the order, and
// read_hparams ends in validate, so bind_weights and the derived limits work from checked numbers.
// The HParams methods defined here compute frame counts, attention reach and rotary width from the
// same fields, for the batch run as well as for loading. The first failing step returns its status
// and ends the load.
constexpr const char* kLabel = "moonshine_streaming";

// Callers store the fallback in out before the call, either by assignment or through the HParams
// initialisers.
taleverk_status opt_u32(const gguf_context* g, const char* key, int32_t& out) {
    return moonshine::optional_u32(g, key, kLabel, out);
}

taleverk_status opt_f32(const gguf_context* g, const char* key, float& out) {
    return moonshine::optional_f32(g, key, kLabel, out);
}

// An empty list passes, as std::all_of is true for no elements.
bool all_positive(std::initializer_list<int32_t> v) {
    return std::all_of(v.begin(), v.end(), [](int32_t x) { return x >= 1; });
}

// The order matters: the layer counts are proven positive before they size the window list, and
// the list's length is proven before the loop indexes it.
taleverk_status validate(const HParams& h) {
    if (!all_positive({h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_head_dim, h.enc_ffn_dim}))
        return load_error("moonshine_streaming: encoder hparams must be positive");
    // The encoder may be wider than its heads together, because bind_weights passes the attention
    // width separately; the decoder below must match exactly. With 8 heads of 40, a d_model of 330
    // passes here and fails there. The products are widened so that large values cannot wrap.
    if (static_cast<uint64_t>(h.enc_d_model) < static_cast<uint64_t>(h.enc_n_heads) * static_cast<uint64_t>(h.enc_head_dim))
        return load_error("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", h.enc_d_model,
                       h.enc_n_heads, h.enc_head_dim);
    if (!all_positive({h.dec_n_layers, h.dec_d_model, h.dec_n_heads, h.dec_head_dim, h.dec_ffn_dim,
                       h.max_position_embeddings, h.vocab_size}))
        return load_error("moonshine_streaming: decoder hparams must be positive");
    if (int64_t{h.dec_d_model} != int64_t{h.dec_n_heads} * h.dec_head_dim)
        return load_error("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", h.dec_d_model,
                       h.dec_n_heads, h.dec_head_dim);
    if (h.enc_activation != "gelu")
        return load_error("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                       h.enc_activation.c_str());
    if (h.dec_activation != "silu")
        return load_error("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                       h.dec_activation.c_str());
    if (h.tie_word_embeddings)
        return load_error(
            "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
            "proj_out.weight)");
    if (h.attention_bias) return load_error("moonshine_streaming: attention_bias=true is not supported");
    // Written as a negated range so that NaN, for which both comparisons are false, is rejected
    // too.
    if (!(h.partial_rotary_factor > 0.0f && h.partial_rotary_factor <= 1.0f))
        return load_error("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                       static_cast<double>(h.partial_rotary_factor));
    if (h.frontend_type != "raw")
        return load_error("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")", h.frontend_type.c_str());
    // max_audio_ms relies on this rate when it divides by 16 samples per millisecond.
    if (h.sample_rate != 16000)
        return load_error("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", h.sample_rate);
    // frame_len is a divisor in encoder_frames and in the batch padding, so zero must not get
    // through.
    if (h.frame_len < 1) return load_error("moonshine_streaming: invalid encoder frame_len=%d", h.frame_len);
    if (h.sliding_windows.size() != static_cast<size_t>(2) * h.enc_n_layers)
        return load_error("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                       h.sliding_windows.size(), h.enc_n_layers);
    // A window below 1 leaves a frame no key to attend to.
    for (int32_t l = 0; l < h.enc_n_layers; ++l) {
        // Both bounds are exclusive in fill_window_mask, so the pair (1, 1) lets a frame attend to
        // itself alone and (16, 4) reaches 15 back and 3 ahead.
        const int32_t left = h.sliding_windows[2 * l], right = h.sliding_windows[2 * l + 1];
        if (left < 1 || right < 1)
            return load_error("moonshine_streaming: encoder block %d has sliding window (%d, %d); both must be at least 1",
                           l, left, right);
    }
    // read_hparams presets this to enc_d_model, so only a file that states a different value
    // fails.
    if (h.encoder_hidden_size != h.enc_d_model)
        return load_error("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                       h.encoder_hidden_size, h.enc_d_model);
    if (taleverk_status st = moonshine::check_token_ids(kLabel, "stt.moonshine_streaming.", h)) return st;
    // The decoder turns pairs of each head's first values; none to turn leaves ggml's rotation without a step.
    return check_sizes(kLabel, {size_even("decoder rotary width (head_dim x partial_rotary_factor)", h.rotary_dims())});
}

}  // namespace

// Truncates, then drops an odd remainder: a head_dim of 34 at 0.8 gives 27.2, then 27, then 26. A
// very small head can end at 0.
int32_t HParams::rotary_dims() const {
    const auto r = static_cast<int32_t>(static_cast<float>(dec_head_dim) * partial_rotary_factor);
    return r - r % 2;
}

// Trailing samples short of a whole embedder frame are not counted, which is why run_batch pads
// first. The count is then halved twice, rounding up each time: 5 embedder frames give 3, then 2.
// Zero samples give 0.
int32_t HParams::encoder_frames(int64_t n_samples) const {
    if (frame_len < 1) return 0;
    const int64_t T = n_samples / frame_len;
    return static_cast<int32_t>(((T + 1) / 2 + 1) / 2);
}

// Sums left - 1 over the blocks, since each block extends the reach of the one before it: two
// blocks of (16, 4) reach back 30 encoder frames. Only attention is counted, not the convolutions.
// Values below 1 add nothing, and an unpaired last entry is ignored.
int32_t HParams::left_context() const {
    int32_t c = 0;
    for (size_t l = 0; l + 1 < sliding_windows.size(); l += 2) c += std::max(sliding_windows[l], 1) - 1;
    return c;
}

// The same sum over the right-hand entries: two blocks of (16, 4) look 6 encoder frames ahead.
int32_t HParams::lookahead() const {
    int32_t c = 0;
    for (size_t l = 0; l + 1 < sliding_windows.size(); l += 2) c += std::max(sliding_windows[l + 1], 1) - 1;
    return c;
}

// The smaller of two bounds, computed in 64 bits. With P = 4096 and frame_len = 80, a frame covers
// 320 samples or 20 ms, so the table spans 81920 ms, below the other bound of 1024000. The second
// bound is the smaller one while frame_len is under 1000.
int64_t max_audio_ms(const HParams& h) {
    if (h.max_position_embeddings < 1) return 0;
    const int64_t P = h.max_position_embeddings;
    return std::min<int64_t>(250 * P, P * h.frame_samples() / 16);
}

// Returns at the first key that fails, so h may be partly filled on error and must not be used
// then.
taleverk_status read_hparams(const gguf_context* g, HParams& h) {
    const std::string e = "stt.moonshine_streaming.encoder.", d = "stt.moonshine_streaming.decoder.",
                      t = "stt.moonshine_streaming.";
    auto req = [&](const std::string& key, int32_t& out) { return gguf_get_required_u32(g, key.c_str(), kLabel, out); };
    auto id = [&](const std::string& key, int32_t& out) {
        return moonshine::required_token_id(g, key.c_str(), kLabel, out);
    };
    if (auto st = req(e + "n_layers", h.enc_n_layers)) return st;
    if (auto st = req(e + "d_model", h.enc_d_model)) return st;
    if (auto st = req(e + "n_heads", h.enc_n_heads)) return st;
    // The fallback is one key/value head per query head, so this has to follow the read of n_heads
    // and precede the optional key; the decoder does the same.
    h.enc_n_kv_heads = h.enc_n_heads;
    if (auto st = opt_u32(g, (e + "n_kv_heads").c_str(), h.enc_n_kv_heads)) return st;
    if (auto st = req(e + "head_dim", h.enc_head_dim)) return st;
    if (auto st = req(e + "ffn_dim", h.enc_ffn_dim)) return st;
    if (auto st = gguf_get_required_str(g, (e + "activation").c_str(), kLabel, h.enc_activation)) return st;
    if (auto st = gguf_get_required_f32(g, (e + "frame_ms").c_str(), kLabel, h.frame_ms)) return st;
    if (auto st = req(e + "frame_len", h.frame_len)) return st;
    if (auto st = moonshine::int_list(g, (e + "sliding_windows").c_str(), kLabel, h.sliding_windows)) return st;
    if (auto st = req(d + "n_layers", h.dec_n_layers)) return st;
    if (auto st = req(d + "d_model", h.dec_d_model)) return st;
    if (auto st = req(d + "n_heads", h.dec_n_heads)) return st;
    h.dec_n_kv_heads = h.dec_n_heads;
    if (auto st = opt_u32(g, (d + "n_kv_heads").c_str(), h.dec_n_kv_heads)) return st;
    if (auto st = req(d + "head_dim", h.dec_head_dim)) return st;
    if (auto st = req(d + "ffn_dim", h.dec_ffn_dim)) return st;
    if (auto st = gguf_get_required_str(g, (d + "activation").c_str(), kLabel, h.dec_activation)) return st;
    if (auto st = req(d + "vocab_size", h.vocab_size)) return st;
    if (auto st = req(d + "max_position_embeddings", h.max_position_embeddings)) return st;
    if (auto st = gguf_get_optional_bool(g, (d + "tie_word_embeddings").c_str(), kLabel, false, h.tie_word_embeddings))
        return st;
    if (auto st = id(t + "bos_token_id", h.bos_token_id)) return st;
    if (auto st = id(t + "eos_token_id", h.eos_token_id)) return st;
    if (auto st = id(t + "pad_token_id", h.pad_token_id)) return st;
    if (auto st = id(t + "decoder_start_token_id", h.decoder_start_token_id)) return st;
    // The fallbacks for this key and rope_theta, 0.8 and 10000, come from the HParams
    // initialisers.
    if (auto st = opt_f32(g, (t + "partial_rotary_factor").c_str(), h.partial_rotary_factor)) return st;
    if (auto st = opt_f32(g, (t + "rope_theta").c_str(), h.rope_theta)) return st;
    if (auto st = gguf_get_optional_bool(g, (t + "attention_bias").c_str(), kLabel, false, h.attention_bias)) return st;
    if (auto st = opt_u32(g, (t + "pad_head_dim_to_multiple_of").c_str(), h.pad_head_dim_to_multiple_of)) return st;
    if (auto st = opt_f32(g, (t + "cmvn_eps").c_str(), h.cmvn_eps)) return st;
    // Set before the optional read so that a file without the key agrees with the encoder width in
    // validate.
    h.encoder_hidden_size = h.enc_d_model;
    if (auto st = opt_u32(g, (t + "encoder_hidden_size").c_str(), h.encoder_hidden_size)) return st;
    if (auto st = gguf_get_optional_bool(g, (t + "adapter_has_proj").c_str(), kLabel, false, h.adapter_has_proj))
        return st;
    if (auto st = gguf_get_required_str(g, "stt.frontend.type", kLabel, h.frontend_type)) return st;
    if (auto st = gguf_get_required_u32(g, "stt.frontend.sample_rate", kLabel, h.sample_rate)) return st;
    // The values of these capability keys are discarded; only a failed read has an effect, and it
    // stops the load.
    bool unused = false;
    for (const char* key : {"stt.capability.lang_detect", "stt.capability.translate", "stt.capability.timestamps"})
        if (auto st = gguf_get_optional_bool(g, key, kLabel, false, unused)) return st;
    if (auto st = gguf_get_optional_bool(g, "stt.capability.streaming", kLabel, true, unused)) return st;
    // Comes last because several checks compare values read from different keys.
    return validate(h);
}

// Shapes are in ggml order, with the fastest-varying dimension first, so a matrix from N inputs to
// d outputs is {N, d}. h must have passed validate. A is the encoder's total head width, which can
// be smaller than d.
taleverk_status bind_weights(ggml_context* ctx, const HParams& h, Weights& w) {
    const int64_t d = h.enc_d_model, A = int64_t{h.enc_n_heads} * h.enc_head_dim, Fe = h.enc_ffn_dim;
    const int64_t D = h.dec_d_model, F = h.dec_ffn_dim, V = h.vocab_size, P = h.max_position_embeddings,
                  N = h.frame_len;
    const std::vector<ggml_type>&f32 = kWeightF32, &conv = kWeightConv, &mat = kWeightMatrix;
    TensorBinder b{ctx, "", kLabel};
    b(w.comp_log_k, "enc.embedder.comp.log_k", f32, {1});
    b(w.linear_w, "enc.embedder.linear.weight", mat, {N, d});
    // Kernel width 5, d channels in and 2d out; the second convolution brings the channels back to
    // d, the width the encoder layers expect.
    b(w.conv1_w, "enc.embedder.conv1.weight", conv, {5, d, 2 * d});
    b(w.conv1_b, "enc.embedder.conv1.bias", f32, {2 * d});
    b(w.conv2_w, "enc.embedder.conv2.weight", conv, {5, 2 * d, d});
    b(w.conv2_b, "enc.embedder.conv2.bias", f32, {d});
    b(w.enc_norm_w, "enc.final_norm.weight", f32, {d});
    moonshine::bind_encoder_layers(b, h.enc_n_layers, d, A, Fe, w.enc);
    // One row per encoder frame position, P in all; run_batch refuses items with more frames than
    // that.
    b(w.pos_emb, "adapter.pos_emb.weight", mat, {d, P});
    // Without the flag proj_w stays null, so code using it has to test for that.
    if (h.adapter_has_proj) b(w.proj_w, "adapter.proj.weight", mat, {d, D});
    b(w.token_embd, "dec.token_embd.weight", mat, {D, V});
    b(w.dec_norm_w, "dec.final_norm.weight", f32, {D});
    // Has the token embedding's shape but is a tensor of its own, in line with validate refusing
    // tied embeddings.
    b(w.lm_head, "dec.lm_head.weight", mat, {D, V});
    moonshine::bind_decoder_layers(b, h.dec_n_layers, D, F, w.dec);
    // The binder's flag is read once, after the last binding, so a tensor that fails to bind does
    // not end the function early.
    return b.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

taleverk_status load_model(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    const SteadyTime start = steady_now();
    auto* m = new_model<MoonshineStreamingModel>(out, moonshine_streaming_ops(), ctx, "moonshine-streaming");
    moonshine::set_fixed_capabilities(*m);
    m->capabilities.supports_streaming = 1;
    const gguf_context* g = ctx.gguf.get();
    // Runs before the stream_begin test below, so that test has the last word here on whether
    // streaming is offered.
    if (auto st = read_encoder_model_kvs(*m, g)) return st;
    // Live streams are offered once the family's stream operations exist.
    if (m->ops->stream_begin == nullptr) m->capabilities.supports_streaming = 0;
    // Must precede the weight loading, whose callback takes its tensor shapes from m->hparams.
    if (auto st = read_hparams(g, m->hparams)) return st;
    m->capabilities.max_audio_ms = max_audio_ms(m->hparams);
    if (auto st = load_encoder_weights(*m, ctx, params, kLabel,
                                       [m](ggml_context* w) { return bind_weights(w, m->hparams, m->weights); }))
        return st;
    // g points into this context, so nothing may read keys through it from here on.
    ctx.gguf.reset();
    m->load_time_us = load_duration_us(start);
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::moonshine_streaming
