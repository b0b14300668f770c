#include "platform/shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/testing/temp_dir.h"
#include "test_skips.h"

namespace {

using platform::shell::SecondLaunch;
using platform::shell::SingleInstance;

struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<SecondLaunch> got;
    void add(SecondLaunch l) {
        std::lock_guard lk(mu);
        got.push_back(std::move(l));
        cv.notify_all();
    }
    size_t size() {
        std::lock_guard lk(mu);
        return got.size();
    }
};

TEST(SingleInstance, SecondLaunchIsHandedToTheFirst) {
    platform::testing::TempDir run;
    Inbox inbox;
    auto first = SingleInstance::claim("t.vokra", run.path(), {{"vokra"}, "/"}, [&](SecondLaunch l) { inbox.add(l); });
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)->role(), SingleInstance::Role::Primary);
    struct stat st{};
    ASSERT_EQ(::stat((run.path() / "t.vokra").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const SecondLaunch second{{"vokra", "--toggle-transcription"}, "/home/u"};
    auto other = SingleInstance::claim("t.vokra", run.path(), second, nullptr);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ((*other)->role(), SingleInstance::Role::Forwarded);
    // The acknowledgement comes after the launch was read; the handler runs right after.
    std::unique_lock lk(inbox.mu);
    ASSERT_TRUE(inbox.cv.wait_for(lk, std::chrono::seconds(20), [&] { return !inbox.got.empty(); }));
    EXPECT_EQ(inbox.got.front(), second);
}

TEST(SingleInstance, StaleSocketIsReplaced) {
    platform::testing::TempDir run;
    std::filesystem::create_directory(run.path() / "t.vokra");
    ::chmod((run.path() / "t.vokra").c_str(), 0755);
    // A socket file that nobody listens on, as a crashed instance leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const auto path = run.path() / "t.vokra" / "instance.sock";
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    auto si = SingleInstance::claim("t.vokra", run.path(), {{"vokra"}, "/"}, nullptr);
    ASSERT_TRUE(si) << si.error();
    EXPECT_EQ((*si)->role(), SingleInstance::Role::Primary);
    struct stat st{};
    ::stat((run.path() / "t.vokra").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // made private again
}

// A peer of another user is not heard, even when it reaches the socket.
TEST(SingleInstance, OnlyTheSameUserIsHeard) {
    if (::getuid() != 0) VOKRA_SKIP_HERE() << "needs root to connect as another user";
    platform::testing::TempDir run;
    Inbox inbox;
    auto first = SingleInstance::claim("t.vokra", run.path(), {{"vokra"}, "/"}, [&](SecondLaunch l) { inbox.add(l); });
    ASSERT_TRUE(first);
    // Open the way in, as a careless folder would.
    ::chmod(run.path().c_str(), 0755);
    ::chmod((run.path() / "t.vokra").c_str(), 0755);
    ::chmod((*first)->socket_path().c_str(), 0777);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, (*first)->socket_path().c_str(), sizeof a.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
        // The instance may drop the connection before the launch is written:
        // a send then fails (no SIGPIPE), as it does for the real peer.
        const char body[] = R"({"args":["vokra","--cancel"],"cwd":"/"})";
        std::uint32_t n = sizeof body - 1;
        (void)!::send(fd, &n, 4, MSG_NOSIGNAL);
        (void)!::send(fd, body, n, MSG_NOSIGNAL);
        char ack[3];
        ::_exit(::read(fd, ack, 3) == 3 ? 5 : 0);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << "the peer ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 0);  // connected, then dropped without an answer
    // The same user is still heard afterwards.
    auto mine = SingleInstance::claim("t.vokra", run.path(), {{"vokra", "--cancel"}, "/"}, nullptr);
    ASSERT_TRUE(mine) << mine.error();
    std::unique_lock lk(inbox.mu);
    inbox.cv.wait_for(lk, std::chrono::seconds(20), [&] { return !inbox.got.empty(); });
    ASSERT_EQ(inbox.got.size(), 1u);
    EXPECT_EQ(inbox.got[0].args.back(), "--cancel");
}

}  // namespace
