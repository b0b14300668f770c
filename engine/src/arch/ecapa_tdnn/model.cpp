// ECAPA-TDNN files: the geometry and its checks, the labels, the weights
// (Q8_0 matrices widened to F16 on several threads), the first layer's
// rearranged weight and the operations table.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <fstream>

#include "ecapa_tdnn.h"
#include "frontend/workers.h"
#include "graph_memory.h"
#include "log.h"
#include "weights.h"

namespace tvk::ecapa_tdnn {
namespace {

// Loads an ECAPA-TDNN language identifier from a GGUF file into a Model with its weights on a
// backend. load runs the stages in a fixed order: geometry, labels, mel front end, tensor binding,
// re-typing, allocation, data and the derived first-layer weight. Binding checks shapes against
// the geometry and the label count, so both must be known by then. widen_q8_0 changes only tensor
// descriptions and records them in Model::widened; load_weights later uses that list to convert
// the matching file data.
const std::vector<ggml_type>& kVector = kWeightF32;
const std::vector<ggml_type>& kConv = kWeightConv;
const std::vector<ggml_type>& kMatrix = kWeightMatrix;

// The weight's shape comes from the caller because convolutions have three dimensions and dense
// units two. Bias, scale and shift hold one value per output channel. The suffixes are passed in
// because convolutions store their weight under ".conv.weight" and dense units under ".weight".
void bind_unit(TensorBinder& b, Unit& u, const std::string& prefix, const char* weight, const char* bias,
               const std::vector<ggml_type>& types, std::vector<int64_t> ne, int64_t width) {
    b(u.w, (prefix + weight).c_str(), types, std::move(ne));
    b(u.b, (prefix + bias).c_str(), kVector, {width});
    b(u.scale, (prefix + ".bn.scale").c_str(), kVector, {width});
    b(u.shift, (prefix + ".bn.shift").c_str(), kVector, {width});
}

}  // namespace

// Release runs from dependants to owners: each buffer goes before the context describing its
// tensors, and both go before the backends that allocated them. Clearing the base class's backend
// pointer afterwards keeps it from naming a freed backend.
Model::~Model() {
    derived_buffer.reset();
    derived_ctx.reset();
    weight_buffer.reset();
    weight_ctx.reset();
    std::reverse(selection.backends.begin(), selection.backends.end());
    selection.free_all();
    backend = nullptr;
    frontend.reset();
}

// The list must have exactly one entry per stage. out is written only after both checks pass, so a
// failed read leaves it as it was.
taleverk_status read_stage_list(const gguf_context* g, const char* key, std::array<int32_t, kStages>& out) {
    std::vector<int32_t> v;
    if (gguf_get_i32_array(g, key, v) != 1)
        return load_error("%s: required KV \"%s\" missing or not an int32 array", kArch, key);
    if (v.size() != kStages)
        return load_error("%s: KV \"%s\" has %zu entries, expected %zu", kArch, key, v.size(), size_t{kStages});
    std::copy(v.begin(), v.end(), out.begin());
    return TALEVERK_STATUS_OK;
}

// Reads every key first and judges the values afterwards, so a missing key is reported before a
// bad one. n_labels is not set here; load takes it from the label list.
taleverk_status read_hparams(const gguf_context* g, Hparams& h) {
    if (g == nullptr) return TALEVERK_STATUS_INVALID_ARGUMENT;
    const std::pair<const char*, int32_t*> front[] = {
        {"stt.frontend.sample_rate", &h.sample_rate}, {"stt.frontend.n_fft", &h.n_fft},
        {"stt.frontend.hop_length", &h.hop_length},   {"stt.frontend.win_length", &h.win_length},
        {"stt.frontend.num_mels", &h.num_mels},
    };
    for (const auto& [key, field] : front)
        if (taleverk_status st = gguf_get_required_u32(g, key, kArch, *field)) return st;
    if (taleverk_status st = gguf_get_required_str(g, "stt.frontend.window", kArch, h.window)) return st;
    if (taleverk_status st = gguf_get_required_str(g, "stt.frontend.pad_mode", kArch, h.pad_mode)) return st;
    if (taleverk_status st = gguf_get_required_f32(g, "stt.frontend.log_clamp_min", kArch, h.log_clamp_min)) return st;
    if (taleverk_status st = gguf_get_required_f32(g, "stt.frontend.top_db", kArch, h.top_db)) return st;
    if (taleverk_status st = gguf_get_required_str(g, "stt.frontend.normalize", kArch, h.normalize)) return st;
    if (taleverk_status st = read_stage_list(g, "stt.ecapa_tdnn.channels", h.channels)) return st;
    if (taleverk_status st = read_stage_list(g, "stt.ecapa_tdnn.kernel_sizes", h.kernel_sizes)) return st;
    if (taleverk_status st = read_stage_list(g, "stt.ecapa_tdnn.dilations", h.dilations)) return st;
    const std::pair<const char*, int32_t*> sizes[] = {
        {"stt.ecapa_tdnn.res2net_scale", &h.res2net_scale},
        {"stt.ecapa_tdnn.se_channels", &h.se_channels},
        {"stt.ecapa_tdnn.attention_channels", &h.attention_channels},
    };
    for (const auto& [key, field] : sizes)
        if (taleverk_status st = gguf_get_required_u32(g, key, kArch, *field)) return st;
    if (taleverk_status st = gguf_get_required_f32(g, "stt.ecapa_tdnn.asp_eps", kArch, h.asp_eps)) return st;
    if (taleverk_status st = gguf_get_required_u32(g, "stt.ecapa_tdnn.embedding_dim", kArch, h.embedding_dim))
        return st;
    if (taleverk_status st = gguf_get_required_u32(g, "stt.ecapa_tdnn.classifier_hidden", kArch, h.classifier_hidden))
        return st;
    if (taleverk_status st =
            gguf_get_required_f32(g, "stt.ecapa_tdnn.classifier_leaky_slope", kArch, h.classifier_leaky_slope))
        return st;

    if (h.sample_rate != 16000)
        return load_error("%s: stt.frontend.sample_rate is %d; only 16000 is supported", kArch, h.sample_rate);
    if (h.n_fft < 1 || h.hop_length < 1 || h.win_length < 1 || h.num_mels < 1)
        return load_error("%s: frontend dimensions must be positive (n_fft=%d hop_length=%d win_length=%d num_mels=%d)",
                    kArch, h.n_fft, h.hop_length, h.win_length, h.num_mels);
    if (h.win_length > h.n_fft) return load_error("%s: frontend win_length (%d) > n_fft (%d)", kArch, h.win_length, h.n_fft);
    // Exactly one combination of window, padding and normalization is accepted, and the message
    // prints all three so that the odd one out can be seen.
    if (h.window != "hamming_periodic" || h.pad_mode != "constant" || h.normalize != "sentence_mean")
        return load_error("%s: unsupported front end (window=%s pad_mode=%s normalize=%s)", kArch, h.window.c_str(),
                    h.pad_mode.c_str(), h.normalize.c_str());
    // Hparams::pad is dilation * (kernel - 1) / 2 on each side, which keeps the frame count only
    // for an odd kernel. k = 3 with d = 4 pads 4 + 4 and consumes 8; k = 4 with d = 1 would pad 1
    // + 1 but consume 3, losing a frame.
    for (int i = 0; i < kStages; ++i)
        if (h.kernel_sizes[i] < 1 || h.kernel_sizes[i] % 2 == 0 || h.dilations[i] < 1)
            return load_error("%s: stage %d needs an odd kernel and positive dilation (k=%d d=%d)", kArch, i,
                        h.kernel_sizes[i], h.dilations[i]);
    // The aggregation weights are bound as plain matrices with no kernel dimension, so any other
    // kernel size could not be represented.
    if (h.kernel_sizes[4] != 1 || h.dilations[4] != 1)
        return load_error("%s: MFA stage must be k=1 d=1, got k=%d d=%d", kArch, h.kernel_sizes[4], h.dilations[4]);
    // bind_tensors uses the single width C for the first convolution and all three blocks, so a
    // differing width would contradict the shapes it demands.
    for (int i = 1; i <= 3; ++i)
        if (h.channels[i] != h.channels[0])
            return load_error("%s: channels[%d] = %d differs from channels[0] = %d", kArch, i, h.channels[i], h.channels[0]);
    // The aggregation takes the outputs of three blocks side by side, so 1024 block channels
    // require 3072 here. The product is computed in 64 bits because three times a large int32 from
    // the file could overflow.
    if (int64_t{h.channels[4]} != 3 * int64_t{h.channels[0]})
        return load_error("%s: MFA channels %d must equal %d x block channels %d", kArch, h.channels[4], 3, h.channels[0]);
    // Each block splits its channels evenly over the branches: 1024 channels make 8 branches of
    // 128. The branch count is a compile-time constant that sizes arrays in Block, so the file has
    // to match it.
    if (h.res2net_scale != kBranches || h.channels[0] < 1 || h.channels[0] % kBranches != 0)
        return load_error("%s: res2net_scale must be %d and divide channels[0] (got %d, %d)", kArch, kBranches,
                    h.res2net_scale, h.channels[0]);
    // The squeeze-excitation, the attentive pooling and the classifier are
    // products of these widths.
    return check_sizes(kArch, {size_at_least("stt.ecapa_tdnn.se_channels", h.se_channels),
                               size_at_least("stt.ecapa_tdnn.attention_channels", h.attention_channels),
                               size_at_least("stt.ecapa_tdnn.embedding_dim", h.embedding_dim),
                               size_at_least("stt.ecapa_tdnn.classifier_hidden", h.classifier_hidden)});
}

// h.n_labels must be set before this call, as it is the output width of the classifier. Shapes are
// in ggml order, so a matrix {in, out} has its input width first.
taleverk_status bind_tensors(ggml_context* ctx, const Hparams& h, Weights& w) {
    const int64_t C = h.C(), M = h.M(), S = h.se_channels, A = h.attention_channels, E = h.embedding_dim;
    const int64_t Kh = h.classifier_hidden, L = h.n_labels, br = C / kBranches;
    TensorBinder b{ctx, "", kArch};
    // A real FFT of n_fft samples has n_fft / 2 + 1 bins, so n_fft = 400 gives rows of 201 values,
    // one row per mel band.
    b(w.filterbank, "frontend.mel_filterbank", kVector, {h.n_fft / 2 + 1, h.num_mels});
    // The kernel position is the last dimension here, after mel band and output channel.
    // build_im2col_weight depends on exactly this layout when it computes its source index.
    bind_unit(b, w.conv0, "blk.0", ".conv.weight", ".conv.bias", kConv, {h.num_mels, C, h.kernel_sizes[0]}, C);
    // n is the stage number, used for tensor names and kernel_sizes, where stage 0 is the first
    // convolution. The blocks array starts at stage 1, hence n - 1.
    for (int n = 1; n <= 3; ++n) {
        Block& blk = w.blocks[static_cast<size_t>(n - 1)];
        const std::string p = "blk." + std::to_string(n);
        bind_unit(b, blk.tdnn1, p + ".tdnn1", ".weight", ".bias", kMatrix, {C, C}, C);
        // Eight branches have only seven convolutions, since in a Res2Net block the first branch
        // passes through unchanged.
        for (int j = 0; j < kBranches - 1; ++j)
            bind_unit(b, blk.res2[static_cast<size_t>(j)], p + ".res2." + std::to_string(j), ".conv.weight",
                      ".conv.bias", kConv, {br, br, h.kernel_sizes[n]}, br);
        bind_unit(b, blk.tdnn2, p + ".tdnn2", ".weight", ".bias", kMatrix, {C, C}, C);
        b(blk.se_c1_w, (p + ".se.c1.weight").c_str(), kMatrix, {C, S});
        b(blk.se_c1_b, (p + ".se.c1.bias").c_str(), kVector, {S});
        b(blk.se_c2_w, (p + ".se.c2.weight").c_str(), kMatrix, {S, C});
        b(blk.se_c2_b, (p + ".se.c2.bias").c_str(), kVector, {C});
    }
    // The weight over 3C inputs is stored as three {C, M} matrices, one per block, with a single
    // shared bias and batch norm. Summing the three products equals one product with the
    // concatenated inputs.
    for (int i = 0; i < 3; ++i)
        b(w.mfa_w[static_cast<size_t>(i)], ("mfa.w" + std::to_string(i + 1) + ".weight").c_str(), kMatrix, {C, M});
    b(w.mfa_b, "mfa.bias", kVector, {M});
    b(w.mfa_scale, "mfa.bn.scale", kVector, {M});
    b(w.mfa_shift, "mfa.bn.shift", kVector, {M});
    // The attention's input is split in the same way, into the frame features, their mean and
    // their standard deviation, each M wide and mapped to A.
    b(w.asp_x_w, "asp.tdnn.x.weight", kMatrix, {M, A});
    b(w.asp_mean_w, "asp.tdnn.mean.weight", kMatrix, {M, A});
    b(w.asp_std_w, "asp.tdnn.std.weight", kMatrix, {M, A});
    b(w.asp_b, "asp.tdnn.bias", kVector, {A});
    b(w.asp_scale, "asp.tdnn.bn.scale", kVector, {A});
    b(w.asp_shift, "asp.tdnn.bn.shift", kVector, {A});
    b(w.asp_attn_w, "asp.attn.weight", kMatrix, {A, M});
    b(w.asp_attn_b, "asp.attn.bias", kVector, {M});
    // Pooling yields a mean and a standard deviation per channel, so the embedding layer's input
    // is twice M: 6144 for M = 3072.
    b(w.fc_w, "fc.weight", kMatrix, {2 * M, E});
    b(w.fc_b, "fc.bias", kVector, {E});
    b(w.cls1_w, "cls.l1.weight", kMatrix, {E, Kh});
    b(w.cls1_b, "cls.l1.bias", kVector, {Kh});
    b(w.cls_out_w, "cls.out.weight", kMatrix, {Kh, L});
    b(w.cls_out_b, "cls.out.bias", kVector, {L});
    return b.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

// Rewrites only the type and strides and moves no data. It must run before the buffer is
// allocated, because the allocation size follows from these fields; afterwards the larger F16
// values would overrun the space.
int32_t widen_q8_0(ggml_context* ctx, std::vector<ggml_tensor*>& widened) {
    widened.clear();
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        if (t->type != GGML_TYPE_Q8_0) continue;
        t->type = GGML_TYPE_F16;
        // Q8_0 strides count 34-byte blocks of 32 values, so all of them must be rebuilt for
        // 2-byte elements. For a 1024 x 1024 matrix nb[0] becomes 2, nb[1] goes from 1088 to 2048
        // and nb[2] becomes 2097152.
        t->nb[0] = ggml_type_size(GGML_TYPE_F16);
        t->nb[1] = t->nb[0] * static_cast<size_t>(t->ne[0]);
        for (int i = 2; i < GGML_MAX_DIMS; ++i) t->nb[i] = t->nb[i - 1] * static_cast<size_t>(t->ne[i - 1]);
        // Once re-typed, a tensor no longer shows that its file data is quantized; this list is
        // the only record of it.
        widened.push_back(t);
    }
    return static_cast<int32_t>(widened.size());
}

// Small tensors stay on the calling thread, where starting workers would cost more than it saves.
// From 128 blocks on, each worker gets at least 64: 128 blocks allow 2 workers and 640 allow 10,
// capped by default_threads().
int32_t widening_threads(int64_t blocks) {
    if (blocks < 128) return 1;
    return static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(default_threads(), blocks / 64)));
}

