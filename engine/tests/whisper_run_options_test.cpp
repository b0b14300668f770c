// The Whisper run extension record, the request check and the options a
// run derives before its first window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "arch/whisper/run_options.h"
#include "arch/whisper/whisper_session.h"
#include "handles.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "whisper_model.h"

using namespace tvk::fixtures;
using namespace tvk::whisper;

namespace {

// Each record is filled with 0xFF before its initialiser runs, so a field or padding byte left
// unwritten reads as all ones and fails its check instead of passing on a lucky zero.
TEST(WhisperRunExt, InitialisersWriteEveryByte) {
    taleverk_whisper_run_ext e;
    std::memset(&e, 0xFF, sizeof e);
    ASSERT_EQ(taleverk_whisper_run_ext_init(&e), &e);
    EXPECT_EQ(e.struct_size, 80u);
    EXPECT_EQ(e.kind, 0x4E524857u);
    EXPECT_EQ(e.reserved, 0u);
    EXPECT_EQ(e.initial_prompt, nullptr);
    EXPECT_EQ(e.prompt_tokens, nullptr);
    EXPECT_EQ(e.n_prompt_tokens, 0u);
    EXPECT_EQ(e.prompt_condition, 0u);
    EXPECT_EQ(e.condition_on_prev_tokens, 0);
    // The OR of the three bytes is zero only if each one is zero, so a single check covers all the
    // padding.
    EXPECT_EQ(e.padding[0] | e.padding[1] | e.padding[2], 0);
    EXPECT_EQ(e.max_prev_context_tokens, 223);
    EXPECT_EQ(e.temperature, 0.0f);
    EXPECT_FLOAT_EQ(e.temperature_inc, 0.2f);
    EXPECT_FLOAT_EQ(e.compression_ratio_thold, 2.4f);
    EXPECT_FLOAT_EQ(e.logprob_thold, -1.0f);
    EXPECT_FLOAT_EQ(e.no_speech_thold, 0.6f);
    EXPECT_EQ(e.seed, 0u);
    EXPECT_FLOAT_EQ(e.max_initial_timestamp, 1.0f);
    // A null record is handed back as null, not dereferenced; the trace initialiser below keeps
    // the same rule.
    EXPECT_EQ(taleverk_whisper_run_ext_init(nullptr), nullptr);

    taleverk_whisper_chunk_trace t;
    std::memset(&t, 0xFF, sizeof t);
    ASSERT_EQ(taleverk_whisper_chunk_trace_init(&t), &t);
    EXPECT_EQ(t.struct_size, 48u);
    EXPECT_EQ(t.t1_ms, 0);
    EXPECT_EQ(t.fallback_index, 0);
    EXPECT_EQ(taleverk_whisper_chunk_trace_init(nullptr), nullptr);
}

TEST(WhisperRunExt, DerivedValues) {
    // The ladder climbs from the start by the increment up to 1.0: 0, 0.2, 0.4, 0.6, 0.8, 1.0
    // makes six rungs. The last is compared with a tolerance because 0.2 has no exact float form.
    EXPECT_EQ(temperature_ladder(0.0f, 0.2f).size(), 6u);
    EXPECT_NEAR(temperature_ladder(0.0f, 0.2f).back(), 1.0f, 1e-5f);
    // A zero increment must give one rung, not an endless climb, and a start already above 1.0
    // still yields itself, so the ladder is not empty in either case.
    EXPECT_EQ(temperature_ladder(0.0f, 0.0f), std::vector<float>{0.0f});
    EXPECT_EQ(temperature_ladder(1.5f, 0.2f), std::vector<float>{1.5f});
    // Zero and negative requests both fall back to 223, which is 448 / 2 - 1; a positive request
    // such as 10 is kept as given.
    EXPECT_EQ(context_budget(0, 448), 223);
    EXPECT_EQ(context_budget(-5, 448), 223);
    EXPECT_EQ(context_budget(10, 448), 10);
    // Whisper's timestamp tokens are 0.02 s apart, so 1.0 s is index 50.
    EXPECT_EQ(initial_timestamp_index(1.0f), 50);
    EXPECT_EQ(initial_timestamp_index(0.0f), 0);
    EXPECT_EQ(initial_timestamp_index(-0.0f), 0);
    // Negative, infinite and NaN limits give -1, which stays distinct from 0, a valid index.
    // Negative zero above counts as zero, so a test of the sign bit alone would be wrong.
    for (float off : {-0.5f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()})
        EXPECT_EQ(initial_timestamp_index(off), -1) << off;
    auto a = make_generator(42), b = make_generator(42);
    EXPECT_EQ(a(), b());
}

// Loads a small model with seeded weights from a temporary file and opens a session on it, with
// the run parameters and the extension at their defaults. Tests then change fields and go through
// check() for the request or prepare() for the derived options.
class WhisperRunChecks : public ::testing::Test {
protected:
    void SetUp() override {
        WhisperDims d;
        // The limit of 223 tokens that the tests below expect follows from this context length.
        d.text_ctx = 448;
        const std::string path = dir_.file("m.bin");
        write_bytes(path, whisper_bin_bytes(whisper_bin(d, whisper_tensors(d, seeded_weights(1)))));
        taleverk_model* m = nullptr;
        ASSERT_EQ(taleverk_model_load_file(path.c_str(), nullptr, &m), 0);
        model_.reset(m);
        taleverk_session* s = nullptr;
        ASSERT_EQ(taleverk_session_init(m, nullptr, &s), 0);
        session_.reset(s);
        taleverk_run_params_init(&params_);
        taleverk_whisper_run_ext_init(&ext_);
    }
    const WhisperModel& model() const { return *static_cast<const WhisperModel*>(model_.get()); }
    // Passes params_ as it stands, so ext_ has no effect here until a test points
    // params_.extension at it.
    taleverk_status check() { return validate_run(session_.get(), &params_); }
    // Attaches ext_ itself, so edits made between calls are picked up. A refusal from
    // effective_ext returns before opts_ is touched.
    taleverk_status prepare() {
        params_.extension = &ext_;
        taleverk_whisper_run_ext e;
        if (taleverk_status st = effective_ext(&params_, e)) return st;
        return prepare_run_options(model(), e, opts_);
    }

