// The Sortformer diariser: loading and its refusals, the chunk graphs
// against a plain-loop reference, the stream configuration, the FIFO and
// speaker-cache bookkeeping on synthetic predictions, and the diarisation
// session through the model's role table.
#include <ggml-backend.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/decoder.h"
#include "arch/parakeet/run.h"
#include "arch/sortformer/sortformer.h"
#include "block_references.h"
#include "conformer_ref_weights.h"
#include "debug.h"
#include "graph_harness.h"
#include "handles.h"
#include "log_capture.h"
#include "refused_load.h"
#include "parakeet_model.h"
#include "parakeet_test_util.h"
#include "sortformer_model.h"
#include "temp_dir.h"
#include "weights.h"

using namespace tvk::fixtures;
using namespace tvk_test;
namespace sf = tvk::sortformer;

namespace {

// The tests use these seven names to steer resolve_stream_config. CleanStreamEnv walks this list
// alone, so a variable that a test sets but that is not listed here would leak into the tests that
// run after it.
constexpr const char* kStreamVars[] = {
    "TALEVERK_SORTFORMER_STREAM_PRESET",      "TALEVERK_SORTFORMER_STREAM_CHUNK_LEN",
    "TALEVERK_SORTFORMER_STREAM_FIFO_LEN",    "TALEVERK_SORTFORMER_STREAM_SPKCACHE_LEN",
    "TALEVERK_SORTFORMER_STREAM_UPDATE_PERIOD", "TALEVERK_SORTFORMER_STREAM_LC",
    "TALEVERK_SORTFORMER_STREAM_RC",
};

// Clears the stream variables for the test's life.
struct CleanStreamEnv {
    // The constructor drops values inherited from the shell that runs the tests; the destructor
    // drops whatever the test itself set, even when an ASSERT leaves the test early.
    CleanStreamEnv() { clear(); }
    ~CleanStreamEnv() { clear(); }
    // Static so that a table-driven test can wipe the variables between two cases without building
    // another object.
    static void clear() {
        for (const char* v : kStreamVars) unsetenv(v);
    }
};

// The object behind the pointer is a SortformerSession held as its base, as s() shows, so this
// delete relies on a virtual destructor in the base.
struct DiarizeSessionDeleter {
    void operator()(taleverk_diarize_session* s) const { delete s; }
};
using DiarizeSessionPtr = std::unique_ptr<taleverk_diarize_session, DiarizeSessionDeleter>;

// Member order matters: the session is declared after the model, so it is destroyed first and does
// not outlive the model it was created from.
struct LoadedDiarizer {
    tvk::ModelPtr model;
    DiarizeSessionPtr session;

