// Moonshine: loading and its refusals, the encoder and the decoder's steps
// against plain loops written here, planted models whose decoder follows a
// successor map, the step graph against the per-token graphs, and the
// batched run against the serial runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "arch/moonshine/moonshine.h"
#include "arch/parakeet/decoder.h"
#include "block_references.h"
#include "debug.h"
#include "graph_harness.h"
#include "handles.h"
#include "log_capture.h"
#include "moonshine_model.h"
#include "moonshine_reference.h"
#include "temp_dir.h"

using namespace tvk::fixtures;
using namespace tvk_test;
using tvk::moonshine::MoonshineModel;
using tvk::moonshine::MoonshineSession;

namespace {

// The signal depends only on n and freq, so a test can rebuild exactly the samples a run was given
// and hand them to the plain loops. A shorter clip at the same freq is a prefix of a longer one.
std::vector<float> audio(int32_t n, float freq = 0.07f) {
    std::vector<float> a(static_cast<size_t>(n));
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = 0.3f * std::sin(freq * static_cast<float>(i)) + 0.1f * std::cos(0.9f * static_cast<float>(i));
    return a;
}

// A test first loads a model through load, seeded or plant, then calls transcribe and reads the
// result from text or straight from the session's fields. The casts and the raw session pointer
// hold only after a load that returned 0; a refused load leaves no session behind.
class Moonshine : public ::testing::Test {
protected:
    // Writes the builder's file into the test's own directory and loads it through the public API.
    // It returns a status, so it can't use the ASSERT macros, which need a void function; a
    // failing session init is therefore recorded by EXPECT. A precision of 0 gives an F32 decoder
    // cache and 2 gives F16, as the cache test checks.
    taleverk_status load(const GgufBuilder& b, int32_t precision = 0) {
        // The session was made from the model, so it is released first. References taken from m()
        // or s() before a second load are dead after this.
        session_.reset();
        model_.reset();
        taleverk_model* m = nullptr;
        const taleverk_status st = taleverk_model_load_file(b.write(dir_.file("m.gguf")).c_str(), nullptr, &m);
        // Ownership is taken before the status is looked at, so a model handed back is released on
        // the early return too.
        model_.reset(m);
        if (st != 0) return st;
        taleverk_session_params sp;
        taleverk_session_params_init(&sp);
        sp.n_threads = 1;
        sp.precision = precision;
        taleverk_session* s = nullptr;
        EXPECT_EQ(taleverk_session_init(m, &sp, &s), 0);
        session_.reset(s);
        return st;
    }
    // Gives a model with pseudo-random weights from a fixed seed: the same numbers on each call,
    // but no planned transcript. A failed ASSERT in here returns from this helper, not from the
    // test that called it.
    void seeded(MoonshineDims d = {}) {
        ASSERT_EQ(load(moonshine_gguf(d, moonshine_tensors(d, seeded_weights(7, 0.5f)))), 0);
    }
    // Gives a model whose greedy next token is read from the map: with {bos: hei, hei: eos} the
    // run writes "hei" and stops. The audio has no say in the text, so the tests can vary its
    // length freely.
    void plant(const std::map<int32_t, int32_t>& successor, MoonshineDims d = {}) {
        ASSERT_EQ(load(moonshine_gguf(d, planted_moonshine_tensors(d, successor))), 0);
    }
    // Unchecked downcasts: the file loaded must be a moonshine one, which is what the builder here
    // writes.
    MoonshineModel& m() { return *static_cast<MoonshineModel*>(model_.get()); }
    MoonshineSession& s() { return *static_cast<MoonshineSession*>(session_.get()); }
    // The samples live in a local vector for the length of the call, and the run parameters stay
    // at their defaults. The status is returned unchecked because many tests expect one other than
    // 0.
    taleverk_status transcribe(int32_t n, float freq = 0.07f) {
        const std::vector<float> a = audio(n, freq);
        taleverk_run_params p;
        taleverk_run_params_init(&p);
        return taleverk_run(session_.get(), a.data(), n, &p);
    }
    std::string text() const { return taleverk_full_text(session_.get()); }

