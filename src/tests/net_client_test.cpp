// The HTTP client against scripted servers on 127.0.0.1. "Remote" hosts are
// names pinned to 127.0.0.1 with the client's resolve entries, served over
// TLS with a certificate made for the test; nothing else is ever contacted.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/raw_http_server.h"
#include "net_test_server.h"
#include "platform/base/log.h"
#include "platform/testing/log_capture.h"
#include "sorvi/net/client.h"

namespace {

using namespace sorvi::net;
using namespace std::chrono_literals;
using P = NetPurpose;
using net_test::Server;

Url url(const std::string& text) { return Url::parse(text).value(); }

std::string encoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            constexpr char hex[] = "0123456789ABCDEF";
            out += {'%', hex[c >> 4], hex[c & 15]};
        }
    }
    return out;
}

// Routes shared by the tests: /hop/N answers after N redirects;
// /to?u=X redirects to X with the status given in ?s= (302 by default).
void script(Server& s) {
    s.routes().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const int n = std::stoi(req.matches[1]);
        if (n == 0) {
            res.set_content("GET:", "text/plain");
        } else {
            res.set_redirect("/hop/" + std::to_string(n - 1));
        }
    });
    auto to = [](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect(req.get_param_value("u"), req.has_param("s") ? std::stoi(req.get_param_value("s")) : 302);
    };
    s.routes().Get("/to", to);
    s.routes().Post("/to", to);
    auto end = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.method + ":" + req.body, "text/plain");
    };
    s.routes().Get("/end", end);
    s.routes().Post("/end", end);
}

struct LoopbackClient : testing::Test {
    void SetUp() override {
        script(server);
        server.start();
    }
    Client for_purpose(P purpose) { return client(purpose, url(server.url("/"))); }
    std::string to(const std::string& target, int status = 302) {
        return server.url("/to?s=" + std::to_string(status) + "&u=" + encoded(target));
    }
    Server server;
};

TEST_F(LoopbackClient, FollowsCheckedRedirectsUpToFive) {
    struct Case {
        std::string path;
        bool arrives;
    };
    for (const auto& c : std::vector<Case>{{"/hop/1", true}, {"/hop/5", true}, {"/hop/6", false}}) {
        auto r = for_purpose(P::Calendar).get(server.url(c.path));
        if (c.arrives) {
            ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().display();
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body, "GET:");
            EXPECT_EQ(r->url, server.url("/hop/0"));
        } else {
            ASSERT_FALSE(r.has_value()) << c.path;
            EXPECT_EQ(r.error().kind, HttpError::Kind::TooManyRedirects);
            EXPECT_EQ(r.error().display(), "too many redirects");
        }
    }
}

TEST_F(LoopbackClient, RefusedRedirectEndsTheRequestUncontacted) {
    struct Case {
        std::string target;
        NetError expected;
    };
    const std::vector<Case> cases = {
        {"https://evil.example/steal", NetError::host_not_allowed("evil.example")},
        {"http://graph.microsoft.com/", NetError::not_https()},
        {"https://user:pw@graph.microsoft.com/", NetError::credentials()},
    };
    for (const auto& c : cases) {
        auto r = for_purpose(P::Calendar).get(to(c.target));
        ASSERT_FALSE(r.has_value()) << c.target;
        EXPECT_EQ(r.error().kind, HttpError::Kind::Refused);
        EXPECT_EQ(r.error().net, c.expected);
        EXPECT_EQ(r.error().display(), c.expected.display());
    }
}

TEST_F(LoopbackClient, PurposesWithoutRedirectsGetTheAnswerUnchanged) {
    for (P purpose : {P::Account, P::NoteSync, P::MeetingNotes, P::Dictation, P::Feedback}) {
        auto r = for_purpose(purpose).get(to("https://evil.example/steal", 307));
        ASSERT_TRUE(r.has_value()) << debug_text(purpose);
        EXPECT_EQ(r->status, 307);
        EXPECT_EQ(r->header("location"), "https://evil.example/steal");
    }
    EXPECT_EQ(server.seen().size(), 5u);
}

