/*
 * Sends HTTP requests through libcurl with bounds on time, answer size, schemes and redirects.
 * Client::send validates the request and then loops: exchange performs one hop on a borrowed
 * handle, and redirect_step decides whether the answer stands or names a further hop. Idle handles
 * live in a State behind a mutex, so connections are reused between requests. A ClientBuilder
 * gathers settings that build() checks, and the functions by NetPurpose choose them for each use.
 * An HTTP error status is an ordinary Response; HttpError is for exchanges that gave no answer to
 * use.
 */
#include "sorvi/net/client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "platform/base/log.h"
#include "sorvi/net/transfer.h"

namespace sorvi::net {
namespace detail {
namespace {

// ASCII only and independent of the locale, which is what header and host names need.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Header lines arrive with their line ending, so the back also loses CR and LF.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The statuses that name another address to fetch. 300 and 304 are not among them and reach the
// caller as they are.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port must all agree; the host is compared without regard to case.
bool same_origin(const Url& a, const Url& b) {
    return a.scheme() == b.scheme() && same_name(a.host(), b.host()) && a.port() == b.port();
}

void drop_headers(std::vector<Header>& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const Header& h) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return same_name(h.first, n); });
    });
}

// A method is a token; header names are tokens and values carry no line
// breaks or NULs, so no caller-supplied text can add lines to the request.
bool is_token(std::string_view s) {
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    // The cast matters: std::isalnum is undefined for a negative char, which any byte above 127 is
    // where char is signed.
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
    });
}

}  // namespace

bool curl_ready() {
    // A function-local static: the first caller initialises libcurl while other threads wait, and
    // the outcome is remembered. A failure is therefore final for the process.
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

HttpError error(HttpError::Kind kind, std::string detail) { return HttpError{kind, std::nullopt, std::move(detail)}; }

// Prefers the text libcurl wrote into the error buffer and falls back to its general text for the
// code. Codes without a case of their own, TLS failures among them, become Transport.
HttpError transfer_error(CURLcode rc, const char* message) {
    std::string detail = message && message[0] ? message : curl_easy_strerror(rc);
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: return error(HttpError::Kind::Timeout, std::move(detail));
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST: return error(HttpError::Kind::Connect, std::move(detail));
        case CURLE_UNSUPPORTED_PROTOCOL: return error(HttpError::Kind::SchemeNotAllowed, std::move(detail));
        default: return error(HttpError::Kind::Transport, std::move(detail));
    }
}

std::optional<std::string> framing_fault(const Request& req) {
    if (!is_token(req.method)) return "bad method \"" + req.method + "\"";
    for (const auto& [name, value] : req.headers) {
        if (!is_token(name)) return "bad header name \"" + name + "\"";
        // The length of 3 is given because the NUL would otherwise end the literal, and it could
        // not be searched for.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return "line break in header " + name;
    }
    return std::nullopt;
}

// Prepares a handle for one hop. libcurl copies plain string options such as the URL, but not the
// header and resolve lists, the error buffer, the certificate blob or the body. These live in
// `keep` and `req`, which must stay alive and in place until the transfer is over.
void setup_easy(CURL* c, const ClientConfig& config, const Url& url, const Request& req, long total_ms,
                EasySetup& keep) {
    // Clears the options of the handle's previous request, including pointers to data that is gone
    // by now. Live connections and the DNS cache survive a reset, and they are the reason to keep
    // handles.
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, keep.message);
    curl_easy_setopt(c, CURLOPT_URL, url.text().c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, config.https_only ? "https" : "http,https");
    // Redirects are taken one at a time by Client::send, so that each target passes the policy and
    // loses the headers it must not get.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which does not go together with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total_ms);
    long connect_ms = static_cast<long>(config.connect_timeout.count());
    // Connecting may not outlast the request: with 10 s configured and 3 s left, it gets 3 s.
    if (total_ms > 0) connect_ms = std::min(connect_ms, total_ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    if (config.pool_idle_timeout) curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(config.pool_idle_timeout->count()));
    if (config.tcp_keepalive) {
        curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(config.tcp_keepalive->count()));
        curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(config.tcp_keepalive->count()));
    }
    // curl_slist_append returns the head of the list. The list is released first so that reset
    // does not free the nodes the new head still holds; an empty holder gives null, which starts a
    // new list.
    for (const auto& entry : config.resolve) keep.resolve.reset(curl_slist_append(keep.resolve.release(), entry.c_str()));
    if (keep.resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, keep.resolve.get());
    for (const auto& entry : config.connect_to)
        keep.connect_to.reset(curl_slist_append(keep.connect_to.release(), entry.c_str()));
    if (keep.connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, keep.connect_to.get());
    if (!config.root_certificates_pem.empty()) {
        keep.roots_pem = config.root_certificates_pem;
        // NOCOPY makes libcurl read the PEM bytes where they lie, so the blob points into the copy
        // held by `keep`.
        keep.roots = curl_blob{keep.roots_pem.data(), keep.roots_pem.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &keep.roots);
    }
    if (req.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        // These three methods state a body even when it is empty, so the server sees a length of
        // 0. A DELETE without a body goes out with none. For GET and HEAD, req.body is not sent.
        if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        }
    }
    // An empty "Expect:" takes away the header libcurl may add by itself, so a large body is not
    // held back waiting for a 100 Continue.
    keep.headers.reset(curl_slist_append(nullptr, "Expect:"));
    for (const auto& [name, value] : req.headers) {
        // libcurl's own notation: "Name;" sends the header with an empty value, whereas "Name:"
        // would remove the header.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        keep.headers.reset(curl_slist_append(keep.headers.release(), line.c_str()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, keep.headers.get());
}

