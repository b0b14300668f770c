// Streaming Moonshine: loading and its refusals, the encoder and the
// decoder's steps against plain loops written here, and planted models whose
// decoder follows a successor map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstring>
#include <map>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "arch/parakeet/decoder.h"
#include "block_references.h"
#include "dump_files.h"
#include "graph_harness.h"
#include "handles.h"
#include "loaded_model.h"
#include "log_capture.h"
#include "moonshine_reference.h"
#include "moonshine_streaming_model.h"
#include "temp_dir.h"

using namespace tvk::fixtures;
using namespace tvk_test;
using tvk::moonshine_streaming::MoonshineStreamingModel;
using tvk::moonshine_streaming::MoonshineStreamingSession;

namespace {

// Two fixed waves with no random part, so a longer call at the same freq begins with the very
// samples of a shorter one. A test can therefore call audio(n) again to get the samples that
// transcribe(n) ran on.
std::vector<float> audio(int32_t n, float freq = 0.07f) {
    std::vector<float> a(static_cast<size_t>(n));
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = 0.3f * std::sin(freq * static_cast<float>(i)) + 0.1f * std::cos(0.9f * static_cast<float>(i));
    return a;
}

// Holds one loaded model and one session on it. load and plant replace both, so a reference got
// from m() or s() before them is dead afterwards. The members are declared in such an order that
// at the end the session goes first, then the model, and the temporary directory last.
class MoonshineStreaming : public ::testing::Test {
protected:
    taleverk_status load(const GgufBuilder& b) {
        // The old session goes before the model it was made on.
        session_.reset();
        model_.reset();
        taleverk_model* m = nullptr;
        const taleverk_status st = taleverk_model_load_file(b.write(dir_.file("m.gguf")).c_str(), nullptr, &m);
        // The handle is taken over before the status is looked at, so a failed load returns with
        // nothing for the caller to free, and with session_ empty.
        model_.reset(m);
        if (st != 0) return st;
        taleverk_session_params sp;
        taleverk_session_params_init(&sp);
        sp.n_threads = 1;
        taleverk_session* s = nullptr;
        EXPECT_EQ(taleverk_session_init(m, &sp, &s), 0);
        session_.reset(s);
        return st;
    }
    // The successor map fixes which token follows which, so the expected text is known beforehand.
    // A failed ASSERT_EQ in here leaves plant alone, not the test that called it.
    void plant(const std::map<int32_t, int32_t>& successor, MoonshineStreamingDims d = {}) {
        ASSERT_EQ(load(moonshine_streaming_gguf(d, planted_moonshine_streaming_tensors(d, successor))), 0);
    }
    // Both casts are unchecked. They hold because the fixture loads files of this one family, and
    // they need a load that succeeded.
    MoonshineStreamingModel& m() { return *static_cast<MoonshineStreamingModel*>(model_.get()); }
    MoonshineStreamingSession& s() { return *static_cast<MoonshineStreamingSession*>(session_.get()); }
    // Hands back the run's own status and asserts nothing, since several tests want a run that is
    // cut short or refused.
    taleverk_status transcribe(int32_t n) {
        const std::vector<float> a = audio(n);
        taleverk_run_params p;
        taleverk_run_params_init(&p);
        return taleverk_run(session_.get(), a.data(), n, &p);
    }
    std::string text() const { return taleverk_full_text(session_.get()); }

