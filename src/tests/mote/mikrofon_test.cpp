// The meeting recorder on a scripted microphone and tap, in simulated time.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <deque>
#include <thread>

#include "platform/base/clock.h"
#include "sorvi/mote/mikrofon.h"
#include "mote/mote_fixture.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace sorvi::mote::opptak;
using mote_test::frames_of;

namespace {

struct ScriptedMics;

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
    std::deque<bool> open_results, start_results;  // true: success (default when empty)
    bool keep_next_sink = false;
    int opens = 0;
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
            h = handlers.at(handler);
        }
        h("DeviceDisconnected");
    }
};

std::expected<void, std::string> ScriptedCapture::start(std::shared_ptr<MicSink> s) {
    std::lock_guard lk(mics->mu);
    bool ok = true;
    if (!mics->start_results.empty()) ok = mics->start_results.front(), mics->start_results.pop_front();
    if (!ok) return std::unexpected(std::string("stream refused"));
    sink = std::move(s);
    mics->running = this;
    return {};
}

std::expected<std::shared_ptr<MicSink>, std::string> ScriptedCapture::stop() {
    std::lock_guard lk(mics->mu);
    if (mics->running == this) mics->running = nullptr;
    if (mics->keep_next_sink) {
        mics->keep_next_sink = false;
        mics->kept = sink;
        return std::unexpected(std::string("the delivery thread did not end"));
    }
    return sink;
}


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
        o.system_audio = {[this] { return tap_supported ? 1 : 0; },
                          [](sorvi_sysaudio_callback, void*, std::int32_t* st) -> void* {
                              *st = -1;
                              return nullptr;
                          },
                          [](void*) {}};
        return o;
    }
    template <class F>
    void until(F done) {
        while (!done()) std::this_thread::yield();
    }
    // Lets the supervisor's present wait run out.
    void advance(std::chrono::milliseconds d) {
        until([&] { return clock->sleepers() > 0; });
        clock->advance(d);
    }
};

}  // namespace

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
    mics->open_results = {false, false};
    mics->fail(0);
    until([&] { return stats.mic_silent.load(); });
    // Meanwhile the other track ran on: 12.3 s ahead of the microphone.
    stats.system_samples = 16000 + 196'800;
    advance(std::chrono::milliseconds(250));
    until([&] { return mics->opens >= 3; });
    advance(std::chrono::milliseconds(500));
    until([&] { return stats.mic_reopens.load() == 1; });
    EXPECT_EQ(stats.mic_samples.load(), 16000u + 196'800);
    // The first capture's handler is stale now; the current one's reopens.
    mics->fail(0);
    mics->push(0.1f, 480);
    mics->fail(3);
    until([&] { return stats.mic_reopens.load() == 2; });
    EXPECT_EQ(mics->opens, 5);
    mics->push(0.1f, 480);
    started->recorder->stop();
    EXPECT_EQ(frames_of(tmp.path() / "mikrofon.wav"), 16000u + 196'800 + 960);
}

TEST_F(Recorder, AStopWhileTheMicrophoneIsAwayFinishesTheFile) {
    auto started = MeetingRecorder::start(tmp.path(), std::nullopt, options());
    ASSERT_TRUE(started);
    mics->push(0.1f, 4800);
    mics->open_results = {false, false, false, false};
    mics->fail(0);
    until([&] { return started->recorder->stats().mic_silent.load(); });
    EXPECT_DOUBLE_EQ(started->recorder->stop(), 0.3);
    EXPECT_EQ(frames_of(tmp.path() / "mikrofon.wav"), 4800u);
}

TEST_F(Recorder, ZerosReopenAfterTwentySecondsAndNotAgainWithinAMinute) {
    auto started = MeetingRecorder::start(tmp.path(), std::nullopt, options());
    ASSERT_TRUE(started);
    auto& stats = started->recorder->stats();
    for (int i = 0; i < 667; ++i) mics->push(0.0f);  // 320,160 zeros
    advance(std::chrono::seconds(1));
    until([&] { return stats.mic_reopens.load() == 1; });
    EXPECT_EQ(stats.mic_zero_run.load(), 0u);
    for (int i = 0; i < 667; ++i) mics->push(0.0f);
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
    EXPECT_EQ(stats.mic_samples.load(), 960u);
    started->recorder->stop();
    EXPECT_EQ(frames_of(tmp.path() / "mikrofon.wav"), 960u);
}
