// Qwen3-ASR: loading and its refusals, chunk geometry, the prompt, the
// encoder and the spliced prefill against plain loops written here, and
// planted decoders that write a chosen script whatever the audio.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "batch.h"
#include "block_references.h"
#include "blocks/lm_generation.h"
#include "causal_lm_reference.h"
#include "family_files.h"
#include "graph_harness.h"
#include "handles.h"
#include "loaded_model.h"
#include "lm_family_test.h"
#include "log_capture.h"
#include "qwen3_asr_model.h"
#include "temp_dir.h"
#include "vocab.h"

using namespace tvk::fixtures;
using namespace tvk_test;
using tvk::qwen3_asr::QwenAsrModel;
using tvk::qwen3_asr::QwenAsrSession;

namespace {

std::vector<float> audio(double seconds) { return lm_test_audio(seconds); }

// The family's side of the shared tests: LmFileFamilyTest and the typed suite take their types,
// constants and builders from here. Everything is static, so no object of it is needed, and a
// shared test reaches this family only through these names.
struct Qwen3AsrFamily {
    using Model = QwenAsrModel;
    using Session = QwenAsrSession;
    using Dims = QwenAsrDims;
    using Plant = QwenPlant;
    static constexpr const char* kArch = "qwen3_asr";
    static constexpr const char* kVariant = "qwen3-asr";
    static constexpr uint64_t kFeatures = 0x188;
    // Positions left after the fixed costs, times the audio per token: 512 - 304 = 208 tokens, and
    // 160 * 8000 / 16000 = 80 ms each, so 16640 ms. The 304 is the prompt overhead of 48 below
    // plus the 256 output tokens that are reserved at least. Change one of these and this value
    // has to follow.
    static constexpr int64_t kMaxAudioMs = 160 * (512 - 304) * 8000 / 16000;
    static constexpr int32_t kPromptOverhead = 48;
    static constexpr bool kRunWithParams = true;
    static std::vector<TensorDesc> tensors(const Dims& d, const WeightFill& fill) { return qwen_asr_tensors(d, fill); }
    static GgufBuilder gguf(const Dims& d, const std::vector<TensorDesc>& ts) { return qwen_asr_gguf(d, ts); }
    static std::vector<TensorDesc> planted(const Dims& d, const Plant& p) { return planted_qwen_asr_tensors(d, p); }
    static WeightFill seeded(uint32_t seed) { return seeded_weights(seed); }
    static int32_t vocab_size() { return qwen_vocab_size(); }
    static const std::vector<std::string>& extra_pieces() { return kQwenExtraPieces; }
    static std::vector<std::pair<std::string, std::string>> chat_pieces() {
        return {{"\xC4\x8A", "\xC4\x8A\xC4\x8A\xC4\x8A"}, {"system", "sys"}};
    }
    static const auto& kv(const Session& s) { return s.kv; }
    // Compares a batch record with the session after the same audio was run alone. A result is
    // expected for each status except too-long audio, so items that stopped early through
    // truncation or repetition still count as having one.
    static void check_batch_item(const tvk::BatchItemResult& r, int32_t samples, const Session& s) {
        EXPECT_EQ(r.detected_language, s.detected_language);
        EXPECT_EQ(r.has_result, r.status == TALEVERK_STATUS_AUDIO_TOO_LONG ? 0 : 1);
        // An item without a result may have no segments. Where there is one, its end is the audio
        // length in whole milliseconds, rounded down: 8000 samples give 500.
        if (!r.segments.empty()) {
            EXPECT_EQ(r.segments[0].t1_ms, samples * 1000 / 16000);
        }
    }
};

using Qwen3Asr = LmFileFamilyTest<Qwen3AsrFamily>;

// ---- loading

INSTANTIATE_TYPED_TEST_SUITE_P(Qwen3Asr, LmFileFamily, Qwen3AsrFamily);

TEST_F(Qwen3Asr, LoadsWithItsCapabilitiesAndLimits) {
    const QwenAsrDims d;
    ASSERT_EQ(load(seeded_file()), 0);
    taleverk_capabilities caps;
    taleverk_capabilities_init(&caps);
    ASSERT_EQ(taleverk_model_get_capabilities(model_.get(), &caps), 0);
    EXPECT_EQ(caps.n_languages, 0);
    EXPECT_EQ(m().budget.n_ctx_max, 512);
    EXPECT_DOUBLE_EQ(m().budget.ms_per_audio_token, 80.0);
    // Keys and values (2) times one key/value head, head size 8 and 2 layers: 32 cache elements
    // for each position.
    EXPECT_EQ(m().budget.kv_elements_per_token, 2u * 1 * 8 * 2);
    EXPECT_EQ(m().chat_ids.im_start, kQwImStart);
    EXPECT_EQ(m().chat_ids.newline, kQwNewline);
    EXPECT_EQ(m().chat_ids.assistant, kQwAssistant);
    EXPECT_EQ(m().eos_id, kQwImEnd);
    EXPECT_EQ(m().chat_template, "{{ fixed }}");
    EXPECT_EQ(m().hparams.chunk_length, 30);
    // The loader joins the feed-forward gate and up matrices into one tensor, hence twice the rows
    // of one of them. This is also why a file whose gate and up differ in type is refused further
    // down.
    ASSERT_NE(m().weights.dec[0].w.gate_up, nullptr);
    EXPECT_EQ(m().weights.dec[0].w.gate_up->ne[1], 2 * d.inter);
}

TEST_F(Qwen3Asr, OptionalKeysTakeTheirDefaultsAndLimitsFollowThePositions) {
    const QwenAsrDims d;
    GgufBuilder b = qwen_asr_gguf(d, qwen_asr_tensors(d, seeded_weights(1)));
    // Absent optional keys load with defaults, whereas the same keys with a wrong type are refused
    // in the next test. The chunk length shows that the default is really used: the seeded file
    // holds 30, and without the key the value is 0.
    for (const char* k : {"stt.frontend.pad_mode", "stt.frontend.mel_norm", "stt.frontend.center",
                          "stt.qwen3_asr.decoder.rope_mrope_interleaved", "stt.qwen3_asr.decoder.tie_word_embeddings",
                          "stt.frontend.chunk_length", "tokenizer.chat_template"})
        b.remove(k);
    // A name unlike the family's default, to show that the variant string is taken from the file.
    b.str("stt.variant", "qwen3-asr-0.6b");
    ASSERT_EQ(load(b), 0);
    EXPECT_EQ(m().hparams.fe.pad_mode, "reflect");
    EXPECT_EQ(m().hparams.fe.mel_norm, "slaney");
    EXPECT_TRUE(m().hparams.fe.center);
    EXPECT_EQ(m().hparams.chunk_length, 0);
    EXPECT_EQ(m().chat_template, "");
    EXPECT_STREQ(taleverk_model_variant_string(model_.get()), "qwen3-asr-0.6b");

    struct Case {
        uint32_t positions;
        int64_t max_ms;
    };
    // The limit is (positions - 304) * 80 ms. At 304 nothing is left for audio, 305 leaves one
    // token or 80 ms, and 65536 leaves 65232 tokens, which is 5218560 ms.
    for (const Case c : {Case{304, 0}, Case{305, 80}, Case{65536, 5218560}}) {
        GgufBuilder g = qwen_asr_gguf(d, qwen_asr_tensors(d, seeded_weights(1)));
        g.u32("stt.qwen3_asr.decoder.max_position_embeddings", c.positions);
        ASSERT_EQ(load(g), 0);
        EXPECT_EQ(m().capabilities.max_audio_ms, c.max_ms) << c.positions;
    }
}

// Each case breaks one thing in a file that otherwise loads, either a key or a tensor, and expects
// the message that names it. A null keys or edit leaves that half of the file as it was. Since one
// fault is planted at a time, a case does not depend on the order of the loader's checks.
TEST_F(Qwen3Asr, BrokenFilesAreRefusedWithTheirMessage) {
    const QwenAsrDims d;
    const auto tensors = qwen_asr_tensors(d, seeded_weights(1));
    auto gguf = [&](const std::vector<TensorDesc>& ts) { return qwen_asr_gguf(d, ts); };
    // Messages quote the vocabulary size, so it is taken from the test vocabulary and not written
    // out. The audio start case uses exactly this number, the first id past the end, as ids run
    // from 0 to size - 1.
    const std::string V = std::to_string(qwen_vocab_size());
    const std::string dec = "stt.qwen3_asr.decoder.", enc = "stt.qwen3_asr.encoder.";
    // Some numbers come from the small test model: its head size of 8 makes head_dim/2 = 4, so
    // raising one mrope section to 2 gives a sum of 5 and breaks the equality. In the gate/up
    // message, 0 and 1 are the ggml type numbers of F32 and F16.
    struct Case {
        const char* what;
        Keys keys;
        Tensors edit;
        std::string message;
    } cases[] = {
        {"missing key", drop_key(dec + "vocab_size"), nullptr,
         "qwen3_asr: required KV \"stt.qwen3_asr.decoder.vocab_size\" missing or wrong type"},
        {"mistyped key", set_str(enc + "d_model", "8"), nullptr,
         "qwen3_asr: required KV \"stt.qwen3_asr.encoder.d_model\" missing or wrong type"},
        {"mistyped float", set_u32(dec + "rope_theta", 5), nullptr,
         "qwen3_asr: required KV \"stt.qwen3_asr.decoder.rope_theta\" missing or wrong type"},
        {"mistyped optional", set_u32("stt.frontend.center", 1), nullptr,
         "qwen3_asr: optional KV \"stt.frontend.center\" has wrong type"},
        {"chunk length as text", set_str("stt.frontend.chunk_length", "30"), nullptr,
         "qwen3_asr: \"stt.frontend.chunk_length\" has wrong type"},
        {"encoder zero", set_u32(enc + "downsample_hidden", 0), nullptr, "qwen3_asr: encoder hparams must be positive"},
        {"encoder heads", set_u32(enc + "n_heads", 3), nullptr,
         "qwen3_asr: encoder d_model (8) not divisible by n_heads (3)"},
        {"decoder zero", set_u32(dec + "head_dim", 0), nullptr, "qwen3_asr: decoder hparams must be positive"},
        {"decoder heads", set_u32(dec + "n_kv_heads", 3), nullptr,
         "qwen3_asr: n_heads (2) not divisible by n_kv_heads (3)"},
        {"hidden act", set_str(dec + "hidden_act", "gelu"), nullptr,
         "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"encoder act", set_str(enc + "activation", "relu"), nullptr,
         "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
        {"front-end type", set_str("stt.frontend.type", "fbank"), nullptr,
         "qwen3_asr: unsupported frontend type \"fbank\""},
        {"untied", [&](GgufBuilder& b) { b.boolean(dec + "tie_word_embeddings", false); }, nullptr,
         "qwen3_asr: decoder.tie_word_embeddings=false is not supported by this engine (graph assumes tied lm_head)"},
        {"mrope sections", set_u32(dec + "rope_mrope_section_w", 2), nullptr,
         "qwen3_asr: mrope_section t+h+w (5) != head_dim/2 (4); single-modality RoPE reduction no longer valid"},
        {"mrope layout", [&](GgufBuilder& b) { b.boolean(dec + "rope_mrope_interleaved", false); }, nullptr,
         "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
         "MRoPE layout"},
        {"output width", set_u32(enc + "output_dim", 8), nullptr,
         "qwen3_asr: enc_output_dim (8) != dec_hidden (16); audio injection requires matching dims"},
        {"mel counts differ", set_u32("stt.frontend.num_mels", 20), nullptr,
         "qwen3_asr: stt.frontend.num_mels (20) != stt.qwen3_asr.encoder.num_mel_bins (16)"},
        {"audio start outside", set_u32("stt.qwen3_asr.audio_start_token_id", uint32_t(qwen_vocab_size())), nullptr,
         "qwen3_asr: stt.qwen3_asr.audio_start_token_id (" + V + ") is outside the vocabulary (vocab_size " + V + ")"},
        {"audio end outside", set_u32("stt.qwen3_asr.audio_end_token_id", 5000), nullptr,
         "qwen3_asr: stt.qwen3_asr.audio_end_token_id (5000) is outside the vocabulary (vocab_size " + V + ")"},
        {"template mistyped", set_u32("tokenizer.chat_template", 1), nullptr,
         "qwen3_asr: optional KV \"tokenizer.chat_template\" has wrong type"},
        {"missing tensor", nullptr, drop_tensor("enc.blocks.1.ffn.fc2.bias"),
         "qwen3_asr: missing tensor \"enc.blocks.1.ffn.fc2.bias\""},
        {"quantised stem", nullptr, edit_tensor("enc.conv.0.weight", [](TensorDesc& t) { t.type = GGML_TYPE_BF16; }),
         "qwen3_asr: tensor \"enc.conv.0.weight\" type mismatch"},
        {"half bias", nullptr, edit_tensor("dec.blocks.0.attn.k_norm.weight", [](TensorDesc& t) { t.type = GGML_TYPE_F16; }),
         "qwen3_asr: tensor \"dec.blocks.0.attn.k_norm.weight\" type mismatch"},
        {"wrong shape", nullptr, edit_tensor("enc.conv_out.weight", [](TensorDesc& t) { t.ne = {6, 8}; }),
         "qwen3_asr: tensor \"enc.conv_out.weight\" shape mismatch: expected ne[0]=4, got 6"},
        {"missing embedding", nullptr, drop_tensor("dec.token_embd.weight"),
         "qwen3_asr: missing tensor \"dec.token_embd.weight\""},
        {"embedding width", nullptr,
         edit_tensor("dec.token_embd.weight", [](TensorDesc& t) { t.ne[0] = 8; }),
         "qwen3_asr: dec.token_embd.weight ne[0]=8, expected 16"},
        {"embedding rows", nullptr,
         edit_tensor("dec.token_embd.weight", [](TensorDesc& t) { t.ne[1] = 100; }),
         "qwen3_asr: dec.token_embd.weight ne[1]=100, expected " + V},
        {"gate and up differ", nullptr,
         edit_tensor("dec.blocks.1.ffn.up.weight", [](TensorDesc& t) { t.type = GGML_TYPE_F16; }),
         "qwen3_asr: ffn gate/up dtype mismatch at layer 1 (0 vs 1)"},
        {"filterbank size", [](GgufBuilder& b) { b.tensor({"frontend.mel_filterbank", GGML_TYPE_F32, {7}, {}}); },
         nullptr, "qwen3_asr: tensor \"frontend.mel_filterbank\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one path, so each file takes the place of the one before it.
        expect_refused(write_edited(dir_.file(std::string("b.gguf")), tensors, gguf, c.edit, c.keys), c.message,
                       c.what);
    }
}

// ---- encoder geometry and inputs

TEST(Qwen3AsrGeometry, ChunksAndTokens) {
    // A chunk is two windows of frames, and three halvings that round up turn frames into tokens:
    // 100 gives 50, 25, 13. With 101 frames the second chunk holds 1 frame and 1 token, so 26
    // tokens are computed with padding and 13 + 1 = 14 are valid. With window 8, 51 frames make
    // three chunks of 16 and one of 3: 3 * 2 + 1 = 7 valid of 8.
    struct Case {
        int32_t frames, window;
        int32_t chunks, last_frames, per_chunk, last_tokens, padded, valid;
    } cases[] = {
        {1, 50, 1, 1, 13, 1, 13, 1},     {100, 50, 1, 100, 13, 13, 13, 13}, {101, 50, 2, 1, 13, 1, 26, 14},
        {51, 8, 4, 3, 2, 1, 8, 7},       {0, 50, 0, 0, 0, 0, 0, 0},         {100, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        tvk::qwen3_asr::Hparams h;
        h.n_window = c.window;
        const auto g = tvk::qwen3_asr::chunk_geometry(c.frames, h);
        SCOPED_TRACE(std::to_string(c.frames) + " / " + std::to_string(c.window));
        // The frame count and the chunk size are reported even where no chunk can be formed; with
        // zero frames or a zero window the remaining fields are 0.
        EXPECT_EQ(g.n_frames, c.frames);
        EXPECT_EQ(g.chunk, 2 * c.window);
        EXPECT_EQ(g.n_chunks, c.chunks);
        EXPECT_EQ(g.last_chunk_frames, c.last_frames);
        EXPECT_EQ(g.tokens_per_chunk, c.per_chunk);
        EXPECT_EQ(g.last_chunk_tokens, c.last_tokens);
        EXPECT_EQ(g.padded_tokens, c.padded);
        EXPECT_EQ(g.valid_tokens, c.valid);
    }
}

TEST(Qwen3AsrGeometry, MelChunksAndPositions) {
    tvk::qwen3_asr::Hparams h;
    h.n_window = 2;  // chunks of 4 frames
    // Six frames in chunks of four: one full chunk and one that holds two.
    const auto g = tvk::qwen3_asr::chunk_geometry(6, h);
    std::vector<float> mel(2 * 6);
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = float(i + 1);
    std::vector<float> out;
    tvk::qwen3_asr::split_mel_chunks(mel.data(), 2, 6, g, out);
    // The input has one row per mel bin, 1 to 6 and 7 to 12. The output goes chunk by chunk with
    // the bins as rows inside, so frames 5 and 6 come after both rows of the first chunk, and the
    // short chunk is filled up with zeros.
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 7, 8, 9, 10, 5, 6, 0, 0, 11, 12, 0, 0}));
    const auto pos = tvk::qwen3_asr::chunk_positions(8, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) {
            // Sines fill the first half of a row and cosines the second. The divisor is half the
            // width minus one, here 3, so the rates run from 1 at j = 0 to exactly 1/10000 at j =
            // 3.
            const double w = std::exp(-std::log(10000.0) * j / 3.0);
            EXPECT_FLOAT_EQ(pos[size_t(i) * 8 + j], float(std::sin(i * w)));
            EXPECT_FLOAT_EQ(pos[size_t(i) * 8 + 4 + j], float(std::cos(i * w)));
        }
    // An odd width cannot be split into sine and cosine halves; the table keeps its size of 7 * 3
    // but is all zeros.
    EXPECT_EQ(tvk::qwen3_asr::chunk_positions(7, 3), std::vector<float>(21, 0.0f));
}

// ---- prompt

TEST_F(Qwen3Asr, PromptLayoutWithHintVocabularyAndContext) {
    const QwenAsrDims d;
    ASSERT_EQ(load(qwen_asr_gguf(d, qwen_asr_tensors(d, seeded_weights(1)))), 0);
    const tvk::Tokenizer& tok = m().vocab;
    auto enc = [&](const std::string& t) {
        std::vector<int32_t> ids;
        EXPECT_EQ(tvk::encode(tok, t, ids), 0);
        return ids;
    };
    std::vector<int32_t> hint;
    ASSERT_EQ(tvk::qwen3_asr::render_language_hint(tok, "en", hint), 0);
    // The hint is the encoded words followed by the marker's id. The marker is added as an id and
    // not as text, so the expectation is built the same way.
    std::vector<int32_t> want_hint = enc("language English");
    want_hint.push_back(kQwAsrText);
    EXPECT_EQ(hint, want_hint);
    // The lookup is exact: upper case and region suffixes are refused, and so is a code that has
    // no name in the table.
    for (const char* bad : {"EN", "en-US", "nb"}) {
        EXPECT_EQ(tvk::qwen3_asr::render_language_hint(tok, bad, hint), TALEVERK_STATUS_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                             std::string("qwen3_asr: no canonical publisher name for language=\"") + bad + "\""));
    }