    TempDir dir_;
    LogCapture log_;
    tvk::ModelPtr model_;
    tvk::SessionPtr session_;
};

// Wraps the seeded fill but gives log_k the fixed value 0.3, which the encoder applies as a factor
// of exp(0.3) = 1.35. base is captured by value because the returned function outlives this call.
WeightFill seeded(uint32_t seed) {
    const WeightFill base = seeded_weights(seed, 0.5f);
    return [base](const std::string& name, const std::vector<int64_t>& ne) {
        std::vector<float> v = base(name, ne);
        if (name == "enc.embedder.comp.log_k") v = {0.3f};
        return v;
    };
}

TEST_F(MoonshineStreaming, LoadsWithItsDefaultsAndReportsWhatThePositionTableCovers) {
    const MoonshineStreamingDims d;
    ASSERT_EQ(load(moonshine_streaming_gguf(d, moonshine_streaming_tensors(d, seeded(1)))), 0);
    const auto& h = m().hparams;
    EXPECT_FLOAT_EQ(h.rope_theta, 10000.0f);
    EXPECT_FLOAT_EQ(h.cmvn_eps, 1e-6f);
    EXPECT_EQ(h.encoder_hidden_size, 8);
    EXPECT_EQ(h.rotary_dims(), 2);
    // A window (left, right) lets a frame see left - 1 frames back and right - 1 ahead, and the
    // reaches of the blocks add up: two blocks of (3, 2) give 4 and 2.
    EXPECT_EQ(h.left_context(), 4);
    EXPECT_EQ(h.lookahead(), 2);
    EXPECT_EQ(m().variant, "moonshine-streaming");
    taleverk_capabilities caps;
    taleverk_capabilities_init(&caps);
    ASSERT_EQ(taleverk_model_get_capabilities(model_.get(), &caps), 0);
    // 64 positions of 16 samples each: 64 ms, well below 250 ms per position.
    EXPECT_EQ(caps.max_audio_ms, 64);
    EXPECT_EQ(caps.supports_translate, 0);
    EXPECT_EQ(caps.supports_streaming, 1);
    EXPECT_EQ(m().features, uint64_t{8});
    tvk::moonshine_streaming::HParams hp;
    hp.max_position_embeddings = 448;
    hp.frame_len = 80;
    // A position stands for four frames of frame_len samples, so 448 * 4 * 80 samples at 16 kHz
    // are 8.96 s.
    EXPECT_EQ(tvk::moonshine_streaming::max_audio_ms(hp), 8960);  // not the 112 s of 250 ms per position
    // Four frames of 2000 samples would be 500 ms a position, so here the bound of 250 ms decides:
    // 448 * 250 = 112000.
    hp.frame_len = 2000;
    EXPECT_EQ(tvk::moonshine_streaming::max_audio_ms(hp), 112000);
}

// Each case spoils one thing in a file that otherwise loads, then asks for the load status and the
// message. The message is what tells the cases apart, as the expected status is the same for all
// of them.
TEST_F(MoonshineStreaming, BrokenFilesAreRefusedWithTheirMessage) {
    const std::string e = "stt.moonshine_streaming.encoder.", dd = "stt.moonshine_streaming.decoder.",
                      t = "stt.moonshine_streaming.";
    using Edit = std::function<void(GgufBuilder&)>;
    // An empty edit means that the dropped tensors are what is wrong with the file. The edits hold
    // the key prefixes above by reference, so the table must not outlive them.
    struct Case {
        const char* what;
        Edit edit;
        std::vector<const char*> drop;  // tensors left out
        const char* message;
    } cases[] = {
        {"missing key", [&](GgufBuilder& b) { b.remove(e + "ffn_dim"); }, {},
         "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.ffn_dim\" missing or wrong type"},
        {"mistyped optional", [&](GgufBuilder& b) { b.str(t + "rope_theta", "x"); }, {},
         "moonshine_streaming: KV stt.moonshine_streaming.rope_theta has wrong type"},
        {"windows missing", [&](GgufBuilder& b) { b.remove(e + "sliding_windows"); }, {},
         "moonshine_streaming: missing required KV stt.moonshine_streaming.encoder.sliding_windows"},
        {"windows not an array", [&](GgufBuilder& b) { b.u32(e + "sliding_windows", 3); }, {},
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows is not an array"},
        {"windows of floats", [&](GgufBuilder& b) { b.f32s(e + "sliding_windows", {3, 2, 3, 2}); }, {},
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows array element type is not u32/i32 "
         "(got 6)"},
        {"windows short", [&](GgufBuilder& b) { b.i32s(e + "sliding_windows", {3, 2, 3}); }, {},
         "moonshine_streaming: encoder.sliding_windows length 3 != 2 * n_layers (2)"},
        {"window below one", [&](GgufBuilder& b) { b.i32s(e + "sliding_windows", {3, 2, 0, 1}); }, {},
         "moonshine_streaming: encoder block 1 has sliding window (0, 1); both must be at least 1"},
        {"encoder zero", [&](GgufBuilder& b) { b.u32(e + "head_dim", 0); }, {},
         "moonshine_streaming: encoder hparams must be positive"},
        {"encoder narrow", [&](GgufBuilder& b) { b.u32(e + "head_dim", 5); }, {},
         "moonshine_streaming: encoder d_model (8) < n_heads (2) * head_dim (5)"},
        {"decoder zero", [&](GgufBuilder& b) { b.u32(dd + "vocab_size", 0); }, {},
         "moonshine_streaming: decoder hparams must be positive"},
        {"decoder width", [&](GgufBuilder& b) { b.u32(dd + "head_dim", 3); }, {},
         "moonshine_streaming: decoder d_model (8) != n_heads (2) * head_dim (3)"},
        {"encoder activation", [&](GgufBuilder& b) { b.str(e + "activation", "relu"); }, {},
         "moonshine_streaming: only \"gelu\" encoder activation supported (got \"relu\")"},
        {"decoder activation", [&](GgufBuilder& b) { b.str(dd + "activation", "gelu"); }, {},
         "moonshine_streaming: only \"silu\" decoder activation supported (got \"gelu\")"},
        {"tied", [&](GgufBuilder& b) { b.boolean(dd + "tie_word_embeddings", true); }, {},
         "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
         "proj_out.weight)"},
        {"attention bias", [&](GgufBuilder& b) { b.boolean(t + "attention_bias", true); }, {},
         "moonshine_streaming: attention_bias=true is not supported"},
        {"rotary", [&](GgufBuilder& b) { b.f32(t + "partial_rotary_factor", 1.5f); }, {},
         "moonshine_streaming: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        {"front end", [&](GgufBuilder& b) { b.str("stt.frontend.type", "mel"); }, {},
         "moonshine_streaming: unsupported frontend type \"mel\" (only \"raw\")"},
        {"sample rate", [&](GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 8000); }, {},
         "moonshine_streaming: unsupported sample_rate=8000 (only 16000 Hz)"},
        {"frame_len", [&](GgufBuilder& b) { b.u32(e + "frame_len", 0); }, {},
         "moonshine_streaming: invalid encoder frame_len=0"},
        {"hidden size", [&](GgufBuilder& b) { b.u32(t + "encoder_hidden_size", 16); }, {},
         "moonshine_streaming: encoder_hidden_size (16) disagrees with encoder.d_model (8)"},
        // An id past INT32_MAX reads as a negative, unset one.
        {"end id unset", [&](GgufBuilder& b) { b.u32(t + "eos_token_id", 4294967295u); }, {},
         "moonshine_streaming: special token IDs must be set"},
        {"pad id unset", [&](GgufBuilder& b) { b.u32(t + "pad_token_id", 4294967295u); }, {},
         "moonshine_streaming: special token IDs must be set"},
        {"start id past the vocabulary", [&](GgufBuilder& b) { b.u32(t + "decoder_start_token_id", 40); }, {},
         "moonshine_streaming: stt.moonshine_streaming.decoder_start_token_id (40) must be below "
         "stt.moonshine_streaming.decoder.vocab_size (11)"},
        {"missing tensor", nullptr, {"dec.blocks.0.ffn.fc1.bias"},
         "moonshine_streaming: missing tensor \"dec.blocks.0.ffn.fc1.bias\""},
        {"missing projection", [&](GgufBuilder& b) { b.boolean(t + "adapter_has_proj", true); }, {},
         "moonshine_streaming: missing tensor \"adapter.proj.weight\""},
    };
    const MoonshineStreamingDims d;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this a message logged by an earlier case could satisfy the check.
        log_.clear();
        // The list is built anew for each case, so one case's drops do not reach the next.
        std::vector<TensorDesc> ts = moonshine_streaming_tensors(d, seeded(1));
        // Tensors are dropped by exact name before the builder gets the list, while the keys stay
        // as they were.
        for (const char* name : c.drop) std::erase_if(ts, [&](const TensorDesc& x) { return x.name == name; });
        GgufBuilder b = moonshine_streaming_gguf(d, ts);
        // Calling an empty std::function would throw.
        if (c.edit) c.edit(b);
        EXPECT_EQ(load(b), TALEVERK_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, c.message)) << (log_.lines().empty() ? "" : log_.lines().back().second);
    }
    // Wrong type and shape of a weight.
    for (const auto& [what, f, message] : std::vector<std::tuple<const char*, std::function<void(TensorDesc&)>, const char*>>{
             {"type", [](TensorDesc& x) { x.type = GGML_TYPE_F16; },
              "moonshine_streaming: tensor \"enc.final_norm.weight\" type mismatch: expected one of {f32}, got f16"},
             {"shape", [](TensorDesc& x) { x.ne = {7}; },
              "moonshine_streaming: tensor \"enc.final_norm.weight\" shape mismatch: expected ne[0]=8, got 7"}}) {
        SCOPED_TRACE(what);
        log_.clear();
        std::vector<TensorDesc> ts = moonshine_streaming_tensors(d, seeded(1));
        // f changes the described type or shape of this one tensor and leaves the keys and the
        // other tensors alone, so the refusal has to come from the check of this weight.
        for (TensorDesc& x : ts)
            if (x.name == "enc.final_norm.weight") f(x);
        EXPECT_EQ(load(moonshine_streaming_gguf(d, ts)), TALEVERK_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, message));
    }
}