    TempDir dir_;
    LogCapture log_;
    // Members are destroyed in reverse order, so the session declared below goes before the model
    // it was made from. Keep them in this order.
    tvk::ModelPtr model_;
    tvk::SessionPtr session_;
};

TEST_F(Moonshine, LoadsWithItsDefaultsAndReportsItsCapabilities) {
    MoonshineDims d;
    d.rotary = -1.0f;  // left out: 0.9
    ASSERT_EQ(load(moonshine_gguf(d, moonshine_tensors(d, seeded_weights(1, 0.5f)))), 0);
    // This reference points into the first model, which the second load below frees, so later
    // checks go through m() again.
    const auto& h = m().hparams;
    EXPECT_FLOAT_EQ(h.partial_rotary_factor, 0.9f);
    EXPECT_FLOAT_EQ(h.rope_theta, 10000.0f);
    EXPECT_EQ(h.groupnorm_num_groups, 1);
    EXPECT_FLOAT_EQ(h.groupnorm_eps, 1e-5f);
    EXPECT_EQ(h.rotary_dims(4), 2);  // 3.6 truncated, then even
    // Channels and strides stored as UINT32, kernels as INT32.
    EXPECT_EQ(h.conv_channels, (std::vector<int32_t>{8, 16, 8}));
    EXPECT_EQ(h.conv_kernel_sizes, (std::vector<int32_t>{4, 3, 3}));
    // Each stem stage gives (T - K) / S + 1 frames with strides of 2. For 400 samples: (400 - 4) /
    // 2 + 1 = 199, then 99, then 49. For 16 samples: 7, 3, 1, the shortest input that yields a
    // frame.
    EXPECT_EQ(h.encoder_frames(400), 49);
    EXPECT_EQ(h.encoder_frames(16), 1);
    EXPECT_EQ(h.encoder_frames(15), 0);
    EXPECT_EQ(m().variant, "moonshine");
    EXPECT_EQ(m().features, uint64_t{8});
    taleverk_capabilities caps;
    taleverk_capabilities_init(&caps);
    ASSERT_EQ(taleverk_model_get_capabilities(model_.get(), &caps), 0);
    // The limit follows from the decoder's positions at 250 ms each: 64 give 16000 ms here, and
    // 200 give 50000 ms below.
    EXPECT_EQ(caps.max_audio_ms, 64 * 250);
    EXPECT_EQ(caps.native_sample_rate, 16000);
    EXPECT_EQ(caps.supports_streaming, 0);
    EXPECT_EQ(caps.supports_translate, 0);

    d.positions = 200;
    GgufBuilder b = moonshine_gguf(d, moonshine_tensors(d, seeded_weights(1, 0.5f)));
    // Optional keys added on top of the valid file: the variant name replaces the default
    // "moonshine", and the translate capability goes from 0 to 1.
    b.str("stt.variant", "moonshine-tiny").boolean("stt.capability.translate", true);
    ASSERT_EQ(load(b), 0);
    ASSERT_EQ(taleverk_model_get_capabilities(model_.get(), &caps), 0);
    EXPECT_EQ(caps.max_audio_ms, 50000);
    EXPECT_EQ(caps.supports_translate, 1);
    EXPECT_EQ(m().variant, "moonshine-tiny");
}

// Each case starts from a valid file and breaks one thing, so the expected message can only come
// from that change. The first table edits the metadata or leaves a tensor out; the second changes
// a tensor's type or shape before the file is built.
TEST_F(Moonshine, BrokenFilesAreRefusedWithTheirMessage) {
    // Key prefixes. The lambdas in the table capture them by reference, so they must stay in scope
    // until the loop over the cases is done.
    const std::string e = "stt.moonshine.encoder.", dd = "stt.moonshine.decoder.", t = "stt.moonshine.",
                      c = "stt.moonshine.conv_stem.";
    using Edit = std::function<void(GgufBuilder&)>;
    // A case uses either edit or drop and leaves the other null. A null edit becomes an empty
    // std::function, which must not be called, hence the test before the call in the loop.
    struct Case {
        const char* what;
        Edit edit;
        const char* drop;  // a tensor left out
        const char* message;
    } cases[] = {
        {"missing key", [&](GgufBuilder& b) { b.remove(e + "ffn_dim"); }, nullptr,
         "moonshine: required KV \"stt.moonshine.encoder.ffn_dim\" missing or wrong type"},
        {"missing string", [&](GgufBuilder& b) { b.remove(dd + "activation"); }, nullptr,
         "moonshine: required KV \"stt.moonshine.decoder.activation\" missing or wrong type"},
        {"mistyped u32", [&](GgufBuilder& b) { b.str(t + "pad_head_dim_to_multiple_of", "x"); }, nullptr,
         "moonshine: KV stt.moonshine.pad_head_dim_to_multiple_of has wrong type"},
        {"mistyped f32", [&](GgufBuilder& b) { b.u32(c + "groupnorm_eps", 1); }, nullptr,
         "moonshine: KV stt.moonshine.conv_stem.groupnorm_eps has wrong type"},
        {"mistyped bool", [&](GgufBuilder& b) { b.u32(t + "attention_bias", 0); }, nullptr,
         "moonshine: optional KV \"stt.moonshine.attention_bias\" has wrong type"},
        {"channels missing", [&](GgufBuilder& b) { b.remove(c + "channels"); }, nullptr,
         "moonshine: missing required KV stt.moonshine.conv_stem.channels"},
        {"strides not an array", [&](GgufBuilder& b) { b.u32(c + "strides", 2); }, nullptr,
         "moonshine: KV stt.moonshine.conv_stem.strides is not an array"},
        {"kernels of floats", [&](GgufBuilder& b) { b.f32s(c + "kernel_sizes", {4, 3, 3}); }, nullptr,
         "moonshine: KV stt.moonshine.conv_stem.kernel_sizes array element type is not u32/i32 (got 6)"},
        {"encoder zero", [&](GgufBuilder& b) { b.u32(e + "n_heads", 0); }, nullptr,
         "moonshine: encoder hparams must be positive"},
        {"encoder heads", [&](GgufBuilder& b) { b.u32(e + "n_heads", 3); }, nullptr,
         "moonshine: enc d_model (8) not divisible by n_heads (3)"},
        {"decoder zero", [&](GgufBuilder& b) { b.u32(dd + "max_position_embeddings", 0); }, nullptr,
         "moonshine: decoder hparams must be positive"},
        {"decoder heads", [&](GgufBuilder& b) { b.u32(dd + "n_heads", 3); }, nullptr,
         "moonshine: dec d_model (8) not divisible by n_heads (3)"},
        {"widths", [&](GgufBuilder& b) { b.u32(dd + "d_model", 16); }, nullptr,
         "moonshine: encoder d_model (8) != decoder d_model (16); cross-attn would mismatch"},
        {"encoder activation", [&](GgufBuilder& b) { b.str(e + "activation", "relu"); }, nullptr,
         "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
        {"decoder activation", [&](GgufBuilder& b) { b.str(dd + "activation", "gelu"); }, nullptr,
         "moonshine: only \"silu\" decoder activation is supported (got \"gelu\")"},
        {"untied", [&](GgufBuilder& b) { b.boolean(dd + "tie_word_embeddings", false); }, nullptr,
         "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)"},
        {"attention bias", [&](GgufBuilder& b) { b.boolean(t + "attention_bias", true); }, nullptr,
         "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)"},
        {"rotary zero", [&](GgufBuilder& b) { b.f32(t + "partial_rotary_factor", 0.0f); }, nullptr,
         "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
        {"rotary above one", [&](GgufBuilder& b) { b.f32(t + "partial_rotary_factor", 1.5f); }, nullptr,
         "moonshine: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        {"front end", [&](GgufBuilder& b) { b.str("stt.frontend.type", "mel"); }, nullptr,
         "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
        {"sample rate", [&](GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 8000); }, nullptr,
         "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
        {"two channels", [&](GgufBuilder& b) { b.i32s(c + "channels", {8, 16}); }, nullptr,
         "moonshine: conv stem expected 3 entries each (channels=2, kernel_sizes=3, strides=3)"},
        {"kernel zero", [&](GgufBuilder& b) { b.i32s(c + "kernel_sizes", {4, 0, 3}); }, nullptr,
         "moonshine: conv stem kernel sizes [4, 0, 3] and strides [2, 2, 2] must be at least 1"},
        {"kernel negative", [&](GgufBuilder& b) { b.i32s(c + "kernel_sizes", {-4, 3, 3}); }, nullptr,
         "moonshine: conv stem kernel sizes [-4, 3, 3] and strides [2, 2, 2] must be at least 1"},
        {"stride zero", [&](GgufBuilder& b) { b.u32s(c + "strides", {2, 2, 0}); }, nullptr,
         "moonshine: conv stem kernel sizes [4, 3, 3] and strides [2, 2, 0] must be at least 1"},
        {"last channels", [&](GgufBuilder& b) { b.i32s(c + "channels", {8, 16, 12}); }, nullptr,
         "moonshine: conv stem channels [8, 16, 12] disagree with enc_d_model=8"},
        {"first channels", [&](GgufBuilder& b) { b.i32s(c + "channels", {12, 16, 8}); }, nullptr,
         "moonshine: conv stem channels [12, 16, 8] disagree with enc_d_model=8"},
        {"groups", [&](GgufBuilder& b) { b.u32(c + "groupnorm_num_groups", 2); }, nullptr,
         "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
        // An id past INT32_MAX reads as a negative, unset one.
        {"end id unset", [&](GgufBuilder& b) { b.u32(t + "eos_token_id", 4294967295u); }, nullptr,
         "moonshine: special token IDs must be set"},
        {"start id unset", [&](GgufBuilder& b) { b.u32(t + "decoder_start_token_id", 2147483648u); }, nullptr,
         "moonshine: special token IDs must be set"},
        {"end id as a float", [&](GgufBuilder& b) { b.f32(t + "eos_token_id", 2.0f); }, nullptr,
         "moonshine: required KV \"stt.moonshine.eos_token_id\" missing or wrong type"},
        {"end id past the vocabulary", [&](GgufBuilder& b) { b.u32(t + "eos_token_id", 11); }, nullptr,
         "moonshine: stt.moonshine.eos_token_id (11) must be below stt.moonshine.decoder.vocab_size (11)"},
        // Heads 2 wide keep one value of each to turn at a factor of 0.5: no pair.
        {"no rotary pair", [&](GgufBuilder& b) { b.u32(e + "n_heads", 4); }, nullptr,
         "moonshine: encoder rotary width (d_model / n_heads x partial_rotary_factor) (0) must be even and at least "
         "2"},
        {"missing stem tensor", nullptr, "enc.conv.norm.bias", "moonshine: missing tensor \"enc.conv.norm.bias\""},
        {"missing decoder tensor", nullptr, "dec.blocks.0.cross_attn.v.weight",
         "moonshine: missing tensor \"dec.blocks.0.cross_attn.v.weight\""},
    };
    const MoonshineDims d;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Without the clear, a message logged by an earlier case could satisfy this one; several
        // cases share the same text.
        log_.clear();
        std::vector<TensorDesc> ts = moonshine_tensors(d, seeded_weights(1, 0.5f));
        // The tensor has to go before the builder sees the list, whereas the metadata edits work
        // on the finished builder.
        if (k.drop != nullptr) std::erase_if(ts, [&](const TensorDesc& x) { return x.name == k.drop; });
        GgufBuilder b = moonshine_gguf(d, ts);
        if (k.edit) k.edit(b);
        EXPECT_EQ(load(b), TALEVERK_STATUS_GGUF_LOAD_ERROR);
        // On a mismatch the last logged line is printed, so the real message shows up in the
        // failure. The empty check guards back().
        EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, k.message)) << (log_.lines().empty() ? "" : log_.lines().back().second);
    }
    using Change = std::function<void(TensorDesc&)>;
    // The Q8_0 case also changes the shape, because that type packs 32 values to a block and a row
    // must be a whole number of blocks. Both type and shape are then off, and the expected message
    // shows that the type is checked first.
    for (const auto& [what, name, f, message] : std::vector<std::tuple<const char*, const char*, Change, const char*>>{
             {"norm type", "enc.conv.norm.weight", [](TensorDesc& x) { x.type = GGML_TYPE_F16; },
              "moonshine: tensor \"enc.conv.norm.weight\" type mismatch: expected one of {f32}, got f16"},
             {"stem type", "enc.conv.0.weight", [](TensorDesc& x) { x.type = GGML_TYPE_Q8_0; x.ne = {32, 1, 8}; },
              "moonshine: tensor \"enc.conv.0.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
             {"stem shape", "enc.conv.1.weight", [](TensorDesc& x) { x.ne = {4, 8, 16}; },
              "moonshine: tensor \"enc.conv.1.weight\" shape mismatch: expected ne[0]=3, got 4"}}) {
        SCOPED_TRACE(what);
        log_.clear();
        std::vector<TensorDesc> ts = moonshine_tensors(d, seeded_weights(1, 0.5f));
        for (TensorDesc& x : ts)
            if (x.name == name) f(x);
        EXPECT_EQ(load(moonshine_gguf(d, ts)), TALEVERK_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, message)) << (log_.lines().empty() ? "" : log_.lines().back().second);
    }
}

// ---- plain loops

class Reference {
public:
    // Fills the decoder's settings from the model's hparams, then copies them for the encoder. The
    // weight lookup captures this, and the copy in enc_ holds the same pointer, so a Reference
    // must not be copied or moved.
    explicit Reference(const MoonshineModel& m) : m_(m), h_(m.hparams) {
        dec_.w = [this](const std::string& name) { return w(name); };
        dec_.D = h_.dec_d_model;
        dec_.H = h_.dec_n_heads;
        dec_.F = h_.dec_ffn_dim;
        dec_.rot = h_.rotary_dims(h_.dec_head_dim());
        dec_.theta = h_.rope_theta;
        dec_.layers = h_.dec_n_layers;
        dec_.head = "dec.token_embd.weight";  // tied
        // The copy has to come after all shared settings are in place and before rot is replaced:
        // the encoder may have another head width and so turn another number of values. D can be
        // shared because the loader refuses files whose encoder and decoder widths differ.
        enc_ = dec_;
        enc_.rot = h_.rotary_dims(h_.enc_head_dim());
    }
    // Returns the tensor converted to floats, whatever type it is stored in. A missing name is
    // recorded as a test failure and yields an empty vector.
    Vec w(const std::string& name) const {
        Vec v;
        const ggml_tensor* t = ggml_get_tensor(m_.weight_ctx.get(), name.c_str());
        EXPECT_NE(t, nullptr) << name;
        if (t != nullptr) {
            EXPECT_TRUE(tvk::read_tensor_to_f32(t, v)) << name;
        }
        return v;
    }

    // Encoder rows [D, T_enc].
    Vec encode(const Vec& samples, int& T) const {
        const int D = h_.enc_d_model;
        const std::vector<int32_t>&c = h_.conv_channels, &k = h_.conv_kernel_sizes, &s = h_.conv_strides;
        int T1 = 0, T2 = 0;
        // The first convolution has no bias, hence the nullptr, and is followed by tanh; the two
        // later ones have a bias and are followed by GELU.
        Vec x = conv(samples, 1, static_cast<int>(samples.size()), w("enc.conv.0.weight"), nullptr, c[0], k[0], s[0], T1);
        for (float& v : x) v = std::tanh(v);
        // With a single group, one mean and one variance are taken over all channels and frames
        // together, dividing by the full count. The sums are in double, to keep rounding well
        // below the test's tolerance.
        double mean = 0, var = 0;
        for (float v : x) mean += v;
        mean /= double(x.size());
        for (float v : x) var += (v - mean) * (v - mean);
        var /= double(x.size());
        // Scale and bias are per channel. Channels vary fastest in x, so i % c[0] is the channel:
        // with 8 channels, value 19 belongs to frame 2, channel 3.
        const Vec g = w("enc.conv.norm.weight"), b = w("enc.conv.norm.bias");
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = float((x[i] - mean) / std::sqrt(var + h_.groupnorm_eps) * g[i % c[0]] + b[i % c[0]]);
        const Vec b1 = w("enc.conv.1.bias"), b2 = w("enc.conv.2.bias");
        x = conv(x, c[0], T1, w("enc.conv.1.weight"), &b1, c[1], k[1], s[1], T2);
        for (float& v : x) v = gelu(v);
        x = conv(x, c[1], T2, w("enc.conv.2.weight"), &b2, c[2], k[2], s[2], T);
        for (float& v : x) v = gelu(v);
        for (int l = 0; l < h_.enc_n_layers; ++l) {
            const std::string p = "enc.blocks." + std::to_string(l) + ".";
            // Pre-norm block: the normalised rows serve as both queries and keys, while the
            // residual is added to the rows before the norm. The mask admits every pair, so a
            // frame also sees later ones, unlike in a causal decoder.
            const Vec n1 = enc_.norm(x, D, p + "norm_attn.weight");
            const Vec a = enc_.attention(n1, T, n1, T, D, h_.enc_n_heads, h_.enc_head_dim(), p + "attn.", "out",
                                         [](int, int) { return true; }, true);
            for (size_t i = 0; i < x.size(); ++i) x[i] += a[i];
            const Vec f1 = w(p + "ffn.fc1.bias"), f2 = w(p + "ffn.fc2.bias");
            // The second norm reads x after the attention residual was added, so the order of the
            // two halves matters. The rows go from D to the ffn width and back to D.
            Vec f = ref_linear(enc_.norm(x, D, p + "norm_ffn.weight"), D, T, w(p + "ffn.fc1.weight"), h_.enc_ffn_dim, &f1);
            for (float& v : f) v = gelu(v);
            f = ref_linear(f, h_.enc_ffn_dim, T, w(p + "ffn.fc2.weight"), D, &f2);
            for (size_t i = 0; i < x.size(); ++i) x[i] += f[i];
        }
        return enc_.norm(x, D, "enc.final_norm.weight");
    }

    // Works without a cache: the whole token list is run again each time, and the result is set
    // against the cached model's latest step. Agreement therefore also checks what the cache kept
    // from earlier steps.
    Vec decode(const std::vector<int32_t>& tokens, const Vec& enc, int T) const { return dec_.decode(tokens, enc, T); }

private:
    // The exact GELU by erf, not the tanh approximation, whose error would be larger than the
    // tolerance used here.
    static float gelu(float v) { return float(0.5 * v * (1 + std::erf(v / std::sqrt(2.0)))); }
    // x [C, T] (frames of C channels) -> [Cout, T'], no padding.
    static Vec conv(const Vec& x, int C, int T, const Vec& k, const Vec* b, int Cout, int K, int S, int& To) {
        // Needs T >= K. The division truncates towards zero, so T = 2, K = 3, S = 2 would give one
        // frame instead of none and read past the input. With T = 400, K = 4, S = 2 it gives 199.
        To = (T - K) / S + 1;
        Vec y(static_cast<size_t>(To) * Cout);
        for (int t = 0; t < To; ++t)
            for (int o = 0; o < Cout; ++o) {
                // The kernel is stored with its width fastest, then input channel, then output
                // channel: for C = 8 and K = 3, weight o = 1, ci = 2, j = 1 sits at (1 * 8 + 2) *
                // 3 + 1 = 31. The input has channels fastest, so frame S * t + j starts at that
                // number times C.
                double s = b != nullptr ? (*b)[o] : 0.0;
                for (int ci = 0; ci < C; ++ci)
                    for (int j = 0; j < K; ++j)
                        s += double(k[(static_cast<size_t>(o) * C + ci) * K + j]) * x[static_cast<size_t>(S * t + j) * C + ci];
                y[static_cast<size_t>(t) * Cout + o] = float(s);
            }
        return y;
    }
    // Both references borrow from the loaded model, so a Reference is valid only until the fixture
    // loads again.
    const MoonshineModel& m_;
    const tvk::moonshine::HParams& h_;
    MoonshineReference dec_, enc_;
};

TEST_F(Moonshine, EncoderAndDecoderStepsMatchThePlainLoops) {
    seeded();
    const Reference ref(m());
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "plain");
        // Both attention variants are held to the same reference values, so neither can drift
        // while the other still passes.
        s().enc_flash = s().dec_flash = flash;
        const int32_t n = 400;
        const taleverk_status st = transcribe(n);
        // Seeded weights have no planned ending, so the run may stop at the end token, the
        // position cap or the repetition guard. The test is about the numbers, and each of these
        // leaves the encoder rows and cache in place.
        EXPECT_TRUE(st == 0 || st == TALEVERK_STATUS_OUTPUT_TRUNCATED || st == TALEVERK_STATUS_OUTPUT_REPETITION) << st;
        int T = 0;
        const Vec want = ref.encode(audio(n), T);
        ASSERT_EQ(T, 49);
        ASSERT_EQ(s().t_enc, 49);
        EXPECT_LT(max_abs_diff(s().enc_rows, want), 2e-4f);
        // The first step, and one after it (rotary at position 1), over the run's cache.
        int32_t n_past = 0, next = 0;
        std::vector<float> got;
        // Starting from n_past = 0 writes the self-attention cache afresh, while the encoder's
        // side of it stays from the run above. The call moves n_past on, so the next one lands at
        // position 1.
        ASSERT_EQ(tvk::moonshine::decode_step(s(), m(), n_past, kMsBos, true, next, &got), 0);
        // The reference decoder is fed the session's own encoder rows, not the ones computed
        // above, so the encoder's small error doesn't count against the decoder's tighter limit.
        EXPECT_LT(max_abs_diff(got, ref.decode({kMsBos}, s().enc_rows, 49)), 1e-4f);
        // The token is given by hand and next is ignored, so the comparison doesn't depend on what
        // the seeded weights happen to prefer.
        ASSERT_EQ(tvk::moonshine::decode_step(s(), m(), n_past, kMsOg, true, next, &got), 0);
        EXPECT_LT(max_abs_diff(got, ref.decode({kMsBos, kMsOg}, s().enc_rows, 49)), 1e-4f);
    }
}

