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

// Expected shapes are computed from the hyperparameters, so these must be read and checked first.
// A missing or misshapen tensor shows up in bind.ok, which decides the status at the end.
taleverk_status bind_weights(ggml_context* ctx, const H& hp, Granite5CtcWeights& w) {
    const auto& kF32 = kWeightF32;
    // A is the total attention width and need not equal hidden: 8 heads of 128 give 1024. The
    // products are formed in 64 bits because one operand is widened before multiplying.
    const int64_t D = hp.hidden, A = int64_t(hp.n_heads) * hp.head_dim, F = hp.intermediate, C = hp.output_dim,
                  E = D * hp.conv_expansion, K = hp.conv_kernel_size;
    TensorBinder bind{ctx, "", kLabel};
    granite_conformer::bind_encoder_heads(bind, hp.input_dim, D, C, w.input_w, w.input_b, w.ctc_w, w.ctc_b, w.bypass_w,
                                          w.bypass_b);
    // The block binder reports by return value, so its result is stored in bind.ok for the final
    // return to see. Blocks are not attempted once a head has failed.
    if (bind.ok)
        bind.ok = granite_conformer::bind_blocks(ctx, kLabel, hp.n_layers, {".linear1", ".linear2", '.', "norm_out", false},
                                                 {D, F, A, hp.head_dim, hp.max_pos_emb, E, K}, w.blocks, w.batch_norms);
    // A real FFT of n_fft points has n_fft / 2 + 1 bins, so 512 points need 257 weights per mel
    // band.
    bind(w.mel_filterbank, "frontend.mel_filterbank", kF32, {hp.n_fft / 2 + 1, hp.num_mels});
    bind(w.window, "frontend.window", kF32, {hp.win_length});
    return bind.ok ? TALEVERK_STATUS_OK : TALEVERK_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

// The binary search relies on the sort done in load_granite5_ctc_hparams; a list filled elsewhere
// has to be ascending too. With {3, 7}, blocks 3 and 7 halve and an empty list halves nowhere.
bool Granite5CtcHParams::halves(int block) const {
    return std::binary_search(subsample_layers.begin(), subsample_layers.end(), block);
}

// The buffer goes before the context whose tensors point into it. Spelling the order out keeps it
// the same even if the members are rearranged.
Granite5CtcModel::~Granite5CtcModel() {
    bn_buffer.reset();
    bn_ctx.reset();
}

// Reads in two groups with checks between and after them, and returns at the first failure,
// leaving h partly filled. Callers should use h only after an OK status.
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
    // Only code 2, a wrong type, is an error here. With any other code the list is used as it
    // stands, and an empty one means that no block halves the time axis.
    const int got = gguf_get_i32_array(g, "stt.granite5_ctc.encoder.subsample_layers", h.subsample_layers);
    if (got == 2) return load_error("granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type");
    // The file may list the blocks in any order, while halves() searches a sorted list.
    std::sort(h.subsample_layers.begin(), h.subsample_layers.end());
    // Entries are block indices from 0, so 16 layers allow 0 to 15. The check needs n_layers,
    // which the first group of keys has already supplied.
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
    // This and the next checks refuse settings the front end has no path for, so that a file with
    // other settings fails at load and does not quietly yield wrong features.
    if (h.normalize != "per_utterance")
        return load_error("granite5_ctc: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                          h.normalize.c_str());
    if (h.window != "hann_periodic")
        return load_error("granite5_ctc: unsupported frontend window \"%s\" (only \"hann_periodic\")", h.window.c_str());
    if (h.mel_norm != "htk")
        return load_error("granite5_ctc: unsupported frontend mel_norm \"%s\" (only \"htk\")", h.mel_norm.c_str());
    // Later code pairs frames with a literal 2, as in the feature count below, so another factor
    // would not be honoured.
    if (h.stack_factor != 2) return load_error("granite5_ctc: unsupported frontend stack_factor %d (only 2)", h.stack_factor);
    if (h.delta_win_length != 3)
        return load_error("granite5_ctc: unsupported frontend delta_win_length %d (only 3; the host delta kernel is the "
                          "win_length=3 special case)",
                          h.delta_win_length);
    // Deltas double the mel values and stacking doubles them again: 80 mels give 80 * 2 * 2 = 320
    // with deltas and 160 without. The result must equal the width that the input projection is
    // bound with.
    const int dm = h.deltas ? 2 : 1, produced = h.num_mels * dm * 2;
    if (produced != h.input_dim)
        return load_error("granite5_ctc: frontend produces %d features (%d mel x %d delta x %d stack) but "
                          "encoder.input_dim is %d",
                          produced, h.num_mels, dm, 2, h.input_dim);
    // An odd kernel pads equally on both sides, 7 and 7 for a kernel of 15, and so keeps the frame
    // count. Zero counts as even and is refused here as well.
    if (h.conv_kernel_size % 2 == 0)
        return load_error("granite5_ctc: conv_kernel_size %d is even; SAME padding requires an odd kernel",
                          h.conv_kernel_size);
    // These values become tensor dimensions in bind_weights, so they are checked before a shape is
    // built from them.
    if (taleverk_status st = check_sizes("granite5_ctc", {size_at_least("stt.granite5_ctc.encoder.hidden", h.hidden),
                                                          size_at_least("stt.granite5_ctc.encoder.n_heads", h.n_heads),
                                                          size_at_least("stt.granite5_ctc.encoder.head_dim", h.head_dim),
                                                          size_at_least("stt.granite5_ctc.encoder.intermediate",
                                                                        h.intermediate),
                                                          size_at_least("stt.granite5_ctc.encoder.output_dim",
                                                                        h.output_dim),
                                                          size_at_least("stt.granite5_ctc.encoder.conv_expansion",
                                                                        h.conv_expansion)}))
        return st;
    if (h.context_size < 1) return load_error("granite5_ctc: context_size must be positive, got %d", h.context_size);
    // Both ends are accepted here, so 16 is valid for 16 layers, unlike the block indices above,
    // which stop at 15.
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

// Needs bound and loaded weights and at least one selected backend, since it takes the last of the
// list. The folded tensors live in bn_ctx and bn_buffer, which the model must keep. An encoder
// without blocks has nothing to fold and succeeds.
taleverk_status fuse_batch_norm(Granite5CtcModel& m) {
    if (m.weights.blocks.empty()) return TALEVERK_STATUS_OK;
    if (!granite_conformer::fold_into_blocks(m.weights.blocks, m.weights.batch_norms, m.selection.backends.back(),
                                             m.bn_ctx, m.bn_buffer, "granite5_ctc"))
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    return TALEVERK_STATUS_OK;
}

// The steps depend on each other: hyperparameters give the mel settings and weight shapes, the
// tables and weights come from the open file, and folding needs the loaded weights. Reordering
// them breaks the later ones.
taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    const SteadyTime start = steady_now();
    auto* m = new_model<Granite5CtcModel>(out, granite5_ctc_ops(), ctx, "granite-speech-5.0-470m-turboctc");
    m->capabilities.native_sample_rate = 16000;
    m->capabilities.supports_translate = 0;
    m->features |= 0x8;
    const gguf_context* g = ctx.gguf.get();
    if (taleverk_status st = read_encoder_model_kvs(*m, g)) return st;
    H& hp = m->hparams;
    if (taleverk_status st = load_granite5_ctc_hparams(g, hp)) return st;

    // The hyperparameters give the settings and the file's tables complete them, before the front
    // end takes cfg over by move. cfg must not be read after that.
    MelFrontendConfig cfg = file_mel_config(hp);
    if (taleverk_status st = read_frontend_tables(g, ctx, kLabel, true, cfg)) return st;
    m->frontend.emplace(std::move(cfg));

    // The callback sees hp and m by reference and gets the context whose tensors it binds into
    // m->weights.
    if (taleverk_status st = load_encoder_weights(*m, ctx, params, kLabel, [&](ggml_context* w) {
            return bind_weights(w, hp, m->weights);
        }))
        return st;
    // Closes the file's metadata. g points into it and must not be used from here on.
    ctx.gguf.reset();
    if (taleverk_status st = fuse_batch_norm(*m)) return st;
    // Taken last, so the time covers the folding too.
    m->load_time_us = load_duration_us(start);
    return TALEVERK_STATUS_OK;
}

taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out) {
    return init_encoder_session<Granite5CtcSession>(model, granite5_ctc_ops(), params, out);
}

// The table is a function-local static: it is built once, on first use, and lives until the
// program ends, so references to it can be kept.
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