void HeadCollector::line(std::string_view text) {
    if (text.starts_with("HTTP/")) {
        headers.clear();  // an interim answer (100 Continue) came before
        complete = false;
        interim = text.size() > 9 && text[9] == '1';
    } else if (text == "\r\n" || text == "\n") {
        if (!interim) complete = true;
    } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
        // Split at the first colon, so a value may hold colons itself: "X: a:b" gives "X" and
        // "a:b". Lines without a colon are passed over.
        headers.emplace_back(std::string(trim(text.substr(0, colon))), std::string(trim(text.substr(colon + 1))));
    }
}

// Three results: nullopt means the answer stands, a Url is the next hop, and an error ends the
// request. For a next hop `req` is changed in place, so what is dropped here is gone for later
// hops too.
std::expected<std::optional<Url>, HttpError> redirect_step(const ClientConfig& config, const Url& url, long status,
                                                           const std::string& location, Request& req,
                                                           std::size_t visited) {
    // Without a policy, or without a target address, a redirect status is returned to the caller
    // like any other answer.
    if (!config.redirects || !is_redirect(status) || location.empty()) return std::nullopt;
    auto next = Url::parse(location);
    if (!next) return std::unexpected(error(HttpError::Kind::InvalidUrl, next.error()));
    if (auto ok = config.redirects->check(url, *next, visited); !ok) {
        if (std::holds_alternative<TooManyRedirects>(ok.error()))
            return std::unexpected(error(HttpError::Kind::TooManyRedirects, std::string(TooManyRedirects::kText)));
        const auto& refused = std::get<NetError>(ok.error());
        return std::unexpected(HttpError{HttpError::Kind::Refused, refused, refused.display()});
    }
    // A 303 turns everything but HEAD into a GET; 301 and 302 do so only for POST. Thus a PUT
    // answered with 301 is sent again as PUT with its body, and 307 and 308 change nothing. The
    // headers that described the dropped body go with it.
    if (status == 303 ? req.method != "HEAD" : (status <= 302 && req.method == "POST")) {
        req.method = "GET";
        req.body.clear();
        drop_headers(req.headers, {"content-type", "content-length", "content-encoding", "transfer-encoding"});
    }
    // Credentials meant for one origin do not follow to another. They are not restored if a later
    // hop leads back.
    if (!same_origin(url, *next))
        drop_headers(req.headers, {"authorization", "cookie", "proxy-authorization", "www-authenticate"});
    return std::optional<Url>(std::move(*next));
}

}  // namespace detail

namespace {

using namespace detail;

constexpr std::string_view kTarget = "orvik_app_lib::sorvi::net";
// The most idle handles one State keeps. It does not limit how many requests run at once: take()
// makes a new handle when the list is empty.
constexpr std::size_t kIdleHandlesKept = 8;

// What one transfer collects. libcurl holds a plain pointer to it during the transfer, so it must
// not move until curl_easy_perform has returned.
struct Exchange {
    Response response;
    HeadCollector head;
    std::string location;  // absolute redirect target, when the answer names one
    std::size_t limit = 0;
    bool head_only = false;  // a HEAD: the stated length is the resource's, no body follows
    bool too_large = false;
};

// Returning less than it was given ends the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const size_t n = size * count;
    // Compares with the room left and not with a sum, so nothing can overflow. With a limit of 10
    // and 8 bytes held, 2 more are taken and 3 are refused.
    if (n > x.limit - std::min(x.limit, x.response.body.size())) {
        x.too_large = true;
        return 0;
    }
    x.response.body.append(data, n);
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    x.head.line(std::string_view(data, size * count));
    if (x.head.complete && !x.head_only) {
        // A stated length past the bound is refused before its first byte.
        for (const auto& [name, value] : x.head.headers) {
            if (!same_name(name, "content-length")) continue;
            std::uint64_t stated = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), stated);
            // Only a value that is a number from end to end is judged. A missing, malformed or
            // overflowing length passes here, and on_body then counts the bytes as they come.
            if (ec == std::errc() && end == value.data() + value.size() && stated > x.limit) {
                x.too_large = true;
                return 0;
            }
        }
    }
    return size * count;
}