    // Can be called again on the same object. The old session goes first, because the reset of the
    // model below would take its model away. On a failed load the status is returned and the
    // session stays empty, so s() and diarize() must not be used then.
    taleverk_status open(const std::string& path) {
        session.reset();
        taleverk_model* m = nullptr;
        const taleverk_status st = taleverk_model_load_file(path.c_str(), nullptr, &m);
        model.reset(m);
        if (st != 0) return st;
        session.reset(ops().new_session(m));
        // One thread keeps the arithmetic order fixed; RequestsResultsAndAborts compares two runs
        // for exact equality.
        session->n_threads = 1;
        return 0;
    }
    const tvk::DiarizeOps& ops() const { return *model->ops->diarize_ops; }
    // Unchecked downcasts here and in s(): they hold only after open() has returned 0 for a file
    // of the sortformer architecture.
    const sf::SortformerModel& m() const { return *static_cast<const sf::SortformerModel*>(model.get()); }
    sf::SortformerSession& s() const { return *static_cast<sf::SortformerSession*>(session.get()); }
    // The request carries ext as a bare pointer, so the byte record behind it has to live until
    // the call returns.
    taleverk_status diarize(const std::vector<float>& a, tvk::DiarizeResult& out, const taleverk_ext* ext = nullptr) {
        return ops().diarize(session.get(), a.data(), static_cast<int32_t>(a.size()), tvk::DiarizeRequest{ext}, out);
    }
    // Reads a weight back as f32 whatever its stored type. A name the file lacks gives an empty
    // vector and no test failure, so a misspelt name shows up later as a wrong size or value in
    // the reference network.
    Vec w(const std::string& name) const {
        Vec v;
        const ggml_tensor* t = ggml_get_tensor(m().weight_ctx.get(), name.c_str());
        if (t != nullptr) {
            EXPECT_TRUE(tvk::read_tensor_to_f32(t, v)) << name;
        }
        return v;
    }
};

// The same seed and scale give the same weights. A smaller scale keeps the network's outputs away
// from 0 and 1, which the comparisons with the reference need.
std::string write_model(const TempDir& dir, const SortformerDims& d, const std::string& name = "sf.gguf",
                        uint32_t seed = 3, float scale = 0.5f) {
    return sortformer_gguf(d, sortformer_tensors(d, parakeet_seeded(seed, scale))).write(dir.file(name));
}

// The SFDR record: size, kind, preset.
std::vector<unsigned char> sfdr(uint64_t size, uint32_t preset, uint32_t kind = tvk::kDiarizeExtKind) {
    // The buffer has at least 24 bytes even when the declared size is smaller, since the preset is
    // written to bytes 16 to 19. With size 8 the header claims 8 bytes while 24 exist, so a
    // refusal can be tested without reading past the end.
    std::vector<unsigned char> b(std::max<uint64_t>(size, 24), 0);
    std::memcpy(b.data(), &size, 8);
    std::memcpy(b.data() + 8, &kind, 4);
    std::memcpy(b.data() + 16, &preset, 4);
    return b;
}
// A view into the vector, not a copy: pass a named vector that outlives the use of the pointer.
const taleverk_ext* as_ext(const std::vector<unsigned char>& b) { return reinterpret_cast<const taleverk_ext*>(b.data()); }

// ---- loading

TEST(SortformerLoad, AFileOfItsOwnServesDiarisationOnly) {
    TempDir dir;
    LoadedDiarizer o;
    ASSERT_EQ(o.open(write_model(dir, SortformerDims{})), 0);
    const taleverk_model* m = o.model.get();
    EXPECT_STREQ(taleverk_model_arch_string(m), "sortformer");
    EXPECT_STREQ(taleverk_model_variant_string(m), "diar_streaming_sortformer_4spk-v2.1");
    EXPECT_EQ(m->roles, TALEVERK_ROLE_DIARIZE);
    EXPECT_TRUE(m->has_feature(3));
    EXPECT_EQ(o.ops().max_speakers(m), 2);
    const uint32_t other = TALEVERK_FOURCC('W', 'H', 'R', 'N');
    // Acceptance needs both the matching slot, 2, and the matching kind; the next two lines change
    // one of them at a time.
    EXPECT_TRUE(taleverk_model_accepts_ext_kind(m, 2, tvk::kDiarizeExtKind));
    EXPECT_FALSE(taleverk_model_accepts_ext_kind(m, 1, tvk::kDiarizeExtKind));
    EXPECT_FALSE(taleverk_model_accepts_ext_kind(m, 2, other));
    taleverk_session_params sp;
    taleverk_session_params_init(&sp);
    taleverk_session* s = nullptr;
    // A transcription session on a diarisation-only model has to fail with the role error and
    // leave the output pointer null.
    EXPECT_EQ(taleverk_session_init(o.model.get(), &sp, &s), TALEVERK_STATUS_WRONG_ROLE);
    EXPECT_EQ(s, nullptr);

    SortformerDims d;
    GgufBuilder named = sortformer_gguf(d, sortformer_tensors(d, parakeet_seeded(3)));
    // A stt.variant value in the file decides the reported variant string.
    named.str("stt.variant", "diar_sortformer_4spk-v1");
    ASSERT_EQ(o.open(named.write(dir.file("named.gguf"))), 0);
    EXPECT_STREQ(taleverk_model_variant_string(o.model.get()), "diar_sortformer_4spk-v1");
}

TEST(SortformerLoad, ABlocklessEncoderLoadsWithoutFolding) {
    TempDir dir;
    SortformerDims d;
    d.n_layers = 0;
    LoadedDiarizer o;
    ASSERT_EQ(o.open(write_model(dir, d)), 0);
    // Folding works per conformer block, so with zero blocks no folded tensors exist and their
    // context stays null. Code that uses fold_ctx has to allow for that.
    EXPECT_EQ(o.m().fold_ctx, nullptr);
}

TEST(SortformerLoad, BrokenFilesAreRefusedWithTheirReason) {
    // Every key here is required: the loop below removes one at a time and expects a refusal that
    // names exactly that key. A new required key belongs in this list, an optional one does not.
    const std::vector<std::string> keys = {
        "stt.sortformer.max_speakers", "stt.sortformer.frame_hop", "stt.sortformer.encoder.n_layers",
        "stt.sortformer.encoder.d_model", "stt.sortformer.encoder.n_heads", "stt.sortformer.encoder.d_ff",
        "stt.sortformer.encoder.conv_kernel", "stt.sortformer.encoder.subsampling_factor",
        "stt.sortformer.encoder.subsampling_channels", "stt.sortformer.encoder.feat_in",
        "stt.sortformer.encoder.pos_emb_max_len", "stt.sortformer.encoder.conv_norm_type",
        "stt.sortformer.transformer.n_layers", "stt.sortformer.transformer.d_model",
        "stt.sortformer.transformer.n_heads", "stt.sortformer.transformer.d_ff",
        "stt.sortformer.transformer.activation", "stt.frontend.num_mels", "stt.frontend.sample_rate",
        "stt.frontend.n_fft", "stt.frontend.win_length", "stt.frontend.hop_length", "stt.frontend.window",
        "stt.frontend.normalize", "stt.frontend.dither", "stt.frontend.pre_emphasis",
        "stt.sortformer.stream.chunk_len", "stt.sortformer.stream.spkcache_len", "stt.sortformer.stream.fifo_len",
        "stt.sortformer.stream.spkcache_update_period",
    };
    // One way to break a valid file. The edit may change keys in the builder or entries in the
    // tensor list, and the message is what the refusal must say.
    struct Case {
        std::string what;
        std::function<void(GgufBuilder&, std::vector<TensorDesc>&)> edit;
        std::string message;
    };
    std::vector<Case> cases;
    for (const std::string& k : keys)
        cases.push_back({"without " + k, [k](GgufBuilder& b, auto&) { b.remove(k); }, "sortformer: missing KV " + k});
    // Returns a reference for editing in place, so there is no null to hand back; an unknown name
    // throws and fails the test instead of leaving the file unbroken. The edits below capture this
    // lambda by reference and must run before the test body ends.
    const auto tensor = [](std::vector<TensorDesc>& t, const std::string& name) -> TensorDesc& {
        for (TensorDesc& x : t)
            if (x.name == name) return x;
        throw std::runtime_error("no tensor " + name);
    };
    // Zero heads must be caught before the remainder is taken, because 8 % 0 is undefined in C++.
    // It shares its message with the uneven case, where 8 % 3 leaves 2.
    cases.push_back({"no transformer heads", [](GgufBuilder& b, auto&) { b.u32("stt.sortformer.transformer.n_heads", 0); },
                     "sortformer: tf_d_model 8 not divisible by tf_n_heads 0"});
    cases.push_back({"uneven transformer heads",
                     [](GgufBuilder& b, auto&) { b.u32("stt.sortformer.transformer.n_heads", 3); },
                     "sortformer: tf_d_model 8 not divisible by tf_n_heads 3"});
    cases.push_back({"pre-LN layers", [](GgufBuilder& b, auto&) { b.boolean("stt.sortformer.transformer.pre_ln", true); },
                     "sortformer: pre_ln=true transformer not supported (post-LN only)"});
    cases.push_back({"no speakers", [](GgufBuilder& b, auto&) { b.u32("stt.sortformer.max_speakers", 0); },
                     "sortformer: stt.sortformer.max_speakers must be at least 1 (have 0)"});
    cases.push_back({"no frame hop", [](GgufBuilder& b, auto&) { b.u32("stt.sortformer.frame_hop", 0); },
                     "sortformer: stt.sortformer.frame_hop must be at least 1 (have 0)"});
    cases.push_back({"no sample rate", [](GgufBuilder& b, auto&) { b.u32("stt.frontend.sample_rate", 0); },
                     "sortformer: stt.frontend.sample_rate must be at least 1 (have 0)"});
    cases.push_back({"no speaker-head bias",
                     [](GgufBuilder&, std::vector<TensorDesc>& t) { std::erase_if(t, [](const TensorDesc& x) { return x.name == "diar.spk_head.bias"; }); },
                     "sortformer: missing tensor diar.spk_head.bias"});
    // ggml lists the row length first: [16,8] maps 16 encoder values to 8 transformer values, and
    // the edit cuts the output side to 4.
    cases.push_back({"a narrow projection",
                     [&](GgufBuilder&, std::vector<TensorDesc>& t) { tensor(t, "diar.encoder_proj.weight").ne = {16, 4}; },
                     "sortformer: tensor diar.encoder_proj.weight shape mismatch: have [16,4] want [16,8]"});
    // The first dimension, 8, is right here, so the refusal comes from the second one alone; a
    // one-dimensional want is printed as [8,-1].
    cases.push_back({"a matrix for a bias",
                     [&](GgufBuilder&, std::vector<TensorDesc>& t) { tensor(t, "diar.fc1.bias").ne = {8, 2}; },
                     "sortformer: tensor diar.fc1.bias shape mismatch: have [8,2] want [8,-1]"});
    // Encoder tensors are refused in another wording than the diar ones: the name stands in quotes
    // and the failing dimension is named. Expected messages for new cases must follow the form of
    // their group.
    cases.push_back({"a short running variance",
                     [&](GgufBuilder&, std::vector<TensorDesc>& t) { tensor(t, "enc.blocks.0.conv.bn.running_var").ne = {8}; },
                     "sortformer: tensor \"enc.blocks.0.conv.bn.running_var\" shape mismatch: expected ne[0]=16, got 8"});
    cases.push_back({"a half-precision batch norm",
                     [&](GgufBuilder&, std::vector<TensorDesc>& t) { tensor(t, "enc.blocks.0.conv.bn.weight").type = GGML_TYPE_F16; },
                     "sortformer: tensor \"enc.blocks.0.conv.bn.weight\" type mismatch: expected one of {f32}, got f16"});
    cases.push_back({"no pre-encode convolution",
                     [](GgufBuilder&, std::vector<TensorDesc>& t) { std::erase_if(t, [](const TensorDesc& x) { return x.name == "enc.pre_encode.conv.0.weight"; }); },
                     "sortformer: missing tensor \"enc.pre_encode.conv.0.weight\""});

    TempDir dir;
    const SortformerDims d;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Tensors and builder are made afresh for each case, so one case's damage cannot hide in
        // the next.
        std::vector<TensorDesc> tensors = sortformer_tensors(d, parakeet_seeded(3));
        GgufBuilder b;
        b.arch("sortformer");
        sortformer_keys(b, d);
        // The edit has to run after sortformer_keys, which would otherwise write a removed or
        // changed key back, and before the tensors go into the builder, since later changes to the
        // list would not reach the file.
        c.edit(b, tensors);
        for (const TensorDesc& t : tensors) b.tensor(t);
        expect_refused_with(b.write(dir.file("broken.gguf")), c.message);
    }
}

