#pragma once
// For tests: a private X display. Xvfb is started on a free display number
// (-displayfd), without TCP, and stopped by its pid when the object goes.
// PrivateDesktop adds fresh HOME and XDG folders (the runtime folder 0700) and
// the environment a program under test needs on that display.
//
//   platform::testing::PrivateDesktop desk;
//   if (!desk.ok()) GTEST_SKIP() << desk.error();
//   auto env = desk.env();           // DISPLAY, HOME, XDG_*; for a child
//   platform::testing::ScopedEnv in_process(env);  // or for this process
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"

extern char** environ;

namespace platform::testing {

class Xvfb {
public:
    struct Options {
        int width = 1280;
        int height = 800;
        int depth = 24;
        std::chrono::milliseconds start_bound{10000};
    };

    Xvfb() : Xvfb(Options{}) {}
    explicit Xvfb(Options o) { start(o); }
    ~Xvfb() { stop(); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return pid_ > 0 && !display_.empty(); }
    const std::string& error() const { return error_; }
    // ":<n>"
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

    // SIGTERM, then SIGKILL after a bound; always reaped.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!reap(std::chrono::milliseconds(3000))) {
            ::kill(pid_, SIGKILL);
            reap(std::chrono::milliseconds(3000));
        }
        pid_ = -1;
    }

private:
    void start(const Options& o) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            error_ = "pipe failed";
            return;
        }
        const std::string screen = std::to_string(o.width) + "x" + std::to_string(o.height) + "x" +
                                   std::to_string(o.depth);
        std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", screen};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 3);  // dup2 clears close-on-exec
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid = 0;
        int rc = ::posix_spawnp(&pid, "Xvfb", &fa, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            error_ = "Xvfb could not be started (is it installed?)";
            return;
        }
        pid_ = pid;

        // Xvfb writes "<n>\n" once it accepts clients.
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + o.start_bound;
        while (got.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[32];
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        if (got.find('\n') == std::string::npos) {
            error_ = "Xvfb did not report a display";
            stop();
            return;
        }
        display_ = ":" + got.substr(0, got.find('\n'));
    }

    bool reap(std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (true) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_ || r < 0) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    pid_t pid_ = -1;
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
// temporary folder.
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
    Xvfb& xvfb() { return x_; }
    std::filesystem::path root() const { return root_.path(); }
    std::filesystem::path home() const { return root_.path() / "home"; }
    std::filesystem::path runtime_dir() const { return root_.path() / "run"; }

    std::map<std::string, std::optional<std::string>> env() const {
        const auto h = home();
        return {{"DISPLAY", x_.display()},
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
};

}  // namespace platform::testing
