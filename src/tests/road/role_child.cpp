/*
 * Starts the running executable again as a child, then polls until the child's file exists, the
 * child ends or 20 seconds pass; the destructor kills a child still held.
 */
#include "road/role_child.h"

#include <signal.h>

#include <thread>

#include "platform/base/private_file.h"

namespace road {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

RoleChild::RoleChild(const std::string& what, const std::vector<std::string>& argv, const fs::path& file,
                     const fs::path& stderr_file, const platform::testing::EnvChanges& env) {
    auto s = platform::testing::spawn_child("/proc/self/exe", argv, env, {}, stderr_file);
    pid_ = s.pid;
    if (pid_ <= 0) {
        why_ = s.error;
        return;
    }
    const auto end = std::chrono::steady_clock::now() + 20s;
    // Only existence is checked, so a file left from an earlier run would end the wait at once.
    while (!fs::exists(file)) {
        if (platform::testing::reap_within(pid_, 0ms)) {
            // Reaped: its pid may be another process's by the time this one goes.
            pid_ = -1;
            why_ = what + " ended at start: " + platform::read_file(stderr_file).value_or("");
            return;
        }
        // On timeout pid_ stays set: why_ alone makes ok() false, and the destructor still kills
        // the child.
        if (std::chrono::steady_clock::now() > end) {
            why_ = what + " did not start: " + platform::read_file(stderr_file).value_or("");
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

RoleChild::~RoleChild() {
    // This guard matters: kill() with -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    platform::testing::reap_within(pid_, 5s);
}

}  // namespace road
