#pragma once
// The GigaAM family: a host log-mel front end with the file's window and
// filterbank, a conformer encoder (stride-4 convolutional stem, rotary
// attention, layer-normalised convolution module) in one graph, and a CTC
// or RNN-T head run on the host with BLAS products.
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/encoder_family.h"
#include "model.h"
#include "session.h"

namespace tvk::gigaam {

// Token times: every encoder frame is 40 ms.
inline constexpr int64_t kFrameMs = 40;
inline constexpr int64_t kMaxAudioMs = 25000;
inline constexpr int32_t kMaxSymbolsPerFrame = 10;
inline constexpr int32_t kJointWindow = 32;

struct GigaamHParams {
    bool head_is_ctc = false;
    int32_t n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0, subsampling_factor = 0;
    int32_t subs_kernel_size = 0, pos_emb_max_len = 0, feat_in = 0;
    std::string self_attention_model, conv_norm_type;
    int32_t pred_hidden = 0, pred_n_layers = 0, pred_vocab = 0, joint_hidden = 0, joint_num_classes = 0;
    std::string joint_activation;
    int32_t head_feat_in = 0, head_num_classes = 0;
    std::string frontend_type;
    int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::string window, normalize;
    float dither = 0, pre_emphasis = 0, f_min = 0, f_max = 0;
    bool center = false;
    std::string mel_norm;
    float log_clamp_min = 1e-9f, log_clamp_max = 1e9f;

    // Output classes of the loaded head; the blank is the last.
    int32_t classes() const { return head_is_ctc ? head_num_classes : joint_num_classes; }
};

struct GigaamBlockWeights {
    ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
    ggml_tensor *ff1_l1_w = nullptr, *ff1_l1_b = nullptr, *ff1_l2_w = nullptr, *ff1_l2_b = nullptr;
    ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
    ggml_tensor *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr, *dw_b = nullptr;
    ggml_tensor *conv_ln_w = nullptr, *conv_ln_b = nullptr, *pw2_w = nullptr, *pw2_b = nullptr;
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr;
    ggml_tensor *v_w = nullptr, *v_b = nullptr, *o_w = nullptr, *o_b = nullptr;
    ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
    ggml_tensor *ff2_l1_w = nullptr, *ff2_l1_b = nullptr, *ff2_l2_w = nullptr, *ff2_l2_b = nullptr;
    ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct GigaamWeights {
    ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
    std::vector<GigaamBlockWeights> blocks;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
    ggml_tensor* embed = nullptr;
    std::vector<ggml_tensor*> lstm_wx, lstm_wh, lstm_bias;
    ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr, *joint_pred_w = nullptr, *joint_pred_b = nullptr;
    ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
};

// Float copies of the head weights in storage order (ne[0] fastest).
struct GigaamHostHeads {
    std::vector<float> embed;
    std::vector<std::vector<float>> lstm_wx, lstm_wh, lstm_bias;
    std::vector<float> joint_enc_w, joint_enc_b, joint_pred_w, joint_pred_b, joint_out_w, joint_out_b;
    std::vector<float> ctc_w, ctc_b;
};

struct GigaamFrontend {
    int32_t n_bins = 0, n_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::vector<float> window;      // win_length
    std::vector<float> filterbank;  // n_mels rows of n_bins
};

struct GigaamModel : EncoderModel {
    GigaamHParams hparams;
    GigaamWeights weights;
    GigaamFrontend frontend;
    GigaamHostHeads host_heads;
};

struct GigaamSession : taleverk_session {
    using taleverk_session::taleverk_session;
    void reset_streaming_state() override { last_enc_out = nullptr; }

    ggml_tensor* last_enc_out = nullptr;
    std::vector<float> features;  // num_mels rows of frames (per item in a batch)
    std::vector<float> enc_out;   // frames x d_model (per item in a batch)
};

const taleverk_arch_ops& gigaam_ops();

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
taleverk_status init_context(taleverk_model* model, const taleverk_session_params* params, taleverk_session** out);
taleverk_status run(taleverk_session* s, const float* samples, int32_t n_samples, const taleverk_run_params* params);
taleverk_status run_batch(taleverk_session* s, const float* const* samples, const int32_t* n_samples, int32_t n_items,
                          const taleverk_run_params* params);

taleverk_status load_gigaam_hparams(const gguf_context* gguf, GigaamHParams& hp);
// Float copies of the loaded head; 4 when a tensor has no float conversion
// or a copy does not hold the elements the head reads.
taleverk_status copy_gigaam_host_heads(const GigaamWeights& w, const GigaamHParams& hp, GigaamHostHeads& out);
// 4 (with a log line) unless every copy of the loaded head has its size.
taleverk_status check_gigaam_host_heads(const GigaamHostHeads& h, const GigaamHParams& hp);

// ---- front end
// num_mels rows of n_frames log-mel values; 1 for null or too few samples.
int compute_gigaam_mel(const GigaamFrontend& fe, const float* samples, int64_t n, std::vector<float>& out,
                       int32_t& n_frames, int32_t n_threads);
// The recursive radix-2 transform of n real values (n further floats of
// scratch behind them) into out, which holds 2n complex values.
void fft_radix2_dft(float* in, int n, float* out);

// ---- encoder
struct GigaamEncoderGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* out = nullptr;
    ggml_tensor* attn_pad_mask = nullptr;
    ggml_tensor* conv_pad_mask = nullptr;
    ggml_tensor* mask_s1 = nullptr;
    ggml_tensor* mask_s2 = nullptr;
    ggml_tensor* subsample_out = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* mid_out = nullptr;
    ggml_tensor* last_out = nullptr;
    ggml_tensor* encoded = nullptr;
    int mid = -1, last = -1;
    std::vector<ggml_tensor*> block_outs;
    ggml_tensor* block0_after_attn = nullptr;
    ggml_tensor* block0_after_conv = nullptr;
    bool flash = false;
    ggml_cgraph* graph = nullptr;
};

GigaamEncoderGraph build_gigaam_encoder(ggml_context* ctx, const GigaamWeights& w, const GigaamHParams& hp,
                                        int32_t n_mel_frames, const char* backend_name, int32_t B, bool ragged);
// Frames after one stem convolution of L frames.
int32_t stem_frames(int32_t L, int32_t kernel);

// ---- heads
taleverk_status ctc_greedy_host(const GigaamHostHeads& h, const GigaamHParams& hp, const float* enc, int32_t T,
                                std::vector<int32_t>& ids, std::vector<int32_t>& frames);
taleverk_status rnnt_greedy_host(const GigaamHostHeads& h, const GigaamHParams& hp, const float* enc, int32_t T,
                                 int32_t max_symbols, std::vector<int32_t>& ids, std::vector<int32_t>& frames);
void lstm_cell_step(const float* x, const float* h, const float* c, const float* wx, const float* wh,
                    const float* bias, int32_t H, float* h_out, float* c_out, float* gates);
taleverk_status gigaam_decode(GigaamSession& s, const GigaamModel& m, const float* enc, int32_t T, int32_t d_model,
                              int32_t item);

}  // namespace tvk::gigaam