    TempDir dir_;
    LogCapture log_;
    // Members are destroyed in reverse order, so the session goes before the model it was opened
    // on, and the directory goes last.
    tvk::ModelPtr model_;
    tvk::SessionPtr session_;
    taleverk_run_params params_;
    taleverk_whisper_run_ext ext_;
    RunOptions opts_;
};

TEST_F(WhisperRunChecks, ExtensionKinds) {
    EXPECT_TRUE(taleverk_model_accepts_ext_kind(model_.get(), 0, TALEVERK_WHISPER_RUN_EXT_KIND));
    EXPECT_FALSE(taleverk_model_accepts_ext_kind(model_.get(), 1, TALEVERK_WHISPER_RUN_EXT_KIND));
    EXPECT_FALSE(taleverk_model_accepts_ext_kind(model_.get(), 0, TALEVERK_FOURCC('P', 'K', 'S', 'T')));
    params_.extension = &ext_;
    // Smaller than the 80 the initialiser writes, so the record is refused by its size.
    ext_.struct_size = 72;
    EXPECT_EQ(check(), TALEVERK_STATUS_BAD_STRUCT_SIZE);
    EXPECT_EQ(validate_run(session_.get(), nullptr), 0);
}

TEST_F(WhisperRunChecks, TranscriptPrefix) {
    // Spaces alone still count as a prefix when checked against segment timestamps, although they
    // encode to no ids further down.
    params_.prefix = "   ";
    params_.timestamps = TALEVERK_TIMESTAMPS_SEGMENT;
    EXPECT_EQ(check(), 1);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                         "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO"));
    params_.timestamps = TALEVERK_TIMESTAMPS_AUTO;
    EXPECT_EQ(check(), 0);
    std::vector<int32_t> ids;
    EXPECT_EQ(encode_prefix(model(), "   ", ids), 0);
    EXPECT_TRUE(ids.empty());

    // Each "\x01 " pair is two byte pieces: the prefix " " + text gives 2n ids.
    auto of_tokens = [](size_t n) {
        // The last piece has no trailing space: n = 3 gives five bytes, and the leading space
        // added in encoding makes six ids.
        std::string s;
        for (size_t i = 0; i < n; ++i) s += i + 1 < n ? "\x01 " : "\x01";
        return s;
    };
    ASSERT_EQ(encode_prefix(model(), of_tokens(3).c_str(), ids), 0);
    ASSERT_EQ(ids.size(), 6u);
    std::string p223 = of_tokens(111) + "\x01";  // 1 + 221 + 1 = 223 ids
    ASSERT_EQ(encode_prefix(model(), p223.c_str(), ids), 0);
    ASSERT_EQ(ids.size(), 223u);
    // The parameters hold only a pointer, so the string must outlive check(). 223 ids is the
    // longest prefix accepted; one more byte tips it over.
    params_.prefix = p223.c_str();
    EXPECT_EQ(check(), 0);
    std::string p224 = p223 + "\x01";
    params_.prefix = p224.c_str();
    EXPECT_EQ(check(), 1);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "whisper run: transcript prefix is 224 tokens; the limit is 223"));
}

