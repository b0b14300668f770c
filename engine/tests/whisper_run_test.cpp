// Whisper runs on a planted model (planted_whisper.h): it writes a chosen
// script whatever the audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/whisper/run.h"
#include "debug.h"
#include "handles.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "tokenizer/unicode.h"
#include "planted_whisper.h"

using namespace tvk::fixtures;
using namespace tvk::whisper;

namespace {

constexpr int32_t SOT = kWhisperSot, EOT = kWhisperEot, NO = kWhisperNo, EN = kWhisperEn,
                  TRANSCRIBE = kWhisperTranscribe, NO_TS = kWhisperNoTimestamps, NO_SPEECH = kWhisperNoSpeech,
                  PREV = kWhisperPrev, HEI = kWordHei, VERDEN = kWordVerden;
int32_t ts(double s) { return whisper_timestamp(s); }
Plant script(int32_t from, const std::vector<int32_t>& tokens) { return planted_script(from, tokens); }

class WhisperRun : public ::testing::Test {
protected:
    WhisperDims dims() const { return planted_dims(n_vocab_); }
    void load_legacy(const Plant& p) { open(write_planted_legacy(p, dir_.file("p.bin"), dims())); }
    void load_gguf(const Plant& p) { open(write_planted_gguf(p, dir_.file("p.gguf"), dims())); }
    void open(const std::string& path) {
        session_.reset();
        model_.reset();
        taleverk_model* m = nullptr;
        ASSERT_EQ(taleverk_model_load_file(path.c_str(), nullptr, &m), 0);
        model_.reset(m);
        taleverk_session_params sp;
        taleverk_session_params_init(&sp);
        sp.n_threads = 1;  // the graphs are tiny; idle compute threads would only spin
        taleverk_session* s = nullptr;
        ASSERT_EQ(taleverk_session_init(m, &sp, &s), 0);
        session_.reset(s);
    }
    WhisperSession& session() { return *static_cast<WhisperSession*>(session_.get()); }

    taleverk_status transcribe(double seconds, const char* language = "no",
                               int32_t timestamps = TALEVERK_TIMESTAMPS_SEGMENT) {
        std::vector<float> audio(static_cast<size_t>(seconds * 16000));
        for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
        taleverk_run_params p;
        taleverk_run_params_init(&p);
        p.language = language;
        p.timestamps = timestamps;
        if (use_ext_) p.extension = &ext_;
        return taleverk_run(session_.get(), audio.data(), static_cast<int32_t>(audio.size()), &p);
    }

    struct Seg {
        int64_t t0, t1;
        std::string text;
        bool operator==(const Seg&) const = default;
        friend void PrintTo(const Seg& s, std::ostream* os) { *os << "{" << s.t0 << ", " << s.t1 << ", \"" << s.text << "\"}"; }
    };
    std::vector<Seg> segments() {
        std::vector<Seg> out;
        for (int32_t i = 0; i < taleverk_n_segments(session_.get()); ++i) {
            taleverk_segment s;
            taleverk_segment_init(&s);
            EXPECT_EQ(taleverk_get_segment(session_.get(), i, &s), 0);
            out.push_back({s.t0_ms, s.t1_ms, s.text});
        }
        return out;
    }

