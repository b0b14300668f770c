// MOSS: loading and its refusals, the prompt's time markers and vocabulary
// suffix, the encoder, adaptor and spliced prefill against plain loops
// written here, the speaker-turn parser, planted decoders for the stops,
// and batched runs equal to single runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/moss/moss.h"
#include "batch.h"
#include "batch_items.h"
#include "block_references.h"
#include "causal_lm_reference.h"
#include "family_files.h"
#include "graph_harness.h"
#include "lm_family_test.h"
#include "loaded_model.h"
#include "moss_model.h"

using namespace tvk::fixtures;
using namespace tvk_test;
using tvk::moss::MossModel;
using tvk::moss::MossSession;

namespace {

// Takes the first list by value and returns it extended, so nested calls spell an expected id
// sequence from left to right without touching the caller's lists.
std::vector<int32_t> cat(std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fixture for the tests that need a loaded model. A test first loads either planted weights, whose
// output is known in advance, or seeded weights, whose numbers are compared with loops or with a
// second run. Then it goes through transcribe() or the operations table and reads the outcome from
// s(), raw() and text(). Loading again inside a test replaces what m() and s() refer to, so
// expectations about an earlier model must come before the next load.
class Moss : public LmFamilyTest<MossModel, MossSession> {
protected:
    // The decoder built here emits the script token by token and then the tail. The default tail
    // is the end token, so the run stops by itself. Passing the script's first token as the tail
    // closes a loop that never reaches the end token, which is how the repetition and truncation
    // stops are provoked. An n_ctx of 0 leaves the context size to the loader.
    void plant(const std::vector<int32_t>& script, int32_t tail = kMsImEnd, int32_t n_ctx = 0) {
        const MossDims d;
        ASSERT_EQ(load(moss_gguf(d, planted_moss_tensors(d, script, tail)), n_ctx), 0);
    }
    // The weights come from a fixed seed, so results repeat from run to run, but what the decoder
    // writes has no meaning. Tests using it compare two computations and do not expect a
    // particular text.
    void seeded() {
        const MossDims d;
        ASSERT_EQ(load(moss_gguf(d, moss_tensors(d, seeded_weights(3))), 0, 1), 0);
    }
    // Runs a synthetic clip through the model's operations table and returns the run's status
    // unchecked, so callers can expect refusals as well as success. Diarization is on unless a
    // test says otherwise. The terms are taken by value: the run parameters hold only a pointer
    // into that vector, which has to live until run() returns.
    taleverk_status transcribe(double seconds, int32_t diarize = TALEVERK_CONTROL_ON,
                               int32_t timestamps = TALEVERK_TIMESTAMPS_AUTO, std::vector<const char*> terms = {}) {
        taleverk_run_params p;
        taleverk_run_params_init(&p);
        p.diarize = diarize;
        p.timestamps = timestamps;
        p.vocabulary = terms.data();
        p.n_vocabulary = int32_t(terms.size());
        const std::vector<float> a = lm_test_audio(seconds);
        return m().ops->run(session_.get(), a.data(), int32_t(a.size()), &p);
    }
};

// ---- loading

TEST_F(Moss, LoadsWithItsCapabilities) {
    const MossDims d;
    ASSERT_EQ(load(moss_gguf(d, moss_tensors(d, seeded_weights(1)))), 0);
    EXPECT_EQ(m().features, (1u << 3) | (1u << TALEVERK_FEATURE_DIARIZATION) | (1u << TALEVERK_FEATURE_VOCABULARY));
    taleverk_capabilities caps;
    taleverk_capabilities_init(&caps);
    ASSERT_EQ(taleverk_model_get_capabilities(model_.get(), &caps), 0);
    EXPECT_EQ(caps.native_sample_rate, 16000);
    EXPECT_EQ(caps.max_timestamp_kind, TALEVERK_TIMESTAMPS_SEGMENT);
    EXPECT_EQ(caps.supports_translate, 0);
    EXPECT_STREQ(taleverk_model_variant_string(model_.get()), "moss-transcribe-diarize");
    EXPECT_EQ(m().chat_template, "{{ moss }}");
    EXPECT_EQ(m().eos_id, kMsImEnd);
    EXPECT_TRUE(m().budget.valid);
    // Only the fixed parts of the prompt count as overhead. Audio positions are charged separately
    // at 40 ms each, which is 640 samples at 16000 Hz, the samples_per_position checked below.
    EXPECT_EQ(m().budget.prompt_overhead, int32_t(moss_prefix().size() + moss_suffix().size()));
    EXPECT_EQ(m().budget.reserved_output, 256);
    EXPECT_DOUBLE_EQ(m().budget.ms_per_audio_token, 40.0);
    EXPECT_EQ(m().budget.kv_elements_per_token, 2u * 8 * 1 * 2);
    EXPECT_EQ(s().kv.n_ctx, 2048);
    // One chunk of 1280 samples covers two positions of 640. The position counts in the later
    // tests follow from this: 0.2 s is 3200 samples, or 5 positions, and 0.5 s is 8000 samples, or
    // 12.5 rounded up to 13.
    EXPECT_EQ(tvk::moss::chunk_samples(m().hparams), 1280);
    EXPECT_EQ(tvk::moss::samples_per_position(m().hparams), 640);

    // The vocabulary bit needs the instruction's rendering to give the suffix.
    struct Case {
        const char* what;
        Keys keys;
        bool vocabulary;
    } cases[] = {
        {"no tail list", drop_key("stt.moss.prompt_instruction_tail_tokens"), false},
        {"tail of floats", [](GgufBuilder& b) { b.f32("stt.moss.prompt_instruction_tail_tokens", 1.0f); }, false},
        {"one id off", [](GgufBuilder& b) {
             // The tail and the instruction stay intact here, but the stored suffix no longer
             // equals what they render to, so the load must notice the mismatch by comparing ids
             // and not just by finding the keys.
             std::vector<int32_t> s = moss_suffix();
             s[4] = 'x';
             b.i32s("stt.moss.prompt_suffix_tokens", s);
         }, false},
        {"no instruction", drop_key("stt.moss.prompt_instruction"), false},
        {"swish, no tie flag, no window", [](GgufBuilder& b) {
             b.str("stt.moss.decoder.hidden_act", "swish");
             b.remove("stt.moss.decoder.tie_word_embeddings");
             b.remove("stt.frontend.n_samples");
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GgufBuilder b = moss_gguf(d, moss_tensors(d, seeded_weights(1)));
        c.keys(b);
        ASSERT_EQ(load(b), 0);
        EXPECT_EQ((m().features >> TALEVERK_FEATURE_VOCABULARY) & 1, c.vocabulary ? 1u : 0u);
    }
    // With stt.frontend.n_samples gone the chunk falls back to 480000 samples, 30 s at 16000 Hz,
    // in place of the 1280 the test file normally carries.
    EXPECT_EQ(tvk::moss::chunk_samples(m().hparams), 480000);
    GgufBuilder none = moss_gguf(d, moss_tensors(d, seeded_weights(1)));
    // A position limit of zero is accepted at load but leaves no usable budget, so callers have to
    // look at budget.valid before using the other budget fields.
    none.u32("stt.moss.decoder.max_position_embeddings", 0);
    ASSERT_EQ(load(none), 0);
    EXPECT_FALSE(m().budget.valid);
    // An embedding of any type and the right shape is taken.
    auto ts = moss_tensors(d, seeded_weights(1));
    for (auto& t : ts)
        if (t.name == "dec.token_embd.weight") t.type = GGML_TYPE_BF16;
    EXPECT_EQ(load(moss_gguf(d, ts)), 0);
}

// Each case starts from the same valid file and changes one thing, through its keys, its tensors,
// or both; a null member leaves that side as it was. The message is pinned together with the
// refusal, because a file can fail at several checks and only the text shows which one caught it.
TEST_F(Moss, BrokenFilesAreRefusedWithTheirMessage) {
    const MossDims d;
    const auto tensors = moss_tensors(d, seeded_weights(1));
    auto gguf = [&](const std::vector<TensorDesc>& ts) { return moss_gguf(d, ts); };
    const std::string V = std::to_string(moss_vocab_size());
    const std::string enc = "stt.moss.encoder.", dec = "stt.moss.decoder.";
    // All entries are the same id, one that lies inside the vocabulary, so the length of the list
    // is the only thing wrong with it.
    auto digits = [](int n) -> Keys {
        return [n](GgufBuilder& b) { b.i32s("stt.moss.digit_tokens", std::vector<int32_t>(size_t(n), '0')); };
    };
    // Changes the type and keeps name and shape, so the refusal has to come from a type check.
    auto retype = [](const char* name, ggml_type t) { return edit_tensor(name, [t](TensorDesc& x) { x.type = t; }); };
    struct Case {
        const char* what;
        Keys keys;
        Tensors edit;
        std::string message;
    } cases[] = {
        {"missing key", drop_key("stt.moss.audio_tokens_per_second"), nullptr,
         "moss: required KV \"stt.moss.audio_tokens_per_second\" missing or wrong type"},
        {"mistyped key", set_str(enc + "ffn_dim", "16"), nullptr,
         "moss: required KV \"stt.moss.encoder.ffn_dim\" missing or wrong type"},
        {"no prefix", drop_key("stt.moss.prompt_prefix_tokens"), nullptr,
         "moss: missing required KV stt.moss.prompt_prefix_tokens"},
        {"suffix as text", set_str("stt.moss.prompt_suffix_tokens", "x"), nullptr,
         "moss: KV stt.moss.prompt_suffix_tokens has wrong type (want i32 array)"},
        {"empty prefix", [](GgufBuilder& b) { b.i32s("stt.moss.prompt_prefix_tokens", {}); }, nullptr,
         "moss: KV stt.moss.prompt_prefix_tokens is an empty array"},
        {"nine digits", digits(9), nullptr, "moss: stt.moss.digit_tokens must have 10 entries, got 9"},
        {"eleven digits before the front end",
         [&](GgufBuilder& b) { digits(11)(b); b.remove("stt.frontend.type"); }, nullptr,
         "moss: stt.moss.digit_tokens must have 10 entries, got 11"},
        {"window as float", [](GgufBuilder& b) { b.f32("stt.frontend.n_samples", 1280.0f); }, nullptr,
         "moss: \"stt.frontend.n_samples\" has wrong type"},
        {"encoder zero", set_u32(enc + "num_mel_bins", 0), nullptr, "moss: encoder hparams must be positive"},
        {"encoder heads", set_u32(enc + "n_heads", 3), nullptr,
         "moss: encoder d_model (16) not divisible by n_heads (3)"},
        {"encoder act", set_str(enc + "activation", "relu"), nullptr,
         "moss: unsupported encoder activation \"relu\" (only gelu)"},
        {"adaptor width", set_u32("stt.moss.adaptor.input_dim", 16), nullptr,
         "moss: adaptor_input_dim (16) != dec_hidden (16) * merge (2)"},
        {"merge zero", set_u32("stt.moss.audio_merge_size", 0), nullptr,
         "moss: adaptor_input_dim (32) != dec_hidden (16) * merge (0)"},
        {"decoder zero", set_u32(dec + "head_dim", 0), nullptr, "moss: decoder hparams must be positive"},
        {"decoder heads", set_u32(dec + "n_kv_heads", 3), nullptr, "moss: n_heads (2) not divisible by n_kv_heads (3)"},
        {"decoder act", set_str(dec + "hidden_act", "gelu"), nullptr,
         "moss: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"front-end type", set_str("stt.frontend.type", "fbank"), nullptr, "moss: unsupported frontend type \"fbank\""},
        {"untied", [&](GgufBuilder& b) { b.boolean(dec + "tie_word_embeddings", false); }, nullptr,
         "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)"},
        {"encoder narrower than the adaptor reads",
         [&](GgufBuilder& b) { b.u32(enc + "d_model", 8).u32(enc + "n_heads", 2); }, nullptr,
         "moss: adaptor_input_dim (32) != enc_d_model (8) * merge (2)"},
        {"mel counts differ", set_u32("stt.frontend.num_mels", 20), nullptr,
         "moss: stt.frontend.num_mels (20) != stt.moss.encoder.num_mel_bins (16)"},
        {"prefix id outside", [&](GgufBuilder& b) { b.i32s("stt.moss.prompt_prefix_tokens", {1, moss_vocab_size()}); },
         nullptr, "moss: stt.moss.prompt_prefix_tokens holds " + V + ", outside the vocabulary (vocab_size " + V + ")"},
        {"suffix id negative", [&](GgufBuilder& b) { b.i32s("stt.moss.prompt_suffix_tokens", {-1}); }, nullptr,
         "moss: stt.moss.prompt_suffix_tokens holds -1, outside the vocabulary (vocab_size " + V + ")"},
        {"digit outside", [&](GgufBuilder& b) {
             std::vector<int32_t> v(10, '0');
             // Only the last of ten entries is bad, so the count passes and the range check has to
             // reach the end of the list.
             v[9] = 5000;
             b.i32s("stt.moss.digit_tokens", v);
         }, nullptr, "moss: stt.moss.digit_tokens holds 5000, outside the vocabulary (vocab_size " + V + ")"},
        {"audio id outside", set_u32("stt.moss.audio_token_id", 4000), nullptr,
         "moss: stt.moss.audio_token_id (4000) is outside the vocabulary (vocab_size " + V + ")"},
        {"vocabulary size", set_u32(dec + "vocab_size", 300), nullptr,
         "moss: tokenizer vocab (" + V + ") != decoder vocab_size (300)"},
        {"tokenizer size", [&](GgufBuilder& b) {
             std::vector<std::string> p = moss_pieces();
             p.push_back("extra");
             b.strs("tokenizer.ggml.tokens", p).i32s("tokenizer.ggml.token_type", std::vector<int32_t>(p.size(), 1));
         }, nullptr, "moss: tokenizer vocab (" + std::to_string(moss_vocab_size() + 1) + ") != decoder vocab_size (" + V + ")"},
        {"no end token", drop_key("tokenizer.ggml.eos_token_id"), nullptr, "moss: GGUF tokenizer has no eos_token_id"},
        {"template mistyped", set_u32("tokenizer.chat_template", 1), nullptr,
         "moss: optional KV \"tokenizer.chat_template\" has wrong type"},
        {"missing tensor", nullptr, drop_tensor("adaptor.norm_out.bias"), "moss: missing tensor \"adaptor.norm_out.bias\""},
        {"quantised stem", nullptr, retype("enc.conv.0.weight", GGML_TYPE_BF16),
         "moss: tensor \"enc.conv.0.weight\" type mismatch"},
        {"half q norm", nullptr, retype("dec.blocks.1.attn.q_norm.weight", GGML_TYPE_F16),
         "moss: tensor \"dec.blocks.1.attn.q_norm.weight\" type mismatch"},
        {"wrong shape", nullptr, edit_tensor("adaptor.fc1.weight", [](TensorDesc& t) { t.ne = {16, 16}; }),
         "moss: tensor \"adaptor.fc1.weight\" shape mismatch: expected ne[0]=32, got 16"},
        {"missing embedding", nullptr, drop_tensor("dec.token_embd.weight"), "moss: missing tensor \"dec.token_embd.weight\""},
        {"embedding rows", nullptr, edit_tensor("dec.token_embd.weight", [&](TensorDesc& t) { t.ne[1] += 1; }),
         "moss: dec.token_embd.weight shape [16," + std::to_string(moss_vocab_size() + 1) + "], expected [16," + V + "]"},
        {"gate and up differ", nullptr, retype("dec.blocks.1.ffn.gate.weight", GGML_TYPE_F16),
         "moss: ffn gate/up dtype mismatch at layer 1"},
        {"window table size", [](GgufBuilder& b) { b.tensor({"frontend.window", GGML_TYPE_F32, {7}, {}}); }, nullptr,
         "moss: tensor \"frontend.window\""},
    };
    for (const Case& c : cases) {
        // The label is traced because all cases share the same expectation line; without it a
        // failure would not say which entry of the table broke.
        SCOPED_TRACE(c.what);
        expect_refused(write_edited(dir_.file("b.gguf"), tensors, gguf, c.edit, c.keys), c.message, c.what);
    }
}

// ---- prompt

TEST(MossPrompt, TimeMarkersSpelledInDigits) {
    tvk::moss::MossHParams h;
    h.prompt_prefix_tokens = {1, 2};
    // Digit d gets the id 100 + d, so a marker can be read off the expected ids: {101, 100} spells
    // 10 and {102, 100} spells 20.
    for (int32_t c = 0; c < 10; ++c) h.digit_tokens.push_back(100 + c);
    h.audio_token_id = 7;
    h.audio_tokens_per_second = 12.5f;
    h.time_marker_every_seconds = 10;
    auto audio = [](int n) { return std::vector<int32_t>(size_t(n), 7); };
    struct Case {
        const char* what;
        int32_t t_enc;
        bool enabled;
        int32_t every;
        std::vector<int32_t> segment;
    } cases[] = {
        {"300 positions", 300, true, 10, cat(cat(cat(cat(audio(125), {101, 100}), audio(125)), {102, 100}), audio(50))},
        {"marker after the last position", 125, true, 10, cat(audio(125), {101, 100})},
        {"9.92 seconds", 124, true, 10, audio(124)},
        {"markers off", 300, false, 10, audio(300)},
        {"interval zero", 300, true, 0, audio(300)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h.enable_time_marker = c.enabled;
        h.time_marker_every_seconds = c.every;
        const auto p = tvk::moss::build_prompt(h, c.t_enc, {9});
        EXPECT_EQ(p.ids, cat(cat({1, 2}, c.segment), {9}));
        // Markers lengthen the prompt but add no audio positions. There is one index per encoder
        // position, and each points at an audio token and never at a marker digit, since the
        // embeddings are later copied to these indices.
        ASSERT_EQ(p.audio_positions.size(), size_t(c.t_enc));
        for (int32_t i : p.audio_positions) EXPECT_EQ(p.ids[size_t(i)], 7);
    }
    struct Kept {
        int64_t real;
        // Partial positions count as whole ones: 1280 samples fill one position, a single sample
        // more opens the second, and 480000 / 1280 gives 375. Zero or negative sample counts give
        // zero.
        int32_t positions;
    } kept[] = {{1, 1}, {1280, 1}, {1281, 2}, {480000, 375}, {0, 0}, {-3, 0}};
    for (const Kept& k : kept) EXPECT_EQ(tvk::moss::kept_positions(k.real, 1280), k.positions) << k.real;
    // The budget is twice the positions plus 128, at least 256, and cut to the room given as the
    // second argument. 10 positions would give 148 and are raised to 256; 100 give 328; a room of
    // 300 cuts that to 300; negative room gives 0, not a negative count.
    EXPECT_EQ(tvk::moss::generation_budget(10, 1000), 256);
    EXPECT_EQ(tvk::moss::generation_budget(100, 1000), 328);
    EXPECT_EQ(tvk::moss::generation_budget(100, 300), 300);
    EXPECT_EQ(tvk::moss::generation_budget(100, -4), 0);
}

TEST_F(Moss, VocabularySuffixAndThePromptOfARun) {
    const MossDims d;
    ASSERT_EQ(load(moss_gguf(d, moss_tensors(d, seeded_weights(1)))), 0);
    // Encodes with the loaded model's own vocabulary, so the expected ids follow the test
    // tokenizer and need not be written out by hand.
    auto enc = [&](const std::string& t) {
        std::vector<int32_t> ids;
        EXPECT_EQ(tvk::encode(m().vocab, t, ids), 0);
        return ids;
    };
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    // The empty term in the middle must vanish together with its separator: the expected text is
    // "Oslo, Bergen", with a single comma.
    const char* terms[] = {"Oslo", "", "Bergen"};
    p.vocabulary = terms;
    p.n_vocabulary = 3;
    std::vector<int32_t> suffix;
    int32_t n = 0;
    ASSERT_EQ(tvk::moss::vocabulary_suffix(m(), &p, 100, suffix, n), 0);
    const auto words = enc(" Hotwords: Oslo, Bergen");
    // The label and the terms go between the instruction and its tail, so the suffix still ends
    // with the same ids as the file's own. The count returned in n covers the inserted words
    // alone, not the whole suffix.
    EXPECT_EQ(suffix, cat(cat(cat(moss_instruction_head(), enc(kMsInstruction)), words), moss_instruction_tail()));
    EXPECT_EQ(n, int32_t(words.size()));
    // Only leading terms that fit; none fitting keeps the file's suffix.
    ASSERT_EQ(tvk::moss::vocabulary_suffix(m(), &p, 2, suffix, n), 0);
    EXPECT_EQ(suffix, moss_suffix());
    // A Chinese instruction takes the Chinese label.
    m().hparams.prompt_instruction = "\xE8\xBD\xAC\xE5\x86\x99";
    ASSERT_EQ(tvk::moss::vocabulary_suffix(m(), &p, 100, suffix, n), 0);
    const auto zh = enc("\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9AOslo, Bergen");
    EXPECT_EQ(suffix, cat(cat(cat(moss_instruction_head(), enc("\xE8\xBD\xAC\xE5\x86\x99")), zh),
                          moss_instruction_tail()));
    // The test changed the loaded model's own parameters, so the instruction is put back before
    // the full run below uses them.
    m().hparams.prompt_instruction = kMsInstruction;
    // A term naming a control piece ends the run with the refusal.
    EXPECT_NE(transcribe(0.2, TALEVERK_CONTROL_ON, TALEVERK_TIMESTAMPS_AUTO, {"<|im_end|>"}), 0);
}

// ---- encoder, adaptor and prefill against plain loops

// The audio embeddings of a clip, chunk by chunk from the front end.
Vec reference_encode(const MossModel& m, const std::vector<float>& samples) {
    const auto& h = m.hparams;
    const auto& w = m.weights;
    const int L = tvk::moss::chunk_samples(h), S = tvk::moss::samples_per_position(h), d = h.enc_d_model;
    Vec frames;
    for (size_t from = 0; from < samples.size(); from += size_t(L)) {
        const int r = int(std::min(samples.size() - from, size_t(L)));
        // The chunk starts as L zeros and receives only the r samples that exist, so a short last
        // chunk is padded with silence to the full window before the mel is computed.
        std::vector<float> chunk(size_t(L), 0.0f), mel;
        std::copy_n(samples.begin() + int64_t(from), r, chunk.begin());
        int32_t M = 0, F = 0;
        EXPECT_EQ(m.frontend->compute(chunk.data(), chunk.size(), mel, M, F, 1), 0);
        const Vec z = reference_audio_encoder(w, w.final_norm_w, w.final_norm_b, mel, M, F, d, h.enc_n_heads,
                                              h.enc_ffn_dim);
        // Frames that came from padding are dropped. For a last chunk of 640 samples,
        // kept_positions(640, 640) is 1, so 1 * 2 encoder frames stay. Trimming by positions and
        // not by frames keeps the total divisible by the merge size.
        const int kept = tvk::moss::kept_positions(r, S) * h.audio_merge_size;
        frames.insert(frames.end(), z.begin(), z.begin() + int64_t(kept) * d);
    }
    // Merging needs no copying: k consecutive frames of d values already lie side by side and are
    // read as one row of d * k values. For 0.2 s, 2 + 2 + 1 positions give 10 frames and n = 5.
    const int k = h.audio_merge_size, H = h.dec_hidden, n = int(frames.size()) / (d * k);
    const Vec b1 = host(w.fc1_b), b2 = host(w.fc2_b), nw = host(w.norm_out_w), nb = host(w.norm_out_b);
    Vec y = ref_linear(frames, d * k, n, host(w.fc1_w), H, &b1);
    // This is SiLU written out, e times the sigmoid of e, applied between the adaptor's two linear
    // layers.
    for (float& e : y) e = e / (1 + std::exp(-e));
    y = ref_linear(y, H, n, host(w.fc2_w), H, &b2);
    return ref_layer_norm(y, H, &nw, &nb, h.rms_norm_eps);
}

TEST_F(Moss, EncoderAdaptorAndPrefillEqualPlainLoops) {
    seeded();
    const std::vector<float> a = lm_test_audio(0.2);  // three chunks, the last of 640 samples
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash);
        s().enc_use_flash = flash;
        // Any status that is not negative will do. What random weights decode is not the subject
        // here; the run is made for the audio embeddings it leaves in the session.
        ASSERT_GE(m().ops->run(session_.get(), a.data(), int32_t(a.size()), nullptr), 0);
        EXPECT_LT(max_abs_diff(s().audio_embeds, reference_encode(m(), a)), 2e-4f);
    }
    // Five positions of 16 values each. The embeddings left by the last run above are reused below
    // as the audio part of the prompt.
    ASSERT_EQ(s().audio_embeds.size(), size_t(5 * 16));

    // The spliced prompt through the prefill graph, flash and plain, whole and last row.
    const auto& h = m().hparams;
    const auto pr = tvk::moss::build_prompt(h, 5, h.prompt_suffix_tokens);
    const int32_t T = int32_t(pr.ids.size()), H = h.dec_hidden;
    const Vec E = host(m().weights.token_embd);
    // Three views of one prompt. x holds the finished input rows for the reference: token
    // embeddings with the audio rows written over them. dense and keep are the graph's inputs for
    // the same splice: dense is zero except at audio rows, keep is 1 for text and 0 for audio. If
    // the two disagreed about a position, a row would be lost or doubled.
    Vec x, dense(size_t(T) * H, 0.0f), keep(size_t(T), 1.0f);
    for (int32_t i = 0; i < T; ++i) x.insert(x.end(), E.begin() + size_t(pr.ids[size_t(i)]) * H, E.begin() + size_t(pr.ids[size_t(i)] + 1) * H);
    for (size_t k = 0; k < pr.audio_positions.size(); ++k) {
        const size_t at = size_t(pr.audio_positions[k]);
        std::copy_n(s().audio_embeds.begin() + int64_t(k * H), H, x.begin() + int64_t(at * H));
        std::copy_n(s().audio_embeds.begin() + int64_t(k * H), H, dense.begin() + int64_t(at * H));
        keep[at] = 0.0f;
    }
    DecoderLayerRef proto{H, h.dec_n_heads, h.dec_n_kv_heads, h.dec_head_dim, h.dec_intermediate, h.rms_norm_eps,
                          h.rope_theta};
    const Vec want = reference_last_logits(m().weights.dec, proto, x, T, m().weights.output_norm, m().weights.token_embd);
    for (bool flash : {false, true})
        for (bool last_only : {false, true}) {
            SCOPED_TRACE(std::to_string(flash) + std::to_string(last_only));
            // The final true is no_alloc: the context holds only tensor and graph records, and the
            // scheduler gives the tensors their memory later. Each combination gets a context of
            // its own.
            tvk::ContextPtr ctx(ggml_init(ggml_init_params{16 << 20, nullptr, true}));
            auto g = tvk::moss::build_prefill(ctx.get(), m().weights, h, s().kv, T, flash, last_only);
            ASSERT_NE(g.graph, nullptr);
            // The scheduler still holds the allocation of the previous graph, so it is reset
            // before it takes a new one. Inputs can be written only after the allocation, because
            // until then the tensors have no storage.
            ggml_backend_sched_reset(s().sched.get());
            ASSERT_TRUE(ggml_backend_sched_alloc_graph(s().sched.get(), g.graph));
            ggml_backend_tensor_set(g.input_ids, pr.ids.data(), 0, pr.ids.size() * 4);
            ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, dense.size() * 4);
            ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * 4);
            std::vector<int32_t> pos(static_cast<size_t>(T));
            for (int i = 0; i < T; ++i) pos[size_t(i)] = i;
            ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * 4);
            // The mask is stored in half precision, hence 2 bytes per element in the copy below,
            // where the other inputs use 4. It is square, T by T, since the prompt starts at
            // position 0 and no earlier tokens are in the cache.
            std::vector<ggml_fp16_t> mask(size_t(T) * T);
            causal_lm::prefill_mask(mask.data(), T, T, 0);
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * 2);
            ASSERT_EQ(ggml_backend_sched_graph_compute(s().sched.get(), g.graph), GGML_STATUS_SUCCESS);
            // One row of vocabulary size is read in both modes, so last_only may change how much
            // the graph computes but not the row that comes out.
            Vec logits(static_cast<size_t>(moss_vocab_size()));
            ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * 4);
            EXPECT_LT(max_abs_diff(logits, want), 5e-4f);
        }
}

