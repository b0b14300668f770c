// Voxtral Realtime models from GGUF files: keys and their checks, the
// special tokens, the front end, the tensors, the packed gate/up weights,
// sessions and the ada scales of a delay.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "blocks/lm_session.h"
#include "debug.h"
#include "graph_memory.h"
#include "log.h"
#include "voxtral_realtime.h"
#include "arch/lm_audio.h"

namespace tvk::voxtral_realtime {
namespace {

// Turns a GGUF file into a ready Model and sets up the per-session state that decoding needs. load
// reads and validates the hyperparameters first, because bind_weights derives every expected
// tensor shape from them, then loads the weights and packs the decoder's gate and up matrices.
// init_context creates a session with its first key/value cache. update_ada_scales later puts the
// factors for one delay on the model's backend, where the session's decoder graphs use them, and
// recomputes them only when the delay changes.
constexpr const char* kLabel = "voxtral_realtime";

bool all_positive(std::initializer_list<int32_t> v) {
    return std::all_of(v.begin(), v.end(), [](int32_t x) { return x > 0; });
}
// Both names denote the same function, x times sigmoid(x).
bool silu_like(const std::string& a) { return a == "silu" || a == "swish"; }

// The format must hold exactly one integer conversion, and a result longer than 95 characters is
// cut.
std::string indexed(const char* fmt, int i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, fmt, i);
    return buf;
}

// Checks values against each other after all keys have been read. Positivity is tested before the
// divisibility of the heads, since a zero n_kv_heads would otherwise divide by zero. The first
// rule broken decides the error that is returned.
taleverk_status validate(const HParams& h) {
    if (!all_positive({h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_head_dim, h.enc_ffn_dim, h.num_mel_bins,
                       h.enc_window}))
        return load_error("voxtral_realtime: encoder hparams must be positive");
    // The encoder graph reshapes queries, keys and values with the same head count, so grouped
    // key/value heads would not fit.
    if (h.enc_n_heads != h.enc_n_kv_heads) return load_error("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
    // The projector takes downsample whole frames laid end to end: a width of 1280 and a factor of
    // 4 require an input of 5120.
    if (h.proj_input_dim != h.enc_d_model * h.downsample)
        return load_error("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%d)", h.proj_input_dim,
                       h.enc_d_model * h.downsample);
    if (!all_positive({h.dec_n_layers, h.hidden, h.n_heads, h.n_kv_heads, h.head_dim, h.intermediate}))
        return load_error("voxtral_realtime: decoder hparams must be positive");
    // Each key/value head serves a whole group of query heads: 32 and 8 give groups of 4, while 32
    // and 6 are refused.
    if (h.n_heads % h.n_kv_heads != 0)
        return load_error("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", h.n_heads, h.n_kv_heads);
    // bind_weights binds no separate output matrix, so the token embedding has to serve for the
    // logits as well.
    if (!h.tie_word_embeddings) return load_error("voxtral_realtime: decoder expects tied lm_head");
    if (!silu_like(h.dec_act)) return load_error("voxtral_realtime: unsupported decoder hidden_act \"%s\"", h.dec_act.c_str());
    if (!silu_like(h.enc_act)) return load_error("voxtral_realtime: unsupported encoder hidden_act \"%s\"", h.enc_act.c_str());
    if (h.proj_act != "gelu") return load_error("voxtral_realtime: unsupported projector hidden_act \"%s\"", h.proj_act.c_str());
    // compute_ada_scales writes embed_dim values into a vector of hidden entries and multiplies it
    // by matrices of that width, so the two must agree.
    if (h.embed_dim != h.hidden)
        return load_error("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", h.embed_dim, h.hidden);
    if (h.fe.type != "mel") return load_error("voxtral_realtime: unsupported frontend type \"%s\"", h.fe.type.c_str());
    // The encoder turns pairs of each head's values too; the projector
    // stacks downsample frames into a token of audio_length_per_tok hops.
    if (taleverk_status st = check_sizes(
            kLabel, {size_even("stt.voxtral_realtime.encoder.head_dim", h.enc_head_dim),
                     size_at_least("stt.voxtral_realtime.projector.downsample_factor", h.downsample),
                     size_at_least("stt.voxtral_realtime.projector.audio_length_per_tok", h.audio_length_per_tok),
                     size_equal("stt.frontend.num_mels", h.fe.num_mels, "stt.voxtral_realtime.encoder.num_mel_bins",
                                h.num_mel_bins)}))
        return st;
    return check_decoder_sizes(kLabel, "stt.voxtral_realtime.decoder.",
                               {h.dec_n_layers, h.hidden, h.n_heads, h.n_kv_heads, h.head_dim, h.intermediate});
}

// Accepted tensor types by role: kF32 for norms, biases and inv_freq, kConv for convolution
// kernels, kMatrix for the matrices that are multiplied.
const std::vector<ggml_type>& kF32 = kWeightF32;
const std::vector<ggml_type>& kConv = kWeightConv;
const std::vector<ggml_type>& kMatrix = kWeightMatrix;

}  // namespace

// The packed gate/up weights are released by an explicit call. The body of a destructor runs
// before the members are destroyed, so both steps here still see a complete model.
Model::~Model() {
    causal_lm::free_packed_weights(packed_gate_up);
    frontend.reset();
}

// The table pairs each key with the field that receives it. The mel keys come after it and
// validate comes last, because its checks span the encoder, decoder, projector and front-end
// values together.
taleverk_status read_hparams(const gguf_context* g, HParams& h) {
    if (g == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // Set before the table is read, so that a value from the file wins; validate then refuses
    // false.
    h.tie_word_embeddings = true;
    if (taleverk_status st = read_keys<HParams>(g, h, kLabel, {
            {"stt.voxtral_realtime.encoder.n_layers", &HParams::enc_n_layers},
            {"stt.voxtral_realtime.encoder.d_model", &HParams::enc_d_model},
            {"stt.voxtral_realtime.encoder.n_heads", &HParams::enc_n_heads},
            {"stt.voxtral_realtime.encoder.n_kv_heads", &HParams::enc_n_kv_heads},
            {"stt.voxtral_realtime.encoder.head_dim", &HParams::enc_head_dim},
            {"stt.voxtral_realtime.encoder.ffn_dim", &HParams::enc_ffn_dim},
            {"stt.voxtral_realtime.encoder.num_mel_bins", &HParams::num_mel_bins},
            {"stt.voxtral_realtime.encoder.max_position_embeddings", &HParams::enc_max_positions},
            {"stt.voxtral_realtime.encoder.sliding_window", &HParams::enc_window},
            {"stt.voxtral_realtime.encoder.rope_theta", &HParams::enc_rope_theta},
            {"stt.voxtral_realtime.encoder.rms_norm_eps", &HParams::enc_eps},
            {"stt.voxtral_realtime.encoder.hidden_act", &HParams::enc_act},
            {"stt.voxtral_realtime.projector.downsample_factor", &HParams::downsample},
            {"stt.voxtral_realtime.projector.input_dim", &HParams::proj_input_dim},
            {"stt.voxtral_realtime.projector.hidden_act", &HParams::proj_act},
            {"stt.voxtral_realtime.projector.audio_length_per_tok", &HParams::audio_length_per_tok},
            {"stt.voxtral_realtime.decoder.n_layers", &HParams::dec_n_layers},
            {"stt.voxtral_realtime.decoder.hidden_size", &HParams::hidden},
            {"stt.voxtral_realtime.decoder.intermediate_size", &HParams::intermediate},
            {"stt.voxtral_realtime.decoder.n_heads", &HParams::n_heads},
            {"stt.voxtral_realtime.decoder.n_kv_heads", &HParams::n_kv_heads},
            {"stt.voxtral_realtime.decoder.head_dim", &HParams::head_dim},
            {"stt.voxtral_realtime.decoder.hidden_act", &HParams::dec_act},
            {"stt.voxtral_realtime.decoder.rms_norm_eps", &HParams::dec_eps},
            {"stt.voxtral_realtime.decoder.rope_theta", &HParams::dec_rope_theta},
            {"stt.voxtral_realtime.decoder.sliding_window", &HParams::dec_window},
            {"stt.voxtral_realtime.decoder.max_position_embeddings", &HParams::dec_max_positions},
            {"stt.voxtral_realtime.decoder.tie_word_embeddings", &HParams::tie_word_embeddings},
            {"stt.voxtral_realtime.decoder.vocab_size", &HParams::vocab_size},
            {"stt.voxtral_realtime.time.default_num_delay_tokens", &HParams::default_delay},
            {"stt.voxtral_realtime.time.embed_theta", &HParams::embed_theta},
            {"stt.voxtral_realtime.time.embed_dim", &HParams::embed_dim},
            {"stt.voxtral_realtime.time.ada_hidden", &HParams::ada_hidden},
        }))
        return st;
    // The default goes in before the lookup. Only a result of 2, a key of the wrong type, is an
    // error here; the range of the id is checked in load, once the vocabulary size has been
    // compared.
    h.pad_id = 32;
    if (gguf_try_get_u32(g, "stt.voxtral_realtime.streaming_pad_token_id", h.pad_id) == 2)
        return load_error("voxtral_realtime: streaming_pad_token_id wrong type");
    if (taleverk_status st = read_mel_keys(g, kLabel, true, h.fe)) return st;
    return validate(h);
}

// Shapes are listed in ggml order, fastest dimension first, so a matrix reads {inputs, outputs}. A
// failed binding clears b.ok, which stops the layer loops and decides the status at the end. The
// prefix is set for each block and must be cleared before tensors outside the blocks are bound.
taleverk_status bind_weights(ggml_context* ctx, const HParams& h, Weights& w) {
    if (ctx == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // The products are widened to 64 bits before multiplying, so large head counts and sizes
    // cannot overflow an int32.
    const int64_t d = h.enc_d_model, Hd = int64_t(h.enc_n_heads) * h.enc_head_dim, F = h.enc_ffn_dim, M = h.num_mel_bins;
    const int64_t hs = h.hidden, I = h.intermediate, qd = int64_t(h.n_heads) * h.head_dim,
                  kd = int64_t(h.n_kv_heads) * h.head_dim;
    TensorBinder b{ctx, "", kLabel};
    b(w.conv0_w, "enc.conv.0.weight", kConv, {3, M, d});
    b(w.conv0_b, "enc.conv.0.bias", kF32, {d});
    b(w.conv1_w, "enc.conv.1.weight", kConv, {3, d, d});
    b(w.conv1_b, "enc.conv.1.bias", kF32, {d});
    b(w.final_norm, "enc.final_norm.weight", kF32, {d});
    // Sized once before binding; the clamp keeps a negative count from turning into a huge size_t.
    w.enc.assign(size_t(std::max(h.enc_n_layers, 0)), EncoderLayer{});
    for (int i = 0; i < h.enc_n_layers && b.ok; ++i) {
        EncoderLayer& l = w.enc[size_t(i)];
        b.prefix = indexed("enc.blocks.%d.", i);
        b(l.norm_attn, "norm_attn.weight", kF32, {d});
        b(l.q_w, "attn.q.weight", kMatrix, {d, Hd});
        b(l.q_b, "attn.q.bias", kF32, {Hd});
        b(l.k_w, "attn.k.weight", kMatrix, {d, Hd});
        b(l.v_w, "attn.v.weight", kMatrix, {d, Hd});
        b(l.v_b, "attn.v.bias", kF32, {Hd});
        b(l.out_w, "attn.out.weight", kMatrix, {Hd, d});
        b(l.out_b, "attn.out.bias", kF32, {d});
        b(l.norm_ffn, "norm_ffn.weight", kF32, {d});
        b(l.gate, "ffn.gate.weight", kMatrix, {d, F});
        b(l.up, "ffn.up.weight", kMatrix, {d, F});
        b(l.down, "ffn.down.weight", kMatrix, {F, d});
        b(l.down_b, "ffn.down.bias", kF32, {d});
        // b.ok is tested first, because after a failed binding the two pointers may not be usable.
        if (b.ok && l.gate->type != l.up->type)
            return load_error("voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", i);
    }
    b.prefix.clear();
    b(w.proj1, "proj.linear_1.weight", kMatrix, {h.proj_input_dim, hs});
    b(w.proj2, "proj.linear_2.weight", kMatrix, {hs, hs});
    b(w.token_embd, "dec.token_embd.weight", kMatrix, {hs, h.vocab_size});
    w.dec.assign(size_t(std::max(h.dec_n_layers, 0)), DecoderLayer{});
    for (int i = 0; i < h.dec_n_layers && b.ok; ++i) {
        DecoderLayer& l = w.dec[size_t(i)];
        b.prefix = indexed("dec.blocks.%d.", i);
        b(l.w.attn_norm, "norm_attn.weight", kF32, {hs});
        b(l.w.ffn_norm, "norm_ffn.weight", kF32, {hs});
        b(l.w.wq, "attn.q.weight", kMatrix, {hs, qd});
        // Keys and values use the smaller kd when heads are grouped: with head_dim 128, 32 query
        // heads give qd = 4096 and 8 key/value heads give kd = 1024. The output matrix maps qd
        // back to hs.
        b(l.w.wk, "attn.k.weight", kMatrix, {hs, kd});
        b(l.w.wv, "attn.v.weight", kMatrix, {hs, kd});
        b(l.w.wo, "attn.o.weight", kMatrix, {qd, hs});
        b(l.gate, "ffn.gate.weight", kMatrix, {hs, I});
        b(l.up, "ffn.up.weight", kMatrix, {hs, I});
        b(l.w.down, "ffn.down.weight", kMatrix, {I, hs});
        // A bottleneck without biases: the time vector of hs values goes down to ada_hidden and
        // back up to hs, one factor for each hidden value. compute_ada_scales evaluates it on the
        // host.
        b(l.ada1, "ada.linear_1.weight", kMatrix, {hs, h.ada_hidden});
        b(l.ada2, "ada.linear_2.weight", kMatrix, {h.ada_hidden, hs});
        // Gate and up are handed to pack_gate_up as one entry, so they must share a type.
        if (b.ok && l.gate->type != l.up->type)
            return load_error("voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d", i);
    }
    b.prefix.clear();
    b(w.output_norm, "dec.output_norm.weight", kF32, {hs});
    // One frequency for each cosine and sine pair, hence half of embed_dim.
    b(w.inv_freq, "dec.time_embed.inv_freq", kF32, {h.embed_dim / 2});
    return b.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

// The order matters: hyperparameters before special tokens and weights, and everything that reads
// g before ctx.gguf is released. Any failing step returns its own status at once, and load_time_us
// is set only after all of them succeed.
taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    const SteadyTime start = steady_now();
    auto* m = new_model<Model>(out, voxtral_realtime_ops(), ctx, "voxtral-mini-4b-realtime-2602");
    m->capabilities.native_sample_rate = 16000;
    m->capabilities.supports_translate = 0;
    m->capabilities.supports_streaming = 1;
    m->capabilities.supports_spec_decode = 1;
    m->capabilities.max_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
    m->capabilities.max_audio_ms = 0;
    m->set_feature(3);
    m->set_languages({});
    const gguf_context* g = ctx.gguf.get();
    if (taleverk_status st = read_encoder_model_kvs(*m, g)) return st;
    if (taleverk_status st = read_hparams(g, m->hparams)) return st;
    const HParams& h = m->hparams;
    // The logits have vocab_size entries, so equal counts ensure that each id an argmax can give
    // has a piece in the tokenizer.
    if (m->vocab.n_pieces() != h.vocab_size)
        return load_error("voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)", m->vocab.n_pieces(),
                       h.vocab_size);
    m->special.bos = m->vocab.bos_id;
    m->special.eos = m->vocab.eos_id;
    m->special.pad = h.pad_id;
    if (m->special.bos < 0 || m->special.eos < 0) return load_error("voxtral_realtime: tokenizer missing bos/eos id");
    if (m->special.pad < 0) return load_error("voxtral_realtime: invalid streaming_pad token id");
    // The prompt and the drafts embed the pad id: it must be a row of the embedding.
    if (m->special.pad >= h.vocab_size)
        return load_error(
            "voxtral_realtime: stt.voxtral_realtime.streaming_pad_token_id (%d) is outside the vocabulary "
            "(vocab_size %d)",
            m->special.pad, h.vocab_size);
    if (taleverk_status st = load_mel_frontend(h.fe, ctx, kLabel, m->frontend)) return st;
    if (taleverk_status st = load_encoder_weights(*m, ctx, params, kLabel, [&](ggml_context* c) {
            return bind_weights(c, m->hparams, m->weights);
        }))
        return st;
    // From here on g points to released memory, so any new key lookup belongs above this line.
    ctx.gguf.reset();
    std::vector<causal_lm::GateUpEntry> entries;
    // Each entry holds the address of a field inside m->weights.dec, where the packed tensor is to
    // be stored. The vector must therefore not be resized while the entries are in use.
    for (DecoderLayer& l : m->weights.dec) entries.push_back({l.gate, l.up, &l.w.gate_up});
    if (taleverk_status st =
            causal_lm::pack_gate_up(m->backend, h.hidden, h.intermediate, entries, m->packed_gate_up, kLabel)) {
        // Packing may stop after some layers, so whatever it has already allocated is given back
        // before the error is returned.
        causal_lm::free_packed_weights(m->packed_gate_up);
        return st;
    }
    m->load_time_us = load_duration_us(start);
    return TALEVERK_STATUS_OK;
}

// Three caches are freed by hand: the offline one, the batched one and the ring of the live
// stream. The ada buffer goes before the context that holds its tensor's description.
Session::~Session() {
    causal_lm::kv_free(kv);
    causal_lm::kv_free(kv_batch);
    causal_lm::kv_free(live.ring);
    ada_buffer.reset();
    ada_ctx.reset();
    release_compute();
}

// The first cache has 2048 cells. run_utterance replaces it when a clip needs more, so this size
// is no limit on the length of the audio.
taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out) {
    if (taleverk_status st = init_lm_session(model, voxtral_realtime_ops(), params, out, &Session::flash_encoder,
                                             &Session::flash_decoder))
        return st;
    const auto& m = *static_cast<const Model*>(model);
    auto& s = *static_cast<Session*>(*out);
    const HParams& h = m.hparams;
    return init_session_cache(out, s.kv, kv_type_of(s), m.backend, 2048, {h.n_kv_heads, h.head_dim, h.dec_n_layers},
                              "voxtral_realtime", "%s init_context: KV cache allocation failed \xE2\x80\x94 out of memory.");
}

// For each layer the result is (1 + ada2 * gelu(ada1 * t)) * ffn_norm, where t encodes the delay
// n. Multiplying the norm weight in here saves the decoder a separate multiplication by it: a
// network output of 0.2 and a norm weight of 0.5 store 0.6. Layer l begins at l * hidden. When it
// returns false, out may be partly filled and must not be used.
bool compute_ada_scales(const Model& m, int32_t n, std::vector<float>& out) {
    const HParams& h = m.hparams;
    std::vector<float> f;
    if (!tensor_to_host_f32(m.weights.inv_freq, f, kLabel)) return false;
    const int32_t half = h.embed_dim / 2, H = h.hidden, A = h.ada_hidden;
    std::vector<double> t(size_t(H), 0.0);
    for (int32_t i = 0; i < half; ++i) {
        // Cosines fill the first half and sines the second: with embed_dim 4 the vector is cos(n
        // f0), cos(n f1), sin(n f0), sin(n f1). A delay of 0 gives ones followed by zeros.
        t[size_t(i)] = std::cos(double(n) * f[size_t(i)]);
        t[size_t(i + half)] = std::sin(double(n) * f[size_t(i)]);
    }
    out.assign(size_t(H) * h.dec_n_layers, 0.0f);
    std::vector<float> w1, w2, norm;
    for (int32_t l = 0; l < h.dec_n_layers; ++l) {
        const DecoderLayer& L = m.weights.dec[size_t(l)];
        if (!tensor_to_host_f32(L.ada1, w1, kLabel) || !tensor_to_host_f32(L.ada2, w2, kLabel) ||
            !tensor_to_host_f32(L.w.ffn_norm, norm, kLabel))
            return false;
        std::vector<double> a(static_cast<size_t>(A));
        for (int32_t o = 0; o < A; ++o) {
            double acc = 0;
            // Row o of ada1 holds its H input weights side by side, so this is an ordinary
            // matrix-vector product, accumulated in double.
            for (int32_t i = 0; i < H; ++i) acc += double(w1[size_t(o) * H + i]) * t[size_t(i)];
            // The exact GELU, written with erf instead of the tanh approximation.
            a[size_t(o)] = 0.5 * acc * (1.0 + std::erf(acc / std::sqrt(2.0)));
        }
        for (int32_t j = 0; j < H; ++j) {
            double acc = 0;
            for (int32_t i = 0; i < A; ++i) acc += double(w2[size_t(j) * A + i]) * a[size_t(i)];
            out[size_t(l) * H + j] = float((1.0 + acc) * norm[size_t(j)]);
        }
    }
    return true;
}

// Replacing the tensor frees the old one, so any decoder graph built on the former s.ada must be
// rebuilt after a change of delay. A second call with the same n returns at once and leaves such
// graphs valid.
taleverk_status update_ada_scales(Session& s, const Model& m, int32_t n) {
    if (s.ada != nullptr && s.ada_delay == n) return TALEVERK_STATUS_OK;
    std::vector<float> scales;
    // The new scales are computed before the old state is touched, so a failure here leaves the
    // session with its former, still matching tensor.
    if (!compute_ada_scales(m, n, scales)) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // Pointer and delay are cleared before the memory goes. If an allocation below fails, the next
    // call finds no tensor and builds it again instead of trusting a stale match.
    s.ada = nullptr;
    s.ada_delay = -1;
    s.ada_buffer.reset();
    // Room for the description of a single tensor; its data lives in the backend buffer allocated
    // below.
    s.ada_ctx.reset(graph_context(ggml_tensor_overhead() + 64));
    if (!s.ada_ctx) {
        log(TALEVERK_LOG_ERROR, "voxtral_realtime: ada-scale context allocation failed \xE2\x80\x94 out of memory.");
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    ggml_tensor* t = ggml_new_tensor_2d(s.ada_ctx.get(), GGML_TYPE_F32, m.hparams.hidden, m.hparams.dec_n_layers);
    ggml_set_name(t, "ada.scale_all");
    s.ada_buffer.reset(ggml_backend_alloc_ctx_tensors(s.ada_ctx.get(), m.backend));
    if (!s.ada_buffer) return TALEVERK_STATUS_OUT_OF_MEMORY;
    ggml_backend_tensor_set(t, scales.data(), 0, scales.size() * sizeof(float));
    // Published only after the upload, so a non-null s.ada always goes with complete data and the
    // right ada_delay.
    s.ada = t;
    s.ada_delay = n;
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::voxtral_realtime