// The largest unit that divides evenly: 8388608 is "8 MiB", 1536 stays "1536 bytes".
std::string size_text(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// One request and its answer, without following a redirect. Each way out after the handle was
// obtained gives it back, and nothing may use `c` after that, as another thread can already have
// it.
std::expected<Exchange, HttpError> exchange(Client::State& state, const Url& url, const Request& req,
                                            std::chrono::milliseconds budget) {
    EasyHandle h = state.take();
    if (!h) return std::unexpected(error(HttpError::Kind::Transport, "could not create a transfer"));
    CURL* c = h.get();
    Exchange out;
    out.limit = req.answer_limit.value_or(state.config.answer_limit);
    out.head_only = req.method == "HEAD";
    EasySetup keep;
    // send() passes a budget above 0. That matters, as libcurl takes a time-out of 0 to mean no
    // limit.
    setup_easy(c, state.config, url, req, static_cast<long>(budget.count()), keep);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &out);

    const CURLcode rc = curl_easy_perform(c);
    // Tested before the general error: a callback that stops the transfer shows up in libcurl as a
    // write error, which would hide the real reason.
    if (rc != CURLE_OK && out.too_large) {
        state.give_back(std::move(h));
        platform::log::warn(kTarget, "net: an answer from {} was refused: it holds more than {}", url.host(),
                            size_text(out.limit));
        return std::unexpected(
            error(HttpError::Kind::TooLarge, "it holds more than " + size_text(out.limit) + " (" + url.host() + ")"));
    }
    if (rc != CURLE_OK) {
        auto e = transfer_error(rc, keep.message);
        state.give_back(std::move(h));
        return std::unexpected(std::move(e));
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.response.status);
    out.response.url = url.text();
    out.response.headers = std::move(out.head.headers);
    // The string belongs to the handle, so it is copied before the handle goes back. libcurl has
    // already resolved a relative Location against the address of the request.
    char* location = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) out.location = location;
    state.give_back(std::move(h));
    return out;
}

}  // namespace

// The first header of that name, in any case. The view points into this Response and is valid only
// as long as it is.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return std::nullopt;
}

std::string HttpError::display() const {
    switch (kind) {
        case Kind::Refused: return net ? net->display() : detail;
        case Kind::TooManyRedirects: return std::string(TooManyRedirects::kText);
        case Kind::SchemeNotAllowed: return "URL scheme is not allowed: " + detail;
        case Kind::InvalidUrl: return "invalid address: " + detail;
        case Kind::InvalidRequest: return "invalid request: " + detail;
        case Kind::Timeout: return "request timed out: " + detail;
        case Kind::Connect: return "could not connect: " + detail;
        case Kind::Transport: return "request failed: " + detail;
        case Kind::TooLarge: return "the answer is too large: " + detail;
    }
    return detail;
}

// Takes the handle given back last, whose connections are the most likely to be still open. The
// lock covers the list alone; a new handle is made outside it. An empty result means libcurl could
// not provide one, and exchange reports that as Transport.
EasyHandle Client::State::take() {
    {
        std::lock_guard lock(mu);
        if (!idle.empty()) {
            EasyHandle h = std::move(idle.back());
            idle.pop_back();
            return h;
        }
    }
    return EasyHandle(curl_ready() ? curl_easy_init() : nullptr);
}

// With the list full, the handle is destroyed instead, and its connections are closed with it.
void Client::State::give_back(EasyHandle h) {
    std::lock_guard lock(mu);
    if (idle.size() < kIdleHandlesKept) idle.push_back(std::move(h));
}

// Starts from the default settings and does not go through build(). Handles are made when first
// needed.
Client::Client() : state_(std::make_shared<State>()) {}

const ClientConfig& Client::config() const { return state_->config; }