// ---- plain loops

class Reference {
public:
    // The lookup captures this, and m_ and h_ are references into the model. A Reference therefore
    // has to stay where it was built, has to be built after the load, and is of no use after the
    // next one.
    explicit Reference(const MoonshineStreamingModel& m) : m_(m), h_(m.hparams) {
        r_.w = [this](const std::string& name) { return w(name); };
        r_.D = h_.dec_d_model;
        r_.H = h_.dec_n_heads;
        r_.F = h_.dec_ffn_dim;
        r_.rot = h_.rotary_dims();
        r_.theta = h_.rope_theta;
        r_.layers = h_.dec_n_layers;
        r_.head = "dec.lm_head.weight";
    }
    // Reads the weight out of the loaded model, so the loops and the graphs start from the same
    // values. EXPECT is used because ASSERT cannot stand in a function that returns a Vec; a
    // missing name is recorded as a failure and gives an empty result.
    Vec w(const std::string& name) const {
        Vec v;
        const ggml_tensor* t = ggml_get_tensor(m_.weight_ctx.get(), name.c_str());
        EXPECT_NE(t, nullptr) << name;
        if (t != nullptr) {
            EXPECT_TRUE(tvk::read_tensor_to_f32(t, v)) << name;
        }
        return v;
    }

    // Encoder rows [d, T_enc] of samples padded to whole frames.
    Vec encode(const Vec& samples) const {
        // T rounds down, so samples past the last whole frame would be dropped; the caller pads
        // first. 404 samples at 4 a frame give 101 frames.
        const int N = h_.frame_len, T = static_cast<int>(samples.size()) / N, d = h_.enc_d_model;
        Vec x(samples.begin(), samples.begin() + static_cast<int64_t>(T) * N);
        for (int t = 0; t < T; ++t) {
            // Both sums are finished before the frame is overwritten below. The variance divides
            // by N, not by N - 1.
            double mean = 0, var = 0;
            for (int i = 0; i < N; ++i) mean += x[t * N + i];
            mean /= N;
            for (int i = 0; i < N; ++i) var += (x[t * N + i] - mean) * (x[t * N + i] - mean);
            var /= N;
            const double k = std::exp(w("enc.embedder.comp.log_k")[0]);
            // cmvn_eps keeps the root above zero, so a silent frame comes out as zeros and not as
            // a division of zero by zero.
            for (int i = 0; i < N; ++i) x[t * N + i] = float(std::asinh(k * (x[t * N + i] - mean) / std::sqrt(var + h_.cmvn_eps)));
        }
        Vec y = ref_linear(x, N, T, w("enc.embedder.linear.weight"), d, nullptr);
        for (float& v : y) v = ref_silu(v);
        int T1 = 0, T2 = 0;
        // The channels go d, 2 * d, d, and the frames halve rounding up: 101, 51, 26. SiLU follows
        // the first convolution but not the second.
        Vec c1 = causal_conv(y, d, T, w("enc.embedder.conv1.weight"), w("enc.embedder.conv1.bias"), 2 * d, T1);
        for (float& v : c1) v = ref_silu(v);
        Vec c = causal_conv(c1, 2 * d, T1, w("enc.embedder.conv2.weight"), w("enc.embedder.conv2.bias"), d, T2);
        for (int l = 0; l < h_.enc_n_layers; ++l) {
            const std::string p = "enc.blocks." + std::to_string(l) + ".";
            // With (3, 2) frame 5 sees frames 3 to 6, itself among them.
            const int left = h_.sliding_windows[2 * l], right = h_.sliding_windows[2 * l + 1];
            const Vec n1 = r_.norm(c, d, p + "norm_attn.weight");
            // heads * head_dim may be less than d here. No rotary turn is asked for: the encoder
            // rows get their positions later, from the table that decode adds.
            const Vec a = r_.attention(n1, T2, n1, T2, d, h_.enc_n_heads, h_.enc_head_dim, p + "attn.", "out",
                                       [&](int i, int j) { return i - left < j && j < i + right; }, false);
            for (size_t i = 0; i < c.size(); ++i) c[i] += a[i];
            const Vec b1 = w(p + "ffn.fc1.bias"), b2 = w(p + "ffn.fc2.bias");
            Vec f = ref_linear(r_.norm(c, d, p + "norm_ffn.weight"), d, T2, w(p + "ffn.fc1.weight"), h_.enc_ffn_dim, &b1);
            // This is the exact GELU by way of the error function; the tanh approximation gives
            // slightly different values.
            for (float& v : f) v = float(0.5 * v * (1 + std::erf(v / std::sqrt(2.0))));
            f = ref_linear(f, h_.enc_ffn_dim, T2, w(p + "ffn.fc2.weight"), d, &b2);
            for (size_t i = 0; i < c.size(); ++i) c[i] += f[i];
        }
        return r_.norm(c, d, "enc.final_norm.weight");
    }

