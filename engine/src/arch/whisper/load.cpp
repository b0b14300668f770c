// Whisper models from GGUF files: parameter keys and their checks, the
// front end, the vocabulary, the weight binding and the device placement.
#include <chrono>
#include <cmath>
#include <numbers>
#include <tuple>
#include <variant>

#include "log.h"
#include "weights.h"
#include "whisper.h"

namespace tvk::whisper {
namespace {

// Names the model family in the error messages of this loader and its helpers.
constexpr const char* kLabel = "whisper";

// How read_key() fetches a value: Req kinds fail when the key is absent, Opt kinds accept that.
// The suffix gives the stored type and so fixes which alternative of Member the row must hold.
enum class Kind { ReqU32, ReqStr, OptBool, OptStr, OptU32, OptI32s, OptF32 };

using Member = std::variant<int32_t WhisperHParams::*, std::string WhisperHParams::*, bool WhisperHParams::*,
                            float WhisperHParams::*, std::vector<int32_t> WhisperHParams::*>;

// One row of the key table. kind and member have to match, for example OptF32 with a float field;
// a wrong pairing compiles and then throws std::bad_variant_access when the row is read.
struct Key {
    const char* key;
    Kind kind;
    Member member;
};

using H = WhisperHParams;
// Read from top to bottom by read_hparams(). The order matters for the start tokens: the
// prev_sot_token_id row triggers the fallback for sot_token_id, so it must stay below the rows of
// sot_token_id and decoder_start_token_id.
const Key kKeys[] = {
    {"stt.whisper.encoder.n_layers", Kind::ReqU32, &H::enc_n_layers},
    {"stt.whisper.encoder.d_model", Kind::ReqU32, &H::enc_d_model},
    {"stt.whisper.encoder.n_heads", Kind::ReqU32, &H::enc_n_heads},
    {"stt.whisper.encoder.ffn_dim", Kind::ReqU32, &H::enc_ffn_dim},
    {"stt.whisper.encoder.num_mel_bins", Kind::ReqU32, &H::num_mel_bins},
    {"stt.whisper.encoder.max_source_positions", Kind::ReqU32, &H::max_source_positions},
    {"stt.whisper.encoder.activation", Kind::ReqStr, &H::enc_activation},
    {"stt.whisper.decoder.n_layers", Kind::ReqU32, &H::dec_n_layers},
    {"stt.whisper.decoder.d_model", Kind::ReqU32, &H::dec_d_model},
    {"stt.whisper.decoder.n_heads", Kind::ReqU32, &H::dec_n_heads},
    {"stt.whisper.decoder.ffn_dim", Kind::ReqU32, &H::dec_ffn_dim},
    {"stt.whisper.decoder.max_target_positions", Kind::ReqU32, &H::max_target_positions},
    {"stt.whisper.decoder.vocab_size", Kind::ReqU32, &H::vocab_size},
    {"stt.whisper.decoder.activation", Kind::ReqStr, &H::dec_activation},
    {"stt.whisper.decoder.tie_word_embeddings", Kind::OptBool, &H::tie_word_embeddings},
    {"stt.whisper.decoder.scale_embedding", Kind::OptBool, &H::scale_embedding},
    {"stt.whisper.decoder_start_token_id", Kind::ReqU32, &H::decoder_start_token_id},
    {"stt.whisper.no_timestamps_token_id", Kind::ReqU32, &H::no_timestamps_token_id},
    {"stt.whisper.sot_token_id", Kind::OptU32, &H::sot_token_id},
    {"stt.whisper.taleverk_token_id", Kind::OptU32, &H::taleverk_token_id},
    {"stt.whisper.translate_token_id", Kind::OptU32, &H::translate_token_id},
    {"stt.whisper.prev_sot_token_id", Kind::OptU32, &H::prev_sot_token_id},
    {"stt.whisper.suppress_tokens", Kind::OptI32s, &H::suppress_tokens},
    {"stt.whisper.begin_suppress_tokens", Kind::OptI32s, &H::begin_suppress_tokens},
    {"stt.frontend.type", Kind::ReqStr, &H::fe_type},
    {"stt.frontend.num_mels", Kind::ReqU32, &H::fe_num_mels},
    {"stt.frontend.sample_rate", Kind::ReqU32, &H::fe_sample_rate},
    {"stt.frontend.n_fft", Kind::ReqU32, &H::fe_n_fft},
    {"stt.frontend.win_length", Kind::ReqU32, &H::fe_win_length},
    {"stt.frontend.hop_length", Kind::ReqU32, &H::fe_hop_length},
    {"stt.frontend.window", Kind::ReqStr, &H::fe_window},
    {"stt.frontend.normalize", Kind::ReqStr, &H::fe_normalize},
    {"stt.frontend.dither", Kind::OptF32, &H::fe_dither},
    {"stt.frontend.pre_emphasis", Kind::OptF32, &H::fe_pre_emphasis},
    {"stt.frontend.f_min", Kind::OptF32, &H::fe_f_min},
    {"stt.frontend.f_max", Kind::OptF32, &H::fe_f_max},
    {"stt.frontend.pad_mode", Kind::OptStr, &H::fe_pad_mode},
    {"stt.frontend.center", Kind::OptBool, &H::fe_center},
    {"stt.frontend.mel_norm", Kind::OptStr, &H::fe_mel_norm},
    {"stt.frontend.chunk_length", Kind::OptU32, &H::chunk_length},
    {"stt.frontend.n_samples", Kind::OptU32, &H::n_samples},
    {"stt.frontend.nb_max_frames", Kind::OptU32, &H::nb_max_frames},
    {"stt.capability.lang_detect", Kind::OptBool, &H::cap_lang_detect},
    {"stt.capability.translate", Kind::OptBool, &H::cap_translate},
    {"stt.capability.timestamps", Kind::OptBool, &H::cap_timestamps},
};

// Reads one key into the field its row points to. std::get goes by position in Member (0 int32, 1
// string, 2 bool, 3 float, 4 int32 list), so reordering that variant breaks each case here.
taleverk_status read_key(const gguf_context* g, const Key& k, WhisperHParams& hp) {
    // The fallback for an absent optional bool, string or float is the struct's own initial value,
    // kept in one place instead of in the table. Optional integers and lists are read straight
    // into hp.
    const WhisperHParams defaults;
    switch (k.kind) {
        case Kind::ReqU32: return gguf_get_required_u32(g, k.key, kLabel, hp.*std::get<0>(k.member));
        case Kind::ReqStr: return gguf_get_required_str(g, k.key, kLabel, hp.*std::get<1>(k.member));
        case Kind::OptBool: {
            auto m = std::get<2>(k.member);
            return gguf_get_optional_bool(g, k.key, kLabel, defaults.*m, hp.*m);
        }
        case Kind::OptStr: {
            auto m = std::get<1>(k.member);
            return gguf_get_optional_str(g, k.key, kLabel, defaults.*m, hp.*m);
        }
        case Kind::OptU32: return read_optional_u32(g, k.key, hp.*std::get<0>(k.member));
        case Kind::OptI32s: return read_optional_i32_array(g, k.key, hp.*std::get<4>(k.member));
        case Kind::OptF32: {
            auto m = std::get<3>(k.member);
            return read_optional_f32(g, k.key, defaults.*m, hp.*m);
        }
    }
    // Reached only for a kind outside the enum; a new Kind needs its own case above.
    return TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

// True for an empty list; zero counts as not positive.
bool all_positive(std::initializer_list<int32_t> v) {
    for (int32_t x : v)
        if (x <= 0) return false;
    return true;
}

// Refuses settings that the graphs or the front end cannot run, before any of them sizes a tensor.
// The order counts in places: the positive checks come before the divisions that use the same
// values. The first failure ends the checks and its message names the setting.
taleverk_status validate(const WhisperHParams& h) {
    if (!all_positive({h.enc_n_layers, h.enc_d_model, h.enc_n_heads, h.enc_ffn_dim, h.num_mel_bins,
                       h.max_source_positions}))
        return load_error("whisper: encoder hparams must be positive");
    // Attention splits the width evenly among the heads: 384 with 6 heads gives 64 each, while 384
    // with 5 would leave a remainder. n_heads is known to be above 0 here.
    if (h.enc_d_model % h.enc_n_heads != 0)
        return load_error("whisper: encoder d_model (%d) not divisible by n_heads (%d)", h.enc_d_model, h.enc_n_heads);
    if (!all_positive({h.dec_n_layers, h.dec_d_model, h.dec_n_heads, h.dec_ffn_dim, h.max_target_positions,
                       h.vocab_size}))
        return load_error("whisper: decoder hparams must be positive");
    if (h.dec_d_model % h.dec_n_heads != 0)
        return load_error("whisper: decoder d_model (%d) not divisible by n_heads (%d)", h.dec_d_model, h.dec_n_heads);
    // bind_weights() also relies on this, as it uses the encoder's width for the decoder tensors.
    if (h.enc_d_model != h.dec_d_model)
        return load_error("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                       h.enc_d_model, h.dec_d_model);
    if (h.enc_activation != "gelu" || h.dec_activation != "gelu")
        return load_error("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
                       h.enc_activation.c_str(), h.dec_activation.c_str());
    if (!h.tie_word_embeddings)
        return load_error(
            "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in "
            "the catalog)");
    if (h.scale_embedding)
        return load_error(
            "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
            "sqrt(d_model) embed scale)");
    // Unlike the optional ids, these two may not be negative; the range check below lets a
    // negative id pass as unset.
    if (h.decoder_start_token_id < 0 || h.no_timestamps_token_id < 0)
        return load_error("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
    // The prompt's tokens are rows of the token embedding (an optional one unset is below 0).
    const char* const vocab = "stt.whisper.decoder.vocab_size";
    // Ids run from 0 to V - 1, so an id equal to the vocabulary size is already too large.
    const int64_t V = h.vocab_size;
    if (taleverk_status st = check_sizes(
            "whisper",
            {size_below("stt.whisper.decoder_start_token_id", h.decoder_start_token_id, vocab, V),
             size_below("stt.whisper.no_timestamps_token_id", h.no_timestamps_token_id, vocab, V),
             size_below("stt.whisper.sot_token_id", h.sot_token_id, vocab, V),
             size_below("stt.whisper.taleverk_token_id", h.taleverk_token_id, vocab, V),
             size_below("stt.whisper.translate_token_id", h.translate_token_id, vocab, V),
             size_below("stt.whisper.prev_sot_token_id", h.prev_sot_token_id, vocab, V)}))
        return st;
    if (taleverk_status st = check_frontend_sizes(
            "whisper", {h.fe_num_mels, h.fe_sample_rate, h.fe_n_fft, h.fe_win_length, h.fe_hop_length}))
        return st;
    // The window tensor is bound with n_fft values, which leaves no place for a shorter window.
    if (h.fe_win_length != h.fe_n_fft)
        return load_error("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                       h.fe_win_length, h.fe_n_fft);
    // The two keys describe one quantity: load() sizes the filterbank by the first, while binding
    // and the first convolution use the second.
    if (h.fe_num_mels != h.num_mel_bins)
        return load_error("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", h.fe_num_mels, h.num_mel_bins);
    if (h.fe_type != "mel") return load_error("whisper: unsupported frontend type \"%s\" (only \"mel\")", h.fe_type.c_str());
    if (h.fe_window != "hann" && h.fe_window != "hann_periodic")
        return load_error("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                       h.fe_window.c_str());
    // Stricter than configure_frontend(), which also accepts "per_utterance".
    if (h.fe_normalize != "whisper_logmel")
        return load_error("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                       h.fe_normalize.c_str());
    if (h.fe_mel_norm != "slaney")
        return load_error("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                       h.fe_mel_norm.c_str());
    if (h.fe_pad_mode != "reflect")
        return load_error("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                       h.fe_pad_mode.c_str());
    if (!h.fe_center) return load_error("whisper: non-centered STFT is not supported");
    if (h.fe_dither != 0.0f)
        return load_error("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                       static_cast<double>(h.fe_dither));
    return TALEVERK_STATUS_OK;
}

// Short names for the permitted tensor types, used in the binding table below. They are
// references, so they follow the shared lists.
const std::vector<ggml_type>& kF32 = kWeightF32;
const std::vector<ggml_type>& kConv = kWeightConv;
const std::vector<ggml_type>& kMatrix = kWeightMatrix;

// Makes the name prefix of one block, such as "enc.blocks.3." for i = 3. The trailing dot belongs
// to the format, since the binder's names start right after it.
std::string block_prefix(const char* fmt, int i) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, i);
    return buf;
}

}  // namespace

// Status 2 from the getter means a wrong type and is the sole failure here. An absent key is fine
// and leaves the decision about a fallback to the caller, as read_hparams() does for sot_token_id.
taleverk_status read_optional_u32(const gguf_context* gguf, const char* key, int32_t& out) {
    if (gguf_try_get_u32(gguf, key, out) != 2) return TALEVERK_STATUS_OK;
    return load_error("%s: KV %s has wrong type", kLabel, key);
}

// Works as read_optional_u32() does, for a list; a missing list is accepted.
taleverk_status read_optional_i32_array(const gguf_context* gguf, const char* key, std::vector<int32_t>& out) {
    if (gguf_get_i32_array(gguf, key, out) != 2) return TALEVERK_STATUS_OK;
    return load_error("%s: KV %s has wrong type (expected int32 array)", kLabel, key);
}

// The value goes through a local that starts as def, so an absent key yields the default and a
// wrong type leaves out untouched.
taleverk_status read_optional_f32(const gguf_context* gguf, const char* key, float def, float& out) {
    float v = def;
    if (gguf_try_get_f32(gguf, key, v) == 2) return load_error("%s: KV %s has wrong type", kLabel, key);
    out = v;
    return TALEVERK_STATUS_OK;
}

// Fills hp from the key table, then validates the whole. It stops at the first key that fails, so
// hp may be half filled on an error and must not be used then.
taleverk_status read_hparams(const gguf_context* gguf, WhisperHParams& hp) {
    if (gguf == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    for (const Key& k : kKeys) {
        if (taleverk_status st = read_key(gguf, k, hp)) return st;
        // Runs once, right after the prev_sot_token_id row, when both start tokens have been read.
        // A file without sot_token_id then uses its decoder start token, so the prompt still has a
        // valid first token.
        if (k.member == Member{&H::prev_sot_token_id} && hp.sot_token_id < 0)
            hp.sot_token_id = hp.decoder_start_token_id;
    }
    return validate(hp);
}

// Builds the mel front end from the settings and replaces the one in slot. Both loaders end up
// here: the GGUF one moves its vectors in, the legacy one passes copies. The vectors come by value
// so that they can be moved on into the config.
taleverk_status configure_frontend(const WhisperHParams& hp, std::vector<float> filterbank, std::vector<float> window,
                                   std::optional<MelFrontend>& slot) {
    MelFrontendConfig cfg;
    cfg.sample_rate = hp.fe_sample_rate;
    cfg.num_mels = hp.fe_num_mels;
    cfg.n_fft = hp.fe_n_fft;
    cfg.win_length = hp.fe_win_length;
    cfg.hop_length = hp.fe_hop_length;
    cfg.pre_emphasis = hp.fe_pre_emphasis;
    cfg.f_min = hp.fe_f_min;
    cfg.f_max = hp.fe_f_max;
    cfg.pad_mode = hp.fe_pad_mode;
    cfg.window = hp.fe_window;
    cfg.global_log_mel_max = 1.5f;
    // Checked before slot is touched, so a refused setting leaves an existing front end in place.
    if (hp.fe_normalize != "whisper_logmel" && hp.fe_normalize != "per_utterance")
        return load_error("whisper: unsupported fe_normalize='%s'", hp.fe_normalize.c_str());
    // Both accepted settings select the same mode of the shared front end, so its own name for the
    // mode is set here and not the file's.
    cfg.normalize = "per_utterance";
    cfg.mel_filterbank = std::move(filterbank);
    cfg.window_values = std::move(window);
    slot.reset();
    slot.emplace(std::move(cfg));
    return TALEVERK_STATUS_OK;
}

// Looks up each weight by name, checks its type and shape, and stores the pointer in w. The
// tensors stay owned by ctx, so w must not outlive it. No data is needed yet, which lets both
// loaders call this before the weights are placed.
taleverk_status bind_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w) {
    if (ctx == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // The layer counts are checked against the 15 and 24 tensors per block before they size the
    // block vectors below.
    if (taleverk_status st =
            check_layer_counts(ctx, "whisper", {{"encoder", hp.enc_n_layers, 15}, {"decoder", hp.dec_n_layers, 24}}))
        return st;
    // One width D serves encoder and decoder alike, but each has its own feed-forward width.
    const int64_t D = hp.enc_d_model, Fe = hp.enc_ffn_dim, Fd = hp.dec_ffn_dim;
    // The binder puts its prefix before each name and keeps the outcome in ok, so the calls need
    // no check of their own; the loops and the final return look at it.
    TensorBinder b{ctx, "", kLabel};
    // Shapes are in ggml order, with the fastest dimension first. A real transform of n_fft
    // samples has n_fft / 2 + 1 bins, so 400 gives [201, n_mels].
    b(w.mel_filterbank, "frontend.mel_filterbank", kF32, {hp.fe_n_fft / 2 + 1, hp.num_mel_bins});
    b(w.window, "frontend.window", kF32, {hp.fe_n_fft});
    // Kernel width 3, then input channels, then output channels: the first convolution takes the
    // mel bins to D, the second keeps D.
    b(w.conv0_w, "enc.conv.0.weight", kConv, {3, hp.num_mel_bins, D});
    b(w.conv0_b, "enc.conv.0.bias", kF32, {D});
    b(w.conv1_w, "enc.conv.1.weight", kConv, {3, D, D});
    b(w.conv1_b, "enc.conv.1.bias", kF32, {D});
    b(w.enc_pos_emb, "enc.pos_emb.weight", kF32, {D, hp.max_source_positions});
    b(w.enc_norm_w, "enc.final_norm.weight", kF32, {D});
    b(w.enc_norm_b, "enc.final_norm.bias", kF32, {D});
    // Norm, q (with bias), k, v (with bias) and out (with bias) of one attention.
    auto attention = [&](const char* norm, const char* attn, ggml_tensor*& nw, ggml_tensor*& nb, ggml_tensor*& qw,
                         ggml_tensor*& qb, ggml_tensor*& kw, ggml_tensor*& vw, ggml_tensor*& vb, ggml_tensor*& ow,
                         ggml_tensor*& ob) {
        const std::string n = norm, a = attn;
        // The names are relative to the block prefix, so the same lambda serves encoder
        // self-attention, decoder self-attention and cross-attention. The key projection has no
        // bias, hence the missing call.
        b(nw, (n + ".weight").c_str(), kF32, {D});
        b(nb, (n + ".bias").c_str(), kF32, {D});
        b(qw, (a + ".q.weight").c_str(), kMatrix, {D, D});
        b(qb, (a + ".q.bias").c_str(), kF32, {D});
        b(kw, (a + ".k.weight").c_str(), kMatrix, {D, D});
        b(vw, (a + ".v.weight").c_str(), kMatrix, {D, D});
        b(vb, (a + ".v.bias").c_str(), kF32, {D});
        b(ow, (a + ".out.weight").c_str(), kMatrix, {D, D});
        b(ob, (a + ".out.bias").c_str(), kF32, {D});
    };
    auto ffn = [&](int64_t F, ggml_tensor*& nw, ggml_tensor*& nb, ggml_tensor*& w1, ggml_tensor*& b1,
                   ggml_tensor*& w2, ggml_tensor*& b2) {
        b(nw, "norm_ffn.weight", kF32, {D});
        b(nb, "norm_ffn.bias", kF32, {D});
        // fc1 widens D to F and fc2 brings it back; with D = 384 and F = 1536 the shapes are [384,
        // 1536] and [1536, 384].
        b(w1, "ffn.fc1.weight", kMatrix, {D, F});
        b(b1, "ffn.fc1.bias", kF32, {F});
        b(w2, "ffn.fc2.weight", kMatrix, {F, D});
        b(b2, "ffn.fc2.bias", kF32, {D});
    };
    // Replaces the old blocks with empty ones, so a second binding keeps no stale pointers. The
    // size is set before the loop, which fills the elements in place.
    w.enc.assign(static_cast<size_t>(hp.enc_n_layers), EncoderBlock{});
    // A failed block ends the loop early; the blocks after it keep their initial state, which is
    // why w is usable only when the function returns OK.
    for (int i = 0; i < hp.enc_n_layers && b.ok; ++i) {
        EncoderBlock& e = w.enc[static_cast<size_t>(i)];
        b.prefix = block_prefix("enc.blocks.%d.", i);
        attention("norm_attn", "attn", e.norm_attn_w, e.norm_attn_b, e.q_w, e.q_b, e.k_w, e.v_w, e.v_b, e.out_w,
                  e.out_b);
        ffn(Fe, e.norm_ffn_w, e.norm_ffn_b, e.fc1_w, e.fc1_b, e.fc2_w, e.fc2_b);
    }
    // The next names are complete ones. With the prefix of the last encoder block still set, they
    // would be looked up below that block and not be found.
    b.prefix.clear();
    // Also the output matrix, as validate() insists on tied embeddings; its second extent is
    // therefore the number of logits.
    b(w.token_embd, "dec.token_embd.weight", kMatrix, {D, hp.vocab_size});
    b(w.dec_pos_emb, "dec.pos_emb.weight", kF32, {D, hp.max_target_positions});
    b(w.dec_norm_w, "dec.final_norm.weight", kF32, {D});
    b(w.dec_norm_b, "dec.final_norm.bias", kF32, {D});
    w.dec.assign(static_cast<size_t>(hp.dec_n_layers), DecoderBlock{});
    for (int i = 0; i < hp.dec_n_layers && b.ok; ++i) {
        DecoderBlock& d = w.dec[static_cast<size_t>(i)];
        b.prefix = block_prefix("dec.blocks.%d.", i);
        // Each decoder block has two attentions with the same set of tensors, told apart just by
        // their name parts and target fields.
        attention("norm_self", "self_attn", d.norm_self_w, d.norm_self_b, d.self_q_w, d.self_q_b, d.self_k_w,
                  d.self_v_w, d.self_v_b, d.self_out_w, d.self_out_b);
        attention("norm_cross", "cross_attn", d.norm_cross_w, d.norm_cross_b, d.cross_q_w, d.cross_q_b, d.cross_k_w,
                  d.cross_v_w, d.cross_v_b, d.cross_out_w, d.cross_out_b);
        ffn(Fd, d.norm_ffn_w, d.norm_ffn_b, d.fc1_w, d.fc1_b, d.fc2_w, d.fc2_b);
    }
    return b.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

// The periodic Hann window: it divides by n and not by n - 1, so the closing zero is left out. For
// n = 4 the values are 0, 0.5, 1, 0.5. A size of zero or less gives an empty window. The legacy
// loader needs it because its file format brings the filterbank but no window.
std::vector<float> make_hann_window(int32_t n) {
    std::vector<float> w(static_cast<size_t>(std::max(n, 0)));
    for (int32_t i = 0; i < n; ++i)
        w[static_cast<size_t>(i)] =
            static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / static_cast<double>(n))));
    return w;
}

// The starting point for both loaders, with language detection and translation on. It must run
// before the file's own facts are applied: load() reads capability keys afterwards, and
// load_legacy_bin() clears both flags for English files.
void set_base_capabilities(WhisperModel& m) {
    m.capabilities.native_sample_rate = 16000;
    m.capabilities.max_timestamp_kind = TALEVERK_TIMESTAMPS_SEGMENT;
    m.capabilities.supports_language_detect = 1;
    m.capabilities.supports_translate = 1;
    m.capabilities.supports_streaming = 0;
    // Adds its bits to features and keeps those already set.
    m.features |= 0x58f;
}

// Places the described tensors and leaves their memory in m.weight_buffer. weight_ctx must be set
// and bound by then; the contents follow in a separate step. label marks which of the two loaders
// called.
taleverk_status place_weights(WhisperModel& m, const taleverk_model_load_params* params, const char* label) {
    return place_model_weights(m, m.selection, m.weight_ctx.get(), m.weight_buffer, params, "whisper", label);
}

// Releases in a set order: the tensor descriptors, then the buffer behind them, then what
// selection holds. A weight buffer belongs to its backend, so it has to go first. backend is
// merely cleared, as nothing is freed through that pointer here.
WhisperModel::~WhisperModel() {
    weight_ctx.reset();
    weight_buffer.reset();
    selection.free_all();
    backend = nullptr;
    frontend.reset();
}

// Loads a GGUF model in the order settings, vocabulary, front end, weights, languages. Each step
// uses the ones before it: the settings size the front end and the weight shapes, and the language
// tokens are looked up in the vocabulary. ctx is consumed on the way: its tensor descriptors move
// into the model and its key store is released.
taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    const auto start = std::chrono::steady_clock::now();
    auto* m = new WhisperModel();
    *out = m;  // the core destroys it on a failed load
    m->ops = &whisper_ops();
    m->variant = ctx.variant.empty() ? "whisper" : ctx.variant;
    m->backend_name.clear();
    const gguf_context* g = ctx.gguf.get();
    if (taleverk_status st = read_hparams(g, m->hparams)) return st;
    const WhisperHParams& hp = m->hparams;
    if (taleverk_status st = m->vocab.load(g)) return st;
    if (m->vocab.pre != "gpt2") m->vocab.pre = "gpt2";

    // The front end is sized by the file's own tensors: an absent one is
    // refused here, before n_fft or num_mels size anything.
    std::vector<float> filterbank, window;
    // With n_fft = 400 there are 201 bins, so 80 mels need 16080 filterbank values.
    const size_t n_freq = static_cast<size_t>(hp.fe_n_fft / 2 + 1);
    // The out members are references to the two vectors above, so the loop fills those directly.
    const struct {
        const char* name;
        size_t count;
        std::vector<float>& out;
    } frontend_tensors[] = {{"frontend.mel_filterbank", static_cast<size_t>(hp.fe_num_mels) * n_freq, filterbank},
                            {"frontend.window", static_cast<size_t>(hp.fe_n_fft), window}};
    for (const auto& t : frontend_tensors) {
        // Result 1 means the tensor is absent and is reported here; a higher one is a failure of
        // another kind and just ends the load.
        const int got = read_tensor_f32(g, ctx, t.name, t.count, kLabel, t.out);
        if (got == 1) return load_error("%s: missing tensor \"%s\"", kLabel, t.name);
        if (got > 1) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    if (taleverk_status st = configure_frontend(hp, std::move(filterbank), std::move(window), m->frontend)) return st;

    // The core's tensor descriptors, without data, become the weight context.
    m->weight_ctx = std::move(ctx.meta);
    // Binding needs these descriptors, so a load without them ends here.
    if (!m->weight_ctx) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    if (taleverk_status st = bind_weights(m->weight_ctx.get(), hp, m->weights)) return st;
    // Must stand between binding and reading: the data is copied into the memory that placing
    // provides.
    if (taleverk_status st = place_weights(*m, params, kLabel)) return st;
    if (taleverk_status st = load_tensor_data(ctx, g, m->weight_ctx.get(), kLabel)) return st;

    set_base_capabilities(*m);
    // Starts from an empty list, so the languages in the end are those read from the file two
    // steps below.
    m->set_languages({});
    // Overrides the base capabilities where the file says so. It has to precede the language loop,
    // which depends on supports_language_detect.
    if (taleverk_status st = read_capability_kvs(g, m->capabilities)) return st;
    if (taleverk_status st = read_language_kvs(g, *m)) return st;
    // g points into this object and is invalid from here on, so any further key has to be read
    // above.
    ctx.gguf.reset();

    // Both lists are rebuilt from the model's languages. With detection on they run in parallel,
    // entry i of one belonging to entry i of the other; with it off the id list stays empty while
    // the codes are still filled.
    m->language_codes.clear();
    m->language_token_ids.clear();
    const bool detect = m->capabilities.supports_language_detect != 0;
    for (const std::string& code : m->languages()) {
        if (code.empty()) continue;
        m->language_codes.push_back(code);
        if (!detect) continue;
        const std::string token = "<|" + code + "|>";
        // The code "de" is looked up as "<|de|>". A language without a token fails the load,
        // because skipping it would shift the two lists against each other.
        const int32_t id = m->vocab.token_to_id(token);
        if (id < 0) return load_error("whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(),
                                   token.c_str());
        m->language_token_ids.push_back(id);
    }
    // At least 1, so that even a very fast load shows a time other than 0.
    m->load_time_us = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::whisper