TEST_F(LoopbackClient, RedirectStatusDecidesMethodAndBody) {
    struct Case {
        int status;
        std::string arrives;
    };
    for (const auto& c : std::vector<Case>{{301, "GET:"}, {302, "GET:"}, {303, "GET:"}, {307, "POST:data"}, {308, "POST:data"}}) {
        Request req;
        req.method = "POST";
        req.url = to(server.url("/end"), c.status);
        req.body = "data";
        req.headers = {{"Content-Type", "text/plain"}};
        auto r = for_purpose(P::ModelDownload).send(req);
        ASSERT_TRUE(r.has_value()) << c.status << ": " << r.error().display();
        EXPECT_EQ(r->body, c.arrives) << c.status;
    }
}

TEST_F(LoopbackClient, CredentialsStayWithTheirOrigin) {
    auto send = [&](const std::string& target) {
        Request req;
        req.url = to(target);
        req.headers = {{"Authorization", "Bearer secret"}};
        EXPECT_TRUE(for_purpose(P::Calendar).send(req).has_value()) << target;
        return server.seen().back().authorization;
    };
    EXPECT_EQ(send(server.url("/end")), "Bearer secret");
    EXPECT_EQ(send(server.url("http", "localhost", "/end")), "");
}

TEST_F(LoopbackClient, MalformedRequestsNeverLeave) {
    struct Case {
        std::string method, url;
        Header header;
        HttpError::Kind kind;
    };
    const std::string end = server.url("/end");
    const std::vector<Case> cases = {
        {"GET", end, {"X-Note", "a\r\nX-Injected: 1"}, HttpError::Kind::InvalidRequest},
        {"GET", end, {"X-Note", std::string("a\0b", 3)}, HttpError::Kind::InvalidRequest},
        {"GET", end, {"X Note", "a"}, HttpError::Kind::InvalidRequest},
        {"GET /admin HTTP/1.1\r\nX:", end, {"X-Note", "a"}, HttpError::Kind::InvalidRequest},
        {"GET", end + "\r\nX-Injected: 1", {"X-Note", "a"}, HttpError::Kind::InvalidUrl},
        {"GET", "/end", {"X-Note", "a"}, HttpError::Kind::InvalidUrl},
    };
    for (const auto& c : cases) {
        Request req;
        req.method = c.method;
        req.url = c.url;
        req.headers = {c.header};
        auto r = for_purpose(P::Account).send(req);
        ASSERT_FALSE(r.has_value()) << c.method << " " << c.url;
        EXPECT_EQ(r.error().kind, c.kind) << r.error().display();
    }
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(LoopbackClient, ReusesItsConnection) {
    const Client c = for_purpose(P::Account);
    ASSERT_TRUE(c.get(server.url("/end")).has_value());
    ASSERT_TRUE(c.get(server.url("/end")).has_value());
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
}

TEST(NetClient, EveryRequestHasATimeOut) {
    Server server;
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    server.routes().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return released; });
        res.set_content("late", "text/plain");
    });
    server.start();
    const Url base = url(server.url("/"));
    EXPECT_GT(client(P::Account, base).config().timeout, 0ms);
    EXPECT_GT(client(P::Account, base).config().connect_timeout, 0ms);

    Request req;
    req.url = server.url("/slow");
    req.timeout = 30ms;
    auto r = client(P::Account, base).send(req);
    {
        std::lock_guard lock(mu);
        released = true;
    }
    cv.notify_all();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpError::Kind::Timeout);
}

