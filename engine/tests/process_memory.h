#pragma once
// The test process's memory: its peak resident size, runs in a child
// process under an address-space limit with a time bound, and a test run
// again in a fresh process.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace tvk_test {

// The process's peak resident size since the last reset_peak_rss, in MiB.
inline long peak_rss_mib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) / 1024;
    return 0;
}
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The address space the process holds now, in bytes.
inline size_t address_space_bytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmSize:")) return static_cast<size_t>(std::stoull(line.substr(7))) * 1024;
    return 0;
}

// Whether an address-space limit reaches the allocations: AddressSanitizer's
// allocator maps its own reserve and ends the process when a map fails.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSpaceLimits = false;
#else
inline constexpr bool kAddressSpaceLimits = true;
#endif

// Limits the address space this process may hold to what it holds now
// plus headroom bytes; false when the limit cannot be set.
inline bool limit_address_space(size_t headroom) {
    const rlim_t limit = address_space_bytes() + headroom;
    const rlimit r{limit, limit};
    return setrlimit(RLIMIT_AS, &r) == 0;
}

struct ChildEnd {
    bool exited = false;  // body returned; code holds its answer
    int code = -1;
    int signal = 0;       // the signal that ended the child (SIGABRT for an abort)
    bool timed_out = false;
};

// Runs body in a forked child (body may exec); body's answer (0 to 255) is
// the child's exit code. A child still running after bound is killed.
inline ChildEnd run_child(std::chrono::milliseconds bound, const std::function<int()>& body) {
    ChildEnd end;
    const pid_t pid = fork();
    if (pid < 0) return end;
    if (pid == 0) _exit(body() & 0xff);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            end.timed_out = true;
            return end;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status)) {
        end.exited = true;
        end.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
    }
    return end;
}

// Runs the current test again in a fresh process of this program (a heap
// of its own, no threads of earlier tests, nothing but that test): true in
// this process, where the fresh one's end is checked (its report goes to
// this one's); false in the fresh one, which does the test's work.
inline bool ran_fresh(std::chrono::milliseconds bound) {
    constexpr const char* kFresh = "TALEVERK_TEST_FRESH";
    if (std::getenv(kFresh) != nullptr) return false;
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const ChildEnd end = run_child(bound, [&] {
        setenv(kFresh, "1", 1);
        execl("/proc/self/exe", "engine_tests", filter.c_str(), static_cast<char*>(nullptr));
        return 253;
    });
    EXPECT_TRUE(end.exited) << "the fresh process ended by signal " << end.signal;
    EXPECT_EQ(end.code, 0) << "the fresh process's report is above";
    return true;
}

}  // namespace tvk_test
