// Streams through the C interface on the stand-in "tvk_stream" architecture:
// the begin checks, the state machine, commit policies, revisions, and the
// committed text of a chunked stream against the whole-buffer run.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "handles.h"
#include "log_capture.h"
#include "stream_arch.h"
#include "temp_dir.h"
#include "vocab.h"

using namespace tvk::fixtures;

namespace {

// Holds owned copies of the strings, so a value taken after one feed can still be compared once
// the session has moved on. The member order matters: texts() fills it by position.
struct Texts {
    std::string full, committed, tentative;
    uint64_t full_committed_len = 0;
};

class Streams : public ::testing::Test {
protected:
    // Sessions go before the models they were opened on, and both go while the architecture,
    // directory and log members are still alive, because TearDown runs before the fixture's
    // members are destroyed.
    void TearDown() override {
        sessions_.clear();
        models_.clear();
    }
    // Each call loads its own model, and the file name comes from models_.size(): the first call
    // writes m0.gguf, the second m1.gguf, so no file is overwritten within a test. The checks are
    // EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void.
    taleverk_session* session(GgufBuilder b = stream_model()) {
        const std::string path = b.write(dir_.file("m" + std::to_string(models_.size()) + ".gguf"));
        taleverk_model_load_params p;
        taleverk_model_load_params_init(&p);
        p.backend = TALEVERK_BACKEND_CPU;
        taleverk_model* m = nullptr;
        EXPECT_EQ(taleverk_model_load_file(path.c_str(), &p, &m), 0);
        models_.emplace_back(m);
        taleverk_session* s = nullptr;
        EXPECT_EQ(taleverk_session_init(m, nullptr, &s), 0);
        sessions_.emplace_back(s);
        return s;
    }
    // The init call fills the whole record first and only two fields are then replaced, so a test
    // that wants a wrong struct_size must set it after this returns.
    static taleverk_stream_params params(int32_t policy, int32_t agreement = 0) {
        taleverk_stream_params p;
        taleverk_stream_params_init(&p);
        p.commit_policy = policy;
        p.stable_prefix_agreement_n = agreement;
        return p;
    }
    // Comparing the measured size with full_len also catches a zero byte inside the text, since
    // building the std::string stops at the first one.
    static Texts texts(taleverk_session* s) {
        taleverk_stream_text t;
        taleverk_stream_text_init(&t);
        EXPECT_EQ(taleverk_stream_get_text(s, &t), 0);
        EXPECT_EQ(std::string(t.full).size(), t.full_len);
        return {t.full, t.committed, t.tentative, t.full_committed_len};
    }
    // The update is returned even when a refusal is wanted, so callers can check that a refused
    // feed left result_changed at 0.
    static taleverk_stream_update feed(taleverk_session* s, const std::vector<float>& x, taleverk_status want = 0) {
        taleverk_stream_update u;
        taleverk_stream_update_init(&u);
        EXPECT_EQ(taleverk_stream_feed(s, x.data(), static_cast<int32_t>(x.size()), &u), want);
        return u;
    }

    // Members are destroyed in reverse order, so declaring arch_ first keeps it in place until
    // everything below it is gone. Keep sessions_ after models_ for the same reason.
    ScopedStreamArch arch_;
    TempDir dir_;
    LogCapture log_;
    std::vector<tvk::ModelPtr> models_;
    std::vector<tvk::SessionPtr> sessions_;
};

// Each non-zero entry is a word and 0 adds none. The newest word first shows up as a guess and
// settles when more audio follows: {1} reads "hej", and a 0 after it turns that into "hei". The
// zeros here let words settle in mid-stream.
const std::vector<int> kSpeech = {1, 2, 3, 0, 4, 5, 6, 7, 0, 0, 8, 9, 10};

}  // namespace

