// Other local processes that connect to the real program's page server and
// never finish a request, or never send one: the window's own calls are
// still answered at once, and the program is unharmed once they leave.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "headless_program.h"
#include "platform/testing/eventually.h"
#include "platform/testing/strangers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::testing::connect_from;
using platform::testing::open_count;

struct RawReply {
    int status = 0;  // 0: no whole answer within the bound
    std::chrono::milliseconds took{0};
    std::string text;
};

// The page's call as its own small client: poll-driven, so it works among
// descriptors numbered beyond what select() takes.
RawReply page_call(const test::PageSession& page, const std::string& name, const std::string& body,
                   std::chrono::milliseconds bound) {
    RawReply out;
    const auto t0 = Clock::now();
    const auto left = [&] {
        return static_cast<int>(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      t0 + bound - Clock::now()).count()));
    };
    const int fd = connect_from("127.0.0.1", page.port());
    if (fd < 0) return out;
    const std::string req = "POST /ipc/" + name + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(page.port()) +
                            "\r\nOrigin: " + page.origin() + "\r\nVokra-Token: " + page.token() +
                            "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < req.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, left()) <= 0 || (p.revents & (POLLERR | POLLHUP))) break;
        const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (sent < req.size() || ::poll(&p, 1, left()) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (got.starts_with("HTTP/1.1 ") && got.size() >= 12) out.status = std::stoi(got.substr(9, 3));
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    out.text = got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4));
    return out;
}

std::size_t descriptors_of(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// The "Max open files" soft and hard limits of a process.
std::pair<std::string, std::string> descriptor_limits(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream words(line.substr(14));
        std::string soft, hard;
        words >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

TEST(PageStrangers, PageCallAnsweredWhileSlowAndIdleStrangersAreConnected) {
    // The program starts at a desktop's soft limit of descriptors; this test
    // itself needs ten thousand and more.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GE(own.rlim_max, 12000u) << "the hard limit of descriptors is too low for ten thousand connections";
    rlimit desktop = own;
    desktop.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &desktop), 0);
    test::HeadlessProgram vokra;
    rlimit wide = own;
    wide.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &wide), 0);
    ASSERT_TRUE(vokra.wait_for_window()) << vokra.failure();
    auto page = vokra.open_page();
    ASSERT_TRUE(page);
    ASSERT_TRUE(vokra.wait_settled(*page)) << vokra.failure();
    const auto [soft, hard] = descriptor_limits(vokra.pid());
    EXPECT_EQ(soft, hard) << "the program keeps its soft limit of descriptors";
    const std::size_t before = descriptors_of(vokra.pid());

    {
        platform::testing::SlowStrangers slow(page->port(), 100);
        // Idle strangers from three addresses of their own.
        platform::testing::IdleStrangers strangers(page->port(), 10000, {"127.0.0.2", "127.0.0.3", "127.0.0.4"});
        const auto& idle = strangers.fds();
        ASSERT_EQ(idle.size(), 10000u);
        ASSERT_EQ(slow.fds().size(), 100u);
        EXPECT_TRUE(platform::testing::eventually([&] { return open_count(idle) == idle.size(); }, 5s))
            << open_count(idle) << " of 10,000 idle strangers connected";
        ASSERT_TRUE(platform::testing::eventually([&] { return slow.rounds() >= 2; }, 5s));

        for (int i = 0; i < 3; ++i) {
            const auto r = page_call(*page, "is_recording", "{}", 5s);
            EXPECT_EQ(r.status, 200) << "call " << i << " after " << r.took.count() << " ms: " << r.text;
            EXPECT_LT(r.took, 1s) << "call " << i;
        }
        // The strangers were still there while the page was answered.
        EXPECT_GE(open_count(idle), 9000u);
        EXPECT_EQ(open_count(slow.fds()), 100u);
    }

    // Once they have left, the program is as before.
    EXPECT_TRUE(platform::testing::eventually([&] { return descriptors_of(vokra.pid()) <= before + 4; }, 15s))
        << descriptors_of(vokra.pid()) << " descriptors open, " << before << " before the strangers came";
    const auto after = page_call(*page, "is_recording", "{}", 5s);
    EXPECT_EQ(after.status, 200) << after.text;
    EXPECT_EQ(page->call("get_app_settings").status, 200);
    ASSERT_TRUE(vokra.running()) << vokra.failure();
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

// A flood from the page's own address: the page's next connection still gets
// in, the flood is held to its bound, and a slow head ends at its deadline.
TEST(PageStrangers, OneAddressFloodIsBoundedAndHeadsHaveADeadline) {
    test::HeadlessProgram vokra;
    ASSERT_TRUE(vokra.wait_for_window()) << vokra.failure();
    auto page = vokra.open_page();
    ASSERT_TRUE(page);
    ASSERT_TRUE(vokra.wait_settled(*page)) << vokra.failure();

    auto strangers = std::make_unique<platform::testing::IdleStrangers>(page->port(), 5000,
                                                                     std::vector<std::string>{"127.0.0.1"});
    const auto& flood = strangers->fds();
    ASSERT_TRUE(platform::testing::eventually(
        [&] { return platform::testing::settled_count(flood) == flood.size(); }, 10s));
    const auto r = page_call(*page, "is_recording", "{}", 5s);
    EXPECT_EQ(r.status, 200) << r.took.count() << " ms: " << r.text;
    EXPECT_LT(r.took, 1s);
    // Connections of one address beyond its bound were closed by the server.
    EXPECT_TRUE(platform::testing::eventually([&] { return open_count(flood) <= 4096; }, 5s)) << open_count(flood);
    strangers.reset();

    // A head that never ends is answered 408 and closed within a few seconds.
    platform::testing::SlowStrangers slow(page->port(), 1);
    std::string got;
    EXPECT_TRUE(platform::testing::eventually(
        [&] {
            char buf[512];
            const ssize_t n = ::recv(slow.fds()[0], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            return n == 0;
        },
        9s));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408")) << got;
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

}  // namespace
