#pragma once
// What the tests of the language-model decoder families share: a model
// file loaded through the C interface with one single-threaded session,
// a test tone, host copies of weights and the exact GELU.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "block_references.h"
#include "blocks/causal_lm.h"
#include "blocks/tied_decoder.h"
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

// Computes a prefill graph on the backends: the ids, the audio rows (when
// the graph takes them), positions 0 .. T - 1 and the causal mask; the logits.
inline Vec compute_prefill(std::vector<ggml_backend_t> backends, ggml_cgraph* graph, ggml_tensor* ids_in,
                           const std::vector<int32_t>& ids, ggml_tensor* audio_in, const Vec& audio,
                           ggml_tensor* positions_in, ggml_tensor* mask_in, ggml_tensor* logits) {
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(backends.data(), nullptr, int(backends.size()), 16384, false, true);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
    const int T = int(ids.size());
    ggml_backend_tensor_set(ids_in, ids.data(), 0, ids.size() * sizeof(int32_t));
    if (audio_in != nullptr) ggml_backend_tensor_set(audio_in, audio.data(), 0, audio.size() * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(positions_in, pos.data(), 0, pos.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
    causal_lm::prefill_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(mask_in, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
    Vec out(size_t(ggml_nelements(logits)));
    ggml_backend_tensor_get(logits, out.data(), 0, out.size() * sizeof(float));
    ggml_backend_sched_free(sched);
    return out;
}

// Logits after the last prompt position of a loaded tied decoder, from
// host copies of its weights, positions prefix .. prefix + n_audio - 1
// replaced by the audio rows.
inline Vec ref_tied_prefill(const causal_lm::TiedDecoder& d, const std::vector<int32_t>& ids, int prefix,
                            const Vec& audio, int n_audio) {
    const causal_lm::BlockHparams& b = d.block;
    std::vector<DecoderLayerRef> layers;
    for (const causal_lm::GatedLayer& l : *d.layers) {
        DecoderLayerRef r{int(d.hidden), b.n_head, b.n_head_kv, b.head_dim, int(l.gate->ne[1]), b.rms_eps,
                          b.rope_freq_base};
        r.attn_norm = host(l.w.attn_norm);
        r.ffn_norm = host(l.w.ffn_norm);
        r.wq = host(l.w.wq);
        r.wk = host(l.w.wk);
        r.wv = host(l.w.wv);
        r.wo = host(l.w.wo);
        r.qn = host(l.w.q_norm);
        r.kn = host(l.w.k_norm);
        r.gu = host(l.gate);
        const Vec up = host(l.up);
        r.gu.insert(r.gu.end(), up.begin(), up.end());
        r.down = host(l.w.down);
        layers.push_back(std::move(r));
    }
    return ref_spliced_prefill(host(d.token_embd), int(d.hidden), layers, host(d.output_norm), b.rms_eps, ids, prefix,
                               audio, n_audio);
}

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