    // Log-probabilities after the last of the tokens (positions 0...), over
    // the adapter output of encoder rows enc [d, T].
    Vec decode(const std::vector<int32_t>& tokens, const Vec& enc, int T) const {
        // The position table may have more rows than enc. The loop runs over enc, so the table's
        // first T rows are added, and T must not exceed its length. The widths have to match, as
        // no projection is applied between encoder and decoder.
        Vec adapted = enc;
        const Vec pe = w("adapter.pos_emb.weight");
        for (size_t i = 0; i < adapted.size(); ++i) adapted[i] += pe[i];
        return r_.decode(tokens, adapted, T);
    }

private:
    // x [C, T] -> [C_out, T'] through four zero frames, kernel 5, stride 2.
    static Vec causal_conv(const Vec& x, int C, int T, const Vec& k, const Vec& b, int Cout, int& To) {
        // Four frames of padding and a kernel of 5 leave (T - 1) / 2 + 1 outputs, so an odd T
        // rounds up: 75 becomes 38, and 38 becomes 19.
        To = (T + 4 - 5) / 2 + 1;
        Vec y(static_cast<size_t>(To) * Cout);
        for (int t = 0; t < To; ++t)
            for (int o = 0; o < Cout; ++o) {
                double s = b[o];
                for (int c = 0; c < C; ++c)
                    for (int j = 0; j < 5; ++j) {
                        // Output t reads inputs 2t - 4 to 2t and nothing later, so the
                        // convolutions add no lookahead of their own. An index below 0 falls in
                        // the zero padding and adds nothing.
                        const int ti = 2 * t + j - 4;
                        // The kernel is stored with its 5 taps innermost, then the input channels,
                        // then the output channels.
                        if (ti >= 0 && ti < T) s += double(k[(static_cast<size_t>(o) * C + c) * 5 + j]) * x[static_cast<size_t>(ti) * C + c];
                    }
                y[static_cast<size_t>(t) * Cout + o] = float(s);
            }
        return y;
    }
    const MoonshineStreamingModel& m_;
    const tvk::moonshine_streaming::HParams& h_;
    MoonshineReference r_;
};

// Random weights give no text known beforehand, so this test compares numbers: the encoder's rows,
// then the log-probabilities of two decoder steps, with the flash flags on and off.
TEST_F(MoonshineStreaming, EncoderAndDecoderStepsMatchThePlainLoops) {
    const MoonshineStreamingDims d;
    ASSERT_EQ(load(moonshine_streaming_gguf(d, moonshine_streaming_tensors(d, seeded(7)))), 0);
    const Reference ref(m());
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "plain");
        // The flags belong to the session and are set before the run, so one loaded model serves
        // both rounds.
        s().enc_flash = s().dec_flash = flash;
        const int32_t n = 402;  // padded to 404: 101 frames, 26 encoder frames
        const taleverk_status st = transcribe(n);
        // With random weights the end token may never be chosen. A run cut short still leaves the
        // encoder rows and the cache that the steps below use.
        EXPECT_TRUE(st == 0 || st == TALEVERK_STATUS_OUTPUT_TRUNCATED || st == TALEVERK_STATUS_OUTPUT_REPETITION);
        // The reference does not pad, so the two samples missing from the last frame are added
        // here as zeros.
        Vec padded = audio(n);
        padded.resize(404, 0.0f);
        const Vec want = ref.encode(padded);
        ASSERT_EQ(s().t_enc, 26);
        EXPECT_LT(max_abs_diff(s().enc_rows, want), 2e-4f);
        // The first step and one after it (rotary at position 1) over the run's cache.
        int32_t n_past = 0, next = 0;
        std::vector<float> got;
        // The test does not move n_past between the two steps, yet the second is held against the
        // reference's row at position 1, so decode_step itself has to advance it. The second token
        // is given by the test, whatever next holds by then.
        ASSERT_EQ(tvk::moonshine_streaming::decode_step(s(), m(), n_past, kMsBos, true, next, &got), 0);
        // The reference decodes the session's own encoder rows, not want, so a small encoder
        // difference does not count a second time against the decoder.
        EXPECT_LT(max_abs_diff(got, ref.decode({kMsBos}, s().enc_rows, 26)), 1e-4f);
        ASSERT_EQ(tvk::moonshine_streaming::decode_step(s(), m(), n_past, kMsOg, true, next, &got), 0);
        EXPECT_LT(max_abs_diff(got, ref.decode({kMsBos, kMsOg}, s().enc_rows, 26)), 1e-4f);
    }
}

