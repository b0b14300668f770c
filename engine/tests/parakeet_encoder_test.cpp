// The Parakeet encoder graphs against a plain-loop reference written from
// the model's definition (block_references.h), on seeded weights read back
// from the loaded model, and the graph geometry the builders choose.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arch/parakeet/encoder.h"
#include "arch/parakeet/run.h"
#include "block_references.h"
#include "conformer_ref_weights.h"
#include "debug.h"
#include "dump_files.h"
#include "graph_harness.h"
#include "graph_threads.h"
#include "parakeet_model.h"
#include "parakeet_test_util.h"
#include "temp_dir.h"
#include "weights.h"

using namespace tvk::fixtures;
using namespace tvk_test;
using tvk::parakeet::ParakeetModel;

namespace {

// Which keys a query sees: the distance row of a (2T - 1)-row table, or -1.
using Visible = std::function<bool(int i, int j)>;

struct RefOptions {
    Visible visible;           // null: every key
    int32_t prompt = -1;       // prompt class, -1 none
    int32_t valid = -1;        // frames holding audio (the rest masked before the depthwise convolution)
};

class EncoderRef {
public:
    explicit EncoderRef(const ParakeetModel& m) : m_(m), h_(m.hparams) {}

    Vec w(const std::string& name) const {
        Vec v;
        const ggml_tensor* t = ggml_get_tensor(m_.weight_ctx.get(), name.c_str());
        if (t != nullptr) {
            EXPECT_TRUE(tvk::read_tensor_to_f32(t, v)) << name;
        }
        return v;
    }

    // mel: num_mels rows of F frames -> T frames of d_model.
    Vec encode(const Vec& mel, int F, const RefOptions& o) const {
        const int d = h_.d_model;
        const PreEncodeRef p = pre_encode_ref([this](const std::string& n) { return w(n); }, "");
        const bool causal = h_.att_context_style == tvk::parakeet::ChunkedLimited;
        Vec x = ref_pre_encode(p, mel, F, h_.num_mels, h_.subsampling_channels, d, causal);
        const int T = static_cast<int>(x.size()) / d;
        if (h_.xscaling)
            for (float& v : x) v *= std::sqrt(static_cast<float>(d));
        if (h_.has_spk_kernel) x = speaker_kernels(x, T);
        const Vec pos = ref_position_table(T, d);
        Vec mask;
        if (o.valid >= 0)
            for (int t = 0; t < T; ++t) mask.push_back(t < o.valid ? 1.0f : 0.0f);
        BlockRefOptions bo{.d = d,
                           .H = h_.n_heads,
                           .K = h_.conv_kernel,
                           .F = h_.d_ff,
                           .conv_left = h_.conv_context_left,
                           .conv_right = h_.conv_context_right,
                           .conv_ln = h_.conv_norm_type == tvk::parakeet::LayerNorm,
                           .conv_frame_mask = o.valid >= 0 ? &mask : nullptr};
        for (int l = 0; l < h_.n_layers; ++l)
            x = ref_block(block(l), bo, x, T, pos, 2 * T - 1,
                          [&](int i, int j) { return !o.visible || o.visible(i, j) ? T - 1 - i + j : -1; });
        if (o.prompt >= 0) {
            const int P = h_.num_prompts, Q = h_.prompt_hidden;
            Vec in(static_cast<size_t>(T) * (d + P), 0.0f);
            for (int t = 0; t < T; ++t) {
                std::copy_n(x.begin() + t * d, d, in.begin() + t * (d + P));
                in[static_cast<size_t>(t) * (d + P) + d + o.prompt] = 1.0f;
            }
            const Vec b0 = w("prompt.mlp.0.bias"), b2 = w("prompt.mlp.2.bias");
            Vec hdn = ref_linear(in, d + P, T, w("prompt.mlp.0.weight"), Q, &b0);
            for (float& v : hdn) v = std::max(v, 0.0f);
            x = ref_linear(hdn, Q, T, w("prompt.mlp.2.weight"), d, &b2);
        }
        return x;
    }

