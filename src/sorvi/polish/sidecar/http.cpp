/*
 * Talks HTTP/1.1 to the model server over a Unix domain socket, with a new connection for each
 * request. chat builds the JSON body, http_request sends it and reads until response_complete is
 * satisfied or the server closes, and parse_response splits the bytes into status and body. chat
 * then takes the text and the finish reason from the first choice. Failures travel back as a
 * SidecarError, either a time-out or a request error with a short text. The only shared state is
 * the last timings line, which a mutex guards.
 */
#include "sorvi/polish/sidecar/http.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/bounded_json.h"
#include "platform/system/process.h"

namespace polish::sidecar {
namespace {

using Clock = std::chrono::steady_clock;

// A socket with SO_RCVTIMEO or SO_SNDTIMEO reports an expired wait as EAGAIN, so that counts as a
// time-out here and not as a failed request.
SidecarError io_error(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) return SidecarError::timeout();
    return SidecarError::request(std::string(io_error_kind_text(err)));
}

timeval to_timeval(std::chrono::nanoseconds d) {
    // Rounded up and at least 1 µs, because a zero timeval would switch the time-out off. 1.5 s
    // gives 1 s and 500000 µs; 200 ns gives 1 µs.
    auto us = std::chrono::ceil<std::chrono::microseconds>(d).count();
    if (us <= 0) us = 1;
    return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

bool set_timeout(int fd, int option, std::chrono::nanoseconds d) {
    const timeval tv = to_timeval(d);
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Changes only A to Z, whatever the locale; other bytes pass through, so the length stays the
// same.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_trim_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_trim_space(s.back())) s.remove_suffix(1);
    return s;
}

// An unsigned number in `base`, with an optional leading "+".
template <class T>
std::optional<T> parse_unsigned(std::string_view s, int base = 10) {
    // from_chars takes no "+" itself, so it is removed first. All the remaining text must be
    // digits of the base and fit T: "12x", "-1", an empty string and an overflow each give none.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// What the reader needs to know to find the end of the body. content_length is looked at before
// chunked wherever both could apply.
struct Head {
    std::string lowered;
    std::optional<std::uint64_t> content_length;  // the first such line, when it parses
    bool chunked = false;
};

Head read_head(std::string_view head) {
    Head h;
    h.lowered = ascii_lower(head);
    // The views below point into h.lowered, so it must not change while the lines are read.
    std::string_view rest = h.lowered;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > 14 && line.starts_with("content-length:")) {
            // "content-length:" is 15 characters long, so the value starts there. The search ends
            // at the first such line even when its value does not parse, which leaves
            // content_length empty.
            h.content_length = parse_unsigned<std::uint64_t>(trim(line.substr(15)));
            break;
        }
    }
    // Looks for this exact spelling, with one space after the colon and in any letter case, since
    // the head was lower-cased.
    h.chunked = h.lowered.find("transfer-encoding: chunked") != std::string::npos;
    return h;
}

// Joins the chunks of a body. "5\r\nhello\r\n0\r\n\r\n" gives "hello": size 5, five bytes, the
// line end after them, then size 0, which stops the loop. A size that does not parse stops it too,
// and what was gathered so far is returned.
std::string dechunk(std::string_view body) {
    std::string out;
    while (body.size() >= 2) {
        const auto crlf = body.find("\r\n");
        if (crlf == std::string_view::npos) break;
        std::string_view size_text = body.substr(0, crlf);
        // Anything after ";" is a chunk extension and not part of the size.
        size_text = trim(size_text.substr(0, size_text.find(';')));
        const auto size = parse_unsigned<std::uint64_t>(size_text, 16);
        if (!size || *size == 0) break;
        body.remove_prefix(crlf + 2);
        // The last chunk may be cut short, so no more is taken than is there. The minimum is
        // formed in 64 bits before the cast, so a huge size cannot wrap.
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(*size, body.size()));
        out.append(body.substr(0, take));
        body.remove_prefix(take);
        body.remove_prefix(std::min<std::size_t>(2, body.size()));
    }
    return out;
}

// Gives "-" for a missing key, a negative number, a fraction or a value that is no object, so the
// timings line keeps its shape whatever the server sends.
std::string integer_or_dash(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return "-";
    auto it = obj.find(key);
    if (it == obj.end()) return "-";
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::to_string(it->get<std::int64_t>());
    return "-";
}

