/*
 * Serves HTTP on a loopback port, gathering whole requests on one epoll thread before a worker
 * sees them. The loop accepts, buffers and finds where a request ends; dispatch lends the
 * connection to one of two pools, and the worker hands it back through a locked list and an
 * eventfd. Connections the callback has not accepted are strangers, with their own limits and
 * pool, and the longest waiting is closed when room is short. A busy connection belongs to its
 * worker, otherwise to the loop, so it needs no lock. Shutdown ends the loop first, then the
 * pools, then the descriptors.
 */
#include "page_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "platform/system/descriptors.h"

namespace platform::shell {

namespace {

constexpr std::string_view kTarget = "platform::shell::page_gate";
constexpr std::size_t kMostConnections = 16384;
// A write that makes no progress for this long ends its connection.
constexpr int kWriteStallMs = 5000;
// How often the deadlines are looked at.
constexpr int kSweepMs = 100;

using SteadyClock = std::chrono::steady_clock;

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The head in text[0, end) (without its blank line); nullopt when malformed.
std::optional<RequestHead> parse_head(std::string_view text) {
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving the method "GET" and the target
    // "/a". An empty method or target fails, as does a version outside HTTP/1.
    RequestHead h;
    auto eol = text.find("\r\n");
    std::string_view line = text.substr(0, eol);
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1) return std::nullopt;
    h.method = line.substr(0, sp1);
    h.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (!line.substr(sp2 + 1).starts_with("HTTP/1.")) return std::nullopt;
    while (eol != std::string_view::npos) {
        const auto start = eol + 2;
        eol = text.find("\r\n", start);
        std::string_view l = text.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
        if (l.empty()) continue;
        auto colon = l.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        h.headers.emplace_back(l.substr(0, colon), trim(l.substr(colon + 1)));
    }
    return h;
}

// Where a chunked body that starts at text[0] ends: its length once whole,
// 0 while it is not, nullopt when it is malformed.
std::optional<std::size_t> chunked_length(std::string_view text) {
    std::size_t at = 0;
    for (;;) {
        const auto eol = text.find("\r\n", at);
        if (eol == std::string_view::npos) return 0;
        std::size_t size = 0;
        const auto line = text.substr(at, eol - at);
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (ec != std::errc() || p == line.data()) return std::nullopt;
        at = eol + 2;
        if (size == 0) {
            // Trailers, then the blank line.
            for (;;) {
                const auto end = text.find("\r\n", at);
                if (end == std::string_view::npos) return 0;
                if (end == at) return end + 2;
                at = end + 2;
            }
        }
        if (text.size() < at + size + 2) return 0;
        if (text.substr(at + size, 2) != "\r\n") return std::nullopt;
        at += size + 2;
    }
}

// Held by pointer in conns, so its address stays put while the lists and a worker refer to it.
// While busy is set, buf, consumed and need are the worker's, and the loop leaves the connection
// alone.
struct Conn {
    int fd = -1;
    std::string peer;
    std::string buf;
    std::size_t consumed = 0;  // of buf, by the worker serving it
    SteadyClock::time_point ready_at;
    // Start of the request's deadline, empty while no byte of a request has come. Later bytes do
    // not move it, so a slow sender cannot stretch the deadline.
    std::optional<SteadyClock::time_point> first_byte;
    std::size_t need = 0;  // bytes of the whole request once its head is read
    std::size_t body_at = 0;  // where a chunked body starts, 0 for none
    // Once set it stays for the connection's life, and later requests on it are not put to the
    // callback again.
    bool trusted = false;
    bool busy = false;
    bool listed = false;  // in the strangers' lists
    std::list<Conn*>::iterator in_peer, in_all;
};

// One whole request in a connection's buffer, then its answer to the socket.
class ConnStream final : public httplib::Stream {
public:
    ConnStream(Conn& c, int port) : c_(c), port_(port) {}
    bool is_readable() const override { return c_.consumed < c_.buf.size(); }
    bool is_writable() const override {
        pollfd p{c_.fd, POLLOUT, 0};
        return ::poll(&p, 1, kWriteStallMs) > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
    }
    ssize_t read(char* ptr, size_t size) override {
        // Reads from the buffer and not from the socket: the request is already whole, so a slow
        // sender cannot hold up a worker. With all of it consumed this returns 0, the end of the
        // stream.
        const std::size_t n = std::min(size, c_.buf.size() - c_.consumed);
        std::copy_n(c_.buf.data() + c_.consumed, n, ptr);
        c_.consumed += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        for (;;) {
            // A full send buffer shows as EAGAIN and leads to the poll below. A short count is
            // returned as it is, for the caller to send the rest, and the stall bound starts anew
            // with each wait.
            const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0 || size == 0) return n;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            pollfd p{c_.fd, POLLOUT, 0};
            if (::poll(&p, 1, kWriteStallMs) <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return -1;
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.peer;
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = port_;
    }
    // The library's select() check on the descriptor's number does not apply:
    // this stream polls.
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    Conn& c_;
    int port_;
};

// A fixed set of threads over one queue. Tasks must not throw, since run does not catch, and stop
// must not be called from one of these threads, which would then join itself.
class WorkPool {
public:
    WorkPool(std::string name, int threads, std::size_t bound) : bound_(bound) {
        for (int i = 0; i < std::max(1, threads); ++i)
            threads_.push_back(spawn_named(name, [this] { run(); }));
    }
    ~WorkPool() { stop(); }
    bool submit(std::function<void()> task) {
        {
            std::lock_guard lk(mu_);
            // A bound of 0 means no limit. On false the task is not queued, and the caller has to
            // deal with its connection.
            if (stopping_ || (bound_ && tasks_.size() >= bound_)) return false;
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
        return true;
    }
    // Drops what has not started, waits for what has.
    void stop() {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
            tasks_.clear();
        }
        cv_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return stopping_ || !tasks_.empty(); });
                if (stopping_) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }
    std::size_t bound_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

// Returns every match and not just the first, so that advance can refuse repeated framing headers.
std::vector<std::string_view> RequestHead::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : headers)
        if (same_name(k, name)) out.push_back(v);
    return out;
}

