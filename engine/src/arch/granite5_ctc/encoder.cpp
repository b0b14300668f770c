// Granite Speech 5 CTC features (log-mel frames, deltas, pairs stacked) and
// the encoder graph: input projection, Granite conformer blocks at their
// levels of length, self-conditioning and the CTC projection.
#include <cmath>

#include "blocks/common.h"
#include "granite5_ctc.h"
#include "log.h"

namespace tvk::granite5_ctc {

// Turns samples into T stacked frames, each covering two mel frames. Input shorter than one hop is
// refused, and out and T are written only on success.
taleverk_status compute_granite5_features(const MelFrontend& fe, const Granite5CtcHParams& hp, const float* samples,
                                          int32_t n, int32_t threads, std::vector<float>& out, int32_t& T) {
    if (samples == nullptr || n <= 0) return TALEVERK_STATUS_INVALID_ARGUMENT;
    int32_t F = hp.hop_length > 0 ? n / hp.hop_length : 0;
    if (F < 1) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // Frames are stacked in pairs, so an odd count is raised by one: 3 frames become 4 and give T
    // = 2.
    F += F % 2;
    std::vector<float> extended;
    const float* x = samples;
    int64_t count = n;
    // The last frame is centred at hop * (F - 1) and needs a sample there. This happens only when
    // F was raised and the length is an exact multiple of the hop: 480 samples at hop 160 give F =
    // 4 and 160 * 3 = 480, so one zero is appended. With 500 samples nothing is added.
    if (int64_t(hp.hop_length) * (F - 1) >= n) {
        count = int64_t(hp.hop_length) * (F - 1) + 1;
        extended.assign(samples, samples + n);
        extended.resize(size_t(count), 0.0f);
        x = extended.data();
    }
    std::vector<float> mel;
    int32_t mels = 0, frames = 0;
    if (fe.compute(x, uint64_t(count), mel, mels, frames, threads, F) != 0) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // A mismatch here or in the width below means that the model's settings disagree with each
    // other, hence a load error and not an argument error.
    if (mels != hp.num_mels || frames != F) {
        log(TALEVERK_LOG_ERROR, "granite5_ctc: frontend produced [%d, %d], expected [%d, %d]", mels, frames,
            hp.num_mels, F);
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    // Two frames per row, doubled again by deltas: 80 mel bands give 160, or 320 with deltas.
    const int32_t width = 2 * hp.num_mels * (hp.deltas ? 2 : 1);
    if (width != hp.input_dim) {
        log(TALEVERK_LOG_ERROR, "granite5_ctc: stacked width %d != encoder input_dim %d", width, hp.input_dim);
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    out = granite_conformer::stack_frames(mel, hp.num_mels, F, hp.deltas);
    T = F / 2;
    return TALEVERK_STATUS_OK;
}

namespace {

// Names the tensor and marks it as a graph input, so that the caller can fill it after allocation.
// The names built here must stay unique within the graph.
ggml_tensor* input(ggml_tensor* t, const std::string& name) {
    ggml_set_name(t, name.c_str());
    ggml_set_input(t);
    return t;
}

void add_encoder_tap(Granite5EncoderGraph& g, const std::string& name, ggml_tensor* t) {
    tap_tensor(t, name.c_str());
    g.taps.emplace_back(name, t);
}

}  // namespace

// Plans the lengths first, then creates the inputs for each length, then chains the blocks. Only
// the graph is built here; the caller has to fill the masks, the padding and the position rows
// before computing. An empty lengths list means a batch of one without frame masks.
Granite5EncoderGraph build_granite5_ctc_encoder(ggml_context* ctx, const Granite5CtcWeights& w,
                                                const Granite5CtcHParams& hp, int32_t T,
                                                const std::vector<int32_t>& lengths) {
    Granite5EncoderGraph g;
    g.B = std::max<int32_t>(1, int32_t(lengths.size()));
    bool ragged = false;
    // One item shorter than T is enough to need frame masks. Items of equal length skip them and
    // the extra multiplications.
    for (int32_t l : lengths) ragged |= l != T;
    const int32_t C = hp.context_size;

    // Levels: one per distinct length the blocks run at.
    int32_t h = T, halvings = 0;
    std::vector<int32_t> items = lengths;
    for (int i = 0; i < hp.n_layers; ++i) {
        // Consecutive blocks of equal length share one level and so one set of masks. The level is
        // noted before halving, so a halving block belongs to the length it receives and the next
        // block opens the shorter level.
        if (g.levels.empty() || g.levels.back().length != h) {
            Granite5Level lv;
            lv.length = h;
            // Rounded up so that the last partial block counts: 100 frames with a context of 40
            // need 3 blocks, which hold 120 and leave 20 to be padded.
            lv.n_blocks = (h + C - 1) / C;
            lv.halvings = halvings;
            g.levels.push_back(lv);
        }
        g.block_level.push_back(int(g.levels.size()) - 1);
        if (hp.halves(i)) {
            // The item lengths shrink with the same floor division as the padded length, so they
            // never exceed it: 75 becomes 37, then 18.
            for (int32_t& l : items) l /= 2;
            // Halving a single frame would leave none. The return comes before a tensor or graph
            // has been created.
            if (h < 2) {
                log(TALEVERK_LOG_ERROR,
                    "granite5_ctc encoder: audio too short \xE2\x80\x94 the sequence collapses to 0 frames at "
                    "subsampling block %d (T_enc=%d)",
                    i, T);
                return g;
            }
            h /= 2;
            ++halvings;
        }
    }
    g.final_len = h;
    g.final_lengths = items;

    const int64_t D = hp.hidden, B = g.B;
    g.mel_in = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.input_dim, T, B), "mel.in");
    // Two positions in a block of C frames can differ by -(C - 1) to C - 1, which makes 2C - 1
    // distances: 399 for a context of 200.
    g.pos_rows = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * C - 1), "enc.pos_rows");
    for (size_t l = 0; l < g.levels.size(); ++l) {
        Granite5Level& lv = g.levels[l];
        const std::string idx = std::to_string(l);
        lv.pad_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, C, C, 1, int64_t(lv.n_blocks) * B), "enc.pad_mask." + idx);
        // Created only if the length does not fill its blocks, since a tensor of zero frames would
        // serve nothing.
        if (lv.length < lv.n_blocks * C)
            lv.zero_pad = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, int64_t(lv.n_blocks) * C - lv.length, B),
                                "enc.zero_pad." + idx);
        if (ragged) lv.frame_mask = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, lv.length, B), "enc.frame_mask." + idx);
    }
    add_encoder_tap(g, "mel.in", g.mel_in);

    ggml_tensor* x = linear(ctx, g.mel_in, w.input_w, w.input_b);
    // The mask has size 1 along the features and is broadcast over them, so one value per frame
    // scales the whole frame.
    if (!g.levels.empty() && g.levels[0].frame_mask) x = ggml_mul(ctx, x, g.levels[0].frame_mask);
    add_encoder_tap(g, "enc.input_linear.out", x);
    const int fine_limit = hp.subsample_layers.empty() ? 0 : hp.subsample_layers.back() + 1;

    for (int i = 0; i < hp.n_layers; ++i) {
        const Granite5Level& lv = g.levels[size_t(g.block_level[size_t(i)])];
        granite_conformer::BlockGeometry geo;
        geo.n_heads = hp.n_heads, geo.head_dim = hp.head_dim, geo.context = C;
        geo.n_blocks = lv.n_blocks, geo.T = lv.length, geo.halve = hp.halves(i);
        geo.zero_pad = lv.zero_pad, geo.pad_mask = lv.pad_mask, geo.pos_rows = g.pos_rows, geo.frame_mask = lv.frame_mask;
        const std::string prefix = "enc.block." + std::to_string(i) + ".";
        // Blocks up to one past the last halving block record each stage, later ones just their
        // output, which limits the number of taps. Without halving layers only block 0 is recorded
        // in full.
        x = granite_conformer::build_block(ctx, x, w.blocks[size_t(i)], geo, [&](const char* stage, ggml_tensor* t) {
            if (i <= fine_limit || std::string(stage) == "out") add_encoder_tap(g, prefix + stage, t);
        });
        // A failed block discards the whole result, including the levels planned so far.
        if (x == nullptr) return Granite5EncoderGraph{};
        // self_cond_layer counts from one: a value of 4 acts after the block with index 3, and 0
        // turns the step off. The interim CTC probabilities are projected back to the hidden width
        // and added, so later blocks see the early guess. The same CTC weights serve the final
        // logits.
        if (i + 1 == hp.self_cond_layer) {
            ggml_tensor* mid = linear(ctx, x, w.ctc_w, w.ctc_b);
            add_encoder_tap(g, "enc.ctc.mid_logits", mid);
            ggml_tensor* inj = linear(ctx, ggml_soft_max(ctx, mid), w.bypass_w, w.bypass_b);
            add_encoder_tap(g, "enc.ctc.mid_injection", inj);
            x = ggml_add(ctx, x, inj);
        }
    }
    g.out = x;
    add_encoder_tap(g, "enc.out", x);
    g.logits = linear(ctx, x, w.ctc_w, w.ctc_b);
    add_encoder_tap(g, "enc.ctc_logits", g.logits);
    // Marked as output so that the allocator does not reuse its memory before the caller has read
    // it.
    ggml_set_output(g.logits);
    // The default graph size may be too small for this many blocks, so room for 16384 nodes is
    // requested, without gradients.
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) {
        log(TALEVERK_LOG_ERROR, "granite5_ctc encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.logits);
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

}  // namespace tvk::granite5_ctc
