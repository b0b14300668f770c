// The host-side recurrent decoder: the LSTM cell and the ReLU and sigmoid
// head, and the graph path's step over the transposed recurrent matrix.
#include <algorithm>
#include <cmath>

#include "silero_vad.h"

namespace tvk::silero_vad {
namespace {

// Advances an LSTM cell on the host and yields one speech probability per window. The graph path's
// loop adds the recurrent product to each window's gate inputs, then calls the cell step, which
// updates s.h and s.c in place. Windows must run in order, since each starts from the state the
// last one left.
inline float clamped_exp(float x) { return std::exp(std::clamp(x, -87.0f, 88.0f)); }
inline float sigmoid(float x) { return 1.0f / (1.0f + clamped_exp(-x)); }
inline float tanh_f(float x) {
    const float e = clamped_exp(-2.0f * std::fabs(x));
    return std::copysign((1.0f - e) / (1.0f + e), x);
}

}  // namespace

float lstm_step(Session& s, float* g) {
    const auto& m = static_cast<const Model&>(*s.model);
    const size_t h_n = static_cast<size_t>(m.hp.lstm_hidden);
    float logit = m.head_bias;
    for (size_t k = 0; k < h_n; ++k) {
        // g holds four runs of h_n values: input gate, forget gate, candidate, output gate.
        const float i = sigmoid(g[k]), f = sigmoid(g[h_n + k]);
        const float u = tanh_f(g[2 * h_n + k]), o = sigmoid(g[3 * h_n + k]);
        s.c[k] = f * s.c[k] + i * u;
        // Reads the cell state just updated, so the order matters.
        s.h[k] = o * tanh_f(s.c[k]);
        logit += m.head_weight[k] * std::max(s.h[k], 0.0f);
    }
    const float prob = sigmoid(logit);
    if (s.dump.enabled) {
        s.dump.h.insert(s.dump.h.end(), s.h.begin(), s.h.end());
        s.dump.c.insert(s.dump.c.end(), s.c.begin(), s.c.end());
        s.dump.probs.push_back(prob);
    }
    return prob;
}

void run_decoder(Session& s, int32_t n_windows, float* probs) {
    const auto& m = static_cast<const Model&>(*s.model);
    const size_t h_n = static_cast<size_t>(m.hp.lstm_hidden), g_n = 4 * h_n;
    float* g = s.gate_scratch.data();
    for (int32_t w = 0; w < n_windows; ++w) {
        std::copy_n(s.gates.data() + static_cast<size_t>(w) * g_n, g_n, g);
        for (size_t k = 0; k < h_n; ++k) {
            const float hk = s.h[k];
            const float* row = m.w_hh_t.data() + k * g_n;
            // Row k carries hidden unit k's weight to every gate; all rows are added before
            // lstm_step overwrites s.h.
            for (size_t j = 0; j < g_n; ++j) g[j] += hk * row[j];
        }
        probs[w] = lstm_step(s, g);
    }
}

}  // namespace tvk::silero_vad