// Guards timings_slot. Both are function-local statics, created on first use, and initialisation
// by several threads at once is handled by the language.
std::mutex& timings_mu() {
    static std::mutex mu;
    return mu;
}
std::string& timings_slot() {
    static std::string slot;
    return slot;
}

}  // namespace

// The views refer to string literals, so they stay valid after the call. An error not listed gets
// the default text.
std::string_view io_error_kind_text(int err) {
    switch (err) {
        case ENOENT: return "entity not found";
        case EACCES:
        case EPERM: return "permission denied";
        case ECONNREFUSED: return "connection refused";
        case ECONNRESET: return "connection reset";
        case EHOSTUNREACH: return "host unreachable";
        case ENETUNREACH: return "network unreachable";
        case ECONNABORTED: return "connection aborted";
        case ENOTCONN: return "not connected";
        case EADDRINUSE: return "address in use";
        case EADDRNOTAVAIL: return "address not available";
        case ENETDOWN: return "network down";
        case EPIPE: return "broken pipe";
        case EEXIST: return "entity already exists";
        // EWOULDBLOCK has the same value on Linux, so a case of its own would be a duplicate
        // label.
        case EAGAIN: return "operation would block";
        case ENOTDIR: return "not a directory";
        case EISDIR: return "is a directory";
        case ENOTEMPTY: return "directory not empty";
        case EROFS: return "read-only filesystem or storage medium";
        case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
        case ESTALE: return "stale network file handle";
        case EINVAL: return "invalid input parameter";
        case ETIMEDOUT: return "timed out";
        case ENOSPC: return "no storage space";
        case ESPIPE: return "seek on unseekable file";
        case EDQUOT: return "filesystem quota exceeded";
        case EFBIG: return "file too large";
        case EBUSY: return "resource busy";
        case ETXTBSY: return "executable file busy";
        case EDEADLK: return "deadlock";
        case EXDEV: return "cross-device link or rename";
        case EMLINK: return "too many links";
        case ENAMETOOLONG: return "invalid filename";
        case E2BIG: return "argument list too long";
        case EINTR: return "operation interrupted";
        case ENOSYS: return "unsupported";
        case ENOMEM: return "out of memory";
        default: return "uncategorized error";
    }
}

std::string SidecarError::debug() const {
    if (kind == Kind::Timeout) return "Timeout";
    std::string out = "Request(\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\")";
}

// Tells the receive loop when it may stop without waiting for the server to close. It looks at
// everything received so far each time, so it has no state to keep between calls.
bool response_complete(std::string_view received) {
    if (received.size() < 4) return false;
    const auto end = received.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    const Head h = read_head(received.substr(0, end));
    const std::string_view body = received.substr(end + 4);
    // With a stated length of 0, the answer is complete as soon as its head is.
    if (h.content_length) return body.size() >= *h.content_length;
    if (h.chunked) return body.size() >= 5 && body.find("0\r\n\r\n") != std::string_view::npos;
    // With neither a length nor chunks, only the closing of the connection marks the end, so the
    // loop reads on until then.
    return false;
}

std::expected<HttpReply, SidecarError> parse_response(std::string_view received) {
    const auto end = received.find("\r\n\r\n");
    // Also the result when the server closes without sending anything.
    if (end == std::string_view::npos) return std::unexpected(SidecarError::request("closed"));
    const std::string_view head = received.substr(0, end);
    std::string_view words = head;
    auto next_word = [&]() -> std::string_view {
        std::size_t i = 0;
        while (i < words.size() && is_trim_space(words[i])) ++i;
        std::size_t j = i;
        while (j < words.size() && !is_trim_space(words[j])) ++j;
        const auto w = words.substr(i, j - i);
        words.remove_prefix(j);
        return w;
    };
    // Skips the protocol version, so that "HTTP/1.1 200 OK" yields 200. A status that is missing,
    // not a number or above 65535 gives "bad status".
    next_word();
    const auto status = parse_unsigned<std::uint16_t>(next_word());
    if (!status) return std::unexpected(SidecarError::request("bad status"));
    const Head h = read_head(head);
    std::string_view body = received.substr(end + 4);
    HttpReply reply{*status, {}};
    if (h.content_length) {
        // Bytes beyond the stated length are dropped. If the connection closed early, the body is
        // as long as what arrived.
        reply.body = body.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(*h.content_length, body.size())));
    } else if (h.chunked) {
        reply.body = dechunk(body);
    } else {
        reply.body = body;
    }
    return reply;
}

