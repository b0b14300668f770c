#pragma once
// What the tests of the language-model decoder families share: a model
// file loaded through the C interface with one single-threaded session,
// a test tone, host copies of weights and the exact GELU.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "block_references.h"
#include "blocks/causal_lm.h"
#include "causal_lm_reference.h"
#include "gguf_writer.h"
#include "handles.h"
#include "log_capture.h"
#include "taleverk.h"
#include "temp_dir.h"
#include "weights.h"

namespace tvk_test {

inline std::vector<float> lm_test_audio(double seconds) {
    std::vector<float> a(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = 0.1f * std::sin(0.05f * float(i)) + 0.03f * std::sin(0.31f * float(i));
    return a;
}

inline Vec host(const ggml_tensor* t) {
    Vec v;
    EXPECT_TRUE(tvk::tensor_to_host_f32(t, v, "test"));
    return v;
}

// The reference layer of a decoder layer's weights (gate and up as stored,
// before their packing; absent q/k norms stay empty).
inline void fill_layer_ref(DecoderLayerRef& r, const causal_lm::LayerWeights& w, const ggml_tensor* gate,
                           const ggml_tensor* up) {
    r.attn_norm = host(w.attn_norm);
    r.ffn_norm = host(w.ffn_norm);
    r.wq = host(w.wq);
    r.wk = host(w.wk);
    r.wv = host(w.wv);
    r.wo = host(w.wo);
    if (w.q_norm != nullptr) r.qn = host(w.q_norm);
    if (w.k_norm != nullptr) r.kn = host(w.k_norm);
    r.gu = host(gate);
    const Vec u = host(up);
    r.gu.insert(r.gu.end(), u.begin(), u.end());
    r.down = host(w.down);
}

// Utterances of the given lengths; 0 stands for one without samples.
struct Items {
    std::vector<std::vector<float>> samples;
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    explicit Items(const std::vector<double>& seconds) {
        for (double sec : seconds) samples.push_back(sec > 0 ? lm_test_audio(sec) : std::vector<float>{});
        for (auto& a : samples) {
            ptrs.push_back(a.empty() ? nullptr : a.data());
            counts.push_back(int32_t(a.size()));
        }
    }
};

inline float gelu_erf(float x) { return float(0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)))); }

template <class Model, class Session>
class LmFamilyTest : public ::testing::Test {
protected:
    taleverk_status load(const tvk::fixtures::GgufBuilder& b, int32_t n_ctx = 0, int32_t precision = 0) {
        session_.reset();
        model_.reset();
        taleverk_model* m = nullptr;
        const taleverk_status st = taleverk_model_load_file(b.write(dir_.file("m.gguf")).c_str(), nullptr, &m);
        model_.reset(m);
        if (st != 0) return st;
        taleverk_session_params sp;
        taleverk_session_params_init(&sp);
        sp.n_threads = 1;
        sp.n_ctx = n_ctx;
        sp.precision = precision;
        taleverk_session* s = nullptr;
        EXPECT_EQ(taleverk_session_init(m, &sp, &s), 0);
        session_.reset(s);
        return st;
    }
    Model& m() { return *static_cast<Model*>(model_.get()); }
    Session& s() { return *static_cast<Session*>(session_.get()); }
    std::string text() const { return taleverk_full_text(session_.get()); }
    std::string raw() const { return taleverk_raw_text(session_.get()); }

    tvk::fixtures::TempDir dir_;
    tvk::fixtures::LogCapture log_;
    tvk::ModelPtr model_;
    tvk::SessionPtr session_;
};

}  // namespace tvk_test
