// Sortformer files: the keys, the encoder and head tensors, the folded batch
// norm, the model of its own and the embedded diariser of a Parakeet file.
#include <ggml-alloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "graph_memory.h"
#include "log.h"
#include "sortformer.h"
#include "weights.h"

namespace tvk::sortformer {
namespace {

// Turns a GGUF file's keys and tensors into a SortformerCore that the graphs can run. read_hparams
// fills and checks HParams; the encoder and front-end settings are derived from it, and the
// binders then hold the tensors to those sizes. load goes on to place the weights, read their data
// and fold the batch norm, which needs the real values. load_embedded stops after binding, so
// load_encoder_weights has to follow once the tensors hold their data. The first step that fails
// ends the load with its status.
constexpr const char* kLabel = "sortformer";

taleverk_status missing_key(const char* key) {
    log(TALEVERK_LOG_ERROR, "sortformer: missing KV %s", key);
    return TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

taleverk_status wrong_type(const char* key) {
    log(TALEVERK_LOG_ERROR, "sortformer: KV %s has the wrong type", key);
    return TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

taleverk_status read_u32_key(const gguf_context* g, const char* key, int32_t& out) {
    // The getter answers 1 for a value read, 0 for an absent key and anything else for a key of
    // another type, so the log can tell the last two apart.
    switch (gguf_try_get_u32(g, key, out)) {
        case 1: return TALEVERK_STATUS_OK;
        case 0: return missing_key(key);
        default: return wrong_type(key);
    }
}

taleverk_status read_f32_key(const gguf_context* g, const char* key, float& out) {
    switch (gguf_try_get_f32(g, key, out)) {
        case 1: return TALEVERK_STATUS_OK;
        case 0: return missing_key(key);
        default: return wrong_type(key);
    }
}

taleverk_status read_string_key(const gguf_context* g, const char* key, std::string& out) {
    const int64_t id = gguf_find_key(g, key);
    if (id < 0) return missing_key(key);
    // gguf_get_val_str aborts the process on a key of another type, so the type is checked first
    // and a bad file becomes an ordinary load error.
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_STRING) return wrong_type(key);
    out = gguf_get_val_str(g, id);
    return TALEVERK_STATUS_OK;
}

// An empty prefix, layer 2 and "attn.q.weight" give "tf.blocks.2.attn.q.weight". The buffer holds
// names of up to 159 characters.
std::string layer_name(const std::string& prefix, int layer, const char* part) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%stf.blocks.%d.%s", prefix.c_str(), layer, part);
    return buf;
}

// One head tensor by its prefixed name, its first two sizes checked (a
// negative expectation skips that comparison; -1 stands for the missing
// second size of a vector).
bool bind_head(ggml_context* ctx, ggml_tensor*& slot, const std::string& name, int64_t ne0, int64_t ne1) {
    ggml_tensor* t = ggml_get_tensor(ctx, name.c_str());
    if (t == nullptr) {
        log(TALEVERK_LOG_ERROR, "sortformer: missing tensor %s", name.c_str());
        return false;
    }
    // ggml_n_dims ignores trailing sizes of 1, while ne[1] of a vector reads 1. The -1 here serves
    // only the log message, to show that the second size is missing.
    const int64_t have1 = ggml_n_dims(t) < 2 ? -1 : t->ne[1];
    const bool ok0 = ne0 < 0 || t->ne[0] == ne0;
    // A wanted vector is tested by its dimension count, a matrix by ne[1] itself. With
    // max_speakers = 1 the head weight [D, 1] counts as one-dimensional, yet passes because ne[1]
    // is 1.
    const bool ok1 = ne1 == -1 ? ggml_n_dims(t) < 2 : (ne1 < 0 || t->ne[1] == ne1);
    if (!ok0 || !ok1 || ggml_n_dims(t) > 2) {
        log(TALEVERK_LOG_ERROR, "sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]",
            name.c_str(), static_cast<long long>(t->ne[0]), static_cast<long long>(have1),
            static_cast<long long>(ne0), static_cast<long long>(ne1));
        return false;
    }
    // The slot is written only once all checks have passed, so a failed binding leaves it as it
    // was.
    slot = t;
    return true;
}

}  // namespace

// Buffers have to go before the backends that allocated them, so both are released ahead of
// free_all. The list is reversed first, which puts the last backend at its front. Clearing backend
// keeps whatever runs later in the destruction from reaching a freed one through it.
SortformerModel::~SortformerModel() {
    fold_buffer.reset();
    fold_ctx.reset();
    weight_ctx.reset();
    weight_buffer.reset();
    std::reverse(selection.backends.begin(), selection.backends.end());
    selection.free_all();
    backend = nullptr;
    frontend.reset();
}

// Every key read here is required except pre_ln, which defaults to false. Values go straight into
// h as they are read, so after a failure h is partly filled and must not be used. The range checks
// come last, when all the sizes they compare are present.
taleverk_status read_hparams(const gguf_context* g, HParams& h) {
    if (g == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    struct U32 {
        const char* key;
        int32_t* field;
    };
    // Each row pairs a key with the field it fills, so a new integer key needs only a row here and
    // a member in HParams.
    const U32 head[] = {
        {"stt.sortformer.max_speakers", &h.max_speakers},
        {"stt.sortformer.frame_hop", &h.frame_hop},
        {"stt.sortformer.encoder.n_layers", &h.enc_n_layers},
        {"stt.sortformer.encoder.d_model", &h.enc_d_model},
        {"stt.sortformer.encoder.n_heads", &h.enc_n_heads},
        {"stt.sortformer.encoder.d_ff", &h.enc_d_ff},
        {"stt.sortformer.encoder.conv_kernel", &h.enc_conv_kernel},
        {"stt.sortformer.encoder.subsampling_factor", &h.subsampling_factor},
        {"stt.sortformer.encoder.subsampling_channels", &h.subsampling_channels},
        {"stt.sortformer.encoder.feat_in", &h.feat_in},
        {"stt.sortformer.encoder.pos_emb_max_len", &h.pos_emb_max_len},
        {"stt.sortformer.encoder.conv_norm_type", &h.conv_norm_type},
        {"stt.sortformer.transformer.n_layers", &h.tf_n_layers},
        {"stt.sortformer.transformer.d_model", &h.tf_d_model},
        {"stt.sortformer.transformer.n_heads", &h.tf_n_heads},
        {"stt.sortformer.transformer.d_ff", &h.tf_d_ff},
    };
    for (const U32& k : head)
        if (taleverk_status st = read_u32_key(g, k.key, *k.field)) return st;
    if (taleverk_status st = read_string_key(g, "stt.sortformer.transformer.activation", h.activation)) return st;
    if (taleverk_status st = gguf_get_optional_bool(g, "stt.sortformer.transformer.pre_ln", kLabel, false, h.pre_ln))
        return st;
    const U32 frontend[] = {
        {"stt.frontend.num_mels", &h.num_mels},       {"stt.frontend.sample_rate", &h.sample_rate},
        {"stt.frontend.n_fft", &h.n_fft},             {"stt.frontend.win_length", &h.win_length},
        {"stt.frontend.hop_length", &h.hop_length},
    };
    for (const U32& k : frontend)
        if (taleverk_status st = read_u32_key(g, k.key, *k.field)) return st;
    if (taleverk_status st = read_string_key(g, "stt.frontend.window", h.window)) return st;
    if (taleverk_status st = read_string_key(g, "stt.frontend.normalize", h.normalize)) return st;
    if (taleverk_status st = read_f32_key(g, "stt.frontend.dither", h.dither)) return st;
    if (taleverk_status st = read_f32_key(g, "stt.frontend.pre_emphasis", h.pre_emphasis)) return st;
    const U32 stream[] = {
        {"stt.sortformer.stream.chunk_len", &h.stream_chunk_len},
        {"stt.sortformer.stream.spkcache_len", &h.stream_spkcache_len},
        {"stt.sortformer.stream.fifo_len", &h.stream_fifo_len},
        {"stt.sortformer.stream.spkcache_update_period", &h.stream_update_period},
    };
    for (const U32& k : stream)
        if (taleverk_status st = read_u32_key(g, k.key, *k.field)) return st;

    // A speaker count of 0 would divide the cache quota by zero, a sample
    // rate or hop of 0 make the frame length meaningless.
    const std::pair<const char*, int32_t> positive[] = {
        {"stt.sortformer.max_speakers", h.max_speakers},
        {"stt.sortformer.frame_hop", h.frame_hop},
        {"stt.frontend.sample_rate", h.sample_rate},
    };
    for (const auto& [key, value] : positive)
        if (value < 1) {
            log(TALEVERK_LOG_ERROR, "sortformer: %s must be at least 1 (have %d)", key, value);
            return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        }
    // The test for 0 comes first because the remainder would otherwise divide by zero.
    // build_transformer_layer splits the width evenly over the heads: 192 over 8 gives 24 per
    // head, while 190 leaves 6 over and is refused.
    if (h.tf_n_heads == 0 || h.tf_d_model % h.tf_n_heads != 0) {
        log(TALEVERK_LOG_ERROR, "sortformer: tf_d_model %d not divisible by tf_n_heads %d", h.tf_d_model,
            h.tf_n_heads);
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    // build_transformer_layer normalises after each residual sum. Weights trained the other way
    // round have the same shapes, so they would bind without complaint and give wrong
    // probabilities.
    if (h.pre_ln) {
        log(TALEVERK_LOG_ERROR, "sortformer: pre_ln=true transformer not supported (post-LN only)");
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    // What the encoder graph (Parakeet's conformer over the three stride-2
    // stages of its pre-encode) and the front end assume; an encoder
    // without blocks loads and runs.
    if (taleverk_status st = check_sizes(
            kLabel,
            {size_at_least("stt.sortformer.encoder.d_model", h.enc_d_model),
             size_at_least("stt.sortformer.encoder.n_heads", h.enc_n_heads),
             size_multiple_of("stt.sortformer.encoder.d_model", h.enc_d_model, "stt.sortformer.encoder.n_heads",
                              h.enc_n_heads),
             size_at_least("stt.sortformer.encoder.d_ff", h.enc_d_ff),
             size_conv_kernel("stt.sortformer.encoder.conv_kernel", h.enc_conv_kernel),
             size_equal("stt.sortformer.encoder.subsampling_factor", h.subsampling_factor,
                        "the pre-encode's three stride-2 stages", 8),
             size_at_least("stt.sortformer.encoder.subsampling_channels", h.subsampling_channels),
             size_equal("stt.sortformer.encoder.feat_in", h.feat_in, "stt.frontend.num_mels", h.num_mels),
             size_at_least("stt.sortformer.transformer.d_model", h.tf_d_model),
             size_at_least("stt.sortformer.transformer.d_ff", h.tf_d_ff)}))
        return st;
    return check_mel_sizes(kLabel, h.num_mels, h.sample_rate, h.n_fft, h.win_length, h.hop_length);
}

// Describes the Sortformer encoder in Parakeet's terms, so that Parakeet's binder and graph
// builder can be used on it. Starting from a fresh ParakeetHparams gives the fields not set here
// their defaults, whatever e held before.
void fill_encoder_settings(const HParams& h, parakeet::ParakeetHparams& e) {
    e = parakeet::ParakeetHparams{};
    e.n_layers = h.enc_n_layers;
    e.d_model = h.enc_d_model;
    e.n_heads = h.enc_n_heads;
    e.d_ff = h.enc_d_ff;
    e.conv_kernel = h.enc_conv_kernel;
    e.subsampling_factor = h.subsampling_factor;
    e.subsampling_channels = h.subsampling_channels;
    e.pos_emb_max_len = h.pos_emb_max_len;
    e.use_bias = true;
    // run_inference does not go through build_encoder and applies the matching sqrt(d_model)
    // factor by itself; the two have to stay in step, or streaming and offline results diverge.
    e.xscaling = true;
    e.att_context_left = -1;
    e.att_context_right = -1;
    e.att_context_style = parakeet::Regular;
    e.conv_context_left = -1;
    e.conv_context_right = -1;
    // Fixed, not copied from h: fold_batch_norm reads a scale, a bias, a running mean and a
    // running variance from every block.
    e.conv_norm_type = parakeet::BatchNorm;
    e.num_mels = h.num_mels;
    e.sample_rate = h.sample_rate;
    e.n_fft = h.n_fft;
    e.win_length = h.win_length;
    e.hop_length = h.hop_length;
    e.frontend_normalize = h.normalize;
    e.dither = h.dither;
    e.pre_emphasis = h.pre_emphasis;
}

// Sizes, pre-emphasis and normalisation come from the file; the frequency range, padding, window
// and frame rounding are fixed here. The upper limit of 8000 Hz is half of a 16 kHz sample rate.
MelFrontendConfig frontend_config(const HParams& h) {
    MelFrontendConfig c;
    c.sample_rate = h.sample_rate;
    c.num_mels = h.num_mels;
    c.n_fft = h.n_fft;
    c.win_length = h.win_length;
    c.hop_length = h.hop_length;
    c.pre_emphasis = h.pre_emphasis;
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    c.pad_mode = "constant";
    c.window = "hann_symmetric";
    c.normalize = h.normalize;
    c.global_log_mel_max = 1.5f;
    c.ceil_frames = true;
    return c;
}

taleverk_status bind_encoder_tensors(ggml_context* ctx, parakeet::ParakeetHparams& enc, parakeet::ParakeetWeights& w,
                                     const std::string& prefix) {
    return parakeet::bind_encoder_tensors(ctx, enc, w, prefix, kLabel);
}

// Looks up the head's tensors by name and checks their sizes; the slots point into ctx, which must
// outlive w. ggml puts the input width first, so a weight from E to D values is [E, D] and its
// bias [D]. Once ok is false, the loops and the && chains stop looking, so only the first bad
// tensor is logged.
taleverk_status bind_head_tensors(ggml_context* ctx, const HParams& h, HeadWeights& w, const std::string& prefix) {
    if (ctx == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const int64_t E = h.enc_d_model, D = h.tf_d_model, F = h.tf_d_ff, S = h.max_speakers;
    constexpr int64_t V = -1;  // a vector: no second size
    bool ok = bind_head(ctx, w.proj_w, prefix + "diar.encoder_proj.weight", E, D) &&
              bind_head(ctx, w.proj_b, prefix + "diar.encoder_proj.bias", D, V);
    // A negative layer count would turn into a huge size_t, so it is raised to 0. assign also
    // clears slots left from an earlier binding.
    w.layers.assign(static_cast<size_t>(std::max(h.tf_n_layers, 0)), TransformerLayerWeights{});
    for (int i = 0; ok && i < h.tf_n_layers; ++i) {
        TransformerLayerWeights& l = w.layers[static_cast<size_t>(i)];
        const struct {
            ggml_tensor** slot;
            const char* part;
            int64_t ne0, ne1;
        } parts[] = {
            {&l.norm1_w, "norm_1.weight", D, V},  {&l.norm1_b, "norm_1.bias", D, V},
            {&l.q_w, "attn.q.weight", D, D},      {&l.q_b, "attn.q.bias", D, V},
            {&l.k_w, "attn.k.weight", D, D},      {&l.k_b, "attn.k.bias", D, V},
            {&l.v_w, "attn.v.weight", D, D},      {&l.v_b, "attn.v.bias", D, V},
            {&l.out_w, "attn.out.weight", D, D},  {&l.out_b, "attn.out.bias", D, V},
            {&l.norm2_w, "norm_2.weight", D, V},  {&l.norm2_b, "norm_2.bias", D, V},
            {&l.ff_in_w, "ff.in.weight", D, F},   {&l.ff_in_b, "ff.in.bias", F, V},
            {&l.ff_out_w, "ff.out.weight", F, D}, {&l.ff_out_b, "ff.out.bias", D, V},
        };
        for (const auto& p : parts) {
            // The break leaves only the loop over this layer's parts; the outer loop ends through
            // its own test of ok.
            ok = bind_head(ctx, *p.slot, layer_name(prefix, i, p.part), p.ne0, p.ne1);
            if (!ok) break;
        }
    }
    ok = ok && bind_head(ctx, w.fc1_w, prefix + "diar.fc1.weight", D, D) &&
         bind_head(ctx, w.fc1_b, prefix + "diar.fc1.bias", D, V) &&
         bind_head(ctx, w.single_w, prefix + "diar.single_spk_head.weight", D, S) &&
         bind_head(ctx, w.single_b, prefix + "diar.single_spk_head.bias", S, V) &&
         bind_head(ctx, w.spk_w, prefix + "diar.spk_head.weight", 2 * D, S) &&
         bind_head(ctx, w.spk_b, prefix + "diar.spk_head.bias", S, V);
    return ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

// Folds inference-time batch norm, g * (x - mu) / sqrt(var + eps) + beta, into scale * x + shift.
// With g = 2, mu = 3, var = 4 and beta = 1, scale is about 1 and shift about -2, so x = 5 gives 3
// either way. The blocks' tensors must already hold their data. The new tensors belong to out_ctx
// and out_buffer, which must live as long as the blocks are used; with no blocks both stay
// untouched.
taleverk_status fold_batch_norm(std::vector<parakeet::ParakeetBlockWeights>& blocks, int32_t width,
                                ggml_backend_t backend, ContextPtr& out_ctx, BufferPtr& out_buffer) {
    if (blocks.empty()) return TALEVERK_STATUS_OK;
    // Room for tensor headers only, two per block and a little spare: 17 blocks need 34. The
    // values themselves live in the backend buffer allocated below.
    ContextPtr ctx(graph_context(ggml_tensor_overhead() * 2 * blocks.size() + 256));
    if (!ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;
    for (parakeet::ParakeetBlockWeights& b : blocks) {
        b.bn_scale = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, width);
        b.bn_shift = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, width);
        if (b.bn_scale == nullptr || b.bn_shift == nullptr) return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    BufferPtr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
    if (!buffer) return TALEVERK_STATUS_OUT_OF_MEMORY;
    // The binding checked each of the four tensors as width F32 values.
    const size_t n = static_cast<size_t>(width);
    std::vector<float> g(n), beta(n), mu(n), var(n), scale(n), shift(n);
    for (parakeet::ParakeetBlockWeights& b : blocks) {
        // The weights may lie in device memory, so they are copied to the host through the backend
        // and the folded results are sent back the same way.
        ggml_backend_tensor_get(b.bn_w, g.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(b.bn_b, beta.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(b.bn_running_mean, mu.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(b.bn_running_var, var.data(), 0, n * sizeof(float));
        for (size_t c = 0; c < n; ++c) {
            // The small constant under the root keeps the scale finite for a channel whose
            // variance is 0: with g = 1 it comes to about 316.
            scale[c] = g[c] / std::sqrt(var[c] + 0.00001f);
            // beta - mu * scale, computed with a single rounding. It uses the scale just found, so
            // the two lines cannot be swapped.
            shift[c] = std::fma(-mu[c], scale[c], beta[c]);
        }
        ggml_backend_tensor_set(b.bn_scale, scale.data(), 0, n * sizeof(float));
        ggml_backend_tensor_set(b.bn_shift, shift.data(), 0, n * sizeof(float));
    }
    // Ownership passes to the caller only here; on the error returns above, the local holders free
    // what was allocated.
    out_ctx = std::move(ctx);
    out_buffer = std::move(buffer);
    return TALEVERK_STATUS_OK;
}

// The prefix sets the diariser's tensors apart from others in the same file, but the keys are read
// without it. The core only points into ctx, so the caller has to keep ctx alive as long as the
// core.
taleverk_status load_embedded(const gguf_context* gguf, ggml_context* ctx, const std::string& prefix,
                              SortformerCore& core) {
    if (gguf == nullptr || ctx == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (taleverk_status st = read_hparams(gguf, core.hp)) return st;
    fill_encoder_settings(core.hp, core.enc);
    if (taleverk_status st = bind_encoder_tensors(ctx, core.enc, core.weights, prefix)) return st;
    return bind_head_tensors(ctx, core.hp, core.head, prefix);
}

// The width is the encoder's d_model, because the norm in a conformer block has one scale and one
// shift per model channel.
taleverk_status load_encoder_weights(SortformerCore& core, ggml_backend_t backend, ContextPtr& out_ctx,
                                     BufferPtr& out_buffer) {
    return fold_batch_norm(core.weights.blocks, core.hp.enc_d_model, backend, out_ctx, out_buffer);
}

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    const int64_t start = ggml_time_us();
    auto* m = new SortformerModel();
    *out = m;  // the core destroys it on a failed load
    m->ops = &sortformer_ops();
    m->variant = ctx.variant.empty() ? kDefaultVariant : ctx.variant;
    m->backend_name.clear();
    SortformerCore& core = m->core;
    if (taleverk_status st = read_hparams(ctx.gguf.get(), core.hp)) return st;
    fill_encoder_settings(core.hp, core.enc);
    m->frontend.emplace(frontend_config(core.hp));
    // The model takes over the context with the tensor headers before binding, since the bound
    // pointers refer into it and must stay valid as long as the model.
    m->weight_ctx = std::move(ctx.meta);
    if (!m->weight_ctx) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = bind_encoder_tensors(m->weight_ctx.get(), core.enc, core.weights, "")) return st;
    if (taleverk_status st = bind_head_tensors(m->weight_ctx.get(), core.hp, core.head, "")) return st;
    // Binding needed only names and shapes. This step gives the tensors their memory, so it has to
    // come before load_tensor_data writes into them.
    if (taleverk_status st =
            place_model_weights(*m, m->selection, m->weight_ctx.get(), m->weight_buffer, params, kLabel, kLabel))
        return st;
    if (taleverk_status st = load_tensor_data(ctx, ctx.gguf.get(), m->weight_ctx.get(), kLabel)) return st;
    // The keys and the tensor directory have served their purpose once the data is read, so the
    // GGUF context can go before the fold allocates more.
    ctx.gguf.reset();
    // Has to follow load_tensor_data, as it computes from the batch norm values. Its tensors are
    // allocated on the last backend of the selection and owned by the model next to the weights.
    if (taleverk_status st = fold_batch_norm(core.weights.blocks, core.hp.enc_d_model, m->selection.backends.back(),
                                             m->fold_ctx, m->fold_buffer))
        return st;
    m->roles = TALEVERK_ROLE_DIARIZE;
    m->set_feature(3);
    // At least 1, so that a load too short for the clock to measure does not report a time of 0.
    m->load_time_us = std::max<int64_t>(1, ggml_time_us() - start);
    return TALEVERK_STATUS_OK;
}

// Accepts a single combination of scope and kind, and refuses a null model.
bool accepts_ext_kind(const taleverk_model* model, int32_t scope, uint32_t kind) {
    return model != nullptr && scope == 2 && kind == kDiarizeExtKind;
}

// The table is built once, on the first call, and lasts until the program ends, so the pointer
// that load stores in m->ops stays valid for every model. Members not named here keep their
// defaults.
const taleverk_arch_ops& sortformer_ops() {
    static const taleverk_arch_ops ops{
        .name = "sortformer",
        .load = &load,
        .accepts_ext_kind = &accepts_ext_kind,
        .diarize_ops = &diarize_ops(),
    };
    return ops;
}

}  // namespace tvk::sortformer