    // Speech probability per frame of the voice-activity head.
    Vec vad(const Vec& mel, int F) const {
        const int d = h_.d_model, A = h_.vad_hidden, B = h_.vad_context_kernel;
        const PreEncodeRef p = pre_encode_ref([this](const std::string& n) { return w(n); }, "");
        const Vec x = ref_pre_encode(p, mel, F, h_.num_mels, h_.subsampling_channels, d, false);
        const int T = static_cast<int>(x.size()) / d;
        const Vec pb = w("vad.proj.bias"), cb = w("vad.ctx.bias"), ob = w("vad.out.bias");
        Vec proj = ref_linear(x, d, T, w("vad.proj.weight"), A, &pb);
        for (float& v : proj) v = ref_silu(v);
        Vec chan(static_cast<size_t>(A) * T);  // time innermost per channel
        for (int t = 0; t < T; ++t)
            for (int a = 0; a < A; ++a) chan[static_cast<size_t>(a) * T + t] = proj[static_cast<size_t>(t) * A + a];
        const Vec c = ref_conv1d(chan, T, A, w("vad.ctx.weight"), B, A, B / 2);
        Vec ctx(static_cast<size_t>(T) * A);
        for (int t = 0; t < T; ++t)
            for (int a = 0; a < A; ++a)
                ctx[static_cast<size_t>(t) * A + a] = ref_silu(c[static_cast<size_t>(a) * T + t] + cb[a]);
        Vec prob = ref_linear(ctx, A, T, w("vad.out.weight"), 1, &ob);
        for (float& v : prob) v = 1.0f / (1.0f + std::exp(-v));
        return prob;
    }

private:
    BlockRef block(int l) const {
        return conformer_block_ref([this](const std::string& n) { return w(n); }, "", l,
                                   h_.conv_norm_type == tvk::parakeet::BatchNorm);
    }

    // x + W3 relu(W0 x + b0) + b3, then the background kernel of a zero input.
    Vec speaker_kernels(Vec x, int T) const {
        const int d = h_.d_model;
        const auto two = [&](const std::string& p, const Vec& in) {
            const Vec b0 = w(p + "0.bias"), b3 = w(p + "3.bias");
            Vec hdn = ref_linear(in, d, static_cast<int64_t>(in.size()) / d, w(p + "0.weight"), d, &b0);
            for (float& v : hdn) v = std::max(v, 0.0f);
            return ref_linear(hdn, d, static_cast<int64_t>(in.size()) / d, w(p + "3.weight"), d, &b3);
        };
        const Vec y = two("enc.spk_kernel.0.", x);
        for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
        if (h_.add_bg_spk_kernel) {
            const Vec c = two("enc.bg_spk_kernel.0.", Vec(static_cast<size_t>(d), 0.0f));
            for (int t = 0; t < T; ++t)
                for (int k = 0; k < d; ++k) x[static_cast<size_t>(t) * d + k] += c[k];
        }
        return x;
    }

