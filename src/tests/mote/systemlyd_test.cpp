// The recorder's system part on a scripted tap and the simulated clock.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <deque>
#include <thread>

#include "platform/base/clock.h"
#include "sorvi/mote/systemlyd.h"
#include "mote/mote_fixture.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace sorvi::mote::opptak;
using mote_test::frames_of;

namespace {

// A tap whose starts succeed or fail as scripted and whose samples the test pushes.
struct ScriptedTap {
    // Guards the callback and the counters, since the recorder may start and stop the tap from its
    // own thread while the test pushes samples.
    std::mutex mu;
    bool supported = true;
    std::deque<std::int32_t> start_results;  // 0: success; otherwise the status written
    int starts = 0, stops = 0;
    sorvi_sysaudio_callback callback = nullptr;
    void* context = nullptr;
    // Only its address is used, as a handle that is not null.
    int handle_token = 0;

    SystemAudioApi api() {
        return {[this] { return supported ? 1 : 0; },
                [this](sorvi_sysaudio_callback cb, void* ctx, std::int32_t* status) -> void* {
                    std::lock_guard lk(mu);
                    ++starts;
                    std::int32_t r = 0;
                    if (!start_results.empty()) r = start_results.front(), start_results.pop_front();
                    // The scripted value -99 stands for a start that returns no handle yet reports
                    // status 0, so the recorder has to judge by the handle and not by the status
                    // alone.
                    if (r != 0) {
                        *status = r == -99 ? 0 : r;
                        return nullptr;
                    }
                    callback = cb;
                    context = ctx;
                    return &handle_token;
                },
                [this](void*) {
                    std::lock_guard lk(mu);
                    ++stops;
                    callback = nullptr;
                    context = nullptr;
                }};
    }
    // Returns false while no tap is running. The callback is called with the mutex held, so it
    // must not start or stop the tap itself, or it would deadlock.
    bool push(const std::vector<float>& samples) {
        std::lock_guard lk(mu);
        if (!callback) return false;
        callback(context, samples.data(), std::int32_t(samples.size()), 0);
        return true;
    }
};


struct SystemPartTest : ::testing::Test {
    test::TempDir tmp{"i34-sys"};
    ScriptedTap tap;
    std::shared_ptr<RecorderStats> stats = std::make_shared<RecorderStats>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();

