// Sessions, runs and results through the C interface, on the stand-in
// architecture "tvk_test".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "log_capture.h"
#include "model.h"
#include "session.h"
#include "temp_dir.h"
#include "test_arch.h"

using namespace tvk::fixtures;

namespace {

// TALEVERK_FEATURE_* constants are bit positions, not masks, so they go through here before being
// combined: position 3 becomes 8. The argument has to stay within 0 to 31, since shifting a 32-bit
// value further is undefined.
constexpr uint32_t bit(int b) { return 1u << b; }

// Makes 16 samples per millisecond, which is 16 kHz mono: tone(2500) gives 40000 samples. The sine
// peaks at 0.5, so the signal is clearly not silence and stays well inside the -1 to 1 range.
std::vector<float> tone(int ms) {
    std::vector<float> v(static_cast<size_t>(ms) * 16);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
    return v;
}

// Owns whatever the tests create through load() and session(). The raw pointers those helpers
// return are borrowed and must not be freed by a test, because TearDown() releases them.
class Runs : public ::testing::Test {
protected:
    void TearDown() override {
        sessions_.clear();  // before their models
        models_.clear();
    }
    // The file name uses the number of models loaded so far, giving m0.gguf, then m1.gguf, so a
    // test that loads several models does not overwrite an earlier file. EXPECT does not stop the
    // test, so after a failed load the caller can receive null.
    taleverk_model* load(GgufBuilder b) {
        const std::string path = b.write(dir_.file("m" + std::to_string(models_.size()) + ".gguf"));
        taleverk_model_load_params p;
        taleverk_model_load_params_init(&p);
        // Pinned to the CPU so results do not depend on the machine's hardware; the first test
        // also checks that the device kind reads "cpu".
        p.backend = TALEVERK_BACKEND_CPU;
        taleverk_model* m = nullptr;
        EXPECT_EQ(taleverk_model_load_file(path.c_str(), &p, &m), TALEVERK_STATUS_OK);
        models_.emplace_back(m);
        return m;
    }
    taleverk_session* session(taleverk_model* m) {
        taleverk_session* s = nullptr;
        EXPECT_EQ(taleverk_session_init(m, nullptr, &s), TALEVERK_STATUS_OK);
        sessions_.emplace_back(s);
        return s;
    }
    // The feature mask is written into the model file before loading, so changing features takes a
    // new model. The builder argument lets a test add further keys first.
    taleverk_session* session_with(uint32_t features, GgufBuilder b = test_model()) {
        return session(load(b.u32("tvk_test.features", features)));
    }
    // Declared first and therefore destroyed last. TearDown() also runs before the members are
    // destroyed, so sessions and models are released while the architecture, directory and log
    // capture still exist.
    ScopedTestArch arch_;
    TempDir dir_;
    LogCapture log_;
    std::vector<tvk::ModelPtr> models_;
    std::vector<tvk::SessionPtr> sessions_;
    std::vector<float> audio_ = tone(2500);
};

// Runs 2500 ms of audio once and reads the result back through the text, list, record and timing
// getters. The expected numbers follow from one-second segments of two words each: 0-1000,
// 1000-2000 and a short last one of 2000-2500.
TEST_F(Runs, TranscribesAndReadsBackEveryList) {
    taleverk_model* m = load(test_model());
    EXPECT_STREQ(taleverk_model_arch_string(m), "tvk_test");
    EXPECT_STREQ(taleverk_model_variant_string(m), "tiny");
    taleverk_device* dev = taleverk_model_device(m);
    ASSERT_NE(dev, nullptr);
    taleverk_device_info info;
    taleverk_device_info_init(&info);
    ASSERT_EQ(taleverk_device_get_info(dev, &info), 0);
    EXPECT_STREQ(info.kind, "cpu");

    taleverk_session* s = session(m);
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    // Speaker output is asked for explicitly; the speaker ids and the three speaker segments below
    // depend on it.
    p.diarize = TALEVERK_CONTROL_ON;
    ASSERT_EQ(taleverk_run(s, audio_.data(), static_cast<int32_t>(audio_.size()), &p), TALEVERK_STATUS_OK);
    EXPECT_STREQ(taleverk_full_text(s), "w0a w0b w1a w1b w2a w2b");
    // The raw text keeps the control token that the full text above leaves out.
    EXPECT_STREQ(taleverk_raw_text(s), "<|transcribe|> w0a w0b w1a w1b w2a w2b");
    EXPECT_STREQ(taleverk_detected_language(s), "nb");
    EXPECT_EQ(taleverk_returned_timestamp_kind(s), TALEVERK_TIMESTAMPS_TOKEN);
    ASSERT_EQ(taleverk_n_segments(s), 3);
    ASSERT_EQ(taleverk_n_words(s), 6);
    ASSERT_EQ(taleverk_n_tokens(s), 6);
    ASSERT_EQ(taleverk_n_speaker_segments(s), 3);

    taleverk_segment seg;
    taleverk_segment_init(&seg);
    ASSERT_EQ(taleverk_get_segment(s, 1, &seg), 0);
    EXPECT_EQ(seg.t0_ms, 1000);
    EXPECT_EQ(seg.t1_ms, 2000);
    // Segments index into the flat word and token lists. Segment 0 holds words 0 and 1, so segment
    // 1 starts at word 2, and with one token per word its first token is also 2.
    EXPECT_EQ(seg.first_word, 2);
    EXPECT_EQ(seg.n_words, 2);
    EXPECT_EQ(seg.first_token, 2);
    EXPECT_STREQ(seg.text, "w1a w1b");
    EXPECT_EQ(seg.speaker_id, 1);
    taleverk_word w;
    taleverk_word_init(&w);
    ASSERT_EQ(taleverk_get_word(s, 5, &w), 0);
    EXPECT_STREQ(w.text, "w2b");
    // The last segment is only 500 ms long, so its two words get 250 ms each: 2000-2250 and
    // 2250-2500.
    EXPECT_EQ(w.t0_ms, 2250);
    EXPECT_EQ(w.t1_ms, 2500);
    EXPECT_EQ(w.seg_index, 2);
    taleverk_token t;
    taleverk_token_init(&t);
    ASSERT_EQ(taleverk_get_token(s, 0, &t), 0);
    EXPECT_EQ(t.id, 100);
    // The bytes are U+2581, the mark SentencePiece vocabularies put at the start of a word. Token
    // text keeps it, while word and full text do not.
    EXPECT_STREQ(t.text, "\xE2\x96\x81w0a");
    EXPECT_GT(t.p, 0.9f);  // a loud segment
    EXPECT_EQ(t.word_index, 0);
    taleverk_speaker_segment sp;
    taleverk_speaker_segment_init(&sp);
    ASSERT_EQ(taleverk_get_speaker_segment(s, 2, &sp), 0);
    EXPECT_EQ(sp.speaker_id, 0);
    // Needs isnan because NaN compares unequal to everything, itself included, so an equality
    // check could not pass.
    EXPECT_TRUE(std::isnan(sp.confidence));

    taleverk_timings tm;
    taleverk_timings_init(&tm);
    ASSERT_EQ(taleverk_get_timings(s, &tm), 0);
    // Load time is a real measurement that varies by machine, so only its sign is checked; the
    // other three have fixed expected values.
    EXPECT_GT(tm.load_ms, 0.0f);
    EXPECT_FLOAT_EQ(tm.mel_ms, 1.5f);
    EXPECT_FLOAT_EQ(tm.encode_ms, 2.5f);
    EXPECT_FLOAT_EQ(tm.decode_ms, 4.0f);

    // The run computed on a scheduler; nothing of it survives the run.
    EXPECT_TRUE(test_runs().had_scheduler);
    EXPECT_EQ(s->sched, nullptr);
    EXPECT_EQ(s->compute_ctx, nullptr);
    // One run causes exactly one stream reset. The tests for a throwing and a refused run compare
    // against this same counter.
    EXPECT_EQ(test_runs().stream_resets, 1);
}

// Result records carry their size in the first 8 bytes, and the library may fill only that many.
// This checks a short caller, then the smallest accepted size of five record types, then indexes
// outside the list.
TEST_F(Runs, ResultRecordsAtMinimumBelowAndFull) {
    taleverk_session* s = session(load(test_model()));
    ASSERT_EQ(taleverk_run(s, audio_.data(), static_cast<int32_t>(audio_.size()), nullptr), 0);

    unsigned char raw[56];
    // A non-zero pattern makes any write past the declared 48 bytes visible; with a zeroed buffer,
    // a stray zero would go unnoticed.
    std::memset(raw, 0x5A, sizeof raw);
    uint64_t size = 48;
    std::memcpy(raw, &size, 8);
    ASSERT_EQ(taleverk_get_segment(s, 1, reinterpret_cast<taleverk_segment*>(raw)), 0);
    EXPECT_STREQ(reinterpret_cast<taleverk_segment*>(raw)->text, "w1a w1b");
    for (int i = 48; i < 56; ++i) EXPECT_EQ(raw[i], 0x5A) << i;  // no speaker_id for a 48-byte caller

    struct Case {
        const char* record;
        // One byte less than the smallest accepted size, so the loop derives the minimum by adding
        // 1: 47 is refused and 48 accepted for a segment, 23 and 24 for timings.
        uint64_t below;
        taleverk_status (*call)(const taleverk_session*, void*);
    } cases[] = {
        {"segment", 47, [](const taleverk_session* s, void* r) { return taleverk_get_segment(s, 0, (taleverk_segment*)r); }},
        {"word", 47, [](const taleverk_session* s, void* r) { return taleverk_get_word(s, 0, (taleverk_word*)r); }},
        {"token", 47, [](const taleverk_session* s, void* r) { return taleverk_get_token(s, 0, (taleverk_token*)r); }},
        {"speaker", 31,
         [](const taleverk_session* s, void* r) { return taleverk_get_speaker_segment(s, 0, (taleverk_speaker_segment*)r); }},
        {"timings", 23, [](const taleverk_session* s, void* r) { return taleverk_get_timings(s, (taleverk_timings*)r); }},
    };
    for (const Case& c : cases) {
        // Larger than the minimum sizes tried here, so a call that accepts the record has room to
        // write. Going through raw bytes lets one loop serve five different types.
        unsigned char buf[64] = {};
        std::memcpy(buf, &c.below, 8);
        EXPECT_EQ(c.call(s, buf), TALEVERK_STATUS_BAD_STRUCT_SIZE) << c.record;
        uint64_t min = c.below + 1;
        std::memcpy(buf, &min, 8);
        EXPECT_EQ(c.call(s, buf), TALEVERK_STATUS_OK) << c.record;
        // A null record has its own status, distinct from the one for a wrong size.
        EXPECT_EQ(c.call(s, nullptr), TALEVERK_STATUS_INVALID_ARGUMENT) << c.record;
    }

    taleverk_word w;
    taleverk_word_init(&w);
    w.text = "stale";
    // An index outside the list is not an error: the call returns 0, clears the record and keeps
    // struct_size so it can be used again. With six words the valid indexes are 0 to 5, so -1 and
    // 6 lie just outside.
    for (int32_t index : {-1, 6}) {
        EXPECT_EQ(taleverk_get_word(s, index, &w), 0);
        EXPECT_EQ(w.text, nullptr);
        EXPECT_EQ(w.struct_size, sizeof w);
    }
    // A null session reads like one without results: status 0, a count of 0 and an empty string
    // rather than a null pointer.
    EXPECT_EQ(taleverk_get_word(nullptr, 0, &w), 0);
    EXPECT_EQ(taleverk_n_words(nullptr), 0);
    EXPECT_STREQ(taleverk_full_text(nullptr), "");
}

TEST_F(Runs, ShortRunRecordKeepsLaterFieldsAbsent) {
    // The three features must be on. Without them the library itself drops or refuses these
    // inputs, and the absent values below would prove nothing about struct_size.
    taleverk_session* s = session_with(bit(TALEVERK_FEATURE_VOCABULARY) | bit(TALEVERK_FEATURE_CONTEXT_PROMPT) |
                                       bit(TALEVERK_FEATURE_TRANSCRIPT_PREFIX));
    const char* terms[] = {"Vokra"};
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 1;
    p.prompt = "context";
    p.prefix = "start";
    ASSERT_EQ(taleverk_run(s, audio_.data(), 16000, &p), 0);
    EXPECT_EQ(test_runs().n_vocabulary, 1);
    EXPECT_EQ(test_runs().prompt, "context");
    // The pointers are still set, but the record now claims to end before them, so they must be
    // treated as not given. The "<null>" marker tells an absent string from an empty one.
    p.struct_size = 68;
    ASSERT_EQ(taleverk_run(s, audio_.data(), 16000, &p), 0);
    EXPECT_EQ(test_runs().n_vocabulary, 0);
    EXPECT_EQ(test_runs().prompt, "<null>");
    EXPECT_EQ(test_runs().prefix, "<null>");
    p.struct_size = 76;  // covers the vocabulary pointer, not its count
    ASSERT_EQ(taleverk_run(s, audio_.data(), 16000, &p), 0);
    EXPECT_EQ(test_runs().n_vocabulary, 0);
    // One byte under the smallest accepted size. The call fails instead of treating more fields as
    // absent.
    p.struct_size = 67;
    EXPECT_EQ(taleverk_run(s, audio_.data(), 16000, &p), TALEVERK_STATUS_BAD_STRUCT_SIZE);
}

TEST_F(Runs, NonFiniteSamplesAndBadArguments) {
    taleverk_session* s = session(load(test_model()));
    std::vector<float> bad(100, 0.0f);
    bad[50] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(taleverk_run(nullptr, bad.data(), 100, nullptr), TALEVERK_STATUS_INVALID_ARGUMENT);
    // A single infinity at index 50 of 100 is enough to refuse the buffer, so a check of only the
    // first or last samples would not pass.
    bad[50] = -std::numeric_limits<float>::infinity();
    EXPECT_EQ(taleverk_run(s, bad.data(), 100, nullptr), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(taleverk_run(s, nullptr, 100, nullptr), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(taleverk_run(s, audio_.data(), 0, nullptr), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(taleverk_run(nullptr, audio_.data(), 10, nullptr), TALEVERK_STATUS_INVALID_ARGUMENT);
    // The calls above were refused before reaching the architecture, which would have counted a
    // run.
    EXPECT_EQ(test_runs().runs, 0);
}

TEST_F(Runs, SessionCreation) {
    taleverk_model* m = load(test_model());
    // Starts as a non-null dummy so that the null check below proves the failing call wrote to the
    // output. It must never be dereferenced or freed.
    taleverk_session* s = reinterpret_cast<taleverk_session*>(0x1);
    EXPECT_EQ(taleverk_session_init(m, nullptr, nullptr), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(taleverk_session_init(nullptr, nullptr, &s), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    // Sizes are those the caller declares. 16 bytes cover the size, threads and precision; n_ctx
    // takes the next four, so it counts only from 20 bytes on. That is why -1 is refused at 24 but
    // ignored at 16.
    struct Case {
        uint64_t size;
        int32_t threads, precision, n_ctx;
        taleverk_status want;
    } cases[] = {
        {15, 0, 0, 0, TALEVERK_STATUS_BAD_STRUCT_SIZE}, {24, -1, 0, 0, TALEVERK_STATUS_INVALID_ARGUMENT},
        {24, 0, 3, 0, TALEVERK_STATUS_INVALID_ARGUMENT}, {24, 0, 0, -1, TALEVERK_STATUS_INVALID_ARGUMENT},
        {16, 0, 0, -1, TALEVERK_STATUS_OK},  // n_ctx is beyond a 16-byte record
        {24, 4, 2, 448, TALEVERK_STATUS_OK},
    };
    for (const Case& c : cases) {
        taleverk_session_params p{c.size, c.threads, c.precision, c.n_ctx};
        // Cleared for each case so that a non-null value afterwards can only come from this call.
        s = nullptr;
        EXPECT_EQ(taleverk_session_init(m, &p, &s), c.want) << c.size << " " << c.n_ctx;
        if (s != nullptr) {
            EXPECT_EQ(s->n_ctx, c.size >= 20 ? c.n_ctx : 0);
            EXPECT_EQ(s->precision, c.precision);
        }
        // These sessions bypass session(), so they are freed here. Refused cases pass null, which
        // is accepted.
        taleverk_session_free(s);
    }
    // Changes the loaded model in place, so the role is put back before the fixture releases the
    // model.
    m->roles = TALEVERK_ROLE_VAD;
    EXPECT_EQ(taleverk_session_init(m, nullptr, &s), TALEVERK_STATUS_WRONG_ROLE);
    m->roles = TALEVERK_ROLE_ASR;
    taleverk_session_free(nullptr);
}

TEST_F(Runs, TimingsBeforeAnyRunAndAfterAFailedOne) {
    // Load time belongs to the model and is available before any run, while the per-run times
    // start at zero.
    taleverk_session* s = session(load(test_model()));
    taleverk_timings tm;
    taleverk_timings_init(&tm);
    ASSERT_EQ(taleverk_get_timings(s, &tm), 0);
    EXPECT_GT(tm.load_ms, 0.0f);
    EXPECT_EQ(tm.mel_ms, 0.0f);
    // Makes the architecture report this status, which the run has to hand back unchanged.
    // Afterwards the session has no segments, and asking for index 0 gives a cleared record with
    // status 0.
    test_knobs().run_status = TALEVERK_STATUS_OUTPUT_TRUNCATED;
    EXPECT_EQ(taleverk_run(s, audio_.data(), 16000, nullptr), TALEVERK_STATUS_OUTPUT_TRUNCATED);
    taleverk_segment seg;
    taleverk_segment_init(&seg);
    EXPECT_EQ(taleverk_get_segment(s, 0, &seg), 0);
    EXPECT_EQ(seg.text, nullptr);
    EXPECT_EQ(taleverk_n_segments(s), 0);
}

// An exception must not cross the C interface. It becomes a status plus a logged line containing
// the exception text, and the stream reset still happens once, as after a successful run.
TEST_F(Runs, ThrowingArchitectureIsContainedAndReleased) {
    taleverk_session* s = session(load(test_model()));
    test_knobs().run_throws = true;
    EXPECT_EQ(taleverk_run(s, audio_.data(), 16000, nullptr), TALEVERK_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "taleverk_run: caught backend exception: test architecture failure"));
    EXPECT_EQ(test_runs().stream_resets, 1);
}

TEST_F(Runs, RunWhileStreamingLeavesTheStreamAlone) {
    taleverk_session* s = session(load(test_model()));
    // Sets the state directly instead of starting a stream. Revision 7 is just a recognisable
    // value: if the refused run reset the stream, it would be lost.
    s->stream.state = 1;
    s->stream.revision = 7;
    EXPECT_EQ(taleverk_run(s, audio_.data(), 16000, nullptr), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s->stream.state, 1);
    EXPECT_EQ(s->stream.revision, 7);
    EXPECT_EQ(test_runs().stream_resets, 0);
}

struct Request {
    const char* name;
    uint32_t features;
    taleverk_run_params p;
    taleverk_status want;
    const char* line;  // logged at error level, or null
};

// Starts from initialised defaults and applies one edit, so a table row states only what differs.
// The struct keeps pointers, so strings and arrays set in an edit must outlive the row; literals
// and static arrays do.
taleverk_run_params params(auto&& edit) {
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    edit(p);
    return p;
}

TEST_F(Runs, RequestsCheckedAgainstTheModel) {
    constexpr uint32_t kInstruct = bit(TALEVERK_FEATURE_INSTRUCT);
    // Static because the lambdas in the table capture nothing and can still name static locals.
    static const char* const two_terms[] = {"a", nullptr};
    static const char* const bad_term[] = {"\xC3\x28"};
    static unsigned char ext_short[24], ext_wrong[24], ext_neg[24], ext_ok[24];
    // Writes an extension header by hand: size at byte 0, kind at 8, value at 16. Bytes 12 to 15
    // stay zero because the buffers are static.
    auto make_ext = [](unsigned char* buf, uint64_t size, uint32_t kind, int32_t v) {
        std::memcpy(buf, &size, 8);
        std::memcpy(buf + 8, &kind, 4);
        std::memcpy(buf + 16, &v, 4);
    };
    // 20 bytes would cover the value, which ends at byte 20, yet this is refused because the kind
    // requires 24.
    make_ext(ext_short, 20, kTestExtKind, 0);
    make_ext(ext_wrong, 24, TALEVERK_FOURCC('W', 'H', 'R', 'N'), 0);
    make_ext(ext_neg, 24, kTestExtKind, -1);
    make_ext(ext_ok, 24, kTestExtKind, 3);
    static unsigned char ext_tiny[24];
    // A size of 8 ends before the kind field, so the kind cannot be read and the size has to be
    // rejected first.
    make_ext(ext_tiny, 8, kTestExtKind, 0);

    // Some rows break two rules to fix the order of checks. The instruct row with both timestamps
    // and a prefix expects the timestamps message. The instruct models also lack the prefix
    // feature, yet the message names the task, so the task rule is tested before the feature.
    const Request cases[] = {
        {"task range", 0, params([](auto& p) { p.task = 3; }), 1, nullptr},
        {"negative timestamps", 0, params([](auto& p) { p.timestamps = -1; }), 1, nullptr},
        {"pnc range", 0, params([](auto& p) { p.pnc = 3; }), 1, nullptr},
        {"word on segment model", 0, params([](auto& p) { p.timestamps = TALEVERK_TIMESTAMPS_WORD; }), 12, nullptr},
        {"segment on segment model", 0, params([](auto& p) { p.timestamps = TALEVERK_TIMESTAMPS_SEGMENT; }), 0, nullptr},
        {"auto always", 0, params([](auto& p) { p.timestamps = TALEVERK_TIMESTAMPS_AUTO; }), 0, nullptr},
        {"language outside list", 0, params([](auto& p) { p.language = "de"; }), 10, nullptr},
        {"language in list", 0, params([](auto& p) { p.language = "nb"; }), 0, nullptr},
        {"target outside list", 0, params([](auto& p) { p.task = 1; p.target_language = "de"; }), 10, nullptr},
        {"pair allowed", 0, params([](auto& p) { p.task = 1; p.language = "nb"; p.target_language = "en"; }), 0, nullptr},
        {"pair refused", 0, params([](auto& p) { p.task = 1; p.language = "en"; p.target_language = "en"; }), 10, nullptr},
        {"negative vocabulary", 0, params([](auto& p) { p.n_vocabulary = -1; }), 1,
         "taleverk_run: vocabulary is NULL or n_vocabulary is negative"},
        {"null term", 0, params([](auto& p) { p.vocabulary = two_terms; p.n_vocabulary = 2; }), 1,
         "taleverk_run: vocabulary has a NULL entry"},
        {"prefix unsupported", 0, params([](auto& p) { p.prefix = "x"; }), 1,
         "taleverk_run: this model does not support a transcript prefix (TALEVERK_FEATURE_TRANSCRIPT_PREFIX)"},
        {"instruct unsupported", 0, params([](auto& p) { p.task = 2; p.prompt = "x"; }), 11,
         "taleverk_run: this model does not support TALEVERK_TASK_INSTRUCT (TALEVERK_FEATURE_INSTRUCT)"},
        {"instruct without prompt", kInstruct, params([](auto& p) { p.task = 2; }), 1,
         "taleverk_run: TALEVERK_TASK_INSTRUCT requires a non-empty prompt"},
        {"instruct with target", kInstruct, params([](auto& p) { p.task = 2; p.prompt = "x"; p.target_language = "en"; }),
         1, "taleverk_run: TALEVERK_TASK_INSTRUCT does not take a target_language"},
        {"instruct timestamps before prefix", kInstruct,
         params([](auto& p) { p.task = 2; p.prompt = "x"; p.timestamps = TALEVERK_TIMESTAMPS_SEGMENT; p.prefix = "y"; }), 1,
         "taleverk_run: TALEVERK_TASK_INSTRUCT supports timestamps NONE or AUTO only"},
        {"instruct prefix", kInstruct, params([](auto& p) { p.task = 2; p.prompt = "x"; p.prefix = "y"; }), 1,
         "taleverk_run: a transcript prefix is not supported with TALEVERK_TASK_INSTRUCT"},
        {"instruct ok", kInstruct, params([](auto& p) { p.task = 2; p.prompt = "summarise"; }), 0, nullptr},
        {"extension head too small", 0, params([](auto& p) { p.extension = ext_tiny; }), 14, nullptr},
        {"extension of another kind", 0, params([](auto& p) { p.extension = ext_wrong; }), 1, nullptr},
        {"extension below its size", 0, params([](auto& p) { p.extension = ext_short; }), 14, nullptr},
        {"extension value refused", 0, params([](auto& p) { p.extension = ext_neg; }), 1, nullptr},
        {"extension ok", 0, params([](auto& p) { p.extension = ext_ok; }), 0, nullptr},
        {"malformed prompt", bit(TALEVERK_FEATURE_CONTEXT_PROMPT), params([](auto& p) { p.prompt = "ok \xFF"; }), 1,
         "taleverk_run: prompt is not valid UTF-8"},
        {"malformed term", bit(TALEVERK_FEATURE_VOCABULARY),
         params([](auto& p) { p.vocabulary = bad_term; p.n_vocabulary = 1; }), 1,
         "taleverk_run: vocabulary is not valid UTF-8"},
        {"surrogate in prefix", bit(TALEVERK_FEATURE_TRANSCRIPT_PREFIX), params([](auto& p) { p.prefix = "\xED\xA0\x80"; }),
         1, "taleverk_run: prefix is not valid UTF-8"},
    };
    for (const Request& c : cases) {
        // Loads a fresh model per row, since features are part of the file. The limits interact:
        // "en" is both a listed language and a listed target, but en to en is refused because only
        // nb>en is a listed pair.
        taleverk_session* s = session_with(c.features, test_model()
                                                           .i32("tvk_test.max_timestamp_kind", TALEVERK_TIMESTAMPS_SEGMENT)
                                                           .strs("general.languages", {"nb", "en"})
                                                           .strs("stt.translation.target_languages", {"en"})
                                                           .strs("stt.translation.pairs", {"nb>en"}));
        // Drops lines from loading and earlier rows, so a match below can only come from this run.
        log_.clear();
        const int before = test_runs().runs;
        EXPECT_EQ(taleverk_run(s, audio_.data(), 16000, &c.p), c.want) << c.name;
        // The run counter keeps growing across rows, so it is compared with its value just before
        // the call: one more for an accepted request, unchanged for a refused one.
        EXPECT_EQ(test_runs().runs, before + (c.want == 0 ? 1 : 0)) << c.name;
        if (c.line != nullptr) EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, c.line)) << c.name;
    }
}

TEST_F(Runs, TranslationNeedsTheCapability) {
    // The language pairs are not what refuses this run: the capability is switched off in the
    // file, and the status is about the task.
    taleverk_session* s = session_with(0, test_model().boolean("stt.capability.translate", false));
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    p.task = TALEVERK_TASK_TRANSLATE;
    EXPECT_EQ(taleverk_run(s, audio_.data(), 16000, &p), TALEVERK_STATUS_UNSUPPORTED_TASK);
}

// Unsupported hints do not fail a run. They are logged and removed before the architecture sees
// them, which is why the recorded count is 0 and the prompt is "<null>".
TEST_F(Runs, UnsupportedControlsWarnAndTrim) {
    taleverk_session* s = session_with(0, test_model().str("stt.variant", "base"));
    const char* terms[] = {"a", "b", "c"};
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    p.pnc = TALEVERK_CONTROL_OFF;
    p.diarize = TALEVERK_CONTROL_ON;
    p.vocabulary = terms;
    p.n_vocabulary = 3;
    p.prompt = "earlier text";
    // An empty prefix counts as not given. A non-empty one on a model without the feature is an
    // error, as the "prefix unsupported" row above shows.
    p.prefix = "";
    ASSERT_EQ(taleverk_run(s, audio_.data(), 16000, &p), TALEVERK_STATUS_OK);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_WARN,
                         "taleverk_run: caller requested pnc=OFF but model 'tvk_test' (variant 'base') does not "
                         "support pnc control; output will use the model's default behavior. Use "
                         "taleverk_model_supports(model, TALEVERK_FEATURE_PNC) to pre-check."));
    EXPECT_TRUE(log_.contains("caller requested diarize=ON but model 'tvk_test' (variant 'base') does not support "
                              "diarization control"));
    EXPECT_TRUE(log_.has(TALEVERK_LOG_WARN,
                         "taleverk_run: model 'tvk_test' does not support vocabulary; ignoring 3 term(s). Use "
                         "taleverk_model_supports(model, TALEVERK_FEATURE_VOCABULARY) to pre-check."));
    EXPECT_TRUE(log_.contains("taleverk_run: model 'tvk_test' has no context-prompt slot; ignoring prompt."));
    EXPECT_EQ(test_runs().n_vocabulary, 0);
    EXPECT_EQ(test_runs().prompt, "<null>");
    EXPECT_EQ(test_runs().prefix, "<null>");
}

TEST(Utf8, WellFormedness) {
    // Covers the less obvious malformed forms: overlong encodings (C0 AF, E0 80 AF), a surrogate
    // (ED A0 80), a code point above U+10FFFF (F4 90 80 80), a truncated sequence and a lone
    // continuation byte. One literal is split in two because the following "b" would otherwise be
    // read as part of the hex escape.
    const std::pair<const char*, bool> cases[] = {
        {"", true},          {"plain", true},          {"bl\xC3\xA5" "b\xC3\xA6r", true}, {"\xF0\x9F\x98\x80", true},
        {"\xC3", false},     {"\xC0\xAF", false},      {"\xE0\x80\xAF", false},        {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false}, {"\x80", false},  {"\xFE", false},
    };
    for (auto [s, ok] : cases) EXPECT_EQ(tvk::valid_utf8(s), ok) << s;
}

}  // namespace
