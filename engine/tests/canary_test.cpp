// Canary: loading and its refusals, the prompts, the encoder and the
// decoder's first step against plain loops written here, planted models that
// write a chosen script, and the batched run against the serial one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arch/canary/canary.h"
#include "arch/canary/graphs.h"
#include "arch/canary/run_internal.h"
#include "arch/parakeet/decoder.h"
#include "block_references.h"
#include "conformer_ref_weights.h"
#include "canary_model.h"
#include "canary_reference.h"
#include "dump_files.h"
#include "graph_harness.h"
#include "handles.h"
#include "loaded_model.h"
#include "log_capture.h"
#include "temp_dir.h"

using namespace tvk::fixtures;
using namespace tvk_test;
using tvk::canary::CanaryModel;
using tvk::canary::CanarySession;

namespace {

// The signal is two sines, one at the given freq in radians per sample and one fixed at 0.31, so
// its peak stays within 0.12. The length is seconds times 16000 cut to a whole number: 0.5 s gives
// 8000 samples. Calls that differ in freq give clips with different content, which the batch tests
// need to tell the items apart.
std::vector<float> audio(double seconds, float freq = 0.05f) {
    std::vector<float> a(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = 0.1f * std::sin(freq * static_cast<float>(i)) + 0.02f * std::sin(0.31f * static_cast<float>(i));
    return a;
}

// The defaults are filled in before the language is set, since the other order would leave the
// setting to the init call. Only the pointer is stored, so the string must live until the run is
// over; the callers pass literals.
taleverk_run_params params(const char* language = "no") {
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    p.language = language;
    return p;
}

// The fixture holds one model and one session at a time, and a test that needs another file loads
// again over the old pair. The log capture spans the whole test, so a test that looks for a line
// from one particular step clears it first.
class Canary : public ::testing::Test {
protected:
    // Writes the built file, loads it and opens a session on it. The return value is the load
    // status alone: a refused file leaves session_ empty, so s() may be used only after a 0. A
    // session that cannot be opened is recorded as a test failure and not returned.
    taleverk_status load(const GgufBuilder& b, int32_t n_ctx = 0, int32_t precision = 1) {
        // The session goes first because it was opened on the model that is dropped next. Both go
        // before the write, which puts the new file at the same path, c.gguf, as the last one.
        session_.reset();
        model_.reset();
        taleverk_model* m = nullptr;
        const taleverk_status st = taleverk_model_load_file(b.write(dir_.file("c.gguf")).c_str(), nullptr, &m);
        // Ownership is taken before the status is looked at, so whatever the loader left in m is
        // held by the handle on the failing path too.
        model_.reset(m);
        if (st != 0) return st;
        taleverk_session_params sp;
        taleverk_session_params_init(&sp);
        sp.n_threads = 1;
        sp.precision = precision;
        sp.n_ctx = n_ctx;
        taleverk_session* s = nullptr;
        // This check does not end the function, since the ASSERT form returns without a value and
        // cannot stand in a function that returns a status.
        EXPECT_EQ(taleverk_session_init(m, &sp, &s), 0);
        session_.reset(s);
        return st;
    }
    // Loads a model whose weights are made to write the script in p. The dimensions go both to the
    // tensors and to the keys, because the file is refused when the two disagree. It returns void
    // so that ASSERT_EQ can be used inside.
    void plant(const CanaryPlant& p, CanaryDims d = {}, int32_t n_ctx = 0) {
        ASSERT_EQ(load(canary_gguf(d, planted_canary_tensors(d, p)), n_ctx), 0);
    }
    // The cast is unchecked and needs a successful load before it. The Cohere tests use it as
    // well, since that family loads into the same model type.
    CanaryModel& m() { return *static_cast<CanaryModel*>(model_.get()); }
    CanarySession& s() { return *static_cast<CanarySession*>(session_.get()); }
    // Runs through the C interface, while the batch tests call the architecture's run_batch
    // directly. The sample buffer is local and lives just as long as the call.
    taleverk_status transcribe(double seconds, const taleverk_run_params& p) {
        const std::vector<float> a = audio(seconds);
        return taleverk_run(session_.get(), a.data(), static_cast<int32_t>(a.size()), &p);
    }
    std::string text() const { return taleverk_full_text(session_.get()); }
    // The raw text keeps what text() may leave out: special tags when keep_special_tags is 0, and
    // the transcript prefix.
    std::string raw() const { return taleverk_raw_text(session_.get()); }

    TempDir dir_;
    LogCapture log_;
    tvk::ModelPtr model_;
    // Declared after model_ so that it is destroyed before it, the same order that load() keeps by
    // hand.
    tvk::SessionPtr session_;
};

// ---- loading

TEST_F(Canary, ReportsCapabilitiesAndFeaturesByPromptFormat) {
    // The prefix bit needs both the canary2 layout and some way to tokenize a prefix, either
    // single_sp or the language tables. The first case has tables but the older layout, and the
    // last has the layout but neither tokenizer, so both report no prefix support.
    struct Case {
        const char* format;
        bool single_sp, tables, prefix_bit;
    } cases[] = {
        {"canary", false, true, false},
        {"canary2", true, false, true},
        {"canary2", false, true, true},
        {"canary2", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + (c.single_sp ? " single" : "") + (c.tables ? " tables" : ""));
        CanaryDims d;
        d.prompt_format = c.format;
        d.single_sp = c.single_sp;
        d.lang_tables = c.tables;
        ASSERT_EQ(load(canary_gguf(d, canary_tensors(d, canary_seeded(1)))), 0);
        EXPECT_TRUE(taleverk_model_supports(model_.get(), 3));
        EXPECT_TRUE(taleverk_model_supports(model_.get(), TALEVERK_FEATURE_PNC));
        EXPECT_EQ(taleverk_model_supports(model_.get(), TALEVERK_FEATURE_TRANSCRIPT_PREFIX) != 0, c.prefix_bit);
        EXPECT_FALSE(taleverk_model_supports(model_.get(), TALEVERK_FEATURE_ITN));
        taleverk_capabilities caps;
        taleverk_capabilities_init(&caps);
        ASSERT_EQ(taleverk_model_get_capabilities(model_.get(), &caps), 0);
        EXPECT_EQ(caps.native_sample_rate, 16000);
        EXPECT_EQ(caps.max_audio_ms, 64 * 80);  // 8 x 160 samples at 16 kHz per encoder frame
        EXPECT_EQ(caps.supports_translate, 1);
        EXPECT_EQ(caps.max_timestamp_kind, TALEVERK_TIMESTAMPS_NONE);
        EXPECT_EQ(caps.n_languages, 3);
        // The pairs are directed, source before target. The German id counts as a language but
        // stands in no pair, which LanguagesTasksAndLimits relies on.
        EXPECT_EQ(m().translation_pairs, (std::vector<std::string>{"en>no", "no>en"}));
        EXPECT_DOUBLE_EQ(m().frame_ms, 80.0);
        EXPECT_EQ(m().end_token, kCnEnd);
        EXPECT_EQ(m().hparams.lang_ids.size(), 3u);
    }
    CanaryDims d;
    // The audio limit is derived from the length of the position table, so a length of 0 gives a
    // limit of 0 ms, and the file still loads.
    d.pos_emb_max_len = 0;
    ASSERT_EQ(load(canary_gguf(d, canary_tensors(d, canary_seeded(1)))), 0);
    EXPECT_EQ(m().max_audio_ms, 0);
}

TEST_F(Canary, BrokenFilesAreRefusedWithTheirMessage) {
    using Edit = std::function<void(GgufBuilder&, std::vector<TensorDesc>&)>;
    // The three helpers bring key edits and tensor edits to one signature, so that the table can
    // hold both kinds. This one ignores the tensor list.
    auto key = [](std::function<void(GgufBuilder&)> f) -> Edit {
        return [f](GgufBuilder& b, std::vector<TensorDesc>&) { f(b); };
    };
    // Changes the descriptor of the named tensor in the list. The lambda keeps the name as a
    // pointer, so it has to be a literal or otherwise outlive the table.
    auto tensor = [](const char* name, std::function<void(TensorDesc&)> f) -> Edit {
        return [name, f](GgufBuilder&, std::vector<TensorDesc>& t) {
            for (TensorDesc& d : t)
                if (d.name == name) f(d);
        };
    };
    // Removes the named tensor. A second call finds nothing to remove, which matters because each
    // edit is applied twice below.
    auto drop = [](const char* name) -> Edit {
        return [name](GgufBuilder&, std::vector<TensorDesc>& t) {
            std::erase_if(t, [&](const TensorDesc& d) { return d.name == name; });
        };
    };
    // Each row breaks one thing in a file that otherwise loads. A null message means that just the
    // status is checked, as for the filterbank of the wrong size.
    struct Case {
        const char* what;
        Edit edit;
        const char* message;
    } cases[] = {
        {"missing key", key([](GgufBuilder& b) { b.remove("stt.canary.decoder.vocab_size"); }),
         "canary: required KV \"stt.canary.decoder.vocab_size\" missing or wrong type"},
        {"mistyped key", key([](GgufBuilder& b) { b.i32("stt.canary.encoder.d_model", 8); }),
         "canary: required KV \"stt.canary.encoder.d_model\" missing or wrong type"},
        {"mistyped optional", key([](GgufBuilder& b) { b.u32("stt.canary.tokenizer.single_sp", 1); }),
         "canary: optional KV \"stt.canary.tokenizer.single_sp\" has wrong type"},
        {"dither of another type", key([](GgufBuilder& b) { b.u32("stt.frontend.dither", 0); }),
         "canary: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"required special missing", key([](GgufBuilder& b) { b.remove("stt.canary.special.pad_id"); }),
         "canary: required special-token KV missing: stt.canary.special.pad_id"},
        {"required special mistyped", key([](GgufBuilder& b) { b.str("stt.canary.special.startoftranscript_id", "x"); }),
         "canary: special-token KV stt.canary.special.startoftranscript_id has wrong type"},
        {"optional special mistyped", key([](GgufBuilder& b) { b.f32("stt.canary.special.pnc_id", 1.0f); }),
         "canary: optional special-token KV stt.canary.special.pnc_id has wrong type"},
        {"language id mistyped", key([](GgufBuilder& b) { b.str("stt.canary.special.lang.de_id", "x"); }),
         "canary: stt.canary.special.lang.de_id wrong type"},
        {"pairs mistyped", key([](GgufBuilder& b) { b.i32s("stt.translation.pairs", {1}); }),
         "canary: stt.translation.pairs wrong type"},
        {"encoder zero", key([](GgufBuilder& b) { b.u32("stt.canary.encoder.conv_kernel", 0); }),
         "canary: encoder hparams must be positive"},
        {"encoder heads", key([](GgufBuilder& b) { b.u32("stt.canary.encoder.n_heads", 3); }),
         "canary: encoder d_model (8) not divisible by n_heads (3)"},
        {"decoder zero", key([](GgufBuilder& b) { b.u32("stt.canary.decoder.max_position", 0); }),
         "canary: decoder hparams must be positive"},
        {"decoder heads", key([](GgufBuilder& b) { b.u32("stt.canary.decoder.n_heads", 3); }),
         "canary: decoder d_model (8) not divisible by n_heads (3)"},
        {"activation", key([](GgufBuilder& b) { b.str("stt.canary.decoder.activation", "gelu"); }),
         "canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
        {"front-end type", key([](GgufBuilder& b) { b.str("stt.frontend.type", "fbank"); }),
         "canary: unsupported frontend type \"fbank\" (only \"mel\")"},
        {"window", key([](GgufBuilder& b) { b.str("stt.frontend.window", "hamming"); }),
         "canary: unsupported frontend window \"hamming\" (only \"hann\")"},
        {"normalize", key([](GgufBuilder& b) { b.str("stt.frontend.normalize", "global"); }),
         "canary: unsupported frontend normalize \"global\""},
        {"n_fft", key([](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 400); }),
         "canary: frontend n_fft (400) must be a power of 2"},
        {"pad mode", key([](GgufBuilder& b) { b.str("stt.frontend.pad_mode", "edge"); }),
         "canary: unsupported frontend pad_mode \"edge\""},
        {"prompt format", key([](GgufBuilder& b) { b.str("stt.canary.tokenizer.prompt_format", "canary3"); }),
         "canary: unsupported prompt_format \"canary3\" (only \"canary\" and \"canary2\")"},
        {"widths differ without projection",
         [](GgufBuilder& b, std::vector<TensorDesc>&) { b.u32("stt.canary.encoder.d_model", 16); },
         "canary: encoder d_model (16) != decoder d_model (8) and the file has no encoder-decoder projection "
         "(stt.canary.decoder.encoder_decoder_proj); cross-attention would read the wrong width"},
        {"vocabulary", key([](GgufBuilder& b) { b.u32("stt.canary.decoder.vocab_size", 30); }),
         "canary: tokenizer vocab (40) != stt.canary.decoder.vocab_size (30)"},
        {"no end token",
         key([](GgufBuilder& b) { b.remove("tokenizer.ggml.eos_token_id").i32("stt.canary.special.endoftext_id", -1); }),
         "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF"},
        {"filterbank size", [](GgufBuilder& b, std::vector<TensorDesc>&) {
             // Seven values cannot be a filterbank for the file's mel and FFT sizes. The tensor is
             // added to the builder and not to the list, so the probe pass adds it to a builder
             // that is thrown away.
             b.tensor({"frontend.mel_filterbank", GGML_TYPE_F32, {7}, {}});
         }, nullptr},
        {"missing tensor", drop("dec.layer.0.ffn.down.bias"), "canary: missing tensor \"dec.layer.0.ffn.down.bias\""},
        {"missing embedding", drop("dec.embed.token.weight"), "canary: missing tensor \"dec.embed.token.weight\""},
        {"embedding shape", tensor("dec.embed.token.weight", [](TensorDesc& d) { d.ne = {8, 39}; }),
         "canary: dec.embed.token.weight shape [8,39] expected [8,40]"},
        {"wrong type", tensor("dec.embed.pos_enc", [](TensorDesc& d) { d.type = GGML_TYPE_F16; }),
         "canary: tensor \"dec.embed.pos_enc\" type mismatch: expected one of {f32}, got f16"},
        {"wrong shape", tensor("enc.blocks.0.attn.pos_bias_u", [](TensorDesc& d) { d.ne = {3, 2}; }),
         "canary: tensor \"enc.blocks.0.attn.pos_bias_u\" shape mismatch: expected ne[0]=4, got 3"},
        {"missing projection", [](GgufBuilder& b, std::vector<TensorDesc>&) {
             // The key promises a projection while the default tensor list has none, so the loader
             // asks for a tensor that is not there.
             b.boolean("stt.canary.decoder.encoder_decoder_proj", true);
         }, "canary: missing tensor \"enc.proj.weight\""},
    };
    const CanaryDims d;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this a message logged for an earlier row could satisfy the check of a later one.
        log_.clear();
        std::vector<TensorDesc> t = canary_tensors(d, canary_seeded(1));
        // An edit takes both a builder and a list, but the real builder can be made only from the
        // finished list. The first call therefore works on a throwaway builder for its effect on
        // t, and the second applies the keys to the real one. An edit must give the same result
        // when it is repeated.
        GgufBuilder probe;
        c.edit(probe, t);  // tensor edits first, then the keys over the edited list
        GgufBuilder b = canary_gguf(d, t);
        c.edit(b, t);
        EXPECT_EQ(load(b), TALEVERK_STATUS_GGUF_LOAD_ERROR);
        if (c.message != nullptr) {
            EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, c.message)) << (log_.lines().empty() ? "" : log_.lines().back().second);
        }
    }
    // The optional language tables and per-language ids fall away quietly.
    GgufBuilder b = canary_gguf(d, canary_tensors(d, canary_seeded(1)));
    // Absence is allowed for these two, whereas the table above shows that a German id of the
    // wrong type is refused.
    b.remove("stt.canary.tokenizer.lang_offsets").remove("stt.canary.special.lang.de_id");
    ASSERT_EQ(load(b), 0);
    EXPECT_TRUE(m().hparams.lang_codes.empty());
    // Three language ids less the German one. The other two must stay usable when one is absent.
    EXPECT_EQ(m().hparams.lang_ids.size(), 2u);
}

