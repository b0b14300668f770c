// The calendar service against scripted providers over TLS on 127.0.0.1:
// connecting through the browser, reading pages, refreshing tokens, the
// timer and disconnecting.
#include <gtest/gtest.h>

#include <future>

#include "fakes/calendar_fake.h"
#include "platform/base/clock.h"
#include "platform/credentials/credential_store.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/recording_events.h"
#include "sorvi/kalender/kalender.h"
#include "sorvi/konto/browser.h"
#include "sorvi/konto/store.h"

namespace {

using namespace sorvi::kalender;
using namespace std::chrono_literals;
using calendar_fake::Answer;

// Runs a Kalender against in-process fakes: the providers answer token, event and revocation
// requests, the fake browser brings the code back, and a manual clock decides what time it is. A
// typical test puts a connection in the store or connects through the browser, scripts the
// answers, calls a command and then compares the status, the cached events, the stored bytes, the
// emitted events and the log. Stored bytes must be in place before the service loads, because it
// reads them once. Time moves when a test advances the clock, so expiry, back-off and timeouts run
// without real waiting.
constexpr const char* kService = "no.vokra.desktop.test";
// 2025-03-04T09:15:42.750Z
const platform::Clock::system_time kStart{std::chrono::milliseconds(1'741'079'742'750)};

// Polls on the real steady clock, since the manual clock stands still unless a test moves it. The
// predicate runs many times and must not change what it checks. The call after the deadline
// catches a condition that became true during the last sleep, and means that even a bound of zero
// checks once.
template <class F>
bool eventually(F f, std::chrono::milliseconds bound = 5000ms) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return f();
}

// Joins the JSON by hand without escaping, so ids and times must not hold quotes or backslashes.
// The attendees argument is inserted as raw JSON and has to be a complete array. The times need an
// offset or Z, because a Google event without one is left out when it is mapped.
std::string google_item(const std::string& id, const std::string& start, const std::string& end,
                        const std::string& attendees = "[]") {
    return R"({"id":")" + id + R"(","summary":"Møte )" + id + R"(","start":{"dateTime":")" + start +
           R"("},"end":{"dateTime":")" + end + R"("},"attendees":)" + attendees + "}";
}

// Graph keeps the zone in its own field, so the times passed in here carry no offset. The
// organizer is the same person in every item, which gives each mapped event one other participant
// without an attendee list.
std::string graph_item(const std::string& id, const std::string& start, const std::string& end) {
    return R"({"id":")" + id + R"(","subject":"Graph )" + id + R"(","start":{"dateTime":")" + start +
           R"(","timeZone":"UTC"},"end":{"dateTime":")" + end +
           R"(","timeZone":"UTC"},"organizer":{"emailAddress":{"name":"Sjef","address":"sjef@firma.no"}}})";
}

// Holds one set of fakes per test. Member order matters: the browser is built from the providers
// and the keyring item from the credentials, so those come first, and the log capture, declared
// first, is destroyed last. Calling make() again gives a new service over the same store,
// providers, clock and event record, which is how a test imitates a restart.
class Calendar : public ::testing::Test {
protected:
    void TearDown() override {
        // Also runs after a failed ASSERT has left the test early. The stop has to precede the
        // join, or the join would wait for a timer loop that has no reason to end, and destroying
        // a thread that is still joinable would terminate the process.
        if (task.joinable()) {
            kalender->stop();
            task.join();
        }
        // A test that fails between holding and releasing the revocation would otherwise leave
        // that request blocked while the fakes are taken down.
        providers.release_revoke();
        // Makes every test of this fixture a check that tokens, codes and the client secret stay
        // out of the log. The search is by substring over the captured text, so a new secret value
        // is covered once it is added to this list.
        for (const auto& r : logs.all())
            for (const char* secret : {"rt-1", "rt-2", "at-1", "a-1", "a-2", "kode-1", "g-secret"})
                EXPECT_EQ(r.text.find(secret), std::string::npos) << r.text;
    }

