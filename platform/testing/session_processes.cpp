#include "platform/testing/session_processes.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/private_file.h"
#include "platform/system/process.h"

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

// Whether the environment the process started with holds `entry` ("NAME=value").
bool started_with(const std::string& pid, std::string_view entry) {
    const auto env = platform::read_file(fs::path("/proc") / pid / "environ");
    if (!env) return false;
    for (std::size_t at = 0; at < env->size();) {
        const std::size_t end = std::min(env->find('\0', at), env->size());
        if (std::string_view(*env).substr(at, end - at) == entry) return true;
        at = end + 1;
    }
    return false;
}

// Waits until every pidfd's process has ended or the time is up; the ones still running.
std::vector<system::Fd> still_running(std::vector<system::Fd> fds, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        std::vector<system::Fd> left;
        for (auto& fd : fds) {
            pollfd p{fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) left.push_back(std::move(fd));
        }
        fds = std::move(left);
        if (fds.empty() || std::chrono::steady_clock::now() >= end) return fds;
        pollfd p{fds.front().get(), POLLIN, 0};
        ::poll(&p, 1, 20);
    }
}

}  // namespace

void end_session_processes(const fs::path& runtime_dir, std::chrono::milliseconds grace) {
    const std::string entry = "XDG_RUNTIME_DIR=" + runtime_dir.string();
    const std::string self = std::to_string(::getpid());
    std::vector<system::Fd> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self || !started_with(pid, entry))
            continue;
        system::Fd fd(::pidfd_open(static_cast<pid_t>(std::stoi(pid)), 0));
        // Looked at again through the pidfd's process: the pid may have changed hands in between.
        if (fd && started_with(pid, entry)) found.push_back(std::move(fd));
    }
    for (const auto& fd : found) {
        ::pidfd_send_signal(fd.get(), SIGTERM, nullptr, 0);
        ::pidfd_send_signal(fd.get(), SIGCONT, nullptr, 0);
    }
    found = still_running(std::move(found), grace);
    for (const auto& fd : found) ::pidfd_send_signal(fd.get(), SIGKILL, nullptr, 0);
    still_running(std::move(found), grace);
}

}  // namespace platform::testing