    taleverk_run_params p;
    taleverk_run_params_init(&p);
    // The empty term in the middle has to vanish without leaving a second space: the joined text
    // is "hello world".
    const char* terms[] = {"hello", "", "world"};
    p.vocabulary = terms;
    p.n_vocabulary = 3;
    p.prompt = "cat";
    std::vector<int32_t> context;
    ASSERT_EQ(tvk::qwen3_asr::build_context_tokens(tok, &p, 100, context), 0);
    std::vector<int32_t> want = enc("hello world");
    // Context after vocabulary is encoded on its own with a space in front. Without vocabulary, as
    // checked below, it has no such space. Encoding the whole string at once could split it
    // differently, so the two parts are encoded apart here too.
    const auto tail = enc(" cat");
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(context, want);
    p.n_vocabulary = 0;
    ASSERT_EQ(tvk::qwen3_asr::build_context_tokens(tok, &p, 100, context), 0);
    EXPECT_EQ(context, enc("cat"));
    ASSERT_EQ(tvk::qwen3_asr::build_context_tokens(tok, nullptr, 100, context), 0);
    EXPECT_TRUE(context.empty());

    // Two recognisable ids in place of real context, to see where in the layout the context lands.
    const std::vector<int32_t> ctx_ids{500, 501};
    std::vector<int32_t> ids;
    std::vector<int64_t> at;
    // The audio positions follow from the layout: three tokens open the system turn, two are
    // context, then come im_end, newline, im_start, user, newline and audio start. That makes 11
    // tokens, so the three placeholders sit at 11, 12 and 13, where the encoder output is spliced
    // in.
    tvk::qwen3_asr::assemble_prompt(m().hparams, m().chat_ids, 3, ctx_ids, &hint, ids, at);
    std::vector<int32_t> expect = {kQwImStart, kQwSystem, kQwNewline, 500, 501, kQwImEnd, kQwNewline, kQwImStart,
                                   kQwUser, kQwNewline, kQwAudioStart, kQwAudioPad, kQwAudioPad, kQwAudioPad,
                                   kQwAudioEnd, kQwImEnd, kQwNewline, kQwImStart, kQwAssistant, kQwNewline};
    // hint also went through the refused calls above. The same vector feeds the call and the
    // expectation, so this check of the layout does not depend on what those calls left in it.
    expect.insert(expect.end(), hint.begin(), hint.end());
    EXPECT_EQ(ids, expect);
    EXPECT_EQ(at, (std::vector<int64_t>{11, 12, 13}));
    // Without context and hint 15 fixed tokens remain, 9 before the audio and 6 after it. The
    // vectors still hold the earlier prompt, so the sizes also show that they are replaced and not
    // appended to.
    tvk::qwen3_asr::assemble_prompt(m().hparams, m().chat_ids, 4, {}, nullptr, ids, at);
    EXPECT_EQ(ids.size(), 15u + 4u);
    EXPECT_EQ(at.front(), 9);
}

