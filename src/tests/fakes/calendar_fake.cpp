/*
 * Answers token, revocation and event requests from scripted state, and plays the browser's part
 * of a sign-in. A test sets the answers first; Browser::open_url then hands the PKCE challenge to
 * Providers and visits the redirect address on a thread of its own. The code under test posts the
 * code and its verifier to a token route, which checks both. Handlers run on server threads, so
 * scripts and recorded requests are shared under mu_.
 */
#include "fakes/calendar_fake.h"

#include <httplib.h>

#include "sorvi/konto/browser.h"
#include "sorvi/net/client.h"

namespace calendar_fake {

// A '%' needs two characters after it, so a cut-off "%4" at the end is kept as it stands, while
// "%zz" makes std::stoi throw. "a%20b+c" gives "a b c".
std::string form_decode(std::string_view s) {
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

// Splits before decoding, so an escaped "%26" or "%3D" stays inside its value. "a&b=1=2" gives
// ("a", "") and ("b", "1=2").
Pairs parse_form(std::string_view s) {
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

// The first of several equal keys wins, and a missing key reads the same as an empty value.
std::string value_of(const Pairs& p, const std::string& key) {
    for (const auto& [k, v] : p)
        if (k == key) return v;
    return {};
}

// cert_ is built from hosts_ and server_ from cert_, so the class must keep declaring them in that
// order.
Providers::Providers(Hosts hosts) : hosts_(std::move(hosts)), cert_(hosts_.all()), server_(cert_) {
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
        // The token is recorded before the wait, and the wait gives up mu_, so a test can see the
        // revocation in revoked() while its answer is still held back.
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

Providers::~Providers() {
    // A revoke handler still held would otherwise keep waiting while the server stops.
    release_revoke();
    server_.stop();
}

sorvi::kalender::Http Providers::http() {
    auto b = sorvi::net::client_builder(sorvi::net::NetPurpose::Calendar,
                                        sorvi::net::Url::parse("https://" + hosts_.graph + "/").value());
    for (const auto& h : hosts_.all())
        b.connect_to(h, 443, "127.0.0.1", static_cast<std::uint16_t>(server_.port()));
    b.root_certificates(cert_.pem);
    auto client = b.build().value();
    // One client is built here and handed out for whatever address is asked.
    return {[client](const sorvi::net::Url&) { return client; }};
}

void Providers::token(const httplib::Request& q, httplib::Response& a) {
    auto form = parse_form(q.body);
    std::lock_guard lk(mu_);
    forms_.push_back(form);
    Answer out{400, R"({"error":"invalid_request"})"};
    if (value_of(form, "grant_type") == "authorization_code") {
        // The verifier must hash to the challenge open_url passed on, so a code from one sign-in
        // fails with the verifier of another.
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
            // issued_ counts only these made-up tokens: after two scripted answers the third
            // refresh gets "a-1".
            out = {200, R"({"access_token":"a-)" + std::to_string(++issued_) + R"(","expires_in":3600})"};
        }
    }
    a.status = out.status;
    a.set_content(out.body, "application/json");
}

void Providers::events(const httplib::Request& q, httplib::Response& a) {
    std::function<Answer(const std::string&, const std::string&)> f;
    std::string target = q.target;
    {
        // The callback is copied under the lock and called outside it, so it may itself call
        // methods of Providers that take mu_.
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

Browser::~Browser() {
    // Destroying a thread that is still joinable would end the program, and visit uses the
    // members.
    for (auto& t : threads_) t.join();
}

std::expected<void, std::string> Browser::open_url(const std::string& url) {
    std::lock_guard lk(mu_);
    if (fail_) return std::unexpected(std::string("no browser here"));
    opened_.push_back(url);
    auto q = parse_form(std::string_view(url).substr(url.find('?') + 1));
    // This comes before the visit starts, since the redirect can set off the token exchange at
    // once.
    providers_.expect_challenge(value_of(q, "code_challenge"));
    if (silent_) return {};
    std::string redirect = value_of(q, "redirect_uri");
    std::string back = redirect + "?" + (error_.empty() ? "code=" + code_ : "error=" + error_) +
                       "&state=" + value_of(q, "state");
    threads_.emplace_back([this, back] { visit(back); });
    return {};
}

std::vector<std::pair<int, std::string>> Browser::pages() {
    // Join before taking mu_: visit needs it to store its page, so the other order would deadlock.
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lk(mu_);
    return pages_;
}

void Browser::visit(const std::string& url) {
    auto slash = url.find('/', std::string("http://").size());
    httplib::Client c(url.substr(0, slash));
    c.set_read_timeout(10, 0);
    auto r = c.Get(url.substr(slash));
    std::lock_guard lk(mu_);
    pages_.push_back(r ? std::pair{r->status, r->body} : std::pair{0, std::string("no page")});
}

}  // namespace calendar_fake
