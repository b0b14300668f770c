#pragma once
// The hosted back end, played on 127.0.0.1 (plain http, or TLS with a test
// certificate): users with passwords and metadata, mailed codes a test reads
// back, refresh tokens that rotate and can be spent, and per-route scripted
// answers (status, body shape, delay, Retry-After) that win over the play.
// Every request is recorded with its method, path, decoded query, headers
// and body.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net_test_server.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace backend_fake {

struct Recorded {
    std::string method, path;
    std::multimap<std::string, std::string> query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const;
    nlohmann::json json() const;
};

struct Scripted {
    Scripted(int status_ = 200, std::string body_ = {}, std::string type = "application/json",
             std::chrono::milliseconds delay_ = {}, std::optional<std::string> retry_after_ = {})
        : status(status_), body(std::move(body_)), content_type(std::move(type)), delay(delay_),
          retry_after(std::move(retry_after_)) {}
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
    std::optional<std::string> retry_after;
};

struct FakeUser {
    std::string id, email, password;
    bool confirmed = true;
    nlohmann::json metadata = nlohmann::json::object();
};

class Backend {
public:
    Backend();
    explicit Backend(const net_test::SelfSigned& tls);

    void start() { server_.start(); }
    void stop() { server_.stop(); }
    int port() const { return server_.port(); }
    std::string base() const { return server_.url(""); }
    std::string base(const std::string& scheme, const std::string& host) const {
        return server_.url(scheme, host, "");
    }

    // ---- the play ----
    FakeUser& add_user(std::string email, std::string password, bool confirmed = true);
    // A fresh refresh token for the user, as a sign-in elsewhere would mint.
    std::string mint_refresh(const std::string& user_id);
    // Sign-ups wait for a mailed code (the default) or sign in at once.
    void set_confirm_signups(bool on);
    // The last code mailed to `email` for `type` ("signup", "email",
    // "recovery"), as the user would read it.
    std::optional<std::string> mailed_code(const std::string& type, const std::string& email) const;
    std::optional<std::string> password_of(const std::string& email) const;
    // The account a provider's browser sign-in lands on.
    void set_provider_user(const std::string& provider, const std::string& email);
    // The provider says no: /authorize sends the browser back with an error.
    void set_provider_denies(const std::string& provider, bool on);
    void set_apple_ready(bool on);
    // Every access token handed out so far stops working (as if expired).
    void expire_access_tokens();
    bool has_user(const std::string& email) const;
    void set_expires_in(std::int64_t s);
    nlohmann::json metadata(const std::string& email);
    // Every secret the play handed out or took in (for the log checks).
    std::vector<std::string> secrets() const;

    // ---- the notes table ----
    // A row as the table holds it (times as text in any style the test likes).
    void put_note_row(const std::string& user_id, nlohmann::json row);
    std::optional<nlohmann::json> note_row(const std::string& user_id, const std::string& id) const;
    std::size_t note_rows(const std::string& user_id) const;
    // ---- the word-list table and the company procedure ----
    // The "apikey" every table and procedure request must carry (none: any).
    void set_apikey(std::string key);
    void put_word_row(const std::string& user_id, nlohmann::json row);
    // The user's rows in key order.
    std::vector<nlohmann::json> word_rows(const std::string& user_id) const;
    // What the company procedure answers the user (an object, or the
    // two-element array when `as_array`); {"firma": null, "ord": []} unset.
    void set_company(const std::string& user_id, nlohmann::json firma, nlohmann::json ord, bool as_array = false);

    // Called with each request as it arrives, before it is answered.
    void on_request(std::function<void(const Recorded&)> fn);
    // Drops the recorded requests (a long play would keep them all).
    void forget_requests();

    // ---- scripting ----
    // Answers the next request to method+path with `s` (queued in order);
    // `always` keeps the answer for every later request.
    void script(const std::string& method, const std::string& path, Scripted s, bool always = false);
    void clear_scripts();

    std::vector<Recorded> requests() const;
    std::vector<Recorded> requests(const std::string& path) const;
    std::size_t count(const std::string& path) const { return requests(path).size(); }

    static std::string error_body(const std::string& code);

private:
    struct Queue {
        bool always = false;
        std::deque<Scripted> answers;
    };

    std::string mint_locked(const std::string& user_id);
    std::string access_locked(const std::string& user_id);
    std::string mail_locked(const std::string& type, const std::string& email);
    FakeUser* user_by_email(const std::string& email);
    FakeUser& create_locked(const std::string& email, const std::string& password, bool confirmed);
    const FakeUser* user_by_id(const std::string& id) const;
    nlohmann::json user_json(const FakeUser& u) const;
    nlohmann::json session_json(const FakeUser& u);
    std::optional<std::string> bearer_user(const httplib::Request& req) const;
    // The user of a table request with its key, or the refusal sent.
    std::optional<std::string> table_user(const httplib::Request& req, httplib::Response& res) const;
    // Records the request (its body read by now) and answers it from the
    // script when one waits for its route.
    bool intercept(const httplib::Request& req, httplib::Response& res);
    void setup();

    net_test::Server server_;
    mutable std::mutex mu_;
    std::vector<FakeUser> users_;
    std::map<std::string, std::string> refresh_, access_, spent_;
    std::vector<std::string> handed_;
    std::map<std::string, Queue> scripts_;
    std::vector<Recorded> seen_;
    std::int64_t minted_ = 0;
    std::int64_t expires_in_ = 3600;
    bool confirm_signups_ = true;
    bool apple_ready_ = false;
    std::map<std::string, std::string> provider_user_;
    std::map<std::string, bool> denies_;
    std::map<std::string, std::pair<std::string, std::string>> pkce_;  // code -> (challenge, user id)
    std::map<std::string, std::string> codes_;
    std::map<std::pair<std::string, std::string>, nlohmann::json> notes_;
    std::map<std::pair<std::string, std::string>, nlohmann::json> words_;
    std::map<std::string, nlohmann::json> company_;
    std::string apikey_;
    std::function<void(const Recorded&)> on_request_;
};

}  // namespace backend_fake