// ---- encoder and prefill against plain loops

Vec reference_encoder(const QwenAsrModel& m, const Vec& mel, int32_t frames) {
    // Computes the encoder output from the mel and the model's own weights, step by step in plain
    // loops, as the yardstick for the graph. Each chunk goes through the convolutions, the
    // projection and the position table alone; the chunks are then joined, padding is cut off, and
    // the transformer layers run over the whole sequence.
    const auto& h = m.hparams;
    const auto& w = m.weights;
    // The geometry comes from the code under test; it has its own check against fixed numbers in
    // ChunksAndTokens.
    const auto g = tvk::qwen3_asr::chunk_geometry(frames, h);
    const int d = h.enc_d_model, C = h.downsample_hidden, M = h.num_mel_bins;
    Vec x;  // [d, padded]
    for (int k = 0; k < g.n_chunks; ++k) {
        // Zero-filled, because only the real frames of the last chunk are copied in. The rest has
        // to be zero as in split_mel_chunks, since the convolutions at the edge see it.
        Vec img(size_t(g.chunk) * M, 0.0f);  // [chunk, M]
        const int len = k == g.n_chunks - 1 ? g.last_chunk_frames : g.chunk;
        for (int r = 0; r < M; ++r)
            for (int t = 0; t < len; ++t) img[size_t(r) * g.chunk + t] = mel[size_t(r) * frames + k * g.chunk + t];
        // W is time and H the mel bins. Both are halved by each convolution, and Wo and Ho are set
        // by the call; they become the input size of the next round.
        int W = g.chunk, H = M, IC = 1, Wo = 0, Ho = 0;
        Vec y = img;
        for (int i = 0; i < 3; ++i) {
            y = ref_conv2d(y, W, H, IC, host(w.conv_w[i]), 3, 3, C, 2, 1, 1, false, Wo, Ho);
            const Vec b = host(w.conv_b[i]);
            for (int c = 0; c < C; ++c)
                for (int j = 0; j < Wo * Ho; ++j) {
                    // One bias per channel, added before the GELU, after each of the three
                    // convolutions.
                    float& v = y[size_t(c) * Wo * Ho + j];
                    v = gelu_erf(v + b[c]);
                }
            W = Wo, H = Ho, IC = C;
        }
        Vec feat(size_t(C) * H * W);
        // The convolution output has time running fastest, while the projection wants all values
        // of one time step side by side. This reorders to step, then channel, then mel bin;
        // swapping the last two would pair the values with the wrong projection weights.
        for (int t = 0; t < W; ++t)
            for (int c = 0; c < C; ++c)
                for (int f = 0; f < H; ++f) feat[(size_t(t) * C + c) * H + f] = y[(size_t(c) * H + f) * W + t];
        // No bias in this projection, unlike the other linear steps here.
        Vec z = ref_linear(feat, C * H, W, host(w.conv_out_w), d, nullptr);
        for (int t = 0; t < W; ++t)
            for (int j = 0; j < d / 2; ++j) {
                // t counts from the start of the chunk, so positions begin again at 0 in each
                // chunk. The formula is that of chunk_positions and needs d above 2, or the
                // divisor would be zero.
                const double om = std::exp(-std::log(10000.0) * j / (d / 2 - 1));
                z[size_t(t) * d + j] += float(std::sin(t * om));
                z[size_t(t) * d + d / 2 + j] += float(std::cos(t * om));
            }
        x.insert(x.end(), z.begin(), z.end());
    }
    const int T = g.valid_tokens;
    // Cuts the tokens that come from padding. Only the last chunk can be partly filled, so they
    // all lie at the end and shortening the vector is enough.
    x.resize(size_t(d) * T);
    // The layers normalise first: the normalised copy goes through attention or the feed-forward
    // part, and the result is added to the untouched x.
    for (const auto& l : w.enc) {
        const Vec nw = host(l.norm_attn_w), nb = host(l.norm_attn_b);
        Vec r = ref_layer_norm(x, d, &nw, &nb, 1e-5);
        const Vec qb = host(l.q_b), kb = host(l.k_b), vb = host(l.v_b), ob = host(l.out_b);
        Vec q = ref_linear(r, d, T, host(l.q_w), d, &qb), k = ref_linear(r, d, T, host(l.k_w), d, &kb),
            v = ref_linear(r, d, T, host(l.v_w), d, &vb);
        // No mask is passed: attention runs over all T tokens, across chunk borders, although the
        // convolutions kept the chunks apart.
        Vec a = ref_linear(ref_attention(q, k, v, d, h.enc_n_heads, T, T), d, T, host(l.out_w), d, &ob);
        for (size_t i = 0; i < x.size(); ++i) x[i] += a[i];
        const Vec fw = host(l.norm_ffn_w), fb = host(l.norm_ffn_b), b1 = host(l.fc1_b), b2 = host(l.fc2_b);
        Vec f = ref_linear(ref_layer_norm(x, d, &fw, &fb, 1e-5), d, T, host(l.fc1_w), h.enc_ffn_dim, &b1);
        for (float& e : f) e = gelu_erf(e);
        f = ref_linear(f, h.enc_ffn_dim, T, host(l.fc2_w), d, &b2);
        for (size_t i = 0; i < x.size(); ++i) x[i] += f[i];
    }
    // Final norm, then two projections with a GELU between them. The last one brings the width to
    // output_dim, which the loader requires to equal the decoder's hidden size so that the rows
    // can take the place of token embeddings.
    const Vec pw = host(w.ln_post_w), pb = host(w.ln_post_b), b1 = host(w.proj1_b), b2 = host(w.proj2_b);
    Vec y = ref_linear(ref_layer_norm(x, d, &pw, &pb, 1e-5), d, T, host(w.proj1_w), d, &b1);
    for (float& e : y) e = gelu_erf(e);
    return ref_linear(y, d, T, host(w.proj2_w), h.output_dim, &b2);
}