TEST_F(MoonshineStreaming, PlantedDecoderFollowsItsSuccessorMapAndStopsAsTold) {
    // Three tokens make two words, as the second and third join without a space. The end token
    // ends the run and is not counted among the tokens.
    plant({{kMsBos, kMsHei}, {kMsHei, kMsVer}, {kMsVer, kMsDen}, {kMsDen, kMsEos}});
    ASSERT_EQ(transcribe(300), 0);
    EXPECT_EQ(text(), "hei verden");
    EXPECT_EQ(taleverk_n_segments(session_.get()), 1);
    EXPECT_EQ(s().tokens.size(), 3u);

    // An end token right after the start token is a run that succeeds, but with empty text and no
    // result.
    plant({{kMsBos, kMsEos}});
    EXPECT_EQ(transcribe(300), 0);
    EXPECT_EQ(text(), "");
    EXPECT_EQ(s().has_result, 0);

    // A cycle of two never ends: the position cap (64) stops it, the text kept.
    MoonshineStreamingDims d;
    // Five words lead round to the first and none leads to the end token, so the run has to be cut
    // from outside. Its 300 samples are 75 frames, then 38, then 19 after the two convolutions.
    plant({{kMsBos, kMsHei}, {kMsHei, kMsOg}, {kMsOg, kMsTakk}, {kMsTakk, kMsGod}, {kMsGod, kMsDag}, {kMsDag, kMsHei}}, d);
    log_.clear();
    EXPECT_EQ(transcribe(300), TALEVERK_STATUS_OUTPUT_TRUNCATED);
    EXPECT_TRUE(text().starts_with("hei og takk god dag hei og")) << text();
    // 19 encoder frames: a budget of 24 tokens.
    EXPECT_TRUE(log_.contains("moonshine run: output truncated at 24 tokens — decode reached the generation budget (24)"))
        << log_.lines().back().second;

    // A token that follows itself is cut by the guard: 325 encoder frames of
    // 80-sample frames give a budget of 66 tokens.
    d.frame_len = 80;
    // 104000 samples at 80 a frame are 1300 frames, then 650, then 325, which the default table of
    // 64 rows would refuse before any decoding.
    d.positions = 512;
    plant({{kMsBos, kMsHei}, {kMsHei, kMsGod}, {kMsGod, kMsGod}}, d);
    EXPECT_EQ(transcribe(104000), TALEVERK_STATUS_OUTPUT_REPETITION);
    // One copy of the repeated word stays in the text.
    EXPECT_EQ(text(), "hei god");

    // An abort before a decoding step clears the text.
    plant({{kMsBos, kMsHei}, {kMsHei, kMsVer}, {kMsVer, kMsDen}, {kMsDen, kMsEos}});
    // The callback counts its own calls through the user pointer and asks to stop from the fifth
    // on. It is set after plant, which replaces the session, and calls has to live through the
    // run.
    int calls = 0;
    s().abort_user_data = &calls;
    s().abort_callback = [](void* u) { return ++*static_cast<int*>(u) > 4; };
    EXPECT_EQ(transcribe(300), TALEVERK_STATUS_ABORTED);
    EXPECT_EQ(text(), "");
    EXPECT_EQ(s().aborted, 1);
}

TEST(MoonshineStreamingDumps, BlocksChosenForDumping) {
    // In these cases up to 8 blocks are all chosen. Above that it is five blocks spread evenly, at
    // k * (n - 1) / 4 rounded: for 12 blocks 0, 2.75, 5.5, 8.25 and 11 give 0, 3, 6, 8 and 11.
    const struct {
        size_t n;
        std::vector<size_t> chosen;
    } cases[] = {{1, {0}}, {8, {0, 1, 2, 3, 4, 5, 6, 7}}, {9, {0, 2, 4, 6, 8}},
                 // 2.5 and 7.5 round to even
                 {11, {0, 2, 5, 8, 10}}, {12, {0, 3, 6, 8, 11}}, {24, {0, 6, 12, 17, 23}}};
    for (const auto& c : cases) {
        std::vector<size_t> got;
        for (size_t i = 0; i < c.n; ++i)
            if (tvk::moonshine_streaming::is_dump_layer(i, c.n)) got.push_back(i);
        EXPECT_EQ(got, c.chosen) << c.n;
    }
}

