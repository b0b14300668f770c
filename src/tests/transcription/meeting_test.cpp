// The meeting worker: the mix of the two tracks, the meeting model's choice,
// windows that a dictation interrupts and that are run again, the limit on
// cancelled runs, the partner's punctuation (and the words kept when nothing
// merges), and the clean-up with the meeting switch.
#include <ostream>
#include <thread>

#include "managers/transcription/meeting/meeting.h"
#include "manager_fixture.h"
#include "scripted_detector.h"

namespace managers::transcription::meeting {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// MeetingSegment. A failed comparison then shows {0, 40, 4} as "0-40 s, 4 words".
void PrintTo(const MeetingSegment& s, std::ostream* os) { *os << s.start_s << "-" << s.end_s << " s, " << s.words << " words"; }
}  // namespace managers::transcription::meeting

namespace test::transcription {
namespace {

namespace meeting = managers::transcription::meeting;
using namespace std::chrono_literals;
// Samples in a second of 16 kHz audio; window lengths and pauses below are counted in samples.
constexpr std::size_t kSecond = 16000;

std::vector<std::int16_t> constant(std::size_t n, std::int16_t v) { return std::vector<std::int16_t>(n, v); }

TEST(MeetingAudio, TheMixOfTheTracks) {
    // One track only: the mix is that track.
    meeting::MeetingAudio one{meeting::memory_track({100, -200, 32767}), nullptr};
    auto block = meeting::read_mixed_block(one);
    ASSERT_TRUE(block);
    // Samples are divided by 32767, so the largest 16-bit value becomes exactly 1.0.
    EXPECT_EQ(*block, (std::vector<float>{100 / 32767.0f, -200 / 32767.0f, 1.0f}));
    // Reading moves the tracks forward, and nullopt marks the end.
    EXPECT_FALSE(meeting::read_mixed_block(one));

    // Both loud at once: clamped; past the shorter track the longer as it is.
    meeting::MeetingAudio both{meeting::memory_track({30000, -30000, 1000}), meeting::memory_track({30000, -30000})};
    block = meeting::read_mixed_block(both);
    ASSERT_TRUE(block);
    // The tracks are added, not averaged: 30000 + 30000 is about 1.83 after scaling and is clamped
    // to 1.0. The third sample exists in one track only and is not halved.
    EXPECT_EQ(*block, (std::vector<float>{1.0f, -1.0f, 1000 / 32767.0f}));

    // Blocks of 60 s per track.
    meeting::MeetingAudio longer{meeting::memory_track(constant(kSecond * 61, 1)), nullptr};
    EXPECT_EQ(meeting::read_mixed_block(longer)->size(), meeting::kTrackBlockSamples);
    // 61 s gives a full block of 60 s and then the remaining 16000 samples; a short block is not
    // padded.
    EXPECT_EQ(meeting::read_mixed_block(longer)->size(), kSecond);
    EXPECT_FALSE(meeting::read_mixed_block(longer));
    // A missing track reads as an empty block, which is what lets a meeting have one track.
    EXPECT_TRUE(meeting::read_track_block(nullptr).empty());
}

TEST(MeetingModel, TheChoiceAndItsFallBacks) {
    // env is the value of the variable, with nullopt for unset, and missing lists the ids whose
    // path lookup fails. In the last case the default model's path still resolves, yet no model is
    // chosen: a chosen model that is missing falls back to nb-whisper-medium-q5_0 and not to the
    // default.
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::vector<std::string> missing;
        std::optional<std::string> want;
    } cases[] = {
        {"the default", std::nullopt, {}, "nb-whisper-medium-verbatim-q5_0"},
        {"the default without its partner", std::nullopt, {kMarksModel}, "nb-whisper-medium-q5_0"},
        {"the default missing", std::nullopt, {"nb-whisper-medium-verbatim-q5_0"}, "nb-whisper-medium-q5_0"},
        {"a chosen model", "whisper-base", {}, "whisper-base"},
        {"a chosen model not installed", "whisper-base", {"whisper-base"}, "nb-whisper-medium-q5_0"},
        {"nothing installed", "whisper-base", {"whisper-base", "nb-whisper-medium-q5_0"}, std::nullopt},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so that a value from the surrounding environment or from the
        // case before cannot decide the result.
        ScopedEnv env("SORVI_MOTE_MODELL", c.env);
        // No model is added: the choice rests on get_model_path, which succeeds for every id not
        // failed here.
        FakeModels models;
        for (const auto& id : c.missing) models.fail_path(id, "Complete model file not found in HF cache or models dir: " + id);
        EXPECT_EQ(meeting::meeting_model_id(models), c.want) << c.name;
    }
}

// Hooks on a timeline the test sets.
class Hooks final : public meeting::MeetingHooks {
public:
    // Atomic because the test, or an engine script, changes them while the meeting is running and
    // asking.
    std::atomic<bool> dictating{false}, going{true};
    std::mutex mu;
    std::vector<std::pair<double, double>> reports;
    bool dictation_active() override { return dictating.load(); }
    bool keep_going() override { return going.load(); }
    void progress(double done, double total) override {
        // Reports are collected under the lock; the tests read them once the worker has returned.
        std::lock_guard lk(mu);
        reports.emplace_back(done, total);
    }
};

// A meeting over two scripted engines, one for the words and one for the punctuation. The scripts
// answer by the length of the audio they get, and run() drives the manual clock from a second
// thread while the worker works. Both engines live as long as the test, so their recorded runs and
// loads add up over several calls of run().
class MeetingTest : public ManagerTest {
protected:
    void SetUp() override {
        // Has to come first: the base clears meeting_engines and makes new settings and models,
        // which would undo the lines below.
        ManagerTest::SetUp();
        // Has to be set before make(), which copies the factory into the host.
        detectors = vad.factory();
        // The pause near 38 s is where the default 50 s are cut, giving one window of more than 30
        // s and one of about 11 s. The scripts tell the two apart by that limit.
        vad.speech = speech_with_pauses({{38 * kSecond, 39 * kSecond}});
        meeting_engines = [this](EngineRole r) -> std::shared_ptr<Engine> {
            // The base fixture asks this function for the two meeting roles only, so what is not
            // Meeting is the partner.
            return r == EngineRole::Meeting ? meeting_engine : partner_engine;
        };
        meeting_engine->info = whisper_info({"no"});
        partner_engine->info = whisper_info({"no"});
        // The audio carries no positions: the first window is the long one.
        meeting_engine->script = [](const EngineRun& r) {
            return said(r.len > 30 * kSecond ? "vi starter møtet" : "og så avslutter vi");
        };
        // The same words as the meeting engine's, with capitals and stops, so that the two texts
        // can be merged word by word.
        partner_engine->script = [](const EngineRun& r) {
            return said(r.len > 30 * kSecond ? "Vi starter møtet." : "Og så avslutter vi.");
        };
        make();
    }
    // Runs the worker over 50 s of audio while the clock moves on its own.
    meeting::MeetingOutcome run(std::size_t seconds = 50) { return run(constant(seconds * kSecond, 1000)); }
    meeting::MeetingOutcome run(std::vector<std::int16_t> microphone) {
        // Taken before the vector is moved into the track below.
        const std::size_t samples = microphone.size();
        std::atomic<bool> done{false};
        // A manual clock stands still unless someone advances it, so a wait measured on it would
        // not end without this thread. Each turn adds 50 ms to the clock for about 1 ms of real
        // time.
        std::thread driver([&] {
            while (!done.load()) {
                clock->advance(50ms);
                std::this_thread::sleep_for(1ms);
            }
        });
        meeting::MeetingAudio audio{meeting::memory_track(std::move(microphone)), nullptr};
        auto out = meeting::run_meeting_worker(*manager, std::move(audio), samples, hooks);
        // Has to be set before the join, or the driver would loop for ever.
        done = true;
        driver.join();
        return out;
    }
    Detectors vad;
    Hooks hooks;
    std::shared_ptr<ScriptedEngine> meeting_engine = std::make_shared<ScriptedEngine>();
    std::shared_ptr<ScriptedEngine> partner_engine = std::make_shared<ScriptedEngine>();
};

TEST_F(MeetingTest, WindowsWithThePartnersPunctuationCleanedWithTheMeetingSwitch) {
    auto out = run();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->model, "nb-whisper-medium-verbatim-q5_0");
    EXPECT_EQ(out->windows, 2u);
    ASSERT_EQ(out->segments.size(), 2u);
    EXPECT_EQ(out->segments[0].start_s, 0);
    // The windows meet without a gap or an overlap: one ends where the next starts.
    EXPECT_EQ(out->segments[0].end_s, out->segments[1].start_s);
    EXPECT_EQ(out->segments[1].end_s, 50);
    EXPECT_EQ(out->segments[0].words, 3u);
    EXPECT_EQ(out->audio_s, 50);
    EXPECT_EQ(out->retried, 0u);
    // The expected text goes through the same clean-up, so this checks the merged words and marks
    // and does not depend on the details of the clean-up.
    EXPECT_EQ(out->text, meeting::clean_meeting_text("Vi starter møtet. Og så avslutter vi.", settings));
    EXPECT_EQ(meeting_engine->loads()[0].path, "/models/nb-whisper-medium-verbatim-q5_0.bin");
    EXPECT_EQ(partner_engine->loads()[0].path, "/models/nb-whisper-base-q5_0.bin");
    EXPECT_EQ(meeting_engine->unloads(), 1);
    EXPECT_TRUE(words->runs().empty()) << "the dictation engine is never used: " << words->runs().size() << " "
                                       << (words->runs().empty() ? 0 : words->runs()[0].len);
    ASSERT_FALSE(hooks.reports.empty());
    // Progress starts with a report of 0 of 50 s and ends with the full length.
    EXPECT_EQ(hooks.reports.front(), std::make_pair(0.0, 50.0));
    EXPECT_EQ(hooks.reports.back(), std::make_pair(50.0, 50.0));
    EXPECT_TRUE(log.has("Meeting: transcribed 50 s of audio in 2 windows in "));
}

