// The meeting recorder on a scripted microphone and tap, in simulated time.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <deque>
#include <fstream>
#include <thread>

#include "platform/base/clock.h"
#include "sorvi/eier/eier.h"
#include "sorvi/mote/demp.h"
#include "sorvi/mote/kommandoer.h"
#include "sorvi/mote/mikrofon.h"
#include "mote/mote_fixture.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace sorvi::mote::opptak;
using mote_test::frames_of;

namespace {

struct ScriptedMics;

// Makes itself the running capture of its ScriptedMics on start() and withdraws on stop(). The
// owner keeps only a raw pointer to it, which stop() alone clears, so a started capture must be
// stopped before it is destroyed.
struct ScriptedCapture final : MicCapture {
    ScriptedMics* mics;
    std::shared_ptr<MicSink> sink;
    explicit ScriptedCapture(ScriptedMics* m) : mics(m) {}
    std::expected<void, std::string> start(std::shared_ptr<MicSink> s) override;
    std::expected<std::shared_ptr<MicSink>, std::string> stop() override;
    std::expected<void, std::string> close() override { return {}; }
};

// Opens and starts succeed or fail as scripted; the test pushes chunks into
// the capture that runs and fires failures through any handler given out.
struct ScriptedMics final : MicOpener {
    std::mutex mu;
    // Each attempt takes one entry from the front, so {false, false} fails twice and then
    // succeeds.
    std::deque<bool> open_results, start_results;  // true: success (default when empty)
    bool keep_next_sink = false;
    int opens = 0;
    // One entry for each open, failed ones too: the handler of the nth open has index n - 1.
    std::vector<MicFailureHandler> handlers;
    ScriptedCapture* running = nullptr;
    std::shared_ptr<MicSink> kept;

    std::expected<std::unique_ptr<MicCapture>, std::string> open(const std::optional<std::string>&,
                                                                 MicFailureHandler on_failure) override {
        std::lock_guard lk(mu);
        ++opens;
        handlers.push_back(on_failure);
        bool ok = true;
        if (!open_results.empty()) ok = open_results.front(), open_results.pop_front();
        if (!ok) return std::unexpected(std::string("no such device"));
        return std::make_unique<ScriptedCapture>(this);
    }
    // Delivers to the running capture and returns false when there is none. The lock is held
    // throughout, so stop() cannot return a sink in the middle of a delivery. The default 480
    // samples are 30 ms at 16 kHz.
    bool push(float value, std::size_t n = 480) {
        std::lock_guard lk(mu);
        std::vector<float> chunk(n, value);
        if (kept) deliver(*kept, chunk);  // a lost sink still receiving
        if (!running) return false;
        deliver(*running->sink, chunk);
        return true;
    }
    void fail(std::size_t handler) {
        MicFailureHandler h;
        {
            std::lock_guard lk(mu);
            // The handler is copied under the lock but called after it is released. open(),
            // start() and stop() take the same non-recursive mutex, so a handler that led to one
            // of them would otherwise block.
            h = handlers.at(handler);
        }
        h("DeviceDisconnected");
    }
};

std::expected<void, std::string> ScriptedCapture::start(std::shared_ptr<MicSink> s) {
    std::lock_guard lk(mics->mu);
    bool ok = true;
    // A refused start uses up its entry and leaves both the sink and the running pointer
    // untouched.
    if (!mics->start_results.empty()) ok = mics->start_results.front(), mics->start_results.pop_front();
    if (!ok) return std::unexpected(std::string("stream refused"));
    sink = std::move(s);
    mics->running = this;
    return {};
}

std::expected<std::shared_ptr<MicSink>, std::string> ScriptedCapture::stop() {
    std::lock_guard lk(mics->mu);
    // Only the capture that runs now may clear the pointer. A late stop of an old one must not cut
    // off its successor.
    if (mics->running == this) mics->running = nullptr;
    // Works once: this stop fails and the sink stays with the test, where push() goes on feeding
    // it like a delivery thread that never ended.
    if (mics->keep_next_sink) {
        mics->keep_next_sink = false;
        mics->kept = sink;
        return std::unexpected(std::string("the delivery thread did not end"));
    }
    return sink;
}


// Runs the recorder's real supervisor thread on a clock that moves only when the test moves it.
// The tests therefore wait for a visible effect, such as a counter, before they take the next
// step.
struct Recorder : ::testing::Test {
    test::TempDir tmp{"i34-rec"};
    std::shared_ptr<ScriptedMics> mics = std::make_shared<ScriptedMics>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    bool tap_supported = false;
    RecorderOptions options() {
        RecorderOptions o;
        o.microphones = mics;
        o.clock = clock;
        o.muted = [] { return false; };
        // With tap_supported false there is no system track. The start function would in addition
        // report -1 and hand out no tap.
        o.system_audio = {[this] { return tap_supported ? 1 : 0; },
                          [](sorvi_sysaudio_callback, void*, std::int32_t* st) -> void* {
                              *st = -1;
                              return nullptr;
                          },
                          [](void*) {}};
        return o;
    }
    // Spins without a time limit, so a condition that never becomes true hangs the test instead of
    // failing it.
    template <class F>
    void until(F done) {
        while (!done()) std::this_thread::yield();
    }
    // Lets the supervisor's present wait run out.
    void advance(std::chrono::milliseconds d) {
        // Time moved before the supervisor has begun its wait would not count towards that wait,
        // so a sleeper must be there first.
        until([&] { return clock->sleepers() > 0; });
        clock->advance(d);
    }
};

}  // namespace

