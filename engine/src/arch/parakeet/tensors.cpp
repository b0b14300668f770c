// Parakeet tensors: every weight looked up, type- and shape-checked and
// bound in file order, before any data is read.
#include <cstdio>
#include <string>

#include "log.h"
#include "parakeet.h"
#include "weights.h"

namespace tvk::parakeet {
namespace {

// Fills ParakeetWeights by calling one TensorBinder per weight with the destination slot, the
// tensor name, the accepted types and the shape worked out from the hyperparameters. bind_tensors
// runs bind_encoder_tensors first, which binds the convolution stem and then calls bind_block per
// layer; the CTC head or the prediction and joint networks follow, then the optional prompt,
// speaker and VAD parts. Failures gather in the binder's ok flag, which is read at a few points
// and turned into a load error. Shapes are in ggml order, input width first, so {d, F} maps d
// values to F.
const std::vector<ggml_type>& kF32 = kWeightF32;
const std::vector<ggml_type>& kConv = kWeightConv;
const std::vector<ggml_type>& kMatrix = kWeightMatrix;
using Binder = TensorBinder;

// The format must take exactly one int. snprintf cuts the result at 127 characters, and returning
// a std::string copies it out of the stack buffer. "enc.blocks.%d." with 3 gives "enc.blocks.3.".
std::string indexed(const char* fmt, int i) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, i);
    return buf;
}

// Names here are relative to one layer, so the caller must set b.prefix to that layer's
// "enc.blocks.N." before each call. A failure shows only in b.ok, which the caller tests after the
// layer.
void bind_block(Binder& b, const ParakeetHparams& h, ParakeetBlockWeights& w) {
    // dk is the width of one attention head: d_model 1024 with 8 heads gives 128. n_heads must be
    // non-zero by this point, and both position biases hold one dk vector per head.
    const int64_t d = h.d_model, F = h.d_ff, dk = h.d_model / h.n_heads, H = h.n_heads, K = h.conv_kernel;
    b(w.norm_ff1_w, "norm_ff1.weight", kF32, {d});
    b(w.norm_ff1_b, "norm_ff1.bias", kF32, {d});
    b(w.ff1_linear1_w, "ff1.linear1.weight", kMatrix, {d, F});
    b(w.ff1_linear2_w, "ff1.linear2.weight", kMatrix, {F, d});
    b(w.norm_attn_w, "norm_attn.weight", kF32, {d});
    b(w.norm_attn_b, "norm_attn.bias", kF32, {d});
    b(w.linear_q_w, "attn.linear_q.weight", kMatrix, {d, d});
    b(w.linear_k_w, "attn.linear_k.weight", kMatrix, {d, d});
    b(w.linear_v_w, "attn.linear_v.weight", kMatrix, {d, d});
    b(w.linear_out_w, "attn.linear_out.weight", kMatrix, {d, d});
    b(w.linear_pos_w, "attn.linear_pos.weight", kMatrix, {d, d});
    b(w.pos_bias_u, "attn.pos_bias_u", kF32, {dk, H});
    b(w.pos_bias_v, "attn.pos_bias_v", kF32, {dk, H});
    b(w.norm_conv_w, "norm_conv.weight", kF32, {d});
    b(w.norm_conv_b, "norm_conv.bias", kF32, {d});
    // Convolution kernels are laid out as kernel width, input channels, output channels. The first
    // pointwise layer gives 2 * d channels while the depthwise one has d, so a gating step has to
    // halve them in between.
    b(w.pointwise1_w, "conv.pointwise1.weight", kConv, {1, d, 2 * d});
    b(w.depthwise_w, "conv.depthwise.weight", kConv, {K, 1, d});
    b(w.pointwise2_w, "conv.pointwise2.weight", kConv, {1, d, d});
    b(w.bn_w, "conv.bn.weight", kF32, {d});
    b(w.bn_b, "conv.bn.bias", kF32, {d});
    // The bn names are used for every norm type, but the running mean and variance exist only for
    // batch norm. Asking for them otherwise would fail a valid model.
    if (h.conv_norm_type == BatchNorm) {
        b(w.bn_running_mean, "conv.bn.running_mean", kF32, {d});
        b(w.bn_running_var, "conv.bn.running_var", kF32, {d});
    }
    b(w.norm_ff2_w, "norm_ff2.weight", kF32, {d});
    b(w.norm_ff2_b, "norm_ff2.bias", kF32, {d});
    b(w.ff2_linear1_w, "ff2.linear1.weight", kMatrix, {d, F});
    b(w.ff2_linear2_w, "ff2.linear2.weight", kMatrix, {F, d});
    b(w.norm_out_w, "norm_out.weight", kF32, {d});
    b(w.norm_out_b, "norm_out.bias", kF32, {d});
    // Only the linear and convolution biases depend on this flag; the norm biases above are bound
    // regardless. Without it these slots keep the value the fresh block was created with.
    if (!h.use_bias) return;
    b(w.ff1_linear1_b, "ff1.linear1.bias", kF32, {F});
    b(w.ff1_linear2_b, "ff1.linear2.bias", kF32, {d});
    b(w.linear_q_b, "attn.linear_q.bias", kF32, {d});
    b(w.linear_k_b, "attn.linear_k.bias", kF32, {d});
    b(w.linear_v_b, "attn.linear_v.bias", kF32, {d});
    b(w.linear_out_b, "attn.linear_out.bias", kF32, {d});
    b(w.pointwise1_b, "conv.pointwise1.bias", kF32, {2 * d});
    b(w.depthwise_b, "conv.depthwise.bias", kF32, {d});
    b(w.pointwise2_b, "conv.pointwise2.bias", kF32, {d});
    b(w.ff2_linear1_b, "ff2.linear1.bias", kF32, {F});
    b(w.ff2_linear2_b, "ff2.linear2.bias", kF32, {d});
}

