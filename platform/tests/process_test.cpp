// Child processes: real children through /bin/sh, and the double.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <string>
#include <thread>

#include "platform/system/environment.h"
#include "platform/system/fake_process.h"
#include "platform/system/process.h"
#include "platform/testing/temp_dir.h"

using namespace platform::system;
using namespace std::chrono_literals;

namespace {

std::string read_all(const Fd& fd) { return read_to_end(fd.get()).value_or("<read failed>"); }

SpawnRequest shell(std::string script) {
    SpawnRequest r;
    r.program = "/bin/sh";
    r.args = {"-c", std::move(script)};
    return r;
}

std::unique_ptr<Child> spawn_ok(const SpawnRequest& r) {
    auto c = process_spawner().spawn(r);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
}

// What a detached child writes to the path it gets as its last argument
// ("$1" of a shell script given `sh` as $0).
std::string detached_output(SpawnRequest r) {
    platform::testing::TempDir dir;
    const auto fifo = dir.path() / "report";
    if (::mkfifo(fifo.c_str(), 0600) != 0) return "<no fifo>";
    Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!reader) return "<no reader>";
    r.args.push_back("sh");
    r.args.push_back(fifo.string());
    if (auto started = process_spawner().spawn_detached(r); !started) return "<not started: " + started.error().message() + ">";
    std::string out;
    for (;;) {
        pollfd p{reader.get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return out + "<no end>";
        char buf[256];
        const ssize_t n = ::read(reader.get(), buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        else if (n == 0) return out;
        else if (errno != EAGAIN && errno != EINTR) return out + "<read failed>";
    }
}

TEST(Process, PipesCarryTheThreeStreamsAndTheExitStatus) {
    SpawnRequest r = shell("read x; echo \"got $x\"; echo oops >&2; exit 3");
    r.stdin_mode = r.stdout_mode = r.stderr_mode = Stdio::Pipe;
    auto child = spawn_ok(r);
    ASSERT_TRUE(child);
    Fd in = child->take_stdin(), out = child->take_stdout(), err = child->take_stderr();
    ASSERT_TRUE(in && out && err);
    EXPECT_FALSE(child->take_stdout()) << "an end is handed out once";
    ASSERT_TRUE(write_all(in.get(), "hello\n", 6));
    in.reset();
    EXPECT_EQ(read_all(out), "got hello\n");
    EXPECT_EQ(read_all(err), "oops\n");
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, (ExitStatus{.code = 3}));
    EXPECT_EQ(child->status(), st);
}

// The child holds its three streams and nothing else: neither a descriptor
// the parent opened without close-on-exec, nor one of our own pipe ends.
TEST(Process, ChildHoldsOnlyItsStandardStreams) {
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);  // no O_CLOEXEC on purpose
    auto other = make_pipe();
    ASSERT_TRUE(other);
    SpawnRequest r = shell("exec sleep 30");
    r.stdin_mode = r.stdout_mode = Stdio::Pipe;
    auto child = spawn_ok(r);
    ASSERT_TRUE(child);
    // The shell may still be starting, and sleep opens and closes its locale
    // files as it starts: a descriptor it was given stays for its 30 s, so
    // read until only the three streams are left or 5 s have gone by.
    const auto proc = "/proc/" + std::to_string(child->pid());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<int> fds;
    for (std::string comm; std::chrono::steady_clock::now() < deadline;) {
        std::ifstream(proc + "/comm") >> comm;
        if (comm == "sleep") {
            fds.clear();
            for (const auto& e : std::filesystem::directory_iterator(proc + "/fd"))
                fds.push_back(std::stoi(e.path().filename().string()));
            std::sort(fds.begin(), fds.end());
            if (fds == std::vector<int>{0, 1, 2}) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
    child->kill(SIGKILL);
    child->wait();
    ::close(leaky[0]);
    ::close(leaky[1]);
}

TEST(Process, ChildStartsWithDefaultSignalsWhateverTheParentIgnoresOrBlocks) {
    ignore_sigpipe();
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    SpawnRequest r;
    r.program = "grep";
    r.search_path = true;
    r.args = {"-E", "^Sig(Ign|Blk)", "/proc/self/status"};
    r.stdout_mode = Stdio::Pipe;
    auto child = spawn_ok(r);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(child);
    const std::string text = read_all(child->take_stdout());
    const auto field = [&](const char* name) {
        const auto at = text.find(name);
        return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + 8, 16), nullptr, 16);
    };
    EXPECT_EQ(field("SigBlk:\t"), 0u) << text;
    // Bit n - 1 stands for signal n; the C library's own signals (32 and up) are its business.
    EXPECT_EQ(field("SigIgn:\t") & 0x7FFFFFFFull, 0u) << text;
    EXPECT_TRUE(child->wait());
}

