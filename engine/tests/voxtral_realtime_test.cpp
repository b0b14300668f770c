// Voxtral Realtime: loading and its refusals, the causal encoder, the ada
// scales and the prefill against plain loops written here, and planted
// decoders whose offline runs write a chosen script by plain steps and by
// speculative verify passes alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "block_references.h"
#include "causal_lm_reference.h"
#include "family_files.h"
#include "graph_harness.h"
#include "handles.h"
#include "lm_family_test.h"
#include "loaded_model.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "voxtral_realtime_model.h"

using namespace tvk::fixtures;
using namespace tvk_test;
using tvk::voxtral_realtime::Model;
using tvk::voxtral_realtime::Session;

namespace {

// Model files are written with either seeded or planted weights, loaded through the fixture, and
// run through the C interface or the family's own functions. Seeded weights serve comparisons:
// graphs against plain loops, streams against offline runs, batches against single runs. Planted
// weights make the decoder say a known script, so tests of text, limits, aborts and dumps know the
// answer beforehand. Loading again gives the fixture a new session, so session state must be read
// before the next load. Once a stream has begun, the tests reset it before they start another or
// an offline run.
std::vector<float> audio(double seconds) { return lm_test_audio(seconds); }

class VoxtralRt : public LmFamilyTest<Model, Session> {
protected:
    // The file's dimensions and the planted tensors must come from the same d. An ASSERT in this
    // helper leaves only the helper, so the calling test goes on after a failed load.
    void plant(const std::vector<int32_t>& script, VoxtralRtDims d = {}) {
        ASSERT_EQ(load(voxtral_rt_gguf(d, planted_voxtral_rt_tensors(d, script))), 0);
    }
    // Returns the status unchecked, because some callers expect a refusal or an abort. The default
    // of -1 drafts leaves the count to the library, which then takes 1.
    taleverk_status transcribe(double seconds, int32_t drafts = -1) {
        taleverk_run_params p;
        taleverk_run_params_init(&p);
        p.spec_k_drafts = drafts;
        const std::vector<float> a = audio(seconds);
        return taleverk_run(session_.get(), a.data(), int32_t(a.size()), &p);
    }
};

TEST_F(VoxtralRt, LoadsWithItsCapabilities) {
    const VoxtralRtDims d;
    ASSERT_EQ(load(voxtral_rt_gguf(d, voxtral_rt_tensors(d, seeded_weights(1)))), 0);
    EXPECT_EQ(m().features, 0x8u);
    taleverk_capabilities caps;
    taleverk_capabilities_init(&caps);
    ASSERT_EQ(taleverk_model_get_capabilities(model_.get(), &caps), 0);
    EXPECT_EQ(caps.supports_streaming, 1);
    EXPECT_EQ(caps.supports_spec_decode, 1);
    EXPECT_EQ(caps.supports_translate, 0);
    EXPECT_EQ(caps.max_audio_ms, 0);
    EXPECT_STREQ(taleverk_model_variant_string(model_.get()), "voxtral-mini-4b-realtime-2602");
    EXPECT_EQ(m().special.bos, kVrBos);
    EXPECT_EQ(m().special.eos, kVrEos);
    EXPECT_EQ(m().special.pad, kVrPad);
    EXPECT_EQ(m().special.left_pad_tokens, 32);
    EXPECT_EQ(s().kv.n_ctx, 2048);
    EXPECT_TRUE(s().flash_encoder && s().flash_decoder);

    // Both removed keys are optional. Without the pad key the id falls back to 32, and without the
    // tie key the file still loads, although an explicit false is refused.
    GgufBuilder b = voxtral_rt_gguf(d, voxtral_rt_tensors(d, seeded_weights(1)));
    b.remove("stt.voxtral_realtime.streaming_pad_token_id").remove("stt.voxtral_realtime.decoder.tie_word_embeddings");
    ASSERT_EQ(load(b), 0);
    EXPECT_EQ(m().special.pad, 32);
}

TEST_F(VoxtralRt, BrokenFilesAreRefusedWithTheirMessage) {
    const VoxtralRtDims d;
    // The tensors are built once and shared, and every case starts again from this good set. A
    // case changes keys, tensors or both, and null means that part stays as it is.
    const auto tensors = voxtral_rt_tensors(d, seeded_weights(1));
    auto gguf = [&](const std::vector<TensorDesc>& ts) { return voxtral_rt_gguf(d, ts); };
    const std::string V = std::to_string(voxtral_rt_vocab_size());
    const std::string e = "stt.voxtral_realtime.encoder.", dec = "stt.voxtral_realtime.decoder.";
    struct Case {
        const char* what;
        Keys keys;
        Tensors edit;
        std::string message;
    } cases[] = {
        {"missing key", drop_key(dec + "sliding_window"), nullptr,
         "voxtral_realtime: required KV \"stt.voxtral_realtime.decoder.sliding_window\" missing or wrong type"},
        {"missing dither", drop_key("stt.frontend.dither"), nullptr,
         "voxtral_realtime: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"mistyped tie", set_u32(dec + "tie_word_embeddings", 1), nullptr,
         "voxtral_realtime: optional KV \"stt.voxtral_realtime.decoder.tie_word_embeddings\" has wrong type"},
        {"pad id as text", set_str("stt.voxtral_realtime.streaming_pad_token_id", "32"), nullptr,
         "voxtral_realtime: streaming_pad_token_id wrong type"},
        {"pad id outside", set_u32("stt.voxtral_realtime.streaming_pad_token_id", 282), nullptr,
         "voxtral_realtime: stt.voxtral_realtime.streaming_pad_token_id (282) is outside the vocabulary (vocab_size " +
             V + ")"},
        {"default pad outside", [&](GgufBuilder& b) {
             // Only the fallback id 32 may be wrong here. The vocabulary shrinks to 30, and the
             // tokens, their types and the bos and eos ids are rewritten to fit it, so that no
             // other check refuses the file first.
             b.remove("stt.voxtral_realtime.streaming_pad_token_id").u32(dec + "vocab_size", 30);
             std::vector<std::string> few;
             // The index at the end keeps the texts distinct once the letters start over: entry 0
             // is "A0" and entry 26 is "A26".
             for (int i = 0; i < 30; ++i) few.push_back(std::string(1, char('A' + i % 26)) + std::to_string(i));
             b.strs("tokenizer.ggml.tokens", few).i32s("tokenizer.ggml.token_type", std::vector<int32_t>(30, 1));
             b.u32("tokenizer.ggml.bos_token_id", 1).u32("tokenizer.ggml.eos_token_id", 2);
         }, nullptr,
         "voxtral_realtime: stt.voxtral_realtime.streaming_pad_token_id (32) is outside the vocabulary (vocab_size 30)"},
        {"encoder zero", set_u32(e + "sliding_window", 0), nullptr, "voxtral_realtime: encoder hparams must be positive"},
        {"encoder grouped", set_u32(e + "n_kv_heads", 1), nullptr,
         "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
        {"projector width", set_u32("stt.voxtral_realtime.projector.input_dim", 16), nullptr,
         "voxtral_realtime: projector input_dim (16) != enc_d_model*downsample (32)"},
        {"decoder zero", set_u32(dec + "intermediate_size", 0), nullptr,
         "voxtral_realtime: decoder hparams must be positive"},
        {"decoder heads", set_u32(dec + "n_kv_heads", 3), nullptr,
         "voxtral_realtime: n_heads (2) not divisible by n_kv_heads (3)"},
        {"untied", [&](GgufBuilder& b) { b.boolean(dec + "tie_word_embeddings", false); }, nullptr,
         "voxtral_realtime: decoder expects tied lm_head"},
        {"decoder act", set_str(dec + "hidden_act", "gelu"), nullptr,
         "voxtral_realtime: unsupported decoder hidden_act \"gelu\""},
        {"encoder act", set_str(e + "hidden_act", "relu"), nullptr,
         "voxtral_realtime: unsupported encoder hidden_act \"relu\""},
        {"projector act", set_str("stt.voxtral_realtime.projector.hidden_act", "silu"), nullptr,
         "voxtral_realtime: unsupported projector hidden_act \"silu\""},
        {"time width", set_u32("stt.voxtral_realtime.time.embed_dim", 8), nullptr,
         "voxtral_realtime: time_embed_dim (8) != dec_hidden (16)"},
        {"front-end type", set_str("stt.frontend.type", "fbank"), nullptr,
         "voxtral_realtime: unsupported frontend type \"fbank\""},
        {"vocabulary size", set_u32(dec + "vocab_size", 283), nullptr,
         "voxtral_realtime: tokenizer vocab (" + V + ") != decoder vocab_size (283)"},
        {"no bos", drop_key("tokenizer.ggml.bos_token_id"), nullptr, "voxtral_realtime: tokenizer missing bos/eos id"},
        {"missing tensor", nullptr, drop_tensor("dec.time_embed.inv_freq"),
         "voxtral_realtime: missing tensor \"dec.time_embed.inv_freq\""},
        {"wrong type", nullptr, edit_tensor("enc.blocks.0.attn.q.bias", [](TensorDesc& t) { t.type = GGML_TYPE_F16; }),
         "voxtral_realtime: tensor \"enc.blocks.0.attn.q.bias\" type mismatch"},
        {"wrong shape", nullptr, edit_tensor("proj.linear_1.weight", [](TensorDesc& t) { t.ne = {16, 16}; }),
         "voxtral_realtime: tensor \"proj.linear_1.weight\" shape mismatch: expected ne[0]=32, got 16"},
        {"encoder gate and up", nullptr,
         edit_tensor("enc.blocks.1.ffn.up.weight", [](TensorDesc& t) { t.type = GGML_TYPE_F16; }),
         "voxtral_realtime: enc ffn gate/up dtype mismatch at layer 1"},
        {"decoder gate and up", nullptr,
         edit_tensor("dec.blocks.0.ffn.gate.weight", [](TensorDesc& t) { t.type = GGML_TYPE_F16; }),
         "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused(write_edited(dir_.file("b.gguf"), tensors, gguf, c.edit, c.keys), c.message, c.what);
    }
}

// ---- plain loops

// Causal 1-D convolution over x [T, C_in] (time innermost per channel), left zero frames.
Vec causal_conv(const Vec& x, int T, int Cin, const Vec& k, int Cout, const Vec& b, int left, int stride, int& To) {
    // The kernel has 3 taps, and the left zero frames are the only padding. With left 2 and stride
    // 1 the length stays T; with left 1 and stride 2, 20 frames give (20 + 1 - 3) / 2 + 1 = 10.
    To = (T + left - 3) / stride + 1;
    Vec y(size_t(To) * Cout);
    for (int o = 0; o < Cout; ++o)
        for (int t = 0; t < To; ++t) {
            double s = b[o];
            for (int i = 0; i < Cin; ++i)
                for (int j = 0; j < 3; ++j) {
                    // A negative index falls in the left padding and adds nothing. With left 2 and
                    // stride 1 the last tap lands on frame t itself, so no later frame is read.
                    const int ti = t * stride + j - left;
                    if (ti >= 0 && ti < T) s += double(k[(size_t(o) * Cin + i) * 3 + j]) * x[size_t(i) * T + ti];
                }
            // The activation is part of this helper, so callers must not apply GELU again.
            y[size_t(o) * To + t] = gelu_erf(float(s));
        }
    return y;
}

Vec rms(const Vec& x, int d, const Vec& w, float eps) { return DecoderLayerRef::rms(x, d, w, eps); }

// Recomputes the audio embeddings from the session's own mel frames: two convolutions, pre-norm
// attention and gated feed-forward layers, then the projector. Attention sums run in double, which
// keeps the reference's own rounding small.
Vec reference_encoder(const Model& m, const Vec& mel, int F) {
    const auto& h = m.hparams;
    const auto& w = m.weights;
    const int M = h.num_mel_bins, d = h.enc_d_model, H = h.enc_n_heads, hd = h.enc_head_dim, Hd = H * hd;
    Vec img(size_t(M) * F);  // [F, M] time innermost
    // The mel data has one row per frame, while causal_conv wants one row per channel, so it is
    // transposed here and turned back after the second convolution.
    for (int f = 0; f < F; ++f)
        for (int b = 0; b < M; ++b) img[size_t(b) * F + f] = mel[size_t(f) * M + b];
    int T0 = 0, T = 0;
    Vec y = causal_conv(img, F, M, host(w.conv0_w), d, host(w.conv0_b), 2, 1, T0);
    y = causal_conv(y, T0, d, host(w.conv1_w), d, host(w.conv1_b), 1, 2, T);
    Vec x(size_t(T) * d);
    for (int t = 0; t < T; ++t)
        for (int c = 0; c < d; ++c) x[size_t(t) * d + c] = y[size_t(c) * T + t];
    for (const auto& l : w.enc) {
        // Query, value, output and the down projection carry a bias; key, gate and up do not, and
        // those calls pass null.
        const Vec qb = host(l.q_b), vb = host(l.v_b), ob = host(l.out_b), db = host(l.down_b);
        Vec a = rms(x, d, host(l.norm_attn), h.enc_eps);
        Vec q = ref_linear(a, d, T, host(l.q_w), Hd, &qb), k = ref_linear(a, d, T, host(l.k_w), Hd, nullptr),
            v = ref_linear(a, d, T, host(l.v_w), Hd, &vb);
        // Rotary positions go on queries and keys only. The values stay unrotated.
        ref_rope_neox(q, Hd, H, T, h.enc_rope_theta);
        ref_rope_neox(k, Hd, H, T, h.enc_rope_theta);
        Vec att(size_t(T) * Hd);
        for (int hh = 0; hh < H; ++hh)
            for (int i = 0; i < T; ++i) {
                // Frame i sees itself and the enc_window - 1 frames before it. With a window of 2,
                // frame 3 attends to frames 2 and 3.
                const int first = std::max(0, i - h.enc_window + 1);
                std::vector<double> p;
                double mx = -1e300, z = 0;
                for (int j = first; j <= i; ++j) {
                    double s = 0;
                    for (int e2 = 0; e2 < hd; ++e2) s += double(q[size_t(i) * Hd + hh * hd + e2]) * k[size_t(j) * Hd + hh * hd + e2];
                    p.push_back(s / std::sqrt(double(hd)));
                    mx = std::max(mx, p.back());
                }
                // Each score is replaced by its exponential and added to z in one step; the
                // division by z waits until the values are summed. Taking off the maximum first
                // keeps exp from overflowing.
                for (auto& e2 : p) z += e2 = std::exp(e2 - mx);
                for (int e2 = 0; e2 < hd; ++e2) {
                    double s = 0;
                    for (int j = first; j <= i; ++j) s += p[size_t(j - first)] / z * v[size_t(j) * Hd + hh * hd + e2];
                    att[size_t(i) * Hd + hh * hd + e2] = float(s);
                }
            }
        Vec o = ref_linear(att, Hd, T, host(l.out_w), d, &ob);
        for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
        Vec f = rms(x, d, host(l.norm_ffn), h.enc_eps);
        Vec g = ref_linear(f, d, T, host(l.gate), h.enc_ffn_dim, nullptr), u = ref_linear(f, d, T, host(l.up), h.enc_ffn_dim, nullptr);
        for (size_t i = 0; i < g.size(); ++i) g[i] = ref_silu(g[i]) * u[i];
        Vec dn = ref_linear(g, h.enc_ffn_dim, T, host(l.down), d, &db);
        for (size_t i = 0; i < x.size(); ++i) x[i] += dn[i];
    }
    x = rms(x, d, host(w.final_norm), h.enc_eps);
    // Only whole groups of k frames become tokens. With k = 4, 10 frames give 2 tokens and the
    // last 2 frames are cut off by the resize, after which each row of d * k values is k frames
    // side by side.
    const int k = h.downsample, tokens = T / k;
    x.resize(size_t(tokens) * k * d);
    Vec p = ref_linear(x, d * k, tokens, host(w.proj1), h.hidden, nullptr);
    for (float& e2 : p) e2 = gelu_erf(e2);
    return ref_linear(p, h.hidden, tokens, host(w.proj2), h.hidden, nullptr);
}

// (1 + linear_2 GELU(linear_1 t)) * norm_ffn per layer, t = cos, sin of n * inv_freq.
Vec reference_ada(const Model& m, int n) {
    const auto& h = m.hparams;
    const Vec f = host(m.weights.inv_freq);
    Vec t(size_t(h.hidden));
    // The cosines fill the first half of the vector and the sines the second; they are not
    // interleaved.
    for (int i = 0; i < h.hidden / 2; ++i) {
        t[size_t(i)] = float(std::cos(double(n) * f[size_t(i)]));
        t[size_t(i + h.hidden / 2)] = float(std::sin(double(n) * f[size_t(i)]));
    }
    Vec out;
    for (const auto& l : m.weights.dec) {
        Vec a = ref_linear(t, h.hidden, 1, host(l.ada1), h.ada_hidden, nullptr);
        for (float& e2 : a) e2 = gelu_erf(e2);
        Vec s2 = ref_linear(a, h.ada_hidden, 1, host(l.ada2), h.hidden, nullptr);
        const Vec norm = host(l.w.ffn_norm);
        // The scales are already multiplied into the norm weights, so each layer's slice can stand
        // in for its feed-forward norm. A zero output of the second linear layer leaves the norm
        // unchanged.
        for (int j = 0; j < h.hidden; ++j) out.push_back((1.0f + s2[size_t(j)]) * norm[size_t(j)]);
    }
    return out;
}

TEST_F(VoxtralRt, EncoderAdaAndPrefillEqualPlainLoops) {
    const VoxtralRtDims d;
    ASSERT_EQ(load(voxtral_rt_gguf(d, voxtral_rt_tensors(d, seeded_weights(5)))), 0);
    const std::vector<float> a = audio(0.5);
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    // No drafts, so the run that fills the mel, audio and ada fields goes by plain steps.
    p.spec_k_drafts = 0;
    ASSERT_EQ(taleverk_run(session_.get(), a.data(), int32_t(a.size()), &p), 0);
    const int F = int(s().mel.size() / size_t(d.mels));
    ASSERT_EQ(s().n_audio, 80);  // 32 + 7 + 41 tokens of 80 ms
    const Vec want_audio = reference_encoder(m(), s().mel, F);
    // Only the first want_audio.size() values are compared, since the session's buffer may be
    // longer than the reference.
    EXPECT_LT(max_abs_diff(Vec(s().audio.begin(), s().audio.begin() + int64_t(want_audio.size())), want_audio), 2e-4f);

    const Vec ada = reference_ada(m(), 30);
    EXPECT_LT(max_abs_diff(host(s().ada), ada), 1e-5f);
    EXPECT_EQ(s().ada_delay, 30);

    // The prefill of bos and 62 pads over the first audio rows, on the model's weights.
    const auto& h = m().hparams;
    // 63 positions are bos, the 32 left pads and the 30 tokens of delay.
    const int T = 63, H = h.hidden;
    std::vector<int32_t> ids(T, kVrPad);
    ids[0] = kVrBos;
    const Vec E = host(m().weights.token_embd);
    Vec x(size_t(T) * H);
    // Each input row is the token's embedding plus the audio row at the same position. The audio
    // is added, not placed in front of the text.
    for (int t = 0; t < T; ++t)
        for (int i = 0; i < H; ++i) x[size_t(t) * H + i] = E[size_t(ids[t]) * H + i] + s().audio[size_t(t) * H + i];
    for (size_t l = 0; l < m().weights.dec.size(); ++l) {
        const auto& L = m().weights.dec[l];
        DecoderLayerRef r(H, h.n_heads, h.n_kv_heads, h.head_dim, h.intermediate, h.dec_eps, h.dec_rope_theta);
        r.attn_norm = host(L.w.attn_norm);
        // Layer l takes its H values from the ada vector instead of the stored ffn_norm. With the
        // plain norm the reference would miss the effect of the delay.
        r.ffn_norm = Vec(ada.begin() + int64_t(l) * H, ada.begin() + int64_t(l + 1) * H);
        r.wq = host(L.w.wq);
        r.wk = host(L.w.wk);
        r.wv = host(L.w.wv);
        r.wo = host(L.w.wo);
        r.gu = host(L.gate);
        const Vec up = host(L.up);
        // The reference layer wants gate and up as one matrix, gate rows first.
        r.gu.insert(r.gu.end(), up.begin(), up.end());
        r.down = host(L.w.down);
        x = r.forward(x, T);
    }
    // Just the last position yields logits. They come from the token embedding matrix E, as the
    // output head is tied to it.
    const Vec last = rms(Vec(x.end() - H, x.end()), H, host(m().weights.output_norm), h.dec_eps);
    const Vec want = ref_linear(last, H, 1, E, voxtral_rt_vocab_size(), nullptr);
    // Flash and plain attention are both held to the same reference. Each pass gets a new cache,
    // so nothing from the first can leak into the second.
    for (bool flash : {false, true}) {
        causal_lm::KvCache kv;
        ASSERT_TRUE(causal_lm::kv_init(kv, m().backend, 64, h.n_kv_heads, h.head_dim, h.dec_n_layers, 0));
        // With no_alloc set, the 16 MiB hold only tensor and graph records. The input tensors have
        // no memory until the scheduler allocates the graph, so they are filled after that.
        tvk::ContextPtr ctx(ggml_init(ggml_init_params{16 << 20, nullptr, true}));
        auto g = tvk::voxtral_realtime::build_prefill(ctx.get(), m().weights, h, kv, s().ada, T, flash);
        ASSERT_NE(g.graph, nullptr);
        std::vector<ggml_backend_t> be = m().selection.backends;
        ggml_backend_sched_t sched = ggml_backend_sched_new(be.data(), nullptr, int(be.size()), 16384, false, true);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
        ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * 4);
        ggml_backend_tensor_set(g.audio, s().audio.data(), 0, size_t(T) * H * 4);
        std::vector<int32_t> pos(static_cast<size_t>(T));
        for (int i = 0; i < T; ++i) pos[size_t(i)] = i;
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * 4);
        // The mask is made of half-precision values, hence 2 bytes for each of the T * T entries
        // when it is copied.
        std::vector<ggml_fp16_t> mask(size_t(T) * T);
        causal_lm::prefill_mask(mask.data(), T, T, 0);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * 2);
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
        Vec logits(want.size());
        ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * 4);
        EXPECT_LT(max_abs_diff(logits, want), 5e-4f) << flash;
        ggml_backend_sched_free(sched);
        causal_lm::kv_free(kv);
    }
}

