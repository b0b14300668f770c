// Granite Speech 5 CTC: loading and its refusals, stacked features with
// deltas, the attention-block inputs, the encoder against a plain-loop
// reference (time halving and self-conditioning included), greedy CTC with
// token probabilities, the result text and segment, and batches.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "batch_items.h"
#include "family_files.h"
#include "granite5_model.h"
#include "graph_harness.h"
#include "loaded_model.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "test_signals.h"

using namespace tvk::fixtures;
using tvk::granite5_ctc::Granite5CtcModel;
using tvk::granite5_ctc::Granite5CtcSession;
using tvk_test::of_item;
using tvk_test::of_session;
using tvk_test::Vec;
using Loaded = tvk_test::Loaded<Granite5CtcModel, Granite5CtcSession>;
namespace gc = granite_conformer;

namespace {

using tvk_test::Keys;
using tvk_test::Tensors;
using tvk_test::tensor_values;

// Builds the weights from the fixed seed 109, lets `tensors` and `keys` edit the file's content,
// and gives back the path of the written file. With both editors empty the file is valid for
// `dims`. Tests that need the expected weights call granite5_tensors again with the same dims and
// seed, so changing the seed here means changing it there too.
std::string write_model(const TempDir& dir, const Granite5Dims& dims = {}, const Tensors& tensors = {},
                        const Keys& keys = {}) {
    return tvk_test::write_edited(dir.file("granite5.gguf"), granite5_tensors(dims, seeded_weights(109)),
                                  [&](const auto& ts) { return granite5_gguf(dims, ts); }, tensors, keys);
}

Loaded open_model(const std::string& path) { return tvk_test::open_loaded<Granite5CtcModel, Granite5CtcSession>(path); }

// ------------------------------------------------------------- loading

TEST(Granite5CtcLoad, ReportsTheFamilysCapabilities) {
    TempDir dir;
    Granite5Dims d;
    // Listed out of order on purpose: the hparams check below expects {0, 1}, so the loader has to
    // sort the list and not keep the file's order.
    d.subsample_layers = {1, 0};
    Loaded l = open_model(write_model(dir, d));
    ASSERT_TRUE(l.model);
    EXPECT_STREQ(taleverk_model_arch_string(l.model.get()), "granite_speech5_ctc");
    EXPECT_STREQ(taleverk_model_variant_string(l.model.get()), "granite-speech-5.0-470m-turboctc");
    taleverk_capabilities caps;
    taleverk_capabilities_init(&caps);
    ASSERT_EQ(taleverk_model_get_capabilities(l.model.get(), &caps), 0);
    EXPECT_EQ(caps.max_timestamp_kind, TALEVERK_TIMESTAMPS_NONE);
    EXPECT_EQ(caps.max_audio_ms, 0);
    EXPECT_EQ(caps.native_sample_rate, 16000);
    EXPECT_EQ(l.model->features, 0x8u);
    const auto& hp = l.m().hparams;
    EXPECT_EQ(hp.subsample_layers, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(hp.pad_mode, "reflect");
    EXPECT_TRUE(hp.deltas);
    const auto& cfg = l.m().frontend->config();
    EXPECT_EQ(cfg.mel_filterbank, triangular_filterbank(4, 257));
    EXPECT_FLOAT_EQ(cfg.f_max, 8000.0f);
    EXPECT_EQ(cfg.pre_emphasis, 0.0f);
    // The folded batch norm of block 1.
    const auto ts = granite5_tensors(d, seeded_weights(109));
    const Vec &w = tensor_values(ts, "enc.blocks.1.conv.bn.weight"), &b = tensor_values(ts, "enc.blocks.1.conv.bn.bias"),
              &mu = tensor_values(ts, "enc.blocks.1.conv.bn.running_mean"),
              &var = tensor_values(ts, "enc.blocks.1.conv.bn.running_var");
    // Block 1's convolution works on 16 channels, so each folded vector holds 16 floats and the
    // reads below take 64 bytes.
    Vec scale(16), shift(16);
    ggml_backend_tensor_get(l.m().weights.blocks[1].bn_scale, scale.data(), 0, 64);
    ggml_backend_tensor_get(l.m().weights.blocks[1].bn_shift, shift.data(), 0, 64);
    for (size_t j = 0; j < 16; ++j) {
        // Folding turns w * (x - mu) / sqrt(var + eps) + b into x * scale + shift, with eps inside
        // the root. With w = 2, b = 1, mu = 3, var = 4 and eps ignored, scale is 1 and shift is 1
        // - 3 = -2; an input of 5 gives 3 both ways.
        const double s = w[j] / std::sqrt(double(var[j]) + 1e-5);
        EXPECT_NEAR(scale[j], s, 1e-5);
        EXPECT_NEAR(shift[j], b[j] - mu[j] * s, 1e-5);
    }
}

// Each case sits on the edge of what the loader takes, next to a refusal in the following test:
// feedback at layer 2 passes and 3 fails, a context of 5 passes and 6 fails. The last two cases
// remove optional keys, which must fall back to defaults instead of failing as required ones do.
TEST(Granite5CtcLoad, AcceptsTheLimitsOfEachSetting) {
    struct Case {
        const char* what;
        Granite5Dims dims;
        Keys keys;
    };
    Granite5Dims no_deltas, last_feedback, no_list, wide;
    no_deltas.deltas = false;
    // self_cond_layer counts finished blocks, so in this two-block model 2 means after the final
    // block. That is the highest value in the accepted range [0, 2].
    last_feedback.self_cond_layer = 2;
    no_list.subsample_layers.clear();
    // A context of C frames needs offsets from -(C - 1) to C - 1. With max_pos_emb 4 the table has
    // 9 rows, and C = 5 uses rows 0 to 8, which is all of them.
    wide.context_size = 5;  // rows max_pos_emb +- 4 stay inside the table
    const Case cases[] = {
        {"no deltas, half the input width", no_deltas, {}},
        {"feedback after the last block", last_feedback, {}},
        {"no time reduction", no_list, {}},
        {"the widest context", wide, {}},
        {"no padding mode", {}, [](GgufBuilder& b) { b.remove("stt.frontend.pad_mode"); }},
        {"no deltas key", {}, [](GgufBuilder& b) { b.remove("stt.frontend.deltas"); }},
    };
    for (const Case& c : cases) {
        // A new directory for each case keeps one case's file from being read by the next, since
        // write_model uses one fixed file name.
        TempDir dir;
        Loaded l = open_model(write_model(dir, c.dims, {}, c.keys));
        EXPECT_TRUE(l.model) << c.what;
    }
}

// Every case makes one change to a file that otherwise loads, either to the keys or to the
// tensors, so the expected message can only come from that change. The messages are part of what
// is tested: rewording one in the loader means updating it here.
TEST(Granite5CtcLoad, RefusesEachBrokenFileWithItsMessage) {
    struct Case {
        const char* what;
        Keys keys;
        Tensors tensors;
        std::string message;
    };
    // The lambdas in the table capture this prefix by reference and run inside the loop below, so
    // it has to stay alive until the loop is done.
    const std::string e = "stt.granite5_ctc.encoder.";
    const auto u32 = tvk_test::set_u32;
    const auto str = tvk_test::set_str;
    const auto edit = tvk_test::edit_tensor;
    // Two cases need more than one edit to stay well formed. Q8_0 stores values in groups of 32,
    // so the depthwise tensor also gets a first dimension of 32 and 32 * 16 values; the type must
    // still be reported before the changed shape. The resized position table likewise shrinks its
    // values to 4 * 7 = 28 to match its new dimensions.
    const Case cases[] = {
        {"missing key", [&](GgufBuilder& b) { b.remove(e + "context_size"); }, {},
         "granite5_ctc: required KV \"stt.granite5_ctc.encoder.context_size\" missing or wrong type"},
        {"no dither", [](GgufBuilder& b) { b.remove("stt.frontend.dither"); }, {},
         "granite5_ctc: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"mistyped blank", str("stt.granite5_ctc.blank_id", "0"), {},
         "granite5_ctc: required KV \"stt.granite5_ctc.blank_id\" missing or wrong type"},
        {"subsample list as a number", u32(e + "subsample_layers", 1), {},
         "granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type"},
        {"subsample entry at n_layers", [&](GgufBuilder& b) { b.i32s(e + "subsample_layers", {2, 0}); }, {},
         "granite5_ctc: subsample_layers entry 2 out of range [0, 2)"},
        {"normalisation", str("stt.frontend.normalize", "per_feature"), {},
         "granite5_ctc: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        {"window", str("stt.frontend.window", "hann"), {},
         "granite5_ctc: unsupported frontend window \"hann\" (only \"hann_periodic\")"},
        {"mel norm", str("stt.frontend.mel_norm", "slaney"), {},
         "granite5_ctc: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        {"stack of three", u32("stt.frontend.stack_factor", 3), {},
         "granite5_ctc: unsupported frontend stack_factor 3 (only 2)"},
        {"delta window", u32("stt.frontend.delta_win_length", 5), {},
         "granite5_ctc: unsupported frontend delta_win_length 5 (only 3; the host delta kernel is the win_length=3 "
         "special case)"},
        {"input width without deltas", [](GgufBuilder& b) { b.boolean("stt.frontend.deltas", false); }, {},
         "granite5_ctc: frontend produces 8 features (4 mel x 1 delta x 2 stack) but encoder.input_dim is 16"},
        {"even kernel", u32(e + "conv_kernel_size", 4), {},
         "granite5_ctc: conv_kernel_size 4 is even; SAME padding requires an odd kernel"},
        {"no context", u32(e + "context_size", 0), {}, "granite5_ctc: context_size must be positive, got 0"},
        {"feedback beyond the blocks", u32(e + "self_cond_layer", 3), {},
         "granite5_ctc: self_cond_layer 3 out of range [0, 2]"},
        {"blank outside the classes", u32("stt.granite5_ctc.blank_id", 12), {},
         "granite5_ctc: blank_id 12 is outside the 12 CTC classes"},
        {"context beyond the position table", u32(e + "context_size", 6), {},
         "granite5_ctc: context_size 6 needs relative positions up to 5, beyond max_pos_emb 4"},
        {"missing filterbank", {},
         [](std::vector<TensorDesc>& ts) { std::erase_if(ts, [](auto& d) { return d.name == "frontend.mel_filterbank"; }); },
         "granite5_ctc: missing tensor \"frontend.mel_filterbank\""},
        {"missing block tensor", {},
         [](std::vector<TensorDesc>& ts) {
             std::erase_if(ts, [](auto& d) { return d.name == "enc.blocks.1.conv.bn.running_var"; });
         },
         "granite5_ctc: missing tensor \"enc.blocks.1.conv.bn.running_var\""},
        {"quantised depthwise", {},
         edit("enc.blocks.0.conv.depthwise.weight",
              [](TensorDesc& d) { d.type = GGML_TYPE_Q8_0, d.ne = {32, 1, 16}, d.values.resize(32 * 16); }),
         "granite5_ctc: tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch: expected one of {f32,f16}, got "
         "q8_0"},
        {"position table of another size", {},
         edit("enc.blocks.0.attn.rel_pos_emb.weight", [](TensorDesc& d) { d.ne = {4, 7}, d.values.resize(28); }),
         "granite5_ctc: tensor \"enc.blocks.0.attn.rel_pos_emb.weight\" shape mismatch: expected ne[1]=9, got 7"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        tvk_test::expect_refused(write_model(dir, {}, c.tensors, c.keys), c.message, c.what);
    }
}

// ------------------------------------------------- features and inputs

TEST(Granite5CtcFeatures, DeltasAndStackedPairs) {
    // Two mel rows of four frames.
    const Vec mel = {1, 2, 4, 8, 0, -1, 1, 3};
    // The input is stored one mel row after another, the output one stacked frame after another:
    // two mels, their two deltas, then the same for the next frame. A delta is half the difference
    // between the next and the previous frame, with the edge frame repeated. Row 0 is 1, 2, 4, 8,
    // so its deltas are (2 - 1) / 2 = 0.5, (4 - 1) / 2 = 1.5, (8 - 2) / 2 = 3 and (8 - 4) / 2 = 2.
    const Vec with = gc::stack_frames(mel, 2, 4, true);
    const Vec want = {1, 0, 0.5f, -0.5f, 2, -1, 1.5f, 0.5f,  // frames 0 and 1
                      4, 1, 3, 2,      8, 3, 2, 1};         // frames 2 and 3
    EXPECT_EQ(with, want);
    // Without deltas a stacked frame is half as wide: two mels of one frame followed by two of the
    // next.
    EXPECT_EQ(gc::stack_frames(mel, 2, 4, false), (Vec{1, 0, 2, -1, 4, 1, 8, 3}));
}

TEST(Granite5CtcFeatures, FrameCountsFromTheSamples) {
    TempDir dir;
    Loaded l = open_model(write_model(dir));
    ASSERT_TRUE(l.model);
    const auto& m = l.m();
    std::vector<float> out;
    int32_t T = 0;
    // 1120 samples are seven hops of 160, an odd count that cannot be stacked in pairs as it
    // stands. This is the case that forces the rounding.
    const auto x = tvk_test::noise(1120, 3);
    ASSERT_EQ(tvk::granite5_ctc::compute_granite5_features(*m.frontend, m.hparams, x.data(), 1120, 1, out, T), 0);
    EXPECT_EQ(T, 4);  // 7 frames rounded to 8, the samples extended by one
    EXPECT_EQ(out.size(), 4u * 16);
    // 159 samples fall one short of a single hop, so there is no frame to return and the call
    // reports failure with a nonzero value. A null sample pointer fails in the same way.
    EXPECT_EQ(tvk::granite5_ctc::compute_granite5_features(*m.frontend, m.hparams, x.data(), 159, 1, out, T), 1);
    EXPECT_EQ(tvk::granite5_ctc::compute_granite5_features(*m.frontend, m.hparams, nullptr, 1120, 1, out, T), 1);
}

TEST(Granite5CtcFeatures, AttentionBlockInputs) {
    // The rows run from offset C - 1 down to -(C - 1), each shifted by max_pos_emb to index the
    // table. For C = 4 and a shift of 4 that is 3 + 4 = 7 down to -3 + 4 = 1, seven rows in all.
    EXPECT_EQ(gc::position_rows(4, 4), (std::vector<int32_t>{7, 6, 5, 4, 3, 2, 1}));
    // 45 frames in blocks of 20: the third block hides its last 15 keys.
    const Vec one = gc::block_pad_mask(20, 45, {});
    ASSERT_EQ(one.size(), 3u * 400);
    for (int q = 0; q < 20; ++q)
        for (int k = 0; k < 20; ++k) {
            // Block 0 is full, so nothing is hidden. The index 800 in the next check skips two
            // blocks of 20 * 20 entries to reach the third one.
            EXPECT_EQ(one[size_t(q * 20 + k)], 0.0f);
            EXPECT_EQ(one[size_t(800 + q * 20 + k)], k < 5 ? 0.0f : -1e30f);
        }
    // Two items of 6 and 3 frames in blocks of 4.
    const Vec two = gc::block_pad_mask(4, 6, {6, 3});
    ASSERT_EQ(two.size(), 2u * 2 * 16);
    // Counts the hidden keys in the first query row of one block. The mask is laid out as item,
    // block, query, key, from the slowest index to the fastest, and both items get the two blocks
    // that the longest one needs.
    auto hidden = [&](int item, int block) {
        int n = 0;
        for (int k = 0; k < 4; ++k) n += two[size_t(((item * 2 + block) * 4 + 0) * 4 + k)] < 0;
        return n;
    };
    EXPECT_EQ(hidden(0, 0), 0);
    EXPECT_EQ(hidden(0, 1), 2);
    EXPECT_EQ(hidden(1, 0), 1);
    // Item 1 has no frames in its second block, so all four keys are hidden. A softmax over four
    // equal finite values is still defined, whereas four infinities would give NaN; the mask value
    // of -1e30 keeps such a block finite.
    EXPECT_EQ(hidden(1, 1), 4);
    // Lengths 3 and 1 padded to three frames give one row per item, 1 1 1 and 1 0 0. An empty list
    // of lengths stands for a single item whose frames all count.
    EXPECT_EQ(gc::frame_mask(3, {3, 1}), (Vec{1, 1, 1, 1, 0, 0}));
    EXPECT_EQ(gc::frame_mask(2, {}), (Vec{1, 1}));
}

// ------------------------------------------------------------- decoding

std::vector<float> planted(const std::vector<int>& argmax, int C = 12) {
    std::vector<float> lg(argmax.size() * size_t(C), 0.0f);
    // The winning logit grows with the frame number, so each frame has its own probability and a
    // test can tell which frame a token's p was taken from.
    for (size_t t = 0; t < argmax.size(); ++t) lg[t * C + size_t(argmax[t])] = 2.0f + float(t);
    return lg;
}

TEST(Granite5CtcDecode, GreedyCollapseWithTheFilesBlankAndProbabilities) {
    std::vector<tvk::granite5_ctc::CtcToken> out;
    const auto lg = planted({5, 5, 3, 5});
    // The blank is class 3 here, not 0, which fails if the collapse assumes a fixed blank. Frames
    // 0 and 1 merge into one token, and the blank at frame 2 lets the 5 at frame 3 count as a new
    // one.
    tvk::granite5_ctc::ctc_greedy_collapse(lg.data(), 4, 12, 3, out);
    ASSERT_EQ(out.size(), 2u);
    // A merged run keeps the frame and probability of its first frame. The first token must have
    // e^2 / (e^2 + 11), about 0.40; taking the run's best frame would give e^3 / (e^3 + 11), about
    // 0.65.
    EXPECT_EQ(out[0].id, 5);
    EXPECT_EQ(out[0].frame, 0);
    EXPECT_EQ(out[1].frame, 3);
    // Frame t: one logit of 2 + t over eleven zeros.
    for (auto [tok, t] : {std::pair{out[0], 0}, std::pair{out[1], 3}})
        EXPECT_NEAR(tok.p, std::exp(2.0 + t) / (std::exp(2.0 + t) + 11), 1e-6);
    const auto blanks = planted({3, 3, 3});
    // `out` still holds the two tokens of the previous call, so the empty result also proves that
    // the collapse clears its output first.
    tvk::granite5_ctc::ctc_greedy_collapse(blanks.data(), 3, 12, 3, out);
    EXPECT_TRUE(out.empty());
    // Classes 2 and 7 tie for the best logit, and the lower index has to win.
    std::vector<float> tie(12, 0.0f);
    tie[2] = tie[7] = 1.0f;
    tvk::granite5_ctc::ctc_greedy_collapse(tie.data(), 1, 12, 0, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 2);
}

TEST(Granite5CtcDecode, ResultTextAndSegment) {
    TempDir dir;
    Loaded l = open_model(write_model(dir));
    ASSERT_TRUE(l.model);
    auto& s = l.s();
    // "▁hei" "a" "▁og": " heia og", then the text loses the leading space.
    tvk::granite5_ctc::assemble_granite5_result(s, l.m().vocab, {{1, 0.5f, 0}, {4, 0.25f, 2}, {10, 1.0f, 5}}, 1000);
    EXPECT_EQ(s.raw_text, " heia og");
    EXPECT_EQ(s.full_text, "heia og");
    ASSERT_EQ(s.tokens.size(), 3u);
    EXPECT_EQ(s.tokens[0].text, " hei");
    EXPECT_EQ(s.tokens[1].p, 0.25f);
    // The last token was emitted at frame 5, yet its start stays 0: this family returns no
    // timestamps, so frame numbers must not leak out as times. For the same reason no word index
    // is set.
    EXPECT_EQ(s.tokens[2].t0_ms, 0);
    EXPECT_EQ(s.tokens[2].word_index, -1);
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].t1_ms, 1000);
    EXPECT_EQ(s.segments[0].n_tokens, 3);
    EXPECT_EQ(s.segments[0].text, "heia og");
    EXPECT_EQ(s.returned_timestamp_kind, TALEVERK_TIMESTAMPS_NONE);
    // The second call reuses a session that already holds three tokens and a segment, so they must
    // be cleared. No tokens is still a finished result: has_result stays 1, but no empty segment
    // is added.
    tvk::granite5_ctc::assemble_granite5_result(s, l.m().vocab, {}, 1000);
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_TRUE(s.segments.empty());
    EXPECT_EQ(s.raw_text, "");
    EXPECT_EQ(s.has_result, 1);
}

// --------------------------------------------- encoder and whole runs

// The encoder written out for one utterance of T stacked frames: logits of
// T_f frames.
Vec reference_logits(const std::vector<TensorDesc>& ts, const Granite5Dims& d, const Vec& feats, int T, int& Tf) {
    // Returns a reference and not a copy, because the bias arguments below take the address of
    // what it returns.
    auto W = [&](const std::string& n) -> const Vec& { return tensor_values(ts, n); };
    const int D = d.hidden, C = d.context_size, M = d.max_pos_emb, E = D * d.conv_expansion, K = d.conv_kernel;
    Vec x = tvk_test::ref_linear(feats, d.input_dim(), T, W("enc.input_linear.weight"), D, &W("enc.input_linear.bias"));
    // The current sequence length. ref_granite_block updates it when a block halves time, so later
    // blocks, the feedback and the final projection all work on the shortened sequence.
    int Ti = T;
    const tvk_test::GraniteBlockShape shape{D, d.intermediate, d.n_heads, d.head_dim, C, M, E, K};
    for (int i = 0; i < d.n_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        const bool halve = std::find(d.subsample_layers.begin(), d.subsample_layers.end(), i) != d.subsample_layers.end();
        // The shared reference block asks for weights by its own names; this table maps them to
        // the names used in this family's files. For block 1, "norm_post.weight" is read from
        // "enc.blocks.1.norm_out.weight". A name that is not listed is used unchanged after the
        // block prefix.
        const std::map<std::string, std::string> names = {
            {"ff1_up.weight", "ff1.linear1.weight"}, {"ff1_up.bias", "ff1.linear1.bias"},
            {"ff1_down.weight", "ff1.linear2.weight"}, {"ff1_down.bias", "ff1.linear2.bias"},
            {"ff2_up.weight", "ff2.linear1.weight"}, {"ff2_up.bias", "ff2.linear1.bias"},
            {"ff2_down.weight", "ff2.linear2.weight"}, {"ff2_down.bias", "ff2.linear2.bias"},
            {"attn_q.weight", "attn.q.weight"}, {"attn_kv.weight", "attn.kv.weight"},
            {"attn_out.weight", "attn.out.weight"}, {"attn_out.bias", "attn.out.bias"},
            {"attn_rel_pos_emb.weight", "attn.rel_pos_emb.weight"},
            {"conv_pointwise1.weight", "conv.pointwise1.weight"}, {"conv_pointwise1.bias", "conv.pointwise1.bias"},
            {"conv_depthwise.weight", "conv.depthwise.weight"}, {"conv_bn.weight", "conv.bn.weight"},
            {"conv_bn.bias", "conv.bn.bias"}, {"conv_bn.running_mean", "conv.bn.running_mean"},
            {"conv_bn.running_var", "conv.bn.running_var"}, {"conv_pointwise2.weight", "conv.pointwise2.weight"},
            {"conv_pointwise2.bias", "conv.pointwise2.bias"}, {"norm_post.weight", "norm_out.weight"},
            {"norm_post.bias", "norm_out.bias"}};
        x = tvk_test::ref_granite_block(
            [&](const std::string& n) -> const Vec& {
                const auto it = names.find(n);
                return W(p + (it == names.end() ? n : it->second));
            },
            shape, x, Ti, halve);
        // The setting is one-based while i is zero-based: a value of 1 applies the feedback after
        // block 0, and 0 never matches, which turns it off. The feedback reads its mid-way logits
        // through enc.ctc_proj, the same weights as the final output layer.
        if (i + 1 == d.self_cond_layer)
            tvk_test::ref_self_condition(x, D, Ti, W("enc.ctc_proj.weight"), W("enc.ctc_proj.bias"),
                                         W("enc.ctc_bypass.weight"), W("enc.ctc_bypass.bias"), d.classes);
    }
    Tf = Ti;
    return tvk_test::ref_linear(x, D, Ti, W("enc.ctc_proj.weight"), d.classes, &W("enc.ctc_proj.bias"));
}

class Granite5CtcRun : public ::testing::Test {
protected:
    void SetUp() override { open(dims_); }
    // Replaces the loaded model with one built for other dims. The old model and session are
    // dropped before the file at the same path is overwritten. tensors_ keeps exactly the weights
    // written to the file, so the reference encoder and the loaded model compute from the same
    // numbers.
    void open(const Granite5Dims& dims) {
        dims_ = dims;
        l_ = Loaded{};
        tensors_ = granite5_tensors(dims_, seeded_weights(109));
        l_ = open_model(granite5_gguf(dims_, tensors_).write(dir_.file("m.gguf")));
        ASSERT_TRUE(l_.session);
    }
    static std::vector<float> audio(double seconds, unsigned seed) {
        return tvk_test::noise(static_cast<size_t>(seconds * 16000), seed, 0.3f);
    }
    taleverk_status run(const std::vector<float>& x) {
        return taleverk_run(l_.session.get(), x.data(), int32_t(x.size()), nullptr);
    }
    taleverk_status batch(const std::vector<const float*>& ptrs, const std::vector<int32_t>& counts) {
        return tvk_test::run_batch_items(l_.model.get(), l_.session.get(), ptrs, counts);
    }