TEST_F(WhisperRunChecks, GenericPromptAgainstTheExtensionPrompt) {
    const char* terms[] = {"Oslo"};
    params_.vocabulary = terms;
    params_.n_vocabulary = 1;
    params_.extension = &ext_;
    // An attached extension is no conflict while its own prompt fields are null; the refusal comes
    // only once both sides supply a prompt.
    EXPECT_EQ(check(), 0);
    ext_.initial_prompt = "hei";
    EXPECT_EQ(check(), 1);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                         "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
                         "initial_prompt/prompt_tokens"));
}

TEST_F(WhisperRunChecks, OptionChecksBeforeTheFirstWindow) {
    // The initialiser leaves condition_on_prev_tokens at 0, which is why this setting is refused
    // until the flag is set.
    ext_.prompt_condition = TALEVERK_WHISPER_PROMPT_ALL_SEGMENTS;
    EXPECT_EQ(prepare(), 1);
    EXPECT_TRUE(log_.contains("prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true"));
    ext_.condition_on_prev_tokens = 1;
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(opts_.prev_id, 50361);
    EXPECT_EQ(opts_.context_budget, 223);
    EXPECT_EQ(opts_.initial_ts_index, 50);

    const int32_t with_prev[] = {50361, 5};
    ext_.prompt_tokens = with_prev;
    ext_.n_prompt_tokens = 2;
    EXPECT_EQ(prepare(), 1);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                         "whisper run: prompt_tokens must not include <|startofprev|> (id 50361) at index 0; the "
                         "library prepends it. See taleverk_whisper_run_ext docs."));
    // The same id is refused only in first place; later in the list it is kept unchanged.
    const int32_t later[] = {5, 50361};
    ext_.prompt_tokens = later;
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(opts_.initial_prompt, (std::vector<int32_t>{5, 50361}));

    // Clearing the pointer is enough for the text prompt to be read, even though n_prompt_tokens
    // is still 2.
    ext_.prompt_tokens = nullptr;
    ext_.initial_prompt = "say <|en|> now";
    EXPECT_EQ(prepare(), 1);
    EXPECT_TRUE(
        log_.has(TALEVERK_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token \"<|en|>\" (id 50259)"));
    // Text shaped like a special token but absent from the vocabulary is encoded as ordinary text.
    // The decoded result shows the outer whitespace reduced to one leading space.
    ext_.initial_prompt = " <|nonsense|>\n";
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(model().vocab.decode(opts_.initial_prompt), " <|nonsense|>");
}

TEST_F(WhisperRunChecks, ModelWithoutPreviousTextToken) {
    WhisperDims d;
    d.n_vocab = 64;
    GgufBuilder b = whisper_gguf(d, whisper_tensors(d, seeded_weights(1)));
    b.strs("general.languages", {"en"}).boolean("stt.capability.lang_detect", false);
    // Without this key the model still prepares default options, since nothing in them needs the
    // token; asking to condition on previous tokens is what fails.
    b.remove("stt.whisper.prev_sot_token_id");
    taleverk_model* m = nullptr;
    ASSERT_EQ(taleverk_model_load_file(b.write(dir_.file("g.gguf")).c_str(), nullptr, &m), 0);
    tvk::ModelPtr owned(m);
    const auto& wm = *static_cast<const WhisperModel*>(m);
    taleverk_whisper_run_ext e;
    taleverk_whisper_run_ext_init(&e);
    EXPECT_EQ(prepare_run_options(wm, e, opts_), 0);
    e.condition_on_prev_tokens = 1;
    EXPECT_EQ(prepare_run_options(wm, e, opts_), 4);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR,
                         "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens "
                         "unavailable"));
}

}  // namespace
