// Whisper graphs against a plain reference written from the model's
// definition, and the decoders, attention paths and caches against each other.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "arch/whisper/graphs.h"
#include "arch/whisper/whisper_session.h"
#include "backend.h"
#include "compute_pool.h"
#include "graph_harness.h"
#include "graph_threads.h"
#include "handles.h"
#include "helped_product.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "test_skips.h"
#include "whisper_model.h"

using namespace tvk::fixtures;
using namespace tvk::whisper;
using tvk_test::max_abs_diff;
using tvk_test::ref_layer_norm;
using tvk_test::ref_linear;

namespace {

constexpr float kNegInf = -INFINITY;

// ---- the reference: plain loops over host copies of the weights

using Vec = std::vector<float>;

// Holds the weights as flat float vectors under their tensor names, beside the model's dimensions.
// Activations are flat too and frame-major: value e of frame i sits at i * D + e. Convolutions,
// attention and softmax sum in double, so the reference adds little rounding of its own to the
// tolerances below.
struct Ref {
    std::map<std::string, Vec> t;
    WhisperDims d;
    // A name that is not in the map throws std::out_of_range, so a misspelt weight stops the test
    // instead of reading as zero.
    const Vec& operator[](const std::string& n) const { return t.at(n); }

    // The exact form with erf, not the tanh approximation. x is taken by value and changed in
    // place.
    Vec gelu(Vec x) const {
        for (float& v : x) v = static_cast<float>(0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))));
        return x;
    }
    // The loop runs over a, so b must hold at least as many values.
    static Vec add(Vec a, const Vec& b) {
        for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
        return a;
    }
    // p is the name without its suffix: "enc.final_norm" reads "enc.final_norm.weight" and
    // "enc.final_norm.bias".
    Vec ln(const Vec& x, const std::string& p) const {
        return ref_layer_norm(x, d.d_model, &t.at(p + ".weight"), &t.at(p + ".bias"), 1e-5);
    }
    // The row count follows from x.size() / in, so x must hold whole rows of in values. A null
    // bias means none, as for the key projection and the output logits.
    Vec lin(const Vec& x, int64_t in, const std::string& w, int64_t out, const char* bias) const {
        const Vec* b = bias != nullptr ? &t.at(bias) : nullptr;
        return ref_linear(x, in, static_cast<int64_t>(x.size()) / in, t.at(w), out, b);
    }
    // x [C_in, T] frame-major -> [D, T'] frame-major; kernel [3, C_in, D].
    Vec conv(const Vec& x, int64_t c_in, const std::string& w, const std::string& b, int stride) const {
        const int64_t T = static_cast<int64_t>(x.size()) / c_in, D = d.d_model;
        // One frame of zero padding on each side and a kernel of three: 24 frames give (24 + 2 -
        // 3) / 1 + 1 = 24 at stride 1, and 23 / 2 + 1 = 12 at stride 2.
        const int64_t To = (T + 2 - 3) / stride + 1;
        const Vec& k = t.at(w);
        Vec y(static_cast<size_t>(To * D));
        for (int64_t o = 0; o < To; ++o)
            for (int64_t c = 0; c < D; ++c) {
                double s = t.at(b)[c];
                for (int64_t i = 0; i < c_in; ++i)
                    for (int64_t j = 0; j < 3; ++j) {
                        // Kernel tap j covers the frames before, at and after o * stride. Output
                        // frame 0 would start at frame -1, which the range check skips, and a
                        // skipped frame counts as zero padding.
                        const int64_t ti = o * stride + j - 1;
                        // The kernel's fastest index is the tap, then the input channel, then the
                        // output channel.
                        if (ti >= 0 && ti < T) s += double(k[(c * c_in + i) * 3 + j]) * x[ti * c_in + i];
                    }
                y[o * D + c] = static_cast<float>(s);
            }
        // The activation belongs to conv, so encoder() chains its two calls without another one.
        return gelu(y);
    }
    // Multi-head attention of q [D, nq] over k, v [D, nk]; mask(i, j) true hides key j from query i.
    template <class Hidden>
    Vec attention(const Vec& q, const Vec& k, const Vec& v, Hidden hidden) const {
        // Each head works on its own slice of hd values, beginning at h * hd within a row. With
        // the fixture's width of 16 and 4 heads, head 2 uses values 8 to 11.
        const int64_t D = d.d_model, H = d.n_heads, hd = D / H;
        const int64_t nq = static_cast<int64_t>(q.size()) / D, nk = static_cast<int64_t>(k.size()) / D;
        Vec out(q.size());
        for (int64_t h = 0; h < H; ++h)
            for (int64_t i = 0; i < nq; ++i) {
                std::vector<double> s(static_cast<size_t>(nk));
                double mx = -1e300;
                for (int64_t j = 0; j < nk; ++j) {
                    double dot = 0;
                    for (int64_t e = 0; e < hd; ++e) dot += double(q[i * D + h * hd + e]) * k[j * D + h * hd + e];
                    // A hidden key gets a score so low that its exponential is exactly 0 once a
                    // visible maximum is subtracted. That needs one visible key in each row, which
                    // the causal rule gives, since a query can see its own position.
                    s[j] = hidden(i, j) ? -1e300 : dot / std::sqrt(double(hd));
                    mx = std::max(mx, s[j]);
                }
                double z = 0;
                // Turns the scores into unnormalised weights in place while summing them.
                // Subtracting the maximum makes the largest weight 1, so exp cannot overflow and z
                // is at least 1; mx must therefore be complete before this loop.
                for (double& x : s) z += (x = std::exp(x - mx));
                for (int64_t e = 0; e < hd; ++e) {
                    double acc = 0;
                    for (int64_t j = 0; j < nk; ++j) acc += s[j] / z * v[j * D + h * hd + e];
                    out[i * D + h * hd + e] = static_cast<float>(acc);
                }
            }
        return out;
    }
    // Queries come from x, keys and values from src. Self-attention passes the same vector twice;
    // cross-attention passes the encoder output as src. The key projection has no bias.
    template <class Hidden>
    Vec mha(const Vec& x, const Vec& src, const std::string& p, Hidden hidden) const {
        const int64_t D = d.d_model;
        Vec q = lin(x, D, p + ".q.weight", D, (p + ".q.bias").c_str());
        Vec k = lin(src, D, p + ".k.weight", D, nullptr);
        Vec v = lin(src, D, p + ".v.weight", D, (p + ".v.bias").c_str());
        return lin(attention(q, k, v, hidden), D, p + ".out.weight", D, (p + ".out.bias").c_str());
    }
    // A pre-norm block: the normalised copy goes through the two layers and the result is added to
    // the x that was not normalised. Here p ends with a dot, unlike the prefix that mha() takes.
    Vec ffn(const Vec& x, const std::string& p) const {
        const int64_t D = d.d_model, F = d.ffn();
        Vec y = gelu(lin(ln(x, p + "norm_ffn"), D, p + "ffn.fc1.weight", F, (p + "ffn.fc1.bias").c_str()));
        return add(x, lin(y, F, p + "ffn.fc2.weight", D, (p + "ffn.fc2.bias").c_str()));
    }

    // mel [n_mels, T] frame-major -> [D, T/2].
    Vec encoder(const Vec& mel) const {
        Vec x = conv(mel, d.n_mels, "enc.conv.0.weight", "enc.conv.0.bias", 1);
        // The second convolution halves the frames, which is why an encoder output of t_enc frames
        // needs 2 * t_enc mel frames.
        x = conv(x, d.d_model, "enc.conv.1.weight", "enc.conv.1.bias", 2);
        const Vec& pos = t.at("enc.pos_emb.weight");
        // The table is read from position 0, so it needs at least as many rows as x has frames.
        // The fixture's audio_ctx of 12 allows 24 mel frames.
        for (size_t i = 0; i < x.size(); ++i) x[i] += pos[i];
        for (int l = 0; l < d.enc_layers; ++l) {
            const std::string p = "enc.blocks." + std::to_string(l) + ".";
            const Vec y = ln(x, p + "norm_attn");
            x = add(x, mha(y, y, p + "attn", [](int64_t, int64_t) { return false; }));
            x = ffn(x, p);
        }
        return ln(x, "enc.final_norm");
    }
    // Log-probabilities [V, n] of a token sequence over an encoder output.
    Vec decoder(const std::vector<int32_t>& ids, const Vec& enc) const {
        const int64_t D = d.d_model, V = d.n_vocab, n = static_cast<int64_t>(ids.size());
        Vec x(static_cast<size_t>(n * D));
        for (int64_t i = 0; i < n; ++i)
            for (int64_t e = 0; e < D; ++e)
                x[i * D + e] = t.at("dec.token_embd.weight")[ids[i] * D + e] + t.at("dec.pos_emb.weight")[i * D + e];
        for (int l = 0; l < d.dec_layers; ++l) {
            const std::string p = "dec.blocks." + std::to_string(l) + ".";
            Vec y = ln(x, p + "norm_self");
            // Hides later positions: query 2 sees keys 0, 1 and 2. This is what makes row i of the
            // result depend on the first i + 1 tokens alone, and so comparable with a cached
            // decoder.
            x = add(x, mha(y, y, p + "self_attn", [](int64_t i, int64_t j) { return j > i; }));
            y = ln(x, p + "norm_cross");
            // enc already carries the encoder's final norm and is not normalised again; the
            // queries alone are.
            x = add(x, mha(y, enc, p + "cross_attn", [](int64_t, int64_t) { return false; }));
            x = ffn(x, p);
        }
        x = ln(x, "dec.final_norm");
        // The output projection is the token embedding itself, used without a bias.
        Vec logits = lin(x, D, "dec.token_embd.weight", V, nullptr);
        for (int64_t i = 0; i < n; ++i) {
            // Log-softmax for one row. The maximum is taken off before exp so that large logits
            // cannot overflow, and both mx and z are finished before the third loop overwrites the
            // row.
            double mx = -1e300, z = 0;
            for (int64_t v = 0; v < V; ++v) mx = std::max(mx, double(logits[i * V + v]));
            for (int64_t v = 0; v < V; ++v) z += std::exp(logits[i * V + v] - mx);
            for (int64_t v = 0; v < V; ++v) logits[i * V + v] = static_cast<float>(logits[i * V + v] - mx - std::log(z));
        }
        return logits;
    }
};

