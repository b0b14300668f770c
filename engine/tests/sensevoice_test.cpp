// SenseVoice: loading and its refusals, the front end, the encoder against
// a plain-loop reference, greedy CTC decoding with tags, and batches.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "arch/sensevoice/sensevoice.h"
#include "debug.h"
#include "batch_items.h"
#include "graph_harness.h"
#include "handles.h"
#include "loaded_model.h"
#include "log_capture.h"
#include "sanm_reference.h"
#include "sensevoice_model.h"
#include "temp_dir.h"
#include "test_signals.h"

using namespace tvk::fixtures;
using tvk::sensevoice::SenseVoiceModel;
using tvk::sensevoice::SenseVoiceSession;
using tvk_test::ItemResult;
using tvk_test::of_item;
using tvk_test::of_session;

namespace {

// Written as UTF-8 bytes, so the expected message does not depend on the source character set.
const char* const kEmDash = "\xE2\x80\x94";

// Writes a small model with seeded weights, so equal arguments describe equal weights. Tensor
// edits run before the builder is made and key edits after it, which lets a key contradict the
// dims while the tensors still follow them. The file name is fixed, so one directory holds one
// such model at a time.
std::string write_model(const TempDir& dir, const SenseVoiceDims& dims = {},
                        const std::function<void(std::vector<TensorDesc>&)>& edit_tensors = {},
                        const std::function<void(GgufBuilder&)>& edit_keys = {}, const SenseVoiceRows& rows = {}) {
    auto tensors = sensevoice_tensors(dims, seeded_weights(45));
    if (edit_tensors) edit_tensors(tensors);
    GgufBuilder b = sensevoice_gguf(dims, tensors, rows);
    if (edit_keys) edit_keys(b);
    return b.write(dir.file("sv.gguf"));
}

using Loaded = tvk_test::Loaded<SenseVoiceModel, SenseVoiceSession>;
Loaded open_model(const std::string& path) { return tvk_test::open_loaded<SenseVoiceModel, SenseVoiceSession>(path); }

// Timestamps are set to none because the family offers no finer kind and the core refuses a
// request for one. The language pointer is stored as given, so the string must outlive the
// returned struct.
taleverk_run_params run_params(const char* language = nullptr) {
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    p.timestamps = TALEVERK_TIMESTAMPS_NONE;
    p.language = language;
    return p;
}

// ---------------------------------------------------------------- loading

TEST(SenseVoiceLoad, ReportsTheFamilysCapabilities) {
    // Declared before the model so that it is destroyed after it: the directory outlives the
    // session and the model loaded from it.
    TempDir dir;
    Loaded l = open_model(write_model(dir));
    ASSERT_TRUE(l.model);
    EXPECT_STREQ(taleverk_model_arch_string(l.model.get()), "sensevoice");
    EXPECT_STREQ(taleverk_model_variant_string(l.model.get()), "sensevoice-small");
    taleverk_capabilities caps;
    taleverk_capabilities_init(&caps);
    ASSERT_EQ(taleverk_model_get_capabilities(l.model.get(), &caps), 0);
    EXPECT_EQ(caps.native_sample_rate, 16000);
    EXPECT_EQ(caps.max_audio_ms, 30000);
    EXPECT_EQ(caps.max_timestamp_kind, TALEVERK_TIMESTAMPS_NONE);
    EXPECT_EQ(caps.supports_translate, 0);
    EXPECT_EQ(caps.supports_streaming, 0);
    // Compares the whole mask, so a feature bit gained or lost fails here even when the two
    // queries below still give the right answers.
    EXPECT_EQ(l.model->features, 0x28u);
    EXPECT_EQ(taleverk_model_supports(l.model.get(), TALEVERK_FEATURE_ITN), 1);
    EXPECT_EQ(taleverk_model_supports(l.model.get(), TALEVERK_FEATURE_PNC), 0);
    EXPECT_EQ(l.m().hparams.vocab_size, kSvVocab);
    // The front end carries the file's CMVN vectors.
    ASSERT_TRUE(l.m().fbank);
    // One entry per stacked input value: 8 mel bands times 3 stacked frames make 24.
    EXPECT_EQ(l.m().fbank->config.cmvn_shift, std::vector<float>(24, -12.0f));
    EXPECT_EQ(l.m().fbank->config.cmvn_scale, std::vector<float>(24, 0.25f));
    EXPECT_TRUE(l.m().fbank->config.upscale_samples);
}

TEST(SenseVoiceLoad, AcceptsTheEdgesThePartAllows) {
    struct Case {
        const char* what;
        SenseVoiceDims dims;
        std::function<void(GgufBuilder&)> keys;
        const char* variant;
    };
    SenseVoiceDims no_tp;
    // Without these blocks the file has no enc.tp_encoders tensors to offer, and the loader must
    // not ask for them.
    no_tp.tp_blocks = 0;
    SenseVoiceDims wide;
    wide.kernel_size = 11;
    const Case cases[] = {
        {"no tp blocks", no_tp, {}, "sensevoice-small"},
        {"kernel 11, any shift", wide, [](GgufBuilder& b) { b.u32("stt.sensevoice.encoder.sanm_shift", 5); },
         "sensevoice-small"},
        {"empty variant", {}, [](GgufBuilder& b) { b.str("stt.variant", ""); }, "sensevoice-small"},
        {"own variant", {}, [](GgufBuilder& b) { b.str("stt.variant", "sv-x"); }, "sv-x"},
        {"no optional bools", {},
         [](GgufBuilder& b) {
             // These three bools may be absent. Present with the wrong type they are refused, as
             // the snip_edges case of the next test shows.
             b.remove("stt.frontend.snip_edges").remove("stt.frontend.upscale_samples")
                 .remove("stt.sensevoice.encoder.normalize_before");
         },
         "sensevoice-small"},
    };
    // Each case gets its own directory and model. The assertion on the model is fatal because the
    // variant query below needs a loaded one.
    for (const Case& c : cases) {
        TempDir dir;
        Loaded l = open_model(write_model(dir, c.dims, {}, c.keys));
        ASSERT_TRUE(l.model) << c.what;
        EXPECT_STREQ(taleverk_model_variant_string(l.model.get()), c.variant) << c.what;
    }
}

TEST(SenseVoiceLoad, RefusesEachBrokenFileWithItsMessage) {
    using Keys = std::function<void(GgufBuilder&)>;
    using Tensors = std::function<void(std::vector<TensorDesc>&)>;
    // One fault per case: an edit of the keys, an edit of the tensors, or different prefix rows.
    // The rows come last and have a default, so the cases that leave them alone need not mention
    // them.
    struct Case {
        const char* what;
        Keys keys;
        Tensors tensors;
        std::string message;
        SenseVoiceRows rows{};
    };
    // These helpers return closures that run later, inside write_model, so they capture by value.
    // The captured pointers stay valid because the cases pass string literals.
    auto u32 = [](const char* key, uint32_t v) { return Keys([=](GgufBuilder& b) { b.u32(key, v); }); };
    auto str = [](const char* key, const char* v) { return Keys([=](GgufBuilder& b) { b.str(key, v); }); };
    // Changes the type of the named tensor and leaves the rest of the list alone. A misspelt name
    // would match nothing, the model would load, and the case would fail on its status.
    auto retype = [](const char* name, ggml_type t) {
        return Tensors([=](std::vector<TensorDesc>& ts) {
            for (auto& d : ts)
                if (d.name == name) d.type = t;
        });
    };
    auto drop = [](const char* name) {
        return Tensors([=](std::vector<TensorDesc>& ts) { std::erase_if(ts, [&](auto& d) { return d.name == name; }); });
    };
    // The fixed numbers are those of the default dims; the three placeholders are the values that
    // the cases below vary.
    const std::string invalid = std::string("sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=1 d_model=8 ") +
                                "d_input=24 n_heads=%d d_ff=16 kernel=%d " + kEmDash + " kernel must be positive and odd)";
    // Fills the message in the order blocks, heads, kernel. For example, hp_invalid(2, 2, 10)
    // yields n_blocks=2, n_heads=2 and kernel=10 with the other numbers unchanged.
    auto hp_invalid = [&](int blocks, int heads, int kernel) {
        char buf[256];
        std::snprintf(buf, sizeof buf, invalid.c_str(), blocks, heads, kernel);
        return std::string(buf);
    };
    SenseVoiceRows bad_row;
    // The table has rows 0 to 15, so 16 is the first index outside it.
    bad_row.woitn = 16;
    const Case cases[] = {
        {"missing key", [](GgufBuilder& b) { b.remove("stt.sensevoice.encoder.d_ff"); }, {},
         "sensevoice: required KV \"stt.sensevoice.encoder.d_ff\" missing or wrong type"},
        {"mistyped key", str("stt.frontend.num_mels", "8"), {},
         "sensevoice: required KV \"stt.frontend.num_mels\" missing or wrong type"},
        {"missing special row", [](GgufBuilder& b) { b.remove("stt.sensevoice.special.lang_ko"); }, {},
         "sensevoice: required KV \"stt.sensevoice.special.lang_ko\" missing or wrong type"},
        {"dither not a float", u32("stt.frontend.dither", 0), {},
         "sensevoice: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"snip_edges a string", str("stt.frontend.snip_edges", "true"), {},
         "sensevoice: optional KV \"stt.frontend.snip_edges\" has wrong type"},
        {"one block", u32("stt.sensevoice.encoder.n_blocks", 1), {}, hp_invalid(1, 2, 3)},
        {"even kernel", u32("stt.sensevoice.encoder.kernel_size", 10), {}, hp_invalid(2, 2, 10)},
        {"no heads", u32("stt.sensevoice.encoder.n_heads", 0), {}, hp_invalid(2, 0, 3)},
        {"heads do not divide", u32("stt.sensevoice.encoder.n_heads", 3), {},
         "sensevoice: encoder d_model (8) not divisible by n_heads (3)"},
        {"zero hop", u32("stt.frontend.hop_length", 0), {}, "sensevoice: frontend dimensions must be positive"},
        {"zero lfr_n", u32("stt.frontend.lfr_n", 0), {}, "sensevoice: frontend dimensions must be positive"},
        {"d_input mismatch", u32("stt.sensevoice.encoder.d_input", 23), {},
         "sensevoice: encoder d_input (23) must equal num_mels (8) \xC3\x97 lfr_m (3) = 24"},
        {"attention", str("stt.sensevoice.encoder.attention_type", "mha"), {},
         "sensevoice: unsupported attention type \"mha\" (only \"sanm\" is implemented)"},
        {"frontend type", str("stt.frontend.type", "mel"), {},
         "sensevoice: unsupported frontend type \"mel\" (only \"kaldi_fbank_lfr\" is implemented)"},
        {"window", str("stt.frontend.window", "hann"), {},
         "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
        {"normalize", str("stt.frontend.normalize", "global"), {},
         "sensevoice: unsupported frontend normalize \"global\" (only \"per_feature\" is implemented)"},
        {"fbank style", str("stt.frontend.fbank_style", "slaney"), {},
         "sensevoice: unsupported fbank_style \"slaney\" (only \"kaldi_htk\" is implemented)"},
        {"prefix row past the table", {}, {}, "sensevoice: special row woitn (16) is outside the 16-row prefix table",
         bad_row},
        {"missing tensor", {}, drop("enc.tp_encoders.0.attn.fsmn.weight"),
         "sensevoice: missing tensor \"enc.tp_encoders.0.attn.fsmn.weight\""},
        {"norm of the wrong type", {}, retype("enc.after_norm.weight", GGML_TYPE_F16),
         "sensevoice: tensor \"enc.after_norm.weight\" type mismatch: expected one of {f32}, got f16"},
        {"head wider than the vocabulary",
         {},
         [](std::vector<TensorDesc>& ts) {
             // Only the second dimension is off by one; the first still equals d_model, so the
             // message must name ne[1].
             for (auto& d : ts)
                 if (d.name == "ctc.head.weight") d.ne = {8, 13};
         },
         "sensevoice: tensor \"ctc.head.weight\" shape mismatch: expected ne[1]=12, got 13"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = write_model(dir, {}, c.tensors, c.keys, c.rows);
        // A fresh capture for each case, so an error logged by an earlier case cannot satisfy the
        // check below.
        LogCapture log;
        taleverk_model* m = nullptr;
        EXPECT_EQ(taleverk_model_load_file(path.c_str(), nullptr, &m), TALEVERK_STATUS_GGUF_LOAD_ERROR) << c.what;
        EXPECT_EQ(m, nullptr) << c.what;
        EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR, c.message)) << c.what << ": " << c.message;
    }
}

TEST(SenseVoiceLoad, SessionsAreForSenseVoiceModelsOnly) {
    taleverk_model other;
    // A model without an operations table stands in for one of another family.
    other.ops = nullptr;
    // A non-null marker that is never dereferenced: the null check below passes only if the
    // refusal itself clears the output.
    taleverk_session* s = reinterpret_cast<taleverk_session*>(1);
    EXPECT_EQ(tvk::sensevoice::init_context(&other, nullptr, &s), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
}

// ------------------------------------------------------------ prefix rows

TEST(SenseVoicePrefix, LanguagesAndNormalisationPickTheirRows) {
    tvk::sensevoice::SenseVoiceHParams hp;
    // The row numbers are all different, so a language mapped to the wrong field shows up as a
    // wrong number.
    hp.lang_auto = 0, hp.lang_zh = 3, hp.lang_en = 4, hp.lang_yue = 7, hp.lang_ja = 8, hp.lang_ko = 9,
    hp.lang_nospeech = 13, hp.withitn = 14, hp.woitn = 15;
    // Null, empty, "auto" and unknown codes all fall back to the auto row. Matching is
    // case-sensitive, so "EN" counts as unknown.
    const std::pair<const char*, int32_t> cases[] = {
        {nullptr, 0}, {"", 0},  {"auto", 0},   {"zh", 3},       {"en", 4}, {"yue", 7},
        {"ja", 8},    {"ko", 9}, {"nospeech", 13}, {"EN", 0}, {"de", 0},
    };
    for (auto [language, row] : cases)
        EXPECT_EQ(tvk::sensevoice::sensevoice_prefix_row(hp, language), row) << (language ? language : "null");
    // The default setting behaves like ON: normalisation is used unless the caller turns it off.
    EXPECT_EQ(tvk::sensevoice::sensevoice_textnorm_row(hp, TALEVERK_CONTROL_DEFAULT), 14);
    EXPECT_EQ(tvk::sensevoice::sensevoice_textnorm_row(hp, TALEVERK_CONTROL_ON), 14);
    EXPECT_EQ(tvk::sensevoice::sensevoice_textnorm_row(hp, TALEVERK_CONTROL_OFF), 15);
}

// ------------------------------------------------------- greedy decoding

// Frames whose arg-max is the given id (log-probabilities of a one-hot guess).
std::vector<float> planted(const std::vector<int32_t>& argmax) {
    // One row of kSvVocab scores per frame. With 12 entries, id 5 in frame 2 sits at 2 * 12 + 5 =
    // 29. Ids must lie below kSvVocab, or the write would land in the next row or past the end.
    std::vector<float> lp(argmax.size() * kSvVocab, -9.0f);
    for (size_t t = 0; t < argmax.size(); ++t) lp[t * kSvVocab + static_cast<size_t>(argmax[t])] = -0.01f;
    return lp;
}

// Collects the ids in stored order, so they can be compared directly with the output of the greedy
// decoder.
std::vector<int32_t> token_ids(const SenseVoiceSession& s) {
    std::vector<int32_t> ids;
    for (const auto& t : s.tokens) ids.push_back(t.id);
    return ids;
}

TEST(SenseVoiceDecode, CollapsesRepeatsWithBlankZero) {
    // The neighbouring fives merge into one, the blank lets the next 5 count again, and the two
    // sevens merge: 0 5 5 0 5 7 7 becomes 5 5 7.
    EXPECT_EQ(tvk::sensevoice::greedy_ctc_blank0(planted({0, 5, 5, 0, 5, 7, 7}).data(), 7, kSvVocab),
              (std::vector<int32_t>{5, 5, 7}));
    // Ties go to the lowest id; a one-entry vocabulary emits nothing.
    std::vector<float> tie(kSvVocab, -1.0f);
    // With all scores equal the lowest id is 0, the blank, so nothing is emitted.
    EXPECT_EQ(tvk::sensevoice::greedy_ctc_blank0(tie.data(), 1, kSvVocab), std::vector<int32_t>{});
    // Ids 3 and 8 now share the best score, and 3 wins. With the vocabulary cut to one entry
    // below, the decoder can pick only the blank.
    tie[3] = tie[8] = 0.0f;
    EXPECT_EQ(tvk::sensevoice::greedy_ctc_blank0(tie.data(), 1, kSvVocab), std::vector<int32_t>{3});
    EXPECT_EQ(tvk::sensevoice::greedy_ctc_blank0(tie.data(), 1, 1), std::vector<int32_t>{});
}

TEST(SenseVoiceDecode, TagsGiveTheLanguageAndLeaveTheText) {
    TempDir dir;
    Loaded l = open_model(write_model(dir));
    ASSERT_TRUE(l.session);
    // The frames hold the winning id of each frame. The raw text is expected to keep tags and the
    // leading space, while the plain text has the space trimmed and the tags removed unless
    // keep_tags is set.
    struct Case {
        const char* what;
        std::vector<int32_t> frames;
        const char* language;
        bool keep_tags;
        const char* detected;
        const char* text;
        const char* raw;
    };
    // A language is reported only if the caller left the choice open (null, empty or "auto") and
    // the first emitted token is a language tag. A tag after an emotion tag or a plain piece does
    // not count, and the nospeech tag gives an empty language. In the first case the doubled
    // kSvHei collapses to one piece and the blank disappears.
    const Case cases[] = {
        {"en tag, auto", {kSvEn, kSvHappy, kSvSpeech, kSvWithItn, kSvHei, kSvHei, kSvBlank, kSvVerden, kSvS},
         nullptr, false, "en", "hei verdens", "<|en|><|HAPPY|><|Speech|><|withitn|> hei verdens"},
        {"zh tag, explicit auto", {kSvZh, kSvJa}, "auto", false, "zh", "ja", "<|zh|> ja"},
        {"nospeech tag", {kSvNoSpeech, kSvJa}, nullptr, false, "", "ja", "<|nospeech|> ja"},
        {"emotion first", {kSvHappy, kSvEn, kSvJa}, "", false, "", "ja", "<|HAPPY|><|en|> ja"},
        {"plain piece first", {kSvJa, kSvEn}, nullptr, false, "", "ja", " ja<|en|>"},
        {"language asked for", {kSvEn, kSvHei}, "en", false, "", "hei", "<|en|> hei"},
        {"tags kept", {kSvHei, kSvEn, kSvJa}, "en", true, "", "hei<|en|> ja", " hei<|en|> ja"},
        {"only tags", {kSvEn, kSvHappy}, nullptr, false, "en", "", "<|en|><|HAPPY|>"},
    };
    for (const Case& c : cases) {
        SenseVoiceSession& s = l.s();
        // The session is shared by all cases, so the results of the previous one must go first.
        s.clear_results();
        taleverk_run_params p = run_params(c.language);
        p.keep_special_tags = c.keep_tags ? 1 : 0;
        // Kept in a named variable because the decoder receives a bare pointer into it.
        const auto lp = planted(c.frames);
        tvk::sensevoice::decode_ctc_output(s, l.m(), &p, lp.data(), static_cast<int32_t>(c.frames.size()), kSvVocab,
                                           c.language, 48000);
        EXPECT_EQ(s.detected_language, c.detected) << c.what;
        EXPECT_EQ(s.full_text, c.text) << c.what;
        EXPECT_EQ(s.raw_text, c.raw) << c.what;
        // A segment is expected even when the text is empty, as in the case with only tags:
        // emitted tokens decide, not visible text.
        ASSERT_EQ(s.segments.size(), 1u) << c.what;
        EXPECT_EQ(s.segments[0].text, c.text) << c.what;
        // The count includes the tag tokens, so it can exceed the number of pieces visible in the
        // text.
        EXPECT_EQ(s.segments[0].n_tokens, static_cast<int32_t>(s.tokens.size())) << c.what;
        EXPECT_EQ(s.has_result, 1) << c.what;
        // Tags stay in the tokens whatever the text shows.
        for (const auto& t : s.tokens) {
            // Each token carries the decoding of its own id alone, so its text may begin with a
            // space that the full text has trimmed.
            EXPECT_EQ(t.text, l.m().vocab.decode(&t.id, 1)) << c.what;
            EXPECT_EQ(t.word_index, -1) << c.what;
        }
    }
}

TEST(SenseVoiceDecode, SegmentEndRoundsAndNothingEmittedLeavesNoResult) {
    TempDir dir;
    Loaded l = open_model(write_model(dir));
    ASSERT_TRUE(l.session);
    SenseVoiceSession& s = l.s();
    const auto lp = planted({kSvHei});
    // The end is the sample count divided by 16 and rounded to the nearest millisecond: 48001
    // gives 3000.06 and stays 3000, 8 gives 0.5 and rounds up to 1, and 7 gives 0.44 and rounds
    // down to 0. The number of frames, here one, plays no part.
    for (auto [n, end] : {std::pair{48000, 3000}, std::pair{48001, 3000}, std::pair{8, 1}, std::pair{7, 0}}) {
        s.clear_results();
        // Null parameters and a null language must be accepted; the decoder then falls back to its
        // defaults.
        tvk::sensevoice::decode_ctc_output(s, l.m(), nullptr, lp.data(), 1, kSvVocab, nullptr, n);
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].t1_ms, end) << n;
    }
    s.clear_results();
    // Frames that are all blank emit no token, so there is no segment and has_result stays 0,
    // unlike a run that emits only tags.
    const auto blank = planted({kSvBlank, kSvBlank});
    tvk::sensevoice::decode_ctc_output(s, l.m(), nullptr, blank.data(), 2, kSvVocab, nullptr, 16000);
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_TRUE(s.segments.empty());
    EXPECT_EQ(s.has_result, 0);
}

