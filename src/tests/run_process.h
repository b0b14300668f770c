#pragma once
// Runs a program with a chosen argv[0] and environment changes, capturing
// its standard output, standard error and exit status.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/private_file.h"

extern char** environ;

namespace test {

struct ProcessResult {
    int status = -1;
    std::string out, err;
};

// `env` entries override the inherited environment; an empty optional
// removes the variable.
inline ProcessResult run_process(const std::string& exe, std::vector<std::string> argv,
                                 const std::map<std::string, std::optional<std::string>>& env = {}) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/vokra-run-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    const fs::path out = dir / "out", err = dir / "err";

    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env)
        if (v) envs.push_back(k + "=" + *v);

    auto ptrs = [](std::vector<std::string>& v) {
        std::vector<char*> p;
        for (auto& s : v) p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    };
    auto argp = ptrs(argv);
    auto envp = ptrs(envs);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ProcessResult r;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argp.data(), envp.data()) == 0) {
        int ws = 0;
        waitpid(pid, &ws, 0);
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = platform::read_file(out).value_or("");
    r.err = platform::read_file(err).value_or("");
    fs::remove_all(dir);
    return r;
}

}  // namespace test
