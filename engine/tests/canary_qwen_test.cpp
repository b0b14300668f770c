// Canary-Qwen: loading and its refusals, the fixed prompt, the encoder with
// its projection and the spliced prefill against plain loops, planted
// decoders that write a chosen script whatever the audio, and batched runs
// against single ones.
#include "arch/canary_qwen/canary_qwen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/parakeet/run.h"
#include "batch.h"
#include "canary_model.h"
#include "canary_qwen_model.h"
#include "canary_reference.h"
#include "dump_files.h"
#include "family_files.h"
#include "graph_harness.h"
#include "lm_family_test.h"
#include "vocab.h"

using namespace tvk::fixtures;
using namespace tvk_test;
using tvk::canary_qwen::CanaryQwenModel;
using tvk::canary_qwen::CanaryQwenSession;

namespace {

// Binds this family to the shared typed tests of lm_family_test.h: the aliases name its model,
// session, fixture sizes and planted script, and the static functions forward to the Canary-Qwen
// fixture builders. A shared test reaches the family through this struct, so a changed signature
// here has to match what the typed suite calls.
struct CanaryQwenFamily {
    using Model = CanaryQwenModel;
    using Session = CanaryQwenSession;
    using Dims = CanaryQwenDims;
    using Plant = CanaryQwenPlant;
    static constexpr const char* kArch = "canary_qwen";
    static constexpr const char* kVariant = "canary-qwen-2.5b";
    static constexpr uint64_t kFeatures = 0x8;
    // 512 - 288 leaves 224 positions for audio. Each covers 8 frames of 160 samples at 16 kHz,
    // that is 80 ms, so the limit is 17920 ms. The loading test below checks the same rule for
    // other context sizes.
    static constexpr int64_t kMaxAudioMs = 8 * (512 - 288) * 160 * 1000 / 16000;
    static constexpr int32_t kPromptOverhead = 32;
    static constexpr bool kRunWithParams = false;
    static std::vector<TensorDesc> tensors(const Dims& d, const WeightFill& fill) { return canary_qwen_tensors(d, fill); }
    static GgufBuilder gguf(const Dims& d, const std::vector<TensorDesc>& ts) { return canary_qwen_gguf(d, ts); }
    static std::vector<TensorDesc> planted(const Dims& d, const Plant& p) { return planted_canary_qwen_tensors(d, p); }
    static WeightFill seeded(uint32_t seed) { return canary_seeded(seed); }
    static int32_t vocab_size() { return canary_qwen_vocab_size(); }
    static const std::vector<std::string>& extra_pieces() { return kCanaryQwenExtraPieces; }
    static std::vector<std::pair<std::string, std::string>> chat_pieces() { return {{"<|im_end|>", "<|im_stop|>"}}; }
    // Returned by reference, so a shared test looks at the session's own cache and not at a copy
    // of it.
    static const auto& kv(const Session& s) { return s.lm_kv; }
    // Beyond agreeing with the session, an item refused for its length must report that it has no
    // result, while an item with another status must report one. The index argument is not needed
    // here and stays unnamed.
    static void check_batch_item(const tvk::BatchItemResult& r, int32_t, const Session& s) {
        expect_item_like_session(r, s);
        EXPECT_EQ(r.has_result, r.status == TALEVERK_STATUS_AUDIO_TOO_LONG ? 0 : 1);
    }
};

using CanaryQwen = LmFileFamilyTest<CanaryQwenFamily>;

// Runs the tests registered in the shared LmFileFamily suite for this family, beside the TEST_F
// cases below, which use the same fixture class.
INSTANTIATE_TYPED_TEST_SUITE_P(CanaryQwen, LmFileFamily, CanaryQwenFamily);

// ---- loading

TEST_F(CanaryQwen, LoadsWithItsCapabilitiesPromptAndLimits) {
    // The default sizes are kept in d, because the later cases rebuild the file from them with one
    // key changed at a time.
    const CanaryQwenDims d;
    ASSERT_EQ(load(seeded_file()), 0);
    EXPECT_DOUBLE_EQ(m().budget.ms_per_audio_token, 80.0);
    // The product counts keys and values, then KV heads, head width and decoder layers. It has to
    // follow the fixture's decoder sizes: changing one of them there changes this number.
    EXPECT_EQ(m().budget.kv_elements_per_token, 2u * 1 * 8 * 2);
    EXPECT_EQ(m().template_ids.im_start, kCqImStart);
    EXPECT_EQ(m().template_ids.assistant, kCqAssistant);

    // The prompt token by token: the user turn with the instruction, the locators, the opened assistant turn.
    std::vector<int32_t> want{kCqImStart};
    // The instruction is encoded as one string, newline included, because BPE may merge
    // differently when a text is split into several calls.
    for (int32_t id : encoded("user\nTranscribe the following: ")) want.push_back(id);
    // One locator stands for each audio token, so the three asked for from prompt_for give three
    // in a row. They are the places the encoder output takes in the prefill.
    want.insert(want.end(), {kCqLocator, kCqLocator, kCqLocator, kCqImEnd});
    for (int32_t id : encoded("\n")) want.push_back(id);
    want.push_back(kCqImStart);
    for (int32_t id : encoded("assistant\n")) want.push_back(id);
    EXPECT_EQ(tvk::canary_qwen::prompt_for(m(), 3), want);
    // prefix_ids holds the tokens before the first locator. Its length is the position at which
    // the audio is spliced in, as the prefill test below uses it.
    EXPECT_EQ(m().vocab.decode(m().prefix_ids), "<|im_start|>user\nTranscribe the following: ");

    // A decoder context size and the audio limit in milliseconds that the load must derive from
    // it.
    struct Case {
        uint32_t positions;
        int64_t max_ms;
    };
    // The limit is (positions - 288) * 80 ms. 288 leaves nothing, 289 leaves one audio token or 80
    // ms, and 32768 leaves 32480 tokens or 2598400 ms.
    for (const Case c : {Case{288, 0}, Case{289, 80}, Case{32768, 2598400}}) {
        GgufBuilder b = canary_qwen_gguf(d, canary_qwen_tensors(d, canary_seeded(1)));
        b.u32("stt.canary_qwen.decoder.max_position_embeddings", c.positions);
        ASSERT_EQ(load(b), 0);
        EXPECT_EQ(m().capabilities.max_audio_ms, c.max_ms) << c.positions;
    }
    // Without the projection width the decoder's is taken; a variant is kept.
    GgufBuilder b = canary_qwen_gguf(d, canary_qwen_tensors(d, canary_seeded(1)));
    b.remove("stt.canary_qwen.perception.output_dim");
    // The tie flag is optional: its absence must not stop the load. The table of broken files
    // below shows that a value of the wrong type does.
    b.remove("stt.canary_qwen.decoder.tie_word_embeddings");
    b.u32("stt.canary_qwen.perception.audio_locator_id", kCqLocator).str("stt.variant", "canary-qwen-test");
    ASSERT_EQ(load(b), 0);
    // 16 is the decoder's hidden width, the only width that the check on perception.output_dim
    // accepts, since audio rows and token embeddings share one stream.
    EXPECT_EQ(m().qhp.perception_output_dim, 16);
    EXPECT_EQ(m().qhp.audio_locator_id, kCqLocator);
    EXPECT_STREQ(taleverk_model_variant_string(model_.get()), "canary-qwen-test");
}

// Each case starts from a good file and spoils one thing, then expects the load to fail with the
// exact message. The texts are compared with the loader's, so rewording a message there means
// changing it here.
TEST_F(CanaryQwen, BrokenFilesAreRefusedWithTheirMessage) {
    const CanaryQwenDims d;
    const auto tensors = canary_qwen_tensors(d, canary_seeded(1));
    auto gguf = [&](const std::vector<TensorDesc>& ts) { return canary_qwen_gguf(d, ts); };
    // The vocabulary size is asked from the fixture, not written out, because it appears inside an
    // expected message. The case using it sets the locator to the size itself, the first id past
    // the last valid one.
    const std::string V = std::to_string(canary_qwen_vocab_size());
    const std::string e = "stt.canary_qwen.encoder.", dec = "stt.canary_qwen.decoder.";
    // keys edits the metadata and edit the tensor list; null leaves that side alone. A case must
    // pass the checks that come before its own: the odd rotary width uses 16 heads of width 1, so
    // that the product is still the hidden size 16 and the refusal comes from the parity of the
    // width.
    struct Case {
        const char* what;
        Keys keys;
        Tensors edit;
        std::string message;
    } cases[] = {
        {"missing key", drop_key(e + "conv_kernel"), nullptr,
         "canary_qwen: required KV \"stt.canary_qwen.encoder.conv_kernel\" missing or wrong type"},
        {"mistyped float", set_u32(dec + "rope_theta", 1), nullptr,
         "canary_qwen: required KV \"stt.canary_qwen.decoder.rope_theta\" missing or wrong type"},
        {"tie as text", set_str(dec + "tie_word_embeddings", "yes"), nullptr,
         "canary_qwen: optional KV \"stt.canary_qwen.decoder.tie_word_embeddings\" has wrong type"},
        {"no locator", drop_key("stt.canary_qwen.perception.audio_locator_id"), nullptr,
         "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        {"locator as text", set_str("stt.canary_qwen.perception.audio_locator_id", "281"), nullptr,
         "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        {"heads", set_u32(dec + "n_kv_heads", 3), nullptr,
         "canary_qwen: dec.n_heads (2) must be divisible by dec.n_kv_heads (3)"},
        {"head width", set_u32(dec + "head_dim", 4), nullptr,
         "canary_qwen: dec.n_heads(2) * dec.head_dim(4) != dec.hidden(16)"},
        {"projection width", set_u32("stt.canary_qwen.perception.output_dim", 8), nullptr,
         "canary_qwen: perception.output_dim(8) must equal dec.hidden(16) for direct concat into LM embedding stream"},
        {"negative locator", [](GgufBuilder& b) { b.i32("stt.canary_qwen.perception.audio_locator_id", -2); }, nullptr,
         "canary_qwen: audio_locator_id must be >= 0"},
        {"locator outside", set_u32("stt.canary_qwen.perception.audio_locator_id", uint32_t(canary_qwen_vocab_size())),
         nullptr,
         "canary_qwen: stt.canary_qwen.perception.audio_locator_id (" + V + ") is outside the vocabulary (vocab_size " +
             V + ")"},
        {"80 mels", set_u32("stt.frontend.num_mels", 80), nullptr,
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
        {"factor 4", set_u32(e + "subsampling_factor", 4), nullptr,
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
        // Sizes Canary's encoder graph, which this family runs, cannot be built from.
        {"even kernel", set_u32(e + "conv_kernel", 4), nullptr,
         "canary_qwen: stt.canary_qwen.encoder.conv_kernel (4) must be odd and at least 1"},
        {"encoder heads that do not divide", set_u32(e + "n_heads", 3), nullptr,
         "canary_qwen: stt.canary_qwen.encoder.d_model (8) must be a multiple of stt.canary_qwen.encoder.n_heads (3)"},
        {"no encoder heads", set_u32(e + "n_heads", 0), nullptr,
         "canary_qwen: stt.canary_qwen.encoder.n_heads (0) must be at least 1"},
        {"odd rotary heads",
         [&](GgufBuilder& b) { b.u32(dec + "n_heads", 16).u32(dec + "n_kv_heads", 1).u32(dec + "head_dim", 1); },
         nullptr, "canary_qwen: stt.canary_qwen.decoder.head_dim (1) must be even and at least 2"},
        {"no merges", drop_key("tokenizer.ggml.merges"), nullptr,
         "canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load time"},
        {"missing encoder tensor", nullptr, drop_tensor("enc.blocks.1.conv.bn.running_var"),
         "canary_qwen: missing tensor \"enc.blocks.1.conv.bn.running_var\""},
        {"missing projection", nullptr, drop_tensor("enc.proj.bias"), "canary_qwen: missing tensor \"enc.proj.bias\""},
        {"half bias", nullptr, edit_tensor("enc.proj.bias", [](TensorDesc& t) { t.type = GGML_TYPE_F16; }),
         "canary_qwen: tensor \"enc.proj.bias\" type mismatch"},
        {"embedding shape", nullptr, edit_tensor("dec.token_embd.weight", [](TensorDesc& t) { t.ne[0] = 8; }),
         "canary_qwen: tensor \"dec.token_embd.weight\" shape mismatch: expected ne[0]=16, got 8"},
        {"missing decoder tensor", nullptr, drop_tensor("dec.blocks.1.ffn.down.weight"),
         "canary_qwen: missing tensor \"dec.blocks.1.ffn.down.weight\""},
        {"gate and up differ", nullptr,
         edit_tensor("dec.blocks.0.ffn.gate.weight", [](TensorDesc& t) { t.type = GGML_TYPE_F16; }),
         "canary_qwen: ffn gate/up dtype mismatch at layer 0"},
    };
    for (const Case& c : cases) {
        // Names the case in a failure, since all of them go through the same call.
        SCOPED_TRACE(c.what);
        // The edits are applied while the file is written, so the shared tensor list stays
        // unchanged for the next case. Each round overwrites the same file name.
        expect_refused(write_edited(dir_.file("bad.gguf"), tensors, gguf, c.edit, c.keys), c.message, c.what);
    }
}

// ---- encoder and prefill

TEST_F(CanaryQwen, EncoderAndSplicedPrefillEqualPlainLoops) {
    // Half-precision convolution weights and BF16 matrices run as single-precision
    // copies on this backend: the same encoder and decoder as their values in F32.
    struct Case {
        // Storage types written to the file: conv for the pointwise and depthwise convolution
        // weights, matrix for what the fixture builds with matrix_type.
        ggml_type conv, matrix;
        // Largest absolute difference allowed between the graph's encoder output and the
        // reference's. The prefill further down has its own bound, the same for all cases.
        float tolerance;
    };
    // One plain F32 file as the baseline, then one changed type at a time, so a failure points to
    // the kind of weight that caused it.
    for (const Case c : {Case{GGML_TYPE_F32, GGML_TYPE_F32, 2e-4f}, Case{GGML_TYPE_F16, GGML_TYPE_F32, 2e-3f},
                         Case{GGML_TYPE_F32, GGML_TYPE_BF16, 2e-4f}}) {
        SCOPED_TRACE(std::to_string(c.conv) + " " + std::to_string(c.matrix));
        CanaryQwenDims d;
        d.matrix_type = c.matrix;
        auto tensors = canary_qwen_tensors(d, canary_seeded(3));
        // The type is changed in the tensor descriptions before the file is built. Biases are left
        // out by the .weight suffix, and other weights by the two name fragments.
        for (auto& t : tensors)
            if (t.name.ends_with(".weight") &&
                (t.name.find("conv.pointwise") != std::string::npos || t.name.find("conv.depthwise") != std::string::npos))
                t.type = c.conv;
        ASSERT_EQ(load(canary_qwen_gguf(d, tensors), 0, 1), 0);
        // A sample from each part: depthwise and pointwise convolution, encoder attention,
        // projection, embedding, decoder attention and feed-forward. Whatever type the file had,
        // the loaded tensor must be F32.
        for (const ggml_tensor* t : {m().weights.enc[0].w.dw_w, m().weights.enc[1].w.pw1_w, m().weights.enc[0].w.q_w,
                                     m().weights.proj_w, m().token_embd, m().dec[1].w.wq, m().dec[0].w.gate_up})
            EXPECT_EQ(t->type, GGML_TYPE_F32) << ggml_get_name(t);
        // The seeded decoder writes arbitrary text and may end with a nonzero status, so the run
        // is only required not to return a negative one. It is needed for the features it leaves
        // in the session.
        ASSERT_GE(transcribe(0.9), 0);
        const Vec mel = s().features;
        // The features are stored frame after frame with 128 mel bins each, so the frame count is
        // the length divided by 128.
        const int frames = int(mel.size() / 128);
        std::vector<float> audio;
        int32_t A = 0;
        // Fills audio with the projected encoder rows and A with their number. A then decides how
        // many locators the prompt needs.
        ASSERT_EQ(tvk::canary_qwen::encode_audio(s(), m(), mel, frames, audio, A, false), 0);
        // The reference reads the weights of the same loaded model, so both sides start from equal
        // values and differ just in how they compute.
        const Vec want_enc = Reference(m()).encode(mel, frames);
        ASSERT_EQ(audio.size(), want_enc.size());
        EXPECT_LT(max_abs_diff(audio, want_enc), c.tolerance);

        const std::vector<int32_t> ids = tvk::canary_qwen::prompt_for(m(), A);
        // The prompt splits into prefix, A audio positions and a suffix, so the suffix length
        // passed to the graph below is T - prefix - A. The three must add up to T.
        const int32_t T = int32_t(ids.size()), prefix = int32_t(m().prefix_ids.size());
        // The graph's own audio rows are given to the reference here, not want_enc. The encoder's
        // rounding error therefore does not enter the comparison of the prefill.
        const Vec want = ref_tied_prefill(m().decoder, ids, prefix, audio, A);
        // Both attention paths must agree with the same reference. Each gets a cache of its own,
        // so nothing written by the first is seen by the second.
        for (bool flash : {false, true}) {
            causal_lm::KvCache kv;
            ASSERT_TRUE(causal_lm::kv_init(kv, m().backend, 256, d.kv_heads, d.head_dim, d.layers, 0));
            // The context has no_alloc set: its 16 MiB hold tensor and graph descriptions, while
            // the data is allocated elsewhere for the computation.
            tvk::ContextPtr ctx(ggml_init(ggml_init_params{16 << 20, nullptr, true}));
            auto g =
                tvk::canary_qwen::build_prefill_graph(ctx.get(), m(), kv, T, A, prefix, T - prefix - A, flash, true);
            ASSERT_NE(g.graph, nullptr);
            // Token ids go in for the whole prompt, locators included, together with the audio
            // rows that replace the embeddings at those positions.
            const Vec logits = compute_prefill(m().selection.backends, g.graph, g.input_ids, ids, g.audio_in, audio,
                                               g.positions, g.mask, g.logits);
            EXPECT_LT(max_abs_diff(logits, want), 5e-4f) << flash;
            causal_lm::kv_free(kv);
        }
    }
}

// A run with dumps on gives the result of one without, and writes the
// encoder's features, stages, blocks 0, n/2 and n - 1 and outputs beside the
// prefill's; "enc.final" is the last block's output with its dimensions
// swapped, [T_enc, D]: one row of T_enc frames per feature.
TEST_F(CanaryQwen, DumpsTheEncoderAndThePrefillAndKeepTheResult) {
    CanaryQwenDims d;
    // With four layers the dumped blocks 0, n/2 = 2 and n - 1 = 3 are three different ones, and
    // block 1 is left as one that is not among them.
    d.enc_layers = 4;
    ASSERT_EQ(load(canary_qwen_gguf(d, canary_qwen_tensors(d, canary_seeded(3))), 0, 1), 0);
    // The run without dumps comes first and gives the status and text that the dumped run must
    // repeat.
    const taleverk_status want_status = transcribe(0.9);
    const std::string want = text();
    const std::string dir = dir_.file("dumps");
    taleverk_status st = -1;
    // Dumping is on just for the run inside the callback, so the encode_audio call further down
    // does not write over its files.
    with_dumps(dir, [&] { st = transcribe(0.9); });
    EXPECT_EQ(st, want_status);
    EXPECT_EQ(text(), want);
    const Vec mel = s().features;
    const int64_t F = int64_t(mel.size() / 128);
    std::vector<float> audio;
    int32_t A = 0;
    // The encoder is run once more on the same features to get the projected rows as a vector,
    // which the projection's dump must equal.
    ASSERT_EQ(tvk::canary_qwen::encode_audio(s(), m(), mel, int32_t(F), audio, A, false), 0);
    // One encoder frame becomes one audio token, so T is A. D is the encoder's width and H the
    // decoder's, and the projection goes from one to the other.
    const int64_t T = A, D = d.enc_d, H = d.hidden;
    // The shapes are listed row count first. The position table has 2T - 1 rows, one for each
    // distance from T - 1 down to -(T - 1), and the last entry covers the full prompt and not just
    // its audio part.
    expect_dumps(dir,
                 {{"enc.mel.in", "frontend.mel.norm", {128, F}},
                  {"enc.pos_emb", "encoder.pos_emb", {2 * T - 1, D}},
                  {"enc.pre_encode.out", "encoder.pre_encode", {T, D}},
                  {"enc.block.0.out", "encoder.block0", {T, D}},
                  {"enc.block.2.out", "encoder.block_mid", {T, D}},
                  {"enc.block.3.out", "encoder.block_last", {T, D}},
                  {"enc.final", "encoder.final", {D, T}},
                  {"perception.proj.out", "perception.proj.out", {T, H}},
                  {"dec.audio_injected", "decoder.audio_injected", {int64_t(tvk::canary_qwen::prompt_for(m(), A).size()), H}}},
                 {"enc.block.1.out", "enc.native"});
    // Compared exactly, not within a tolerance: a dump must hold the very values the run used. The
    // projection's dump on the next line is held to the same.
    EXPECT_EQ(read_dump(dir, "enc.mel.in").values, mel);
    EXPECT_EQ(read_dump(dir, "perception.proj.out").values, audio);
    const Vec last = Reference(m()).encode(mel, int(F), false);  // [D, T]: T rows of D
    ASSERT_EQ(int64_t(last.size()), D * T);
    Vec by_feature(last.size());
    // Swaps the axes to match enc.final: the value of frame t and feature c moves from t * D + c
    // to c * T + t. For t = 1, c = 2 that is from D + 2 to 2T + 1.
    for (int64_t t = 0; t < T; ++t)
        for (int64_t c = 0; c < D; ++c) by_feature[size_t(c * T + t)] = last[size_t(t * D + c)];
    EXPECT_LT(max_abs_diff(read_dump(dir, "enc.final").values, by_feature), 2e-4f);
    // The same numbers without the swap, since a block's dump keeps one row per frame.
    EXPECT_LT(max_abs_diff(read_dump(dir, "enc.block.3.out").values, last), 2e-4f);
}

// The arguments after the two vectors are the width, the number of rows and the distance of the
// first row, which falls by one per row.
TEST(CanaryQwenPositions, RowsRunFromTheLastDistanceDownAndAnOddWidthEndsInZero) {
    std::vector<float> table, inv;
    // Width 4, a single row at distance 0: each pair is sin 0 = 0 and cos 0 = 1 whatever its
    // frequency, hence 0, 1, 0, 1.
    tvk::fill_position_table(table, inv, 4, 1, 0);
    EXPECT_EQ(table, (std::vector<float>{0, 1, 0, 1}));
    // Five rows starting at 2 give the distances 2, 1, 0, -1, -2. Width 5 has room for two sine
    // and cosine pairs, and the fifth column is left over.
    tvk::fill_position_table(table, inv, 5, 5, 2);
    ASSERT_EQ(table.size(), 25u);
    for (int r = 0; r < 5; ++r) {
        // The first column has frequency 1, so it is the plain sine of the distance: sin 2 in row
        // 0 and sin(-2) in row 4.
        EXPECT_NEAR(table[size_t(r) * 5], std::sin(float(2 - r)), 1e-6) << r;
        EXPECT_EQ(table[size_t(r) * 5 + 4], 0.0f) << r;
    }
}

// ---- planted decoders

TEST_F(CanaryQwen, PlantedScriptsAndTheirStops) {
    // The script hangs on the newline because that is the last token of the prompt, after the
    // opened assistant turn. From there the decoder writes the two words and the full stop,
    // whatever was said.
    plant({{kCqNewline}, {kCqHei, kCqVerden, '.'}});
    EXPECT_EQ(transcribe(0.7), 0);
    EXPECT_EQ(text(), " Hei verden.");
    ASSERT_EQ(s().segments.size(), 1u);
    // The single segment ends where the audio does: 0.7 s is 700 ms.
    EXPECT_EQ(s().segments[0].t1_ms, 700);
    // Two runs on one session give the same text: the cache is cleared between them.
    EXPECT_EQ(transcribe(0.7), 0);
    EXPECT_EQ(text(), " Hei verden.");

    // The end token as the first one generated is a successful run with an empty text, not an
    // error.
    plant({{kCqNewline}, {kCqImEnd}, kCqImEnd});
    EXPECT_EQ(transcribe(0.5), 0);
    EXPECT_EQ(text(), "");

    // Fourteen different letters, a to n. With the first letter given as the follower of the
    // script, the decoder starts again after n and does not reach an end token by itself.
    std::vector<int32_t> cycle;
    for (int32_t c = 'a'; c <= 'n'; ++c) cycle.push_back(c);
    const std::string block(cycle.begin(), cycle.end());
    plant({{kCqNewline}, cycle, cycle.front()});
    EXPECT_EQ(transcribe(0.5), TALEVERK_STATUS_OUTPUT_REPETITION);
    // The repeated copies are cut from the result: one block of fourteen letters remains beside
    // the repetition status.
    EXPECT_EQ(text(), block);

    // With the guard off the same loop runs into the token budget instead. The guard's state is
    // reset after the variable is set and again after it is removed, so that the change takes
    // effect and later tests run with the guard on.
    setenv("TALEVERK_NO_REPETITION_GUARD", "1", 1);
    tvk::reset_repetition_guard_for_testing();
    plant({{kCqNewline}, cycle, cycle.front()});
    log_.clear();
    EXPECT_EQ(transcribe(0.5), TALEVERK_STATUS_OUTPUT_TRUNCATED);
    unsetenv("TALEVERK_NO_REPETITION_GUARD");
    tvk::reset_repetition_guard_for_testing();
    // Half a second of audio gets the smallest budget, 256 tokens, and each planted token is one
    // letter, so the text has 256 characters.
    EXPECT_EQ(text().size(), 256u);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_WARN,
                         "canary_qwen run: output truncated at 256 tokens — decode reached the generation budget "
                         "before end-of-stream; the transcript may be incomplete."));

    // No room for 256 tokens after the prompt: 17 before decoding.
    const int32_t T = int32_t(tvk::canary_qwen::prompt_for(m(), 7).size());
    // One position short: the run needs T + 256 and the context has T + 255. The message must
    // report the 7 audio tokens, the other T - 7 and both totals.
    plant({{kCqNewline}, {kCqHei}}, T + 255);
    EXPECT_EQ(transcribe(0.5), TALEVERK_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                         "canary_qwen run: input too long — 7 audio + " + std::to_string(T - 7) +
                             " prompt tokens leave no room for output within the " + std::to_string(T + 255) +
                             "-token context (need " + std::to_string(T + 256) +
                             "). Shorten the audio (see taleverk_capabilities.max_audio_ms) or split it into "
                             "segments."));
    // Exactly enough room. Together with the case above this fixes the limit to the token: T + 256
    // is accepted.
    plant({{kCqNewline}, {kCqHei}}, T + 256);
    EXPECT_EQ(transcribe(0.5), 0);
    EXPECT_EQ(text(), " Hei");
}

