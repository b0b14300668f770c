// The ECAPA-TDNN language identifier: its geometry and label checks, the
// Q8_0 widening against ggml's own dequantisation, the first layer's
// rearranged weight, and the run's logits against a plain-loop network.
#include "backend.h"
#include <ggml.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <new>
#include <system_error>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "arch/parakeet/decoder.h"
#include "block_references.h"
#include "ecapa_model.h"
#include "graph_harness.h"
#include "graph_threads.h"
#include "handles.h"
#include "log_capture.h"
#include "refused_load.h"
#include "parakeet_model.h"
#include "parakeet_test_util.h"
#include "process_memory.h"
#include "temp_dir.h"
#include "test_skips.h"
#include "weights.h"

using namespace tvk::fixtures;
using namespace tvk_test;
namespace ec = tvk::ecapa_tdnn;

namespace {

// Ends a session with plain delete, to match the bare pointer that new_session hands to open().
struct LangidSessionDeleter {
    void operator()(taleverk_langid_session* s) const { delete s; }
};

// A model loaded from a file with one session on it. The session is declared after the model, so
// it is destroyed first and does not outlive the model it was made from.
struct LoadedIdentifier {
    tvk::ModelPtr model;
    std::unique_ptr<taleverk_langid_session, LangidSessionDeleter> session;

