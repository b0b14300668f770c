#pragma once
// For tests that wait on other processes: polls a condition in real time.
#include <chrono>
#include <thread>

namespace platform::testing {

// True once `done()` holds, false when `bound` has passed first; it looks
// again every `step` (and once more after the bound's last step).
template <class F>
bool within(std::chrono::milliseconds bound, F&& done, std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace platform::testing
