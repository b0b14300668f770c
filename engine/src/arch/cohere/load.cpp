// Cohere models from GGUF files: keys and their checks, the tensor binding,
// the folded batch norms and the query bias fused into the position biases.
#include "cohere.h"

#include <algorithm>

#include "log.h"
#include "weights.h"

namespace tvk::cohere {
namespace {

// Builds a Canary model object from a Cohere GGUF file. load_model sets the order: capabilities,
// languages and vocabulary come first, then read_hparams fills and checks the geometry, and the
// shared Canary loader receives bind_tensors and fuse_q_bias as callbacks. The geometry has to be
// checked before binding, since the expected tensor shapes are computed from it. A status that
// tests true is an error and is passed straight up. Once loaded, the model reaches its sessions
// and runs through the table in cohere_ops.
constexpr const char* kLabel = "cohere";

// Zero fails as well as negative values, which lets the checks that follow divide by these fields.
// An empty list passes.
bool all_positive(std::initializer_list<int32_t> v) {
    return std::all_of(v.begin(), v.end(), [](int32_t x) { return x >= 1; });
}

// The first failed check decides the status, and the order matters: the positivity tests come
// before the modulo tests, which would otherwise divide by a zero head count.
taleverk_status validate(const canary::Hparams& h) {
    if (!all_positive({h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_d_ff, h.conv_kernel, h.subsampling_factor,
                       h.subsampling_channels}))
        return load_error("cohere: encoder hparams must be positive");
    // Each head gets d_model / n_heads values, so the division must leave nothing over: 1280 over
    // 8 heads gives 160 each, while 1280 over 7 leaves 6 and is refused.
    if (h.enc_d_model % h.enc_n_heads != 0)
        return load_error("cohere: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model, h.enc_n_heads);
    if (!all_positive({h.dec_n_layers, h.dec_d_model, h.dec_n_heads, h.dec_d_ff, h.max_position}))
        return load_error("cohere: decoder hparams must be positive");
    if (h.dec_d_model % h.dec_n_heads != 0)
        return load_error("cohere: decoder hidden (%d) not divisible by n_heads (%d)", h.dec_d_model, h.dec_n_heads);
    if (h.activation != "relu" && h.activation != "silu" && h.activation != "swish")
        return load_error("cohere: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                       h.activation.c_str());
    if (!all_positive({h.num_mels, h.sample_rate, h.n_fft, h.win_length, h.hop_length}))
        return load_error("cohere: frontend dimensions must be positive");
    // A window as long as the transform is accepted; a longer one would not fit into one FFT
    // frame.
    if (h.win_length > h.n_fft) return load_error("cohere: frontend win_length (%d) > n_fft (%d)", h.win_length, h.n_fft);
    // The condition is written as a negated "valid" test so that a NaN edge is refused too, as
    // comparisons with NaN are false. An empty band with f_max equal to f_min also fails.
    if (!(h.f_min >= 0.0f && h.f_max > h.f_min))
        return load_error("cohere: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(h.f_min),
                       static_cast<double>(h.f_max));
    if (h.fe_type != "mel") return load_error("cohere: unsupported frontend type \"%s\" (only \"mel\")", h.fe_type.c_str());
    if (h.fe_window != "hann")
        return load_error("cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)", h.fe_window.c_str());
    if (h.fe_normalize != "per_feature")
        return load_error("cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                       h.fe_normalize.c_str());
    // A power of two shares no bit with its predecessor: 512 & 511 is 0, while 400 & 399 is 384.
    // Zero would pass this test, but the positivity check above has already excluded it.
    if ((h.n_fft & (h.n_fft - 1)) != 0) return load_error("cohere: frontend n_fft (%d) must be a power of 2", h.n_fft);
    if (h.pad_mode != "reflect" && h.pad_mode != "constant")
        return load_error("cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
                       h.pad_mode.c_str());
    return canary::check_encoder_sizes(h, kLabel, "stt.cohere.encoder.");
}

}  // namespace

// Stops at the first key that cannot be read, leaving the fields read before it filled in, so the
// struct is usable only after an OK status.
taleverk_status read_hparams(const gguf_context* g, canary::Hparams& h) {
    if (g == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // The table holds pointers into h, so the loop below writes straight into the struct. A new
    // required integer key needs only a new row.
    const std::pair<const char*, int32_t*> enc[] = {
        {"stt.cohere.encoder.n_layers", &h.enc_n_layers},
        {"stt.cohere.encoder.d_model", &h.enc_d_model},
        {"stt.cohere.encoder.n_heads", &h.enc_n_heads},
        {"stt.cohere.encoder.d_ff", &h.enc_d_ff},
        {"stt.cohere.encoder.conv_kernel", &h.conv_kernel},
        {"stt.cohere.encoder.subsampling_factor", &h.subsampling_factor},
        {"stt.cohere.encoder.subsampling_channels", &h.subsampling_channels},
        {"stt.cohere.encoder.pos_emb_max_len", &h.pos_emb_max_len},
    };
    for (const auto& [key, slot] : enc)
        if (auto st = gguf_get_required_u32(g, key, kLabel, *slot)) return st;
    if (auto st = gguf_get_optional_bool(g, "stt.cohere.encoder.use_bias", kLabel, true, h.use_bias)) return st;
    const std::pair<const char*, int32_t*> dec[] = {
        {"stt.cohere.decoder.n_layers", &h.dec_n_layers},
        {"stt.cohere.decoder.hidden_size", &h.dec_d_model},
        {"stt.cohere.decoder.n_heads", &h.dec_n_heads},
        {"stt.cohere.decoder.inner_size", &h.dec_d_ff},
        {"stt.cohere.decoder.max_seq_len", &h.max_position},
    };
    for (const auto& [key, slot] : dec)
        if (auto st = gguf_get_required_u32(g, key, kLabel, *slot)) return st;
    if (auto st = gguf_get_required_str(g, "stt.cohere.decoder.activation", kLabel, h.activation)) return st;
    if (auto st = gguf_get_required_u32(g, "stt.cohere.decoder_start_token_id", kLabel, h.startoftranscript_id))
        return st;
    bool log_softmax = true, tied = true;
    if (auto st = gguf_get_optional_bool(g, "stt.cohere.head.log_softmax", kLabel, true, log_softmax)) return st;
    if (auto st = gguf_get_optional_bool(g, "stt.cohere.head.tied_weights", kLabel, true, tied)) return st;
    if (auto st = canary::read_frontend_hparams(g, kLabel, h)) return st;
    // These two are set by the family and not read from the file: the Canary code shared with
    // other models needs the prompt style and the fact that an encoder-to-decoder projection
    // exists.
    h.prompt_format = "cohere";
    h.encoder_decoder_proj = true;
    // Runs last because its checks also cover the front-end fields, which read_frontend_hparams
    // fills just before.
    return validate(h);
}

// Shapes are in ggml order with the input width first, so {E, D} maps encoder width E to decoder
// width D. The binder's ok flag is tested after a group of bindings, not after each one.
taleverk_status bind_tensors(ggml_context* ctx, const canary::Hparams& h, canary::Weights& w) {
    if (ctx == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const std::vector<ggml_type>&f32 = kWeightF32, &mat = kWeightMatrix;
    const int64_t E = h.enc_d_model, D = h.dec_d_model, L = h.max_position;
    TensorBinder b{ctx, "", kLabel};
    canary::bind_encoder(b, h, w);
    b(w.proj_w, "enc_dec_proj.weight", mat, {E, D});
    b(w.proj_b, "enc_dec_proj.bias", f32, {D});
    if (!b.ok) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // Fetched by hand and not through the binder because its second dimension, the vocabulary
    // size, is not among the hparams. Only the width can be checked against them.
    w.token_emb = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (w.token_emb == nullptr) return load_error("cohere: missing tensor \"dec.embed.token.weight\"");
    if (w.token_emb->ne[0] != D)
        return load_error("cohere: dec.embed.token.weight ne[0]=%lld, expected %lld",
                       static_cast<long long>(w.token_emb->ne[0]), static_cast<long long>(D));
    // The embedding itself defines the vocabulary size, and the head bias must agree: an embedding
    // of [1024, 16384] requires a bias of 16384 values.
    const int64_t V = w.token_emb->ne[1];
    b(w.pos_enc, "dec.embed.pos_enc", f32, {D, L});
    b(w.emb_norm_w, "dec.embed.norm.weight", f32, {D});
    b(w.emb_norm_b, "dec.embed.norm.bias", f32, {D});
    canary::bind_decoder_layers(b, h, w, "dec.blocks.%d.",
                                {"norm_self", "norm_cross", "norm_ff", "out", "ff.dense_in", "ff.dense_out"});
    b(w.norm_w, "dec.final_norm.weight", f32, {D});
    b(w.norm_b, "dec.final_norm.bias", f32, {D});
    b(w.head_b, "head.bias", f32, {V});
    // Both fields point at one tensor, so a change to its data changes the embedding and the head
    // together.
    w.head_w = w.token_emb;  // the head is tied to the token embedding
    return b.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

// With a query Wx + b, the content score is (Wx + b + u)·k and the positional one (Wx + b + v)·p.
// The bias b can therefore move into u and v, which saves one addition per block in the graph. It
// reads and rewrites tensor data, so the weights must already be loaded.
void fuse_q_bias(canary::CanaryModel& m) {
    const canary::Hparams& h = m.hparams;
    if (m.weights.enc.empty()) return;
    // Integer division truncates, so this catches a width the heads do not divide. validate
    // refuses such files earlier; here the model is merely left unfused, with its query biases
    // still in place.
    if (h.enc_d_model != h.enc_n_heads * (h.enc_d_model / h.enc_n_heads)) {
        log(TALEVERK_LOG_ERROR, "cohere: d_model (%lld) != head_dim*n_heads; skipping encoder Q-bias fusion",
            static_cast<long long>(h.enc_d_model));
        return;
    }
    size_t fused = 0;
    std::vector<float> qb, u, v;
    for (canary::EncoderBlock& e : m.weights.enc) {
        conformer::BlockWeights& w = e.w;
        // A block lacking any of the three tensors keeps its weights as they are, and the others
        // are still fused.
        if (w.q_b == nullptr || w.pos_bias_u == nullptr || w.pos_bias_v == nullptr) continue;
        if (!read_tensor_to_f32(w.q_b, qb) || !read_tensor_to_f32(w.pos_bias_u, u) ||
            !read_tensor_to_f32(w.pos_bias_v, v))
            continue;
        // All three are walked as flat arrays, which relies on the head-by-head order of the
        // position biases matching that of the query bias. A bias of 0.25 turns a u of 0.5 into
        // 0.75.
        for (size_t i = 0; i < qb.size() && i < u.size() && i < v.size(); ++i) {
            u[i] += qb[i];
            v[i] += qb[i];
        }
        ggml_backend_tensor_set(w.pos_bias_u, u.data(), 0, u.size() * sizeof(float));
        ggml_backend_tensor_set(w.pos_bias_v, v.data(), 0, v.size() * sizeof(float));
        // Clearing the pointer drops the bias from the projection. It also makes a second call
        // skip this block; otherwise the bias would be added twice.
        w.q_b = nullptr;
        ++fused;
    }
    if (fused > 0) log(TALEVERK_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", fused);
}

void set_cohere_dumps(canary::CanaryModel& m) {
    using canary::indexed_name;
    // For 48 blocks the three block dumps are those of indices 0, 23 and 47.
    const int32_t n = m.hparams.enc_n_layers;
    // The graph's "enc.native" is the last block's output, its "enc.final" the projection.
    m.encoder_dumps = canary::encoder_dump_table(
        n, "encoder.mel",
        {{0, "encoder.block0.out"}, {n / 2 - 1, "encoder.block_mid.out"}, {n - 1, "encoder.block_last.out"}},
        {{"enc.native", "enc.final", "encoder.final"}, {"enc.final", "enc_dec_proj.out", "encoder.enc_dec_proj"}});
    std::vector<canary::DumpEntry>& p = m.prompt_dumps;
    // Assignment replaces the earlier list, so calling this again does not duplicate entries. The
    // entries follow the decoder's path from embeddings through the blocks to the logits.
    p = {{"dec.token_emb", "dec.token_emb", "decoder.embedding"},
         {"dec.pos_emb", "dec.pos_emb", "decoder.position_embedding"},
         {"dec.embed_norm", "dec.embed_norm", "decoder.embed_norm"}};
    for (int32_t l = 0; l < m.hparams.dec_n_layers; ++l) {
        const std::string t = indexed_name("dec.block.%d.out", l);
        p.push_back({t, t, indexed_name("decoder.block%d.out", l)});
    }
    p.push_back({"dec.out_before_head", "dec.out_before_head", "decoder.out_before_head"});
    p.push_back({"dec.logits_raw", "dec.logits_raw", "decoder.logits_raw"});
    p.push_back({"dec.logits", "dec.logits", "decoder.logits"});
}

taleverk_status load_model(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    const SteadyTime start = steady_now();
    auto* m = new canary::CanaryModel();
    *out = m;  // the core destroys it on a failed load
    m->ops = &cohere_ops();
    m->tag = kLabel;
    m->variant = ctx.variant.empty() ? "cohere-asr" : ctx.variant;
    m->backend_name.clear();
    // These defaults must precede read_capability_kvs, which works on the same struct; set later,
    // they would overwrite what it read.
    m->capabilities.native_sample_rate = 16000;
    m->capabilities.supports_translate = 0;
    m->capabilities.max_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
    m->set_feature(3);
    m->set_languages({});
    const gguf_context* g = ctx.gguf.get();
    if (auto st = read_capability_kvs(g, m->capabilities)) return st;
    if (auto st = read_language_kvs(g, *m)) return st;
    if (auto st = m->vocab.load(g)) return st;
    canary::Hparams& h = m->hparams;
    if (auto st = cohere::read_hparams(g, h)) return st;
    // Derived from the geometry, so it needs read_hparams first. The capability copy replaces any
    // limit already stored there.
    m->max_audio_ms = canary::max_audio_ms(h);
    m->capabilities.max_audio_ms = m->max_audio_ms;
    // One encoder frame spans subsampling_factor hops: 8 * 160 * 1000 / 16000 gives 80 ms. The
    // product is formed in double, so large factors cannot overflow an int.
    if (h.max_position > 0 && h.subsampling_factor > 0 && h.hop_length > 0 && h.sample_rate > 0)
        m->frame_ms = static_cast<double>(h.subsampling_factor) * h.hop_length * 1000.0 / h.sample_rate;
    // A provisional count from the tokenizer, which the loader sees; the embedding's row count
    // replaces it once the weights are bound.
    h.vocab_size = m->vocab.n_pieces();
    m->end_token = m->vocab.eos_id;
    h.endoftext_id = m->vocab.eos_id;
    // A negative id means that the tokenizer has no end token. Testing it here fails the load
    // before any weights are read.
    if (m->end_token < 0)
        return load_error("cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
    if (auto st = canary::load_frontend_and_weights(*m, ctx, params, &cohere::bind_tensors, &fuse_q_bias)) return st;
    set_cohere_dumps(*m);
    h.vocab_size = static_cast<int32_t>(m->weights.token_emb->ne[1]);
    m->load_time_us = load_duration_us(start);
    return TALEVERK_STATUS_OK;
}

namespace {

// The operations table has no slot for an extra argument, so this wrapper supplies Cohere's own
// table to the shared Canary function.
taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out) {
    return canary::init_context_for(cohere_ops(), model, params, out);
}

}  // namespace

const taleverk_arch_ops& cohere_ops() {
    // A function-local static is built once, on first use, and lives until the program ends, so
    // the pointer each model stores in ops stays valid.
    static const taleverk_arch_ops ops{
        .name = "cohere_asr",
        .load = &load_model,
        .init_context = &init_context,
        .run = &canary::run,
        .run_batch = &canary::run_batch,
    };
    return ops;
}

}  // namespace tvk::cohere