// ---- running the graphs on the model's CPU backend

class WhisperGraphs : public ::testing::Test {
protected:
    void SetUp() override {
        dims_.n_vocab = 64;
        dims_.d_model = 16;
        dims_.n_heads = 4;
        dims_.enc_layers = 2;
        dims_.dec_layers = 2;
        dims_.n_mels = 8;
        dims_.audio_ctx = 12;
        dims_.text_ctx = 32;
        // One list of tensors feeds both the reference and the model file, so the two sides differ
        // in computation and not in weights. The dimensions have to be set before this call.
        tensors_ = whisper_tensors(dims_, seeded_weights(11, 0.4f));
        for (const auto& t : tensors_) ref_.t[t.name] = t.values;
        ref_.d = dims_;
        GgufBuilder b = whisper_gguf(dims_, tensors_);
        // With language detection on, the loader wants a vocabulary token for a listed language
        // and refuses the file without one. Switching it off lets this tiny vocabulary load.
        b.strs("general.languages", {"en"}).boolean("stt.capability.lang_detect", false);
        taleverk_model* m = nullptr;
        ASSERT_EQ(taleverk_model_load_file(b.write(dir_.file("g.gguf")).c_str(), nullptr, &m), 0);
        model_.reset(m);
    }
    // The cast is unchecked. It holds because SetUp() wrote a Whisper file and stopped the test if
    // the load failed.
    const WhisperModel& model() const { return *static_cast<const WhisperModel*>(model_.get()); }
    const WhisperWeights& w() const { return model().weights; }
    const WhisperHParams& hp() const { return model().hparams; }
    ggml_backend_t backend() const { return model().backend; }