void widen_q8_0_blocks(const void* q8, int64_t blocks, ggml_fp16_t* out, int32_t threads) {
    // A thread count of zero or less is treated as one, which also keeps the divisions below
    // valid.
    const int64_t n = std::max<int32_t>(threads, 1);
    const size_t block_bytes = ggml_type_size(GGML_TYPE_Q8_0);
    const int64_t per = ggml_blck_size(GGML_TYPE_Q8_0);
    const auto to_float = ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float;
    run_workers(static_cast<int>(n), [&](int k) {
        // Neighbouring workers share the same boundary formula, so the ranges cover every block
        // once without overlap, and no lock is needed. 10 blocks over 4 workers split at 0, 2, 5,
        // 7 and 10. Cutting at whole blocks matters because a Q8_0 block cannot be decoded in
        // part.
        const int64_t from = k * blocks / n, to = (k + 1) * blocks / n;
        // The conversion goes through float32, in a scratch buffer private to each worker and
        // sized to its share.
        std::vector<float> f(static_cast<size_t>((to - from) * per));
        to_float(static_cast<const char*>(q8) + static_cast<size_t>(from) * block_bytes, f.data(), (to - from) * per);
        ggml_fp32_to_fp16_row(f.data(), out + from * per, (to - from) * per);
    });
}