// Whether the answer received so far holds, or states, more than an answer
// of the server may.
bool past_answer_limit(std::string_view received) {
    const auto end = received.find("\r\n\r\n");
    // Before the head is complete, all bytes received count towards the limit, so an endless head
    // is stopped as well.
    if (end == std::string_view::npos) return received.size() > kAnswerLimit;
    const Head h = read_head(received.substr(0, end));
    // A stated length over the limit is refused at once, before the body is read.
    if (h.content_length && *h.content_length > kAnswerLimit) return true;
    // Cannot wrap: the four bytes of the separator were found at `end`. For a chunked body the
    // size lines count too.
    return received.size() - end - 4 > kAnswerLimit;
}

std::expected<HttpReply, SidecarError> http_request(const std::filesystem::path& socket_path, std::string_view method,
                                                    std::string_view path, std::optional<std::string_view> body,
                                                    std::chrono::nanoseconds timeout) {
    // Fixed before connecting, so the time spent on connecting and sending is taken from what is
    // left for the answer.
    const auto deadline = Clock::now() + timeout;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& native = socket_path.native();
    // The path must leave room for the ending zero byte, which the cleared addr already holds. A
    // zero byte inside the path would cut it short, so that is refused too.
    if (native.size() >= sizeof addr.sun_path || native.find('\0') != std::string::npos)
        return std::unexpected(SidecarError::request(std::string(io_error_kind_text(EINVAL))));
    std::memcpy(addr.sun_path, native.data(), native.size());

    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
    platform::system::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(io_error(errno));
    int rc;
    do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(io_error(errno));

    // SO_RCVTIMEO 0 means "never": a zero time-out is refused here.
    if (timeout <= std::chrono::nanoseconds::zero())
        return std::unexpected(SidecarError::request(std::string(io_error_kind_text(EINVAL))));
    if (!set_timeout(fd.get(), SO_RCVTIMEO, timeout) || !set_timeout(fd.get(), SO_SNDTIMEO, timeout))
        return std::unexpected(io_error(errno));

    const std::string_view payload = body.value_or(std::string_view());
    // "Connection: close" asks the server to end the connection after its answer, which is what
    // ends a body that states no length.
    std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n",
        method, path, payload.size());
    request += payload;
    for (std::size_t sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, reported as "broken pipe";
        // without it SIGPIPE would by default end the whole process. send may take only a part, so
        // the loop goes on from `sent`.
        const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(io_error(errno));
        if (n == 0) return std::unexpected(SidecarError::request("write zero"));
        sent += static_cast<std::size_t>(n);
    }

    std::string received;
    char buf[16 * 1024];
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return std::unexpected(SidecarError::timeout());
        // Set again before each recv with the time that remains. With a fixed time-out, a server
        // sending a few bytes at a time would restart the wait with each of them. After 1.5 s of a
        // 2 s limit, recv waits at most 0.5 s.
        set_timeout(fd.get(), SO_RCVTIMEO, left);
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(io_error(errno));
        // The server has closed. This is the normal end for an answer without a length, and gives
        // "closed" if the head never came.
        if (n == 0) return parse_response(received);
        received.append(buf, static_cast<std::size_t>(n));
        // Checked before completeness, so an answer that arrives whole but is too large is refused
        // as well.
        if (past_answer_limit(received))
            return std::unexpected(SidecarError::request(fmt::format("the answer is too large: it holds more than {} MiB",
                                                                     kAnswerLimit >> 20)));
        if (response_complete(received)) return parse_response(received);
    }
}