// ------------------------------------------------ encoder and whole runs

// The encoder written out from the model's description: prefix rows, the
// scale by sqrt(d_model), sines and cosines of positions from 1, the SAN-M
// stack, both norms, the CTC head and a log-soft-max, for one utterance.
std::vector<float> reference_log_probs(const std::vector<TensorDesc>& w, const SenseVoiceDims& d,
                                       const std::vector<float>& features, int T, int lid_row, int tn_row) {
    // Four prefix rows stand before the audio frames, so the encoder sees T + 4 positions and
    // yields as many output rows.
    const int Di = d.d_input(), D = d.d_model, L = T + 4;
    const auto& embed = tensor_values(w, "enc.embed.weight");
    std::vector<float> x;
    // The order is language, rows 1 and 2, then text normalisation. Row r covers Di values from r
    // * Di: with Di = 24, row 15 is the range 360 to 383.
    for (int row : {lid_row, 1, 2, tn_row}) x.insert(x.end(), embed.begin() + row * Di, embed.begin() + (row + 1) * Di);
    x.insert(x.end(), features.begin(), features.end());
    // Positions are added after the prefix is in place, so the language row has position 1 and the
    // first audio frame position 5.
    tvk_test::ref_embed_positions(x, Di, L, D);
    // The return type is spelled out to pass the reference on. A deduced type would return a copy,
    // and the std::function would then hand out a reference to a dead temporary.
    x = tvk_test::ref_sanm_stack([&](const std::string& n) -> const std::vector<float>& { return tensor_values(w, n); },
                                 x, Di, L, D, d.n_heads, d.kernel_size, d.d_ff, d.n_blocks, d.tp_blocks);
    const auto& cb = tensor_values(w, "ctc.head.bias");
    auto logits = tvk_test::ref_linear(x, D, L, tensor_values(w, "ctc.head.weight"), kSvVocab, &cb);
    for (int t = 0; t < L; ++t) {
        float* r = &logits[size_t(t) * kSvVocab];
        // Taking the maximum out first keeps the exponentials from overflowing. For logits 2 and
        // 0, z is 1 + 0.135 and the results are about -0.127 and -2.127.
        double mx = -1e300, z = 0;
        for (int v = 0; v < kSvVocab; ++v) mx = std::max(mx, double(r[v]));
        for (int v = 0; v < kSvVocab; ++v) z += std::exp(r[v] - mx);
        // This loop overwrites the row, so both the maximum and the sum must be complete before it
        // starts.
        for (int v = 0; v < kSvVocab; ++v) r[v] = float(r[v] - mx - std::log(z));
    }
    return logits;
}

