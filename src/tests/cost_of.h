#pragma once
// For tests that bound what a piece of work costs: its wall time and how far
// the process's resident memory rose above where it stood (the peak is reset
// first, through /proc/self/clear_refs).
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>

namespace test {

struct Cost {
    std::chrono::milliseconds took{0};
    std::size_t memory_kb = 0;  // peak resident size above the start
};

inline std::size_t status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stoul(line.substr(line.find(':') + 1));
    return 0;
}

template <class F>
Cost cost_of(F&& work) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t start = status_kb("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    work();
    Cost c;
    c.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    const std::size_t peak = status_kb("VmHWM:");
    c.memory_kb = peak > start ? peak - start : 0;
    return c;
}

}  // namespace test