    // Loads the file and makes its session, answering the load's status. It may be called again on
    // the same object. When the load fails there is no session, so m() and s() are for use after
    // an open that answered 0.
    taleverk_status open(const std::string& path) {
        // The old session has to go before model.reset() below frees the model it was made from.
        session.reset();
        taleverk_model* m = nullptr;
        const taleverk_status st = taleverk_model_load_file(path.c_str(), nullptr, &m);
        // Taken over before the status is looked at, so that whatever pointer the load left has an
        // owner on the failing path too.
        model.reset(m);
        if (st != 0) return st;
        // The session comes straight from the family's own language-identification table, as the
        // general taleverk_session_init answers WRONG_ROLE for this model.
        session.reset(model->ops->langid_ops->new_session(m));
        // One thread, so that runs do not depend on how many cores the machine has.
        session->n_threads = 1;
        return 0;
    }
    // An unchecked cast: it holds for a file that loaded as this architecture, and dereferences
    // null before the first open.
    const ec::Model& m() const { return *static_cast<const ec::Model*>(model.get()); }
    ec::Session& s() const { return *static_cast<ec::Session*>(session.get()); }
    taleverk_status run(const std::vector<float>& a, std::vector<float>& logits) {
        return model->ops->langid_ops->run(session.get(), a.data(), static_cast<int32_t>(a.size()), logits);
    }
    // The values of one weight as the model holds it, widened to float. A missing name fails the
    // test but does not stop it: the vector comes back empty, so a caller that indexes the result
    // needs the name to exist.
    Vec w(const std::string& name) const {
        Vec v;
        const ggml_tensor* t = ggml_get_tensor(m().weight_ctx.get(), name.c_str());
        EXPECT_NE(t, nullptr) << name;
        if (t != nullptr) { EXPECT_TRUE(tvk::read_tensor_to_f32(t, v)) << name; }
        return v;
    }
};

// Writes a model file for the given dimensions and answers its path. The seed fixes the weights,
// so two files of equal dimensions hold equal values; files that must live side by side in one
// directory need different names.
std::string write(const TempDir& dir, const EcapaDims& d, const std::string& name = "e.gguf", uint32_t seed = 5,
                  float scale = 0.4f) {
    return ecapa_gguf(d, ecapa_tensors(d, seeded_weights(seed, scale))).write(dir.file(name));
}

// ---- loading

TEST(EcapaLoad, AFileServesLanguageIdentificationOnly) {
    TempDir dir;
    LoadedIdentifier o;
    ASSERT_EQ(o.open(write(dir, EcapaDims{})), 0);
    const taleverk_model* m = o.model.get();
    EXPECT_STREQ(taleverk_model_arch_string(m), "ecapa_tdnn");
    EXPECT_STREQ(taleverk_model_variant_string(m), "lang-id-voxlingua107-ecapa");
    EXPECT_EQ(m->roles, TALEVERK_ROLE_LANGID);
    EXPECT_TRUE(m->has_feature(3));
    const tvk::LabelTable* labels = m->ops->langid_ops->labels(m);
    ASSERT_NE(labels, nullptr);
    EXPECT_EQ(labels->codes, (std::vector<std::string>{"nb", "en", "sv"}));
    // The alias answers the index of the code it stands for: "no" leads to 0, the place of "nb" in
    // the codes above.
    EXPECT_EQ(labels->index.at("no"), 0);
    taleverk_session_params sp;
    taleverk_session_params_init(&sp);
    taleverk_session* s = nullptr;
    // The general session entry point has to turn this model away, since its one role is language
    // identification.
    EXPECT_EQ(taleverk_session_init(o.model.get(), &sp, &s), TALEVERK_STATUS_WRONG_ROLE);

    // The first layer's weight as one matrix, rows padded to 32 values.
    const ggml_tensor* im = o.m().w.conv0_im2col;
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(im->ne[0], 64);  // 5 taps of 8 mels
    EXPECT_EQ(im->ne[1], 16);
    Vec rows, conv = o.w("blk.0.conv.weight");
    ASSERT_TRUE(tvk::read_tensor_to_f32(im, rows));
    // The file keeps the kernel as mel, output, tap with mel innermost; the matrix has one row per
    // output with the taps laid end to end. For output 7, tap 2, mel 3 the matrix index is 7 * 64
    // + 2 * 8 + 3 = 467 and the kernel index is 3 + 8 * (7 + 16 * 2) = 315.
    for (int o2 : {0, 7, 15})
        for (int k = 0; k < 5; ++k)
            for (int f = 0; f < 8; ++f) ASSERT_EQ(rows[o2 * 64 + k * 8 + f], conv[f + 8 * (o2 + 16 * k)]);
    // 5 taps of 8 mels fill columns 0 to 39. The padding after them must be zero, or a product
    // over the whole row would pick up stray terms.
    for (int c = 40; c < 64; ++c) EXPECT_EQ(rows[3 * 64 + c], 0.0f);

    EcapaDims plain;
    // Aliases are optional: a file whose list is empty still loads.
    plain.aliases.clear();
    // This open frees the first model, so im and labels must not be read after it.
    ASSERT_EQ(o.open(write(dir, plain, "plain.gguf")), 0);
}

TEST(EcapaLoad, GeometryAndLabelFaultsAreRefused) {
    // One broken file: edit changes the dimensions, the keys or both, and message is what the load
    // must log. The edit runs twice per case, so it must stand being repeated and being given an
    // empty builder.
    struct Case {
        std::string what;
        std::function<void(EcapaDims&, GgufBuilder&)> edit;
        std::string message;
    };
    const Case cases[] = {
        {"a Hann window", [](EcapaDims&, GgufBuilder& b) { b.str("stt.frontend.window", "hann_symmetric"); },
         "ecapa_tdnn: unsupported front end (window=hann_symmetric pad_mode=constant normalize=sentence_mean)"},
        {"8 kHz", [](EcapaDims&, GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 8000); },
         "ecapa_tdnn: stt.frontend.sample_rate is 8000; only 16000 is supported"},
        {"a window past the FFT", [](EcapaDims&, GgufBuilder& b) { b.u32("stt.frontend.win_length", 600); },
         "ecapa_tdnn: frontend win_length (600) > n_fft (512)"},
        {"an even kernel in stage 2", [](EcapaDims&, GgufBuilder& b) { b.i32s("stt.ecapa_tdnn.kernel_sizes", {5, 3, 4, 3, 1}); },
         "ecapa_tdnn: stage 2 needs an odd kernel and positive dilation (k=4 d=3)"},
        {"a wide aggregation kernel", [](EcapaDims&, GgufBuilder& b) { b.i32s("stt.ecapa_tdnn.kernel_sizes", {5, 3, 3, 3, 3}); },
         "ecapa_tdnn: MFA stage must be k=1 d=1, got k=3 d=1"},
        {"four dilations", [](EcapaDims&, GgufBuilder& b) { b.i32s("stt.ecapa_tdnn.dilations", {1, 2, 3, 4}); },
         "ecapa_tdnn: KV \"stt.ecapa_tdnn.dilations\" has 4 entries, expected 5"},
        {"uneven blocks", [](EcapaDims&, GgufBuilder& b) { b.i32s("stt.ecapa_tdnn.channels", {16, 16, 24, 16, 48}); },
         "ecapa_tdnn: channels[2] = 24 differs from channels[0] = 16"},
        {"a narrow aggregation", [](EcapaDims&, GgufBuilder& b) { b.i32s("stt.ecapa_tdnn.channels", {16, 16, 16, 16, 40}); },
         "ecapa_tdnn: MFA channels 40 must equal 3 x block channels 16"},
        {"a scale of 4", [](EcapaDims&, GgufBuilder& b) { b.u32("stt.ecapa_tdnn.res2net_scale", 4); },
         "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 4, 16)"},
        {"channels as text", [](EcapaDims&, GgufBuilder& b) { b.str("stt.ecapa_tdnn.channels", "16"); },
         "ecapa_tdnn: required KV \"stt.ecapa_tdnn.channels\" missing or not an int32 array"},
        {"more names than codes", [](EcapaDims& d, GgufBuilder&) { d.names.push_back("Danish"); },
         "ecapa_tdnn: label table: 3 codes vs 4 names"},
        {"an empty code", [](EcapaDims& d, GgufBuilder&) { d.codes[1] = ""; }, "ecapa_tdnn: label table: empty code at index '1'"},
        {"a repeated code", [](EcapaDims& d, GgufBuilder&) { d.codes[2] = "nb"; }, "ecapa_tdnn: label table: duplicate code 'nb'"},
        {"an alias without a code", [](EcapaDims& d, GgufBuilder&) { d.aliases = {"no"}; },
         "ecapa_tdnn: label table: malformed alias (want alias=code) 'no'"},
        {"an alias of nothing", [](EcapaDims& d, GgufBuilder&) { d.aliases = {"da=dk"}; },
         "ecapa_tdnn: label table: alias names an unknown code 'da=dk'"},
        {"no codes", [](EcapaDims&, GgufBuilder& b) { b.remove("stt.langid.labels.codes"); },
         "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays"},
        {"aliases as text", [](EcapaDims&, GgufBuilder& b) { b.str("stt.langid.labels.aliases", "no=nb"); },
         "ecapa_tdnn: stt.langid.labels.aliases is not a string array"},
        {"a quantised first convolution", [](EcapaDims& d, GgufBuilder&) { d.conv0_type = GGML_TYPE_Q8_0; d.n_mels = 32; },
         "ecapa_tdnn: tensor \"blk.0.conv.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EcapaDims d;
        GgufBuilder probe;
        // Dimension edits have to be in place before the tensors and keys are made from d; key
        // edits made on this pass go to the probe and are dropped.
        c.edit(d, probe);  // dims edits first, key edits after the keys
        GgufBuilder b = ecapa_gguf(d, ecapa_tensors(d, seeded_weights(5)));
        // The second pass puts the key edits over the keys the builder has already written. A
        // dimension edit repeated here changes d alone, which nothing reads any more.
        c.edit(d, b);
        expect_refused_with(b.write(dir.file("bad.gguf")), c.message);
    }
}

// Checks the published-size channel counts without writing weights of that size: the file has keys
// and no tensors, and read_hparams is called on it directly instead of through a load.
TEST(EcapaLoad, AFullSizeGeometryPassesTheChecks) {
    TempDir dir;
    GgufBuilder b = ecapa_gguf(EcapaDims{}, {});
    // The aggregation must be three times the block width: 3 x 1024 = 3072.
    b.i32s("stt.ecapa_tdnn.channels", {1024, 1024, 1024, 1024, 3072});
    const std::string path = b.write(dir.file("keys.gguf"));
    // no_alloc is true and no ggml context is asked for, so just the file's metadata is read.
    tvk::GgufPtr g(gguf_init_from_file(path.c_str(), gguf_init_params{true, nullptr}));
    ASSERT_TRUE(g);
    ec::Hparams h;
    EXPECT_EQ(ec::read_hparams(g.get(), h), 0);
    EXPECT_EQ(h.M(), 3072);
    EXPECT_EQ(ec::read_hparams(nullptr, h), TALEVERK_STATUS_INVALID_ARGUMENT);
}

// ---- Q8_0 weights

TEST(EcapaWeights, WideningEqualsGgmlsOwnDequantisation) {
    const auto traits = ggml_get_type_traits(GGML_TYPE_Q8_0);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    EXPECT_EQ(ec::widening_threads(1), 1);
    EXPECT_EQ(ec::widening_threads(100), 1);
    // 64000 blocks allow at most 1000 threads, which is 64 blocks for each; below that bound the
    // count is what resolve_n_threads makes of 8. The two small sizes above stay on one thread.
    EXPECT_EQ(ec::widening_threads(64000), std::min(tvk::resolve_n_threads(8), 1000));
    // A Q8_0 block holds 32 values. The sizes cover fewer blocks than threads (1 block, 8
    // threads), a count that does not divide evenly (100 by 3 or by 8) and a large run.
    for (const int64_t blocks : {int64_t{1}, int64_t{100}, int64_t{64000}}) {
        std::vector<float> values(static_cast<size_t>(blocks * 32));
        for (float& v : values) v = u(rng);
        std::vector<char> q(ggml_row_size(GGML_TYPE_Q8_0, blocks * 32));
        ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), q.data(), 0, 1, blocks * 32, nullptr);
        std::vector<float> f(values.size());
        // The expected result goes the long way round, from Q8_0 to float and then to half
        // precision, both steps done by ggml.
        traits->to_float(q.data(), f.data(), blocks * 32);
        std::vector<ggml_fp16_t> want(values.size());
        ggml_fp32_to_fp16_row(f.data(), want.data(), blocks * 32);
        for (const int32_t threads : {1, 2, 3, 8, ec::widening_threads(blocks)}) {
            SCOPED_TRACE(testing::Message() << blocks << " blocks, " << threads << " threads");
            std::vector<ggml_fp16_t> got(values.size());
            ec::widen_q8_0_blocks(q.data(), blocks, got.data(), threads);
            // Compared byte for byte: the split over threads and the direct widening may not
            // differ from ggml in a single bit.
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(ggml_fp16_t)), 0);
        }
    }
}