TEST_F(VoxtralRt, EncoderGeometryAndWindow) {
    EXPECT_EQ(tvk::voxtral_realtime::encoder_frames(5), 2);
    EXPECT_EQ(tvk::voxtral_realtime::encoder_frames(20), 10);
    // Row i allows column i and the one before it: row 0 sees only itself, row 3 sees columns 2
    // and 3.
    const auto mask = tvk::voxtral_realtime::window_mask(4, 2);
    const float inf = std::numeric_limits<float>::infinity();
    const float want[16] = {0, -inf, -inf, -inf, 0, 0, -inf, -inf, -inf, 0, 0, -inf, -inf, -inf, 0, 0};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(ggml_fp16_to_fp32(mask[size_t(i)]), want[i]) << i;
    const VoxtralRtDims d;
    ASSERT_EQ(load(voxtral_rt_gguf(d, voxtral_rt_tensors(d, seeded_weights(5)))), 0);
    tvk::ContextPtr ctx(ggml_init(ggml_init_params{16 << 20, nullptr, true}));
    // Two separate refusals. 4 mel frames are rejected outright, while 5 pass that check but give
    // 2 encoder frames, too few for one audio token. Each returns a null graph and its own log
    // line.
    EXPECT_EQ(tvk::voxtral_realtime::build_encoder(ctx.get(), m().weights, m().hparams, 4, true).graph, nullptr);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=4"));
    EXPECT_EQ(tvk::voxtral_realtime::build_encoder(ctx.get(), m().weights, m().hparams, 5, true).graph, nullptr);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "voxtral_realtime encoder: T_enc=2 too small"));
}