    // Members are destroyed in reverse order, so the model and session in l_ go before the
    // directory that holds their file.
    TempDir dir_;
    Granite5Dims dims_;
    std::vector<TensorDesc> tensors_;
    Loaded l_;
};

TEST_F(Granite5CtcRun, EncoderAndTokensEqualThePlainLoopReference) {
    int compared = 0;
    for (auto [seconds, seed] : {std::pair{0.5, 1u}, std::pair{0.33, 2u}, std::pair{0.41, 3u}}) {
        const auto x = audio(seconds, seed);
        ASSERT_EQ(run(x), 0);
        const Granite5CtcSession& s = l_.s();
        // Each stacked frame has 16 values. The reference starts from the session's own features,
        // so a mismatch below points to the encoder and not to the frontend. Half a second is 8000
        // samples, 50 mel frames and 25 stacked frames, which the halving block reduces to 12.
        const int T = int(s.features.size() / 16);
        int Tf = 0;
        const Vec want = reference_logits(tensors_, dims_, s.features, T, Tf);
        ASSERT_EQ(s.logits.size(), want.size()) << seconds;
        EXPECT_LT(tvk_test::max_abs_diff(s.logits, want), 1e-4f) << seconds;
        // Frames whose two best logits lie within the tolerance are left out:
        // the others keep their winner, and with none left out the tokens
        // and their probabilities are greedy decoding of the reference.
        bool all_clear = true;
        for (int t = 0; t < Tf; ++t) {
            const float* got = s.logits.data() + t * 12;
            const float* ref = want.data() + t * 12;
            Vec row(ref, ref + 12);
            // Sorting through reverse iterators puts the largest logit first, so row[0] - row[1]
            // is the winner's margin.
            std::sort(row.rbegin(), row.rend());
            if (row[0] - row[1] <= 1e-4f) {
                all_clear = false;
                continue;
            }
            EXPECT_EQ(std::max_element(got, got + 12) - got, std::max_element(ref, ref + 12) - ref) << t;
        }
        if (!all_clear) continue;
        ++compared;
        std::vector<tvk::granite5_ctc::CtcToken> ref;
        tvk::granite5_ctc::ctc_greedy_collapse(want.data(), Tf, 12, 0, ref);
        ASSERT_FALSE(ref.empty()) << "the comparison would be vacuous";
        ASSERT_EQ(s.tokens.size(), ref.size());
        for (size_t i = 0; i < ref.size(); ++i) {
            EXPECT_EQ(s.tokens[i].id, ref[i].id);
            EXPECT_NEAR(s.tokens[i].p, ref[i].p, 1e-3);
        }
        ASSERT_EQ(s.segments.size(), 1u);
        // At 16 samples per millisecond the segment covers the whole clip: 8000 samples end at 500
        // ms.
        EXPECT_EQ(s.segments[0].t1_ms, int64_t(x.size()) / 16);
    }
    // Utterances with a close frame skip the token comparison, so without this check the test
    // could pass without having compared any tokens.
    EXPECT_GT(compared, 0) << "no utterance without close frames";
}

TEST_F(Granite5CtcRun, GraphLevelsMasksAndTooShortAudio) {
    // The last argument makes this a context that only describes tensors and allocates no data for
    // them. Graph shapes can be checked this way without running anything.
    tvk::ContextPtr ctx(ggml_init(ggml_init_params{size_t(8) << 20, nullptr, true}));
    // 9 frames in blocks of 4 (a zero pad of 3); the last block halves them.
    auto g = tvk::granite5_ctc::build_granite5_ctc_encoder(ctx.get(), l_.m().weights, l_.m().hparams, 9, {});
    ASSERT_NE(g.graph, nullptr);
    // A level groups the blocks that run at one sequence length. Only the last block halves here,
    // so no block runs at 4 frames and there is a single level, although final_len is 9 / 2 = 4,
    // rounded down.
    ASSERT_EQ(g.levels.size(), 1u);
    EXPECT_EQ(g.levels[0].n_blocks, 3);
    ASSERT_NE(g.levels[0].zero_pad, nullptr);
    EXPECT_EQ(g.levels[0].zero_pad->ne[1], 3);
    EXPECT_EQ(g.levels[0].frame_mask, nullptr);
    EXPECT_EQ(g.final_len, 4);
    EXPECT_EQ(g.logits->ne[1], 4);
    // The reset frees every tensor of the previous graph at once, so all checks on g must come
    // before it and g must be rebuilt before it is read again.
    ggml_reset(ctx.get());
    g = tvk::granite5_ctc::build_granite5_ctc_encoder(ctx.get(), l_.m().weights, l_.m().hparams, 9, {9, 9});
    // Items of equal length need no frame mask, because no frame of the batch is padding. The key
    // mask is still there for the zero pad, with one entry per block and item: 3 * 2 = 6.
    EXPECT_EQ(g.levels[0].frame_mask, nullptr);
    ASSERT_NE(g.levels[0].pad_mask, nullptr);
    EXPECT_EQ(g.levels[0].pad_mask->ne[3], 6);
    // Halving in the first block: the second runs at 4 frames, one block.
    Granite5Dims first;
    first.subsample_layers = {0};
    open(first);
    ggml_reset(ctx.get());
    g = tvk::granite5_ctc::build_granite5_ctc_encoder(ctx.get(), l_.m().weights, l_.m().hparams, 9, {9, 5});
    ASSERT_EQ(g.levels.size(), 2u);
    EXPECT_EQ(g.levels[1].length, 4);
    EXPECT_EQ(g.levels[1].n_blocks, 1);
    EXPECT_EQ(g.levels[1].zero_pad, nullptr);
    // The items have 9 and 5 frames, which halve to 4 and 2. The second item now fills only half
    // of the level, so its padded frames have to be masked.
    ASSERT_NE(g.levels[1].frame_mask, nullptr);
    EXPECT_EQ(g.final_lengths, (std::vector<int32_t>{4, 2}));
    ggml_reset(ctx.get());
    Granite5Dims d;
    // Both blocks halve, so two frames become 1 and then 0. The build must stop at block 1 with a
    // null graph and not go on with an empty sequence.
    d.subsample_layers = {0, 1};
    open(d);
    // Stays in scope to the end of the test, so it also catches the message of the failed run
    // below.
    tvk::fixtures::LogCapture log;
    g = tvk::granite5_ctc::build_granite5_ctc_encoder(ctx.get(), l_.m().weights, l_.m().hparams, 2, {});
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR, "granite5_ctc encoder: audio too short \xE2\x80\x94 the sequence collapses "
                                            "to 0 frames at subsampling block 1 (T_enc=2)"));
    // The frontend succeeds here and the encoder fails, since halving one frame leaves none. The
    // 100 samples further down fail earlier, in the frontend, and so return a different status.
    const auto x = audio(0.02, 4);  // 320 samples: 2 frames, one stacked frame
    EXPECT_EQ(run(x), TALEVERK_STATUS_GGUF_LOAD_ERROR);
    const auto tiny = audio(100.0 / 16000, 5);
    EXPECT_EQ(run(tiny), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR, "granite5_ctc run: frontend failed on 100 samples (0.01 s) \xE2\x80\x94 the "
                                            "clip is too short to produce an encoder frame."));
}