// Greedy tokens of the reference, and whether every frame's two best
// log-probabilities lie further apart than the tolerance.
std::vector<int32_t> reference_tokens(const std::vector<float>& lp, int frames, float tol, bool& clear) {
    clear = true;
    for (int t = 0; t < frames; ++t) {
        // Sorts a copy, since the decoder below needs the scores in their own places. Sorting
        // through reverse iterators puts the best score at r[0] and the runner-up at r[1].
        std::vector<float> r(lp.begin() + t * kSvVocab, lp.begin() + (t + 1) * kSvVocab);
        std::sort(r.rbegin(), r.rend());
        // One close frame is enough to make the flag false for the whole utterance, because small
        // numeric differences could then change its winner.
        clear &= r[0] - r[1] > tol;
    }
    // Uses the engine's own collapsing step, which the decoding tests check against hand-written
    // ids. Comparing these tokens therefore exercises the encoder scores, not the collapsing rule.
    return tvk::sensevoice::greedy_ctc_blank0(lp.data(), frames, kSvVocab);
}

// Holds one loaded model together with the dims and tensors it was written from, so the reference
// computes with the same weights as the engine. The loaded model is the last member and is
// therefore destroyed before the directory that holds its file.
class SenseVoiceRun : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use the session
    // without checking it again.
    void SetUp() override {
        tensors_ = sensevoice_tensors(dims_, seeded_weights(45));
        path_ = sensevoice_gguf(dims_, tensors_).write(dir_.file("sv.gguf"));
        l_ = open_model(path_);
        ASSERT_TRUE(l_.session);
    }
    // Long audio on a coarse hop: the same checks on a tenth of the frames.
    void reopen_with_coarse_hop() {
        // Releases the old session and model before the new ones are loaded. Only the hop differs
        // in the new file; the input width and the weights stay valid.
        l_ = Loaded{};
        GgufBuilder b = sensevoice_gguf(dims_, tensors_);
        b.u32("stt.frontend.hop_length", 1600);
        l_ = open_model(b.write(dir_.file("coarse.gguf")));
        ASSERT_TRUE(l_.session);
    }
    // Noise at 16000 samples per second, so 0.5 seconds is 8000 samples. A test gives its items
    // different seeds, so that results which were swapped would not compare equal.
    std::vector<float> audio(double seconds, unsigned seed) const {
        return tvk_test::noise(static_cast<size_t>(seconds * 16000), seed, 0.3f);
    }
    // The reference tokens of one utterance, with the front end's features.
    void check_against_reference(const std::vector<float>& samples, const taleverk_run_params& p, int lid, int tn) {
        ASSERT_EQ(taleverk_run(l_.session.get(), samples.data(), static_cast<int32_t>(samples.size()), &p), 0);
        std::vector<float> feats;
        // Runs the front end again on the same samples. The features must match exactly, and the
        // reference is then fed with them, so a later difference in scores comes from the encoder
        // or the head.
        const int T = tvk::compute_kaldi_fbank(*l_.m().fbank, samples.data(), samples.size(), feats);
        ASSERT_GT(T, 0);
        EXPECT_EQ(l_.s().features, feats);
        const auto want = reference_log_probs(tensors_, dims_, feats, T, lid, tn);
        EXPECT_LT(tvk_test::max_abs_diff(l_.s().log_probs, want), 2e-3f);
        bool clear = false;
        // The prefix rows produce output frames too, so they are decoded together with the audio
        // frames.
        const auto tokens = reference_tokens(want, T + 4, 2e-3f, clear);
        // Tokens are compared only where each frame has a clear winner; a near tie could go either
        // way within the tolerance.
        if (clear) {
            EXPECT_EQ(token_ids(l_.s()), tokens);
        }
        EXPECT_FALSE(tokens.empty()) << "the comparison would be vacuous";
    }

    TempDir dir_;
    SenseVoiceDims dims_;
    std::vector<TensorDesc> tensors_;
    std::string path_;
    Loaded l_;
};

