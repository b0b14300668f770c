#include "signal_handle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "app_hooks/hooks.h"
#include "main_window.h"
#include "platform/base/log.h"
#include "actions/cancel.h"
#include "platform/base/thread.h"

namespace {

constexpr std::string_view kTarget = "orvik_app_lib::signal_handle";
constexpr const auto& kSignals = kHandledSignals;
std::mutex g_install_mu;
bool g_claimed = false;  // a thread reads the current pair
std::atomic<int> g_read_fd{-1};
std::atomic<int> g_write_fd{-1};
std::atomic<bool> g_quitting{false};

void on_signal(int sig) {
    const int saved = errno;
    if (sig == SIGTERM || sig == SIGINT) {
        // A second quit signal while the first is handled ends the process.
        if (g_quitting.exchange(true)) {
            ::signal(sig, SIG_DFL);
            ::raise(sig);
        }
    }
    const int fd = g_write_fd.load();
    if (fd >= 0) {
        const unsigned char b = static_cast<unsigned char>(sig);
        (void)!::send(fd, &b, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    errno = saved;
}

void press_from(platform::shell::Shell& shell, std::string_view binding, std::string_view source) {
    if (auto c = shell.state().try_get<transcription_coordinator::TranscriptionCoordinator>()) {
        send_coordinator_press(*c, binding, source);
    } else {
        platform::log::warn(kTarget, "TranscriptionCoordinator not initialized");
    }
}

}  // namespace

void send_coordinator_press(transcription_coordinator::TranscriptionCoordinator& coordinator,
                            std::string_view binding_id, std::string_view source) {
    transcription_coordinator::Press p;
    p.binding_id = std::string(binding_id);
    p.source = std::string(source);
    p.pressed = true;
    p.remote = true;
    p.activation = settings::ShortcutActivation::Toggle;
    coordinator.send(std::move(p));
}

namespace {
constexpr std::array<std::string_view, 3> kForwardedActions{"--toggle-transcription", "--toggle-post-process",
                                                            "--cancel"};
}  // namespace

bool forwards_an_action(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i)
        if (std::find(kForwardedActions.begin(), kForwardedActions.end(), args[i]) != kForwardedActions.end())
            return true;
    return false;
}

void handle_second_launch(platform::shell::Shell& shell, const std::vector<std::string>& args) {
    auto has = [&](std::string_view a) {
        for (const auto& x : args)
            if (x == a) return true;
        return false;
    };
    for (std::string_view action : kForwardedActions)
        if (has(action)) platform::log::info(kTarget, "A second launch asks for {}", action);
    if (has("--toggle-transcription")) return press_from(shell, "transcribe", "CLI");
    if (has("--toggle-post-process")) return press_from(shell, "transcribe_with_post_process", "CLI");
    if (has("--cancel")) return utils::cancel_operation(shell);
    if (has("--login-item")) return;
    if (auto hooks = shell.state().try_get<app::AppHooks>(); hooks && hooks->tray) hooks->tray->recreate_on_relaunch(shell);
    show_main_window(shell);
}

void handle_app_menu_event(platform::shell::Shell& shell, std::string_view id) {
    auto hooks = shell.state().try_get<app::AppHooks>();
    if (!hooks || !hooks->windows) return;
    auto& windows = *hooks->windows;
    if (id == "app_quit") {
        windows.confirm_quit_during_meeting(shell);
    } else if (id == "app_help" || id == "app_status") {
        windows.open_help_or_status(shell, id);
    } else if (id == "app_settings") {
        windows.open_settings_at(shell, std::nullopt);
    }
}

// A fresh socket pair as the one signals go to, the handlers installed
// over it. Holds g_install_mu.
std::expected<void, std::string> SignalThread::install_locked() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return std::unexpected(std::string("socketpair: ") + std::strerror(errno));
    const int old_read = g_read_fd.exchange(fds[0]);
    const int old_write = g_write_fd.exchange(fds[1]);
    g_claimed = false;
    g_quitting.store(false);
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kSignals) {
        if (::sigaction(sig, &sa, nullptr) != 0) {
            const int e = errno;
            g_read_fd.store(old_read);
            g_write_fd.store(old_write);
            ::close(fds[0]);
            ::close(fds[1]);
            if (old_write < 0)
                for (int s : kSignals) ::signal(s, SIG_DFL);
            return std::unexpected(std::string("sigaction: ") + std::strerror(e));
        }
    }
    return {};
}

std::expected<void, std::string> SignalThread::install() {
    std::lock_guard lk(g_install_mu);
    if (g_write_fd.load() >= 0) return {};
    return install_locked();
}

std::expected<std::unique_ptr<SignalThread>, std::string> SignalThread::start(platform::shell::Shell& shell) {
    std::unique_ptr<SignalThread> t(new SignalThread());
    {
        std::lock_guard lk(g_install_mu);
        // The pair installed at launch, or a fresh one when another thread
        // reads that (the newest thread takes the signals).
        if (g_write_fd.load() < 0 || g_claimed)
            if (auto r = install_locked(); !r) return std::unexpected(r.error());
        g_claimed = true;
        t->read_fd_ = g_read_fd.load();
        t->write_fd_ = g_write_fd.load();
    }
    platform::log::debug(kTarget, "Signal handlers registered (SIGUSR1, SIGUSR2)");
    const int rfd = t->read_fd_;
    t->thread_ = platform::spawn_named("signals", [&shell, rfd] {
        while (true) {
            unsigned char b = 0;
            ssize_t n = ::recv(rfd, &b, 1, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // closed
            const int sig = b;
            if (sig == SIGUSR2 || sig == SIGUSR1) {
                const char* source = sig == SIGUSR2 ? "SIGUSR2" : "SIGUSR1";
                platform::log::debug(kTarget, "Received {}", source);
                press_from(shell, sig == SIGUSR2 ? "transcribe" : "transcribe_with_post_process", source);
            } else if (sig == SIGTERM || sig == SIGINT) {
                platform::log::info(kTarget, "Received {}; quitting", sig == SIGTERM ? "SIGTERM" : "SIGINT");
                shell.exit(0);
            }
        }
    });
    return t;
}

SignalThread::~SignalThread() {
    {
        // Only the thread that signals reach now gives the signals back.
        std::lock_guard lk(g_install_mu);
        if (g_write_fd.load() == write_fd_) {
            for (int sig : kSignals) ::signal(sig, SIG_DFL);
            g_write_fd.store(-1);
            g_read_fd.store(-1);
            g_claimed = false;
        }
    }
    ::shutdown(write_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(write_fd_);
    ::close(read_fd_);
}