TEST_F(CanaryQwen, DecodeProfileUnderPerfDebug) {
    // The script is planted inside the lambda because prompt_for needs the loaded model, and it is
    // the script that the first two runs decode.
    const int32_t T = [&] {
        plant({{kCqNewline}, {kCqHei, kCqVerden, '.'}});
        return int32_t(tvk::canary_qwen::prompt_for(m(), 7).size());
    }();
    // Collects the debug lines that begin with head. rfind with position 0 matches at the start of
    // the line alone, so the text further along does not count.
    auto lines_with = [&](const std::string& head) {
        std::vector<std::string> out;
        for (const auto& [level, line] : log_.lines())
            if (level == TALEVERK_LOG_DEBUG && line.rfind(head, 0) == 0) out.push_back(line);
        return out;
    };
    // The run without the variable gives the text to compare with and shows that no profile line
    // is written by default.
    ASSERT_EQ(transcribe(0.5), 0);
    const std::string plain = text();
    EXPECT_TRUE(lines_with("[profile_decode]").empty());
    setenv("TALEVERK_PERF_DEBUG", "1", 1);
    log_.clear();
    EXPECT_EQ(transcribe(0.5), 0);
    // Profiling may add log lines but must not change what is transcribed.
    EXPECT_EQ(text(), plain);
    // The graph's nodes, then at most twelve kinds whose counts add up to it when all are listed.
    const auto graph = lines_with("[profile_decode] step graph: n_nodes=");
    ASSERT_EQ(graph.size(), 1u);
    // The number follows directly on the searched head, and stoi stops at the first character that
    // is not a digit.
    const int nodes = std::stoi(graph[0].substr(std::string("[profile_decode] step graph: n_nodes=").size()));
    int listed = 0;
    bool mul_mat = false;
    const auto kinds = lines_with("[profile_decode]   op ");
    for (const std::string& line : kinds) {
        char op[64] = {};
        int n = 0;
        // The op name is read up to 63 characters, which with the closing zero fits the buffer of
        // 64. Both fields must be found, or the line's format has changed.
        ASSERT_EQ(std::sscanf(line.c_str(), "[profile_decode]   op %63s x %d", op, &n), 2) << line;
        listed += n;
        mul_mat |= std::string(op) == "MUL_MAT";
    }
    EXPECT_TRUE(mul_mat);
    EXPECT_LE(kinds.size(), 12u);
    // Fewer than twelve lines mean that no kind was left out, so the counts must add up to all
    // nodes. With twelve lines the rest is expected to be unlisted and the sum to be smaller.
    if (kinds.size() < 12) {
        EXPECT_EQ(listed, nodes);
    } else {
        EXPECT_LT(listed, nodes);
    }
    // Three steps after the prefill's first token: "verden", "." and the end.
    const auto head = lines_with("[profile_decode] T_prompt=");
    ASSERT_EQ(head.size(), 1u);
    // Only the start of the line is fixed: the prompt length must match, while the value of
    // max_n_kv is left open.
    EXPECT_EQ(head[0].rfind("[profile_decode] T_prompt=" + std::to_string(T) + " max_n_kv=", 0), 0u) << head[0];
    // The prefill itself yields the first word, so a script of three tokens and its end takes
    // three steps, not four.
    EXPECT_NE(head[0].find(" steps=3 use_flash=1"), std::string::npos) << head[0];
    for (const char* line : {"[profile_decode] prefill_compute=", "[profile_decode] step totals: input_set=",
                             "[profile_decode] per-step compute ms: mean=", "[profile_decode] per-step input_set ms: mean=",
                             "[profile_decode] per-step argmax_get ms: mean="})
        EXPECT_EQ(lines_with(line).size(), 1u) << line;

    // The end token first: the report without its per-step lines.
    plant({{kCqNewline}, {kCqImEnd}, kCqImEnd});
    // The log still holds the report of the run before, and the counts of one line below would be
    // wrong with it.
    log_.clear();
    EXPECT_EQ(transcribe(0.5), 0);
    unsetenv("TALEVERK_PERF_DEBUG");
    ASSERT_EQ(lines_with("[profile_decode] T_prompt=").size(), 1u);
    // The prefill already returned the end token, so no step graph was run. The totals are zero,
    // and there is nothing to take a mean of.
    EXPECT_NE(lines_with("[profile_decode] T_prompt=")[0].find(" steps=0 "), std::string::npos);
    EXPECT_EQ(lines_with("[profile_decode] step totals: input_set=0.00 ms compute=0.00 ms argmax_get=0.00 ms").size(),
              1u);
    EXPECT_TRUE(lines_with("[profile_decode] per-step").empty());
}