// Three causes in turn: the open fails, the open succeeds but the start is refused, and the folder
// is missing. Only the last is marked io, which is how a caller can tell a disk problem from a
// microphone problem.
TEST_F(Recorder, StartErrorsNameTheirCause) {
    mics->open_results = {false};
    auto no_mic = MeetingRecorder::start(tmp.path(), "USB", options());
    ASSERT_FALSE(no_mic);
    EXPECT_FALSE(no_mic.error().io);
    EXPECT_EQ(no_mic.error().message, "The microphone did not open (no such device)");
    mics->start_results = {false};
    auto no_start = MeetingRecorder::start(tmp.path(), std::nullopt, options());
    ASSERT_FALSE(no_start);
    EXPECT_EQ(no_start.error().message, "The microphone did not start (stream refused)");
    auto no_folder = MeetingRecorder::start(tmp.path() / "gone", std::nullopt, options());
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().io);
    EXPECT_TRUE(no_folder.error().message.starts_with("the meeting could not be saved"));
}

TEST_F(Recorder, AMicrophoneOnlyMeetingRecordsAndAnswersItsLengthTwice) {
    auto started = MeetingRecorder::start(tmp.path(), std::nullopt, options());
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->systemlyd);
    // 100 chunks of 480 samples are 48,000 samples, which is 3.0 s at 16 kHz. The second stop()
    // must repeat that length.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(mics->push(0.25f));
    EXPECT_DOUBLE_EQ(started->recorder->stop(), 3.0);
    EXPECT_DOUBLE_EQ(started->recorder->stop(), 3.0);
    EXPECT_EQ(frames_of(tmp.path() / "mikrofon.wav"), 48'000u);
    EXPECT_FALSE(fs::exists(tmp.path() / "system.wav"));
}