TEST_F(Qwen3Asr, EncoderAndSplicedPrefillEqualPlainLoops) {
    const QwenAsrDims d;
    ASSERT_EQ(load(qwen_asr_gguf(d, qwen_asr_tensors(d, seeded_weights(3)))), 0);
    const std::vector<float> a = audio(0.5);
    // Status 0 is not demanded: seeded weights may well run into the repetition guard or the
    // budget, which give positive statuses, and the encoder output is there all the same.
    ASSERT_GE(taleverk_run(session_.get(), a.data(), int32_t(a.size()), nullptr), 0);
    // 500 ms at 80 ms a token is 6.25, rounded up to 7.
    ASSERT_EQ(s().t_enc, 7);
    // Starts from the mel the session computed, so a difference here points to the encoder and not
    // to the front end.
    const Vec want_enc = reference_encoder(m(), s().mel, s().n_mel_frames);
    EXPECT_LT(max_abs_diff(s().enc_out, want_enc), 2e-4f);

    // The prefill graph, flash and plain, last row only and whole, on the model's weights.
    std::vector<int32_t> ids;
    std::vector<int64_t> at;
    tvk::qwen3_asr::assemble_prompt(m().hparams, m().chat_ids, s().t_enc, {kQwHei, kQwVerden}, nullptr, ids, at);
    // One reference serves all four variants below: neither the attention kernel nor the number of
    // output rows may change the logits beyond the tolerance.
    const Vec want = ref_tied_prefill(m().decoder, ids, int32_t(at.front()), s().enc_out, s().t_enc);
    const int32_t T = int32_t(ids.size());
    for (bool flash : {false, true})
        for (bool last_only : {false, true}) {
            SCOPED_TRACE(std::to_string(flash) + std::to_string(last_only));
            causal_lm::KvCache kv;
            // Each variant gets a cache of its own, so none can read what another wrote. Its 64
            // positions hold the prompt of 15 + 2 + 7 = 24 tokens.
            ASSERT_TRUE(causal_lm::kv_init(kv, m().backend, 64, d.kv_heads, d.head_dim, d.dec_layers, 0));
            // no_alloc is set: the 16 MiB hold the descriptions of tensors and graph, not their
            // data.
            tvk::ContextPtr ctx(ggml_init(ggml_init_params{16 << 20, nullptr, true}));
            // The last length is what remains after the audio: 24 - 11 - 7 = 6. The builder
            // refuses a prompt whose three parts do not add up, as the next test shows.
            auto g = tvk::qwen3_asr::build_prefill_graph(ctx.get(), m().weights, m().hparams, kv, T, s().t_enc,
                                                         int32_t(at.front()), T - int32_t(at.front()) - s().t_enc,
                                                         flash, last_only);
            ASSERT_NE(g.graph, nullptr);
            const Vec logits = compute_prefill(m().selection.backends, g.graph, g.input_ids, ids, g.enc_out,
                                               s().enc_out, g.positions, g.mask, g.logits);
            EXPECT_LT(max_abs_diff(logits, want), 5e-4f);
            causal_lm::kv_free(kv);
        }
}

