#pragma once
// Processes that spin for as long as the value lives, so a test meets a
// busy machine: its threads are preempted between any two steps, and the
// machine's figures show the CPUs taken.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace tvk_test {

class Spinners {
public:
    explicit Spinners(int n) {
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                alarm(600);  // never outlives a test that died
                volatile unsigned long x = 0;
                for (;;) x = x + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~Spinners() {
        for (const pid_t pid : pids_) kill(pid, SIGKILL);
        for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    Spinners(const Spinners&) = delete;
    Spinners& operator=(const Spinners&) = delete;

    // Every spinner is running or waiting for a CPU.
    bool all_spinning() const {
        for (const pid_t pid : pids_) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(in, line);
            const size_t close = line.rfind(')');
            if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'R') return false;
        }
        return !pids_.empty();
    }

private:
    std::vector<pid_t> pids_;
};

}  // namespace tvk_test