TEST(Process, EnvironmentIsInheritedOrReplacedThenChanged) {
    ::setenv("VOKRA_PT_KEEP", "kept", 1);
    ::setenv("VOKRA_PT_GONE", "there", 1);
    struct Case {
        std::optional<std::vector<std::string>> environment;
        std::vector<std::pair<std::string, std::optional<std::string>>> changes;
        const char* want;
    } cases[] = {
        {std::nullopt, {}, "kept|there|-\n"},
        {std::nullopt, {{"VOKRA_PT_GONE", std::nullopt}, {"VOKRA_PT_NEW", "a b"}}, "kept|-|a b\n"},
        {std::vector<std::string>{"VOKRA_PT_NEW=only"}, {}, "-|-|only\n"},
        {std::vector<std::string>{"VOKRA_PT_NEW=x"}, {{"VOKRA_PT_NEW", "y"}}, "-|-|y\n"},
    };
    for (const auto& c : cases) {
        SpawnRequest r = shell("echo \"${VOKRA_PT_KEEP--}|${VOKRA_PT_GONE--}|${VOKRA_PT_NEW--}\"");
        r.environment = c.environment;
        r.env_changes = c.changes;
        r.stdout_mode = Stdio::Pipe;
        auto child = spawn_ok(r);
        ASSERT_TRUE(child);
        EXPECT_EQ(read_all(child->take_stdout()), c.want);
        child->wait();
    }
    ::unsetenv("VOKRA_PT_KEEP");
    ::unsetenv("VOKRA_PT_GONE");
}

TEST(Process, WorkingFolderAndArgumentZero) {
    platform::testing::TempDir dir;
    SpawnRequest r = shell("pwd; echo \"$0\"");
    r.args.push_back("named");
    r.cwd = dir.path();
    r.stdout_mode = Stdio::Pipe;
    auto child = spawn_ok(r);
    ASSERT_TRUE(child);
    EXPECT_EQ(read_all(child->take_stdout()), dir.path().string() + "\nnamed\n");
    child->wait();
}

TEST(Process, BoundedWaitThenKillOnlyWhileUnreaped) {
    auto child = spawn_ok(shell("exec sleep 30"));
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->try_wait());
    EXPECT_FALSE(child->wait_for(20ms));
    EXPECT_TRUE(child->kill(SIGKILL));
    auto st = child->wait_for(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_EQ(st->to_string(), "signal: 9 (SIGKILL)");
    EXPECT_FALSE(child->kill(SIGKILL)) << "a reaped child is never signalled";
    EXPECT_FALSE(child->kill_group(SIGKILL));
}

// The group kill reaches what the child started: the pipe's last writer,
// the shell's background sleep, goes too, so the reader sees the end.
TEST(Process, GroupKillReachesTheChildsOwnChildren) {
    SpawnRequest r = shell("sleep 30 & echo ready; wait");
    r.stdout_mode = Stdio::Pipe;
    r.new_process_group = true;
    auto child = spawn_ok(r);
    ASSERT_TRUE(child);
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    Fd out = child->take_stdout();
    char buf[6];
    ASSERT_EQ(::read(out.get(), buf, 6), 6);
    EXPECT_TRUE(child->kill_group(SIGKILL));
    EXPECT_EQ(read_all(out), "");
    ASSERT_TRUE(child->wait_for(10s));

    SpawnRequest plain = shell("true");
    auto ungrouped = spawn_ok(plain);
    ASSERT_TRUE(ungrouped);
    EXPECT_FALSE(ungrouped->kill_group(SIGKILL)) << "only a group leader has a group to kill";
    ungrouped->wait();
}