    // A fresh no-data compute context.
    ggml_context* fresh() {
        // The last argument asks for no data memory: the context holds tensor and graph headers,
        // and alloc() provides the values' storage later. Replacing the context ends the previous
        // graph's headers, so results must be read and pointers dropped before the next call.
        ctx_.reset(ggml_init(ggml_init_params{ggml_tensor_overhead() * 16384 + ggml_graph_overhead_custom(16384, false),
                                              nullptr, true}));
        return ctx_.get();
    }
    void alloc(ggml_cgraph* gf) {
        // Releases the previous graph's buffer before the next one is reserved, so two compute
        // buffers are not held together. Inputs must be written after alloc(), because before it
        // the graph's tensors have no storage.
        galloc_.reset();
        galloc_ = std::unique_ptr<ggml_gallocr, void (*)(ggml_gallocr_t)>(
            ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend())), ggml_gallocr_free);
        ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc_.get(), gf));
    }
    void run(ggml_cgraph* gf) {
        // Counts what the builders marked in the graph, before computing it, so the numbers
        // describe the graph's structure and not which thread did the work.
        if (helped_nodes_ != nullptr)
            for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
                helped_nodes_->products += tvk::is_helped_mul_mat(ggml_graph_node(gf, i));
                helped_nodes_->attentions += tvk::is_helped_attention(ggml_graph_node(gf, i));
            }
        // At -1 the graph goes straight to ggml; from 0 up it takes the engine's own route with
        // that thread count. Both must end in success.
        if (engine_threads_ >= 0) ASSERT_EQ(tvk::compute_graph(backend(), gf, engine_threads_), GGML_STATUS_SUCCESS);
        else ASSERT_EQ(ggml_backend_graph_compute(backend(), gf), GGML_STATUS_SUCCESS);
    }

    static void set_f32(ggml_tensor* t, const Vec& v) {
        // A size mismatch ends this helper before the copy, so a wrong shape shows as a failure
        // here and not as a write past the tensor.
        ASSERT_EQ(static_cast<size_t>(ggml_nelements(t)), v.size());
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
    // For inputs the graph declares as half floats, such as the step graph's self mask. The mask
    // values 0 and minus infinity both convert exactly.
    static void set_f16(ggml_tensor* t, const Vec& v) {
        std::vector<ggml_fp16_t> h(v.size());
        ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
        ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    }
    // T must match the tensor's own element type, which is not checked: token and position ids are
    // 32-bit, cache indices 64-bit.
    template <class T>
    static void set(ggml_tensor* t, const std::vector<T>& v) {
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
    }
    static Vec get(const ggml_tensor* t) {
        // Reads four bytes for each element, so the tensor must be F32.
        Vec v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    }

    Vec mel(int32_t frames) const {
        Vec m(static_cast<size_t>(frames * dims_.n_mels));
        // Depends on the index alone, so the reference and the graphs get identical input without
        // sharing a buffer, and a short input is the start of a longer one.
        for (size_t i = 0; i < m.size(); ++i) m[i] = std::sin(0.37f * static_cast<float>(i)) * 0.8f;
        return m;
    }
    Vec encode(int32_t frames, bool flash) {
        EncoderGraph g = build_encoder_graph(fresh(), w(), hp(), frames, flash);
        EXPECT_NE(g.graph, nullptr);
        // The order is fixed: build, allocate, fill the inputs, compute, and read the result
        // before fresh() is called again.
        alloc(g.graph);
        set_f32(g.mel, mel(frames));
        run(g.graph);
        return get(g.out);
    }
    static Vec causal(int64_t n_kv, int64_t n_q, int64_t past) {
        Vec m(static_cast<size_t>(n_kv * n_q), 0.0f);
        for (int64_t i = 0; i < n_q; ++i)
            for (int64_t j = 0; j < n_kv; ++j)
                if (j > past + i) m[i * n_kv + j] = kNegInf;
        return m;
    }
    // Decodes the whole sequence at once without a cache and returns log-probabilities, unlike
    // cached() and step(), which return raw logits.
    Vec full_decoder(const std::vector<int32_t>& ids, const Vec& enc, int32_t t_enc, bool flash) {
        DecoderGraph g = build_decoder_graph(fresh(), w(), hp(), static_cast<int32_t>(ids.size()), t_enc, flash);
        EXPECT_NE(g.graph, nullptr);
        alloc(g.graph);
        set(g.token_ids, ids);
        set_f32(g.encoder_out, enc);
        // The builder leaves the mask out for a single token, which has nothing later to hide.
        if (g.causal_mask != nullptr) set_f32(g.causal_mask, causal(ssize(ids), ssize(ids), 0));
        run(g.graph);
        return get(g.out);
    }
    // Fills the cross cache from an encoder output.
    void fill_cross(KvCache& kv, const Vec& enc, int32_t t_enc) {
        // Owns the tensor that the graph reads, so it has to live until run() returns. The results
        // stay behind in kv, whose tensors do not belong to this graph's context.
        EncoderOutput eo;
        ASSERT_TRUE(enc_out_init(eo, backend(), dims_.d_model, t_enc));
        set_f32(eo.tensor, enc);
        CrossKvGraph g = build_cross_kv_graph(fresh(), w(), hp(), kv, eo.tensor, t_enc);
        ASSERT_NE(g.graph, nullptr);
        alloc(g.graph);
        run(g.graph);
    }
    Vec cross_mask(const KvCache& kv, int32_t t_enc, int64_t n_q) const {
        Vec m(static_cast<size_t>(kv.cross_capacity * n_q), 0.0f);
        for (int64_t i = 0; i < n_q; ++i)
            for (int64_t j = t_enc; j < kv.cross_capacity; ++j) m[i * kv.cross_capacity + j] = kNegInf;
        return m;
    }
    // Raw logits of the cached decoder for ids appended after n_past.
    Vec cached(KvCache& kv, const std::vector<int32_t>& ids, int32_t n_past, int32_t t_enc, int32_t kv_pad,
               uint32_t flags) {
        const auto n = static_cast<int32_t>(ids.size());
        // n_past must be the number of positions already in kv, since the new keys and values are
        // placed after them and attention reads back over both. Calls for one sequence therefore
        // go in order.
        DecoderGraph g = build_decoder_kv_graph(fresh(), w(), hp(), kv, n, n_past, t_enc, kv_pad, flags);
        EXPECT_NE(g.graph, nullptr);
        alloc(g.graph);
        set(g.token_ids, ids);
        std::vector<int32_t> pos(ids.size());
        // Positions continue after the cached ones: two tokens after three get positions 3 and 4.
        // Starting again from 0 would pick the wrong positional embeddings.
        for (int32_t i = 0; i < n; ++i) pos[i] = n_past + i;
        set(ggml_get_tensor(ctx_.get(), "dec.pos_ids"), pos);
        // The width is read from the tensor, because the builder rounds the number of keys up to
        // kv_pad and caps it at the cache length.
        if (g.causal_mask != nullptr) set_f32(g.causal_mask, causal(g.causal_mask->ne[0], n, n_past));
        if (g.cross_mask != nullptr) set_f32(g.cross_mask, cross_mask(kv, t_enc, n));
        run(g.graph);
        return get(g.out);
    }
    // Refills the inputs of a graph that is already built and allocated, so one StepGraph serves
    // many positions. pos names the embedding, the cache slot to write and the last visible key,
    // and must stay below max_n_kv.
    Vec step(const StepGraph& g, KvCache& kv, int32_t id, int32_t pos, int32_t t_enc) {
        set(g.token_id, std::vector<int32_t>{id});
        set(g.pos_id, std::vector<int32_t>{pos});
        set(g.kv_idx, std::vector<int64_t>{pos});
        set_f16(g.self_mask, causal(g.max_n_kv, 1, pos));
        if (g.cross_mask != nullptr) set_f32(g.cross_mask, cross_mask(kv, t_enc, 1));
        run(g.graph);
        return get(g.logits_raw);
    }
    // Brings raw logits to the log-probabilities that full_decoder() returns. Column col is the
    // run of V values starting at col * V.
    static Vec log_softmax_column(const Vec& raw, int64_t V, int64_t col) {
        Vec out(raw.begin() + col * V, raw.begin() + (col + 1) * V);
        double mx = -1e300, z = 0;
        for (float v : out) mx = std::max(mx, double(v));
        for (float v : out) z += std::exp(v - mx);
        for (float& v : out) v = static_cast<float>(v - mx - std::log(z));
        return out;
    }
    static Vec column(const Vec& all, int64_t V, int64_t col) { return Vec(all.begin() + col * V, all.begin() + (col + 1) * V); }

    WhisperDims dims_;
    std::vector<TensorDesc> tensors_;
    Ref ref_;
    TempDir dir_;
    LogCapture log_;
    tvk::ModelPtr model_;
    tvk::ContextPtr ctx_;
    // Declared after the model and the context, so it is destroyed before them. The deleter is a
    // function pointer and has to be given even while the pointer is null.
    std::unique_ptr<ggml_gallocr, void (*)(ggml_gallocr_t)> galloc_{nullptr, ggml_gallocr_free};
    int32_t engine_threads_ = -1;  // 0 and up: graphs computed through compute_graph for that count
    struct HelpedNodes {
        int products = 0, attentions = 0;
    };
    HelpedNodes* helped_nodes_ = nullptr;  // where set, counts the helped nodes of every graph run
};

