// GigaAM models from GGUF files: the keys and their checks, the weight
// binding, the host copies of the head and the front-end settings.
#include <cstdio>

#include "gigaam.h"
#include "log.h"
#include "weights.h"

namespace tvk::gigaam {
namespace {

// Fills a GigaamModel in stages that depend on each other. load passes callbacks to the shared
// encoder loader: load_gigaam_hparams reads and checks the keys, bind_weights derives each
// expected tensor shape from them, and the last one copies the head and the front-end tensors into
// host vectors. The head kind, CTC or RNN-T, decides which keys, tensors and copies are required,
// and the fields of the other kind keep their defaults. A nonzero status stops the sequence and is
// passed up. gigaam_ops publishes the entry points as one table.
constexpr const char* kLabel = "gigaam";
constexpr const char* kDecoderLabel = "gigaam decoder";

using H = GigaamHParams;

// Each entry pairs a key with a pointer to the member that receives it, so one list can mix
// integer, float, bool and string settings.
taleverk_status read_all(const gguf_context* g, H& h, std::initializer_list<KeyOf<H>> keys) {
    return read_keys(g, h, kLabel, keys);
}

// Expands one integer into a name prefix: "enc.blocks.%d." with 12 gives "enc.blocks.12.". Results
// longer than 95 characters are cut off by snprintf, so the formats must stay short.
std::string indexed(const char* fmt, int i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, fmt, i);
    return buf;
}

// Points the fields of w at the tensors in ctx and checks them against the settings, so hp must
// already be filled by load_gigaam_hparams. Shapes are in ggml order: a matrix {d, f} takes d
// inputs to f outputs, and a convolution kernel is {width, inputs, outputs}. The encoder graph and
// the host head copies both rely on these shapes.
taleverk_status bind_weights(ggml_context* ctx, const GigaamHParams& hp, GigaamWeights& w) {
    const auto &kF32 = kWeightF32, &kConv = kWeightConv, &kMatrix = kWeightMatrix;
    const int64_t d = hp.d_model, f = hp.d_ff, k = hp.subs_kernel_size, K = hp.conv_kernel;
    // Runs before the counts are used to size any vector. A CTC file has no prediction network, so
    // its count is given as 0.
    if (taleverk_status st = check_layer_counts(ctx, kLabel,
                                                {{"encoder", hp.n_layers, 36},
                                                 {"prediction", hp.head_is_ctc ? 0 : hp.pred_n_layers, 3}}))
        return st;
    TensorBinder bind{ctx, "", kLabel};
    // init_gigaam_frontend later copies these two tensors as raw floats into vectors sized by the
    // same formulas, so shapes here and sizes there must change together. An n_fft of 320 gives
    // 161 bins per mel row.
    bind(w.mel_filterbank, "frontend.mel_filterbank", kF32, {hp.n_fft / 2 + 1, hp.num_mels});
    bind(w.window, "frontend.window", kF32, {hp.win_length});
    bind(w.conv0_w, "enc.pre_encode.conv.0.weight", kConv, {k, hp.feat_in, d});
    bind(w.conv0_b, "enc.pre_encode.conv.0.bias", kF32, {d});
    bind(w.conv2_w, "enc.pre_encode.conv.2.weight", kConv, {k, d, d});
    bind(w.conv2_b, "enc.pre_encode.conv.2.bias", kF32, {d});
    // The clamp keeps a negative count from turning into a huge size_t. The vector gets its full
    // size first, since the binder writes through references to its elements.
    w.blocks.assign(static_cast<size_t>(std::max(hp.n_layers, 0)), {});
    for (int b = 0; b < hp.n_layers && bind.ok; ++b) {
        GigaamBlockWeights& B = w.blocks[static_cast<size_t>(b)];
        TensorBinder blk{ctx, indexed("enc.blocks.%d.", b), kLabel};
        blk(B.norm_ff1_w, "norm_ff1.weight", kF32, {d});
        blk(B.norm_ff1_b, "norm_ff1.bias", kF32, {d});
        blk(B.ff1_l1_w, "ff1.linear1.weight", kMatrix, {d, f});
        blk(B.ff1_l1_b, "ff1.linear1.bias", kF32, {f});
        blk(B.ff1_l2_w, "ff1.linear2.weight", kMatrix, {f, d});
        blk(B.ff1_l2_b, "ff1.linear2.bias", kF32, {d});
        blk(B.norm_conv_w, "norm_conv.weight", kF32, {d});
        blk(B.norm_conv_b, "norm_conv.bias", kF32, {d});
        // The first pointwise convolution has 2d outputs while the depthwise kernel below covers d
        // channels, so the convolution module has to halve the channels in between, as a
        // conformer's gated linear unit does.
        blk(B.pw1_w, "conv.pointwise1.weight", kConv, {1, d, 2 * d});
        blk(B.pw1_b, "conv.pointwise1.bias", kF32, {2 * d});
        // A depthwise kernel has one input channel per output, hence the 1 in the middle.
        blk(B.dw_w, "conv.depthwise.weight", kConv, {K, 1, d});
        blk(B.dw_b, "conv.depthwise.bias", kF32, {d});
        blk(B.conv_ln_w, "conv.ln.weight", kF32, {d});
        blk(B.conv_ln_b, "conv.ln.bias", kF32, {d});
        blk(B.pw2_w, "conv.pointwise2.weight", kConv, {1, d, d});
        blk(B.pw2_b, "conv.pointwise2.bias", kF32, {d});
        blk(B.norm_attn_w, "norm_attn.weight", kF32, {d});
        blk(B.norm_attn_b, "norm_attn.bias", kF32, {d});
        blk(B.q_w, "attn.linear_q.weight", kMatrix, {d, d});
        blk(B.q_b, "attn.linear_q.bias", kF32, {d});
        blk(B.k_w, "attn.linear_k.weight", kMatrix, {d, d});
        blk(B.k_b, "attn.linear_k.bias", kF32, {d});
        blk(B.v_w, "attn.linear_v.weight", kMatrix, {d, d});
        blk(B.v_b, "attn.linear_v.bias", kF32, {d});
        blk(B.o_w, "attn.linear_out.weight", kMatrix, {d, d});
        blk(B.o_b, "attn.linear_out.bias", kF32, {d});
        blk(B.norm_ff2_w, "norm_ff2.weight", kF32, {d});
        blk(B.norm_ff2_b, "norm_ff2.bias", kF32, {d});
        blk(B.ff2_l1_w, "ff2.linear1.weight", kMatrix, {d, f});
        blk(B.ff2_l1_b, "ff2.linear1.bias", kF32, {f});
        blk(B.ff2_l2_w, "ff2.linear2.weight", kMatrix, {f, d});
        blk(B.ff2_l2_b, "ff2.linear2.bias", kF32, {d});
        blk(B.norm_out_w, "norm_out.weight", kF32, {d});
        blk(B.norm_out_b, "norm_out.bias", kF32, {d});
        // Each block has its own binder, so its result must be carried over to end the loop at the
        // first bad block. The assignment cannot hide an earlier failure, because the loop body is
        // entered only while bind.ok is true.
        bind.ok = blk.ok;
    }
    if (hp.head_is_ctc) {
        bind(w.ctc_w, "head.ctc.weight", kConv, {1, d, hp.head_num_classes});
        bind(w.ctc_b, "head.ctc.bias", kF32, {hp.head_num_classes});
        // For CTC the prediction and joint pointers stay null, so later code must branch on
        // head_is_ctc before it touches them.
        return bind.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t Hd = hp.pred_hidden, J = hp.joint_hidden, C = hp.joint_num_classes;
    bind(w.embed, "pred.embed.weight", kMatrix, {Hd, hp.pred_vocab});
    const size_t L = static_cast<size_t>(std::max(hp.pred_n_layers, 0));
    // All three lists get the same length, which copy_gigaam_host_heads relies on when it takes
    // its layer count from lstm_wx alone.
    w.lstm_wx.assign(L, nullptr), w.lstm_wh.assign(L, nullptr), w.lstm_bias.assign(L, nullptr);
    for (size_t l = 0; l < L && bind.ok; ++l) {
        TensorBinder lay{ctx, indexed("pred.lstm.%d.", static_cast<int>(l)), kLabel};
        // The four gate products of an LSTM are stacked in one matrix, hence 4 * Hd outputs: Hd =
        // 320 gives {320, 1280}. The input width is Hd for every layer, since the first reads an
        // embedding of that width and the others read the state of the layer below.
        lay(w.lstm_wx[l], "Wx", kMatrix, {Hd, 4 * Hd});
        lay(w.lstm_wh[l], "Wh", kMatrix, {Hd, 4 * Hd});
        lay(w.lstm_bias[l], "bias", kF32, {4 * Hd});
        bind.ok = lay.ok;
    }
    // Encoder frames (d) and predictor states (Hd) are both projected to the joint width J, and
    // the output matrix takes J to the C classes.
    bind(w.joint_enc_w, "joint.enc.weight", kMatrix, {d, J});
    bind(w.joint_enc_b, "joint.enc.bias", kF32, {J});
    bind(w.joint_pred_w, "joint.pred.weight", kMatrix, {Hd, J});
    bind(w.joint_pred_b, "joint.pred.bias", kF32, {J});
    bind(w.joint_out_w, "joint.out.weight", kMatrix, {J, C});
    bind(w.joint_out_b, "joint.out.bias", kF32, {C});
    return bind.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

// Needs tensors that are bound and already hold their data, because it reads them back from the
// backend into host memory. After this the mel computation no longer touches ggml tensors.
void init_gigaam_frontend(GigaamFrontend& fe, const GigaamHParams& hp, const GigaamWeights& w) {
    fe.n_bins = hp.n_fft / 2 + 1;
    fe.n_mels = hp.num_mels;
    fe.n_fft = hp.n_fft;
    fe.win_length = hp.win_length;
    fe.hop_length = hp.hop_length;
    fe.window.resize(static_cast<size_t>(hp.win_length));
    ggml_backend_tensor_get(w.window, fe.window.data(), 0, fe.window.size() * sizeof(float));
    // The stored shape {n_bins, n_mels} has the bins fastest, so the bytes are already the n_mels
    // rows of n_bins that the mel product expects, and no transpose is needed.
    fe.filterbank.resize(static_cast<size_t>(fe.n_bins) * fe.n_mels);
    ggml_backend_tensor_get(w.mel_filterbank, fe.filterbank.data(), 0, fe.filterbank.size() * sizeof(float));
}

}  // namespace

// Reads the head kind first, because it decides which further keys are required. It returns at the
// first missing key or failed check, and h is then only partly filled and must not be used.
taleverk_status load_gigaam_hparams(const gguf_context* g, GigaamHParams& h) {
    if (g == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    std::string kind;
    if (taleverk_status st = gguf_get_required_str(g, "stt.gigaam.head_kind", kLabel, kind)) return st;
    // Other kinds are rejected here, so a false head_is_ctc can be taken to mean RNN-T everywhere
    // else.
    if (kind != "ctc" && kind != "rnnt") return load_error("gigaam: unsupported stt.gigaam.head_kind=%s", kind.c_str());
    h.head_is_ctc = kind == "ctc";
    if (taleverk_status st = read_all(g, h, {{"stt.gigaam.encoder.n_layers", &H::n_layers},
                                             {"stt.gigaam.encoder.d_model", &H::d_model},
                                             {"stt.gigaam.encoder.n_heads", &H::n_heads},
                                             {"stt.gigaam.encoder.d_ff", &H::d_ff},
                                             {"stt.gigaam.encoder.conv_kernel", &H::conv_kernel},
                                             {"stt.gigaam.encoder.subsampling_factor", &H::subsampling_factor},
                                             {"stt.gigaam.encoder.subs_kernel_size", &H::subs_kernel_size},
                                             {"stt.gigaam.encoder.pos_emb_max_len", &H::pos_emb_max_len},
                                             {"stt.gigaam.encoder.feat_in", &H::feat_in},
                                             {"stt.gigaam.encoder.self_attention_model", &H::self_attention_model},
                                             {"stt.gigaam.encoder.conv_norm_type", &H::conv_norm_type}}))
        return st;
    // n_heads is tested first so that the remainder never divides by zero; the head width computed
    // at the end of this function depends on the same test. The graph also splits d_model evenly
    // over the heads: 768 with 16 heads gives 48 values each.
    if (h.n_heads < 1 || h.d_model % h.n_heads != 0)
        return load_error("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", h.d_model, h.n_heads);
    // The encoder graph has rotary attention and a layer-normalised convolution module built in
    // and never looks at these two settings, so another value has to be refused here.
    if (h.self_attention_model != "rotary")
        return load_error("gigaam: unsupported self_attention_model=%s (expected rotary)", h.self_attention_model.c_str());
    if (h.conv_norm_type != "layer_norm")
        return load_error("gigaam: unsupported conv_norm_type=%s (expected layer_norm)", h.conv_norm_type.c_str());
    if (h.head_is_ctc) {
        if (taleverk_status st = read_all(g, h, {{"stt.gigaam.head.feat_in", &H::head_feat_in},
                                                 {"stt.gigaam.head.num_classes", &H::head_num_classes}}))
            return st;
        // bind_weights shapes the CTC weight with d_model, not with head_feat_in, so the two must
        // agree.
        if (h.head_feat_in != h.d_model)
            return load_error("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", h.head_feat_in, h.d_model);
    } else {
        if (taleverk_status st = read_all(g, h, {{"stt.gigaam.predictor.hidden", &H::pred_hidden},
                                                 {"stt.gigaam.predictor.n_layers", &H::pred_n_layers},
                                                 {"stt.gigaam.predictor.vocab", &H::pred_vocab},
                                                 {"stt.gigaam.joint.hidden", &H::joint_hidden},
                                                 {"stt.gigaam.joint.num_classes", &H::joint_num_classes},
                                                 {"stt.gigaam.joint.activation", &H::joint_activation}}))
            return st;
        // Equal counts give each class the joint can output, the blank included, a row in the
        // embedding table.
        if (h.pred_vocab != h.joint_num_classes)
            return load_error("gigaam: pred_vocab (%d) != joint_n_classes (%d)", h.pred_vocab, h.joint_num_classes);
    }
    // These keys are required for both head kinds.
    if (taleverk_status st = read_all(g, h, {{"stt.frontend.type", &H::frontend_type},
                           {"stt.frontend.num_mels", &H::num_mels},
                           {"stt.frontend.sample_rate", &H::sample_rate},
                           {"stt.frontend.n_fft", &H::n_fft},
                           {"stt.frontend.win_length", &H::win_length},
                           {"stt.frontend.hop_length", &H::hop_length},
                           {"stt.frontend.window", &H::window},
                           {"stt.frontend.normalize", &H::normalize},
                           {"stt.frontend.dither", &H::dither},
                           {"stt.frontend.pre_emphasis", &H::pre_emphasis},
                           {"stt.frontend.f_min", &H::f_min},
                           {"stt.frontend.f_max", &H::f_max},
                           {"stt.frontend.center", &H::center},
                           {"stt.frontend.mel_norm", &H::mel_norm},
                           {"stt.frontend.log_clamp_min", &H::log_clamp_min},
                           {"stt.frontend.log_clamp_max", &H::log_clamp_max}}))
        return st;
    // The sizes are checked before bind_weights derives shapes from them and before
    // init_gigaam_frontend allocates by them.
    if (taleverk_status st = check_frontend_sizes(kLabel, {h.num_mels, h.sample_rate, h.n_fft, h.win_length, h.hop_length}))
        return st;
    // What the encoder graph assumes: the stem reads the mel rows, the
    // convolution module's symmetric padding keeps the length only for an
    // odd kernel, the rotary embedding turns pairs of each head's values.
    return check_sizes(kLabel, {size_equal("stt.gigaam.encoder.feat_in", h.feat_in, "stt.frontend.num_mels", h.num_mels),
                                size_at_least("stt.gigaam.encoder.subs_kernel_size", h.subs_kernel_size),
                                size_at_least("stt.gigaam.encoder.d_ff", h.d_ff),
                                size_odd("stt.gigaam.encoder.conv_kernel", h.conv_kernel),
                                size_even("stt.gigaam.encoder head width (d_model / n_heads)", h.d_model / h.n_heads),
                                size_at_least(h.head_is_ctc ? "stt.gigaam.head.num_classes"
                                                            : "stt.gigaam.joint.num_classes",
                                              h.classes())});
}

// Compares the length of each host vector with the product of the dimensions the head will use. It
// looks only at sizes, never at values, and ignores the copies of the head kind that is not
// loaded.
taleverk_status check_gigaam_host_heads(const GigaamHostHeads& h, const GigaamHParams& hp) {
    struct Want {
        const char* what;
        // Borrowed from h, which outlives the list.
        const std::vector<float>* v;
        size_t n;
    };
    // Negative settings count as 0, and the conversion to size_t comes before the products below
    // so that they are not computed in 32 bits. H here is the predictor width and hides the type
    // alias of the same name.
    const size_t d = size_t(std::max(hp.d_model, 0)), H = size_t(std::max(hp.pred_hidden, 0)),
                 J = size_t(std::max(hp.joint_hidden, 0)), C = size_t(std::max(hp.classes(), 0));
    std::vector<Want> wants;
    if (hp.head_is_ctc) {
        wants = {{"ctc_w", &h.ctc_w, C * d}, {"ctc_b", &h.ctc_b, C}};
    } else {
        wants = {{"embed", &h.embed, size_t(std::max(hp.pred_vocab, 0)) * H},
                 {"joint_enc_w", &h.joint_enc_w, J * d},
                 {"joint_enc_b", &h.joint_enc_b, J},
                 {"joint_pred_w", &h.joint_pred_w, J * H},
                 {"joint_pred_b", &h.joint_pred_b, J},
                 {"joint_out_w", &h.joint_out_w, C * J},
                 {"joint_out_b", &h.joint_out_b, C}};
        const size_t L = size_t(std::max(hp.pred_n_layers, 0));
        // Must come before the loop, which indexes all three lists up to L. Zero layers are
        // refused as well, so an RNN-T head has at least one.
        if (h.lstm_wx.size() != L || h.lstm_wh.size() != L || h.lstm_bias.size() != L || L == 0)
            return load_error("gigaam decoder: host copies hold %zu LSTM layers, the file declares %d",
                              h.lstm_wx.size(), hp.pred_n_layers);
        for (size_t l = 0; l < L; ++l) {
            // With H = 320 each of the two matrices holds 4 * 320 * 320 = 409600 floats, and the
            // bias 1280.
            wants.push_back({"lstm_wx", &h.lstm_wx[l], 4 * H * H});
            wants.push_back({"lstm_wh", &h.lstm_wh[l], 4 * H * H});
            wants.push_back({"lstm_bias", &h.lstm_bias[l], 4 * H});
        }
    }
    for (const Want& w : wants)
        if (w.v->size() != w.n)
            return load_error("gigaam decoder: host copy %s holds %zu floats, the head reads %zu", w.what, w.v->size(),
                              w.n);
    return TALEVERK_STATUS_OK;
}

// Fills out from scratch, so nothing from an earlier call survives. On failure out may hold some
// of the copies, and the caller must go by the status.
taleverk_status copy_gigaam_host_heads(const GigaamWeights& w, const GigaamHParams& hp, GigaamHostHeads& out) {
    out = GigaamHostHeads{};
    bool ok = true;
    auto copy = [&](const ggml_tensor* t, std::vector<float>& v) {
        // After the first failure the remaining calls do nothing, so ok needs only one test at the
        // end.
        if (ok) ok = tensor_to_host_f32(t, v, kDecoderLabel);
    };
    if (hp.head_is_ctc) {
        copy(w.ctc_w, out.ctc_w);
        copy(w.ctc_b, out.ctc_b);
    } else {
        copy(w.embed, out.embed);
        // The count comes from the bound weights, not from hp; the closing check compares the two.
        const size_t L = w.lstm_wx.size();
        out.lstm_wx.resize(L), out.lstm_wh.resize(L), out.lstm_bias.resize(L);
        for (size_t l = 0; l < L; ++l) {
            copy(w.lstm_wx[l], out.lstm_wx[l]);
            copy(w.lstm_wh[l], out.lstm_wh[l]);
            copy(w.lstm_bias[l], out.lstm_bias[l]);
        }
        copy(w.joint_enc_w, out.joint_enc_w);
        copy(w.joint_enc_b, out.joint_enc_b);
        copy(w.joint_pred_w, out.joint_pred_w);
        copy(w.joint_pred_b, out.joint_pred_b);
        copy(w.joint_out_w, out.joint_out_w);
        copy(w.joint_out_b, out.joint_out_b);
    }
    // A head read from an empty or short copy would run past its end.
    if (!ok) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    return check_gigaam_host_heads(out, hp);
}

// The order of the callbacks matters: the shapes need the settings, and the host copies need the
// bound tensors. The last one captures ctx by reference, so it is valid only while this call runs.
taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    return load_token_timed_encoder<GigaamModel>(
        ctx, params, out, gigaam_ops(), "gigaam-v3-e2e-rnnt", kLabel,
        [](GigaamModel& m, const gguf_context* g) -> taleverk_status {
            if (taleverk_status st = load_gigaam_hparams(g, m.hparams)) return st;
            m.capabilities.max_audio_ms = kMaxAudioMs;
            return TALEVERK_STATUS_OK;
        },
        [](GigaamModel& m, ggml_context* w) { return bind_weights(w, m.hparams, m.weights); },
        [&](GigaamModel& m) -> taleverk_status {
            // The settings are already in m.hparams, whose strings own their text, so the file's
            // metadata can be released before the host copies take more memory.
            ctx.gguf.reset();
            if (taleverk_status st = copy_gigaam_host_heads(m.weights, m.hparams, m.host_heads)) return st;
            init_gigaam_frontend(m.frontend, m.hparams, m.weights);
            return TALEVERK_STATUS_OK;
        });
}

taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out) {
    return init_encoder_session<GigaamSession>(model, gigaam_ops(), params, out);
}

// The table is built once, on the first call, and lives until the program ends, so the reference
// can be kept. It holds only the addresses of load and init_context, so their own calls to this
// function cause no cycle.
const taleverk_arch_ops& gigaam_ops() {
    static const taleverk_arch_ops ops{
        .name = "gigaam",
        .load = &load,
        .init_context = &init_context,
        .run = &run,
        .run_batch = &run_batch,
    };
    return ops;
}

}  // namespace tvk::gigaam