// ---- planted decoders

TEST_F(Moonshine, PlantedDecoderWritesItsScriptAndStopsAsTold) {
    // The second word is made of two tokens, "ver" and "den", joined without a space. The start
    // and end tokens are not stored, which leaves three.
    plant({{kMsBos, kMsHei}, {kMsHei, kMsVer}, {kMsVer, kMsDen}, {kMsDen, kMsEos}});
    ASSERT_EQ(transcribe(400), 0);
    EXPECT_EQ(text(), "hei verden");
    EXPECT_EQ(s().raw_text, " hei verden");  // the leading space only in the raw text
    EXPECT_EQ(taleverk_n_segments(session_.get()), 1);
    EXPECT_EQ(s().segments[0].text, "hei verden");
    EXPECT_EQ(s().tokens.size(), 3u);

    // The end token comes first: an empty transcript is a success with status 0, but it has no
    // segment and doesn't count as a result.
    plant({{kMsBos, kMsEos}});
    EXPECT_EQ(transcribe(400), 0);
    EXPECT_EQ(text(), "");
    EXPECT_EQ(s().raw_text, "");
    EXPECT_EQ(taleverk_n_segments(session_.get()), 0);
    EXPECT_EQ(s().has_result, 0);

    // A cycle never ends: all 64 positions, the warning, the text kept.
    plant({{kMsBos, kMsHei}, {kMsHei, kMsOg}, {kMsOg, kMsTakk}, {kMsTakk, kMsGod}, {kMsGod, kMsDag}, {kMsDag, kMsHei}});
    log_.clear();
    EXPECT_EQ(transcribe(400), TALEVERK_STATUS_OUTPUT_TRUNCATED);
    // The five-token cycle is not taken for a repetition within 64 positions, so the run ends at
    // the cap.
    EXPECT_TRUE(text().starts_with("hei og takk god dag hei og")) << text();
    EXPECT_TRUE(log_.has(TALEVERK_LOG_WARN,
                         "moonshine run: output truncated at 64 tokens — decode reached the position cap (64) before "
                         "end-of-stream; the transcript may be incomplete. This model is intended for short "
                         "utterances. See taleverk_capabilities.max_audio_ms."));

    // A token that follows itself is cut by the guard (which needs room to see it).
    MoonshineDims wide;
    wide.positions = 128;
    plant({{kMsBos, kMsHei}, {kMsHei, kMsGod}, {kMsGod, kMsGod}}, wide);
    EXPECT_EQ(transcribe(400), TALEVERK_STATUS_OUTPUT_REPETITION);
    // The run of repeated tokens is cut back to a single copy, and the words before it are kept.
    EXPECT_EQ(text(), "hei god");
}