// Walks the bound tensors, looks each one up by name in the GGUF index and copies its bytes from
// the file to the backend. The tensors must already be allocated. A failure midway leaves some
// weights filled and others not, so the model is usable only after an OK status.
taleverk_status load_weights(Model& m, const ModelLoadContext& ctx, const gguf_context* g) {
    std::ifstream in(ctx.path, std::ios::binary);
    if (!in) return load_error("%s: failed to reopen %s for tensor data", kArch, ctx.path.c_str());
    const size_t data_offset = gguf_get_data_offset(g);
    std::vector<char> bytes;
    std::vector<ggml_fp16_t> half;
    for (ggml_tensor* t = ggml_get_first_tensor(m.weight_ctx.get()); t != nullptr;
         t = ggml_get_next_tensor(m.weight_ctx.get(), t)) {
        const int64_t id = gguf_find_tensor(g, t->name);
        if (id < 0) return load_error("%s: tensor \"%s\" not in gguf data", kArch, t->name);
        // Tensors are matched by address, so the list must come from this same context.
        const bool wide = std::find(m.widened.begin(), m.widened.end(), t) != m.widened.end();
        const ggml_type file_type = gguf_get_tensor_type(g, id);
        // A widened tensor must be Q8_0 in the file although it is now F16 in memory; for the
        // others both types must agree.
        if (file_type != (wide ? GGML_TYPE_Q8_0 : t->type))
            return load_error("%s: tensor \"%s\" is %s in the file but bound as %s", kArch, t->name,
                        ggml_type_name(file_type), ggml_type_name(t->type));
        const size_t size = gguf_get_tensor_size(g, id);
        // Widened tensors are left out because their size in memory differs from that in the file;
        // they get their own check below.
        if (!wide && size != ggml_nbytes(t)) return load_error("%s: tensor \"%s\" size mismatch", kArch, t->name);
        bytes.resize(size);
        // Tensor offsets in GGUF are relative to the start of the data section, so its offset has
        // to be added.
        in.seekg(static_cast<std::streamoff>(data_offset + gguf_get_tensor_offset(g, id)));
        if (!in.read(bytes.data(), static_cast<std::streamsize>(size)))
            return load_error("%s: short read for tensor \"%s\" (%zu bytes)", kArch, t->name, size);
        if (!wide) {
            ggml_backend_tensor_set(t, bytes.data(), 0, size);
            continue;
        }
        const int64_t n = ggml_nelements(t);
        // Confirms that the bytes read hold all n values before the workers decode them. A 1024 x
        // 1024 matrix is 32768 blocks or 1114112 bytes in the file and becomes 2097152 bytes as
        // F16.
        if (size != ggml_row_size(GGML_TYPE_Q8_0, n))
            return load_error("%s: Q8_0 tensor \"%s\" size mismatch", kArch, t->name);
        const int64_t blocks = n / ggml_blck_size(GGML_TYPE_Q8_0);
        half.resize(static_cast<size_t>(n));
        widen_q8_0_blocks(bytes.data(), blocks, half.data(), widening_threads(blocks));
        ggml_backend_tensor_set(t, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    }
    return TALEVERK_STATUS_OK;
}

// Rearranges the first convolution's weight so that the layer becomes a matrix product with the
// rows im2col_reflect builds. It reads the weight back from the backend, so it has to follow
// load_weights.
taleverk_status build_im2col_weight(Model& m) {
    const Hparams& h = m.hp;
    ggml_tensor* src = m.w.conv0.w;
    // R is rounded up to a multiple of 32: a kernel of 5 over 60 mel bands needs 300 values, and
    // (300 + 31) / 32 * 32 gives 320.
    const int64_t R = h.im2col_rows(), C = h.C(), K = h.kernel_sizes[0], F = h.num_mels;
    m.derived_ctx.reset(graph_context(ggml_tensor_overhead() * 4));
    if (!m.derived_ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;
    // Takes the source's type, which is F32 or F16 by the time the values are written below; a
    // Q8_0 weight was already widened.
    ggml_tensor* t = ggml_new_tensor_2d(m.derived_ctx.get(), src->type, R, C);
    if (t == nullptr) return TALEVERK_STATUS_OUT_OF_MEMORY;
    ggml_set_name(t, "blk.0.conv.weight.im2col");
    m.derived_buffer.reset(ggml_backend_alloc_ctx_tensors(m.derived_ctx.get(), m.selection.primary));
    if (!m.derived_buffer) return TALEVERK_STATUS_OUT_OF_MEMORY;
    std::vector<float> w;
    if (!tensor_to_host_f32(src, w, kArch)) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    // The zero fill matters for the columns past K * F, such as 300 to 319 in a row of 320: the
    // padding then adds nothing to the product.
    std::vector<float> rows(static_cast<size_t>(R * C), 0.0f);
    // Each row gathers one output channel's whole kernel, frame after frame, with the mel bands of
    // a frame side by side. With F = 60, C = 1024 and R = 320, the value for o = 1, k = 2, f = 3
    // moves from index 3 + 60 * (1 + 1024 * 2) = 122943 to 320 + 120 + 3 = 443.
    for (int64_t o = 0; o < C; ++o)
        for (int64_t k = 0; k < K; ++k)
            for (int64_t f = 0; f < F; ++f) rows[static_cast<size_t>(o * R + k * F + f)] = w[static_cast<size_t>(f + F * (o + C * k))];
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(t, rows.data(), 0, rows.size() * sizeof(float));
    } else {
        std::vector<ggml_fp16_t> half(rows.size());
        ggml_fp32_to_fp16_row(rows.data(), half.data(), static_cast<int64_t>(rows.size()));
        ggml_backend_tensor_set(t, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    }
    m.w.conv0_im2col = t;
    return TALEVERK_STATUS_OK;
}

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    const int64_t start = ggml_time_us();
    auto* m = new Model();
    *out = m;  // the core destroys it on a failed load
    m->ops = &ecapa_tdnn_ops();
    m->variant = ctx.variant.empty() ? kDefaultVariant : ctx.variant;
    const gguf_context* g = ctx.gguf.get();
    Hparams& h = m->hp;
    if (taleverk_status st = read_hparams(g, h)) return st;
    std::vector<std::string> codes, names, aliases;
    if (gguf_get_str_array(g, "stt.langid.labels.codes", codes) != 1 ||
        gguf_get_str_array(g, "stt.langid.labels.names", names) != 1)
        return load_error("%s: stt.langid.labels.codes / names missing or not string arrays", kArch);
    // Aliases are optional: only the result for a wrong type is an error here, while an absent key
    // leaves the list empty. Codes and names are both required.
    if (gguf_get_str_array(g, "stt.langid.labels.aliases", aliases) == 2)
        return load_error("%s: stt.langid.labels.aliases is not a string array", kArch);
    if (taleverk_status st = LabelTable::build(codes, names, aliases, kArch, m->labels)) return st;
    // Must be set before bind_tensors, which checks the classifier's output layer against it.
    h.n_labels = static_cast<int32_t>(codes.size());

    const size_t bins = static_cast<size_t>(h.n_fft / 2 + 1) * static_cast<size_t>(h.num_mels);
    MelFrontendConfig fc;
    fc.sample_rate = h.sample_rate;
    fc.num_mels = h.num_mels;
    fc.n_fft = h.n_fft;
    fc.win_length = h.win_length;
    fc.hop_length = h.hop_length;
    fc.window = h.window;
    fc.pad_mode = h.pad_mode;
    fc.log_clamp_min = h.log_clamp_min;
    fc.top_db = h.top_db;
    fc.normalize = h.normalize;
    fc.pre_emphasis = 0.0f;
    // The front end gets its own host copy of the filterbank, read straight from the file, because
    // the backend weights are not allocated yet.
    if (read_tensor_f32(g, ctx, "frontend.mel_filterbank", bins, kArch, fc.mel_filterbank) != 0)
        return load_error("%s: frontend.mel_filterbank missing or unreadable (expected %zu f32 values)", kArch, bins);
    m->frontend.emplace(std::move(fc));

    // Ownership of the tensor descriptions moves from the load context to the model, so ctx.meta
    // is empty from here on.
    m->weight_ctx = std::move(ctx.meta);
    if (!m->weight_ctx) return load_error("%s: failed to reopen \"%s\" for tensor data", kArch, ctx.path.c_str());
    if (taleverk_status st = bind_tensors(m->weight_ctx.get(), h, m->w)) return st;
    // Sits between binding, which still has to see the file's types, and placement, which
    // allocates by the new ones.
    if (const int32_t n = widen_q8_0(m->weight_ctx.get(), m->widened); n > 0)
        log(TALEVERK_LOG_INFO, "%s: %d Q8_0 weights widened to F16 at load", kArch, n);
    if (taleverk_status st =
            place_model_weights(*m, m->selection, m->weight_ctx.get(), m->weight_buffer, params, kArch, kArch))
        return st;
    if (taleverk_status st = load_weights(*m, ctx, g)) return st;
    if (taleverk_status st = build_im2col_weight(*m)) {
        log(TALEVERK_LOG_ERROR, "%s: derived weight allocation failed", kArch);
        return st;
    }
    // g points into this object and is dangling from here on, so code that reads keys belongs
    // above this line.
    ctx.gguf.reset();
    m->roles = TALEVERK_ROLE_LANGID;
    m->set_feature(3);
    // Kept at 1 or more, so a finished load does not report zero even if the clock did not
    // advance.
    m->load_time_us = std::max<int64_t>(1, ggml_time_us() - start);
    return TALEVERK_STATUS_OK;
}

const taleverk_arch_ops& ecapa_tdnn_ops() {
    // Only the language-identification operations are filled in; the slots not named here are
    // value-initialized. The static lives until the program ends, so the ops pointer stored in
    // each model stays valid.
    static const taleverk_arch_ops ops{
        .name = kArch,
        .load = &load,
        .langid_ops = &langid_ops(),
    };
    return ops;
}

}  // namespace tvk::ecapa_tdnn