// Every refused begin must leave the session in state 0, so the cases can share one session. The
// record is initialised again between cases, so that each refusal has a single cause.
TEST_F(Streams, BeginChecks) {
    taleverk_session* s = session();
    taleverk_run_params run;
    taleverk_run_params_init(&run);
    EXPECT_EQ(taleverk_stream_begin(nullptr, nullptr, nullptr), 1);

    run.struct_size = 67;
    EXPECT_EQ(taleverk_stream_begin(s, &run, nullptr), 14);
    taleverk_run_params_init(&run);

    taleverk_stream_params p = params(0);
    p.struct_size = 15;
    EXPECT_EQ(taleverk_stream_begin(s, nullptr, &p), 14);
    p = params(3);
    EXPECT_EQ(taleverk_stream_begin(s, nullptr, &p), 1);
    // The agreement count is range-checked even under policy 0, where the caller did not ask for
    // the agreement rule by number.
    p = params(0, 33);
    EXPECT_EQ(taleverk_stream_begin(s, nullptr, &p), 1);
    EXPECT_EQ(taleverk_stream_get_state(s), 0);

    run.task = TALEVERK_TASK_TRANSLATE;
    EXPECT_EQ(taleverk_stream_begin(s, &run, nullptr), 11);
    taleverk_run_params_init(&run);
    run.prefix = "Kari sa";
    EXPECT_EQ(taleverk_stream_begin(s, &run, nullptr), 1);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "taleverk_stream_begin: a transcript prefix is not accepted for streaming"));

    // Size and kind are refused differently: 15 bytes is one short and gives 14, while a full
    // 16-byte header with an unknown tag gives 1.
    const taleverk_ext small{15, TALEVERK_FOURCC('T', 'S', 'S', '1')};
    const taleverk_ext other{16, TALEVERK_FOURCC('X', 'X', 'X', 'X')};
    p = params(0);
    p.extension = &small;
    EXPECT_EQ(taleverk_stream_begin(s, nullptr, &p), 14);
    p.extension = &other;
    EXPECT_EQ(taleverk_stream_begin(s, nullptr, &p), 1);

    // A refusal from the model's own check is passed on unchanged as 10, and the stream still does
    // not start.
    stream_knobs().check_status = 10;
    EXPECT_EQ(taleverk_stream_begin(s, nullptr, nullptr), 10);
    EXPECT_EQ(taleverk_stream_get_state(s), 0);
    stream_knobs().check_status = 0;

    // Fields a short record does not cover are ignored; an empty prefix passes.
    p = params(7, 99);
    // 16 is the smallest size accepted, one more than the 15 refused above. It ends before the
    // policy and agreement fields, so the out-of-range 7 and 99 are not read.
    p.struct_size = 16;
    run.prefix = "";
    EXPECT_EQ(taleverk_stream_begin(s, &run, &p), 0);
    EXPECT_EQ(taleverk_stream_get_state(s), 1);
    // While a stream is active, both a second begin and a whole-buffer run are refused, and
    // neither disturbs it: the state is still 1 afterwards.
    EXPECT_EQ(taleverk_stream_begin(s, nullptr, nullptr), 1);
    const std::vector<float> x = spoken({1});
    EXPECT_EQ(taleverk_run(s, x.data(), static_cast<int32_t>(x.size()), nullptr), 1);
    EXPECT_EQ(taleverk_stream_get_state(s), 1);
}

// Loading the model and opening the session succeed; the refusal comes at begin. As no stream was
// started, the feed at the end is refused as well.
TEST_F(Streams, ModelsThatCannotStreamAreRefusedAtBegin) {
    taleverk_session* s = session(stream_model("tvk_stream", false));
    EXPECT_EQ(taleverk_stream_begin(s, nullptr, nullptr), 2);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_ERROR, "taleverk_stream_begin: model 'tvk_stream' does not support streaming"));
    EXPECT_EQ(taleverk_stream_get_state(s), 0);
    const std::vector<float> x = spoken({1});
    EXPECT_EQ(feed(s, x, 1).result_changed, 0);
}