// The embedded form reads the same keys and finds its tensors by prefix in
// a context that holds every tensor of the file.
TEST(SortformerLoad, TheEmbeddedLoaderFindsItsTensorsUnderThePrefix) {
    TempDir dir;
    const SortformerDims d;
    struct Case {
        bool drop_first;
        taleverk_status want;
    };
    for (const Case c : {Case{false, 0}, Case{true, TALEVERK_STATUS_GGUF_LOAD_ERROR}}) {
        std::vector<TensorDesc> t = sortformer_tensors(d, parakeet_seeded(3), "sortformer.");
        // The first tensor in the list is the pre-encode convolution, as the expected log message
        // below shows; reordering the fixture's list would change that message.
        if (c.drop_first) t.erase(t.begin());
        GgufBuilder b;
        // The host file has another architecture. Only the tensor names take the "sortformer."
        // prefix; the stt.sortformer and stt.frontend keys are written the same way as in a file
        // of its own.
        b.arch("parakeet");
        sortformer_keys(b, d);
        for (const TensorDesc& x : t) b.tensor(x);
        const std::string path = b.write(dir.file("emb.gguf"));
        ggml_context* meta = nullptr;
        // With no_alloc set to true, gguf creates the tensor records without reading their data,
        // which is enough for finding tensors and checking them.
        gguf_init_params gp{true, &meta};
        tvk::GgufPtr g(gguf_init_from_file(path.c_str(), gp));
        // gguf_free does not release the context that gguf_init_from_file hands out through meta,
        // so it gets an owner of its own.
        tvk::ContextPtr ctx(meta);
        ASSERT_TRUE(g && ctx);
        LogCapture log;
        sf::SortformerCore core;
        EXPECT_EQ(sf::load_embedded(g.get(), ctx.get(), "sortformer.", core), c.want);
        if (c.drop_first) {
            EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR, "sortformer: missing tensor \"sortformer.enc.pre_encode.conv.0.weight\""));
        } else {
            EXPECT_EQ(core.head.layers.size(), 1u);
            EXPECT_EQ(core.weights.blocks.size(), 1u);
            // Pointer equality: the core refers to the tensors in the caller's context and holds
            // no copies, so that context must outlive the core.
            EXPECT_EQ(core.head.spk_b, ggml_get_tensor(ctx.get(), "sortformer.diar.spk_head.bias"));
        }
    }
    EXPECT_EQ(sf::load_embedded(nullptr, nullptr, "sortformer.", *std::make_unique<sf::SortformerCore>()),
              TALEVERK_STATUS_INVALID_ARGUMENT);
}

// ---- graphs against the reference

Vec relu(Vec v) {
    // Takes its argument by value, so the caller's vector stays as it was.
    for (float& x : v) x = std::max(x, 0.0f);
    return v;
}

