// GigaAM: loading and its refusals, the host copies of the heads, the host
// log-mel front end against a direct transform, the encoder against a
// plain-loop reference, the CTC and RNN-T greedy decoders on planted
// inputs, and batches.
#include <gtest/gtest.h>

#include <ggml-backend.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "arch/gigaam/gigaam.h"
#include "backend_threads.h"
#include "batch_items.h"
#include "family_files.h"
#include "debug.h"
#include "gigaam_model.h"
#include "graph_harness.h"
#include "loaded_model.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "test_signals.h"
#include "session_sched.h"

using namespace tvk::fixtures;
using tvk::gigaam::GigaamHParams;
using tvk::gigaam::GigaamHostHeads;
using tvk::gigaam::GigaamModel;
using tvk::gigaam::GigaamSession;
using tvk_test::of_item;
using tvk_test::of_session;
using tvk_test::Vec;
using Loaded = tvk_test::Loaded<GigaamModel, GigaamSession>;

namespace {

using tvk_test::Keys;
using tvk_test::Tensors;
using tvk_test::tensor_values;

// Default dims describe a CTC file, so clearing the flag is what turns the writer's output into an
// RNN-T one; the other sizes stay as they are.
GigaamDims rnnt_dims() {
    GigaamDims d;
    d.ctc = false;
    return d;
}

// Tensor edits act on the list of descriptions and key edits on the builder, so a test can make a
// file disagree with itself. For example, raising the declared LSTM layer count to 2 by a key
// edit, while dims still produce one layer, gives a file whose second layer is missing.
std::string write_model(const TempDir& dir, const GigaamDims& dims = {}, const Tensors& tensors = {},
                        const Keys& keys = {}, ggml_type matrix = GGML_TYPE_F32) {
    // The seed matches the default of the fixture's open(), so both routes describe the same
    // weights for equal dims. The lambda reads dims again, so the keys follow dims until the key
    // edit changes them.
    return tvk_test::write_edited(dir.file("gigaam.gguf"), gigaam_tensors(dims, seeded_weights(104), matrix),
                                  [&](const auto& ts) { return gigaam_gguf(dims, ts); }, tensors, keys);
}

Loaded open_model(const std::string& path) { return tvk_test::open_loaded<GigaamModel, GigaamSession>(path); }

// ------------------------------------------------------------- loading

TEST(GigaamLoad, ReportsTheFamilysCapabilitiesForEitherHead) {
    // A fresh directory and model per head kind: the capabilities have to agree for both, while
    // the host copies checked at the end of the loop body have to differ.
    for (const GigaamDims& dims : {GigaamDims{}, rnnt_dims()}) {
        TempDir dir;
        Loaded l = open_model(write_model(dir, dims));
        ASSERT_TRUE(l.model) << dims.ctc;
        EXPECT_STREQ(taleverk_model_arch_string(l.model.get()), "gigaam");
        EXPECT_STREQ(taleverk_model_variant_string(l.model.get()), "gigaam-v3-e2e-rnnt");
        taleverk_capabilities caps;
        taleverk_capabilities_init(&caps);
        ASSERT_EQ(taleverk_model_get_capabilities(l.model.get(), &caps), 0);
        EXPECT_EQ(caps.max_timestamp_kind, TALEVERK_TIMESTAMPS_TOKEN);
        EXPECT_EQ(caps.max_audio_ms, 25000);
        EXPECT_EQ(caps.native_sample_rate, 16000);
        EXPECT_EQ(caps.supports_translate, 0);
        EXPECT_EQ(l.model->features, 0x8u);
        const auto& fe = l.m().frontend;
        // One-sided spectrum of a 400-point transform: 400 / 2 + 1 = 201 bins. The window is
        // shorter than the transform, 320 samples.
        EXPECT_EQ(fe.n_bins, 201);
        EXPECT_EQ(fe.filterbank, gigaam_filterbank(dims));
        EXPECT_EQ(fe.window.size(), 320u);
        const GigaamHostHeads& h = l.m().host_heads;
        // Host copies exist for the head the file declares and for no other: a CTC file leaves the
        // joint copy empty, and an RNN-T file leaves the CTC copy empty.
        EXPECT_EQ(h.ctc_w.empty(), !dims.ctc);
        EXPECT_EQ(h.joint_out_w.empty(), dims.ctc);
    }
}

// Two things a plain one-layer F32 file would not reach: the loop over LSTM layers going past
// index 0, and the conversion of a quantised head tensor to floats while it is copied to the host.
TEST(GigaamLoad, QuantisedJointAndTwoLstmLayersLoad) {
    TempDir dir;
    GigaamDims d = rnnt_dims();
    d.pred_layers = 2;
    d.joint_hidden = 32;  // a whole Q8_0 block per row
    auto ts = gigaam_tensors(d, seeded_weights(104));
    // The type is changed on the description and the float values are left alone, so the list
    // still holds the unquantised numbers that the host copy is compared with below.
    for (auto& t : ts)
        if (t.name == "joint.out.weight") t.type = GGML_TYPE_Q8_0;
    Loaded l = open_model(gigaam_gguf(d, ts).write(dir.file("q.gguf")));
    ASSERT_TRUE(l.model);
    const GigaamHostHeads& h = l.m().host_heads;
    ASSERT_EQ(h.lstm_wx.size(), 2u);
    // The second layer's recurrent weights have four gates of 8 rows with 8 columns: 4 * 8 * 8 =
    // 256 = 8 * 32.
    EXPECT_EQ(h.lstm_wh[1].size(), 8u * 32);
    // The copy holds the file's values through the quantised type.
    const Vec& want = tensor_values(ts, "joint.out.weight");
    ASSERT_EQ(h.joint_out_w.size(), want.size());
    // Close but not equal: the first check shows the values came through in the right places, and
    // the second that they really passed through Q8_0 rather than being stored as F32.
    EXPECT_LT(tvk_test::max_abs_diff(h.joint_out_w, want), 0.01f);
    EXPECT_NE(h.joint_out_w, want);
}

// The writer's own sizes with one of them changed.
GigaamDims sized(int32_t GigaamDims::*size, int32_t value) {
    // The pointer to member lets a table row change one size within a single expression. The
    // writer derives keys and tensors from the changed dims, so the file stays consistent, unlike
    // one altered by a key edit.
    GigaamDims d;
    d.*size = value;
    return d;
}

// A row breaks its file in one of three ways: through dims (consistent file, unsupported size),
// through keys (declaration differs from the tensors) or through tensors (missing, of another type
// or of another shape). The full message is compared, so rewording an error in the loader means
// changing it here too.
TEST(GigaamLoad, RefusesEachBrokenFileWithItsMessage) {
    struct Case {
        const char* what;
        GigaamDims dims;
        Keys keys;
        Tensors tensors;
        std::string message;
    };
    // Short names for the edit makers: the first two produce a key edit and the third a tensor
    // edit, which is why they appear in different columns of the table.
    const auto u32 = tvk_test::set_u32;
    const auto str = tvk_test::set_str;
    const auto edit = tvk_test::edit_tensor;
    const GigaamDims ctc, rnnt = rnnt_dims();
    const Case cases[] = {
        {"missing key", ctc, [](GgufBuilder& b) { b.remove("stt.gigaam.encoder.conv_kernel"); }, {},
         "gigaam: required KV \"stt.gigaam.encoder.conv_kernel\" missing or wrong type"},
        {"missing head kind", ctc, [](GgufBuilder& b) { b.remove("stt.gigaam.head_kind"); }, {},
         "gigaam: required KV \"stt.gigaam.head_kind\" missing or wrong type"},
        {"mistyped float", ctc, u32("stt.frontend.dither", 0), {},
         "gigaam: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"centre as an integer", ctc, u32("stt.frontend.center", 0), {},
         "gigaam: optional KV \"stt.frontend.center\" has wrong type"},
        {"missing front-end key", ctc, [](GgufBuilder& b) { b.remove("stt.frontend.log_clamp_max"); }, {},
         "gigaam: required KV \"stt.frontend.log_clamp_max\" missing or wrong type"},
        {"RNN-T without its joint width", rnnt, [](GgufBuilder& b) { b.remove("stt.gigaam.joint.hidden"); }, {},
         "gigaam: required KV \"stt.gigaam.joint.hidden\" missing or wrong type"},
        {"upper-case head", ctc, str("stt.gigaam.head_kind", "CTC"), {}, "gigaam: unsupported stt.gigaam.head_kind=CTC"},
        {"head with a blank", ctc, str("stt.gigaam.head_kind", "rnnt "), {},
         "gigaam: unsupported stt.gigaam.head_kind=rnnt "},
        {"heads do not divide", ctc, u32("stt.gigaam.encoder.n_heads", 3), {},
         "gigaam: invariant d_model % n_heads != 0 (d_model=8, n_heads=3)"},
        {"no heads", ctc, u32("stt.gigaam.encoder.n_heads", 0), {},
         "gigaam: invariant d_model % n_heads != 0 (d_model=8, n_heads=0)"},
        {"relative attention", ctc, str("stt.gigaam.encoder.self_attention_model", "rel_pos"), {},
         "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
        {"batch norm", ctc, str("stt.gigaam.encoder.conv_norm_type", "batch_norm"), {},
         "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
        {"CTC head of another width", ctc, u32("stt.gigaam.head.feat_in", 9), {},
         "gigaam: ctc head.feat_in (9) != encoder.d_model (8)"},
        {"prediction vocabulary", rnnt, u32("stt.gigaam.predictor.vocab", 13), {},
         "gigaam: pred_vocab (13) != joint_n_classes (12)"},
        {"missing block tensor", ctc, {},
         [](std::vector<TensorDesc>& ts) {
             // The tensor is erased from block 1, not block 0, so the lookup has to get through a
             // complete block before it finds the gap and must name the right block in the
             // message.
             std::erase_if(ts, [](auto& d) { return d.name == "enc.blocks.1.conv.ln.bias"; });
         },
         "gigaam: missing tensor \"enc.blocks.1.conv.ln.bias\""},
        {"missing second LSTM layer", [] { GigaamDims d = rnnt_dims(); d.pred_layers = 1; return d; }(),
         u32("stt.gigaam.predictor.n_layers", 2), {}, "gigaam: missing tensor \"pred.lstm.1.Wx\""},
        {"quantised CTC head", ctc, {}, edit("head.ctc.weight", [](TensorDesc& d) { d.type = GGML_TYPE_Q8_0; d.ne = {32, 8, 12}; d.values.resize(32 * 8 * 12); }),
         "gigaam: tensor \"head.ctc.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
        {"window of another length", ctc, {}, edit("frontend.window", [](TensorDesc& d) { d.ne = {400}; d.values.resize(400); }),
         "gigaam: tensor \"frontend.window\" shape mismatch: expected ne[0]=320, got 400"},
        {"joint bias of another width", rnnt, {}, edit("joint.out.bias", [](TensorDesc& d) { d.ne = {13}; d.values.resize(13); }),
         "gigaam: tensor \"joint.out.bias\" shape mismatch: expected ne[0]=12, got 13"},
        // Files that agree with themselves but not with what the encoder graph
        // is built from: each loaded and then aborted the process in its first run.
        {"even convolution kernel", sized(&GigaamDims::conv_kernel, 4), {}, {},
         "gigaam: stt.gigaam.encoder.conv_kernel (4) must be odd and at least 1"},
        {"even convolution kernel, RNN-T", [] { GigaamDims d = rnnt_dims(); d.conv_kernel = 2; return d; }(), {}, {},
         "gigaam: stt.gigaam.encoder.conv_kernel (2) must be odd and at least 1"},
        {"stem rows that are not the mel rows", [] { GigaamDims d; d.num_mels = 16; d.feat_in = 12; return d; }(), {},
         {}, "gigaam: stt.gigaam.encoder.feat_in (12) must equal stt.frontend.num_mels (16)"},
        {"no feed-forward width", sized(&GigaamDims::d_ff, 0), {}, {},
         "gigaam: stt.gigaam.encoder.d_ff (0) must be at least 1"},
        {"no stem kernel", sized(&GigaamDims::subs_kernel, 0), {}, {},
         "gigaam: stt.gigaam.encoder.subs_kernel_size (0) must be at least 1"},
        {"heads of one value", [] { GigaamDims d; d.d_model = 2; return d; }(), {}, {},
         "gigaam: stt.gigaam.encoder head width (d_model / n_heads) (1) must be even and at least 2"},
    };
    // A directory per case keeps a broken file from being overwritten by or mixed with the next
    // one.
    for (const Case& c : cases) {
        TempDir dir;
        // The table lists keys before tensors, but write_model takes tensors before keys; keep
        // that in mind when adding a column or a row.
        tvk_test::expect_refused(write_model(dir, c.dims, c.tensors, c.keys), c.message, c.what);
    }
    // A CTC file needs no predictor or joint keys (the writer leaves them
    // out), and the centre flag may be absent.
    TempDir dir;
    // The counterpart to the \"centre as an integer\" row: this key is optional, so its absence is
    // accepted, while its presence with the wrong type is refused.
    Loaded l = open_model(write_model(dir, ctc, {}, [](GgufBuilder& b) { b.remove("stt.frontend.center"); }));
    EXPECT_TRUE(l.model);
}

// Exercises the size check on the host copies directly, since a file with wrong shapes would
// already be turned away by the tensor checks. The heads index these vectors by the declared
// sizes, so a short copy would otherwise be read past its end.
TEST(GigaamLoad, HostCopiesThatTheHeadsCannotReadFailTheLoad) {
    TempDir dir;
    Loaded l = open_model(write_model(dir, rnnt_dims()));
    ASSERT_TRUE(l.model);
    const GigaamHParams& hp = l.m().hparams;
    // The untouched copies must pass first; without this, the failures below could come from a
    // model that was bad from the start.
    EXPECT_EQ(tvk::gigaam::check_gigaam_host_heads(l.m().host_heads, hp), 0);
    struct Case {
        const char* what;
        std::function<void(GigaamHostHeads&)> cut;
        std::string message;
    };
    // The expected sizes follow from 12 classes and a width of 8: joint output 12 * 8 = 96,
    // embedding 12 * 8 = 96, LSTM bias 4 gates * 8 = 32. The last row clears all three LSTM
    // vectors together, so it is the layer count that disagrees and not the size of one layer.
    const Case cases[] = {
        {"joint out", [](GigaamHostHeads& h) { h.joint_out_w.pop_back(); },
         "gigaam decoder: host copy joint_out_w holds 95 floats, the head reads 96"},
        {"embedding", [](GigaamHostHeads& h) { h.embed.clear(); },
         "gigaam decoder: host copy embed holds 0 floats, the head reads 96"},
        {"LSTM bias", [](GigaamHostHeads& h) { h.lstm_bias[0].resize(8); },
         "gigaam decoder: host copy lstm_bias holds 8 floats, the head reads 32"},
        {"no LSTM layer", [](GigaamHostHeads& h) { h.lstm_wx.clear(), h.lstm_wh.clear(), h.lstm_bias.clear(); },
         "gigaam decoder: host copies hold 0 LSTM layers, the file declares 1"},
    };
    for (const Case& c : cases) {
        // Cuts are made on a copy, so one case's damage does not carry over to the next and the
        // loaded model stays usable for the part after the loop.
        GigaamHostHeads h = l.m().host_heads;
        c.cut(h);
        tvk::fixtures::LogCapture log;
        EXPECT_EQ(tvk::gigaam::check_gigaam_host_heads(h, hp), TALEVERK_STATUS_GGUF_LOAD_ERROR) << c.what;
        EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR, c.message)) << c.message;
    }
    // The same check on the CTC branch: 8 * 12 = 96 weights are right, and 11 biases are one short
    // of the 12 classes.
    GigaamHParams ctc = hp;
    ctc.head_is_ctc = true, ctc.head_num_classes = 12;
    GigaamHostHeads h;
    h.ctc_w.assign(96, 0.0f), h.ctc_b.assign(11, 0.0f);
    EXPECT_EQ(tvk::gigaam::check_gigaam_host_heads(h, ctc), TALEVERK_STATUS_GGUF_LOAD_ERROR);

    // A head tensor of a type without a float conversion.
    tvk::ContextPtr ctx(ggml_init(ggml_init_params{size_t(1) << 16, nullptr, false}));
    // The shape, 8 columns by 12 rows, fits the joint output, so the type is what has to stop the
    // copy. The context is created with no_alloc false, which gives the tensor memory that the
    // memset below can write to.
    ggml_tensor* ints = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_I32, 8, 12);
    // The error text quotes the tensor's own name, so it has to be set for the message check to
    // match.
    ggml_set_name(ints, "joint.out.weight");
    std::memset(ints->data, 0, ggml_nbytes(ints));
    // Copying the struct and replacing one pointer leaves the remaining tensors valid, so the copy
    // has no other reason to fail.
    tvk::gigaam::GigaamWeights w = l.m().weights;
    w.joint_out_w = ints;
    tvk::fixtures::LogCapture log;
    EXPECT_EQ(tvk::gigaam::copy_gigaam_host_heads(w, hp, h), TALEVERK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR, "gigaam decoder: tensor \"joint.out.weight\" type i32 has no to_float"));
}

