// The Silero model: geometry and its checks, the GGUF loader, the weight
// binding shared with the legacy loader, and the derived weights.
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>

#include "graph_memory.h"
#include "log.h"
#include "platform/accelerate/accelerate.h"
#include "silero_vad.h"
#include "weights.h"

namespace tvk::silero_vad {

HostWeights::HostWeights() = default;
HostWeights::~HostWeights() = default;

// The position in this table is the weight's index everywhere: weight_shape, bind_tensors and the
// legacy loader's dims table rely on the same order. Among the first eight, even positions are
// kernels and odd ones are biases, two per encoder layer.
const std::array<WeightName, 15> kWeightNames{{
    {"enc.0.conv.weight", "_model.encoder.0.reparam_conv.weight"},
    {"enc.0.conv.bias", "_model.encoder.0.reparam_conv.bias"},
    {"enc.1.conv.weight", "_model.encoder.1.reparam_conv.weight"},
    {"enc.1.conv.bias", "_model.encoder.1.reparam_conv.bias"},
    {"enc.2.conv.weight", "_model.encoder.2.reparam_conv.weight"},
    {"enc.2.conv.bias", "_model.encoder.2.reparam_conv.bias"},
    {"enc.3.conv.weight", "_model.encoder.3.reparam_conv.weight"},
    {"enc.3.conv.bias", "_model.encoder.3.reparam_conv.bias"},
    {"lstm.weight_ih", "_model.decoder.rnn.weight_ih"},
    {"lstm.weight_hh", "_model.decoder.rnn.weight_hh"},
    {"lstm.bias_ih", "_model.decoder.rnn.bias_ih"},
    {"lstm.bias_hh", "_model.decoder.rnn.bias_hh"},
    {"head.weight", "_model.decoder.decoder.2.weight"},
    {"head.bias", "_model.decoder.decoder.2.bias"},
    {"frontend.stft_basis", "_model.stft.forward_basis_buffer"},
}};

// Shapes are in ggml order, fastest dimension first. Index 2 is the kernel of layer 1, {3,
// encoder_channels[1], encoder_channels[2]}; index 3 is its bias, with just the output channels.
std::vector<int64_t> weight_shape(const Hparams& hp, size_t index) {
    // The LSTM matrices hold the rows of its four gates in one block, so 128 hidden values give
    // 512 rows.
    const int64_t h4 = 4 * int64_t{hp.lstm_hidden};
    if (index < 8) {
        const auto layer = index / 2;
        const int64_t in = hp.encoder_channels[layer], out = hp.encoder_channels[layer + 1];
        return index % 2 == 0 ? std::vector<int64_t>{3, in, out} : std::vector<int64_t>{out};
    }
    switch (index) {
        case 8: return {hp.encoder_channels[kLayers], h4};
        case 9: return {hp.lstm_hidden, h4};
        case 10: case 11: return {h4};
        case 12: return {hp.lstm_hidden};
        case 13: return {1};
        default: return {hp.n_fft, 2 * int64_t{hp.n_freq}};
    }
}

// Checks the fields that were read and also fills in the derived ones, so it must run before
// anything uses span_samples, n_freq, n_stft_frames or encoder_steps. Returns null on success,
// otherwise the reason. Later lines divide by and subtract values that earlier checks have
// bounded, so the order matters.
const char* Hparams::validate() {
    if (sample_rate != 16000) return "stt.frontend.sample_rate must be 16000";
    if (n_fft < 2 || n_fft > 4096 || n_fft % 2 != 0 || hop_length < 1 || hop_length > n_fft)
        return "n_fft must be even and positive, 0 < hop_length <= n_fft";
    if (frame_samples < 1 || frame_samples > 16000 || context_samples < 0 || context_samples > frame_samples)
        return "0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples";
    span_samples = context_samples + frame_samples;
    // frame_windows mirrors samples down to index span_samples - 1 - reflect_pad, which this bound
    // keeps from going below 0.
    if (reflect_pad < 0 || reflect_pad >= span_samples) return "reflect_pad must be in [0, context + frame)";
    padded_samples = span_samples + reflect_pad;
    // With this check the subtraction for n_stft_frames cannot go negative, so there is at least
    // one frame.
    if (padded_samples < n_fft) return "padded frame shorter than n_fft";
    if (lstm_hidden < 1 || lstm_hidden > 4096 || lstm_hidden % 8 != 0)
        return "lstm_hidden must be a positive multiple of 8";
    n_freq = n_fft / 2 + 1;
    // Rounds n_fft / 2 + 1 up to a multiple of 8: for n_fft = 256 there are 129 bins, and (128 +
    // 8) & ~7 gives 136.
    n_freq_padded = (n_fft / 2 + 8) & ~7;
    if (encoder_channels[0] != n_freq) return "encoder_channels[0] must equal n_fft / 2 + 1";
    // Counts the frames that fit completely: 640 padded samples, n_fft 256 and hop 128 give 384 /
    // 128 + 1 = 4.
    n_stft_frames = (padded_samples - n_fft) / hop_length + 1;
    int32_t steps = n_stft_frames;
    for (size_t i = 0; i < kLayers; ++i) {
        if (encoder_channels[i + 1] < 1 || encoder_channels[i + 1] > 4096 || encoder_strides[i] < 1)
            return "encoder channels and strides must be positive";
        if (steps < 1) return "encoder strides leave no time steps";
        // The kernel has three taps with one step of padding on each side, so the output length is
        // the input length divided by the stride, rounded up. Strides 1, 2, 2, 1 take 4 steps to
        // 4, 2, 1 and 1.
        steps = (steps - 1) / encoder_strides[i] + 1;
        encoder_steps[i] = steps;
    }
    // The LSTM takes one input vector per window, whose width is the last layer's channel count.
    // More than one step would not fit its input matrix.
    if (steps != 1) return "the encoder must end on a single time step";
    // The encoder runs as one unrolled matrix per layer, which grows with the
    // square of the time steps; the geometries of voice detectors need a few
    // hundred thousand values, and the limit keeps a file's sizes from
    // spending memory it does not hold.
    for (int i = 0; i < kLayers; ++i) {
        // Columns times rows of the matrix that layer_matrix builds. The first factor is widened
        // so that the product is formed in 64 bits.
        const int64_t values = int64_t{layer_in_width(i)} * layer_in_steps(i) * encoder_steps[static_cast<size_t>(i)] *
                               encoder_channels[static_cast<size_t>(i) + 1];
        if (values > kMaxUnrolledValues) return "the unrolled encoder needs more than 16777216 values a layer";
    }
    return nullptr;
}

Hparams legacy_hparams() {
    Hparams hp;
    // Called for the derived sizes it fills in; the defaults of Hparams supply the geometry
    // itself.
    hp.validate();
    return hp;
}

// Buffers go before the contexts that describe their tensors, and both go before the backends in
// selection, because a backend buffer must not outlive its backend.
Model::~Model() {
    weights_buffer.reset();
    weights_ctx.reset();
    derived_buffer.reset();
    derived_ctx.reset();
    selection.free_all();
}

namespace {

// The length must match exactly, because the values are copied into a fixed-size array of n
// entries.
taleverk_status read_i32_array(const gguf_context* g, const char* key, int32_t* out, size_t n) {
    std::vector<int32_t> v;
    if (gguf_get_i32_array(g, key, v) != 1 || v.size() != n) {
        log(TALEVERK_LOG_ERROR, "%s: KV \"%s\" missing or not an int32 array of %zu", kArch, key, n);
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    std::memcpy(out, v.data(), n * sizeof(int32_t));
    return TALEVERK_STATUS_OK;
}

// Goes through the backend call, so it also works for tensors in device memory. The tensor must be
// F32 and already hold its data, since the byte count assumes four bytes per element.
std::vector<float> host_copy(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// An ne1 of 0 asks for a 1-D tensor, which the bias vectors use.
ggml_tensor* new_derived(ggml_context* ctx, const char* name, int64_t ne0, int64_t ne1) {
    ggml_tensor* t = ne1 > 0 ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1) : ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0);
    ggml_set_name(t, name);
    return t;
}

// One encoder layer as a dense matrix over a whole window: row j*C_out+o
// gathers the three taps around input step s*j (zero outside the window).
std::vector<float> layer_matrix(const Hparams& hp, int layer, const std::vector<float>& w) {
    // The input is one flat vector per window: step t, channel c is at t*v + c. Where v is larger
    // than c_in, the columns for the surplus channels stay zero and have no effect on the result.
    const int64_t v = hp.layer_in_width(layer), t_in = hp.layer_in_steps(layer);
    const int64_t t_out = hp.encoder_steps[static_cast<size_t>(layer)];
    const int64_t c_in = hp.encoder_channels[static_cast<size_t>(layer)];
    const int64_t c_out = hp.encoder_channels[static_cast<size_t>(layer) + 1];
    const int64_t stride = hp.encoder_strides[static_cast<size_t>(layer)];
    const int64_t cols = v * t_in;
    std::vector<float> m(static_cast<size_t>(cols * t_out * c_out), 0.0f);
    for (int64_t j = 0; j < t_out; ++j)
        for (int64_t o = 0; o < c_out; ++o) {
            float* row = m.data() + (j * c_out + o) * cols;
            for (int64_t k = 0; k < 3; ++k) {
                // The middle tap sits on step stride*j. With stride 2, output step 1 reads input
                // steps 1, 2 and 3, while step 0 would read -1, 0 and 1 and so loses its first
                // tap, which equals zero padding.
                const int64_t t = stride * j - 1 + k;
                if (t < 0 || t >= t_in) continue;
                for (int64_t c = 0; c < c_in; ++c) row[t * v + c] = w[static_cast<size_t>((o * c_in + c) * 3 + k)];
            }
        }
    return m;
}

}  // namespace

// Each key is required. The array lengths are fixed by kLayers, with one more channel count than
// strides because the list starts with the encoder's input width. A successful return means the
// derived sizes are filled in too.
taleverk_status read_hparams(const gguf_context* g, Hparams& hp) {
    const std::pair<const char*, int32_t*> keys[] = {
        {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},
        {"stt.frontend.hop_length", &hp.hop_length},
        {"stt.vad.frame_samples", &hp.frame_samples},
        {"stt.silero_vad.context_samples", &hp.context_samples},
        {"stt.silero_vad.reflect_pad", &hp.reflect_pad},
        {"stt.silero_vad.lstm_hidden", &hp.lstm_hidden},
    };
    for (auto [key, field] : keys)
        if (taleverk_status st = gguf_get_required_u32(g, key, kArch, *field)) return st;
    if (taleverk_status st = read_i32_array(g, "stt.silero_vad.encoder_channels", hp.encoder_channels.data(), kLayers + 1))
        return st;
    if (taleverk_status st = read_i32_array(g, "stt.silero_vad.encoder_strides", hp.encoder_strides.data(), kLayers))
        return st;
    if (const char* reason = hp.validate()) {
        log(TALEVERK_LOG_ERROR, "%s: invalid hparams: %s", kArch, reason);
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    return TALEVERK_STATUS_OK;
}

// Looks up the tensors by name and checks type and shape against m.hp, which must have been
// validated. It needs no tensor data, so it runs before allocation, and the model's pointers are
// set once the whole table has passed. The context keeps ownership.
taleverk_status bind_tensors(Model& m, ggml_context* weights) {
    std::array<ggml_tensor*, 15> t{};
    for (size_t i = 0; i < kWeightNames.size(); ++i) {
        t[i] = get_tensor_checked(weights, kWeightNames[i].gguf, {GGML_TYPE_F32}, weight_shape(m.hp, i), kArch);
        if (t[i] == nullptr) return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    for (size_t l = 0; l < kLayers; ++l) {
        m.conv_w[l] = t[2 * l];
        m.conv_b[l] = t[2 * l + 1];
    }
    m.lstm_w_ih = t[8];
    m.lstm_w_hh = t[9];
    m.lstm_b_ih = t[10];
    m.lstm_b_hh = t[11];
    m.head_w = t[12];
    m.head_b = t[13];
    m.stft_basis = t[14];
    return TALEVERK_STATUS_OK;
}

// Picks the backend and allocates one buffer for the tensors in weights_ctx. They have no values
// yet: the callers upload them afterwards, which is why this comes between binding and loading.
taleverk_status place_weights(Model& m, const taleverk_model_load_params* params) {
    // Null params count as automatic choice without a device, which ends up on the CPU.
    int32_t request = params != nullptr ? params->backend : TALEVERK_BACKEND_AUTO;
    const taleverk_device* device = params != nullptr ? params->device : nullptr;
    // The model is small and recurrent: the CPU unless the caller names a backend or device.
    if (request == TALEVERK_BACKEND_AUTO && device == nullptr) request = TALEVERK_BACKEND_CPU;
    if (taleverk_status st = select_model_device(request, device, kArch, m.selection)) return st;
    m.backend = m.selection.primary;
    m.backend_name = ggml_backend_name(m.backend);
    m.weights_buffer.reset(ggml_backend_alloc_ctx_tensors(m.weights_ctx.get(), m.backend));
    if (!m.weights_buffer) {
        log(TALEVERK_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", kArch);
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    // Marks the buffer as weights, which the ggml scheduler takes into account when it decides
    // where an operation runs.
    ggml_backend_buffer_set_usage(m.weights_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return TALEVERK_STATUS_OK;
}

namespace {

// The window of a basis whose rows are that window times the DFT's cosines
// (the real parts) and sines (the imaginary parts, of either sign): its row
// 0. Empty for any other basis.
std::vector<float> dft_window(const Hparams& hp, const std::vector<float>& basis) {
    const size_t n = static_cast<size_t>(hp.n_fft), nf = static_cast<size_t>(hp.n_freq);
    // In row 0 each cosine is 1, so the row is the window itself, provided the rest of the basis
    // fits.
    std::vector<float> window(basis.begin(), basis.begin() + static_cast<std::ptrdiff_t>(n));
    double peak = 0;
    for (float v : window) peak = std::max(peak, std::fabs(static_cast<double>(v)));
    // A window of zeros would make the tolerance zero and leave nothing to compare against.
    if (peak == 0) return {};
    // The tolerance is relative to the window's peak, so the scale of the basis does not matter.
    const double tol = 1e-5 * peak, step = 2.0 * 3.14159265358979323846 / static_cast<double>(n);
    double sign = 0;
    for (size_t r = 0; r < nf; ++r)
        for (size_t j = 0; j < n; ++j) {
            // Reducing r*j modulo n keeps the angle within one turn, where sine and cosine lose
            // less precision. For n = 256, r = 128 and j = 255 the product 32640 leaves 128, an
            // angle of pi.
            const double angle = step * static_cast<double>((r * j) % n), w = window[j];
            const double re = basis[r * n + j], im = basis[(nf + r) * n + j], s = w * std::sin(angle);
            // The first sine term clearly above the tolerance decides the sign, and the entries
            // after it have to agree. Until then the terms are too small for the sign to matter.
            if (sign == 0 && std::fabs(s) > tol) sign = im * s > 0 ? 1 : -1;
            if (std::fabs(re - w * std::cos(angle)) > tol || std::fabs(im - (sign < 0 ? -s : s)) > tol) return {};
        }
    return window;
}

// The host's weights: the basis as it is, each layer's kernel as rows of its
// three taps, the LSTM's input and recurrent rows side by side.
std::unique_ptr<HostWeights> host_weights(const Model& m) {
    const Hparams& hp = m.hp;
    auto w = std::make_unique<HostWeights>();
    w->basis = host_copy(m.stft_basis);
    // A non-empty window means the spectrum can be computed as window plus FFT. If no FFT can be
    // created the window is emptied again, leaving the basis, which is kept in either case.
    w->window = dft_window(hp, w->basis);
    if (!w->window.empty()) {
        w->fft = platform::accelerate::RealFft<float>::create(hp.n_fft);
        if (!w->fft) w->window.clear();
    }
    for (size_t l = 0; l < kLayers; ++l) {
        const size_t c_in = static_cast<size_t>(hp.encoder_channels[l]);
        const size_t c_out = static_cast<size_t>(hp.encoder_channels[l + 1]);
        const std::vector<float> kernel = host_copy(m.conv_w[l]);  // (tap k, channel c, output o) at (o*c_in + c)*3 + k
        // Reorders the kernel so that the channels of one tap are contiguous. With 129 input
        // channels, output 1, tap 2, channel 5 moves from (129 + 5)*3 + 2 = 404 to (3 + 2)*129 + 5
        // = 650.
        w->taps[l].resize(c_out * 3 * c_in);
        for (size_t o = 0; o < c_out; ++o)
            for (size_t k = 0; k < 3; ++k)
                for (size_t c = 0; c < c_in; ++c) w->taps[l][(o * 3 + k) * c_in + c] = kernel[(o * c_in + c) * 3 + k];
        w->bias[l] = host_copy(m.conv_b[l]);
    }
    const size_t x = static_cast<size_t>(hp.encoder_channels[kLayers]), h = static_cast<size_t>(hp.lstm_hidden);
    const std::vector<float> ih = host_copy(m.lstm_w_ih), hh = host_copy(m.lstm_w_hh);
    // One row per gate value: x input weights followed by h recurrent ones. A single dot product
    // with the input and the hidden state laid end to end then gives the gate sum. For x = h = 128
    // that is 512 rows of 256.
    w->lstm.resize(4 * h * (x + h));
    for (size_t j = 0; j < 4 * h; ++j) {
        std::copy_n(ih.begin() + static_cast<std::ptrdiff_t>(j * x), x, w->lstm.begin() + static_cast<std::ptrdiff_t>(j * (x + h)));
        std::copy_n(hh.begin() + static_cast<std::ptrdiff_t>(j * h), h,
                    w->lstm.begin() + static_cast<std::ptrdiff_t>(j * (x + h) + x));
    }
    w->lstm_bias = host_copy(m.lstm_b_ih);
    const std::vector<float> bias_hh = host_copy(m.lstm_b_hh);
    // Both biases are added to the same gate sum, so they are merged once here instead of for each
    // window.
    for (size_t j = 0; j < w->lstm_bias.size(); ++j) w->lstm_bias[j] += bias_hh[j];
    return w;
}

// A model without a backend counts as not on the CPU.
bool on_cpu(const Model& m) {
    ggml_backend_dev_t dev = m.backend != nullptr ? ggml_backend_get_device(m.backend) : nullptr;
    return dev != nullptr && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

}  // namespace

// Needs the final weight values in the backend buffer. On the CPU it fills m.host, whose presence
// makes run_windows take the host path, and builds no derived tensors. Otherwise it uploads the
// matrices for the batched graph and keeps host copies for the recurrent part and the head.
taleverk_status build_derived_weights(Model& m) {
    const Hparams& hp = m.hp;
    m.head_weight = host_copy(m.head_w);
    m.head_bias = host_copy(m.head_b)[0];
    if (on_cpu(m)) {
        m.host = host_weights(m);
        return TALEVERK_STATUS_OK;
    }
    // Room for the ten tensors created below (the basis, a matrix and a bias for each of four
    // layers, the LSTM bias) and one more.
    m.derived_ctx.reset(graph_context(ggml_tensor_overhead() * 11));
    if (!m.derived_ctx) return TALEVERK_STATUS_OUT_OF_MEMORY;
    ggml_context* ctx = m.derived_ctx.get();
    m.basis_padded = new_derived(ctx, "frontend.stft_basis_padded", hp.n_fft, 2 * int64_t{hp.n_freq_padded});
    for (int l = 0; l < kLayers; ++l) {
        const int64_t out = int64_t{hp.encoder_steps[static_cast<size_t>(l)]} * hp.encoder_channels[static_cast<size_t>(l) + 1];
        const std::string n = "enc." + std::to_string(l);
        m.enc_matrix[static_cast<size_t>(l)] =
            new_derived(ctx, (n + ".matrix").c_str(), int64_t{hp.layer_in_width(l)} * hp.layer_in_steps(l), out);
        m.enc_bias[static_cast<size_t>(l)] = new_derived(ctx, (n + ".bias_tiled").c_str(), out, 0);
    }
    const int64_t h = hp.lstm_hidden, h4 = 4 * h;
    m.lstm_bias = new_derived(ctx, "lstm.bias", h4, 0);
    // Allocates the tensors that exist in the context at this moment, so new ones have to be
    // created above.
    m.derived_buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, m.backend));
    if (!m.derived_buffer) return TALEVERK_STATUS_OUT_OF_MEMORY;
    ggml_backend_buffer_set_usage(m.derived_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    const std::vector<float> basis = host_copy(m.stft_basis);
    // Real and imaginary rows each get n_freq_padded rows, the surplus zero. For n_fft = 256 the
    // real part fills rows 0 to 128 and the imaginary part rows 136 to 264 of 272, so build_graph
    // can split the product at row 136.
    std::vector<float> padded(static_cast<size_t>(hp.n_fft) * 2 * static_cast<size_t>(hp.n_freq_padded), 0.0f);
    const size_t row = static_cast<size_t>(hp.n_fft), nf = static_cast<size_t>(hp.n_freq);
    const size_t nfp = static_cast<size_t>(hp.n_freq_padded);
    std::memcpy(padded.data(), basis.data(), nf * row * sizeof(float));
    std::memcpy(padded.data() + nfp * row, basis.data() + nf * row, nf * row * sizeof(float));
    ggml_backend_tensor_set(m.basis_padded, padded.data(), 0, padded.size() * sizeof(float));

    for (size_t l = 0; l < kLayers; ++l) {
        const std::vector<float> mat = layer_matrix(hp, static_cast<int>(l), host_copy(m.conv_w[l]));
        ggml_backend_tensor_set(m.enc_matrix[l], mat.data(), 0, mat.size() * sizeof(float));
        const std::vector<float> b = host_copy(m.conv_b[l]);
        std::vector<float> tiled;
        // The matrix rows run over the channels within each output step, so the bias repeats once
        // per step: 2 steps of 64 channels give 128 values.
        for (int32_t j = 0; j < hp.encoder_steps[l]; ++j) tiled.insert(tiled.end(), b.begin(), b.end());
        ggml_backend_tensor_set(m.enc_bias[l], tiled.data(), 0, tiled.size() * sizeof(float));
    }
    std::vector<float> bias = host_copy(m.lstm_b_ih);
    const std::vector<float> bias_hh = host_copy(m.lstm_b_hh);
    for (size_t j = 0; j < bias.size(); ++j) bias[j] += bias_hh[j];
    ggml_backend_tensor_set(m.lstm_bias, bias.data(), 0, bias.size() * sizeof(float));

    const std::vector<float> w_hh = host_copy(m.lstm_w_hh);  // element (k, j) at j*H + k
    // The transpose of the recurrent matrix: row k holds what hidden value k contributes to each
    // of the 4H gate sums. With H = 128, the weight for k = 2, j = 5 moves from 5*128 + 2 = 642 to
    // 2*512 + 5 = 1029.
    m.w_hh_t.assign(static_cast<size_t>(h * h4), 0.0f);
    for (int64_t j = 0; j < h4; ++j)
        for (int64_t k = 0; k < h; ++k) m.w_hh_t[static_cast<size_t>(k * h4 + j)] = w_hh[static_cast<size_t>(j * h + k)];
    return TALEVERK_STATUS_OK;
}

void finish_load(Model& m, std::chrono::steady_clock::time_point start) {
    m.roles = TALEVERK_ROLE_VAD;
    m.set_feature(3);
    // A load of less than a microsecond would round down to 0, so the result is raised to at least
    // 1.
    m.load_time_us = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

taleverk_status load(ModelLoadContext& ctx, const taleverk_model_load_params* params, taleverk_model** out) {
    const auto start = std::chrono::steady_clock::now();
    // *out is set before the first step that can fail, so after an error the caller holds a partly
    // loaded model.
    auto* m = new Model();
    *out = m;
    m->ops = &arch_ops();
    m->variant = ctx.variant.empty() ? "silero-vad-v6.2" : ctx.variant;
    const gguf_context* g = ctx.gguf.get();
    // Copies the string entries; numbers and arrays are left out.
    for (int64_t i = 0; i < gguf_get_n_kv(g); ++i)
        if (gguf_get_kv_type(g, i) == GGUF_TYPE_STRING) m->metadata[gguf_get_key(g, i)] = gguf_get_val_str(g, i);
    // Comes after the loop so that the variant in use replaces a value of the same key from the
    // file.
    m->metadata["stt.variant"] = m->variant;
    if (taleverk_status st = read_hparams(g, m->hp)) return st;

    ggml_context* wctx = nullptr;
    // With no_alloc the context gets tensor descriptors without data, as place_weights needs. ggml
    // hands the new context over through wctx.
    GgufPtr reopened(gguf_init_from_file(ctx.path.c_str(), gguf_init_params{.no_alloc = true, .ctx = &wctx}));
    // Ownership is taken before the check below, so an early return leaves the context with the
    // model. It also outlives reopened, which closes when this function returns.
    m->weights_ctx.reset(wctx);
    if (!reopened || !m->weights_ctx) {
        log(TALEVERK_LOG_ERROR, "%s: failed to reopen \"%s\" for tensor data", kArch, ctx.path.c_str());
        return TALEVERK_STATUS_GGUF_LOAD_ERROR;
    }
    if (taleverk_status st = bind_tensors(*m, m->weights_ctx.get())) return st;
    if (taleverk_status st = place_weights(*m, params)) return st;
    // Fills the buffer that place_weights allocated, using the reopened file's tensor table; the
    // derived weights after it read these values.
    if (taleverk_status st = load_tensor_data(ctx, reopened.get(), m->weights_ctx.get(), kArch)) return st;
    if (taleverk_status st = build_derived_weights(*m)) {
        log(TALEVERK_LOG_ERROR, "%s: derived weight allocation failed", kArch);
        return st;
    }
    finish_load(*m, start);
    return TALEVERK_STATUS_OK;
}

namespace {

const VadOps kVadOps{
    .window_samples = frame_size,
    .create_session = new_session,
    .reset_state = reset_stream,
    .process = run_windows,
};

// Each model keeps a pointer to this table through arch_ops(), so it needs static lifetime, as
// does kVadOps behind it.
const taleverk_arch_ops kOps{
    .name = kArch,
    .load = load,
    .vad_ops = &kVadOps,
};

}  // namespace

const taleverk_arch_ops& arch_ops() { return kOps; }

}  // namespace tvk::silero_vad