TEST_F(Streams, ChunkedStreamCommitsTheOfflineText) {
    const std::vector<float> audio = spoken(kSpeech);
    const std::string offline = offline_text(kSpeech);
    {
        // The whole-buffer run must give the expected text first, otherwise the streams below
        // would be measured against a wrong reference. The block limits only the name s; the
        // session itself lives until TearDown.
        taleverk_session* s = session();
        ASSERT_EQ(taleverk_run(s, audio.data(), static_cast<int32_t>(audio.size()), nullptr), 0);
        ASSERT_EQ(taleverk_full_text(s), offline);
    }
    // The agreement rule counts repeated texts as agreement, so a chunk that
    // adds no whole block would commit the newest guess: it is fed whole blocks.
    const std::vector<size_t> any = {700, 1600, 5000}, blocks = {1600, 5000};
    // The chunks member is a reference, so the two vectors above must outlive this table. A
    // 5000-sample chunk is not a multiple of 1600, but it still adds at least one whole block each
    // time.
    const struct {
        const char* arch;
        int32_t policy, agreement;
        const std::vector<size_t>& chunks;
    } configs[] = {{"tvk_stream", 0, 0, blocks}, {"tvk_stream", 1, 0, any}, {"tvk_stream", 2, 2, blocks},
                   {"tvk_stream", 2, 5, blocks}, {"parakeet", 0, 0, any},   {"parakeet", 1, 0, any},
                   {"parakeet", 2, 3, any}};
    for (const auto& c : configs) {
        for (const size_t chunk : c.chunks) {
            SCOPED_TRACE(std::string(c.arch) + " policy " + std::to_string(c.policy) + "/" +
                         std::to_string(c.agreement) + " chunk " + std::to_string(chunk));
            taleverk_session* s = session(stream_model(c.arch));
            const taleverk_stream_params p = params(c.policy, c.agreement);
            ASSERT_EQ(taleverk_stream_begin(s, nullptr, &p), 0);
            std::string committed;
            int32_t revision = 0;
            for (size_t at = 0; at < audio.size(); at += chunk) {
                // The end is clamped to the audio, so the last piece may be shorter than the chunk
                // but is never empty.
                const std::vector<float> piece(audio.begin() + at, audio.begin() + std::min(audio.size(), at + chunk));
                const taleverk_stream_update u = feed(s, piece);
                const Texts t = texts(s);
                // Passes only if the earlier committed text is a prefix of the new one: after
                // "hei", "hei p" passes while "he" fails. The next check does the same against the
                // whole-buffer text, so a guess committed too early is caught at that feed and not
                // just at the end.
                EXPECT_EQ(t.committed.compare(0, committed.size(), committed), 0) << "committed text shrank";
                EXPECT_EQ(offline.compare(0, t.committed.size(), t.committed), 0) << t.committed;
                EXPECT_EQ(t.committed + t.tentative, t.full);
                // Equality is allowed because a feed that changes nothing keeps its revision.
                EXPECT_GE(u.revision, revision);
                if (c.policy == 1) EXPECT_EQ(t.committed, "");
                committed = t.committed;
                revision = u.revision;
            }
            taleverk_stream_update u;
            taleverk_stream_update_init(&u);
            ASSERT_EQ(taleverk_stream_finalize(s, &u), 0);
            EXPECT_EQ(u.is_final, 1);
            const Texts t = texts(s);
            EXPECT_EQ(t.committed, offline);
            EXPECT_EQ(t.full, offline);
            EXPECT_EQ(t.tentative, "");
            EXPECT_EQ(t.full_committed_len, offline.size());
            EXPECT_EQ(taleverk_stream_get_state(s), 2);
            // A finalized stream takes no more audio; state 2 refuses the feed with 1.
            EXPECT_EQ(feed(s, audio, 1).result_changed, 0);
        }
    }
}