// ---- prompts

TEST_F(Canary, PromptsOfBothLayoutsTokenByToken) {
    CanaryDims d;
    ASSERT_EQ(load(canary_gguf(d, canary_tensors(d, canary_seeded(1)))), 0);
    using tvk::canary::build_prompt_canary;
    // The older layout has five tokens: start, source language, task, target language,
    // punctuation. Transcription repeats the source as the target, and the last argument picks the
    // punctuation token or its negative.
    EXPECT_EQ(build_prompt_canary(m(), "no", "no", "asr", true),
              (std::vector<int32_t>{kCnSot, kCnNo, kCnTranscribe, kCnNo, kCnPnc}));
    EXPECT_EQ(build_prompt_canary(m(), "no", "en", "translate", false),
              (std::vector<int32_t>{kCnSot, kCnNo, kCnTranslate, kCnEn, kCnNoPnc}));
    // An empty prompt is how this builder reports a language that has no id; it returns no status.
    EXPECT_TRUE(build_prompt_canary(m(), "sv", "sv", "asr", true).empty());

    d.prompt_format = "canary2";
    d.single_sp = true;
    ASSERT_EQ(load(canary_gguf(d, canary_tensors(d, canary_seeded(1)))), 0);
    std::vector<int32_t> prefix;
    // The word "verden" is two pieces, so the two words of the prefix make three tokens. That
    // count enters the prompt lengths worked out further down.
    ASSERT_EQ(tvk::canary::encode_prefix(m(), "hei verden", "no", prefix), 0);
    EXPECT_EQ(prefix, (std::vector<int32_t>{kCnHei, kCnVer, kCnDen}));
    // With single_sp the newer layout opens with a space piece, which makes ten fixed tokens, and
    // the prefix follows as the last part: 10 + 3 = 13. Decoding then goes on from the prefix as
    // if the model had written it.
    EXPECT_EQ(tvk::canary::build_prompt_canary2(m(), "no", "en", true, prefix),
              (std::vector<int32_t>{kCnSpace, kCnSoc, kCnSot, kCnEmo, kCnNo, kCnEn, kCnPnc, kCnNoItn, kCnNoTs,
                                    kCnNoDiar, kCnHei, kCnVer, kCnDen}));
    // A prefix that spells out a control token is refused, and not encoded as that token or as
    // plain text.
    EXPECT_EQ(tvk::canary::encode_prefix(m(), "hei <|pnc|>", "no", prefix), TALEVERK_STATUS_INVALID_ARGUMENT);

    d.single_sp = false;
    ASSERT_EQ(load(canary_gguf(d, canary_tensors(d, canary_seeded(1)))), 0);
    // Without single_sp the leading space piece is gone, and nine fixed tokens remain.
    EXPECT_EQ(tvk::canary::build_prompt_canary2(m(), "en", "en", false, {}),
              (std::vector<int32_t>{kCnSoc, kCnSot, kCnEmo, kCnEn, kCnEn, kCnNoPnc, kCnNoItn, kCnNoTs, kCnNoDiar}));
    // Without single_sp the prefix is encoded with the tables of its language. German has a
    // language id but no table here, so having an id is not enough for a prefix.
    EXPECT_EQ(tvk::canary::encode_prefix(m(), "hei", "de", prefix), TALEVERK_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "canary run: no tokenizer for prefix language 'de'"));
    // The prefix check comes before any audio: a prompt past n_ctx is refused.
    ASSERT_EQ(load(canary_gguf(d, canary_tensors(d, canary_seeded(1))), 10), 0);
    taleverk_run_params p = params();
    // Twice three pieces on top of the nine fixed tokens makes the 15 of the message, against a
    // context of 10.
    p.prefix = "hei verden hei verden";
    EXPECT_EQ(transcribe(0.5, p), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                         "canary run: a 15-token decoder prompt does not fit the 10-token decoder context; shorten the "
                         "transcript prefix or raise taleverk_session_params.n_ctx"));
    // The load above opened a new session, so a count still at 0 shows that the front end never
    // ran for the refused call.
    EXPECT_EQ(s().n_mel_frames, 0);
    // The prefix and the short context are unchanged, yet now the language is reported: the prefix
    // has to be encoded before its length can be compared with the context.
    p.language = "de";
    EXPECT_EQ(transcribe(0.5, p), TALEVERK_STATUS_UNSUPPORTED_LANGUAGE);
}