// Where only some of the widening threads can start (the address space has
// room for two and a half stacks, not seven), the widening fails with the
// want of memory for the load to report, once the started ones are joined:
// the process does not end. In a fresh process, which holds no stacks of
// earlier threads to start new ones on.
TEST(EcapaWeights, WideningThreadsThatCannotStartFailTheWideningOnly) {
    if (!tvk_test::kAddressSpaceLimits) VOKRA_SKIP_HERE() << "an address-space limit does not reach this build's allocator";
    // The calling process returns here once a fresh one has run the test; the lines below are for
    // that fresh process, whose address space the limit may then cut down.
    if (tvk_test::ran_fresh(std::chrono::seconds(60))) return;
    const size_t stack = tvk::thread_stack_bytes();
    ASSERT_GT(stack, 0u);
    const int64_t blocks = 64000;
    // Both buffers are allocated before the limit is set, so that they do not use up the room
    // meant for the thread stacks.
    std::vector<char> q(ggml_row_size(GGML_TYPE_Q8_0, blocks * 32));
    std::vector<ggml_fp16_t> out(static_cast<size_t>(blocks * 32));
    // Two and a half stacks and 2 MiB of slack. With 8 MiB stacks that is 20 + 2 = 22 MiB: two
    // stacks fit and a third does not.
    ASSERT_TRUE(tvk_test::limit_address_space(stack * 5 / 2 + (size_t{2} << 20)));
    try {
        ec::widen_q8_0_blocks(q.data(), blocks, out.data(), 8);
        ADD_FAILURE() << "every thread started";
    } catch (const std::system_error& e) {
        // The code std::thread reports when the system cannot start another thread.
        EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
    } catch (const std::bad_alloc&) {  // a started worker's buffer: the same want of memory
    }
}

