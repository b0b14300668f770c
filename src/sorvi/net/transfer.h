#pragma once
// Inside the HTTP client: libcurl handles, the request set-up both the
// whole-answer client and the streaming transfer use, and the redirect step.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sorvi/net/client.h"

namespace sorvi::net::detail {

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

bool curl_ready();
bool same_name(std::string_view a, std::string_view b);
HttpError error(HttpError::Kind kind, std::string detail);
// The error of a failed transfer, by libcurl's code.
HttpError transfer_error(CURLcode rc, const char* message);

// What a request's set-up keeps alive for its transfer.
struct EasySetup {
    HeaderList headers;
    HeaderList resolve;
    HeaderList connect_to;
    std::string roots_pem;
    curl_blob roots{};
    char message[CURL_ERROR_SIZE] = {};
};

// Sets the handle up for one request to `url`: method, body, headers,
// protocols, time-outs (`total_ms` 0 for none), resolve entries and roots.
// Redirects are never followed by libcurl. Callbacks are the caller's.
void setup_easy(CURL* c, const ClientConfig& config, const Url& url, const Request& req, long total_ms,
                EasySetup& keep);

// Collects response headers; an interim answer's are dropped.
struct HeadCollector {
    std::vector<Header> headers;
    bool complete = false;  // the blank line after a final status line was seen
    bool interim = false;
    void line(std::string_view text);
};

// Fails a request whose method or headers would break its framing.
std::optional<std::string> framing_fault(const Request& req);

// The redirect of an answer: none when the answer stands (no policy, not a
// redirect, no target), else the next address, with `req` changed for it.
std::expected<std::optional<Url>, HttpError> redirect_step(const ClientConfig& config, const Url& url, long status,
                                                           const std::string& location, Request& req,
                                                           std::size_t visited);

}  // namespace sorvi::net::detail

namespace sorvi::net {

struct Client::State {
    ClientConfig config;
    std::mutex mu;
    std::vector<detail::EasyHandle> idle;

    detail::EasyHandle take();
    // Handles keep their connection cache across curl_easy_reset, so a
    // returned handle carries its warm connections to the next request.
    void give_back(detail::EasyHandle h);
};

}  // namespace sorvi::net