// With an agreement of 2, text is committed as far as the last two texts share it, cut back to a
// whole character. Committed text is never withdrawn, even when the model later changes its mind.
TEST_F(Streams, AgreementRule) {
    taleverk_session* s = session();
    taleverk_stream_params p = params(2, 2);
    ASSERT_EQ(taleverk_stream_begin(s, nullptr, &p), 0);
    feed(s, spoken({2}));
    EXPECT_EQ(texts(s).full, "p\xC3\xA6");  // the guess
    EXPECT_EQ(texts(s).committed, "");
    const taleverk_stream_update u = feed(s, spoken({3}));
    // "pæ" and "på deh" share "p" and the first byte of a two-byte character.
    EXPECT_EQ(texts(s).committed, "p");
    EXPECT_EQ(texts(s).tentative, "\xC3\xA5 deh");
    EXPECT_EQ(u.committed_changed, 1);
    EXPECT_EQ(u.tentative_changed, 1);
    // The 3 settles from "deh" to "deg", so the last two texts share "på de" and the commit stops
    // before the letter that changed.
    feed(s, spoken({1}));
    EXPECT_EQ(texts(s).committed, "p\xC3\xA5 de");
    // The model now replaces a word that is already committed. Two feeds follow so that two texts
    // can agree on the new wording, and the commit still stays put. From here committed plus
    // tentative no longer equals full.
    stream_knobs().rewrite_first = true;
    feed(s, spoken({5}));
    feed(s, spoken({6}));
    EXPECT_EQ(texts(s).full, "hallo deg hei verden \xC3\x86rlih");
    EXPECT_EQ(texts(s).committed, "p\xC3\xA5 de");
    // Finalizing does not swap in the rewritten text either: the old commit is kept and the
    // tentative part is emptied.
    ASSERT_EQ(taleverk_stream_finalize(s, nullptr), 0);
    EXPECT_EQ(texts(s).committed, "p\xC3\xA5 de");
    EXPECT_EQ(texts(s).tentative, "");

    taleverk_stream_reset(s);
    stream_knobs().rewrite_first = false;
    // With an agreement of 1 the newest text is enough, so all of it is committed at once. The 0
    // after each word settles it first; {1} alone would commit the guess "hej", which could not be
    // taken back.
    p = params(2, 1);
    ASSERT_EQ(taleverk_stream_begin(s, nullptr, &p), 0);
    for (int w : {1, 2, 3}) {
        feed(s, spoken({w, 0}));
        EXPECT_EQ(texts(s).committed, texts(s).full);
        EXPECT_EQ(texts(s).tentative, "");
    }
}

// Uses the architecture that has commit points of its own, to show that policy 1 holds them back
// too. Finalizing also settles the last word, which would otherwise read "deh".
TEST_F(Streams, OnFinalizeCommitsNothingUntilTheEnd) {
    taleverk_session* s = session(stream_model("parakeet"));
    const taleverk_stream_params p = params(1);
    ASSERT_EQ(taleverk_stream_begin(s, nullptr, &p), 0);
    for (int w : {1, 2, 3}) {
        const taleverk_stream_update u = feed(s, spoken({w}));
        EXPECT_EQ(u.audio_committed_ms, 0);
        EXPECT_EQ(u.result_changed, 1);
        EXPECT_EQ(texts(s).committed, "");
    }
    ASSERT_EQ(taleverk_stream_finalize(s, nullptr), 0);
    EXPECT_EQ(texts(s).committed, "hei p\xC3\xA5 deg");
}

TEST_F(Streams, NativeCommitPoints) {
    taleverk_session* s = session(stream_model("parakeet"));
    ASSERT_EQ(taleverk_stream_begin(s, nullptr, nullptr), 0);
    taleverk_stream_update u = feed(s, spoken({1, 2}));
    EXPECT_EQ(texts(s).full, "hei p\xC3\xA6");
    EXPECT_EQ(texts(s).committed, "hei");  // the token text's leading space is ignored
    EXPECT_EQ(texts(s).tentative, " p\xC3\xA6");
    // Both entries count, at 100 ms each, although the second word is still tentative.
    EXPECT_EQ(u.audio_committed_ms, 200);
    u = feed(s, spoken({0}));
    EXPECT_EQ(texts(s).committed, "hei p\xC3\xA5");
    EXPECT_EQ(texts(s).tentative, "");
}

// Unlike the token case above, the settled "hei" is not committed while the word after it is still
// a guess. Each unit gets a new session because the previous one ends finalized.
TEST_F(Streams, NativeCommitByWordsOrSegments) {
    for (const int unit : {1, 2}) {
        SCOPED_TRACE(unit == 1 ? "words" : "segments");
        stream_knobs().commit_unit = unit;
        taleverk_session* s = session(stream_model("parakeet"));
        ASSERT_EQ(taleverk_stream_begin(s, nullptr, nullptr), 0);
        feed(s, spoken({1, 2}));  // one of two words final: no commit point covers the text
        EXPECT_EQ(texts(s).committed, "");
        EXPECT_EQ(texts(s).tentative, "hei p\xC3\xA6");
        feed(s, spoken({0}));
        EXPECT_EQ(texts(s).committed, "hei p\xC3\xA5");
        feed(s, spoken({3}));
        EXPECT_EQ(texts(s).committed, "hei p\xC3\xA5");
        EXPECT_EQ(texts(s).tentative, " deh");
        ASSERT_EQ(taleverk_stream_finalize(s, nullptr), 0);
        EXPECT_EQ(texts(s).committed, "hei p\xC3\xA5 deg");
    }
}