// Reads the class count from the weight itself and stores it in the hyperparameters, which is why
// h is not const. The tensor is fetched directly first because the shape to check depends on that
// count.
bool bind_ctc(Binder& b, ParakeetHparams& h, ParakeetWeights& w) {
    ggml_tensor* t = ggml_get_tensor(b.ctx, "head.ctc.weight");
    if (t == nullptr) {
        log(TALEVERK_LOG_ERROR, "parakeet: missing tensor \"head.ctc.weight\"");
        return false;
    }
    const int64_t nc = t->ne[2];
    // The count includes one class beyond the vocabulary, so 1 would mean an empty vocabulary.
    if (nc <= 1) {
        log(TALEVERK_LOG_ERROR, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1", static_cast<long long>(nc));
        return false;
    }
    b(w.ctc.w, "head.ctc.weight", kMatrix, {1, h.d_model, nc});
    b(w.ctc.b, "head.ctc.bias", kF32, {nc});
    // Written only once both tensors have passed, so a failed bind leaves the hyperparameters as
    // they were.
    if (b.ok) h.ctc_n_classes = static_cast<int32_t>(nc);
    return b.ok;
}

}  // namespace

// Follows the mel axis through three stride-2 convolutions; the two context styles pad
// differently. With 128 mels, ChunkedLimited gives 65, 33, 17 and the other styles give 64, 32,
// 16. The result sets the input width of pre_out, so it must match the padding the graph uses.
int32_t pre_encode_rows(const ParakeetHparams& hp) {
    int32_t f = hp.num_mels;
    for (int i = 0; i < 3; ++i) f = hp.att_context_style == ChunkedLimited ? f / 2 + 1 : (f - 1) / 2 + 1;
    return f;
}