// A run with dumps on writes the encoder's, the adapter's and the first
// step's tensors of the chosen blocks and the raw logits at position 20, with
// the run's own values and text.
TEST_F(MoonshineStreaming, DumpsTheRunsTensorsAndKeepsItsText) {
    MoonshineStreamingDims d;
    // The window list holds one pair per encoder block, so nine pairs make nine encoder blocks to
    // match the nine decoder layers. At nine the odd blocks are passed over, which gives the test
    // something to find absent.
    d.windows.clear();
    for (int i = 0; i < 9; ++i) d.windows.insert(d.windows.end(), {3, 2});
    d.dec_layers = 9;
    // The cycle without an end keeps the run going past position 20, where the last wanted dump is
    // taken.
    plant({{kMsBos, kMsHei}, {kMsHei, kMsOg}, {kMsOg, kMsTakk}, {kMsTakk, kMsGod}, {kMsGod, kMsDag}, {kMsDag, kMsHei}}, d);
    ASSERT_EQ(transcribe(300), TALEVERK_STATUS_OUTPUT_TRUNCATED);
    // Taken from a run without dumps, so that the second run's text has something to be held
    // against.
    const std::string want = text();
    const std::string dir = dir_.file("dumps");
    // The value stays -1 if the callback is never run, which the check below would catch.
    taleverk_status st = -1;
    with_dumps(dir, [&] { st = transcribe(300); });
    EXPECT_EQ(st, TALEVERK_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(text(), want);
    ASSERT_EQ(s().t_enc, 19);
    const int64_t V = static_cast<int64_t>(kMoonshinePieces.size());
    // The shapes follow from the input: 300 samples are 75 frames of 4, which the convolutions
    // turn into 38 and then 19. The two convolution outputs list channels before frames, the other
    // encoder tensors frames first.
    std::vector<WantedDump> wanted = {{"enc.audio.in", "encoder.audio.in", {300}},
                                      {"enc.embedder.cmvn.out", "encoder.embedder.cmvn", {75, 4}},
                                      {"enc.embedder.comp.out", "encoder.embedder.comp", {75, 4}},
                                      {"enc.embedder.linear.out", "encoder.embedder.linear", {75, 8}},
                                      {"enc.embedder.conv1.out", "encoder.embedder.conv1", {16, 38}},
                                      {"enc.embedder.conv2.out", "encoder.embedder.conv2", {8, 19}},
                                      {"enc.final", "encoder.final", {19, 8}},
                                      {"adapter.pos_emb", "adapter.pos_emb", {19, 8}},
                                      {"adapter.out", "adapter.out", {19, 8}},
                                      {"dec.token_emb", "decoder.embedding", {8}},
                                      {"dec.embed_sum", "decoder.embed_sum", {8}},
                                      {"dec.out_before_head", "decoder.output_before_head", {8}},
                                      {"dec.logits_raw", "decoder.logits_raw", {V}},
                                      {"dec.logits", "decoder.logits", {V}},
                                      {"dec.logits_raw.gen20", "decoder.logits_raw.gen", {V}}};
    std::vector<std::string> absent;
    for (int b = 0; b < 9; ++b) {
        const std::string i = std::to_string(b);
        // With nine blocks the chosen ones are 0, 2, 4, 6 and 8; the odd ones must leave no dump
        // at all.
        if (b % 2 == 0) {
            wanted.push_back({"enc.block." + i + ".out", "encoder.block" + i + ".out", {19, 8}});
            wanted.push_back({"dec.block." + i + ".out", "decoder.block" + i + ".out", {8}});
        } else {
            absent.insert(absent.end(), {"enc.block." + i + ".out", "dec.block." + i + ".out"});
        }
    }
    expect_dumps(dir, wanted, absent);
    // Exact equality, with no tolerance: the dump has to hold the very values the session kept
    // from this run.
    EXPECT_EQ(read_dump(dir, "enc.final").values, s().enc_rows);
    EXPECT_EQ(read_dump(dir, "adapter.out").values, s().adapted);
    const std::vector<float> audio_in = read_dump(dir, "enc.audio.in").values;
    EXPECT_EQ(audio_in, audio(300));
    // The step at position 20 takes the 20th token written (dag) and picks its successor.
    const std::vector<float> gen = read_dump(dir, "dec.logits_raw.gen20").values;
    ASSERT_EQ(gen.size(), static_cast<size_t>(V));
    // Position 0 holds the start token and the words repeat every five, so positions 5, 10, 15 and
    // 20 all hold dag.
    EXPECT_EQ(std::max_element(gen.begin(), gen.end()) - gen.begin(), kMsHei);
}

TEST_F(MoonshineStreaming, InputPastThePositionTableIsRefusedBeforeAnyGraph) {
    plant({{kMsBos, kMsHei}, {kMsHei, kMsEos}});
    // 1024 samples are 256 frames, then 128, then 64 rows. One sample more starts a 257th frame,
    // and 257 gives 129 and then 65.
    EXPECT_EQ(transcribe(64 * 16), 0);  // exactly the 64 rows
    log_.clear();
    EXPECT_EQ(transcribe(64 * 16 + 1), TALEVERK_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                         "moonshine_streaming run: input too long — 65 encoder frames exceed the 64 rows of "
                         "adapter.pos_emb.weight (~64 ms max). See taleverk_capabilities.max_audio_ms."));
    // The 64 is the count of the run before, which the refused run has not replaced.
    EXPECT_EQ(s().t_enc, 64);  // no encoder ran
    EXPECT_EQ(s().encode_us, 0);
}

TEST_F(MoonshineStreaming, BatchedRunEqualsTheSerialRunsItemByItem) {
    // With 20 positions both paths stop at the position cap: the single run's
    // budget of 24 tokens is capped to it, and it is the batched path's only limit.
    MoonshineStreamingDims d;
    // 20 rows take both good items, as 300 samples give 19 and 201 give 13. The last item's 325
    // samples give 21 and are refused.
    d.positions = 20;
    ASSERT_EQ(load(moonshine_streaming_gguf(d, moonshine_streaming_tensors(d, seeded(7)))), 0);
    const std::vector<float> a = audio(300, 0.07f), b = audio(201, 0.13f), far = audio(20 * 16 + 5);
    // One item has no samples and one is too long. Each has to get a status of its own while the
    // call as a whole returns 0 and the other items still run.
    const float* items[] = {a.data(), nullptr, b.data(), far.data()};
    const int32_t counts[] = {300, 0, 201, static_cast<int32_t>(far.size())};
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    // Copies status and text out, because batch_results is cleared and filled again further down.
    const auto records = [&] {
        std::vector<std::tuple<taleverk_status, std::string>> out;
        for (const auto& r : s().batch_results) out.emplace_back(r.status, r.full_text);
        return out;
    };
    ASSERT_EQ(model_->ops->run_batch(session_.get(), items, counts, 4, &p), 0);  // CPU: serial
    const auto serial = records();
    ASSERT_EQ(serial.size(), 4u);
    EXPECT_EQ(std::get<0>(serial[1]), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(std::get<0>(serial[3]), TALEVERK_STATUS_AUDIO_TOO_LONG);
    // Keeps the comparison below from holding just because the texts on both sides are empty.
    EXPECT_FALSE(std::get<1>(serial[0]).empty());
    // run_batch picks its path by this kind, so changing the field alone sends the same items
    // through the batched path.
    m().selection.primary_kind = tvk::kKindVulkan;
    // The second round runs over the state that the first has left in the session.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // If a call added no records, those of an earlier call could pass for its own.
        s().batch_results.clear();
        ASSERT_EQ(model_->ops->run_batch(session_.get(), items, counts, 4, &p), 0);
        EXPECT_EQ(records(), serial);
    }
}

// ---- streams