TEST(NetClient, HttpsOnlyUnlessTheBaseIsLocal) {
    Server server;
    script(server);
    server.start();
    // A client made for a remote base refuses plain http before connecting.
    auto r = client(P::Account, url("https://login.vokra.no/")).get(server.url("/end"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpError::Kind::SchemeNotAllowed);
    EXPECT_TRUE(server.seen().empty());
    for (P purpose : kAllPurposes) {
        EXPECT_FALSE(client_builder(purpose, url("http://127.0.0.1:1/")).config().https_only);
        EXPECT_TRUE(client_builder(purpose, url("https://api.vokra.no/")).config().https_only);
        const auto builder = client_builder(purpose, url("https://api.vokra.no/"));
        const auto& redirects = builder.config().redirects;
        EXPECT_EQ(redirects.has_value(), purpose == P::UpdateCheck || purpose == P::ModelDownload || purpose == P::Calendar);
        if (redirects) {
            EXPECT_EQ(redirects->purpose(), purpose);
        }
    }
}

// A remote calendar host on TLS, pinned to 127.0.0.1.
struct RemoteClient : testing::Test {
    void SetUp() override {
        sorvi::net::NetHosts hosts;
        hosts.google_api = "cal.test";
        scoped.emplace(hosts);
        script(remote);
        remote.start();
        script(local);
        local.start();
    }
    Client calendar() {
        auto built = client_builder(P::Calendar, url(remote.url("https", "cal.test", "/")))
                         .resolve("cal.test", static_cast<std::uint16_t>(remote.port()), "127.0.0.1")
                         .root_certificates(cert.pem)
                         .build();
        return built.value();
    }
    std::string via_remote(const std::string& target) {
        return remote.url("https", "cal.test", "/to?u=" + encoded(target));
    }
    net_test::SelfSigned cert{"cal.test"};
    std::optional<net_test::ScopedHosts> scoped;
    Server remote{cert};
    Server local;
};

TEST_F(RemoteClient, FollowsRedirectsOnTheAllowedHost) {
    auto r = calendar().get(remote.url("https", "cal.test", "/hop/2"));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->body, "GET:");
    EXPECT_EQ(remote.seen().size(), 3u);  // two redirects, one answer
}

TEST_F(RemoteClient, NeverRedirectsOntoTheLocalMachine) {
    struct Case {
        std::string target;
        NetError expected;
    };
    const std::vector<Case> cases = {
        {local.url("/end"), NetError::not_https()},
        {local.url("http", "localhost", "/end"), NetError::not_https()},
        {remote.url("https", "127.0.0.1", "/end"), NetError::host_not_allowed("127.0.0.1")},
        {remote.url("https", "localhost", "/end"), NetError::host_not_allowed("localhost")},
    };
    for (const auto& c : cases) {
        auto r = calendar().get(via_remote(c.target));
        ASSERT_FALSE(r.has_value()) << c.target;
        EXPECT_EQ(r.error().net, c.expected) << c.target;
    }
    EXPECT_TRUE(local.seen().empty());
    EXPECT_EQ(remote.seen().size(), cases.size());  // only the redirecting answers
}

std::vector<std::string> warnings;
void capture(platform::log::Level level, std::string_view target, std::string_view text) {
    if (level == platform::log::Level::warn) warnings.push_back(std::string(target) + " " + std::string(text));
}

TEST(NetClient, FailedBuildFallsBackToAStrictClient) {
    platform::log::set_sink(capture);
    const Client strict = strict_client(P::Calendar, "no transfer");
    platform::log::set_sink(nullptr);
    EXPECT_TRUE(strict.config().https_only);
    EXPECT_FALSE(strict.config().redirects.has_value());
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "orvik_app_lib::sorvi::net net: client for Calendar not built (no transfer); using a strict one"}));
}