TEST(Process, DestroyingARunningChildKillsAndReapsIt) {
    pid_t pid = 0;
    {
        auto child = spawn_ok(shell("exec sleep 30"));
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Process, MissingProgramIsAnError) {
    SpawnRequest r;
    r.program = "/nonexistent/vokra-no-such-program";
    auto c = process_spawner().spawn(r);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), std::errc::no_such_file_or_directory);
    auto d = process_spawner().spawn_detached(r);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), std::errc::no_such_file_or_directory);
}

// A detached child runs in a session of its own, its streams on /dev/null.
TEST(Process, DetachedChildHasItsOwnSession) {
    const std::string line =
        detached_output(shell("echo \"$(cut -d' ' -f6 /proc/$$/stat) $(readlink /proc/$$/fd/1)\" > \"$1\""));
    const long session = std::stol(line);
    EXPECT_NE(session, ::getsid(0));
    EXPECT_NE(line.find(" /dev/null"), std::string::npos) << line;
}

// What the program sets in its own environment for itself only: it sees
// its values, and every child (started, detached, or given the inherited
// environment to change) gets the environment as the program found it,
// except where it was changed again since.
TEST(Process, ChildrenGetTheEnvironmentAsItWasBeforeTheProgramSetItsOwn) {
    enum class How { Set, SetTwice, Default, SetThenChanged };
    struct Case {
        const char* name;
        std::optional<std::string> users;
        How how;
        const char* here;   // the value this process sees afterwards
        const char* child;  // the value its children get ("-": none)
    } cases[] = {
        {"VOKRA_PT_OWN_OVER_USERS", "user's", How::Set, "ours", "user's"},
        {"VOKRA_PT_OWN_NEW", std::nullopt, How::Set, "ours", "-"},
        {"VOKRA_PT_OWN_TWICE", "user's", How::SetTwice, "ours again", "user's"},
        {"VOKRA_PT_OWN_DEFAULT_KEPT", "user's", How::Default, "user's", "user's"},
        {"VOKRA_PT_OWN_DEFAULT_NEW", std::nullopt, How::Default, "ours", "-"},
        {"VOKRA_PT_OWN_CHANGED", "user's", How::SetThenChanged, "changed", "changed"},
    };
    std::string script, here, want;
    for (const auto& c : cases) {
        if (c.users) ::setenv(c.name, c.users->c_str(), 1);
        else ::unsetenv(c.name);
        if (c.how == How::Default) default_for_this_process(c.name, "ours");
        else set_for_this_process(c.name, "ours");
        if (c.how == How::SetTwice) set_for_this_process(c.name, "ours again");
        if (c.how == How::SetThenChanged) ::setenv(c.name, "changed", 1);
        script += std::string("${") + c.name + "--}|";
        here += std::string(std::getenv(c.name) ? std::getenv(c.name) : "-") + "|";
        want += std::string(c.child) + "|";
    }
    std::string want_here;
    for (const auto& c : cases) want_here += std::string(c.here) + "|";
    EXPECT_EQ(here, want_here);

    SpawnRequest r = shell("echo \"" + script + "\"");
    r.stdout_mode = Stdio::Pipe;
    auto child = spawn_ok(r);
    ASSERT_TRUE(child);
    EXPECT_EQ(read_all(child->take_stdout()), want + "\n") << "a started child";
    child->wait();

    EXPECT_EQ(detached_output(shell("echo \"" + script + "\" > \"$1\"")), want + "\n") << "a detached child";

    // A change asked for the child is made on the environment it inherits.
    r.env_changes = {{"VOKRA_PT_OWN_NEW", "asked"}, {"VOKRA_PT_OWN_OVER_USERS", std::nullopt}};
    child = spawn_ok(r);
    ASSERT_TRUE(child);
    EXPECT_EQ(read_all(child->take_stdout()), "-|asked|user's|user's|-|changed|\n") << "a child with changes";
    child->wait();

    // A request that builds its own environment from the inherited one.
    r.env_changes.clear();
    r.environment = inherited_environment();
    child = spawn_ok(r);
    ASSERT_TRUE(child);
    EXPECT_EQ(read_all(child->take_stdout()), want + "\n") << "a child given the inherited environment";
    child->wait();
    for (const auto& c : cases) ::unsetenv(c.name);
}

