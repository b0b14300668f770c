#pragma once
// The loopback redirect server of the browser sign-in: one listener on
// 127.0.0.1 (ports 48711 to 48713), a blocking wait for the browser's
// redirect to "/callback/<state>", and the short answer pages (shared with
// the calendar's connection, pages 5 to 7).
//
// A connection's request head is read in poll slices of at most 50 ms; the
// attempt counter and the deadline are checked between slices, and a head
// not complete 3 s after accept drops the connection, so a trickling client
// cannot hold the wait.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/clock.h"

namespace sorvi::konto::loopback {

inline constexpr std::array<std::uint16_t, 3> kPorts{48711, 48712, 48713};
inline constexpr std::string_view kCallbackPrefix = "/callback/";
inline constexpr std::size_t kHeadLimit = 16'384;
inline constexpr std::chrono::milliseconds kSlice{50};
inline constexpr std::chrono::seconds kHeadTime{3};

enum class RedirectPage {
    SignedIn,
    SignInFailed,
    SignInCancelled,
    LinkExpired,
    NotFound,
    CalendarConnected,
    CalendarFailed,
    CalendarCancelled,
};

// Pages are Norwegian ("nb") while set, else English; set by each browser
// sign-in as it starts.
void set_norwegian_pages(bool on);
bool norwegian_pages();

// An owned socket.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& o) noexcept : fd_(o.release()) {}
    Socket& operator=(Socket&& o) noexcept;
    ~Socket() { close(); }
    int fd() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void close();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct Listener {
    Socket socket;
    std::uint16_t port = 0;
};

struct CallbackResult {
    enum class Kind { Code, Refused };
    Kind kind = Kind::Refused;
    std::string code;   // Code
    std::string error;  // Refused
    std::optional<std::string> description;
    bool operator==(const CallbackResult&) const = default;
};

enum class WaitError { Cancelled, TimedOut };

struct Callback {
    Socket connection;
    CallbackResult result;
};

// The first of `ports` that binds, or the last system error.
std::expected<Listener, std::string> bind_listener(std::span<const std::uint16_t> ports = kPorts);

// What the wait reads: the current attempt number, and the clock of the
// deadline and of the per-connection limit.
struct WaitContext {
    std::function<std::uint64_t()> current_attempt;
    platform::Clock* clock = nullptr;
    // Told of each accepted connection (tests step their clock after it).
    std::function<void()> accepted{};
};

std::expected<Callback, WaitError> wait_for_callback(Listener listener, const std::string& state,
                                                     platform::Clock::steady_time deadline, std::uint64_t attempt,
                                                     const WaitContext& context);

// The result a request line carries, or the page it gets (404, 400).
struct Served {
    std::optional<CallbackResult> result;
    std::uint16_t status = 0;
    RedirectPage page = RedirectPage::NotFound;
};
Served serve_request_line(std::string_view line, const std::string& state);

std::string page_html(RedirectPage page, bool norwegian);
std::string page_answer(std::uint16_t status, RedirectPage page, bool norwegian);
// Writes the whole answer and shuts the connection down.
std::expected<void, std::string> respond(const Socket& connection, std::uint16_t status, RedirectPage page);

}  // namespace sorvi::konto::loopback
