// Whisper models from GGUF and legacy files, through the C interface.
#include <ggml-backend.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "arch/whisper/whisper.h"
#include "handles.h"
#include "log_capture.h"
#include "process_memory.h"
#include "temp_dir.h"
#include "whisper_model.h"

using namespace tvk::fixtures;
using tvk::whisper::WhisperModel;

namespace {

class WhisperLoad : public ::testing::Test {
protected:
    taleverk_status load(const std::string& path) {
        // Frees the previous model first, so pointers and references taken from model() end with
        // the next load.
        model_.reset();
        taleverk_model* m = nullptr;
        const taleverk_status st = taleverk_model_load_file(path.c_str(), nullptr, &m);
        // Taken over before the status is examined. A failed load must leave the pointer null,
        // which the check below confirms.
        model_.reset(m);
        if (st != 0) {
            EXPECT_EQ(m, nullptr);
        }
        return st;
    }
    // Each load overwrites the same file in the fixture's directory, and the previous model has
    // not been freed yet when the file is written.
    taleverk_status load_gguf(const GgufBuilder& b) { return load(b.write(dir_.file("m.gguf"))); }
    taleverk_status load_bin(const WhisperBinDesc& d) {
        const std::string path = dir_.file("m.bin");
        write_bytes(path, whisper_bin_bytes(d));
        return load(path);
    }
    // Valid after a successful load alone: the cast is unchecked and a failed load leaves model_
    // empty.
    const WhisperModel& model() const { return *static_cast<const WhisperModel*>(model_.get()); }

    std::vector<float> read_tensor(const ggml_tensor* t) const {
        // Room for four bytes per element, so the tensor must be F32; quantised and half-float
        // tensors are not converted.
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    }