// The network of one window that holds only the chunk: pre-encode, x-scaling,
// conformer blocks, projection, post-LN transformer, head and sigmoid.
Vec reference_probs(const LoadedDiarizer& o, const Vec& mel, int F) {
    // Sizes come from the loaded model's own parameters and weights from o.w(), so the reference
    // covers any block count or speaker count the test picks. Nothing here handles cached or FIFO
    // frames: the result is comparable only when the whole input fits one chunk.
    const sf::HParams& h = o.m().core.hp;
    const int E = h.enc_d_model, D = h.tf_d_model, S = h.max_speakers;
    const auto w = [&](const std::string& n) { return o.w(n); };
    Vec x = ref_pre_encode(pre_encode_ref(w, ""), mel, F, h.num_mels, h.subsampling_channels, E, false, true);
    // The frame count after subsampling is read off the output size, not computed, so it follows
    // whatever rounding the convolutions do.
    const int T = static_cast<int>(x.size()) / E;
    // With the encoder width of 16 this multiplies by 4. It has to come before the first block, as
    // in the network under test.
    for (float& v : x) v *= std::sqrt(static_cast<float>(E));
    const Vec pos = ref_position_table(T, E);
    const BlockRefOptions bo{.d = E, .H = h.enc_n_heads, .K = h.enc_conv_kernel, .F = h.enc_d_ff};
    // The lambda picks the row of the relative-position table for query i and key j. The table has
    // 2T - 1 rows running from distance T - 1 down to -(T - 1); for T = 5, i = 4 and j = 0 give
    // row 0, and i = 0 and j = 4 give row 8.
    for (int l = 0; l < h.enc_n_layers; ++l)
        x = ref_block(conformer_block_ref(w, "", l, true), bo, x, T, pos, 2 * T - 1,
                      [&](int i, int j) { return T - 1 - i + j; });
    // A linear layer with bias over all T frames; the weight and bias names are built from the
    // layer's name.
    const auto lin = [&](const Vec& in, int rows_in, const std::string& name, int out) {
        const Vec b = w(name + ".bias");
        return ref_linear(in, rows_in, T, w(name + ".weight"), out, &b);
    };
    x = lin(x, E, "diar.encoder_proj", D);
    for (int l = 0; l < h.tf_n_layers; ++l) {
        const std::string p = "tf.blocks." + std::to_string(l) + ".";
        const Vec q = lin(x, D, p + "attn.q", D), k = lin(x, D, p + "attn.k", D), v = lin(x, D, p + "attn.v", D);
        const Vec c = ref_attention(q, k, v, D, h.tf_n_heads, T, T);
        const Vec a = lin(c, D, p + "attn.out", D);
        // Post-LN order: the residual is added first and the sum is normalised. The normalised x1
        // then feeds the feed-forward part and also serves as its residual, so moving a norm
        // before its sub-layer would describe a different network.
        Vec r(x.size());
        for (size_t i = 0; i < r.size(); ++i) r[i] = x[i] + a[i];
        const Vec n1w = w(p + "norm_1.weight"), n1b = w(p + "norm_1.bias");
        const Vec x1 = ref_layer_norm(r, D, &n1w, &n1b, 1e-5);
        const Vec f = lin(relu(lin(x1, D, p + "ff.in", h.tf_d_ff)), h.tf_d_ff, p + "ff.out", D);
        for (size_t i = 0; i < r.size(); ++i) r[i] = x1[i] + f[i];
        const Vec n2w = w(p + "norm_2.weight"), n2b = w(p + "norm_2.bias");
        x = ref_layer_norm(r, D, &n2w, &n2b, 1e-5);
    }
    // ReLU runs ahead of both linear layers, and so also on the transformer output itself. The
    // sigmoid is applied to each speaker on its own, so the values of a frame need not add up to 1
    // and speakers can overlap.
    Vec p = lin(relu(lin(relu(x), D, "diar.fc1", D)), D, "diar.single_spk_head", S);
    for (float& v : p) v = 1.0f / (1.0f + std::exp(-v));
    return p;
}

TEST(SortformerGraph, OneWindowMatchesThePlainLoopNetwork) {
    CleanStreamEnv env;
    TempDir dir;
    for (const int blocks : {1, 2}) {
        SCOPED_TRACE(blocks);
        SortformerDims d;
        d.n_layers = blocks;
        d.tf_layers = blocks;
        d.speakers = 3;
        LoadedDiarizer o;
        ASSERT_EQ(o.open(write_model(dir, d, "g.gguf", 7, 0.3f)), 0);
        tvk::DiarizeResult r;
        ASSERT_EQ(o.diarize(audio(1.0, Sound::noise), r), 0);
        // The reference starts from the features the session kept from the run just made, so both
        // sides see the same mel values. The test therefore covers the network and not the
        // frontend, and this line has to come after diarize().
        const Vec want = reference_probs(o, o.s().features, static_cast<int>(o.s().features.size()) / d.n_mels);
        ASSERT_EQ(r.probs.size(), want.size());
        // One second gives 100 mel frames, and subsampling by 8 rounds up: 100 / 8 = 12.5 becomes
        // 13.
        ASSERT_EQ(r.n_frames, 13);
        // Outputs lie inside (0, 1), not stuck at either end.
        float lo = 1, hi = 0;
        for (float v : r.probs) lo = std::min(lo, v), hi = std::max(hi, v);
        // If all outputs sat at 0 or all at 1, the comparison below would pass whatever the
        // network computed; these two bounds rule that out.
        EXPECT_LT(lo, 0.9f);
        EXPECT_GT(hi, 0.1f);
        EXPECT_LT(max_abs_diff(r.probs, want), 2e-3f);
    }
}

// The whole-input debug network over a recording that fits one window
// writes the same probabilities as the streamed run.
TEST(SortformerGraph, TheWholeInputDumpMatchesOneWindow) {
    CleanStreamEnv env;
    TempDir dir;
    LoadedDiarizer o;
    ASSERT_EQ(o.open(write_model(dir, SortformerDims{}, "d.gguf", 7, 0.3f)), 0);
    const std::string dumps = dir.file("dumps");
    std::filesystem::create_directories(dumps);
    // Dump state is reset before the variables are set and again after they are removed, so that
    // neither an earlier test nor this one affects what another writes.
    tvk::debug::reset_for_testing();
    setenv("TALEVERK_DUMP_DIR", dumps.c_str(), 1);
    setenv("TALEVERK_SORTFORMER_OFFLINE_DUMP", "1", 1);
    tvk::DiarizeResult r;
    ::testing::internal::CaptureStderr();
    const taleverk_status st = o.diarize(audio(1.0, Sound::noise), r);
    ::testing::internal::GetCapturedStderr();
    // The variables are removed before the status is asserted; an ASSERT that fails first would
    // return with dumping still switched on for later tests.
    unsetenv("TALEVERK_SORTFORMER_OFFLINE_DUMP");
    unsetenv("TALEVERK_DUMP_DIR");
    tvk::debug::reset_for_testing();
    ASSERT_EQ(st, 0);
    for (const char* name : {"enc.mel.in", "enc.fastconformer.out", "enc.encoder_proj.out", "enc.transformer.out"})
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".f32")) << name;
    std::ifstream in(dumps + "/diar.preds_offline.f32", std::ios::binary);
    // One float more than expected, so a file that is too long is noticed as well. With 13 frames
    // of 2 speakers, 104 bytes are wanted and up to 108 are asked for. The read normally ends at
    // end of file, so the byte count is checked and not the stream state.
    std::vector<float> offline(r.probs.size() + 1);
    in.read(reinterpret_cast<char*>(offline.data()), static_cast<std::streamsize>(offline.size() * sizeof(float)));
    ASSERT_EQ(static_cast<size_t>(in.gcount()), r.probs.size() * sizeof(float));
    // Drops the spare element so that both vectors have the same length for the comparison.
    offline.pop_back();
    EXPECT_LT(max_abs_diff(offline, r.probs), 1e-4f);
}