TEST_F(Moss, ChunkedPrefillGivesTheWholePrefillsTranscript) {
    // Seeded weights are used so that the prefill's numbers matter to the outcome.
    seeded();
    expect_chunked_prefill_like_whole([&] { return transcribe(0.3); }, "moss");
}

TEST_F(Moss, DumpsKeepTheResult) {
    // The names below follow the data through the model, from the mel input over encoder, merge
    // and adaptor to the injected prompt and the raw logits. Asking for intermediate values must
    // not alter what the run returns.
    plant({kMsS1, kMsHello});
    expect_dumps_keep_run_result(
        {"enc.mel.in", "enc.pos_add.out", "enc.block.1.out", "enc.ln_post.out", "enc.merge.out", "enc.adaptor.out",
         "dec.token_emb", "dec.audio_injected", "dec.block.1.out", "dec.out_before_head", "dec.logits_raw"});
}

// The lines of one "[profile]" per-operation table: each row's name, time
// and count, and the total its header states.
struct OpRow {
    std::string name;
    double ms = 0, pct = 0;
    long long count = 0;
};
// Finds the first table with this name and appends its rows, so the caller passes an empty vector
// and clears the log before the run it wants to examine. Returns false when the header is absent
// or a row does not parse. A header without rows still returns true, which is why the caller also
// checks that rows were found.
bool op_table(const LogCapture& log, const std::string& name, double& total, std::vector<OpRow>& rows) {
    const auto& lines = log.lines();
    const std::string head = "[profile] " + name + " per-op wall (node-by-node) total=";
    for (size_t i = 0; i < lines.size(); ++i) {
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test. The number is then read directly after "total=", and stod stops at the first
        // character that does not belong to it.
        if (lines[i].second.rfind(head, 0) != 0) continue;
        total = std::stod(lines[i].second.substr(head.size()));
        // Rows are recognised by three spaces after the tag, and the first line without them ends
        // the table.
        for (size_t j = i + 1; j < lines.size() && lines[j].second.rfind("[profile]   ", 0) == 0; ++j) {
            // %63s leaves room for the terminating zero in the 64 bytes, and all four fields must
            // convert. A row such as "MUL_MAT 1.25 ms 40.0% x12" gives the name, 1.25, 40 and 12;
            // blanks in the format match padding of any width.
            char op[64] = {};
            OpRow r;
            if (std::sscanf(lines[j].second.c_str(), "[profile]   %63s %lf ms %lf%% x%lld", op, &r.ms, &r.pct,
                            &r.count) != 4)
                return false;
            r.name = op;
            rows.push_back(r);
        }
        return true;
    }
    return false;
}