// ------------------------------------------------------------ front end

tvk::gigaam::GigaamFrontend test_frontend() {
    // Builds the front end without loading a model. Filterbank and window come from the same
    // functions that fill the test files, so these tests and the loaded models use the same
    // tables.
    GigaamDims d;
    tvk::gigaam::GigaamFrontend fe;
    // A real signal needs bins 0 to n_fft / 2 inclusive: 400 / 2 + 1 = 201.
    fe.n_fft = d.n_fft, fe.n_bins = d.n_fft / 2 + 1, fe.n_mels = d.num_mels;
    fe.win_length = d.win_length, fe.hop_length = d.hop_length;
    fe.filterbank = gigaam_filterbank(d);
    fe.window = tensor_values(gigaam_tensors(d, seeded_weights(1)), "frontend.window");
    return fe;
}

TEST(GigaamFrontend, TransformEqualsADirectDft) {
    // Lengths chosen for different splits: 1 is the trivial case, 7 and 25 are odd and cannot be
    // halved, 64 halves all the way down, and 400 = 16 * 25 halves four times and then leaves an
    // odd factor.
    for (int n : {1, 7, 25, 64, 400}) {
        // Both buffers are larger than the data they carry: the signal is the first n of 2n inputs
        // and the result the first 2n of 8n outputs. Keep these sizes when adding a length.
        std::vector<float> in = tvk_test::noise(size_t(2 * n), unsigned(n)), out(size_t(8 * n));
        // The signal is saved before the call, so the reference sum works on the original samples
        // even if the transform uses its input buffer as working space.
        const std::vector<float> x(in.begin(), in.begin() + n);
        tvk::gigaam::fft_radix2_dft(in.data(), n, out.data());
        for (int k = 0; k < n; ++k) {
            std::complex<double> s = 0;
            // The product is evaluated from left to right starting with a double, so k * j / n is
            // never an integer division.
            for (int j = 0; j < n; ++j) s += double(x[size_t(j)]) * std::polar(1.0, -2 * M_PI * k * j / n);
            // Results are interleaved, real part at 2k and imaginary part at 2k + 1. The tolerance
            // grows with n because the sum has n terms of rounding error: 0.0014 for n = 7 and
            // 0.08 for n = 400.
            EXPECT_NEAR(out[size_t(2 * k)], s.real(), 2e-4 * n) << n << " " << k;
            EXPECT_NEAR(out[size_t(2 * k + 1)], s.imag(), 2e-4 * n) << n << " " << k;
        }
    }
}