TEST(EcapaWeights, QuantisedMatricesAreHeldInHalfPrecision) {
    TempDir dir;
    EcapaDims d;
    // A Q8_0 row must be a multiple of 32 values long, so the dimensions that become row lengths
    // are raised to 32.
    d.channels = 32;
    d.se = d.attention = d.embedding = d.hidden = 32;
    d.matrix_type = GGML_TYPE_Q8_0;
    LogCapture log;
    LoadedIdentifier o;
    ASSERT_EQ(o.open(write(dir, d)), 0);
    // tdnn1, tdnn2, se.c1, se.c2 of three blocks, three MFA, four pooling, fc, two classifier.
    EXPECT_EQ(o.m().widened.size(), 12u + 3 + 4 + 1 + 2);
    EXPECT_TRUE(log.has(TALEVERK_LOG_INFO, "ecapa_tdnn: 22 Q8_0 weights widened to F16 at load"));
    EXPECT_EQ(o.m().w.fc_w->type, GGML_TYPE_F16);
    std::vector<float> logits;
    // The widened weights must also carry a run through to one logit per label.
    ASSERT_EQ(o.run(audio(1.0, Sound::noise), logits), 0);
    EXPECT_EQ(logits.size(), 3u);
}

// ---- the run against the plain-loop network