    TempDir dir_;
    LogCapture log_;
    tvk::ModelPtr model_;
    tvk::SessionPtr session_;
    taleverk_whisper_run_ext ext_{};
    bool use_ext_ = false;
    int32_t n_vocab_ = 51865;  // 51864: an English-only model
};

// [SOT, no, transcribe]: the first token is chosen at position 2.
const std::vector<int32_t> kTimed = {ts(0.0), HEI, ts(5.0), ts(5.0), VERDEN, ts(10.0), EOT};

TEST_F(WhisperRun, FortyFiveSecondsIntoTimedSegments) {
    load_legacy(script(2, kTimed));
    ASSERT_EQ(transcribe(45.0), 0);
    const std::vector<Seg> want = {{0, 5000, "hei"},
                                   {5000, 10000, "verden"},
                                   {30000, 35000, "hei"},
                                   {35000, 40000, "verden"}};
    EXPECT_EQ(segments(), want);
    EXPECT_STREQ(taleverk_full_text(session_.get()), "hei verden hei verden");
    EXPECT_STREQ(taleverk_raw_text(session_.get()),
                 "<|0.00|> hei<|5.00|><|5.00|> verden<|10.00|><|0.00|> hei<|5.00|><|5.00|> verden<|10.00|>");
    EXPECT_EQ(taleverk_returned_timestamp_kind(session_.get()), TALEVERK_TIMESTAMPS_SEGMENT);
    EXPECT_STREQ(taleverk_detected_language(session_.get()), "");  // given, not detected
    ASSERT_EQ(session().trace.size(), 2u);
    EXPECT_EQ(session().trace[1].t0_ms, 30000);
    EXPECT_EQ(session().trace[1].t1_ms, 45000);
    EXPECT_EQ(session().trace[0].fallback_index, 0);
    EXPECT_GT(session().trace[0].avg_logprob, -0.01f);
}

// The first window ends inside a segment whose start, 29.08 s, is the
// last timestamp pair: the next window starts there only when input is
// left, and no segment ends past the input.
TEST_F(WhisperRun, WindowsStopAtTheEndOfTheInput) {
    load_legacy(script(2, {ts(0.0), HEI, ts(29.08), ts(29.08), VERDEN, EOT}));
    const struct {
        double seconds;
        std::vector<Seg> want;
    } cases[] = {
        {2.0, {{0, 2000, "hei"}}},
        {31.0, {{0, 29080, "hei"}, {29080, 31000, "hei"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        ASSERT_EQ(transcribe(c.seconds), 0);
        EXPECT_EQ(segments(), c.want);
        EXPECT_EQ(session().trace.size(), c.want.size());
    }
}

// GPU backends reuse one step graph per pass; forcing the kind on the CPU
// model takes that path and must give the same result.
TEST_F(WhisperRun, ReusedStepGraphMatchesOneTokenGraphs) {
    load_legacy(script(2, kTimed));
    ASSERT_EQ(transcribe(12.0), 0);
    const auto one_token = segments();
    constexpr size_t kStepBuildTimer = 12;
    EXPECT_GT(session().timers[kStepBuildTimer].second, 1);  // a graph per step
    auto& m = const_cast<WhisperModel&>(*static_cast<const WhisperModel*>(model_.get()));
    m.selection.primary_kind = tvk::kKindVulkan;
    ASSERT_EQ(transcribe(12.0), 0);
    EXPECT_EQ(segments(), one_token);
    EXPECT_EQ(session().timers[kStepBuildTimer].second, 1);  // one graph for the pass
    EXPECT_EQ(one_token.size(), 2u);
    m.selection.primary_kind = tvk::kKindCpu;
}

TEST_F(WhisperRun, GgufAndLegacyFilesTranscribeAlike) {
    load_legacy(script(2, kTimed));
    ASSERT_EQ(transcribe(12.0), 0);
    const auto legacy = segments();
    const std::string raw = taleverk_raw_text(session_.get());
    load_gguf(script(2, kTimed));
    ASSERT_EQ(transcribe(12.0), 0);
    EXPECT_EQ(segments(), legacy);
    EXPECT_EQ(raw, taleverk_raw_text(session_.get()));
    ASSERT_EQ(legacy.size(), 2u);
}

TEST_F(WhisperRun, DetectsTheLanguageFromTheFirstPosition) {
    Plant p = script(2, kTimed);
    p.at[0] = {NO};  // the start-of-transcript row points at <|no|>
    load_legacy(p);
    ASSERT_EQ(transcribe(3.0, nullptr), 0);
    EXPECT_STREQ(taleverk_detected_language(session_.get()), "no");
    EXPECT_EQ(segments().size(), 2u);
    EXPECT_EQ(transcribe(3.0, "xx"), TALEVERK_STATUS_UNSUPPORTED_LANGUAGE);  // the engine's own check
}

TEST_F(WhisperRun, WithoutTimestampsOneSegmentHoldsTheText) {
    // [SOT, no, transcribe, notimestamps]: the script starts at position 3.
    load_legacy(script(3, {HEI, VERDEN, EOT}));
    ASSERT_EQ(transcribe(45.0, "no", TALEVERK_TIMESTAMPS_NONE), 0);
    EXPECT_EQ(segments(), (std::vector<Seg>{{0, 0, "hei verden hei verden"}}));
    EXPECT_EQ(taleverk_returned_timestamp_kind(session_.get()), TALEVERK_TIMESTAMPS_NONE);
    EXPECT_EQ(session().trace.size(), 2u);
    EXPECT_EQ(transcribe(3.0, "no", TALEVERK_TIMESTAMPS_WORD), TALEVERK_STATUS_UNSUPPORTED_TIMESTAMPS);
}

TEST_F(WhisperRun, RepetitionFallsBackThroughTheLadderAndHitsTheStepCap) {
    Plant p;
    p.tail = HEI;  // never ends: 256 steps per pass, all alike
    load_legacy(p);
    ASSERT_EQ(transcribe(3.0, "no", TALEVERK_TIMESTAMPS_NONE), 0);
    ASSERT_EQ(session().trace.size(), 1u);
    const auto& t = session().trace[0];
    EXPECT_EQ(t.fallback_index, 5);
    EXPECT_NEAR(t.temperature, 1.0f, 1e-5f);
    EXPECT_GT(t.compression_ratio, 2.4f);
    const std::string text = taleverk_full_text(session_.get());
    EXPECT_EQ(text.size(), std::string(" hei").size() * 256 - 1);  // 256 tokens kept, the trimmed space gone
}

TEST_F(WhisperRun, LowConfidenceWindowWithoutSpeechIsDropped) {
    Plant p = script(3, {HEI, VERDEN, EOT});
    p.at[0] = {NO_SPEECH};  // the no-speech probability is read at the start-of-transcript row
    p.row_scale[HEI] = p.row_scale[VERDEN] = p.row_scale[EOT] = 1.0f;  // low confidence
    load_legacy(p);
    ASSERT_EQ(transcribe(3.0, "no", TALEVERK_TIMESTAMPS_NONE), 0);
    ASSERT_EQ(session().trace.size(), 1u);
    EXPECT_EQ(session().trace[0].skipped, 1);
    EXPECT_GT(session().trace[0].no_speech_prob, 0.6f);
    EXPECT_STREQ(taleverk_full_text(session_.get()), "");
}

TEST_F(WhisperRun, InitialPromptStandsBeforeTheStartOfTranscript) {
    // [PREV, p1, p2, SOT, no, transcribe, notimestamps]: the script starts at 6.
    load_legacy(script(6, {HEI, VERDEN, EOT}));
    taleverk_whisper_run_ext_init(&ext_);
    const int32_t prompt[] = {400, 401};
    ext_.prompt_tokens = prompt;
    ext_.n_prompt_tokens = 2;
    // The missed script falls back to sampling, which must not find the
    // script by chance: a fixed seed keeps the run the same every time.
    ext_.seed = 7;
    use_ext_ = true;
    ASSERT_EQ(transcribe(3.0, "no", TALEVERK_TIMESTAMPS_NONE), 0);
    EXPECT_STREQ(taleverk_full_text(session_.get()), "hei verden");
    ext_.n_prompt_tokens = 1;  // one position earlier: the script is missed
    ASSERT_EQ(transcribe(3.0, "no", TALEVERK_TIMESTAMPS_NONE), 0);
    EXPECT_STRNE(taleverk_full_text(session_.get()), "hei verden");
}

// A prefix turns AUTO timestamps off and follows the task on the first
// window: [SOT, no, transcribe, notimestamps, " ", "\x01"] puts the first
// choice at position 5.
TEST_F(WhisperRun, PrefixGivesOneUntimedSegment) {
    load_legacy(script(5, {HEI, VERDEN, EOT}));
    const std::vector<float> audio(16000 * 3, 0.01f);
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    p.language = "no";
    p.timestamps = TALEVERK_TIMESTAMPS_AUTO;
    p.prefix = "\x01";
    ASSERT_EQ(taleverk_run(session_.get(), audio.data(), static_cast<int32_t>(audio.size()), &p), 0)
        << (log_.lines().empty() ? "" : log_.lines().back().second);
    EXPECT_EQ(taleverk_returned_timestamp_kind(session_.get()), TALEVERK_TIMESTAMPS_NONE);
    EXPECT_EQ(segments(), (std::vector<Seg>{{0, 0, "hei verden"}}));
    EXPECT_STREQ(taleverk_full_text(session_.get()), "hei verden");
    EXPECT_STREQ(taleverk_raw_text(session_.get()), " \x01 hei verden");
}

// The run's own checks of task, language and decoder length, past the
// engine's generic request checks.
TEST_F(WhisperRun, RefusesWhatThePromptCannotCarry) {
    const std::vector<float> audio(16000, 0.01f);
    struct Case {
        const char* name;
        int32_t n_vocab;
        int32_t task;
        const char* language;
        int32_t n_prompt;  // prompt tokens before the start of transcript
        taleverk_status status;
        const char* message;
    } cases[] = {
        {"a language outside the table", 51865, TALEVERK_TASK_TRANSCRIBE, "xx", 0, TALEVERK_STATUS_INVALID_ARGUMENT,
         "whisper run: language 'xx' not in model's language table — cannot build decoder prompt"},
        {"a decoder input one short of the context", 51865, TALEVERK_TASK_TRANSCRIBE, "no", 443, 0, nullptr},
        {"a decoder input of the whole context", 51865, TALEVERK_TASK_TRANSCRIBE, "no", 444,
         TALEVERK_STATUS_INVALID_ARGUMENT, "whisper run: prefix length 448 exceeds decoder context 448"},
        {"English on an English-only model", 51864, TALEVERK_TASK_TRANSCRIBE, "en", 0, 0, nullptr},
        {"another language there", 51864, TALEVERK_TASK_TRANSCRIBE, "no", 0, TALEVERK_STATUS_INVALID_ARGUMENT,
         "whisper run: language 'no' is not supported by this non-multilingual model (only 'en')"},
        {"translation there", 51864, TALEVERK_TASK_TRANSLATE, "en", 0, TALEVERK_STATUS_INVALID_ARGUMENT,
         "whisper run: this model does not support translate (non-multilingual variant)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        n_vocab_ = c.n_vocab;
        load_legacy(script(2, kTimed));
        const std::vector<int32_t> prompt(static_cast<size_t>(c.n_prompt), 400);
        taleverk_whisper_run_ext_init(&ext_);
        ext_.prompt_tokens = prompt.data();
        ext_.n_prompt_tokens = prompt.size();
        ext_.max_prev_context_tokens = 447;
        taleverk_run_params p;
        taleverk_run_params_init(&p);
        p.task = c.task;
        p.language = c.language;
        p.timestamps = TALEVERK_TIMESTAMPS_SEGMENT;
        p.extension = &ext_;
        log_.clear();
        EXPECT_EQ(run(session_.get(), audio.data(), static_cast<int32_t>(audio.size()), &p), c.status);
        if (c.message != nullptr) {
            EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, c.message));
        }
    }
}

// Asks to stop once the session has traced a window.
struct AbortAfterFirstWindow {
    WhisperSession* s;
    static bool check(void* self) { return !static_cast<AbortAfterFirstWindow*>(self)->s->trace.empty(); }
    void install() {
        s->abort_callback = &check;
        s->abort_user_data = this;
    }
};

TEST_F(WhisperRun, AbortKeepsTheWindowsDecodedSoFar) {
    load_legacy(script(2, kTimed));
    AbortAfterFirstWindow abort{&session()};
    abort.install();
    EXPECT_EQ(transcribe(45.0), TALEVERK_STATUS_ABORTED);
    EXPECT_EQ(session().aborted, 1);
    EXPECT_EQ(segments(), (std::vector<Seg>{{0, 5000, "hei"}, {5000, 10000, "verden"}}));
    session().abort_callback = [](void*) { return true; };
    EXPECT_EQ(transcribe(1.0), TALEVERK_STATUS_ABORTED);
    EXPECT_EQ(taleverk_n_segments(session_.get()), 0);
}

// An item aborted inside its run leaves an empty record, not its partial
// result; the next item's abort check ends the batch.
TEST_F(WhisperRun, SerialBatchGivesAnAbortedItemAnEmptyRecord) {
    load_legacy(script(2, kTimed));
    AbortAfterFirstWindow abort{&session()};
    abort.install();
    std::vector<float> a(16000 * 45, 0.01f);
    const float* items[] = {a.data(), a.data()};
    const int32_t counts[] = {static_cast<int32_t>(a.size()), static_cast<int32_t>(a.size())};
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    p.language = "no";
    p.timestamps = TALEVERK_TIMESTAMPS_SEGMENT;
    EXPECT_EQ(model_->ops->run_batch(session_.get(), items, counts, 2, &p), TALEVERK_STATUS_ABORTED);
    const auto& r = session_->batch_results;
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, TALEVERK_STATUS_ABORTED);
    EXPECT_EQ(r[0].has_result, 0);
    EXPECT_TRUE(r[0].segments.empty());
    EXPECT_EQ(r[0].full_text, "");
}

TEST_F(WhisperRun, BatchRecordsKeepTheInputOrder) {
    load_legacy(script(2, kTimed));
    std::vector<float> a(16000 * 3, 0.01f), b(16000 * 40, 0.02f);
    const float* items[] = {a.data(), nullptr, b.data()};
    const int32_t counts[] = {static_cast<int32_t>(a.size()), 10, static_cast<int32_t>(b.size())};
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    p.language = "no";
    p.timestamps = TALEVERK_TIMESTAMPS_SEGMENT;
    ASSERT_EQ(model_->ops->run_batch(session_.get(), items, counts, 3, &p), 0);
    const auto& r = session_->batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, 0);
    EXPECT_EQ(r[0].full_text, "hei verden");
    EXPECT_EQ(r[0].segments.size(), 2u);
    EXPECT_EQ(r[1].status, TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(r[1].segments.empty());
    EXPECT_EQ(r[2].status, 0);
    ASSERT_EQ(r[2].segments.size(), 4u);  // two windows
    EXPECT_EQ(r[2].segments[3].t1_ms, 40000);
    EXPECT_EQ(model_->ops->run_batch(session_.get(), items, counts, 0, &p), TALEVERK_STATUS_INVALID_ARGUMENT);
}

// On an accelerator the short items share one batched decoder; forcing the
// kind on the CPU model takes that path, which must equal the serial one.
using Records = std::vector<tvk::BatchItemResult>;

// Items of 3 s, none, 40 s and 5 s, first on the CPU (all serial), then with
// the kind forced to an accelerator, which takes the batched path.
std::pair<Records, Records> batch_both_routes(tvk::SessionPtr& session, tvk::ModelPtr& model) {
    std::vector<float> a(16000 * 3, 0.01f), b(16000 * 40, 0.02f), c(16000 * 5, -0.01f);
    const float* items[] = {a.data(), nullptr, b.data(), c.data()};
    const int32_t counts[] = {static_cast<int32_t>(a.size()), 10, static_cast<int32_t>(b.size()),
                              static_cast<int32_t>(c.size())};
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    p.language = "no";
    p.timestamps = TALEVERK_TIMESTAMPS_SEGMENT;
    EXPECT_EQ(model->ops->run_batch(session.get(), items, counts, 4, &p), 0);
    Records serial = std::move(session->batch_results);
    session->batch_results.clear();
    auto& m = const_cast<WhisperModel&>(*static_cast<const WhisperModel*>(model.get()));
    m.selection.primary_kind = tvk::kKindVulkan;
    setenv("TALEVERK_PERF_DEBUG", "1", 1);
    EXPECT_EQ(model->ops->run_batch(session.get(), items, counts, 4, &p), 0);
    unsetenv("TALEVERK_PERF_DEBUG");
    m.selection.primary_kind = tvk::kKindCpu;
    return {std::move(serial), session->batch_results};
}

void expect_same_records(const Records& batched, const Records& serial) {
    ASSERT_EQ(batched.size(), serial.size());
    for (size_t i = 0; i < serial.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(batched[i].status, serial[i].status);
        EXPECT_EQ(batched[i].full_text, serial[i].full_text);
        EXPECT_EQ(batched[i].raw_text, serial[i].raw_text);
        ASSERT_EQ(batched[i].segments.size(), serial[i].segments.size());
        for (size_t k = 0; k < serial[i].segments.size(); ++k) {
            EXPECT_EQ(batched[i].segments[k].t0_ms, serial[i].segments[k].t0_ms);
            EXPECT_EQ(batched[i].segments[k].t1_ms, serial[i].segments[k].t1_ms);
            EXPECT_EQ(batched[i].segments[k].text, serial[i].segments[k].text);
        }
    }
}

TEST_F(WhisperRun, BatchedDecodingEqualsSerialRuns) {
    load_legacy(script(2, kTimed));
    const auto [serial, batched] = batch_both_routes(session_, model_);
    // The 3 s and 5 s items go together, the 40 s one serially.
    EXPECT_TRUE(log_.contains("whisper run_batch: n=4 batched=2 serial=1 tiers=6 want_ts=1 "));
    expect_same_records(batched, serial);
    ASSERT_EQ(batched.size(), 4u);
    // Batched items share the batch's times equally.
    for (size_t i : {0u, 3u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(batched[i].has_result, 1);
        EXPECT_GT(batched[i].mel_us, 0);
        EXPECT_GT(batched[i].encode_us, 0);
        EXPECT_GT(batched[i].decode_us, 0);
    }
    EXPECT_EQ(batched[0].mel_us, batched[3].mel_us);
    EXPECT_EQ(batched[0].encode_us, batched[3].encode_us);
    EXPECT_EQ(batched[0].decode_us, batched[3].decode_us);
    EXPECT_GT(batched[2].decode_us, 0);  // the serial item keeps its own run's times
    EXPECT_EQ(batched[0].full_text, "hei verden");
    EXPECT_EQ(batched[3].segments.size(), 2u);
}

// A short item that ends inside an unfinished segment starting at 4 s needs
// a second window when it is longer than 4 s, which only the serial route
// gives it; the 3 s item has none and stays batched, its segment cut at 3 s.
TEST_F(WhisperRun, UnfinishedSegmentSendsABatchedItemSerial) {
    load_legacy(script(2, {ts(0.0), HEI, ts(4.0), ts(4.0), VERDEN, EOT}));
    const auto [serial, batched] = batch_both_routes(session_, model_);
    EXPECT_TRUE(log_.contains("whisper run_batch: n=4 batched=2 serial=2 "));
    expect_same_records(batched, serial);
    ASSERT_EQ(batched.size(), 4u);
    ASSERT_EQ(batched[0].segments.size(), 1u);
    EXPECT_EQ(batched[0].segments[0].t1_ms, 3000);
    ASSERT_EQ(batched[3].segments.size(), 2u);
    EXPECT_EQ(batched[3].segments[1].t0_ms, 4000);  // the second window starts at 4 s
    EXPECT_EQ(batched[3].segments[1].t1_ms, 5000);
}

TEST_F(WhisperRun, DumpsTheFirstWindowsTensors) {
    load_legacy(script(2, kTimed));
    const std::string dir = dir_.file("dumps");
    std::filesystem::create_directories(dir);
    setenv("TALEVERK_DUMP_DIR", dir.c_str(), 1);
    tvk::debug::reset_for_testing();
    const taleverk_status st = transcribe(3.0);
    unsetenv("TALEVERK_DUMP_DIR");
    tvk::debug::reset_for_testing();
    ASSERT_EQ(st, 0);
    EXPECT_EQ(segments().size(), 2u);  // dumping changes nothing in the result
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    for (const char* want : {"enc.final", "enc.block.0.out", "dec.logits", "dec.block.0.out", "dec.embed_sum"})
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(want); }))
            << want;
    // The encoder's input is the front end's output, kept through the graph.
    std::ifstream in(dir + "/enc.mel.in.f32", std::ios::binary);
    std::vector<float> mel(session().mel.size());
    in.read(reinterpret_cast<char*>(mel.data()), static_cast<std::streamsize>(mel.size() * sizeof(float)));
    EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(mel.size() * sizeof(float)));
    EXPECT_TRUE(mel == session().mel);
}

}  // namespace