TEST(GigaamFrontend, LogMelEqualsADirectComputationForAnyThreadCount) {
    const auto fe = test_frontend();
    const auto x = tvk_test::noise(16000, 9, 0.3f);
    std::vector<float> one;
    int32_t frames = 0;
    ASSERT_EQ(tvk::gigaam::compute_gigaam_mel(fe, x.data(), int64_t(x.size()), one, frames, 1), 0);
    // Frames count whole windows without padding: (16000 - 320) / 160 + 1 = 99. The last one
    // starts at 98 * 160 = 15680 and ends exactly at sample 16000.
    ASSERT_EQ(frames, 99);
    ASSERT_EQ(one.size(), 8u * 99);
    // Direct DFT in double precision, the window at the frame's start, on
    // every seventh frame.
    double worst = 0;
    for (int f = 0; f < frames; f += 7) {  // 0, 7, ..., 98: the last frame too
        std::vector<double> power(201);
        for (int k = 0; k < 201; ++k) {
            std::complex<double> s = 0;
            // The window covers 320 samples while the transform has 400 points; the remaining 80
            // are zero and can be left out of the sum. The divisor stays 400.
            for (int j = 0; j < 320; ++j)
                s += double(x[size_t(f * 160 + j)]) * fe.window[size_t(j)] * std::polar(1.0, -2 * M_PI * k * j / 400);
            // std::norm is the squared magnitude, so the filterbank is applied to power and no
            // further squaring is needed.
            power[size_t(k)] = std::norm(s);
        }
        for (int m = 0; m < 8; ++m) {
            double e = 0;
            for (int k = 0; k < 201; ++k) e += fe.filterbank[size_t(m * 201 + k)] * power[size_t(k)];
            // The energy is clamped to [1e-9, 1e9] before the natural logarithm, which keeps
            // silence finite.
            const double want = std::log(std::min(std::max(e, 1e-9), 1e9));
            // The output is stored by mel row: row m begins at m * frames, so neighbouring values
            // are successive frames of one band.
            worst = std::max(worst, std::fabs(want - one[size_t(m) * frames + f]));
        }
    }
    EXPECT_LT(worst, 1e-4);
    // Zero, an odd split and a generous count must all give exactly the floats of one thread. The
    // comparison is exact, so sharing out the frames may not change the order of arithmetic within
    // a frame.
    for (int threads : {0, 3, 64}) {
        std::vector<float> other;
        int32_t n = 0;
        ASSERT_EQ(tvk::gigaam::compute_gigaam_mel(fe, x.data(), int64_t(x.size()), other, n, threads), 0);
        EXPECT_EQ(other, one) << threads;
    }
}

