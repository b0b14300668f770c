#pragma once
// What the tests of the language-model decoder families share: a model
// file loaded through the C interface with one single-threaded session,
// a test tone, host copies of weights and the exact GELU.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "batch_items.h"
#include "block_references.h"
#include "blocks/causal_lm.h"
#include "blocks/tied_decoder.h"
#include "causal_lm_reference.h"
#include "family_files.h"
#include "gguf_writer.h"
#include "handles.h"
#include "log_capture.h"
#include "session.h"
#include "taleverk.h"
#include "temp_dir.h"
#include "tokenizer/tokenizer.h"
#include "vocab.h"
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

// Logits after the last of N positions x [hidden][N] through the layers
// (weights w, gate and up of each) shaped as proto, the final RMS norm and
// the head [hidden, vocab].
template <class Layer>
Vec reference_last_logits(const std::vector<Layer>& layers, DecoderLayerRef proto, Vec x, int N,
                          const ggml_tensor* out_norm, const ggml_tensor* head) {
    for (const Layer& l : layers) {
        DecoderLayerRef r = proto;
        fill_layer_ref(r, l.w, l.gate, l.up);
        x = r.forward(x, N);
    }
    const int H = proto.hidden;
    const Vec last = DecoderLayerRef::rms(Vec(x.end() - H, x.end()), H, host(out_norm), proto.rms_eps);
    const Vec W = host(head);
    return ref_linear(last, H, 1, W, int64_t(W.size()) / H, nullptr);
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

// Each negative (not known beforehand) status replaced by the item's single run's.
inline std::vector<taleverk_status> with_single_run_statuses(taleverk_session* s, const Items& items,
                                                             const taleverk_run_params* p,
                                                             std::vector<taleverk_status> want) {
    for (size_t i = 0; i < want.size(); ++i)
        if (want[i] < 0 && items.ptrs[i] != nullptr) want[i] = taleverk_run(s, items.ptrs[i], items.counts[i], p);
    return want;
}

// A batch item's result and stop flags equal the session's after the item's single run.
inline void expect_item_like_session(const tvk::BatchItemResult& r, const taleverk_session& s) {
    EXPECT_EQ(of_item(r), of_session(s, r.status));
    EXPECT_EQ(r.output_truncated, s.output_truncated);
    EXPECT_EQ(r.output_repetition, s.output_repetition);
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

// The Whisper-like audio encoder of one window of mel frames ([M][F], time
// innermost per bin): two convolutions with the exact GELU (the second of
// stride 2), the first F / 2 rows of the position table, pre-norm blocks
// with bidirectional attention, then the final layer norm. W has conv0_w,
// conv0_b, conv1_w, conv1_b, pos_emb and enc (blocks with norm_attn_w/_b,
// q_w/_b, k_w, v_w/_b, out_w/_b, norm_ffn_w/_b, fc1_w/_b and fc2_w/_b).
// Returns [F / 2][d].
template <class W>
Vec reference_audio_encoder(const W& w, const ggml_tensor* norm_w, const ggml_tensor* norm_b, const Vec& mel, int M,
                            int F, int d, int heads, int ffn) {
    auto conv = [&](const Vec& in, int T, int Cin, const ggml_tensor* k, const ggml_tensor* bias, int stride) {
        const Vec full = ref_conv1d(in, T, Cin, host(k), 3, d, 1), b = host(bias);
        const int To = stride == 1 ? T : T / 2;
        Vec y(size_t(d) * To);
        for (int o = 0; o < d; ++o)
            for (int t = 0; t < To; ++t) y[size_t(o) * To + t] = gelu_erf(full[size_t(o) * T + t * stride] + b[o]);
        return y;
    };
    const int P = F / 2;
    const Vec c1 = conv(conv(mel, F, M, w.conv0_w, w.conv0_b, 1), F, d, w.conv1_w, w.conv1_b, 2);
    const Vec pos = host(w.pos_emb);
    Vec z(size_t(d) * P);
    for (int t = 0; t < P; ++t)
        for (int o = 0; o < d; ++o) z[size_t(t) * d + o] = c1[size_t(o) * P + t] + pos[size_t(t) * d + o];
    for (const auto& l : w.enc) {
        const Vec nw = host(l.norm_attn_w), nb = host(l.norm_attn_b), qb = host(l.q_b), vb = host(l.v_b),
                  ob = host(l.out_b);
        const Vec a = ref_layer_norm(z, d, &nw, &nb, 1e-5);
        const Vec q = ref_linear(a, d, P, host(l.q_w), d, &qb), k = ref_linear(a, d, P, host(l.k_w), d, nullptr),
                  v = ref_linear(a, d, P, host(l.v_w), d, &vb);
        const Vec o = ref_linear(ref_attention(q, k, v, d, heads, P, P), d, P, host(l.out_w), d, &ob);
        for (size_t i = 0; i < z.size(); ++i) z[i] += o[i];
        const Vec fw = host(l.norm_ffn_w), fb = host(l.norm_ffn_b), b1 = host(l.fc1_b), b2 = host(l.fc2_b);
        Vec f = ref_linear(ref_layer_norm(z, d, &fw, &fb, 1e-5), d, P, host(l.fc1_w), ffn, &b1);
        for (float& e : f) e = gelu_erf(e);
        f = ref_linear(f, ffn, P, host(l.fc2_w), d, &b2);
        for (size_t i = 0; i < z.size(); ++i) z[i] += f[i];
    }
    const Vec pw = host(norm_w), pb = host(norm_b);
    return ref_layer_norm(z, d, &pw, &pb, 1e-5);
}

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
    // The ids of text under the model's vocabulary.
    std::vector<int32_t> encoded(const std::string& text) {
        std::vector<int32_t> out;
        EXPECT_EQ(tvk::encode(m().vocab, text, out), 0) << text;
        return out;
    }

    // The batch through the operations table, then each item alone: the same
    // status and texts; check compares the rest of item i with the session's
    // result of its run alone.
    void expect_batch_equals_serial(const Items& items, const std::vector<taleverk_status>& want,
                                    const taleverk_run_params& p,
                                    const std::function<void(const tvk::BatchItemResult&, size_t)>& check = {}) {
        session_->batch_results.clear();
        ASSERT_EQ(model_->ops->run_batch(session_.get(), items.ptrs.data(), items.counts.data(),
                                         int32_t(items.ptrs.size()), &p),
                  0);
        const auto batched = session_->batch_results;
        ASSERT_EQ(batched.size(), items.ptrs.size());
        for (size_t i = 0; i < items.ptrs.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(batched[i].status, want[i]);
            if (items.ptrs[i] == nullptr) {
                EXPECT_EQ(batched[i].has_result, 0);
                continue;
            }
            const taleverk_status alone = taleverk_run(session_.get(), items.ptrs[i], items.counts[i], &p);
            EXPECT_EQ(alone, batched[i].status);
            EXPECT_EQ(batched[i].full_text, text());
            EXPECT_EQ(batched[i].raw_text, raw());
            if (check) check(batched[i], i);
        }
    }

    // transcribe() with the prefill in chunks of three positions gives the
    // whole prefill's result, and the chunked road logs "<label> prefill: ".
    void expect_chunked_prefill_like_whole(const std::function<taleverk_status()>& transcribe, const std::string& label) {
        ASSERT_GE(transcribe(), 0);
        const ItemResult whole = of_session(s(), 0);
        EXPECT_FALSE(whole.raw.empty());
        setenv("TALEVERK_PREFILL_CHUNK", "3", 1);
        const taleverk_status st = transcribe();
        unsetenv("TALEVERK_PREFILL_CHUNK");
        ASSERT_GE(st, 0);
        EXPECT_EQ(of_session(s(), 0), whole);
        EXPECT_TRUE(log_.contains(label + " prefill: "));
    }

    // A run and a one-item batch over 0.2 s of test audio keep their result
    // with dumps on, and write the named dumps.
    void expect_dumps_keep_run_result(std::initializer_list<const char*> names) {
        const std::vector<float> a = lm_test_audio(0.2);
        const float* ptrs[] = {a.data()};
        const int32_t counts[] = {int32_t(a.size())};
        expect_dumps_keep_result(
            s(), dir_.file("dumps"), [&] { return m().ops->run(session_.get(), a.data(), counts[0], nullptr); },
            [&] {
                s().batch_results.clear();
                return m().ops->run_batch(session_.get(), ptrs, counts, 1, nullptr);
            },
            names);
    }

    tvk::fixtures::TempDir dir_;
    tvk::fixtures::LogCapture log_;
    tvk::ModelPtr model_;
    tvk::SessionPtr session_;
};

// A family of model files as its tests meet it. The descriptor F names
// Model, Session, Dims and Plant and has tensors(dims, fill),
// gguf(dims, tensors), planted(dims, plant), seeded(seed) weights,
// extra_pieces() (its pieces after the byte-level ones), kv(session) (the
// decoder's cache), check_batch_item(result, samples, session) (what else
// a batch item shares with its run alone), arch, variant, the prompt
// overhead, the features and the chat-template pieces the load looks up.
template <class F>
class LmFileFamilyTest : public LmFamilyTest<typename F::Model, typename F::Session> {
protected:
    using Family = F;

    // The family's file of seeded weights.
    tvk::fixtures::GgufBuilder seeded_file(int seed = 1) const {
        const typename F::Dims d;
        return F::gguf(d, F::tensors(d, F::seeded(seed)));
    }
    // Loads a decoder planted to write p's script whatever the audio.
    void plant(const typename F::Plant& p, int32_t n_ctx = 0) {
        const typename F::Dims d;
        ASSERT_EQ(this->load(F::gguf(d, F::planted(d, p)), n_ctx), 0);
    }
    // Runs over the test tone of the given length.
    taleverk_status transcribe(double seconds, const char* language = nullptr) {
        taleverk_run_params p;
        taleverk_run_params_init(&p);
        p.language = language;
        const std::vector<float> a = lm_test_audio(seconds);
        return taleverk_run(this->session_.get(), a.data(), int32_t(a.size()), F::kRunWithParams ? &p : nullptr);
    }
    // The batch through the operations table equals each item run alone
    // with the same language, the family's check included.
    void expect_batch_equals_serial(const Items& items, const std::vector<taleverk_status>& want,
                                    const char* language = nullptr) {
        taleverk_run_params p;
        taleverk_run_params_init(&p);
        p.language = language;
        LmFamilyTest<typename F::Model, typename F::Session>::expect_batch_equals_serial(
            items, want, p,
            [&](const tvk::BatchItemResult& r, size_t i) { F::check_batch_item(r, items.counts[i], this->s()); });
    }
    // The vocabulary with the piece from spelled to.
    static Keys rename_piece(std::string from, std::string to) {
        return [=](tvk::fixtures::GgufBuilder& b) {
            std::vector<std::string> p = tvk::fixtures::byte_level_pieces();
            p.insert(p.end(), F::extra_pieces().begin(), F::extra_pieces().end());
            for (auto& piece : p)
                if (piece == from) piece = to;
            b.strs("tokenizer.ggml.tokens", p);
        };
    }
};

// What every family of model files shares: its capabilities and limits, a
// half-precision embedding, and the refusal of a vocabulary that does not
// fit. Each family's test file instantiates the suite with its descriptor.
template <class F>
using LmFileFamily = LmFileFamilyTest<F>;
TYPED_TEST_SUITE_P(LmFileFamily);

TYPED_TEST_P(LmFileFamily, LoadsWithTheSharedCapabilitiesAndLimits) {
    using F = TypeParam;
    ASSERT_EQ(this->load(this->seeded_file()), 0);
    EXPECT_EQ(this->m().features, F::kFeatures);
    taleverk_capabilities caps;
    taleverk_capabilities_init(&caps);
    ASSERT_EQ(taleverk_model_get_capabilities(this->model_.get(), &caps), 0);
    EXPECT_EQ(caps.native_sample_rate, 16000);
    EXPECT_EQ(caps.max_timestamp_kind, TALEVERK_TIMESTAMPS_NONE);
    EXPECT_EQ(caps.supports_translate, 0);
    EXPECT_EQ(caps.max_audio_ms, F::kMaxAudioMs);
    EXPECT_STREQ(taleverk_model_variant_string(this->model_.get()), F::kVariant);
    EXPECT_TRUE(this->m().budget.valid);
    EXPECT_EQ(this->m().budget.prompt_overhead, F::kPromptOverhead);
    EXPECT_EQ(this->m().budget.reserved_output, 256);
    EXPECT_EQ(F::kv(this->s()).n_ctx, 2048);  // whatever the session's n_ctx
}

TYPED_TEST_P(LmFileFamily, TakesAHalfPrecisionEmbedding) {
    using F = TypeParam;
    const typename F::Dims d;
    auto ts = F::tensors(d, F::seeded(1));
    for (auto& t : ts)
        if (t.name == "dec.token_embd.weight") t.type = GGML_TYPE_F16;
    EXPECT_EQ(this->load(F::gguf(d, ts)), 0);
}

TYPED_TEST_P(LmFileFamily, RefusesAVocabularyThatDoesNotFit) {
    using F = TypeParam;
    const typename F::Dims d;
    const auto tensors = F::tensors(d, F::seeded(1));
    auto gguf = [&](const std::vector<tvk::fixtures::TensorDesc>& ts) { return F::gguf(d, ts); };
    const std::string arch = F::kArch, V = std::to_string(F::vocab_size());
    struct Case {
        std::string what;
        Keys keys;
        std::string message;
    };
    std::vector<Case> cases = {
        {"vocabulary size", set_u32("stt." + arch + ".decoder.vocab_size", 300),
         arch + ": tokenizer vocab (" + V + ") != decoder vocab_size (300)"},
        {"no end token", drop_key("tokenizer.ggml.eos_token_id"), arch + ": GGUF tokenizer has no eos_token_id"},
    };
    for (const auto& [piece, renamed] : F::chat_pieces())
        cases.push_back({"no piece " + piece, LmFileFamilyTest<F>::rename_piece(piece, renamed),
                         arch + ": chat-template piece \"" + piece + "\" not in tokenizer"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused(write_edited(this->dir_.file("bad.gguf"), tensors, gguf, nullptr, c.keys), c.message, c.what);
    }
}

REGISTER_TYPED_TEST_SUITE_P(LmFileFamily, LoadsWithTheSharedCapabilitiesAndLimits, TakesAHalfPrecisionEmbedding,
                            RefusesAVocabularyThatDoesNotFit);

}  // namespace tvk_test
