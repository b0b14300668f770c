#pragma once
// The calendar providers on 127.0.0.1 over TLS: Microsoft's and Google's
// token endpoints, Graph's calendar view, Google Calendar's events and
// Google's revocation, under their own test host names; and a scripted
// browser that follows the authorise address back to the loopback server.
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net_test_server.h"
#include "platform/shell/opener.h"
#include "sorvi/kalender/oauth.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace calendar_fake {

std::string form_decode(std::string_view s);

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs parse_form(std::string_view s);

std::string value_of(const Pairs& p, const std::string& key);

struct Answer {
    int status = 200;
    std::string body;
};

struct Hosts {
    std::string login = "login.cal.test", graph = "graph.cal.test", oauth = "oauth.cal.test", api = "api.cal.test";
    std::vector<std::string> all() const { return {login, graph, oauth, api}; }
};

class Providers {
public:
    // Under the test host names, or under the given ones (the real
    // providers' names, for a program whose connections are led here).
    explicit Providers(Hosts hosts = {});
    ~Providers();

    // The client every calendar request goes through: the four names lead
    // here, and the test certificate is the only root.
    sorvi::kalender::Http http();
    const Hosts& hosts() const { return hosts_; }
    int port() const { return server_.port(); }
    // The certificate the four names are served with, its own root.
    const std::string& root_pem() const { return cert_.pem; }

    // The challenge of the authorise address the browser was sent to.
    void expect_challenge(std::string challenge) {
        std::lock_guard lk(mu_);
        challenge_ = std::move(challenge);
    }
    // The code the browser brings back and the tokens it is exchanged for.
    void on_exchange(std::string code, Answer a) {
        std::lock_guard lk(mu_);
        code_ = std::move(code);
        exchange_ = std::move(a);
    }
    // Answers to refreshes, in turn; then "a-<n>" tokens for an hour.
    void on_refresh(std::vector<Answer> a) {
        std::lock_guard lk(mu_);
        refreshes_ = std::move(a);
    }
    // The events pages: the handler gets the request's path with its query.
    void on_events(std::function<Answer(const std::string& target, const std::string& bearer)> f) {
        std::lock_guard lk(mu_);
        events_ = std::move(f);
    }
    void hold_revoke() {
        std::lock_guard lk(mu_);
        hold_revoke_ = true;
    }
    void release_revoke() {
        {
            std::lock_guard lk(mu_);
            hold_revoke_ = false;
        }
        cv_.notify_all();
    }
    std::vector<std::string> revoked() {
        std::lock_guard lk(mu_);
        return revoked_;
    }
    // Every token form received, in order.
    std::vector<Pairs> forms() {
        std::lock_guard lk(mu_);
        return forms_;
    }
    std::vector<std::string> event_requests() {
        std::lock_guard lk(mu_);
        return event_requests_;
    }
    std::vector<std::string> event_hosts() {
        std::lock_guard lk(mu_);
        return event_hosts_;
    }

private:
    void token(const httplib::Request& q, httplib::Response& a);
    void events(const httplib::Request& q, httplib::Response& a);

    Hosts hosts_;
    net_test::SelfSigned cert_;
    std::optional<net_test::ScopedHosts> scoped_;
    net_test::Server server_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string challenge_, code_;
    Answer exchange_;
    std::vector<Answer> refreshes_;
    int issued_ = 0;
    std::function<Answer(const std::string&, const std::string&)> events_;
    bool hold_revoke_ = false;
    std::vector<std::string> revoked_;
    std::vector<Pairs> forms_;
    std::vector<std::string> event_requests_, event_hosts_;
};

// The system browser: reads the authorise address, tells the providers its
// challenge, and visits the redirect address with the code (or the error).
class Browser final : public platform::shell::Opener {
public:
    explicit Browser(Providers& p) : providers_(p) {}
    ~Browser() override;
    std::expected<void, std::string> open_url(const std::string& url) override;
    std::expected<void, std::string> open_path(const std::string&) override { return {}; }
    std::expected<void, std::string> reveal_item_in_dir(const std::string&) override { return {}; }

    void set_fail(bool on) { fail_ = on; }
    void set_silent(bool on) { silent_ = on; }
    // The code the provider hands back; or its error (the user said no).
    void bring(std::string code, std::string error = {}) {
        code_ = std::move(code);
        error_ = std::move(error);
    }
    std::vector<std::string> opened() {
        std::lock_guard lk(mu_);
        return opened_;
    }
    std::vector<std::pair<int, std::string>> pages();

private:
    void visit(const std::string& url);
    Providers& providers_;
    std::mutex mu_;
    std::vector<std::thread> threads_;
    std::vector<std::string> opened_;
    std::vector<std::pair<int, std::string>> pages_;
    std::string code_ = "kode-1", error_;
    bool fail_ = false, silent_ = false;
};

}  // namespace calendar_fake