    // Returns a service that has already loaded, so a test that needs a stored connection calls
    // store() first. The default offers both providers, of which Google alone has a client secret;
    // passing a list replaces the default entirely.
    std::shared_ptr<Kalender> make(std::vector<Klient> klienter = {{Leverandor::microsoft, "ms-id", std::nullopt},
                                                                   {Leverandor::google, "g-id", "g-secret"}}) {
        KalenderDeps d;
        d.store = item;
        d.klienter = std::move(klienter);
        d.http = providers.http();
        d.clock = clock;
        d.emitter = events;
        d.opener = browser;
        // The counter is atomic because some tests run the connect on another thread. The lambda
        // holds the fixture's address, so the service must not call it after the fixture is gone.
        d.show_main_window = [this] { ++shown; };
        // Fixes the language of the pages shown in the browser, which the tests compare with
        // English sentences.
        d.norwegian_pages = [] { return false; };
        // Port 0 lets the operating system choose a free port, so parallel runs do not collide.
        // The price is that the redirect address is not known in advance and a test has to read
        // the port out of it.
        d.loopback_ports = {0};
        kalender = Kalender::create(std::move(d));
        kalender->ensure_loaded();
        return kalender;
    }
    // The ASSERT leaves this helper, not the calling test, although the failure is still recorded.
    // The bytes bypass the service, so one that has already loaded does not notice them.
    void store(const std::string& bytes) { ASSERT_TRUE(item->save(bytes)); }
    // An empty result means there is no item. A refused read makes value() throw, which fails the
    // test instead of passing for an empty store.
    std::optional<std::string> stored() { return item->load().value(); }
    std::string status_text() { return strict_json::to_text(kalender->status_snapshot()); }
    // Puts the address into the middle one of three dot-separated parts, where the service looks
    // for it. The access token at-1 differs from the a-1 and a-2 that refreshes give out, so a
    // test can tell which request a bearer came from.
    std::string exchange_answer(const std::string& scope, const std::string& email) {
        std::string payload = sorvi::konto::base64url(R"({"email":")" + email + R"("})");
        return R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600,"scope":")" + scope +
               R"(","id_token":"h.)" + payload + R"(.s"})";
    }

    platform::testing::LogCapture logs;
    calendar_fake::Providers providers;
    std::shared_ptr<calendar_fake::Browser> browser = std::make_shared<calendar_fake::Browser>(providers);
    std::shared_ptr<platform::credentials::MemoryCredentialStore> credentials =
        std::make_shared<platform::credentials::MemoryCredentialStore>();
    std::shared_ptr<sorvi::konto::store::KeychainItem> item = std::make_shared<sorvi::konto::store::KeychainItem>(
        credentials, kService, std::string(kItemAccount), std::string(kItemLabel));
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kStart);
    std::shared_ptr<platform::testing::RecordingEmitter> events = std::make_shared<platform::testing::RecordingEmitter>();
    std::atomic<int> shown{0};
    std::shared_ptr<Kalender> kalender;
    std::thread task;
};

// A store that counts its reads and can refuse them.
class CountingStore final : public sorvi::konto::store::SessionStore {
public:
    // Counts before it decides to refuse, so a failed read also shows up in the total.
    std::expected<std::optional<std::string>, std::string> load() override {
        ++reads;
        if (fail) return std::unexpected(std::string("keychain read failed (-25293)"));
        return bytes;
    }
    std::expected<void, std::string> save(std::string_view b) override {
        bytes = std::string(b);
        return {};
    }
    std::expected<void, std::string> remove() override {
        ++removes;
        bytes.reset();
        return {};
    }
    int reads = 0, removes = 0;
    bool fail = false;
    std::optional<std::string> bytes;
};

// Separates bytes that can be read but not used from bytes that could not be read at all. An empty
// refresh token or version 2 is removed from the store, while a refused read removes nothing,
// because it says nothing about what is stored. An unknown extra field does no harm.
TEST_F(Calendar, TheStoredConnectionIsReadOnceAndAnUnreadableOneIsDropped) {
    struct Case {
        std::optional<std::string> bytes;
        bool fail;
        std::string status;
        int removes;
        bool log;
    };
    const Case cases[] = {
        {R"({"v":1,"leverandor":"google","refresh_token":"r","other":1})", false,
         R"({"tilkoblet":true,"leverandor":"google","epost":null,"tilgjengelig":["microsoft","google"],"utlopt":false,"hentet":null})",
         0, false},
        {R"({"v":1,"leverandor":"google","refresh_token":""})", false,
         R"({"tilkoblet":false,"leverandor":null,"epost":null,"tilgjengelig":["microsoft","google"],"utlopt":false,"hentet":null})",
         1, true},
        {R"({"v":2,"leverandor":"google","refresh_token":"r"})", false,
         R"({"tilkoblet":false,"leverandor":null,"epost":null,"tilgjengelig":["microsoft","google"],"utlopt":false,"hentet":null})",
         1, true},
        {std::nullopt, true,
         R"({"tilkoblet":false,"leverandor":null,"epost":null,"tilgjengelig":["microsoft","google"],"utlopt":false,"hentet":null})",
         0, false},
    };
    for (const auto& c : cases) {
        auto counting = std::make_shared<CountingStore>();
        counting->bytes = c.bytes;
        counting->fail = c.fail;
        KalenderDeps d;
        d.store = counting;
        // Google is listed first here, yet the expected status names Microsoft first: the order of
        // the offered providers does not follow the order of this list.
        d.klienter = {{Leverandor::google, "g", std::nullopt}, {Leverandor::microsoft, "m", std::nullopt}};
        d.clock = clock;
        auto k = Kalender::create(std::move(d));
        EXPECT_EQ(strict_json::to_text(k->sorvi_kalender_status()), c.status);
        k->ensure_loaded();
        // The status call has already triggered the load, so ensure_loaded() adds no second read.
        // That holds for the refused read too, which is not retried here.
        EXPECT_EQ(counting->reads, 1);
        EXPECT_EQ(counting->removes, c.removes);
    }
    EXPECT_EQ(logs.count("kalender: the stored connection could not be read; dropped"), 2);
    EXPECT_TRUE(logs.has("kalender: keychain read failed (-25293)"));
}