TEST(GigaamFrontend, FrameCountsSilenceAndTooShortInput) {
    const auto fe = test_frontend();
    std::vector<float> out;
    // A value no successful call would produce, so the check after the refusal can tell that the
    // count was left untouched.
    int32_t frames = -1;
    const std::vector<float> zeros(320, 0.0f);
    // One sample short of a 320-sample window: there is no whole frame, and the call is refused
    // instead of returning an empty result.
    EXPECT_EQ(tvk::gigaam::compute_gigaam_mel(fe, zeros.data(), 319, out, frames, 1), 1);
    EXPECT_EQ(frames, -1);
    EXPECT_EQ(tvk::gigaam::compute_gigaam_mel(fe, nullptr, 320, out, frames, 1), 1);
    // Exactly one window gives one frame, here with more threads than frames, so some of them have
    // nothing to do.
    ASSERT_EQ(tvk::gigaam::compute_gigaam_mel(fe, zeros.data(), 320, out, frames, 4), 0);
    EXPECT_EQ(frames, 1);
    // Silence has zero energy, which the lower clamp lifts to 1e-9; ln(1e-9) = -20.7232658.
    for (float v : out) EXPECT_NEAR(v, -20.7232658f, 1e-5f);
}

// ------------------------------------------------------------- decoding

// A CTC head whose logits are the encoder frames themselves.
struct PlantedCtc {
    GigaamHParams hp;
    GigaamHostHeads heads;
    PlantedCtc() {
        // Width and class count are both 12, so the weight matrix is square and can be the
        // identity.
        hp.head_is_ctc = true, hp.d_model = 12, hp.head_num_classes = 12;
        heads.ctc_w.assign(144, 0.0f);
        // Row k has its single 1 in column k and the bias is zero, so the logit of class k is the
        // frame's value k. A test therefore plants its logits by writing the frames.
        for (int k = 0; k < 12; ++k) heads.ctc_w[size_t(k * 12 + k)] = 1.0f;
        heads.ctc_b.assign(12, 0.0f);
    }
};

// Frames whose largest value sits at each label (3.0 against 0).
Vec one_hot_frames(const std::vector<std::vector<int>>& labels, int width = 12, float value = 3.0f) {
    // Frames are stored one after another, label k of frame t at t * width + k. An empty label
    // list leaves the frame at zero, and several labels in one frame tie at the same value. Labels
    // must be below width, as nothing checks them here.
    Vec enc(labels.size() * size_t(width), 0.0f);
    for (size_t t = 0; t < labels.size(); ++t)
        for (int k : labels[t]) enc[t * size_t(width) + size_t(k)] = value;
    return enc;
}

TEST(GigaamDecode, CtcCollapsesRunsWithTheLastClassAsBlank) {
    const PlantedCtc p;
    struct Case {
        std::vector<std::vector<int>> frames;
        std::vector<int32_t> ids, at;
    };
    // The blank is the last of the 12 classes, so index 0 is an ordinary label; the third case
    // would lose its 0 if a decoder took class 0 for the blank.
    const int a = 4, blank = 11;
    // In the first case the second a repeats the first and is dropped, then the blank ends the
    // run, so the a of frame 3 counts again: ids a, a at frames 0 and 3. In the third, 2 and 5 tie
    // and the lower index wins, and the run of 0 is reported at its first frame, 2.
    const Case cases[] = {
        {{{a}, {a}, {blank}, {a}}, {a, a}, {0, 3}},
        {{{a}, {a}, {a}}, {a}, {0}},
        {{{2, 5}, {blank}, {0}, {0}, {7}}, {2, 0, 7}, {0, 2, 4}},
        {{{blank}, {blank}}, {}, {}},
    };
    for (const Case& c : cases) {
        const Vec enc = one_hot_frames(c.frames);
        std::vector<int32_t> ids, at;
        ASSERT_EQ(tvk::gigaam::ctc_greedy_host(p.heads, p.hp, enc.data(), int32_t(c.frames.size()), ids, at), 0);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(at, c.at);
    }
    // A head copy of the wrong size is refused and nothing is emitted.
    PlantedCtc bad;
    // One bias is removed, so the weights still have their 12 * 12 = 144 values and the message
    // has to show which of the two sizes is wrong.
    bad.heads.ctc_b.pop_back();
    tvk::fixtures::LogCapture log;
    // The outputs start non-empty so that the check below proves they were cleared and not merely
    // left alone.
    std::vector<int32_t> ids{1}, at{1};
    const Vec enc = one_hot_frames({{1}});
    EXPECT_EQ(tvk::gigaam::ctc_greedy_host(bad.heads, bad.hp, enc.data(), 1, ids, at), 1);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR, "gigaam decoder (ctc): host head shape mismatch (ctc_w=144 expected=144, "
                                            "ctc_b=11 expected=12)"));
    // The head is intact here, so the missing frame pointer is the one reason for the refusal.
    EXPECT_EQ(tvk::gigaam::ctc_greedy_host(p.heads, p.hp, nullptr, 1, ids, at), 1);
}

// An RNN-T head set by hand: the encoder frame proposes its labels, the
// prediction network remembers only the last fed id, and a label is vetoed
// (the blank wins) while it is the last fed id.
struct PlantedRnnt {
    GigaamHParams hp;
    GigaamHostHeads h;
    PlantedRnnt() {
        // All widths equal 12, so a label keeps the same index through embedding, LSTM and joint,
        // and the matrices below can be diagonal.
        const int C = 12, H = 12, J = 12, d = 12;
        hp.head_is_ctc = false, hp.d_model = d, hp.pred_hidden = H, hp.joint_hidden = J;
        hp.joint_num_classes = C, hp.pred_vocab = C, hp.pred_n_layers = 1;
        h.embed.assign(size_t(C) * H, 0.0f);
        // The embedding of id k is 1 at position k and 0 elsewhere, which tells the LSTM exactly
        // which id was fed.
        for (int k = 0; k < C; ++k) h.embed[size_t(k * H + k)] = 1.0f;
        // Gates i, f, g, o: input and output open, forget shut, g = tanh(3x).
        h.lstm_wx.assign(1, std::vector<float>(size_t(4 * H * H), 0.0f));
        h.lstm_wh.assign(1, std::vector<float>(size_t(4 * H * H), 0.0f));
        h.lstm_bias.assign(1, std::vector<float>(size_t(4 * H), 0.0f));
        // Tracing fed id k: g = tanh(3) = 0.995, the input and output gates are sigmoid(30),
        // practically 1, and the forget gate sigmoid(-30) is practically 0. The cell becomes 0.995
        // whatever it held, and the hidden value is tanh(0.995), about 0.76, at position k and 0
        // elsewhere. Nothing of earlier ids survives.
        for (int j = 0; j < H; ++j) {
            h.lstm_wx[0][size_t((2 * H + j) * H + j)] = 3.0f;
            h.lstm_bias[0][size_t(j)] = 30.0f;
            h.lstm_bias[0][size_t(H + j)] = -30.0f;
            h.lstm_bias[0][size_t(3 * H + j)] = 30.0f;
        }
        h.joint_enc_w.assign(size_t(J) * d, 0.0f);
        h.joint_pred_w.assign(size_t(J) * H, 0.0f);
        h.joint_out_w.assign(size_t(C) * J, 0.0f);
        // A proposed label contributes 5 * 1 = 5 and the last fed one about -10 * 0.76 = -7.6. A
        // label that is both sums to about -2.6 and loses to the blank's bias of 1, while a
        // proposed label that was not just fed has 5 and wins.
        for (int j = 0; j < J; ++j) {
            h.joint_enc_w[size_t(j * d + j)] = 5.0f;
            h.joint_pred_w[size_t(j * H + j)] = -10.0f;
            // The blank's output row stays zero, so its score is its bias alone and does not
            // depend on the frame or the last id.
            if (j != C - 1) h.joint_out_w[size_t(j * J + j)] = 1.0f;
        }
        h.joint_enc_b.assign(size_t(J), 0.0f);
        h.joint_pred_b.assign(size_t(J), 0.0f);
        h.joint_out_b.assign(size_t(C), 0.0f);
        h.joint_out_b[size_t(C - 1)] = 1.0f;  // the blank wins unless a label is proposed
    }
};