TEST_F(Qwen3Asr, GraphBuildersRefuseBadGeometry) {
    const QwenAsrDims d;
    ASSERT_EQ(load(qwen_asr_gguf(d, qwen_asr_tensors(d, seeded_weights(3)))), 0);
    tvk::ContextPtr ctx(ggml_init(ggml_init_params{16 << 20, nullptr, true}));
    causal_lm::KvCache none;
    // 9 + 7 + 5 is 21, one more than the stated prompt of 20.
    auto pg = tvk::qwen3_asr::build_prefill_graph(ctx.get(), m().weights, m().hparams, s().kv, 20, 7, 9, 5, true, true);
    EXPECT_EQ(pg.graph, nullptr);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "qwen3_asr decoder: prefix_len(9) + T_enc(7) + suffix_len(5) != T_prompt(20)"));
    // Now the lengths add up to 21, so the empty cache is the only thing left to refuse.
    pg = tvk::qwen3_asr::build_prefill_graph(ctx.get(), m().weights, m().hparams, none, 21, 7, 9, 5, true, true);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "qwen3_asr decoder: kv_cache not initialized"));
    // A step graph cannot look at more positions than the cache holds; the session's holds 2048
    // from the start.
    auto sg = causal_lm::build_tied_step(ctx.get(), m().decoder, s().kv, 4096, true);
    EXPECT_EQ(sg.graph, nullptr);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "qwen3_asr step: max_n_kv=4096 exceeds kv_cache.n_ctx=2048"));
    // A default geometry has no chunks, so there is nothing to build an encoder for.
    tvk::qwen3_asr::ChunkGeometry g;
    auto eg = tvk::qwen3_asr::build_encoder_graph(ctx.get(), m().weights, m().hparams, g, GGML_TYPE_F32);
    EXPECT_EQ(eg.graph, nullptr);
    EXPECT_TRUE(log_.contains("qwen3_asr encoder: invalid arg (ctx="));
}