struct PageGate::Impl {
    GateLimits limits;
    std::function<bool(const RequestHead&)> trusted;
    ServeOne serve;
    int listen_fd = -1;
    int wake_fd = -1;
    int epoll_fd = -1;
    int port = 0;
    std::thread loop;
    std::atomic<bool> stopping{false};
    bool stopped = false;

    // Owned by the loop thread.
    std::unordered_map<int, std::unique_ptr<Conn>> conns;
    std::list<Conn*> strangers;  // longest waiting first
    std::unordered_map<std::string, std::list<Conn*>> strangers_of;
    // The sum of buf.size() over the listed connections: list and unlist move a whole buffer in or
    // out, and read_from adds what arrives.
    std::size_t stranger_buffered = 0;
    bool accepting = true;
    SteadyClock::time_point resume_accept;

    // Handed back by workers.
    std::mutex back_mu;
    std::condition_variable back_cv;
    std::vector<std::pair<Conn*, bool>> back;

    std::unique_ptr<WorkPool> trusted_pool, stranger_pool;

    // Also closes what open had set up when it gives up halfway.
    ~Impl() {
        for (int fd : {listen_fd, wake_fd, epoll_fd})
            if (fd >= 0) ::close(fd);
    }

    void list(Conn& c) {
        if (c.listed || c.trusted) return;
        c.in_all = strangers.insert(strangers.end(), &c);
        auto& of = strangers_of[c.peer];
        c.in_peer = of.insert(of.end(), &c);
        c.listed = true;
        stranger_buffered += c.buf.size();
    }
    // Has to run before buf shrinks or goes, or the amount taken off would not match what was
    // added. An emptied per-peer list is removed too, so strangers_of names only peers with a
    // waiting connection.
    void unlist(Conn& c) {
        if (!c.listed) return;
        strangers.erase(c.in_all);
        auto it = strangers_of.find(c.peer);
        it->second.erase(c.in_peer);
        if (it->second.empty()) strangers_of.erase(it);
        c.listed = false;
        stranger_buffered -= std::min(stranger_buffered, c.buf.size());
    }

    void close_conn(Conn& c) {
        unlist(c);
        // Copied because erasing the entry frees c, which callers must not touch afterwards.
        const int fd = c.fd;
        if (!c.busy) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        conns.erase(fd);
    }

    // A short answer from the door itself, then the connection closed.
    void answer_and_close(Conn& c, int status, std::string_view reason) {
        // Sent in one attempt without waiting, since a wait here would hold up the whole loop; the
        // answer may be cut or lost, and the close follows regardless.
        const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                                 "\r\nConnection: close\r\nContent-Length: 0\r\nX-Content-Type-Options: nosniff\r\n\r\n";
        (void)!::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close_conn(c);
    }