// ---- planted runs

TEST_F(VoxtralRt, PlantedScriptByStepsAndByDrafts) {
    plant({kVrHei, kVrVerden, kVrDot});
    std::vector<std::string> raws;
    // 0 takes plain steps, 4 stays as asked, 100 is cut to 8, and -1 means 1. The transcript must
    // not depend on the count.
    for (int32_t drafts : {0, 4, 100, -1, 1}) {
        SCOPED_TRACE(drafts);
        ASSERT_EQ(transcribe(0.5, drafts), 0);
        EXPECT_EQ(text(), "Hei verden.");
        // The raw text keeps the leading space of the first token; the final text has it trimmed.
        EXPECT_EQ(raw(), " Hei verden.");
        ASSERT_EQ(s().segments.size(), 1u);
        EXPECT_EQ(s().segments[0].t1_ms, 500);
    }
    // A script ending in pads: they carry no text and the outputs stop with the audio.
    plant({kVrHei, kVrBos}, VoxtralRtDims{});
    for (int32_t drafts : {0, 4}) {
        ASSERT_EQ(transcribe(0.5, drafts), 0);
        EXPECT_EQ(text(), "Hei");
    }
}

TEST_F(VoxtralRt, FirstTokenEndsAndTheLimits) {
    // When the end token comes first, the raw text still shows it but the final text is empty.
    plant({kVrEos});
    ASSERT_EQ(transcribe(0.3, 0), 0);
    EXPECT_EQ(text(), "");
    EXPECT_EQ(raw(), "</s>");
    VoxtralRtDims d;
    // A clip needs one position more than it has audio tokens, so 80 tokens ask for 81. A limit of
    // 80 refuses the clip and 81, set further down, just admits it.
    d.max_pos = 80;  // 0.5 s needs 80 audio tokens
    plant({kVrHei}, d);
    EXPECT_EQ(transcribe(0.5), TALEVERK_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                         "voxtral_realtime run: clip needs 81 positions > model max 80 (dec_max_position, ~2.9 h). "
                         "See taleverk_capabilities.max_audio_ms."));
    d.max_pos = 81;
    plant({kVrHei, kVrVerden, kVrDot}, d);
    EXPECT_EQ(transcribe(0.5), 0);
    EXPECT_EQ(text(), "Hei verden.");
    // Abort before the run, and on the third decoder pass.
    static int calls;
    // The callback is a plain function pointer, so its lambda cannot capture anything. The counter
    // is static for that reason and is set back to 0 before use.
    calls = 0;
    s().abort_callback = [](void*) { return ++calls == 3; };
    EXPECT_EQ(transcribe(0.5, 0), TALEVERK_STATUS_ABORTED);
    // Passes before the abort may already have chosen tokens, but no partial text is left in the
    // session.
    EXPECT_EQ(text(), "");
}

