// Voxtral models from GGUF files: keys and their checks, the control
// pieces, the limits, the front end, the tensors and the packed gate/up
// projections; sessions with their first key/value cache.
#include <algorithm>
#include <cstdio>

#include "log.h"
#include "voxtral.h"
#include "arch/lm_audio.h"

namespace tvk::voxtral {
namespace {

// Turns an opened GGUF file into a ready VoxtralModel. load() drives the steps: the tokenizer and
// the hyperparameters are read first, then the limits and control ids are derived from them, and
// the tensors are bound last, against shapes computed from hyperparameters that have already been
// checked. The order matters because the later steps divide and index by those values without
// testing them again. A failing step returns its status at once and the rest is not run.
constexpr const char* kLabel = "voxtral";

// Zero fails as well as a negative number, so validate() can divide by the listed values
// afterwards.
bool all_positive(std::initializer_list<int32_t> v) {
    return std::all_of(v.begin(), v.end(), [](int32_t x) { return x > 0; });
}

// Cross-checks the values once they have all been read and reports the first failure. Each
// positivity test stands before the divisions and remainders that use its values, so moving one
// down could cause a division by zero.
taleverk_status validate(const VoxtralHParams& h) {
    if (!all_positive({h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_ffn_dim, h.num_mel_bins,
                       h.max_source_positions}))
        return load_error("voxtral: encoder hparams must be positive");
    if (h.enc_d_model % h.enc_n_heads != 0)
        return load_error("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model, h.enc_n_heads);
    // The file stores head_dim although it follows from two other keys, so the two must agree:
    // 1280 / 20 heads requires 64.
    if (h.enc_head_dim != h.enc_d_model / h.enc_n_heads)
        return load_error("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", h.enc_head_dim,
                          h.enc_d_model / h.enc_n_heads);
    if (h.downsample_factor < 1 || h.proj_input_dim < 1) return load_error("voxtral: projector hparams must be positive");
    // encoder_network joins downsample_factor frames into one vector by a reshape, which works
    // only if the projector input is exactly that many encoder widths: 1280 * 4 = 5120.
    if (h.proj_input_dim != h.enc_d_model * h.downsample_factor)
        return load_error("voxtral: projector input_dim (%d) != enc_d_model*downsample (%d)", h.proj_input_dim,
                          h.enc_d_model * h.downsample_factor);
    // Each window must split into whole audio tokens. 1500 frames by 4 gives 375; a remainder
    // would make that reshape fail on its element count.
    if (h.max_source_positions % h.downsample_factor != 0)
        return load_error("voxtral: max_source_positions (%d) not divisible by downsample (%d)",
                          h.max_source_positions, h.downsample_factor);
    if (!all_positive({h.dec_n_layers, h.hidden_size, h.n_heads, h.n_kv_heads, h.head_dim, h.intermediate_size}))
        return load_error("voxtral: decoder hparams must be positive");
    // With grouped key/value heads, each of them serves the same number of query heads.
    if (h.n_heads % h.n_kv_heads != 0)
        return load_error("voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", h.n_heads, h.n_kv_heads);
    // silu and swish are two names for the same function.
    if (h.hidden_act != "silu" && h.hidden_act != "swish")
        return load_error("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)", h.hidden_act.c_str());
    if (h.enc_activation != "gelu")
        return load_error("voxtral: unsupported encoder activation \"%s\" (only gelu)", h.enc_activation.c_str());
    // The projector graph applies the exact GELU whatever the file says, so another name has to be
    // refused here.
    if (h.proj_act != "gelu")
        return load_error("voxtral: unsupported projector hidden_act \"%s\" (only gelu)", h.proj_act.c_str());
    if (h.fe.type != "mel") return load_error("voxtral: unsupported frontend type \"%s\"", h.fe.type.c_str());
    // Every prompt embeds this id: it must be a row of the embedding.
    if (h.audio_token_id < 0 || h.audio_token_id >= h.vocab_size)
        return load_error("voxtral: stt.voxtral.audio_token_id (%d) is outside the vocabulary (vocab_size %d)",
                          h.audio_token_id, h.vocab_size);
    // The encoder's first convolution reads the front end's mel rows.
    if (taleverk_status st = check_sizes(kLabel, {size_equal("stt.frontend.num_mels", h.fe.num_mels,
                                                             "stt.voxtral.encoder.num_mel_bins", h.num_mel_bins)}))
        return st;
    return check_decoder_sizes(kLabel, "stt.voxtral.decoder.",
                               {h.dec_n_layers, h.hidden_size, h.n_heads, h.n_kv_heads, h.head_dim, h.intermediate_size});
}

// Sets the capabilities that do not depend on the file's hyperparameters. max_audio_ms is not
// among them: load() fills it in once they are known.
void set_capabilities(VoxtralModel& m) {
    m.capabilities.native_sample_rate = 16000;
    m.capabilities.max_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
    m.capabilities.supports_translate = 1;
    m.set_feature(3);
    m.set_feature(TALEVERK_FEATURE_INSTRUCT);
    m.set_languages({});
}

// Fills the figures for estimating how much context and cache a clip needs. If an input is
// missing, for example nb_max_frames, which is optional and reads as 0, the function returns early
// and budget.valid is not set.
void fill_budget(VoxtralModel& m) {
    const VoxtralHParams& h = m.hparams;
    const int32_t P = h.max_source_positions, ds = h.downsample_factor;
    if (!(P >= ds && ds >= 1 && h.max_position_embeddings > 0 && h.nb_max_frames > 0 && h.fe.hop_length > 0 &&
          h.fe.sample_rate > 0))
        return;
    m.budget.valid = true;
    m.budget.n_ctx_max = h.max_position_embeddings;
    m.budget.prompt_overhead = 16;
    // The same 448 is kReserve in run(), and together with the 16 above it makes the 464 in
    // max_audio_ms(). The three places must change together.
    m.budget.reserved_output = 448;
    // Duration of a window over its token count: 3000 frames * 160 samples * 1000 / 16000 Hz =
    // 30000 ms, and over 1500 / 4 = 375 tokens that is 80 ms each.
    m.budget.ms_per_audio_token = double(h.nb_max_frames) * double(h.fe.hop_length) * 1000.0 /
                                  double(h.fe.sample_rate) / double(P / ds);
    // The factor 2 stands for one key and one value per position. The result counts elements, not
    // bytes, so the cache's data type still has to be applied.
    m.budget.kv_elements_per_token = 2ull * uint64_t(h.n_kv_heads) * uint64_t(h.head_dim) * uint64_t(h.dec_n_layers);
}

}  // namespace

// The packed gate/up weights are released by an explicit call, and the front end right after them,
// before the destructors of the remaining members run.
VoxtralModel::~VoxtralModel() {
    causal_lm::free_packed_weights(packed_gate_up);
    frontend.reset();
}

// The field starts at 0, so a key that supplies nothing leaves 0, which window_geometry() and
// max_audio_ms() treat as not given. A result of 2, the wrong type, is the one outcome reported as
// an error.
taleverk_status read_optional_u32(const gguf_context* g, const char* key, int32_t& field) {
    field = 0;
    if (gguf_try_get_u32(g, key, field) == 2) return load_error("voxtral: \"%s\" has wrong type", key);
    return TALEVERK_STATUS_OK;
}

// Fills h in three passes, the main keys, the mel keys and the optional keys, and checks the whole
// at the end, since the rules in validate() compare values from different passes.
taleverk_status read_hparams(const gguf_context* g, VoxtralHParams& h) {
    if (g == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // Set before the keys are read, so the flag has a defined value to start from.
    h.tie_word_embeddings = false;
    if (taleverk_status st = read_keys<VoxtralHParams>(g, h, kLabel, {
        {"stt.voxtral.encoder.n_layers", &VoxtralHParams::enc_n_layers},
        {"stt.voxtral.encoder.d_model", &VoxtralHParams::enc_d_model},
        {"stt.voxtral.encoder.n_heads", &VoxtralHParams::enc_n_heads},
        {"stt.voxtral.encoder.head_dim", &VoxtralHParams::enc_head_dim},
        {"stt.voxtral.encoder.ffn_dim", &VoxtralHParams::enc_ffn_dim},
        {"stt.voxtral.encoder.num_mel_bins", &VoxtralHParams::num_mel_bins},
        {"stt.voxtral.encoder.max_source_positions", &VoxtralHParams::max_source_positions},
        {"stt.voxtral.encoder.activation", &VoxtralHParams::enc_activation},
        {"stt.voxtral.projector.downsample_factor", &VoxtralHParams::downsample_factor},
        {"stt.voxtral.projector.input_dim", &VoxtralHParams::proj_input_dim},
        {"stt.voxtral.projector.hidden_act", &VoxtralHParams::proj_act},
        {"stt.voxtral.decoder.n_layers", &VoxtralHParams::dec_n_layers},
        {"stt.voxtral.decoder.hidden_size", &VoxtralHParams::hidden_size},
        {"stt.voxtral.decoder.intermediate_size", &VoxtralHParams::intermediate_size},
        {"stt.voxtral.decoder.n_heads", &VoxtralHParams::n_heads},
        {"stt.voxtral.decoder.n_kv_heads", &VoxtralHParams::n_kv_heads},
        {"stt.voxtral.decoder.head_dim", &VoxtralHParams::head_dim},
        {"stt.voxtral.decoder.hidden_act", &VoxtralHParams::hidden_act},
        {"stt.voxtral.decoder.rms_norm_eps", &VoxtralHParams::rms_norm_eps},
        {"stt.voxtral.decoder.rope_theta", &VoxtralHParams::rope_theta},
        {"stt.voxtral.decoder.max_position_embeddings", &VoxtralHParams::max_position_embeddings},
        {"stt.voxtral.decoder.tie_word_embeddings", &VoxtralHParams::tie_word_embeddings},
        {"stt.voxtral.decoder.vocab_size", &VoxtralHParams::vocab_size},
        {"stt.voxtral.audio_token_id", &VoxtralHParams::audio_token_id},
    }))
        return st;
    if (taleverk_status st = read_mel_keys(g, kLabel, false, h.fe)) return st;
    // These three describe the audio window. Without them run() falls back on 30 seconds and on
    // values derived from the hop length.
    for (const auto& [key, slot] : {std::pair{"stt.frontend.chunk_length", &h.chunk_length},
                                    std::pair{"stt.frontend.n_samples", &h.n_samples},
                                    std::pair{"stt.frontend.nb_max_frames", &h.nb_max_frames}})
        if (taleverk_status st = read_optional_u32(g, key, *slot)) return st;
    return validate(h);
}

// Looks up each tensor by name with its accepted types and its shape, in ggml order with the
// fastest-varying dimension first. load() passes this as a callback, so h must have been validated
// by then.
taleverk_status bind_weights(ggml_context* ctx, const VoxtralHParams& h, VoxtralWeights& w) {
    if (ctx == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const int64_t d = h.enc_d_model, f = h.enc_ffn_dim, m = h.num_mel_bins, P = h.max_source_positions;
    const int64_t I = h.proj_input_dim, hs = h.hidden_size, i = h.intermediate_size, H = h.n_heads, K = h.n_kv_heads,
                  e = h.head_dim, V = h.vocab_size;
    const std::vector<ggml_type>&F32 = kWeightF32, &C = kWeightConv, &M = kWeightMatrix;
    TensorBinder b{ctx, "", kLabel};
    // Kernel width 3, mel bins in, encoder width out; the second convolution maps that width to
    // itself.
    b(w.conv0_w, "enc.conv.0.weight", C, {3, m, d});
    b(w.conv0_b, "enc.conv.0.bias", F32, {d});
    b(w.conv1_w, "enc.conv.1.weight", C, {3, d, d});
    b(w.conv1_b, "enc.conv.1.bias", F32, {d});
    b(w.pos_emb, "enc.pos_emb.weight", F32, {d, P});
    b(w.ln_post_w, "enc.ln_post.weight", F32, {d});
    b(w.ln_post_b, "enc.ln_post.bias", F32, {d});
    bind_audio_encoder_layers(b, w.enc, h.enc_n_layers, d, f);
    b(w.proj1, "proj.linear_1.weight", M, {I, hs});
    b(w.proj2, "proj.linear_2.weight", M, {hs, hs});
    b(w.token_embd, "dec.token_embd.weight", M, {hs, V});
    b(w.output, "dec.output.weight", M, {hs, V});
    // The query width H * e is passed apart from hs, so the heads need not add up to the hidden
    // size. Keys and values use K * e, which is smaller when heads are shared.
    if (taleverk_status st = bind_decoder_layers(b, w.dec, h.dec_n_layers, hs, H * e, K * e, i, e, false,
                                                 "voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)"))
        return st;
    b(w.output_norm, "dec.output_norm.weight", F32, {hs});
    // The single bindings above are not tested one by one; b.ok carries their combined result.
    return b.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

// Finds the ids of the pieces that frame a prompt. A negative id means the piece is absent and
// fails the load, so prompts never contain an invalid control id. On failure the slots before the
// missing piece are already written.
taleverk_status resolve_control_tokens(const Tokenizer& tok, VoxtralControlIds& ids) {
    const std::pair<const char*, int32_t*> pieces[] = {
        {"[INST]", &ids.inst}, {"[BEGIN_AUDIO]", &ids.begin_audio}, {"[/INST]", &ids.inst_end},
        {"[TRANSCRIBE]", &ids.transcribe}};
    for (const auto& [piece, slot] : pieces) {
        *slot = tok.token_to_id(piece);
        if (*slot < 0) return load_error("voxtral: control token \"%s\" not in tokenizer", piece);
    }
    ids.bos = tok.bos_id;
    ids.eos = tok.eos_id;
    if (ids.bos < 0 || ids.eos < 0) return load_error("voxtral: tokenizer missing bos/eos id");
    return TALEVERK_STATUS_OK;
}

// Estimates the longest clip that fits the context, or returns 0 if a needed value is missing.
// With 30000 ms and 375 tokens per window and a context of 131072, it is 30000 * (131072 - 464) /
// 375 = 10448640 ms.
uint64_t max_audio_ms(const VoxtralHParams& h) {
    // Negative values are raised to 0 before the cast; as unsigned numbers they would turn into
    // huge ones and pass the tests below.
    const uint64_t P = uint64_t(std::max(h.max_source_positions, 0)), ds = uint64_t(std::max(h.downsample_factor, 0));
    const uint64_t F = uint64_t(std::max(h.nb_max_frames, 0)), hop = uint64_t(std::max(h.fe.hop_length, 0));
    const uint64_t sr = uint64_t(std::max(h.fe.sample_rate, 0)), ctx = uint64_t(std::max(h.max_position_embeddings, 0));
    // 465 leaves room for one audio token beyond the 464 set aside. Below 464 the unsigned
    // subtraction would wrap around.
    if (P < 1 || ds < 1 || ds > P || F < 1 || hop < 1 || sr < 1 || ctx < 465) return 0;
    const uint64_t window_ms = F * hop * 1000 / sr;
    // Multiplying before dividing keeps the fraction of a millisecond per token from being lost.
    return window_ms * (ctx - 464) / (P / ds);
}

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    const SteadyTime start = steady_now();
    auto* m = new_model<VoxtralModel>(out, voxtral_ops(), ctx, "voxtral-mini-3b-2507");
    set_capabilities(*m);
    const gguf_context* g = ctx.gguf.get();
    if (taleverk_status st = read_encoder_model_kvs(*m, g)) return st;
    VoxtralHParams& h = m->hparams;
    if (taleverk_status st = read_hparams(g, h)) return st;
    // Needs the hyperparameters, so it follows read_hparams, as does the budget.
    m->capabilities.max_audio_ms = int64_t(max_audio_ms(h));
    fill_budget(*m);
    h.n_vocab = m->vocab.n_pieces();
    h.bos_id = m->vocab.bos_id;
    h.eos_id = m->vocab.eos_id;
    // Generated ids are row numbers of the decoder's output and are decoded by the tokenizer, so
    // both must cover the same range.
    if (h.n_vocab != h.vocab_size)
        return load_error("voxtral: tokenizer vocab (%d) != decoder vocab_size (%d)", h.n_vocab, h.vocab_size);
    // Generation stops on this id, and store_transcript() strips it from the end.
    if (h.eos_id < 0) return load_error("voxtral: GGUF tokenizer has no eos_token_id");
    if (taleverk_status st = resolve_control_tokens(m->vocab, m->control_ids)) return st;
    // The file's tensors come last, after the checks on keys and tokenizer. The callback binds
    // them into m->weights, using the hyperparameters already stored in the model.
    if (taleverk_status st =
            load_front_end_and_decoder(*m, ctx, params, h.fe, kLabel, h.hidden_size, h.intermediate_size,
                                       [&](ggml_context* c) { return bind_weights(c, m->hparams, m->weights); }))
        return st;
    m->load_time_us = load_duration_us(start);
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::voxtral