    const ParakeetModel& m_;
    const tvk::parakeet::ParakeetHparams& h_;
};

Visible chunked(int left, int right) {
    const int C = right + 1, B = left / C;
    return [C, B](int i, int j) {
        const int r = i / C;
        return j >= std::max(r - B, 0) * C && j < (r + 1) * C;
    };
}

Visible limited(int left, int right) {
    return [left, right](int i, int j) { return i - j <= left && j - i <= right; };
}

// The largest difference relative to the largest output.
float scaled_diff(const Vec& got, const Vec& want) {
    float top = 0;
    for (float v : want) top = std::max(top, std::fabs(v));
    return max_abs_diff(got, want) / std::max(top, 1e-30f);
}

class ParakeetEncoder : public ::testing::Test {
protected:
    void open(const ParakeetDims& d, uint32_t seed = 11, float scale = 0.5f, int32_t precision = 0) {
        ASSERT_EQ(o_.open(parakeet_gguf(d, parakeet_tensors(d, parakeet_seeded(seed, scale))).write(dir_.file("p.gguf")),
                          precision),
                  0);
    }
    // A run's encoder output against the reference over the run's own
    // features, relative to the largest output.
    float run_error(double seconds, const RefOptions& ro, const char* language = nullptr) {
        const taleverk_run_params p = run_params(language);
        EXPECT_EQ(run(o_, audio(seconds, Sound::noise), &p), 0);
        const Vec want = EncoderRef(o_.m()).encode(o_.s().mel, o_.s().n_mel_frames, ro);
        return scaled_diff(o_.s().enc_out, want);
    }
    TempDir dir_;
    OpenModel o_;
};

ParakeetDims dims(std::function<void(ParakeetDims&)> f) {
    ParakeetDims d;
    f(d);
    return d;
}

// Single-precision weights are computed in single precision all the way
// (no half-precision unfold in the subsampling, no half-precision mask of a
// fused attention), so the graph and the reference differ only by rounding:
// about 1e-6 of the largest output, at the fixture's weights and at twice
// their size.
TEST_F(ParakeetEncoder, OfflineEncoderMatchesTheReferenceInEveryForm) {
    struct Case {
        const char* what;
        ParakeetDims dims;
        double seconds;
        RefOptions ref;
        const char* language;
    } cases[] = {
        {"regular, unlimited", dims([](ParakeetDims& d) { d.xscaling = true; }), 1.3, {}, nullptr},
        {"regular, limited context",
         dims([](ParakeetDims& d) { d.att_left = 2, d.att_right = 1, d.use_bias = false, d.layer_norm = true; }),
         1.3, {limited(2, 1)}, nullptr},
        {"chunked, full mask",
         dims([](ParakeetDims& d) {
             d.attention = "chunked_limited", d.att_left = 4, d.att_right = 1, d.conv_left = 2, d.conv_right = 0;
         }),
         1.3, {chunked(4, 1)}, nullptr},
        {"chunked, blocked mask",  // 83 encoder frames, past twelve windows of 6
         dims([](ParakeetDims& d) {
             d.attention = "chunked_limited", d.att_left = 4, d.att_right = 1, d.conv_left = 2, d.conv_right = 0;
         }),
         6.5, {chunked(4, 1)}, nullptr},
        {"prompt network",
         dims([](ParakeetDims& d) {
             d.num_prompts = 3, d.prompt_locales = {"en-US", "nb-NO"}, d.prompt_indices = {2, 1};
         }),
         1.0, {nullptr, 1}, "nb-NO"},
        {"speaker kernels", dims([](ParakeetDims& d) { d.speaker_kernels = d.background_kernel = true; }), 1.0, {}, nullptr},
    };
    for (const auto& c : cases)
        for (const auto& [scale, precision] : {std::pair{0.5f, 0}, std::pair{1.0f, 0}, std::pair{1.0f, 1}}) {
            open(c.dims, 11, scale, precision);
            EXPECT_LT(run_error(c.seconds, c.ref, c.language), 1e-5)
                << c.what << ", weights of " << scale << ", precision " << precision;
        }
}

TEST_F(ParakeetEncoder, HalfPrecisionAndQuantisedWeights) {
    // Q8_0 rows hold whole blocks of 32: widths and the pre-encode output of 16 x 2 fit.
    struct Case {
        ggml_type matrix, conv;
        float tolerance;
    } cases[] = {{GGML_TYPE_F16, GGML_TYPE_F16, 1e-2f}, {GGML_TYPE_Q8_0, GGML_TYPE_F32, 1e-2f}};
    for (const auto& c : cases) {
        open(dims([&](ParakeetDims& d) {
            d.d_model = 32, d.d_ff = 64, d.channels = 16, d.matrix_type = c.matrix, d.conv_type = c.conv;
        }));
        EXPECT_LT(run_error(1.0, {}), c.tolerance) << ggml_type_name(c.matrix);
    }
}

TEST_F(ParakeetEncoder, BufferedWindowMatchesTheReferenceUnderItsMask) {
    open(dims([](ParakeetDims& d) {
        d.head = "rnnt", d.attention = "chunked_limited_with_rc", d.chunk_left = {4}, d.chunk_chunk = {2},
        d.chunk_right = {1};
    }));
    // A window whose last frames are padding: 6 frames hold audio.
    const std::vector<float> a = audio(0.55, Sound::noise);
    std::vector<float> mel;
    int32_t mels = 0, F = 0;
    ASSERT_EQ(o_.m().frontend->compute(a.data(), a.size(), mel, mels, F, 1), 0);
    const tvk::parakeet::EncoderWindow window{4, 2, 1, 6};
    int32_t T = 0;
    ASSERT_EQ(tvk::parakeet::encode_window(o_.s(), o_.m(), mel, F, window, T), 0);
    ASSERT_GT(T, 6);
    const Visible rc = [](int i, int j) {
        const int h = (i / 2) * 2;
        return i >= 6 ? j == 0 : j >= h - 4 && j <= h + 2 - 1 + 1 && j < 6;
    };
    const Vec want = EncoderRef(o_.m()).encode(mel, F, {rc, -1, 6});
    const int d = o_.m().hparams.d_model;
    // The frames that hold audio; the padding frames are never decoded.
    EXPECT_LT(max_abs_diff(Vec(o_.s().enc_out.begin(), o_.s().enc_out.begin() + 6 * d), Vec(want.begin(), want.begin() + 6 * d)),
              1e-4);
    const auto m = tvk::parakeet::fill_chunk_rc_mask(8, 2, 4, 1, 6);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) EXPECT_EQ(m[i * 8 + j] == 0.0f, rc(i, j)) << i << " " << j;
}