    WhisperDims dims_;
    // Built from dims_, which must therefore be declared first. A test that changes dims_ has to
    // call whisper_tensors() again, as this list does not follow.
    std::vector<TensorDesc> tensors_ = whisper_tensors(dims_, seeded_weights(7));
    TempDir dir_;
    LogCapture log_;
    tvk::ModelPtr model_;
};

TEST_F(WhisperLoad, GgufModelWithItsDefaults) {
    ASSERT_EQ(load_gguf(whisper_gguf(dims_, tensors_)), 0);
    EXPECT_STREQ(taleverk_model_arch_string(model_.get()), "whisper");
    EXPECT_STREQ(taleverk_model_variant_string(model_.get()), "whisper");
    EXPECT_STREQ(taleverk_model_backend(model_.get()), "CPU");
    const auto& hp = model().hparams;
    EXPECT_EQ(hp.sot_token_id, 50258);  // from decoder_start_token_id
    EXPECT_EQ(hp.taleverk_token_id, 50359);
    EXPECT_EQ(hp.prev_sot_token_id, 50361);
    EXPECT_FLOAT_EQ(hp.fe_f_max, 8000.0f);
    EXPECT_EQ(model().vocab.pre, "gpt2");
    EXPECT_EQ(model().language_codes, (std::vector<std::string>{"en", "no"}));
    // The ids stand in the same order as the codes: "en" is 50259, and "no", 29 places later in
    // the vocabulary, is 50288.
    EXPECT_EQ(model().language_token_ids, (std::vector<int32_t>{50259, 50288}));

    taleverk_capabilities caps;
    taleverk_capabilities_init(&caps);
    ASSERT_EQ(taleverk_model_get_capabilities(model_.get(), &caps), 0);
    EXPECT_EQ(caps.native_sample_rate, 16000);
    EXPECT_EQ(caps.max_timestamp_kind, TALEVERK_TIMESTAMPS_SEGMENT);
    EXPECT_TRUE(caps.supports_language_detect);
    EXPECT_TRUE(caps.supports_translate);
    EXPECT_FALSE(caps.supports_streaming);
    ASSERT_EQ(caps.n_languages, 2);
    EXPECT_STREQ(caps.languages[1], "no");
    for (int bit : {0, 1, 2, 3, 7, 8, 10}) EXPECT_TRUE(taleverk_model_supports(model_.get(), bit)) << bit;
    EXPECT_FALSE(taleverk_model_supports(model_.get(), 4));

    // Weights arrive in backend memory with their file values.
    const auto& w = model().weights;
    ASSERT_EQ(w.dec.size(), 1u);
    const auto want = std::find_if(tensors_.begin(), tensors_.end(),
                                   [](const TensorDesc& t) { return t.name == "dec.blocks.0.cross_attn.v.bias"; });
    // Exact equality, because F32 values are copied from the file without conversion.
    EXPECT_EQ(read_tensor(w.dec[0].cross_v_b), want->values);
    EXPECT_EQ(ggml_backend_buffer_get_usage(model().weight_buffer.get()), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    ASSERT_TRUE(model().frontend.has_value());
    EXPECT_EQ(model().frontend->config().normalize, "per_utterance");
    // One window value for each of the 400 samples of the FFT.
    EXPECT_EQ(model().frontend->config().window_values.size(), 400u);
}

struct KeyCase {
    const char* name;
    // Applied to a file that would load as it is, so the edited key is the one cause of the
    // result.
    std::function<void(GgufBuilder&)> edit;
    taleverk_status status;
    const char* message;  // the error line, or null
};

TEST_F(WhisperLoad, KeysAndTheirChecks) {
    // Status 0 with no message marks an edit that the loader accepts. The other cases name the
    // exact error line, so a file refused for a different reason fails the test.
    const KeyCase cases[] = {
        {"hann", [](GgufBuilder& b) { b.str("stt.frontend.window", "hann"); }, 0, nullptr},
        {"hamming", [](GgufBuilder& b) { b.str("stt.frontend.window", "hamming"); }, 4,
         "whisper: unsupported frontend window \"hamming\" (only \"hann\"/\"hann_periodic\" is supported)"},
        {"dither", [](GgufBuilder& b) { b.f32("stt.frontend.dither", 0.1f); }, 4,
         "whisper: stt.frontend.dither=0.1 is not supported (frontend is deterministic; expected 0.0)"},
        {"win_length", [](GgufBuilder& b) { b.u32("stt.frontend.win_length", 320); }, 4,
         "whisper: frontend win_length (320) != n_fft (400); only full-length window is supported"},
        {"cross", [](GgufBuilder& b) { b.u32("stt.whisper.decoder.d_model", 4); }, 4,
         "whisper: encoder d_model (8) != decoder d_model (4); cross-attention would mismatch"},
        {"heads", [](GgufBuilder& b) { b.u32("stt.whisper.encoder.n_heads", 3); }, 4,
         "whisper: encoder d_model (8) not divisible by n_heads (3)"},
        {"missing", [](GgufBuilder& b) { b.remove("stt.whisper.decoder.vocab_size"); }, 4,
         "whisper: required KV \"stt.whisper.decoder.vocab_size\" missing or wrong type"},
        {"optional bool", [](GgufBuilder& b) { b.u32("stt.frontend.center", 1); }, 4,
         "whisper: optional KV \"stt.frontend.center\" has wrong type"},
        {"optional u32", [](GgufBuilder& b) { b.str("stt.whisper.sot_token_id", "x"); }, 4,
         "whisper: KV stt.whisper.sot_token_id has wrong type"},
        {"optional array", [](GgufBuilder& b) { b.strs("stt.whisper.suppress_tokens", {"a"}); }, 4,
         "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
        {"optional f32", [](GgufBuilder& b) { b.u32("stt.frontend.f_max", 1); }, 4,
         "whisper: KV stt.frontend.f_max has wrong type"},
        {"untied", [](GgufBuilder& b) { b.boolean("stt.whisper.decoder.tie_word_embeddings", false); }, 4,
         "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in the "
         "catalog)"},
        {"relu", [](GgufBuilder& b) { b.str("stt.whisper.decoder.activation", "relu"); }, 4,
         "whisper: only \"gelu\" activation is supported (enc=\"gelu\", dec=\"relu\")"},
        {"not centred", [](GgufBuilder& b) { b.boolean("stt.frontend.center", false); }, 4,
         "whisper: non-centered STFT is not supported"},
        {"sample rate", [](GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 8000); }, 0, nullptr},
        {"pre-tokenizer", [](GgufBuilder& b) { b.str("tokenizer.ggml.pre", "llama3"); }, 0, nullptr},
        {"optional ids absent", [](GgufBuilder& b) {
             b.remove("stt.whisper.taleverk_token_id").remove("stt.whisper.translate_token_id")
                 .remove("stt.whisper.prev_sot_token_id");
         }, 0, nullptr},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a line logged by an earlier case could satisfy the check below.
        log_.clear();
        // A new builder for each case, so edits do not add up.
        GgufBuilder b = whisper_gguf(dims_, tensors_);
        c.edit(b);
        EXPECT_EQ(load_gguf(b), c.status);
        if (c.message != nullptr) {
            EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, c.message));
        }
        if (c.status == 0) {
            // Checked for all accepted edits. The case that writes 8000 as the front end's sample
            // rate still reports 16000, so that key does not change the capability.
            EXPECT_EQ(model().capabilities.native_sample_rate, 16000);
            if (std::string(c.name) == "optional ids absent") {
                // An absent optional id reads as -1, which cannot be mistaken for a token.
                EXPECT_EQ(model().hparams.taleverk_token_id, -1);
                EXPECT_EQ(model().hparams.translate_token_id, -1);
                EXPECT_EQ(model().hparams.prev_sot_token_id, -1);
            }
            // The file that names "llama3" still ends with "gpt2": the key does not choose the
            // pre-tokenizer.
            EXPECT_EQ(model().vocab.pre, "gpt2");
        }
    }
}

