// The raw-socket HTTP server of the tests (raw_http_server.h), compiled once.
#include "fakes/raw_http_server.h"

namespace fakes {

// Stored names are already in lower case, so lowering the name asked for makes the match
// case-blind; of repeated headers the first is returned.
std::optional<std::string> RawRequest::header(std::string_view name) const {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [k, v] : headers)
        if (k == lower) return v;
    return std::nullopt;
}

// ::send may take only part of the bytes, so the rest is offered again until none is left.
// MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE could end the test
// process.
bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void RawConnection::hold() {
    while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms limit lets the loop see stopping_. MSG_PEEK leaves a waiting byte in place for
        // the next read_request; a result of 0 means the peer closed.
        if (::poll(&p, 1, 20) > 0) {
            char c;
            if (::recv(fd_, &c, 1, MSG_PEEK) <= 0) return;
        }
    }
}

RawHttpServer::RawHttpServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system picks a free one, which getsockname reads back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("raw server could not listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
}

void RawHttpServer::stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Joined before the listener is closed, so the thread cannot accept on a descriptor number
    // that has been reused, and no connection is added after this.
    if (accept_thread_.joinable()) accept_thread_.join();
    ::close(listen_fd_);
    // The list is moved out and joined without the lock, because serve() takes mu_ to record a
    // request and could otherwise deadlock with the join. Shutting the sockets down wakes threads
    // blocked on them; each descriptor is closed after its thread has ended.
    std::list<Conn> conns;
    {
        std::lock_guard lk(mu_);
        for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
        conns.swap(conns_);
    }
    for (auto& c : conns) {
        if (c.thread.joinable()) c.thread.join();
        ::close(c.fd);
    }
}

std::string RawHttpServer::url(const std::string& path, const std::string& host) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
}

std::vector<RawRequest> RawHttpServer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

bool RawHttpServer::wait_requests(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lk(mu_);
    // Counts from the server's start, not from this call; false means the time ran out first.
    return cv_.wait_for(lk, bound, [&] { return requests_.size() >= n; });
}

// No framing is added: a Content-Length has to be among the headers given, and the script sends
// the body itself.
std::string RawHttpServer::head(int status, const std::string& reason,
                                const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    return out + "\r\n";
}

void RawHttpServer::accept_loop() {
    while (!stopping_) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lk(mu_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        conns_.push_back({fd, {}});
        conns_.back().thread = std::thread([this, fd] { serve(fd); });
    }
}

void RawHttpServer::serve(int fd) {
    const int open_now = ++open_;
    int peak = peak_.load();
    // Raises the peak without a lock. A failed exchange reloads peak: a thread with open_now 2
    // that finds 3 stored stops, so a lower count never overwrites a higher one.
    while (open_now > peak && !peak_.compare_exchange_weak(peak, open_now)) {
    }
    std::string buf;
    RawConnection conn(fd, stopping_);
    for (;;) {
        auto req = read_request(fd, buf);
        if (!req) break;
        {
            // Recorded before the script runs, and the lock is released before it, so that
            // wait_requests() and requests() work while a script holds the connection.
            std::lock_guard lk(mu_);
            requests_.push_back(*req);
        }
        cv_.notify_all();
        script_(*req, conn);
        auto c = req->header("connection");
        if (c && *c == "close") break;
    }
    ::shutdown(fd, SHUT_RDWR);
    --open_;
}

std::optional<RawRequest> RawHttpServer::read_request(int fd, std::string& buf) {
    auto fill = [&]() -> bool {
        char chunk[16384];
        for (;;) {
            if (stopping_) return false;
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, 20);
            if (r == 0) continue;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buf.append(chunk, static_cast<size_t>(n));
            return true;
        }
    };
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
    RawRequest req;
    std::string headtext = buf.substr(0, end);
    buf.erase(0, end + 4);
    std::size_t line_end = headtext.find("\r\n");
    std::string first = headtext.substr(0, line_end);
    // Split at the first and last space: in "GET /a HTTP/1.1" they are at 3 and 6, and the target
    // is the 2 characters from 4.
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = first.substr(sp2 + 1);
    std::size_t pos = line_end == std::string::npos ? headtext.size() : line_end + 2;
    while (pos < headtext.size()) {
        auto e = headtext.find("\r\n", pos);
        if (e == std::string::npos) e = headtext.size();
        std::string line = headtext.substr(pos, e - pos);
        pos = e + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        // An all-blank value gives npos here, which erases it whole.
        value.erase(0, value.find_first_not_of(" \t"));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        req.headers.emplace_back(std::move(name), std::move(value));
    }
    if (auto cl = req.header("content-length")) {
        const std::size_t n = std::stoul(*cl);
        while (buf.size() < n)
            if (!fill()) return std::nullopt;
        req.body = buf.substr(0, n);
        // Bytes past the body stay in buf for the next request on the connection.
        buf.erase(0, n);
    }
    return req;
}

RawHttpServer::~RawHttpServer() { stop(); }

}  // namespace fakes