TEST_F(Moonshine, AnAbortClearsTheText) {
    plant({{kMsBos, kMsHei}, {kMsHei, kMsVer}, {kMsVer, kMsDen}, {kMsDen, kMsEos}});
    for (int after : {0, 2}) {  // at the start, and while tokens are decoded
        SCOPED_TRACE(after);
        // A full run first, so that there is a text to clear; on an empty session the checks below
        // would prove nothing.
        ASSERT_EQ(transcribe(400), 0);
        // The lambda captures nothing, since it has to convert to a plain function pointer; its
        // state travels through the user pointer. It answers true on call after + 1: for after =
        // 2, calls 1 and 2 return false and call 3 aborts.
        s().abort_callback = [](void* u) {
            int* c = static_cast<int*>(u);
            return ++c[0] > c[1];
        };
        int state[2] = {0, after};
        s().abort_user_data = state;
        // Cleared by hand so that the 1 checked below comes from this run.
        s().aborted = 0;
        EXPECT_EQ(transcribe(400), TALEVERK_STATUS_ABORTED);
        EXPECT_EQ(s().aborted, 1);
        EXPECT_EQ(text(), "");
        EXPECT_EQ(s().has_result, 0);
        // The count stops at the call that said yes, so the callback isn't asked again once it has
        // aborted.
        EXPECT_EQ(state[0], after + 1);
        // The state array dies with this pass of the loop, so the callback must be gone before the
        // next run.
        s().abort_callback = nullptr;
    }
}