// ---- planted decoders

const std::vector<int32_t> kDetected = {kQwLanguage, kQwSpace, kQwEnglish, kQwAsrText, kQwHei, kQwVerden, kQwDot};

TEST_F(Qwen3Asr, PlantedTranscriptsAndTheirLanguage) {
    // The first list of a plant holds the token the prompt ends with, the second what is written
    // from there. A prompt without a hint ends with a newline; with a hint it ends with the
    // marker, which is why the hinted case starts from kQwAsrText. In that case the language is in
    // the prompt and not in the output, so nothing is detected.
    struct Case {
        const char* what;
        QwenPlant plant;
        const char* language;
        std::string full, raw, detected;
    } cases[] = {
        {"detected", {{kQwNewline}, kDetected}, nullptr, " Hei verden.", "language English<asr_text> Hei verden.", "en"},
        {"name outside the table", {{kQwNewline}, {kQwLanguage, kQwSpace, kQwKlingon, kQwAsrText, kQwHei}},
         nullptr, " Hei", "language Klingon<asr_text> Hei", ""},
        {"no marker", {{kQwNewline}, {kQwHei, kQwVerden}}, nullptr, " Hei verden", " Hei verden", ""},
        {"hinted", {{kQwAsrText}, {kQwHei, kQwVerden, kQwDot}}, "en", " Hei verden.", " Hei verden.", ""},
        {"end at once", {{kQwNewline}, {kQwImEnd}}, nullptr, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plant(c.plant);
        ASSERT_EQ(transcribe(1.0, c.language), 0);
        EXPECT_EQ(text(), c.full);
        // raw keeps the language line and the marker that the text above drops. A name outside the
        // table is dropped from the text as well, but yields no language code.
        EXPECT_EQ(raw(), c.raw);
        EXPECT_EQ(s().detected_language, c.detected);
        // One segment over the whole audio, even when the decoder ends at once and the text is
        // empty.
        ASSERT_EQ(s().segments.size(), 1u);
        EXPECT_EQ(s().segments[0].t0_ms, 0);
        EXPECT_EQ(s().segments[0].t1_ms, 1000);
        EXPECT_EQ(s().output_truncated, 0);
        EXPECT_EQ(s().kv.n_ctx, 2048);  // the session's first cache is large enough: reused, never shrunk
    }
}

TEST_F(Qwen3Asr, BudgetRepetitionAndContextStops) {
    // Fifteen different letters, so no shorter block repeats inside the cycle. In this vocabulary
    // the ids of these letters are their byte values, which lets the expected text be built
    // straight from the ids.
    std::vector<int32_t> cycle;
    for (int32_t c = 'a'; c <= 'o'; ++c) cycle.push_back(c);
    std::string block(cycle.begin(), cycle.end());
    {
        // A cycle of 15 tokens: the guard fires after 120 and keeps one block.
        plant({{kQwNewline}, cycle, cycle.front()});
        EXPECT_EQ(transcribe(0.5), TALEVERK_STATUS_OUTPUT_REPETITION);
        EXPECT_EQ(text(), block);
        EXPECT_EQ(s().output_repetition, 1);
        EXPECT_FALSE(log_.contains("output truncated"));
        EXPECT_TRUE(log_.contains("qwen3_asr run: output began repeating a 15-token block"));
    }
    {
        // Without the guard the budget (256, the floor) stops it.
        setenv("TALEVERK_NO_REPETITION_GUARD", "1", 1);
        tvk::reset_repetition_guard_for_testing();
        plant({{kQwNewline}, cycle, cycle.front()});
        log_.clear();
        // EXPECT and not ASSERT: leaving the test here would keep the variable set for the tests
        // that follow.
        EXPECT_EQ(transcribe(0.5), TALEVERK_STATUS_OUTPUT_TRUNCATED);
        unsetenv("TALEVERK_NO_REPETITION_GUARD");
        tvk::reset_repetition_guard_for_testing();
        // One byte per token, so 256 tokens are 17 whole blocks and one more letter.
        EXPECT_EQ(text().size(), 256u);
        EXPECT_EQ(text().substr(0, 15), block);
        EXPECT_EQ(s().output_truncated, 1);
        EXPECT_TRUE(log_.has(TALEVERK_LOG_WARN,
                             "qwen3_asr run: output truncated at 256 tokens — decode reached the generation budget "
                             "before end-of-stream; the transcript may be incomplete."));
    }
    {
        // 22 prompt positions + 256 reserved do not fit in 270: 17 before decoding.
        plant({{kQwNewline}, kDetected}, 270);
        EXPECT_EQ(transcribe(0.5), TALEVERK_STATUS_AUDIO_TOO_LONG);
        EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                             "qwen3_asr run: input too long — 7 audio + 15 prompt tokens leave no room for output "
                             "within the 270-token context (need 278). Shorten the audio (see "
                             "taleverk_capabilities.max_audio_ms) or split it into segments."));
        EXPECT_EQ(taleverk_full_text(session_.get()), std::string());
        // The exact limit: 7 + 15 + 256 = 278 positions are enough, so the same audio now passes.
        plant({{kQwNewline}, kDetected}, 278);
        EXPECT_EQ(transcribe(0.5), 0);
        EXPECT_EQ(text(), " Hei verden.");
    }
}

