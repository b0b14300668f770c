/*
 * Sits between Wayland clients and a compositor and hides chosen globals, or lowers the version
 * they are offered at. The constructor listens on a socket in a temporary directory and starts a
 * thread; each client accepted there gets its own connection to the compositor, and loop() moves
 * messages both ways with read_some() and pass(). Requests are only watched, to learn which object
 * ids are registries; events on those ids are what gets filtered. The client list belongs to the
 * thread, and the destructor reaches it through a stop flag and a pipe.
 */
#include "platform/testing/wayland_filter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>

#include "platform/testing/temp_dir.h"

namespace platform::testing {

namespace {

// The wire: each message is the object's id and a word of size (high half)
// and opcode; wl_display (object 1) opcode 1 is get_registry(new_id), and
// a registry's event 0 is global(name, interface, version).
constexpr std::uint32_t kDisplay = 1, kGetRegistry = 1, kGlobal = 0;
constexpr std::size_t kMaxFds = 28;

// Copied with memcpy because the text buffer promises no alignment. The caller makes sure that
// four bytes are there; they are in host byte order, as on the wire.
std::uint32_t word(const std::string& b, std::size_t at) {
    std::uint32_t w = 0;
    std::memcpy(&w, b.data() + at, 4);
    return w;
}

int connect_to(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// One direction of one client: bytes and descriptors read, not yet passed on.
struct Way {
    int from = -1, to = -1;
    std::string bytes;
    std::vector<int> fds;
};

bool send_all(int to, const std::string& out, std::vector<int>& fds) {
    std::size_t done = 0;
    while (done < out.size()) {
        iovec io{const_cast<char*>(out.data() + done), out.size() - done};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
        if (!fds.empty()) {
            m.msg_control = control;
            m.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE.
        const ssize_t n = ::sendmsg(to, &m, MSG_NOSIGNAL);
        if (n <= 0) return false;
        // The receiver now has its own references, so ours are closed. Clearing the list keeps a
        // short write from sending them twice; after a failure they stay in it for close_client().
        for (int fd : fds) ::close(fd);
        fds.clear();
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

struct WaylandFilter::Impl {
    TempDir dir{"vokra-wl-filter"};
    std::string compositor, socket, error;
    std::vector<std::string> hidden;
    int listener = -1, wake_r = -1, wake_w = -1;
    std::atomic<bool> stop{false};
    std::thread thread;

    // Both ways share the same two sockets with the ends swapped: up.from is down.to, and up.to is
    // down.from.
    struct Client {
        Way up, down;  // to the compositor, to the client
        // A set, since a client may ask for more than one registry.
        std::set<std::uint32_t> registries;
        bool open = true;
    };
    std::vector<std::unique_ptr<Client>> clients;

    // Reads what is there; false once the peer is gone.
    static bool read_some(Way& w) {
        char buf[65536];
        iovec io{buf, sizeof buf};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(w.from, &m, MSG_CMSG_CLOEXEC);
        if (n <= 0) return false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                // The length counts the control header: on 64-bit, two descriptors give 24 - 16 =
                // 8 bytes, and 8 / 4 = 2.
                const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                const int* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
                w.fds.insert(w.fds.end(), fds, fds + count);
            }
        w.bytes.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // Passes on the whole messages read so far, less the hidden globals.
    bool pass(Client& c, Way& w, bool upward) {
        std::string out;
        std::size_t at = 0;
        while (w.bytes.size() - at >= 8) {
            const std::uint32_t object = word(w.bytes, at), second = word(w.bytes, at + 4);
            const std::size_t size = second >> 16;
            const std::uint32_t opcode = second & 0xffff;
            // The size includes the 8-byte header. A smaller one is malformed, and 0 would keep
            // the loop at the same place forever.
            if (size < 8) return false;
            // An incomplete message stays buffered. With 20 bytes read, a message of 12 is passed
            // on and the 8 bytes of the next wait for the rest.
            if (w.bytes.size() - at < size) break;
            bool keep = true;
            if (upward && object == kDisplay && opcode == kGetRegistry && size >= 12) {
                // Noted before the request is forwarded, so the id is known by the time its first
                // global comes back.
                c.registries.insert(word(w.bytes, at + 8));
            } else if (!upward && opcode == kGlobal && c.registries.count(object) && size >= 16) {
                // The length includes the closing null, and the string is padded to four bytes
                // with the version after it. For "wl_seat" both len and padded are 8, the version
                // is at offset 24 and the message is 28 bytes long.
                const std::size_t len = word(w.bytes, at + 12);
                const std::size_t padded = (len + 3) & ~std::size_t{3};
                if (len > 0 && 16 + padded + 4 <= size) {
                    const std::string name(w.bytes.data() + at + 16, len - 1);
                    // Only an entry that is the bare interface name drops the event; one with "@"
                    // does not match here and is handled below.
                    keep = std::find(hidden.begin(), hidden.end(), name) == hidden.end();
                    // "<interface>@<version>": offered at that version at most.
                    for (const auto& h : hidden)
                        if (h.starts_with(name + "@")) {
                            // With "wl_seat@5" an offer of 7 becomes 5, and 3 stays 3. The number
                            // is overwritten in place, so the message size stays right. What
                            // follows "@" must be a number, as stoul throws otherwise.
                            const std::uint32_t most = static_cast<std::uint32_t>(std::stoul(h.substr(name.size() + 1)));
                            if (word(w.bytes, at + 16 + padded) > most)
                                std::memcpy(w.bytes.data() + at + 16 + padded, &most, 4);
                        }
                }
            }
            if (keep) out.append(w.bytes, at, size);
            at += size;
        }
        w.bytes.erase(0, at);
        // Descriptors travel with bytes: they wait for the next message passed on.
        if (out.empty()) return true;
        return send_all(w.to, out, w.fds);
    }

    // Closing the two sockets of up covers down as well. The entry is only marked here, because
    // loop() may still hold pointers to it; the erase comes at the end of the turn.
    static void close_client(Client& c) {
        for (Way* w : {&c.up, &c.down})
            for (int fd : w->fds) ::close(fd);
        ::close(c.up.from);
        ::close(c.up.to);
        c.open = false;
    }

    void loop() {
        while (!stop.load()) {
            // The first two places are fixed, so whose[i] belongs to fds[i + 2]: the second
            // client's downward way is whose[3] and fds[5].
            std::vector<pollfd> fds{{listener, POLLIN, 0}, {wake_r, POLLIN, 0}};
            std::vector<std::pair<Client*, bool>> whose;
            for (auto& c : clients) {
                fds.push_back({c->up.from, POLLIN, 0});
                whose.emplace_back(c.get(), true);
                fds.push_back({c->down.from, POLLIN, 0});
                whose.emplace_back(c.get(), false);
            }
            if (::poll(fds.data(), fds.size(), 500) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                // If the compositor can't be reached, the client is closed again at once.
                const int server = client >= 0 ? connect_to(compositor) : -1;
                if (server >= 0) {
                    auto c = std::make_unique<Client>();
                    c->up = {client, server, {}, {}};
                    c->down = {server, client, {}, {}};
                    // The new client has no place in this turn's poll set and is first served in
                    // the next. The clients are held by pointer, so growing the vector leaves
                    // those in whose valid.
                    clients.push_back(std::move(c));
                } else if (client >= 0) {
                    ::close(client);
                }
            }
            for (std::size_t i = 0; i < whose.size(); ++i) {
                auto [c, upward] = whose[i];
                // Both ways of a client can be ready in one turn. If the first closed it, the
                // second must be skipped, as its descriptors are gone.
                if (!c->open || !(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Way& w = upward ? c->up : c->down;
                if (!read_some(w) || !pass(*c, w, upward)) close_client(*c);
            }
            std::erase_if(clients, [](const auto& c) { return !c->open; });
        }
        for (auto& c : clients) close_client(*c);
    }
};

WaylandFilter::WaylandFilter(const std::string& compositor_socket, std::vector<std::string> hidden)
    : impl_(std::make_unique<Impl>()) {
    auto& i = *impl_;
    i.compositor = compositor_socket;
    i.hidden = std::move(hidden);
    i.socket = (i.dir.path() / "wayland-filter").string();
    int p[2];
    // A failure here or below leaves the reason in error and starts no thread, so ok() is false.
    if (::pipe2(p, O_CLOEXEC) != 0) {
        i.error = "no pipe";
        return;
    }
    i.wake_r = p[0];
    i.wake_w = p[1];
    i.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, i.socket.c_str(), sizeof a.sun_path - 1);
    if (i.listener < 0 || ::bind(i.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(i.listener, 16) != 0) {
        i.error = "the filter's socket " + i.socket + ": " + std::strerror(errno);
        return;
    }
    // The socket is already listening, so clients can connect as soon as the constructor returns.
    i.thread = std::thread([&i] { i.loop(); });
}

WaylandFilter::~WaylandFilter() {
    auto& i = *impl_;
    i.stop.store(true);
    // The byte ends a poll() that could otherwise last up to 500 ms. The flag is set first, so the
    // woken thread finds it.
    if (i.wake_w >= 0) (void)!::write(i.wake_w, "x", 1);
    if (i.thread.joinable()) i.thread.join();
    // Closed after the join, since the thread polls the listener and the pipe until it ends.
    for (int fd : {i.listener, i.wake_r, i.wake_w})
        if (fd >= 0) ::close(fd);
}

bool WaylandFilter::ok() const { return impl_->error.empty() && impl_->thread.joinable(); }
const std::string& WaylandFilter::error() const { return impl_->error; }
const std::string& WaylandFilter::socket() const { return impl_->socket; }

}  // namespace platform::testing
