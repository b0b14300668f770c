#pragma once
// The Silero voice-activity model: one speech probability per window of
// 16 kHz audio, from a short-time spectrum by basis product, a four-layer
// convolutional encoder (each layer precomputed as one dense matrix over a
// window), a single LSTM step on the host and a sigmoid head.
#include <ggml.h>

#include <array>
#include <chrono>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch.h"
#include "backend.h"
#include "handles.h"
#include "model.h"
#include "roles.h"

namespace platform::accelerate {
template <class T>
class RealFft;
}

namespace tvk::silero_vad {

inline constexpr const char* kArch = "silero_vad";
inline constexpr int kLayers = 4;

inline constexpr int64_t kMaxUnrolledValues = int64_t{1} << 24;

struct Hparams {
    int32_t sample_rate = 16000;
    int32_t n_fft = 256;
    int32_t hop_length = 128;
    int32_t frame_samples = 512;
    int32_t context_samples = 64;
    int32_t reflect_pad = 64;
    std::array<int32_t, kLayers + 1> encoder_channels{129, 128, 64, 64, 128};
    std::array<int32_t, kLayers> encoder_strides{1, 2, 2, 1};
    int32_t lstm_hidden = 128;

    // Derived by validate().
    int32_t n_freq = 0;
    int32_t n_freq_padded = 0;
    int32_t span_samples = 0;
    int32_t padded_samples = 0;
    int32_t n_stft_frames = 0;
    std::array<int32_t, kLayers> encoder_steps{};

    // Fills the derived fields; null when valid, else the reason.
    const char* validate();
    // Input vector length of encoder layer i (padded bins for layer 0).
    int32_t layer_in_width(int i) const { return i == 0 ? n_freq_padded : encoder_channels[static_cast<size_t>(i)]; }
    int32_t layer_in_steps(int i) const { return i == 0 ? n_stft_frames : encoder_steps[static_cast<size_t>(i - 1)]; }
};

// The weights as the host computes a window with them (a model on the CPU).
struct HostWeights {
    HostWeights();
    ~HostWeights();
    std::vector<float> basis;                      // 2 * n_freq rows of n_fft: real parts, then imaginary
    // When the basis is a windowed DFT (as Silero's own is): the window and
    // the FFT that takes the basis product's place.
    std::vector<float> window;
    std::unique_ptr<platform::accelerate::RealFft<float>> fft;
    std::array<std::vector<float>, kLayers> taps;  // c_out rows of 3 * c_in, tap k's channels at k * c_in
    std::array<std::vector<float>, kLayers> bias;  // c_out
    std::vector<float> lstm;                       // 4H rows of c4 + H: W_ih's row, then W_hh's
    std::vector<float> lstm_bias;                  // bias_ih + bias_hh
};

// The geometry a legacy "silero-16k" file implies (validated).
Hparams legacy_hparams();

class Model : public taleverk_model {
public:
    ~Model() override;

    Hparams hp;
    std::map<std::string, std::string> metadata;  // "general.architecture", "general.version", "stt.variant", ...
    BackendSelection selection;
    ContextPtr weights_ctx;
    BufferPtr weights_buffer;
    ContextPtr derived_ctx;
    BufferPtr derived_buffer;

    // The 15 weights, bound by bind_tensors.
    ggml_tensor* stft_basis = nullptr;
    std::array<ggml_tensor*, kLayers> conv_w{};
    std::array<ggml_tensor*, kLayers> conv_b{};
    ggml_tensor* lstm_w_ih = nullptr;
    ggml_tensor* lstm_w_hh = nullptr;
    ggml_tensor* lstm_b_ih = nullptr;
    ggml_tensor* lstm_b_hh = nullptr;
    ggml_tensor* head_w = nullptr;
    ggml_tensor* head_b = nullptr;

    // Derived at load: on the CPU the host's weights, on any other device
    // the tensors of the window graph.
    std::unique_ptr<HostWeights> host;
    ggml_tensor* basis_padded = nullptr;
    std::array<ggml_tensor*, kLayers> enc_matrix{};
    std::array<ggml_tensor*, kLayers> enc_bias{};
    ggml_tensor* lstm_bias = nullptr;  // bias_ih + bias_hh

    // Host side of the graph path's decoder.
    std::vector<float> w_hh_t;  // H rows of 4H: row k multiplies h[k]
    std::vector<float> head_weight;
    float head_bias = 0.0f;
};

// The architecture's table ("silero_vad").
const taleverk_arch_ops& arch_ops();

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out);
taleverk_status read_hparams(const gguf_context* gguf, Hparams& hp);
taleverk_status bind_tensors(Model& m, ggml_context* weights);
taleverk_status place_weights(Model& m, const taleverk_model_load_params* params);
taleverk_status build_derived_weights(Model& m);
// Roles, feature bit and load duration: the last step of both loaders.
void finish_load(Model& m, std::chrono::steady_clock::time_point start);

// The 15 weights: GGUF name, the file's legacy name and ggml sizes.
struct WeightName {
    const char* gguf;
    const char* legacy;
};
extern const std::array<WeightName, 15> kWeightNames;
std::vector<int64_t> weight_shape(const Hparams& hp, size_t index);

// ---- session -----------------------------------------------------------

class Session : public taleverk_vad_session {
public:
    using taleverk_vad_session::taleverk_vad_session;
    ~Session() override;
    // Forgets the cached encoder graph; the stream state stays.
    void reset_streaming_state() override;

    std::vector<float> h, c, context, scratch, frames, gates, gate_scratch;
    // The host path's layers: each layer's input with a zero step on either
    // side (the spectrum's magnitudes first), and the LSTM's input [x; h].
    std::array<std::vector<float>, kLayers> layer_in;
    std::vector<float> spectrum, lstm_in;
    std::vector<std::complex<float>> bins;

    struct Graph {
        ContextPtr ctx;
        ggml_cgraph* graph = nullptr;
        ggml_tensor* input = nullptr;
        ggml_tensor* magnitude = nullptr;
        std::array<ggml_tensor*, kLayers> enc_out{};
        ggml_tensor* gates = nullptr;
        int32_t batch = 0;
    } cached;

    // Only while tensor dumping is on: every window since the last reset.
    struct DumpAccumulators {
        bool enabled = false;
        std::vector<float> magnitude;
        std::array<std::vector<float>, kLayers> enc;
        std::vector<float> h, c, probs;
        int64_t windows = 0;
    } dump;
};

int32_t frame_size(const taleverk_model* model);
taleverk_vad_session* new_session(taleverk_model* model, const taleverk_vad_session_params* params);
void reset_stream(taleverk_vad_session* session);
taleverk_status run_windows(taleverk_vad_session* session, const float* samples, int32_t n_windows, float* probs);

void frame_windows(Session& s, const float* samples, int32_t n_windows);
taleverk_status run_encoder_graph(Session& s, int32_t batch, int32_t n_windows);
void run_decoder(Session& s, int32_t n_windows, float* probs);
// The LSTM cell and head over one window's gates (g, 4H values, consumed):
// updates h and c and answers the speech probability.
float lstm_step(Session& s, float* g);
// n_windows framed windows on the host (a model with host weights).
void run_host_windows(Session& s, int32_t n_windows, float* probs);

}  // namespace tvk::silero_vad
