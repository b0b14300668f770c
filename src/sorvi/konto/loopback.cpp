#include "sorvi/konto/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/lifetime.h"
#include "sorvi/konto/text.h"
#include "sorvi/net/url.h"

namespace sorvi::konto::loopback {
namespace {
// Atomic because the sign-in that sets it and the thread that answers a request need not be the
// same.
std::atomic<bool> g_norwegian{false};

std::string sys_error(int e) { return std::strerror(e); }

// U8_NEXT moves i past one sequence and gives a negative c for an ill-formed one, so truncated or
// stray bytes end the scan with false. Empty input counts as valid.
bool valid_utf8(std::string_view s) {
    int32_t i = 0, n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(s.data(), i, n, c);
        if (c < 0) return false;
    }
    return true;
}

// Gives 0 to 15, or -1 for a character that is no hex digit; form_decode tests for that before it
// combines two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding: "+" is a space, percent escapes decoded, bad UTF-8 replaced.
std::string form_decode(std::string_view s) {
    // Percent escapes give bytes, not characters, so they are collected first and read as UTF-8
    // only afterwards: "%C3%A5" becomes the bytes C3 A5 and then the one character "å". An
    // incomplete or malformed escape such as "%4" or "%zz" stays as written.
    std::string raw;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            raw += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            raw += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            raw += s[i];
        }
    }
    std::string out;
    for (UChar32 c : text::code_points(raw)) text::append(out, c);
    return out;
}

// Collects the differing bits of all bytes in acc instead of stopping at the first mismatch, so
// for equal lengths the time does not show how many leading bytes were right. Different lengths
// return at once.
bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char acc = 0;
    for (std::size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
    return acc == 0;
}

bool is_loopback_peer(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (ss.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
}

// Whether the bytes read so far hold the whole request head: the request
// line and the header lines up to an empty one.
bool head_complete(std::string_view buf) {
    // The request line is skipped first, so an empty line counts only after it: "GET /
    // HTTP/1.1\r\n" is not complete, and a further "\r\n" completes it. Bare "\n" endings are
    // taken too.
    auto first = buf.find('\n');
    if (first == std::string_view::npos) return false;
    std::size_t pos = first + 1;
    while (pos < buf.size()) {
        auto nl = buf.find('\n', pos);
        if (nl == std::string_view::npos) return false;
        std::string_view line = buf.substr(pos, nl - pos);
        if (line.empty() || line == "\r") return true;
        pos = nl + 1;
    }
    return false;
}

struct Heading {
    const char* en_h;
    const char* en_m;
    const char* nb_h;
    const char* nb_m;
};
// Indexed by the numeric value of RedirectPage, so the entries must stay in the order of that
// enum, and a new page needs its entry at the same position.
const Heading kPages[] = {
    {"You're signed in", "You can close this tab and go back to Vokra.", "Du er logget inn",
     "Du kan lukke denne fanen og gå tilbake til Vokra."},
    {"Sign-in didn't work", "Go back to Vokra and try again.", "Innloggingen gikk ikke",
     "Gå tilbake til Vokra og prøv på nytt."},
    {"Sign-in was cancelled", "Go back to Vokra if you want to try again.", "Innloggingen ble avbrutt",
     "Gå tilbake til Vokra hvis du vil prøve igjen."},
    {"This link has expired", "Start signing in again from Vokra.", "Denne lenken er gammel",
     "Start innloggingen på nytt fra Vokra."},
    {"Not found", "This page doesn't exist.", "Ikke funnet", "Denne siden finnes ikke."},
    {"Your calendar is connected", "You can close this tab and go back to Vokra.", "Kalenderen er koblet til",
     "Du kan lukke denne fanen og gå tilbake til Vokra."},
    {"The calendar wasn't connected", "Go back to Vokra and try again.", "Kalenderen ble ikke koblet til",
     "Gå tilbake til Vokra og prøv på nytt."},
    {"The connection was cancelled", "Go back to Vokra if you want to try again.", "Tilkoblingen ble avbrutt",
     "Gå tilbake til Vokra hvis du vil prøve igjen."},
};

// send may take only part of the data, so the loop drops what was sent and goes on with the rest.
// MSG_NOSIGNAL turns a browser that has gone away into an EPIPE error here instead of a SIGPIPE
// that could end the process.
bool write_all(int fd, std::string_view data, std::string& err) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = sys_error(errno);
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

enum class Outcome { Dropped, Answered, Result, Cancelled, TimedOut };
}  // namespace

void set_norwegian_pages(bool on) { g_norwegian.store(on); }
bool norwegian_pages() { return g_norwegian.load(); }

// Closes the socket held so far before taking over the other one; the self-check keeps a self-move
// from closing the descriptor it is meant to keep.
Socket& Socket::operator=(Socket&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.release();
    }
    return *this;
}

void Socket::close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number makes a second close harmless; otherwise the destructor could close an
    // unrelated descriptor that had since been given the same number.
    fd_ = -1;
}