// A window's model hears it up to a second past its last speech, and a
// window without speech is not run at all (a model writes words into
// silence); each window keeps its whole place in the meeting.
TEST_F(MeetingTest, WindowsAreHeardToTheirLastSpeechAndSilentOnesNotAtAll) {
    vad.speech = [](std::size_t at) { return at > 0 ? 0.9f : 0.05f; };  // digital silence is no speech
    // Said for 20 s, 60 s of silence, said for 10 s, 20 s of silence: cut
    // at 40 s (no pause before), in the pause's middle at 50 s, at 90 s.
    std::vector<std::int16_t> audio;
    // 110 s in all: 20 s of sound, 60 s of zeros, 10 s of sound and 20 s of zeros.
    for (auto [seconds, v] : {std::pair{20, 1000}, {60, 0}, {10, 1000}, {20, 0}})
        audio.insert(audio.end(), std::size_t(seconds) * kSecond, std::int16_t(v));
    auto out = run(std::move(audio));
    ASSERT_TRUE(out) << out.error().message;
    std::vector<std::size_t> heard;
    for (const auto& r : meeting_engine->runs()) heard.push_back(r.len);
    // The first window, 0 to 40 s, has its last speech at 20 s and is heard for 21 s. The window
    // from 50 to 90 s has speech up to its end, so the extra second is cut off and it is heard for
    // 40 s. The other two have no speech and are missing here.
    EXPECT_EQ(heard, (std::vector<std::size_t>{21 * kSecond, 40 * kSecond}));
    EXPECT_EQ(partner_engine->runs().size(), 2u);
    // The silent windows are kept with 0 words, so the segments still cover 0 to 110 s. The 21 s
    // run is below the script's limit of 30 s and gets the four-word answer; the 40 s run gets the
    // three-word one.
    const std::vector<meeting::MeetingSegment> want = {{0, 40, 4}, {40, 50, 0}, {50, 90, 3}, {90, 110, 0}};
    EXPECT_EQ(out->segments, want);
    EXPECT_EQ(out->windows, 4u);
    EXPECT_EQ(out->text, meeting::clean_meeting_text("Og så avslutter vi. Vi starter møtet.", settings));
    ASSERT_FALSE(hooks.reports.empty());
    // Silent windows count as done too, so progress reaches the whole length.
    EXPECT_EQ(hooks.reports.back(), std::make_pair(110.0, 110.0));
}

