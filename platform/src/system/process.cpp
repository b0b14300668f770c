#include "platform/system/process.h"

#include "platform/system/environment.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace platform::system {
namespace {

std::error_code last_error(int err = errno) { return {err, std::system_category()}; }

// Moves a descriptor above the standard streams, so that placing one child
// stream never overwrites the source of another.
std::expected<Fd, std::error_code> above_stdio(Fd fd) {
    if (fd.get() > 2) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(last_error());
    return Fd(moved);
}

std::vector<std::string> child_environment(const SpawnRequest& r) {
    std::vector<std::string> env = r.environment ? *r.environment : inherited_environment();
    for (const auto& [name, value] : r.env_changes) {
        const std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(prefix); });
        if (value) env.push_back(prefix + *value);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    p.reserve(strings.size() + 1);
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

std::vector<std::string> argv_of(const SpawnRequest& r) {
    std::vector<std::string> argv{r.arg0.value_or(r.program)};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    return argv;
}

class LinuxChild final : public Child {
public:
    LinuxChild(pid_t pid, bool group, Fd in, Fd out, Fd err)
        : pid_(pid), group_(group), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {
        pidfd_ = Fd(::pidfd_open(pid, 0));
    }
    ~LinuxChild() override {
        if (status()) return;
        kill(SIGKILL);
        wait_for(std::chrono::seconds(2));
    }

    pid_t pid() const override { return pid_; }
    Fd take_stdin() override { return take(in_); }
    Fd take_stdout() override { return take(out_); }
    Fd take_stderr() override { return take(err_); }

    std::optional<ExitStatus> try_wait() override {
        std::lock_guard lk(mu_);
        if (status_) return status_;
        int ws = 0;
        pid_t r;
        do r = ::waitpid(pid_, &ws, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == pid_) {
            status_ = ExitStatus::from_wait_status(ws);
        } else if (r < 0 && errno == ECHILD) {
            // Reaped behind our back: gone, with its status unknown.
            status_ = ExitStatus{.code = -1};
        }
        return status_;
    }

    std::optional<ExitStatus> wait_for(std::chrono::nanoseconds limit) override {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto s = try_wait()) return s;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
            if (!pause(std::chrono::ceil<std::chrono::milliseconds>(left))) return try_wait();
        }
    }

    std::optional<ExitStatus> wait() override {
        for (;;) {
            if (auto s = try_wait()) return s;
            if (pidfd_) {
                if (!pause(std::nullopt)) return try_wait();
                continue;
            }
            siginfo_t info{};
            // Waits for the end without reaping, so a kill from another thread
            // still finds the pid ours; try_wait reaps under the lock.
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno != EINTR)
                return try_wait();
        }
    }

    std::optional<ExitStatus> status() const override {
        std::lock_guard lk(mu_);
        return status_;
    }

    bool kill(int signal) override {
        std::lock_guard lk(mu_);
        if (status_) return false;
        // Through the pidfd the signal can only reach this very process.
        if (pidfd_) return ::pidfd_send_signal(pidfd_.get(), signal, nullptr, 0) == 0;
        return ::kill(pid_, signal) == 0;
    }

    bool kill_group(int signal) override {
        std::lock_guard lk(mu_);
        return group_ && !status_ && ::kill(-pid_, signal) == 0;
    }

private:
    Fd take(Fd& fd) {
        std::lock_guard lk(mu_);
        return std::move(fd);
    }

    // Blocks until the child may have ended or the time is up (absent: no
    // limit); false when waiting is impossible.
    bool pause(std::optional<std::chrono::milliseconds> limit) {
        if (!pidfd_) {
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
                limit.value_or(std::chrono::milliseconds(5)), std::chrono::milliseconds(5)));
            return true;
        }
        pollfd p{pidfd_.get(), POLLIN, 0};
        const int ms = limit ? static_cast<int>(std::min<std::int64_t>(limit->count(), INT_MAX)) : -1;
        const int r = ::poll(&p, 1, ms);
        return r >= 0 || errno == EINTR;
    }

    const pid_t pid_;
    const bool group_;
    mutable std::mutex mu_;
    std::optional<ExitStatus> status_;
    Fd in_, out_, err_, pidfd_;
};

// One prepared standard stream: the end the child gets, the one we keep.
struct Stream {
    Fd child_end, parent_end;
};

std::expected<Stream, std::error_code> prepare(Stdio mode, bool child_reads) {
    if (mode != Stdio::Pipe) return Stream{};
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    auto read_end = above_stdio(std::move(p->first));
    if (!read_end) return std::unexpected(read_end.error());
    auto write_end = above_stdio(std::move(p->second));
    if (!write_end) return std::unexpected(write_end.error());
    if (child_reads) return Stream{std::move(*read_end), std::move(*write_end)};
    return Stream{std::move(*write_end), std::move(*read_end)};
}

// Looks a program up in the parent's PATH as execvp would.
std::string find_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return program;
}