TEST(SortformerGraph, PositionTableEdges) {
    std::vector<float> table, freq;
    // The last three arguments are width, rows and the distance of the first row. At distance 0
    // each pair is sin 0 and cos 0, hence 0, 1, 0, 1.
    tvk::fill_position_table(table, freq, 4, 1, 0);
    EXPECT_EQ(table, (std::vector<float>{0, 1, 0, 1}));
    const int T = 5, E = 6;
    // Nine rows for T = 5, with the distance falling by one per row from 4 to -4.
    tvk::fill_position_table(table, freq, E, 2 * T - 1, T - 1);
    const Vec want = ref_position_table(T, E);
    EXPECT_LT(max_abs_diff(table, want), 1e-5f);
    EXPECT_NEAR(table[1], std::cos(4.0f), 1e-6f);  // row 0: distance T - 1
    // Index (2 * 5 - 2) * 6 = 48 is the first value of the last row, the sine at distance -4.
    EXPECT_NEAR(table[static_cast<size_t>(2 * T - 2) * E], std::sin(-4.0f), 1e-6f);
}

// ---- the stream configuration

TEST(SortformerStream, ConfigurationFromDefaultsPresetsAndEnvironment) {
    CleanStreamEnv env;
    // The zeros for chunk and cache length mean "not given" and resolve to 188, while 5 and 7 are
    // taken as they stand. This separates fallback from pass-through in the first case.
    sf::HParams hp;
    hp.stream_chunk_len = 0;
    hp.stream_fifo_len = 5;
    hp.stream_spkcache_len = 0;
    hp.stream_update_period = 7;
    struct Case {
        const char* what;
        int32_t preset;
        std::vector<std::pair<const char*, const char*>> vars;
        // chunk, lc, rc, fifo, cache, period
        std::array<int32_t, 6> want;
    };
    // The order of precedence, weakest first: the model's values, the preset index, the preset
    // named in the environment, single numbers from the environment. An index outside the table or
    // an unknown name leaves the weaker source in force, and names are case-sensitive: "Small"
    // keeps preset 2. Numbers are read up to the first non-digit, so "12xy" gives 12 and "abc"
    // gives nothing. Resolving does not check ranges, so -3 comes through.
    const Case cases[] = {
        {"the model's own", 0, {}, {188, 1, 1, 5, 188, 7}},
        {"low latency", 3, {}, {6, 1, 7, 188, 188, 144}},
        {"very high latency", 1, {}, {340, 1, 40, 40, 188, 300}},
        {"an index past the table", 4, {}, {188, 1, 1, 5, 188, 7}},
        {"small by name after an index", 2, {{"TALEVERK_SORTFORMER_STREAM_PRESET", "small"}}, {20, 1, 1, 10, 24, 20}},
        {"an unknown name", 2, {{"TALEVERK_SORTFORMER_STREAM_PRESET", "Small"}}, {124, 1, 1, 124, 188, 124}},
        {"letters only", 0, {{"TALEVERK_SORTFORMER_STREAM_CHUNK_LEN", "abc"}}, {188, 1, 1, 5, 188, 7}},
        {"digits then letters", 0, {{"TALEVERK_SORTFORMER_STREAM_CHUNK_LEN", "12xy"}}, {12, 1, 1, 5, 188, 7}},
        {"blanks and a sign", 0, {{"TALEVERK_SORTFORMER_STREAM_FIFO_LEN", "  -3"}}, {188, 1, 1, -3, 188, 7}},
        {"numbers over a preset", 3,
         {{"TALEVERK_SORTFORMER_STREAM_SPKCACHE_LEN", "50"}, {"TALEVERK_SORTFORMER_STREAM_UPDATE_PERIOD", "9"},
          {"TALEVERK_SORTFORMER_STREAM_LC", "0"}, {"TALEVERK_SORTFORMER_STREAM_RC", "2"}},
         {6, 0, 2, 188, 50, 9}},
        {"an empty preset name", 0, {{"TALEVERK_SORTFORMER_STREAM_PRESET", ""}}, {188, 1, 1, 5, 188, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Variables from the previous case would otherwise still be set and override this one.
        CleanStreamEnv::clear();
        for (const auto& [k, v] : c.vars) setenv(k, v, 1);
        const sf::StreamConfig s = sf::resolve_stream_config(hp, c.preset);
        EXPECT_EQ((std::array<int32_t, 6>{s.chunk_len, s.lc, s.rc, s.fifo_len, s.spkcache_len, s.spkcache_update_period}),
                  c.want);
    }
}

TEST(SortformerStream, ConfigurationsOutsideTheLimitsAreNamed) {
    struct Case {
        std::function<void(sf::StreamConfig&)> edit;
        const char* field;
    };
    // Each edit breaks one rule of an otherwise accepted configuration. Chunk, cache and period
    // must be at least 1. The FIFO may be 0, as the last case shows by being refused for the sum
    // and not for fifo_len. The three lengths are also limited together, which 30000 frames in one
    // of them exceeds.
    const Case cases[] = {
        {[](sf::StreamConfig&) {}, nullptr},
        {[](sf::StreamConfig& c) { c.chunk_len = 0; }, "chunk_len"},
        {[](sf::StreamConfig& c) { c.spkcache_len = 0; }, "spkcache_len"},
        {[](sf::StreamConfig& c) { c.spkcache_update_period = 0; }, "spkcache_update_period"},
        {[](sf::StreamConfig& c) { c.fifo_len = -1; }, "fifo_len"},
        {[](sf::StreamConfig& c) { c.lc = -1; }, "lc"},
        {[](sf::StreamConfig& c) { c.rc = -2; }, "rc"},
        {[](sf::StreamConfig& c) { c.spkcache_len = 30000; }, "spkcache_len, fifo_len and chunk_len together"},
        {[](sf::StreamConfig& c) { c.fifo_len = 0; c.chunk_len = 30000; }, "spkcache_len, fifo_len and chunk_len together"},
    };
    for (const Case& c : cases) {
        sf::StreamConfig cfg;
        cfg.fifo_len = 188;
        c.edit(cfg);
        // Returns the name of the offending field, or null when the configuration is acceptable;
        // stream_chunk puts that name in its log message.
        const char* got = sf::check_stream_config(cfg, 4);
        if (c.field == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr) << c.field;
            EXPECT_STREQ(got, c.field);
        }
    }
}

// ---- FIFO and speaker cache on synthetic predictions

struct Synthetic {
    static constexpr int32_t S = 2, E = 2;
    sf::StreamState st;
    sf::StreamConfig cfg;
    // Runs on across chunks, so an embedding value tells which frame of the whole stream it came
    // from.
    int32_t next_frame = 0;

    Synthetic() { sf::reset_stream_state(st, E); }
    // One chunk of w frames: embedding (frame, -frame); speaker (frame / 50) % 2
    // speaks, every tenth frame is silent. The window judges the cache and
    // FIFO frames as they were.
    void chunk(int32_t w) {
        std::vector<float> emb, preds;
        // Frames 0 to 49 belong to speaker 0 and 50 to 99 to speaker 1, then it repeats. Frames 9,
        // 19, 29 and so on are low for both speakers, which is what makes them count as silence.
        const auto row = [](int32_t f) {
            if (f % 10 == 9) return std::vector<float>{0.05f, 0.05f};
            return (f / 50) % 2 == 0 ? std::vector<float>{0.9f, 0.1f} : std::vector<float>{0.1f, 0.9f};
        };
        // Predictions cover the whole window in the order cache, FIFO, new chunk, so rows for the
        // older frames must come first. With 144 cached, 48 queued and 6 new frames, the chunk's
        // own rows start at row 192.
        for (int32_t i = 0; i < st.spkcache_frames + st.fifo_frames; ++i) preds.insert(preds.end(), {0.3f, 0.3f});
        for (int32_t i = 0; i < w; ++i, ++next_frame) {
            emb.insert(emb.end(), {static_cast<float>(next_frame), static_cast<float>(-next_frame)});
            const std::vector<float> r = row(next_frame);
            preds.insert(preds.end(), r.begin(), r.end());
        }
        const int32_t T = static_cast<int32_t>(preds.size()) / S;
        sf::streaming_update(st, cfg, S, E, emb.data(), w, preds.data(), T, 0, 0);
    }
    // What must hold after every update: both stores stay within their limits, and each flat
    // vector has frames times width entries. Cache predictions exist only once a compression has
    // taken place; before that their vector is empty.
    void check_invariants() const {
        EXPECT_LE(st.fifo_frames, cfg.fifo_len);
        EXPECT_LE(st.spkcache_frames, cfg.spkcache_len);
        EXPECT_EQ(st.fifo.size(), static_cast<size_t>(st.fifo_frames) * E);
        EXPECT_EQ(st.fifo_preds.size(), static_cast<size_t>(st.fifo_frames) * S);
        EXPECT_EQ(st.spkcache.size(), static_cast<size_t>(st.spkcache_frames) * E);
        EXPECT_EQ(st.spkcache_preds_valid, st.compress_count > 0);
        EXPECT_EQ(st.spkcache_preds.size(), st.spkcache_preds_valid ? static_cast<size_t>(st.spkcache_frames) * S : 0);
        EXPECT_EQ(st.out_preds.size(), static_cast<size_t>(st.n_out_frames) * S);
    }
};

TEST(SortformerStream, LowLatencyMovesTheFifoAndCompressesOnTheSecondMove) {
    CleanStreamEnv env;
    Synthetic y;
    // Preset 3 resolves to chunks of 6, FIFO and cache of 188 and an update period of 144, the
    // numbers used below.
    y.cfg = sf::resolve_stream_config(sf::HParams{}, 3);
    int32_t chunks = 0, moves = 0, last_cache = 0;
    // The limit of 200 chunks ends the loop if compression never happens; the counts below then
    // fail instead of the test hanging.
    while (y.st.compress_count == 0 && chunks < 200) {
        const int32_t fifo_before = y.st.fifo_frames;
        y.chunk(6);
        ++chunks;
        // A move is recognised by the cache size changing. That works here because the sizes go 0,
        // 144, 188; a later move that compresses back to 188 would go unnoticed, but the loop
        // stops at the first compression.
        if (y.st.spkcache_frames != last_cache) {
            ++moves;
            EXPECT_GT(fifo_before + 6, 188);
            EXPECT_EQ(y.st.fifo_frames, fifo_before + 6 - 144);
            last_cache = y.st.spkcache_frames;
        } else {
            EXPECT_EQ(y.st.fifo_frames, fifo_before + 6);
        }
        y.check_invariants();
    }
    // The FIFO holds 186 frames after 31 chunks. The 32nd would make 192, over 188, so 144 move to
    // the cache and 48 stay. Another 24 chunks bring it to 192 again; the second move takes the
    // cache to 288, over its 188, and triggers the compression.
    EXPECT_EQ(chunks, 32 + 24);
    EXPECT_EQ(moves, 2);
    EXPECT_EQ(y.st.compress_count, 1);
    EXPECT_EQ(y.st.spkcache_frames, 188);
    EXPECT_EQ(y.st.n_out_frames, 6 * chunks);
    // 12 silence slots (S = 2, three per speaker... of 188 / 2 - 3 = 91 chosen each);
    // disabled slots hold the silence mean and zero predictions.
    int32_t silent_slots = 0;
    for (int32_t l = 0; l < 188; ++l) {
        const float* p = y.st.spkcache_preds.data() + static_cast<size_t>(l) * 2;
        // Zero in both columns identifies a disabled slot, because the synthetic predictions never
        // go below 0.05.
        if (p[0] == 0.0f && p[1] == 0.0f) {
            ++silent_slots;
            EXPECT_EQ(y.st.spkcache[static_cast<size_t>(l) * 2], y.st.mean_sil_emb[0]);
        }
    }
    EXPECT_GE(silent_slots, 2 * 3);
}

TEST(SortformerStream, TheSilenceMeanFollowsOnlySilentPoppedFrames) {
    Synthetic y;
    // With a FIFO of length 0 the whole chunk is popped at once, even though the period is 1, so
    // the silence statistics can be checked after every call. The cache of 1000 keeps compression
    // out of the way.
    y.cfg.fifo_len = 0;
    y.cfg.spkcache_update_period = 1;
    y.cfg.spkcache_len = 1000;
    y.chunk(9);  // frames 0..8: none silent
    EXPECT_EQ(y.st.n_sil_frames, 0);
    EXPECT_EQ(y.st.mean_sil_emb, (std::vector<float>{0, 0}));
    y.chunk(11);  // frames 9..19: 9 and 19 silent
    EXPECT_EQ(y.st.n_sil_frames, 2);
    // (9 + 19) / 2 = 14, and the second embedding value is its negative. Speaking frames must not
    // shift the mean.
    EXPECT_EQ(y.st.mean_sil_emb, (std::vector<float>{14, -14}));
    y.chunk(10);  // frame 29
    EXPECT_EQ(y.st.n_sil_frames, 3);
    EXPECT_FLOAT_EQ(y.st.mean_sil_emb[0], (9.0f + 19.0f + 29.0f) / 3.0f);
    y.check_invariants();
}

// Eight cached frames, speaker 0 in frames 0-3 and speaker 1 in 4-7, all
// with the same evidence: the boosts, the newest-frame bonus and the
// earlier-frame tie rule decide, and each speaker's block ends in its
// silence slot.
TEST(SortformerStream, CompressionKeepsTheStrongestFramesPerSpeaker) {
    sf::StreamState st;
    sf::reset_stream_state(st, 2);
    sf::StreamConfig cfg;
    cfg.spkcache_len = 6;
    cfg.spkcache_sil_frames_per_spk = 1;
    // A value that no cached frame has, so silence slots can be told apart in the result.
    st.mean_sil_emb = {-1, -1};
    for (int t = 0; t < 8; ++t) {
        st.spkcache.insert(st.spkcache.end(), {static_cast<float>(t), static_cast<float>(10 * t)});
        st.spkcache_preds.insert(st.spkcache_preds.end(), t < 4 ? std::initializer_list<float>{0.9f, 0.1f}
                                                                : std::initializer_list<float>{0.1f, 0.9f});
    }
    // The state is filled by hand, so the frame count and the valid flag have to be set to match
    // the vectors before compressing.
    st.spkcache_frames = 8;
    st.spkcache_preds_valid = true;
    sf::compress_spkcache(st, cfg, 2, 2);
    EXPECT_EQ(st.spkcache_frames, 6);
    EXPECT_EQ(st.compress_count, 1);
    // Six slots for two speakers make three each: two frames and one silence slot. Speaker 0's
    // frames tie and the earlier ones, 0 and 1, win; for speaker 1 the newest-frame bonus lifts 6
    // and 7 over 4 and 5. Within a block the frames stay in time order.
    EXPECT_EQ(st.spkcache, (std::vector<float>{0, 0, 1, 10, -1, -1, 6, 60, 7, 70, -1, -1}));
    EXPECT_EQ(st.spkcache_preds, (std::vector<float>{0.9f, 0.1f, 0.9f, 0.1f, 0, 0, 0.1f, 0.9f, 0.1f, 0.9f, 0, 0}));
}

TEST(SortformerStream, CompressionSurvivesBrokenPredictions) {
    sf::StreamState st;
    sf::reset_stream_state(st, 1);
    sf::StreamConfig cfg;
    cfg.spkcache_len = 4;
    cfg.spkcache_sil_frames_per_spk = 0;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Six frames of two speakers: frames 0, 1 and 4 contain a NaN, frames 2, 3 and 5 do not. NaN
    // has no place in an ordering, so it must be kept out of the ranking. The test fixes the cache
    // size and the absence of NaN, not which frames win.
    const std::vector<float> preds = {0.9f, nan, nan, 0.8f, 0.7f, 0.6f, 0.95f, 0.2f, nan, nan, 0.6f, 0.9f};
    for (int t = 0; t < 6; ++t) st.spkcache.push_back(static_cast<float>(t));
    st.spkcache_preds = preds;
    st.spkcache_frames = 6;
    st.spkcache_preds_valid = true;
    sf::compress_spkcache(st, cfg, 2, 1);
    ASSERT_EQ(st.spkcache_frames, 4);
    for (int l = 0; l < 4; ++l)
        EXPECT_FALSE(std::isnan(st.spkcache_preds[2 * l]) || std::isnan(st.spkcache_preds[2 * l + 1])) << l;
}

TEST(SortformerStream, BoostPicksTheBestFramesOfEachSpeaker) {
    const float inf = std::numeric_limits<float>::infinity();
    // Three frames of two speakers; equal scores favour the earlier frame.
    std::vector<float> s = {1, -inf, 2, 5, 1, 5};
    // The top 2 of each speaker's column are raised by ln 2. Speaker 0 has 1, 2, 1: frame 1 wins
    // and frame 0 beats frame 2 by coming earlier. Speaker 1 has -inf, 5, 5: frames 1 and 2 win,
    // and the excluded entry stays -inf.
    sf::boost_topk_scores(s, 3, 2, 2, 1.0f);
    const float b = 0.6931472f;
    EXPECT_EQ(s, (std::vector<float>{1 + b, -inf, 2 + b, 5 + b, 1, 5 + b}));
    std::vector<float> same = s;
    // A count of 0 must leave the scores untouched.
    sf::boost_topk_scores(same, 3, 2, 0, 1.0f);
    EXPECT_EQ(same, s);
}

// ---- the chunk loop on a real model

class SortformerChunks : public ::testing::Test {
protected:
    // One complete diarisation prepares the session; its features are then copied, so the tests
    // can drive stream_chunk directly on them with configurations of their own.
    void SetUp() override {
        ASSERT_EQ(o_.open(write_model(dir_, SortformerDims{})), 0);
        tvk::DiarizeResult r;
        ASSERT_EQ(o_.diarize(audio(1.0, Sound::noise), r), 0);  // features and scheduler
        mel_ = o_.s().features;
        // The features are one flat vector with 16 mel bins per frame.
        W_ = static_cast<int32_t>(mel_.size()) / 16;
    }
    // Every run gets a new scheduler. The state may be reused: stream_chunk starts its output
    // afresh, as the falling frame counts in RefusalsAndTheFirstChunkMode show.
    taleverk_status run(const sf::StreamConfig& c, sf::StreamState& st) {
        tvk::GraphScheduler sched(o_.s(), o_.m().selection.backends);
        return sf::stream_chunk(st, o_.m().core, o_.m().backend_name.c_str(), sched, 1, c, mel_.data(), 16, W_,
                                nullptr);
    }
    // Declared first, so the stream variables are cleared before SetUp runs the model; the
    // directory comes before the diariser, so the model is released before its directory.
    CleanStreamEnv env_;
    TempDir dir_;
    LoadedDiarizer o_;
    std::vector<float> mel_;
    int32_t W_ = 0;
};

TEST_F(SortformerChunks, EveryOutputFrameComesFromOneChunk) {
    ASSERT_EQ(W_, 100);
    struct Case {
        int32_t chunk, lc, rc;
    };
    // Context frames overlap between neighbouring chunks but must not be output twice, so the
    // total is the same for every split: 13. Chunks of 2 encoder frames take 16 mel frames, giving
    // 6 * 2 plus 1 from the last 4. The small FIFO, cache and period make moves happen even in so
    // short an input.
    for (const Case c : {Case{2, 1, 1}, Case{3, 0, 0}, Case{1, 2, 3}, Case{188, 1, 1}}) {
        SCOPED_TRACE(c.chunk);
        sf::StreamConfig cfg;
        cfg.chunk_len = c.chunk;
        cfg.lc = c.lc;
        cfg.rc = c.rc;
        cfg.fifo_len = 4;
        cfg.spkcache_len = 8;
        cfg.spkcache_update_period = 3;
        sf::StreamState st;
        ASSERT_EQ(run(cfg, st), 0);
        EXPECT_EQ(st.n_out_frames, (W_ + 7) / 8);
        EXPECT_LE(st.spkcache_frames, 8);
    }
}

TEST_F(SortformerChunks, RefusalsAndTheFirstChunkMode) {
    sf::StreamState st;
    sf::StreamConfig cfg;
    cfg.chunk_len = 0;
    EXPECT_EQ(run(cfg, st), TALEVERK_STATUS_INVALID_ARGUMENT);
    // A 0 from the environment is taken literally and refused, unlike a 0 in the model's
    // parameters, which falls back to 188.
    setenv("TALEVERK_SORTFORMER_STREAM_CHUNK_LEN", "0", 1);
    EXPECT_EQ(run(sf::resolve_stream_config(o_.m().core.hp, 0), st), TALEVERK_STATUS_INVALID_ARGUMENT);
    unsetenv("TALEVERK_SORTFORMER_STREAM_CHUNK_LEN");
    {
        LogCapture log;
        cfg = sf::StreamConfig{};
        cfg.spkcache_update_period = 0;
        EXPECT_EQ(run(cfg, st), TALEVERK_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR,
                            "sortformer streaming: stream configuration out of range: spkcache_update_period"));
    }
    cfg = sf::StreamConfig{};
    // Counted in mel frames, not encoder frames: 16 of them make 2 outputs. This mode requires
    // both contexts to be 0, hence the refusal below.
    cfg.first_chunk_frames = 16;
    EXPECT_EQ(run(cfg, st), TALEVERK_STATUS_INVALID_ARGUMENT);  // contexts left at 1
    cfg.lc = cfg.rc = 0;
    cfg.chunk_len = 2;
    ASSERT_EQ(run(cfg, st), 0);
    // The remaining 84 mel frames split into five chunks of 16 and one of 4, so 2 + 10 + 1 = 13.
    EXPECT_EQ(st.n_out_frames, 2 + 5 * 2 + 1);  // 16, then 16 each, the last 4 frames
    // Dropping applies from the second chunk on, so the first chunk's 2 frames are all that is
    // left.
    cfg.drop_frames = 2;  // every later chunk has 2 encoder frames: all dropped
    ASSERT_EQ(run(cfg, st), 0);
    EXPECT_EQ(st.n_out_frames, 2);
    cfg.drop_frames = 1;  // the last chunk's single frame is dropped too
    ASSERT_EQ(run(cfg, st), 0);
    // Five later chunks keep one of their two frames, and the final one has 1 - 1 = 0 left.
    EXPECT_EQ(st.n_out_frames, 2 + 5);
    tvk::GraphScheduler sched(o_.s(), o_.m().selection.backends);
    // Zero mel frames is a success with no output, and it still clears the 7 frames left in the
    // state by the run before.
    EXPECT_EQ(sf::stream_chunk(st, o_.m().core, "CPU", sched, 1, cfg, mel_.data(), 16, 0, nullptr), 0);
    EXPECT_EQ(st.n_out_frames, 0);
}

