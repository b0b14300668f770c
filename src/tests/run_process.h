#pragma once
// Runs a program with a chosen argv[0] and environment changes, capturing
// its standard output, standard error and exit status.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/private_file.h"
#include "platform/testing/spawn.h"

namespace test {

struct ProcessResult {
    int status = -1;
    std::string out, err;
};

// Runs the program in a temporary folder of its own; `act`, when given, gets
// the child's pid and that folder before the final wait.
inline ProcessResult run_in_folder(const std::string& exe, const std::vector<std::string>& argv,
                                   const std::map<std::string, std::optional<std::string>>& env,
                                   const std::function<void(pid_t, const std::filesystem::path&)>& act = nullptr) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/vokra-run-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    const fs::path out = dir / "out", err = dir / "err";

    ProcessResult r;
    const auto child = platform::testing::spawn_child(exe, argv, env, out, err);
    if (child.pid > 0) {
        if (act) act(child.pid, dir);
        int ws = 0;
        waitpid(child.pid, &ws, 0);
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
    r.out = platform::read_file(out).value_or("");
    r.err = platform::read_file(err).value_or("");
    fs::remove_all(dir);
    return r;
}

// `env` entries override the inherited environment; an empty optional
// removes the variable.
inline ProcessResult run_process(const std::string& exe, std::vector<std::string> argv,
                                 const std::map<std::string, std::optional<std::string>>& env = {}) {
    return run_in_folder(exe, argv, env);
}

// Whether the signal is in the process's mask of this name in
// /proc/PID/status ("SigCgt:" handled, "SigBlk:" blocked).
inline bool signal_in_mask(pid_t pid, std::string_view mask_name, int sig) {
    auto status = platform::read_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) return false;
    const auto at = status->find(mask_name);
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::strtoull(status->c_str() + at + mask_name.size(), nullptr, 16);
    return (mask >> (sig - 1)) & 1u;
}

// Whether the process has a handler for the signal.
inline bool catches_signal(pid_t pid, int sig) { return signal_in_mask(pid, "SigCgt:", sig); }

// Whether a process just started from an executable has run its first
// instructions, as far as they show from outside: it holds `sig` blocked, or
// the dynamic loader has mapped a library. (A signal that comes before a
// process runs at all takes its default action, whatever the program does.)
inline bool begun_running(pid_t pid, int sig) {
    if (signal_in_mask(pid, "SigBlk:", sig)) return true;
    auto maps = platform::read_file("/proc/" + std::to_string(pid) + "/maps");
    if (!maps) return false;
    std::istringstream lines(*maps);
    for (std::string line; std::getline(lines, line);)
        if (line.find(".so") != std::string::npos && line.find("/ld-linux") == std::string::npos) return true;
    return false;
}

// A desktop launch without a display: runs the program until its page shell
// has written its launch file and its quit signal is handled (bounded), then
// sends SIGTERM (a quit) and collects it. The runtime folder is a private
// one; `env` adds to that.
inline ProcessResult run_desktop_until_ready(const std::string& exe, std::vector<std::string> argv,
                                            std::map<std::string, std::optional<std::string>> env = {}) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/vokra-desk-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    const fs::path run = dir / "run", launch = dir / "launch.json";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    env.emplace("XDG_RUNTIME_DIR", run.string());
    env.emplace("DISPLAY", std::nullopt);
    env.emplace("WAYLAND_DISPLAY", std::nullopt);
    env["VOKRA_SHELL_LAUNCH_FILE"] = launch.string();
    auto r = run_in_folder(exe, argv, env, [&](pid_t pid, const fs::path&) {
        for (int i = 0; i < 2000 && !(fs::exists(launch) && catches_signal(pid, SIGTERM)); ++i) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                return;  // ended by itself
            usleep(10'000);
        }
        ::kill(pid, SIGTERM);
    });
    fs::remove_all(dir);
    return r;
}

}  // namespace test
