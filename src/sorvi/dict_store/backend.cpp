/*
 * Turns one word-list request into an HTTP exchange and maps each way of getting no reply to a
 * short status word. An HTTP error status still counts as a reply, so callers such as call_rpc
 * must judge the status themselves.
 */
#include "sorvi/dict_store/backend.h"

#include "sorvi/konto/konto.h"
#include "sorvi/net/client.h"
#include "sorvi/net/policy.h"

namespace sorvi::dict_store {

std::expected<BackendReply, std::string> send_backend(const WordListApp& app, const std::string& method,
                                                      const std::string& path_and_query,
                                                      std::vector<std::pair<std::string, std::string>> headers,
                                                      std::string body, const std::string& token) {
    // Without an account object the build's own configuration supplies the base address and the
    // key.
    auto k = app.account ? app.account() : nullptr;
    const konto::KontoConfig config = k ? k->backend().config() : konto::KontoConfig::from_build();
    const std::string address = config.project_url + path_and_query;
    auto u = net::Url::parse(address);
    if (!u) return std::unexpected(std::string("server"));
    // The check comes before the request is filled in, so a refused address never has the token
    // attached to it.
    if (!net::check_url(net::NetPurpose::NoteSync, *u)) return std::unexpected(std::string("nett"));
    net::Request req;
    req.method = method;
    req.url = address;
    req.headers.emplace_back("apikey", config.publishable_key);
    req.headers.emplace_back("Authorization", "Bearer " + token);
    // Caller headers are appended, not merged: one named "apikey" would be sent beside the one
    // above.
    for (auto& h : headers) req.headers.emplace_back(std::move(h.first), std::move(h.second));
    req.body = std::move(body);
    req.timeout = app.request_timeout;
    auto a = net::client(net::NetPurpose::NoteSync, *u).send(std::move(req));
    if (!a) return std::unexpected(std::string("nett"));
    return BackendReply{a->status, std::move(a->body)};
}

}  // namespace sorvi::dict_store