// ---- the diarisation session

TEST(SortformerSession, RequestsResultsAndAborts) {
    CleanStreamEnv env;
    TempDir dir;
    SortformerDims d;
    d.speakers = 3;
    // Biases this large outweigh the rest of the head: sigmoid(8) is about 0.9997 and sigmoid(-8)
    // about 0.0003, so the expected speakers are known without computing the network.
    d.head_bias = {8.0f, -8.0f, 8.0f};
    LoadedDiarizer o;
    ASSERT_EQ(o.open(write_model(dir, d)), 0);
    const tvk::DiarizeOps& ops = o.ops();
    EXPECT_EQ(ops.check_ext(tvk::DiarizeRequest{}), 0);
    struct Ext {
        uint64_t size;
        uint32_t preset, kind;
        taleverk_status want;
    };
    // A size of 16 ends just before the preset field, so it is too short. Preset 4 is an error in
    // a request, although resolve_stream_config given the same index falls back to the model's
    // values.
    for (const Ext e : {Ext{24, 0, tvk::kDiarizeExtKind, 0}, Ext{24, 3, tvk::kDiarizeExtKind, 0},
                        Ext{16, 0, tvk::kDiarizeExtKind, TALEVERK_STATUS_BAD_STRUCT_SIZE},
                        Ext{8, 0, tvk::kDiarizeExtKind, TALEVERK_STATUS_BAD_STRUCT_SIZE},
                        Ext{24, 4, tvk::kDiarizeExtKind, TALEVERK_STATUS_INVALID_ARGUMENT},
                        Ext{24, 0, TALEVERK_FOURCC('X', 'X', 'X', 'X'), TALEVERK_STATUS_INVALID_ARGUMENT}}) {
        const auto rec = sfdr(e.size, e.preset, e.kind);
        EXPECT_EQ(ops.check_ext(tvk::DiarizeRequest{as_ext(rec)}), e.want) << e.size << " " << e.preset;
    }

    const std::vector<float> a = audio(2.0, Sound::noise);
    tvk::DiarizeResult first, second;
    ASSERT_EQ(o.diarize(a, first), 0);
    EXPECT_EQ(first.n_speakers, 3);
    EXPECT_DOUBLE_EQ(first.frame_ms, 80.0);
    EXPECT_EQ(first.n_frames, 25);
    // The stream may produce more frames than the result reports, never fewer; 2 seconds at 80 ms
    // per frame make 25.
    EXPECT_LE(first.n_frames, o.s().stream.n_out_frames);
    ASSERT_EQ(first.probs.size(), 25u * 3);
    for (int f = 0; f < first.n_frames; ++f) {
        // Probabilities are stored frame by frame, with one column per speaker.
        EXPECT_GT(first.probs[f * 3 + 0], 0.99f);
        EXPECT_LT(first.probs[f * 3 + 1], 0.01f);
    }
    ASSERT_EQ(o.diarize(a, second), 0);
    // Exact equality: FIFO, cache or silence mean carried over from the first run would change the
    // second.
    EXPECT_EQ(first.probs, second.probs);
    const auto low = sfdr(24, 3);
    ASSERT_EQ(o.diarize(a, second, as_ext(low)), 0);
    EXPECT_EQ(second.n_frames, 25);

    const auto bad = sfdr(16, 0);
    // diarize() refuses a bad record itself, so a caller that skips check_ext gets the same
    // status.
    EXPECT_EQ(o.diarize(a, second, as_ext(bad)), TALEVERK_STATUS_BAD_STRUCT_SIZE);

    int calls = 0;
    // Answers true from the third call on, so the run is under way when it is stopped. Preset 3
    // splits the 4 seconds into many short chunks, which gives the session enough occasions to
    // ask.
    o.s().abort_callback = [](void* u) { return ++*static_cast<int*>(u) > 2; };
    o.s().abort_user_data = &calls;
    tvk::DiarizeResult aborted;
    // A value no run would produce, which shows below that an aborted run leaves the caller's
    // result alone.
    aborted.n_frames = -5;
    EXPECT_EQ(o.diarize(audio(4.0, Sound::noise), aborted, as_ext(low)), TALEVERK_STATUS_ABORTED);
    EXPECT_EQ(o.s().aborted, 1);
    EXPECT_EQ(aborted.n_frames, -5);  // not written on failure
}

}  // namespace