    // Closes the longest-waiting stranger of `peer` (of all when empty).
    bool evict(const std::string* peer) {
        // Candidates come from the lists only, and dispatch unlists, so a connection being served
        // is never picked.
        Conn* victim = nullptr;
        if (peer) {
            auto it = strangers_of.find(*peer);
            if (it != strangers_of.end() && !it->second.empty()) victim = it->second.front();
        } else if (!strangers.empty()) {
            victim = strangers.front();
        }
        if (!victim) return false;
        close_conn(*victim);
        return true;
    }


    void accept_all() {
        const auto now = SteadyClock::now();
        // At most 256 tries a round, so a flood of newcomers cannot starve the open connections;
        // epoll reports the listener again while some are left.
        for (int i = 0; i < 256; ++i) {
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE) {
                    // Out of descriptors: a stranger makes room, or accepting pauses a moment.
                    if (evict(nullptr)) continue;
                    log::warn(kTarget, "no descriptor left for a page connection");
                    pause_accepting(now);
                }
                return;
            }
            char ip[INET6_ADDRSTRLEN] = "";
            if (addr.ss_family == AF_INET)
                ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, ip, sizeof ip);
            std::string peer = ip;
            // With no waiting stranger to close, the newcomer goes instead.
            if (conns.size() >= limits.connections && !evict(nullptr)) {
                ::close(fd);
                continue;
            }
            // A peer at its limit pays with its own longest-waiting connection, not with another
            // peer's.
            if (auto it = strangers_of.find(peer); it != strangers_of.end() && it->second.size() >= limits.per_peer)
                evict(&peer);
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_unique<Conn>();
            c->fd = fd;
            c->peer = std::move(peer);
            c->ready_at = now;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.fd = fd;
            if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
                ::close(fd);
                continue;
            }
            Conn& ref = *c;
            conns.emplace(fd, std::move(c));
            list(ref);
        }
    }

    // Epoll would keep reporting a listener whose connections cannot be accepted, and the loop
    // would spin. It leaves the set for at least 50 ms and returns with the first sweep after
    // that.
    void pause_accepting(SteadyClock::time_point now) {
        if (!accepting) return;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
        accepting = false;
        resume_accept = now + std::chrono::milliseconds(50);
    }
    void resume_accepting(SteadyClock::time_point now) {
        if (accepting || now < resume_accept) return;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listen_fd;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev);
        accepting = true;
    }

    void read_from(Conn& c) {
        char chunk[16384];
        bool eof = false;
        // Eight chunks of 16 KiB, so 128 KiB at most per event, keep one fast sender from holding
        // the loop; epoll reports again what is left.
        for (int i = 0; i < 8; ++i) {
            const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
            if (n == 0) {
                eof = true;
                break;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return close_conn(c);
            }
            if (c.buf.empty() && !c.first_byte) c.first_byte = SteadyClock::now();
            c.buf.append(chunk, static_cast<std::size_t>(n));
            if (c.listed) {
                // Counted after the append, as close_conn takes off the whole buffer. The limit is
                // for all strangers together, and the one whose bytes cross it is closed.
                stranger_buffered += static_cast<std::size_t>(n);
                if (stranger_buffered > limits.stranger_bytes) return close_conn(c);
            }
            if (static_cast<std::size_t>(n) < sizeof chunk) break;
        }
        // A peer that ended its side after a whole request still gets the answer.
        const int fd = c.fd;
        advance(c);
        if (!eof) return;
        if (auto it = conns.find(fd); it != conns.end() && !it->second->busy) close_conn(*it->second);
    }

    // Looks at what the connection holds: a whole request goes to a worker.
    void advance(Conn& c) {
        // need stays 0 until a head has been accepted, so that head is parsed once however many
        // reads its body takes.
        if (c.need == 0) {
            const auto end = c.buf.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (c.buf.size() > limits.head_bytes) answer_and_close(c, 431, "Request Header Fields Too Large");
                return;
            }
            if (end + 4 > limits.head_bytes) return answer_and_close(c, 431, "Request Header Fields Too Large");
            auto head = parse_head(std::string_view(c.buf).substr(0, end));
            if (!head) return answer_and_close(c, 400, "Bad Request");
            // The end found here has to be the one the library behind it finds. Repeated or
            // clashing framing headers, or a coding other than chunked, would leave that open and
            // are refused.
            const auto codings = head->values("Transfer-Encoding");
            const auto lengths = head->values("Content-Length");
            if (!codings.empty() && (codings.size() > 1 || !same_name(codings.front(), "chunked") || !lengths.empty()))
                return answer_and_close(c, 400, "Bad Request");
            std::size_t length = 0;
            if (lengths.size() > 1) return answer_and_close(c, 400, "Bad Request");
            if (lengths.size() == 1) {
                const auto v = lengths.front();
                auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
                // The whole value has to be digits: "12a" stops early, an empty value has none,
                // and one too big for size_t gives a range error.
                if (ec != std::errc() || p != v.data() + v.size()) return answer_and_close(c, 400, "Bad Request");
            }
            // Asked before the size check, because the answer decides which limit applies. Once
            // accepted, the connection no longer counts towards the strangers' bytes and cannot be
            // evicted.
            if (!c.trusted && trusted(*head)) {
                unlist(c);
                c.trusted = true;
            }
            if (length > (c.trusted ? limits.body : limits.stranger_body))
                return answer_and_close(c, 413, "Payload Too Large");
            // With the blank line found at 100 and a Content-Length of 50, need is 100 + 4 + 50 =
            // 154. For a chunked body it is only where the body starts, until the real end is
            // known below.
            c.need = end + 4 + length;
            c.body_at = codings.empty() ? 0 : end + 4;
        }
        if (c.body_at) {
            const auto body = std::string_view(c.buf).substr(c.body_at);
            const auto whole = chunked_length(body);
            if (!whole) return answer_and_close(c, 400, "Bad Request");
            if (*whole == 0) {
                // A chunked body announces no total, so what has piled up is measured, framing
                // included.
                if (body.size() > (c.trusted ? limits.body : limits.stranger_body))
                    return answer_and_close(c, 413, "Payload Too Large");
                return;
            }
            c.need = c.body_at + *whole;
            c.body_at = 0;
        }
        if (c.buf.size() >= c.need) dispatch(c);
    }

    void dispatch(Conn& c) {
        // These steps come before submit, since a worker may start at once: the byte count is
        // settled while buf is unchanged, and neither epoll nor the sweep may act on a busy
        // connection.
        unlist(c);
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
        c.busy = true;
        // The pointer stays valid because the loop erases no busy connection, and stop clears
        // conns only after the pools have ended.
        Conn* p = &c;
        auto task = [this, p] {
            bool keep = false;
            try {
                ConnStream stream(*p, port);
                keep = serve(stream);
            } catch (...) {
                keep = false;
            }
            // A body the library left unread (a method it reads none for) is
            // no next request.
            p->buf.erase(0, std::max(p->consumed, std::min(p->need, p->buf.size())));
            p->consumed = 0;
            {
                // From here the loop may take the connection, so buf has to be cut before. The
                // wake-up comes after, so that the loop finds the entry when it looks.
                std::lock_guard lk(back_mu);
                back.emplace_back(p, keep);
            }
            back_cv.notify_all();
            const std::uint64_t one = 1;
            (void)!::write(wake_fd, &one, sizeof one);
        };
        // Refused when the strangers' queue is full or the pool is stopping. The task never ran,
        // so the connection is still the loop's to answer.
        if ((c.trusted ? trusted_pool : stranger_pool)->submit(std::move(task))) return;
        c.busy = false;
        answer_and_close(c, 503, "Service Unavailable");
    }

    void take_back() {
        std::vector<std::pair<Conn*, bool>> done;
        {
            std::lock_guard lk(back_mu);
            done.swap(back);
        }
        const auto now = SteadyClock::now();
        for (auto [c, keep] : done) {
            c->busy = false;
            if (!keep) {
                ::close(c->fd);
                conns.erase(c->fd);
                continue;
            }
            c->need = 0;
            c->body_at = 0;
            c->ready_at = now;
            // Bytes already here belong to the next request, so its deadline runs from now; with
            // none, the idle limit applies instead.
            c->first_byte = c->buf.empty() ? std::nullopt : std::optional(now);
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.fd = c->fd;
            if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
                ::close(c->fd);
                conns.erase(c->fd);
                continue;
            }
            list(*c);
            // A request sent along with the previous one is already in the buffer, and no new
            // event would announce it.
            advance(*c);
        }
    }

    void sweep(SteadyClock::time_point now) {
        // Collected first, because closing erases from conns and would break the walk over it.
        std::vector<Conn*> late, idle;
        for (auto& [fd, c] : conns) {
            if (c->busy) continue;
            if (c->first_byte) {
                if (now - *c->first_byte > limits.request) late.push_back(c.get());
            } else if (now - c->ready_at > limits.idle) {
                idle.push_back(c.get());
            }
        }
        for (Conn* c : late) answer_and_close(*c, 408, "Request Timeout");
        for (Conn* c : idle) close_conn(*c);
    }

    void run() {
        std::vector<epoll_event> events(512);
        auto next_sweep = SteadyClock::now();
        while (!stopping) {
            const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), kSweepMs);
            if (stopping) break;
            for (int i = 0; i < n; ++i) {
                // An earlier event of the same batch may have closed a connection and its number
                // may be in use again, so it is looked up afresh; for a new owner with nothing to
                // read, the old event ends in EAGAIN.
                const int fd = events[static_cast<std::size_t>(i)].data.fd;
                if (fd == listen_fd) {
                    accept_all();
                } else if (fd == wake_fd) {
                    // The counter is cleared before the list is taken: an entry added after the
                    // swap writes again, whereas clearing afterwards could lose that wake-up.
                    std::uint64_t v = 0;
                    (void)!::read(wake_fd, &v, sizeof v);
                    take_back();
                } else if (auto it = conns.find(fd); it != conns.end() && !it->second->busy) {
                    read_from(*it->second);
                }
            }
            const auto now = SteadyClock::now();
            if (now >= next_sweep) {
                sweep(now);
                resume_accepting(now);
                next_sweep = now + std::chrono::milliseconds(kSweepMs);
            }
        }
    }

    // After the loop: answers being written get a moment to go out, then
    // what is still at work is cut off.
    void finish_busy() {
        std::size_t busy = 0;
        for (auto& [fd, c] : conns) busy += c->busy;
        {
            std::unique_lock lk(back_mu);
            // Entries the loop did not collect are still in back and their connections still count
            // as busy, so both numbers cover the same connections.
            back_cv.wait_for(lk, std::chrono::seconds(1), [&] { return back.size() >= busy; });
            for (auto& [c, keep] : back) c->busy = false;
            back.clear();
        }
        // Shutting the socket down makes a worker's pending send or poll fail, so a stuck write
        // gives up. Closing waits until the pools have ended, as the number could be reused under
        // a worker.
        for (auto& [fd, c] : conns)
            if (c->busy) ::shutdown(fd, SHUT_RDWR);
    }
};