TEST_F(SenseVoiceRun, EncoderEqualsThePlainLoopReference) {
    // The fixture writes its file with the default rows, so these are the row numbers that the
    // model carries.
    const SenseVoiceRows rows;
    auto p = run_params();
    check_against_reference(audio(0.5, 1), p, rows.lang_auto, rows.withitn);
    // Normalisation switched off must select the woitn row, and the language its own row.
    p = run_params("ja");
    p.itn = TALEVERK_CONTROL_OFF;
    check_against_reference(audio(0.33, 2), p, rows.ja, rows.woitn);
    // An unknown language must run on the auto row and not fail; ON picks the same normalisation
    // row as the default in the first run.
    p = run_params("de");
    p.itn = TALEVERK_CONTROL_ON;
    check_against_reference(audio(0.2, 3), p, rows.lang_auto, rows.withitn);
}

TEST_F(SenseVoiceRun, GraphTakesMasksOnlyForUnequalLengths) {
    // The context has 8 MiB and does not allocate tensor data. It holds descriptions and the
    // graph, which is enough to check shapes without computing anything.
    tvk::ContextPtr ctx(ggml_init(ggml_init_params{size_t(8) << 20, nullptr, true}));
    const auto& m = l_.m();
    auto g = tvk::sensevoice::build_sensevoice_encoder(ctx.get(), m.weights, m.hparams, 60, 2, false);
    ASSERT_NE(g.graph, nullptr);
    // With the last argument false the masks must not exist at all, since a caller would otherwise
    // have inputs to fill.
    EXPECT_EQ(g.attn_mask, nullptr);
    EXPECT_EQ(g.conv_mask, nullptr);
    EXPECT_EQ(g.log_probs->ne[0], kSvVocab);
    // 60 feature frames plus the 4 prefix rows.
    EXPECT_EQ(g.log_probs->ne[1], 64);
    EXPECT_EQ(g.log_probs->ne[2], 2);
    // Frees the context for the second graph. The tensors of the first are stale from here on, so
    // its checks must come before this line.
    ggml_reset(ctx.get());
    g = tvk::sensevoice::build_sensevoice_encoder(ctx.get(), m.weights, m.hparams, 60, 2, true);
    ASSERT_NE(g.attn_mask, nullptr);
    EXPECT_EQ(std::string(g.attn_mask->name), "batch.attn_pad_mask");
    // The mask covers the prefix rows as well, and its last dimension has one entry per batch
    // item.
    EXPECT_EQ(g.attn_mask->ne[0], 64);
    EXPECT_EQ(g.attn_mask->ne[3], 2);
    ASSERT_NE(g.conv_mask, nullptr);
    EXPECT_EQ(g.conv_mask->ne[1], 64);
    LogCapture log;
    g = tvk::sensevoice::build_sensevoice_encoder(ctx.get(), m.weights, m.hparams, 0, 1, false);
    EXPECT_EQ(g.graph, nullptr);
    // The message prints a pointer that differs between runs, so the stable parts on either side
    // are checked separately.
    EXPECT_TRUE(log.contains("sensevoice encoder: invalid arg (ctx="));
    EXPECT_TRUE(log.contains(", n_lfr_frames=0, n_batch=1)"));
}