TEST_F(Moonshine, InputShorterThanTheStemIsRefused) {
    plant({{kMsBos, kMsHei}, {kMsHei, kMsEos}});
    EXPECT_EQ(transcribe(16), 0);  // one encoder frame
    EXPECT_EQ(text(), "hei");
    log_.clear();
    // 15 samples shrink to 6 and then 2 frames, fewer than the last kernel's 3. The "hei" of the
    // run before must not remain as this run's text.
    EXPECT_EQ(transcribe(15), TALEVERK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "moonshine encoder: input too short (n_samples=15 produces T_enc<=0)"));
    EXPECT_EQ(text(), "");
}

TEST_F(Moonshine, TheCacheIsKeptForTheSameFrameCountAndItsTypeFollowsThePrecision) {
    plant({{kMsBos, kMsHei}, {kMsHei, kMsEos}});
    ASSERT_EQ(transcribe(400), 0);
    // Kept only to compare addresses: an equal pointer means the cache was not built again. Don't
    // read through it once a run with another frame count or a new load has replaced the cache.
    const ggml_tensor* first = s().kv.self_k;
    EXPECT_EQ(first->type, GGML_TYPE_F32);
    // (401 - 4) / 2 is 198, as for 400 samples, so all stages give the same counts. 600 samples
    // give 299, 149 and 74 frames, which needs a new cache.
    ASSERT_EQ(transcribe(401), 0);  // still 49 frames
    EXPECT_EQ(s().kv.self_k, first);
    ASSERT_EQ(transcribe(600), 0);
    EXPECT_EQ(s().kv.t_enc, 74);
    const MoonshineDims d;
    ASSERT_EQ(load(moonshine_gguf(d, planted_moonshine_tensors(d, {{kMsBos, kMsHei}, {kMsHei, kMsEos}})), 2), 0);
    ASSERT_EQ(transcribe(400), 0);
    EXPECT_EQ(s().kv.self_k->type, GGML_TYPE_F16);
    EXPECT_EQ(text(), "hei");
}

