// Canary models from GGUF files: keys and their checks, the front end, the
// tensor binding, the folded batch norms and the promoted pointwise weights.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "canary.h"
#include "graph_memory.h"
#include "log.h"
#include "weights.h"

namespace tvk::canary {
namespace {

constexpr const char* kLabel = "canary";

bool all_positive(std::initializer_list<int32_t> v) {
    return std::all_of(v.begin(), v.end(), [](int32_t x) { return x >= 1; });
}

taleverk_status req_u32(const gguf_context* g, const char* key, int32_t& out) {
    return gguf_get_required_u32(g, key, kLabel, out);
}

// An "int" key (INT32 or UINT32): required ones must be there.
taleverk_status special_id(const gguf_context* g, const std::string& key, bool required, int32_t& out) {
    // gguf_try_get_int answers in three ways here: 2 for a key of the wrong type, 0 for a missing
    // key, anything else for a value. An absent optional token becomes -1, which stands for "not
    // in this file" in Hparams. An optional key of the wrong type still fails the load, so a
    // damaged file is not mistaken for a model without that token.
    int32_t v = -1;
    const int got = gguf_try_get_int(g, key.c_str(), v);
    if (got == 2)
        return required ? load_error("%s: special-token KV %s has wrong type", kLabel, key.c_str())
                        : load_error("%s: optional special-token KV %s has wrong type", kLabel, key.c_str());
    if (got == 0) {
        if (required) return load_error("%s: required special-token KV missing: %s", kLabel, key.c_str());
        out = -1;
        return TALEVERK_STATUS_OK;
    }
    out = v;
    return TALEVERK_STATUS_OK;
}

// n & (n - 1) clears the lowest set bit, so only a power of two leaves zero: 8 & 7 = 0, but 12 &
// 11 = 8. The n > 0 test comes first because 0 would pass the bit test.
bool power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Called last by read_hparams, once all fields are filled; the first rule that fails decides the
// message. The order matters: the positive checks stand before the modulo checks, so a head count
// of 0 is reported and never used as a divisor.
taleverk_status validate(const Hparams& h) {
    if (!all_positive({h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_d_ff, h.conv_kernel, h.subsampling_factor,
                       h.subsampling_channels}))
        return load_error("canary: encoder hparams must be positive");
    if (h.enc_d_model % h.enc_n_heads != 0)
        return load_error("canary: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model, h.enc_n_heads);
    if (!all_positive({h.dec_n_layers, h.dec_d_model, h.dec_n_heads, h.dec_d_ff, h.max_position, h.vocab_size}))
        return load_error("canary: decoder hparams must be positive");
    if (h.dec_d_model % h.dec_n_heads != 0)
        return load_error("canary: decoder d_model (%d) not divisible by n_heads (%d)", h.dec_d_model, h.dec_n_heads);
    if (h.activation != "relu" && h.activation != "silu" && h.activation != "swish")
        return load_error("canary: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                       h.activation.c_str());
    if (h.fe_type != "mel") return load_error("canary: unsupported frontend type \"%s\" (only \"mel\")", h.fe_type.c_str());
    if (h.fe_window != "hann")
        return load_error("canary: unsupported frontend window \"%s\" (only \"hann\")", h.fe_window.c_str());
    if (h.fe_normalize != "per_feature")
        return load_error("canary: unsupported frontend normalize \"%s\"", h.fe_normalize.c_str());
    if (!power_of_two(h.n_fft)) return load_error("canary: frontend n_fft (%d) must be a power of 2", h.n_fft);
    if (h.pad_mode != "reflect" && h.pad_mode != "constant")
        return load_error("canary: unsupported frontend pad_mode \"%s\"", h.pad_mode.c_str());
    if (h.prompt_format != "canary" && h.prompt_format != "canary2")
        return load_error("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                       h.prompt_format.c_str());
    // Without the projection the cross-attention reads encoder frames as
    // decoder-wide rows: only equal widths can run.
    if (!h.encoder_decoder_proj && h.enc_d_model != h.dec_d_model)
        return load_error(
            "canary: encoder d_model (%d) != decoder d_model (%d) and the file has no encoder-decoder projection "
            "(stt.canary.decoder.encoder_decoder_proj); cross-attention would read the wrong width",
            h.enc_d_model, h.dec_d_model);
    if (taleverk_status st = check_mel_sizes(kLabel, h.num_mels, h.sample_rate, h.n_fft, h.win_length, h.hop_length))
        return st;
    return check_encoder_sizes(h, kLabel, "stt.canary.encoder.");
}

}  // namespace

// keys is the prefix of the file's encoder keys and label the name put in the messages, so nothing
// here is tied to one model's key names: "stt.canary.encoder." gives "stt.canary.encoder.d_model"
// and so on.
taleverk_status check_encoder_sizes(const Hparams& h, const char* label, const std::string& keys) {
    // These strings are named locals because the calls below take their c_str(); the characters
    // have to stay alive until check_sizes has returned.
    const std::string layers = keys + "n_layers", width = keys + "d_model", heads = keys + "n_heads",
                      ff = keys + "d_ff", kernel = keys + "conv_kernel", factor = keys + "subsampling_factor",
                      channels = keys + "subsampling_channels";
    // Factor and mel count must match exactly, since the pre-encode has a fixed shape: three
    // stages of stride 2 give 2 * 2 * 2 = 8, and 128 mel rows shrink to 128 / 8 = 16. bind_encoder
    // derives the input width of the pre-encode's output matrix from the same two values.
    return check_sizes(label, {size_at_least(layers.c_str(), h.enc_n_layers),
                               size_at_least(width.c_str(), h.enc_d_model),
                               size_at_least(heads.c_str(), h.enc_n_heads),
                               size_multiple_of(width.c_str(), h.enc_d_model, heads.c_str(), h.enc_n_heads),
                               size_at_least(ff.c_str(), h.enc_d_ff),
                               size_conv_kernel(kernel.c_str(), h.conv_kernel),
                               size_at_least(channels.c_str(), h.subsampling_channels),
                               size_equal(factor.c_str(), h.subsampling_factor,
                                          "the pre-encode's three stride-2 stages", 8),
                               size_equal("stt.frontend.num_mels", h.num_mels, "the pre-encode's mel rows", 128)});
}

namespace {

// Fills the one integer placeholder of fmt: "enc.blocks.%d." with 3 gives "enc.blocks.3.".
// snprintf cuts the result at 95 characters, so a longer prefix would yield a wrong tensor name,
// not an overrun.
std::string indexed(const char* fmt, int i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, fmt, i);
    return buf;
}

const std::vector<ggml_type>& kF32 = kWeightF32;
const std::vector<ggml_type>& kConv = kWeightConv;
const std::vector<ggml_type>& kMatrix = kWeightMatrix;

}  // namespace

// The caller sets b.prefix to the block, and the names here are relative to it. Shapes are in ggml
// order, innermost dimension first: {E, F} is a matrix that takes rows of width E to width F, and
// its bias has F entries. Norms and biases must be F32, while matrices and convolutions may have
// the types of their own lists.
void bind_block(TensorBinder& b, const Hparams& h, EncoderBlock& e) {
    const int64_t E = h.enc_d_model, F = h.enc_d_ff, H = h.enc_n_heads, K = h.conv_kernel;
    conformer::BlockWeights& w = e.w;
    b(w.ff1_norm_w, "norm_ff1.weight", kF32, {E});
    b(w.ff1_norm_b, "norm_ff1.bias", kF32, {E});
    b(w.ff1_up_w, "ff1.linear1.weight", kMatrix, {E, F});
    b(w.ff1_up_b, "ff1.linear1.bias", kF32, {F});
    b(w.ff1_down_w, "ff1.linear2.weight", kMatrix, {F, E});
    b(w.ff1_down_b, "ff1.linear2.bias", kF32, {E});
    b(w.att_norm_w, "norm_attn.weight", kF32, {E});
    b(w.att_norm_b, "norm_attn.bias", kF32, {E});
    // proj and names run in parallel, so their order must stay the same; the fourth pair, o_w and
    // o_b, is stored in the file as "attn.linear_out".
    const std::pair<ggml_tensor**, ggml_tensor**> proj[] = {
        {&w.q_w, &w.q_b}, {&w.k_w, &w.k_b}, {&w.v_w, &w.v_b}, {&w.o_w, &w.o_b}};
    const char* names[] = {"q", "k", "v", "out"};
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::string("attn.linear_") + names[i];
        b(*proj[i].first, (n + ".weight").c_str(), kMatrix, {E, E});
        b(*proj[i].second, (n + ".bias").c_str(), kF32, {E});
    }
    b(w.pos_w, "attn.linear_pos.weight", kMatrix, {E, E});
    // One bias vector per head, each of the head width: E = 1024 and H = 8 give {128, 8}. The
    // division is exact because the size checks demand a d_model that is a multiple of the head
    // count.
    b(w.pos_bias_u, "attn.pos_bias_u", kF32, {E / H, H});
    b(w.pos_bias_v, "attn.pos_bias_v", kF32, {E / H, H});
    b(w.conv_norm_w, "norm_conv.weight", kF32, {E});
    b(w.conv_norm_b, "norm_conv.bias", kF32, {E});
    // Convolution kernels are {width, inputs per group, outputs}. The first pointwise convolution
    // doubles the channels to 2 * E, and the depthwise one after it works on E again, since the
    // Conformer's gated linear unit between them uses one half to gate the other.
    b(w.pw1_w, "conv.pointwise1.weight", kConv, {1, E, 2 * E});
    b(w.pw1_b, "conv.pointwise1.bias", kF32, {2 * E});
    // One input channel per group and E outputs make the convolution depthwise: each channel has
    // its own filter of K taps.
    b(w.dw_w, "conv.depthwise.weight", kConv, {K, 1, E});
    b(w.dw_b, "conv.depthwise.bias", kF32, {E});
    b(w.pw2_w, "conv.pointwise2.weight", kConv, {1, E, E});
    b(w.pw2_b, "conv.pointwise2.bias", kF32, {E});
    // The four batch norm tensors are kept in the EncoderBlock and not in its BlockWeights: they
    // are only the input of fuse_batch_norm, which writes the result to w.bn_scale and w.bn_shift.
    b(e.bn_w, "conv.bn.weight", kF32, {E});
    b(e.bn_b, "conv.bn.bias", kF32, {E});
    b(e.bn_mean, "conv.bn.running_mean", kF32, {E});
    b(e.bn_var, "conv.bn.running_var", kF32, {E});
    b(w.ff2_norm_w, "norm_ff2.weight", kF32, {E});
    b(w.ff2_norm_b, "norm_ff2.bias", kF32, {E});
    b(w.ff2_up_w, "ff2.linear1.weight", kMatrix, {E, F});
    b(w.ff2_up_b, "ff2.linear1.bias", kF32, {F});
    b(w.ff2_down_w, "ff2.linear2.weight", kMatrix, {F, E});
    b(w.ff2_down_b, "ff2.linear2.bias", kF32, {E});
    b(w.out_norm_w, "norm_out.weight", kF32, {E});
    b(w.out_norm_b, "norm_out.bias", kF32, {E});
}

// Binds the decoder layers under names that vary by file: prefix is a format with the layer index,
// and n supplies the names of the norms, the attention output and the feed-forward matrices. The
// q, k and v names are fixed. The loop ends at the first layer that fails, and the caller has to
// look at b.ok.
void bind_decoder_layers(TensorBinder& b, const Hparams& h, Weights& w, const char* prefix,
                         const DecoderLayerNames& n) {
    const int64_t D = h.dec_d_model, G = h.dec_d_ff;
    // The clamp to 0 keeps a negative count from turning into a huge size_t. The vector gets its
    // full size before the loop, so the reference l stays valid while a layer is bound, and a
    // repeated bind starts from empty layers.
    w.dec.assign(static_cast<size_t>(std::max(h.dec_n_layers, 0)), DecoderLayer{});
    for (int i = 0; i < h.dec_n_layers && b.ok; ++i) {
        DecoderLayer& l = w.dec[static_cast<size_t>(i)];
        b.prefix = indexed(prefix, i);
        // Binds name.weight with shape ne and name.bias with out entries, where out is the output
        // width of the matrix. For n.up that is {D, G} with a bias of G, for n.down {G, D} with a
        // bias of D. With the prefix "dec.layer.%d.", layer 2 and "cross_attn.q" it looks up
        // "dec.layer.2.cross_attn.q.weight".
        auto pair = [&](ggml_tensor*& wt, ggml_tensor*& bias, const std::string& name,
                        const std::vector<ggml_type>& types, std::vector<int64_t> ne, int64_t out) {
            b(wt, (name + ".weight").c_str(), types, std::move(ne));
            b(bias, (name + ".bias").c_str(), kF32, {out});
        };
        pair(l.norm1_w, l.norm1_b, n.norm_self, kF32, {D}, D);
        pair(l.sq_w, l.sq_b, "self_attn.q", kMatrix, {D, D}, D);
        pair(l.sk_w, l.sk_b, "self_attn.k", kMatrix, {D, D}, D);
        pair(l.sv_w, l.sv_b, "self_attn.v", kMatrix, {D, D}, D);
        pair(l.so_w, l.so_b, std::string("self_attn.") + n.out, kMatrix, {D, D}, D);
        pair(l.norm2_w, l.norm2_b, n.norm_cross, kF32, {D}, D);
        pair(l.cq_w, l.cq_b, "cross_attn.q", kMatrix, {D, D}, D);
        pair(l.ck_w, l.ck_b, "cross_attn.k", kMatrix, {D, D}, D);
        pair(l.cv_w, l.cv_b, "cross_attn.v", kMatrix, {D, D}, D);
        pair(l.co_w, l.co_b, std::string("cross_attn.") + n.out, kMatrix, {D, D}, D);
        pair(l.norm3_w, l.norm3_b, n.norm_ff, kF32, {D}, D);
        pair(l.up_w, l.up_b, n.up, kMatrix, {D, G}, G);
        pair(l.down_w, l.down_b, n.down, kMatrix, {G, D}, D);
    }
    // The caller goes on to bind tensors by their full names with the same binder; a prefix left
    // over from the last layer would be put before them.
    b.prefix.clear();
}

// At inference a batch norm is a fixed linear map, (x - mu) / sqrt(var + eps) * g + beta, so each
// block's four tensors fold into x * scale + shift. The tensor data must already be loaded, as the
// values are read back here. Example, leaving eps aside: g = 2, beta = 1, mu = 3, var = 4 give
// scale = 1 and shift = -2; x = 5 becomes 3 either way.
taleverk_status fuse_batch_norm(CanaryModel& m) {
    std::vector<EncoderBlock>& blocks = m.weights.enc;
    if (blocks.empty()) return TALEVERK_STATUS_OK;
    const int64_t E = m.hparams.enc_d_model;
    // Room for two tensor descriptors per block and a little slack. The context holds no data;
    // that lives in folded_buffer.
    m.folded_ctx.reset(graph_context(ggml_tensor_overhead() * 2 * blocks.size() + 256));
    if (!m.folded_ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;
    for (EncoderBlock& b : blocks) {
        b.w.bn_scale = ggml_new_tensor_1d(m.folded_ctx.get(), GGML_TYPE_F32, E);
        b.w.bn_shift = ggml_new_tensor_1d(m.folded_ctx.get(), GGML_TYPE_F32, E);
        if (b.w.bn_scale == nullptr || b.w.bn_shift == nullptr) return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    // Allocates one buffer for all tensors that the context holds at this moment, which is why
    // every scale and shift is created in a loop of its own before any is filled.
    m.folded_buffer.reset(ggml_backend_alloc_ctx_tensors(m.folded_ctx.get(), m.selection.backends.back()));
    if (!m.folded_buffer) return TALEVERK_STATUS_OUT_OF_MEMORY;
    std::vector<float> g, beta, mu, var, scale(static_cast<size_t>(E)), shift(static_cast<size_t>(E));
    for (EncoderBlock& b : blocks) {
        // The tensors may sit in a backend's memory, so they are read back into host vectors.
        // bind_block has checked that each has E entries, which the loop below relies on.
        if (!read_tensor_to_f32(b.bn_w, g) || !read_tensor_to_f32(b.bn_b, beta) ||
            !read_tensor_to_f32(b.bn_mean, mu) || !read_tensor_to_f32(b.bn_var, var))
            return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        for (int64_t c = 0; c < E; ++c) {
            // The 1e-5 is part of the batch norm formula and has to match the value used in
            // training. It also keeps the divisor above zero for a channel whose variance is 0.
            scale[c] = g[c] / std::sqrt(var[c] + 1e-5f);
            // Uses the scale just computed, since the mean is subtracted before scaling: beta - mu
            // * scale.
            shift[c] = beta[c] - mu[c] * scale[c];
        }
        ggml_backend_tensor_set(b.w.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(b.w.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
    }
    return TALEVERK_STATUS_OK;
}

// Gathers the pointwise kernels stored as F16 and hands them to the promotion to F32; kernels of
// other types stay as they are. Each entry pairs the address of the model's pointer with the
// current tensor, so the pointer itself can be redirected. The addresses lead into weights.enc,
// which must not be resized while they are in use.
taleverk_status promote_pointwise_weights(CanaryModel& m) {
    std::vector<std::pair<ggml_tensor**, ggml_tensor*>> slots;
    for (EncoderBlock& b : m.weights.enc)
        for (ggml_tensor** slot : {&b.w.pw1_w, &b.w.pw2_w})
            if (*slot != nullptr && (*slot)->type == GGML_TYPE_F16) slots.emplace_back(slot, *slot);
    return promote_conv_pw_f32(m.selection, slots, m.tag.c_str(), m.promoted_ctx, m.promoted_buffer);
}

namespace {

// Starting values, set before any key is read: load_model passes the same capabilities to
// read_capability_kvs and the model to read_language_kvs afterwards. Calling this later would
// overwrite what those have stored.
void set_fixed_capabilities(CanaryModel& m) {
    m.capabilities.native_sample_rate = 16000;
    m.capabilities.supports_translate = 1;
    m.capabilities.max_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
    m.set_feature(3);
    m.set_feature(TALEVERK_FEATURE_PNC);
    m.set_languages({});
}

}  // namespace

// Each buffer is released before the context that holds the descriptors of its tensors. The body
// runs before the destructors of members and bases, so the backends in selection still exist while
// the buffers are freed.
CanaryModel::~CanaryModel() {
    folded_buffer.reset();
    folded_ctx.reset();
    promoted_buffer.reset();
    promoted_ctx.reset();
    frontend.reset();
}

// The longest audio whose encoder frames still have a position: positions * subsampling * hop
// gives samples, which the sample rate turns into milliseconds. 5000 positions, factor 8, hop 160
// and 16000 Hz give 400000 ms. The product before the division is 6.4e9, beyond 32 bits, hence the
// 64-bit arithmetic. If any of the values is below 1, the result is 0.
int64_t max_audio_ms(const Hparams& hp) {
    if (hp.pos_emb_max_len < 1 || hp.subsampling_factor < 1 || hp.hop_length < 1 || hp.sample_rate < 1) return 0;
    return static_cast<int64_t>(static_cast<uint64_t>(hp.pos_emb_max_len) * static_cast<uint64_t>(hp.subsampling_factor) *
                                static_cast<uint64_t>(hp.hop_length) * 1000u / static_cast<uint64_t>(hp.sample_rate));
}

// For a power of two the count is rounded up, as repeated stride-2 stages do: 100 mel frames at
// factor 8 go 50, 25, 13, and (100 - 1) / 8 + 1 = 13. Other factors round down: 100 at factor 6
// gives 16. Empty input needs the guard, because the first formula would turn 0 frames into 1.
int32_t encoder_frames(int32_t mel_frames, int32_t factor) {
    if (mel_frames <= 0 || factor <= 0) return 0;
    if (power_of_two(factor)) return (mel_frames - 1) / factor + 1;
    return mel_frames / factor;
}

// Reads the keys group by group from tables that pair a key with its field, and returns at the
// first failure; fields read up to then keep their values, so h is usable only after an OK. The
// relations between the values are checked at the end by validate.
taleverk_status read_hparams(const gguf_context* g, Hparams& h) {
    const std::pair<const char*, int32_t*> enc[] = {
        {"stt.canary.encoder.n_layers", &h.enc_n_layers},
        {"stt.canary.encoder.d_model", &h.enc_d_model},
        {"stt.canary.encoder.n_heads", &h.enc_n_heads},
        {"stt.canary.encoder.d_ff", &h.enc_d_ff},
        {"stt.canary.encoder.conv_kernel", &h.conv_kernel},
        {"stt.canary.encoder.subsampling_factor", &h.subsampling_factor},
        {"stt.canary.encoder.subsampling_channels", &h.subsampling_channels},
        {"stt.canary.encoder.pos_emb_max_len", &h.pos_emb_max_len},
    };
    for (const auto& [key, slot] : enc)
        if (taleverk_status st = req_u32(g, key, *slot)) return st;
    if (taleverk_status st = gguf_get_optional_bool(g, "stt.canary.encoder.use_bias", kLabel, false, h.use_bias))
        return st;
    const std::pair<const char*, int32_t*> dec[] = {
        {"stt.canary.decoder.n_layers", &h.dec_n_layers},   {"stt.canary.decoder.d_model", &h.dec_d_model},
        {"stt.canary.decoder.n_heads", &h.dec_n_heads},     {"stt.canary.decoder.d_ff", &h.dec_d_ff},
        {"stt.canary.decoder.max_position", &h.max_position}, {"stt.canary.decoder.vocab_size", &h.vocab_size},
    };
    for (const auto& [key, slot] : dec)
        if (taleverk_status st = req_u32(g, key, *slot)) return st;
    if (taleverk_status st = gguf_get_required_str(g, "stt.canary.decoder.activation", kLabel, h.activation)) return st;
    // Each entry holds the field and the default for a file without the key. Only pre_ln defaults
    // to true.
    const std::pair<const char*, std::pair<bool*, bool>> flags[] = {
        {"stt.canary.decoder.pre_ln", {&h.pre_ln, true}},
        {"stt.canary.decoder.learn_positional_encodings", {&h.learn_positional_encodings, false}},
        {"stt.canary.decoder.encoder_decoder_proj", {&h.encoder_decoder_proj, false}},
    };
    for (const auto& [key, slot] : flags)
        if (taleverk_status st = gguf_get_optional_bool(g, key, kLabel, slot.second, *slot.first)) return st;
    if (taleverk_status st = gguf_get_required_str(g, "stt.canary.tokenizer.prompt_format", kLabel, h.prompt_format))
        return st;
    if (taleverk_status st = gguf_get_optional_bool(g, "stt.canary.tokenizer.single_sp", kLabel, false, h.single_sp))
        return st;

    // codes outlives the block below because the search for language tokens uses it too, even when
    // the table of offsets and sizes is not kept. A missing key leaves it empty and is no error.
    std::vector<std::string> codes;
    if (gguf_get_str_array(g, "stt.canary.tokenizer.lang_codes", codes) == 2)
        return load_error("%s: KV stt.canary.tokenizer.lang_codes has wrong type", kLabel);
    h.lang_codes.clear();
    h.lang_offsets.clear();
    h.lang_sizes.clear();
    // The three lists are parallel: entry i of each belongs to the same language. They are stored
    // together or not at all, so a missing list or one of another length leaves all three empty,
    // and a non-empty lang_codes means that offsets and sizes can be indexed alike. With single_sp
    // the table is not read.
    if (!h.single_sp && !codes.empty()) {
        std::vector<int32_t> offsets, sizes;
        if (gguf_get_i32_array(g, "stt.canary.tokenizer.lang_offsets", offsets) == 1 &&
            gguf_get_i32_array(g, "stt.canary.tokenizer.lang_sizes", sizes) == 1 && offsets.size() == codes.size() &&
            sizes.size() == codes.size()) {
            h.lang_codes = codes;
            h.lang_offsets = std::move(offsets);
            h.lang_sizes = std::move(sizes);
        }
    }

    const std::string sp = "stt.canary.special.";
    // These three must be in the file; the optional ones below become -1 when absent.
    const std::pair<const char*, int32_t*> required[] = {
        {"startoftranscript_id", &h.startoftranscript_id}, {"endoftext_id", &h.endoftext_id}, {"pad_id", &h.pad_id}};
    for (const auto& [key, slot] : required)
        if (taleverk_status st = special_id(g, sp + key, true, *slot)) return st;
    const std::pair<const char*, int32_t*> optional[] = {
        {"startofcontext_id", &h.startofcontext_id}, {"nospeech_id", &h.nospeech_id},
        {"pnc_id", &h.pnc_id},                       {"nopnc_id", &h.nopnc_id},
        {"itn_id", &h.itn_id},                       {"noitn_id", &h.noitn_id},
        {"timestamp_id", &h.timestamp_id},           {"notimestamp_id", &h.notimestamp_id},
        {"diarize_id", &h.diarize_id},               {"nodiarize_id", &h.nodiarize_id},
        {"spkchange_id", &h.spkchange_id},           {"audioseparator_id", &h.audioseparator_id},
        {"transcribe_id", &h.transcribe_id},         {"translate_id", &h.translate_id},
    };
    for (const auto& [key, slot] : optional)
        if (taleverk_status st = special_id(g, sp + key, false, *slot)) return st;

    // Language tokens of every code the file names, each once.
    std::vector<std::string> candidates = codes, general;
    // The result is not looked at, because this list only adds further candidates for language
    // tokens; reading goes on without it.
    gguf_get_str_array(g, "general.languages", general);
    // Keeps the order and skips repeats: codes {en, de} and general {de, fr} give en, de, fr. The
    // keys looked up are then of the form "stt.canary.special.lang.fr_id".
    for (const std::string& c : general)
        if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
    h.lang_ids.clear();
    for (const std::string& code : candidates) {
        const std::string key = sp + "lang." + code + "_id";
        int32_t id = -1;
        const int got = gguf_try_get_int(g, key.c_str(), id);
        if (got == 2) return load_error("%s: %s wrong type", kLabel, key.c_str());
        // A code without a token of its own gets no entry, unlike the optional special tokens,
        // which are stored as -1. Code that searches lang_ids must expect a language to be
        // missing.
        if (got == 1) h.lang_ids.emplace_back(code, id);
    }
    h.translation_pairs.clear();
    if (gguf_get_str_array(g, "stt.translation.pairs", h.translation_pairs) == 2)
        return load_error("%s: stt.translation.pairs wrong type", kLabel);

    // The front end has to be read before validate, which checks its type, window, normalization,
    // n_fft and pad mode as well.
    if (taleverk_status st = read_frontend_hparams(g, kLabel, h)) return st;
    return validate(h);
}

// Only reads: whether the values are supported is for the caller to check, as validate does. All
// keys are required except pad_mode, which falls back to "reflect". label names the model in the
// messages.
taleverk_status read_frontend_hparams(const gguf_context* g, const char* label, Hparams& h) {
    if (taleverk_status st = gguf_get_required_str(g, "stt.frontend.type", label, h.fe_type)) return st;
    const std::pair<const char*, int32_t*> fe[] = {
        {"stt.frontend.num_mels", &h.num_mels},     {"stt.frontend.sample_rate", &h.sample_rate},
        {"stt.frontend.n_fft", &h.n_fft},           {"stt.frontend.win_length", &h.win_length},
        {"stt.frontend.hop_length", &h.hop_length},
    };
    for (const auto& [key, slot] : fe)
        if (taleverk_status st = gguf_get_required_u32(g, key, label, *slot)) return st;
    if (taleverk_status st = gguf_get_required_str(g, "stt.frontend.window", label, h.fe_window)) return st;
    if (taleverk_status st = gguf_get_required_str(g, "stt.frontend.normalize", label, h.fe_normalize)) return st;
    const std::pair<const char*, float*> fl[] = {{"stt.frontend.dither", &h.dither},
                                                 {"stt.frontend.pre_emphasis", &h.pre_emphasis},
                                                 {"stt.frontend.f_min", &h.f_min},
                                                 {"stt.frontend.f_max", &h.f_max}};
    for (const auto& [key, slot] : fl)
        if (taleverk_status st = gguf_get_required_f32(g, key, label, *slot)) return st;
    return gguf_get_optional_str(g, "stt.frontend.pad_mode", label, "reflect", h.pad_mode);
}

// Binds the subsampling front part and then the encoder blocks. Failures are collected in b.ok,
// which the caller has to test; the block loop stops at the first one.
void bind_encoder(TensorBinder& b, const Hparams& h, Weights& w) {
    const int64_t E = h.enc_d_model, C = h.subsampling_channels;
    const std::pair<ggml_tensor**, ggml_tensor**> pre[] = {{&w.pre.conv0_w, &w.pre.conv0_b},
                                                           {&w.pre.conv2_w, &w.pre.conv2_b},
                                                           {&w.pre.conv3_w, &w.pre.conv3_b},
                                                           {&w.pre.conv5_w, &w.pre.conv5_b},
                                                           {&w.pre.conv6_w, &w.pre.conv6_b}};
    const char* names[] = {"0", "2", "3", "5", "6"};
    for (int i = 0; i < 5; ++i) {
        const std::string n = std::string("enc.pre_encode.conv.") + names[i];
        // Positions 2 and 4 of the list, stored as conv "3" and "6", are 1x1 convolutions that mix
        // all C channels. The other three have 3x3 kernels with one input channel: "0" reads the
        // mel image, "2" and "5" filter each channel on its own.
        const bool pointwise = i == 2 || i == 4;
        b(*pre[i].first, (n + ".weight").c_str(), kConv,
          pointwise ? std::vector<int64_t>{1, 1, C, C} : std::vector<int64_t>{3, 3, 1, C});
        b(*pre[i].second, (n + ".bias").c_str(), kF32, {C});
    }
    // Keeps the division below from a zero factor when the sizes have not been checked.
    const int64_t factor = std::max(h.subsampling_factor, 1);
    // The output matrix takes all channels of all remaining mel rows as one vector: C = 256 with
    // 128 mels and factor 8 gives 256 * 16 = 4096 inputs.
    b(w.pre.out_w, "enc.pre_encode.out.weight", kMatrix, {C * (h.num_mels / factor), E});
    b(w.pre.out_b, "enc.pre_encode.out.bias", kF32, {E});
    w.enc.assign(static_cast<size_t>(std::max(h.enc_n_layers, 0)), EncoderBlock{});
    for (int i = 0; i < h.enc_n_layers && b.ok; ++i) {
        b.prefix = indexed("enc.blocks.%d.", i);
        bind_block(b, h, w.enc[static_cast<size_t>(i)]);
    }
    // Tensors bound after the blocks use full names, so the block prefix must not remain.
    b.prefix.clear();
}

// Points the fields of w at the descriptors in ctx and checks names, types and shapes; no tensor
// data is needed yet. The pointers are valid only as long as ctx lives.
taleverk_status bind_tensors(ggml_context* ctx, const Hparams& h, Weights& w) {
    if (ctx == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const int64_t E = h.enc_d_model, D = h.dec_d_model, V = h.vocab_size;
    const int64_t P = h.max_position;
    TensorBinder b{ctx, "", kLabel};
    bind_encoder(b, h, w);
    // Without the projection both pointers are left alone; validate has then made sure that
    // encoder and decoder have the same width.
    if (h.encoder_decoder_proj) {
        b(w.proj_w, "enc.proj.weight", kMatrix, {E, D});
        b(w.proj_b, "enc.proj.bias", kF32, {D});
    }
    if (!b.ok) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // Looked up by hand and not through the binder, so no list of types applies to it; only the
    // width D and the V rows are checked.
    w.token_emb = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (w.token_emb == nullptr) return load_error("canary: missing tensor \"dec.embed.token.weight\"");
    if (w.token_emb->ne[0] != D || w.token_emb->ne[1] != V)
        return load_error("canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                       static_cast<long long>(w.token_emb->ne[0]), static_cast<long long>(w.token_emb->ne[1]),
                       static_cast<long long>(D), static_cast<long long>(V));
    // One row for each position up to max_position, so a decoder position must stay below P.
    b(w.pos_enc, "dec.embed.pos_enc", kF32, {D, P});
    b(w.emb_norm_w, "dec.embed.norm.weight", kF32, {D});
    b(w.emb_norm_b, "dec.embed.norm.bias", kF32, {D});
    bind_decoder_layers(b, h, w, "dec.layer.%d.", {"norm1", "norm2", "norm3", "o", "ffn.up", "ffn.down"});
    b(w.norm_w, "dec.norm.weight", kF32, {D});
    b(w.norm_b, "dec.norm.bias", kF32, {D});
    // The output head is a matrix of its own with one row per token and is required even though
    // the token embedding has the same shape.
    b(w.head_w, "dec.head.weight", kMatrix, {D, V});
    b(w.head_b, "dec.head.bias", kF32, {V});
    return b.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

// The part of loading that follows the hyperparameters: front end, binding, placement, data, batch
// norm folding, promotion. bind supplies the tensor names of the model, and after_fold, which may
// be null, runs between folding and promotion. The order is fixed, since each step uses what the
// one before it left in m or ctx.
taleverk_status load_frontend_and_weights(CanaryModel& m, ModelLoadContext& ctx, const taleverk_model_load_params* params,
                                          taleverk_status (*bind)(ggml_context*, const Hparams&, Weights&),
                                          void (*after_fold)(CanaryModel&)) {
    const Hparams& h = m.hparams;
    const char* label = m.tag.c_str();
    const gguf_context* g = ctx.gguf.get();
    MelFrontendConfig cfg;
    cfg.sample_rate = h.sample_rate;
    cfg.num_mels = h.num_mels;
    cfg.n_fft = h.n_fft;
    cfg.win_length = h.win_length;
    cfg.hop_length = h.hop_length;
    cfg.pre_emphasis = h.pre_emphasis;
    cfg.f_min = h.f_min;
    cfg.f_max = h.f_max;
    cfg.pad_mode = h.pad_mode;
    // Window and normalization are constants because validate lets only "hann" and "per_feature"
    // through.
    cfg.window = "hann_symmetric";
    cfg.normalize = "per_feature";
    // Tables that the file may bring along, with the number of values expected. The filterbank has
    // one weight per mel row and frequency bin: n_fft = 512 gives 257 bins, and 128 mels make
    // 32896 values. out refers to fields of cfg, so the tables must be read before cfg is moved
    // into the front end.
    const struct {
        const char* name;
        size_t count;
        std::vector<float>& out;
    } tables[] = {{"frontend.mel_filterbank", static_cast<size_t>(h.num_mels) * static_cast<size_t>(h.n_fft / 2 + 1),
                   cfg.mel_filterbank},
                  {"frontend.window", static_cast<size_t>(h.win_length), cfg.window_values}};
    // Only a result above 1 ends the load; 0 and 1 both go on.
    for (const auto& t : tables)
        if (read_tensor_f32(g, ctx, t.name, t.count, label, t.out) > 1) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    m.frontend.emplace(std::move(cfg));

    // The model takes over the context with the tensor descriptors, because m.weights will point
    // into it. ctx.meta is empty from here on.
    m.weight_ctx = std::move(ctx.meta);
    if (!m.weight_ctx) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // Binding needs only the descriptors, so a file with missing or misshapen tensors is turned
    // down before its weights are placed and read.
    if (taleverk_status st = bind(m.weight_ctx.get(), m.hparams, m.weights)) return st;
    if (taleverk_status st =
            place_model_weights(m, m.selection, m.weight_ctx.get(), m.weight_buffer, params, label, label))
        return st;
    if (taleverk_status st = load_tensor_data(ctx, g, m.weight_ctx.get(), label)) return st;
    // The metadata is no longer needed once the data is in. g points into it and must not be used
    // below.
    ctx.gguf.reset();
    // Needs the loaded values of the batch norm tensors, so it cannot move above load_tensor_data.
    if (taleverk_status st = fuse_batch_norm(m)) return st;
    if (after_fold != nullptr) after_fold(m);
    return promote_pointwise_weights(m);
}

std::string indexed_name(const char* fmt, int32_t i) {
    char s[64];
    std::snprintf(s, sizeof s, fmt, i);
    return s;
}

// Builds the list of intermediate tensors to dump. An entry holds the tensor's name in the graph,
// the name of the dump and the name of its source, in that order. The fixed inputs come first,
// then the blocks, then the outputs of the caller.
std::vector<DumpEntry> encoder_dump_table(int32_t n_layers, const char* mel_source,
                                          std::initializer_list<BlockDump> blocks,
                                          std::initializer_list<DumpEntry> outputs) {
    std::vector<DumpEntry> e = {{"mel.in", "enc.mel.in", mel_source},
                                {"pos_emb.in", "enc.pos_emb", "encoder.pos_emb"},
                                {"enc.pre_encode.out", "enc.pre_encode.out", "encoder.pre_encode"}};
    std::vector<int32_t> seen;
    for (const BlockDump& b : blocks) {
        // Callers may pass blocks that coincide or do not exist. With one layer, the choices 0, n
        // / 2 and n - 1 are all 0 and leave a single entry.
        if (b.block < 0 || b.block >= n_layers || std::find(seen.begin(), seen.end(), b.block) != seen.end())
            continue;
        seen.push_back(b.block);
        const std::string name = indexed_name("enc.block.%d.out", b.block);
        // The last block's output is found in the graph as "enc.native", yet the dump keeps the
        // block's name. With 32 layers, block 16 is looked up as "enc.block.16.out" and block 31
        // as "enc.native", dumped as "enc.block.31.out".
        e.push_back({b.block == n_layers - 1 ? "enc.native" : name, name, b.source});
    }
    e.insert(e.end(), outputs.begin(), outputs.end());
    return e;
}

void set_canary_dumps(CanaryModel& m) {
    const auto formatted = indexed_name;
    // 0, n/2 and n - 1 without repeats.
    auto picked = [](int32_t n) {
        std::vector<int32_t> v;
        for (int32_t i : {0, n / 2, n - 1})
            if (i >= 0 && std::find(v.begin(), v.end(), i) == v.end()) v.push_back(i);
        return v;
    };
    const Hparams& h = m.hparams;
    const int32_t n = h.enc_n_layers;
    // May name the same block more than once; encoder_dump_table drops the repeats.
    auto block = [&](int32_t i) { return BlockDump{i, formatted("encoder.block%d.out", i)}; };
    m.encoder_dumps = encoder_dump_table(n, "encoder.mel", {block(0), block(n / 2), block(n - 1)},
                                         {{"enc.native", "enc.native", "encoder.native_out"},
                                          {"enc.final", "enc.final", "encoder.final"}});
    m.prompt_dumps.clear();
    for (int32_t l : picked(h.dec_n_layers)) {
        // Layers from index 64 on get no entry: of 70 layers, 0 and 35 are listed and 69 is not.
        if (l >= 64) continue;
        for (const char* what : {"self_attn", "cross_attn", "ffn"}) {
            const std::string t = formatted("dec.layer.%d.", l) + what + ".out";
            m.prompt_dumps.push_back({t, t, formatted("decoder.layer%d.", l) + what});
        }
    }
}

// Sets defaults, reads capabilities, languages, vocabulary and hyperparameters, then loads the
// weights. Metadata comes first, so an unsupported file fails before any weights are read, and
// ctx.gguf is released inside load_frontend_and_weights, so every read through g must stand before
// that call.
taleverk_status load_model(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    const SteadyTime start = steady_now();
    auto* m = new_model<CanaryModel>(out, canary_ops(), ctx, "canary");
    m->backend_name.clear();
    set_fixed_capabilities(*m);
    const gguf_context* g = ctx.gguf.get();
    if (taleverk_status st = read_capability_kvs(g, m->capabilities)) return st;
    if (taleverk_status st = read_language_kvs(g, *m)) {
        // The language step failed, so read_hparams with its own check of this key will not run.
        // The key is tested here to have a wrong type logged as well; the status returned is still
        // that of the language step.
        std::vector<std::string> pairs;
        if (gguf_get_str_array(g, "stt.translation.pairs", pairs) == 2)
            log(TALEVERK_LOG_ERROR, "%s: stt.translation.pairs wrong type", kLabel);
        return st;
    }
    if (taleverk_status st = m->vocab.load(g)) return st;
    if (taleverk_status st = read_hparams(g, m->hparams)) return st;
    const Hparams& h = m->hparams;
    // lang_codes is non-empty only if its offsets and sizes were complete, so a canary2 file needs
    // either that table or single_sp to offer a transcript prefix.
    if (h.prompt_format == "canary2" && (h.single_sp || !h.lang_codes.empty()))
        m->set_feature(TALEVERK_FEATURE_TRANSCRIPT_PREFIX);
    m->max_audio_ms = max_audio_ms(h);
    m->capabilities.max_audio_ms = m->max_audio_ms;
    // Duration of one encoder frame: 8 * 160 samples at 16000 Hz are 80 ms. The first factor is a
    // double, so the product cannot overflow an int and fractions are kept.
    if (h.sample_rate > 0 && h.subsampling_factor > 0 && h.hop_length > 0)
        m->frame_ms = static_cast<double>(h.subsampling_factor) * h.hop_length * 1000.0 / h.sample_rate;
    // The decoder's output has vocab_size entries, and their indices are token ids, so a
    // vocabulary of another size would give wrong text. A vocabulary without pieces skips the
    // comparison.
    if (m->vocab.n_pieces() > 0 && m->vocab.n_pieces() != h.vocab_size)
        return load_error("canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", m->vocab.n_pieces(),
                       h.vocab_size);
    // The tokenizer's own end token goes before the special key. That key is required, but its
    // value can be negative, so the result is tested again.
    m->end_token = m->vocab.eos_id >= 0 ? m->vocab.eos_id : h.endoftext_id;
    if (m->end_token < 0)
        return load_error(
            "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF");

    if (taleverk_status st = load_frontend_and_weights(*m, ctx, params, &bind_tensors, nullptr)) return st;
    // Needs only the layer counts from the hyperparameters, so it does not depend on the weights.
    set_canary_dumps(*m);
    m->load_time_us = load_duration_us(start);
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::canary