TEST_F(WhisperLoad, TensorTypesAndShapes) {
    struct Case {
        const char* name;
        ggml_type type;
        int64_t ne0;  // 0: keep
        taleverk_status status;
        const char* message;
    } cases[] = {
        {"enc.conv.1.weight", GGML_TYPE_F16, 0, 0, nullptr},
        {"dec.pos_emb.weight", GGML_TYPE_F16, 0, 4,
         "whisper: tensor \"dec.pos_emb.weight\" type mismatch: expected one of {f32}, got f16"},
        {"enc.blocks.0.attn.k.weight", GGML_TYPE_Q3_K, 256, 4,
         "whisper: tensor \"enc.blocks.0.attn.k.weight\" type mismatch: expected one of "
         "{f32,f16,bf16,q4_0,q4_1,q5_0,q5_1,q8_0,q4_K,q5_K,q6_K}, got q3_K"},
        {"enc.blocks.0.ffn.fc1.bias", GGML_TYPE_F32, 7, 4,
         "whisper: tensor \"enc.blocks.0.ffn.fc1.bias\" shape mismatch: expected ne[0]=32, got 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // A copy, so that one case's change does not reach the next or the fixture's own list.
        std::vector<TensorDesc> t = tensors_;
        for (TensorDesc& d : t)
            if (d.name == c.name) {
                d.type = c.type;
                // The Q3_K case needs a row length of 256 because that type packs values in blocks
                // of 256. That length does not fit the model either, yet the expected message
                // names the type, so the type is judged before the shape.
                if (c.ne0 != 0) d.ne[0] = c.ne0;
            }
        EXPECT_EQ(load_gguf(whisper_gguf(dims_, t)), c.status);
        if (c.message != nullptr) {
            // On failure the last captured line is printed, showing what the loader said instead.
            EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, c.message)) << log_.lines().back().second;
        }
    }
    std::vector<TensorDesc> t = tensors_;
    // Removes one bias from an otherwise complete list. The loader must name the missing tensor,
    // not leave a null weight for a graph to find.
    t.erase(std::remove_if(t.begin(), t.end(), [](const TensorDesc& d) { return d.name == "dec.blocks.0.ffn.fc2.bias"; }),
            t.end());
    EXPECT_EQ(load_gguf(whisper_gguf(dims_, t)), 4);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "whisper: missing tensor \"dec.blocks.0.ffn.fc2.bias\""));
}

