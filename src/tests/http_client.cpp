/*
 * Wraps httplib so that its types stay inside this source. get() and post() build a new client for
 * each call, convert the headers both ways and fold a transport failure into the Response.
 * StreamingGet instead keeps one client for its lifetime, since stop() has to reach the connection
 * that get() is blocked on.
 */
#include "http_client.h"

#include <httplib.h>
#include <strings.h>

namespace test::http {

namespace {

httplib::Headers to_httplib(const Headers& headers) {
    httplib::Headers h;
    for (const auto& [k, v] : headers) h.emplace(k, v);
    return h;
}

Response from_httplib(const httplib::Result& r) {
    Response out;
    // No answer came, so status stays 0; an HTTP error such as 404 is an answer and goes on below.
    if (!r) {
        out.error = httplib::to_string(r.error());
        return out;
    }
    out.status = r->status;
    out.body = r->body;
    for (const auto& [k, v] : r->headers) out.headers.emplace_back(k, v);
    return out;
}

httplib::Client client(int port, Timeouts t) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(t.connect.count(), 0);
    c.set_read_timeout(t.read.count(), 0);
    return c;
}

}  // namespace

std::string Response::header(const std::string& name) const {
    // HTTP header names ignore case, and with repeated names the first one received wins.
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

Response get(int port, const std::string& path, const Headers& headers, Timeouts t) {
    return from_httplib(client(port, t).Get(path, to_httplib(headers)));
}

Response post(int port, const std::string& path, const Headers& headers, const std::string& body,
              const std::string& content_type, Timeouts t) {
    return from_httplib(client(port, t).Post(path, to_httplib(headers), body, content_type));
}

struct StreamingGet::Client {
    Client(int port) : c("127.0.0.1", port) {}
    httplib::Client c;
};

StreamingGet::StreamingGet(int port, std::chrono::seconds read_timeout) : client_(std::make_unique<Client>(port)) {
    client_->c.set_read_timeout(read_timeout.count(), 0);
}

StreamingGet::~StreamingGet() = default;

bool StreamingGet::get(const std::string& path, const Headers& headers,
                       const std::function<bool(const char*, std::size_t)>& on_data) {
    // True means an answer was read to its end, whatever its status; a callback that returns false
    // makes this false.
    return static_cast<bool>(client_->c.Get(path, to_httplib(headers), on_data));
}

void StreamingGet::stop() { client_->c.stop(); }

}  // namespace test::http