class MoonshineStream : public MoonshineStreaming {
protected:
    // interval_ms counts only when ext is null, since ext takes the place of the whole record. The
    // default 0 becomes an interval of one encoder frame, so a re-decode need not wait for more.
    taleverk_status begin(int32_t interval_ms = 0, int32_t agreement = 0, int32_t policy = 0,
                          const taleverk_moonshine_streaming_stream_ext* ext = nullptr) {
        taleverk_moonshine_streaming_stream_ext own;
        taleverk_moonshine_streaming_stream_ext_init(&own);
        own.min_decode_interval_ms = interval_ms;
        taleverk_run_params p;
        taleverk_run_params_init(&p);
        // Zeroed first and then given its size, so a field that is not set here goes in as 0.
        taleverk_stream_params sp{};
        sp.struct_size = sizeof sp;
        sp.extension = ext != nullptr ? ext : &own;
        sp.commit_policy = policy;
        sp.stable_prefix_agreement_n = agreement;
        return taleverk_stream_begin(session_.get(), &p, &sp);
    }
    taleverk_status feed(const float* x, int32_t n) {
        // Wiped before the call, so that the checks after it cannot read values left by an earlier
        // feed.
        update_ = {};
        update_.struct_size = sizeof update_;
        return taleverk_stream_feed(session_.get(), x, n, &update_);
    }
    taleverk_status finalize() {
        update_ = {};
        update_.struct_size = sizeof update_;
        return taleverk_stream_finalize(session_.get(), &update_);
    }
    // Returns a copy, which keeps its words when later feeds change the stream's text; tests hold
    // such copies against each other. A null pointer counts as no text.
    std::string committed() {
        taleverk_stream_text t;
        taleverk_stream_text_init(&t);
        EXPECT_EQ(taleverk_stream_get_text(session_.get(), &t), 0);
        return t.committed != nullptr ? t.committed : "";
    }
    taleverk_stream_update update_{};
};

TEST_F(MoonshineStream, ExtensionRecordsAndTheDecodeInterval) {
    EXPECT_EQ(taleverk_moonshine_streaming_stream_ext_init(nullptr), nullptr);
    taleverk_moonshine_streaming_stream_ext e;
    // The pattern shows that init writes the fields itself: one that it skipped would still hold
    // 0x5a bytes.
    std::memset(&e, 0x5a, sizeof e);
    EXPECT_EQ(taleverk_moonshine_streaming_stream_ext_init(&e), &e);
    EXPECT_EQ(e.struct_size, 24u);
    EXPECT_EQ(e.kind, 0x5453534Du);
    EXPECT_EQ(e.min_decode_interval_ms, -1);
    EXPECT_EQ(e.reserved0 | e.reserved1, 0u);

    MoonshineStreamingDims d;
    // At 80 samples a frame, one encoder frame covers 4 * 80 = 320 samples, or 20 ms.
    d.frame_len = 80;
    d.windows = {9, 3, 9, 3};
    plant({{kMsBos, kMsHei}, {kMsHei, kMsEos}}, d);
    // 240 ms are 12 frames, 250 ms are 12.5 and become 13, and 0 still waits for one new frame. -1
    // asks for the default, which comes out as the same 12, while -2 is refused. The last two rows
    // spoil the record's size and its kind.
    struct Case {
        int32_t interval;
        uint64_t size;
        uint32_t kind;
        taleverk_status status;
        int32_t frames;  // the re-decode interval in frames
    } cases[] = {
        {-1, 24, 0x5453534Du, 0, 12}, {240, 24, 0x5453534Du, 0, 12}, {250, 24, 0x5453534Du, 0, 13},
        {0, 24, 0x5453534Du, 0, 1},   {-2, 24, 0x5453534Du, 1, 0},   {-1, 20, 0x5453534Du, 14, 0},
        {-1, 24, 0x54535256u, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.interval << " " << c.size << " " << c.kind);
        // Ends the stream that an accepted case has left open, so that the next begin is judged by
        // its own record.
        taleverk_stream_reset(session_.get());
        taleverk_moonshine_streaming_stream_ext x;
        taleverk_moonshine_streaming_stream_ext_init(&x);
        x.min_decode_interval_ms = c.interval;
        x.struct_size = c.size;
        x.kind = c.kind;
        EXPECT_EQ(begin(0, 0, 0, &x), c.status);
        if (c.status == 0) {
            EXPECT_EQ(s().live.min_interval_frames, c.frames);
        }
    }
}

// Frame_len 80 (20 ms frames), left context 16 and lookahead 4, 240 ms between re-decodes.
TEST_F(MoonshineStream, WorkedExampleCommitsAndDropsAsCounted) {
    MoonshineStreamingDims d;
    d.frame_len = 80;
    d.windows = {9, 3, 9, 3};
    plant({{kMsBos, kMsHei}, {kMsHei, kMsVer}, {kMsVer, kMsDen}, {kMsDen, kMsEos}}, d);
    ASSERT_EQ(begin(-1), 0);
    const std::vector<float> a = audio(17600);
    // 16000 samples are 50 encoder frames of 320. The last 4 still wait for their lookahead, so 46
    // are committed, which is 920 ms, and 80 ms stay buffered.
    ASSERT_EQ(feed(a.data(), 16000), 0);
    EXPECT_EQ(s().live.committed, 46);
    EXPECT_EQ(update_.audio_committed_ms, 920);
    EXPECT_EQ(update_.buffered_ms, 80);
    // 8320 is 26 frames of 320. Frame 46, the next to be committed, reaches back 16 frames by
    // attention and 3 more by the two convolutions, so it needs audio from frame 27 on and the
    // samples before 26 can go.
    EXPECT_EQ(s().live.pcm_start, 8320);
    EXPECT_EQ(s().live.decoded, 46);
    EXPECT_EQ(update_.result_changed, 1);
    EXPECT_EQ(committed(), "");  // three agreeing hypotheses come first
    // Five more frames bring the count to 51, but that is 5 past the last decode at 46 and short
    // of the 12 the interval asks for, so no new hypothesis is made.
    ASSERT_EQ(feed(a.data() + 16000, 1600), 0);
    EXPECT_EQ(s().live.committed, 51);
    EXPECT_EQ(s().live.decoded, 46);
    EXPECT_EQ(update_.result_changed, 0);
    // No more audio can come, so nothing waits for lookahead any longer and the text is committed
    // without the agreement it lacked before.
    ASSERT_EQ(finalize(), 0);
    EXPECT_EQ(committed(), "hei verden");
    EXPECT_EQ(update_.buffered_ms, 0);
}