// With dumps on, the run writes its graph's inputs as they were given: the
// mel features, the position table (rows of distance T - 1 - r) and the
// chunk mask, next to the encoder output.
TEST_F(ParakeetEncoder, DumpsHoldTheInputsTheGraphWasGiven) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        ParakeetDims dims;
        Visible visible;  // null: no chunk mask
    } cases[] = {
        {"regular", ParakeetDims{}, nullptr},
        {"chunked", dims([](ParakeetDims& d) {
             d.attention = "chunked_limited", d.att_left = 4, d.att_right = 1, d.conv_left = 2, d.conv_right = 0;
         }),
         chunked(4, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open(c.dims);
        TempDir dumps;
        setenv("TALEVERK_DUMP_DIR", dumps.path().c_str(), 1);
        tvk::debug::reset_for_testing();
        const taleverk_status st = run(o_, audio(1.3, Sound::noise));
        unsetenv("TALEVERK_DUMP_DIR");
        tvk::debug::reset_for_testing();
        ASSERT_EQ(st, 0);
        const int d = o_.m().hparams.d_model, T = static_cast<int>(o_.s().enc_out.size()) / d;
        EXPECT_EQ(read_dump(dumps.path(), "enc.mel.in").values, o_.s().mel);
        const DumpFile pos = read_dump(dumps.path(), "enc.pos_emb");
        EXPECT_EQ(pos.stage, "encoder.pos_emb");
        EXPECT_LT(max_abs_diff(pos.values, ref_position_table(T, d)), 1e-5);
        EXPECT_EQ(read_dump(dumps.path(), "enc.final").values, o_.s().enc_out);
        const DumpFile mask = read_dump(dumps.path(), "enc.attn.chunked_mask");
        EXPECT_EQ(mask.found, c.visible != nullptr);
        if (!c.visible) continue;
        Vec want(static_cast<size_t>(T) * T);
        for (int i = 0; i < T; ++i)
            for (int j = 0; j < T; ++j) want[static_cast<size_t>(i) * T + j] = c.visible(i, j) ? 0.0f : -inf;
        EXPECT_EQ(mask.values, want);
    }
}

TEST_F(ParakeetEncoder, VoiceActivityHeadMatchesTheReference) {
    open(dims([](ParakeetDims& d) { d.vad = true; }));
    const std::vector<float> a = audio(1.2, Sound::noise);
    std::vector<float> probs, mel;
    ASSERT_EQ(tvk::parakeet::vad_probabilities(o_.s(), o_.m(), a.data(), static_cast<int64_t>(a.size()), 0, probs), 0);
    int32_t mels = 0, F = 0;
    ASSERT_EQ(o_.m().frontend->compute(a.data(), a.size(), mel, mels, F, 1), 0);
    const Vec want = EncoderRef(o_.m()).vad(mel, F);
    EXPECT_EQ(probs.size(), want.size());
    EXPECT_LT(max_abs_diff(probs, want), 1e-5);
}

// An encoder of a real model's proportions computes mostly weight products,
// and every one of them may share its rows with the helper: where no CPU is
// idle it is computed alone, the helper taking part of those.
TEST_F(ParakeetEncoder, ItsWeightProductsAreItsWorkAndHelped) {
    open(dims([](ParakeetDims& d) { d.d_model = 256, d.n_heads = 4, d.d_ff = 1024, d.n_layers = 1; }));
    tvk::ContextPtr ctx(ggml_init(ggml_init_params{size_t{16} << 20, nullptr, true}));
    const auto g = tvk::parakeet::build_encoder(ctx.get(), o_.m().weights, o_.m().hparams, 1000, 0, "CPU", nullptr, 1, {});
    ASSERT_NE(g.graph, nullptr);
    const tvk::GraphWork w = tvk::graph_work(g.graph);
    EXPECT_GE(w.helped_flops, 0.8 * w.flops) << w.helped_flops << " of " << w.flops;
    EXPECT_EQ(tvk::threads_for_work(w, 8, 1), 1);
}

// The inputs and masks the builders choose, without computing anything.
TEST_F(ParakeetEncoder, GraphGeometry) {
    tvk::parakeet::ParakeetHparams h;
    h.d_model = 8;
    h.n_heads = 2;
    h.n_layers = 1;
    h.conv_kernel = 3;
    h.subsampling_factor = 8;
    h.subsampling_channels = 1;
    h.num_mels = 8;
    h.att_context_style = tvk::parakeet::ChunkedLimited;
    h.att_context_left = 70;
    h.att_context_right = 13;
    // Weights only as descriptors: the builders read shapes.
    tvk::ContextPtr wctx(ggml_init(ggml_init_params{ggml_tensor_overhead() * 64, nullptr, true}));
    tvk::parakeet::ParakeetWeights w;
    const auto t = [&](std::vector<int64_t> ne) {
        ne.resize(4, 1);
        return ggml_new_tensor_4d(wctx.get(), GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
    };
    w.pre_conv0 = {t({3, 3, 1, 1}), t({1})};
    w.pre_conv2 = {t({3, 3, 1, 1}), t({1})};
    w.pre_conv3 = {t({1, 1, 1, 1}), t({1})};
    w.pre_conv5 = {t({3, 3, 1, 1}), t({1})};
    w.pre_conv6 = {t({1, 1, 1, 1}), t({1})};
    w.pre_out = {t({2, 8}), t({8})};
    tvk::parakeet::ParakeetBlockWeights b;
    b.norm_ff1_w = b.norm_attn_w = b.norm_conv_w = b.norm_ff2_w = b.norm_out_w = t({8});
    b.ff1_linear1_w = b.ff2_linear1_w = t({8, 8});
    b.ff1_linear2_w = b.ff2_linear2_w = t({8, 8});
    b.linear_q_w = b.linear_k_w = b.linear_v_w = b.linear_out_w = b.linear_pos_w = t({8, 8});
    b.pos_bias_u = b.pos_bias_v = t({4, 2});
    b.pointwise1_w = t({1, 8, 16});
    b.depthwise_w = t({3, 1, 8});
    b.pointwise2_w = t({1, 8, 8});
    b.bn_scale = b.bn_shift = t({8});
    w.blocks = {b};
    struct Case {
        int32_t style, left, right, mel_frames, batch;
        bool window;
        int64_t pos_rows;
        std::vector<int64_t> chunk_mask;  // empty: none
    } cases[] = {
        // C = 14, W = 84: 1200 frames take the blocked form, 1000 the full mask, two items always the full one.
        {tvk::parakeet::ChunkedLimited, 70, 13, 9592, 1, false, 97, {84, 14, 1, 86}},
        {tvk::parakeet::ChunkedLimited, 70, 13, 7992, 1, false, 1999, {1000, 1000, 1, 1}},
        {tvk::parakeet::ChunkedLimited, 70, 13, 9592, 2, false, 2399, {1200, 1200, 1, 1}},
        // 800 frames without causal padding: 100 encoder frames.
        {tvk::parakeet::Regular, -1, -1, 800, 1, false, 199, {}},
        {tvk::parakeet::Regular, 70, 13, 800, 1, false, 84, {}},
        {tvk::parakeet::ChunkedLimitedWithRc, 70, 13, 800, 1, false, 84, {}},
        {tvk::parakeet::ChunkedLimitedWithRc, 70, 13, 800, 1, true, 199, {100, 100, 1, 1}},
    };
    for (const auto& c : cases) {
        h.att_context_style = c.style;
        h.att_context_left = c.left;
        h.att_context_right = c.right;
        // Eight mel rows leave two with causal padding, one without.
        w.pre_out.w = t({c.style == tvk::parakeet::ChunkedLimited ? 2 : 1, 8});
        tvk::ContextPtr ctx(ggml_init(ggml_init_params{size_t{16} << 20, nullptr, true}));
        const tvk::parakeet::EncoderWindow win{70, 14, 13, 99};
        const auto g = tvk::parakeet::build_encoder(ctx.get(), w, h, c.mel_frames, 0, "CPU", c.window ? &win : nullptr,
                                                    c.batch, {.length_masking = c.batch > 1});
        ASSERT_NE(g.graph, nullptr) << c.mel_frames;
        EXPECT_EQ(g.pos_emb_in->ne[1], c.pos_rows) << c.style << " " << c.mel_frames;
        if (c.chunk_mask.empty()) {
            EXPECT_EQ(g.chunk_mask_in, nullptr);
        } else {
            ASSERT_NE(g.chunk_mask_in, nullptr);
            EXPECT_EQ((std::vector<int64_t>(g.chunk_mask_in->ne, g.chunk_mask_in->ne + 4)), c.chunk_mask);
        }
        EXPECT_EQ(g.conv_pad_mask_in != nullptr, c.window || c.batch > 1);
    }
    // Refusals build nothing.
    tvk::ContextPtr ctx(ggml_init(ggml_init_params{size_t{4} << 20, nullptr, true}));
    h.subsampling_factor = 4;
    EXPECT_EQ(tvk::parakeet::build_encoder(ctx.get(), w, h, 100, 0, "CPU", nullptr, 1, {}).graph, nullptr);
    h.subsampling_factor = 8;
    h.num_mels = 100;
    EXPECT_EQ(tvk::parakeet::build_encoder(ctx.get(), w, h, 100, 0, "CPU", nullptr, 1, {}).graph, nullptr);
    h.num_mels = 8;
    // A stream chunk whose drop swallows every pre-encoded frame; a full memo needs no position input.
    h.att_context_style = tvk::parakeet::ChunkedLimited;
    h.att_context_left = 4;
    h.att_context_right = 1;
    tvk::parakeet::StreamCacheIo io;
    io.channel_in = {t({8, 4})};
    io.time_in = {t({8, 2})};
    w.pre_out.w = t({2, 8});
    // Nine causal mel frames give 5, 3 and 2 frames.
    EXPECT_EQ(tvk::parakeet::build_stream_encoder(ctx.get(), w, h, 9, 2, io, 0, "CPU", false).graph, nullptr);
    io.pos_proj = {t({4, 4 + 2 * 2 - 1, 2})};
    io.pos_proj_len = 7;
    const auto g = tvk::parakeet::build_stream_encoder(ctx.get(), w, h, 9, 0, io, 0, "CPU", false);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.output->ne[1], 2);
    EXPECT_EQ(g.pos_emb_in, nullptr);
    EXPECT_EQ(g.chunk_mask_in->ne[0], 6);
}

}  // namespace