TEST(GigaamDecode, RnntEmitsOnChosenFramesWithTheSymbolCap) {
    const PlantedRnnt p;
    // The hand-made vectors must have the sizes the decoder reads; a mistake in the struct above
    // shows up here and not as a strange decoding.
    ASSERT_EQ(tvk::gigaam::check_gigaam_host_heads(p.h, p.hp), 0);
    std::vector<std::vector<int>> frames(40);
    frames[7] = {3};
    frames[8] = {3};      // vetoed: 3 was just fed
    frames[9] = {4};
    // Labels 1 and 2 tie and the last fed id is 4, so the lower index, 1, goes first. That vetoes
    // 1 and lets 2 through, which in turn frees 1 again. The frame would go on proposing for ever,
    // which is what makes the cap observable.
    frames[35] = {1, 2};  // 1, 2, 1, ... until the cap of ten
    frames[36] = {2};     // vetoed: the tenth symbol, 2, is fed before this frame
    frames[37] = {1};
    // The value 1.0 matters: the joint weights are scaled for it, giving 5 for a proposed label
    // against the blank's 1.
    const Vec enc = one_hot_frames(frames, 12, 1.0f);
    std::vector<int32_t> ids, at;
    ASSERT_EQ(tvk::gigaam::rnnt_greedy_host(p.h, p.hp, enc.data(), 40, 10, ids, at), 0);
    std::vector<int32_t> want_ids = {3, 4}, want_at = {7, 9};
    // Ten symbols on one frame, starting with 1 and ending with 2; all carry the same frame index,
    // since time does not advance while symbols are emitted.
    for (int i = 0; i < 10; ++i) want_ids.push_back(i % 2 == 0 ? 1 : 2), want_at.push_back(35);
    want_ids.push_back(1), want_at.push_back(37);
    EXPECT_EQ(ids, want_ids);
    EXPECT_EQ(at, want_at);
    // Without a cap the alternation would never end; with a cap of one each
    // proposing frame emits once.
    ASSERT_EQ(tvk::gigaam::rnnt_greedy_host(p.h, p.hp, enc.data(), 40, 1, ids, at), 0);
    // With one symbol per frame, frame 35 stops after 1, so the 2 of frame 36 is no longer vetoed
    // and comes out, and the 1 of frame 37 follows. Frame 8 is still vetoed by the 3 of frame 7,
    // cap or no cap.
    EXPECT_EQ(ids, (std::vector<int32_t>{3, 4, 1, 2, 1}));
    EXPECT_EQ(at, (std::vector<int32_t>{7, 9, 35, 36, 37}));
    // Blank frames only (one window of 32 and one of 1) emit nothing.
    const Vec silent(33 * 12, 0.0f);
    ASSERT_EQ(tvk::gigaam::rnnt_greedy_host(p.h, p.hp, silent.data(), 33, 10, ids, at), 0);
    EXPECT_TRUE(ids.empty());
}

TEST(GigaamDecode, LstmCellFollowsTheGateFormulas) {
    const int H = 3;
    // Weights hold four gates of H rows with H columns each, and the bias one value per gate and
    // unit. Different seeds keep inputs, states and weights distinct, so swapped arguments would
    // change the result.
    const auto wx = tvk_test::noise(4 * H * H, 1), wh = tvk_test::noise(4 * H * H, 2), b = tvk_test::noise(4 * H, 3);
    const auto x = tvk_test::noise(H, 4), h = tvk_test::noise(H, 5), c = tvk_test::noise(H, 6);
    // The last buffer is room for the 4 * H gate values, supplied by the caller of the cell step.
    std::vector<float> ho(H), co(H), gates(4 * H);
    tvk::gigaam::lstm_cell_step(x.data(), h.data(), c.data(), wx.data(), wh.data(), b.data(), H, ho.data(), co.data(),
                                gates.data());
    auto sig = [](double z) { return 1 / (1 + std::exp(-z)); };
    for (int j = 0; j < H; ++j) {
        double g[4];
        // Gate q of unit j is row q * H + j, in the order input, forget, candidate, output.
        // PlantedRnnt relies on the same order for its biases.
        for (int q = 0; q < 4; ++q) {
            g[q] = b[size_t(q * H + j)];
            for (int i = 0; i < H; ++i)
                g[q] += double(wx[size_t((q * H + j) * H + i)]) * x[size_t(i)] + double(wh[size_t((q * H + j) * H + i)]) * h[size_t(i)];
        }
        // The new cell is forget * old cell + input * tanh(candidate); the hidden output below is
        // taken from this new cell, not from the old one.
        const double cn = sig(g[1]) * c[size_t(j)] + sig(g[0]) * std::tanh(g[2]);
        EXPECT_NEAR(co[size_t(j)], cn, 1e-5);
        EXPECT_NEAR(ho[size_t(j)], sig(g[3]) * std::tanh(cn), 1e-5);
    }
}

// --------------------------------------------- encoder and whole runs

// The stem convolution of one item: x channel-major [T, cin], stride 2,
// half-kernel padding, bias and ReLU; the result channel-major.
Vec stem_ref(const Vec& x, int T, int cin, const Vec& w, const Vec& b, int cout, int k, int& To) {
    const int p = (k - 1) / 2;
    // With k = 5 and T = 400 this gives p = 2 and (400 + 4 - 5) / 2 + 1 = 200 in integer
    // arithmetic. For an odd k it comes to (T - 1) / 2 + 1, so a single frame still yields one.
    To = (T + 2 * p - k) / 2 + 1;
    Vec y(size_t(To) * cout);
    for (int o = 0; o < cout; ++o)
        for (int t = 0; t < To; ++t) {
            double s = b[size_t(o)];
            for (int c = 0; c < cin; ++c)
                for (int j = 0; j < k; ++j) {
                    // Positions outside the input are skipped, which is the same as padding with
                    // zeros. For k = 5 and t = 0, src runs from -2 to 2 and the first two are
                    // dropped.
                    const int src = 2 * t + j - p;
                    if (src >= 0 && src < T) s += double(w[size_t(o * cin + c) * k + j]) * x[size_t(c) * T + src];
                }
            y[size_t(o) * To + t] = float(std::max(s, 0.0));
        }
    return y;
}