class LinuxSpawner final : public Spawner {
public:
    std::expected<std::unique_ptr<Child>, std::error_code> spawn(const SpawnRequest& r) override {
        auto in = prepare(r.stdin_mode, true);
        if (!in) return std::unexpected(in.error());
        auto out = prepare(r.stdout_mode, false);
        if (!out) return std::unexpected(out.error());
        auto err = prepare(r.stderr_mode, false);
        if (!err) return std::unexpected(err.error());

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const Stdio modes[3] = {r.stdin_mode, r.stdout_mode, r.stderr_mode};
        const Stream* streams[3] = {&*in, &*out, &*err};
        for (int fd = 0; fd < 3; ++fd) {
            if (modes[fd] == Stdio::Pipe) posix_spawn_file_actions_adddup2(&fa, streams[fd]->child_end.get(), fd);
            if (modes[fd] == Stdio::Null) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
        }
        if (r.cwd) posix_spawn_file_actions_addchdir_np(&fa, r.cwd->c_str());
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);

        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (r.new_process_group) {
            flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attr, 0);
        }
        posix_spawnattr_setflags(&attr, flags);

        std::vector<std::string> argv = argv_of(r), env = child_environment(r);
        auto argp = pointers(argv), envp = pointers(env);
        pid_t pid = 0;
        const int rc = r.search_path ? ::posix_spawnp(&pid, r.program.c_str(), &fa, &attr, argp.data(), envp.data())
                                     : ::posix_spawn(&pid, r.program.c_str(), &fa, &attr, argp.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return std::unexpected(last_error(rc));
        return std::make_unique<LinuxChild>(pid, r.new_process_group, std::move(in->parent_end),
                                            std::move(out->parent_end), std::move(err->parent_end));
    }

    std::expected<void, std::error_code> spawn_detached(const SpawnRequest& r) override {
        const std::string program = r.search_path ? find_program(r.program) : r.program;
        std::vector<std::string> argv = argv_of(r), env = child_environment(r);
        auto argp = pointers(argv), envp = pointers(env);
        const std::string cwd = r.cwd ? r.cwd->string() : std::string();
        const bool inherit[3] = {r.stdin_mode == Stdio::Inherit, r.stdout_mode == Stdio::Inherit,
                                 r.stderr_mode == Stdio::Inherit};
        Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null) return std::unexpected(last_error());
        auto report = make_pipe();
        if (!report) return std::unexpected(report.error());
        const int report_fd = report->second.get();

        // Between fork and exec only async-signal-safe calls.
        const pid_t middle = ::fork();
        if (middle < 0) return std::unexpected(last_error());
        if (middle == 0) {
            ::setsid();
            const pid_t grandchild = ::_Fork();
            if (grandchild != 0) {
                if (grandchild < 0) {
                    const int e = errno;
                    (void)!::write(report_fd, &e, sizeof e);
                }
                ::_exit(0);
            }
            for (int fd = 0; fd < 3; ++fd)
                if (!inherit[fd]) ::dup2(null.get(), fd);
            struct sigaction dfl{};
            dfl.sa_handler = SIG_DFL;
            for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            if (cwd.empty() || ::chdir(cwd.c_str()) == 0) ::execve(program.c_str(), argp.data(), envp.data());
            const int e = errno;
            (void)!::write(report_fd, &e, sizeof e);
            ::_exit(127);
        }
        report->second.reset();
        int ws = 0;
        while (::waitpid(middle, &ws, 0) < 0 && errno == EINTR) {
        }
        int child_errno = 0;
        ssize_t n;
        do n = ::read(report->first.get(), &child_errno, sizeof child_errno);
        while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof child_errno)) return std::unexpected(last_error(child_errno));
        return {};
    }
};

}  // namespace

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::expected<std::pair<Fd, Fd>, std::error_code> make_pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(last_error());
    return std::pair<Fd, Fd>{Fd(p[0]), Fd(p[1])};
}

std::expected<void, std::error_code> write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) return std::unexpected(last_error(EIO));
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<std::string, std::error_code> read_to_end(int fd) {
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

namespace {
// Constant-initialised: written before the C++ initialisers run.
sigset_t g_held_at_launch;
bool g_holding = false;
}  // namespace

void hold_signals_at_launch(const int* signals, int count) noexcept {
    sigemptyset(&g_held_at_launch);
    for (int i = 0; i < count; ++i) sigaddset(&g_held_at_launch, signals[i]);
    if (::sigprocmask(SIG_BLOCK, &g_held_at_launch, nullptr) != 0) return;
    g_holding = true;
}

void release_launch_signals() noexcept {
    if (!std::exchange(g_holding, false)) return;
    ::pthread_sigmask(SIG_UNBLOCK, &g_held_at_launch, nullptr);
}

void ignore_sigpipe() {
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

std::string ExitStatus::to_string() const {
    if (signal == 0) return "exit status: " + std::to_string(code);
    std::string s = "signal: " + std::to_string(signal);
    if (const char* abbrev = ::sigabbrev_np(signal)) s += " (SIG" + std::string(abbrev) + ")";
    if (core_dumped) s += " (core dumped)";
    return s;
}

ExitStatus ExitStatus::from_wait_status(int ws) {
    ExitStatus s;
    if (WIFEXITED(ws)) {
        s.code = WEXITSTATUS(ws);
    } else if (WIFSIGNALED(ws)) {
        s.signal = WTERMSIG(ws);
        s.core_dumped = WCOREDUMP(ws);
    }
    return s;
}

Spawner& process_spawner() {
    static LinuxSpawner spawner;
    return spawner;
}

std::expected<std::filesystem::path, std::error_code> current_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec);
    return p;
}

std::expected<std::filesystem::path, std::error_code> launch_executable() {
    auto exe = current_executable();
    if (!exe || exe->filename() != "vokra-app") return exe;
    const auto launcher = exe->parent_path() / "vokra";
    std::error_code ec;
    if (std::filesystem::is_regular_file(launcher, ec) && ::access(launcher.c_str(), X_OK) == 0) return launcher;
    return exe;
}

}  // namespace platform::system