TEST_F(WhisperLoad, LanguageTokens) {
    GgufBuilder b = whisper_gguf(dims_, tensors_);
    b.strs("general.languages", {"en", "", "xx"});
    // The empty entry is passed over, "en" has a token, and "xx" is the first code without one.
    EXPECT_EQ(load_gguf(b), 4);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "whisper: language 'xx' has no '<|xx|>' token in tokenizer vocab"));

    // The same builder with detection off: the unknown code is now accepted, since no token ids
    // are looked up, and the list of ids stays empty. The empty name is dropped here too, leaving
    // two codes.
    b.boolean("stt.capability.lang_detect", false);
    ASSERT_EQ(load_gguf(b), 0);
    EXPECT_EQ(model().language_codes, (std::vector<std::string>{"en", "xx"}));
    EXPECT_TRUE(model().language_token_ids.empty());
    EXPECT_FALSE(model().capabilities.supports_language_detect);
}

using tvk_test::peak_rss_mib;
using tvk_test::reset_peak_rss;

// Counts and sizes are checked against what the file holds before anything
// is sized by them: each of these small files is refused with the file
// status, without a large allocation on the way.
TEST_F(WhisperLoad, SizesTheFileCannotHoldAreRefusedBeforeUse) {
    // Takes the list by value and returns the shortened copy, so the fixture's list stays whole
    // for the other cases.
    auto without = [](std::vector<TensorDesc> t, std::initializer_list<const char*> names) {
        for (const char* n : names)
            t.erase(std::remove_if(t.begin(), t.end(), [&](const TensorDesc& d) { return d.name == n; }), t.end());
        return t;
    };
    const auto no_frontend = without(tensors_, {"frontend.mel_filterbank", "frontend.window"});
    const auto no_filterbank = without(tensors_, {"frontend.mel_filterbank"});
    const struct {
        const char* name;
        // A reference, so the lists above must outlive the table; they are locals of the same
        // test.
        const std::vector<TensorDesc>& tensors;
        std::function<void(GgufBuilder&)> edit;
    } cases[] = {
        {"two million encoder layers", tensors_, [](GgufBuilder& b) { b.u32("stt.whisper.encoder.n_layers", 2000000); }},
        {"2^31-1 encoder layers", tensors_, [](GgufBuilder& b) { b.u32("stt.whisper.encoder.n_layers", 0x7fffffff); }},
        {"two million decoder layers", tensors_, [](GgufBuilder& b) { b.u32("stt.whisper.decoder.n_layers", 2000000); }},
        {"a large FFT without front-end tensors", no_frontend,
         [](GgufBuilder& b) {
             // The window length changes with the FFT size, because a pair that differs is refused
             // for that reason instead, and the size itself would not be tested.
             b.u32("stt.frontend.n_fft", 10000000).u32("stt.frontend.win_length", 10000000);
             b.u32("stt.frontend.num_mels", 1).u32("stt.whisper.encoder.num_mel_bins", 1);
         }},
        {"the most mel bins without a filterbank", no_filterbank,
         [](GgufBuilder& b) { b.u32("stt.frontend.num_mels", 0x7fffffff).u32("stt.whisper.encoder.num_mel_bins", 0x7fffffff); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GgufBuilder b = whisper_gguf(dims_, c.tensors);
        c.edit(b);
        // Written before the peak is reset, so the memory used to build the file does not count
        // against the load.
        const std::string path = b.write(dir_.file("m.gguf"));
        reset_peak_rss();
        const long before = peak_rss_mib();
        EXPECT_EQ(load(path), TALEVERK_STATUS_GGUF_LOAD_ERROR);
        // The limit in MiB on how far the peak may rise. Setting aside even one byte for each of
        // 2^31-1 layers would take 2048 MiB, so a loader that sizes a table by the stated count
        // cannot stay below it.
        EXPECT_LT(peak_rss_mib() - before, 64);
    }
    // The log is not cleared between these cases, so the line may come from either of the two that
    // leave the filterbank out.
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "whisper: missing tensor \"frontend.mel_filterbank\""));
}