// ---- encoder and decoder against plain loops


// The prompt pass's log-probabilities of the last row, on the session's cache.
Vec prompt_logits(CanarySession& s, const CanaryModel& m, const std::vector<int32_t>& prompt) {
    using namespace tvk::canary;
    // Runs the prompt pass once more outside the normal run, with the run's own building blocks.
    // The order is fixed: a new compute context to hold the graph, a scheduler, the graph, its
    // allocation, the inputs, then the computation.
    EXPECT_EQ(new_compute_ctx(s, 4), 0);
    EXPECT_EQ(ensure_scheduler(s, m, nullptr), 0);  // the C interface frees it after every run
    const int32_t n = static_cast<int32_t>(prompt.size());
    // Tokens, positions and mask are the only inputs set below, so the encoder's side must come
    // from s.kv. A transcribe() on the same session has to come first, and the result belongs to
    // that clip.
    DecoderGraph g = build_decoder_graph_kv(s.compute_ctx.get(), m, s.kv, n, 0, false, s.dec_flash);
    EXPECT_TRUE(g.graph != nullptr && allocate(s, g.graph));
    std::vector<int32_t> pos(prompt.size());
    for (int32_t i = 0; i < n; ++i) pos[i] = i;
    // The mask is added to the attention scores: 0 leaves a position visible, and -1e9 brings its
    // softmax weight to practically nothing. Row r may look at columns 0 to r, so with n = 3 row 1
    // reads 0, 0, -1e9.
    std::vector<float> mask(static_cast<size_t>(n) * n);
    for (int32_t r = 0; r < n; ++r)
        for (int32_t c = 0; c < n; ++c) mask[static_cast<size_t>(r) * n + c] = c <= r ? 0.0f : -1e9f;
    // Inputs can be written only after allocate(), because the graph's tensors have no memory
    // before it. Sizes are in bytes, with 4 for each int32 or float.
    ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size() * 4);
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * 4);
    // The graph may come without a mask tensor, and then there is nothing to fill.
    if (g.causal_mask != nullptr) ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * 4);
    EXPECT_EQ(compute_graph(s, g.graph), 0);
    // The vocabulary is the innermost dimension, so the row of each position lies in one piece and
    // the last one starts after n - 1 rows. With 40 entries and 5 tokens that is 40 * 4 * 4 = 640
    // bytes in, and 160 bytes are read.
    const int64_t V = g.logits->ne[0];
    Vec row(static_cast<size_t>(V));
    ggml_backend_tensor_get(g.logits, row.data(), static_cast<size_t>(V) * (n - 1) * 4, row.size() * 4);
    return row;
}