// Gives -1 for an empty vector, which matches no token id, so an empty dump fails the comparison
// instead of reading past the end. Among equal values the first wins.
int32_t argmax_of(const std::vector<float>& v) {
    return v.empty() ? -1 : int32_t(std::max_element(v.begin(), v.end()) - v.begin());
}

// Uses character codes as token ids, both ends included: 'a' to 'j' gives the ten ids 97 to 106.
std::vector<int32_t> letters(char from, char to) {
    std::vector<int32_t> out;
    for (char c = from; c <= to; ++c) out.push_back(c);
    return out;
}

TEST_F(VoxtralRt, DumpsTheTeacherForcedPassOverTheWholeUtterance) {
    const std::vector<int32_t> script = letters('a', 'j');
    plant(script);
    // The run without dumps sets the text that the dumping runs must repeat, so writing dumps may
    // not change the result.
    ASSERT_EQ(transcribe(0.5, 0), 0);
    const std::string plain = raw();
    const int32_t H = VoxtralRtDims{}.hidden;
    for (int32_t drafts : {0, 4}) {
        SCOPED_TRACE(drafts);
        const std::string dir = dir_.file("dumps" + std::to_string(drafts));
        // Starts at -1 so that the check below fails if the callback is never called.
        taleverk_status st = -1;
        with_dumps(dir, [&] { st = transcribe(0.5, drafts); });
        ASSERT_EQ(st, 0);
        EXPECT_EQ(raw(), plain);
        const int32_t n_audio = s().n_audio;
        // Every tap holds all n_audio positions, not only the prompt's.
        for (const char* name : {"dec.token_emb", "dec.audio_injected", "dec.block.0.out", "dec.block.1.out",
                                 "dec.out_before_head"})
            EXPECT_EQ(read_floats(dir + "/" + name + ".f32").size(), size_t(n_audio) * H) << name;
        // The prompt's last position gives the first token, position T_p + 7 (fed the eighth output) the ninth.
        const std::vector<float> first = read_floats(dir + "/dec.logits_raw.f32");
        EXPECT_EQ(first.size(), size_t(m().hparams.vocab_size));
        EXPECT_EQ(argmax_of(first), script[0]);
        EXPECT_EQ(argmax_of(read_floats(dir + "/dec.logits_raw.gen8.f32")), script[8]);
    }
}