// Quantised blocks need rows of 32 values: a model of width 32.
TEST_F(WhisperLoad, QuantisedMatrices) {
    // Changed before the tensors are made, and the list is built anew in the loop, because
    // tensors_ still has the old width.
    dims_.d_model = 32;
    dims_.n_heads = 4;
    for (ggml_type type : {GGML_TYPE_Q5_0, GGML_TYPE_Q8_0, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(type));
        // The first type applies to the matrices and the second to the convolution kernels, which
        // stay F16 throughout.
        ASSERT_EQ(load_gguf(whisper_gguf(dims_, whisper_tensors(dims_, seeded_weights(1), type, GGML_TYPE_F16))), 0);
        // The tensor keeps the file's type: loading does not expand quantised weights.
        EXPECT_EQ(model().weights.token_embd->type, type);
        EXPECT_EQ(model().weights.conv0_w->type, GGML_TYPE_F16);
    }
}

// ---- legacy files

TEST_F(WhisperLoad, LegacyVariantNames) {
    // The name is worked out from the sizes in the file. 32 audio layers with 4 text layers give
    // "turbo" for 80 and 128 mel bins alike, a vocabulary of 51864 adds ".en" to the tiny model,
    // and 18 audio layers match no known size and give plain "whisper".
    struct Case {
        int32_t audio_layers, text_layers, n_mels, n_vocab;
        const char* variant;
    } cases[] = {
        {4, 1, 80, 51865, "whisper-tiny"},       {4, 1, 80, 51864, "whisper-tiny.en"},
        {6, 1, 80, 51865, "whisper-base"},       {12, 1, 80, 51865, "whisper-small"},
        {24, 1, 80, 51865, "whisper-medium"},    {32, 4, 80, 51866, "whisper-large-v3-turbo"},
        {32, 4, 128, 51866, "whisper-large-v3-turbo"}, {32, 32, 128, 51866, "whisper-large-v3"},
        {32, 32, 80, 51865, "whisper-large"},    {18, 1, 80, 51865, "whisper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        WhisperDims d;
        d.enc_layers = c.audio_layers;
        d.dec_layers = c.text_layers;
        d.n_mels = c.n_mels;
        d.n_vocab = c.n_vocab;
        // A small width keeps the files small, as the real vocabulary sizes and layer counts are
        // needed here. It plays no part in the names expected above.
        d.d_model = 4;
        ASSERT_EQ(load_bin(whisper_bin(d, whisper_tensors(d, seeded_weights(3)))), 0);
        EXPECT_STREQ(taleverk_model_variant_string(model_.get()), c.variant);
        EXPECT_EQ(model().hparams.fe_num_mels, c.n_mels);
        EXPECT_EQ(model().weights.mel_filterbank->ne[1], c.n_mels);
        // A real FFT of 400 samples has 400 / 2 + 1 = 201 frequency bins.
        EXPECT_EQ(model().weights.mel_filterbank->ne[0], 201);
    }
}

TEST_F(WhisperLoad, LegacySpecialTokensAndLanguages) {
    // These expectations follow from the vocabulary size alone. 51866 has one language more than
    // 51865, which moves the ids after the languages up by one: 50359 becomes 50360 and 50363
    // becomes 50364.
    struct Case {
        int32_t n_vocab;
        int32_t notimestamps, transcribe;
        size_t n_languages;
        const char* last_language;
    } cases[] = {{51866, 50364, 50360, 100, "yue"}, {51865, 50363, 50359, 99, "su"}, {51864, 50362, -1, 1, "en"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n_vocab);
        // Set before whisper_tensors() is called in the next line, so that the token embedding
        // gets a row for each token.
        dims_.n_vocab = c.n_vocab;
        ASSERT_EQ(load_bin(whisper_bin(dims_, whisper_tensors(dims_, seeded_weights(3)))), 0);
        const auto& hp = model().hparams;
        const auto& v = model().vocab;
        EXPECT_EQ(hp.no_timestamps_token_id, c.notimestamps);
        EXPECT_EQ(v.token_to_id("<|notimestamps|>"), c.notimestamps);
        EXPECT_EQ(v.token_to_id("<|0.00|>"), c.notimestamps + 1);
        // Timestamps follow "<|notimestamps|>" in steps of 0.02 seconds, so 30.00 lies 1500 steps
        // after 0.00. For 51865 tokens that is 50363 + 1501 = 51864, the last id of the
        // vocabulary.
        EXPECT_EQ(v.token_to_id("<|30.00|>"), c.notimestamps + 1501);
        EXPECT_EQ(hp.taleverk_token_id, c.transcribe);
        ASSERT_EQ(model().language_codes.size(), c.n_languages);
        EXPECT_EQ(model().language_codes.back(), c.last_language);
        // The second id is one lower in the 51864 vocabulary; the first is the same for all three.
        EXPECT_EQ(hp.begin_suppress_tokens, (std::vector<int32_t>{220, c.n_vocab == 51864 ? 50256 : 50257}));
        // The English-only vocabulary: no tokens for translating, transcribing or detecting a
        // language, so their ids are -1 or absent, although "en" is still listed as its language.
        if (c.n_vocab == 51864) {
            EXPECT_EQ(hp.suppress_tokens.size(), 90u);
            EXPECT_EQ(hp.translate_token_id, -1);
            // The order of the list does not matter here, just that these five ids are in it.
            EXPECT_THAT(hp.suppress_tokens, ::testing::IsSupersetOf({50357, 50358, 50359, 50360, 50361}));
            EXPECT_TRUE(model().language_token_ids.empty());
            EXPECT_FALSE(model().capabilities.supports_language_detect);
            EXPECT_EQ(v.token_to_id("<|transcribe|>"), -1);
        } else {
            EXPECT_EQ(hp.suppress_tokens.size(), 88u);
            EXPECT_EQ(model().language_token_ids.front(), 50259);
            // The language ids run without a gap: 100 languages from 50259 end at 50358, and 99
            // end at 50357.
            EXPECT_EQ(model().language_token_ids.back(), 50259 + static_cast<int32_t>(c.n_languages) - 1);
            EXPECT_EQ(v.token_to_id("<|no|>"), 50288);
            EXPECT_TRUE(model().capabilities.supports_translate);
        }
    }
}

TEST_F(WhisperLoad, LegacyTensorFailures) {
    {
        WhisperBinDesc d = whisper_bin(dims_, tensors_);
        // A tensor the loader does not know makes the whole load fail, even though the line
        // explaining it is logged at the info level.
        d.tensors.push_back({"encoder.extra.weight", 0, {4}, "", -1});
        EXPECT_EQ(load_bin(d), 4);
        EXPECT_TRUE(log_.has(TALEVERK_LOG_INFO,
                             "whisper-bin: unconsumed .bin tensor \"encoder.extra.weight\" — this loader does not yet "
                             "support it"));
    }
    {
        WhisperBinDesc d = whisper_bin(dims_, tensors_);
        // The fourth tensor in the file's order is "encoder.conv2.bias". The message gives both
        // the legacy name and the one used inside the engine.
        d.tensors.erase(d.tensors.begin() + 3);
        EXPECT_EQ(load_bin(d), 4);
        EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                             "whisper-bin: missing tensor \"encoder.conv2.bias\" (canonical \"enc.conv.1.bias\") — .bin "
                             "is incomplete or not a whisper model"));
    }
    {
        WhisperBinDesc d = whisper_bin(dims_, tensors_);
        // The second copy is identical to the first, so the repeated name alone is the reason for
        // refusal.
        d.tensors.push_back(d.tensors.front());
        EXPECT_EQ(load_bin(d), 4);
        EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "whisper-bin: duplicate tensor \"" + d.tensors.front().name + "\" in .bin"));
    }
    {
        // Sizes whose product wraps past 64 bits to the four values of a
        // width-4 bias, stored as 16 bytes.
        WhisperDims d4 = dims_;
        // A width of 4 makes the bias four values long, so the wrapped product agrees with both
        // the expected count and the 16 bytes stored. Refusing it takes a look at the sizes
        // themselves.
        d4.d_model = 4;
        WhisperBinDesc d = whisper_bin(d4, whisper_tensors(d4, seeded_weights(3)));
        for (auto& t : d.tensors)
            if (t.name == "encoder.conv1.bias") t = {t.name, 0, {111620, 429509837, 384773}, f32_bytes({1, 2, 3, 4}), -1};
        EXPECT_EQ(load_bin(d), 4);
        // Matches the start of the line only, leaving the wording of the reason open.
        EXPECT_TRUE(log_.contains("whisper-bin: tensor \"encoder.conv1.bias\""));
    }
    {
        WhisperBinDesc d = whisper_bin(dims_, tensors_);
        for (auto& t : d.tensors)
            if (t.name == "decoder.token_embedding.weight") t = {t.name, GGML_TYPE_Q3_K, {256, dims_.n_vocab}, "", -1};
        EXPECT_EQ(load_bin(d), 4);
        // The type check is the one GGUF files go through as well: the message has the "whisper:"
        // prefix and the engine's own tensor name, not the legacy name used in the file.
        EXPECT_TRUE(log_.contains("whisper: tensor \"dec.token_embd.weight\" type mismatch"));
    }
}

