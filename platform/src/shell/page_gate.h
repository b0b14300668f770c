#pragma once
// The page server's door on 127.0.0.1: one thread accepts every connection
// and reads each request's head and body without holding a worker, so a
// peer that sends slowly or not at all costs a descriptor and a little
// memory, never a thread. Only whole requests go on to a worker:
//
// - a request whose head the `trusted` check admits (the window's token, its
//   session, its launch code), and every later one on that connection, goes
//   to the trusted workers; every other to a small pool of its own with a
//   bounded queue (over it: 503, the connection closed);
// - a connection that sends no byte of a request for `idle`, or does not
//   finish head and body within `request` of its first byte, is closed;
// - heads over `head_bytes`, bodies over their bound (`stranger_body` before
//   the head is trusted) and a length that cannot be read: answered 4xx and
//   closed; a chunked body is read to its end like any other;
// - at most `connections` in all and `per_peer` strangers (connections
//   without a trusted request yet) of one address: a newcomer over either
//   bound takes the place of the longest-waiting stranger (of its address,
//   or of all), so a flood only churns itself and the page's next
//   connection still gets in; with no stranger to close, it is refused.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::shell {

struct RequestHead {
    std::string_view method;
    std::string_view target;
    std::vector<std::pair<std::string_view, std::string_view>> headers;

    // The values of a header (its name in any case).
    std::vector<std::string_view> values(std::string_view name) const;
};

struct GateLimits {
    std::size_t connections = 0;  // 0: the descriptor budget, at most 16,384
    std::size_t per_peer = 4096;
    std::chrono::milliseconds idle{5000};
    std::chrono::milliseconds request{5000};
    std::size_t head_bytes = 32 * 1024;
    std::size_t stranger_body = 64 * 1024;
    std::size_t body = 64u * 1024 * 1024;
    std::size_t stranger_bytes = 64u * 1024 * 1024;  // buffered for all strangers together
    int trusted_threads = 24;
    int stranger_threads = 4;
    std::size_t stranger_queue = 256;
};

// Serves the one whole request at the front of the stream; false when the
// connection is to close afterwards.
using ServeOne = std::function<bool(httplib::Stream&)>;

class PageGate {
public:
    static std::expected<std::unique_ptr<PageGate>, std::string> open(GateLimits limits,
                                                                      std::function<bool(const RequestHead&)> trusted,
                                                                      ServeOne serve);
    ~PageGate();

    int port() const;
    // Closes every connection (an answer being written gets a second to go
    // out) and joins the threads.
    void stop();

    struct Impl;

private:
    explicit PageGate(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::shell