PageGate::PageGate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageGate::~PageGate() { stop(); }

std::expected<std::unique_ptr<PageGate>, std::string> PageGate::open(GateLimits limits,
                                                                     std::function<bool(const RequestHead&)> trusted,
                                                                     ServeOne serve) {
    auto impl = std::make_unique<Impl>();
    // A limit of 0 is replaced by the descriptor budget, at most 16384; a number given by the
    // caller is kept as it is.
    if (!limits.connections) limits.connections = std::min(system::peer_descriptor_budget(), kMostConnections);
    impl->limits = limits;
    impl->trusted = std::move(trusted);
    impl->serve = std::move(serve);
    impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (impl->listen_fd < 0) return std::unexpected(std::string("page server: no socket"));
    const int one = 1;
    ::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel picks a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl->listen_fd, SOMAXCONN) != 0)
        return std::unexpected(std::string("page server: cannot listen on 127.0.0.1"));
    socklen_t len = sizeof addr;
    ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    impl->port = ntohs(addr.sin_port);
    impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    impl->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (impl->wake_fd < 0 || impl->epoll_fd < 0) return std::unexpected(std::string("page server: no event queue"));
    for (int fd : {impl->listen_fd, impl->wake_fd}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(impl->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    }
    // No failure return follows, so no thread is running when open gives up. The 0 leaves this
    // queue without a bound.
    impl->trusted_pool = std::make_unique<WorkPool>("vokra-pages", limits.trusted_threads, 0);
    impl->stranger_pool =
        std::make_unique<WorkPool>("vokra-pages-any", limits.stranger_threads, limits.stranger_queue);
    Impl* s = impl.get();
    s->loop = spawn_named("vokra-page-door", [s] { s->run(); });
    return std::unique_ptr<PageGate>(new PageGate(std::move(impl)));
}

int PageGate::port() const { return impl_->port; }

// Must not be called from serve or the callback, as it joins the threads they run on. The loop
// ends first so that nothing more is submitted, then the pools so that no worker holds a
// connection; only then are the descriptors closed and the lists of raw pointers cleared. The
// destructor calls it too, and a second call returns at once.
void PageGate::stop() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopping = true;
    const std::uint64_t one = 1;
    (void)!::write(impl_->wake_fd, &one, sizeof one);
    if (impl_->loop.joinable()) impl_->loop.join();
    impl_->finish_busy();
    impl_->trusted_pool->stop();
    impl_->stranger_pool->stop();
    for (auto& [fd, c] : impl_->conns) ::close(fd);
    impl_->conns.clear();
    impl_->strangers.clear();
    impl_->strangers_of.clear();
}

}  // namespace platform::shell