TEST_F(WhisperLoad, LegacyAndGgufHoldTheSameWeights) {
    ASSERT_EQ(load_bin(whisper_bin(dims_, tensors_)), 0);
    // Moved out of the fixture, because the next load would otherwise free it. From here on both
    // models are alive and can be compared tensor by tensor.
    tvk::ModelPtr legacy = std::move(model_);
    ASSERT_EQ(load_gguf(whisper_gguf(dims_, tensors_)), 0);
    const auto& a = *static_cast<const WhisperModel*>(legacy.get());
    const auto& b = model();
    // The two formats state these values differently or leave them to be derived, so equality
    // shows that both loaders reach the same settings.
    EXPECT_EQ(a.hparams.enc_ffn_dim, b.hparams.enc_ffn_dim);
    EXPECT_EQ(a.hparams.no_timestamps_token_id, b.hparams.no_timestamps_token_id);
    EXPECT_EQ(a.hparams.sot_token_id, b.hparams.sot_token_id);
    for (const TensorDesc& t : tensors_) {
        SCOPED_TRACE(t.name);
        const ggml_tensor* x = ggml_get_tensor(a.weight_ctx.get(), t.name.c_str());
        const ggml_tensor* y = ggml_get_tensor(b.weight_ctx.get(), t.name.c_str());
        ASSERT_NE(x, nullptr);
        ASSERT_NE(y, nullptr);
        // Shapes are compared in all four dimensions, as read_tensor() returns a flat list in
        // which a transposed shape would go unnoticed. The window's length is settled here too,
        // before its values are compared below.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(x->ne[i], y->ne[i]);
        if (t.name == "frontend.window") continue;  // the legacy window is computed, not stored
        // Exact, since both files store the same F32 values and neither loader changes them.
        EXPECT_EQ(read_tensor(x), read_tensor(y));
    }
    // The computed periodic window equals the fixture's stored one to float precision.
    const auto wa = read_tensor(a.weights.window), wb = read_tensor(b.weights.window);
    for (size_t i = 0; i < wa.size(); ++i) EXPECT_NEAR(wa[i], wb[i], 1e-6f);
}