Vec relu(Vec v) {
    for (float& x : v) x = std::max(x, 0.0f);
    return v;
}

// relu(x) * scale + shift per channel of x [ch, T].
Vec norm_after(Vec x, const Vec& scale, const Vec& shift) {
    const size_t ch = scale.size();
    // Channels are innermost, so i % ch is the channel of value i: with 16 channels, value 35 is
    // channel 3 of frame 2.
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::max(x[i], 0.0f) * scale[i % ch] + shift[i % ch];
    return x;
}

// Folds a frame index back into 0..T-1 without repeating the edge frame: for T = 5, -2 gives 2, 5
// gives 3 and 6 gives 2. It folds once, so the padding must be smaller than T.
int reflect(int s, int T) { return s < 0 ? -s : (s >= T ? 2 * T - 2 - s : s); }

// A dilated convolution over time of x [in, T] with a [in, out, K] kernel,
// reflect-padded.
Vec conv_time(const Vec& x, int in, int T, const Vec& w, const Vec& b, int out, int K, int d) {
    // With an odd K this padding on both sides keeps the output at T frames: K = 3 and d = 2 pad
    // 2.
    const int pad = d * (K - 1) / 2;
    Vec y(static_cast<size_t>(out) * T);
    for (int t = 0; t < T; ++t)
        for (int o = 0; o < out; ++o) {
            // Summed in double, to keep the reference's own rounding well below the tolerance it
            // is compared with.
            double acc = b[o];
            for (int k = 0; k < K; ++k) {
                const int s = reflect(t - pad + k * d, T);
                for (int i = 0; i < in; ++i) acc += double{w[i + in * (o + out * k)]} * x[s * in + i];
            }
            y[t * out + o] = static_cast<float>(acc);
        }
    return y;
}