// The encoder written out from the model's description for one utterance
// (mel-major features of T frames): T' frames of d_model values.
Vec reference_encoder(const std::vector<TensorDesc>& ts, const GigaamDims& d, const Vec& mel, int T, int& Tp) {
    // Returns a reference into ts rather than a copy, so the list has to outlive the use of these
    // values.
    auto W = [&](const std::string& n) -> const Vec& { return tensor_values(ts, n); };
    const int h = d.d_model, H = d.n_heads;
    int T1 = 0;
    Vec x = stem_ref(mel, T, d.num_mels, W("enc.pre_encode.conv.0.weight"), W("enc.pre_encode.conv.0.bias"), h,
                     d.subs_kernel, T1);
    x = stem_ref(x, T1, h, W("enc.pre_encode.conv.2.weight"), W("enc.pre_encode.conv.2.bias"), h, d.subs_kernel, Tp);
    Vec r(x.size());
    // The stem works channel by channel and the blocks frame by frame, so the values are
    // transposed once here: channel c of frame t moves from c * Tp + t to t * h + c.
    for (int t = 0; t < Tp; ++t)
        for (int c = 0; c < h; ++c) r[size_t(t) * h + c] = x[size_t(c) * Tp + t];
    for (int b = 0; b < d.n_layers; ++b) {
        const std::string p = "enc.blocks." + std::to_string(b) + ".";
        tvk_test::BlockRef br;
        // The position in this list is the index used below: 0 and 3 go with the two feed-forward
        // modules, 1 with attention, 2 with convolution and 4 with the block's end. Reordering it
        // would silently give modules the wrong norm.
        const char* norms[5] = {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"};
        for (int i = 0; i < 5; ++i) br.n[i][0] = W(p + norms[i] + ".weight"), br.n[i][1] = W(p + norms[i] + ".bias");
        for (int i = 0; i < 2; ++i) {
            const std::string f = p + (i == 0 ? "ff1" : "ff2");
            br.ff[i][0] = W(f + ".linear1.weight"), br.ff[i][1] = W(f + ".linear1.bias");
            br.ff[i][2] = W(f + ".linear2.weight"), br.ff[i][3] = W(f + ".linear2.bias");
        }
        br.pw1_w = W(p + "conv.pointwise1.weight"), br.pw1_b = W(p + "conv.pointwise1.bias");
        br.dw_w = W(p + "conv.depthwise.weight"), br.dw_b = W(p + "conv.depthwise.bias");
        br.ln_w = W(p + "conv.ln.weight"), br.ln_b = W(p + "conv.ln.bias");
        br.pw2_w = W(p + "conv.pointwise2.weight"), br.pw2_b = W(p + "conv.pointwise2.bias");
        // The two numbers select the feed-forward weights and the norm: set 0 with norm 0 here,
        // set 1 with norm 3 after the convolution.
        r = tvk_test::ref_ff(br, 0, 0, r, h, Tp, d.d_ff);
        const Vec a = tvk_test::ref_layer_norm(r, h, &br.n[1][0], &br.n[1][1], 1e-5);
        // Queries and keys see the rotated input, values the plain one.
        Vec rot = a;
        // The rotation is applied to the normalised input before the query and key projections,
        // not to their results. Moving it after them would give other values, since the
        // projections mix the positions that the rotation pairs up.
        tvk_test::ref_rope_neox(rot, h, H, Tp, 5000.0);
        const Vec q = tvk_test::ref_linear(rot, h, Tp, W(p + "attn.linear_q.weight"), h, &W(p + "attn.linear_q.bias"));
        const Vec k = tvk_test::ref_linear(rot, h, Tp, W(p + "attn.linear_k.weight"), h, &W(p + "attn.linear_k.bias"));
        const Vec v = tvk_test::ref_linear(a, h, Tp, W(p + "attn.linear_v.weight"), h, &W(p + "attn.linear_v.bias"));
        const Vec o = tvk_test::ref_linear(tvk_test::ref_attention(q, k, v, h, H, Tp, Tp), h, Tp,
                                           W(p + "attn.linear_out.weight"), h, &W(p + "attn.linear_out.bias"));
        // Attention reads a normalised copy, and its output is added to the unnormalised r; the
        // convolution below follows the same pattern.
        for (size_t i = 0; i < r.size(); ++i) r[i] += o[i];
        const int K = d.conv_kernel;
        // Both sides are padded by (K - 1) / 2, which keeps the frame count at Tp for an odd
        // kernel and lets the output be added to r.
        const Vec c = tvk_test::ref_conv_module(br, tvk_test::ref_layer_norm(r, h, &br.n[2][0], &br.n[2][1], 1e-5), h,
                                                Tp, K, (K - 1) / 2, (K - 1) / 2, true);
        for (size_t i = 0; i < r.size(); ++i) r[i] += c[i];
        r = tvk_test::ref_ff(br, 1, 3, r, h, Tp, d.d_ff);
        // The closing norm replaces r instead of being added to it, so what the next block
        // receives is already normalised.
        r = tvk_test::ref_layer_norm(r, h, &br.n[4][0], &br.n[4][1], 1e-5);
    }
    return r;
}

// Holds one open model with its session, and the tensor list it was written from, so a test can
// run audio and recompute the expected values from the same weights. SetUp opens a CTC model; a
// test that needs another shape calls open() again, which replaces all of it.
class GigaamRun : public ::testing::Test {
protected:
    void SetUp() override { open(dims_); }
    void open(const GigaamDims& dims, uint32_t seed = 104) {
        dims_ = dims;
        // The old model and session are released before the file is written, because the new one
        // goes to the same path.
        l_ = Loaded{};
        tensors_ = gigaam_tensors(dims_, seeded_weights(seed));
        l_ = open_model(gigaam_gguf(dims_, tensors_).write(dir_.file("m.gguf")));
        // A failed assertion here leaves open() but does not by itself return from a test that
        // called it.
        ASSERT_TRUE(l_.session);
    }
    static std::vector<float> audio(double seconds, unsigned seed) {
        // The sample count is truncated to a whole number: 0.35 s gives 5600 samples. Equal
        // seconds and seed give the same audio, so a test can repeat its input.
        return tvk_test::noise(static_cast<size_t>(seconds * 16000), seed, 0.3f);
    }
    taleverk_status run(const std::vector<float>& x) { return tvk_test::run_with_token_times(l_.session.get(), x); }
    // Takes bare pointers and counts so that a test can pass a null item or a count of its own
    // choice.
    taleverk_status batch(const std::vector<const float*>& ptrs, const std::vector<int32_t>& counts) {
        return tvk_test::run_batch_items(l_.model.get(), l_.session.get(), ptrs, counts);
    }
    // Equal lengths, then ragged ones: each item as its single run gave it.
    void expect_batches_equal_single_runs() {
        for (const std::vector<double>& seconds :
             {std::vector<double>{0.5, 0.5}, std::vector<double>{0.35, 0.8, 0.52}}) {
            // The items are all created first; the pointers collected below refer to their
            // samples, which must stay alive until the batch has run.
            std::vector<std::vector<float>> items;
            std::vector<tvk_test::ItemResult> want;
            std::vector<const float*> ptrs;
            std::vector<int32_t> counts;
            for (size_t i = 0; i < seconds.size(); ++i) items.push_back(audio(seconds[i], 60 + unsigned(i)));
            for (const auto& x : items) {
                // The result is taken from the session straight after its run, as the next run
                // replaces what the session holds.
                want.push_back(of_session(*l_.session, run(x)));
                ptrs.push_back(x.data());
                counts.push_back(int32_t(x.size()));
            }
            ASSERT_EQ(batch(ptrs, counts), 0);
            // Checked before indexing, because the loop below reads one batch result per item.
            ASSERT_EQ(l_.s().batch_results.size(), items.size());
            for (size_t i = 0; i < items.size(); ++i)
                EXPECT_EQ(of_item(l_.s().batch_results[i]), want[i]) << seconds.size() << " item " << i;
        }
    }

    TempDir dir_;
    GigaamDims dims_;
    std::vector<TensorDesc> tensors_;
    Loaded l_;
};

TEST_F(GigaamRun, EncoderAndCtcTokensEqualThePlainLoopReference) {
    for (auto [seconds, seed] : {std::pair{0.9, 1u}, std::pair{0.41, 2u}}) {
        const auto x = audio(seconds, seed);
        ASSERT_EQ(run(x), 0);
        const GigaamSession& s = l_.s();
        // Features are stored as 8 mel rows, so dividing by 8 gives the number of frames.
        const int T = int(s.features.size() / 8);
        int Tp = 0;
        // The reference starts from the session's own features, so a difference here points at the
        // encoder and not at the log-mel stage.
        const Vec want = reference_encoder(tensors_, dims_, s.features, T, Tp);
        ASSERT_EQ(s.enc_out.size(), want.size());
        EXPECT_LT(tvk_test::max_abs_diff(s.enc_out, want), 2e-3f) << seconds;
        // Tokens: greedy decoding of the reference's logits on frames with a clear winner.
        const Vec logits = tvk_test::ref_linear(want, 8, Tp, tensor_values(tensors_, "head.ctc.weight"), 12,
                                                &tensor_values(tensors_, "head.ctc.bias"));
        std::vector<int32_t> ids;
        int32_t prev = -1;
        for (int t = 0; t < Tp; ++t) {
            const float* row = logits.data() + size_t(t) * 12;
            Vec sorted(row, row + 12);
            std::sort(sorted.rbegin(), sorted.rend());
            // The two encoders may differ slightly, and on a near tie that could flip the winner.
            // Demanding a margin makes such a frame fail as unsuitable input instead of as a
            // decoding error.
            ASSERT_GT(sorted[0] - sorted[1], 2e-3f) << "frame " << t << " has no clear winner";
            const int32_t k = int32_t(std::max_element(row, row + 12) - row);
            if (k != prev && k != 11) ids.push_back(k);
            // Updated on blanks as well, so a label that returns after a blank is emitted again,
            // while a direct repeat is not.
            prev = k;
        }
        std::vector<int32_t> got;
        for (const auto& tk : s.tokens) got.push_back(tk.id);
        EXPECT_EQ(got, ids);
        EXPECT_FALSE(ids.empty()) << "the comparison would be vacuous";
        for (const auto& tk : s.tokens) {
            // One encoder frame spans 40 ms: the hop of 160 samples at 16 kHz is 10 ms, and the
            // two stem convolutions each halve the frame rate.
            EXPECT_EQ(tk.t0_ms % 40, 0);
            EXPECT_EQ(tk.t1_ms, tk.t0_ms + 40);
            EXPECT_EQ(tk.text, kGigaamPieces[size_t(tk.id)]);
        }
        EXPECT_EQ(s.raw_text, l_.m().vocab.decode(ids));
        // At most one leading space is dropped. Searching backwards from position 0 can match at
        // the very start and nowhere else, so spaces inside the text do not count.
        EXPECT_EQ(s.full_text, s.raw_text.substr(s.raw_text.rfind(' ', 0) == 0 ? 1 : 0));
        EXPECT_EQ(taleverk_returned_timestamp_kind(l_.session.get()), TALEVERK_TIMESTAMPS_TOKEN);
    }
}

TEST_F(GigaamRun, RnntRunDecodesTheEncodedFrames) {
    open(rnnt_dims());
    const auto x = audio(0.9, 5);
    ASSERT_EQ(run(x), 0);
    const GigaamSession& s = l_.s();
    int Tp = 0;
    // The reference also supplies Tp, which the direct decoder call below needs as its frame
    // count.
    const Vec enc = reference_encoder(tensors_, dims_, s.features, int(s.features.size() / 8), Tp);
    EXPECT_LT(tvk_test::max_abs_diff(s.enc_out, enc), 2e-3f);
    std::vector<int32_t> ids, at;
    // Decodes the session's own frames with a cap of 10 symbols per frame. The run has to use the
    // same cap and pass on the same frames for ids and times to agree.
    ASSERT_EQ(tvk::gigaam::rnnt_greedy_host(l_.m().host_heads, l_.m().hparams, s.enc_out.data(), Tp, 10, ids, at), 0);
    ASSERT_EQ(s.tokens.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(s.tokens[i].id, ids[i]);
        EXPECT_EQ(s.tokens[i].t0_ms, at[i] * 40);
    }
    EXPECT_EQ(s.has_result, 1);
}

TEST_F(GigaamRun, AcceleratorAttentionGivesTheSameResult) {
    const auto x = audio(0.7, 8);
    ASSERT_EQ(run(x), 0);
    // Copied, not referenced: the second run overwrites the session's encoder output.
    const Vec plain = l_.s().enc_out;
    const auto want = of_session(*l_.session, 0);
    // Flash attention is chosen for a backend whose name lacks "CPU".
    tvk::ContextPtr ctx(ggml_init(ggml_init_params{size_t(4) << 20, nullptr, true}));
    const auto& m = l_.m();
    EXPECT_TRUE(tvk::gigaam::build_gigaam_encoder(ctx.get(), m.weights, m.hparams, 70, "Metal", 1, false).flash);
    EXPECT_FALSE(tvk::gigaam::build_gigaam_encoder(ctx.get(), m.weights, m.hparams, 70, "CPU", 1, false).flash);
    // The batch of two with padding masks stays on the plain path even for an accelerator, so both
    // the name and the masks take part in the choice.
    EXPECT_FALSE(tvk::gigaam::build_gigaam_encoder(ctx.get(), m.weights, m.hparams, 70, "Metal", 2, true).flash);
    // The name alone steers the graph builder, so the flash path can be computed on the CPU
    // backend and compared with the plain one. It is put back before the status is checked, so a
    // failure cannot leave the changed name behind.
    l_.m().backend_name = "Metal";
    const taleverk_status st = run(x);
    l_.m().backend_name = "CPU";
    ASSERT_EQ(st, 0);
    // The encoder values may differ by rounding, whereas the decoded result below has to be the
    // same.
    EXPECT_LT(tvk_test::max_abs_diff(l_.s().enc_out, plain), 1e-4f);
    EXPECT_EQ(of_session(*l_.session, 0), want);
}

TEST_F(GigaamRun, GraphFrameCountsAndMasks) {
    EXPECT_EQ(tvk::gigaam::stem_frames(400, 5), 200);
    EXPECT_EQ(tvk::gigaam::stem_frames(200, 5), 100);
    EXPECT_EQ(tvk::gigaam::stem_frames(1, 5), 1);
    tvk::ContextPtr ctx(ggml_init(ggml_init_params{size_t(4) << 20, nullptr, true}));
    const auto& m = l_.m();
    // For 17 mel frames the stem gives (17 - 1) / 2 + 1 = 9 and then 5. The first mask has the
    // length after the first convolution, and the second mask and the attention mask the length
    // after both.
    auto g = tvk::gigaam::build_gigaam_encoder(ctx.get(), m.weights, m.hparams, 17, "CPU", 2, true);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_NE(g.mask_s1, nullptr);
    EXPECT_EQ(g.mask_s1->ne[0], 9);
    EXPECT_EQ(g.mask_s2->ne[0], 5);
    EXPECT_EQ(g.attn_pad_mask->ne[0], 5);
    EXPECT_STREQ(g.encoded->name, "rnnt.encoded");
    EXPECT_EQ(g.encoded->ne[1], 5);
    EXPECT_EQ(g.mid, 0);
    EXPECT_EQ(g.last, 1);
    // The context's memory is reused for the next graph, so the tensors in g are invalid from here
    // until g is assigned again.
    ggml_reset(ctx.get());
    g = tvk::gigaam::build_gigaam_encoder(ctx.get(), m.weights, m.hparams, 17, "CPU", 2, false);
    // Still a batch of two, but with masking switched off: the mask inputs are absent and their
    // pointers null, so a caller must not try to fill them.
    EXPECT_EQ(g.mask_s1, nullptr);
    EXPECT_EQ(g.attn_pad_mask, nullptr);
    EXPECT_EQ(g.conv_pad_mask, nullptr);
    ggml_reset(ctx.get());
    g = tvk::gigaam::build_gigaam_encoder(ctx.get(), m.weights, m.hparams, 1, "CPU", 1, false);
    EXPECT_EQ(g.encoded->ne[1], 1);
    tvk::fixtures::LogCapture log;
    ggml_reset(ctx.get());
    // Zero frames are refused with a null graph and a logged message, so callers have to test the
    // graph pointer before using the other fields.
    g = tvk::gigaam::build_gigaam_encoder(ctx.get(), m.weights, m.hparams, 0, "CPU", 1, false);
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_TRUE(log.contains(", n_mel_frames=0)"));
}

TEST_F(GigaamRun, ModelWithoutBlocksHasNoEncodedOutput) {
    GigaamDims d;
    // The file itself loads and opens a session, as open() asserts; it is the run that fails,
    // because the output tensor it looks up by name is not there.
    d.n_layers = 0;
    open(d);
    tvk::fixtures::LogCapture log;
    EXPECT_EQ(run(audio(0.5, 3)), TALEVERK_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR, "gigaam: rnnt.encoded missing"));
}

