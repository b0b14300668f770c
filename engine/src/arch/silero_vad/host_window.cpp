// A window on the host, for a model on the CPU: the spectrum by the basis
// product (an FFT of the windowed frames when the basis is a windowed DFT),
// each encoder layer as a convolution over its three taps, and the
// LSTM's two products as one. A window is a few small products: a graph of
// them would cost more to place and schedule than to compute.
#include <algorithm>
#include <cmath>
#include <complex>

#include "platform/accelerate/accelerate.h"
#include "silero_vad.h"

namespace tvk::silero_vad {
namespace {

using platform::accelerate::Layout;
using platform::accelerate::Trans;
namespace acc = platform::accelerate;

// out[j * c_out + o] = relu(bias[o] + taps row o . in[stride * j * c_in ..
// + 3 * c_in)): in holds t_in steps of c_in between two zero steps, so the
// three taps of output j start at its padded step stride * j.
void convolve(const float* taps, const float* bias, const float* in, int c_in, int c_out, int stride, int t_out,
              float* out) {
    const int k = 3 * c_in;
    acc::sgemm(Layout::col_major, Trans::yes, Trans::no, c_out, t_out, k, 1.0f, taps, k, in, stride * c_in, 0.0f, out,
               c_out);
    for (int j = 0; j < t_out; ++j) {
        float* o = out + static_cast<size_t>(j) * static_cast<size_t>(c_out);
        for (int i = 0; i < c_out; ++i) o[i] = std::max(o[i] + bias[i], 0.0f);
    }
}

// The buffers of one window, zeroed once: the zero steps around each
// layer's input are never written.
void fit_buffers(Session& s, const Hparams& hp) {
    for (size_t l = 0; l < kLayers; ++l) {
        const size_t n = static_cast<size_t>(hp.layer_in_steps(static_cast<int>(l)) + 2) *
                         static_cast<size_t>(hp.encoder_channels[l]);
        if (s.layer_in[l].size() != n) s.layer_in[l].assign(n, 0.0f);
    }
    const size_t x = static_cast<size_t>(hp.encoder_channels[kLayers] + hp.lstm_hidden);
    if (s.lstm_in.size() != x) s.lstm_in.assign(x, 0.0f);
    s.spectrum.resize(static_cast<size_t>(hp.n_stft_frames) * 2 * static_cast<size_t>(hp.n_freq));
    s.bins.resize(static_cast<size_t>(hp.n_freq));
    s.gate_scratch.resize(4 * static_cast<size_t>(hp.lstm_hidden));
}

}  // namespace

void run_host_windows(Session& s, int32_t n_windows, float* probs) {
    const Model& m = static_cast<const Model&>(*s.model);
    const HostWeights& w = *m.host;
    const Hparams& hp = m.hp;
    fit_buffers(s, hp);
    const int nf = hp.n_freq, frames = hp.n_stft_frames, nfft = hp.n_fft, H = hp.lstm_hidden;
    const int c4 = hp.encoder_channels[kLayers];
    for (int32_t b = 0; b < n_windows; ++b) {
        const float* window = s.frames.data() + static_cast<size_t>(b) * static_cast<size_t>(frames * nfft);
        float* mag = s.layer_in[0].data() + nf;
        if (w.fft) {
            float* windowed = s.spectrum.data();
            for (int f = 0; f < frames; ++f) {
                const float* x = window + static_cast<size_t>(f) * static_cast<size_t>(nfft);
                for (int j = 0; j < nfft; ++j) windowed[j] = x[j] * w.window[static_cast<size_t>(j)];
                w.fft->forward(windowed, s.bins.data());
                for (int r = 0; r < nf; ++r) {
                    const std::complex<float> v = s.bins[static_cast<size_t>(r)];
                    mag[f * nf + r] = std::sqrt(v.real() * v.real() + v.imag() * v.imag());
                }
            }
        } else {
            // spectrum[f * 2nf + r]: row r of the basis against frame f.
            acc::sgemm(Layout::col_major, Trans::yes, Trans::no, 2 * nf, frames, nfft, 1.0f, w.basis.data(), nfft,
                       window, nfft, 0.0f, s.spectrum.data(), 2 * nf);
            for (int f = 0; f < frames; ++f) {
                const float* re = s.spectrum.data() + static_cast<size_t>(f) * 2 * static_cast<size_t>(nf);
                const float* im = re + nf;
                for (int r = 0; r < nf; ++r) mag[f * nf + r] = std::sqrt(re[r] * re[r] + im[r] * im[r]);
            }
        }
        if (s.dump.enabled) s.dump.magnitude.insert(s.dump.magnitude.end(), mag, mag + frames * nf);
        for (size_t l = 0; l < kLayers; ++l) {
            const int c_in = hp.encoder_channels[l], c_out = hp.encoder_channels[l + 1];
            const int t_out = hp.encoder_steps[l];
            // The last layer ends on one step: the LSTM's input.
            float* out = l + 1 < kLayers ? s.layer_in[l + 1].data() + c_out : s.lstm_in.data();
            convolve(w.taps[l].data(), w.bias[l].data(), s.layer_in[l].data(), c_in, c_out, hp.encoder_strides[l], t_out,
                     out);
            if (s.dump.enabled) s.dump.enc[l].insert(s.dump.enc[l].end(), out, out + t_out * c_out);
        }
        std::copy(s.h.begin(), s.h.end(), s.lstm_in.begin() + c4);
        float* g = s.gate_scratch.data();
        std::copy(w.lstm_bias.begin(), w.lstm_bias.end(), g);
        acc::sgemv(Layout::row_major, Trans::no, 4 * H, c4 + H, 1.0f, w.lstm.data(), c4 + H, s.lstm_in.data(), 1.0f, g);
        probs[b] = lstm_step(s, g);
    }
}

}  // namespace tvk::silero_vad