TEST_F(Moss, ProfileReportUnderPerfDebug) {
    plant({kMsIntro, kMsS1, kMsHello});
    ASSERT_EQ(transcribe(0.5), 0);
    // The text is kept from a run without the switch, so the profiled run can be compared with it.
    const std::string plain = raw();
    log_.clear();
    setenv("TALEVERK_PERF_DEBUG", "1", 1);
    const taleverk_status st = transcribe(0.5);
    // The variable is cleared before the status is asserted. A failing ASSERT leaves the test at
    // once and would otherwise leave profiling on for the tests after it.
    unsetenv("TALEVERK_PERF_DEBUG");
    ASSERT_EQ(st, 0);
    EXPECT_EQ(raw(), plain);  // node-by-node computing changes nothing
    // The 13 is the position count of 0.5 s of audio: 8000 samples at 640 per position is 12.5,
    // rounded up. The same number must appear as T_enc in the line.
    const int32_t T = int32_t(moss_prefix().size() + 13 + moss_suffix().size());
    bool decode_line = false;
    for (const auto& [level, line] : log_.lines())
        if (line.rfind("[profile] decode: prefill=", 0) == 0) {
            decode_line = true;
            EXPECT_EQ(level, TALEVERK_LOG_DEBUG);
            // Three steps: the prefill gives the first token, the steps the other two and the end.
            EXPECT_NE(line.find(" ms  steps=3  T_prompt=" + std::to_string(T) + "  T_enc=13"), std::string::npos)
                << line;
        }
    EXPECT_TRUE(decode_line);
    EXPECT_TRUE(log_.contains("[profile] === MOSS run: mel="));
    EXPECT_TRUE(log_.contains("(decoder_use_flash=1 encoder_use_flash=1)"));
    EXPECT_TRUE(log_.contains("[profile] step compute total="));
    EXPECT_TRUE(log_.contains("[profile] step overhead: input_set total="));
    for (const char* name : {"ENCODE", "DECODE"}) {
        SCOPED_TRACE(name);
        double total = -1;
        std::vector<OpRow> rows;
        ASSERT_TRUE(op_table(log_, name, total, rows));
        ASSERT_FALSE(rows.empty());
        double sum = 0, pct = 0;
        bool mul_mat = false;
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_GE(rows[i].ms, 0.0);  // positive, printed to two places
            EXPECT_GE(rows[i].count, 1);
            // Rows are expected from the slowest operation to the fastest; the first one has
            // nothing to be compared with.
            if (i > 0) {
                EXPECT_LE(rows[i].ms, rows[i - 1].ms);
            }
            sum += rows[i].ms;
            pct += rows[i].pct;
            mul_mat |= rows[i].name == "MUL_MAT";
        }
        EXPECT_TRUE(mul_mat);
        // The tolerances come from the printing. A time with two decimals is off by at most 0.005,
        // so the error of the sum grows with the number of rows, and a small constant covers the
        // rounding of the total. The percentages get ten times as much per row, as one printed
        // decimal needs.
        EXPECT_NEAR(sum, total, 0.005 * double(rows.size()) + 0.01);
        EXPECT_NEAR(pct, 100.0, 0.05 * double(rows.size()) + 0.1);
    }
    // Without the switch there is no report.
    log_.clear();
    ASSERT_EQ(transcribe(0.5), 0);
    EXPECT_FALSE(log_.contains("[profile]"));
}