// A meeting's text is cleaned with the names the engine ships, and ordinary
// words stay words.
// A meeting in another language than Norwegian keeps the model's words and
// marks: the Norwegian clean pass would end an English question with a stop
// and write "brown" as a name. Norwegian (any of its codes, or "auto") is
// cleaned.
TEST_F(MeetingTest, OnlyANorwegianMeetingsTextIsCleanedAsNorwegian) {
    const std::string english = "Can you tell me where the nearest train station is? The quick brown fox jumps.";
    const std::string norwegian = "Vi la tallene i super office og hub spot etter møtet i hagen.";
    const std::string cleaned = "Vi la tallene i SuperOffice og HubSpot etter møtet i hagen.";
    // text and want are references to the strings above, which have to outlive the table. Where
    // both name the same string, the text must come back unchanged.
    struct Case {
        const char* language;
        const std::string& text;
        const std::string& want;
    };
    // A region and capitals make no difference: "nb-NO" and "NO" are cleaned like "nn", and
    // "en-GB" is left alone like "en".
    const Case cases[] = {{"en", english, english},         {"en-GB", english, english}, {"sv", norwegian, norwegian},
                          {"nb-NO", norwegian, cleaned},    {"NO", norwegian, cleaned},  {"nn", norwegian, cleaned},
                          {"auto", norwegian, cleaned},     {"", norwegian, cleaned}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        // A copy, so that the language of one case does not stay in the fixture's settings.
        auto chosen = settings;
        chosen.selected_language = c.language;
        EXPECT_EQ(meeting::clean_meeting_text(c.text, chosen), c.want);
    }
    EXPECT_EQ(meeting::clean_meeting_text(norwegian, std::nullopt), cleaned) << "without settings, Norwegian";
}

