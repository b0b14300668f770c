#include "platform/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/base/bounded_json.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"

namespace platform::shell {

namespace {

constexpr std::string_view kTarget = "platform::shell::single_instance";
constexpr int kBoundMs = 3000;
// The longest a launch waits for another that holds the lock to listen or to
// end: an instance's quit waits for its takes and its work, 5 s each, and for
// its backups.
constexpr std::chrono::seconds kLockWait{30};
constexpr std::uint32_t kMaxMessage = 1u << 20;

std::string errno_text() { return std::strerror(errno); }

// The folder exists, is ours and is 0700 afterwards.
std::expected<void, std::string> private_folder(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected("cannot create " + dir.string() + ": " + errno_text());
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected("cannot inspect " + dir.string() + ": " + errno_text());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::unexpected(dir.string() + " is not a folder of this user");
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected("cannot make " + dir.string() + " private: " + errno_text());
    return {};
}

bool wait_fd(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    int r;
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (events | POLLHUP)) != 0;
}

bool send_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        if (!wait_fd(fd, POLLOUT, kBoundMs)) return false;
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool recv_all(int fd, char* out, size_t size) {
    size_t off = 0;
    while (off < size) {
        if (!wait_fd(fd, POLLIN, kBoundMs)) return false;
        ssize_t n = ::recv(fd, out + off, size - off, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

sockaddr_un address(const std::filesystem::path& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    return a;
}

// Hands the launch to the instance listening at `path`: true once it
// acknowledged; errno of the connect otherwise (0 for any later failure).
bool forward(const std::filesystem::path& path, const SecondLaunch& me, int& connect_errno) {
    connect_errno = 0;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a = address(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        connect_errno = errno;
        ::close(fd);
        return false;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    bool ok = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    if (ok) {
        const std::string body = nlohmann::json{{"args", me.args}, {"cwd", me.cwd}}.dump();
        std::uint32_t n = static_cast<std::uint32_t>(body.size());
        std::string msg(reinterpret_cast<const char*>(&n), 4);
        msg += body;
        char ack[3] = {};
        ok = send_all(fd, msg) && recv_all(fd, ack, 3) && std::string_view(ack, 3) == "ok\n";
    }
    ::close(fd);
    return ok;
}

}  // namespace

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::claim(
    const std::string& identifier, const std::filesystem::path& runtime_dir, const SecondLaunch& me,
    std::function<void(SecondLaunch)> on_second_launch) {
    std::filesystem::path dir = runtime_dir.empty()
                                    ? std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(::getuid()))
                                    : runtime_dir / identifier;
    if (auto r = private_folder(dir); !r) return std::unexpected(r.error());
    std::unique_ptr<SingleInstance> si(new SingleInstance());
    si->path_ = dir / "instance.sock";
    si->handler_ = std::move(on_second_launch);
    si->lock_fd_ = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (si->lock_fd_ < 0) return std::unexpected("cannot open " + (dir / "instance.lock").string() + ": " + errno_text());

    const auto give_up = std::chrono::steady_clock::now() + kLockWait;
    while (true) {
        int cerr = 0;
        if (forward(si->path_, me, cerr)) {
            si->role_ = Role::Forwarded;
            return si;
        }
        if (cerr != 0 && cerr != ECONNREFUSED && cerr != ENOENT)
            return std::unexpected("cannot reach the running instance: " + std::string(std::strerror(cerr)));
        if (cerr == 0) return std::unexpected(std::string("the running instance did not take the launch"));
        if (::flock(si->lock_fd_, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected("cannot lock the instance: " + errno_text());
        // Another launch is becoming the instance, or an instance quits.
        if (std::chrono::steady_clock::now() >= give_up)
            return std::unexpected(std::string("the running instance neither took the launch nor ended"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The lock is ours: no instance runs, and a socket there is one that died.
    ::unlink(si->path_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("socket: " + errno_text());
    sockaddr_un a = address(si->path_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected("cannot listen on " + si->path_.string() + ": " + std::strerror(e));
    }
    ::chmod(si->path_.c_str(), 0600);
    si->listen_fd_ = fd;
    si->role_ = Role::Primary;
    if (::pipe2(si->wake_, O_CLOEXEC) != 0) return std::unexpected("pipe: " + errno_text());
    SingleInstance* self = si.get();
    si->thread_ = spawn_named("vokra-instance", [self] { self->serve(); });
    return si;
}

void SingleInstance::serve() {
    while (true) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            log::warn(kTarget, "a launch from another user was ignored");
            ::close(fd);
            continue;
        }
        std::uint32_t n = 0;
        std::string body;
        bool ok = recv_all(fd, reinterpret_cast<char*>(&n), 4) && n <= kMaxMessage;
        if (ok) {
            body.resize(n);
            ok = recv_all(fd, body.data(), n);
        }
        SecondLaunch launch;
        if (ok) {
            try {
                auto j = parse_json_or_discarded(body);
                launch.args = j.at("args").get<std::vector<std::string>>();
                launch.cwd = j.at("cwd").get<std::string>();
            } catch (const std::exception&) {
                ok = false;
            }
        }
        if (ok) send_all(fd, "ok\n");
        ::close(fd);
        if (!ok) {
            log::warn(kTarget, "a second launch sent nothing readable");
            continue;
        }
        if (handler_) handler_(std::move(launch));
    }
}

void SingleInstance::stop_listening() {
    if (role_ != Role::Primary || listen_fd_ < 0) return;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(path_.c_str());
}

SingleInstance::~SingleInstance() {
    stop_listening();
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace platform::shell