TEST_F(Granite5CtcRun, BatchedRunsEqualSingleRuns) {
    // The first batch has equal lengths and needs no frame mask; the second pads two items up to
    // the 0.61 s one. Together they cover both kinds of graph, and padding must not change any
    // item's result.
    for (const std::vector<double>& seconds : {std::vector<double>{0.4, 0.4, 0.4}, std::vector<double>{0.3, 0.61, 0.45}}) {
        std::vector<std::vector<float>> items;
        std::vector<tvk_test::ItemResult> want;
        std::vector<const float*> ptrs;
        std::vector<int32_t> counts;
        for (size_t i = 0; i < seconds.size(); ++i) items.push_back(audio(seconds[i], 70 + unsigned(i)));
        for (const auto& x : items) {
            // The run is an argument, so it has finished before of_session reads the session. Each
            // result has to be taken here, because the next run overwrites it.
            want.push_back(of_session(*l_.session, run(x)));
            ptrs.push_back(x.data());
            counts.push_back(int32_t(x.size()));
        }
        ASSERT_EQ(batch(ptrs, counts), 0);
        ASSERT_EQ(l_.s().batch_results.size(), items.size());
        for (size_t i = 0; i < items.size(); ++i)
            EXPECT_EQ(of_item(l_.s().batch_results[i]), want[i]) << seconds[1] << " item " << i;
    }
}