// A meeting's text is cleaned with the names the engine ships, and ordinary
// words stay words.
TEST_F(MeetingTest, ProbeEnglish) {
    for (const char* t : {"Please send the report to my office before Friday afternoon. Can you tell me where the nearest train station is? The quick brown fox jumps over the lazy dog.",
                          "Please send the report to my office before Friday afternoon Can you tell me where the nearest train station is?",
                          "Can you tell me where the nearest train station is?", "Kan du sende meg rapporten før fredag? Ja, det kan jeg.", "Hvor er toget? Det går klokka ni."})
        std::fprintf(stderr, "PROBE [%s]\n   -> [%s]\n", t, meeting::clean_meeting_text(t, settings).c_str());
}

TEST_F(MeetingTest, AMeetingsTextHasTheBuiltInNames) {
    EXPECT_EQ(meeting::clean_meeting_text("Vi la tallene i super office og hub spot etter møtet i hagen.", settings),
              "Vi la tallene i SuperOffice og HubSpot etter møtet i hagen.");
}

TEST_F(MeetingTest, ADictationDuringAWindowRunsItAgainOnce) {
    // Closed before the worker starts, so that the first window is held in the engine and the
    // dictation surely begins in the middle of it.
    meeting_engine->run_gate.close();
    std::optional<meeting::MeetingOutcome> out;
    std::thread worker([&] { out = run(); });
    ASSERT_TRUE(meeting_engine->run_gate.wait_arrivals(1));
    // Read before the dictation starts; a higher number afterwards shows that the run was
    // cancelled.
    const auto generation = meeting_engine->generation();
    hooks.dictating = true;
    // At most 5000 waits of 1 ms, so a cancel that never comes fails the check below and does not
    // hang the test.
    for (int i = 0; i < 5000 && meeting_engine->generation() == generation; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_GT(meeting_engine->generation(), generation) << "the watcher stopped the window";
    meeting_engine->run_gate.open();
    std::this_thread::sleep_for(5ms);
    // The meeting waits while a dictation is active, so this has to be cleared before the join or
    // the worker would not finish.
    hooks.dictating = false;
    worker.join();
    // The star reaches the outcome inside the optional, so this checks for a meeting error. The
    // worker thread writes out, and it is read only after the join.
    ASSERT_TRUE(*out) << (*out).error().message;
    EXPECT_EQ((*out)->retried, 1u);
    EXPECT_EQ((*out)->windows, 2u);
    EXPECT_EQ((*out)->text, meeting::clean_meeting_text("Vi starter møtet. Og så avslutter vi.", settings))
        << "the interrupted window occurs once";
}

TEST_F(MeetingTest, TheTwoHundredAndFirstCancelFailsTheMeeting) {
    int cancels = 0;
    meeting_engine->script = [&](const EngineRun&) -> std::expected<Transcript, EngineError> {
        // Runs 1 to 200 are cancelled and run 201 answers. The 20 s of audio make a single window,
        // so every cancel counts against the same one.
        if (++cancels <= 200) return std::unexpected(EngineError::cancelled());
        return said("vi starter");
    };
    auto out = run(20);
    ASSERT_TRUE(out) << "200 cancelled runs still finish";
    EXPECT_EQ(out->retried, 200u);

    cancels = 0;
    meeting_engine->script = [&](const EngineRun&) -> std::expected<Transcript, EngineError> {
        ++cancels;
        return std::unexpected(EngineError::cancelled());
    };
    out = run(20);
    ASSERT_FALSE(out);
    // Reported as a failure and not as a cancel, so it can be told from a meeting the caller
    // stopped.
    EXPECT_FALSE(out.error().cancelled);
    EXPECT_EQ(out.error().message, "Meeting window cancelled too often");
    // The 201st cancel ends it; there is no further run.
    EXPECT_EQ(cancels, 201);
}

TEST_F(MeetingTest, EndingsAndErrors) {
    // Both are set at once to check which one counts: a meeting that should stop must not first
    // wait for the dictation to end.
    hooks.dictating = true;
    hooks.going = false;
    auto out = run();
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().cancelled) << "ends without waiting for the dictation";
    EXPECT_TRUE(meeting_engine->runs().empty());
    hooks.dictating = false;
    hooks.going = true;

    meeting_engine->script = [](const EngineRun&) -> std::expected<Transcript, EngineError> {
        return std::unexpected(EngineError::failed("the worker crashed"));
    };
    out = run();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "Meeting decode failed (the worker crashed)");

    // The failing script above is still in place, but loading comes before decoding, so the load
    // error is the one reported.
    meeting_engine->on_load = [](const ModelSpec&) -> std::expected<LoadedInfo, EngineError> {
        return std::unexpected(EngineError::failed("out of memory"));
    };
    out = run();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "The meeting model failed to load (out of memory)");

    // Every step of the choice fails in turn: the model from the variable, then
    // nb-whisper-medium-q5_0, then the selected model "gone". The message names the last one
    // tried, with its path error.
    ScopedEnv env("SORVI_MOTE_MODELL", "missing");
    models->fail_path("missing", "no file");
    models->fail_path("nb-whisper-medium-q5_0", "no file");
    set([](settings::AppSettings& s) { s.selected_model = "gone"; });
    models->fail_path("gone", "not here");
    out = run();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "The meeting model 'gone' is not available (not here)");
}

