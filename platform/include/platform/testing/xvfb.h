#pragma once
// For tests: a private X display. Xvfb is started on a free display number
// (-displayfd), without TCP and without resetting when its last client
// leaves (-noreset), and stopped by its pid when the object goes.
// PrivateDesktop adds fresh HOME and XDG folders (the runtime folder 0700) and
// the environment a program under test needs on that display.
//
//   platform::testing::PrivateDesktop desk;
//   if (!desk.ok()) GTEST_SKIP() << desk.error();
//   auto env = desk.env();           // DISPLAY, HOME, XDG_*; for a child
//   platform::testing::ScopedEnv in_process(env);  // or for this process
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/process.h"
#include "platform/testing/session_bus.h"
#include "platform/testing/temp_dir.h"

namespace platform::testing {

class Xvfb {
public:
    struct Options {
        int width = 1280;
        int height = 800;
        int depth = 24;
        std::chrono::milliseconds start_bound{20000};
    };

    Xvfb() : Xvfb(Options{}) {}
    explicit Xvfb(Options o) { start(o); }
    ~Xvfb() { stop(); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return child_ != nullptr && !display_.empty(); }
    const std::string& error() const { return error_; }
    // ":<n>"
    const std::string& display() const { return display_; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }

    // SIGTERM, then SIGKILL after a bound; always reaped.
    void stop() {
        if (!child_) return;
        child_->kill(SIGTERM);
        if (!child_->wait_for(std::chrono::seconds(3))) {
            child_->kill(SIGKILL);
            child_->wait_for(std::chrono::seconds(3));
        }
        child_.reset();
    }

private:
    void start(const Options& o) {
        // Xvfb writes "<n>\n" to the -displayfd descriptor once it accepts clients.
        system::SpawnRequest req;
        req.program = "Xvfb";
        req.search_path = true;
        req.args = {"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0",
                    std::to_string(o.width) + "x" + std::to_string(o.height) + "x" + std::to_string(o.depth)};
        req.stdout_mode = system::Stdio::Pipe;
        auto child = system::process_spawner().spawn(req);
        if (!child) {
            error_ = "Xvfb could not be started (is it installed?): " + child.error().message();
            return;
        }
        child_ = std::move(*child);
        system::Fd out = child_->take_stdout();
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + o.start_bound;
        while (got.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{out.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[32];
            ssize_t n = ::read(out.get(), buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        if (got.find('\n') == std::string::npos) {
            error_ = "Xvfb did not report a display";
            stop();
            return;
        }
        display_ = ":" + got.substr(0, got.find('\n'));
    }

    std::unique_ptr<system::Child> child_;
    std::string display_;
    std::string error_;
};

// Sets environment variables for its lifetime (an empty optional removes
// one), and restores what was there.
class ScopedEnv {
public:
    explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
        for (const auto& [k, v] : vars) {
            const char* old = ::getenv(k.c_str());
            saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
    }
    ~ScopedEnv() {
        for (const auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Xvfb with a fresh home: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME, XDG_STATE_HOME and XDG_RUNTIME_DIR (0700) under one
// temporary folder, and a private session bus (so that GTK and WebKit do not
// start one of their own on every launch).
class PrivateDesktop {
public:
    PrivateDesktop() : PrivateDesktop(Xvfb::Options{}) {}
    explicit PrivateDesktop(Xvfb::Options o) : root_("vokra-desktop"), x_(o) {
        namespace fs = std::filesystem;
        for (const char* d : {"home", "home/.config", "home/.local/share", "home/.cache", "home/.local/state", "run"})
            fs::create_directories(root_.path() / d);
        ::chmod((root_.path() / "run").c_str(), 0700);
    }

    bool ok() const { return x_.ok() && !root_.path().empty(); }
    const std::string& error() const { return x_.error(); }
    const Xvfb& xvfb() const { return x_; }
    const PrivateSessionBus& bus() const { return bus_; }
    Xvfb& xvfb() { return x_; }
    std::filesystem::path root() const { return root_.path(); }
    std::filesystem::path home() const { return root_.path() / "home"; }
    std::filesystem::path runtime_dir() const { return root_.path() / "run"; }

    std::map<std::string, std::optional<std::string>> env() const {
        const auto h = home();
        return {{"DISPLAY", x_.display()},
                {"DBUS_SESSION_BUS_ADDRESS", bus_.ok() ? std::optional<std::string>(bus_.address()) : std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"HOME", h.string()},
                {"XDG_CONFIG_HOME", (h / ".config").string()},
                {"XDG_DATA_HOME", (h / ".local/share").string()},
                {"XDG_CACHE_HOME", (h / ".cache").string()},
                {"XDG_STATE_HOME", (h / ".local/state").string()},
                {"XDG_RUNTIME_DIR", runtime_dir().string()}};
    }

private:
    TempDir root_;
    Xvfb x_;
    PrivateSessionBus bus_;
};

}  // namespace platform::testing