// Each builder is called directly with a size it cannot serve and must answer with a null graph
// and a logged error, not with an assertion inside ggml. The messages all differ, so the shared
// log can be searched without clearing it between cases.
TEST_F(Moss, GraphBuildersRefuseBadGeometry) {
    seeded();
    tvk::ContextPtr ctx(ggml_init(ggml_init_params{16 << 20, nullptr, true}));
    const auto& w = m().weights;
    const auto& h = m().hparams;
    struct Case {
        std::function<ggml_cgraph*()> build;
        std::string message;
    } cases[] = {
        {[&] { return tvk::moss::build_encoder(ctx.get(), w, h, 7, true).graph; }, "moss encoder: invalid n_mel_frames=7"},
        {[&] { return tvk::moss::build_encoder(ctx.get(), w, h, 10, true).graph; },
         "moss encoder: T_enc=5 exceeds max_source_positions=4"},
        {[&] { return tvk::moss::build_adaptor(ctx.get(), w, h, 5).graph; }, "moss adaptor: invalid T_trim=5 (merge=2)"},
        {[&] { return tvk::moss::build_prefill(ctx.get(), w, h, s().kv, 4096, true, true).graph; },
         "moss decoder: T_prompt=4096 exceeds n_ctx=2048"},
        {[&] { return tvk::moss::build_prefill_chunk(ctx.get(), w, h, s().kv, 4, 3, true, true).graph; },
         "moss decoder: invalid chunk (T_chunk=4 max_n_kv=3)"},
        {[&] { return tvk::moss::build_step(ctx.get(), w, h, causal_lm::KvCache{}, 64, true).graph; },
         "moss step: invalid arg (max_n_kv=64)"},
        {[&] { return tvk::moss::build_prefill_batched(ctx.get(), w, h, s().kv, 8, 2, false).graph; },
         "moss prefill(batched): invalid arg (requires use_flash)"},
        {[&] { return tvk::moss::build_prefill_batched(ctx.get(), w, h, s().kv, 8, 2, true).graph; },
         "moss prefill(batched): kv_cache mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.build(), nullptr);
        EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, c.message));
    }
}