// The network written out as loops over [channel, T] arrays. Weights come from the loaded model by
// name and frames from the session's features, so a difference from the run lies in the network
// and not in the front end or the file.
Vec reference_logits(const LoadedIdentifier& o, const Vec& frames, int T) {
    const ec::Hparams& h = o.m().hp;
    const int F = h.num_mels, C = h.C(), M = h.M(), A = h.attention_channels, br = C / 8;
    const auto w = [&](const std::string& n) { return o.w(n); };
    // A convolution of kernel 1 is a matrix applied to each frame, so these layers are a linear
    // map followed by ReLU, scale and shift.
    const auto unit = [&](const Vec& x, int in, int rows, const std::string& p, int out) {
        const Vec b = w(p + ".bias");
        return norm_after(ref_linear(x, in, rows, w(p + ".weight"), out, &b), w(p + ".bn.scale"), w(p + ".bn.shift"));
    };
    Vec x = norm_after(conv_time(frames, F, T, w("blk.0.conv.weight"), w("blk.0.conv.bias"), C, h.kernel_sizes[0],
                                 h.dilations[0]),
                       w("blk.0.bn.scale"), w("blk.0.bn.shift"));
    std::vector<Vec> outs;
    for (int n = 1; n <= 3; ++n) {
        const std::string p = "blk." + std::to_string(n);
        const Vec a = unit(x, C, T, p + ".tdnn1", C);
        // Starts as a copy because the first of the eight channel groups passes through unchanged;
        // the loop overwrites groups 1 to 7.
        Vec res = a;
        Vec prev;
        // Each group is convolved after the previous group's output is added to it. For group 1
        // prev is still empty, so nothing is added. With C = 16 a group is 2 wide: j = 3 reads
        // channels 6 and 7 and uses the weights named res2.2.
        for (int j = 1; j < 8; ++j) {
            Vec in(static_cast<size_t>(br) * T);
            for (int t = 0; t < T; ++t)
                for (int c = 0; c < br; ++c) in[t * br + c] = a[t * C + j * br + c] + (prev.empty() ? 0.0f : prev[t * br + c]);
            const std::string r = p + ".res2." + std::to_string(j - 1);
            const Vec y = norm_after(conv_time(in, br, T, w(r + ".conv.weight"), w(r + ".conv.bias"), br,
                                               h.kernel_sizes[n], h.dilations[n]),
                                     w(r + ".bn.scale"), w(r + ".bn.shift"));
            for (int t = 0; t < T; ++t)
                for (int c = 0; c < br; ++c) res[t * C + j * br + c] = y[t * br + c];
            prev = y;
        }
        Vec b = unit(res, C, T, p + ".tdnn2", C);
        Vec s(static_cast<size_t>(C), 0.0f);
        // The squeeze step: the mean of each channel over time, from which one gate per channel is
        // computed.
        for (int t = 0; t < T; ++t)
            for (int c = 0; c < C; ++c) s[c] += b[t * C + c] / T;
        const Vec b1 = w(p + ".se.c1.bias"), b2 = w(p + ".se.c2.bias");
        const Vec e = relu(ref_linear(s, C, 1, w(p + ".se.c1.weight"), h.se_channels, &b1));
        Vec g = ref_linear(e, h.se_channels, 1, w(p + ".se.c2.weight"), C, &b2);
        // x still holds the block's input here, so adding the sigmoid-gated output in place makes
        // the residual connection.
        for (int t = 0; t < T; ++t)
            for (int c = 0; c < C; ++c) x[t * C + c] += b[t * C + c] / (1.0f + std::exp(-g[c]));
        // A copy, since the next block goes on changing x while the aggregation needs the state
        // after each block.
        outs.push_back(x);
    }
    Vec m(static_cast<size_t>(M) * T, 0.0f);
    for (int i = 0; i < 3; ++i) {
        // One matrix over the three outputs joined by channel equals the sum of three matrices,
        // one for each output. That is why the bias is added once, after the sum.
        const Vec y = ref_linear(outs[i], C, T, w("mfa.w" + std::to_string(i + 1) + ".weight"), M, nullptr);
        for (size_t k = 0; k < m.size(); ++k) m[k] += y[k];
    }
    const Vec mb = w("mfa.bias");
    for (size_t k = 0; k < m.size(); ++k) m[k] += mb[k % M];
    m = norm_after(m, w("mfa.bn.scale"), w("mfa.bn.shift"));
    const double eps = h.asp_eps;
    Vec mu(M), sd(M);
    for (int c = 0; c < M; ++c) {
        double s = 0, v = 0;
        for (int t = 0; t < T; ++t) s += m[t * M + c];
        s /= T;
        for (int t = 0; t < T; ++t) v += (m[t * M + c] - s) * (m[t * M + c] - s);
        mu[c] = static_cast<float>(s);
        // The variance divides by T, not T - 1, and is held at eps or above before the root, so a
        // channel that is constant over time still gets a usable deviation.
        sd[c] = static_cast<float>(std::sqrt(std::max(v / T, eps)));
    }
    const Vec ab = w("asp.tdnn.bias");
    // The attention layer sees each frame together with the mean and deviation of the whole
    // recording. Those two parts are the same for every frame, so they are computed once, with the
    // bias, and added to each row of hh.
    Vec ctx = ref_linear(mu, M, 1, w("asp.tdnn.mean.weight"), A, nullptr);
    const Vec cs = ref_linear(sd, M, 1, w("asp.tdnn.std.weight"), A, nullptr);
    for (int a = 0; a < A; ++a) ctx[a] += cs[a] + ab[a];
    Vec hh = ref_linear(m, M, T, w("asp.tdnn.x.weight"), A, nullptr);
    for (int t = 0; t < T; ++t)
        for (int a = 0; a < A; ++a) hh[t * A + a] += ctx[a];
    hh = norm_after(hh, w("asp.tdnn.bn.scale"), w("asp.tdnn.bn.shift"));
    for (float& v : hh) v = std::tanh(v);
    const Vec attb = w("asp.attn.bias");
    const Vec att = ref_linear(hh, A, T, w("asp.attn.weight"), M, &attb);
    Vec pooled(static_cast<size_t>(2 * M));
    for (int c = 0; c < M; ++c) {
        // A softmax over time for each channel separately. Taking the maximum off first makes the
        // largest exponent 0, so exp cannot overflow and z is at least 1.
        double mx = -1e30, z = 0, mean = 0, sq = 0;
        for (int t = 0; t < T; ++t) mx = std::max(mx, double{att[t * M + c]});
        for (int t = 0; t < T; ++t) z += std::exp(att[t * M + c] - mx);
        for (int t = 0; t < T; ++t) {
            const double al = std::exp(att[t * M + c] - mx) / z, v = m[t * M + c];
            mean += al * v;
            sq += al * v * v;
        }
        pooled[c] = static_cast<float>(mean);
        // Means fill the first M places and deviations the next M, the order fc.weight expects.
        // Rounding can take sq - mean * mean slightly below zero, which the floor at eps catches
        // before the root.
        pooled[M + c] = static_cast<float>(std::sqrt(std::max(sq - mean * mean, eps)));
    }
    const auto leaky = [&](Vec v) {
        for (float& x2 : v) x2 = x2 > 0 ? x2 : x2 * h.classifier_leaky_slope;
        return v;
    };
    const Vec fb = w("fc.bias"), l1b = w("cls.l1.bias"), ob = w("cls.out.bias");
    const Vec emb = ref_linear(pooled, 2 * M, 1, w("fc.weight"), h.embedding_dim, &fb);
    // The slope is applied to the embedding and again after the hidden layer; the output layer is
    // left as raw logits, with no softmax.
    const Vec z = leaky(ref_linear(leaky(emb), h.embedding_dim, 1, w("cls.l1.weight"), h.classifier_hidden, &l1b));
    return ref_linear(z, h.classifier_hidden, 1, w("cls.out.weight"), h.n_labels, &ob);
}