TEST_F(SenseVoiceRun, ShortInputIsRefusedAndOneWindowGivesOneFrame) {
    LogCapture log;
    auto p = run_params();
    // One sample short of the 400-sample window, so no frame can be formed. The run must report
    // this as a bad argument, not as an empty result.
    std::vector<float> x(399, 0.1f);
    EXPECT_EQ(taleverk_run(l_.session.get(), x.data(), 399, &p), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TALEVERK_LOG_ERROR,
                        "sensevoice run: input too short for kaldi fbank (n_samples=399 \xE2\x86\x92 T_lfr=0)"));
    x = tvk_test::noise(400, 9, 0.3f);
    ASSERT_EQ(taleverk_run(l_.session.get(), x.data(), 400, &p), 0);
    // One frame of 8 * 3 = 24 values. The encoder then returns 1 + 4 = 5 rows, four of them from
    // the prefix.
    EXPECT_EQ(l_.s().features.size(), 24u);
    EXPECT_EQ(l_.s().log_probs.size(), size_t(5) * kSvVocab);
}

TEST_F(SenseVoiceRun, RunsEndWithTheResultThroughTheCInterface) {
    const auto x = audio(0.5, 4);
    auto p = run_params();
    ASSERT_EQ(taleverk_run(l_.session.get(), x.data(), static_cast<int32_t>(x.size()), &p), 0);
    const SenseVoiceSession& s = l_.s();
    EXPECT_EQ(taleverk_n_tokens(l_.session.get()), static_cast<int32_t>(s.tokens.size()));
    // The raw text must equal the decoding of all emitted ids, tags included.
    EXPECT_STREQ(taleverk_raw_text(l_.session.get()), l_.m().vocab.decode(s.emitted).c_str());
    EXPECT_EQ(taleverk_returned_timestamp_kind(l_.session.get()), TALEVERK_TIMESTAMPS_NONE);
    // Seeded random weights may emit nothing but blanks, and then there is no segment to ask for.
    if (!s.tokens.empty()) {
        taleverk_segment seg;
        taleverk_segment_init(&seg);
        ASSERT_EQ(taleverk_get_segment(l_.session.get(), 0, &seg), 0);
        // 8000 samples at 16 per millisecond end at 500.
        EXPECT_EQ(seg.t1_ms, 500);
    }
    // Word or segment times are beyond the model: the core refuses them.
    p.timestamps = TALEVERK_TIMESTAMPS_SEGMENT;
    EXPECT_EQ(taleverk_run(l_.session.get(), x.data(), static_cast<int32_t>(x.size()), &p),
              TALEVERK_STATUS_UNSUPPORTED_TIMESTAMPS);
}