TEST_F(Recorder, OnlyTheCurrentCapturesFailureReopensAndTheGapIsPaddedAgainstTheSystemTrack) {
    auto started = MeetingRecorder::start(tmp.path(), std::nullopt, options());
    ASSERT_TRUE(started);
    auto& stats = started->recorder->stats();
    mics->push(0.1f, 16000);
    // The start has used open 1. Opens 2 and 3 now fail and open 4 succeeds, with handler index 3.
    mics->open_results = {false, false};
    mics->fail(0);
    until([&] { return stats.mic_silent.load(); });
    // Meanwhile the other track ran on: 12.3 s ahead of the microphone.
    stats.system_samples = 16000 + 196'800;
    advance(std::chrono::milliseconds(250));
    // The wait for the third open shows that the supervisor has left its 250 ms pause. Without it,
    // advance() could still see the old sleeper and spend the 500 ms on that one.
    until([&] { return mics->opens >= 3; });
    advance(std::chrono::milliseconds(500));
    until([&] { return stats.mic_reopens.load() == 1; });
    // The gap is filled up to the system track's count: 12.3 s at 16 kHz are 196,800 samples on
    // top of the 16,000 recorded.
    EXPECT_EQ(stats.mic_samples.load(), 16000u + 196'800);
    // The first capture's handler is stale now; the current one's reopens.
    mics->fail(0);
    mics->push(0.1f, 480);
    mics->fail(3);
    until([&] { return stats.mic_reopens.load() == 2; });
    // Four opens up to the first recovery and one for handler 3. A sixth would mean that the stale
    // handler 0 had reopened a working microphone.
    EXPECT_EQ(mics->opens, 5);
    mics->push(0.1f, 480);
    started->recorder->stop();
    // The second reopen adds no padding, as the microphone with 213,280 samples is already past
    // the system's 212,800. Only the two chunks of 480 are added.
    EXPECT_EQ(frames_of(tmp.path() / "mikrofon.wav"), 16000u + 196'800 + 960);
}

TEST_F(Recorder, AStopWhileTheMicrophoneIsAwayFinishesTheFile) {
    auto started = MeetingRecorder::start(tmp.path(), std::nullopt, options());
    ASSERT_TRUE(started);
    mics->push(0.1f, 4800);
    // More failures than the test can use up, so the microphone stays away until the stop.
    mics->open_results = {false, false, false, false};
    mics->fail(0);
    until([&] { return started->recorder->stats().mic_silent.load(); });
    // Nobody moves the clock here, so stop() must end the supervisor's retry wait itself. The
    // system count is 0, so nothing is padded: 4,800 samples are 0.3 s.
    EXPECT_DOUBLE_EQ(started->recorder->stop(), 0.3);
    EXPECT_EQ(frames_of(tmp.path() / "mikrofon.wav"), 4800u);
}

// The system track ran on while the microphone was away: the microphone
// track ends on the same time line, its gap silent.
TEST_F(Recorder, AStopWhileTheMicrophoneIsAwayKeepsTheTracksInStep) {
    auto started = MeetingRecorder::start(tmp.path(), std::nullopt, options());
    ASSERT_TRUE(started);
    auto& stats = started->recorder->stats();
    mics->push(0.1f, 4800);
    mics->open_results = {false, false, false, false};
    mics->fail(0);
    until([&] { return stats.mic_silent.load(); });
    // Set before the stop, which pads up to it: 4,800 recorded samples and 11,200 zeros make
    // 16,000, or 1.0 s.
    stats.system_samples = 16000;
    EXPECT_DOUBLE_EQ(started->recorder->stop(), 1.0);
    const auto track = mote_test::samples_of(tmp.path() / "mikrofon.wav");
    ASSERT_EQ(track.size(), 16000u);
    EXPECT_TRUE(std::all_of(track.begin() + 4800, track.end(), [](short v) { return v == 0; }));
}

TEST_F(Recorder, ZerosReopenAfterTwentySecondsAndNotAgainWithinAMinute) {
    auto started = MeetingRecorder::start(tmp.path(), std::nullopt, options());
    ASSERT_TRUE(started);
    auto& stats = started->recorder->stats();
    // Twenty seconds are 320,000 samples. 666 chunks would give 319,680 and fall short, 667 go
    // just past it.
    for (int i = 0; i < 667; ++i) mics->push(0.0f);  // 320,160 zeros
    advance(std::chrono::seconds(1));
    until([&] { return stats.mic_reopens.load() == 1; });
    // A reopen starts the count of zeros afresh, so the new capture needs its own twenty seconds
    // before it is suspected.
    EXPECT_EQ(stats.mic_zero_run.load(), 0u);
    for (int i = 0; i < 667; ++i) mics->push(0.0f);
    // The time goes in steps of one second because the supervisor checks once per wait. There are
    // enough zeros again, so only the minute since the last reopen holds it back. The two steps
    // after the check bring the total to 60 s.
    for (int s = 0; s < 58; ++s) advance(std::chrono::seconds(1));
    EXPECT_EQ(stats.mic_reopens.load(), 1u);
    advance(std::chrono::seconds(1));
    advance(std::chrono::seconds(1));
    until([&] { return stats.mic_reopens.load() == 2; });
    started->recorder->stop();
}

TEST_F(Recorder, ASinkTheCaptureKeepsIsReplacedAndWhatItStillGetsIsDropped) {
    auto started = MeetingRecorder::start(tmp.path(), std::nullopt, options());
    ASSERT_TRUE(started);
    auto& stats = started->recorder->stats();
    mics->push(0.1f, 480);
    mics->keep_next_sink = true;
    mics->fail(0);
    until([&] { return stats.mic_reopens.load() == 1; });
    mics->push(0.1f, 480);  // the kept sink gets it too, and drops it
    // Both sinks got the second chunk. Had the kept one still counted, this would be 1,440.
    EXPECT_EQ(stats.mic_samples.load(), 960u);
    started->recorder->stop();
    EXPECT_EQ(frames_of(tmp.path() / "mikrofon.wav"), 960u);
}

// ---- start and stop ----------------------------------------------------------

namespace {

using namespace sorvi::mote;

// Runs whole meetings through start_meeting() and stop_meeting() with the scripted microphone. The
// callbacks set in SetUp read the fixture's fields when they are called, so a test can change the
// owner, the calendar or the settings at any point. The clock starts at a fixed time, which lets
// tests compare startet exactly.
struct StartStop : mote_test::MeetingFolder {
    std::shared_ptr<ScriptedMics> mics = std::make_shared<ScriptedMics>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(
        platform::Clock::system_time{std::chrono::milliseconds(1'765'000'000'000)});
    std::vector<std::pair<bool, bool>> pills;
    std::optional<std::vector<Hendelse>> calendar;
    std::optional<std::string> owner;
    std::vector<fs::path> fetches;
    MoteStartSettings settings;

    void SetUp() override {
        MeetingFolder::SetUp();
        // The queue outlives a single test, so it is emptied before and after each one.
        jobb::reset_queue();
        auto options = std::make_shared<RecorderOptions>();
        options->microphones = mics;
        options->muted = [] { return false; };
        // The tap counts as supported but its start fails with -2, so meetings run without system
        // audio.
        options->system_audio = {[] { return 1; },
                                 [](sorvi_sysaudio_callback, void*, std::int32_t* st) -> void* {
                                     *st = -2;
                                     return nullptr;
                                 },
                                 [](void*) {}};
        app.recorder = options;
        app.clock = clock;
        app.meeting_pill = [this](bool on, bool saved) { pills.emplace_back(on, saved); };
        app.upcoming_events = [this] { return calendar; };
        app.signed_in_owner = [this] { return owner; };
        app.settings = [this] { return settings; };
        app.fetch_speaker_models = [this](const fs::path& p) { fetches.push_back(p); };
    }
    void TearDown() override {
        (void)stop_meeting(app);
        // Comes after the stop, because stopping a kept meeting puts it in the queue. The stop
        // itself frees the one recording slot, which would otherwise refuse the next test's start.
        // With no meeting running its error is ignored.
        jobb::reset_queue();
    }
    // Records `seconds` of pushed audio while the clock moves as far.
    void record(double seconds) {
        // record(12.0) pushes 192,000 samples as one chunk and moves the clock by 12,000 ms.
        const auto samples = std::size_t(seconds * 16000);
        mics->push(0.2f, samples);
        clock->advance(std::chrono::milliseconds(std::int64_t(seconds * 1000)));
    }
};

}  // namespace

TEST_F(StartStop, AKeptMeetingIsSavedInTheQueueAndASecondStartIsRefused) {
    owner = "user-1";
    settings.behold_lyd = false;
    auto m = start_meeting(app, "  Budsjett  ", "Kari\nOla");
    ASSERT_TRUE(m) << m.error();
    EXPECT_TRUE(valid_meeting_id(m->id));
    EXPECT_EQ(m->id.size(), 20u);
    EXPECT_EQ(m->tittel, "Budsjett");
    EXPECT_EQ(m->startet, 1'765'000'000'000);
    EXPECT_FALSE(m->systemlyd);
    EXPECT_EQ(lagring::read_meta(dir(m->id))->status, Status::tar_opp());
    EXPECT_EQ(sorvi::eier::read_folder_owner(dir(m->id)), "user-1");
    EXPECT_TRUE(is_recording());
    EXPECT_EQ(start_meeting(app, "", "").error(), "tar_opp_allerede");
    record(12.0);
    // Changed during the recording: the saved record must carry the value that holds at the stop,
    // not the one from the start.
    settings.behold_lyd = true;
    auto stopped = stop_meeting(app);
    ASSERT_TRUE(stopped);
    EXPECT_DOUBLE_EQ(stopped->varighet_s, 12.0);
    auto saved = lagring::read_meta(dir(m->id));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, Status::i_ko());
    EXPECT_TRUE(saved->behold_lyd);
    EXPECT_EQ(jobb::queued(), (std::vector<std::string>{m->id}));
    EXPECT_EQ(frames_of(dir(m->id) / "mikrofon.wav"), 192'000u);
    // The first flag tells whether the pill shows, the second whether a meeting was saved: on at
    // the start, then off with a saved meeting.
    EXPECT_EQ(pills, (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}}));
    EXPECT_EQ(stop_meeting(app).error(), "tar_ikke_opp");
    EXPECT_FALSE(is_recording());
}

