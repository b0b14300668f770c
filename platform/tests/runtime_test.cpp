/*
 * Runs real thread pools to check that a throwing task leaves its pool working, that blocking work
 * and tasks don't wait for each other, that timers follow a simulated clock, and that shutdown
 * drops timers not yet due. The tests share results with pool threads through mutexes, atomics and
 * futures, and declare the panic recorder or simulated clock before the runtime so that it
 * outlives the pool threads.
 */
#include "platform/base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <vector>

#include "platform/base/clock.h"
#include "platform/testing/simulated_time.h"
#include "platform/base/panic.h"
#include "platform/base/thread.h"
#include "platform/testing/log_capture.h"

namespace {

using namespace std::chrono_literals;

// Records panics instead of printing them, for the life of the object.
struct PanicRecorder {
    std::mutex mu;
    std::vector<platform::PanicInfo> seen;
    platform::PanicHandler old;
    PanicRecorder() {
        // The handler holds this object's address, so the destructor has to put the old one back
        // before the members go.
        old = platform::set_panic_handler([this](const platform::PanicInfo& i) {
            std::lock_guard lk(mu);
            seen.push_back(i);
        });
    }
    ~PanicRecorder() { platform::set_panic_handler(old); }
    // Returns a copy made under the lock, since a pool thread may still be adding.
    std::vector<platform::PanicInfo> all() {
        std::lock_guard lk(mu);
        return seen;
    }
};

using platform::testing::SimulatedTime;

// Polls in real time, for effects that show up on a pool thread a little later.
template <class F>
bool eventually(F f, std::chrono::milliseconds bound = 2000ms) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return f();
}

TEST(Runtime, TaskThatThrowsIsAPanicAndThePoolGoesOn) {
    PanicRecorder panics;
    platform::testing::LogCapture logs;
    // With a single async thread, the second task can only run on the thread that the first one
    // threw on, and its answer comes after the panic was recorded.
    platform::Runtime rt({.async_threads = 1, .blocking_threads = 1});
    rt.spawn([] { throw platform::Panic("kaputt"); }, "Meeting job panicked");
    std::promise<std::string> name;
    rt.spawn([&] { name.set_value(platform::current_thread_name()); });
    auto f = name.get_future();
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(f.get(), "vokra-async-0");
    auto seen = panics.all();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].thread, "vokra-async-0");
    EXPECT_EQ(seen[0].message, "kaputt");
    EXPECT_NE(seen[0].location.find("runtime_test.cpp:"), std::string::npos);
    EXPECT_TRUE(logs.has("Meeting job panicked: kaputt"));
}

// Slow blocking work runs beside async tasks, not in front of them; results
// and exceptions come back through the future.
TEST(Runtime, BlockingWorkDoesNotHoldUpTasks) {
    platform::Runtime rt({.async_threads = 1, .blocking_threads = 1});
    std::latch release(1);
    auto slow = rt.spawn_blocking([&] {
        release.wait();
        return 42;
    });
    std::promise<void> ran;
    rt.spawn([&] { ran.set_value(); });
    // EXPECT rather than ASSERT: a failure must still reach the count_down, or the blocking worker
    // would wait on the latch for good.
    EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
    release.count_down();
    EXPECT_EQ(slow.get(), 42);

    auto failing = rt.spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(Runtime, TimersFollowTheSimulatedClock) {
    SimulatedTime t;
    platform::Runtime rt({.async_threads = 1, .blocking_threads = 1});
    std::mutex mu;
    std::vector<std::string> fired;
    auto note = [&](std::string s) {
        return [&, s] {
            std::lock_guard lk(mu);
            fired.push_back(s);
        };
    };
    // Set in the reverse of their due order, so the final list shows that due time decides.
    rt.spawn_after(1800s, note("retention"));
    rt.spawn_after(60s, note("minute"));
    auto cancelled = rt.spawn_after(30s, note("cancelled"));
    cancelled.cancel();
    auto count = [&] {
        std::lock_guard lk(mu);
        return fired.size();
    };

    // Gives a timer that wrongly ran on real time the chance to show itself.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(count(), 0u);  // real time passing moves nothing
    t.clock->advance(59s);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(count(), 0u);
    t.clock->advance(1s);
    // The steps add up to the due times: 59 s + 1 s = 60 s, and 1740 s more make 1800 s.
    ASSERT_TRUE(eventually([&] { return count() == 1; }));
    t.clock->advance(1740s);
    ASSERT_TRUE(eventually([&] { return count() == 2; }));
    std::lock_guard lk(mu);
    EXPECT_EQ(fired, (std::vector<std::string>{"minute", "retention"}));
}

TEST(Runtime, ShutdownWithPendingTimersAndQueuedWorkReturns) {
    SimulatedTime t;
    std::atomic<int> ran{0};
    {
        platform::Runtime rt({.async_threads = 2, .blocking_threads = 2});
        rt.spawn_after(3600s, [&] { ++ran; });
        // Waiting here makes the count 1 before shutdown begins; the clock never advances, so the
        // one-hour timer must add nothing.
        rt.spawn_blocking([&] { ++ran; }).wait();
    }
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
