// Busy neighbours for a benchmark: n processes that spin on the CPUs
// (stress-ng --cpu n) while it measures, as a video call, a browser and a
// build do on a dictation machine.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace bench {

class Neighbours {
public:
    // The spinners end with the benchmark however it ends: stress-ng gets
    // SIGTERM when the benchmark's thread that started it dies, even by
    // SIGKILL, instead of spinning on for good.
    explicit Neighbours(int n) {
        if (n < 1) return;
        const std::string count = std::to_string(n);
        const char* argv[] = {"stress-ng", "--cpu", count.c_str(), "--quiet", nullptr};
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);  // the benchmark already gone
            execvp("stress-ng", const_cast<char**>(argv));
            _exit(127);
        }
        pid_ = pid > 0 ? pid : 0;
        if (pid_ > 0) {
            usleep(300000);  // its workers are up
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = 0;  // no stress-ng
        }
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