TEST_F(Calendar, ABuildWithoutClientIdsOffersNoConnect) {
    // The empty braces pass an empty list. Without them the default with two clients would apply
    // and both connects would go ahead.
    make({});
    EXPECT_EQ(kalender->sorvi_kalender_status().tilgjengelig, std::vector<Leverandor>{});
    for (auto l : {Leverandor::google, Leverandor::microsoft})
        EXPECT_EQ(kalender->sorvi_kalender_koble_til(l).error(), KalenderFeil::not_configured);
    EXPECT_TRUE(browser->opened().empty());
    // A stored connection still loads, and its refresh asks nobody.
    store(R"({"v":1,"leverandor":"google","refresh_token":"r"})");
    make({{Leverandor::microsoft, "ms-id", std::nullopt}});
    EXPECT_TRUE(kalender->sorvi_kalender_status().tilkoblet);
    // The connection is Google's but the one client id is Microsoft's. The result is nothing
    // rather than failed, and the empty form list below shows that no token request was tried.
    EXPECT_EQ(kalender->refresh(), Utfall::nothing);
    EXPECT_TRUE(providers.forms().empty());
}

// Follows one connection through its whole life: the browser returns kode-1, the exchange turns it
// into at-1 and rt-1, the keyring keeps rt-1, at-1 reads the first two pages, and the disconnect
// hands rt-1 back for revocation. Later checks build on the state that earlier ones leave,
// including the clock.
TEST_F(Calendar, GoogleConnectsThroughTheBrowserReadsPagesAndDisconnectRevokes) {
    make();
    providers.on_exchange("kode-1",
                          {200, exchange_answer("openid https://www.googleapis.com/auth/calendar.events.readonly email",
                                                " Kari@Firma.no")});
    // Covers the three kinds of attendee: the user, another person and a room. The room is dropped
    // and the user is counted but not named, which leaves the name Ola and a count of 2.
    const std::string people =
        R"([{"email":"kari@firma.no","self":true},{"email":"Ola@Firma.no","displayName":"Ola"},{"email":"rom@firma.no","resource":true}])";
    // Anything but the token from the exchange gets a 401, so the first read must use at-1
    // directly. The later event b is on the first page and a on the second, so the order asserted
    // below has to come from sorting. The event old ended at 09:00 on 3 March, before the window
    // opens at 21:15:42 that day, and is dropped.
    providers.on_events([&](const std::string& target, const std::string& bearer) -> Answer {
        if (bearer != "Bearer at-1") return {401, R"({"error":{"code":401,"status":"UNAUTHENTICATED"}})"};
        if (target.find("pageToken=p2") == std::string::npos)
            return {200, R"({"items":[)" + google_item("b", "2025-03-04T14:00:00+01:00", "2025-03-04T15:00:00+01:00", people) +
                             R"(],"nextPageToken":"p2"})"};
        return {200, R"({"items":[)" + google_item("a", "2025-03-04T10:00:00Z", "2025-03-04T10:30:00Z") + "," +
                         google_item("old", "2025-03-03T08:00:00Z", "2025-03-03T09:00:00Z") + "]}"};
    });
    // Returns after the first read has finished, so the status already carries a read time. It
    // equals the start time to the millisecond because nothing has moved the clock.
    auto r = kalender->sorvi_kalender_koble_til(Leverandor::google);
    ASSERT_TRUE(r) << kode(r.error());
    EXPECT_EQ(strict_json::to_text(*r),
              R"({"tilkoblet":true,"leverandor":"google","epost":"kari@firma.no","tilgjengelig":["microsoft","google"],"utlopt":false,"hentet":1741079742750})");

    // The authorise address and the exchange.
    ASSERT_EQ(browser->opened().size(), 1u);
    auto query = calendar_fake::parse_form(browser->opened()[0].substr(browser->opened()[0].find('?') + 1));
    EXPECT_EQ(browser->opened()[0].rfind("https://accounts.google.com/o/oauth2/v2/auth?client_id=g-id&", 0), 0u);
    EXPECT_EQ(calendar_fake::value_of(query, "response_type"), "code");
    EXPECT_EQ(calendar_fake::value_of(query, "code_challenge_method"), "S256");
    EXPECT_EQ(calendar_fake::value_of(query, "scope"),
              "openid email https://www.googleapis.com/auth/calendar.events.readonly");
    EXPECT_EQ(calendar_fake::value_of(query, "access_type"), "offline");
    const std::string redirect = calendar_fake::value_of(query, "redirect_uri");
    // The text up to and including the colon is 17 characters long, so the port runs from index 17
    // to the next slash. Putting it back into the expected value checks everything except the
    // port, including that the path ends in the state.
    EXPECT_EQ(redirect, "http://127.0.0.1:" + redirect.substr(17, redirect.find('/', 17) - 17) + "/callback/" +
                            calendar_fake::value_of(query, "state"));
    auto forms = providers.forms();
    ASSERT_EQ(forms.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : forms[0]) keys.push_back(k);
    // Compares the exact order as well as the names. The client secret comes last and is there
    // because this client has one; a scope is not sent to Google at this step.
    EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "grant_type", "code", "redirect_uri", "code_verifier",
                                              "client_secret"}));
    // OAuth requires the exchange to repeat the redirect address of the authorise request, so both
    // must come from the same listener and the same state.
    EXPECT_EQ(calendar_fake::value_of(forms[0], "redirect_uri"), redirect);
    auto pages = browser->pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].first, 200);
    EXPECT_NE(pages[0].second.find("Your calendar is connected"), std::string::npos);
    EXPECT_EQ(shown.load(), 1);

    // The connection in the keyring, under its label.
    EXPECT_EQ(stored(), R"({"v":1,"leverandor":"google","refresh_token":"rt-1","epost":"kari@firma.no"})");
    EXPECT_EQ(credentials->labels().at({kService, "kalender"}), "Vokra kalender");

    // Two pages; the second repeats the six pairs and adds the token last.
    auto requests = providers.event_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1], requests[0] + "&pageToken=p2");
    auto next = kalender->sorvi_kalender_kommende(25);
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].id, "a");
    EXPECT_EQ(next[1].id, "b");
    EXPECT_EQ(next[1].deltakere, std::vector<std::string>{"Ola"});
    EXPECT_EQ(next[1].antall_deltakere, 2u);
    EXPECT_EQ(kalender->sorvi_kalender_kommende(0).size(), 0u);
    // Once the first has ended it is no longer offered, though still cached.
    clock->advance(75min);
    // 09:15:42 plus 75 minutes is 10:30:42, which is 42 seconds after a ended at 10:30:00. Event b
    // starts at 14:00+01:00, or 13:00 UTC, and is still offered.
    ASSERT_EQ(kalender->sorvi_kalender_kommende(10).size(), 1u);
    EXPECT_EQ(events->payloads("sorvi-kalender").size(), 2u) << "connected, then the events";
    EXPECT_TRUE(logs.has("kalender: connected (Google)"));

    // Disconnecting answers before the revocation is done.
    providers.hold_revoke();
    auto gone = kalender->sorvi_kalender_koble_fra();
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->tilkoblet);
    EXPECT_FALSE(stored());
    EXPECT_TRUE(kalender->sorvi_kalender_kommende(10).empty());
    // The token is recorded while the answer is still held back, so the disconnect above cannot
    // have waited for the provider. The request is sent in the background, hence the polling.
    EXPECT_TRUE(eventually([&] { return providers.revoked() == std::vector<std::string>{"rt-1"}; }));
    providers.release_revoke();
    EXPECT_EQ(events->payloads("sorvi-kalender").size(), 3u);
    EXPECT_TRUE(logs.has("kalender: disconnected"));
}