// Outputs are of order 1; the subsampling's pointwise convolutions unfold
// through half precision, which the reference rounds alike but for values on
// a rounding edge.
TEST_F(Canary, EncoderAndFirstStepMatchThePlainLoops) {
    // The two rows differ in activation and in projection together, so between them they cover
    // both settings of each. A projected encoder is twice as wide as the decoder here, 16 against
    // 8.
    struct Case {
        const char* what;
        bool proj;
        const char* activation;
        int enc_d;
    } cases[] = {{"relu, equal widths", false, "relu", 8}, {"silu, projected from 16", true, "silu", 16}};
    for (const Case& c : cases) {
        CanaryDims d;
        d.proj = c.proj;
        d.activation = c.activation;
        d.enc_d = c.enc_d;
        d.enc_ff = 2 * c.enc_d;
        ASSERT_EQ(load(canary_gguf(d, canary_tensors(d, canary_seeded(3, 0.4f)))), 0);
        // The reference is built once per model, and both attention variants are held against it,
        // so they are also close to each other.
        const Reference ref(m());
        for (bool flash : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (flash ? ", flash" : ", plain"));
            // The switches are set on the open session, which avoids a reload between the two
            // variants.
            s().enc_flash = s().dec_flash = flash;
            taleverk_run_params p = params();
            const taleverk_status st = transcribe(0.9, p);
            // Seeded weights write no meaningful text, so decoding may end by the end token, the
            // budget or the repetition guard. In each of these the encoder has finished, and its
            // output is what the test reads.
            EXPECT_TRUE(st == 0 || st == TALEVERK_STATUS_OUTPUT_TRUNCATED || st == TALEVERK_STATUS_OUTPUT_REPETITION);
            // The reference starts from the features that the session itself computed, so a
            // difference in the front end would not show up here.
            const Vec want = ref.encode(s().features, s().n_mel_frames);
            EXPECT_EQ(s().t_enc, tvk::canary::encoder_frames(s().n_mel_frames, 8));
            EXPECT_LT(max_abs_diff(s().enc_host, want), 3e-4f);
            const std::vector<int32_t> prompt = {kCnSot, kCnNo, kCnTranscribe, kCnNo, kCnPnc};
            // The reference decoder is fed the session's encoder output and not its own. The
            // encoder's error therefore does not add to the decoder's, and the tighter bound can
            // hold.
            EXPECT_LT(max_abs_diff(prompt_logits(s(), m(), prompt), ref.first_step(prompt, s().enc_host, s().t_enc)),
                      1e-4f);
        }
    }
}

// ---- planted runs

TEST_F(Canary, PlantedModelWritesItsScriptAndStopsAsTold) {
    // Five tokens make four words, because kCnVer and kCnDen join into "verden".
    const std::vector<int32_t> words = {kCnHei, kCnVer, kCnDen, kCnOg, kCnTakk};
    // The first argument is the position of the last prompt token. The prompt has five tokens at
    // positions 0 to 4, so the script begins with what the model predicts at 4. A wrong value here
    // would shift the whole script.
    plant(canary_script(4, words));
    taleverk_run_params p = params();
    ASSERT_EQ(transcribe(1.0, p), 0);
    EXPECT_EQ(text(), "hei verden og takk");
    EXPECT_EQ(taleverk_n_segments(session_.get()), 1);
    p.keep_special_tags = 1;
    plant(canary_script(4, {kCnNo, kCnHei, kCnVer, kCnDen}));
    ASSERT_EQ(transcribe(1.0, p), 0);
    EXPECT_EQ(text(), "<|no|> hei verden");
    p.keep_special_tags = 0;
    // The same model and audio run again with tags off. The text loses the tag while the raw text
    // still has it, so the filtering touches one of the two and not the decoding.
    ASSERT_EQ(transcribe(1.0, p), 0);
    EXPECT_EQ(text(), "hei verden");
    EXPECT_EQ(raw(), "<|no|> hei verden");

    // The end token first: an empty result and success.
    plant(canary_script(4, {kCnEnd}));
    EXPECT_EQ(transcribe(1.0, p), 0);
    EXPECT_EQ(text(), "");

    // The budget (24 - 5 prompt tokens) keeps what was decoded.
    plant(canary_script(4, words, kCnGod), {}, 24);
    EXPECT_EQ(transcribe(1.0, p), TALEVERK_STATUS_OUTPUT_TRUNCATED);
    std::string want = "hei verden og takk";
    // The budget of 19 tokens less the five of the script leaves 14 repeats. They are all kept,
    // since this run ends by the budget and not by the guard.
    for (int i = 0; i < 14; ++i) want += " god";
    EXPECT_EQ(text(), want);
    EXPECT_TRUE(log_.contains("canary run: output truncated at 19 tokens"));

    // A repeating tail is cut by the guard, the script kept.
    plant(canary_script(4, words, kCnGod));
    EXPECT_EQ(transcribe(1.0, p), TALEVERK_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(text(), "hei verden og takk god");

    // An abort during generation keeps the text decoded so far.
    int calls = 0;
    s().abort_user_data = &calls;
    // The callback is a plain function pointer, so the lambda captures nothing and counts through
    // the user data. It returns true from the fourth call on, and three tokens, "hei", "ver" and
    // "den", are decoded by then.
    s().abort_callback = [](void* u) { return ++*static_cast<int*>(u) > 3; };
    EXPECT_EQ(transcribe(1.0, p), TALEVERK_STATUS_ABORTED);
    EXPECT_EQ(text(), "hei verden");
    // The session outlives the local counter, so the callback that writes to it is removed before
    // the test returns.
    s().abort_callback = nullptr;
}

TEST_F(Canary, LanguagesTasksAndLimits) {
    CanaryDims d;
    plant(canary_script(4, {kCnHei}), d);
    // German to Norwegian is refused although both languages have ids, because translation goes by
    // the file's pairs, and those are en>no and no>en. Swedish has no id and fails for plain
    // transcription too.
    struct Case {
        const char* language;
        const char* target;
        int32_t task;
        taleverk_status status;
        const char* message;
    } cases[] = {
        {"no", nullptr, TALEVERK_TASK_TRANSCRIBE, 0, nullptr},
        {"no", "en", TALEVERK_TASK_TRANSLATE, 0, nullptr},
        {"de", "no", TALEVERK_TASK_TRANSLATE, TALEVERK_STATUS_UNSUPPORTED_LANGUAGE, nullptr},
        {"sv", nullptr, TALEVERK_TASK_TRANSCRIBE, TALEVERK_STATUS_UNSUPPORTED_LANGUAGE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        log_.clear();
        taleverk_run_params p = params(c.language);
        p.target_language = c.target;
        p.task = c.task;
        EXPECT_EQ(transcribe(0.5, p), c.status);
        if (c.message != nullptr) {
            EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, c.message));
        }
    }
    // Audio past the position table: 17 before any encoder work.
    log_.clear();
    taleverk_run_params p = params();
    // The limit is 64 frames of 80 ms, which is 5120 ms and appears as about 5 s in the message.
    // Six seconds give 76 frames.
    EXPECT_EQ(transcribe(6.0, p), TALEVERK_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                         "canary run: input too long — 76 encoder frames exceed the 64 the model supports (~5 s "
                         "max). See taleverk_capabilities.max_audio_ms."));
}