// All below the fixture's vocabulary of 64. The cached tests split the sequence into a prompt of
// three and single tokens after it.
const std::vector<int32_t> kIds = {50, 3, 17, 42, 8, 33};

TEST_F(WhisperGraphs, EncoderAndFullDecoderMatchTheReference) {
    const int32_t frames = 24, t_enc = 12;  // the whole positional table
    const Vec want_enc = ref_.encoder(mel(frames));
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "plain");
        const Vec enc = encode(frames, flash);
        ASSERT_EQ(enc.size(), static_cast<size_t>(dims_.d_model * t_enc));
        // Both attention paths are held to the same reference, so the flash and the plain graph
        // also agree with each other to twice this bound.
        EXPECT_LT(max_abs_diff(enc, want_enc), 2e-5f);
        const Vec logp = full_decoder(kIds, enc, t_enc, flash);
        // The reference decoder runs on the reference encoder's output, so this difference
        // includes what the encoder graph contributed.
        EXPECT_LT(max_abs_diff(logp, ref_.decoder(kIds, want_enc)), 2e-5f);
        for (size_t c = 0; c < kIds.size(); ++c) {
            double z = 0;
            for (float v : column(logp, dims_.n_vocab, c)) z += std::exp(v);
            // The output must be normalised as well as close: each position's probabilities add up
            // to 1.
            EXPECT_NEAR(z, 1.0, 1e-4);
        }
    }
}