// The budget grows with the encoder frames, does not fall below 256 for short audio, and is cut to
// the room left in the context.
TEST_F(CanaryQwen, BudgetFollowsTheAudio) {
    plant({{kCqNewline}, {kCqHei}});
    struct Case {
        int32_t frames, room, budget;
    };
    // 750 frames ask for 720 tokens. 63 frames and 0 frames are both raised to 256, and with a
    // room of 500 the 720 are cut to 500.
    for (const Case c : {Case{750, 4000, 720}, Case{63, 4000, 256}, Case{750, 500, 500}, Case{0, 4000, 256}})
        EXPECT_EQ(tvk::canary_qwen::generation_budget(m(), c.frames, c.room), c.budget) << c.frames;
}

// ---- batches

using CanaryQwenBatch = CanaryQwen;

// With seeded weights the items write unplanned text, so equality with the single runs also covers
// the numbers behind it, not just a fixed script.
TEST_F(CanaryQwenBatch, SeededModelBatchedEqualsSerial) {
    const CanaryQwenDims d;
    ASSERT_EQ(load(canary_qwen_gguf(d, canary_qwen_tensors(d, canary_seeded(5))), 0, 1), 0);
    // The middle item has no audio at all. It must get its own status, 1, without disturbing its
    // neighbours, which both end with 18.
    expect_batch_equals_serial(Items({0.6, 0.0, 1.3}), {18, 1, 18});
    // The session counts three items for the batch, the empty one included.
    EXPECT_EQ(s().kv_batch_items, 3);
}

