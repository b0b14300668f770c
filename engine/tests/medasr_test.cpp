// MedASR: loading and its refusals, the folded batch norms and transposed
// filterbank, the encoder against a plain-loop reference, greedy CTC with
// token times, and batches.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "arch/medasr/medasr.h"
#include "batch_items.h"
#include "family_files.h"
#include "debug.h"
#include "graph_harness.h"
#include "loaded_model.h"
#include "log_capture.h"
#include "medasr_model.h"
#include "temp_dir.h"
#include "test_signals.h"

using namespace tvk::fixtures;
using tvk::medasr::MedAsrModel;
using tvk::medasr::MedAsrSession;
using tvk_test::of_item;
using tvk_test::of_session;
using Loaded = tvk_test::Loaded<MedAsrModel, MedAsrSession>;

namespace {

using tvk_test::Keys;
using tvk_test::Tensors;
using tvk_test::tensor_values;

// Weights come from a fixed seed, so the same dims give the same tensors in each test. The edits
// are applied on top of a complete model. The file name is fixed too: a second call in one
// directory writes to the same path, so the table tests below make a fresh TempDir for each case.
std::string write_model(const TempDir& dir, const MedAsrDims& dims = {}, const Tensors& tensors = {},
                        const Keys& keys = {}) {
    return tvk_test::write_edited(dir.file("medasr.gguf"), medasr_tensors(dims, seeded_weights(116)),
                                  [&](const auto& ts) { return medasr_gguf(dims, ts); }, tensors, keys);
}

// A failed load is recorded as a non-fatal failure and leaves both pointers null, so a test has to
// assert model or session before it calls m() or s().
Loaded open_model(const std::string& path) { return tvk_test::open_loaded<MedAsrModel, MedAsrSession>(path); }

TEST(MedAsrLoad, ReportsTheFamilysCapabilities) {
    TempDir dir;
    Loaded l = open_model(write_model(dir));
    ASSERT_TRUE(l.model);
    EXPECT_STREQ(taleverk_model_arch_string(l.model.get()), "medasr");
    EXPECT_STREQ(taleverk_model_variant_string(l.model.get()), "medasr");
    taleverk_capabilities caps;
    taleverk_capabilities_init(&caps);
    ASSERT_EQ(taleverk_model_get_capabilities(l.model.get(), &caps), 0);
    EXPECT_EQ(caps.max_timestamp_kind, TALEVERK_TIMESTAMPS_TOKEN);
    EXPECT_EQ(caps.max_audio_ms, 200000);  // 5000 frames of 40 ms
    EXPECT_EQ(caps.supports_translate, 0);
    EXPECT_EQ(l.model->features, 0x8u);
    // The front end holds each mel bin's weights over the frequencies.
    EXPECT_EQ(l.m().frontend->config().mel_filterbank, medasr_filterbank({}));
    EXPECT_EQ(l.m().frontend->config().pad_mode, "none");
    EXPECT_EQ(l.m().frontend->config().normalize, "none");
}

TEST(MedAsrLoad, FoldsTheBatchNormsAtLoad) {
    TempDir dir;
    std::vector<TensorDesc> ts = medasr_tensors({}, seeded_weights(116));
    // Channel 3 gets a variance of zero, so its scale rests on the epsilon alone: 1 / sqrt(1e-5)
    // is about 316 times its weight, where a fold without the epsilon would divide by zero.
    for (auto& t : ts)
        if (t.name == "enc.blocks.0.conv_bn.running_var") t.values[3] = 0.0f;
    Loaded l = open_model(medasr_gguf({}, ts).write(dir.file("bn.gguf")));
    ASSERT_TRUE(l.model);
    // Looks the values up in ts after the edit above, so the expected numbers come from the same
    // zero variance that the file holds.
    auto values = [&](const char* suffix) {
        for (auto& t : ts)
            if (t.name == std::string("enc.blocks.0.conv_bn.") + suffix) return t.values;
        return std::vector<float>{};
    };
    const auto w = values("weight"), b = values("bias"), mean = values("running_mean"), var = values("running_var");
    ASSERT_EQ(l.m().weights.bn_scale.size(), 1u);
    for (size_t j = 0; j < 8; ++j) {
        // (x - mean) / sqrt(var + eps) * w + b is one multiply and one add: x * scale + (b - mean
        // * scale). With w 2, b 1, mean 3 and var 4, the scale is about 1 and the shift about -2.
        // The scale's tolerance is relative because channel 3's is hundreds of times its weight.
        const double scale = w[j] / std::sqrt(double(var[j]) + 1e-5);
        EXPECT_NEAR(l.m().weights.bn_scale[0][j], scale, 1e-5 * std::fabs(scale)) << j;
        EXPECT_NEAR(l.m().weights.bn_shift[0][j], b[j] - mean[j] * scale, 1e-4) << j;
    }
    EXPECT_NEAR(l.m().weights.bn_scale[0][3], w[3] / std::sqrt(1e-5), 1e-2);
}

// A file without blocks or of no width gets to the batch-norm folding,
// which refuses it with 1 and says why.
TEST(MedAsrLoad, NoBlocksOrNoWidthIsRefusedByTheFoldingWithOne) {
    struct Case {
        const char* what;
        // Pointer to the dimension that is set to zero. The other one keeps its default, which the
        // two messages show as 1 block and a width of 8.
        int32_t MedAsrDims::*size;
        std::string message;
    };
    const Case cases[] = {
        {"no blocks", &MedAsrDims::n_layers, "medasr fuse_batch_norm: n_layers (0) and hidden (8) must be at least 1"},
        {"no width", &MedAsrDims::hidden, "medasr fuse_batch_norm: n_layers (1) and hidden (0) must be at least 1"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        MedAsrDims d;
        d.*c.size = 0;
        const std::string path = write_model(dir, d);
        // Capture starts once the file is written, so the lines searched are those of the load.
        LogCapture log;
        taleverk_model* m = nullptr;
        EXPECT_EQ(taleverk_model_load_file(path.c_str(), nullptr, &m), TALEVERK_STATUS_INVALID_ARGUMENT) << c.what;
        EXPECT_EQ(m, nullptr) << c.what;
        // Reached with a model only when the refusal did not happen; the test has already failed
        // by then, and this keeps it from leaking the model as well.
        if (m != nullptr) taleverk_model_free(m);
        EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR, c.message))
            << c.what << ": " << (log.lines().empty() ? "nothing" : log.lines().back().second);
    }
}

