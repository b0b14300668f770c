#pragma once
// The MedASR family: log-mel features with the file's own filterbank and
// window, dense and two stride-2 convolutions for subsampling, conformer
// blocks with rotary attention and a batch-normalised convolution module,
// and a CTC head decoded greedily on the host.
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/encoder_family.h"
#include "backend.h"
#include "frontend/mel.h"
#include "model.h"
#include "session.h"
#include "tokenizer/tokenizer.h"

namespace tvk::medasr {

// Token times: every encoder frame is 40 ms.
inline constexpr int64_t kFrameMs = 40;

struct MedAsrHParams {
    int32_t n_layers = 0, hidden = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, intermediate = 0;
    std::string hidden_act;
    int32_t conv_kernel = 0;
    float conv_residual_w0 = 1.0f, conv_residual_w1 = 1.0f, ff_residual_w0 = 1.0f, ff_residual_w1 = 1.0f;
    float layer_norm_eps = 1e-5f;
    int32_t max_pos_emb = 0;
    float batch_norm_momentum = 0.0f;
    float rope_theta = 10000.0f;
    std::string rope_type;
    int32_t num_mel_bins = 0, sub_kernel = 0, sub_stride = 0, sub_channels = 0, sub_n_layers = 0;
    int32_t ctc_vocab_size = 0, blank_id = 0;
    std::string frontend_type;
    int32_t sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::string window, normalize, pad_mode, mel_norm;
    float log_clamp_min = 0.0f, mel_lower_hz = 0.0f, mel_upper_hz = 0.0f;
};

struct MedAsrBlock {
    ggml_tensor *norm_ff1 = nullptr, *ff1_up = nullptr, *ff1_down = nullptr;
    ggml_tensor *norm_attn = nullptr, *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
    ggml_tensor *norm_conv = nullptr, *pw1 = nullptr, *dw = nullptr, *pw2 = nullptr;
    ggml_tensor *norm_ff2 = nullptr, *ff2_up = nullptr, *ff2_down = nullptr;
    ggml_tensor* norm_post = nullptr;
};

// The raw batch-norm tensors of one block, read once at load to fold them.
struct RawBatchNorm {
    ggml_tensor *weight = nullptr, *bias = nullptr, *mean = nullptr, *var = nullptr;
};

struct MedAsrWeights {
    ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
    ggml_tensor *dense0_w = nullptr, *dense0_b = nullptr, *conv0_w = nullptr, *conv0_b = nullptr;
    ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *dense1_w = nullptr, *dense1_b = nullptr;
    std::vector<MedAsrBlock> blocks;
    ggml_tensor* out_norm = nullptr;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
    // Folded batch norms, host memory: n_layers vectors of hidden floats.
    std::vector<std::vector<float>> bn_scale, bn_shift;
};

struct MedAsrModel : EncoderModel {
    MedAsrHParams hparams;
    MedAsrWeights weights;
    std::optional<MelFrontend> frontend;
};

struct MedAsrSession : taleverk_session {
    using taleverk_session::taleverk_session;
    void reset_streaming_state() override { last_logits = nullptr; }

    ggml_tensor* last_logits = nullptr;
    std::vector<float> mel;      // frames x num_mels
    std::vector<float> enc_out;  // read back for dumps
    std::vector<float> logits;   // frames x vocab (per item in a batch)
};

const taleverk_arch_ops& medasr_ops();

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out);
taleverk_status run(taleverk_session* s, const float* samples, int32_t n_samples, const taleverk_run_params* params);
taleverk_status run_batch(taleverk_session* s, const float* const* samples, const int32_t* n_samples, int32_t n_items,
                          const taleverk_run_params* params);

taleverk_status read_hparams(const gguf_context* gguf, MedAsrHParams& hp);
taleverk_status fuse_batch_norm(const MedAsrHParams& hp, std::vector<RawBatchNorm>& raw, MedAsrWeights& w);
// The maximum audio length the rotary range covers, in milliseconds (0 when unknown).
int64_t max_audio_ms(const MedAsrHParams& hp);
// Encoder frames after the two unpadded convolutions of T mel frames.
int32_t encoder_frames(const MedAsrHParams& hp, int32_t T);

struct MedAsrEncoderGraph {
    ggml_tensor* mel = nullptr;        // "mel.in" [num_mels, T, 1, B]
    ggml_tensor* positions = nullptr;  // "enc.positions" I32 [T']
    std::vector<ggml_tensor*> bn_scale, bn_shift;
    ggml_tensor* attn_mask = nullptr;  // "enc.attn_pad_mask" [T', 1, 1, B]
    ggml_tensor* conv_mask = nullptr;  // "enc.conv_pad_mask" [T', 1, B, 1]
    ggml_tensor* logits = nullptr;     // "enc.ctc_logits.raw" [V, T', B]
    ggml_tensor* logits_t = nullptr;   // "enc.ctc_logits" [T', V, B]
    ggml_cgraph* graph = nullptr;
};

MedAsrEncoderGraph build_encoder(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHParams& hp, int32_t T,
                                 const char* backend_name, int32_t B, bool padded, bool flash = true);

// Frame labels collapsed: the blank resets the previous label, ids 1 to 3
// are never emitted but count as the previous label.
void ctc_greedy_decode(const float* logits, int32_t V, int32_t T, int32_t blank_id, std::vector<int32_t>& ids,
                       std::vector<int32_t>& frames);

// Text, tokens with their times, the timestamp kind and the result flag of
// one item's frames x vocab logits; adds the decoding time.
void write_ctc_result(MedAsrSession& s, const MedAsrModel& m, const float* logits, int32_t frames);

}  // namespace tvk::medasr