TEST_F(GigaamRun, BatchedRunsEqualSingleRuns) {
    expect_batches_equal_single_runs();
    // The second pass covers the other head, whose decoder carries state from symbol to symbol
    // that must not leak between items.
    open(rnnt_dims());
    expect_batches_equal_single_runs();
}

TEST_F(GigaamRun, BatchWithABadItemRunsOneByOne) {
    // The tiny clip has 0.015 * 16000 = 240 samples, less than one 320-sample window, so it yields
    // no frame.
    const auto a = audio(0.4, 50), b = audio(0.5, 51), tiny = audio(0.015, 52);
    std::vector<tvk_test::ItemResult> want;
    for (const auto* x : {&a, &b}) want.push_back(of_session(*l_.session, run(*x)));
    EXPECT_EQ(run(tiny), TALEVERK_STATUS_INVALID_ARGUMENT);
    // A null item fails by itself: the call as a whole succeeds, the bad item keeps its place with
    // its own status, and its neighbours get their single-run results.
    ASSERT_EQ(batch({a.data(), nullptr, b.data()}, {int32_t(a.size()), 100, int32_t(b.size())}), 0);
    ASSERT_EQ(l_.s().batch_results.size(), 3u);
    EXPECT_EQ(of_item(l_.s().batch_results[0]), want[0]);
    EXPECT_EQ(l_.s().batch_results[1].status, TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(of_item(l_.s().batch_results[2]), want[1]);
    // The bad item comes first this time, so its failure must not stop the items after it.
    ASSERT_EQ(batch({tiny.data(), a.data()}, {int32_t(tiny.size()), int32_t(a.size())}), 0);
    ASSERT_EQ(l_.s().batch_results.size(), 2u);
    EXPECT_EQ(l_.s().batch_results[0].status, TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(of_item(l_.s().batch_results[1]), want[0]);
    // An abort asked for before the third decode leaves two results.
    int polls = 0;
    l_.s().abort_user_data = &polls;
    // The lambda captures nothing and counts through the user pointer. It answers false for polls
    // 1 and 2 and true from the third on.
    l_.s().abort_callback = [](void* u) { return ++*static_cast<int*>(u) > 2; };
    EXPECT_EQ(batch({a.data(), b.data(), a.data()}, {int32_t(a.size()), int32_t(b.size()), int32_t(a.size())}),
              TALEVERK_STATUS_ABORTED);
    EXPECT_EQ(l_.s().batch_results.size(), 2u);
    // The callback and its counter are still installed and already past the limit, so this single
    // run is stopped as well.
    EXPECT_EQ(run(a), TALEVERK_STATUS_ABORTED);
    EXPECT_EQ(l_.s().aborted, 1);
}

TEST_F(GigaamRun, LongAudioWarnsAndIsTranscribed) {
    tvk::fixtures::LogCapture log;
    const auto x = audio(30.0, 11);
    ASSERT_EQ(run(x), 0);
    const std::string want =
        "gigaam run: audio is 30.0 s, beyond the ~25 s window this model was trained on; transcription may be "
        "degraded. Split long audio into <=25 s segments. See taleverk_capabilities.max_audio_ms.";
    EXPECT_TRUE(log.has(TALEVERK_LOG_WARN, want));
    EXPECT_EQ(l_.s().has_result, 1);
    // 30 s is 480000 samples and (480000 - 320) / 160 + 1 = 2999 mel frames, which the stem
    // reduces to 1500 and then 750, each of 8 values. The full length shows that nothing was cut
    // at the 25 s limit.
    EXPECT_EQ(l_.s().enc_out.size(), size_t(750) * 8);
}

// A session's thread count is the most its graphs take: an encoder wide
// enough for three threads computes with three (or the CPUs this process
// may use, when fewer), whatever another session's run left.
TEST_F(GigaamRun, EverySingleRunComputesWithItsSessionsThreadCount) {
    // The usual width of 8 is too little work to call for several threads, so this test needs its
    // own, much larger model; 256 / 4 gives an even head width of 64, as the loader requires.
    GigaamDims wide;
    wide.d_model = 256;
    wide.d_ff = 1024;
    wide.n_heads = 4;
    open(wide);
    tvk_test::IdleCpus idle(tvk::compute_budget_size());  // as on an idle machine
    // The expectation is capped by the compute budget, so the test also holds on a machine that
    // grants fewer than three CPUs.
    const int three_threads = std::min(3, tvk::compute_budget_size());
    taleverk_session_params sp;
    taleverk_session_params_init(&sp);
    sp.n_threads = 3;
    taleverk_session* raw = nullptr;
    ASSERT_EQ(taleverk_session_init(l_.model.get(), &sp, &raw), 0);
    // The raw pointer is handed to an owner at once, so a later failed assertion still releases
    // the session.
    tvk::SessionPtr three(raw);
    const auto x = audio(2.0, 12);
    ASSERT_EQ(taleverk_run(three.get(), x.data(), int32_t(x.size()), nullptr), 0);
    EXPECT_EQ(tvk_test::cpu_backend_threads(three.get()), three_threads);
    // Both sessions share one model. Running the one-thread session after the other and then
    // reading both counts shows that neither run changes the other session's setting.
    ASSERT_EQ(run(x), 0);  // the fixture's session has one thread
    EXPECT_EQ(tvk_test::cpu_backend_threads(l_.session.get()), 1);
    EXPECT_EQ(tvk_test::cpu_backend_threads(three.get()), three_threads);
}

TEST_F(GigaamRun, DumpsTheTapsAndKeepsTheResult) {
    open(rnnt_dims());
    const auto x = audio(0.5, 7);
    // The runs are passed as callables so that the helper can start them itself, once the dump
    // directory is known to it. The listed names are the taps expected from this two-block RNN-T
    // model; renaming a tap or changing the block count means editing the list.
    tvk_test::expect_dumps_keep_result(
        *l_.session, dir_.file("dumps"), [&] { return run(x); }, [&] { return batch({x.data()}, {int32_t(x.size())}); },
        {"frontend.mel.out", "enc.mel.in", "enc.subsample.out", "enc.block.0.after_attn", "enc.block.0.after_conv",
         "enc.block.0.out", "enc.block.1.out", "enc.out", "rnnt.encoded", "dec.enc_out", "dec.enc_out.b0"});
}

}  // namespace
