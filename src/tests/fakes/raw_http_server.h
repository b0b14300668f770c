#pragma once
// A raw-socket HTTP server on 127.0.0.1 at an ephemeral port, for answers no
// well-behaved server library gives: request header lines of any length
// (cpp-httplib refuses lines over 8 KiB), and byte-exact misbehaviour
// (ranges ignored, a wrong or missing Content-Range, an early close, a body
// held open, no response head at all).
//
// Each connection runs on its own thread: the request head is read whole,
// recorded, and handed with the connection to the test's script, which
// writes whatever bytes it wants. The server records every request and the
// peak of connections open at once. stop() (also the destructor) closes the
// listener and every connection, and joins the threads, so a script that
// holds a connection open ends there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

struct RawRequest {
    std::string method, target, version;
    // Header names in lower case, values trimmed; in received order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

class RawConnection {
public:
    RawConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    // Writes all bytes; false once the peer has gone.
    bool send(std::string_view bytes);
    // Keeps the connection open, sending nothing, until the server stops or
    // the peer closes.
    void hold();
    // Ends the connection at once (the script returns afterwards).
    void close() { ::shutdown(fd_, SHUT_RDWR); }
    int fd() const { return fd_; }

private:
    int fd_;
    const std::atomic<bool>& stopping_;
};

class RawHttpServer {
public:
    using Script = std::function<void(const RawRequest&, RawConnection&)>;

    explicit RawHttpServer(Script script);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    void stop();

    int port() const { return port_; }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;

    std::vector<RawRequest> requests() const;
    int peak_connections() const { return peak_; }

    // Waits (real time, bounded) until `n` requests have been recorded.
    bool wait_requests(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5)) const;

    // The answer head "HTTP/1.1 <status> <reason>" with these header lines.
    static std::string head(int status, const std::string& reason,
                            const std::vector<std::pair<std::string, std::string>>& headers);

private:
    struct Conn {
        int fd;
        std::thread thread;
    };

    void accept_loop();

    void serve(int fd);

    // One request; none when the peer closed or the server stops.
    std::optional<RawRequest> read_request(int fd, std::string& buf);

    Script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::list<Conn> conns_;
    std::vector<RawRequest> requests_;
    std::atomic<int> open_{0};
    std::atomic<int> peak_{0};
};

}  // namespace fakes
