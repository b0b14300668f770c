// SenseVoice models from GGUF files: the keys and their checks, the weight
// binding, the device placement and the front end.
#include <initializer_list>

#include "log.h"
#include "sensevoice.h"
#include "weights.h"

namespace tvk::sensevoice {
namespace {

constexpr const char* kLabel = "sensevoice";

const std::vector<ggml_type>& kF32 = kWeightF32;
const std::vector<ggml_type>& kConv = kWeightConv;
const std::vector<ggml_type>& kMatrix = kWeightMatrix;

using H = SenseVoiceHParams;

// Stops at the first key that fails, leaving h partly filled. It stores values as they are found;
// ranges and combinations are left to check, which has to run before any of them is used.
taleverk_status read_keys(const gguf_context* g, H& h) {
    // Ties a key to the member it fills, so one loop can read a whole list and a new integer key
    // needs just one more entry.
    struct U32 {
        const char* key;
        int32_t H::*member;
    };
    const auto u32s = [&](std::initializer_list<U32> keys) -> taleverk_status {
        for (const U32& k : keys)
            if (taleverk_status st = gguf_get_required_u32(g, k.key, kLabel, h.*k.member)) return st;
        return TALEVERK_STATUS_OK;
    };
    if (taleverk_status st = u32s({{"stt.sensevoice.encoder.n_blocks", &H::n_blocks},
                                   {"stt.sensevoice.encoder.tp_blocks", &H::tp_blocks},
                                   {"stt.sensevoice.encoder.d_model", &H::d_model},
                                   {"stt.sensevoice.encoder.d_input", &H::d_input},
                                   {"stt.sensevoice.encoder.n_heads", &H::n_heads},
                                   {"stt.sensevoice.encoder.d_ff", &H::d_ff},
                                   {"stt.sensevoice.encoder.kernel_size", &H::kernel_size},
                                   {"stt.sensevoice.encoder.sanm_shift", &H::sanm_shift}}))
        return st;
    if (taleverk_status st = gguf_get_required_str(g, "stt.sensevoice.encoder.attention_type", kLabel, h.attention_type))
        return st;
    // Unlike the keys above, this one may be absent from the file and then counts as true.
    if (taleverk_status st =
            gguf_get_optional_bool(g, "stt.sensevoice.encoder.normalize_before", kLabel, true, h.normalize_before))
        return st;
    // These are row numbers in the prefix embedding table, not vocabulary ids, and check holds
    // them to that table's size.
    if (taleverk_status st = u32s({{"stt.sensevoice.special.lang_auto", &H::lang_auto},
                                   {"stt.sensevoice.special.lang_zh", &H::lang_zh},
                                   {"stt.sensevoice.special.lang_en", &H::lang_en},
                                   {"stt.sensevoice.special.lang_yue", &H::lang_yue},
                                   {"stt.sensevoice.special.lang_ja", &H::lang_ja},
                                   {"stt.sensevoice.special.lang_ko", &H::lang_ko},
                                   {"stt.sensevoice.special.lang_nospeech", &H::lang_nospeech},
                                   {"stt.sensevoice.special.withitn", &H::withitn},
                                   {"stt.sensevoice.special.woitn", &H::woitn}}))
        return st;
    if (taleverk_status st = gguf_get_required_str(g, "stt.frontend.type", kLabel, h.frontend_type)) return st;
    if (taleverk_status st = u32s({{"stt.frontend.num_mels", &H::num_mels},
                                   {"stt.frontend.sample_rate", &H::sample_rate},
                                   {"stt.frontend.n_fft", &H::n_fft},
                                   {"stt.frontend.win_length", &H::win_length},
                                   {"stt.frontend.hop_length", &H::hop_length}}))
        return st;
    // The same member-pointer pattern for strings, with each of the three keys required.
    for (auto [key, member] : {std::pair{"stt.frontend.window", &H::window},
                               std::pair{"stt.frontend.normalize", &H::normalize},
                               std::pair{"stt.frontend.fbank_style", &H::fbank_style}})
        if (taleverk_status st = gguf_get_required_str(g, key, kLabel, h.*member)) return st;
    if (taleverk_status st = gguf_get_required_f32(g, "stt.frontend.dither", kLabel, h.dither)) return st;
    if (taleverk_status st = gguf_get_optional_bool(g, "stt.frontend.upscale_samples", kLabel, true, h.upscale_samples))
        return st;
    if (taleverk_status st = gguf_get_optional_bool(g, "stt.frontend.snip_edges", kLabel, true, h.snip_edges))
        return st;
    return u32s({{"stt.frontend.lfr_m", &H::lfr_m}, {"stt.frontend.lfr_n", &H::lfr_n}});
}

// The tests build on each other: sizes are known to be positive before they are used as divisors
// or factors. Keep the first test in front of the others.
taleverk_status check(const H& h) {
    // n_blocks includes the separate first block, so the minimum of 2 leaves at least one for the
    // main list, while tp_blocks may be 0. An odd kernel has a middle tap: 11 has five on each
    // side.
    if (h.n_blocks < 2 || h.tp_blocks < 0 || h.d_model < 1 || h.d_input < 1 || h.n_heads < 1 || h.d_ff < 1 ||
        h.kernel_size < 1 || h.kernel_size % 2 == 0)
        return load_error(
            "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d d_ff=%d "
            "kernel=%d \xE2\x80\x94 kernel must be positive and odd)",
            h.n_blocks, h.tp_blocks, h.d_model, h.d_input, h.n_heads, h.d_ff, h.kernel_size);
    // A zero n_heads was refused above; otherwise this remainder would divide by zero. For 512 and
    // 4 heads, each head gets 128 values.
    if (h.d_model % h.n_heads != 0)
        return load_error("sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", h.d_model, h.n_heads);
    if (taleverk_status st = check_frontend_sizes(
            kLabel, {h.num_mels, h.sample_rate, h.n_fft, h.win_length, h.hop_length, h.lfr_m, h.lfr_n}))
        return st;
    // The front end stacks lfr_m mel frames into one input row, so 80 mels and 7 frames need
    // d_input = 560. The product is taken in 64 bits because two large values from the file could
    // overflow 32.
    if (int64_t{h.num_mels} * h.lfr_m != h.d_input)
        return load_error("sensevoice: encoder d_input (%d) must equal num_mels (%d) \xC3\x97 lfr_m (%d) = %lld", h.d_input,
                       h.num_mels, h.lfr_m, static_cast<long long>(int64_t{h.num_mels} * h.lfr_m));
    // From here on, each string has one accepted value. Refusing others at load keeps a model made
    // for a different front end or attention from running and giving wrong text.
    if (h.attention_type != "sanm")
        return load_error("sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)",
                       h.attention_type.c_str());
    if (h.frontend_type != "kaldi_fbank_lfr")
        return load_error("sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)",
                       h.frontend_type.c_str());
    if (h.window != "hamming")
        return load_error("sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)",
                       h.window.c_str());
    if (h.normalize != "per_feature")
        return load_error("sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                       h.normalize.c_str());
    if (h.fbank_style != "kaldi_htk")
        return load_error("sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)",
                       h.fbank_style.c_str());
    // The rows are gathered from the 16-row prefix table without a check in
    // the graph: a row outside it must not reach a run.
    for (auto [name, row] : {std::pair{"lang_auto", h.lang_auto}, std::pair{"lang_zh", h.lang_zh},
                             std::pair{"lang_en", h.lang_en}, std::pair{"lang_yue", h.lang_yue},
                             std::pair{"lang_ja", h.lang_ja}, std::pair{"lang_ko", h.lang_ko},
                             std::pair{"lang_nospeech", h.lang_nospeech}, std::pair{"withitn", h.withitn},
                             std::pair{"woitn", h.woitn}})
        if (row < 0 || row >= kPrefixRows)
            return load_error("sensevoice: special row %s (%d) is outside the %d-row prefix table", name, row,
                           kPrefixRows);
    return TALEVERK_STATUS_OK;
}

// Fills the block number into a name pattern: "enc.encoders.%d" with 3 gives "enc.encoders.3". A
// result longer than 95 characters would be cut, and the tensor lookup would then miss.
std::string indexed(const char* fmt, int i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, fmt, i);
    return buf;
}

}  // namespace

// On failure hp may hold some of the file's values and must not be used. The vocabulary size is
// not read here; load sets it afterwards from the tokenizer.
taleverk_status load_sensevoice_hparams(const gguf_context* gguf, SenseVoiceHParams& hp) {
    if (gguf == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (taleverk_status st = read_keys(gguf, hp)) return st;
    return check(hp);
}

// Binds one block by joining the prefix to fixed suffixes. The input width is a separate argument
// because the first block reads d_in values and returns d_model; other callers pass the same
// number twice. It returns false at the first tensor that is missing or has the wrong type or
// shape. The slots hold pointers to tensors that belong to ctx.
bool load_sanm_block_weights(ggml_context* ctx, const std::string& prefix, int64_t d_in, int64_t d_model,
                             int64_t d_ff, int64_t kernel_size, sanm::LayerWeights& out, const char* label) {
    bool ok = true;
    auto bind = [&](ggml_tensor*& slot, const char* suffix, const std::vector<ggml_type>& types,
                    std::vector<int64_t> ne) {
        // After one failure the remaining calls do nothing, so the later slots are left as they
        // were and the error concerns the first bad tensor.
        if (!ok) return;
        slot = get_tensor_checked(ctx, (prefix + suffix).c_str(), types, ne, label);
        ok = slot != nullptr;
    };
    bind(out.norm1_w, ".norm_attn.weight", kF32, {d_in});
    bind(out.norm1_b, ".norm_attn.bias", kF32, {d_in});
    // Query, key and value share one matrix. ggml lists the input width first, so 560 inputs and a
    // d_model of 512 give the shape {560, 1536}.
    bind(out.qkv_w, ".attn.qkv.weight", kMatrix, {d_in, 3 * d_model});
    bind(out.qkv_b, ".attn.qkv.bias", kF32, {3 * d_model});
    bind(out.out_w, ".attn.out.weight", kMatrix, {d_model, d_model});
    bind(out.out_b, ".attn.out.bias", kF32, {d_model});
    // One filter of kernel_size taps for each of the d_model channels; the 1 in the middle means
    // that channels are not mixed.
    bind(out.fsmn_w, ".attn.fsmn.weight", kConv, {kernel_size, 1, d_model});
    bind(out.norm2_w, ".norm_ffn.weight", kF32, {d_model});
    bind(out.norm2_b, ".norm_ffn.bias", kF32, {d_model});
    bind(out.ff1_w, ".ffn.fc1.weight", kMatrix, {d_model, d_ff});
    bind(out.ff1_b, ".ffn.fc1.bias", kF32, {d_ff});
    bind(out.ff2_w, ".ffn.fc2.weight", kMatrix, {d_ff, d_model});
    bind(out.ff2_b, ".ffn.fc2.bias", kF32, {d_model});
    return ok;
}

// Needs hp.vocab_size, which gives the CTC head its shape, so the tokenizer has to be loaded
// first. If it fails midway, w is partly bound and must not be used.
taleverk_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHParams& hp, SenseVoiceWeights& w) {
    if (hp.vocab_size <= 0)
        return load_error("sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                       hp.vocab_size);
    if (ctx == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    const int64_t Di = hp.d_input, D = hp.d_model, F = hp.d_ff, K = hp.kernel_size;
    bool ok = true;
    auto bind = [&](ggml_tensor*& slot, const char* name, std::vector<int64_t> ne, const std::vector<ggml_type>& t) {
        if (!ok) return;
        slot = get_tensor_checked(ctx, name, t, ne, kLabel);
        ok = slot != nullptr;
    };
    // The 13 is the number of bind calls in load_sanm_block_weights and has to change with it. One
    // block is subtracted because the first is stored under its own name. This runs before the
    // lists are sized from the same counts.
    if (taleverk_status st = check_layer_counts(
            ctx, kLabel, {{"encoder", int64_t{hp.n_blocks} - 1, 13}, {"time-pooling", hp.tp_blocks, 13}}))
        return st;
    auto blocks = [&](std::vector<sanm::LayerWeights>& list, const char* fmt, int n) {
        // The list gets its full size before binding starts, so the references handed out in the
        // loop are not moved by growth. A count of 0 leaves it empty.
        list.assign(static_cast<size_t>(n), {});
        for (int i = 0; i < n && ok; ++i)
            ok = load_sanm_block_weights(ctx, indexed(fmt, i), D, D, F, K, list[static_cast<size_t>(i)], kLabel);
    };
    bind(w.cmvn_shift, "frontend.cmvn.shift", {Di}, kF32);
    bind(w.cmvn_scale, "frontend.cmvn.scale", {Di}, kF32);
    // The rows are d_input wide, not d_model, because the encoder puts them in front of the
    // feature rows before the first block.
    bind(w.embed, "enc.embed.weight", {Di, kPrefixRows}, kF32);
    // The one block whose input width differs from d_model.
    if (ok) ok = load_sanm_block_weights(ctx, "enc.encoders0.0", Di, D, F, K, w.first, kLabel);
    // With n_blocks = 50 this binds 49 blocks, named 0 to 48.
    blocks(w.blocks, "enc.encoders.%d", hp.n_blocks - 1);
    bind(w.after_norm_w, "enc.after_norm.weight", {D}, kF32);
    bind(w.after_norm_b, "enc.after_norm.bias", {D}, kF32);
    blocks(w.tp_blocks, "enc.tp_encoders.%d", hp.tp_blocks);
    bind(w.tp_norm_w, "enc.tp_norm.weight", {D}, kF32);
    bind(w.tp_norm_b, "enc.tp_norm.bias", {D}, kF32);
    // Maps d_model values to one score per vocabulary piece. A tokenizer whose size differs from
    // the head's is refused here.
    bind(w.ctc_w, "ctc.head.weight", {D, hp.vocab_size}, kMatrix);
    bind(w.ctc_b, "ctc.head.bias", {hp.vocab_size}, kF32);
    return ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

// The order matters: metadata and hyperparameters first, then the vocabulary size, then the
// weights that are checked against both, and last the front end, which reads two of those weights.
taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    const SteadyTime start = steady_now();
    auto* m = new_model<SenseVoiceModel>(out, sensevoice_ops(), ctx, "sensevoice-small");
    m->backend_name.clear();
    m->capabilities.native_sample_rate = 16000;
    m->capabilities.supports_translate = 0;
    m->capabilities.max_timestamp_kind = TALEVERK_TIMESTAMPS_NONE;
    m->features |= 0x28;
    const gguf_context* g = ctx.gguf.get();
    if (taleverk_status st = read_encoder_model_kvs(*m, g)) return st;
    SenseVoiceHParams& hp = m->hparams;
    if (taleverk_status st = load_sensevoice_hparams(g, hp)) return st;
    // Has to be set before load_encoder_weights, because the callback below refuses a vocabulary
    // size of zero.
    hp.vocab_size = m->vocab.n_pieces();
    m->capabilities.max_audio_ms = kMaxAudioMs;

    // The callback binds names to tensors in the context it is given. It captures hp and m by
    // reference, so it must not be kept beyond this function.
    if (taleverk_status st = load_encoder_weights(*m, ctx, params, kLabel, [&](ggml_context* w) {
            return build_sensevoice_weights(w, hp, m->weights);
        }))
        return st;
    // The metadata is released once the weights are loaded. The pointer g refers to it and must
    // not be used below this line.
    ctx.gguf.reset();

    KaldiFbankConfig cfg;
    cfg.num_mels = hp.num_mels;
    cfg.sample_rate = hp.sample_rate;
    cfg.frame_length = hp.win_length;
    cfg.frame_shift = hp.hop_length;
    cfg.lfr_m = hp.lfr_m;
    cfg.lfr_n = hp.lfr_n;
    // Matches num_mels times lfr_m, as check has made sure.
    cfg.feature_dim = hp.d_input;
    cfg.upscale_samples = hp.upscale_samples;
    cfg.apply_cmvn = true;
    // The front end keeps its normalisation values in host vectors, so they are read back from the
    // backend, which works just after the weights have been loaded. Both tensors were bound as F32
    // with d_input elements, so the byte count fits.
    for (auto [t, v] : {std::pair{m->weights.cmvn_shift, &cfg.cmvn_shift}, std::pair{m->weights.cmvn_scale, &cfg.cmvn_scale}}) {
        v->resize(static_cast<size_t>(hp.d_input));
        ggml_backend_tensor_get(t, v->data(), 0, v->size() * sizeof(float));
    }
    // The configuration is checked while cfg is still whole. The next line moves from it, and its
    // vectors must not be read afterwards.
    if (taleverk_status st = kaldi_fbank_load_status(cfg, kLabel)) return st;
    m->fbank.emplace(std::move(cfg));

    // Taken last, so the time includes building the front end as well as reading the weights.
    m->load_time_us = load_duration_us(start);
    return TALEVERK_STATUS_OK;
}

taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out) {
    // No key-value cache is set up here: the encoder scores all frames in one pass, and there is
    // no token-by-token decoder.
    return init_encoder_session<SenseVoiceSession>(model, sensevoice_ops(), params, out);
}

const taleverk_arch_ops& sensevoice_ops() {
    // Built on first use and kept until the program ends. Both load and init_context pass this
    // table on, so it must outlive the models and sessions made from it.
    static const taleverk_arch_ops ops{
        .name = "sensevoice",
        .load = &load,
        .init_context = &init_context,
        .run = &run,
        .run_batch = &run_batch,
    };
    return ops;
}

}  // namespace tvk::sensevoice