TEST_F(Qwen3Asr, AbortAndUnknownLanguage) {
    plant({{kQwNewline}, kDetected});
    // Aborts as soon as it is asked. It is taken away again before the next run, which would
    // otherwise end as aborted and not show the language refusal.
    s().abort_callback = [](void*) { return true; };
    EXPECT_EQ(transcribe(0.5), TALEVERK_STATUS_ABORTED);
    s().abort_callback = nullptr;
    EXPECT_EQ(transcribe(0.5, "xx"), TALEVERK_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"xx\""));
}

// ---- batched runs


using Qwen3AsrBatch = Qwen3Asr;

TEST_F(Qwen3AsrBatch, SeededModelBatchedEqualsSerial) {
    const QwenAsrDims d;
    // Single-precision caches: the two roads round alike.
    ASSERT_EQ(load(qwen_asr_gguf(d, qwen_asr_tensors(d, seeded_weights(3))), 0, 1), 0);
    // The empty second item fails alone: the batch call still returns 0 and the other three are
    // decoded.
    const Items items({0.5, 0.0, 0.7, 0.3});
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    // run_batch is called through the model's ops, so old records are removed by hand; the count
    // below then covers this batch only.
    s().batch_results.clear();
    ASSERT_EQ(m().ops->run_batch(session_.get(), items.ptrs.data(), items.counts.data(), 4, &p), 0);
    // Copied before the single runs below, which use the same session.
    const auto batched = s().batch_results;
    ASSERT_EQ(batched.size(), 4u);
    EXPECT_EQ(batched[1].status, TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s().kv_batch_items, 4);  // the batched road was taken
    // Item 1 is left out because it was refused for having no audio.
    for (size_t i : {0u, 2u, 3u}) {
        SCOPED_TRACE(i);
        const taleverk_status alone = taleverk_run(session_.get(), items.ptrs[i], items.counts[i], &p);
        EXPECT_EQ(batched[i].status, alone);
        EXPECT_EQ(batched[i].raw_text, raw());
        // Rules out that the comparison above passed on two empty strings.
        EXPECT_FALSE(raw().empty());
    }
}

