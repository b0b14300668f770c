// Fun-ASR-Nano models from GGUF files: keys and their checks, the chat
// pieces, the tensors, the packed gate/up projections and the front end.
#include <algorithm>
#include <cstdio>

#include "funasr_nano.h"
#include "log.h"
#include "weights.h"
#include "arch/lm_audio.h"

namespace tvk::funasr_nano {
namespace {

constexpr const char* kLabel = "funasr_nano";
using H = FunAsrNanoHParams;

const std::vector<ggml_type>& kF32 = kWeightF32;
const std::vector<ggml_type>& kMatrix = kWeightMatrix;

// `fmt` must hold exactly one integer conversion: indexed("enc.encoders.%d", 3) gives
// "enc.encoders.3". The buffer limits a name to 95 characters.
std::string indexed(const char* fmt, int i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, fmt, i);
    return buf;
}

// Zero fails as well as negative values, and an empty list passes.
bool all_positive(std::initializer_list<int32_t> v) {
    return std::all_of(v.begin(), v.end(), [](int32_t x) { return x > 0; });
}

// The flags get their values before read_keys runs, so that what is read from the file is written
// over them and not the other way round.
taleverk_status read_all_keys(const gguf_context* g, H& h) {
    h.normalize_before = h.use_low_frame_rate = h.tie_word_embeddings = true;
    h.upscale_samples = h.snip_edges = true;
    h.apply_cmvn = false;
    const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", d = "stt.funasr_nano.decoder.",
                      f = "stt.frontend.";
    // The key names outlive the table: read_keys holds their pointers.
    const std::vector<std::string> names = {
        e + "n_blocks",
        e + "tp_blocks",
        e + "d_model",
        e + "d_input",
        e + "n_heads",
        e + "d_ff",
        e + "kernel_size",
        e + "sanm_shift",
        e + "attention_type",
        e + "normalize_before",
        a + "n_blocks",
        a + "encoder_dim",
        a + "llm_dim",
        a + "pre_ffn_dim",
        a + "block_ffn_dim",
        a + "n_heads",
        a + "d_head",
        a + "layer_norm_eps",
        a + "activation",
        a + "downsample_rate",
        a + "use_low_frame_rate",
        d + "n_layers",
        d + "hidden_size",
        d + "intermediate_size",
        d + "n_heads",
        d + "n_kv_heads",
        d + "head_dim",
        d + "vocab_size",
        d + "max_position_embeddings",
        d + "rms_norm_eps",
        d + "rope_theta",
        d + "tie_word_embeddings",
        d + "activation",
        f + "type",
        f + "num_mels",
        f + "sample_rate",
        f + "n_fft",
        f + "win_length",
        f + "hop_length",
        f + "window",
        f + "normalize",
        f + "fbank_style",
        f + "dither",
        f + "upscale_samples",
        f + "snip_edges",
        f + "lfr_m",
        f + "lfr_n",
        f + "apply_cmvn",
    };
    // Each call of k() hands out the next name, and a braced list is evaluated left to right, so
    // row n of the table gets name n. The fifth row, for example, pairs
    // "stt.funasr_nano.encoder.n_heads" with H::n_heads. A new key must go in at the same position
    // in both lists; otherwise each later member would be read from its neighbour's key.
    size_t i = 0;
    auto k = [&] { return names[i++].c_str(); };
    return read_keys<H>(g, h, kLabel,
                        {
                            {k(), &H::n_blocks},
                            {k(), &H::tp_blocks},
                            {k(), &H::d_model},
                            {k(), &H::d_input},
                            {k(), &H::n_heads},
                            {k(), &H::d_ff},
                            {k(), &H::kernel_size},
                            {k(), &H::sanm_shift},
                            {k(), &H::attention_type},
                            {k(), &H::normalize_before},
                            {k(), &H::adaptor_n_blocks},
                            {k(), &H::encoder_dim},
                            {k(), &H::llm_dim},
                            {k(), &H::pre_ffn_dim},
                            {k(), &H::block_ffn_dim},
                            {k(), &H::adaptor_n_heads},
                            {k(), &H::d_head},
                            {k(), &H::adaptor_eps},
                            {k(), &H::adaptor_activation},
                            {k(), &H::downsample_rate},
                            {k(), &H::use_low_frame_rate},
                            {k(), &H::n_layers},
                            {k(), &H::hidden_size},
                            {k(), &H::intermediate_size},
                            {k(), &H::dec_n_heads},
                            {k(), &H::n_kv_heads},
                            {k(), &H::head_dim},
                            {k(), &H::vocab_size},
                            {k(), &H::max_position_embeddings},
                            {k(), &H::rms_norm_eps},
                            {k(), &H::rope_theta},
                            {k(), &H::tie_word_embeddings},
                            {k(), &H::dec_activation},
                            {k(), &H::frontend_type},
                            {k(), &H::num_mels},
                            {k(), &H::sample_rate},
                            {k(), &H::n_fft},
                            {k(), &H::win_length},
                            {k(), &H::hop_length},
                            {k(), &H::window},
                            {k(), &H::normalize},
                            {k(), &H::fbank_style},
                            {k(), &H::dither},
                            {k(), &H::upscale_samples},
                            {k(), &H::snip_edges},
                            {k(), &H::lfr_m},
                            {k(), &H::lfr_n},
                            {k(), &H::apply_cmvn},
                        });
}

// Tests run in order and the first failure returns, so a test may rely on those above it: the
// positivity tests come before the divisions that need them. The tokenizer is not known here, so
// load() compares the vocabulary size itself.
taleverk_status check(const H& h) {
    // At least two blocks are needed because the first one, which changes the width from d_input
    // to d_model, is loaded apart from the other n_blocks - 1. tp_blocks may be zero.
    if (h.n_blocks < 2 || h.tp_blocks < 0 || h.d_model < 1 || h.d_input < 1 || h.n_heads < 1 || h.d_ff < 1 ||
        h.kernel_size < 1 || h.kernel_size % 2 == 0)
        return load_error(
            "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d d_ff=%d "
            "kernel=%d \xE2\x80\x94 kernel must be positive and odd)",
            h.n_blocks, h.tp_blocks, h.d_model, h.d_input, h.n_heads, h.d_ff, h.kernel_size);
    // n_heads is at least 1 by now, so the remainder is defined.
    if (h.d_model % h.n_heads != 0)
        return load_error("funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)", h.d_model, h.n_heads);
    // The product is taken in 64 bits so that large values from the file cannot wrap and match by
    // chance. With 80 mels and 7 stacked frames, d_input must be 560. num_mels has no sign test of
    // its own: d_input is at least 1 and lfr_m is tested below, so equality forces it to be
    // positive.
    if (int64_t{h.num_mels} * h.lfr_m != h.d_input)
        return load_error("funasr_nano: encoder d_input (%d) must equal num_mels (%d) \xC3\x97 lfr_m (%d) = %lld",
                          h.d_input, h.num_mels, h.lfr_m, static_cast<long long>(int64_t{h.num_mels} * h.lfr_m));
    if (h.attention_type != "sanm")
        return load_error("funasr_nano: unsupported encoder attention type \"%s\"", h.attention_type.c_str());
    // The heads must fill the width exactly, for instance 8 heads of 128 for an llm_dim of 1024.
    if (h.adaptor_n_heads < 1 || h.d_head < 1 || int64_t{h.llm_dim} != int64_t{h.adaptor_n_heads} * h.d_head)
        return load_error("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", h.llm_dim,
                          h.adaptor_n_heads, h.d_head);
    if (taleverk_status st = check_sizes(kLabel, {size_at_least("stt.funasr_nano.adaptor.pre_ffn_dim", h.pre_ffn_dim),
                                                  size_at_least("stt.funasr_nano.adaptor.block_ffn_dim", h.block_ffn_dim)}))
        return st;
    // The adaptor's input is filled with the encoder's rows.
    if (h.encoder_dim != h.d_model)
        return load_error("funasr_nano: adaptor.encoder_dim (%d) != encoder d_model (%d)", h.encoder_dim, h.d_model);
    if (h.adaptor_activation != "relu")
        return load_error("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                          h.adaptor_activation.c_str());
    // derive_limits() casts several of these to unsigned, where a negative value would turn into a
    // huge one, and the next test divides by n_kv_heads.
    if (!all_positive({h.n_layers, h.hidden_size, h.dec_n_heads, h.n_kv_heads, h.head_dim, h.intermediate_size}))
        return load_error("funasr_nano: decoder hparams must be positive");
    // Each key/value head is shared by a whole group of query heads: 16 heads over 8 key/value
    // heads make groups of 2.
    if (h.dec_n_heads % h.n_kv_heads != 0)
        return load_error("funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)", h.dec_n_heads,
                          h.n_kv_heads);
    // Two names for the same function, so both are accepted.
    if (h.dec_activation != "silu" && h.dec_activation != "swish")
        return load_error("funasr_nano: unsupported decoder activation \"%s\"", h.dec_activation.c_str());
    // The weights built below have no output matrix of their own, only the token embedding and the
    // output norm.
    if (!h.tie_word_embeddings)
        return load_error(
            "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as "
            "the lm_head)");
    // The adaptor's rows take the place of token embeddings in the prompt, so both must have the
    // same width.
    if (h.llm_dim != h.hidden_size)
        return load_error("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", h.llm_dim, h.hidden_size);
    if (h.frontend_type != "kaldi_fbank_lfr")
        return load_error("funasr_nano: unsupported frontend type \"%s\"", h.frontend_type.c_str());
    // load() passes no window, normalize or fbank_style to the front end. A file that asks for
    // something else has to be refused here, or its setting would be ignored without a word.
    if (h.window != "hamming") return load_error("funasr_nano: unsupported frontend window \"%s\"", h.window.c_str());
    if (h.normalize != "none")
        return load_error(
            "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was dropped at "
            "convert)",
            h.normalize.c_str());
    if (h.fbank_style != "kaldi_htk")
        return load_error("funasr_nano: unsupported fbank_style \"%s\"", h.fbank_style.c_str());
    // The filterbank divides by these and frames by them.
    if (!all_positive({h.sample_rate, h.win_length, h.hop_length, h.lfr_m, h.lfr_n}))
        return load_error("funasr_nano: frontend dimensions must be positive");
    // The file carries no normalisation vectors to apply.
    if (h.apply_cmvn) return load_error("funasr_nano: stt.frontend.apply_cmvn is set but the file has no CMVN vectors");
    return check_decoder_sizes(kLabel, "stt.funasr_nano.decoder.", {h.n_layers, h.hidden_size, h.dec_n_heads,
                                                                    h.n_kv_heads, h.head_dim, h.intermediate_size});
}

// Expects hyperparameters that have passed check(), and must run after they are read, since both
// the audio limit and the budget are computed from them.
void derive_limits(FunAsrNanoModel& m) {
    const H& h = m.hparams;
    m.capabilities.max_audio_ms = funasr_nano_max_audio_ms(h);
    // The context length is not covered by check(), so it is tested here. Without a positive one
    // the budget is not marked valid.
    if (h.max_position_embeddings > 0 && h.hop_length > 0 && h.sample_rate > 0 && h.lfr_n > 0) {
        m.budget.valid = true;
        m.budget.n_ctx_max = h.max_position_embeddings;
        // These two add up to 304, the number that funasr_nano_max_audio_ms() and the hotword
        // budget in run() subtract from the context. A change here must be made in those places
        // too.
        m.budget.prompt_overhead = 48;
        m.budget.reserved_output = 256;
        // One audio position covers lfr_n hops, and eight times that at the low frame rate. With
        // lfr_n 6, a hop of 160 and 16000 Hz, that is 8 * 6 * 160 * 1000 / 16000 = 480 ms, or 60
        // ms without the low rate. The leading double keeps the whole product out of integer
        // arithmetic.
        m.budget.ms_per_audio_position =
            double(h.use_low_frame_rate ? 8 : 1) * h.lfr_n * h.hop_length * 1000.0 / double(h.sample_rate);
        // The factor 2 counts a key and a value for each element. 8 heads of 128 over 28 layers
        // give 57344 values per position.
        m.budget.kv_values_per_position = uint64_t(h.n_kv_heads) * uint64_t(h.head_dim) * uint64_t(h.n_layers) * 2u;
    }
}

}  // namespace

// The model owns the packed projections that load() stores in it, so they last as long as the
// model does.
FunAsrNanoModel::~FunAsrNanoModel() { causal_lm::free_packed_weights(packed_gate_up); }

// Turns the positions left after prompt and output into milliseconds. With 2304 positions, 2000
// are left for audio; at the low frame rate with a hop of 160, lfr_n 6 and 16000 Hz they hold 2000
// * 8 * 160 * 6 * 1000 / 16000 = 960000 ms, which is 16 minutes.
int64_t funasr_nano_max_audio_ms(const H& h) {
    // 305 is the smallest context that leaves one position for audio. Below it, or with a divisor
    // or factor that is not positive, the answer is 0.
    if (h.max_position_embeddings < 305 || h.lfr_n < 1 || h.hop_length < 1 || h.sample_rate < 1) return 0;
    uint64_t v = uint64_t(h.max_position_embeddings - 304);
    if (h.use_low_frame_rate) v *= 8;
    // The division comes last so that no fraction is lost on the way.
    return int64_t(v * uint64_t(h.hop_length) * uint64_t(h.lfr_n) * 1000u / uint64_t(h.sample_rate));
}

// Fills h in place, so after a failure it may hold values that were read but not accepted.
// tokenizer_size and eos_id do not come from these keys; load() sets them from the vocabulary.
taleverk_status load_funasr_nano_hparams(const gguf_context* g, H& h) {
    if (g == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (taleverk_status st = read_all_keys(g, h)) return st;
    return check(h);
}

// Binds each tensor by name and expected shape. A failure stops the work and leaves w partly
// filled, so w is usable only after an OK status. Shapes are in ggml order with the row length
// first: {E, P} takes E values in and gives P out.
taleverk_status build_funasr_nano_weights(ggml_context* ctx, const H& h, FunAsrNanoWeights& w) {
    if (ctx == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    const int64_t Di = h.d_input, D = h.d_model, F = h.d_ff, K = h.kernel_size;
    // The first block stands apart because it is the one that takes d_input values; the blocks in
    // the lists below map d_model to d_model.
    bool ok = sensevoice::load_sanm_block_weights(ctx, "enc.encoders0.0", Di, D, F, K, w.enc.first, kLabel);
    // The list gets its full length before anything is bound, and `ok` is shared with the
    // enclosing function, so one failed block stops this list and also the next call.
    auto blocks = [&](std::vector<sanm::LayerWeights>& list, const char* fmt, int n) {
        list.assign(size_t(std::max(n, 0)), {});
        for (int i = 0; i < n && ok; ++i)
            ok = sensevoice::load_sanm_block_weights(ctx, indexed(fmt, i), D, D, F, K, list[size_t(i)], kLabel);
    };
    TensorBinder b{ctx, "", kLabel};
    blocks(w.enc.blocks, "enc.encoders.%d", h.n_blocks - 1);
    // The result is passed back and forth between `ok`, which the lambda uses, and the binder's
    // own flag. If this copy were left out, the assignment after the norms would overwrite a
    // failure in the blocks.
    b.ok = ok;
    b(w.enc.after_norm_w, "enc.after_norm.weight", kF32, {D});
    b(w.enc.after_norm_b, "enc.after_norm.bias", kF32, {D});
    ok = b.ok;
    blocks(w.enc.tp_blocks, "enc.tp_encoders.%d", h.tp_blocks);
    b.ok = ok;
    b(w.enc.tp_norm_w, "enc.tp_norm.weight", kF32, {D});
    b(w.enc.tp_norm_b, "enc.tp_norm.bias", kF32, {D});

    const int64_t E = h.encoder_dim, P = h.pre_ffn_dim, L = h.llm_dim, BF = h.block_ffn_dim;
    b(w.linear1_w, "adaptor.linear1.weight", kMatrix, {E, P});
    b(w.linear1_b, "adaptor.linear1.bias", kF32, {P});
    b(w.linear2_w, "adaptor.linear2.weight", kMatrix, {P, L});
    b(w.linear2_b, "adaptor.linear2.bias", kF32, {L});
    // The block count is not covered by check(). A negative one gives an empty list here, where a
    // plain cast to size_t would ask for an enormous one.
    w.adaptor.assign(size_t(std::max(h.adaptor_n_blocks, 0)), AdaptorBlock{});
    for (int i = 0; i < h.adaptor_n_blocks && b.ok; ++i) {
        AdaptorBlock& a = w.adaptor[size_t(i)];
        // The binder puts this prefix before each name, so block 0 reads
        // "adaptor.blocks.0.norm_attn.weight".
        b.prefix = indexed("adaptor.blocks.%d", i);
        b(a.norm_attn_w, ".norm_attn.weight", kF32, {L});
        b(a.norm_attn_b, ".norm_attn.bias", kF32, {L});
        b(a.q_w, ".attn.q.weight", kMatrix, {L, L});
        b(a.k_w, ".attn.k.weight", kMatrix, {L, L});
        b(a.v_w, ".attn.v.weight", kMatrix, {L, L});
        b(a.out_w, ".attn.out.weight", kMatrix, {L, L});
        b(a.q_b, ".attn.q.bias", kF32, {L});
        b(a.k_b, ".attn.k.bias", kF32, {L});
        b(a.v_b, ".attn.v.bias", kF32, {L});
        b(a.out_b, ".attn.out.bias", kF32, {L});
        b(a.norm_ffn_w, ".norm_ffn.weight", kF32, {L});
        b(a.norm_ffn_b, ".norm_ffn.bias", kF32, {L});
        b(a.fc1_w, ".ffn.fc1.weight", kMatrix, {L, BF});
        b(a.fc1_b, ".ffn.fc1.bias", kF32, {BF});
        b(a.fc2_w, ".ffn.fc2.weight", kMatrix, {BF, L});
        b(a.fc2_b, ".ffn.fc2.bias", kF32, {L});
    }
    // The decoder names that follow are complete, so the last adaptor block's prefix must not stay
    // in front of them.
    b.prefix.clear();
    if (!b.ok) return TALEVERK_STATUS_GGUF_LOAD_ERROR;

    const int64_t hs = h.hidden_size, nh = h.dec_n_heads, nkv = h.n_kv_heads, hd = h.head_dim, I = h.intermediate_size;
    // The embedding also serves as the output matrix. load() compares vocab_size with the
    // tokenizer before it builds the weights, so the two agree here.
    if (taleverk_status st = causal_lm::bind_tied_embedding(ctx, hs, h.vocab_size, kLabel, w.token_embd)) return st;
    if (taleverk_status st =
            causal_lm::bind_gated_layers(b, "dec.layers.%d.", h.n_layers, {hs, nh, nkv, hd, I}, w.dec, false))
        return st;
    b(w.output_norm, "dec.output_norm.weight", kF32, {hs});
    return b.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

// The steps build on each other: the vocabulary must be there before the chat pieces and the size
// check, the hyperparameters before the weights, the weights before packing, and all of them
// before the decoder view is filled in.
taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    const SteadyTime start = steady_now();
    auto* m = new_model<FunAsrNanoModel>(out, funasr_nano_ops(), ctx, "fun-asr-nano-2512");
    m->backend_name.clear();
    m->capabilities.native_sample_rate = 16000;
    m->capabilities.max_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
    m->capabilities.supports_translate = 0;
    m->features |= 0xa8;
    const gguf_context* g = ctx.gguf.get();
    if (taleverk_status st = read_encoder_model_kvs(*m, g)) return st;
    if (taleverk_status st = gguf_get_optional_str(g, "tokenizer.chat_template", kLabel, "", m->chat_template))
        return st;
    if (taleverk_status st = find_chat_pieces(m->vocab, kLabel, m->chat_ids)) return st;
    // A reference into the model, so reading the keys fills the model itself and derive_limits()
    // sees the values at once.
    H& h = m->hparams;
    if (taleverk_status st = load_funasr_nano_hparams(g, h)) return st;
    derive_limits(*m);
    h.tokenizer_size = m->vocab.n_pieces();
    h.eos_id = m->vocab.eos_id;
    // run() picks token ids from vocab_size logits and decodes them with this vocabulary, so the
    // two sizes have to match.
    if (h.vocab_size != h.tokenizer_size)
        return load_error("funasr_nano: tokenizer vocab (%d) != decoder vocab_size (%d)", h.tokenizer_size,
                          h.vocab_size);
    // Greedy decoding takes this id as its end mark, and a negative value matches no token.
    if (h.eos_id < 0) return load_error("funasr_nano: GGUF tokenizer has no eos_token_id");
    if (taleverk_status st = load_encoder_weights(
            *m, ctx, params, kLabel, [&](ggml_context* c) { return build_funasr_nano_weights(c, h, m->weights); }))
        return st;
    // `g` points into this object and is dangling from here on, so any further key must be read
    // above this line.
    ctx.gguf.reset();
    if (taleverk_status st = causal_lm::pack_gated_layers(m->backend, h.hidden_size, h.intermediate_size,
                                                          m->weights.dec, m->packed_gate_up, kLabel))
        return st;
    // The view holds the address of weights.dec inside the model, so the model must not be copied
    // or moved once this is set.
    m->decoder = {m->weights.token_embd,    m->weights.output_norm, &m->weights.dec,
                  decoder_block_hparams(h), h.hidden_size,          kLabel};
    KaldiFbankConfig cfg;
    cfg.num_mels = h.num_mels;
    cfg.sample_rate = h.sample_rate;
    cfg.frame_length = h.win_length;
    cfg.frame_shift = h.hop_length;
    cfg.lfr_m = h.lfr_m;
    cfg.lfr_n = h.lfr_n;
    // check() has already made sure that this equals num_mels * lfr_m, the width of a stacked
    // frame.
    cfg.feature_dim = h.d_input;
    cfg.upscale_samples = h.upscale_samples;
    cfg.apply_cmvn = h.apply_cmvn;
    // The settings are checked before the front end is built from them. cfg is moved away on the
    // next line and must not be read after that. run() rejects a model that has no front end.
    if (taleverk_status st = kaldi_fbank_load_status(cfg, kLabel)) return st;
    m->fbank.emplace(std::move(cfg));
    m->load_time_us = load_duration_us(start);
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::funasr_nano