TEST_F(Granite5CtcRun, BatchWithABadItemRunsOneByOne) {
    const auto a = audio(0.4, 50), b = audio(0.5, 51);
    std::vector<tvk_test::ItemResult> want;
    for (const auto* x : {&a, &b}) want.push_back(of_session(*l_.session, run(*x)));
    // The null item must not fail the call: the batch returns 0, the bad item carries its own
    // error status, and its neighbours keep the results of their single runs, in input order.
    ASSERT_EQ(batch({a.data(), nullptr, b.data()}, {int32_t(a.size()), 100, int32_t(b.size())}), 0);
    ASSERT_EQ(l_.s().batch_results.size(), 3u);
    EXPECT_EQ(of_item(l_.s().batch_results[0]), want[0]);
    EXPECT_EQ(l_.s().batch_results[1].status, TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(of_item(l_.s().batch_results[2]), want[1]);
    // The callback asks to stop whenever it is called. The aborted batch must also drop the three
    // results left by the batch above, so a caller cannot take them for its own. The callback
    // stays set, which is why the single run aborts too.
    l_.s().abort_callback = [](void*) { return true; };
    EXPECT_EQ(batch({a.data(), b.data()}, {int32_t(a.size()), int32_t(b.size())}), TALEVERK_STATUS_ABORTED);
    EXPECT_TRUE(l_.s().batch_results.empty());
    EXPECT_EQ(run(a), TALEVERK_STATUS_ABORTED);
}

TEST_F(Granite5CtcRun, DumpsTheTapsAndKeepsTheResult) {
    const auto x = audio(0.5, 7);
    // Both runs are passed as callables so that the helper decides when they execute. The listed
    // names cover the path from the features through the blocks and the feedback to the logits, so
    // renaming a tap in the encoder means changing it here.
    tvk_test::expect_dumps_keep_result(
        *l_.session, dir_.file("dumps"), [&] { return run(x); }, [&] { return batch({x.data()}, {int32_t(x.size())}); },
        {"mel.in", "enc.input_linear.out", "enc.block.0.post_ff1", "enc.block.1.post_conv", "enc.block.1.out",
         "enc.ctc.mid_logits", "enc.ctc.mid_injection", "enc.out", "enc.ctc_logits", "dec.ctc_logits",
         "dec.ctc_logits.b0"});
}

}  // namespace