// ---- streams

taleverk_voxtral_realtime_stream_ext vrst(int32_t delay, int32_t interval) {
    // The init call comes first because it fills struct_size, which is checked when the stream
    // begins. The two fields are then set without any range check, so refused values can be built
    // as well.
    taleverk_voxtral_realtime_stream_ext e;
    taleverk_voxtral_realtime_stream_ext_init(&e);
    e.num_delay_tokens = delay;
    e.min_decode_interval_ms = interval;
    return e;
}

class VoxtralRtStream : public VoxtralRt {
protected:
    // A null ext is allowed and gives the defaults, a delay taken from the file and an interval of
    // 1000 ms.
    taleverk_status begin(const taleverk_voxtral_realtime_stream_ext* ext) {
        taleverk_stream_params sp;
        taleverk_stream_params_init(&sp);
        sp.extension = ext;
        return taleverk_stream_begin(session_.get(), nullptr, &sp);
    }
    // Feeds x in pieces of 1 to max_piece samples; after each feed, check(live).
    void feed_pieces(const std::vector<float>& x, int max_piece, const std::function<void()>& check = {}) {
        // The fixed seed makes the pieces the same on every run, so a failure at some split can be
        // repeated.
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> len(1, max_piece);
        for (size_t at = 0; at < x.size();) {
            // The last piece is cut to what remains. A piece is never empty, so the loop always
            // moves forward.
            const size_t n = std::min(x.size() - at, size_t(len(rng)));
            taleverk_stream_update u;
            taleverk_stream_update_init(&u);
            ASSERT_EQ(taleverk_stream_feed(session_.get(), x.data() + at, int32_t(n), &u), 0);
            at += n;
            if (check) check();
        }
    }
    taleverk_status finalize() {
        taleverk_stream_update u;
        taleverk_stream_update_init(&u);
        return taleverk_stream_finalize(session_.get(), &u);
    }
};