// ---- speaker turns

TEST(MossTranscript, SpeakerTurnsTimesAndTheirFillIn) {
    struct Seg {
        std::string text;
        int64_t t0, t1;
        int32_t speaker;
        bool operator==(const Seg&) const = default;
    };
    struct Case {
        std::string text;
        int64_t duration;
        std::vector<Seg> segments;
        std::string full;
    } cases[] = {
        {"[0.00][S1]Hello.[2.50][S2]Hi there.[4.12]", 9000,
         {{"Hello.", 0, 2500, 1}, {"Hi there.", 2500, 4120, 2}}, "Hello. Hi there."},
        {"[S1]Hello[S2]World", 3000, {{"Hello", 0, 0, 1}, {"World", 0, 3000, 2}}, "Hello World"},
        {"Intro [0.5][S1]Text", 2000, {{"Intro", 0, 500, 0}, {"Text", 500, 2000, 1}}, "Intro Text"},
        {"[3.0][4.0][S2]x", 5000, {{"[3.0]", 0, 4000, 0}, {"x", 4000, 5000, 2}}, "[3.0] x"},
        {"[1.2345][S1]a[1.2344][S2]b[7][S3]c", 9000,
         {{"a", 1235, 1235, 1}, {"b", 1234, 7000, 2}, {"c", 7000, 9000, 3}}, "a b c"},
        {"[S1]a[2.0][3.0][S2]b", 4000, {{"a", 0, 2000, 1}, {"b", 3000, 4000, 2}}, "a b"},
        {"[S2] \t[S1] b [x]\n", 100, {{"", 0, 0, 2}, {"b [x]", 0, 100, 1}}, "b [x]"},
        {"[S5]late[1.5]", 1000, {{"late", 0, 1500, 5}}, "late"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tvk::moss::Transcript t;
        ASSERT_TRUE(tvk::moss::parse_speaker_turns(c.text, c.duration, t));
        std::vector<Seg> got;
        for (const auto& s : t.segments) got.push_back({s.text, s.t0_ms, s.t1_ms, s.speaker_id});
        EXPECT_EQ(got, c.segments);
        EXPECT_EQ(t.full_text, c.full);
        size_t turns = 0;
        // Text before the first tag has a segment but no speaker entry, so only segments with a
        // speaker other than 0 are counted. Each case has at least one, which the access to
        // speakers[0] below relies on.
        for (const Seg& s : c.segments) turns += s.speaker != 0;
        ASSERT_EQ(t.speakers.size(), turns);
        EXPECT_TRUE(std::isnan(t.speakers[0].confidence));
    }
    // Without one valid speaker tag the parser returns false and the caller must use the text as
    // it is. Speaker 0, a missing number, trailing letters and 2147483648, one more than an
    // int32_t can hold, do not count as tags; a time alone is not enough either.
    for (const char* none : {"[S0]text", "plain [1.0] words", "[S]x", "[S2147483648]x", "[S12x]", ""}) {
        tvk::moss::Transcript t;
        EXPECT_FALSE(tvk::moss::parse_speaker_turns(none, 100, t)) << none;
    }
}

// ---- planted decoders

TEST_F(Moss, PlantedTranscriptsUnderTheRunsChoices) {
    // "Intro[0.5][S1]Hello[1.25][S2] verden"
    plant({kMsIntro, kMsHalf, kMsS1, kMsHello, kMsOneQuarter, kMsS2, kMsVerden});
    struct Case {
        int32_t diarize, timestamps;
        std::vector<tvk::SegmentEntry> segments;
        size_t speakers;
        int32_t kind;
    } cases[] = {
        {TALEVERK_CONTROL_ON, TALEVERK_TIMESTAMPS_AUTO,
         {{"Intro", 0, 500}, {"Hello", 500, 1250, 0, 0, 0, 0, 1}, {"verden", 1250, 2000, 0, 0, 0, 0, 2}}, 2,
         TALEVERK_TIMESTAMPS_SEGMENT},
        {TALEVERK_CONTROL_OFF, TALEVERK_TIMESTAMPS_SEGMENT,
         {{"Intro", 0, 500}, {"Hello", 500, 1250}, {"verden", 1250, 2000}}, 0, TALEVERK_TIMESTAMPS_SEGMENT},
        {TALEVERK_CONTROL_ON, TALEVERK_TIMESTAMPS_NONE,
         {{"Intro", 0, 0}, {"Hello", 0, 0, 0, 0, 0, 0, 1}, {"verden", 0, 0, 0, 0, 0, 0, 2}}, 2,
         TALEVERK_TIMESTAMPS_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.diarize) + "/" + std::to_string(c.timestamps));
        ASSERT_EQ(transcribe(2.0, c.diarize, c.timestamps), 0);
        // The run's choices shape only the segments and the speaker list. The raw text keeps its
        // marks and the clean text has none of them, whatever was asked for.
        EXPECT_EQ(raw(), "Intro[0.5][S1]Hello[1.25][S2] verden");
        EXPECT_EQ(text(), "Intro Hello verden");
        ASSERT_EQ(s().segments.size(), c.segments.size());
        for (size_t i = 0; i < c.segments.size(); ++i) {
            EXPECT_EQ(s().segments[i].text, c.segments[i].text);
            EXPECT_EQ(s().segments[i].t0_ms, c.segments[i].t0_ms);
            EXPECT_EQ(s().segments[i].t1_ms, c.segments[i].t1_ms);
            EXPECT_EQ(s().segments[i].speaker_id, c.segments[i].speaker_id);
        }
        EXPECT_EQ(s().speaker_segments.size(), c.speakers);
        EXPECT_EQ(s().returned_timestamp_kind, c.kind);
    }
    // Without speaker tags: the text as written over the whole clip.
    plant({kMsHello, kMsVerden});
    ASSERT_EQ(transcribe(0.5), 0);
    EXPECT_EQ(text(), "Hello verden");
    ASSERT_EQ(s().segments.size(), 1u);
    EXPECT_EQ(s().segments[0].t1_ms, 500);
    // Although timestamps were left on automatic, no times were found in the text, so the kind
    // reported is none and the single segment spans the clip.
    EXPECT_EQ(s().returned_timestamp_kind, TALEVERK_TIMESTAMPS_NONE);
    // A script that begins with the end token gives an empty transcript, which counts as a
    // successful run.
    plant({kMsImEnd});
    ASSERT_EQ(transcribe(0.5), 0);
    EXPECT_EQ(raw(), "");
    // Vocabulary terms rewrite the suffix; its last token still starts the script.
    plant({kMsHello});
    ASSERT_EQ(transcribe(0.5, TALEVERK_CONTROL_ON, TALEVERK_TIMESTAMPS_AUTO, {"Oslo"}), 0);
    EXPECT_EQ(text(), "Hello");
}

