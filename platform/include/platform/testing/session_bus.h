#pragma once
// For tests: a private D-Bus session bus (dbus-daemon --session), stopped by
// its pid when the object goes. ok() is false when no dbus-daemon could be
// started; address() is what DBUS_SESSION_BUS_ADDRESS should hold. Given a
// configuration file, the daemon runs by it instead of the session's (which
// starts any service installed on the machine on a first call to its name).
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/process.h"

namespace platform::testing {

class PrivateSessionBus {
public:
    using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
    PrivateSessionBus() : PrivateSessionBus(std::string()) {}
    // `env`: the daemon's environment changes, which the services it starts
    // get too. The daemon leads a process group of its own, and the
    // services it started that stay in it are stopped with it.
    explicit PrivateSessionBus(const std::string& config_file, EnvChanges env = {}) {
        system::SpawnRequest req;
        req.program = "dbus-daemon";
        req.search_path = true;
        req.args = {config_file.empty() ? "--session" : "--config-file=" + config_file, "--nofork", "--nopidfile",
                    "--print-address=1"};
        req.env_changes = std::move(env);
        req.new_process_group = true;
        req.stdout_mode = system::Stdio::Pipe;
        auto child = system::process_spawner().spawn(req);
        if (!child) return;
        child_ = std::move(*child);
        system::Fd out = child_->take_stdout();
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(out.get(), buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        if (got.find('\n') != std::string::npos) address_ = got.substr(0, got.find('\n'));
    }
    ~PrivateSessionBus() {
        if (!child_) return;
        child_->kill_group(SIGTERM);
        if (!child_->wait_for(std::chrono::seconds(3))) {
            child_->kill_group(SIGKILL);
            child_->wait_for(std::chrono::seconds(3));
        }
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool ok() const { return !address_.empty(); }
    const std::string& address() const { return address_; }

private:
    std::unique_ptr<system::Child> child_;
    std::string address_;
};

}  // namespace platform::testing