std::expected<Listener, std::string> bind_listener(std::span<const std::uint16_t> ports) {
    // Returned as it stands when the list of ports is empty; otherwise each failing port
    // overwrites it, so the caller sees the error of the last one tried.
    std::string last = "no port to try";
    for (std::uint16_t port : ports) {
        Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!s) {
            last = sys_error(errno);
            continue;
        }
        int one = 1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // SO_REUSEADDR must be set before bind: it lets a new sign-in take a port that still has
        // old connections in TIME_WAIT. A failure in any of the three calls moves on to the next
        // port, and s closes its socket as it leaves scope.
        if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.fd(), 128) != 0) {
            last = sys_error(errno);
            continue;
        }
        // Asks the system for the port actually bound, which matters for port 0, where the kernel
        // chooses one. A failure here ends the whole call instead of trying the next port.
        sockaddr_storage got{};
        socklen_t len = sizeof got;
        if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&got), &len) != 0) return std::unexpected(sys_error(errno));
        std::uint16_t bound = 0;
        if (got.ss_family == AF_INET) {
            bound = ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port);
        } else if (got.ss_family == AF_INET6) {
            bound = ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
        } else {
            return std::unexpected(sys_error(EINVAL));
        }
        return Listener{std::move(s), bound};
    }
    return std::unexpected(last);
}

