// The loopback redirect server: request rules, pages, the wait and its
// limits.
#include "sorvi/konto/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "konto/konto_support.h"
#include "sorvi/konto/browser.h"

namespace {
using namespace konto_test;
namespace lb = sorvi::konto::loopback;
using lb::CallbackResult;
using lb::RedirectPage;

// The secret path segment a genuine redirect must carry. Wrong states are built from its length,
// so they differ in content alone.
const std::string kState = "abcdefghijklmnopqrstuvwxyzABCDEF";

CallbackResult code(std::string c) { return {CallbackResult::Kind::Code, std::move(c), {}, {}}; }
CallbackResult refused(std::string e, std::optional<std::string> d = {}) {
    return {CallbackResult::Kind::Refused, {}, std::move(e), std::move(d)};
}

// Feeds request lines straight to the parser, with no socket. A line gives a result only if
// method, path, state and version all fit; otherwise the status and page tell which kind of
// refusal it was.
TEST(LoopbackRequests, WhatALineCarries) {
    auto line = [](std::string q) { return "GET /callback/" + kState + q + " HTTP/1.1"; };
    struct Case {
        std::string line;
        CallbackResult want;
    };
    // The rules the cases fix: an error beats a code, `error_code` beats `error` in either order,
    // the last of a repeated parameter wins, and a missing or empty code becomes "no_code". So
    // `?code=1&code=2` gives 2, and its description is dropped because there is no error. Values
    // are percent-decoded with plus as space, and extra blanks or a tab between the words are
    // accepted.
    const Case cases[] = {
        {line("?code=abc"), code("abc")},
        {line("?error=access_denied&error_description=User+denied"), refused("access_denied", "User denied")},
        {line("?error=a&error_code=b"), refused("b")},
        {line("?error_code=b&error=a"), refused("b")},
        {line("?code=x&error=y"), refused("y")},
        {line("?code="), refused("no_code")},
        {line(""), refused("no_code")},
        {line("?code=1&code=2&error_description=d%C3%A6"), code("2")},
        {"  GET\t/callback/" + kState + "?code=z   HTTP/1.0", code("z")},
    };
    for (const auto& c : cases) {
        auto s = lb::serve_request_line(c.line, kState);
        ASSERT_TRUE(s.result) << c.line;
        EXPECT_EQ(*s.result, c.want) << c.line;
    }
    // Each of these misses the expected form in one way: another path, no state, a longer path,
    // another method, a lower-case method, another version, or a fourth word. They get 404 and no
    // result, so the wait would go on.
    for (std::string bad : std::vector<std::string>{"GET /favicon.ico HTTP/1.1", "GET /callback/ HTTP/1.1",
                            "GET /callback/" + kState + "/more HTTP/1.1", "POST /callback/" + kState + " HTTP/1.1",
                            "get /callback/" + kState + " HTTP/1.1", "GET /callback/" + kState + " HTTP/2",
                            "GET /callback/" + kState + " HTTP/1.1 extra"}) {
        auto s = lb::serve_request_line(bad, kState);
        EXPECT_FALSE(s.result) << bad;
        EXPECT_EQ(s.status, 404) << bad;
        EXPECT_EQ(s.page, RedirectPage::NotFound);
    }
    // The form is right and the state has the right length but the wrong content, which is told
    // apart from a stray request: 400 with the expired-link page.
    auto wrong = lb::serve_request_line("GET /callback/" + std::string(kState.size(), 'x') + " HTTP/1.1", kState);
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.page, RedirectPage::LinkExpired);
}