TEST(Process, WriteToAGoneReaderFailsInsteadOfKilling) {
    ignore_sigpipe();
    auto p = make_pipe();
    ASSERT_TRUE(p);
    p->first.reset();
    auto st = write_all(p->second.get(), "x", 1);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), std::errc::broken_pipe);
}

TEST(Process, ExitStatusTexts) {
    const std::pair<ExitStatus, const char*> cases[] = {
        {{.code = 0}, "exit status: 0"},
        {{.code = 2}, "exit status: 2"},
        {{.signal = SIGKILL}, "signal: 9 (SIGKILL)"},
        {{.signal = SIGABRT, .core_dumped = true}, "signal: 6 (SIGABRT) (core dumped)"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(status.to_string(), text);
}

TEST(FakeProcess, RecordsRequestsAndIsDrivenByTheTest) {
    auto clock = std::make_shared<platform::ManualClock>();
    FakeSpawner spawner(clock);
    spawner.fail_next(std::make_error_code(std::errc::permission_denied));
    SpawnRequest r = shell("ignored");
    r.stdin_mode = r.stdout_mode = Stdio::Pipe;
    EXPECT_EQ(spawner.spawn(r).error(), std::errc::permission_denied);

    auto child = spawner.spawn(r);
    ASSERT_TRUE(child);
    ASSERT_EQ(spawner.processes().size(), 1u);
    auto proc = spawner.processes()[0];
    EXPECT_EQ(proc->request().args, r.args);

    // The owner's stdin reaches the test; the test's output reaches the owner.
    Fd in = (*child)->take_stdin(), out = (*child)->take_stdout();
    ASSERT_TRUE(write_all(in.get(), "req", 3));
    in.reset();
    EXPECT_EQ(read_all(proc->take_stdin_reader()), "req");
    {
        Fd w = proc->take_stdout_writer();
        ASSERT_TRUE(write_all(w.get(), "resp", 4));
    }
    EXPECT_EQ(read_all(out), "resp");

    // A bounded wait ends when the clock passes its limit.
    // A bounded wait ends when the clock passes its limit (30 s of simulated time).
    std::optional<ExitStatus> waited = ExitStatus{};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        waited = (*child)->wait_for(30s);
        done = true;
    });
    while (!done) {
        clock->advance(1s);
        std::this_thread::sleep_for(1ms);
    }
    waiter.join();
    EXPECT_FALSE(waited);

    proc->ignore_soft_signals(true);
    EXPECT_TRUE((*child)->kill(SIGTERM));
    EXPECT_FALSE(proc->finished());
    EXPECT_TRUE((*child)->kill(SIGKILL));
    EXPECT_EQ((*child)->wait(), (ExitStatus{.signal = SIGKILL}));
    EXPECT_EQ(proc->signals(), (std::vector<int>{SIGTERM, SIGKILL}));
    EXPECT_FALSE((*child)->kill(SIGKILL));

    spawner.exit_at_once(ExitStatus{.code = 4});
    auto quick = spawner.spawn(r);
    ASSERT_TRUE(quick);
    EXPECT_EQ((*quick)->try_wait(), (ExitStatus{.code = 4}));
    ASSERT_TRUE(spawner.spawn_detached(r));
    EXPECT_EQ(spawner.detached().size(), 1u);
}

}  // namespace