TEST_F(Canary, TranscriptPrefixStandsInTheRawTextOnly) {
    CanaryDims d;
    d.prompt_format = "canary2";
    // Prompt of nine tokens and three prefix tokens: the script starts after position 11.
    plant(canary_script(11, {kCnOg, kCnTakk}), d);
    taleverk_run_params p = params();
    // The prefix is part of the prompt and not of the output, so text() starts with the first word
    // decoded after it. The raw text puts it back in front with a leading space.
    p.prefix = "hei verden";
    ASSERT_EQ(transcribe(1.0, p), 0);
    EXPECT_EQ(text(), "og takk");
    EXPECT_EQ(raw(), " hei verden og takk");
}

// The normal CPU run builds a new graph for each token, while the other path reuses one step
// graph. Random weights with a long output compare the two at many steps, where a planted script
// would hide small differences.
TEST_F(Canary, StepGraphPathEqualsTheRebuiltOneTokenGraphs) {
    CanaryDims d;
    d.max_position = 40;
    for (int32_t precision : {1, 2}) {
        SCOPED_TRACE(precision);
        ASSERT_EQ(load(canary_gguf(d, canary_tensors(d, canary_seeded(9, 0.6f))), 0, precision), 0);
        taleverk_run_params p = params();
        // How the run ends depends on the seeded weights, so the status is not fixed to a value
        // but has to be the same on both paths.
        const taleverk_status a = transcribe(1.2, p);
        const std::string cpu = raw();
        // Changing the kind after the load switches the path that the decoder takes, while the
        // weights stay on the backend that the load chose. That lets the test cover the path on a
        // machine without a GPU.
        m().selection.primary_kind = tvk::kKindVulkan;
        EXPECT_EQ(transcribe(1.2, p), a);
        EXPECT_EQ(raw(), cpu);
        // Two empty strings would also be equal, so this makes sure that the comparison above had
        // something to compare.
        EXPECT_FALSE(cpu.empty());
        m().selection.primary_kind = tvk::kKindCpu;
    }
}

// ---- batched runs

struct ItemResult {
    // What one batch item answers, copied out of the session so that it survives the clearing of
    // batch_results before the next batch.
    taleverk_status status;
    std::string text, raw;
    // Compares status, text and raw text, and gives the vectors of results their comparison as
    // well.
    bool operator==(const ItemResult&) const = default;
};
// GoogleTest finds this function by argument lookup and prints a failed comparison as readable
// text instead of raw bytes.
void PrintTo(const ItemResult& r, std::ostream* os) { *os << r.status << " \"" << r.text << "\" \"" << r.raw << "\""; }

std::vector<ItemResult> batch_records(const taleverk_session& s) {
    std::vector<ItemResult> out;
    for (const tvk::BatchItemResult& r : s.batch_results) out.push_back({r.status, r.full_text, r.raw_text});
    return out;
}

// A run with dumps on gives the result of one without, and writes the
// encoder's stages, blocks 0, n/2 and n - 1 and the prompt pass's sub-layers.
TEST_F(Canary, DumpsTheEncoderStagesAndThePromptPassAndKeepTheResult) {
    CanaryDims d;
    // Four encoder layers make the chosen blocks distinct: 0, 4/2 = 2 and 4 - 1 = 3. Block 1 is
    // left over to show that the rest are not written.
    d.enc_layers = 4;
    d.dec_layers = 3;
    d.proj = true;
    d.enc_d = 16;
    d.enc_ff = 32;
    ASSERT_EQ(load(canary_gguf(d, canary_tensors(d, canary_seeded(5, 0.4f)))), 0);
    const taleverk_run_params p = params();
    // The run without dumps comes first and gives the status and text that the run with dumps must
    // repeat. The text is compared raw, so a changed tag would show as well.
    const taleverk_status want_status = transcribe(0.9, p);
    const std::string want = raw();
    const std::string dir = dir_.file("dumps");
    // Starts at a value other than 0, so a body that was never called would not look like a
    // successful run.
    taleverk_status st = -1;
    with_dumps(dir, [&] { st = transcribe(0.9, p); });
    EXPECT_EQ(st, want_status);
    EXPECT_EQ(raw(), want);
    // The frame counts are read after the run because they depend on the clip. P is the five-token
    // prompt of the older layout.
    const int64_t T = s().t_enc, F = s().n_mel_frames, P = 5;
    // The relative position table has one row for each offset from T - 1 down to -(T - 1), which
    // is 2T - 1 rows. Stages before the projection are 16 wide, and the final output has the
    // decoder's width of 8.
    std::vector<WantedDump> wanted = {{"enc.mel.in", "encoder.mel", {128, F}},
                                      {"enc.pos_emb", "encoder.pos_emb", {2 * T - 1, 16}},
                                      {"enc.pre_encode.out", "encoder.pre_encode", {T, 16}},
                                      {"enc.block.0.out", "encoder.block0.out", {T, 16}},
                                      {"enc.block.2.out", "encoder.block2.out", {T, 16}},
                                      {"enc.block.3.out", "encoder.block3.out", {T, 16}},
                                      {"enc.native", "encoder.native_out", {T, 16}},
                                      {"enc.final", "encoder.final", {T, 8}}};
    // Three layers with three sub-layers each add nine decoder entries to the list.
    for (int l : {0, 1, 2})
        for (const char* what : {"self_attn", "cross_attn", "ffn"})
            wanted.push_back({"dec.layer." + std::to_string(l) + "." + what + ".out",
                              "decoder.layer" + std::to_string(l) + "." + what,
                              {P, 8}});
    // The last list holds names that must not be written: the encoder block that was not chosen,
    // and two names that belong to Cohere's table.
    expect_dumps(dir, wanted, {"enc.block.1.out", "dec.logits", "dec.block.0.out"});
    // Compared without a tolerance, since the dump has to hold the very values that the run passed
    // on and not a second computation of them.
    EXPECT_EQ(read_dump(dir, "enc.final").values, s().enc_host);
    EXPECT_EQ(read_dump(dir, "enc.mel.in").values, s().features);
}

