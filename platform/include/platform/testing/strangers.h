#pragma once
// For tests and benchmarks of a loopback server: other local processes that
// connect and never finish a request (a byte of a head a second) or never
// send one. Loopback only; each holds a bounded number of connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::testing {

// A non-blocking connection to 127.0.0.1:port from the loopback address
// `source` (any of 127.0.0.0/8); -1 when it cannot be made.
inline int connect_from(const char* source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Of connections: how many are established and not ended by the other
// side (open), and how many are either that or ended (settled; the rest
// still wait for the other side to take them).
struct ConnectionStates {
    std::size_t open = 0, settled = 0;
};

inline ConnectionStates connection_states(const std::vector<int>& fds) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, static_cast<short>(POLLOUT | POLLRDHUP), 0});
    ::poll(p.data(), p.size(), 0);
    ConnectionStates n;
    for (const auto& e : p) {
        n.settled += e.revents != 0;
        n.open += !(e.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLIN)) && (e.revents & POLLOUT);
    }
    return n;
}
inline std::size_t open_count(const std::vector<int>& fds) { return connection_states(fds).open; }
inline std::size_t settled_count(const std::vector<int>& fds) { return connection_states(fds).settled; }

// Connections that never send a byte, from `sources` in turn; closed on destruction.
class IdleStrangers {
public:
    IdleStrangers(int port, std::size_t count, const std::vector<std::string>& sources) {
        for (std::size_t i = 0; i < count; ++i)
            if (const int fd = connect_from(sources[i % sources.size()].c_str(), port); fd >= 0) fds_.push_back(fd);
    }
    ~IdleStrangers() {
        for (int fd : fds_) ::close(fd);
    }
    const std::vector<int>& fds() const { return fds_; }

private:
    std::vector<int> fds_;
};

// Connections that send a request's head a byte a second and never end it.
class SlowStrangers {
public:
    SlowStrangers(int port, std::size_t count, const char* source = "127.0.0.1") {
        for (std::size_t i = 0; i < count; ++i)
            if (const int fd = connect_from(source, port); fd >= 0) fds_.push_back(fd);
        head_ = "POST /ipc/is_recording HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nContent-Type: application/json\r\nX-Padding: " + std::string(4000, 'x') + "\r\n\r\n";
        thread_ = std::thread([this] {
            std::size_t at = 0;
            std::unique_lock lk(mu_);
            // Connected before the first byte goes.
            std::vector<pollfd> p;
            for (int fd : fds_) p.push_back({fd, POLLOUT, 0});
            ::poll(p.data(), p.size(), 1000);
            while (!stop_) {
                for (int fd : fds_) (void)!::send(fd, head_.data() + at, 1, MSG_NOSIGNAL);
                at = (at + 1) % (head_.size() - 4);
                ++rounds_;
                cv_.wait_for(lk, std::chrono::seconds(1), [&] { return stop_; });
            }
        });
    }
    ~SlowStrangers() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }
    const std::vector<int>& fds() const { return fds_; }
    // How many bytes each has sent so far.
    int rounds() const { return rounds_; }

private:
    std::vector<int> fds_;
    std::atomic<int> rounds_{0};
    std::string head_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace platform::testing