TEST_F(SenseVoiceRun, LongAudioWarnsAndStillRuns) {
    reopen_with_coarse_hop();
    LogCapture log;
    // 496000 + 1600 samples are 31.1 seconds, the figure the warning must print. The limit only
    // warns: the status is still 0.
    std::vector<float> x(16000 * 31 + 1600, 0.01f);
    auto p = run_params();
    ASSERT_EQ(taleverk_run(l_.session.get(), x.data(), static_cast<int32_t>(x.size()), &p), 0);
    EXPECT_TRUE(log.has(TALEVERK_LOG_WARN,
                        "sensevoice run: audio is 31.1 s, beyond the ~30 s window this model was trained on; "
                        "accuracy may degrade and memory use grows quadratically. Split long audio into <=30 s "
                        "segments (e.g. with VAD). See taleverk_capabilities.max_audio_ms."));
}

TEST_F(SenseVoiceRun, DumpsTheTapsAndKeepsTheResult) {
    const auto x = audio(0.4, 6);
    auto p = run_params();
    ASSERT_EQ(taleverk_run(l_.session.get(), x.data(), static_cast<int32_t>(x.size()), &p), 0);
    // Both copies are taken now because the next run replaces the session's results and scores.
    const auto want = of_session(*l_.session, 0);
    const auto want_lp = l_.s().log_probs;
    const std::string dir = dir_.file("dumps");
    std::filesystem::create_directories(dir);
    setenv("TALEVERK_DUMP_DIR", dir.c_str(), 1);
    // The reset follows each change of the variable, here and below, so that debug state is not
    // carried from one setting to the next.
    tvk::debug::reset_for_testing();
    // The statuses are stored and checked later: a fatal assertion here would return with the
    // variable still set, and dumping would go on in later tests.
    const taleverk_status st = taleverk_run(l_.session.get(), x.data(), static_cast<int32_t>(x.size()), &p);
    // A batch while dumping runs item by item, with the same results.
    const float* ptrs[] = {x.data(), x.data()};
    const int32_t counts[] = {static_cast<int32_t>(x.size()), static_cast<int32_t>(x.size())};
    // The operations table is called directly, so the test empties the batch results itself before
    // each batch.
    l_.s().batch_results.clear();
    const taleverk_status bst = l_.model->ops->run_batch(l_.session.get(), ptrs, counts, 2, &p);
    unsetenv("TALEVERK_DUMP_DIR");
    tvk::debug::reset_for_testing();
    ASSERT_EQ(st, 0);
    ASSERT_EQ(bst, 0);
    ASSERT_EQ(l_.s().batch_results.size(), 2u);
    EXPECT_EQ(of_item(l_.s().batch_results[1]), want);
    for (const char* name : {"frontend.in", "frontend.fbank.lfr.cmvn.out", "enc.prefix.lid_emb", "enc.embed.out",
                             "enc.encoders0.0.out", "enc.encoders.0.out", "enc.after_norm.out",
                             "enc.tp_encoders.0.out", "enc.tp_norm.out", "ctc.logits.raw", "ctc.log_probs"})
        EXPECT_TRUE(std::filesystem::exists(dir + "/" + name + ".f32")) << name;
    // Each run under dumping used the same audio, so whichever wrote this file last must have left
    // the scores of the plain run. A file that is too short leaves zeros at the end of the vector
    // and fails the comparison.
    std::ifstream in(dir + "/ctc.log_probs.f32", std::ios::binary);
    std::vector<float> lp(want_lp.size());
    in.read(reinterpret_cast<char*>(lp.data()), static_cast<std::streamsize>(lp.size() * sizeof(float)));
    EXPECT_EQ(lp, want_lp);
}