TEST_F(MeetingTest, CreditsAndWindowsThatDoNotMerge) {
    // The long first window gets a subtitle credit, which is dropped as something nobody said; the
    // second gets ordinary words.
    meeting_engine->script = [](const EngineRun& r) {
        return said(r.len > 30 * kSecond ? "Teksting av Nicolai Winther" : "og så avslutter vi");
    };
    // Shares no word with the meeting engine's text, so there is nothing to line the punctuation
    // up with.
    partner_engine->script = [](const EngineRun&) { return said("Xyz qqq."); };
    auto out = run();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->segments[0].words, 0u) << "a credit window is empty";
    // Checked before the second run() below, because the engine's list of runs keeps growing.
    EXPECT_EQ(partner_engine->runs().size(), 1u) << "the partner is not run on a credit";
    EXPECT_EQ(out->segments[1].words, 4u) << "nothing merged: the window keeps its words";
    EXPECT_EQ(out->text, meeting::clean_meeting_text("og så avslutter vi", settings));

    // Now both windows are credits. The meeting still succeeds, with an empty transcript and a
    // line in the log.
    meeting_engine->script = [](const EngineRun&) { return said("Teksting av Nicolai Winther"); };
    out = run();
    ASSERT_TRUE(out);
    EXPECT_TRUE(log.has("Meeting: the transcript is empty"));
}

TEST_F(MeetingTest, NoPartnerPassOnceTheCallerHasGivenUp) {
    partner_engine->run_gate.close();
    std::optional<meeting::MeetingOutcome> out;
    meeting_engine->script = [this](const EngineRun&) {
        hooks.going = false;  // the caller stops the meeting during the first window
        return said("vi starter møtet");
    };
    out = run();
    // Tests the outcome inside the optional, not whether the optional holds one.
    ASSERT_FALSE(*out);
    EXPECT_TRUE((*out).error().cancelled);
    // The first window already had its words when the flag changed, so the stop is noticed between
    // the meeting model's run and the partner's.
    EXPECT_TRUE(partner_engine->runs().empty());
    partner_engine->run_gate.open();
}

TEST_F(MeetingTest, APartnerThatFailsToLoadLeavesTheWordsAlone) {
    partner_engine->on_load = [](const ModelSpec&) -> std::expected<LoadedInfo, EngineError> {
        return std::unexpected(EngineError::failed("bad file"));
    };
    auto out = run();
    ASSERT_TRUE(out);
    EXPECT_TRUE(log.has("Meeting: punctuation partner failed to load (bad file); words alone"));
    // The two windows' words are joined with a space, without the capitals and stops that the
    // partner would have given.
    EXPECT_EQ(out->text, meeting::clean_meeting_text("vi starter møtet og så avslutter vi", settings));
}

}  // namespace
}  // namespace test::transcription