TEST_F(WhisperGraphs, FullCachedAndStepDecodersAgree) {
    const int32_t t_enc = 6;  // below the cross capacity: the cross mask hides the rest
    const Vec enc = encode(2 * t_enc, true);
    const Vec full = full_decoder(kIds, enc, t_enc, true);
    const int64_t V = dims_.n_vocab;
    struct Case {
        const char* name;
        int32_t kv_type;
        bool flash;
        // A half float keeps 11 significant bits, so caches of that type get a bound a hundred
        // times wider.
        float tol;
    } cases[] = {{"f32 plain", GGML_TYPE_F32, false, 2e-4f},
                 {"f32 flash", GGML_TYPE_F32, true, 2e-4f},
                 {"f16 flash", GGML_TYPE_F16, true, 2e-2f},
                 {"f16 plain", GGML_TYPE_F16, false, 2e-2f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KvCache kv;
        // A new cache for each case, so no keys from an earlier type or attention path can be
        // read.
        ASSERT_TRUE(kv_cache_init(kv, backend(), 32, t_enc, dims_.dec_layers, dims_.d_model, c.kv_type));
        fill_cross(kv, enc, t_enc);
        // Prompt of three tokens at once (padded to 32 positions), then one at a time.
        const uint32_t flags = kDecoderRawLogits | (c.flash ? kDecoderFlash : 0u);
        Vec prompt = cached(kv, {kIds.begin(), kIds.begin() + 3}, 0, t_enc, 32, flags);
        for (int64_t i = 0; i < 3; ++i)
            EXPECT_LT(max_abs_diff(log_softmax_column(prompt, V, i), column(full, V, i)), c.tol) << i;
        // Token 3 goes in with three positions cached, so it matches only if the prompt's keys and
        // values were stored correctly.
        const Vec one = cached(kv, {kIds[3]}, 3, t_enc, 1, flags);
        EXPECT_LT(max_abs_diff(log_softmax_column(one, V, 0), column(full, V, 3)), c.tol);

        // Continues on the cache the other graph filled: positions 0 to 3 come from there, and 4
        // and 5 are written here, within the limit of 16 keys. The second step reads what the
        // first one stored.
        StepGraph sg = build_step_graph(fresh(), w(), hp(), kv, 16, t_enc, c.flash);
        ASSERT_NE(sg.graph, nullptr);
        alloc(sg.graph);
        for (int32_t p = 4; p < 6; ++p)
            EXPECT_LT(max_abs_diff(log_softmax_column(step(sg, kv, kIds[p], p, t_enc), V, 0), column(full, V, p)),
                      c.tol)
                << p;
        kv_cache_free(kv);
    }
}

// Where no CPU is idle a decoding step is computed alone, its products and
// its cross-attention shared with the thread's helpers (which here take part
// in every one): its logits are one thread's bit for bit, in one-token
// graphs and in the reused step graph, over F32 and F16 caches.
TEST_F(WhisperGraphs, StepsSharedWithHelpersGiveOneThreadsLogits) {
    if (tvk::hardware_threads() < 2) VOKRA_SKIP_HERE() << "needs two CPUs or more";
    const int32_t t_enc = 6;
    const Vec enc = encode(2 * t_enc, true);
    auto decode = [&](int32_t kv_type, bool helped, HelpedNodes& counted) {
        std::vector<Vec> out;
        std::thread run([&] {  // a thread of its own, so its helpers end with it
            tvk::set_machine_idle_cpus_for_testing(helped ? 1 : 0);
            tvk::set_helper_always_for_testing(helped);
            // Both runs go through compute_graph: a count of 1 for the plain run, and 0 for the
            // helped one.
            engine_threads_ = helped ? 0 : 1;
            helped_nodes_ = &counted;
            KvCache kv;
            ASSERT_TRUE(kv_cache_init(kv, backend(), 32, t_enc, dims_.dec_layers, dims_.d_model, kv_type));
            fill_cross(kv, enc, t_enc);  // its compute sets the builders' choice
            out.push_back(cached(kv, {kIds[0], kIds[1], kIds[2]}, 0, t_enc, 32, kDecoderRawLogits | kDecoderFlash));
            for (int32_t p = 3; p < 5; ++p)
                out.push_back(cached(kv, {kIds[p]}, p, t_enc, 1, kDecoderRawLogits | kDecoderFlash));
            StepGraph sg = build_step_graph(fresh(), w(), hp(), kv, 16, t_enc, true);
            ASSERT_NE(sg.graph, nullptr);
            alloc(sg.graph);
            // The fourth result: the prompt, tokens 3 and 4 in one-token graphs, then token 5 in
            // the step graph. The index in a failure message follows this order.
            out.push_back(step(sg, kv, kIds[5], 5, t_enc));
            kv_cache_free(kv);
            // These two are members of the fixture, so they are put back before the thread ends;
            // counted belongs to the caller and must not be written by a later run().
            helped_nodes_ = nullptr;
            engine_threads_ = -1;
            tvk::set_helper_always_for_testing(false);
            tvk::set_machine_idle_cpus_for_testing(0);
        });
        // Joining before the return makes out, the counters and the fixture's members visible to
        // the test's own thread.
        run.join();
        return out;
    };
    for (const int32_t kv_type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(kv_type == GGML_TYPE_F32 ? "F32 cache" : "F16 cache");
        HelpedNodes alone, shared;
        const std::vector<Vec> want = decode(kv_type, false, alone);
        const std::vector<Vec> got = decode(kv_type, true, shared);
        // Guards the comparison below: without shared nodes in the second run, equal logits would
        // prove nothing.
        EXPECT_EQ(alone.attentions, 0);
        EXPECT_GT(shared.attentions, 0);
        EXPECT_GT(shared.products, alone.products) << "the layers' products too, beside the logits'";
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(got[i].size(), want[i].size());
            // Compares bytes, with no tolerance: even 0 and -0 would count as different.
            EXPECT_EQ(std::memcmp(got[i].data(), want[i].data(), want[i].size() * sizeof(float)), 0) << "graph " << i;
        }
    }
}