TEST_F(MoonshineStream, StreamedPiecesEqualTheWholeUtterance) {
    MoonshineStreamingDims d;
    // 3000 samples come to 188 encoder frames, which the default table of 64 rows would not hold.
    d.positions = 256;
    ASSERT_EQ(load(moonshine_streaming_gguf(d, moonshine_streaming_tensors(d, seeded(7)))), 0);
    const int32_t n = 3000;
    const std::vector<float> a = audio(n);
    // With random weights the run may well end cut short, so the check asks no more than that the
    // input was not turned down as invalid.
    ASSERT_NE(transcribe(n), TALEVERK_STATUS_INVALID_ARGUMENT);
    const std::string single = text();
    const int32_t D = 8, T = s().kv.t_enc;
    std::vector<float> whole(static_cast<size_t>(D) * T);
    // Copied out before any stream begins, since the streams work in the same session. These are
    // cross-attention keys, D values to a frame, read from the tensor's start.
    ggml_backend_tensor_get(s().kv.cross_k, whole.data(), 0, whole.size() * sizeof(float));  // layer 0

    // Made outside the loop, so the two policies go on in one random sequence and do not start
    // from the same cuts.
    std::mt19937 rng(3);
    for (int32_t policy : {1, 0}) {
        SCOPED_TRACE(policy);
        ASSERT_EQ(begin(16, 0, policy), 0);
        std::vector<std::string> seen;
        for (int32_t at = 0; at < n;) {
            // A piece may be shorter than the 16 samples of one encoder frame, so some feeds bring
            // no whole frame of their own. The min keeps the last piece within the audio.
            const int32_t piece = std::min<int32_t>(n - at, std::uniform_int_distribution<int32_t>(1, 300)(rng));
            ASSERT_EQ(feed(a.data() + at, piece), 0);
            at += piece;
            seen.push_back(committed());
        }
        const int32_t c = s().live.committed;
        // Keeps the comparison below from covering hardly any rows.
        ASSERT_GT(c, 100);
        // Frames past c have not been committed, so the comparison stops there. The tolerance
        // allows for rounding, as the stream works the rows out in pieces and the run in one go.
        std::vector<float> streamed(s().live.cross_k[0].begin(), s().live.cross_k[0].begin() + c * D);
        EXPECT_LT(max_abs_diff(streamed, std::vector<float>(whole.begin(), whole.begin() + c * D)), 1e-5f);
        // Committed text may grow but not change, so each reading has to begin with the one before
        // it.
        for (size_t i = 1; i < seen.size(); ++i) EXPECT_TRUE(seen[i].starts_with(seen[i - 1])) << i;
        ASSERT_EQ(finalize(), 0);
        const std::string last = committed();
        EXPECT_TRUE(last.starts_with(seen.back()));
        // Under policy 1 the finished stream has to give the text of the whole run exactly; for
        // policy 0 that equality is not asked.
        if (policy == 1) {
            EXPECT_EQ(last, single);
        }
        // Closes this stream so that the next policy can begin one on the same session.
        taleverk_stream_reset(session_.get());
    }
}

TEST_F(MoonshineStream, CommittedTokensStandFirstInEveryLaterHypothesis) {
    MoonshineStreamingDims d;
    plant({{kMsBos, kMsHei}, {kMsHei, kMsVer}, {kMsVer, kMsEos}, {kMsTakk, kMsGod}, {kMsGod, kMsEos}}, d);
    // The 3 means that three hypotheses have to agree before a prefix counts as stable.
    ASSERT_EQ(begin(0, 3), 0);
    // Hypotheses that disagree early: the count of the first agreement stands.
    EXPECT_EQ(tvk::moonshine_streaming::stable_prefix_length(s(), {kMsHei, kMsVer, kMsDen}), 0);
    EXPECT_EQ(tvk::moonshine_streaming::stable_prefix_length(s(), {kMsHei, kMsVer, kMsOg}), 0);
    // The third call completes the set: all three begin with hei and ver and part at the third
    // token, so 2 are stable. The hypothesis after it starts with takk and shares nothing with the
    // others.
    EXPECT_EQ(tvk::moonshine_streaming::stable_prefix_length(s(), {kMsHei, kMsVer, kMsDen}), 2);
    EXPECT_EQ(tvk::moonshine_streaming::stable_prefix_length(s(), {kMsTakk}), 0);
    // A committed token the decoder would not choose still leads the re-decode.
    const std::vector<float> a = audio(400);
    ASSERT_EQ(feed(a.data(), 400), 0);
    // From the start token the map leads to hei, so the decoder would not come to takk by itself.
    // Once takk is put first, the map leads on to god and then to the end.
    s().live.committed_ids = {kMsTakk};
    ASSERT_EQ(tvk::moonshine_streaming::cross_kv_commit(s(), m(), false, true), 0);
    EXPECT_EQ(s().full_text, "takk god");
}

TEST_F(MoonshineStream, AStreamPastThePositionTableEndsWithItsCommittedTextIntact) {
    plant({{kMsBos, kMsHei}, {kMsHei, kMsVer}, {kMsVer, kMsDen}, {kMsDen, kMsEos}});
    // With an agreement of 1 a single hypothesis is enough, so its text is committed at the first
    // decode.
    ASSERT_EQ(begin(0, 1), 0);
    const std::vector<float> a = audio(1200);
    ASSERT_EQ(feed(a.data(), 600), 0);
    EXPECT_EQ(committed(), "hei verden");
    log_.clear();
    // 1200 samples in all are 75 encoder frames, and 73 of them have their 2 frames of lookahead,
    // which is past the 64 rows.
    EXPECT_EQ(feed(a.data() + 600, 600), TALEVERK_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log_.contains("moonshine_streaming stream: committing 73 encoder frames would pass the 64 rows"));
    EXPECT_EQ(committed(), "hei verden");
    // The failed feed has ended the stream: its text could still be read above, but it can no
    // longer be finalized.
    EXPECT_EQ(taleverk_stream_finalize(session_.get(), nullptr), TALEVERK_STATUS_INVALID_ARGUMENT);
}

}  // namespace