TEST_F(StartStop, AShortMeetingWithoutNotesIsThrownAway) {
    struct Case {
        double seconds;
        std::string notes;
        bool kept;
    };
    // The limit is ten seconds, and exactly 10.0 is kept. Below it only notes save the meeting.
    // Blank notes do not count, but notes with a byte that is not UTF-8 do.
    const Case cases[] = {{9.9, "", false}, {9.9, "  \n ", false}, {9.9, "Husk!", true}, {9.9, "Husk \xF8l", true},
                          {10.0, "", true}};
    for (const auto& c : cases) {
        // Cleared so that the last event read below belongs to this case.
        events->sent.clear();
        auto m = start_meeting(app, "", "");
        ASSERT_TRUE(m);
        if (!c.notes.empty()) {
            // Written while the meeting runs, because the stop decides from what is in the folder.
            std::ofstream(dir(m->id) / "notater.txt") << c.notes;
        }
        record(c.seconds);
        auto stopped = stop_meeting(app);
        EXPECT_EQ(stopped.has_value(), c.kept) << c.seconds << " '" << c.notes << "'";
        EXPECT_EQ(fs::exists(dir(m->id)), c.kept);
        if (!c.kept) {
            EXPECT_EQ(stopped.error(), "forkastet");
            auto sent = events->named("sorvi-mote");
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.back().payload["status"], nlohmann::json({{"steg", "feilet"}, {"feil", "forkastet"}}));
        }
        jobb::reset_queue();
    }
}

