#pragma once
// For tests: what happened, one line each in the order it happened, written
// from any thread.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::testing {

struct Record {
    std::mutex mu;
    std::vector<std::string> names;
    std::condition_variable cv;
    void add(std::string n) {
        {
            std::lock_guard lk(mu);
            names.push_back(std::move(n));
        }
        cv.notify_all();
    }
    // Whether n happens within `most` (a thread of the code under test may
    // still be on its way to it).
    bool wait_for(std::string_view n, std::chrono::milliseconds most = std::chrono::seconds(5)) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, most, [&] { return std::find(names.begin(), names.end(), n) != names.end(); });
    }
    std::vector<std::string> all() {
        std::lock_guard lk(mu);
        return names;
    }
    bool has(std::string_view n) {
        std::lock_guard lk(mu);
        return std::find(names.begin(), names.end(), n) != names.end();
    }
};

}  // namespace platform::testing