TEST_F(Canary, BatchedRunEqualsTheSerialRunsItemByItem) {
    CanaryDims d;
    d.max_position = 48;
    // 20 frames of 80 ms are 1.6 s, so the 2.0 s clip is refused while the longest of the others,
    // 1.3 s, fits.
    d.pos_emb_max_len = 20;  // 1.6 s
    ASSERT_EQ(load(canary_gguf(d, canary_tensors(d, canary_seeded(9, 0.6f))), 0, 1), 0);
    const std::vector<float> a = audio(1.0, 0.05f), b = audio(0.6, 0.11f), c = audio(1.3, 0.02f), far = audio(2.0);
    // The missing clip and the too long one stand between good ones. A batched run that packs the
    // good clips together must still put each result back at its own index.
    const float* items[] = {a.data(), nullptr, b.data(), far.data(), c.data()};
    const int32_t counts[] = {static_cast<int32_t>(a.size()), 0, static_cast<int32_t>(b.size()),
                              static_cast<int32_t>(far.size()), static_cast<int32_t>(c.size())};
    taleverk_run_params p = params();
    const taleverk_arch_ops* ops = model_->ops;
    // The call itself returns 0 although two items fail, because the failure of an item is
    // recorded in its own result and does not end the batch.
    ASSERT_EQ(ops->run_batch(session_.get(), items, counts, 5, &p), 0);  // CPU: the serial runs
    const std::vector<ItemResult> serial = batch_records(s());
    ASSERT_EQ(serial.size(), 5u);
    EXPECT_EQ(serial[1].status, TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(serial[3].status, TALEVERK_STATUS_AUDIO_TOO_LONG);
    // Guards against a comparison of empty outputs, which would pass without showing anything.
    EXPECT_FALSE(serial[0].raw.empty());

    // The changed kind sends the same call down the batched path. The serial results were copied
    // before, so they stay valid as the expected values.
    m().selection.primary_kind = tvk::kKindVulkan;
    for (int round = 0; round < 2; ++round) {  // the second batch reuses the cleared cache
        SCOPED_TRACE(round);
        // run_batch is called directly here, so the test clears the results itself. Left in place,
        // the old records could stand in for those of the new round.
        s().batch_results.clear();
        log_.clear();
        ASSERT_EQ(ops->run_batch(session_.get(), items, counts, 5, &p), 0);
        EXPECT_EQ(batch_records(s()), serial);
        EXPECT_TRUE(log_.contains("canary run_batch: utterance 3 too long"));
    }
    // A batch carrying a prefix goes serial, so it answers what the single runs answer.
    d.prompt_format = "canary2";
    ASSERT_EQ(load(canary_gguf(d, canary_tensors(d, canary_seeded(9, 0.6f))), 0, 1), 0);
    p.prefix = "hei";
    std::vector<ItemResult> singles;
    // The two usable clips, by their index in items; both are under 1.6 s, so neither is refused
    // for its length.
    for (int i : {0, 2}) {
        const taleverk_status st = taleverk_run(session_.get(), items[i], counts[i], &p);
        // Shows that the prefix itself was accepted. Otherwise the batch would be compared with
        // two refusals.
        ASSERT_NE(st, TALEVERK_STATUS_INVALID_ARGUMENT);
        singles.push_back({st, text(), raw()});
    }
    // Set after the single runs, so those keep the CPU path. Without the prefix this batch would
    // now run batched, which makes the fall back to serial the thing under test.
    m().selection.primary_kind = tvk::kKindVulkan;
    const float* two[] = {items[0], items[2]};
    const int32_t two_counts[] = {counts[0], counts[2]};
    s().batch_results.clear();
    ASSERT_EQ(ops->run_batch(session_.get(), two, two_counts, 2, &p), 0);
    ASSERT_EQ(s().batch_results.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const tvk::BatchItemResult& r = s().batch_results[i];
        EXPECT_EQ((ItemResult{r.status, r.full_text, r.raw_text}), singles[i]);
        // A prefix lost on the way through the batch would be missing from the raw text, even if
        // both sides had lost it alike.
        EXPECT_TRUE(r.raw_text.starts_with(" hei"));
    }
}

// ---- Cohere

class Cohere : public Canary {
protected:
    // The counterpart of plant() with Cohere's keys and tensors. Loading, running and the
    // accessors are inherited, so the tests below differ from Canary's in the file and not in the
    // harness.
    void plant_cohere(const CanaryPlant& p, CanaryDims d = {}, int32_t n_ctx = 0) {
        ASSERT_EQ(load(cohere_gguf(d, planted_cohere_tensors(d, p)), n_ctx), 0);
    }
};

TEST_F(Cohere, LoadsFusesTheQueryBiasAndRefusesBrokenFiles) {
    const CanaryDims d;
    // The fill gives the same values again for the same name and shape, so the test can ask it for
    // the weights as they stood in the file before the loader changed them.
    const WeightFill fill = canary_seeded(2);
    ASSERT_EQ(load(cohere_gguf(d, cohere_tensors(d, fill))), 0);
    EXPECT_EQ(m().variant, "cohere-asr");
    EXPECT_EQ(m().features, uint64_t{8});
    taleverk_capabilities caps;
    taleverk_capabilities_init(&caps);
    ASSERT_EQ(taleverk_model_get_capabilities(model_.get(), &caps), 0);
    EXPECT_EQ(caps.max_audio_ms, 64 * 80);
    EXPECT_EQ(caps.supports_translate, 0);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for 1 encoder blocks"));
    const tvk::conformer::BlockWeights& b = m().weights.enc[0].w;
    // The query enters attention as q + u and q + v, so a bias on q can be moved into u and v
    // without changing the scores. After that the separate bias must be gone, or it would be
    // counted twice.
    EXPECT_EQ(b.q_b, nullptr);
    Vec u;
    ASSERT_TRUE(tvk::read_tensor_to_f32(b.pos_bias_u, u));
    // The bias has 8 values and u has 2 heads of 4, the same 8 in the same order, so the sum goes
    // element by element. The change to v is covered by the comparison with the plain loops below.
    const Vec u0 = fill("enc.blocks.0.attn.pos_bias_u", {4, 2}), qb = fill("enc.blocks.0.attn.linear_q.bias", {8});
    for (size_t i = 0; i < u.size(); ++i) EXPECT_NEAR(u[i], u0[i] + qb[i], 1e-6) << i;

    // A row has either a key edit or a tensor to drop, and the other is null. The two FFT rows
    // separate two checks: 256 is a power of two but shorter than the 400-sample window, while 400
    // holds the window but is no power of two.
    struct Case {
        const char* what;
        std::function<void(GgufBuilder&)> edit;
        const char* drop;
        const char* message;
    } cases[] = {
        {"missing key", [](GgufBuilder& g) { g.remove("stt.cohere.decoder.inner_size"); }, nullptr,
         "cohere: required KV \"stt.cohere.decoder.inner_size\" missing or wrong type"},
        {"decoder heads", [](GgufBuilder& g) { g.u32("stt.cohere.decoder.n_heads", 3); }, nullptr,
         "cohere: decoder hidden (8) not divisible by n_heads (3)"},
        {"window longer than the FFT", [](GgufBuilder& g) { g.u32("stt.frontend.n_fft", 256); }, nullptr,
         "cohere: frontend win_length (400) > n_fft (256)"},
        {"FFT not a power of two",
         [](GgufBuilder& g) { g.u32("stt.frontend.n_fft", 400); }, nullptr,
         "cohere: frontend n_fft (400) must be a power of 2"},
        {"mel band", [](GgufBuilder& g) { g.f32("stt.frontend.f_max", 0.0f); }, nullptr,
         "cohere: frontend mel band invalid: f_min=0.000000 f_max=0.000000"},
        {"pad mode", [](GgufBuilder& g) { g.str("stt.frontend.pad_mode", "zeros"); }, nullptr,
         "cohere: unsupported frontend pad_mode \"zeros\" (only \"reflect\" and \"constant\" are implemented)"},
        {"activation", [](GgufBuilder& g) { g.str("stt.cohere.decoder.activation", "gelu"); }, nullptr,
         "cohere: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
        {"no end token", [](GgufBuilder& g) { g.remove("tokenizer.ggml.eos_token_id"); }, nullptr,
         "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
        {"missing tensor", nullptr, "dec.blocks.0.ff.dense_out.bias",
         "cohere: missing tensor \"dec.blocks.0.ff.dense_out.bias\""},
        {"missing embedding", nullptr, "dec.embed.token.weight", "cohere: missing tensor \"dec.embed.token.weight\""},
        {"missing projection", nullptr, "enc_dec_proj.weight", "cohere: missing tensor \"enc_dec_proj.weight\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        std::vector<TensorDesc> t = cohere_tensors(d, fill);
        // The null check has to come first, since comparing a string with a null pointer is
        // undefined. The tensor is removed before the builder is made, so the file is written
        // without it.
        if (c.drop != nullptr) std::erase_if(t, [&](const TensorDesc& x) { return x.name == c.drop; });
        GgufBuilder g = cohere_gguf(d, t);
        // An empty std::function throws when it is called, so rows that only drop a tensor skip
        // this step.
        if (c.edit) c.edit(g);
        EXPECT_EQ(load(g), TALEVERK_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, c.message)) << (log_.lines().empty() ? "" : log_.lines().back().second);
    }
}

TEST_F(Cohere, TenPiecePromptAndAContextTooShortForIt) {
    const CanaryDims d;
    ASSERT_EQ(load(cohere_gguf(d, cohere_tensors(d, canary_seeded(2)))), 0);
    std::vector<int32_t> prompt;
    // The prompt has no prefix and no task token. The one language given fills both the source and
    // the target slot, which makes ten tokens.
    ASSERT_EQ(tvk::canary::build_prompt_cohere(m(), "no", prompt), 0);
    EXPECT_EQ(prompt, (std::vector<int32_t>{kCnSpace, kCnSoc, kCnSot, kCnEmo, kCnNo, kCnNo, kCnPnc, kCnNoItn, kCnNoTs,
                                            kCnNoDiar}));
    // This builder looks its pieces up by their text and returns a status, where the older Canary
    // layout answers an unknown language with an empty prompt.
    EXPECT_EQ(tvk::canary::build_prompt_cohere(m(), "sv", prompt), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "cohere run: unknown prompt token '<|sv|>'"));
    // A cache shorter than the prompt is refused before any audio is encoded.
    ASSERT_EQ(load(cohere_gguf(d, cohere_tensors(d, canary_seeded(2))), 9), 0);
    log_.clear();
    EXPECT_EQ(transcribe(0.5, params()), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                         "cohere run: a 10-token decoder prompt does not fit the 9-token decoder context; raise "
                         "taleverk_session_params.n_ctx"));
    EXPECT_EQ(s().n_mel_frames, 0);
    const std::vector<float> a = audio(0.5);
    const float* items[] = {a.data(), a.data()};
    const int32_t counts[] = {static_cast<int32_t>(a.size()), static_cast<int32_t>(a.size())};
    m().selection.primary_kind = tvk::kKindVulkan;
    taleverk_run_params p = params();
    // The batched path makes the same check. The prompt is shared by the whole batch, so the call
    // as a whole is refused and not each item.
    EXPECT_EQ(model_->ops->run_batch(session_.get(), items, counts, 2, &p), TALEVERK_STATUS_INVALID_ARGUMENT);
}

TEST_F(Cohere, EncoderWithTheFusedBiasAndFirstStepMatchThePlainLoops) {
    CanaryDims d;
    d.enc_d = 16;
    d.enc_ff = 32;
    const WeightFill fill = canary_seeded(4, 0.4f);
    ASSERT_EQ(load(cohere_gguf(d, cohere_tensors(d, fill))), 0);
    // The loaded model no longer has the query bias on its own, so the reference takes it from the
    // fill. A fault in the fusion would then show as a difference from the unfused calculation.
    const Reference ref(m(), fill);
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "plain");
        s().enc_flash = s().dec_flash = flash;
        // The status is not looked at, because seeded weights may end the decoding in several
        // ways. The run is needed for the features, the encoder output and the filled cache that
        // the next lines read.
        transcribe(0.9, params());
        EXPECT_LT(max_abs_diff(s().enc_host, ref.encode(s().features, s().n_mel_frames)), 3e-4f);
        std::vector<int32_t> prompt;
        // The reference and the graph get the same tokens as the run, built by the same function
        // and with the same language as params().
        ASSERT_EQ(tvk::canary::build_prompt_cohere(m(), "no", prompt), 0);
        EXPECT_LT(max_abs_diff(prompt_logits(s(), m(), prompt), ref.first_step(prompt, s().enc_host, s().t_enc)),
                  1e-4f);
    }
}

