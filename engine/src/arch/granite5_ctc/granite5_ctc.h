/*
 * Carries a recording from samples to text through a handful of plain types and free functions.
 * load fills a Granite5CtcModel, init_context opens a session on it, and run or run_batch do the
 * work: compute_granite5_features writes stacked frames, build_granite5_ctc_encoder lays a graph
 * over them, and ctc_greedy_collapse with assemble_granite5_result turn its logits into the
 * session's result. A run sees the model as const but overwrites the session's feature and logit
 * buffers, so a session carries one run at a time.
 */
#pragma once
// The Granite Speech 5 CTC family: log-mel frames with deltas stacked in
// pairs, an input projection, Granite conformer blocks (block-local Shaw
// attention, time halving in chosen blocks), self-conditioning from an
// intermediate CTC output, and greedy CTC with token probabilities.
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arch.h"
#include "arch/encoder_family.h"
#include "blocks/granite_conformer.h"
#include "frontend/mel.h"
#include "model.h"
#include "session.h"

namespace tvk::granite5_ctc {

struct Granite5CtcHParams {
    std::string variant;
    int32_t n_layers = 0, hidden = 0, n_heads = 0, head_dim = 0, intermediate = 0, input_dim = 0, output_dim = 0;
    int32_t conv_kernel_size = 0, conv_expansion = 0, context_size = 0, max_pos_emb = 0, self_cond_layer = 0;
    std::vector<int32_t> subsample_layers;  // ascending
    int32_t blank_id = 0;
    std::string frontend_type;
    int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
    // window and normalize start out empty, which the loader's checks refuse, so the file has to
    // supply them. pad_mode and mel_norm are read as optional keys and have usable defaults.
    std::string window, normalize, pad_mode = "reflect", mel_norm = "htk";
    float dither = 0.0f;
    bool deltas = true;
    int32_t delta_win_length = 0;
    float logmel_floor_db = 0.0f;
    int32_t stack_factor = 0;

    bool halves(int block) const;
};

struct Granite5CtcWeights {
    ggml_tensor *input_w = nullptr, *input_b = nullptr, *ctc_w = nullptr, *ctc_b = nullptr;
    ggml_tensor *bypass_w = nullptr, *bypass_b = nullptr;
    std::vector<granite_conformer::BlockWeights> blocks;
    // Statistics as bound from the file, kept apart from the blocks until fuse_batch_norm folds
    // them in.
    std::vector<granite_conformer::RawBatchNorm> batch_norms;
    ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
};

struct Granite5CtcModel : EncoderModel {
    ~Granite5CtcModel() override;
    Granite5CtcHParams hparams;
    Granite5CtcWeights weights;
    // Context and memory behind the folded batch norms; the model owns both for as long as the
    // blocks are used.
    ContextPtr bn_ctx;
    BufferPtr bn_buffer;
    // Empty until load has read the front-end tables; the run functions turn away a model without
    // it.
    std::optional<MelFrontend> frontend;
};

struct Granite5CtcSession : taleverk_session {
    using taleverk_session::taleverk_session;
    std::vector<float> features;  // stacked frames of input_dim (item after item)
    std::vector<float> logits;
};

const taleverk_arch_ops& granite5_ctc_ops();

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out);
taleverk_status run(taleverk_session* s, const float* samples, int32_t n_samples, const taleverk_run_params* params);
taleverk_status run_batch(taleverk_session* s, const float* const* samples, const int32_t* n_samples, int32_t n_items,
                          const taleverk_run_params* params);

taleverk_status load_granite5_ctc_hparams(const gguf_context* gguf, Granite5CtcHParams& hp);
taleverk_status fuse_batch_norm(Granite5CtcModel& m);

// Stacked frames of input_dim values, frame-major; 1 for too few samples.
taleverk_status compute_granite5_features(const MelFrontend& fe, const Granite5CtcHParams& hp, const float* samples,
                                          int32_t n, int32_t threads, std::vector<float>& out, int32_t& T);

struct Granite5Level {
    // A level is one time resolution of the encoder, with masks of its own because halving changes
    // the frame count.
    int32_t length = 0, n_blocks = 0;
    ggml_tensor *pad_mask = nullptr, *zero_pad = nullptr, *frame_mask = nullptr;
    // An item's length at this level is its input length shifted right by this count.
    int32_t halvings = 0;  // between the input and this length
};

struct Granite5EncoderGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* pos_rows = nullptr;
    std::vector<Granite5Level> levels;
    std::vector<int> block_level;
    ggml_tensor* out = nullptr;
    ggml_tensor* logits = nullptr;
    int32_t final_len = 0;
    // Frames of output that belong to each item; run_batch stops decoding there, short of the
    // padding.
    std::vector<int32_t> final_lengths;
    int32_t B = 1;
    std::vector<std::pair<std::string, ggml_tensor*>> taps;
    ggml_cgraph* graph = nullptr;
};

// lengths: the items' stacked lengths, empty for a single utterance.
Granite5EncoderGraph build_granite5_ctc_encoder(ggml_context* ctx, const Granite5CtcWeights& w,
                                                const Granite5CtcHParams& hp, int32_t T,
                                                const std::vector<int32_t>& lengths);

struct CtcToken {
    int32_t id = 0;
    // Softmax probability at the frame that emitted the token, not an average over its repeats.
    float p = 0.0f;
    int32_t frame = 0;
};
void ctc_greedy_collapse(const float* logits, int32_t T, int32_t C, int32_t blank_id, std::vector<CtcToken>& out);
void assemble_granite5_result(taleverk_session& s, const Tokenizer& vocab, const std::vector<CtcToken>& tokens,
                              int64_t duration_ms);

}  // namespace tvk::granite5_ctc