TEST(EcapaRun, LogitsMatchThePlainLoopNetwork) {
    TempDir dir;
    LoadedIdentifier o;
    ASSERT_EQ(o.open(write(dir, EcapaDims{})), 0);
    // Two lengths through one session, so the second run has to cope with a different number of
    // frames than the first.
    for (const double seconds : {0.3, 1.2}) {
        SCOPED_TRACE(seconds);
        std::vector<float> logits, again;
        const std::vector<float> a = audio(seconds, Sound::noise, 8);
        ASSERT_EQ(o.run(a, logits), 0);
        // The features are 8 mels per frame, so their count divided by 8 is T.
        const int T = static_cast<int>(o.s().features.size()) / 8;
        const Vec want = reference_logits(o, o.s().features, T);
        ASSERT_EQ(logits.size(), 3u);
        // The tolerance grows with the size of the first logit: at want[0] = 4 it is 2e-3 * 5 =
        // 0.01.
        EXPECT_LT(max_abs_diff(logits, want), 2e-3f * (1.0f + std::fabs(want[0])));
        // The same audio again must give exactly equal logits, so nothing left in the session by
        // the first run may leak into the second.
        ASSERT_EQ(o.run(a, again), 0);
        EXPECT_EQ(again, logits);
    }
}

// The bias adds one constant per channel to all frames, and the softmax over time cancels it:
// exp(a + 3) / sum exp(a + 3) equals exp(a) / sum exp(a). The comparison is exact, so even the
// rounding of an added bias would show.
TEST(EcapaRun, TheAttentionBiasChangesNoLogit) {
    TempDir dir;
    const EcapaDims d;
    std::vector<TensorDesc> t = ecapa_tensors(d, seeded_weights(5, 0.4f));
    LoadedIdentifier a, b;
    ASSERT_EQ(a.open(ecapa_gguf(d, t).write(dir.file("a.gguf"))), 0);
    // Edits the list the first file was written from, so the two files differ in this tensor
    // alone.
    for (TensorDesc& x : t)
        if (x.name == "asp.attn.bias")
            for (float& v : x.values) v += 3.0f;
    ASSERT_EQ(b.open(ecapa_gguf(d, t).write(dir.file("b.gguf"))), 0);
    std::vector<float> la, lb;
    const std::vector<float> s = audio(0.5, Sound::noise);
    ASSERT_EQ(a.run(s, la), 0);
    ASSERT_EQ(b.run(s, lb), 0);
    EXPECT_EQ(la, lb);
}