    // One guard tick: the microphone has grown by `mic` samples meanwhile.
    void tick(SystemPart& part, std::uint64_t mic) {
        // The microphone's count has to grow before the clock moves, because the guard compares
        // the counts as soon as it wakes. The tick number is also read first, so the wait at the
        // end cannot miss the change.
        stats->mic_samples += mic;
        const auto before = part.ticks();
        while (clock->sleepers() == 0) std::this_thread::yield();
        // Time moves only once the guard is asleep on the clock; an earlier advance could pass
        // before its sleep began and leave the last loop waiting.
        clock->advance(std::chrono::seconds(1));
        while (part.ticks() == before) std::this_thread::yield();
    }
    // Samples are written on another thread, so a finished tick does not mean they are counted.
    // Gives up after 5000 waits of at least 200 µs, about a second or more, and leaves it to the
    // caller's check to fail.
    void settle_samples(std::uint64_t n) {
        for (int i = 0; i < 5000 && stats->system_samples.load() < n; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
};

}  // namespace

TEST_F(SystemPartTest, NoTapOrAFailedFirstStartRecordsTheMicrophoneOnly) {
    tap.supported = false;
    auto none = SystemPart::start(tap.api(), tmp.path(), stats, clock);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
    tap.supported = true;
    // A tap that fails to start is no error for the recording: the result is a success holding a
    // null part, and no file is left.
    tap.start_results = {-3};
    auto failed = SystemPart::start(tap.api(), tmp.path(), stats, clock);
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, nullptr);
    EXPECT_FALSE(fs::exists(tmp.path() / "system.wav"));
    // A folder that cannot take the file fails the start with the I/O error, tap stopped.
    auto gone = SystemPart::start(tap.api(), tmp.path() / "gone", stats, clock);
    EXPECT_FALSE(gone);
    // Counted over all three attempts. Only the last one got a handle, so there is only one tap to
    // stop.
    EXPECT_EQ(tap.stops, 1);
}

TEST_F(SystemPartTest, BlocksAreCountedWithTheirSoundAndEmptyCallsSendNothing) {
    auto part = SystemPart::start(tap.api(), tmp.path(), stats, clock);
    ASSERT_TRUE(part && *part);
    // Too quiet to count as sound, but still part of the track. Of the next block, -0.0002 and 0.5
    // count, so the limit lies between 0.0001 and 0.0002 and applies to the magnitude.
    ASSERT_TRUE(tap.push(std::vector<float>(480, 0.0001f)));
    ASSERT_TRUE(tap.push({-0.0002f, 0.0f, 0.5f}));
    {
        std::lock_guard lk(tap.mu);
        // Calls the callback directly, with no samples, a count of zero and no context in turn.
        // None may add a sample or crash.
        tap.callback(tap.context, nullptr, 10, 0);
        float one = 1.0f;
        tap.callback(tap.context, &one, 0, 0);
        tap.callback(nullptr, &one, 1, 0);
    }
    (*part)->stop();
    // Read straight after stop(), without waiting, so stop() must have written the queued blocks
    // first: 480 + 3.
    EXPECT_EQ(stats->system_samples.load(), 483u);
    EXPECT_EQ(stats->system_sound_samples.load(), 2u);
    EXPECT_FLOAT_EQ(stats->system_peak.load(), 0.5f);
    EXPECT_EQ(frames_of(tmp.path() / "system.wav"), 483u);
    EXPECT_EQ(tap.stops, 1);
}

// The track's first samples begin where the tap says they were played on
// the recording's time line: after the silence since its start, once; a
// time before the start, past the longest lead-in or not told adds none.
TEST_F(SystemPartTest, TheFirstTimedBlockBeginsAtItsPlaceOnTheTimeLine) {
    const std::int64_t origin = 1'000'000'000'000;
    const struct {
        const char* what;
        std::int64_t played_ns;  // of the first block
        std::uint64_t lead;
    } cases[] = {
        {"0.25 s after the start", origin + 250'000'000, 4000},
        {"untold", 0, 0},
        {"before the start", origin - 1'000'000, 0},
        {"past the longest lead-in", origin + 6'000'000'000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh counters for each case, because the lead-in is decided when the first block
        // arrives.
        RecorderStats st;
        st.origin_ns = origin;
        auto w = create_wav(tmp.path() / "timed.wav");
        ASSERT_TRUE(w);
        take_system_block(SystemBlock{std::vector<float>(100, 0.5f), 0, c.played_ns}, *w, st);
        // Half a second later on the time line, yet it adds no silence. In the "before the start"
        // case this block falls 0.499 s after the start, within the allowed range, and the total
        // must still be 200.
        take_system_block(SystemBlock{std::vector<float>(100, 0.5f), 0, c.played_ns + 500'000'000}, *w, st);
        finish_wav(*w);
        EXPECT_EQ(st.system_samples.load(), c.lead + 200);
        // The 4000 samples of silence, 0.25 s at 16 kHz, count towards the length but not as
        // sound.
        EXPECT_EQ(st.system_sound_samples.load(), 200u);
        EXPECT_EQ(frames_of(tmp.path() / "timed.wav"), c.lead + 200);
    }
    RecorderStats no_origin;
    EXPECT_EQ(lead_in(no_origin, origin), 0u);
}

TEST_F(SystemPartTest, AStalledTapIsRestartedAfterThreeTicksAndTheGapIsPaddedOnce) {
    auto part = SystemPart::start(tap.api(), tmp.path(), stats, clock);
    ASSERT_TRUE(part && *part);
    tap.push(std::vector<float>(16000, 0.1f));
    // The pushed block must be counted before the first tick, or the guard would see a track that
    // had not grown and count the stall one tick early.
    settle_samples(16000);
    tick(**part, 16000);  // both grew
    tick(**part, 16000);
    tick(**part, 16000);
    // Two ticks without new system samples are not enough; the next one is the third and restarts
    // the tap.
    EXPECT_EQ(tap.starts, 1);
    // Blocks still queued when the guard pads must not be padded twice: the
    // writer pads up to the microphone's count by its own count.
    tick(**part, 16000);
    EXPECT_EQ(tap.starts, 2);
    EXPECT_EQ(stats->system_restarts.load(), 1u);
    EXPECT_FALSE(stats->system_away.load());
    settle_samples(64000);
    // The microphone is at 4 x 16,000 samples and the tap delivered 16,000, so 48,000 samples of
    // silence were added.
    EXPECT_EQ(stats->system_samples.load(), 64000u);
    (*part)->stop();
    EXPECT_EQ(frames_of(tmp.path() / "system.wav"), 64000u);
}

TEST_F(SystemPartTest, AskingRestartsAtOnceAndFailedRestartsPadAndRetryEveryTick) {
    auto part = SystemPart::start(tap.api(), tmp.path(), stats, clock);
    ASSERT_TRUE(part && *part);
    stats->system_restart_asked = true;
    {
        std::lock_guard lk(tap.mu);
        // Two failures, one with a status and one without. After them the list is empty, and an
        // empty list means success.
        tap.start_results = {-2, -99};
    }
    tick(**part, 8000);
    EXPECT_TRUE(stats->system_away.load());
    // The request is cleared even though the restart failed. From here the system_away flag is
    // what keeps the guard trying on each tick.
    EXPECT_FALSE(stats->system_restart_asked.load());
    settle_samples(8000);
    EXPECT_EQ(stats->system_samples.load(), 8000u);
    tick(**part, 8000);
    settle_samples(16000);
    EXPECT_EQ(stats->system_samples.load(), 16000u);
    EXPECT_TRUE(stats->system_away.load());
    tick(**part, 8000);
    // The first start and three attempts to restart. Only the one that succeeded counts as a
    // restart.
    EXPECT_EQ(tap.starts, 4);
    EXPECT_FALSE(stats->system_away.load());
    EXPECT_EQ(stats->system_restarts.load(), 1u);
    (*part)->stop();
    // Each of the three ticks added its 8000 samples of silence, the last of them written at the
    // latest by stop(). The call that follows holds that a stopped part can be stopped again.
    EXPECT_EQ(frames_of(tmp.path() / "system.wav"), 24000u);
    (*part)->stop();
}