TEST_F(VoxtralRtStream, ExtensionRecordsAreCheckedAtBegin) {
    plant({kVrHei});
    struct Case {
        int32_t delay, interval;
        taleverk_status want;
    };
    // Delays of 1, 15 and 30 pass, and -1 picks the default; 0, 16 and 29 are refused. For the
    // interval, -1 is the default, 0 is allowed and -2 is refused.
    for (const Case c : {Case{0, -1, 1}, Case{16, -1, 1}, Case{29, -1, 1}, Case{1, -1, 0}, Case{15, 0, 0},
                         Case{30, 500, 0}, Case{-1, -1, 0}, Case{6, -2, 1}}) {
        const auto e = vrst(c.delay, c.interval);
        EXPECT_EQ(begin(&e), c.want) << c.delay << " " << c.interval;
        taleverk_stream_reset(session_.get());
    }
    auto small = vrst(6, -1);
    small.struct_size = 20;
    EXPECT_EQ(begin(&small), TALEVERK_STATUS_BAD_STRUCT_SIZE);
    taleverk_stream_reset(session_.get());
    // A record of another model family must not be read as this one's. The test asks only for some
    // failure, not for a certain status.
    taleverk_parakeet_stream_ext other;
    taleverk_parakeet_stream_ext_init(&other);
    taleverk_stream_params sp;
    taleverk_stream_params_init(&sp);
    sp.extension = &other;
    EXPECT_NE(taleverk_stream_begin(session_.get(), nullptr, &sp), 0);
    ASSERT_EQ(begin(nullptr), 0);
    EXPECT_EQ(s().live.delay, 6);  // the file's default
    EXPECT_EQ(s().live.interval_ms, 1000);
    // Runs refuse the record.
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    const auto e = vrst(6, -1);
    p.extension = &e;
    const std::vector<float> a = audio(0.3);
    // Closes the stream begun above, so that the refusal below is due to the record and not to an
    // open stream.
    taleverk_stream_reset(session_.get());
    EXPECT_EQ(taleverk_run(session_.get(), a.data(), int32_t(a.size()), &p), TALEVERK_STATUS_INVALID_ARGUMENT);
}