TEST_F(WhisperGraphs, BatchedStepEqualsSerialSteps) {
    const int32_t t_enc = 6, B = 2;
    const Vec enc = encode(2 * t_enc, true);
    const std::vector<std::vector<int32_t>> seqs = {{1, 5, 9}, {7, 2, 30}};
    // Serial: each sequence through its own single cache and step graph.
    std::vector<Vec> serial;
    for (const auto& s : seqs) {
        KvCache kv;
        ASSERT_TRUE(kv_cache_init(kv, backend(), 16, t_enc, dims_.dec_layers, dims_.d_model, GGML_TYPE_F32));
        fill_cross(kv, enc, t_enc);
        StepGraph g = build_step_graph(fresh(), w(), hp(), kv, 8, t_enc, true);
        alloc(g.graph);
        Vec last;
        // Only the last position's logits are kept. They depend on the two earlier steps through
        // the cache, so an error there shows as well.
        for (int32_t p = 0; p < 3; ++p) last = step(g, kv, s[p], p, t_enc);
        serial.push_back(last);
        kv_cache_free(kv);
    }
    KvCache kv;
    // Both sequences live in one cache, each with its own part of the self and cross tensors.
    ASSERT_TRUE(kv_cache_init_batched(kv, backend(), 16, t_enc, dims_.dec_layers, dims_.d_model, B, GGML_TYPE_F32));
    CrossKvGraph cg = build_cross_kv_graph_batched(fresh(), w(), hp(), kv, t_enc, B);
    ASSERT_NE(cg.graph, nullptr);
    alloc(cg.graph);
    // The batched graph takes one encoder output per sequence, laid end to end; here both
    // sequences hear the same audio.
    Vec both = enc;
    both.insert(both.end(), enc.begin(), enc.end());
    set_f32(cg.encoder_out, both);
    run(cg.graph);
    StepGraph g = build_step_graph_batched(fresh(), w(), hp(), kv, 8, t_enc, B, 1u);
    ASSERT_NE(g.graph, nullptr);
    alloc(g.graph);
    Vec logits;
    // The sequences advance together: each pass feeds one token of each, both at position p.
    for (int32_t p = 0; p < 3; ++p) {
        set(g.token_id, std::vector<int32_t>{seqs[0][p], seqs[1][p]});
        set(g.pos_id, std::vector<int32_t>{p, p});
        set(g.kv_idx, std::vector<int64_t>{p, p});
        Vec m = causal(8, 1, p);
        m.insert(m.end(), m.begin(), m.end());
        set_f16(g.self_mask, m);
        // Nothing to hide: a batched cross cache holds exactly t_enc positions and no padding, so
        // the mask is all zeros, t_enc values for each sequence. It is a half-float input here,
        // where the single step takes F32.
        set_f16(g.cross_mask, Vec(static_cast<size_t>(t_enc * B), 0.0f));
        run(g.graph);
        logits = get(g.logits_raw);
    }
    // Column b must match sequence b's own run. Mixed caches would show here, since the two token
    // sequences differ.
    for (int b = 0; b < B; ++b) EXPECT_LT(max_abs_diff(column(logits, dims_.n_vocab, b), serial[b]), 1e-4f) << b;
    kv_cache_free(kv);
}