TEST(MedAsrLoad, RefusesEachBrokenFileWithItsMessage) {
    struct Case {
        const char* what;
        // A case edits either the metadata through keys or the weights through tensors, and leaves
        // the other empty. The rest of the file stays valid, so the refusal can be traced to that
        // one edit.
        Keys keys;
        Tensors tensors;
        std::string message;
    };
    const auto u32 = tvk_test::set_u32;
    const auto str = tvk_test::set_str;
    const auto edit = tvk_test::edit_tensor;
    // The dash is written as its three UTF-8 bytes. The space after \x94 also ends the escape,
    // which would otherwise take in any hex digit that followed.
    const std::string sub = "\xE2\x80\x94 only 2 stride-2 convs implemented";
    // The numbers sit just past a limit or break one relation: 8 % 3 leaves 2; zero heads must be
    // caught before the modulo, which is undefined for 0, yet gives the same message; blank 12 is
    // the first id past classes 0 to 11. The filterbank edit resizes the values along with ne, so
    // the tensor agrees with itself and is wrong only against the 257 bins the model expects.
    const Case cases[] = {
        {"missing key", [](GgufBuilder& b) { b.remove("stt.medasr.encoder.conv_kernel"); }, {},
         "medasr: required KV \"stt.medasr.encoder.conv_kernel\" missing or wrong type"},
        {"mistyped float", u32("stt.medasr.encoder.ff_residual_w1", 1), {},
         "medasr: required KV \"stt.medasr.encoder.ff_residual_w1\" missing or wrong type"},
        {"missing frontend key", [](GgufBuilder& b) { b.remove("stt.frontend.mel_upper_hz"); }, {},
         "medasr: required KV \"stt.frontend.mel_upper_hz\" missing or wrong type"},
        {"heads do not divide", u32("stt.medasr.encoder.n_heads", 3), {},
         "medasr: invariant hidden % n_heads != 0 (hidden=8, n_heads=3)"},
        {"no heads", u32("stt.medasr.encoder.n_heads", 0), {},
         "medasr: invariant hidden % n_heads != 0 (hidden=8, n_heads=0)"},
        {"stride 3", u32("stt.medasr.encoder.sub_stride", 3), {},
         "medasr: unsupported subsampling shape (n_layers=2, stride=3) " + sub},
        {"one subsampling layer", u32("stt.medasr.encoder.sub_n_layers", 1), {},
         "medasr: unsupported subsampling shape (n_layers=1, stride=2) " + sub},
        {"rope type", str("stt.medasr.encoder.rope_type", "linear"), {},
         "medasr: unsupported rope_type=linear (expected default)"},
        {"blank outside the classes", u32("stt.medasr.ctc.blank_id", 12), {},
         "medasr: blank_id 12 is outside the 12 CTC classes"},
        {"mel counts differ", u32("stt.medasr.encoder.num_mel_bins", 9), {},
         "medasr: frontend num_mels (8) != encoder num_mel_bins (9)"},
        {"no running variance", {},
         [](std::vector<TensorDesc>& ts) {
             // Removes one of the batch norm's four tensors. The loader has to name it rather than
             // fold without it.
             std::erase_if(ts, [](auto& d) { return d.name == "enc.blocks.0.conv_bn.running_var"; });
         },
         "medasr: missing tensor \"enc.blocks.0.conv_bn.running_var\""},
        {"filterbank of another FFT", {}, edit("frontend.mel_filterbank", [](TensorDesc& d) { d.ne = {8, 129}; d.values.resize(8 * 129); }),
         "medasr: tensor \"frontend.mel_filterbank\" shape mismatch: expected ne[1]=257, got 129"},
        {"norm of the wrong type", {}, edit("enc.out_norm.weight", [](TensorDesc& d) { d.type = GGML_TYPE_F16; }),
         "medasr: tensor \"enc.out_norm.weight\" type mismatch: expected one of {f32}, got f16"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        tvk_test::expect_refused(write_model(dir, {}, c.tensors, c.keys), c.message, c.what);
    }
}

TEST(MedAsrLoad, MaximumAudioFollowsTheRotaryRange) {
    tvk::medasr::MedAsrHParams hp;
    // A hop of 160 at 16 kHz is 10 ms, two stride-2 layers make that 40 ms per encoder frame, and
    // 5000 positions give 200000 ms.
    hp.hop_length = 160, hp.sample_rate = 16000, hp.sub_stride = 2, hp.sub_n_layers = 2, hp.max_pos_emb = 5000;
    EXPECT_EQ(tvk::medasr::max_audio_ms(hp), 200000);
    hp.max_pos_emb = 0;
    EXPECT_EQ(tvk::medasr::max_audio_ms(hp), 0);
    // Here an encoder frame lasts 2 / 16 * 4 = 0.5 ms. Ten of them would be 5 ms, but the result
    // is 0: the time per frame is cut to whole milliseconds before it is multiplied by the number
    // of frames.
    hp.max_pos_emb = 10, hp.hop_length = 2;  // under a millisecond per frame
    EXPECT_EQ(tvk::medasr::max_audio_ms(hp), 0);
    hp.sub_kernel = 3;
    // Each layer turns T frames into (T - 3) / 2 + 1, or none when T is below 3. So 100 becomes 49
    // and then 24; 6 becomes 2, too few for the second layer; 7 becomes 3 and then 1, which makes
    // 7 the shortest input with any output.
    EXPECT_EQ(tvk::medasr::encoder_frames(hp, 100), 24);
    EXPECT_EQ(tvk::medasr::encoder_frames(hp, 6), 0);
    EXPECT_EQ(tvk::medasr::encoder_frames(hp, 7), 1);
}

// ----------------------------------------------------------- decoding

std::vector<float> planted(const std::vector<int32_t>& argmax, int V = 12) {
    // One row of V scores per frame, with the chosen class at t * V + label. It leads the others
    // by 7, so no tie can change the decoding.
    std::vector<float> lg(argmax.size() * V, -3.0f);
    for (size_t t = 0; t < argmax.size(); ++t) lg[t * V + size_t(argmax[t])] = 4.0f;
    return lg;
}

TEST(MedAsrDecode, BlankResetsAndIdsOneToThreeNeverEmit) {
    struct Case {
        int blank;
        std::vector<int32_t> ids, frames;
    };
    const std::vector<int32_t> labels = {0, 5, 5, 0, 5, 7, 7, 2, 7};
    // With blank 0, frame 2 repeats the 5 of frame 1 and is dropped, and the blank at frame 3 lets
    // the 5 at frame 4 through. Id 2 at frame 7 is not emitted, but it still separates the two 7s,
    // so frame 8 emits again. With blank 2, id 0 is an ordinary class and comes out at frames 0
    // and 3.
    const Case cases[] = {{0, {5, 5, 7, 7}, {1, 4, 5, 8}}, {2, {0, 5, 0, 5, 7, 7}, {0, 1, 3, 4, 5, 8}}};
    const auto lg = planted(labels);
    for (const Case& c : cases) {
        std::vector<int32_t> ids, frames;
        tvk::medasr::ctc_greedy_decode(lg.data(), 12, 9, c.blank, ids, frames);
        EXPECT_EQ(ids, c.ids) << c.blank;
        EXPECT_EQ(frames, c.frames) << c.blank;
    }
    // Ties go to the lowest id; a one-class row is always class 0.
    std::vector<float> tie(12, 0.0f);
    std::vector<int32_t> ids, frames;
    // All twelve scores are equal and the blank is 11, so a tie that went to the last id would
    // emit nothing.
    tvk::medasr::ctc_greedy_decode(tie.data(), 12, 1, 11, ids, frames);
    EXPECT_EQ(ids, std::vector<int32_t>{0});
    // ids still holds the 0 from the call before. Finding it empty shows both that class 0 was
    // taken as the blank and that the decoder clears its outputs.
    tvk::medasr::ctc_greedy_decode(tie.data(), 1, 1, 0, ids, frames);
    EXPECT_TRUE(ids.empty());
}

// --------------------------------------------- encoder and whole runs

std::vector<float> conv_ref(const std::vector<float>& x, int T, int cin, const std::vector<float>& w,
                            const std::vector<float>& b, int cout, int k, int& t_out) {
    // Stride 2 without padding. The test for T < k is needed because integer division rounds
    // towards zero: T = 2 with k = 3 would give -1 / 2 + 1 = 1 frame instead of none.
    t_out = T < k ? 0 : (T - k) / 2 + 1;
    std::vector<float> y(size_t(t_out) * cout);
    for (int t = 0; t < t_out; ++t)
        for (int o = 0; o < cout; ++o) {
            double s = b[o];
            for (int c = 0; c < cin; ++c)
                for (int j = 0; j < k; ++j) s += double(w[size_t(o * cin + c) * k + j]) * x[size_t(2 * t + j) * cin + c];
            // The ReLU that follows each subsampling convolution is applied here, so the caller
            // must not add another.
            y[size_t(t) * cout + o] = float(std::max(s, 0.0));
        }
    return y;
}

float silu(float v) { return v / (1.0f + std::exp(-v)); }

// The encoder written out from the model's description for one utterance
// of T frame-major mel frames: logits of T' frames.
std::vector<float> reference_logits(const std::vector<TensorDesc>& ts, const MedAsrDims& d,
                                    const std::vector<float>& mel, int T, int& Tp) {
    // Returns a reference into ts, which the explicit return type keeps; the calls below take its
    // address for the bias arguments. A missing name throws, so a renamed tensor stops the test
    // instead of comparing against nothing.
    auto W = [&](const std::string& n) -> const std::vector<float>& {
        for (const auto& t : ts)
            if (t.name == n) return t.values;
        throw std::out_of_range(n);
    };
    const int h = d.hidden, H = d.n_heads, F = d.intermediate, K = d.conv_kernel, V = d.vocab;
    auto x = tvk_test::ref_linear(mel, d.num_mels, T, W("enc.subsampling.dense_0.weight"), h,
                                  &W("enc.subsampling.dense_0.bias"));
    for (auto& v : x) v = std::max(v, 0.0f);
    // Set by the first convolution through its last parameter and read by the second, whose own
    // output length goes to the caller as Tp.
    int T1 = 0;
    x = conv_ref(x, T, h, W("enc.subsampling.conv_0.weight"), W("enc.subsampling.conv_0.bias"), h, d.sub_kernel, T1);
    x = conv_ref(x, T1, h, W("enc.subsampling.conv_1.weight"), W("enc.subsampling.conv_1.bias"), d.sub_channels,
                 d.sub_kernel, Tp);
    x = tvk_test::ref_linear(x, d.sub_channels, Tp, W("enc.subsampling.dense_1.weight"), h,
                             &W("enc.subsampling.dense_1.bias"));
    // These norms have a weight but no bias.
    auto ln = [&](const std::vector<float>& v, const std::string& n) {
        return tvk_test::ref_layer_norm(v, h, &W(n), nullptr, 1e-5);
    };
    // A residual step that weights both sides: the carried value by w0 and the module's output by
    // w1. Attention below adds its output unweighted instead.
    auto mix = [&](const std::vector<float>& a, float w0, const std::vector<float>& b, float w1) {
        std::vector<float> y(a.size());
        for (size_t i = 0; i < a.size(); ++i) y[i] = w0 * a[i] + w1 * b[i];
        return y;
    };
    auto ff = [&](const std::vector<float>& v, const std::string& up, const std::string& down) {
        auto u = tvk_test::ref_linear(v, h, Tp, W(up), F, nullptr);
        for (auto& e : u) e = silu(e);
        return tvk_test::ref_linear(u, F, Tp, W(down), h, nullptr);
    };
    // Block order is half feed-forward, attention, convolution, second feed-forward, then a
    // closing norm. Each module reads a normalised copy while the residual carries x itself, so
    // moving a norm changes the logits.
    for (int b = 0; b < d.n_layers; ++b) {
        const std::string p = "enc.blocks." + std::to_string(b) + ".";
        x = mix(x, d.ff_w0, ff(ln(x, p + "norm_ff1.weight"), p + "ff1_up.weight", p + "ff1_down.weight"), d.ff_w1);
        // Rotary attention: NeoX halves of each head rotated by position.
        const auto a = ln(x, p + "norm_attn.weight");
        auto q = tvk_test::ref_linear(a, h, Tp, W(p + "attn_q.weight"), h, nullptr);
        auto k = tvk_test::ref_linear(a, h, Tp, W(p + "attn_k.weight"), h, nullptr);
        const auto v = tvk_test::ref_linear(a, h, Tp, W(p + "attn_v.weight"), h, nullptr);
        // Queries and keys are rotated and values are not. With both rotated by the same
        // positions, a score depends on the distance between two frames rather than on where they
        // lie.
        tvk_test::ref_rope_neox(q, h, H, Tp, 10000.0);
        tvk_test::ref_rope_neox(k, h, H, Tp, 10000.0);
        const auto att = tvk_test::ref_attention(q, k, v, h, H, Tp, Tp);
        const auto o = tvk_test::ref_linear(att, h, Tp, W(p + "attn_o.weight"), h, nullptr);
        for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
        // Convolution module: GLU, depthwise with zero frames, folded batch norm, SiLU.
        const auto c = ln(x, p + "norm_conv.weight");
        const auto y = tvk_test::ref_linear(c, h, Tp, W(p + "conv_pointwise1.weight"), 2 * h, nullptr);
        // The first pointwise layer gives 2h channels per frame: the first h are the content, and
        // the sigmoid of the second h is its gate.
        std::vector<float> g(size_t(Tp) * h);
        for (int t = 0; t < Tp; ++t)
            for (int ch = 0; ch < h; ++ch)
                g[size_t(t) * h + ch] = y[size_t(t) * 2 * h + ch] / (1.0f + std::exp(-y[size_t(t) * 2 * h + h + ch]));
        const auto& dw = W(p + "conv_depthwise.weight");
        const auto &bw = W(p + "conv_bn.weight"), &bb = W(p + "conv_bn.bias"), &bm = W(p + "conv_bn.running_mean"),
                   &bv = W(p + "conv_bn.running_var");
        std::vector<float> dcv(size_t(Tp) * h);
        // Centres the kernel: with K = 5, frame t reads t - 2 to t + 2. For an even K the extra
        // frame is on the right, so K = 4 reads t - 1 to t + 2.
        const int lp = (K - 1) / 2;
        for (int t = 0; t < Tp; ++t)
            for (int ch = 0; ch < h; ++ch) {
                double s = 0;
                for (int j = 0; j < K; ++j) {
                    const int src = t + j - lp;
                    // Frames before the start or past the end count as zeros, which is the same as
                    // leaving them out of the sum and keeps the length at Tp.
                    if (src >= 0 && src < Tp) s += double(dw[size_t(ch) * K + j]) * g[size_t(src) * h + ch];
                }
                // Works from the four separate batch-norm tensors, not the model's folded scale
                // and shift, so an error in the folding would show up in the logits too.
                const double scale = bw[ch] / std::sqrt(double(bv[ch]) + 1e-5);
                dcv[size_t(t) * h + ch] = silu(float(s * scale + bb[ch] - bm[ch] * scale));
            }
        const auto conv = tvk_test::ref_linear(dcv, h, Tp, W(p + "conv_pointwise2.weight"), h, nullptr);
        x = mix(x, d.conv_w0, conv, d.conv_w1);
        x = mix(x, d.ff_w0, ff(ln(x, p + "norm_ff2.weight"), p + "ff2_up.weight", p + "ff2_down.weight"), d.ff_w1);
        x = ln(x, p + "norm_post.weight");
    }
    // The result is raw scores with no soft-max, and the tolerances in the comparison below are in
    // that unit.
    x = ln(x, "enc.out_norm.weight");
    return tvk_test::ref_linear(x, h, Tp, W("ctc.proj.weight"), V, &W("ctc.proj.bias"));
}

// Opens a small model before each test and keeps the dims and tensors it was written from, so that
// a test can compute the reference from the same weights. A test that needs other dims calls open
// again.
class MedAsrRun : public ::testing::Test {
protected:
    void SetUp() override { open(dims_); }
    void open(const MedAsrDims& dims) {
        dims_ = dims;
        // Releases the previous model and session before the same path, m.gguf, is written again.
        l_ = Loaded{};
        tensors_ = medasr_tensors(dims_, seeded_weights(116));
        l_ = open_model(medasr_gguf(dims_, tensors_).write(dir_.file("m.gguf")));
        ASSERT_TRUE(l_.session);
    }
    static std::vector<float> audio(double seconds, unsigned seed) {
        return tvk_test::noise(static_cast<size_t>(seconds * 16000), seed, 0.3f);
    }
    taleverk_status run(const std::vector<float>& x) { return tvk_test::run_with_token_times(l_.session.get(), x); }
    taleverk_status batch(const std::vector<const float*>& ptrs, const std::vector<int32_t>& counts) {
        return tvk_test::run_batch_items(l_.model.get(), l_.session.get(), ptrs, counts);
    }

    TempDir dir_;
    MedAsrDims dims_;
    std::vector<TensorDesc> tensors_;
    Loaded l_;
};

TEST_F(MedAsrRun, EncoderEqualsThePlainLoopReference) {
    for (auto [seconds, seed] : {std::pair{0.6, 1u}, std::pair{0.35, 2u}}) {
        const auto x = audio(seconds, seed);
        ASSERT_EQ(run(x), 0);
        const MedAsrSession& s = l_.s();
        // The test model has 8 mel bins, so the frame count follows from the buffer's size.
        const int T = int(s.mel.size() / 8);
        // The mel buffer is the front end's own output, frame-major.
        std::vector<float> mel;
        int32_t nm = 0, nt = 0;
        ASSERT_EQ(l_.m().frontend->compute(x.data(), x.size(), mel, nm, nt, 1), 0);
        ASSERT_EQ(nt, T);
        // compute() returns the values bin by bin and the session keeps them frame by frame: bin 2
        // of frame 3 is mel[2 * T + 3] there and s.mel[26] here.
        for (int t = 0; t < T; ++t)
            for (int b = 0; b < 8; ++b) ASSERT_EQ(s.mel[size_t(t) * 8 + b], mel[size_t(b) * T + t]);
        int Tp = 0;
        // The reference starts from the session's own mel values, so any difference in the logits
        // comes from the encoder.
        const auto want = reference_logits(tensors_, dims_, s.mel, T, Tp);
        ASSERT_EQ(s.logits.size(), want.size());
        EXPECT_LT(tvk_test::max_abs_diff(s.logits, want), 2e-3f) << seconds;
        // Tokens: greedy decoding of the reference on the frames with a clear winner.
        std::vector<int32_t> ids, frames;
        tvk::medasr::ctc_greedy_decode(want.data(), 12, Tp, 0, ids, frames);
        // Requires the best class to lead the second by more than 2e-3 in each frame, so that the
        // token comparison does not hinge on a near tie. Sorting through reverse iterators puts
        // the largest score first.
        bool clear = true;
        for (int t = 0; t < Tp; ++t) {
            std::vector<float> r(want.begin() + t * 12, want.begin() + (t + 1) * 12);
            std::sort(r.rbegin(), r.rend());
            clear &= r[0] - r[1] > 2e-3f;
        }
        ASSERT_TRUE(clear);
        std::vector<int32_t> got;
        for (const auto& tk : s.tokens) got.push_back(tk.id);
        EXPECT_EQ(got, ids);
        EXPECT_FALSE(ids.empty()) << "the comparison would be vacuous";
        for (size_t i = 0; i < s.tokens.size(); ++i) {
            // An encoder frame lasts 40 ms and a token covers the one frame it was emitted at:
            // frame 3 gives 120 to 160 ms.
            EXPECT_EQ(s.tokens[i].t0_ms, frames[i] * 40);
            EXPECT_EQ(s.tokens[i].t1_ms, frames[i] * 40 + 40);
            EXPECT_EQ(s.tokens[i].text, kMedAsrPieces[size_t(ids[i])]);
        }
        EXPECT_EQ(s.raw_text, l_.m().vocab.decode(ids));
        EXPECT_EQ(taleverk_returned_timestamp_kind(l_.session.get()), TALEVERK_TIMESTAMPS_TOKEN);
        EXPECT_EQ(taleverk_n_segments(l_.session.get()), 0);
    }
}

TEST_F(MedAsrRun, TooShortAudioIsRefusedBeforeTheGraph) {
    tvk::fixtures::LogCapture log;
    // 0.05 s is 800 samples, at most 6 mel frames at a hop of 160, while the two subsampling
    // layers need 7 to give one frame. That no encoder line is logged shows the check comes before
    // the graph.
    EXPECT_EQ(run(audio(0.05, 3)), TALEVERK_STATUS_AUDIO_TOO_SHORT);
    EXPECT_TRUE(log.contains("medasr run: audio too short ("));
    EXPECT_FALSE(log.contains("medasr encoder"));
    EXPECT_EQ(l_.s().has_result, 0);
}

TEST_F(MedAsrRun, FramesBeyondTheRotaryRangeWarnAndStillRun) {
    MedAsrDims d;
    // Four positions cover 0.16 s, so half a second is well past the range; the assertion on Tp
    // below confirms it.
    d.max_pos_emb = 4;
    open(d);
    tvk::fixtures::LogCapture log;
    ASSERT_EQ(run(audio(0.5, 4)), 0);
    const int Tp = tvk::medasr::encoder_frames(l_.m().hparams, int(l_.s().mel.size() / 8));
    ASSERT_GT(Tp, 4);
    char want[400];
    // The seconds in the message come from the encoder frames, not the sample count, so they can
    // be a little below the 0.5 s passed in: 11 frames print as 0.4 s.
    std::snprintf(want, sizeof want,
                  "medasr run: audio is %.1f s (%d encoder frames), beyond the 4-frame RoPE range this model was "
                  "trained on; transcription may be degraded past this point. See taleverk_capabilities.max_audio_ms.",
                  Tp * 0.04, Tp);
    EXPECT_TRUE(log.has(TALEVERK_LOG_WARN, want)) << want;
    EXPECT_FALSE(l_.s().tokens.empty());
    const auto x = audio(0.5, 4);
    ASSERT_EQ(batch({x.data()}, {int32_t(x.size())}), 0);
    // 21 is the length of "medasr run: audio is ", which the batch's message replaces with a
    // prefix naming the utterance. The rest must match, since the same seed and length give the
    // same audio.
    const std::string item = "medasr run: utterance 0: audio is " + std::string(want).substr(21);
    EXPECT_TRUE(log.has(TALEVERK_LOG_WARN, item)) << item;
}

TEST_F(MedAsrRun, TextDropsOneLeadingSpace) {
    MedAsrSession& s = l_.s();
    // Piece 5 is U+2581 "pa"; pieces 10 and 11 are "a" and "b".
    for (auto [labels, raw, text] : {std::tuple{std::vector<int32_t>{5, 0, 5, 10}, " pa paa", "pa paa"},
                                     std::tuple{std::vector<int32_t>{10, 11}, "ab", "ab"},
                                     std::tuple{std::vector<int32_t>{0, 0}, "", ""}}) {
        // The cases share one session, so the text and tokens of the case before must go first.
        // The last case decodes to nothing and still has to count as a result.
        s.clear_results();
        const auto lg = planted(labels);
        tvk::medasr::write_ctc_result(s, l_.m(), lg.data(), int(labels.size()));
        EXPECT_EQ(s.raw_text, raw);
        EXPECT_EQ(s.full_text, text);
        EXPECT_EQ(s.has_result, 1);
        EXPECT_EQ(s.returned_timestamp_kind, TALEVERK_TIMESTAMPS_TOKEN);
    }
    // A token at encoder frame 25 spans 1000 to 1040 ms.
    std::vector<int32_t> labels(26, 0);
    labels[25] = 9;
    const auto lg = planted(labels);
    // No clearing is needed here: the loop ended on a case of blanks, which left no tokens behind.
    tvk::medasr::write_ctc_result(s, l_.m(), lg.data(), 26);
    ASSERT_EQ(s.tokens.size(), 1u);
    EXPECT_EQ(s.tokens[0].t0_ms, 1000);
    EXPECT_EQ(s.tokens[0].t1_ms, 1040);
    EXPECT_EQ(s.tokens[0].word_index, -1);
}

TEST_F(MedAsrRun, BatchedRunsEqualSingleRuns) {
    // The first set has items of equal length. The second mixes three lengths, where a shared
    // graph would have to pad the shorter items without changing their results.
    for (const std::vector<double>& seconds : {std::vector<double>{0.4, 0.4}, std::vector<double>{0.3, 0.62, 0.45}}) {
        std::vector<std::vector<float>> items;
        std::vector<tvk_test::ItemResult> want;
        std::vector<const float*> ptrs;
        std::vector<int32_t> counts;
        for (size_t i = 0; i < seconds.size(); ++i) items.push_back(audio(seconds[i], 40 + unsigned(i)));
        for (const auto& x : items) {
            const taleverk_status st = run(x);
            // Taken right after the run, because the next run on this session replaces its result.
            want.push_back(of_session(*l_.session, st));
            ptrs.push_back(x.data());
            counts.push_back(int32_t(x.size()));
        }
        ASSERT_EQ(batch(ptrs, counts), 0);
        ASSERT_EQ(l_.s().batch_results.size(), items.size());
        for (size_t i = 0; i < items.size(); ++i)
            EXPECT_EQ(of_item(l_.s().batch_results[i]), want[i]) << seconds.size() << " item " << i;
    }
}

TEST_F(MedAsrRun, BatchWithABadItemRunsOneByOne) {
    const auto a = audio(0.4, 50), b = audio(0.5, 51), tiny = audio(0.05, 52);
    std::vector<tvk_test::ItemResult> want;
    for (const auto* x : {&a, &b}) want.push_back(of_session(*l_.session, run(*x)));
    // The null item gets its own error status while the call returns 0, and its neighbours must
    // match their single runs. The too-short item in the next batch is treated the same way.
    ASSERT_EQ(batch({a.data(), nullptr, b.data()}, {int32_t(a.size()), 100, int32_t(b.size())}), 0);
    ASSERT_EQ(l_.s().batch_results.size(), 3u);
    EXPECT_EQ(of_item(l_.s().batch_results[0]), want[0]);
    EXPECT_EQ(l_.s().batch_results[1].status, TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(of_item(l_.s().batch_results[2]), want[1]);
    ASSERT_EQ(batch({tiny.data(), a.data()}, {int32_t(tiny.size()), int32_t(a.size())}), 0);
    ASSERT_EQ(l_.s().batch_results.size(), 2u);
    EXPECT_EQ(l_.s().batch_results[0].status, TALEVERK_STATUS_AUDIO_TOO_SHORT);
    EXPECT_EQ(of_item(l_.s().batch_results[1]), want[0]);
    // An abort, unlike a bad item, fails the whole call. This has to stay last: the callback
    // remains on the session and would stop any run that came after it.
    l_.s().abort_callback = [](void*) { return true; };
    EXPECT_EQ(batch({a.data(), b.data()}, {int32_t(a.size()), int32_t(b.size())}), TALEVERK_STATUS_ABORTED);
    EXPECT_EQ(run(a), TALEVERK_STATUS_ABORTED);
    EXPECT_EQ(l_.s().aborted, 1);
}

TEST_F(MedAsrRun, DumpsTheTapsAndKeepsTheResult) {
    const auto x = audio(0.5, 7);
    // The same audio goes through a single run and a batch of one. The names are the dump points
    // from the mel input to the logits, so renaming one in the encoder means changing it here.
    tvk_test::expect_dumps_keep_result(
        *l_.session, dir_.file("dumps"), [&] { return run(x); }, [&] { return batch({x.data()}, {int32_t(x.size())}); },
        {"mel.in", "enc.subsampling.out", "enc.block.0.post_ff1", "enc.block.0.post_attn", "enc.block.0.post_conv",
         "enc.block.0.post_ff2", "enc.block.0.out", "enc.out_norm.out", "enc.ctc_logits", "dec.enc_out"});
}

TEST_F(MedAsrRun, GraphTakesMasksOnlyWhenPadded) {
    // The last argument turns off data allocation, so the 4 MiB hold tensor and graph descriptions
    // alone and nothing is computed.
    tvk::ContextPtr ctx(ggml_init(ggml_init_params{size_t(4) << 20, nullptr, true}));
    const auto& m = l_.m();
    auto g = tvk::medasr::build_encoder(ctx.get(), m.weights, m.hparams, 100, "CPU", 2, false);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.attn_mask, nullptr);
    // 100 mel frames give 24 encoder frames, with one position for each.
    EXPECT_EQ(g.positions->ne[0], 24);
    EXPECT_EQ(g.logits->ne[1], 24);
    // Empties the context for the next build. The tensors g points to are gone from here on, so g
    // must be assigned again before it is read.
    ggml_reset(ctx.get());
    // Differs from the first build in the last argument alone. Both are for two utterances, so it
    // is the padding flag that brings the masks in and not the batch size.
    g = tvk::medasr::build_encoder(ctx.get(), m.weights, m.hparams, 100, "CPU", 2, true);
    ASSERT_NE(g.attn_mask, nullptr);
    EXPECT_STREQ(g.attn_mask->name, "enc.attn_pad_mask");
    ASSERT_NE(g.conv_mask, nullptr);
    tvk::fixtures::LogCapture log;
    ggml_reset(ctx.get());
    // With no mel frames there is nothing to build: the graph comes back null, and the reason is
    // logged with the count.
    g = tvk::medasr::build_encoder(ctx.get(), m.weights, m.hparams, 0, "CPU", 1, false);
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_TRUE(log.contains(", n_mel_frames=0)"));
}

}  // namespace