TEST(LoopbackPages, LengthsAndLanguage) {
    for (bool nb : {false, true}) {
        std::string a = lb::page_answer(200, RedirectPage::SignInFailed, nb);
        auto split = a.find("\r\n\r\n");
        // Skips the four characters of the blank line. The size is in bytes: "å" and "ø" take two
        // each in UTF-8, so a length counted in letters would fail on the Norwegian page.
        std::string body = a.substr(split + 4);
        EXPECT_NE(a.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
        EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_NE(body.find(nb ? "<html lang=\"nb\">" : "<html lang=\"en\">"), std::string::npos);
        EXPECT_NE(body.find(nb ? "Gå tilbake til Vokra og prøv på nytt." : "Go back to Vokra and try again."),
                  std::string::npos);
    }
    EXPECT_NE(lb::page_html(RedirectPage::CalendarConnected, false).find("<title>Your calendar is connected · Vokra</title>"),
              std::string::npos);
    EXPECT_EQ(lb::page_answer(404, RedirectPage::NotFound, false).rfind("HTTP/1.1 404 Not Found", 0), 0u);
    // The status line follows the number and not the page, so the same page is sent here with
    // another status.
    EXPECT_EQ(lb::page_answer(500, RedirectPage::NotFound, false).rfind("HTTP/1.1 500 Error", 0), 0u);
    // The case of the letters and a region suffix do not matter, but a lone "n" is not enough, and
    // an empty language means English.
    for (auto [lang, nb] : std::vector<std::pair<std::string, bool>>{
             {"nn-NO", true}, {"NB", true}, {"no", true}, {"en", false}, {"", false}, {"n", false}, {"sv", false}})
        EXPECT_EQ(sorvi::konto::wants_norwegian(lang), nb) << lang;
}

// A client socket to the listener.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}
void send_text(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
// Reads until the server closes, an error occurs or nothing arrives for 3 s of real time, and
// returns what it has. A connection left open therefore costs the full 3 s.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}
// Whether the server closed the connection (EOF within the bound).
bool closed_by_server(int fd, std::chrono::milliseconds bound) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
    char c;
    // A readable socket may hold data as well as the end of the stream. Only a return of 0 means a
    // close, so unread bytes or a reset give false.
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Runs wait_for_callback on a thread of its own while the test plays the browser through real
// sockets. Time limits follow the simulated clock; the two atomics are the test's line to that
// thread.
class Wait : public ::testing::Test {
protected:
    void start_wait() {
        // Port 0 lets the system pick a free port, so tests do not compete for a fixed one; the
        // listener reports the port it got.
        auto l = lb::bind_listener(std::vector<std::uint16_t>{0});
        ASSERT_TRUE(l) << l.error();
        port = l->port;
        // A listener captured by value would be const inside this lambda and could not be moved
        // out, hence the pointer.
        auto listener = std::make_shared<lb::Listener>(std::move(*l));
        // Taken on the test's thread before the launch, so a later advance of the clock counts in
        // full against the 300 s.
        auto deadline = time.clock->now() + 300s;
        result = std::async(std::launch::async, [this, listener, deadline] {
            // The 1 matches the starting value of `counter`. A test cancels the wait by storing
            // another number.
            return lb::wait_for_callback(std::move(*listener), kState, deadline, 1,
                                         {[this] { return counter.load(); }, time.clock.get(), [this] { ++accepts; }});
        });
    }
    SimulatedTime time;
    std::atomic<std::uint64_t> counter{1};
    // A running total for the whole test; a second start_wait() does not reset it.
    std::atomic<int> accepts{0};
    // Until the server has accepted `n` connections in all.
    void wait_accepts(int n) { ASSERT_TRUE(eventually([&] { return accepts.load() >= n; })); }
    std::uint16_t port = 0;
    // Declared last and so destroyed first: the destructor of a future from std::async waits for
    // its thread, which still uses the clock and the atomics above.
    std::future<std::expected<lb::Callback, lb::WaitError>> result;
};

// A wrong state is answered at once and the wait goes on. The right one ends the wait with the
// connection still open, so the caller can choose the page once it knows how the sign-in went.
TEST_F(Wait, CodeAfterWrongStateAndTheBrowserWaitsForTheAnswer) {
    start_wait();
    int bad = connect_to(port);
    send_text(bad, "GET /callback/" + std::string(kState.size(), 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string page = read_all(bad);
    ::close(bad);
    EXPECT_EQ(page.rfind("HTTP/1.1 400 Bad Request", 0), 0u);
    EXPECT_NE(page.find("This link has expired"), std::string::npos);
    int ok = connect_to(port);
    send_text(ok, "GET /callback/" + kState + "?code=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto r = result.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, code("abc"));
    lb::set_norwegian_pages(true);
    ASSERT_TRUE(lb::respond(r->connection, 200, RedirectPage::SignedIn));
    // The language switch belongs to no object, so it is put back for the tests that follow.
    lb::set_norwegian_pages(false);
    // Without this close read_all() would sit out its 3 s before returning.
    r->connection.close();
    EXPECT_NE(read_all(ok).find("Du er logget inn"), std::string::npos);
    ::close(ok);
}

// A client that trickles its head cannot hold the wait: dropped 3 s after
// accept, cancel and the deadline still work meanwhile.
TEST_F(Wait, TricklingClientIsDroppedAndCancelStillWorks) {
    start_wait();
    int slow = connect_to(port);
    send_text(slow, "G");
    // The 3 s count from accept. If the clock moved before that, the limit would start later than
    // the test assumes.
    wait_accepts(1);
    time.clock->advance(2s);
    send_text(slow, "E");
    // Real time for the server thread to see the new clock value, so that the next check could
    // catch a drop that came too early.
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(closed_by_server(slow, 1ms));
    // Now 2 + 1 = 3 s after accept. The byte sent at 2 s has not extended the limit.
    time.clock->advance(1s);
    EXPECT_TRUE(closed_by_server(slow, 500ms)) << "not dropped 3 s after accept";
    ::close(slow);
    int ok = connect_to(port);
    send_text(ok, "GET /callback/" + kState + "?code=after HTTP/1.1\r\n\r\n");
    auto r = result.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, code("after"));
    ::close(ok);

    // The first wait has ended, so the fixture can be used again; `counter` is still 1, and the
    // new listener has its own port.
    start_wait();
    int trickle = connect_to(port);
    send_text(trickle, "GET /call");
    std::this_thread::sleep_for(60ms);
    // The wait is on a fake clock: one held by the trickling client would
    // never see the cancel. On a busy machine its thread may take a while to
    // be run, so the bound is generous.
    counter = 2;  // «Avbryt»
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(result.get().error(), lb::WaitError::Cancelled);
    ::close(trickle);
}

TEST_F(Wait, DeadlineAndSilentConnections) {
    start_wait();
    int silent = connect_to(port);
    wait_accepts(1);
    time.clock->advance(3s);
    EXPECT_TRUE(closed_by_server(silent, 500ms));
    ::close(silent);
    // 3 + 297 = 300 s since start_wait(), which is the deadline. Dropping the silent client did
    // not end the wait earlier.
    time.clock->advance(297s);
    ASSERT_EQ(result.wait_for(500ms), std::future_status::ready);
    EXPECT_EQ(result.get().error(), lb::WaitError::TimedOut);
}

// Any of the three may be held for a while by another program: a sign-in of
// another test, or a connection that took it as its own local port. So the
// first two are tried together for a few seconds; where one stays held
// elsewhere, that one counts as taken, which is all the choice needs.
TEST(LoopbackPorts, FirstFreeOfTheThree) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A list with one entry claims exactly that port, with no fallback to another.
    const auto bind_one = [](std::uint16_t p) { return lb::bind_listener(std::vector<std::uint16_t>{p}); };
    std::vector<lb::Socket> held;
    for (;;) {
        // Releases the sockets of the previous round; otherwise the test's own hold would make the
        // next attempt fail.
        held.clear();
        for (std::uint16_t p : {48711, 48712})
            if (auto l = bind_one(p)) held.push_back(std::move(l->socket));
        if (held.size() == 2 || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // With no list the built-in choice applies. The first two ports are held here or elsewhere by
    // now, so only 48713 can come out.
    auto third = lb::bind_listener();
    if (third) {
        EXPECT_EQ(third->port, 48713);
        held.push_back(std::move(third->socket));
    } else {
        EXPECT_FALSE(third.error().empty());
        // A failed choice is accepted only if the third port cannot be bound on its own either.
        EXPECT_FALSE(bind_one(48713)) << "48713 was free, yet the choice passed it over";
    }
    // By now all three are taken, so the choice must fail with a text and not fall back to some
    // other port.
    auto none = lb::bind_listener();
    EXPECT_FALSE(none);
    EXPECT_FALSE(none.error().empty());
}

}  // namespace