TEST_F(VoxtralRtStream, PiecesOfRandomSizesGiveTheOfflineTokens) {
    VoxtralRtDims d;
    d.dec_window = 512;  // the stream stays inside the decoder window
    // Single-precision caches: both roads round alike.
    ASSERT_EQ(load(voxtral_rt_gguf(d, voxtral_rt_tensors(d, seeded_weights(5))), 0, 1), 0);
    const std::vector<float> a = audio(0.7);
    tvk::voxtral_realtime::Utterance offline;
    // The offline run uses delay 30 and no drafts; the streams below ask for the same delay,
    // without which the tokens could not be compared.
    ASSERT_EQ(tvk::voxtral_realtime::run_utterance(s(), m(), a.data(), int32_t(a.size()), 30, 0, offline), 0);
    // Guards against a hollow pass: with hardly any tokens, equality would prove little.
    ASSERT_GT(offline.tokens.size(), 3u);
    const std::vector<float> offline_audio = s().audio;
    // An audio token spans 1280 samples, so pieces of up to 700 never complete one alone, while
    // pieces of up to 5000 can hold several.
    for (int piece : {700, 5000}) {
        SCOPED_TRACE(piece);
        const auto e = vrst(30, 0);
        ASSERT_EQ(begin(&e), 0);
        feed_pieces(a, piece);
        ASSERT_EQ(finalize(), 0);
        EXPECT_EQ(s().live.tokens, offline.tokens);
        EXPECT_EQ(s().live.n_tokens, s().n_audio);
        EXPECT_EQ(text(), offline.text);
        taleverk_stream_reset(session_.get());
    }
}

TEST_F(VoxtralRtStream, TheFinalCallDumpsEveryEmbeddingAndTheKeptLogits) {
    const std::vector<int32_t> script = letters('a', 'j');
    plant(script);
    const std::vector<float> a = audio(0.5);
    tvk::voxtral_realtime::Utterance offline;
    ASSERT_EQ(tvk::voxtral_realtime::run_utterance(s(), m(), a.data(), int32_t(a.size()), 30, 0, offline), 0);
    // Copied now because the stream reuses the session. The copy is cut to n_audio rows, the count
    // the dump must have.
    const std::vector<float> offline_audio(s().audio.begin(),
                                           s().audio.begin() + int64_t(s().n_audio) * VoxtralRtDims{}.hidden);
    const std::string dir = dir_.file("stream-dumps");
    with_dumps(dir, [&] {
        const auto e = vrst(30, 0);
        ASSERT_EQ(begin(&e), 0);
        feed_pieces(a, 900);
        // Nothing is written before the final call.
        EXPECT_FALSE(std::filesystem::exists(dir + "/proj.out.f32"));
        ASSERT_EQ(finalize(), 0);
    });
    EXPECT_EQ(s().live.tokens, offline.tokens);
    // The embeddings are kept while dumping: all of them, as the offline encoder gives them.
    const std::vector<float> proj = read_floats(dir + "/proj.out.f32");
    ASSERT_EQ(proj.size(), offline_audio.size());
    for (size_t i = 0; i < proj.size(); ++i) ASSERT_NEAR(proj[i], offline_audio[i], 1e-4f) << i;
    EXPECT_EQ(argmax_of(read_floats(dir + "/stream.logits_raw.f32")), script[0]);
    EXPECT_EQ(argmax_of(read_floats(dir + "/stream.logits_raw.gen8.f32")), script[8]);
}

TEST_F(VoxtralRtStream, LongStreamsKeepFlatMemoryAndStopAtThePositionCap) {
    VoxtralRtDims d;
    // A window far below the 450 tokens of the clip forces the decoder to drop old positions
    // during the stream.
    d.dec_window = 40;
    std::vector<int32_t> cycle = {kVrHei, kVrVerden, kVrDot};
    ASSERT_EQ(load(voxtral_rt_gguf(d, planted_voxtral_rt_tensors(d, cycle, kVrHei))), 0);
    const auto e = vrst(1, 0);
    ASSERT_EQ(begin(&e), 0);
    const std::vector<float> a = audio(36.0);  // 450 audio tokens, 1800 encoder frames: the ring wraps
    size_t most_samples = 0, most_rows = 0;
    int feeds = 0;
    // The first 39 feeds are left out so that start-up does not count. From then on the largest
    // sizes are kept, and the bound of 6800 samples is tiny beside the 576000 that are fed.
    feed_pieces(a, 3200, [&] {
        if (++feeds < 40) return;
        most_samples = std::max(most_samples, s().live.retained.size());
        most_rows = std::max(most_rows, s().live.embeddings.size() / size_t(d.hidden));
    });
    // One piece, plus under two audio tokens not yet embedded, the four context frames and a window.
    EXPECT_LT(most_samples, 3200u + 2u * 1280u + 640u + 400u);
    EXPECT_LE(most_rows, 3u);
    EXPECT_GT(s().live.ring_offset, 0);
    ASSERT_EQ(finalize(), 0);
    // The prompt takes 34 positions: bos, 32 left pads and 1 token of delay. It yields the first
    // token itself, and each later position yields one more, so next_pos = 40 would mean 7 tokens.
    EXPECT_EQ(s().live.tokens.size(), size_t(s().live.next_pos - 34 + 1));
    EXPECT_TRUE(text().starts_with("Hei verden. Hei verden."));
    taleverk_stream_reset(session_.get());

    // 9 s of audio is about 112 tokens, more than the 100 positions, so this stream must run into
    // the cap.
    d.max_pos = 100;
    ASSERT_EQ(load(voxtral_rt_gguf(d, planted_voxtral_rt_tensors(d, cycle, kVrHei))), 0);
    ASSERT_EQ(begin(&e), 0);
    log_.clear();
    feed_pieces(audio(9.0), 4000);
    ASSERT_EQ(finalize(), 0);
    // Feeding goes on after the cap is reached and still succeeds, but the notice may appear only
    // once. The log was cleared before the feeds, so older lines do not count.
    int notices = 0;
    for (const auto& [level, line] : log_.lines())
        notices += line == "voxtral_realtime: output truncated at the 100-token context cap before end-of-stream; "
                           "transcript may be incomplete.";
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(s().live.next_pos, 100);
    EXPECT_TRUE(text().starts_with("Hei verden."));
}

