// GigaAM's heads on the host: greedy CTC over one product of every frame,
// and greedy RNN-T with an LSTM prediction network, a ReLU joint evaluated
// over windows of blank frames, and a cap of symbols per frame.
#include <cmath>

#include "debug.h"
#include "gigaam.h"
#include "log.h"
#include "platform/accelerate/accelerate.h"

namespace tvk::gigaam {
namespace {

using platform::accelerate::Layout;
using platform::accelerate::Trans;
namespace acc = platform::accelerate;

// The lowest index among equal maxima.
int32_t argmax(const float* v, int32_t n) {
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }

void dump_rows(const char* name, const float* v, int32_t rows, int32_t cols, const char* stage) {
    if (!debug::dump_enabled()) return;
    const int64_t shape[2] = {rows, cols};
    debug::dump_host_f32(name, v, int64_t(rows) * cols, shape, 2, stage);
}

}  // namespace

// One LSTM step whose input is as wide as its state, H. `gates` is scratch space for 4 * H floats.
// The new state goes to separate outputs, which lets the RNN-T loop try a step and keep the old
// state until a label is emitted.
void lstm_cell_step(const float* x, const float* h, const float* c, const float* wx, const float* wh,
                    const float* bias, int32_t H, float* h_out, float* c_out, float* gates) {
    // The bias goes in first because both products run with a beta of 1 and add to what is there.
    std::copy(bias, bias + 4 * H, gates);
    acc::sgemv(Layout::row_major, Trans::no, 4 * H, H, 1.0f, wx, H, x, 1.0f, gates);
    acc::sgemv(Layout::row_major, Trans::no, 4 * H, H, 1.0f, wh, H, h, 1.0f, gates);
    for (int32_t j = 0; j < H; ++j) {
        // Four blocks of H values lie one after another. With H = 2, entries 0-1 are the input
        // gate, 2-3 the forget gate, 4-5 the candidate and 6-7 the output gate.
        const float i = sigmoid(gates[j]), f = sigmoid(gates[H + j]), g = std::tanh(gates[2 * H + j]),
                    o = sigmoid(gates[3 * H + j]);
        c_out[j] = f * c[j] + i * g;
        h_out[j] = o * std::tanh(c_out[j]);
    }
}

taleverk_status ctc_greedy_host(const GigaamHostHeads& hh, const GigaamHParams& hp, const float* enc, int32_t T,
                                std::vector<int32_t>& ids, std::vector<int32_t>& frames) {
    ids.clear();
    frames.clear();
    const int32_t d = hp.d_model, C = hp.head_num_classes;
    if (enc == nullptr || T <= 0 || d <= 0 || C <= 0) return TALEVERK_STATUS_INVALID_ARGUMENT;
    // The matrix product reads by raw pointer and does not know the vector sizes, so they are
    // checked here.
    if (hh.ctc_w.size() != size_t(d) * C || hh.ctc_b.size() != size_t(C)) {
        log(TALEVERK_LOG_ERROR,
            "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
            hh.ctc_w.size(), d * C, hh.ctc_b.size(), C);
        return TALEVERK_STATUS_INVALID_ARGUMENT;
    }
    std::vector<float> L(size_t(T) * C);
    for (int32_t t = 0; t < T; ++t) {
        float* row = L.data() + size_t(t) * C;
        std::copy(hh.ctc_b.begin(), hh.ctc_b.end(), row);
        acc::sgemv(Layout::row_major, Trans::no, C, d, 1.0f, hh.ctc_w.data(), d, enc + size_t(t) * d, 1.0f, row);
    }
    dump_rows("ctc.logits.raw", L.data(), T, C, "decoder.ctc.logits_raw");
    for (int32_t t = 0; t < T; ++t) {
        float* row = L.data() + size_t(t) * C;
        const float m = row[argmax(row, C)];
        double sum = 0;
        // Taking out the row's maximum first keeps each exponential at or below 1, so none
        // overflows, and the sum is at least 1. Two equal logits of 3 give a sum of 2, a shift of
        // about 3.693 and a log probability of about -0.693 each. One shift per row leaves the
        // order of the classes unchanged.
        for (int32_t k = 0; k < C; ++k) sum += std::exp(double(row[k]) - m);
        const float shift = m + float(std::log(sum));
        for (int32_t k = 0; k < C; ++k) row[k] -= shift;
    }
    dump_rows("ctc.log_probs", L.data(), T, C, "decoder.ctc.log_probs");
    // The last class is the blank. A `prev` of -1 equals no class, so the first frame can emit.
    const int32_t blank = C - 1;
    int32_t prev = -1;
    for (int32_t t = 0; t < T; ++t) {
        const int32_t k = argmax(L.data() + size_t(t) * C, C);
        if (k != prev && k != blank) {
            ids.push_back(k);
            frames.push_back(t);
        }
        // Updated on blanks too, which is how a label can occur twice in a row. With blank 4, the
        // best classes 2, 2, 4, 2 emit label 2 at frames 0 and 3.
        prev = k;
    }
    return TALEVERK_STATUS_OK;
}

// No input gives OK with empty lists here, where the CTC head reports an invalid argument. A
// max_symbols below 1 means no cap on the labels per frame.
taleverk_status rnnt_greedy_host(const GigaamHostHeads& hh, const GigaamHParams& hp, const float* enc, int32_t T,
                                 int32_t max_symbols, std::vector<int32_t>& ids, std::vector<int32_t>& frames) {
    ids.clear();
    frames.clear();
    const int32_t d = hp.d_model, H = hp.pred_hidden, J = hp.joint_hidden, C = hp.joint_num_classes, blank = C - 1;
    if (enc == nullptr || T <= 0) return TALEVERK_STATUS_OK;
    std::vector<float> P(size_t(T) * J);
    // The encoder's share of the joint does not depend on the labels, so it is computed once for
    // all frames.
    acc::sgemm(Layout::row_major, Trans::no, Trans::yes, T, J, d, 1.0f, enc, d, hh.joint_enc_w.data(), d, 0.0f,
               P.data(), J);
    for (int32_t t = 0; t < T; ++t)
        for (int32_t j = 0; j < J; ++j) P[size_t(t) * J + j] += hh.joint_enc_b[size_t(j)];

    const size_t nh = size_t(H), nj = size_t(J);
    // h and c are the state as of the last commit; h2 and c2 hold the step that predict() has
    // tried.
    std::vector<float> h(nh, 0.0f), c(nh, 0.0f), h2(nh, 0.0f), c2(nh, 0.0f), x(nh, 0.0f), gates(4 * nh), q(nj);
    std::vector<float> hidden(size_t(kJointWindow) * nj), logits(size_t(kJointWindow) * size_t(std::max(C, 1)));
    const float* wx = hh.lstm_wx[0].data();
    const float* wh = hh.lstm_wh[0].data();
    const float* lb = hh.lstm_bias[0].data();
    auto predict = [&](const float* in) {
        lstm_cell_step(in, h.data(), c.data(), wx, wh, lb, H, h2.data(), c2.data(), gates.data());
        std::copy(hh.joint_pred_b.begin(), hh.joint_pred_b.end(), q.begin());
        acc::sgemv(Layout::row_major, Trans::no, J, H, 1.0f, hh.joint_pred_w.data(), H, h2.data(), 1.0f, q.data());
    };
    auto embedding = [&](int32_t id) { return hh.embed.data() + size_t(id) * H; };
    // Called only when a label is emitted. After a blank, the tried state stays in h2 and c2 and
    // can still be committed at a later frame.
    auto commit = [&] {
        h = h2;
        c = c2;
    };
    // The window product leaves out the output bias, so it is added during the comparison.
    auto best_of = [&](const float* row) {
        if (C < 2) return 0;
        int32_t best = 0;
        for (int32_t k = 1; k < C; ++k)
            if (row[k] + hh.joint_out_b[size_t(k)] > row[best] + hh.joint_out_b[size_t(best)]) best = k;
        return best;
    };

    int32_t t = 0;
    bool first = true, need_prediction = true;
    while (t < T) {
        if (need_prediction) {
            // `first` stays true until a label has been emitted, so ids.back() is never called on
            // an empty list. Until then the network gets zeros as its input.
            if (first) std::fill(x.begin(), x.end(), 0.0f);
            predict(first ? x.data() : embedding(ids.back()));
        }
        // The prediction changes only when a label is emitted, so a run of frames can be scored
        // together on the assumption that they are blank. Scores after the first hit rest on an
        // outdated prediction and are thrown away.
        const int32_t W = std::min(T - t, kJointWindow);
        for (int32_t f = 0; f < W; ++f)
            for (int32_t j = 0; j < J; ++j)
                hidden[size_t(f) * J + j] = std::max(P[size_t(t + f) * J + j] + q[size_t(j)], 0.0f);
        acc::sgemm(Layout::row_major, Trans::no, Trans::yes, W, C, J, 1.0f, hidden.data(), J, hh.joint_out_w.data(),
                   J, 0.0f, logits.data(), C);
        int32_t hit = -1, label = blank;
        for (int32_t f = 0; f < W && hit < 0; ++f) {
            const int32_t k = best_of(logits.data() + size_t(f) * C);
            if (k != blank) hit = f, label = k;
        }
        // All frames in the window were blank, so they are skipped at once and `q` remains valid
        // for the next window.
        if (hit < 0) {
            t += W;
            need_prediction = false;
            continue;
        }
        // A window starting at frame 5 with hit 2 puts the label at frame 7; the next window
        // starts at frame 8.
        t += hit;
        ids.push_back(label);
        frames.push_back(t);
        commit();
        // Counts the label just emitted towards the cap.
        int32_t n = 1;
        if (max_symbols != 1) {
            for (;;) {
                predict(embedding(ids.back()));
                for (int32_t j = 0; j < J; ++j)
                    hidden[size_t(j)] = std::max(P[size_t(t) * J + j] + q[size_t(j)], 0.0f);
                std::copy(hh.joint_out_b.begin(), hh.joint_out_b.end(), logits.begin());
                acc::sgemv(Layout::row_major, Trans::no, C, J, 1.0f, hh.joint_out_w.data(), J, hidden.data(), 1.0f,
                           logits.data());
                const int32_t k = C < 2 ? 0 : argmax(logits.data(), C);
                // `q` already reflects the last label, so the next frame reuses it without another
                // LSTM step.
                if (k == blank) {
                    need_prediction = false;
                    break;
                }
                ids.push_back(k);
                frames.push_back(t);
                commit();
                ++n;
                // The label that reached the cap has not been through predict() yet, so the next
                // frame has to start with it.
                if (max_symbols >= 1 && n == max_symbols) {
                    need_prediction = true;
                    break;
                }
            }
        } else {
            need_prediction = true;
        }
        first = false;
        t += 1;
    }
    return TALEVERK_STATUS_OK;
}

taleverk_status gigaam_decode(GigaamSession& s, const GigaamModel& m, const float* enc, int32_t T, int32_t d_model,
                              int32_t item) {
    const SteadyTime t0 = steady_now();
    if (debug::dump_enabled()) {
        const std::string name = item < 0 ? "dec.enc_out" : "dec.enc_out.b" + std::to_string(item);
        dump_rows(name.c_str(), enc, T, d_model, "decoder.enc_out");
    }
    std::vector<int32_t> ids, frames;
    const GigaamHParams& hp = m.hparams;
    const taleverk_status st = hp.head_is_ctc ? ctc_greedy_host(m.host_heads, hp, enc, T, ids, frames)
                                              : rnnt_greedy_host(m.host_heads, hp, enc, T, kMaxSymbolsPerFrame, ids,
                                                                 frames);
    // Returns before the session is touched, so a failed decode leaves the earlier tokens and text
    // as they were.
    if (st) return st;
    s.tokens.clear();
    for (size_t i = 0; i < ids.size(); ++i) {
        TokenEntry e;
        e.id = ids[i];
        e.text = m.vocab.id_to_token(ids[i]);
        e.p = 0.0f;
        // Labels emitted at the same frame get the same start and end.
        e.t0_ms = frames[i] * kFrameMs;
        e.t1_ms = e.t0_ms + kFrameMs;
        e.word_index = -1;
        s.tokens.push_back(std::move(e));
    }
    s.raw_text = m.vocab.decode(ids);
    // Only one leading space is removed, and raw_text keeps it.
    s.full_text = !s.raw_text.empty() && s.raw_text.front() == ' ' ? s.raw_text.substr(1) : s.raw_text;
    s.returned_timestamp_kind = TALEVERK_TIMESTAMPS_TOKEN;
    s.has_result = 1;
    s.decode_us = micros_since(t0);
    return TALEVERK_STATUS_OK;
}

}  // namespace tvk::gigaam
