// Busy neighbours for a benchmark: n processes that spin on the CPUs
// (stress-ng --cpu n) while it measures, as a video call, a browser and a
// build do on a dictation machine.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace bench {

class Neighbours {
public:
    explicit Neighbours(int n) {
        if (n < 1) return;
        const std::string count = std::to_string(n);
        const char* argv[] = {"stress-ng", "--cpu", count.c_str(), "--quiet", nullptr};
        if (posix_spawnp(&pid_, "stress-ng", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
        if (pid_ > 0) usleep(300000);  // its workers are up
    }
    ~Neighbours() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Neighbours(const Neighbours&) = delete;
    Neighbours& operator=(const Neighbours&) = delete;
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

}  // namespace bench
