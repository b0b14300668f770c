#pragma once
// A scripted HTTP(S) server on 127.0.0.1 at an ephemeral port, started and
// stopped by its owner, recording every request it answers. A test that adds
// routes of its own includes <httplib.h> for them.
#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sorvi/net/policy.h"

namespace httplib {
class Server;
}

namespace net_test {

struct Seen {
    std::string method, path, authorization;
    int remote_port = 0;
};

// A self-signed certificate for one host name (or several), usable as its
// own root.
struct SelfSigned {
    explicit SelfSigned(const std::string& host) : SelfSigned(std::vector<std::string>{host}) {}
    explicit SelfSigned(const std::vector<std::string>& hosts);
    ~SelfSigned();
    SelfSigned(const SelfSigned&) = delete;
    SelfSigned& operator=(const SelfSigned&) = delete;

    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string pem;

private:
    void add_extension(int nid, const std::string& value);
};

class Server {
public:
    Server();
    explicit Server(const SelfSigned& tls);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    httplib::Server& routes() { return *server_; }

    void start();
    void stop();

    int port() const { return port_; }
    std::string url(const std::string& scheme, const std::string& host, const std::string& path) const {
        return scheme + "://" + host + ":" + std::to_string(port_) + path;
    }
    std::string url(const std::string& path) const { return url("http", "127.0.0.1", path); }

    std::vector<Seen> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    void record();

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
};

// Installs host names for the test's lifetime.
class ScopedHosts {
public:
    explicit ScopedHosts(sorvi::net::NetHosts hosts) : saved_(*sorvi::net::current_hosts()) {
        sorvi::net::set_hosts(std::move(hosts));
    }
    ~ScopedHosts() { sorvi::net::set_hosts(saved_); }

private:
    sorvi::net::NetHosts saved_;
};

}  // namespace net_test
