/*
 * Carries a speech model from its gguf file to a run. load_hparams reads the file's keys into
 * ParakeetHparams, the bind functions put tensor pointers into ParakeetWeights, and ParakeetModel
 * keeps both beside the contexts, buffers, front end and decoder that a run needs. The weight
 * records hold bare pointers, so they are usable just as long as the model's contexts and buffers
 * live. The parameters keep steering the work after loading: masks, frame counts, prompt choice
 * and timestamps are all computed from them.
 */
#pragma once
// The Parakeet family: a FastConformer encoder with a TDT, RNN-T or CTC
// head. Its parameter record, its weight record and the model object.
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arch.h"
#include "backend.h"
#include "decoder.h"
#include "frontend/mel.h"
#include "model.h"
#include "tokenizer/tokenizer.h"

namespace tvk::sortformer {
// A forward declaration is enough here, because the model holds the diariser through a pointer.
struct SortformerCore;
}

namespace tvk::parakeet {

enum HeadKind : int32_t { Tdt = 0, Rnnt = 1, Ctc = 2 };
// The style changes frame arithmetic as well as attention: subsampled_lengths gives ChunkedLimited
// a different rounding from the other two, so 100 mel frames become 14 encoder frames instead of
// 13.
enum AttContextStyle : int32_t { Regular = 0, ChunkedLimited = 1, ChunkedLimitedWithRc = 2 };
enum ConvNormType : int32_t { BatchNorm = 0, LayerNorm = 1 };

// Zero, empty and -1 defaults mostly mean that the value has not been given. Code that divides by
// a field or indexes with it must allow for that, as run_single does when it replaces a
// subsampling factor of 0 with 8.
struct ParakeetHparams {
    int32_t head_kind = Tdt;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    // Mel frames per encoder frame. build_result combines it with hop_length and sample_rate to
    // turn frames into time: factor 8, hop 160 and rate 16000 make 80 ms per encoder frame.
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = false;
    bool xscaling = false;
    // -1 marks a side without a limit. For chunk masks the right context also sets the chunk
    // length, right + 1, and left / (right + 1) is the number of earlier chunks that stay visible:
    // left 8 and right 3 give chunks of 4 frames with 2 before them.
    int32_t att_context_left = -1;
    int32_t att_context_right = -1;
    std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;
    std::vector<int32_t> att_chunk_left_choices;
    std::vector<int32_t> att_chunk_chunk_choices;
    std::vector<int32_t> att_chunk_right_choices;
    int32_t att_context_style = Regular;
    int32_t conv_context_left = -1;
    int32_t conv_context_right = -1;
    int32_t conv_norm_type = BatchNorm;
    int32_t pre_encode_cache_size = 0;
    int32_t drop_extra_pre_encoded = 0;
    int32_t sampling_frames_first = 0;
    int32_t pred_hidden = 0;
    int32_t pred_n_layers = 0;
    int32_t pred_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t joint_num_extra_outputs = 0;
    std::string joint_activation;
    std::vector<int32_t> tdt_durations;
    int32_t max_symbols = 10;
    bool symbol_budget_global = false;
    // Turns on the length masks in run_single and makes subsampled_lengths count frames from the
    // samples instead of from the mel frames.
    bool kestrel_masking = false;
    bool has_vad_head = false;
    int32_t vad_hidden = 0;
    int32_t vad_context_kernel = 0;
    float vad_speech_threshold = 0.5f;
    float vad_min_speech_seconds = 0.1f;
    float vad_min_gap_seconds = 0.1f;
    float max_segment_seconds = 30.0f;
    float min_segment_seconds = 1.0f;
    float min_pause_seconds = 0.2f;
    float scan_block_seconds = 120.0f;
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string frontend_window;
    std::string frontend_normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    int32_t ctc_n_classes = 0;
    bool has_prompts = false;
    int32_t num_prompts = 0;
    int32_t prompt_hidden = 0;
    std::string prompt_field;
    std::string prompt_activation;
    // Runs parallel to prompt_indices: lookup_prompt_id finds a locale here and reads the index at
    // the same position, so prompt_indices must be at least as long.
    std::vector<std::string> prompt_locales;
    std::vector<int32_t> prompt_indices;
    // Used when a run names no language. If it is negative, the first entry of prompt_indices is
    // taken instead.
    int32_t prompt_auto_id = -1;
    bool has_spk_kernel = false;
    std::string spk_kernel_type;
    std::vector<int32_t> spk_kernel_layers;
    bool add_bg_spk_kernel = false;
};

// The depthwise convolution reads no later frame (a cache-aware stream needs this).
inline bool causal_convolution(const ParakeetHparams& h) {
    // The left side must be set as well, so a record with the default -1 on both sides does not
    // count as causal; left 8 with right 0 does.
    return h.conv_context_left >= 0 && h.conv_context_right == 0;
}

// Non-owning handles into the model's weight context, in binding order.
struct ParakeetBlockWeights {
    ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
    ggml_tensor *ff1_linear1_w = nullptr, *ff1_linear1_b = nullptr, *ff1_linear2_w = nullptr, *ff1_linear2_b = nullptr;
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *linear_q_w = nullptr, *linear_q_b = nullptr, *linear_k_w = nullptr, *linear_k_b = nullptr;
    ggml_tensor *linear_v_w = nullptr, *linear_v_b = nullptr, *linear_out_w = nullptr, *linear_out_b = nullptr;
    ggml_tensor* linear_pos_w = nullptr;
    ggml_tensor *pos_bias_u = nullptr, *pos_bias_v = nullptr;
    ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
    ggml_tensor *pointwise1_w = nullptr, *pointwise1_b = nullptr;
    ggml_tensor *depthwise_w = nullptr, *depthwise_b = nullptr;
    ggml_tensor *pointwise2_w = nullptr, *pointwise2_b = nullptr;
    ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_running_mean = nullptr, *bn_running_var = nullptr;
    ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;  // made by the loader for batch-norm files
    ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
    ggml_tensor *ff2_linear1_w = nullptr, *ff2_linear1_b = nullptr, *ff2_linear2_w = nullptr, *ff2_linear2_b = nullptr;
    ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct LinearPair {
    ggml_tensor* w = nullptr;
    ggml_tensor* b = nullptr;
};

struct SpeakerKernel {
    int32_t layer = 0;
    LinearPair first, second;
    bool has_bg = false;
    LinearPair bg_first, bg_second;
};

struct LstmLayerTensors {
    ggml_tensor* wx = nullptr;
    ggml_tensor* wh = nullptr;
    ggml_tensor* bias = nullptr;
};

// Copying this record copies pointers, not tensor data. The vectors grow with the layers, while a
// LinearPair that was never bound keeps null in both members.
struct ParakeetWeights {
    LinearPair pre_conv0, pre_conv2, pre_conv3, pre_conv5, pre_conv6, pre_out;
    std::vector<ParakeetBlockWeights> blocks;
    ggml_tensor* pred_embed = nullptr;
    std::vector<LstmLayerTensors> pred_lstm;
    LinearPair joint_enc, joint_pred, joint_out;
    LinearPair ctc;
    LinearPair prompt_first, prompt_second;
    std::vector<SpeakerKernel> speaker_kernels;
    LinearPair vad_proj, vad_ctx, vad_out;
};

struct ParakeetModel : taleverk_model {
    ParakeetModel();
    // Declared here and defined elsewhere, because destroying the unique_ptr to SortformerCore
    // needs the complete type. Members are destroyed in reverse order of declaration, so each
    // buffer goes before the context declared just above it; keep that pairing when adding
    // members.
    ~ParakeetModel() override;
    const Tokenizer* tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    ParakeetHparams hparams;
    ParakeetWeights weights;
    ContextPtr weight_ctx;
    BufferPtr weight_buffer;
    BackendSelection selection;
    ContextPtr folded_ctx;
    BufferPtr folded_buffer;
    ContextPtr promoted_ctx;
    BufferPtr promoted_buffer;
    // Empty until a front end is made; run_single refuses to run without it.
    std::optional<MelFrontend> frontend;
    // Its own head_kind, not the one in hparams, selects the decoding routine in
    // decode_encoder_output.
    DecoderWeights decoder;
    // The embedded speaker diariser with its folded batch norm and its own
    // front end; runs with diarisation on take the multi-talker mode when
    // it is there.
    std::unique_ptr<sortformer::SortformerCore> diarizer;
    ContextPtr diar_ctx;
    BufferPtr diar_buffer;
    std::optional<MelFrontend> diar_frontend;
    bool has_diarizer = false;
};

const taleverk_arch_ops& parakeet_ops();

taleverk_status load_hparams(const gguf_context* gguf, ParakeetHparams& hp);
taleverk_status read_choice_list(const gguf_context* gguf, const char* key, std::vector<int32_t>& out);
// Takes the parameters by non-const reference, unlike bind_encoder_tensors, so a caller must not
// assume they are unchanged afterwards.
taleverk_status bind_tensors(ggml_context* ctx, ParakeetHparams& hp, ParakeetWeights& w);
// The pre-encode stage and the conformer blocks, each name after prefix,
// type- and shape-checked; label begins the log lines.
taleverk_status bind_encoder_tensors(ggml_context* ctx, const ParakeetHparams& h, ParakeetWeights& w,
                                     const std::string& prefix, const char* label);

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
void set_capability_defaults(ParakeetModel& m);
taleverk_status fold_batch_norm(ParakeetModel& m);
taleverk_status promote_pointwise_weights(ParakeetModel& m);
// The embedded diariser's keys and tensors (after the tensor data are read)
// and, after the decoder, its folded batch norm and front end.
taleverk_status load_embedded_diarizer(ParakeetModel& m, const gguf_context* gguf);
taleverk_status finish_embedded_diarizer(ParakeetModel& m);

// Rows of mel frequencies left after three stride-2 convolutions.
int32_t pre_encode_rows(const ParakeetHparams& hp);

}  // namespace tvk::parakeet
