#pragma once
// The test process's memory: its peak resident size, and runs in a child
// process under an address-space limit with a time bound.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace tvk_test