TEST_F(Qwen3AsrBatch, PlantedItemsWithHintEndsAndStops) {
    plant({{kQwAsrText}, {kQwHei, kQwVerden, kQwDot}});
    // The statuses are listed per item. The empty third one gets 1 and does not disturb its
    // neighbours.
    expect_batch_equals_serial(Items({0.5, 1.0, 0.0, 0.2}), {0, 0, 1, 0}, "en");
    plant({{kQwNewline}, kDetected});
    expect_batch_equals_serial(Items({0.4, 0.9}), {0, 0});
    EXPECT_EQ(s().batch_results[0].detected_language, "en");

    std::vector<int32_t> cycle;
    for (int32_t c = 'a'; c <= 'o'; ++c) cycle.push_back(c);
    plant({{kQwNewline}, cycle, cycle.front()});
    // 19 is the repetition stop and, with the guard off further down, 18 the truncation at the
    // budget, the same codes as in single runs.
    expect_batch_equals_serial(Items({0.5, 0.5}), {19, 19});
    setenv("TALEVERK_NO_REPETITION_GUARD", "1", 1);
    tvk::reset_repetition_guard_for_testing();
    expect_batch_equals_serial(Items({0.5, 0.4}), {18, 18});
    unsetenv("TALEVERK_NO_REPETITION_GUARD");
    tvk::reset_repetition_guard_for_testing();
}

TEST_F(Qwen3AsrBatch, TooLongItemsAndTheSerialRoads) {
    // 300 positions hold 15 + T_enc + 256 for T_enc up to 29 (about 2.3 s).
    plant({{kQwNewline}, kDetected}, 300);
    // 4 s need 50 audio tokens, and 15 + 50 + 256 = 321 exceeds 300. Only that item gets 17; it
    // still counts among the three items of the batch cache checked below.
    expect_batch_equals_serial(Items({0.5, 4.0, 1.0}), {0, 17, 0});
    EXPECT_TRUE(log_.contains("qwen3_asr run_batch: utterance 1 input too long"));
    EXPECT_EQ(s().kv_batch_items, 3);
    s().batch_results.clear();
    const Items too_long({4.0, 5.0});
    // Even when no item can be decoded the call itself succeeds, and each item carries its own 17.
    ASSERT_EQ(m().ops->run_batch(session_.get(), too_long.ptrs.data(), too_long.counts.data(), 2, nullptr), 0);
    ASSERT_EQ(s().batch_results.size(), 2u);
    EXPECT_EQ(s().batch_results[0].status, 17);
    EXPECT_EQ(s().batch_results[1].status, 17);

    // One item, plain attention, or dumps (also for the first batch of the process): one by one.
    auto serial_road = [&](const Items& items) {
        log_.clear();
        s().batch_results.clear();
        EXPECT_EQ(m().ops->run_batch(session_.get(), items.ptrs.data(), items.counts.data(),
                                     int32_t(items.ptrs.size()), nullptr),
                  0);
        EXPECT_TRUE(log_.contains("qwen3_asr run: input too long"));
        EXPECT_FALSE(log_.contains("qwen3_asr run_batch: utterance"));
    };
    serial_road(Items({4.0}));
    // Plain attention alone forces the serial road here. The flag is put back before the dump
    // case, so that one is tested by itself.
    s().flash_decoder = false;
    serial_road(Items({4.0, 0.5}));
    s().flash_decoder = true;
    with_dumps(dir_.file("dumps"), [&] { serial_road(Items({4.0, 0.5})); });

    // A hint without a name fails the batch; an abort leaves no records.
    s().batch_results.clear();
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    p.language = "xx";
    const Items two({0.5, 0.5});
    // The hint belongs to the whole batch, so it is refused as the return value and not in a
    // record per item.
    EXPECT_EQ(m().ops->run_batch(session_.get(), two.ptrs.data(), two.counts.data(), 2, &p),
              TALEVERK_STATUS_UNSUPPORTED_LANGUAGE);
    s().abort_callback = [](void*) { return true; };
    EXPECT_EQ(m().ops->run_batch(session_.get(), two.ptrs.data(), two.counts.data(), 2, nullptr),
              TALEVERK_STATUS_ABORTED);
    EXPECT_TRUE(s().batch_results.empty());
}

TEST(LmGeneration, BudgetSpansAndStatus) {
    // Twelve tokens for each second of audio: 125 tokens of 80 ms are 10 s and give 120, 750 are
    // 60 s and give 720. Without a duration per token, the count of audio tokens is the budget.
    EXPECT_EQ(causal_lm::audio_generation_budget(80.0, 125), 120);
    EXPECT_EQ(causal_lm::audio_generation_budget(80.0, 750), 720);
    EXPECT_EQ(causal_lm::audio_generation_budget(0.0, 42), 42);
    EXPECT_EQ(causal_lm::audio_generation_budget(80.0, 0), 0);
    // The start value is doubled until it covers the need, then capped. 1024 is covered at once
    // and 1025 takes one doubling; 9000 passes 2048, 4096 and 8192 and ends at 16384. The cap wins
    // even over the need: 9000 under a cap of 1500 gives 1500.
    EXPECT_EQ(causal_lm::doubling_span(1024, 1024, 65536), 1024);
    EXPECT_EQ(causal_lm::doubling_span(1025, 1024, 65536), 2048);
    EXPECT_EQ(causal_lm::doubling_span(9000, 1024, 65536), 16384);
    EXPECT_EQ(causal_lm::doubling_span(9000, 1024, 1500), 1500);
    EXPECT_EQ(causal_lm::doubling_span(500, 448, 65536), 512 + 384);  // 448, 896
    EXPECT_EQ(causal_lm::doubling_span(5, 1024, 0), 0);
    // The limit is inclusive: 22 + 256 fill 278 positions exactly, and one more prompt token no
    // longer fits.
    EXPECT_TRUE(causal_lm::prompt_leaves_room(22, 256, 278));
    EXPECT_FALSE(causal_lm::prompt_leaves_room(23, 256, 278));
    const float v[] = {1, 3, 3, 2};
    // On a tie the first index wins: the two 3s are at 1 and 2. Batched and single runs pick the
    // same token only if they break ties alike.
    EXPECT_EQ(causal_lm::host_argmax(v, 4), 1);
    EXPECT_EQ(causal_lm::host_argmax(v, 1), 0);
    // Repetition comes before truncation when both hold.
    EXPECT_EQ(causal_lm::generation_status(true, true), 19);
    EXPECT_EQ(causal_lm::generation_status(false, true), 18);
    EXPECT_EQ(causal_lm::generation_status(false, false), 0);
}

}  // namespace
