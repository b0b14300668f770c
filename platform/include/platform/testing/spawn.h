#pragma once
// For tests: starts a child program with a changed environment, standard
// input from /dev/null and standard output and error to files, and reaps
// it within a bound.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/proc_stat.h"
#include "platform/testing/within.h"

extern char** environ;

namespace platform::testing {

// Entries override the inherited environment; an empty optional removes the variable.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct Spawned {
    pid_t pid = -1;
    std::string error;  // why it did not start
};

// `exe` is looked up in PATH when it has no slash. An empty `out` or `err`
// is /dev/null; `err` is appended to, `out` truncated. The child starts with
// no signal blocked.
inline Spawned spawn_child(const std::string& exe, const std::vector<std::string>& argv, const EnvChanges& env,
                           const std::filesystem::path& out = {}, const std::filesystem::path& err = {}) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env)
        if (v) envs.push_back(k + "=" + *v);
    auto ptrs = [](const std::vector<std::string>& v) {
        std::vector<char*> p;
        for (const auto& s : v) p.push_back(const_cast<char*>(s.c_str()));
        p.push_back(nullptr);
        return p;
    };
    auto argp = ptrs(argv);
    auto envp = ptrs(envs);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.empty() ? "/dev/null" : err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    Spawned s;
    const int rc = posix_spawnp(&s.pid, exe.c_str(), &fa, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        s.pid = -1;
        s.error = "cannot start " + exe + ": " + std::strerror(rc);
    }
    return s;
}

// Reaps the child `pid` within the bound (real time, 20 ms steps); true
// when it ended (or is not a child).
inline bool reap_within(pid_t pid, std::chrono::milliseconds bound) {
    return within(bound, [pid] {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || r < 0;
    });
}

// Waits within the bound (real time, 20 ms steps) for the child `pid` to
// end, and leaves it unreaped: until it is reaped its pid, and the id of the
// group it leads, stay its own, so a signal to that group reaches no process
// that came after it. True when it ended (or is not a child).
inline bool ended_within(pid_t pid, std::chrono::milliseconds bound) {
    return within(bound, [pid] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 || info.si_pid == pid;
    });
}

// Ends the process group that the child `leader` leads (a session of its
// own, as setsid starts it): SIGTERM and SIGCONT to the whole group, SIGKILL
// to what still runs after `grace`, and the leader is reaped last. Until
// then the group's id stays the leader's, so no signal reaches a group that
// came after it, and what the group writes (a log in the test's folder) is
// written before the test removes the folder.
inline void end_group(pid_t leader, std::chrono::milliseconds grace) {
    if (leader <= 0) return;
    const auto ended = [leader] { return !process_group_runs(leader); };
    ::kill(-leader, SIGTERM);
    ::kill(-leader, SIGCONT);
    if (!within(grace, ended)) {
        ::kill(-leader, SIGKILL);
        within(grace, ended);
    }
    reap_within(leader, grace);
}

}  // namespace platform::testing
