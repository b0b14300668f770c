#include "platform/shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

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

// Launches that start at the same instant (a plain launch and a dictation
// key's `vokra --toggle-transcription`, say) agree on one instance: exactly
// one of them listens, and every other hands its launch to that one.
TEST(SingleInstance, LaunchesThatComeTogetherAgreeOnOne) {
    platform::testing::TempDir run;
    constexpr int kLaunches = 8;
    Inbox inbox;
    std::mutex mu;
    std::condition_variable go_cv;
    bool go = false;
    std::vector<std::unique_ptr<SingleInstance>> claimed(kLaunches);
    std::vector<std::string> errors(kLaunches);
    std::vector<std::thread> launches;
    for (int i = 0; i < kLaunches; ++i)
        launches.emplace_back([&, i] {
            {
                std::unique_lock lk(mu);
                go_cv.wait(lk, [&] { return go; });
            }
            auto r = SingleInstance::claim("t.vokra", run.path(), {{"vokra", std::to_string(i)}, "/"},
                                           [&](SecondLaunch l) { inbox.add(l); });
            if (r) claimed[i] = std::move(*r);
            else errors[i] = r.error();
        });
    {
        std::lock_guard lk(mu);
        go = true;
    }
    go_cv.notify_all();
    for (auto& t : launches) t.join();
    int primaries = 0;
    for (int i = 0; i < kLaunches; ++i) {
        EXPECT_EQ(errors[i], "") << "launch " << i;
        if (claimed[i] && claimed[i]->role() == SingleInstance::Role::Primary) ++primaries;
    }
    EXPECT_EQ(primaries, 1);
    std::unique_lock lk(inbox.mu);
    EXPECT_TRUE(inbox.cv.wait_for(lk, std::chrono::seconds(20), [&] { return inbox.got.size() == kLaunches - 1; }))
        << inbox.got.size() << " launches handed over";
}

// An instance whose quit has begun takes no more launches: one that comes
// meanwhile waits for it to end and is the instance after it.
TEST(SingleInstance, ALaunchDuringTheQuitWaitsAndStartsAfresh) {
    platform::testing::TempDir run;
    Inbox old_inbox;
    auto old = SingleInstance::claim("t.vokra", run.path(), {{"vokra"}, "/"}, [&](SecondLaunch l) { old_inbox.add(l); });
    ASSERT_TRUE(old) << old.error();
    (*old)->stop_listening();
    std::atomic<bool> gone{false};
    std::expected<std::unique_ptr<SingleInstance>, std::string> next = std::unexpected(std::string("not claimed"));
    bool came_after_the_old = false;
    std::thread launch([&] {
        next = SingleInstance::claim("t.vokra", run.path(), {{"vokra", "--toggle-transcription"}, "/"}, nullptr);
        came_after_the_old = gone.load();
    });
    // The launch has found the quitting instance by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    gone = true;
    old->reset();
    launch.join();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ((*next)->role(), SingleInstance::Role::Primary);
    EXPECT_TRUE(came_after_the_old);
    EXPECT_EQ(old_inbox.size(), 0u);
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