TEST_F(Cohere, PlantedModelWritesItsScriptAndStopsAsTold) {
    const std::vector<int32_t> words = {kCnHei, kCnVer, kCnDen, kCnOg, kCnTakk};
    // The prompt is ten tokens long, so its last position is 9, where the older Canary layout has
    // 4.
    plant_cohere(canary_script(9, words));
    ASSERT_EQ(transcribe(1.0, params()), 0);
    EXPECT_EQ(text(), "hei verden og takk");
    plant_cohere(canary_script(9, words, kCnGod), {}, 24);
    EXPECT_EQ(transcribe(1.0, params()), TALEVERK_STATUS_OUTPUT_TRUNCATED);
    std::string want = "hei verden og takk";
    // The context of 24 less ten prompt tokens leaves 14, and five of them are the script, so nine
    // repeats fit.
    for (int i = 0; i < 9; ++i) want += " god";
    EXPECT_EQ(text(), want);
    plant_cohere(canary_script(9, words, kCnGod));
    EXPECT_EQ(transcribe(1.0, params()), TALEVERK_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(text(), "hei verden og takk god");
    int calls = 0;
    s().abort_user_data = &calls;
    s().abort_callback = [](void* u) { return ++*static_cast<int*>(u) > 3; };
    EXPECT_EQ(transcribe(1.0, params()), TALEVERK_STATUS_ABORTED);
    EXPECT_EQ(text(), "hei verden");
    // The step path below runs on this same session. The counter is already past 3, so a callback
    // left in place would abort that run at once.
    s().abort_callback = nullptr;
    // The fixed-window step path writes the same.
    m().selection.primary_kind = tvk::kKindVulkan;
    EXPECT_EQ(transcribe(1.0, params()), TALEVERK_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(text(), "hei verden og takk god");
}

// Cohere writes its own table: blocks 0, n/2 - 1 and n - 1, the projection,
// and every decoder block with the embeddings and the head of the prompt pass.
TEST_F(Cohere, DumpsItsOwnTableAndKeepsTheResult) {
    CanaryDims d;
    // With four layers the middle block is 4/2 - 1 = 1 and the last is 3, and block 2 must not be
    // written. Canary's table takes block 2 for the same depth.
    d.enc_layers = 4;
    d.dec_layers = 2;
    ASSERT_EQ(load(cohere_gguf(d, cohere_tensors(d, canary_seeded(6, 0.4f)))), 0);
    const taleverk_status want_status = transcribe(0.9, params());
    const std::string want = raw();
    const std::string dir = dir_.file("dumps");
    taleverk_status st = -1;
    with_dumps(dir, [&] { st = transcribe(0.9, params()); });
    EXPECT_EQ(st, want_status);
    EXPECT_EQ(raw(), want);
    // P is the ten-token prompt, and V is the size of the vocabulary, one column for each piece.
    const int64_t T = s().t_enc, F = s().n_mel_frames, P = 10, V = static_cast<int64_t>(kCanaryPieces.size());
    expect_dumps(dir,
                 {{"enc.mel.in", "encoder.mel", {128, F}},
                  {"enc.pos_emb", "encoder.pos_emb", {2 * T - 1, 8}},
                  {"enc.pre_encode.out", "encoder.pre_encode", {T, 8}},
                  {"enc.block.0.out", "encoder.block0.out", {T, 8}},
                  {"enc.block.1.out", "encoder.block_mid.out", {T, 8}},
                  {"enc.block.3.out", "encoder.block_last.out", {T, 8}},
                  {"enc.final", "encoder.final", {T, 8}},
                  {"enc_dec_proj.out", "encoder.enc_dec_proj", {T, 8}},
                  {"dec.token_emb", "decoder.embedding", {P, 8}},
                  {"dec.pos_emb", "decoder.position_embedding", {P, 8}},
                  {"dec.embed_norm", "decoder.embed_norm", {P, 8}},
                  {"dec.block.0.out", "decoder.block0.out", {P, 8}},
                  {"dec.block.1.out", "decoder.block1.out", {P, 8}},
                  {"dec.out_before_head", "decoder.out_before_head", {P, 8}},
                  {"dec.logits_raw", "decoder.logits_raw", {P, V}},
                  {"dec.logits", "decoder.logits", {P, V}}},
                 {"enc.block.2.out", "enc.native", "dec.layer.0.ffn.out"});
    // The encoder output handed to the decoder is the one after the projection, so it equals that
    // dump and not enc.final.
    EXPECT_EQ(read_dump(dir, "enc_dec_proj.out").values, s().enc_host);
    // The projection's input is the last block's output.
    EXPECT_EQ(read_dump(dir, "enc.final").values, read_dump(dir, "enc.block.3.out").values);
    std::vector<int32_t> prompt;
    ASSERT_EQ(tvk::canary::build_prompt_cohere(m(), "no", prompt), 0);
    const Vec logits = read_dump(dir, "dec.logits").values;
    // The dump holds one row of V values for each prompt token, so the last V values belong to the
    // last token. That is the row prompt_logits() returns, here computed again from the cache that
    // the run left behind.
    EXPECT_LT(max_abs_diff(Vec(logits.end() - V, logits.end()), prompt_logits(s(), m(), prompt)), 1e-6f);
}

TEST_F(Cohere, BatchedRunEqualsTheSerialRuns) {
    CanaryDims d;
    d.max_position = 48;
    ASSERT_EQ(load(cohere_gguf(d, cohere_tensors(d, canary_seeded(8, 0.6f))), 0, 1), 0);
    const std::vector<float> a = audio(1.0, 0.05f), b = audio(0.6, 0.11f);
    // The missing clip stands last here, so the batched path has to return a result for an index
    // beyond its last usable clip.
    const float* items[] = {a.data(), b.data(), nullptr};
    const int32_t counts[] = {static_cast<int32_t>(a.size()), static_cast<int32_t>(b.size()), 0};
    taleverk_run_params p = params();
    ASSERT_EQ(model_->ops->run_batch(session_.get(), items, counts, 3, &p), 0);
    const std::vector<ItemResult> serial = batch_records(s());
    ASSERT_EQ(serial.size(), 3u);
    EXPECT_EQ(serial[2].status, TALEVERK_STATUS_INVALID_ARGUMENT);
    // The first call gave the serial results. The same clips and parameters now go through the
    // batched path and must match in status, text and raw text.
    m().selection.primary_kind = tvk::kKindVulkan;
    s().batch_results.clear();
    ASSERT_EQ(model_->ops->run_batch(session_.get(), items, counts, 3, &p), 0);
    EXPECT_EQ(batch_records(s()), serial);
}

// Cohere runs on Canary's load, cache, graphs and batches: each of them
// logs under the family of the model, a support bundle's reader sent to
// the right one.
TEST_F(Cohere, EveryLineOfALoadRunsAndBatchesNamesTheModelsFamily) {
    // Holds the builders as functions, so that one body runs the same steps for both families and
    // differs only in the name it expects.
    struct Case {
        const char* family;
        std::function<GgufBuilder(const CanaryDims&, std::vector<TensorDesc>)> gguf;
        std::function<std::vector<TensorDesc>(const CanaryDims&)> tensors;
    };
    const Case cases[] = {
        {"canary", canary_gguf, [](const CanaryDims& d) { return planted_canary_tensors(d, CanaryPlant{}); }},
        {"cohere", cohere_gguf, [](const CanaryDims& d) { return planted_cohere_tensors(d, CanaryPlant{}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        log_.clear();
        CanaryDims d;
        d.max_position = 48;
        d.pos_emb_max_len = 20;  // 1.6 s: the batch's longest clip is too long
        std::vector<TensorDesc> t = c.tensors(d);
        // Half precision for two weights of the single encoder block gives the loader something to
        // promote, and so makes it log the line with the count of 2 that is looked for below.
        for (TensorDesc& x : t)
            if (x.name.ends_with("pointwise1.weight") || x.name.ends_with("pointwise2.weight"))
                x.type = GGML_TYPE_F16;  // promoted at load
        ASSERT_EQ(load(c.gguf(d, t)), 0) << log_.lines().back().second;
        ASSERT_EQ(transcribe(1.0, params()), 0);
        const std::vector<float> a = audio(1.0, 0.05f), far = audio(2.0);
        const float* items[] = {a.data(), far.data()};
        const int32_t counts[] = {static_cast<int32_t>(a.size()), static_cast<int32_t>(far.size())};
        const taleverk_run_params p = params();
        // The list copies the current kind before the loop starts, so the assignment inside cannot
        // change what is still to come. The braces give both entries the type int32_t, which the
        // list needs to be deduced.
        for (int32_t kind : {m().selection.primary_kind, int32_t{tvk::kKindVulkan}}) {  // serial, then batched
            m().selection.primary_kind = kind;
            s().batch_results.clear();
            ASSERT_EQ(model_->ops->run_batch(session_.get(), items, counts, 2, &p), 0);
        }
        // A file whose encoder the graph does not build is refused at load, not in each run.
        GgufBuilder eighty = c.gguf(d, c.tensors(d));
        eighty.u32("stt.frontend.num_mels", 80);
        EXPECT_EQ(load(eighty), TALEVERK_STATUS_GGUF_LOAD_ERROR);

        const std::string own = c.family, other = own == "canary" ? "cohere" : "canary";
        // One line for each shared part: the cache, the weight promotion, the batched run and the
        // refusal at load. A part that logged nothing at all would pass the check on the other
        // family's name, so these make sure that each one spoke.
        for (const std::string& line : {own + " kv_cache: allocated", own + ": promoted 2 conv pointwise weights",
                                        own + " run_batch: utterance 1 too long",
                                        own + ": stt.frontend.num_mels (80) must equal the pre-encode's mel rows (128)"})
            EXPECT_TRUE(log_.contains(line)) << line;
        // The name counts as a prefix only when a space or a colon follows, which covers both
        // forms, "canary run: ..." and "canary: ...". A longer word that merely begins with the
        // name, such as "canary2", does not match.
        for (const auto& [level, line] : log_.lines())
            EXPECT_FALSE(line.starts_with(other + " ") || line.starts_with(other + ":")) << line;
    }
}

}  // namespace
