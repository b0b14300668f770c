#pragma once
// The HTTP client every remote request goes through (libcurl underneath).
// A Client is a cheap handle: copies share one pool of transfer handles, so
// consecutive requests reuse warm connections. Redirects are never left to
// libcurl: the client follows them itself, through the purpose's
// RedirectPolicy, or hands the 3xx answer back unchanged.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvi/net/policy.h"
#include "sorvi/net/url.h"

namespace sorvi::net {

using Header = std::pair<std::string, std::string>;

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body;
    // Whole request, redirects included; the client's time-out when unset.
    std::optional<std::chrono::milliseconds> timeout;
    // The most body bytes the answer may hold; the client's bound when unset.
    std::optional<std::size_t> answer_limit;
};

struct Response {
    long status = 0;
    std::vector<Header> headers;  // of the last answer, in received order
    std::string body;
    std::string url;  // the address that gave this answer

    // First header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpError {
    enum class Kind {
        Refused,           // a redirect target refused by the policy (`net`)
        TooManyRedirects,  // "too many redirects"
        SchemeNotAllowed,  // a non-https address on an https-only client
        InvalidUrl,
        InvalidRequest,    // a method or header that would break the request's framing
        Timeout,
        Connect,
        Transport,
        TooLarge,          // the answer holds more than its bound: refused unread
    };
    Kind kind;
    std::optional<NetError> net;
    std::string detail;

    std::string display() const;
};

struct ClientConfig {
    // Applied to every request that sets no time-out of its own, so that no
    // request can hang for ever on a silent peer.
    static constexpr std::chrono::milliseconds kDefaultTimeout{120'000};
    static constexpr std::chrono::milliseconds kDefaultConnectTimeout{30'000};
    // What an answer read whole may hold unless the purpose or the request says otherwise.
    static constexpr std::size_t kDefaultAnswerLimit = 4u << 20;

    bool https_only = false;
    std::optional<RedirectPolicy> redirects;  // none: 3xx answers come back as they are
    std::chrono::milliseconds timeout = kDefaultTimeout;
    std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
    // An answer whose stated length, or whose body as it arrives, passes it
    // ends the request at once with TooLarge.
    std::size_t answer_limit = kDefaultAnswerLimit;
    std::optional<std::chrono::seconds> pool_idle_timeout;
    std::optional<std::chrono::seconds> tcp_keepalive;
    std::vector<std::string> resolve;  // libcurl "host:port:address" entries
    std::vector<std::string> connect_to;  // libcurl "host:port:connect-host:connect-port" entries
    std::string root_certificates_pem;
};

class Client {
public:
    // The default client: no redirects followed, default time-outs.
    Client();

    std::expected<Response, HttpError> send(Request request) const;
    std::expected<Response, HttpError> get(std::string url) const;

    const ClientConfig& config() const;
    // Whether both handles share one pool of connections.
    bool same_client(const Client& other) const { return state_ == other.state_; }

private:
public:
    struct State;  // the shared pool (inside the client's own sources)

private:
    friend class ClientBuilder;
    friend class Stream;
    explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The standard reason phrase of an HTTP status, when it has one.
std::optional<std::string_view> reason_phrase(long status);

class ClientBuilder {
public:
    ClientBuilder& https_only(bool on);
    ClientBuilder& redirects(std::optional<RedirectPolicy> policy);
    ClientBuilder& timeout(std::chrono::milliseconds d);
    ClientBuilder& connect_timeout(std::chrono::milliseconds d);
    ClientBuilder& answer_limit(std::size_t bytes);
    ClientBuilder& pool_idle_timeout(std::chrono::seconds d);
    ClientBuilder& tcp_keepalive(std::chrono::seconds d);
    // Connect to `address` whenever `host:port` is asked for.
    ClientBuilder& resolve(std::string_view host, std::uint16_t port, std::string_view address);
    // Connect to `to_host:to_port` whenever `host:port` is asked for; the
    // request keeps its own host name (certificate, Host header).
    ClientBuilder& connect_to(std::string_view host, std::uint16_t port, std::string_view to_host,
                              std::uint16_t to_port);
    // Trust these certificates (PEM) in place of the system's.
    ClientBuilder& root_certificates(std::string pem);

    const ClientConfig& config() const { return config_; }
    std::expected<Client, std::string> build() const;

private:
    ClientConfig config_;
};

// What an answer of the purpose may hold: its largest sound answer with room
// to spare (a page of notes, an update package, the hub's small files).
std::size_t answer_limit(NetPurpose purpose);
// HTTPS only unless `base` is a loopback address; the purpose's redirects
// and answer bound.
ClientBuilder client_builder(NetPurpose purpose, const Url& base);
// Never fails: falls back to a strict client, then to the default one.
Client client(NetPurpose purpose, const Url& base);
// The fallback of client() once the purpose's builder failed with `why`:
// logs it and gives an https-only client that follows no redirects.
Client strict_client(NetPurpose purpose, std::string_view why);
// The process-wide pooled client of cloud dictation (a fresh client for a
// loopback base).
Client dictation_client(const Url& base);

}  // namespace sorvi::net