// Checks the shape of the request first, then the state, and only then reads the query. A status
// of 0 marks a Served that carries a result; the caller of wait_for_callback picks its page later.
Served serve_request_line(std::string_view line, const std::string& state) {
    Served not_found{std::nullopt, 404, RedirectPage::NotFound};
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (i < line.size()) {
        while (i < line.size() && ws(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !ws(line[i])) ++i;
        if (i > start) parts.push_back(line.substr(start, i - start));
    }
    // Exactly three words are needed, such as "GET /callback/abc?code=1 HTTP/1.1"; other methods,
    // a missing version and HTTP/2 all get the 404 page.
    if (parts.size() != 3 || parts[0] != "GET" || parts[2].substr(0, 7) != "HTTP/1.") return not_found;
    std::string_view target = parts[1];
    std::string_view path = target.substr(0, target.find('?'));
    if (path.substr(0, kCallbackPrefix.size()) != kCallbackPrefix || path.size() <= kCallbackPrefix.size())
        return not_found;
    std::string_view segment = path.substr(kCallbackPrefix.size());
    // The state must be the single last segment: "/callback/abc/x" is a 404, not a wrong state.
    if (segment.find('/') != std::string_view::npos) return not_found;
    // A well-formed path with another state, for instance from a tab of an earlier attempt, gets
    // the expired-link page and leaves the current wait running.
    if (!constant_time_equal(segment, state)) return {std::nullopt, 400, RedirectPage::LinkExpired};

    CallbackResult r;
    // The host is only there to make the target a full URL for the parser. By now the state has
    // matched, so a target that does not parse ends the sign-in as refused instead of giving a
    // page.
    if (!net::Url::parse("http://127.0.0.1" + std::string(target))) {
        r.error = "bad_request";
        return {r, 0, {}};
    }
    std::optional<std::string> code, error, description;
    auto q = target.find('?');
    if (q != std::string_view::npos) {
        std::string_view query = target.substr(q + 1);
        query = query.substr(0, query.find('#'));
        while (!query.empty()) {
            auto amp = query.find('&');
            std::string_view pair = query.substr(0, amp);
            query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
            auto eq = pair.find('=');
            std::string key = form_decode(pair.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
            // An empty value counts as absent, so "code=" ends as "no_code" and "error=" does not
            // hide a code.
            if (value.empty()) continue;
            if (key == "code") {
                code = value;
            } else if (key == "error") {
                // The more specific error_code wins in either order: it overwrites an earlier
                // error, and a later error is ignored once one is set. Both "error=a&error_code=b"
                // and "error_code=b&error=a" give "b".
                if (!error) error = value;
            } else if (key == "error_code") {
                error = value;
            } else if (key == "error_description") {
                description = value;
            }
        }
    }
    // An error takes precedence over a code when the query holds both.
    if (error) {
        r.error = *error;
        r.description = description;
    } else if (code) {
        r.kind = CallbackResult::Kind::Code;
        r.code = *code;
    } else {
        r.error = "no_code";
        r.description = description;
    }
    return {r, 0, {}};
}

std::string page_html(RedirectPage page, bool norwegian) {
    // The enum value is used as an index without a range check, so page must be one of the named
    // values.
    const auto& p = kPages[static_cast<int>(page)];
    std::string heading = norwegian ? p.nb_h : p.en_h;
    std::string message = norwegian ? p.nb_m : p.en_m;
    return std::string("<!doctype html><html lang=\"") + (norwegian ? "nb" : "en") +
           "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\"><title>" +
           heading +
           " · Vokra</title><style>body{margin:0;min-height:100vh;display:grid;place-items:center;font:16px/1.5 "
           "-apple-system,BlinkMacSystemFont,system-ui,sans-serif;background:#f5f4ef;color:#1c1f1c}main{max-width:"
           "26rem;padding:2rem;text-align:center}h1{font-size:1.3rem;font-weight:600;margin:0 0 .4rem}p{margin:0;"
           "color:#5b605b}@media (prefers-color-scheme:dark){body{background:#141614;color:#ecefea}p{color:#a6aba5}}"
           "</style></head><body><main><h1>" +
           heading + "</h1><p>" + message + "</p></main></body></html>";
}

std::string page_answer(std::uint16_t status, RedirectPage page, bool norwegian) {
    // The body is built first because Content-Length must give its size in bytes; "å" counts as
    // two in UTF-8. The policy header permits inline styles and nothing else, so a script, image
    // or font added to page_html would not load.
    std::string body = page_html(page, norwegian);
    const char* reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : status == 404 ? "Not Found" : "Error";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\n"
           "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\nConnection: close\r\n\r\n" +
           body;
}

// Leaves the descriptor open after the shutdown; it is closed when the Socket's owner lets go of
// it. The language is the one set at this moment, not the one at the time the request arrived.
std::expected<void, std::string> respond(const Socket& connection, std::uint16_t status, RedirectPage page) {
    std::string err;
    if (!write_all(connection.fd(), page_answer(status, page, norwegian_pages()), err)) return std::unexpected(err);
    ::shutdown(connection.fd(), SHUT_RDWR);
    return {};
}

// Takes the listener by value, so the port is released on every way out. Blocks its thread until a
// result, the deadline or a stale attempt; context.current_attempt must be set, as it is called
// without a check.
std::expected<Callback, WaitError> wait_for_callback(Listener listener, const std::string& state,
                                                     platform::Clock::steady_time deadline, std::uint64_t attempt,
                                                     const WaitContext& context) {
    platform::Clock& clock = context.clock ? *context.clock : *platform::default_clock();
    // A newer attempt, a cancel or the program's quit ends the wait.
    auto stale = [&] { return context.current_attempt() != attempt || platform::lifetime::quitting(); };
    int lfd = listener.socket.fd();
    // With a blocking listener accept4 would sit there until a browser came, and neither a cancel
    // nor the deadline would be noticed.
    int flags = ::fcntl(lfd, F_GETFL);
    if (flags < 0 || ::fcntl(lfd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(WaitError::Cancelled);
    for (;;) {
        if (stale()) return std::unexpected(WaitError::Cancelled);
        if (clock.now() >= deadline) return std::unexpected(WaitError::TimedOut);
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        int cfd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cfd < 0) {
            if (errno == EINTR) continue;
            // Usually nobody is connecting yet. Waiting at most one slice for the listener keeps
            // the loop from spinning and brings it back to the checks above.
            pollfd p{lfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(kSlice.count()));
            continue;
        }
        Socket conn(cfd);
        if (!is_loopback_peer(peer)) continue;
        // Read the head in slices, looking at the counter and the deadline
        // between them; the whole head must come within kHeadTime.
        auto accepted = clock.now();
        if (context.accepted) context.accepted();
        std::string buf;
        bool eof = false;
        Outcome outcome = Outcome::Dropped;
        for (;;) {
            if (stale()) return std::unexpected(WaitError::Cancelled);
            if (clock.now() >= deadline) return std::unexpected(WaitError::TimedOut);
            // Leaves outcome at Dropped, so a slow client loses its connection while the wait
            // itself goes on. The limit counts from accept, not from the last byte received.
            if (clock.now() - accepted >= kHeadTime) break;
            pollfd p{conn.fd(), POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(kSlice.count()));
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            char chunk[8192];
            // Never zero, because the loop ends once buf reaches kHeadLimit; a recv of zero bytes
            // would look like the client closing. After 12,000 bytes the room is 4,384, so the
            // buffer cannot pass the limit.
            std::size_t room = kHeadLimit - buf.size();
            ssize_t n = ::recv(conn.fd(), chunk, std::min(room, sizeof chunk), 0);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                break;
            }
            if (n == 0) {
                eof = true;
            } else {
                buf.append(chunk, static_cast<std::size_t>(n));
            }
            // A client that closes early or fills the limit still has its first line judged, since
            // the header lines are not used.
            if (eof || buf.size() >= kHeadLimit || head_complete(buf)) {
                outcome = Outcome::Result;
                break;
            }
        }
        if (outcome != Outcome::Result) continue;  // dropped without an answer
        auto nl = buf.find('\n');
        if (nl == std::string::npos && !eof && buf.size() < kHeadLimit) continue;
        std::string line = buf.substr(0, nl == std::string::npos ? buf.size() : nl + 1);
        if (!valid_utf8(line)) continue;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.empty()) continue;
        // Blocking again for the answer.
        int cf = ::fcntl(conn.fd(), F_GETFL);
        // The socket was accepted non-blocking, and write_all treats EAGAIN as a failure, so a
        // full send buffer would otherwise cut the page short.
        if (cf >= 0) ::fcntl(conn.fd(), F_SETFL, cf & ~O_NONBLOCK);
        Served s = serve_request_line(line, state);
        if (!s.result) {
            (void)respond(conn, s.status, s.page);
            continue;
        }
        // The connection moves out with the result and the browser keeps loading until the caller
        // answers through it.
        return Callback{std::move(conn), std::move(*s.result)};
    }
}

}  // namespace sorvi::konto::loopback