TEST_F(CanaryQwenBatch, PlantedItemsTooLongOnesAndTheSerialRoads) {
    plant({{kCqNewline}, {kCqHei, kCqVerden}});
    // Items of different lengths have prompts of different lengths, yet each must give what it
    // gives alone.
    expect_batch_equals_serial(Items({0.5, 1.2, 0.3}), {0, 0, 0});
    EXPECT_EQ(s().kv_batch_items, 3);

    // The long item leaves no room in this context; the short ones are transcribed together.
    const int32_t T = int32_t(tvk::canary_qwen::prompt_for(m(), 7).size());
    // T is measured for 0.5 s, so that item fits this context exactly and the one of 0.4 s fits as
    // well, while 3 s needs more audio tokens than there is room for.
    plant({{kCqNewline}, {kCqHei, kCqVerden}}, T + 256);
    expect_batch_equals_serial(Items({0.5, 3.0, 0.4}), {0, TALEVERK_STATUS_AUDIO_TOO_LONG, 0});
    // The message names the item by its index in the batch, counted from 0.
    EXPECT_TRUE(log_.contains("canary_qwen run_batch: utterance 1 input too long"));
    // Here no item remains to be decoded. The call must still give each one its status.
    expect_batch_equals_serial(Items({3.0, 2.5}), {TALEVERK_STATUS_AUDIO_TOO_LONG, TALEVERK_STATUS_AUDIO_TOO_LONG});

    plant({{kCqNewline}, {kCqHei}});
    // A batch of one goes through the single-run path, which shows in kv_batch_items staying 0.
    expect_batch_equals_serial(Items({0.5}), {0});
    EXPECT_EQ(s().kv_batch_items, 0);
    // Without flash attention the items are run one after the other even when there are several,
    // so the count is 0 again and the results must still match.
    s().dec_flash = false;
    expect_batch_equals_serial(Items({0.5, 0.6}), {0, 0});
    EXPECT_EQ(s().kv_batch_items, 0);
}

}  // namespace