TEST_F(SenseVoiceRun, AbortBeforeTheRunMarksTheSession) {
    // The callback asks to stop at its first call. The run must return the aborted status and also
    // set the flag on the session.
    l_.s().abort_callback = [](void*) { return true; };
    const auto x = audio(0.2, 5);
    EXPECT_EQ(l_.model->ops->run(l_.session.get(), x.data(), static_cast<int32_t>(x.size()), nullptr),
              TALEVERK_STATUS_ABORTED);
    EXPECT_EQ(l_.s().aborted, 1);
}

// --------------------------------------------------------------- batches

TEST_F(SenseVoiceRun, BatchedRunsEqualSingleRuns) {
    struct Case {
        const char* what;
        std::vector<double> seconds;
    };
    // Equal lengths need no padding. In the second case the longest item stands in the middle, so
    // both a shorter first and a shorter last item must be padded.
    const Case cases[] = {{"equal lengths, no masks", {0.4, 0.4}}, {"padded with masks", {0.25, 0.5, 0.37}}};
    auto p = run_params();
    for (const Case& c : cases) {
        std::vector<std::vector<float>> items;
        // The seed depends on the index, so the equally long items of the first case still differ
        // and a mix-up between them would show.
        for (size_t i = 0; i < c.seconds.size(); ++i) items.push_back(audio(c.seconds[i], 20 + unsigned(i)));
        std::vector<ItemResult> serial;
        std::vector<std::vector<float>> serial_lp;
        for (const auto& x : items) {
            const taleverk_status st = taleverk_run(l_.session.get(), x.data(), static_cast<int32_t>(x.size()), &p);
            serial.push_back(of_session(*l_.session, st));
            // Copied per item, since the following run overwrites the session's scores.
            serial_lp.push_back(l_.s().log_probs);
        }
        std::vector<const float*> ptrs;
        std::vector<int32_t> counts;
        // These pointers refer into items, which must not change until the batch has returned.
        for (const auto& x : items) ptrs.push_back(x.data()), counts.push_back(static_cast<int32_t>(x.size()));
        l_.s().batch_results.clear();
        ASSERT_EQ(l_.model->ops->run_batch(l_.session.get(), ptrs.data(), counts.data(),
                                           static_cast<int32_t>(items.size()), &p),
                  0)
            << c.what;
        ASSERT_EQ(l_.s().batch_results.size(), items.size()) << c.what;
        // The padded log-probabilities of each item match its own run.
        const size_t stride = l_.s().log_probs.size() / items.size();
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(of_item(l_.s().batch_results[i]), serial[i]) << c.what << " item " << i;
            // Each item takes up the length of the longest one in the shared buffer, with its own
            // rows first. Only as many values as its single run gave are compared; the rest of the
            // slot belongs to padding.
            std::vector<float> got(l_.s().log_probs.begin() + i * stride,
                                   l_.s().log_probs.begin() + i * stride + serial_lp[i].size());
            // Scores may differ slightly between batched and single arithmetic, while the results
            // compared above must be equal.
            EXPECT_LT(tvk_test::max_abs_diff(got, serial_lp[i]), 1e-4f) << c.what << " item " << i;
        }
    }
}

