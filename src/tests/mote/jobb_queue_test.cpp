// The job queue and stop set, the wake of waiting meetings, the tracks and
// the start-up pass.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <fstream>
#include <thread>

#include "mote/mote_fixture.h"
#include "platform/base/clock.h"

namespace fs = std::filesystem;
using namespace sorvi::mote;
using mote_test::meeting;

namespace {

// reset_queue() takes no object: the queue and its stop set belong to the whole test program.
// Clearing them before and after a test keeps a queued id, a running job or a stop mark from
// reaching the next one.
struct Queue : mote_test::MeetingFolder {
    void SetUp() override {
        MeetingFolder::SetUp();
        jobb::reset_queue();
    }
    void TearDown() override { jobb::reset_queue(); }
};

// A track of `samples` samples with the given header facts.
void write_track(const fs::path& p, std::size_t samples, int rate = 16000, int channels = 1) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> data(samples * channels);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = short(i % 200 - 100);
    sf_write_short(f, data.data(), sf_count_t(data.size()));
    sf_close(f);
}

// A header claiming `claimed` samples followed by `held` samples of data,
// as a killed recorder leaves it.
void write_stale_track(const fs::path& p, std::uint64_t claimed, std::uint64_t held, bool odd_byte = false) {
    std::ofstream out(p, std::ios::binary);
    out << jobb::wav_header(claimed);
    std::string data(held * 2 + (odd_byte ? 1 : 0), '\x01');
    out << data;
}

}  // namespace

// While an id runs, enqueueing it again leaves the queue as it is. Once finish_job has let it go
// it is accepted again, behind the id already waiting.
TEST_F(Queue, AnIdIsQueuedOnceAndNeverBesideItsRunningJob) {
    jobb::enqueue("aaaaaaaaaa");
    ASSERT_EQ(jobb::take_next(), "aaaaaaaaaa");
    EXPECT_EQ(jobb::working_on(), "aaaaaaaaaa");
    jobb::enqueue("bbbbbbbbbb");
    jobb::enqueue("bbbbbbbbbb");
    jobb::enqueue("aaaaaaaaaa");
    EXPECT_EQ(jobb::queued(), (std::vector<std::string>{"bbbbbbbbbb"}));
    jobb::finish_job("aaaaaaaaaa");
    EXPECT_FALSE(jobb::working_on());
    jobb::enqueue("aaaaaaaaaa");
    EXPECT_EQ(jobb::queued(), (std::vector<std::string>{"bbbbbbbbbb", "aaaaaaaaaa"}));
}

// A queued id leaves the queue at once, but a running job can only be told to stop, so its id
// stays marked. finish_job takes the mark away; otherwise a later job for that id would count as
// stopped.
TEST_F(Queue, DeletingAQueuedMeetingTakesItOutAndARunningOneIsStoppedUntilItsJobEnds) {
    jobb::enqueue("aaaaaaaaaa");
    jobb::enqueue("bbbbbbbbbb");
    ASSERT_EQ(jobb::take_next(), "aaaaaaaaaa");
    jobb::cancel("bbbbbbbbbb");
    jobb::cancel("aaaaaaaaaa");
    EXPECT_TRUE(jobb::queued().empty());
    EXPECT_TRUE(jobb::is_cancelled("aaaaaaaaaa"));
    jobb::finish_job("aaaaaaaaaa");
    EXPECT_FALSE(jobb::is_cancelled("aaaaaaaaaa"));
    // The queued one never reaches the job: the next take waits.
    platform::CancellationToken stop;
    // With the queue empty, only the token can end this wait, and take_next then returns nothing.
    // The cancel may come before or during the wait.
    std::thread t([&] { EXPECT_FALSE(jobb::take_next(stop)); });
    stop.cancel();
    t.join();
}

TEST_F(Queue, TakeNextWaitsForAnEnqueue) {
    std::optional<std::string> got;
    std::thread t([&] { got = jobb::take_next(); });
    jobb::enqueue("cccccccccc");
    t.join();
    EXPECT_EQ(got, "cccccccccc");
}