// ---- the accelerator paths, reached by forcing the device kind

using Record = std::tuple<taleverk_status, std::string>;

TEST_F(Moonshine, TheStepGraphGivesWhatThePerTokenGraphsGive) {
    const auto run = [&](int32_t n, float freq) {
        const taleverk_status st = transcribe(n, freq);
        // The status is stored before this line, so the text is read only after the run has
        // finished.
        return Record{st, text()};
    };
    // One script for each way a run can stop: the end token, the position cap, and the repetition
    // guard. Model 0 in the loop is the seeded one, so scripts are picked by model - 1.
    const std::map<int32_t, int32_t> scripts[] = {
        {{kMsBos, kMsHei}, {kMsHei, kMsVer}, {kMsVer, kMsDen}, {kMsDen, kMsEos}},
        {{kMsBos, kMsHei}, {kMsHei, kMsOg}, {kMsOg, kMsTakk}, {kMsTakk, kMsGod}, {kMsGod, kMsDag}, {kMsDag, kMsHei}},
        {{kMsBos, kMsHei}, {kMsHei, kMsGod}, {kMsGod, kMsGod}},
    };
    for (int model = 0; model < 4; ++model) {
        SCOPED_TRACE(model);
        MoonshineDims d;
        // Only the script that repeats a token gets 128 positions; at 64 the guard has no room to
        // act.
        d.positions = model == 3 ? 128 : 64;
        if (model == 0)
            seeded(d);
        else
            plant(scripts[model - 1], d);
        for (bool flash : {true, false}) {
            s().dec_flash = flash;
            // The kind is changed on the loaded model, so both paths run with the same weights and
            // session. The CPU kind decodes by per-token graphs and its records are the expected
            // values.
            m().selection.primary_kind = tvk::kKindCpu;
            const Record a = run(400, 0.07f), b = run(700, 0.13f);
            m().selection.primary_kind = tvk::kKindVulkan;
            // The lengths give 49 and 86 encoder frames, so each run here follows one with another
            // frame count and can't lean on a cache of the right size left behind.
            EXPECT_EQ(run(400, 0.07f), a);
            EXPECT_EQ(run(700, 0.13f), b);
        }
    }
}