TEST_F(SenseVoiceRun, BatchWithAMissingItemRunsOneByOne) {
    const auto a = audio(0.3, 30), b = audio(0.45, 31);
    auto p = run_params();
    std::vector<ItemResult> want;
    for (const auto* x : {&a, &b}) {
        const taleverk_status st = taleverk_run(l_.session.get(), x->data(), static_cast<int32_t>(x->size()), &p);
        want.push_back(of_session(*l_.session, st));
    }
    // The middle item has no samples but a count of 100. It must fail alone: the batch still
    // returns 0 and its neighbours get the results of their own runs.
    const float* ptrs[] = {a.data(), nullptr, b.data()};
    const int32_t counts[] = {static_cast<int32_t>(a.size()), 100, static_cast<int32_t>(b.size())};
    l_.s().batch_results.clear();
    ASSERT_EQ(l_.model->ops->run_batch(l_.session.get(), ptrs, counts, 3, &p), 0);
    // A failed item keeps its slot, so results stay aligned with the inputs: the second good item
    // is at index 2 here but at index 1 in want.
    ASSERT_EQ(l_.s().batch_results.size(), 3u);
    EXPECT_EQ(of_item(l_.s().batch_results[0]), want[0]);
    EXPECT_EQ(l_.s().batch_results[1].status, TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(l_.s().batch_results[1].tokens.empty());
    EXPECT_EQ(of_item(l_.s().batch_results[2]), want[1]);
    // A too-short item fails its own front end only.
    const std::vector<float> tiny(100, 0.1f);
    const float* ptrs2[] = {a.data(), tiny.data()};
    const int32_t counts2[] = {static_cast<int32_t>(a.size()), 100};
    l_.s().batch_results.clear();
    ASSERT_EQ(l_.model->ops->run_batch(l_.session.get(), ptrs2, counts2, 2, &p), 0);
    ASSERT_EQ(l_.s().batch_results.size(), 2u);
    EXPECT_EQ(of_item(l_.s().batch_results[0]), want[0]);
    EXPECT_EQ(l_.s().batch_results[1].status, TALEVERK_STATUS_INVALID_ARGUMENT);
    // An empty batch is refused as a whole, although the pointers are valid.
    EXPECT_EQ(l_.model->ops->run_batch(l_.session.get(), ptrs2, counts2, 0, &p), TALEVERK_STATUS_INVALID_ARGUMENT);
}

TEST_F(SenseVoiceRun, BatchWarnsPerLongItemAndStopsOnAbort) {
    reopen_with_coarse_hop();
    LogCapture log;
    // 496000 samples are exactly 31.0 seconds, so each item is over the limit and must be named by
    // its index in its own warning.
    std::vector<float> x(16000 * 31, 0.01f);
    const float* ptrs[] = {x.data(), x.data()};
    const int32_t counts[] = {static_cast<int32_t>(x.size()), static_cast<int32_t>(x.size())};
    auto p = run_params();
    ASSERT_EQ(l_.model->ops->run_batch(l_.session.get(), ptrs, counts, 2, &p), 0);
    for (int i : {0, 1})
        EXPECT_TRUE(log.has(TALEVERK_LOG_WARN,
                            "sensevoice run: utterance " + std::to_string(i) +
                                ": audio is 31.0 s, beyond the ~30 s window this model was trained on; accuracy may "
                                "degrade and memory use grows quadratically. Split long audio into <=30 s segments "
                                "(e.g. with VAD). See taleverk_capabilities.max_audio_ms."));
    // Emptied first, so the last check shows that the aborted batch stored nothing, not even for
    // its first item.
    l_.s().batch_results.clear();
    l_.s().abort_callback = [](void*) { return true; };
    EXPECT_EQ(l_.model->ops->run_batch(l_.session.get(), ptrs, counts, 2, &p), TALEVERK_STATUS_ABORTED);
    EXPECT_TRUE(l_.s().batch_results.empty());
}

}  // namespace