TEST_F(StartStop, AMicrophoneThatDoesNotOpenLeavesNothingBehind) {
    mics->open_results = {false};
    EXPECT_EQ(start_meeting(app, "", "").error(), "mikrofon");
    // The refused start must leave no meeting folder, keep the slot free and never show the pill.
    EXPECT_TRUE(fs::is_empty(root()));
    EXPECT_FALSE(is_recording());
    EXPECT_TRUE(pills.empty());
    // A copy, so the fixture's own handle keeps its data folder for TearDown.
    MoteApp no_data = app;
    no_data.data_dir = nullptr;
    EXPECT_EQ(start_meeting(no_data, "", "").error(), "ingen_mappe");
}

TEST_F(StartStop, TheCalendarFillsAnEmptyTitleAndParticipants) {
    const std::int64_t now = 1'765'000'000'000;
    // An event four minutes ahead already counts, one six minutes ahead does not yet.
    calendar = std::vector<Hendelse>{
        {"Styremøte", now + 240'000, now + 3'600'000, {"Kari", "Ola"}, 3},
        {"Senere", now + 360'000, now + 3'600'000, {"Per"}, 2},
    };
    auto m = start_meeting(app, " ", "");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->tittel, "Styremøte");
    EXPECT_EQ(m->deltakere, "Kari\nOla");
    // Nothing was recorded, so the meeting is discarded. This frees the slot for the next start,
    // where typed values win over the calendar.
    ASSERT_TRUE(stop_meeting(app).error() == "forkastet");
    auto typed = start_meeting(app, "Mitt", "Meg");
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->tittel, "Mitt");
    EXPECT_EQ(typed->deltakere, "Meg");
    (void)stop_meeting(app);

    // Of the events under way the one that started last wins: B began 30 s ago, A 60 s ago. "Over"
    // ended 1 ms ago and is out.
    const std::vector<Hendelse> overlapping{{"A", now - 60'000, now + 60'000, {}, 0},
                                            {"B", now - 30'000, now + 60'000, {}, 0},
                                            {"Over", now - 120'000, now - 1, {}, 0}};
    EXPECT_EQ(event_under_way(overlapping, now)->tittel, "B");
    // With equal starts the event that has participants is preferred.
    const std::vector<Hendelse> same_start{{"Med folk", now, now + 1, {"Kari"}, 2}, {"Alene", now, now + 1, {}, 0}};
    EXPECT_EQ(event_under_way(same_start, now)->tittel, "Med folk");
    EXPECT_FALSE(event_under_way({{"Snart", now + 360'000, now + 400'000, {}, 0}}, now));
}

TEST_F(StartStop, TitlesAndParticipantsAreCutByCharacters) {
    std::string title;
    for (int i = 0; i < 150; ++i) title += "ø";
    auto m = start_meeting(app, title, std::string(5000, 'x'));
    ASSERT_TRUE(m);
    // Each "ø" takes two bytes in UTF-8, so 240 bytes are 120 whole characters. The participants
    // are cut at 4,000.
    EXPECT_EQ(m->tittel.size(), 240u);
    EXPECT_EQ(m->deltakere.size(), 4000u);
}

TEST(MeetingDefaults, TheDefaultTitleFollowsTheAppLanguage) {
    const char* old = std::getenv("TZ");
    // Copied at once, as setenv() may invalidate the pointer that getenv() gave. From here on old
    // only tells whether TZ was set.
    const std::string saved = old ? old : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::time_t t = 1'765'893'900;  // 2025-12-16 14:05 UTC
    // "nb", "nn" and "no" give the Norwegian title in any letter case and with a region after
    // them. Everything else, even a lone "n", gives the English one.
    const std::pair<std::string, std::string> cases[] = {
        {"nb", "Møte kl. 14.05"}, {"NN", "Møte kl. 14.05"}, {"no-NO", "Møte kl. 14.05"},
        {"en", "Meeting at 14:05"}, {"sv", "Meeting at 14:05"}, {"", "Meeting at 14:05"}, {"n", "Meeting at 14:05"},
    };
    for (const auto& [lang, want] : cases) EXPECT_EQ(default_title(t, lang), want) << lang;
    const std::string id = new_meeting_id(t);
    // The local time fills 16 characters with its hyphens, and a suffix of four brings the id to
    // 20.
    EXPECT_TRUE(id.starts_with("20251216-140500-")) << id;
    EXPECT_EQ(id.size(), 20u);
    // A variable that was unset must be unset again, since an empty TZ means UTC and not the
    // system's zone.
    if (old) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

namespace {

// The page's status poll and the recorder marks it reads, through the
// meeting commands over the same handle.
struct RecordingStatus : StartStop {
    // Builds a new service for each call, so the levels held between polls cannot live in the
    // service object. A failed command fails the test and gives null.
    nlohmann::json command(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        MeetingCommands service(MeetingCommandsContext{app, {}});
        auto a = service.run(name, args, "main");
        EXPECT_TRUE(a) << name;
        return a ? nlohmann::json::parse(a->text) : nlohmann::json();
    }
    // Needs a running meeting, as the slot is dereferenced unchecked. The lock covers only the
    // lookup, and the reference must not be used after the meeting is stopped.
    RecorderStats& stats() {
        std::lock_guard lk(RECORDING_SLOT_LOCK);
        return RECORDING_SLOT->recorder->stats();
    }
    void TearDown() override {
        // The mute is global and would carry over into the next test.
        demp::MUTED = false;
        StartStop::TearDown();
    }
};

}  // namespace

TEST_F(RecordingStatus, LevelsFallToHalfIn180MillisecondsAndAStartForgetsThem) {
    EXPECT_TRUE(command("sorvi_mote_status").is_null());
    ASSERT_TRUE(start_meeting(app, "Budsjett", ""));
    mics->push(0.8f);
    auto first = command("sorvi_mote_status");
    EXPECT_EQ(first.at("tittel"), "Budsjett");
    EXPECT_FLOAT_EQ(first.at("mikrofon").get<float>(), 0.8f);
    EXPECT_FLOAT_EQ(first.at("system").get<float>(), 0.0f);
    // The level halves every 180 ms: 0.8 falls to 0.4, then to 0.2. A poll shows the larger of the
    // falling level and the new peak, so the pushed 0.1 does not appear.
    clock->advance(std::chrono::milliseconds(180));
    auto second = command("sorvi_mote_status");
    EXPECT_NEAR(second.at("mikrofon").get<double>(), 0.4, 1e-6);
    EXPECT_NEAR(second.at("sekunder").get<double>(), 0.18, 1e-9);
    mics->push(0.1f);
    clock->advance(std::chrono::milliseconds(180));
    EXPECT_NEAR(command("sorvi_mote_status").at("mikrofon").get<double>(), 0.2, 1e-6);  // the held level wins

    // A new meeting's first poll shows its own peak, not the old level.
    mics->push(0.9f, 16000 * 11);
    clock->advance(std::chrono::seconds(11));
    ASSERT_TRUE(stop_meeting(app));
    (void)command("sorvi_mote_status");
    ASSERT_TRUE(start_meeting(app, "", ""));
    mics->push(0.05f);
    EXPECT_NEAR(command("sorvi_mote_status").at("mikrofon").get<double>(), 0.05, 1e-6);
}

TEST_F(RecordingStatus, TheMuteHidesASilentMicrophoneAndTheMarksAreReported) {
    ASSERT_TRUE(start_meeting(app, "", ""));
    // The marks are set by hand, as this test is about what the status makes of them.
    stats().mic_silent = true;
    stats().write_failed = true;
    stats().system_away = true;  // without system audio it is not reported
    auto s = command("sorvi_mote_status");
    EXPECT_EQ(s.at("mikrofon_stille"), true);
    EXPECT_EQ(s.at("skrivefeil"), true);
    EXPECT_EQ(s.at("systemlyd"), false);
    EXPECT_EQ(s.at("system_borte"), false);
    EXPECT_EQ(command("sorvi_mote_demp", {{"dempet", true}}), true);
    s = command("sorvi_mote_status");
    EXPECT_EQ(s.at("dempet"), true);
    // The microphone's mark is held back while muted, when silence is expected.
    EXPECT_EQ(s.at("mikrofon_stille"), false);
    // Without system audio nothing asks the tap to start again.
    EXPECT_TRUE(command("sorvi_mote_systemlyd_igjen").is_null());
    EXPECT_FALSE(stats().system_restart_asked);
}

TEST_F(RecordingStatus, ASilentSystemTrackIsReportedAfterThirtyWholeSeconds) {
    auto options = std::make_shared<RecorderOptions>(*app.recorder);
    options->system_audio = {[] { return 1; },
                             [](sorvi_sysaudio_callback, void*, std::int32_t* st) -> void* {
                                 *st = 0;
                                 // The address of a static serves as a tap handle that is not null
                                 // and stays valid. The callback is never called, so the track
                                 // exists but receives nothing.
                                 static int tap;
                                 return &tap;
                             },
                             [](void*) {}};
    app.recorder = options;
    EXPECT_TRUE(command("sorvi_mote_systemlyd_igjen").is_null());  // no meeting: nothing to ask
    ASSERT_TRUE(start_meeting(app, "", ""));
    auto s = command("sorvi_mote_status");
    EXPECT_EQ(s.at("systemlyd"), true);
    EXPECT_EQ(s.at("system_stille"), false);
    EXPECT_TRUE(command("sorvi_mote_systemlyd_igjen").is_null());
    EXPECT_TRUE(stats().system_restart_asked);
    // Lowered by hand, so no restart request is pending while the clock moves.
    stats().system_restart_asked = false;
    // At 29,999 ms the track is not yet reported. One more millisecond makes exactly 30 s, which
    // is enough.
    clock->advance(std::chrono::milliseconds(29'999));
    EXPECT_EQ(command("sorvi_mote_status").at("system_stille"), false);
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(command("sorvi_mote_status").at("system_stille"), true);
}
