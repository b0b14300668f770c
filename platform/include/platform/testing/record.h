#pragma once
// For tests: what happened, one line each in the order it happened, written
// from any thread.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::testing {

struct Record {
    std::mutex mu;
    std::vector<std::string> names;
    void add(std::string n) {
        std::lock_guard lk(mu);
        names.push_back(std::move(n));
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