TEST_F(Moonshine, BatchedRunEqualsTheSerialRunsItemByItem) {
    // Three lengths, with 49, 86 and 30 encoder frames, so the items of a batch differ in how much
    // of the encoder output is theirs. The vectors must outlive the raw pointers in items.
    const std::vector<float> a = audio(400, 0.07f), b = audio(700, 0.13f), c = audio(250, 0.3f);
    // The null item sits between good ones, so a result that slips into the wrong slot shows up in
    // the comparison.
    const float* items[] = {a.data(), nullptr, b.data(), c.data()};
    const int32_t counts[] = {400, 0, 700, 250};
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    // Goes through the model's ops table directly and collects one record per item. The old
    // results are cleared first so that the records come from this call alone; the call returns 0
    // even when single items fail.
    const auto batch = [&](const float* const* x, const int32_t* k, int32_t n) {
        s().batch_results.clear();
        EXPECT_EQ(model_->ops->run_batch(session_.get(), x, k, n, &p), 0);
        std::vector<Record> out;
        for (const auto& r : s().batch_results) out.emplace_back(r.status, r.full_text);
        return out;
    };
    const std::map<int32_t, int32_t> scripts[] = {
        {{kMsBos, kMsHei}, {kMsHei, kMsOg}, {kMsOg, kMsTakk}, {kMsTakk, kMsGod}, {kMsGod, kMsDag}, {kMsDag, kMsHei}},
        {{kMsBos, kMsHei}, {kMsHei, kMsGod}, {kMsGod, kMsGod}},
    };
    for (int model = 0; model < 3; ++model) {
        SCOPED_TRACE(model);
        MoonshineDims d;
        d.positions = model == 2 ? 128 : 64;  // the repetition guard needs room
        if (model == 0)
            seeded(d);
        else
            plant(scripts[model - 1], d);
        // With the CPU kind the items run one after another, and these records are what the
        // batched path has to reproduce, statuses and texts alike.
        m().selection.primary_kind = tvk::kKindCpu;
        const std::vector<Record> serial = batch(items, counts, 4);
        ASSERT_EQ(serial.size(), 4u);
        EXPECT_EQ(std::get<0>(serial[1]), TALEVERK_STATUS_INVALID_ARGUMENT);
        EXPECT_FALSE(std::get<1>(serial[0]).empty());
        if (model != 0) {
            EXPECT_EQ(std::get<0>(serial[0]),
                      model == 1 ? TALEVERK_STATUS_OUTPUT_TRUNCATED : TALEVERK_STATUS_OUTPUT_REPETITION);
        }
        m().selection.primary_kind = tvk::kKindVulkan;
        for (int round = 0; round < 2; ++round) {  // the second keeps the batched cache
            SCOPED_TRACE(round);
            EXPECT_EQ(batch(items, counts, 4), serial);
        }
        if (model != 0) {
            // The session's flag is raised for both scripted models, so it covers the repetition
            // guard as well as the position cap.
            EXPECT_EQ(s().output_truncated, 1);
        }
        // One item runs serially.
        EXPECT_EQ(batch(items, counts, 1), std::vector<Record>{serial[0]});
    }
    // Items the encoder cannot take: each gets 1, the call 0.
    const std::vector<float> short_audio = audio(15);
    // Still the last model with the Vulkan kind, so this takes the batched path with no usable
    // item at all. The short clip is reported as an invalid argument here, while a single run of
    // 15 samples returns the load error status.
    const float* unusable[] = {nullptr, short_audio.data()};
    const int32_t unusable_counts[] = {0, 15};
    EXPECT_EQ(batch(unusable, unusable_counts, 2),
              (std::vector<Record>{{TALEVERK_STATUS_INVALID_ARGUMENT, ""}, {TALEVERK_STATUS_INVALID_ARGUMENT, ""}}));
}

