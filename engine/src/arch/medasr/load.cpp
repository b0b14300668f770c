// MedASR models from GGUF files: the keys and their checks, the weight
// binding, the folded batch norms and the front end.
#include <cmath>

#include "log.h"
#include "medasr.h"
#include "weights.h"

namespace tvk::medasr {
namespace {

// Passed to the shared read, size, layer-count and tensor checks and to the loader itself, so that
// they all speak of the family by one name.
constexpr const char* kLabel = "medasr";

const std::vector<ggml_type>& kF32 = kWeightF32;
const std::vector<ggml_type>& kConv = kWeightConv;
const std::vector<ggml_type>& kMatrix = kWeightMatrix;

using H = MedAsrHParams;

// Spelling out KeyOf<H> in the parameter list lets callers write plain nested braces of key and
// member pointer; a template parameter could not be deduced from those.
taleverk_status read_all(const gguf_context* g, H& h, std::initializer_list<KeyOf<H>> keys) {
    return read_keys(g, h, kLabel, keys);
}

// snprintf cuts off whatever exceeds the buffer and still terminates it. The block prefix needs at
// most 22 characters even for the largest int, so 96 bytes leave ample room.
std::string indexed(const char* fmt, int i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, fmt, i);
    return buf;
}

}  // namespace

// Reads the keys in two groups with checks after each, so the first problem met decides the status
// and message. On failure h may already hold some of the values. The size checks here are what
// encoder_frames, bind_weights and init_frontend later divide by and allocate from.
taleverk_status read_hparams(const gguf_context* g, MedAsrHParams& h) {
    if (g == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // The if tests the status itself: TALEVERK_STATUS_OK counts as false, and any other status is
    // returned unchanged.
    if (taleverk_status st = read_all(g, h, {{"stt.medasr.encoder.n_layers", &H::n_layers},
                                             {"stt.medasr.encoder.hidden", &H::hidden},
                                             {"stt.medasr.encoder.n_heads", &H::n_heads},
                                             {"stt.medasr.encoder.n_kv_heads", &H::n_kv_heads},
                                             {"stt.medasr.encoder.head_dim", &H::head_dim},
                                             {"stt.medasr.encoder.intermediate", &H::intermediate},
                                             {"stt.medasr.encoder.hidden_act", &H::hidden_act},
                                             {"stt.medasr.encoder.conv_kernel", &H::conv_kernel},
                                             {"stt.medasr.encoder.conv_residual_w0", &H::conv_residual_w0},
                                             {"stt.medasr.encoder.conv_residual_w1", &H::conv_residual_w1},
                                             {"stt.medasr.encoder.ff_residual_w0", &H::ff_residual_w0},
                                             {"stt.medasr.encoder.ff_residual_w1", &H::ff_residual_w1},
                                             {"stt.medasr.encoder.layer_norm_eps", &H::layer_norm_eps},
                                             {"stt.medasr.encoder.max_pos_emb", &H::max_pos_emb},
                                             {"stt.medasr.encoder.batch_norm_momentum", &H::batch_norm_momentum},
                                             {"stt.medasr.encoder.rope_theta", &H::rope_theta},
                                             {"stt.medasr.encoder.rope_type", &H::rope_type},
                                             {"stt.medasr.encoder.num_mel_bins", &H::num_mel_bins},
                                             {"stt.medasr.encoder.sub_kernel", &H::sub_kernel},
                                             {"stt.medasr.encoder.sub_stride", &H::sub_stride},
                                             {"stt.medasr.encoder.sub_channels", &H::sub_channels},
                                             {"stt.medasr.encoder.sub_n_layers", &H::sub_n_layers}}))
        return st;
    // The n_heads test must stay on the left, because it keeps the modulo from dividing by zero. A
    // hidden size of 512 with 8 heads passes and gives 64 values per head; 500 with 8 leaves 4
    // over and is refused.
    if (h.n_heads <= 0 || h.hidden % h.n_heads != 0)
        return load_error("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", h.hidden, h.n_heads);
    // The count of two is built into other places as well: bind_weights binds exactly conv_0 and
    // conv_1, and encoder_frames applies the length formula twice. Allowing another count means
    // changing those too.
    if (h.sub_n_layers != 2 || h.sub_stride != 2)
        return load_error("medasr: unsupported subsampling shape (n_layers=%d, stride=%d) \xE2\x80\x94 only 2 stride-2 "
                       "convs implemented",
                       h.sub_n_layers, h.sub_stride);
    if (h.rope_type != "default") return load_error("medasr: unsupported rope_type=%s (expected default)", h.rope_type.c_str());
    if (taleverk_status st = read_all(g, h, {{"stt.medasr.ctc.vocab_size", &H::ctc_vocab_size},
                                             {"stt.medasr.ctc.blank_id", &H::blank_id},
                                             {"stt.frontend.type", &H::frontend_type},
                                             {"stt.frontend.sample_rate", &H::sample_rate},
                                             {"stt.frontend.num_mels", &H::num_mels},
                                             {"stt.frontend.n_fft", &H::n_fft},
                                             {"stt.frontend.win_length", &H::win_length},
                                             {"stt.frontend.hop_length", &H::hop_length},
                                             {"stt.frontend.window", &H::window},
                                             {"stt.frontend.normalize", &H::normalize},
                                             {"stt.frontend.pad_mode", &H::pad_mode},
                                             {"stt.frontend.mel_norm", &H::mel_norm},
                                             {"stt.frontend.log_clamp_min", &H::log_clamp_min},
                                             {"stt.frontend.mel_lower_hz", &H::mel_lower_hz},
                                             {"stt.frontend.mel_upper_hz", &H::mel_upper_hz}}))
        return st;
    // A blank outside the classes is never the arg-max: every frame would emit.
    if (h.blank_id >= h.ctc_vocab_size)
        return load_error("medasr: blank_id %d is outside the %d CTC classes", h.blank_id, h.ctc_vocab_size);
    // The features hold num_mels values per frame, and the first dense layer is bound with
    // num_mel_bins inputs, so the two must agree for the graph to take them.
    if (h.num_mels != h.num_mel_bins)
        return load_error("medasr: frontend num_mels (%d) != encoder num_mel_bins (%d)", h.num_mels, h.num_mel_bins);
    // n_layers and hidden below 1 are the batch-norm folding's to refuse (with 1).
    for (int32_t v : {h.intermediate, h.conv_kernel, h.sub_kernel, h.sub_channels, h.sample_rate, h.num_mels, h.n_fft,
                      h.win_length, h.hop_length})
        if (v < 1) return load_error("medasr: encoder and frontend sizes must be positive");
    // The windowed samples fill one transform frame, so the window may be shorter than n_fft or
    // equal to it, but not longer.
    if (h.win_length > h.n_fft)
        return load_error("medasr: frontend win_length (%d) exceeds n_fft (%d)", h.win_length, h.n_fft);
    // The rotary embedding turns pairs of each head's values.
    if (h.hidden >= 1)
        return check_sizes(kLabel, {size_even("stt.medasr.encoder head width (hidden / n_heads)", h.hidden / h.n_heads)});
    // Reached only with hidden below 1, where a head width has no meaning to check.
    return TALEVERK_STATUS_OK;
}

// One encoder position covers hop_length times the product of the strides in samples. With a hop
// of 160 at 16000 Hz and two strides of 2, that is 160 * 4 * 1000 / 16000 = 40 ms, and 512
// positions give 20480 ms. load publishes the result as a capability, and warn_range divides it
// back into a frame length.
int64_t max_audio_ms(const MedAsrHParams& hp) {
    int64_t factor = 1;
    if (hp.sub_stride > 0 && hp.sub_n_layers > 0)
        for (int32_t i = 0; i < hp.sub_n_layers; ++i) factor *= hp.sub_stride;
    else
        factor = 4;
    // Guards the division below and yields the 0 that stands for an unknown limit.
    if (hp.hop_length <= 0 || hp.sample_rate <= 0 || hp.max_pos_emb <= 0) return 0;
    // Widening the first factor makes the whole product 64-bit. Multiplying before dividing keeps
    // precision, though a fraction of a millisecond is still dropped.
    const int64_t frame_ms = int64_t{hp.hop_length} * factor * 1000 / hp.sample_rate;
    return frame_ms > 0 ? int64_t{hp.max_pos_emb} * frame_ms : 0;
}

// Without padding a convolution gives (T - k) / s + 1 frames. For kernel 5 and stride 2, 100 mel
// frames become 48 and then 22; 13 is the shortest input that leaves one frame, since 12 gives 4
// and then 0. The tests for T below k are needed because integer division rounds towards zero: T =
// 4 would give -1 / 2 + 1 = 1 instead of none. The stride must not be 0, which read_hparams
// ensures.
int32_t encoder_frames(const MedAsrHParams& hp, int32_t T) {
    const int32_t k = hp.sub_kernel, s = hp.sub_stride;
    const int32_t t1 = T < k ? 0 : (T - k) / s + 1;
    return t1 < k ? 0 : (t1 - k) / s + 1;
}

// At inference a batch norm is (x - mean) / sqrt(var + eps) * weight + bias, which is linear in x
// and so reduces to x * scale + shift. Both factors are computed once here into host memory, and
// each run uploads them as graph inputs. On success raw is emptied; on failure it is kept, and w
// may be partly filled.
taleverk_status fuse_batch_norm(const MedAsrHParams& hp, std::vector<RawBatchNorm>& raw, MedAsrWeights& w) {
    // Must precede the casts to size_t, where a negative value would turn into a huge size. Zero
    // layers with an empty raw would also pass the size comparison below.
    if (hp.n_layers < 1 || hp.hidden < 1) {
        log(TALEVERK_LOG_ERROR, "medasr fuse_batch_norm: n_layers (%d) and hidden (%d) must be at least 1", hp.n_layers,
            hp.hidden);
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    if (raw.size() != static_cast<size_t>(hp.n_layers)) {
        log(TALEVERK_LOG_ERROR, "medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d", raw.size(),
            hp.n_layers);
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t n = static_cast<size_t>(hp.hidden);
    w.bn_scale.assign(raw.size(), std::vector<float>(n));
    w.bn_shift.assign(raw.size(), std::vector<float>(n));
    for (size_t b = 0; b < raw.size(); ++b) {
        const RawBatchNorm& r = raw[b];
        if (!r.weight || !r.bias || !r.mean || !r.var) {
            log(TALEVERK_LOG_ERROR, "medasr fuse_batch_norm: missing raw BN tensor at layer %d", static_cast<int>(b));
            return TALEVERK_STATUS_GGUF_LOAD_ERROR;
        }
        // Host copies are needed because the tensors may sit in a device buffer. Reading n floats
        // from each relies on bind_weights having checked them as F32 of length hidden.
        std::vector<float> wt(n), bias(n), mean(n), var(n);
        for (auto [t, v] : {std::pair{r.weight, &wt}, std::pair{r.bias, &bias}, std::pair{r.mean, &mean},
                            std::pair{r.var, &var}})
            ggml_backend_tensor_get(t, v->data(), 0, n * sizeof(float));
        for (size_t j = 0; j < n; ++j) {
            // The small constant keeps the divisor above zero for a channel whose variance is 0.
            // It is fixed here and does not follow layer_norm_eps. A weight of 2 and a variance of
            // 4 give a scale of about 1.
            const float scale = wt[j] / std::sqrt(var[j] + 1e-5f);
            w.bn_scale[b][j] = scale;
            // This is bias - mean * scale with a single rounding. With a scale of 1, a mean of 3
            // and a bias of 0.5 the shift is -2.5.
            w.bn_shift[b][j] = std::fma(-mean[j], scale, bias[j]);
        }
    }
    // Drops the pointers only; the tensors belong to their ggml context.
    raw.clear();
    return TALEVERK_STATUS_OK;
}

namespace {

// Looks up each tensor by name and accepts it only with a listed type and the exact shape, so the
// graph code can rely on both. Shapes follow ggml order, fastest-varying dimension first. The
// slots are plain pointers into ctx and own nothing.
taleverk_status bind_weights(ggml_context* ctx, const MedAsrHParams& hp, MedAsrWeights& w,
                             std::vector<RawBatchNorm>& raw) {
    const int64_t h = hp.hidden, i = hp.intermediate, c = hp.sub_channels, k = hp.sub_kernel, K = hp.conv_kernel,
                  V = hp.ctc_vocab_size;
    bool ok = true;
    // After the first failure every further call returns at once, so later slots stay untouched
    // and only the first bad tensor is looked up and reported. That is why the calls below need no
    // checks of their own.
    auto bind = [&](ggml_tensor*& slot, const std::string& name, const std::vector<ggml_type>& types,
                    std::vector<int64_t> ne) {
        if (!ok) return;
        slot = get_tensor_checked(ctx, name.c_str(), types, ne, kLabel);
        ok = slot != nullptr;
    };
    // A real signal of n_fft samples has n_fft / 2 + 1 distinct frequencies, 257 for 512. With
    // num_mels first, the mel bins of one frequency lie next to each other, which init_frontend
    // has to turn round.
    bind(w.mel_filterbank, "frontend.mel_filterbank", kF32, {hp.num_mels, hp.n_fft / 2 + 1});
    bind(w.window, "frontend.window", kF32, {hp.win_length});
    bind(w.dense0_w, "enc.subsampling.dense_0.weight", kMatrix, {hp.num_mel_bins, h});
    bind(w.dense0_b, "enc.subsampling.dense_0.bias", kF32, {h});
    // Convolution kernels are width, input channels, output channels. The first keeps hidden
    // channels, the second goes from hidden to sub_channels, and dense_1 brings them back to
    // hidden for the blocks.
    bind(w.conv0_w, "enc.subsampling.conv_0.weight", kConv, {k, h, h});
    bind(w.conv0_b, "enc.subsampling.conv_0.bias", kF32, {h});
    bind(w.conv1_w, "enc.subsampling.conv_1.weight", kConv, {k, h, c});
    bind(w.conv1_b, "enc.subsampling.conv_1.bias", kF32, {c});
    bind(w.dense1_w, "enc.subsampling.dense_1.weight", kMatrix, {c, h});
    bind(w.dense1_b, "enc.subsampling.dense_1.bias", kF32, {h});
    // Both tests come before the vectors are sized from n_layers.
    if (!ok || check_layer_counts(ctx, kLabel, {{"encoder", hp.n_layers, 20}}) != TALEVERK_STATUS_OK)
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // Sized once, ahead of the loop, so the references B and R stay valid while their slots are
    // bound.
    w.blocks.assign(static_cast<size_t>(hp.n_layers), {});
    raw.assign(static_cast<size_t>(hp.n_layers), {});
    for (int b = 0; b < hp.n_layers && ok; ++b) {
        MedAsrBlock& B = w.blocks[static_cast<size_t>(b)];
        RawBatchNorm& R = raw[static_cast<size_t>(b)];
        const std::string p = indexed("enc.blocks.%d.", b);
        bind(B.norm_ff1, p + "norm_ff1.weight", kF32, {h});
        bind(B.ff1_up, p + "ff1_up.weight", kMatrix, {h, i});
        bind(B.ff1_down, p + "ff1_down.weight", kMatrix, {i, h});
        bind(B.norm_attn, p + "norm_attn.weight", kF32, {h});
        bind(B.q, p + "attn_q.weight", kMatrix, {h, h});
        bind(B.k, p + "attn_k.weight", kMatrix, {h, h});
        bind(B.v, p + "attn_v.weight", kMatrix, {h, h});
        bind(B.o, p + "attn_o.weight", kMatrix, {h, h});
        bind(B.norm_conv, p + "norm_conv.weight", kF32, {h});
        // Twice the hidden channels come out here while the depthwise convolution takes hidden,
        // which fits the gated linear unit of a conformer block, where one half gates the other.
        bind(B.pw1, p + "conv_pointwise1.weight", kConv, {1, h, 2 * h});
        // The input dimension of 1 makes it depthwise: each of the h channels has its own filter
        // of K taps.
        bind(B.dw, p + "conv_depthwise.weight", kConv, {K, 1, h});
        bind(B.pw2, p + "conv_pointwise2.weight", kConv, {1, h, h});
        // The four batch-norm tensors go to raw instead of the block, since the graph takes only
        // the folded scale and shift.
        bind(R.weight, p + "conv_bn.weight", kF32, {h});
        bind(R.bias, p + "conv_bn.bias", kF32, {h});
        bind(R.mean, p + "conv_bn.running_mean", kF32, {h});
        bind(R.var, p + "conv_bn.running_var", kF32, {h});
        bind(B.norm_ff2, p + "norm_ff2.weight", kF32, {h});
        bind(B.ff2_up, p + "ff2_up.weight", kMatrix, {h, i});
        bind(B.ff2_down, p + "ff2_down.weight", kMatrix, {i, h});
        bind(B.norm_post, p + "norm_post.weight", kF32, {h});
    }
    bind(w.out_norm, "enc.out_norm.weight", kF32, {h});
    // The output projection is stored as a convolution of width 1, hence the leading 1 and the
    // convolution types. V counts the blank among the classes.
    bind(w.ctc_w, "ctc.proj.weight", kConv, {1, h, V});
    bind(w.ctc_b, "ctc.proj.bias", kF32, {V});
    return ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

// The file keeps, per frequency, the weights of every mel bin; the front
// end wants each bin's weights over the frequencies contiguous.
void init_frontend(MedAsrModel& m) {
    const MedAsrHParams& hp = m.hparams;
    const int32_t n_freq = hp.n_fft / 2 + 1;
    // Has the same element count as the shape bound for the filterbank, so the read below covers
    // the tensor exactly.
    std::vector<float> stored(static_cast<size_t>(hp.num_mels) * n_freq);
    ggml_backend_tensor_get(m.weights.mel_filterbank, stored.data(), 0, stored.size() * sizeof(float));
    MelFrontendConfig cfg;
    cfg.sample_rate = hp.sample_rate;
    cfg.num_mels = hp.num_mels;
    cfg.n_fft = hp.n_fft;
    cfg.win_length = hp.win_length;
    cfg.hop_length = hp.hop_length;
    cfg.pre_emphasis = 0.0f;
    cfg.f_min = hp.mel_lower_hz;
    cfg.f_max = hp.mel_upper_hz;
    cfg.pad_mode = "none";
    cfg.window = "hann_symmetric";
    cfg.normalize = "none";
    cfg.global_log_mel_max = 1.5f;
    cfg.log_clamp_min = hp.log_clamp_min;
    // The window values come from the file, and their tensor was bound with win_length elements,
    // so the sizes match.
    cfg.window_values.resize(static_cast<size_t>(hp.win_length));
    ggml_backend_tensor_get(m.weights.window, cfg.window_values.data(), 0, cfg.window_values.size() * sizeof(float));
    cfg.mel_filterbank.resize(stored.size());
    // A transpose from [frequency][bin] to [bin][frequency]. With 128 bins and 257 frequencies,
    // bin 5 at frequency 3 moves from 3 * 128 + 5 = 389 to 5 * 257 + 3 = 1288.
    for (int32_t f = 0; f < n_freq; ++f)
        for (int32_t b = 0; b < hp.num_mels; ++b)
            cfg.mel_filterbank[static_cast<size_t>(b) * n_freq + f] = stored[static_cast<size_t>(f) * hp.num_mels + b];
    // Done last, because runnable_model takes a filled frontend as one sign that the model can
    // run. cfg is moved from and must not be used afterwards.
    m.frontend.emplace(std::move(cfg));
}

}  // namespace

// Hands the shared loader three steps that depend on each other: the hyperparameters give the
// shapes for binding, binding fills raw, and the last step folds raw and builds the front end. The
// last one reads tensor data, so the weights must be loaded by then.
taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    // Lives in this frame because two of the lambdas share it by reference; it is needed only
    // while loading.
    std::vector<RawBatchNorm> raw;
    return load_token_timed_encoder<MedAsrModel>(
        ctx, params, out, medasr_ops(), "medasr", kLabel,
        [](MedAsrModel& m, const gguf_context* g) -> taleverk_status {
            if (taleverk_status st = read_hparams(g, m.hparams)) return st;
            m.capabilities.max_audio_ms = max_audio_ms(m.hparams);
            return TALEVERK_STATUS_OK;
        },
        [&](MedAsrModel& m, ggml_context* w) { return bind_weights(w, m.hparams, m.weights, raw); },
        [&](MedAsrModel& m) -> taleverk_status {
            if (taleverk_status st = fuse_batch_norm(m.hparams, raw, m.weights)) return st;
            // Released only once folding has succeeded. init_frontend can still run afterwards,
            // since it reads through the bound tensors in m.weights.
            ctx.gguf.reset();
            init_frontend(m);
            return TALEVERK_STATUS_OK;
        });
}

taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out) {
    return init_encoder_session<MedAsrSession>(model, medasr_ops(), params, out);
}

// The table is built on the first call, which C++ makes thread-safe, and lasts until the program
// ends, so the reference handed to models and sessions stays valid.
const taleverk_arch_ops& medasr_ops() {
    static const taleverk_arch_ops ops{
        .name = "medasr",
        .load = &load,
        .init_context = &init_context,
        .run = &run,
        .run_batch = &run_batch,
    };
    return ops;
}

}  // namespace tvk::medasr
