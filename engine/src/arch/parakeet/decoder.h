#pragma once
// The transducer (TDT, RNN-T) and CTC decoders: their weights, prepared
// once at load, and greedy decoding of an encoder output.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "handles.h"
#include "taleverk.h"

namespace tvk::parakeet {

struct ParakeetModel;

struct DecodedToken {
    int32_t id = 0;
    float score = 0.0f;
    int32_t frame = 0;
    int32_t duration = 0;
};
static_assert(sizeof(DecodedToken) == 16);

// A CPU backend with a context and one buffer for a handful of F32 tensors.
struct CpuTensors {
    BackendPtr backend;
    ContextPtr ctx;
    BufferPtr buffer;
    // Backend first, so the buffer and context go before it.
    ~CpuTensors() {
        buffer.reset();
        ctx.reset();
        backend.reset();
    }
};

struct LstmLayerWeights {
    std::vector<float> wx, wh, bias;  // host copies, released after the upload
    ggml_tensor* t_wx = nullptr;      // [H, 4H]
    ggml_tensor* t_wh = nullptr;
    ggml_tensor* t_bias = nullptr;    // [4H]
};

struct PredictorWeights {
    int32_t H = 0, V = 0;
    std::vector<float> embed;  // V rows of H
    std::vector<LstmLayerWeights> layers;
    CpuTensors cpu;
    bool ready = false;
};

struct JointWeights {
    int32_t d = 0, H = 0, J = 0, N = 0;
    std::string activation;
    std::vector<float> enc_w, enc_b, pred_w, pred_b, out_b;  // host copies, released after the upload
    ggml_tensor* t_enc_w = nullptr;   // [d, J]
    ggml_tensor* t_enc_b = nullptr;   // [J]
    ggml_tensor* t_pred_w = nullptr;  // [H, J]
    ggml_tensor* t_pred_b = nullptr;
    ggml_tensor* t_out_w = nullptr;   // [J, N]
    ggml_tensor* t_out_b = nullptr;   // [N]
    CpuTensors cpu;
    bool ready = false;
};

struct CtcWeights {
    int32_t n_classes = 0;
    int32_t blank = 0;
    int32_t d = 0;
    std::vector<float> weight;  // n_classes rows of d
    std::vector<float> bias;
};

struct DecoderWeights {
    int32_t head_kind = 0;
    PredictorWeights predictor;
    JointWeights joint;
    CtcWeights ctc;
    std::vector<int32_t> tdt_durations;
    int32_t max_symbols = 0;
    bool symbol_budget_global = false;
    int32_t blank_id = 0;
};

struct LstmState {
    std::vector<std::vector<float>> h, c;
};

taleverk_status prepare_decoder(const ParakeetModel& m, DecoderWeights& out);
void init_lstm_state(LstmState& s, int32_t layers, int32_t width);

taleverk_status decode_tdt(const DecoderWeights& w, const float* enc, int32_t T, int32_t width, int32_t n_threads,
                           std::vector<DecodedToken>& out);
taleverk_status decode_rnnt(const DecoderWeights& w, const float* enc, int32_t T, int32_t width, int32_t n_threads,
                            std::vector<DecodedToken>& out);
taleverk_status decode_rnnt_stream(const DecoderWeights& w, const float* enc, int32_t T, int32_t width,
                                   LstmState& state, int32_t& last_token, int32_t first_frame, int32_t n_threads,
                                   std::vector<DecodedToken>& out);
taleverk_status decode_ctc(const DecoderWeights& w, const float* enc, int32_t T, int32_t width, int32_t n_threads,
                           std::vector<DecodedToken>& out);

// The first maximum of n values: a later one wins only when strictly greater.
int32_t argmax_first(const float* v, int32_t n);
// 1 - normalised entropy of the soft-max over n logits.
float token_confidence(const float* logits, int32_t n);

}  // namespace tvk::parakeet