// The reason has to match: a wake for "nett" leaves a meeting that waits for "konto" and a
// finished one alone. The woken meeting gets i_ko on disk as well as a place in the queue, so the
// two agree.
TEST_F(Queue, AWakeRequeuesOnlyTheMeetingsWaitingForItsReason) {
    auto nett = meeting("nnnnnnnnnn");
    nett.status = Status::venter("nett");
    auto konto = meeting("kkkkkkkkkk");
    konto.status = Status::venter("konto");
    auto done = meeting("ffffffffff");
    done.status = Status::ferdig();
    put(nett), put(konto), put(done);
    jobb::wake_waiting_now(app, "nett");
    EXPECT_EQ(jobb::queued(), (std::vector<std::string>{"nnnnnnnnnn"}));
    EXPECT_EQ(lagring::read_meta(dir("nnnnnnnnnn"))->status, Status::i_ko());
    EXPECT_EQ(lagring::read_meta(dir("kkkkkkkkkk"))->status, Status::venter("konto"));
    EXPECT_EQ(lagring::read_meta(dir("ffffffffff"))->status, Status::ferdig());
}

// One pass, eight more and a last one make ten. The account is not asked about in the first nine,
// so `asked` is still 0; the tenth asks once, and the yes wakes the "konto" meeting.
TEST_F(Queue, TheWakeTimerWakesTheNetEveryMinuteAndTheAccountEveryTenth) {
    auto clock = std::make_shared<platform::ManualClock>();
    app.clock = clock;
    auto nett = meeting("nnnnnnnnnn");
    nett.status = Status::venter("nett");
    auto konto = meeting("kkkkkkkkkk");
    konto.status = Status::venter("konto");
    put(nett), put(konto);
    platform::CancellationToken stop;
    std::atomic<int> asked{0};
    std::atomic<std::uint64_t> passes{0};
    std::thread t([&] { jobb::wake_timer(app, [&] { ++asked; return true; }, stop, &passes); });
    // One turn of the timer. The clock is moved only once the timer sleeps, as an earlier step
    // would not shorten the coming sleep, and the counter then shows that the timer has gone
    // round.
    auto pass = [&] {
        const auto before = passes.load();
        while (clock->sleepers() == 0) std::this_thread::yield();
        clock->advance(jobb::kWakeInterval);
        while (passes.load() == before) std::this_thread::yield();
    };
    // The pass counter does not say that the queue is filled, so the queue is polled for up to
    // 2000 sleeps of 1 ms. After a time-out the next comparison fails instead of the test hanging.
    auto settle = [&](std::size_t n) {
        for (int i = 0; i < 2000 && jobb::queued().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    pass();
    settle(1);
    EXPECT_EQ(jobb::queued(), (std::vector<std::string>{"nnnnnnnnnn"}));
    for (int i = 0; i < 8; ++i) pass();
    EXPECT_EQ(asked.load(), 0);
    pass();
    settle(2);
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(jobb::queued(), (std::vector<std::string>{"nnnnnnnnnn", "kkkkkkkkkk"}));
    while (clock->sleepers() == 0) std::this_thread::yield();
    // The timer sleeps again here and the clock stands still, so the cancel itself has to end that
    // sleep or the join would hang.
    stop.cancel();
    t.join();
}

// Only 16 kHz mono tracks count. One usable track is enough for open_audio, and `length` is that
// of the longer one: 1600 with the system track alone, 2400 once the microphone track joins it.
TEST_F(Queue, TracksOfAnotherFormatCountAsMissing) {
    auto d = put(meeting("aaaaaaaaaa"));
    EXPECT_EQ(jobb::open_audio(d).error(), "no audio");
    write_track(d / "mikrofon.wav", 1000, 44100);
    write_track(d / "system.wav", 1000, 16000, 2);
    EXPECT_EQ(jobb::open_audio(d).error(), "no audio");
    write_track(d / "system.wav", 1600);
    auto audio = jobb::open_audio(d);
    ASSERT_TRUE(audio);
    EXPECT_FALSE(audio->mic);
    EXPECT_EQ(audio->length, 1600u);
    write_track(d / "mikrofon.wav", 2400);
    audio = jobb::open_audio(d);
    ASSERT_TRUE(audio && audio->mic && audio->system);
    EXPECT_EQ(audio->length, 2400u);
    std::vector<std::int16_t> buf(300);
    ASSERT_EQ(audio->mic->read(buf), 300u);
    EXPECT_EQ(buf[0], -100);
    EXPECT_EQ(buf[201], -99);
    // From sample 2300 of 2400 a buffer of 300 gets the last 100; the read after that gives 0,
    // which marks the end.
    ASSERT_TRUE(audio->mic->seek(2300));
    EXPECT_EQ(audio->mic->read(buf), 100u);
    EXPECT_EQ(audio->mic->read(buf), 0u);
    std::ofstream(d / "mikrofon.wav") << "RIFF....WAVEjunk";
    EXPECT_FALSE(jobb::open_track(d, "mikrofon.wav"));
}

// Before the repair a reader sees the smaller of claim and data: a claim of 100 over 16000 samples
// reads as 100. Afterwards the header says 16000, with the odd last byte left out.
TEST_F(Queue, AStaleHeaderIsBroughtUpToTheWholeSamplesOnDisk) {
    auto d = put(meeting("aaaaaaaaaa"));
    const std::tuple<std::uint64_t, std::uint64_t, bool> cases[] = {
        {0, 16000, false}, {100, 16000, true}, {16000, 16000, false}, {0, 0, false},
    };
    for (const auto& [claimed, held, odd] : cases) {
        write_stale_track(d / "mikrofon.wav", claimed, held, odd);
        EXPECT_EQ(jobb::open_track(d, "mikrofon.wav")->length(), std::min(claimed, held));
        ASSERT_TRUE(jobb::repair_header(d / "mikrofon.wav"));
        EXPECT_EQ(jobb::open_track(d, "mikrofon.wav")->length(), held);
        SF_INFO info{};
        SNDFILE* f = sf_open((d / "mikrofon.wav").c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(info.frames, sf_count_t(held));
        sf_close(f);
    }
    std::ofstream(d / "system.wav") << "not a track";
    EXPECT_FALSE(jobb::repair_header(d / "system.wav"));
    EXPECT_FALSE(jobb::repair_header(d / "gone.wav"));
}

// delete_audio leaves the files alone when behold_lyd is set, and also when lyd_slettet already
// is. It sets the flag in the meta passed in once neither track is left.
TEST_F(Queue, DeletingAudioSetsTheFlagOnlyWhenBothTracksAreGone) {
    auto m = meeting("aaaaaaaaaa");
    auto d = put(m);
    write_track(d / "mikrofon.wav", 10);
    auto keep = m;
    keep.behold_lyd = true;
    jobb::delete_audio(d, keep);
    EXPECT_TRUE(fs::exists(d / "mikrofon.wav"));
    EXPECT_FALSE(keep.lyd_slettet);
    auto gone = m;
    gone.lyd_slettet = true;
    jobb::delete_audio(d, gone);
    EXPECT_TRUE(fs::exists(d / "mikrofon.wav"));
    // A "system.wav" that cannot be removed (a non-empty folder in its place).
    fs::create_directories(d / "system.wav" / "x");
    // The microphone track goes although the other cannot be removed, yet the flag stays false, so
    // a later call tries again. That call finds no track left and sets it.
    jobb::delete_audio(d, m);
    EXPECT_FALSE(fs::exists(d / "mikrofon.wav"));
    EXPECT_FALSE(m.lyd_slettet);
    fs::remove_all(d / "system.wav");
    jobb::delete_audio(d, m);
    EXPECT_TRUE(m.lyd_slettet);
}

// The clock makes `recent` starts a day old and `old` ones eight days. An unfinished meeting goes
// back to i_ko whatever step it had reached; a failed one keeps its status and at most loses its
// audio.
TEST_F(Queue, TheStartUpPassRequeuesUnfinishedMeetingsAndTidiesFailedOnes) {
    auto clock = std::make_shared<platform::ManualClock>(
        platform::Clock::system_time{std::chrono::milliseconds(1'765'000'000'000 + 8 * 86'400'000LL)});
    app.clock = clock;
    const std::int64_t recent = 1'765'000'000'000 + 7 * 86'400'000LL;
    const std::int64_t old = 1'765'000'000'000;
    struct Case {
        std::string id;
        Status status;
        std::int64_t startet;
        bool nytt_forsok, behold_lyd;
        bool queued, audio_deleted;
    };
    // The reason for a failure decides what happens to the audio: "ingen_tale" loses it after a
    // retry, while "tale_feil" keeps it although it was retried and is eight days old. The queued
    // rows stand in the order the queue must have, newest start first.
    const Case cases[] = {
        {"rec-0000001", Status::tar_opp(), recent + 9, false, false, true, false},
        {"rec-0000002", Status::skriver(40), recent + 8, false, false, true, false},
        {"rec-0000003", Status::venter("nett"), recent + 7, false, false, true, false},
        {"rec-0000004", Status::lager_referat(), recent + 6, false, false, true, false},
        {"rec-0000005", Status::i_ko(), recent + 5, false, false, true, false},
        {"rec-0000006", Status::ferdig(), recent + 4, false, false, false, false},
        {"rec-0000007", Status::feilet("stille"), recent, false, false, false, true},
        {"rec-0000008", Status::feilet("for_kort"), recent, false, false, false, false},
        {"rec-0000009", Status::feilet("ingen_tale"), recent, false, false, false, false},
        {"rec-0000010", Status::feilet("ingen_tale"), recent, true, false, false, true},
        {"rec-0000011", Status::feilet("ingen_lyd"), old, false, false, false, true},
        {"rec-0000012", Status::feilet("tale_feil"), old, true, false, false, false},
    };
    for (const auto& c : cases) {
        auto m = meeting(c.id, c.startet);
        m.status = c.status;
        m.nytt_forsok = c.nytt_forsok;
        m.behold_lyd = c.behold_lyd;
        m.varighet_s = 0;
        auto d = put(m);
        write_track(d / "system.wav", 100);
        // The header claims 0 over 24000 samples. The pass repairs it and works the length out
        // anew: 24000 / 16000 is the 1.5 s expected in varighet_s, which was stored as 0.
        if (c.id == "rec-0000001") write_stale_track(d / "mikrofon.wav", 0, 24000);
    }
    jobb::startup_pass(app, false);
    std::vector<std::string> expected;
    for (const auto& c : cases)
        if (c.queued) expected.push_back(c.id);
    EXPECT_EQ(jobb::queued(), expected);
    for (const auto& c : cases) {
        auto m = lagring::read_meta(dir(c.id));
        ASSERT_TRUE(m) << c.id;
        EXPECT_EQ(m->status, c.queued ? Status::i_ko() : c.status) << c.id;
        EXPECT_EQ(m->lyd_slettet, c.audio_deleted) << c.id;
        EXPECT_EQ(fs::exists(dir(c.id) / "system.wav"), !c.audio_deleted) << c.id;
    }
    EXPECT_DOUBLE_EQ(lagring::read_meta(dir("rec-0000001"))->varighet_s, 1.5);
    EXPECT_EQ(jobb::open_track(dir("rec-0000001"), "mikrofon.wav")->length(), 24000u);

    // The setting keeps every meeting's audio.
    jobb::reset_queue();
    auto m = meeting("rec-0000013", recent);
    m.status = Status::feilet("stille");
    auto d = put(m);
    write_track(d / "system.wav", 100);
    // Status and age are those of rec-0000007, which lost its track in the first pass; the second
    // argument makes the difference.
    jobb::startup_pass(app, true);
    EXPECT_TRUE(fs::exists(d / "system.wav"));
}

// A frame is 480 samples at 16 kHz, and levels are fractions of 32768. The last frame is averaged
// over the samples it has: ten of 8192 give 0.25, where filling up with zeros would give about
// 0.04.
TEST(MeetingLevels, FrameLevelsAreTheRmsOfEach30MsFrame) {
    EXPECT_TRUE(jobb::frame_levels({}).empty());
    std::vector<std::int16_t> s(480 + 10, 0);
    for (std::size_t i = 0; i < 480; ++i) s[i] = (i % 2) ? 16384 : -16384;
    for (std::size_t i = 480; i < 490; ++i) s[i] = 8192;
    auto levels = jobb::frame_levels(s);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_FLOAT_EQ(levels[0], 0.5f);
    EXPECT_FLOAT_EQ(levels[1], 0.25f);
    std::vector<std::int16_t> loud(480, -32768);
    EXPECT_FLOAT_EQ(jobb::frame_levels(loud)[0], 1.0f);
}

// While a dictation runs, the gate asks, sleeps 200 ms on the given clock and asks again; it
// returns true once there is none. For a stopped id it returns false, even though the callback
// still says true and nobody moves the clock.
TEST_F(Queue, TheDictationGateWaitsForTheDictationAndStopsADeletedMeeting) {
    auto clock = std::make_shared<platform::ManualClock>();
    std::atomic<int> asked{0};
    std::atomic<bool> dictating{true};
    std::optional<bool> answer;
    std::atomic<bool> done{false};
    std::thread t([&] {
        answer = jobb::dictation_gate("aaaaaaaaaa", [&] { ++asked; return dictating.load(); }, *clock);
        done = true;
    });
    while (clock->sleepers() == 0) std::this_thread::yield();
    clock->advance(std::chrono::milliseconds(200));
    while (asked.load() < 2) std::this_thread::yield();
    dictating = false;
    while (!done && clock->sleepers() == 0) std::this_thread::yield();
    // The gate may have got its second yes just before `dictating` turned false. It then sleeps
    // once more and needs another step; otherwise it has already returned.
    if (!done) clock->advance(std::chrono::milliseconds(200));
    t.join();
    EXPECT_EQ(answer, true);
    jobb::cancel("aaaaaaaaaa");
    EXPECT_FALSE(jobb::dictation_gate("aaaaaaaaaa", [] { return true; }, *clock));
    EXPECT_TRUE(jobb::dictation_gate("bbbbbbbbbb", nullptr, *clock));
}