// The default policy here needs three agreeing texts. The texts run "hej", "hei", "hei", "hei":
// the third feed commits "he", and the fourth, when the last three are identical, commits "hei".
// The revision rises for a change in the split alone, even if the full text is the same.
TEST_F(Streams, RevisionsAndTheUpdateRecord) {
    taleverk_session* s = session();
    ASSERT_EQ(taleverk_stream_begin(s, nullptr, nullptr), 0);
    taleverk_stream_update u = feed(s, spoken({1}));
    EXPECT_EQ(u.result_changed, 1);
    EXPECT_EQ(u.revision, 1);
    EXPECT_EQ(u.input_received_ms, 100);
    u = feed(s, spoken({0}));
    EXPECT_EQ(u.revision, 2);
    EXPECT_EQ(texts(s).full, "hei");
    u = feed(s, spoken({0}));  // the same text, but three texts now agree on "he"
    EXPECT_EQ(u.revision, 3);
    EXPECT_EQ(u.committed_changed, 1);
    EXPECT_EQ(u.tentative_changed, 1);
    EXPECT_EQ(texts(s).committed, "he");
    u = feed(s, spoken({0}));
    EXPECT_EQ(u.revision, 4);
    EXPECT_EQ(texts(s).committed, "hei");
    u = feed(s, spoken({0}));  // nothing new
    EXPECT_EQ(u.result_changed, 0);
    EXPECT_EQ(u.revision, 4);
    // When the model itself reports a change, the revision rises although the text is identical.
    stream_knobs().set_result_changed = true;
    u = feed(s, spoken({0}));
    EXPECT_EQ(u.result_changed, 1);
    EXPECT_EQ(u.revision, 5);

    // A 40-byte record gets neither change flag; the bytes past it stay.
    struct {
        taleverk_stream_update u;
        uint8_t guard[8];
    } small{};
    // 40 is the smallest size accepted, as the 39 below shows. The 0xAA and 0xEE marks reveal a
    // write beyond the size the caller declared.
    small.u.struct_size = 40;
    small.u.committed_changed = 0xAA;
    std::fill(std::begin(small.guard), std::end(small.guard), 0xEE);
    const std::vector<float> x = spoken({2, 0});
    EXPECT_EQ(taleverk_stream_feed(s, x.data(), static_cast<int32_t>(x.size()), &small.u), 0);
    EXPECT_EQ(small.u.result_changed, 1);
    EXPECT_EQ(small.u.committed_changed, 0xAA);
    EXPECT_EQ(small.guard[0], 0xEE);
    small.u.struct_size = 39;
    EXPECT_EQ(taleverk_stream_feed(s, x.data(), static_cast<int32_t>(x.size()), &small.u), 14);

    EXPECT_EQ(taleverk_stream_feed(s, x.data(), 0, nullptr), 1);
    EXPECT_EQ(taleverk_stream_feed(s, nullptr, 10, nullptr), 1);
    // One non-finite sample refuses the whole buffer. These argument errors leave the stream
    // active in state 1, whereas a failure inside the model moves it to state 3.
    std::vector<float> bad = x;
    bad[3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(taleverk_stream_feed(s, bad.data(), static_cast<int32_t>(bad.size()), nullptr), 1);
    bad[3] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(taleverk_stream_feed(s, bad.data(), static_cast<int32_t>(bad.size()), nullptr), 1);
    EXPECT_EQ(taleverk_stream_get_state(s), 1);

    taleverk_stream_text t;
    taleverk_stream_text_init(&t);
    EXPECT_EQ(taleverk_stream_get_text(s, nullptr), 1);
    t.struct_size = 63;
    EXPECT_EQ(taleverk_stream_get_text(s, &t), 14);
    t.struct_size = 64;
    // A null session is not an error here: the call succeeds and gives an empty string, not a null
    // pointer.
    EXPECT_EQ(taleverk_stream_get_text(nullptr, &t), 0);
    EXPECT_STREQ(t.full, "");
}

TEST_F(Streams, FailuresAreStickyUntilReset) {
    taleverk_session* s = session();
    const std::vector<float> x = spoken({1});
    ASSERT_EQ(taleverk_stream_begin(s, nullptr, nullptr), 0);
    stream_knobs().feed_status = 8;
    feed(s, x, 8);
    EXPECT_EQ(taleverk_stream_get_state(s), 3);
    // The answer changes from the model's 8 to 1, because state 3 now refuses feed and finalize
    // alike.
    feed(s, x, 1);
    EXPECT_EQ(taleverk_stream_finalize(s, nullptr), 1);
    taleverk_stream_reset(s);
    EXPECT_EQ(taleverk_stream_get_state(s), 0);
    EXPECT_EQ(texts(s).full, "");

    ASSERT_EQ(taleverk_stream_begin(s, nullptr, nullptr), 0);
    stream_knobs().feed_throws = true;
    // An exception from the model's feed is turned into status 7 and does not cross the C
    // interface; one thrown in begin gives 8.
    feed(s, x, 7);
    EXPECT_EQ(taleverk_stream_get_state(s), 3);
    stream_knobs().feed_throws = false;

    stream_knobs().begin_status = 4;
    EXPECT_EQ(taleverk_stream_begin(s, nullptr, nullptr), 4);
    EXPECT_EQ(taleverk_stream_get_state(s), 3);
    stream_knobs().begin_status = 0;
    stream_knobs().begin_throws = true;
    EXPECT_EQ(taleverk_stream_begin(s, nullptr, nullptr), 8);
    EXPECT_EQ(taleverk_stream_get_state(s), 3);
    stream_knobs().begin_throws = false;

    // Begin is accepted straight from state 3, with no reset in between, once the model stops
    // failing.
    ASSERT_EQ(taleverk_stream_begin(s, nullptr, nullptr), 0);
    feed(s, x);
    EXPECT_EQ(texts(s).full, "hej");
    // Reset has no status to return, so the exception ends up as a warning in the log, and the
    // session must still come back to state 0 with its text cleared.
    stream_knobs().reset_throws = true;
    taleverk_stream_reset(s);
    EXPECT_TRUE(log_.has(TALEVERK_LOG_WARN, "taleverk_stream_reset: caught backend exception during teardown: stream reset failure"));
    EXPECT_EQ(taleverk_stream_get_state(s), 0);
    EXPECT_EQ(texts(s).full, "");
    taleverk_stream_reset(nullptr);
    EXPECT_EQ(taleverk_stream_get_state(nullptr), 0);
}

// The same caller text is refused by begin and by a whole-buffer run, so neither path can be used
// with a control token in it.
TEST_F(Streams, ControlTokensInCallerTextAreRefused) {
    GgufBuilder b = stream_model();
    byte_level_vocab(b);
    taleverk_session* s = session(b);
    const char* terms[] = {"Kari", "Ola <|endoftext|>"};
    taleverk_run_params run;
    taleverk_run_params_init(&run);
    run.vocabulary = terms;
    run.n_vocabulary = 2;
    EXPECT_EQ(taleverk_stream_begin(s, &run, nullptr), 1);
    EXPECT_TRUE(log_.contains("vocabulary contains the control token \"<|endoftext|>\""));
    const std::vector<float> x = spoken({1});
    EXPECT_EQ(taleverk_run(s, x.data(), static_cast<int32_t>(x.size()), &run), 1);
    // Cuts the list to "Kari", leaving the prompt as the only text with a control token. The bare
    // word "endoftext" then passes, so it is the full token spelling that counts.
    run.n_vocabulary = 1;
    run.prompt = "Møte om <|endoftext|>";
    EXPECT_EQ(taleverk_stream_begin(s, &run, nullptr), 1);
    EXPECT_TRUE(log_.contains("prompt contains the control token"));
    run.prompt = "Møte om endoftext";
    EXPECT_EQ(taleverk_stream_begin(s, &run, nullptr), 0);
}