TEST_F(WhisperGraphs, BuilderChecksAndInputs) {
    EXPECT_EQ(build_encoder_graph(fresh(), w(), hp(), 23, true).graph, nullptr);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                         "whisper encoder: n_mel_frames=23 must be even (stride-2 conv2 would produce fractional T_enc)"));
    // 26 frames are even but halve to 13, one more than the positional table holds.
    EXPECT_EQ(build_encoder_graph(fresh(), w(), hp(), 26, true).graph, nullptr);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "whisper encoder: T_enc=13 exceeds max_source_positions=12"));
    // Valid, and without a mask: a single token has no later position to hide.
    EXPECT_EQ(build_decoder_graph(fresh(), w(), hp(), 1, 4, true).causal_mask, nullptr);
    EXPECT_EQ(build_decoder_graph(fresh(), w(), hp(), 33, 4, true).graph, nullptr);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "whisper decoder: seq_len=33 exceeds max_target_positions=32"));

    KvCache kv;
    ASSERT_TRUE(kv_cache_init(kv, backend(), 48, 256, dims_.dec_layers, dims_.d_model, GGML_TYPE_F16));
    // One token after four, without padding: 5 keys, all of them filled, so no causal mask is
    // needed.
    DecoderGraph one = build_decoder_kv_graph(fresh(), w(), hp(), kv, 1, 4, 256, 1, 0);
    EXPECT_EQ(one.causal_mask, nullptr);
    EXPECT_EQ(one.cross_mask, nullptr);  // T_enc fills the capacity
    DecoderGraph padded = build_decoder_kv_graph(fresh(), w(), hp(), kv, 1, 32, 100, 32, 0);
    ASSERT_NE(padded.causal_mask, nullptr);
    EXPECT_EQ(padded.causal_mask->ne[0], 48);  // 33 rounds to 64, capped at n_ctx
    // 100 encoder frames in a capacity of 256 leave 156 padded keys, so this time the mask exists.
    ASSERT_NE(padded.cross_mask, nullptr);
    EXPECT_EQ(padded.cross_mask->ne[0], 256);
    // 2 new tokens after 47 need 49 positions, one too many. The check compares the real need,
    // whereas padding alone is cut to fit, as above.
    EXPECT_EQ(build_decoder_kv_graph(fresh(), w(), hp(), kv, 2, 47, 100, 1, 0).graph, nullptr);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "whisper decoder_kv: n_kv=49 exceeds n_ctx=48"));
    EXPECT_EQ(build_step_graph(fresh(), w(), hp(), kv, 49, 100, true).graph, nullptr);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "whisper step: max_n_kv=49 exceeds kv_cache.n_ctx=48"));
    // The final argument's flash bit is clear, and the batched step has no plain attention path to
    // fall back on.
    EXPECT_EQ(build_step_graph_batched(fresh(), w(), hp(), kv, 8, 100, 2, 0).graph, nullptr);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "whisper step(batched): requires flash path"));
    kv_cache_free(kv);
}