std::expected<Response, HttpError> Client::get(std::string url) const {
    Request req;
    req.url = std::move(url);
    return send(std::move(req));
}

// One deadline spans all hops: with 30 s in all and 12 s spent on the first, a redirect has 18 s
// left. The request is checked once at the start, then each address on its own turn. `req` is
// taken by value because redirect_step rewrites it.
std::expected<Response, HttpError> Client::send(Request req) const {
    const auto& config = state_->config;
    const auto budget = req.timeout.value_or(config.timeout);
    const auto deadline = std::chrono::steady_clock::now() + budget;
    if (auto fault = framing_fault(req)) return std::unexpected(error(HttpError::Kind::InvalidRequest, *fault));
    auto url = Url::parse(req.url);
    if (!url) return std::unexpected(error(HttpError::Kind::InvalidUrl, url.error()));
    // The first address counts as visited, so the policy sees 1 at the first redirect.
    std::size_t visited = 1;
    for (;;) {
        // Inside the loop, so a redirect from https to http is refused as well.
        if (config.https_only && url->scheme() != "https")
            return std::unexpected(error(HttpError::Kind::SchemeNotAllowed, url->scheme()));
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Less than a whole millisecond is cut to 0 and counts as no time left, so exchange never
        // receives a budget of 0.
        if (left <= std::chrono::milliseconds::zero())
            return std::unexpected(error(HttpError::Kind::Timeout, "no time left for " + url->text()));
        auto got = exchange(*state_, *url, req, left);
        if (!got) return std::unexpected(got.error());
        auto next = redirect_step(config, *url, got->response.status, got->location, req, visited);
        if (!next) return std::unexpected(next.error());
        if (!*next) return std::move(got->response);
        url = std::move(**next);
        ++visited;
    }
}

// The setters store their value unchecked and return the builder for chaining; build() does the
// checking. A later call replaces an earlier one, except for resolve and connect_to, which add an
// entry each.
ClientBuilder& ClientBuilder::https_only(bool on) {
    config_.https_only = on;
    return *this;
}
// nullopt turns redirects off, and a redirect answer is then returned as it is.
ClientBuilder& ClientBuilder::redirects(std::optional<RedirectPolicy> policy) {
    config_.redirects = std::move(policy);
    return *this;
}
ClientBuilder& ClientBuilder::timeout(std::chrono::milliseconds d) {
    config_.timeout = d;
    return *this;
}
ClientBuilder& ClientBuilder::connect_timeout(std::chrono::milliseconds d) {
    config_.connect_timeout = d;
    return *this;
}
ClientBuilder& ClientBuilder::answer_limit(std::size_t bytes) {
    config_.answer_limit = bytes;
    return *this;
}
ClientBuilder& ClientBuilder::pool_idle_timeout(std::chrono::seconds d) {
    config_.pool_idle_timeout = d;
    return *this;
}
ClientBuilder& ClientBuilder::tcp_keepalive(std::chrono::seconds d) {
    config_.tcp_keepalive = d;
    return *this;
}
// Builds libcurl's "host:port:address" form: requests to that host and port use the given address
// without a DNS lookup.
ClientBuilder& ClientBuilder::resolve(std::string_view host, std::uint16_t port, std::string_view address) {
    config_.resolve.push_back(std::string(host) + ":" + std::to_string(port) + ":" + std::string(address));
    return *this;
}
// Builds "host:port:to_host:to_port": the connection goes to the second pair, while the URL and
// its host name stay as they were.
ClientBuilder& ClientBuilder::connect_to(std::string_view host, std::uint16_t port, std::string_view to_host,
                                         std::uint16_t to_port) {
    config_.connect_to.push_back(std::string(host) + ":" + std::to_string(port) + ":" + std::string(to_host) + ":" +
                                 std::to_string(to_port));
    return *this;
}
ClientBuilder& ClientBuilder::root_certificates(std::string pem) {
    config_.root_certificates_pem = std::move(pem);
    return *this;
}

