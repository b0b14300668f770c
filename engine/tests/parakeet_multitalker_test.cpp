// Parakeet's multi-talker mode: a file with an embedded diariser, the
// speakers' transcripts merged by time with their numbers, on planted
// models that write their script whatever the audio, with speaker activity
// planted through the test seam or forced by the diariser's head biases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "arch/parakeet/run.h"
#include "arch/sortformer/sortformer.h"
#include "log_capture.h"
#include "refused_load.h"
#include "parakeet_model.h"
#include "parakeet_test_util.h"
#include "temp_dir.h"

using namespace tvk::fixtures;
using namespace tvk_test;

namespace {

// With the default biases of -8 the diariser hears nobody, so a test that wants speech must either
// plant probabilities or pass positive biases. One bias per speaker: the vector's length has to
// match the two speakers set here.
ParakeetDims talker_dims(std::vector<float> head_bias = {-8.0f, -8.0f}) {
    ParakeetDims d = parakeet_chunked_rnnt();
    d.sampling_frames_first = 1;
    d.normalize = "none";
    d.pre_emphasis = 0.0f;
    d.speaker_kernels = true;
    d.background_kernel = true;
    d.diarizer = true;
    d.diar.speakers = 2;
    d.diar.head_bias = std::move(head_bias);
    return d;
}

// Every transcribed speaker gets this same script, so "hei og hei og" means two transcripts
// joined. The texts cannot tell the speakers apart; only the speaker numbers and times can.
const ParakeetPlant kPlant{.script = {kPkHei, kPkOg}};

// Holds the process-wide settings of one run. Create it before planting probabilities and keep it
// alive during the run: its destructor also clears the planted ones, even when a failed ASSERT
// leaves the test early. It unsets both variables whether or not it set them, and does not bring
// back earlier values.
struct Env {
    explicit Env(bool offline, bool masked) {
        if (offline) setenv("TALEVERK_MULTITALKER_OFFLINE", "1", 1);
        if (masked) setenv("TALEVERK_MULTITALKER_MODE", "masked", 1);
    }
    ~Env() {
        unsetenv("TALEVERK_MULTITALKER_OFFLINE");
        unsetenv("TALEVERK_MULTITALKER_MODE");
        tvk::parakeet::set_multitalker_probs_for_testing({});
    }
};

// One shape for both transcript segments and diariser runs, with times in milliseconds, so that
// whole lists can be compared and gtest can print them.
struct SpeakerSpan {
    int32_t speaker;
    int64_t t0, t1;
    bool operator==(const SpeakerSpan&) const = default;
    friend void PrintTo(const SpeakerSpan& s, std::ostream* os) {
        *os << "{" << s.speaker << ", " << s.t0 << ", " << s.t1 << "}";
    }
};

// Reads the transcript's segments in their stored order, which is what the merge tests check.
// EXPECT is used because ASSERT cannot return from a function with a result.
std::vector<SpeakerSpan> transcript_speakers(const taleverk_session* s) {
    std::vector<SpeakerSpan> out;
    for (int32_t i = 0; i < taleverk_n_segments(s); ++i) {
        taleverk_segment g;
        taleverk_segment_init(&g);
        EXPECT_EQ(taleverk_get_segment(s, i, &g), 0);
        out.push_back({g.speaker_id, g.t0_ms, g.t1_ms});
    }
    return out;
}

// Reads the diariser's own activity runs, a separate list from the transcript: its order and its
// end times need not match those of the segments.
std::vector<SpeakerSpan> speaker_segments(const taleverk_session* s) {
    std::vector<SpeakerSpan> out;
    for (int32_t i = 0; i < taleverk_n_speaker_segments(s); ++i) {
        taleverk_speaker_segment g;
        taleverk_speaker_segment_init(&g);
        EXPECT_EQ(taleverk_get_speaker_segment(s, i, &g), 0);
        out.push_back({g.speaker_id, g.t0_ms, g.t1_ms});
    }
    return out;
}

taleverk_run_params diarized(int32_t timestamps = TALEVERK_TIMESTAMPS_AUTO) {
    taleverk_run_params p = run_params(nullptr, timestamps);
    p.diarize = TALEVERK_CONTROL_ON;
    return p;
}

class Multitalker : public ::testing::Test {
protected:
    // A failed ASSERT here ends only this helper, not the calling test. Each call writes the same
    // file name again, so a test can open several models in turn.
    void open(const ParakeetDims& d) { ASSERT_EQ(o_.open(write_planted_parakeet(kPlant, dir_.file("mt.gguf"), d)), 0); }
    TempDir dir_;
    OpenModel o_;
};

TEST_F(Multitalker, AnEmbeddedDiariserLoadsUnderItsPrefix) {
    struct Case {
        std::string prefix, looked_up;
    };
    // The prefix carries its own dot, as the lookup below only appends to it: "diar." gives
    // "diar.diar.spk_head.bias".
    for (const Case& c : {Case{"", "sortformer."}, Case{"diar.", "diar."}}) {
        ParakeetDims d = talker_dims();
        d.diar_prefix = c.prefix;
        open(d);
        const auto& m = o_.m();
        EXPECT_TRUE(m.has_feature(TALEVERK_FEATURE_DIARIZATION));
        ASSERT_NE(m.diarizer, nullptr);
        // Compares tensor pointers, not values, so the head must be bound to the very tensor
        // stored under that prefix.
        EXPECT_EQ(m.diarizer->head.spk_b, ggml_get_tensor(m.weight_ctx.get(), (c.looked_up + "diar.spk_head.bias").c_str()));
        EXPECT_EQ(m.diarizer->weights.blocks.size(), 1u);
        EXPECT_NE(m.diarizer->weights.blocks[0].bn_scale, nullptr);
        EXPECT_TRUE(m.diar_frontend.has_value());
    }
    ParakeetDims plain = talker_dims();
    plain.diarizer = false;
    open(plain);
    EXPECT_FALSE(o_.m().has_feature(TALEVERK_FEATURE_DIARIZATION));
    EXPECT_EQ(o_.m().diarizer, nullptr);

    // A diariser tensor missing: the load fails naming it with its prefix.
    ParakeetDims d = talker_dims();
    // The dims still declare a diariser, so taking one tensor out of the list leaves a file that
    // promises more than it holds.
    std::vector<TensorDesc> t = planted_parakeet_tensors(d, kPlant);
    std::erase_if(t, [](const TensorDesc& x) { return x.name == "sortformer.diar.fc1.weight"; });
    expect_refused_with(parakeet_gguf(d, t).write(dir_.file("broken.gguf")),
                        "sortformer: missing tensor sortformer.diar.fc1.weight");
}

// Column 1 speaks first (frames 0-9), column 0 later (frames 12-24): each
// is transcribed on its own, segments come by start time, speakers are
// numbered after their columns.
TEST_F(Multitalker, SpeakersAreMergedByTimeWithTheirNumbers) {
    open(talker_dims());
    const std::vector<float> a = audio(2.0, Sound::tone);
    // One row per frame, one column per speaker: value f * 2 + c is speaker column c at frame f.
    // Two seconds make 25 frames of 80 ms. Both columns stay at 0.1 in frames 10 and 11, which
    // leaves a gap between the speakers.
    std::vector<float> probs(25 * 2, 0.1f);
    for (int f = 0; f < 10; ++f) probs[f * 2 + 1] = 0.9f;
    for (int f = 12; f < 25; ++f) probs[f * 2] = 0.9f;
    struct Case {
        bool offline, masked;
        std::vector<int32_t> order;  // speakers of the segments
        // In ms: column 0 starts at frame 12, and 12 * 80 = 960.
        int64_t second_start;
    };
    const Case cases[] = {
        {false, false, {2, 1}, 960},
        {false, true, {2, 1}, 960},
        {true, false, {2, 1}, 960},
        {true, true, {1, 2}, 0},  // the whole audio each: both start at 0, the lower column first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offline " << c.offline << " masked " << c.masked);
        // Made anew for each case, before the planting, because the previous case's destructor has
        // emptied the planted probabilities.
        Env env(c.offline, c.masked);
        tvk::parakeet::set_multitalker_probs_for_testing(probs);
        const taleverk_run_params p = diarized();
        ASSERT_EQ(run(o_, a, &p), 0);
        const std::vector<SpeakerSpan> got = transcript_speakers(o_.session.get());
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ((std::vector<int32_t>{got[0].speaker, got[1].speaker}), c.order);
        EXPECT_EQ(got[0].t0, 0);
        EXPECT_EQ(got[1].t0, c.second_start);
        EXPECT_STREQ(taleverk_full_text(o_.session.get()), "hei og hei og");
        // These runs come by speaker number, not by time, and are the same in every mode. Column 0
        // is speaker 1 with frames 12 to 24, so 960 to 25 * 80 = 2000 ms; column 1 is speaker 2
        // with frames 0 to 9, so 0 to 800 ms.
        EXPECT_EQ(speaker_segments(o_.session.get()),
                  (std::vector<SpeakerSpan>{{1, 960, 2000}, {2, 0, 800}}));
        // Tokens point into the merged words and segments.
        const std::vector<Tok> toks = tokens(o_.session.get());
        ASSERT_EQ(toks.size(), 4u);
        // Token 2 opens the second segment. Its word index counts on from words 0 and 1 of the
        // first speaker; an index left relative to its own speaker would be 0.
        EXPECT_EQ(toks[2].word, 2);
    }
}

TEST_F(Multitalker, TimestampsOffKeepTextsAndSpeakers) {
    open(talker_dims());
    Env env(true, false);
    std::vector<float> probs(25 * 2, 0.1f);
    for (int f = 0; f < 10; ++f) probs[f * 2 + 1] = 0.9f;
    for (int f = 12; f < 25; ++f) probs[f * 2] = 0.9f;
    tvk::parakeet::set_multitalker_probs_for_testing(probs);
    const taleverk_run_params p = diarized(TALEVERK_TIMESTAMPS_NONE);
    ASSERT_EQ(run(o_, audio(2.0), &p), 0);
    // Speaker 2 still comes first although both starts are reported as 0, so the order must come
    // from the real starts, 0 and 960 ms. A tie would put speaker 1 first.
    EXPECT_EQ(transcript_speakers(o_.session.get()), (std::vector<SpeakerSpan>{{2, 0, 0}, {1, 0, 0}}));
    EXPECT_EQ(taleverk_n_tokens(o_.session.get()), 0);
    EXPECT_STREQ(taleverk_full_text(o_.session.get()), "hei og hei og");
}

// The real diariser, its head biases forcing the speakers on or off.
TEST_F(Multitalker, TheDiariserDecidesWhoIsTranscribed) {
    struct Case {
        std::vector<float> bias;
        std::vector<int32_t> speakers;
        std::vector<SpeakerSpan> runs;
    };
    const Case cases[] = {
        {{8.0f, -8.0f}, {1}, {{1, 0, 2000}}},
        {{8.0f, 8.0f}, {1, 2}, {{1, 0, 2000}, {2, 0, 2000}}},
        {{-8.0f, -8.0f}, {}, {}},
    };
    for (const Case& c : cases) {
        // The number of speakers is enough to name the case, since the three cases have 1, 2 and
        // 0.
        SCOPED_TRACE(c.speakers.size());
        // The biases are part of the model file, so each case needs its own model; the offline
        // switch is only an environment setting and shares it.
        open(talker_dims(c.bias));
        for (const bool offline : {false, true}) {
            Env env(offline, false);
            const taleverk_run_params p = diarized();
            ASSERT_EQ(run(o_, audio(2.0), &p), 0);
            std::vector<int32_t> got;
            for (const SpeakerSpan& s : transcript_speakers(o_.session.get())) got.push_back(s.speaker);
            EXPECT_EQ(got, c.speakers);
            EXPECT_EQ(speaker_segments(o_.session.get()), c.runs);
            // Silence is still a finished result: the run succeeds and counts as having one, only
            // with no segments.
            EXPECT_EQ(o_.s().has_result, 1);
            if (c.speakers.empty()) {
                EXPECT_STREQ(taleverk_full_text(o_.session.get()), "");
                // Nobody to transcribe means no mel time is recorded, while the encode time still
                // shows that the diariser ran.
                EXPECT_EQ(o_.s().mel_us, 0);
                EXPECT_GT(o_.s().encode_us, 0);
            }
        }
    }
}

TEST_F(Multitalker, DiarisationOffOrInAStreamIsSingleSpeaker) {
    open(talker_dims({8.0f, 8.0f}));
    const std::vector<float> a = audio(2.0);
    // Both speakers are forced on, yet without the diarize control the run gives one segment and
    // no speaker runs.
    ASSERT_EQ(run(o_, a), 0);
    EXPECT_EQ(taleverk_n_segments(o_.session.get()), 1);
    EXPECT_EQ(taleverk_n_speaker_segments(o_.session.get()), 0);

    LogCapture log;
    const taleverk_run_params p = diarized();
    taleverk_stream_params sp;
    taleverk_stream_params_init(&sp);
    ASSERT_EQ(taleverk_stream_begin(o_.session.get(), &p, &sp), 0);
    ASSERT_EQ(taleverk_stream_feed(o_.session.get(), a.data(), static_cast<int32_t>(a.size()), nullptr), 0);
    ASSERT_EQ(taleverk_stream_finalize(o_.session.get(), nullptr), 0);
    // Counted over begin, feed and finalize together: a stream asked to diarise is not refused but
    // warns exactly once, then writes the script once as for a single speaker.
    int warnings = 0;
    for (const auto& [level, text] : log.lines())
        warnings += level == TALEVERK_LOG_WARN && text.find("diarize=ON") != std::string::npos ? 1 : 0;
    EXPECT_EQ(warnings, 1);
    EXPECT_STREQ(taleverk_full_text(o_.session.get()), "hei og");
}

TEST_F(Multitalker, AnEncoderWithoutChunksCannotCutTheDiariser) {
    ParakeetDims d = talker_dims({8.0f, 8.0f});
    // Regular attention with unlimited context has no chunk to cut the audio by. No Env is made
    // here, so the test does not ask for the offline way; the run must fail with a message, not
    // fall back to one speaker.
    d.attention = "regular";
    d.att_left = d.att_right = -1;
    open(d);
    LogCapture log;
    const taleverk_run_params p = diarized();
    EXPECT_EQ(run(o_, audio(1.0), &p), TALEVERK_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("parakeet multitalker: the model's encoder has no chunk size"));
}

TEST_F(Multitalker, AnAbortStopsTheDiariser) {
    open(talker_dims({8.0f, 8.0f}));
    int calls = 0;
    // Returns false on the first call and true from the second, so the run gets past its first
    // check before it is stopped. The lambda captures nothing, as a plain function pointer
    // requires, and counts through the user data.
    o_.s().abort_callback = [](void* u) { return ++*static_cast<int*>(u) > 1; };
    o_.s().abort_user_data = &calls;
    const taleverk_run_params p = diarized();
    const std::vector<float> a = audio(2.0);
    EXPECT_EQ(taleverk_run(o_.session.get(), a.data(), static_cast<int32_t>(a.size()), &p), TALEVERK_STATUS_ABORTED);
}

}  // namespace
