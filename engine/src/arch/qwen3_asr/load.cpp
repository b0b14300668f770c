// Qwen3-ASR models from GGUF files: keys and their checks, the chat pieces,
// the front end, the tensors and the packed gate/up projections.
#include <algorithm>
#include <cstdio>

#include "log.h"
#include "qwen3_asr.h"
#include "arch/lm_audio.h"

namespace tvk::qwen3_asr {
namespace {

// Label handed to the shared key readers, size checks, tensor binder and decoder, which serve more
// than this one family.
constexpr const char* kLabel = "qwen3_asr";

// Zero fails as well as a negative value, so an Hparams field still at its default of 0 is
// rejected too.
bool all_positive(std::initializer_list<int32_t> v) {
    return std::all_of(v.begin(), v.end(), [](int32_t x) { return x > 0; });
}

// fmt must hold exactly one %d. snprintf cuts the result at 95 characters, well above the tensor
// names built below.
std::string indexed(const char* fmt, int i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, fmt, i);
    return buf;
}

// Rounds up at every halving, so an odd size keeps its last element: 128 gives 64, 32, 16 and 100
// gives 50, 25, 13 for three times.
int32_t halve_up(int32_t n, int times) {
    for (int i = 0; i < times; ++i) n = (n + 1) / 2;
    return n;
}

// Returns at the first failed rule, so later checks may rely on earlier ones. Several rules exist
// because the graphs are built for one layout only; a model that breaks them is refused here
// instead of being computed wrongly.
taleverk_status validate(const Hparams& h) {
    if (!all_positive({h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_ffn_dim, h.num_mel_bins,
                       h.downsample_hidden, h.output_dim}))
        return load_error("qwen3_asr: encoder hparams must be positive");
    // The positive check above must come first: a head count of 0 would make this remainder a
    // division by zero.
    if (h.enc_d_model % h.enc_n_heads != 0)
        return load_error("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model, h.enc_n_heads);
    if (!all_positive({h.dec_n_layers, h.hidden_size, h.n_heads, h.n_kv_heads, h.head_dim, h.intermediate_size}))
        return load_error("qwen3_asr: decoder hparams must be positive");
    // Each key/value head serves a whole number of query heads, for example 16 heads over 8. The
    // check above rules out a zero divisor.
    if (h.n_heads % h.n_kv_heads != 0)
        return load_error("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", h.n_heads, h.n_kv_heads);
    if (h.hidden_act != "silu" && h.hidden_act != "swish")
        return load_error("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)", h.hidden_act.c_str());
    if (h.enc_activation != "gelu")
        return load_error("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)", h.enc_activation.c_str());
    if (h.fe.type != "mel") return load_error("qwen3_asr: unsupported frontend type \"%s\"", h.fe.type.c_str());
    if (!h.tie_word_embeddings)
        return load_error(
            "qwen3_asr: decoder.tie_word_embeddings=false is not supported by this engine (graph assumes tied "
            "lm_head)");
    // The three sections share out the rotary frequency pairs of one head, and a head has
    // head_dim/2 of them. With head_dim 128 the sum must be 64, as in 24 + 20 + 20.
    const int32_t sections = h.mrope_t + h.mrope_h + h.mrope_w;
    if (sections != h.head_dim / 2)
        return load_error(
            "qwen3_asr: mrope_section t+h+w (%d) != head_dim/2 (%d); single-modality RoPE reduction no longer valid",
            sections, h.head_dim / 2);
    if (!h.mrope_interleaved)
        return load_error(
            "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
            "MRoPE layout");
    // Encoder rows take the place of token embedding rows in the decoder input, so both need the
    // same width.
    if (h.output_dim != h.hidden_size)
        return load_error("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                       h.output_dim, h.hidden_size);
    // The encoder input is shaped by num_mel_bins and filled from the front end.
    if (h.fe.num_mels != h.num_mel_bins)
        return load_error("qwen3_asr: stt.frontend.num_mels (%d) != stt.qwen3_asr.encoder.num_mel_bins (%d)",
                       h.fe.num_mels, h.num_mel_bins);
    // The prompt embeds these ids: each must be a row of the embedding.
    const std::pair<const char*, int32_t> ids[] = {
        {"stt.qwen3_asr.audio_start_token_id", h.audio_start_token_id},
        {"stt.qwen3_asr.audio_end_token_id", h.audio_end_token_id},
    };
    // A vocab_size of 0 fails here for every id, since even id 0 is then out of range.
    for (const auto& [key, id] : ids)
        if (id < 0 || id >= h.vocab_size)
            return load_error("qwen3_asr: %s (%d) is outside the vocabulary (vocab_size %d)", key, id, h.vocab_size);
    // The encoder's first convolution reads the front end's mel rows; the
    // prompt's audio slots are rows of the token embedding.
    if (taleverk_status st = check_sizes(kLabel, {size_equal("stt.frontend.num_mels", h.fe.num_mels,
                                                             "stt.qwen3_asr.encoder.num_mel_bins", h.num_mel_bins),
                                                  size_below("stt.qwen3_asr.audio_token_id", h.audio_token_id,
                                                             "stt.qwen3_asr.decoder.vocab_size", h.vocab_size)}))
        return st;
    return check_decoder_sizes(kLabel, "stt.qwen3_asr.decoder.",
                               {h.dec_n_layers, h.hidden_size, h.n_heads, h.n_kv_heads, h.head_dim, h.intermediate_size});
}

// References to the shared type lists, not copies. Norms and biases use kF32, convolution kernels
// kConv, and two-dimensional weights kMatrix.
const std::vector<ggml_type>& kF32 = kWeightF32;
const std::vector<ggml_type>& kConv = kWeightConv;
const std::vector<ggml_type>& kMatrix = kWeightMatrix;

// Values that do not depend on the file. load calls this before it reads any key, and max_audio_ms
// follows later from derive_limits.
void set_fixed_capabilities(QwenAsrModel& m) {
    m.capabilities.native_sample_rate = 16000;
    m.capabilities.max_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
    m.capabilities.supports_translate = 0;
    m.set_feature(3);
    m.set_feature(TALEVERK_FEATURE_VOCABULARY);
    m.set_feature(TALEVERK_FEATURE_CONTEXT_PROMPT);
    m.set_languages({});
}

// Needs hparams already read. One audio token covers 8 hops, so hop 160 at 16000 Hz gives 80 ms
// per token.
void derive_limits(QwenAsrModel& m) {
    const Hparams& h = m.hparams;
    const int64_t P = h.max_position_embeddings, hop = h.fe.hop_length, sr = h.fe.sample_rate;
    // 304 equals the prompt overhead of 48 plus the 256 reserved output tokens set below; at least
    // one position must remain for audio, hence 305. With 65536 positions, hop 160 and 16000 Hz
    // this is 65232 * 80 = 5218560 ms. The operands are 64-bit, and multiplying before dividing
    // keeps the precision. Unusable inputs give 0.
    m.capabilities.max_audio_ms = P >= 305 && hop >= 1 && sr >= 1 ? hop * (P - 304) * 8000 / sr : 0;
    // Without a position count, hop and rate the budget keeps its defaults and valid stays false,
    // which also avoids dividing by a zero rate.
    if (P >= 1 && hop > 0 && sr > 0) {
        m.budget.valid = true;
        m.budget.n_ctx_max = int32_t(P);
        m.budget.prompt_overhead = 48;
        m.budget.reserved_output = 256;
        m.budget.ms_per_audio_token = double(hop) * 8.0 * 1000.0 / double(sr);
        // The factor 2 counts keys and values. 8 heads of 128 over 28 layers give 57344 elements
        // per token; the leading 2ull keeps the product in 64 bits.
        m.budget.kv_elements_per_token = 2ull * uint64_t(h.n_kv_heads) * uint64_t(h.head_dim) * uint64_t(h.dec_n_layers);
    }
}

}  // namespace

// The body runs before the EncoderModel part is destroyed. The packed weights were made with the
// backend held there, so they have to be released at this point.
QwenAsrModel::~QwenAsrModel() {
    causal_lm::free_packed_weights(packed_gate_up);
    frontend.reset();
}

// Fills h in three steps (model keys, mel keys, optional front end keys) and validates last,
// because the rules compare values from different steps. On an error h may be partly filled and
// must not be used.
taleverk_status read_hparams(const gguf_context* g, Hparams& h) {
    if (g == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // Both flags start as true whatever h held before; true is also the only value validate
    // accepts for them.
    h.mrope_interleaved = h.tie_word_embeddings = true;
    if (taleverk_status st = read_keys<Hparams>(g, h, kLabel, {
        {"stt.qwen3_asr.encoder.n_layers", &Hparams::enc_n_layers},
        {"stt.qwen3_asr.encoder.d_model", &Hparams::enc_d_model},
        {"stt.qwen3_asr.encoder.n_heads", &Hparams::enc_n_heads},
        {"stt.qwen3_asr.encoder.ffn_dim", &Hparams::enc_ffn_dim},
        {"stt.qwen3_asr.encoder.num_mel_bins", &Hparams::num_mel_bins},
        {"stt.qwen3_asr.encoder.downsample_hidden", &Hparams::downsample_hidden},
        {"stt.qwen3_asr.encoder.output_dim", &Hparams::output_dim},
        {"stt.qwen3_asr.encoder.max_source_positions", &Hparams::max_source_positions},
        {"stt.qwen3_asr.encoder.n_window", &Hparams::n_window},
        {"stt.qwen3_asr.encoder.n_window_infer", &Hparams::n_window_infer},
        {"stt.qwen3_asr.encoder.conv_chunksize", &Hparams::conv_chunksize},
        {"stt.qwen3_asr.encoder.activation", &Hparams::enc_activation},
        {"stt.qwen3_asr.decoder.n_layers", &Hparams::dec_n_layers},
        {"stt.qwen3_asr.decoder.hidden_size", &Hparams::hidden_size},
        {"stt.qwen3_asr.decoder.intermediate_size", &Hparams::intermediate_size},
        {"stt.qwen3_asr.decoder.n_heads", &Hparams::n_heads},
        {"stt.qwen3_asr.decoder.n_kv_heads", &Hparams::n_kv_heads},
        {"stt.qwen3_asr.decoder.head_dim", &Hparams::head_dim},
        {"stt.qwen3_asr.decoder.hidden_act", &Hparams::hidden_act},
        {"stt.qwen3_asr.decoder.rms_norm_eps", &Hparams::rms_norm_eps},
        {"stt.qwen3_asr.decoder.rope_theta", &Hparams::rope_theta},
        {"stt.qwen3_asr.decoder.rope_mrope_section_t", &Hparams::mrope_t},
        {"stt.qwen3_asr.decoder.rope_mrope_section_h", &Hparams::mrope_h},
        {"stt.qwen3_asr.decoder.rope_mrope_section_w", &Hparams::mrope_w},
        {"stt.qwen3_asr.decoder.rope_mrope_interleaved", &Hparams::mrope_interleaved},
        {"stt.qwen3_asr.decoder.max_position_embeddings", &Hparams::max_position_embeddings},
        {"stt.qwen3_asr.decoder.tie_word_embeddings", &Hparams::tie_word_embeddings},
        {"stt.qwen3_asr.decoder.vocab_size", &Hparams::vocab_size},
        {"stt.qwen3_asr.audio_token_id", &Hparams::audio_token_id},
        {"stt.qwen3_asr.audio_start_token_id", &Hparams::audio_start_token_id},
        {"stt.qwen3_asr.audio_end_token_id", &Hparams::audio_end_token_id},
    }))
        return st;
    // Must precede validate, which checks the front end type and compares its num_mels with the
    // encoder's num_mel_bins.
    if (taleverk_status st = read_mel_keys(g, kLabel, false, h.fe)) return st;
    const std::pair<const char*, int32_t*> tried[] = {{"stt.frontend.chunk_length", &h.chunk_length},
                                                      {"stt.frontend.n_samples", &h.n_samples},
                                                      {"stt.frontend.nb_max_frames", &h.nb_max_frames}};
    for (const auto& [key, slot] : tried) {
        *slot = 0;
        // Only result 2, a key of the wrong type, is an error. Any other outcome is accepted, and
        // the slot was zeroed first so that no earlier value survives.
        if (gguf_try_get_u32(g, key, *slot) == 2) return load_error("qwen3_asr: \"%s\" has wrong type", key);
    }
    return validate(h);
}

// Looks tensors up by name and checks type and shape; w receives pointers to tensors of ctx.
// Shapes are in ggml order with the row length first, so {d, F} maps d inputs to F outputs. The
// binder records a failure in ok, which lets the straight runs of calls go unchecked until the
// tests of ok.
taleverk_status bind_weights(ggml_context* ctx, const Hparams& h, Weights& w) {
    if (ctx == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // Fp is the number of mel rows left after the three convolutions: 128 bins give 16.
    const int64_t d = h.enc_d_model, C = h.downsample_hidden, Fp = halve_up(h.num_mel_bins, 3), F = h.enc_ffn_dim;
    const int64_t hs = h.hidden_size, nh = h.n_heads, nkv = h.n_kv_heads, hd = h.head_dim, I = h.intermediate_size;
    TensorBinder b{ctx, "", kLabel};
    for (int i = 0; i < 3; ++i) {
        // Kernel width, height, input channels, output channels. The first convolution sees the
        // mel as a single channel, the others see C.
        b(w.conv_w[i], indexed("enc.conv.%d.weight", i).c_str(), kConv, {3, 3, i == 0 ? 1 : C, C});
        b(w.conv_b[i], indexed("enc.conv.%d.bias", i).c_str(), kF32, {C});
    }
    // Channels and remaining mel rows are flattened into one vector per time step: C = 480 with Fp
    // = 16 gives rows of 7680.
    b(w.conv_out_w, "enc.conv_out.weight", kMatrix, {C * Fp, d});
    // The clamp keeps a negative layer count from turning into a huge size_t. Sizing the vector
    // before the loop also keeps the element addresses stable while they are bound.
    w.enc.assign(size_t(std::max(h.enc_n_layers, 0)), EncoderLayer{});
    for (int i = 0; i < h.enc_n_layers && b.ok; ++i) {
        EncoderLayer& l = w.enc[size_t(i)];
        // The binder puts the prefix before each name, so "attn.q.weight" is looked up as
        // "enc.blocks.0.attn.q.weight" in the first layer.
        b.prefix = indexed("enc.blocks.%d.", i);
        b(l.norm_attn_w, "norm_attn.weight", kF32, {d});
        b(l.norm_attn_b, "norm_attn.bias", kF32, {d});
        const std::pair<ggml_tensor**, ggml_tensor**> proj[] = {
            {&l.q_w, &l.q_b}, {&l.k_w, &l.k_b}, {&l.v_w, &l.v_b}, {&l.out_w, &l.out_b}};
        // Must stay in the same order as proj, since both are indexed by p; a swap would bind keys
        // as queries without any shape error, all four being d by d.
        const char* names[] = {"q", "k", "v", "out"};
        for (int p = 0; p < 4; ++p) b(*proj[p].first, (std::string("attn.") + names[p] + ".weight").c_str(), kMatrix, {d, d});
        for (int p = 0; p < 4; ++p) b(*proj[p].second, (std::string("attn.") + names[p] + ".bias").c_str(), kF32, {d});
        b(l.norm_ffn_w, "norm_ffn.weight", kF32, {d});
        b(l.norm_ffn_b, "norm_ffn.bias", kF32, {d});
        b(l.fc1_w, "ffn.fc1.weight", kMatrix, {d, F});
        b(l.fc1_b, "ffn.fc1.bias", kF32, {F});
        b(l.fc2_w, "ffn.fc2.weight", kMatrix, {F, d});
        b(l.fc2_b, "ffn.fc2.bias", kF32, {d});
    }
    // Without this the names below would be looked up under the last encoder block.
    b.prefix.clear();
    b(w.ln_post_w, "enc.ln_post.weight", kF32, {d});
    b(w.ln_post_b, "enc.ln_post.bias", kF32, {d});
    b(w.proj1_w, "enc.proj1.weight", kMatrix, {d, d});
    b(w.proj1_b, "enc.proj1.bias", kF32, {d});
    // The last projection goes from the encoder width to output_dim, which validate has matched to
    // the decoder's hidden_size.
    b(w.proj2_w, "enc.proj2.weight", kMatrix, {d, h.output_dim});
    b(w.proj2_b, "enc.proj2.bias", kF32, {h.output_dim});
    // Stops before the decoder is bound if any encoder tensor failed.
    if (!b.ok) return TALEVERK_STATUS_GGUF_LOAD_ERROR;

    if (taleverk_status st = causal_lm::bind_tied_embedding(ctx, hs, h.vocab_size, kLabel, w.token_embd)) return st;
    if (taleverk_status st = causal_lm::bind_gated_layers(b, "dec.blocks.%d.", h.dec_n_layers, {hs, nh, nkv, hd, I},
                                                          w.dec, true))
        return st;
    b(w.output_norm, "dec.output_norm.weight", kF32, {hs});
    return b.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

// Each stage feeds the next: the vocabulary gives the chat pieces, the hparams give limits and
// expected shapes, the bound layers are packed, and the decoder is set up over the result. A
// failure at any stage returns its status at once.
taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    const SteadyTime start = steady_now();
    auto* m = new_model<QwenAsrModel>(out, qwen3_asr_ops(), ctx, "qwen3-asr");
    set_fixed_capabilities(*m);
    const gguf_context* g = ctx.gguf.get();
    if (taleverk_status st = read_encoder_model_kvs(*m, g)) return st;
    if (taleverk_status st = gguf_get_optional_str(g, "tokenizer.chat_template", kLabel, "", m->chat_template))
        return st;
    if (taleverk_status st = find_chat_pieces(m->vocab, kLabel, m->chat_ids)) return st;
    if (taleverk_status st = read_hparams(g, m->hparams)) return st;
    derive_limits(*m);
    const Hparams& h = m->hparams;
    m->n_vocab = m->vocab.n_pieces();
    // Token ids index the rows of the embedding, so a tokenizer of another size could produce ids
    // without a row, or leave rows without a text.
    if (m->n_vocab != h.vocab_size)
        return load_error("qwen3_asr: tokenizer vocab (%d) != decoder vocab_size (%d)", m->n_vocab, h.vocab_size);
    m->bos_id = m->vocab.bos_id;
    m->eos_id = m->vocab.eos_id;
    // A negative id means the tokenizer named none. make_transcript compares the last token with
    // this id to drop it from the text.
    if (m->eos_id < 0) return load_error("qwen3_asr: GGUF tokenizer has no eos_token_id");
    if (taleverk_status st = load_mel_frontend(h.fe, ctx, kLabel, m->frontend)) return st;
    // The callback binds names in the context it is given, with shapes taken from m->hparams, so
    // the hparams must be complete by now.
    if (taleverk_status st = load_encoder_weights(*m, ctx, params, kLabel, [&](ggml_context* c) {
            return bind_weights(c, m->hparams, m->weights);
        }))
        return st;
    // The keys and tensor descriptions are no longer needed. g pointed into this object and must
    // not be used from here on.
    ctx.gguf.reset();
    // Needs the decoder layers bound above. The packed data is kept in packed_gate_up, which the
    // destructor frees.
    if (taleverk_status st = causal_lm::pack_gated_layers(m->backend, h.hidden_size, h.intermediate_size,
                                                          m->weights.dec, m->packed_gate_up, kLabel))
        return st;
    // Holds a pointer to weights.dec, a member of the same model, so that vector has to stay in
    // place for as long as the decoder is used.
    m->decoder = {m->weights.token_embd, m->weights.output_norm, &m->weights.dec, decoder_block_hparams(h),
                  h.hidden_size, kLabel};
    m->load_time_us = load_duration_us(start);
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::qwen3_asr