// Copies the settings into a new State, so the builder can be changed and used again without
// touching clients already made.
std::expected<Client, std::string> ClientBuilder::build() const {
    if (!curl_ready()) return std::unexpected(std::string("libcurl could not be initialised"));
    // Zero must not get through, since libcurl reads it as no limit for the whole request and as
    // its own default for connecting.
    if (config_.timeout <= std::chrono::milliseconds::zero() || config_.connect_timeout <= std::chrono::milliseconds::zero())
        return std::unexpected(std::string("time-outs must be positive"));
    // An entry that starts with ':' has an empty host. White space would not belong to any host or
    // address.
    for (const auto& entry : config_.resolve)
        if (entry.find_first_of(" \t\r\n") != std::string::npos || entry.front() == ':')
            return std::unexpected("bad resolve entry: " + entry);
    for (const auto& entry : config_.connect_to)
        if (entry.find_first_of(" \t\r\n") != std::string::npos || entry.front() == ':')
            return std::unexpected("bad connect-to entry: " + entry);
    auto state = std::make_shared<Client::State>();
    state->config = config_;
    // One transfer handle up front: a client that cannot make one fails here,
    // not at its first request.
    EasyHandle first(curl_easy_init());
    if (!first) return std::unexpected(std::string("could not create a transfer"));
    state->give_back(std::move(first));
    return Client(std::move(state));
}

// Upper bound in bytes for an answer held in memory, by use. A request's own answer_limit takes
// precedence over it in exchange.
std::size_t answer_limit(NetPurpose purpose) {
    constexpr std::size_t MiB = 1u << 20;
    switch (purpose) {
        case NetPurpose::UpdateCheck: return 1 * MiB;  // the manifest; the package streams to a file
        case NetPurpose::ModelDownload: return 4 * MiB;  // model files stream to disk
        case NetPurpose::Account: return 1 * MiB;
        case NetPurpose::NoteSync: return 64 * MiB;  // a page of a thousand long notes
        case NetPurpose::MeetingNotes: return 8 * MiB;
        case NetPurpose::Dictation: return 8 * MiB;
        case NetPurpose::Calendar: return 8 * MiB;
        case NetPurpose::Feedback: return 1 * MiB;
    }
    return ClientConfig::kDefaultAnswerLimit;
}

// Plain http is allowed only when the base address is this machine. Purposes that do not follow
// redirects keep the redirect setting of a new ClientBuilder.
ClientBuilder client_builder(NetPurpose purpose, const Url& base) {
    ClientBuilder b;
    b.https_only(!is_loopback(base));
    b.answer_limit(answer_limit(purpose));
    if (follows_redirects(purpose)) b.redirects(redirect_policy(purpose));
    return b;
}

// Gives a client in every case: when the settings for the purpose cannot be built, strict_client
// takes over, so callers have no error to handle.
Client client(NetPurpose purpose, const Url& base) {
    auto built = client_builder(purpose, base).build();
    if (built) return std::move(*built);
    return strict_client(purpose, built.error());
}

// Keeps nothing of the purpose's own settings; the purpose appears in the log line only. If this
// build fails too, a default Client is returned, and trouble with libcurl then shows at its first
// request.
Client strict_client(NetPurpose purpose, std::string_view why) {
    platform::log::warn(kTarget, "net: client for {} not built ({}); using a strict one", debug_text(purpose), why);
    if (auto strict = ClientBuilder().https_only(true).build()) return std::move(*strict);
    return Client();
}

// Keeps one client for the life of the process, so repeated dictations can reuse a warm
// connection. A loopback base gets a new client on each call, because it may use plain http and
// the shared one may not. The base affects nothing else in client_builder, so the client made for
// the first other base serves the later ones too.
Client dictation_client(const Url& base) {
    if (is_loopback(base)) return client(NetPurpose::Dictation, base);
    static std::mutex pool_mu;
    static std::map<NetPurpose, Client> pool;
    // Held through the build as well, so two first callers cannot each make a client.
    std::lock_guard lock(pool_mu);
    if (auto it = pool.find(NetPurpose::Dictation); it != pool.end()) return it->second;
    auto built = client_builder(NetPurpose::Dictation, base)
                     .connect_timeout(std::chrono::seconds(5))
                     .pool_idle_timeout(std::chrono::seconds(20))
                     .tcp_keepalive(std::chrono::seconds(10))
                     .build();
    Client made;
    if (built) {
        made = std::move(*built);
    } else {
        platform::log::warn(kTarget, "net: pooled client for {} not built ({}); using a fresh one",
                            debug_text(NetPurpose::Dictation), built.error());
        made = client(NetPurpose::Dictation, base);
    }
    // The client made is kept even when it is the fallback, so the build is not tried again. The
    // entry in the pool is a copy of the returned client.
    pool.emplace(NetPurpose::Dictation, made);
    return made;
}

// The views point at string literals and stay valid for good. A status not listed, such as 418,
// gives nullopt, so the caller needs wording of its own for it.
std::optional<std::string_view> reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return std::nullopt;
    }
}

}  // namespace sorvi::net
