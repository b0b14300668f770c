// Browser sign-in through a scripted browser: it opens the authorise
// address on the fake, follows the redirect to the loopback port and reads
// the page.
#include "sorvi/konto/browser.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <regex>

#include "konto/konto_support.h"
#include "sorvi/konto/email.h"

namespace {
using namespace konto_test;
using sorvi::konto::AuthError;
using sorvi::konto::AuthProvider;
namespace k = sorvi::konto;

// open_url hands each visit to a thread of its own and returns at once, because the sign-in that
// called it must go on to answer the loopback request that the visit makes. mu_ guards the lists
// the visits and the test share. The two flags are set without it, so set them before starting a
// sign-in.
class ScriptedBrowser final : public platform::shell::Opener {
public:
    ~ScriptedBrowser() override {
        // A visit takes mu_ to store its page, so joining with the lock held would deadlock. The
        // join must also come before the members go, as a joinable std::thread ends the process
        // when destroyed.
        for (auto& t : threads_) t.join();
    }
    std::expected<void, std::string> open_url(const std::string& url) override {
        std::lock_guard lk(mu_);
        if (fail_) return std::unexpected(std::string("no browser here"));
        // Recorded before the silent check, so a silent browser still shows the link it was given.
        // A failed open leaves no entry.
        opened_.push_back(url);
        if (silent_) return {};
        // The url is copied into the lambda, since the caller's string may be gone when the thread
        // runs.
        threads_.emplace_back([this, url] { visit(url); });
        return {};
    }
    std::expected<void, std::string> open_path(const std::string&) override { return {}; }
    std::expected<void, std::string> reveal_item_in_dir(const std::string&) override { return {}; }