// Checks where Microsoft differs from Google: the exchange names the scope, no client secret is
// sent, and the next page is a full address from the provider instead of a token. That address
// decides where the bearer token goes, so it is followed only to the same host over https.
TEST_F(Calendar, MicrosoftReadsGraphPagesUnderTheNextLinkRule) {
    make();
    providers.on_exchange("kode-1", {200, exchange_answer("openid profile email Calendars.Read", "kari@firma.no")});
    providers.on_events([](const std::string&, const std::string&) { return Answer{200, "{}"}; });
    ASSERT_TRUE(kalender->sorvi_kalender_koble_til(Leverandor::microsoft));
    auto forms = providers.forms();
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(calendar_fake::value_of(forms[0], "scope"),
              "openid email offline_access https://graph.microsoft.com/Calendars.ReadBasic");
    EXPECT_EQ(calendar_fake::value_of(forms[0], "client_secret"), "");
    EXPECT_EQ(browser->opened()[0].rfind("https://login.microsoftonline.com/common/oauth2/v2.0/authorize?", 0), 0u);

    const std::string graph = providers.hosts().graph;
    struct Case {
        std::string what;
        std::string link;  // the nextLink of every page
        std::size_t requests;
        std::size_t events;
    };
    // Every page links onwards, so the first case would never end by itself; the read stops after
    // five pages and keeps what it has. In the other cases the link is not followed, but the page
    // that carried it still counts, which gives one request, one event and a successful read.
    const Case cases[] = {
        {"same host, https", "https://" + graph + "/v1.0/me/calendarView?%24skiptoken=n", 5, 5},
        {"another host", "https://" + providers.hosts().api + "/v1.0/me/calendarView", 1, 1},
        {"plain http", "http://" + graph + "/v1.0/me/calendarView", 1, 1},
        {"not an address", "::", 1, 1},
    };
    for (const auto& c : cases) {
        auto before = providers.event_requests().size();
        // The handler refers to this counter and to the current case, so the refresh has to finish
        // within the round. The next round, and the block after the loop, install a new handler
        // before they send anything.
        int page = 0;
        providers.on_events([&](const std::string&, const std::string&) {
            ++page;
            // The ids must differ, or the pages would be merged into one event. The page number
            // also sets the hour: page 1 starts at 11:00 and page 5 at 15:00, so all are still
            // ahead of the clock.
            std::string id = "p" + std::to_string(page);
            return Answer{200, R"({"value":[)" +
                                   graph_item(id, "2025-03-04T1" + std::to_string(page) + ":00:00.0000000",
                                              "2025-03-04T1" + std::to_string(page) + ":30:00") +
                                   R"(],"@odata.nextLink":")" + c.link + R"("})"};
        });
        EXPECT_EQ(kalender->refresh(), Utfall::read) << c.what;
        EXPECT_EQ(providers.event_requests().size() - before, c.requests) << c.what;
        EXPECT_EQ(kalender->sorvi_kalender_kommende(10).size(), c.events) << c.what;
    }
    for (const auto& h : providers.event_hosts()) EXPECT_EQ(h, graph);
    auto next = kalender->sorvi_kalender_kommende(10);
    EXPECT_EQ(next[0].tittel, "Graph p1");
    EXPECT_EQ(next[0].deltakere, std::vector<std::string>{"Sjef"});
    // Sjef plus the user, whose address is known from the connect even though the event does not
    // list it.
    EXPECT_EQ(next[0].antall_deltakere, 2u);

    // A page that does not decode drops the whole read: the cache stays.
    int page = 0;
    providers.on_events([&](const std::string&, const std::string&) {
        if (++page == 3) return Answer{200, R"({"value":null})"};
        return Answer{200, R"({"value":[)" + graph_item("x" + std::to_string(page), "2025-03-04T18:00:00", "2025-03-04T19:00:00") +
                               R"(],"@odata.nextLink":"https://)" + graph + R"(/next"})"};
    });
    // Two pages had been decoded when the third failed. The single event still offered is p1 from
    // the last case of the table; keeping the partial read would have given x1 and x2.
    EXPECT_EQ(kalender->refresh(), Utfall::failed);
    EXPECT_EQ(kalender->sorvi_kalender_kommende(10).size(), 1u);
    EXPECT_EQ(kalender->feil_paa_rad(), 1u);
}

// Runs the failing connects one after another on one service, so each also shows that the failure
// before it left nothing behind that blocks a new attempt.
TEST_F(Calendar, FailedConnectsEndWithTheirCodeAndPage) {
    const std::string granted = "openid https://www.googleapis.com/auth/calendar.events.readonly";
    // With an empty error the code reaches the exchange, and the scripted answer then decides the
    // outcome. The codes are for the caller; the page text is what the user sees in the browser
    // and is the same for the server and scope failures.
    struct Case {
        std::string what;
        Leverandor l;
        std::string error;  // brought back by the browser
        Answer exchange;
        KalenderFeil code;
        int page_status;
        std::string page;
    };
    const Case cases[] = {
        {"the user said no", Leverandor::google, "access_denied", {}, KalenderFeil::denied, 200,
         "The connection was cancelled"},
        {"the exchange is refused", Leverandor::google, "", {400, R"({"error":"invalid_grant"})"}, KalenderFeil::server,
         200, "The calendar wasn't connected"},
        {"the token endpoint is down", Leverandor::google, "", {503, "{}"}, KalenderFeil::server, 200,
         "The calendar wasn't connected"},
        {"no refresh token", Leverandor::google, "", {200, R"({"access_token":"at-1"})"}, KalenderFeil::server, 200,
         "The calendar wasn't connected"},
        {"an unreadable answer", Leverandor::google, "", {200, R"({"refresh_token":"rt-1"})"}, KalenderFeil::server, 200,
         "The calendar wasn't connected"},
        {"the calendar unticked", Leverandor::microsoft, "",
         {200, R"({"access_token":"at-1","refresh_token":"rt-1","scope":"openid profile email User.Read"})"},
         KalenderFeil::missing_scope, 200, "The calendar wasn't connected"},
    };
    make();
    for (const auto& c : cases) {
        browser->bring("kode-1", c.error);
        providers.on_exchange("kode-1", c.exchange);
        auto before = browser->pages().size();
        auto r = kalender->sorvi_kalender_koble_til(c.l);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.code) << c.what;
        auto pages = browser->pages();
        // The browser keeps the pages of earlier cases, so the check is for exactly one more, and
        // the newest is the one compared.
        ASSERT_EQ(pages.size(), before + 1) << c.what;
        EXPECT_EQ(pages.back().first, c.page_status) << c.what;
        EXPECT_NE(pages.back().second.find(c.page), std::string::npos) << c.what;
        // Matters most for the unticked calendar: that answer holds a usable refresh token, and it
        // still must not reach the keyring.
        EXPECT_FALSE(stored()) << c.what;
    }
    EXPECT_TRUE(logs.has("kalender: consent refused ('access_denied')"));
    EXPECT_TRUE(logs.has(R"(kalender: code exchange failed (Rejected { status: 400, code: Some("invalid_grant") }))"));
    EXPECT_TRUE(events->payloads("sorvi-kalender").empty());
    // The window is brought forward once per case, after a failure just as after a success.
    EXPECT_EQ(shown.load(), 6);

    // The keyring refuses the write: nothing changes.
    browser->bring("kode-1");
    providers.on_exchange("kode-1", {200, exchange_answer(granted, "kari@firma.no")});
    credentials->fail_writes(true, -25299);
    EXPECT_EQ(kalender->sorvi_kalender_koble_til(Leverandor::google).error(), KalenderFeil::keychain);
    EXPECT_FALSE(kalender->status_snapshot().tilkoblet);
    EXPECT_TRUE(logs.has("kalender: keychain write failed (-25299)"));
    credentials->fail_writes(false);

    browser->set_fail(true);
    EXPECT_EQ(kalender->sorvi_kalender_koble_til(Leverandor::google).error(), KalenderFeil::browser);
    browser->set_fail(false);

    // Cancelled while waiting for the browser; a cancel without a connect
    // changes nothing.
    browser->set_silent(true);
    // The connect blocks until the browser answers, so it needs its own thread while this one
    // cancels it.
    auto waiting = std::async(std::launch::async, [&] { return kalender->sorvi_kalender_koble_til(Leverandor::google); });
    // Waits until the address has been opened, since a cancel that arrives before the connect has
    // begun has no effect. The number includes addresses opened earlier in the test, so a new case
    // in the table shifts both this 8 and the 9 below.
    EXPECT_TRUE(eventually([&] { return browser->opened().size() == 8; }));
    kalender->sorvi_kalender_avbryt();
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(waiting.get().error(), KalenderFeil::cancelled);
    auto timing_out = std::async(std::launch::async, [&] { return kalender->sorvi_kalender_koble_til(Leverandor::google); });
    EXPECT_TRUE(eventually([&] { return browser->opened().size() == 9; }));
    // The wait for the browser is measured on the manual clock, so 301 seconds pass at once and
    // the connect ends as timed out.
    clock->advance(301s);
    ASSERT_EQ(timing_out.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(timing_out.get().error(), KalenderFeil::timed_out);
}

// Follows one restored connection through renewal, failures and its end. The clock runs on from
// step to step, so changing one advance changes how much life the token has left in the steps
// after it.
TEST_F(Calendar, RefreshesRenewTokensAndTheProviderCanEndTheConnection) {
    store(R"({"v":1,"leverandor":"google","refresh_token":"rt-1","epost":"kari@firma.no"})");
    make();
    // A 401 on the first page: the token is dropped and the second attempt
    // refreshes first.
    providers.on_events([](const std::string&, const std::string& bearer) {
        if (bearer == "Bearer a-1") return Answer{401, "{}"};
        return Answer{200, R"({"items":[)" + google_item("a", "2025-03-04T20:00:00Z", "2025-03-04T21:00:00Z") + "]}"};
    });
    EXPECT_EQ(kalender->refresh(), Utfall::read);
    auto forms = providers.forms();
    // The restored connection has no access token, so the first form fetches a-1. The 401 discards
    // it and the second form fetches a-2, which reads the page. The caller sees one successful
    // read.
    ASSERT_EQ(forms.size(), 2u);
    for (const auto& f : forms) {
        EXPECT_EQ(calendar_fake::value_of(f, "grant_type"), "refresh_token");
        EXPECT_EQ(calendar_fake::value_of(f, "refresh_token"), "rt-1");
        EXPECT_EQ(calendar_fake::value_of(f, "client_secret"), "g-secret");
    }
    EXPECT_EQ(kalender->access_token(), "a-2");
    EXPECT_EQ(events->payloads("sorvi-kalender").size(), 1u);

    // The same list again: the time of the read moves, nothing is sent; the
    // token is reused while it has more than two minutes left.
    clock->advance(10s);
    EXPECT_EQ(kalender->refresh(), Utfall::read);
    EXPECT_EQ(kalender->status_snapshot().hentet, 1'741'079'752'750);
    EXPECT_EQ(events->payloads("sorvi-kalender").size(), 1u);
    EXPECT_EQ(providers.forms().size(), 2u);

    // Close to its expiry it is renewed; a new refresh token is kept, and
    // an answer without expires_in holds for an hour.
    clock->advance(3600s - 10s - 119s);
    providers.on_refresh({{200, R"({"access_token":"a-3","refresh_token":"rt-2","expires_in":0})"}});
    EXPECT_EQ(kalender->refresh(), Utfall::read);
    EXPECT_EQ(providers.forms().size(), 3u);
    EXPECT_EQ(stored(), R"({"v":1,"leverandor":"google","refresh_token":"rt-2","epost":"kari@firma.no"})");
    // The answer above gave expires_in as 0, which is treated as an hour. After 3479 seconds 121
    // are left, one more than the two-minute limit, so the form count stays at 3. Taken literally,
    // the 0 would have forced a renewal here.
    clock->advance(3600s - 121s);
    EXPECT_EQ(kalender->refresh(), Utfall::read);
    EXPECT_EQ(providers.forms().size(), 3u);

    // A refused read counts as a failure; so does a token endpoint that is
    // down, and the connection stays.
    kalender->sorvi_kalender_oppdater();
    providers.on_events([](const std::string&, const std::string&) { return Answer{500, ""}; });
    EXPECT_EQ(kalender->refresh(), Utfall::failed);
    EXPECT_EQ(kalender->feil_paa_rad(), 1u);
    // Uses up 120 of the last 121 seconds, so the next refresh has to ask the token endpoint and
    // meets the 503 before it reads any events.
    clock->advance(120s);
    providers.on_refresh({{503, ""}});
    EXPECT_EQ(kalender->refresh(), Utfall::failed);
    EXPECT_EQ(kalender->feil_paa_rad(), 2u);
    EXPECT_TRUE(kalender->status_snapshot().tilkoblet);
    EXPECT_EQ(kalender->sorvi_kalender_kommende(10).size(), 1u);

    // The provider refuses the refresh token: the connection ends.
    providers.on_refresh({{400, R"({"error":"invalid_grant"})"}});
    // Unlike the 503 before it, invalid_grant is final: the stored item and the cached events go,
    // and utlopt tells the page that the provider ended the connection, not the user.
    EXPECT_EQ(kalender->refresh(), Utfall::ended);
    EXPECT_EQ(strict_json::to_text(kalender->status_snapshot()),
              R"({"tilkoblet":false,"leverandor":null,"epost":null,"tilgjengelig":["microsoft","google"],"utlopt":true,"hentet":null})");
    EXPECT_FALSE(stored());
    EXPECT_TRUE(kalender->sorvi_kalender_kommende(10).empty());
    EXPECT_EQ(events->payloads("sorvi-kalender").back()["utlopt"], true);
    EXPECT_TRUE(logs.has("kalender: the provider ended the connection"));
    EXPECT_EQ(kalender->refresh(), Utfall::nothing);

    // Disconnecting a Microsoft connection asks nobody; a refused delete
    // still leaves it disconnected.
    store(R"({"v":1,"leverandor":"microsoft","refresh_token":"rt-1"})");
    make();
    credentials->fail_erases(true, -25300);
    // The caller learns that the delete failed, but the status and the event sent to the page
    // already say disconnected.
    EXPECT_EQ(kalender->sorvi_kalender_koble_fra().error(), KalenderFeil::keychain);
    EXPECT_FALSE(kalender->status_snapshot().tilkoblet);
    EXPECT_EQ(events->payloads("sorvi-kalender").back()["tilkoblet"], false);
    // Nothing signals that a request was not sent. The short pause gives a background revocation,
    // had one been started, time to show up.
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(providers.revoked().empty());
}

// Two promises fix the order: the request arrives, the disconnect completes, and only then does
// the provider answer. The handler may run once only, as setting a promise twice throws, so the
// test depends on a single page and no retry.
TEST_F(Calendar, DisconnectingDuringAReadDropsItsResult) {
    store(R"({"v":1,"leverandor":"google","refresh_token":"rt-1"})");
    make();
    std::promise<void> reading, go_on;
    auto released = go_on.get_future().share();
    providers.on_events([&](const std::string&, const std::string&) {
        reading.set_value();
        released.wait();
        return Answer{200, R"({"items":[)" + google_item("a", "2025-03-04T10:00:00Z", "2025-03-04T11:00:00Z") + "]}"};
    });
    auto refreshing = std::async(std::launch::async, [&] { return kalender->refresh(); });
    reading.get_future().wait();
    ASSERT_TRUE(kalender->sorvi_kalender_koble_fra());
    go_on.set_value();
    // The provider did answer, so the outcome is still read. The result belongs to a connection
    // that has ended, though, so neither the events nor the time of the read are kept.
    EXPECT_EQ(refreshing.get(), Utfall::read);
    EXPECT_TRUE(kalender->sorvi_kalender_kommende(10).empty());
    EXPECT_EQ(kalender->status_snapshot().hentet, std::nullopt);
}

TEST_F(Calendar, TheTaskReadsAfter15sThenEvery900sAndBacksOff) {
    store(R"({"v":1,"leverandor":"google","refresh_token":"rt-1"})");
    make();
    // Atomic because the test thread changes it while the provider's handler reads it.
    std::atomic<bool> failing{false};
    providers.on_events([&](const std::string&, const std::string&) {
        return failing ? Answer{500, ""} : Answer{200, R"({"items":[]})"};
    });
    task = kalender->spawn_refresh();
    auto reads = [&] { return providers.event_requests().size(); };
    // Steps the clock once the task sleeps again.
    auto step = [&](std::chrono::seconds d) {
        // Moving the clock while the task is still working would let the step pass before its next
        // sleep has begun, and the intervals would drift.
        ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
        clock->advance(d);
    };
    auto wait_reads = [&](std::size_t n) { return eventually([&] { return reads() == n; }); };
    // The next read comes exactly `d` of clock after the last one.
    auto read_after = [&](std::chrono::seconds d) {
        auto before = reads();
        // Walks to one second before the read is due in steps of at most 30 seconds. For 900 that
        // is 29 steps of 30 and one of 29, 899 in total; for 15 it is a single step of 14.
        for (auto left = d - 1s; left > 0s; left -= std::min<std::chrono::seconds>(left, 30s))
            step(std::min<std::chrono::seconds>(left, 30s));
        // A step of zero just waits until the task sleeps again, so a read that came too early
        // would have been counted by the next line.
        step(0s);
        EXPECT_EQ(reads(), before) << d.count();
        step(1s);
        EXPECT_TRUE(wait_reads(before + 1)) << d.count();
    };
    // The restored connection is told to the page at once.
    ASSERT_TRUE(eventually([&] { return events->payloads("sorvi-kalender").size() == 1; }));
    read_after(15s);
    read_after(900s);
    // Failures back off: 60 s after the first, 120 s after the second.
    failing = true;
    read_after(900s);
    read_after(60s);
    read_after(120s);
    // The count moves once the answer is handled, just after the read.
    EXPECT_TRUE(eventually([&] { return kalender->feil_paa_rad() == 3u; })) << kalender->feil_paa_rad();
    // The wait doubles with each failure, 240, 480 and 960 seconds, and then stays at 1800 where
    // doubling would give 1920. Three failures above and five here make the count of 8 checked
    // below.
    read_after(240s);
    read_after(480s);
    read_after(960s);
    read_after(1800s);
    read_after(1800s);
    EXPECT_TRUE(eventually([&] { return kalender->feil_paa_rad() == 8u; })) << kalender->feil_paa_rad();

    // The signal cuts the wait short; a jump of the wall clock is seen
    // within one slice.
    failing = false;
    step(0s);
    kalender->sorvi_kalender_oppdater();
    // Two good reads and eight failed ones came before, so this is the eleventh. It arrives
    // without the clock having moved, which leaves the signal as its cause.
    ASSERT_TRUE(wait_reads(11));
    step(0s);
    clock->jump_wall(900s);
    // The wall clock has moved 900 seconds but the sleep has not been cut short. Once a 30-second
    // slice ends, the task compares times again and finds the read due.
    step(30s);
    ASSERT_TRUE(wait_reads(12));
}

TEST_F(Calendar, ThePageCommandsAnswerJsonOrTheCodeAlone) {
    make({{Leverandor::microsoft, "ms-id", std::nullopt}});
    auto service = make_calendar_service(kalender);
    using command_frame::Json;
    struct Case {
        std::string command;
        Json args;
        bool ok;
        std::string text;
    };
    // The provider is accepted both as a plain string and as an object with one key and a null
    // value. Getting not_configured, and not a complaint about the arguments, shows that both
    // forms were understood as Google, which has no client id here.
    const Case cases[] = {
        {"sorvi_kalender_status", Json::object(), true,
         R"({"tilkoblet":false,"leverandor":null,"epost":null,"tilgjengelig":["microsoft"],"utlopt":false,"hentet":null})"},
        {"sorvi_kalender_kommende", {{"antall", 3}}, true, "[]"},
        {"sorvi_kalender_oppdater", Json::object(), true, "null"},
        {"sorvi_kalender_avbryt", Json::object(), true, "null"},
        {"sorvi_kalender_koble_til", {{"leverandor", "google"}}, false, R"("not_configured")"},
        {"sorvi_kalender_koble_til", {{"leverandor", {{"google", nullptr}}}}, false, R"("not_configured")"},
    };
    for (const auto& c : cases) {
        auto r = service->run(c.command, c.args, "main");
        ASSERT_EQ(r.has_value(), c.ok) << c.command;
        // Errors are JSON values as well, so the code is compared with its quotes.
        EXPECT_EQ(c.ok ? r->text : r.error().dump(), c.text) << c.command;
    }
    EXPECT_TRUE(browser->opened().empty());
    EXPECT_EQ(kalender->generasjon(), 0u) << "a cancel without a connect changes nothing";
}

}  // namespace
