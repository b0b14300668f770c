/*
 * Builds one authenticated HTTP request from a base address and a path, checks the address against
 * the notes-sync policy before sending, and turns the result into a reply or one of two failures.
 * A companion function encodes single values for use in form text.
 */
#include "sorvi/mcp/backend.h"

#include "sorvi/net/client.h"
#include "sorvi/net/policy.h"

namespace sorvi::mcp {

std::expected<BackendReply, BackendFailure> send(const Backend& b, const std::string& method, const std::string& path,
                                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                                 std::string body, const std::string& token,
                                                 std::chrono::milliseconds timeout) {
    const std::string address = b.project_url + path;
    auto u = net::Url::parse(address);
    // An address that does not parse is reported as `server`; a refused address and a failed
    // transfer both come back as `network`.
    if (!u) return std::unexpected(BackendFailure::server);
    if (!net::check_url(net::NetPurpose::NoteSync, *u)) return std::unexpected(BackendFailure::network);
    net::Request req;
    req.method = method;
    req.url = address;
    req.headers.emplace_back("apikey", b.publishable_key);
    req.headers.emplace_back("Authorization", "Bearer " + token);
    for (const auto& h : headers) req.headers.push_back(h);
    req.body = std::move(body);
    req.timeout = timeout;
    auto a = net::client(net::NetPurpose::NoteSync, *u).send(std::move(req));
    if (!a) return std::unexpected(BackendFailure::network);
    // Any HTTP status counts as a reply here, 404 and 500 included, so the caller has to look at
    // `status`.
    return BackendReply{a->status, std::move(a->body)};
}

std::string form_value(std::string_view v) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Works byte by byte, and unsigned so that `c >> 4` stays within 0 to 15 for bytes above 127.
    // "a b&" gives "a+b%26", and "å" in UTF-8 (C3 A5) gives "%C3%A5".
    for (unsigned char c : v) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += char(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace sorvi::mcp