TEST_F(Moss, BudgetRepetitionAndContextStops) {
    std::vector<int32_t> cycle;
    for (int32_t c = 'a'; c <= 'm'; ++c) cycle.push_back(c);
    const std::string block(cycle.begin(), cycle.end());
    // Thirteen different letters whose tail leads back to the first, so the output would go on for
    // ever. The guard must stop it and leave a single copy of the block in the text.
    plant(cycle, cycle.front());
    EXPECT_EQ(transcribe(0.5), TALEVERK_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(text(), block);
    EXPECT_EQ(s().output_repetition, 1);
    setenv("TALEVERK_NO_REPETITION_GUARD", "1", 1);
    // The reset follows each change of the variable, here and when it is removed again, so that
    // the guard takes up the new setting.
    tvk::reset_repetition_guard_for_testing();
    struct Case {
        double seconds;
        size_t tokens;
    } cases[] = {{0.5, 256}, {4.0, 2 * 100 + 128}};  // 13 positions: the floor; 100 positions: 2 * 100 + 128
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        plant(cycle, cycle.front());
        log_.clear();
        EXPECT_EQ(transcribe(c.seconds), TALEVERK_STATUS_OUTPUT_TRUNCATED);
        // Each planted token is a single letter, so the length of the raw text is the number of
        // tokens generated.
        EXPECT_EQ(raw().size(), c.tokens);
        EXPECT_EQ(s().output_truncated, 1);
        EXPECT_TRUE(log_.has(TALEVERK_LOG_WARN, "moss run: output truncated at " + std::to_string(c.tokens) + " tokens"));
    }
    unsetenv("TALEVERK_NO_REPETITION_GUARD");
    tvk::reset_repetition_guard_for_testing();
    // 0.5 s: the prefix, 13 audio positions (no marker) and the suffix.
    const int32_t T = int32_t(moss_prefix().size() + 13 + moss_suffix().size());
    // The check is made before decoding, with the full reserve of 256, although the script would
    // need only two tokens. One token short of that sum is refused; with T + 256 below, the same
    // clip passes.
    plant({kMsHello}, kMsImEnd, T + 255);
    EXPECT_EQ(transcribe(0.5), TALEVERK_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "moss run: input too long \xE2\x80\x94 " + std::to_string(T) +
                                                 " prompt + 256 generation exceed the " + std::to_string(T + 255) +
                                                 "-token context."));
    plant({kMsHello}, kMsImEnd, T + 256);
    EXPECT_EQ(transcribe(0.5), 0);
    // The callback asks for a stop every time it is called, so a clip that was just transcribed
    // must now end as aborted.
    s().abort_callback = [](void*) { return true; };
    EXPECT_EQ(transcribe(0.5), TALEVERK_STATUS_ABORTED);
}

