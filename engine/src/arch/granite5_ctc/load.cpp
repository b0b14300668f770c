// Granite Speech 5 CTC models from GGUF files: the keys and their checks,
// the front-end tables, the weight binding and the folded batch norms.
#include <algorithm>
#include <cstdio>

#include "granite5_ctc.h"
#include "log.h"
#include "weights.h"

namespace tvk::granite5_ctc {
namespace {

constexpr const char* kLabel = "granite5_ctc";
using H = Granite5CtcHParams;

std::string indexed(const char* fmt, int i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, fmt, i);
    return buf;
}

taleverk_status bind_weights(ggml_context* ctx, const H& hp, Granite5CtcWeights& w) {
    const auto &kF32 = kWeightF32, &kConv = kWeightConv, &kMatrix = kWeightMatrix;
    const int64_t D = hp.hidden, A = int64_t(hp.n_heads) * hp.head_dim, F = hp.intermediate, C = hp.output_dim,
                  E = D * hp.conv_expansion, K = hp.conv_kernel_size;
    TensorBinder bind{ctx, "", kLabel};
    bind(w.input_w, "enc.input_linear.weight", kMatrix, {hp.input_dim, D});
    bind(w.input_b, "enc.input_linear.bias", kF32, {D});
    bind(w.ctc_w, "enc.ctc_proj.weight", kMatrix, {D, C});
    bind(w.ctc_b, "enc.ctc_proj.bias", kF32, {C});
    bind(w.bypass_w, "enc.ctc_bypass.weight", kMatrix, {C, D});
    bind(w.bypass_b, "enc.ctc_bypass.bias", kF32, {D});
    w.blocks.assign(size_t(std::max(hp.n_layers, 0)), {});
    w.batch_norms.assign(w.blocks.size(), {});
    for (int b = 0; b < hp.n_layers && bind.ok; ++b) {
        granite_conformer::BlockWeights& B = w.blocks[size_t(b)];
        granite_conformer::RawBatchNorm& N = w.batch_norms[size_t(b)];
        TensorBinder blk{ctx, indexed("enc.blocks.%d.", b), kLabel};
        blk(B.ff1_norm_w, "norm_ff1.weight", kF32, {D});
        blk(B.ff1_norm_b, "norm_ff1.bias", kF32, {D});
        blk(B.ff1_up_w, "ff1.linear1.weight", kMatrix, {D, F});
        blk(B.ff1_up_b, "ff1.linear1.bias", kF32, {F});
        blk(B.ff1_down_w, "ff1.linear2.weight", kMatrix, {F, D});
        blk(B.ff1_down_b, "ff1.linear2.bias", kF32, {D});
        blk(B.attn.norm_w, "norm_attn.weight", kF32, {D});
        blk(B.attn.norm_b, "norm_attn.bias", kF32, {D});
        blk(B.attn.q_w, "attn.q.weight", kMatrix, {D, A});
        blk(B.attn.kv_w, "attn.kv.weight", kMatrix, {D, 2 * A});
        blk(B.attn.out_w, "attn.out.weight", kMatrix, {A, D});
        blk(B.attn.out_b, "attn.out.bias", kF32, {D});
        blk(B.attn.rel_emb, "attn.rel_pos_emb.weight", kMatrix, {hp.head_dim, 2 * int64_t(hp.max_pos_emb) + 1});
        blk(B.conv_norm_w, "norm_conv.weight", kF32, {D});
        blk(B.conv_norm_b, "norm_conv.bias", kF32, {D});
        blk(B.pw1_w, "conv.pointwise1.weight", kMatrix, {D, 2 * E});
        blk(B.pw1_b, "conv.pointwise1.bias", kF32, {2 * E});
        blk(B.dw_w, "conv.depthwise.weight", kConv, {K, 1, E});
        blk(N.weight, "conv.bn.weight", kF32, {E});
        blk(N.bias, "conv.bn.bias", kF32, {E});
        blk(N.mean, "conv.bn.running_mean", kF32, {E});
        blk(N.var, "conv.bn.running_var", kF32, {E});
        blk(B.pw2_w, "conv.pointwise2.weight", kMatrix, {E, D});
        blk(B.pw2_b, "conv.pointwise2.bias", kF32, {D});
        blk(B.ff2_norm_w, "norm_ff2.weight", kF32, {D});
        blk(B.ff2_norm_b, "norm_ff2.bias", kF32, {D});
        blk(B.ff2_up_w, "ff2.linear1.weight", kMatrix, {D, F});
        blk(B.ff2_up_b, "ff2.linear1.bias", kF32, {F});
        blk(B.ff2_down_w, "ff2.linear2.weight", kMatrix, {F, D});
        blk(B.ff2_down_b, "ff2.linear2.bias", kF32, {D});
        blk(B.out_norm_w, "norm_out.weight", kF32, {D});
        blk(B.out_norm_b, "norm_out.bias", kF32, {D});
        bind.ok = blk.ok;
    }
    bind(w.mel_filterbank, "frontend.mel_filterbank", kF32, {hp.n_fft / 2 + 1, hp.num_mels});
    bind(w.window, "frontend.window", kF32, {hp.win_length});
    return bind.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

bool Granite5CtcHParams::halves(int block) const {
    return std::binary_search(subsample_layers.begin(), subsample_layers.end(), block);
}

Granite5CtcModel::~Granite5CtcModel() {
    bn_buffer.reset();
    bn_ctx.reset();
}

taleverk_status load_granite5_ctc_hparams(const gguf_context* g, H& h) {
    if (g == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    if (taleverk_status st = read_keys(g, h, kLabel,
                                       {{"stt.variant", OptionalString<H>{&H::variant}},
                                        {"stt.granite5_ctc.encoder.n_layers", &H::n_layers},
                                        {"stt.granite5_ctc.encoder.hidden", &H::hidden},
                                        {"stt.granite5_ctc.encoder.n_heads", &H::n_heads},
                                        {"stt.granite5_ctc.encoder.head_dim", &H::head_dim},
                                        {"stt.granite5_ctc.encoder.intermediate", &H::intermediate},
                                        {"stt.granite5_ctc.encoder.input_dim", &H::input_dim},
                                        {"stt.granite5_ctc.encoder.output_dim", &H::output_dim},
                                        {"stt.granite5_ctc.encoder.conv_kernel_size", &H::conv_kernel_size},
                                        {"stt.granite5_ctc.encoder.conv_expansion", &H::conv_expansion},
                                        {"stt.granite5_ctc.encoder.context_size", &H::context_size},
                                        {"stt.granite5_ctc.encoder.max_pos_emb", &H::max_pos_emb},
                                        {"stt.granite5_ctc.encoder.self_cond_layer", &H::self_cond_layer}}))
        return st;
    const int got = gguf_get_i32_array(g, "stt.granite5_ctc.encoder.subsample_layers", h.subsample_layers);
    if (got == 2) return load_error("granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type");
    std::sort(h.subsample_layers.begin(), h.subsample_layers.end());
    for (int32_t v : h.subsample_layers)
        if (v < 0 || v >= h.n_layers)
            return load_error("granite5_ctc: subsample_layers entry %d out of range [0, %d)", v, h.n_layers);
    if (taleverk_status st = read_keys(g, h, kLabel,
                                       {{"stt.granite5_ctc.blank_id", &H::blank_id},
                                        {"stt.frontend.type", &H::frontend_type},
                                        {"stt.frontend.sample_rate", &H::sample_rate},
                                        {"stt.frontend.num_mels", &H::num_mels},
                                        {"stt.frontend.n_fft", &H::n_fft},
                                        {"stt.frontend.win_length", &H::win_length},
                                        {"stt.frontend.hop_length", &H::hop_length},
                                        {"stt.frontend.delta_win_length", &H::delta_win_length},
                                        {"stt.frontend.stack_factor", &H::stack_factor},
                                        {"stt.frontend.window", &H::window},
                                        {"stt.frontend.normalize", &H::normalize},
                                        {"stt.frontend.pad_mode", OptionalString<H>{&H::pad_mode}},
                                        {"stt.frontend.mel_norm", OptionalString<H>{&H::mel_norm}},
                                        {"stt.frontend.dither", &H::dither},
                                        {"stt.frontend.logmel_floor_db", &H::logmel_floor_db},
                                        {"stt.frontend.deltas", &H::deltas}}))
        return st;
    if (h.normalize != "per_utterance")
        return load_error("granite5_ctc: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                          h.normalize.c_str());
    if (h.window != "hann_periodic")
        return load_error("granite5_ctc: unsupported frontend window \"%s\" (only \"hann_periodic\")", h.window.c_str());
    if (h.mel_norm != "htk")
        return load_error("granite5_ctc: unsupported frontend mel_norm \"%s\" (only \"htk\")", h.mel_norm.c_str());
    if (h.stack_factor != 2) return load_error("granite5_ctc: unsupported frontend stack_factor %d (only 2)", h.stack_factor);
    if (h.delta_win_length != 3)
        return load_error("granite5_ctc: unsupported frontend delta_win_length %d (only 3; the host delta kernel is the "
                          "win_length=3 special case)",
                          h.delta_win_length);
    const int dm = h.deltas ? 2 : 1, produced = h.num_mels * dm * 2;
    if (produced != h.input_dim)
        return load_error("granite5_ctc: frontend produces %d features (%d mel x %d delta x %d stack) but "
                          "encoder.input_dim is %d",
                          produced, h.num_mels, dm, 2, h.input_dim);
    if (h.conv_kernel_size % 2 == 0)
        return load_error("granite5_ctc: conv_kernel_size %d is even; SAME padding requires an odd kernel",
                          h.conv_kernel_size);
    if (h.context_size < 1) return load_error("granite5_ctc: context_size must be positive, got %d", h.context_size);
    if (h.self_cond_layer < 0 || h.self_cond_layer > h.n_layers)
        return load_error("granite5_ctc: self_cond_layer %d out of range [0, %d]", h.self_cond_layer, h.n_layers);
    // A blank outside the classes is never the arg-max: every frame would emit.
    if (h.blank_id < 0 || h.blank_id >= h.output_dim)
        return load_error("granite5_ctc: blank_id %d is outside the %d CTC classes", h.blank_id, h.output_dim);
    // Attention blocks of context frames read the relative-position rows
    // max_pos_emb +- (context_size - 1).
    if (h.context_size - 1 > h.max_pos_emb)
        return load_error("granite5_ctc: context_size %d needs relative positions up to %d, beyond max_pos_emb %d",
                          h.context_size, h.context_size - 1, h.max_pos_emb);
    return TALEVERK_STATUS_OK;
}

taleverk_status fuse_batch_norm(Granite5CtcModel& m) {
    if (m.weights.blocks.empty()) return TALEVERK_STATUS_OK;
    std::vector<ggml_tensor*> scales, shifts;
    bool context_failed = false;
    if (!granite_conformer::fold_batch_norms(m.weights.batch_norms, m.selection.backends.back(), m.bn_ctx,
                                             m.bn_buffer, scales, shifts, context_failed)) {
        log(TALEVERK_LOG_ERROR, context_failed
                                    ? "granite5_ctc: BatchNorm-fusion context allocation failed \xE2\x80\x94 out of memory."
                                    : "granite5_ctc: BatchNorm-fusion buffer allocation failed \xE2\x80\x94 out of memory.");
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    for (size_t b = 0; b < scales.size(); ++b) {
        m.weights.blocks[b].bn_scale = scales[b];
        m.weights.blocks[b].bn_shift = shifts[b];
    }
    return TALEVERK_STATUS_OK;
}

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    const SteadyTime start = steady_now();
    auto* m = new Granite5CtcModel();
    *out = m;  // the core destroys it on a failed load
    m->ops = &granite5_ctc_ops();
    m->variant = ctx.variant.empty() ? "granite-speech-5.0-470m-turboctc" : ctx.variant;
    m->capabilities.native_sample_rate = 16000;
    m->capabilities.supports_translate = 0;
    m->features |= 0x8;
    const gguf_context* g = ctx.gguf.get();
    if (taleverk_status st = read_encoder_model_kvs(*m, g)) return st;
    H& hp = m->hparams;
    if (taleverk_status st = load_granite5_ctc_hparams(g, hp)) return st;

    MelFrontendConfig cfg;
    cfg.sample_rate = hp.sample_rate;
    cfg.num_mels = hp.num_mels;
    cfg.n_fft = hp.n_fft;
    cfg.win_length = hp.win_length;
    cfg.hop_length = hp.hop_length;
    cfg.pre_emphasis = 0.0f;
    cfg.f_min = 0.0f;
    cfg.f_max = float(hp.sample_rate) * 0.5f;
    cfg.pad_mode = hp.pad_mode;
    cfg.window = hp.window;
    cfg.normalize = hp.normalize;
    const std::pair<const char*, std::pair<std::vector<float>*, size_t>> tables[] = {
        {"frontend.mel_filterbank", {&cfg.mel_filterbank, size_t(hp.num_mels) * (hp.n_fft / 2 + 1)}},
        {"frontend.window", {&cfg.window_values, size_t(hp.win_length)}},
    };
    for (const auto& [name, dest] : tables) {
        const int got = read_tensor_f32(g, ctx, name, dest.second, kLabel, *dest.first);
        if (got == 1) return load_error("granite5_ctc: missing tensor \"%s\"", name);
        if (got != 0) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    m->frontend.emplace(std::move(cfg));

    if (taleverk_status st = load_encoder_weights(*m, ctx, params, kLabel, [&](ggml_context* w) {
            return bind_weights(w, hp, m->weights);
        }))
        return st;
    ctx.gguf.reset();
    if (taleverk_status st = fuse_batch_norm(*m)) return st;
    m->load_time_us = load_duration_us(start);
    return TALEVERK_STATUS_OK;
}

taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out) {
    return init_encoder_session<Granite5CtcSession>(model, granite5_ctc_ops(), params, out);
}

const taleverk_arch_ops& granite5_ctc_ops() {
    static const taleverk_arch_ops ops{
        .name = "granite_speech5_ctc",
        .load = &load,
        .init_context = &init_context,
        .run = &run,
        .run_batch = &run_batch,
    };
    return ops;
}

}  // namespace tvk::granite5_ctc