// With dumps on, an accelerator decodes by per-token graphs and batches run
// serially; the encoder's and the first step's tensors are written.
TEST_F(Moonshine, DumpsWriteTheNamedTensorsAndKeepThePerTokenPath) {
    // The cycle never reaches the end token, so the run is long enough to write the gen20 tensor
    // checked below; a short script would stop before it.
    plant({{kMsBos, kMsHei}, {kMsHei, kMsOg}, {kMsOg, kMsTakk}, {kMsTakk, kMsGod}, {kMsGod, kMsDag}, {kMsDag, kMsHei}});
    m().selection.primary_kind = tvk::kKindVulkan;
    // The comma operator runs the transcription before the text is read. This run has no dumps, so
    // its text comes from the step graph and is the value the dumping run must match.
    const std::string want = (transcribe(400), text());
    const std::filesystem::path out = dir_.file("dumps");
    std::filesystem::create_directories(out);
    tvk::debug::reset_for_testing();
    // The variable belongs to the whole process, so it is set for one run only. The check between
    // is an EXPECT, not an ASSERT, so that a failure still reaches unsetenv.
    setenv("TALEVERK_DUMP_DIR", out.c_str(), 1);
    EXPECT_EQ(transcribe(400), TALEVERK_STATUS_OUTPUT_TRUNCATED);
    unsetenv("TALEVERK_DUMP_DIR");
    EXPECT_EQ(text(), want);
    for (const char* name : {"enc.audio.in", "enc.conv1.out", "enc.groupnorm.out", "enc.conv2.out", "enc.conv3.out",
                             "enc.block.0.out", "enc.final", "dec.token_emb", "dec.embed_sum", "dec.block.0.out",
                             "dec.out_before_head", "dec.logits_raw", "dec.logits", "dec.logits_raw.gen20"})
        EXPECT_TRUE(std::filesystem::exists(out / (std::string(name) + ".f32"))) << name;
    // Comes after unsetenv, so that later tests in the same process don't start with this
    // directory.
    tvk::debug::reset_for_testing();
}

}  // namespace