TEST(EcapaRun, ShortRecordingsAndAborts) {
    // The frame indices after padding on both sides: 2 + 5 + 2 = 9 entries, with the edge frames 0
    // and 4 not repeated.
    EXPECT_EQ(ec::reflect_indices(5, 2), (std::vector<int32_t>{2, 1, 0, 1, 2, 3, 4, 3, 2}));
    EXPECT_EQ(ec::reflect_indices(3, 0), (std::vector<int32_t>{0, 1, 2}));
    TempDir dir;
    EcapaDims d;
    d.kernels = {3, 3, 3, 3, 1};
    // Kernel 3 at dilation 4 pads 4 * (3 - 1) / 2 = 4 frames, and reflecting 4 frames takes at
    // least 5.
    d.dilations = {1, 2, 2, 4, 1};  // block 3 pads 4
    LoadedIdentifier o;
    ASSERT_EQ(o.open(write(dir, d)), 0);
    // A marker value, to show that a refused run leaves the caller's logits alone. The short case
    // must come first, while the marker is still there.
    std::vector<float> logits = {7.0f};
    struct Case {
        int samples;
        taleverk_status want;
    };
    // 160-sample hops with the window centred: n / 160 + 1 frames.
    for (const Case c : {Case{3 * 160, TALEVERK_STATUS_AUDIO_TOO_SHORT}, Case{4 * 160, 0}}) {
        LogCapture log;
        // 480 samples make 480 / 160 + 1 = 4 frames, one too few; 640 make 5, the shortest length
        // that passes.
        const taleverk_status st = o.run(std::vector<float>(static_cast<size_t>(c.samples), 0.01f), logits);
        EXPECT_EQ(st, c.want) << c.samples;
        if (c.want != 0) {
            EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR, "ecapa_tdnn run: T=4 is too short for reflect padding 4"));
            EXPECT_EQ(logits, std::vector<float>{7.0f});
        }
    }
    // Asks for the abort at the first poll.
    o.s().abort_callback = [](void*) { return true; };
    EXPECT_EQ(o.run(audio(0.5), logits), TALEVERK_STATUS_ABORTED);
    EXPECT_EQ(o.s().aborted, 1);
    // 5 frames of 8 mels are what the 640-sample run left. The longer audio given here would have
    // changed the size had its features been computed before the abort was seen.
    EXPECT_EQ(o.s().features.size(), 5u * 8);  // the last run's: none computed
}

}  // namespace