// ---- batched runs

class MossBatch : public Moss {
protected:
    // The batch through the operations table, then each item alone; a
    // negative wanted status stands for any.
    void expect_batch_equals_serial(const Items& items, const std::vector<taleverk_status>& want) {
        taleverk_run_params p;
        taleverk_run_params_init(&p);
        p.diarize = TALEVERK_CONTROL_ON;
        LmFamilyTest::expect_batch_equals_serial(items, with_single_run_statuses(session_.get(), items, &p, want), p,
                                                 [&](const tvk::BatchItemResult& r, size_t) {
                                                     expect_item_like_session(r, s());
                                                     EXPECT_EQ(r.speaker_segments.size(), s().speaker_segments.size());
                                                 });
    }
};

TEST_F(MossBatch, SeededModelBatchedEqualsSerial) {
    seeded();
    // The clip of length zero has the known status 1. The others depend on what random weights
    // decode, so their statuses are taken from single runs.
    expect_batch_equals_serial(Items({0.2, 0.0, 0.35, 0.1}), {-1, 1, -1, -1});
    EXPECT_EQ(s().kv_batch_items, 4);  // the batched road was taken
}

TEST_F(MossBatch, PlantedItemsStopsAndTheSerialRoads) {
    plant({kMsHalf, kMsS1, kMsHello, kMsOneQuarter, kMsS2, kMsVerden});
    // Clips of different lengths share one batch, with an empty one in the middle that must not
    // disturb its neighbours.
    expect_batch_equals_serial(Items({0.5, 2.0, 0.0, 0.1}), {0, 0, 1, 0});
    std::vector<int32_t> cycle;
    for (int32_t c = 'a'; c <= 'm'; ++c) cycle.push_back(c);
    plant(cycle, cycle.front());
    // 19 is the status of the repetition stop, the same planted loop that
    // BudgetRepetitionAndContextStops runs singly. With the guard off it becomes 18, the
    // truncation.
    expect_batch_equals_serial(Items({0.5, 0.2}), {19, 19});
    setenv("TALEVERK_NO_REPETITION_GUARD", "1", 1);
    tvk::reset_repetition_guard_for_testing();
    expect_batch_equals_serial(Items({0.5, 0.4}), {18, 18});
    unsetenv("TALEVERK_NO_REPETITION_GUARD");
    tvk::reset_repetition_guard_for_testing();

    // 300 positions hold prefix and suffix (19), N audio positions with their markers, and 256.
    plant({kMsHello}, kMsImEnd, 300);
    // Worked out against 300: 0.5 s needs 19 + 13 + 256 = 288 and 0.9 s needs 19 + 23 + 256 = 298,
    // so both fit; 3.0 s has 75 positions and needs at least 350, hence 17. The clip that is too
    // long must not fail the others.
    expect_batch_equals_serial(Items({0.5, 3.0, 0.9}), {0, 17, 0});
    EXPECT_EQ(s().kv_batch_items, 3);
    // Runs clips that are all too long and checks that the count of batch items still shows the 3
    // of the batch above, which proves that the batched road was not entered. It depends on that
    // batch having run in the same session.
    auto serial_road = [&](const Items& items) {
        log_.clear();
        expect_batch_equals_serial(items, std::vector<taleverk_status>(items.ptrs.size(), 17));
        EXPECT_EQ(s().kv_batch_items, 3);  // untouched
    };
    serial_road(Items({3.0}));
    // Batched prefill requires flash attention, so switching it off sends even two items down the
    // serial road. It is switched on again so that the dump case has only the dumps as its reason.
    s().dec_use_flash = false;
    serial_road(Items({3.0, 3.5}));
    s().dec_use_flash = true;
    with_dumps(dir_.file("dumps"), [&] { serial_road(Items({3.0, 3.5})); });
    setenv("TALEVERK_PREFILL_CHUNK", "30", 1);
    log_.clear();
    plant({kMsHello});
    // With a prefill chunk of 30, the prompt for 0.2 s has 24 tokens and fits, while the one for
    // 1.0 s has 19 + 25 = 44 and does not. One such item is enough to send the whole batch down
    // the serial road, and the log names it by its index, 1.
    expect_batch_equals_serial(Items({0.2, 1.0}), {0, 0});
    unsetenv("TALEVERK_PREFILL_CHUNK");
    EXPECT_TRUE(log_.contains("moss run_batch: utterance 1 needs "));
    // The model was planted anew for this case, so the count starts from zero and stays there
    // because no batch was formed.
    EXPECT_EQ(s().kv_batch_items, 0);
}

}  // namespace