    void set_silent(bool on) { silent_ = on; }
    void set_fail(bool on) { fail_ = on; }
    std::vector<std::string> opened() {
        std::lock_guard lk(mu_);
        return opened_;
    }
    // The page of the `n`th visit (1-based), once the browser has read it.
    std::string page(std::size_t n) {
        // Gives up after 3000 sleeps of 1 ms, at least three seconds, with an empty string, so a
        // missing page fails the caller's search instead of hanging. n must be 1 or more. Pages
        // stand in the order the visits finished, which matches the order of opening when sign-ins
        // run one at a time.
        for (int i = 0; i < 3000; ++i) {
            {
                // Released before the sleep, or the visit could not store the page waited for.
                std::lock_guard lk(mu_);
                if (pages_.size() >= n) return pages_[n - 1];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return {};
    }

private:
    // "http://127.0.0.1:PORT/path?query" -> client and target.
    static std::pair<std::string, std::string> split(const std::string& url) {
        auto slash = url.find('/', url.find("://") + 3);
        return {url.substr(0, slash), url.substr(slash)};
    }
    // Both hops are made by hand: httplib does not follow redirects unless told to, so the 302
    // itself can be checked. Each outcome adds one page, even a failure, so page(n) need not wait
    // out its time.
    void visit(const std::string& url) {
        auto [origin, target] = split(url);
        httplib::Client c(origin);
        auto r = c.Get(target);
        if (!r || r->status != 302) {
            std::lock_guard lk(mu_);
            pages_.push_back("no redirect");
            return;
        }
        auto [back, path] = split(r->get_header_value("Location"));
        httplib::Client b(back);
        // The callback's page tells how the token exchange went, so it can come only after that
        // exchange.
        b.set_read_timeout(10, 0);
        auto p = b.Get(path);
        std::lock_guard lk(mu_);
        pages_.push_back(p ? p->body : "no page");
    }
    std::mutex mu_;
    std::vector<std::thread> threads_;
    std::vector<std::string> opened_;
    std::vector<std::string> pages_;
    bool silent_ = false, fail_ = false;
};

class Browser : public Account {
protected:
    void SetUp() override {
        Account::SetUp();
        konto = make_browser();
    }
    std::shared_ptr<k::Konto> make_browser() {
        auto d = deps();
        d.migrate_to_owner = nullptr;
        d.resume_waiting = nullptr;
        d.opener = browser;
        d.show_main_window = [this] { ++shown; };
        // Reads the member at each call, so a test can change the language between two sign-ins on
        // the same account.
        d.app_language = [this] { return language; };
        // Port 0 lets the system pick a free port, so tests running side by side do not compete
        // for one.
        d.loopback_ports = {0};
        return k::Konto::create(std::move(d));
    }
    // sorvi_auth_start blocks until the sign-in ends, hence the thread. The future's destructor
    // waits for it too, so a test must bring the sign-in to an end before it returns.
    std::future<std::expected<k::AuthStatus, AuthError>> start(AuthProvider p) {
        return std::async(std::launch::async, [this, p] { return k::sorvi_auth_start(*konto, p); });
    }
    std::shared_ptr<ScriptedBrowser> browser = std::make_shared<ScriptedBrowser>();
    std::atomic<int> shown{0};
    std::string language = "en";
};

TEST(BrowserTokens, VerifierChallengeAndState) {
    // Base64url without padding carries 6 bits a character: 32 bytes are 256 bits and need 43
    // characters, 24 bytes are 192 bits and need exactly 32.
    auto v = k::random_token(32), s = k::random_token(24);
    ASSERT_TRUE(v && s);
    EXPECT_EQ(v->size(), 43u);
    EXPECT_EQ(s->size(), 32u);
    std::regex alphabet("^[A-Za-z0-9_-]+$");
    EXPECT_TRUE(std::regex_match(*v, alphabet));
    EXPECT_TRUE(std::regex_match(*s, alphabet));
    // RFC 7636's example.
    EXPECT_EQ(k::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // The 16 bits split into 111111, 111111 and 1110 filled up to 111000, that is 63, 63 and 56:
    // "_", "_" and "4". No "=" is added.
    EXPECT_EQ(k::base64url("\xff\xfe"), "__4");
}

TEST_F(Browser, EachProviderSignsInWithItsOwnQuery) {
    struct Case {
        AuthProvider p;
        std::string provider, extra;
    };
    const Case cases[] = {
        {AuthProvider::Google, "google", "&prompt=select_account"},
        {AuthProvider::Microsoft, "azure", "&scopes=email&prompt=select_account"},
        {AuthProvider::Apple, "apple", "&scopes=name+email"},
    };
    backend.set_apple_ready(true);
    for (const auto& c : cases) {
        auto before = browser->opened().size();
        auto r = start(c.p).get();
        ASSERT_TRUE(r) << c.provider << " " << strict_json::to_text(r.error());
        EXPECT_TRUE(r->signed_in);
        EXPECT_EQ(r->provider, c.p);
        ASSERT_EQ(browser->opened().size(), before + 1);
        std::string link = browser->opened().back();
        // Anchored at both ends, so an added, missing or moved parameter fails. The plus in
        // "name+email" is escaped first, as a bare one would be a quantifier.
        std::regex shape("^" + backend.base() +
                         "/auth/v1/authorize\\?provider=" + c.provider +
                         "&redirect_to=http%3A%2F%2F127\\.0\\.0\\.1%3A[0-9]+%2Fcallback%2F[A-Za-z0-9_-]{32}"
                         "&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=s256" +
                         std::regex_replace(c.extra, std::regex("\\+"), "\\+") + "$");
        EXPECT_TRUE(std::regex_match(link, shape)) << link;
        // Every visit adds one page, so the number of opened links is also the number of the
        // latest page.
        EXPECT_NE(browser->page(browser->opened().size()).find("You're signed in"), std::string::npos);
    }
    EXPECT_EQ(shown.load(), 3);
    EXPECT_EQ(events->payloads("sorvi-konto-endret").size(), 3u);
    EXPECT_TRUE(logs.has("konto: signed in (Microsoft)"));
    EXPECT_EQ(k::sorvi_auth_lenke(*konto), std::nullopt);
    // The new session's refresher runs: at expiry - 300 s it refreshes.
    auto first = konto->owner()->access_token;
    // 662 steps of 5 s make 3310 s. For a token that lasts an hour the refresh is due at 3300 s,
    // so the clock ends just past it.
    for (int i = 0; i < 662; ++i) time.clock->advance(5s);
    EXPECT_TRUE(eventually([&] { return konto->owner()->access_token != first; }));
}

TEST_F(Browser, RefusalsAndFailedExchanges) {
    language = "nn-NO";
    backend.set_provider_denies("google", true);
    EXPECT_EQ(start(AuthProvider::Google).get().error(), AuthError::denied);
    EXPECT_NE(browser->page(1).find("Innloggingen ble avbrutt"), std::string::npos);
    EXPECT_TRUE(logs.has("konto: sign-in refused ('access_denied')"));
    language = "en";
    // A 429 from the code exchange is reported as server, whereas password sign-in turns the same
    // status into rate_limited.
    backend.script("POST", "/auth/v1/token", {429, "{}"});
    EXPECT_EQ(start(AuthProvider::Microsoft).get().error(), AuthError::server);
    EXPECT_NE(browser->page(2).find("Sign-in didn't work"), std::string::npos);
    // Two tokens alone do not make a session, so a 200 with this body still fails.
    backend.script("POST", "/auth/v1/token", {200, R"({"access_token":"a","refresh_token":"r"})"});
    EXPECT_EQ(start(AuthProvider::Microsoft).get().error(), AuthError::server);
    EXPECT_NE(browser->page(3).find("Sign-in didn't work"), std::string::npos);
    EXPECT_FALSE(konto->status().signed_in);
    EXPECT_TRUE(events->payloads("sorvi-konto-endret").empty());
    // E-mail has no browser flow. It is refused before the attempt counter moves.
    auto attempt = konto->attempt();
    EXPECT_EQ(k::sorvi_auth_start(*konto, AuthProvider::Email).error(), AuthError::internal);
    EXPECT_EQ(konto->attempt(), attempt);
    // Kept for last, because the browser goes on failing from here.
    browser->set_fail(true);
    EXPECT_EQ(start(AuthProvider::Google).get().error(), AuthError::browser);
    EXPECT_TRUE(logs.has("konto: could not open the browser ('no browser here')"));
}

TEST_F(Browser, LinkWhileWaitingThenCancelOrTimeOut) {
    browser->set_silent(true);
    auto waiting = start(AuthProvider::Google);
    // The link can be seen before the browser is asked to open it.
    ASSERT_TRUE(eventually([&] { return k::sorvi_auth_lenke(*konto).has_value() && !browser->opened().empty(); }));
    EXPECT_EQ(k::sorvi_auth_lenke(*konto), browser->opened().back());
    // Its time is on the test clock, which stands still: only the cancel
    // can end the wait, within a slice of it.
    k::sorvi_auth_cancel(*konto);
    // A bounded wait comes before get(), which would hang the test if the cancel were missed.
    ASSERT_EQ(waiting.wait_for(800ms), std::future_status::ready);
    EXPECT_EQ(waiting.get().error(), AuthError::cancelled);
    EXPECT_EQ(k::sorvi_auth_lenke(*konto), std::nullopt);

    // A second start ends the first.
    auto first = start(AuthProvider::Google);
    // The first must be under way before the second starts, or the two threads could take their
    // turns the other way round.
    ASSERT_TRUE(eventually([&] { return k::sorvi_auth_lenke(*konto).has_value(); }));
    auto second = start(AuthProvider::Microsoft);
    // Taken before looking for a link again: until the first has ended, the link seen could be its
    // own.
    EXPECT_EQ(first.get().error(), AuthError::cancelled);
    // Once its link can be seen, its time is set: the clock may move at once.
    ASSERT_TRUE(eventually([&] { return k::sorvi_auth_lenke(*konto).has_value(); }));
    time.clock->advance(300s);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready) << "the sign-in did not time out";
    EXPECT_EQ(second.get().error(), AuthError::timed_out);
}

TEST_F(Browser, AppleProbeIsCached) {
    // This first call asks the back end and keeps the "no".
    EXPECT_FALSE(k::sorvi_auth_apple_klar(*konto));
    backend.set_apple_ready(true);
    auto probes = [&] { return backend.count("/auth/v1/authorize"); };
    EXPECT_EQ(probes(), 1u);
    time.clock->advance(300s);
    EXPECT_FALSE(k::sorvi_auth_apple_klar(*konto));
    EXPECT_EQ(probes(), 1u);
    // Now 660 s after the first probe the "no" has lapsed. At 300 s it still held, although Apple
    // had become ready.
    time.clock->advance(360s);
    EXPECT_TRUE(k::sorvi_auth_apple_klar(*konto));
    EXPECT_EQ(probes(), 2u);
    auto probe = backend.requests("/auth/v1/authorize").back();
    EXPECT_EQ(probe.query.find("redirect_to")->second, "http://127.0.0.1/callback/probe");
    EXPECT_EQ(probe.header("apikey"), konto->backend().config().publishable_key);
    // A "yes" is kept longer: an hour later, with Apple turned off again, the answer stands and no
    // third probe is sent.
    backend.set_apple_ready(false);
    time.clock->advance(3600s);
    EXPECT_TRUE(k::sorvi_auth_apple_klar(*konto));
    EXPECT_EQ(probes(), 2u);
}

}  // namespace