TEST(NetClient, DictationClientIsPooledOffTheLocalMachine) {
    const Url remote = url("https://api.vokra.no/v1/");
    std::vector<Client> got(2);
    std::latch start(2);
    std::vector<std::thread> threads;
    for (auto& slot : got)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            slot = dictation_client(remote);
        });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(got[0].same_client(got[1]));
    EXPECT_TRUE(dictation_client(url("https://api.vokra.no/other")).same_client(got[0]));
    const auto& config = got[0].config();
    EXPECT_TRUE(config.https_only);
    EXPECT_FALSE(config.redirects.has_value());
    EXPECT_EQ(config.connect_timeout, 5s);
    EXPECT_EQ(config.pool_idle_timeout, 20s);
    EXPECT_EQ(config.tcp_keepalive, 10s);

    const Url local = url("http://127.0.0.1:1/");
    EXPECT_FALSE(dictation_client(local).same_client(got[0]));
    EXPECT_FALSE(dictation_client(local).same_client(dictation_client(local)));
    EXPECT_FALSE(dictation_client(local).config().https_only);
}

// An answer past what the purpose's answers may hold ends the request as
// soon as that is known, whatever its framing: a stated length before its
// first byte, a chunked or close-delimited body at the bound. The server
// sends 8 MB slowly (about ten seconds), so only an early end is quick.
TEST(NetClient, AnAnswerPastItsBoundIsRefusedAtOnce) {
    constexpr std::size_t kHuge = 8'000'000, kPiece = 64 * 1024;
    const std::string piece(kPiece, 'a');
    fakes::RawHttpServer server([&](const fakes::RawRequest& r, fakes::RawConnection& c) {
        const bool chunked = r.target == "/chunked", stated = r.target == "/stated";
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        if (r.target == "/bound") {
            c.send(head + "Content-Length: " + std::to_string(1u << 20) + "\r\n\r\n" + std::string(1u << 20, 'b'));
            return;
        }
        if (r.method == "HEAD") {
            c.send(head + "Content-Length: " + std::to_string(kHuge) + "\r\n\r\n");
            return;
        }
        head += chunked ? "Transfer-Encoding: chunked\r\n" : stated ? "Content-Length: " + std::to_string(kHuge) + "\r\n"
                                                                       : "Connection: close\r\n";
        if (!c.send(head + "\r\n")) return;
        for (std::size_t sent = 0; sent < kHuge; sent += kPiece) {
            std::this_thread::sleep_for(80ms);
            const std::string bytes = chunked ? fmt::format("{:x}\r\n{}\r\n", kPiece, piece) : piece;
            if (!c.send(bytes)) return;
        }
        if (chunked) c.send("0\r\n\r\n");
        c.close();
    });
    platform::testing::LogCapture logs;
    const Url base = url(server.url("/"));
    for (const char* path : {"/stated", "/chunked", "/close"}) {
        Request req;
        req.url = server.url(path);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = client(P::Account, base).send(req);
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().kind, HttpError::Kind::TooLarge) << path << ": " << r.error().display();
        EXPECT_EQ(r.error().display(), "the answer is too large: it holds more than 1 MiB (127.0.0.1)") << path;
        EXPECT_LT(took, 5s) << path;
    }
    EXPECT_TRUE(logs.has("net: an answer from 127.0.0.1 was refused: it holds more than 1 MiB"));

    // At the bound, and a HEAD that names a large resource, are answers.
    Request at_bound;
    at_bound.url = server.url("/bound");
    auto whole = client(P::Account, base).send(at_bound);
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ(whole->body.size(), 1u << 20);
    Request head;
    head.method = "HEAD";
    head.url = server.url("/stated");
    auto probed = client(P::Account, base).send(head);
    ASSERT_TRUE(probed) << probed.error().display();
    EXPECT_EQ(probed->header("content-length"), std::to_string(kHuge));
    // A request may hold more than its client's bound, or less.
    at_bound.answer_limit = 1000;
    EXPECT_EQ(client(P::Account, base).send(at_bound).error().kind, HttpError::Kind::TooLarge);
    EXPECT_EQ(answer_limit(P::Account), 1u << 20);
    EXPECT_EQ(client(P::ModelDownload, base).config().answer_limit, 4u << 20);
}

}  // namespace
