#pragma once
// The ECAPA-TDNN spoken-language identifier: a first convolution, three
// squeeze-and-excitation Res2Net blocks, multi-layer feature aggregation,
// attentive statistics pooling, an embedding and a two-layer classifier,
// one logit per language label.
#include <ggml.h>
#include <gguf.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch.h"
#include "backend.h"
#include "frontend/mel.h"
#include "handles.h"
#include "model.h"
#include "roles.h"

namespace tvk::ecapa_tdnn {

inline constexpr const char* kArch = "ecapa_tdnn";
inline constexpr const char* kDefaultVariant = "lang-id-voxlingua107-ecapa";
inline constexpr int kStages = 5;  // the first convolution, blocks 1 to 3, the aggregation
inline constexpr int kBranches = 8;

struct Hparams {
    int32_t sample_rate = 0, n_fft = 0, hop_length = 0, win_length = 0, num_mels = 0;
    std::string window, pad_mode;
    float log_clamp_min = 0.0f, top_db = 0.0f;
    std::string normalize;
    std::array<int32_t, kStages> channels{}, kernel_sizes{}, dilations{};
    int32_t res2net_scale = 0, se_channels = 0, attention_channels = 0;
    float asp_eps = 0.0f;
    int32_t embedding_dim = 0, classifier_hidden = 0;
    float classifier_leaky_slope = 0.0f;
    int32_t n_labels = 0;

    int32_t C() const { return channels[0]; }
    int32_t M() const { return channels[4]; }
    int32_t pad(int stage) const { return dilations[stage] * (kernel_sizes[stage] - 1) / 2; }
    // Columns of the first layer's input: K_0 * num_mels up to a multiple of 32.
    int32_t im2col_rows() const { return (kernel_sizes[0] * num_mels + 31) / 32 * 32; }
};

// Weight, bias, scale and shift of a convolution or dense unit.
struct Unit {
    ggml_tensor *w = nullptr, *b = nullptr, *scale = nullptr, *shift = nullptr;
};

struct Block {
    Unit tdnn1, tdnn2;
    std::array<Unit, kBranches - 1> res2;
    ggml_tensor *se_c1_w = nullptr, *se_c1_b = nullptr, *se_c2_w = nullptr, *se_c2_b = nullptr;
};

struct Weights {
    ggml_tensor* filterbank = nullptr;
    Unit conv0;
    std::array<Block, 3> blocks;
    std::array<ggml_tensor*, 3> mfa_w{};
    ggml_tensor *mfa_b = nullptr, *mfa_scale = nullptr, *mfa_shift = nullptr;
    ggml_tensor *asp_x_w = nullptr, *asp_mean_w = nullptr, *asp_std_w = nullptr;
    ggml_tensor *asp_b = nullptr, *asp_scale = nullptr, *asp_shift = nullptr;
    ggml_tensor *asp_attn_w = nullptr, *asp_attn_b = nullptr;
    ggml_tensor *fc_w = nullptr, *fc_b = nullptr;
    ggml_tensor *cls1_w = nullptr, *cls1_b = nullptr, *cls_out_w = nullptr, *cls_out_b = nullptr;
    ggml_tensor* conv0_im2col = nullptr;  // derived [R, C]
};

class Model : public taleverk_model {
public:
    ~Model() override;

    Hparams hp;
    LabelTable labels;
    std::optional<MelFrontend> frontend;
    Weights w;
    ContextPtr weight_ctx;
    BufferPtr weight_buffer;
    ContextPtr derived_ctx;
    BufferPtr derived_buffer;
    BackendSelection selection;
    std::vector<ggml_tensor*> widened;  // Q8_0 in the file, F16 in memory
};

const taleverk_arch_ops& ecapa_tdnn_ops();

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
taleverk_status read_hparams(const gguf_context* gguf, Hparams& hp);
taleverk_status read_stage_list(const gguf_context* gguf, const char* key, std::array<int32_t, kStages>& out);
taleverk_status bind_tensors(ggml_context* ctx, const Hparams& hp, Weights& w);
// Re-types every Q8_0 tensor of the context to F16 before allocation.
int32_t widen_q8_0(ggml_context* ctx, std::vector<ggml_tensor*>& widened);
// The threads that widen a tensor of `blocks` Q8_0 blocks.
int32_t widening_threads(int64_t blocks);
// Q8_0 blocks to F16 values, split over `threads` workers (the caller's
// thread is worker 0); a worker's exception, or a thread's that could not
// start, is raised after all started ones joined.
void widen_q8_0_blocks(const void* q8, int64_t blocks, ggml_fp16_t* out, int32_t threads);
taleverk_status load_weights(Model& m, const ModelLoadContext& ctx, const gguf_context* gguf);
taleverk_status build_im2col_weight(Model& m);

// ---- the run

class Session : public taleverk_langid_session {
public:
    using taleverk_langid_session::taleverk_langid_session;
    std::vector<float> raw_features, features, first_input;
    std::array<std::vector<int32_t>, 3> index_lists;
    ContextPtr graph_ctx;
};

const LangidOps& langid_ops();
const LabelTable* label_table(const taleverk_model* model);
taleverk_langid_session* new_session(taleverk_model* model);
taleverk_status run(taleverk_langid_session* s, const float* samples, int32_t n_samples, std::vector<float>& logits);

// Frames of the first layer's neighbourhoods: T rows of R values.
void im2col_reflect(const std::vector<float>& frames, int32_t T, const Hparams& hp, std::vector<float>& out);
// pad, ..., 1, 0, ..., T - 1, T - 2, ..., T - 1 - pad.
std::vector<int32_t> reflect_indices(int32_t T, int32_t pad);

}  // namespace tvk::ecapa_tdnn