// ---- session state

TEST_F(WhisperGraphs, CacheSizesTypesAndRelease) {
    // The single cache rounds the cross length up to a multiple of 256: 1500 becomes 6 * 256 =
    // 1536, and 1 becomes 256.
    struct Case {
        int32_t cross_len, capacity;
    } cases[] = {{1500, 1536}, {256, 256}, {1, 256}};
    for (const Case& c : cases) {
        KvCache kv;
        ASSERT_TRUE(kv_cache_init(kv, backend(), 10, c.cross_len, 2, 4, GGML_TYPE_F32));
        EXPECT_EQ(kv.cross_capacity, c.capacity);
        // Layers times width times positions: 2 * 4 * 1536 = 12288 values for the first case. The
        // self cache is not rounded and holds 2 * 4 * 10 = 80.
        EXPECT_EQ(ggml_nelements(kv.cross_k), 2 * 4 * c.capacity);
        EXPECT_EQ(ggml_nelements(kv.self_v), 2 * 4 * 10);
        EXPECT_STREQ(kv.self_k->name, "kv_self_k");
        kv_cache_free(kv);
    }
    KvCache kv;
    EXPECT_FALSE(kv_cache_init(kv, backend(), 10, 4, 2, 4, GGML_TYPE_Q8_0));
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "whisper kv_cache: unsupported kv_type=8 (only F16/F32)"));
    // A batch of one gets the single cache's layout, with the rounded capacity and the names
    // without a suffix.
    ASSERT_TRUE(kv_cache_init_batched(kv, backend(), 10, 1500, 2, 4, 1, GGML_TYPE_F16));
    EXPECT_EQ(kv.cross_capacity, 1536);
    EXPECT_STREQ(kv.cross_v->name, "kv_cross_v");
    kv_cache_free(kv);
    ASSERT_TRUE(kv_cache_init_batched(kv, backend(), 10, 1500, 2, 4, 4, GGML_TYPE_F16));
    // A real batch keeps the exact length, 2 * 4 * 1500 * 4 = 48000 values, and its names end in
    // "_b".
    EXPECT_EQ(ggml_nelements(kv.cross_k), 2 * 4 * 1500 * 4);
    EXPECT_STREQ(kv.cross_k->name, "kv_cross_k_b");
    EXPECT_EQ(kv.cross_capacity, 1500);
    kv_cache_free(kv);
    // Freeing returns the fields to their empty state, so the same object can be initialised
    // again, as this test does. The batch size goes back to 1, not 0.
    EXPECT_EQ(kv.n_batch, 1);
    EXPECT_EQ(kv.n_ctx + kv.cross_len + kv.cross_capacity, 0);
    EXPECT_EQ(kv.self_k, nullptr);
    EXPECT_FALSE(kv.buffer);
}

TEST_F(WhisperGraphs, SessionsAndTheirFlashFlags) {
    struct Case {
        const char* no_flash;
        const char* force_flash;
        // The expected result: TALEVERK_NO_FLASH turns flash attention off unless its value is
        // "0", and TALEVERK_FORCE_FLASH wins when both are set.
        bool flash;
    } cases[] = {{nullptr, nullptr, true}, {"1", nullptr, false}, {"1", "1", true}, {"0", nullptr, true}};
    for (const Case& c : cases) {
        // Set before the session is created, because the session takes its flags then. Unsetting
        // matters as much: a variable left from the previous case would change this one.
        c.no_flash != nullptr ? setenv("TALEVERK_NO_FLASH", c.no_flash, 1) : unsetenv("TALEVERK_NO_FLASH");
        c.force_flash != nullptr ? setenv("TALEVERK_FORCE_FLASH", c.force_flash, 1) : unsetenv("TALEVERK_FORCE_FLASH");
        taleverk_session_params p;
        taleverk_session_params_init(&p);
        p.precision = 2;
        taleverk_session* s = nullptr;
        ASSERT_EQ(taleverk_session_init(model_.get(), &p, &s), 0);
        // Takes ownership at once, so the session is freed at the end of each pass, before the
        // model it was made from.
        tvk::SessionPtr owned(s);
        auto& ws = *static_cast<WhisperSession*>(s);
        EXPECT_EQ(ws.flash_encoder, c.flash);
        EXPECT_EQ(ws.flash_decoder, c.flash);
        EXPECT_EQ(ws.kv_type_request, 2);
    }
    // The environment belongs to the whole process, so later tests would otherwise inherit the
    // last case's values.
    unsetenv("TALEVERK_NO_FLASH");
    unsetenv("TALEVERK_FORCE_FLASH");
    taleverk_model other;  // no Whisper operations table
    taleverk_session* s = nullptr;
    EXPECT_EQ(init_context(&other, nullptr, &s), 1);
    EXPECT_EQ(s, nullptr);
}

}  // namespace
