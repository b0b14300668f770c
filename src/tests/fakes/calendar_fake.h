#pragma once
// The calendar providers on 127.0.0.1 over TLS: Microsoft's and Google's
// token endpoints, Graph's calendar view, Google Calendar's events and
// Google's revocation, under their own test host names; and a scripted
// browser that follows the authorise address back to the loopback server.
#include <httplib.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_test_server.h"
#include "platform/shell/opener.h"
#include "sorvi/kalender/oauth.h"
#include "sorvi/konto/browser.h"
#include "sorvi/net/client.h"

namespace calendar_fake {

inline std::string form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline Pairs parse_form(std::string_view s) {
    Pairs out;
    while (!s.empty()) {
        auto amp = s.find('&');
        auto pair = s.substr(0, amp);
        s = amp == std::string_view::npos ? std::string_view{} : s.substr(amp + 1);
        auto eq = pair.find('=');
        out.push_back({form_decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1))});
    }
    return out;
}

inline std::string value_of(const Pairs& p, const std::string& key) {
    for (const auto& [k, v] : p)
        if (k == key) return v;
    return {};
}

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
    explicit Providers(Hosts hosts = {}) : hosts_(std::move(hosts)), cert_(hosts_.all()), server_(cert_) {
        sorvi::net::NetHosts h;
        h.microsoft_sign_in = hosts_.login;
        h.microsoft_graph = hosts_.graph;
        h.google_oauth = hosts_.oauth;
        h.google_api = hosts_.api;
        scoped_.emplace(h);
        auto& r = server_.routes();
        r.Post("/common/oauth2/v2.0/token", [this](const httplib::Request& q, httplib::Response& a) { token(q, a); });
        r.Post("/token", [this](const httplib::Request& q, httplib::Response& a) { token(q, a); });
        r.Post("/revoke", [this](const httplib::Request& q, httplib::Response& a) {
            std::unique_lock lk(mu_);
            revoked_.push_back(value_of(parse_form(q.body), "token"));
            cv_.wait(lk, [&] { return !hold_revoke_; });
            a.set_content("", "text/plain");
        });
        r.Get("/v1.0/me/calendarView", [this](const httplib::Request& q, httplib::Response& a) { events(q, a); });
        r.Get("/calendar/v3/calendars/primary/events",
              [this](const httplib::Request& q, httplib::Response& a) { events(q, a); });
        server_.start();
    }
    ~Providers() {
        release_revoke();
        server_.stop();
    }

    // The client every calendar request goes through: the four names lead
    // here, and the test certificate is the only root.
    sorvi::kalender::Http http() {
        auto b = sorvi::net::client_builder(sorvi::net::NetPurpose::Calendar,
                                            sorvi::net::Url::parse("https://" + hosts_.graph + "/").value());
        for (const auto& h : hosts_.all())
            b.connect_to(h, 443, "127.0.0.1", static_cast<std::uint16_t>(server_.port()));
        b.root_certificates(cert_.pem);
        auto client = b.build().value();
        return {[client](const sorvi::net::Url&) { return client; }};
    }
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
    void token(const httplib::Request& q, httplib::Response& a) {
        auto form = parse_form(q.body);
        std::lock_guard lk(mu_);
        forms_.push_back(form);
        Answer out{400, R"({"error":"invalid_request"})"};
        if (value_of(form, "grant_type") == "authorization_code") {
            if (value_of(form, "code") == code_ &&
                sorvi::konto::pkce_challenge(value_of(form, "code_verifier")) == challenge_)
                out = exchange_;
            else
                out = {400, R"({"error":"invalid_grant"})"};
        } else if (value_of(form, "grant_type") == "refresh_token") {
            if (!refreshes_.empty()) {
                out = refreshes_.front();
                refreshes_.erase(refreshes_.begin());
            } else {
                out = {200, R"({"access_token":"a-)" + std::to_string(++issued_) + R"(","expires_in":3600})"};
            }
        }
        a.status = out.status;
        a.set_content(out.body, "application/json");
    }
    void events(const httplib::Request& q, httplib::Response& a) {
        std::function<Answer(const std::string&, const std::string&)> f;
        std::string target = q.target;
        {
            std::lock_guard lk(mu_);
            event_requests_.push_back(target);
            event_hosts_.push_back(q.get_header_value("Host"));
            f = events_;
        }
        auto bearer = q.get_header_value("Authorization");
        Answer out = f ? f(target, bearer) : Answer{200, "{}"};
        a.status = out.status;
        a.set_content(out.body, "application/json");
    }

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
    ~Browser() override {
        for (auto& t : threads_) t.join();
    }
    std::expected<void, std::string> open_url(const std::string& url) override {
        std::lock_guard lk(mu_);
        if (fail_) return std::unexpected(std::string("no browser here"));
        opened_.push_back(url);
        auto q = parse_form(std::string_view(url).substr(url.find('?') + 1));
        providers_.expect_challenge(value_of(q, "code_challenge"));
        if (silent_) return {};
        std::string redirect = value_of(q, "redirect_uri");
        std::string back = redirect + "?" + (error_.empty() ? "code=" + code_ : "error=" + error_) +
                           "&state=" + value_of(q, "state");
        threads_.emplace_back([this, back] { visit(back); });
        return {};
    }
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
    std::vector<std::pair<int, std::string>> pages() {
        for (auto& t : threads_) t.join();
        threads_.clear();
        std::lock_guard lk(mu_);
        return pages_;
    }

private:
    void visit(const std::string& url) {
        auto slash = url.find('/', std::string("http://").size());
        httplib::Client c(url.substr(0, slash));
        c.set_read_timeout(10, 0);
        auto r = c.Get(url.substr(slash));
        std::lock_guard lk(mu_);
        pages_.push_back(r ? std::pair{r->status, r->body} : std::pair{0, std::string("no page")});
    }
    Providers& providers_;
    std::mutex mu_;
    std::vector<std::thread> threads_;
    std::vector<std::string> opened_;
    std::vector<std::pair<int, std::string>> pages_;
    std::string code_ = "kode-1", error_;
    bool fail_ = false, silent_ = false;
};

}  // namespace calendar_fake