// The prefix goes in front of every name, so the same encoder can be bound from under another name
// root. The stem is checked before the layer count, and the count before any block is allocated.
taleverk_status bind_encoder_tensors(ggml_context* ctx, const ParakeetHparams& h, ParakeetWeights& w,
                                     const std::string& prefix, const char* label) {
    if (ctx == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const int64_t d = h.d_model, C = h.subsampling_channels;
    Binder b{ctx, prefix, label};
    // Stages pair a depthwise convolution with a pointwise one, 2 with 3 and 5 with 6. The
    // depthwise kernels have one input channel each; the pointwise ones mix all C channels.
    const std::pair<LinearPair*, const char*> depth[] = {{&w.pre_conv2, "2"}, {&w.pre_conv5, "5"}};
    b(w.pre_conv0.w, "enc.pre_encode.conv.0.weight", kConv, {3, 3, 1, C});
    b(w.pre_conv0.b, "enc.pre_encode.conv.0.bias", kF32, {C});
    for (int stage = 0; stage < 2; ++stage) {
        LinearPair& dw = *depth[stage].first;
        LinearPair& pw = stage == 0 ? w.pre_conv3 : w.pre_conv6;
        const std::string n = depth[stage].second, m = stage == 0 ? "3" : "6";
        b(dw.w, ("enc.pre_encode.conv." + n + ".weight").c_str(), kConv, {3, 3, 1, C});
        b(dw.b, ("enc.pre_encode.conv." + n + ".bias").c_str(), kF32, {C});
        b(pw.w, ("enc.pre_encode.conv." + m + ".weight").c_str(), kConv, {1, 1, C, C});
        b(pw.b, ("enc.pre_encode.conv." + m + ".bias").c_str(), kF32, {C});
    }
    // Channels and remaining mel rows are flattened into one vector per frame: 256 channels and 17
    // rows need an input width of 4352.
    b(w.pre_out.w, "enc.pre_encode.out.weight", kMatrix, {C * pre_encode_rows(h), d});
    b(w.pre_out.b, "enc.pre_encode.out.bias", kF32, {d});

    if (!b.ok) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // Testing the status as a condition relies on the OK value being zero. A rejected count
    // returns here, before it can size the vector or drive the loop.
    if (taleverk_status st = check_layer_counts(ctx, label, {{"encoder", h.n_layers, 26}})) return st;
    // Clamping at 0 keeps a negative count from turning into a huge size_t. Assigning fresh blocks
    // also drops pointers left by an earlier bind.
    w.blocks.assign(static_cast<size_t>(std::max(h.n_layers, 0)), ParakeetBlockWeights{});
    for (int i = 0; i < h.n_layers && b.ok; ++i) {
        b.prefix = prefix + indexed("enc.blocks.%d.", i);
        bind_block(b, h, w.blocks[static_cast<size_t>(i)]);
    }
    return b.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

taleverk_status bind_tensors(ggml_context* ctx, ParakeetHparams& h, ParakeetWeights& w) {
    if (taleverk_status st = bind_encoder_tensors(ctx, h, w, "", "parakeet")) return st;
    const int64_t d = h.d_model;
    // The encoder's binder was local and ended with a layer prefix, so the heads start with a new
    // one and full names.
    Binder b{ctx, "", "parakeet"};

    if (h.head_kind == Ctc) {
        if (b.ok && !bind_ctc(b, h, w)) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    } else {
        const int64_t H = h.pred_hidden, V = h.pred_vocab, J = h.joint_hidden, E = h.joint_num_extra_outputs;
        b(w.pred_embed, "pred.embed.weight", kMatrix, {H, V});
        if (taleverk_status st = check_layer_counts(ctx, "parakeet", {{"prediction", h.pred_n_layers, 3}})) return st;
        w.pred_lstm.assign(static_cast<size_t>(std::max(h.pred_n_layers, 0)), LstmLayerTensors{});
        for (int i = 0; i < h.pred_n_layers && b.ok; ++i) {
            LstmLayerTensors& l = w.pred_lstm[static_cast<size_t>(i)];
            // The four LSTM gates are stacked in one matrix, hence 4 * H outputs: H of 640 gives
            // 2560. Each layer takes H inputs, the first from the embedding and later ones from
            // the layer below.
            b(l.wx, indexed("pred.lstm.%d.Wx", i).c_str(), kMatrix, {H, 4 * H});
            b(l.wh, indexed("pred.lstm.%d.Wh", i).c_str(), kMatrix, {H, 4 * H});
            b(l.bias, indexed("pred.lstm.%d.bias", i).c_str(), kF32, {4 * H});
        }
        // Encoder frames of width d and prediction states of width H are both projected to J so
        // that they can be combined before the output layer.
        b(w.joint_enc.w, "joint.enc.weight", kMatrix, {d, J});
        b(w.joint_enc.b, "joint.enc.bias", kF32, {J});
        b(w.joint_pred.w, "joint.pred.weight", kMatrix, {H, J});
        b(w.joint_pred.b, "joint.pred.bias", kF32, {J});
        b(w.joint_out.w, "joint.out.weight", kMatrix, {J, V + E});
        b(w.joint_out.b, "joint.out.bias", kF32, {V + E});
    }
    if (h.has_prompts) {
        // The input is an encoder frame widened by num_prompts values, and the second layer
        // returns to d, so the result can stand in for an encoder frame.
        b(w.prompt_first.w, "prompt.mlp.0.weight", kMatrix, {d + h.num_prompts, h.prompt_hidden});
        b(w.prompt_first.b, "prompt.mlp.0.bias", kF32, {h.prompt_hidden});
        b(w.prompt_second.w, "prompt.mlp.2.weight", kMatrix, {h.prompt_hidden, d});
        b(w.prompt_second.b, "prompt.mlp.2.bias", kF32, {d});
    }
    // Cleared even when the model has no speaker kernels, so binding twice neither appends
    // duplicates nor keeps old entries.
    w.speaker_kernels.clear();
    if (h.has_spk_kernel) {
        for (int32_t layer : h.spk_kernel_layers) {
            SpeakerKernel k;
            k.layer = layer;
            k.has_bg = h.add_bg_spk_kernel;
            // Joins the layer number and the position within the kernel into a name, such as
            // "enc.spk_kernel.0.3.weight" for layer 0 and part "3".
            const auto pair = [&](LinearPair& p, const char* fmt, const char* part) {
                const std::string base = indexed(fmt, layer);
                b(p.w, (base + part + ".weight").c_str(), kMatrix, {d, d});
                b(p.b, (base + part + ".bias").c_str(), kF32, {d});
            };
            pair(k.first, "enc.spk_kernel.%d.", "0");
            pair(k.second, "enc.spk_kernel.%d.", "3");
            if (k.has_bg) {
                pair(k.bg_first, "enc.bg_spk_kernel.%d.", "0");
                pair(k.bg_second, "enc.bg_spk_kernel.%d.", "3");
            }
            // The slots are filled in the local k, so the copy has to come after all its pairs are
            // bound.
            w.speaker_kernels.push_back(k);
        }
    }
    // The middle convolution spans B frames and keeps A channels; the last one reduces them to a
    // single value per frame.
    if (h.has_vad_head) {
        const int64_t A = h.vad_hidden, B = h.vad_context_kernel;
        b(w.vad_proj.w, "vad.proj.weight", kConv, {1, d, A});
        b(w.vad_proj.b, "vad.proj.bias", kF32, {A});
        b(w.vad_ctx.w, "vad.ctx.weight", kConv, {B, A, A});
        b(w.vad_ctx.b, "vad.ctx.bias", kF32, {A});
        b(w.vad_out.w, "vad.out.weight", kConv, {1, A, 1});
        b(w.vad_out.b, "vad.out.bias", kF32, {1});
    }
    return b.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace tvk::parakeet