TEST(WhisperLegacyLoader, RefusesMissingArguments) {
    // A marker that is neither null nor a real model, so the check for null below shows that the
    // loader cleared it. It must not be dereferenced or freed.
    taleverk_model* m = reinterpret_cast<taleverk_model*>(1);
    taleverk_model_load_params p;
    taleverk_model_load_params_init(&p);
    EXPECT_EQ(tvk::whisper::load_legacy_bin(nullptr, &p, &m), 1);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(tvk::whisper::load_legacy_bin("x", nullptr, &m), 1);
    // With nowhere to put the model, the status is all that can be checked.
    EXPECT_EQ(tvk::whisper::load_legacy_bin("x", &p, nullptr), 1);
}

TEST(WhisperHann, PeriodicWindow) {
    // The periodic form divides by the length, 0.5 * (1 - cos(2 * pi * i / 4)), giving 0, 0.5, 1,
    // 0.5. The symmetric form divides by 3 and would end on 0, so the last value tells them apart.
    const auto w = tvk::whisper::make_hann_window(4);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_FLOAT_EQ(w[0], 0.0f);
    EXPECT_FLOAT_EQ(w[1], 0.5f);
    EXPECT_FLOAT_EQ(w[2], 1.0f);
    EXPECT_FLOAT_EQ(w[3], 0.5f);
}

}  // namespace
