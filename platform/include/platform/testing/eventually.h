#pragma once
// For tests: waits in real time, a millisecond at a time, until `done`
// holds, for work on another thread or in another process. The default
// bound is one a loaded machine meets; the wait ends as soon as `done`
// holds, so the bound costs nothing when things go well.
//
//   ASSERT_TRUE(platform::testing::eventually([&] { return seen.load(); }));
#include <chrono>
#include <thread>

namespace platform::testing {

inline constexpr std::chrono::milliseconds kEventBound{10000};

template <class F>
bool eventually(F&& done, std::chrono::milliseconds bound = kEventBound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

}  // namespace platform::testing