// ---- batched runs

TEST_F(VoxtralRt, BatchedRunsEqualSerialOnesItemByItem) {
    const VoxtralRtDims d;
    // Single-precision caches: both roads round alike.
    ASSERT_EQ(load(voxtral_rt_gguf(d, voxtral_rt_tensors(d, seeded_weights(5))), 0, 1), 0);
    const std::vector<float> a = audio(0.5), b = audio(0.8);
    // The middle clip is null with no samples. It must fail alone, with its own status, while the
    // batch call returns 0.
    const std::vector<const float*> ptrs = {a.data(), nullptr, b.data()};
    const std::vector<int32_t> counts = {int32_t(a.size()), 0, int32_t(b.size())};
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    p.spec_k_drafts = 0;
    // The direct run_batch call adds to this list rather than replacing it, so old entries have to
    // be cleared first.
    s().batch_results.clear();
    ASSERT_EQ(m().ops->run_batch(session_.get(), ptrs.data(), counts.data(), 3, &p), 0);
    EXPECT_EQ(s().kv_batch_items, 3);  // the batched road
    // Taken as a copy because the single runs below use the same session.
    const auto items = s().batch_results;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].status, TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(items[1].has_result, 0);
    for (size_t i : {0u, 2u}) {
        SCOPED_TRACE(i);
        ASSERT_EQ(taleverk_run(session_.get(), ptrs[i], counts[i], &p), 0);
        EXPECT_EQ(items[i].status, 0);
        EXPECT_EQ(items[i].raw_text, raw());
        EXPECT_EQ(items[i].full_text, text());
        ASSERT_EQ(items[i].segments.size(), 1u);
        // At 16 samples per millisecond the segment ends with the clip: 8000 samples give 500 ms.
        EXPECT_EQ(items[i].segments[0].t1_ms, counts[i] / 16);
    }
}

TEST_F(VoxtralRt, BatchedTooLongClipsAndTheSerialRoads) {
    VoxtralRtDims d;
    d.max_pos = 100;  // 3 s needs 111 audio tokens, 0.3 s 77
    plant({kVrHei, kVrVerden, kVrDot}, d);
    const std::vector<float> a = audio(0.3), b = audio(3.0);
    const std::vector<const float*> ptrs = {a.data(), b.data(), a.data()};
    const std::vector<int32_t> counts = {int32_t(a.size()), int32_t(b.size()), int32_t(a.size())};
    s().batch_results.clear();
    // The clip that is too long sits between two good ones, which shows that its refusal neither
    // stops the batch nor shifts the results after it.
    ASSERT_EQ(m().ops->run_batch(session_.get(), ptrs.data(), counts.data(), 3, nullptr), 0);
    ASSERT_EQ(s().batch_results.size(), 3u);
    EXPECT_EQ(s().batch_results[0].full_text, "Hei verden.");
    EXPECT_EQ(s().batch_results[1].status, TALEVERK_STATUS_AUDIO_TOO_LONG);
    EXPECT_EQ(s().batch_results[2].full_text, "Hei verden.");
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                         "voxtral_realtime run_batch: utterance 1 input too long — 111 audio tokens exceed the "
                         "model's 100-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                         "taleverk_capabilities.max_audio_ms."));
    // One clip, or plain attention: one by one (the batched cache is left alone).
    const int items = s().kv_batch_items;
    plant({kVrHei, kVrVerden, kVrDot}, d);
    s().batch_results.clear();
    ASSERT_EQ(m().ops->run_batch(session_.get(), ptrs.data(), counts.data(), 1, nullptr), 0);
    // Without flash attention even three clips go one by one. The list is not cleared between the
    // two calls, so it holds 1 + 3 results, and entry 2 is the long clip of the second call.
    s().flash_decoder = false;
    ASSERT_EQ(m().ops->run_batch(session_.get(), ptrs.data(), counts.data(), 3, nullptr), 0);
    EXPECT_EQ(s().kv_batch_items, 0);
    ASSERT_EQ(s().batch_results.size(), 4u);
    EXPECT_EQ(s().batch_results[0].full_text, "Hei verden.");
    EXPECT_EQ(s().batch_results[2].status, TALEVERK_STATUS_AUDIO_TOO_LONG);
    EXPECT_EQ(items, 3);
}

TEST(VoxtralRtParams, DraftCount) {
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    struct Case {
        int32_t asked, want;
    };
    // Any negative count means 1, values from 0 to 8 are kept, and larger ones are cut to 8.
    // Missing parameters also give 1.
    for (const Case c : {Case{-1, 1}, Case{0, 0}, Case{1, 1}, Case{-7, 1}, Case{5, 5}, Case{8, 8}, Case{100, 8}}) {
        p.spec_k_drafts = c.asked;
        EXPECT_EQ(tvk::voxtral_realtime::draft_count(&p), c.want) << c.asked;
    }
    EXPECT_EQ(tvk::voxtral_realtime::draft_count(nullptr), 1);
}

}  // namespace
