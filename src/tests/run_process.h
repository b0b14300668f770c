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
#include "platform/testing/spawn.h"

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

    ProcessResult r;
    const auto child = platform::testing::spawn_child(exe, argv, env, out, err);
    if (child.pid > 0) {
        int ws = 0;
        waitpid(child.pid, &ws, 0);
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
    r.out = platform::read_file(out).value_or("");
    r.err = platform::read_file(err).value_or("");
    fs::remove_all(dir);
    return r;
}

}  // namespace test