nlohmann::ordered_json chat_body(const std::vector<ChatMessage>& messages, std::uint32_t max_tokens,
                                 const std::optional<nlohmann::json>& extra) {
    nlohmann::ordered_json body;
    // `list` refers into `body`. ordered_json keeps its members in a vector, so adding a key can
    // move them; the messages must all be added before the next key is set.
    auto& list = body["messages"] = nlohmann::ordered_json::array();
    for (const auto& m : messages) list.push_back({{"role", m.role}, {"content", m.content}});
    body["temperature"] = 0;
    // Together with temperature 0 this leaves only the likeliest token at each step, so the answer
    // is not a random pick.
    body["top_k"] = 1;
    body["max_tokens"] = max_tokens;
    body["cache_prompt"] = true;
    body["seed"] = 0;
    // The answer comes as one JSON object, which chat parses whole; a stream of events would not
    // parse.
    body["stream"] = false;
    // Applied last, so a key in `extra` replaces the value set above, and a new key goes to the
    // end. An `extra` that is no object is ignored.
    if (extra && extra->is_object())
        for (const auto& [key, value] : extra->items()) body[key] = value;
    return body;
}

std::expected<ChatAnswer, SidecarError> chat(const std::filesystem::path& socket, const std::vector<ChatMessage>& messages,
                                             std::uint32_t max_tokens, std::chrono::nanoseconds timeout,
                                             const std::optional<nlohmann::json>& extra) {
    // Invalid UTF-8 in a message is replaced by U+FFFD; with the default handler, dump would
    // throw.
    const std::string body =
        chat_body(messages, max_tokens, extra).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto reply = http_request(socket, "POST", "/v1/chat/completions", body, timeout);
    if (!reply) return std::unexpected(reply.error());
    // Only 200 counts as success. Any other status gives a text such as "http 503", and the body
    // is not passed on.
    if (reply->status != 200) return std::unexpected(SidecarError::request(fmt::format("http {}", reply->status)));
    const nlohmann::json answer = platform::parse_json_or_discarded(reply->body);
    if (answer.is_discarded()) return std::unexpected(SidecarError::request("bad json"));
    if (answer.is_object()) {
        if (auto t = answer.find("timings"); t != answer.end()) {
            // For prompt_n 120 and predicted_n 15 without draft counts the line is "prompt 120 gen
            // 15 draft -/-". It is built before the lock is taken, so the mutex is held only for
            // the move.
            std::string line = fmt::format("prompt {} gen {} draft {}/{}", integer_or_dash(*t, "prompt_n"),
                                           integer_or_dash(*t, "predicted_n"), integer_or_dash(*t, "draft_n_accepted"),
                                           integer_or_dash(*t, "draft_n"));
            std::lock_guard lk(timings_mu());
            // The slot belongs to no single request: with several chats at once the last one to
            // get here wins, and an answer without timings leaves the earlier line.
            timings_slot() = std::move(line);
        }
    }
    // Valid JSON without a string as content is still a success; the field then keeps its default,
    // and the caller has to deal with that. The same goes for finish_reason.
    ChatAnswer out;
    if (const auto* c = first_content(answer); c != nullptr && c->is_string()) out.content = c->get<std::string>();
    if (const auto* first = first_choice(answer)) {
        if (auto f = first->find("finish_reason"); f != first->end() && f->is_string()) out.finish_reason = f->get<std::string>();
    }
    return out;
}

// Returns a pointer into `answer`, which must outlive it and stay unchanged. Null when there are
// no choices or the first one is no object; the empty check has to come before the access to
// element 0.
const nlohmann::json* first_choice(const nlohmann::json& answer) {
    if (!answer.is_object()) return nullptr;
    auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return nullptr;
    return &(*choices)[0];
}

// The value found may be of any JSON type, null included, so the caller checks is_string before
// reading it. The pointer leads into `answer`, as with first_choice.
const nlohmann::json* first_content(const nlohmann::json& answer) {
    const auto* first = first_choice(answer);
    if (first == nullptr) return nullptr;
    auto msg = first->find("message");
    if (msg == first->end() || !msg->is_object()) return nullptr;
    auto c = msg->find("content");
    return c == msg->end() ? nullptr : &*c;
}

// Returns a copy made under the lock, so a later chat cannot change it in the caller's hands.
// Empty until a first answer with timings has come.
std::string last_timings() {
    std::lock_guard lk(timings_mu());
    return timings_slot();
}

}  // namespace polish::sidecar
