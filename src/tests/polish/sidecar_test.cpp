// The sidecar against the scripted stand-in server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/system/cpus.h"
#include "platform/system/fake_process.h"
#include "platform/testing/log_capture.h"
#include "scripted_server.h"
#include "sorvi/polish/sidecar/prebuilt.h"
#include "sorvi/polish/sidecar/sidecar.h"

namespace {

using namespace polish::sidecar;
using namespace polish_test;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Lists by name prefix alone, so a leftover of either kind, folder or plain file, shows up. Tests
// use an empty result as proof that a sidecar cleaned up after itself.
std::vector<fs::path> private_folders(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("vokra-fp-")) out.push_back(e.path());
    return out;
}

TEST(SidecarCommand, CommandLineAndEnvironment) {
    ServerSpec spec;
    spec.server = "/app/llama-server";
    spec.model = "/m/gemma.gguf";
    spec.context = 16384;
    spec.nice = true;
    spec.draft = "/m/mtp.gguf";
    const auto r = server_request(spec, "/t/vokra-fp-1-2-0/llama.sock", 4242);
    EXPECT_EQ(r.program, "/bin/sh");
    // After "-c" and the script, "sh" becomes $0 and "4242" becomes $1, the pid the script
    // watches. The script shifts that away, so "$@" starts at "nice" and runs the server under it.
    const Args head = {"-c", std::string(kWrapperScript), "sh", "4242", "nice", "-n", "10", "/app/llama-server"};
    // Taken from the same function the platform code offers, so the expected arguments hold on a
    // machine with any number of cores.
    const std::string threads = std::to_string(platform::system::compute_threads_default());
    const Args tail = {"-m", "/m/gemma.gguf", "--host", "/t/vokra-fp-1-2-0/llama.sock", "-ngl", "99", "-fa", "on", "-c",
                       "16384", "--parallel", "1", "--reasoning", "off", "--no-webui", "--offline", "--log-disable",
                       "--swa-full", "-t", threads, "-tb", threads, "--spec-type", "draft-mtp", "-md", "/m/mtp.gguf",
                       "--spec-draft-n-max", "4"};
    Args expected = head;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(r.args, expected);
    EXPECT_TRUE(r.new_process_group);
    EXPECT_EQ(r.stdin_mode, platform::system::Stdio::Null);
    EXPECT_EQ(r.stdout_mode, platform::system::Stdio::Null);
    EXPECT_EQ(r.stderr_mode, platform::system::Stdio::Null);

    spec.nice = false;
    spec.draft.reset();
    const auto plain = server_request(spec, "/s", 1).args;
    // Without nice the server follows directly on the four leading arguments "-c", the script,
    // "sh" and the pid, so it sits at index 4.
    EXPECT_EQ(std::vector<std::string>(plain.begin() + 4, plain.begin() + 6), (Args{"/app/llama-server", "-m"}));
    // Comparing the last five arguments also shows that no draft option follows the thread counts
    // once the spec has no draft model.
    EXPECT_EQ(Args(plain.end() - 5, plain.end()), (Args{"--swa-full", "-t", threads, "-tb", threads}));

    // Inherited names starting with LLAMA_ARG_ or HF_ are dropped. "HF=1" lacks the underscore and
    // "XLLAMA_ARG_A" has the prefix in the wrong place, so both stay, in their old order. The two
    // fixed settings come last and replace the inherited values instead of standing beside them,
    // since a name given twice would leave the choice to the reader.
    EXPECT_EQ(server_environment({"PATH=/bin", "LLAMA_ARG_CTX_SIZE=9", "HF_HOME=/h", "HF=1", "XLLAMA_ARG_A=1",
                                  "LLAMA_ARG_OFFLINE=0", "OMP_WAIT_POLICY=ACTIVE", "HOME=/root"}),
              (Args{"PATH=/bin", "HF=1", "XLLAMA_ARG_A=1", "HOME=/root", "LLAMA_ARG_OFFLINE=1",
                    "OMP_WAIT_POLICY=PASSIVE"}));
    // The script is compared word for word. Its loop uses kill -0, which sends no signal, to look
    // once a second whether both the owner $p and the server $s exist; when either is gone it
    // kills the server and reaps it. A TERM that arrives during the sleep is handled when that
    // sleep ends, so a stop through the trap can take up to a second.
    EXPECT_EQ(std::string(kWrapperScript),
              "p=$1; shift; \"$@\" </dev/null >/dev/null 2>&1 & s=$!; trap 'kill $s 2>/dev/null; wait $s 2>/dev/null; "
              "exit 0' TERM INT HUP; while kill -0 \"$p\" 2>/dev/null && kill -0 \"$s\" 2>/dev/null; do sleep 1; done; "
              "kill $s 2>/dev/null; wait $s 2>/dev/null");
}

TEST(SidecarCommand, ServerPathBesideTheExecutable) {
    platform::testing::TempDir dir;
    const fs::path exe = dir.path() / "vokra";
    EXPECT_FALSE(llama_server_path(exe));
    std::ofstream(dir.path() / "llama-server") << "x";
    fs::permissions(dir.path() / "llama-server", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(llama_server_path(exe));  // no execute bit
    // The file still cannot be executed through its owner bits: one execute bit, here the one for
    // others, is enough for the path to be returned.
    fs::permissions(dir.path() / "llama-server", fs::perms::others_exec, fs::perm_options::add);
    EXPECT_EQ(llama_server_path(exe), dir.path() / "llama-server");

    platform::testing::TempDir other;
    // A folder normally has execute bits of its own, so looking at the bits alone would accept it;
    // the entry also has to be a file.
    fs::create_directory(other.path() / "llama-server");
    EXPECT_FALSE(llama_server_path(other.path() / "vokra"));  // a folder
    fs::remove(other.path() / "llama-server");
    fs::create_symlink(dir.path() / "llama-server", other.path() / "llama-server");
    // The link's target passes the checks, but the path handed back is the link beside the
    // executable.
    EXPECT_EQ(llama_server_path(other.path() / "vokra"), other.path() / "llama-server");  // not resolved
}

TEST(SidecarCommand, BackOff) {
    // The wait doubles with each failure and is capped at 600 s: the fifth gives 30 * 16 = 480,
    // the sixth would give 960 and becomes 600. Zero failures count like one. The largest count
    // shows that the doubling does not overflow into a short or negative wait.
    const std::pair<std::uint32_t, int> rows[] = {{0, 30}, {1, 30}, {2, 60}, {3, 120}, {4, 240},
                                                  {5, 480}, {6, 600}, {7, 600}, {UINT32_MAX, 600}};
    for (auto [n, s] : rows) EXPECT_EQ(backoff(30s, n), std::chrono::seconds(s)) << n;
}

TEST(SidecarCommand, StaleFolderSweep) {
    platform::testing::TempDir dir;
    // A pid that is surely gone: a child that was reaped.
    auto gone = platform::system::process_spawner().spawn({.program = "/bin/true"});
    ASSERT_TRUE(gone);
    (*gone)->wait();
    const pid_t dead = (*gone)->pid();
    // Puts a file in the folder, so the sweep has to remove contents as well; a plain rmdir would
    // fail on it.
    const auto mk = [&](std::string name) {
        fs::create_directory(dir.path() / name);
        std::ofstream(dir.path() / name / "llama.sock") << "";
        return dir.path() / name;
    };
    const auto stale = mk("vokra-fp-" + std::to_string(dead) + "-5-0");
    // A plus sign before the number is still read as the same dead pid, so this folder is swept
    // too.
    const auto stale_plus = mk("vokra-fp-+" + std::to_string(dead) + "-5-1");
    // The parent of the test process serves as a living owner that is not the test itself.
    const auto living = mk("vokra-fp-" + std::to_string(::getppid()) + "-5-0");
    const auto own = mk("vokra-fp-" + std::to_string(::getpid()) + "-5-0");
    // Zero cannot be probed like other pids, because kill(0, 0) addresses the caller's own process
    // group. Such a folder is kept.
    const auto zero = mk("vokra-fp-0-5-0");
    const auto other_user = mk("vokra-fp-" + std::to_string(dead) + "-6-0");
    // Giving a folder to another user needs root rights; run as an ordinary user, the test stops
    // at this assertion.
    ASSERT_EQ(::chown(other_user.c_str(), 65534, 65534), 0);
    std::ofstream(dir.path() / ("vokra-fp-" + std::to_string(dead) + "-7-0")) << "a plain file";
    const auto unrelated = mk("other-" + std::to_string(dead));

    // The two are stale and stale_plus. The plain file has a matching name and a dead pid, yet it
    // neither counts nor goes.
    EXPECT_EQ(sweep_stale_folders(dir.path()), 2u);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(stale_plus));
    for (const auto& kept : {living, own, zero, other_user, unrelated}) EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(fs::exists(dir.path() / ("vokra-fp-" + std::to_string(dead) + "-7-0")));
}

// Sidecars and scripted servers are locals of the test bodies, so they are destroyed before the
// fixture's folder, which holds their sockets and scripts.
class SidecarTest : public ::testing::Test {
protected:
    // Tests that pass no clock wait in real time. The Sidecar is built directly in the caller's
    // variable, so returning it moves nothing, and a caller's spawner has to outlive it because
    // only a raw pointer is handed over.
    Sidecar make(std::shared_ptr<platform::Clock> clock = nullptr, platform::system::Spawner* spawner = nullptr) {
        SidecarOptions o;
        o.clock = std::move(clock);
        o.temp_dir = dir.path();
        o.spawner = spawner;
        o.warm_system_prompt = [] { return std::string("SYSTEM PROMPT"); };
        return Sidecar(std::move(o));
    }
    bool ready(Sidecar& sc) { return eventually([&] { return sc.phase() == Phase::Ready; }); }

    platform::testing::TempDir dir;
};

TEST_F(SidecarTest, StartsWarmsAndStops) {
    ScriptedServer fake(dir.path());
    const char* saved = std::getenv("HF_HOME");
    ::setenv("HF_HOME", "/h", 1);
    ::setenv("LLAMA_ARG_CTX_SIZE", "9", 1);
    // Both variables are in this process's environment when the start is requested; the
    // environment recorded by the server must contain neither.
    Sidecar sc = make();
    EXPECT_EQ(sc.phase(), Phase::Stopped);
    EXPECT_FALSE(sc.address());
    sc.ensure_started(fake.spec());
    if (saved) ::setenv("HF_HOME", saved, 1); else ::unsetenv("HF_HOME");
    ::unsetenv("LLAMA_ARG_CTX_SIZE");
    // The phase has changed by the time ensure_started returns. Which phase it is now depends on
    // how far the start has come, so the test only rules out Stopped.
    EXPECT_NE(sc.phase(), Phase::Stopped);
    ASSERT_TRUE(sc.wait_ready(10s));

    const fs::path folder = *sc.private_folder();
    EXPECT_EQ(*sc.address(), folder / "llama.sock");
    EXPECT_EQ(folder.parent_path(), dir.path());
    struct stat st{};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits too, so this demands exactly 0700: nobody but the
    // owner can reach the socket inside. lstat makes sure that it is the folder itself that is
    // measured and not the target of a link.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::string name = folder.filename().string();
    // The pid in the name is what lets a later sweep tell a living owner's folder from a stale
    // one.
    EXPECT_TRUE(name.starts_with("vokra-fp-" + std::to_string(::getpid()) + "-")) << name;
    EXPECT_TRUE(name.ends_with("-0")) << name;

    const auto starts = fake.events("start");
    ASSERT_EQ(starts.size(), 1u);
    const auto env = starts[0]["env"].get<Args>();
    EXPECT_NE(std::find(env.begin(), env.end(), "LLAMA_ARG_OFFLINE=1"), env.end());
    for (const auto& kv : env) EXPECT_FALSE(kv.starts_with("HF_HOME=") || kv.starts_with("LLAMA_ARG_CTX_SIZE=")) << kv;
    const auto chats = fake.chats();
    ASSERT_EQ(chats.size(), 1u);
    // One token is enough, because the warm-up is sent for its prompt and not for its answer.
    EXPECT_EQ(chats[0]["max_tokens"], 1);
    // Fifteen messages come before the text to polish, which is last, at index 15, and wrapped in
    // its tags.
    ASSERT_EQ(chats[0]["messages"].size(), 16u);
    EXPECT_EQ(chats[0]["messages"][15]["content"], "<tekst>\nHei.\n</tekst>");
    EXPECT_FALSE(chats[0].contains("chat_template_kwargs"));

    // server_pid gives the pid of the wrapper shell; the server's own pid comes from its start
    // event. Both are needed to see that stop ends the whole pair, and the shell's must be read
    // before stop clears it.
    const pid_t shell = *sc.server_pid();
    sc.stop();
    EXPECT_EQ(sc.phase(), Phase::Stopped);
    EXPECT_FALSE(sc.address());
    EXPECT_TRUE(process_gone(shell));
    EXPECT_TRUE(process_gone(starts[0]["pid"].get<pid_t>()));
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(SidecarTest, WholeTextWarmUpAndAFailedWarmUp) {
    // The warm-up's answer does not matter: a 500 still makes the server ready.
    ScriptedServer fake(dir.path(), {{"answers", {{{"status", 500}}}}});
    Sidecar sc = make();
    sc.ensure_started(fake.spec(true));
    ASSERT_TRUE(sc.wait_ready(10s));
    const auto chats = fake.chats();
    ASSERT_EQ(chats.size(), 1u);
    // In this mode the warm-up is the configured system prompt and a bare "Hei.", without example
    // messages or tags. Parsing both sides makes key order and spacing irrelevant.
    EXPECT_EQ(chats[0]["messages"], nlohmann::json::parse(R"([{"role":"system","content":"SYSTEM PROMPT"},
                                                              {"role":"user","content":"Hei."}])"));
}

TEST_F(SidecarTest, StartRequests) {
    // The 300 ms before the server reports healthy keep the sidecar in Starting while the next two
    // requests are made.
    ScriptedServer slow(dir.path(), {{"health_after_ms", 300}}, "slow.json");
    Sidecar sc = make();
    sc.ensure_started(slow.spec());
    // The generation goes up with a new start, so an unchanged number means that a request was
    // ignored.
    const auto gen = sc.generation();
    sc.ensure_started(slow.spec());  // same spec while starting
    auto other = slow.spec();
    other.context = 4096;
    sc.ensure_started(other);  // another spec while starting: ignored too
    EXPECT_EQ(sc.generation(), gen);
    ASSERT_TRUE(sc.wait_ready(10s));
    sc.ensure_started(slow.spec());  // same spec while ready
    EXPECT_EQ(sc.generation(), gen);
    // One start in all shows that the other spec was dropped during the start and not kept for
    // later.
    EXPECT_EQ(slow.events("start").size(), 1u);

    // Another spec while ready: the old server goes, the new one starts.
    const fs::path first = *sc.private_folder();
    const pid_t first_shell = *sc.server_pid();
    sc.ensure_started(other);
    EXPECT_EQ(sc.generation(), gen + 1);
    // Looked at without waiting: the old folder must be gone by the time ensure_started returns,
    // even though the new server is still starting.
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(process_gone(first_shell));
    ASSERT_TRUE(sc.wait_ready(10s));
    EXPECT_EQ(slow.events("start").size(), 2u);
    const auto argv = slow.events("start")[1]["argv"].get<Args>();
    const auto c = std::find(argv.begin(), argv.end(), "-c");
    // Checked before the next line reads the element after it; with "-c" absent that read would go
    // past the end.
    ASSERT_NE(c, argv.end());
    EXPECT_EQ(*(c + 1), "4096");
}

TEST_F(SidecarTest, WaitReady) {
    Sidecar sc = make();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(sc.wait_ready(10s));  // stopped: at once
    ScriptedServer never(dir.path(), {{"never_ready", true}});
    sc.ensure_started(never.spec());
    EXPECT_FALSE(sc.wait_ready(100ms));  // still starting at the time-out
    EXPECT_EQ(sc.phase(), Phase::Starting);
    // Covers both waits: had the first call on a stopped sidecar used its 10 s, this bound would
    // be broken.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(SidecarTest, StopWhileHealthPolling) {
    ScriptedServer never(dir.path(), {{"never_ready", true}});
    Sidecar sc = make();
    sc.ensure_started(never.spec());
    // A recorded request proves that the start thread has reached its health polling, so the stop
    // below lands in the middle of it.
    ASSERT_TRUE(eventually([&] { return !never.events("request").empty(); }));
    const fs::path folder = *sc.private_folder();
    const pid_t server = never.events("start")[0]["pid"];
    sc.stop();
    EXPECT_EQ(sc.phase(), Phase::Stopped);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(process_gone(server));
    std::this_thread::sleep_for(600ms);  // the start thread's next look ends it
    // A start thread that overlooked the stop would show here as a second start, or below as a new
    // folder.
    EXPECT_EQ(never.events("start").size(), 1u);
    EXPECT_TRUE(private_folders(dir.path()).empty());
}

// With a simulated clock: a never-ready server fails at its start time-out.
TEST_F(SidecarTest, FailuresBackOff) {
    auto clock = std::make_shared<platform::ManualClock>();
    platform::testing::LogCapture logs;
    ScriptedServer never(dir.path(), {{"never_ready", true}});
    auto spec = never.spec();
    spec.start_timeout = 1s;
    Sidecar sc = make(clock);
    EXPECT_FALSE(sc.wait_ready(0s));
    // The back-off of the first seven failures from a base of 30 s. An eighth start is left
    // running when the loop ends and is checked after it.
    const int waits[] = {30, 60, 120, 240, 480, 600, 600};
    sc.ensure_started(spec);
    for (int wait : waits) {
        // Simulated time moves only when it is advanced, so the one-second start time-out passes
        // through pump and costs little real time.
        ASSERT_TRUE(pump(*clock, [&] { return sc.phase() == Phase::Failed; }));
        EXPECT_TRUE(private_folders(dir.path()).empty());
        EXPECT_FALSE(sc.wait_ready(10s));  // failed: at once
        EXPECT_TRUE(logs.has("next try in " + std::to_string(wait) + " s")) << wait;
        const auto gen = sc.generation();
        // One millisecond short of the wait a request must be ignored, and the last millisecond
        // lets it through. After the first failure that is 29.999 s, then 30 s.
        clock->advance(std::chrono::seconds(wait) - 1ms);
        sc.ensure_started(spec);
        EXPECT_EQ(sc.generation(), gen) << "started before " << wait << " s";
        clock->advance(1ms);
        sc.ensure_started(spec);
        EXPECT_EQ(sc.generation(), gen + 1);
    }
    EXPECT_TRUE(logs.has("dizudiv: the model server did not start (fail 7); next try in 600 s"));
    ASSERT_TRUE(pump(*clock, [&] { return sc.phase() == Phase::Failed; }));
    EXPECT_TRUE(logs.has("(fail 8); next try in 600 s"));
    sc.stop();
    EXPECT_TRUE(private_folders(dir.path()).empty());
    // A stop clears the count: the next failure waits 30 s again.
    sc.ensure_started(spec);
    ASSERT_TRUE(pump(*clock, [&] { return sc.phase() == Phase::Failed; }));
    EXPECT_TRUE(logs.has("(fail 1); next try in 30 s"));
    sc.stop();
    // A thread still asleep on the simulated clock wakes only through an advance, so time is moved
    // once more before the test ends.
    clock->advance(1s);
}

TEST_F(SidecarTest, ChildExitsBeforeHealth) {
    ScriptedServer dies(dir.path(), {{"exit_at_once", true}});
    Sidecar sc = make();
    sc.ensure_started(dies.spec());
    // The failure has to come from a server that gives no health answer at all, and it must take
    // the private folder with it just like a time-out.
    ASSERT_TRUE(eventually([&] { return sc.phase() == Phase::Failed; }));
    EXPECT_TRUE(private_folders(dir.path()).empty());
}

// Spawning refused: the folder goes, the phase is failed.
TEST_F(SidecarTest, SpawnFails) {
    platform::system::FakeSpawner refusing;
    refusing.fail_next(std::make_error_code(std::errc::resource_unavailable_try_again));
    platform::testing::LogCapture logs;
    ScriptedServer fake(dir.path());
    Sidecar sc = make(nullptr, &refusing);
    sc.ensure_started(fake.spec());
    ASSERT_TRUE(eventually([&] { return sc.phase() == Phase::Failed; }));
    EXPECT_TRUE(private_folders(dir.path()).empty());
    // A refused spawn counts as a first failure and gets the same 30 s back-off as a server that
    // does not become healthy.
    EXPECT_TRUE(logs.has("dizudiv: the model server did not start (fail 1); next try in 30 s"));
}

// A spawner that holds the spawn until the test lets it go.
class GatedSpawner final : public platform::system::Spawner {
public:
    // Reports its arrival, then blocks until open is called. In the test ensure_started returns
    // while this waits, so the sidecar must call it on a thread of its own. The real spawn runs
    // after the mutex is released.
    std::expected<std::unique_ptr<platform::system::Child>, std::error_code> spawn(
        const platform::system::SpawnRequest& r) override {
        std::unique_lock lk(mu_);
        entered_ = true;
        // One condition variable serves two waits with different conditions, so all waiters are
        // woken and each checks its own.
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
        lk.unlock();
        auto child = platform::system::process_spawner().spawn(r);
        // Written without the mutex while the test polls it, hence the atomic. Zero means that no
        // child exists yet.
        if (child) pid_ = (*child)->pid();
        return child;
    }
    std::expected<void, std::error_code> spawn_detached(const platform::system::SpawnRequest& r) override {
        return platform::system::process_spawner().spawn_detached(r);
    }
    void wait_entered() {
        std::unique_lock lk(mu_);
        // The flag makes this return at once if the spawn was entered before the wait began.
        cv_.wait(lk, [&] { return entered_; });
    }
    void open() {
        std::lock_guard lk(mu_);
        // The gate stays open, so a later spawn would pass straight through.
        open_ = true;
        cv_.notify_all();
    }
    std::atomic<pid_t> pid_{0};

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false, open_ = false;
};

// A child spawned after its start was superseded is stopped at once.
TEST_F(SidecarTest, SupersededStartStopsItsChild) {
    // Declared before the sidecar, so it is destroyed after it: the sidecar holds only a pointer
    // to it.
    GatedSpawner gated;
    ScriptedServer fake(dir.path());
    Sidecar sc = make(nullptr, &gated);
    sc.ensure_started(fake.spec());
    gated.wait_entered();
    // The order matters: the spawn has been entered and is blocked, so the stop falls after the
    // start chose to spawn but before a child exists.
    sc.stop();
    gated.open();
    ASSERT_TRUE(eventually([&] { return gated.pid_ != 0; }));
    EXPECT_TRUE(eventually([&] { return process_gone(gated.pid_) && private_folders(dir.path()).empty(); }, 3s));
    EXPECT_EQ(sc.phase(), Phase::Stopped);
    // The late child must not be published as the sidecar's server, even though its spawn
    // succeeded.
    EXPECT_FALSE(sc.server_pid());
}

// Killed three times within ten minutes: restarted each time; the fourth is too many.
TEST_F(SidecarTest, CrashLimit) {
    auto clock = std::make_shared<platform::ManualClock>();
    platform::testing::LogCapture logs;
    ScriptedServer fake(dir.path());
    Sidecar sc = make(clock);
    sc.ensure_started(fake.spec());
    for (int kill = 1; kill <= 4; ++kill) {
        ASSERT_TRUE(pump(*clock, [&] { return sc.phase() == Phase::Ready; })) << kill;
        const pid_t shell = *sc.server_pid();
        ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; }));  // the watch sleeps
        ::kill(shell, SIGKILL);
        // Seen at once by the phase, before the watch wakes; the watch
        // woken by the last advance may already be on its way to the
        // crash limit at the fourth.
        EXPECT_TRUE(eventually([&] {
            const Phase p = sc.phase();
            return p == Phase::Starting || (kill == 4 && p == Phase::Failed);
        })) << kill;
        if (kill < 4) {
            // The pid must have changed as well, so that Ready is known to belong to the new
            // server.
            ASSERT_TRUE(pump(*clock, [&] { return sc.server_pid() != shell && sc.phase() == Phase::Ready; }, 500ms))
                << kill;
            ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; }));
            // Three such advances make 180 s; together with pump's steps the four kills stay
            // within the ten-minute window.
            clock->advance(60s);
        }
    }
    ASSERT_TRUE(pump(*clock, [&] { return sc.phase() == Phase::Failed; }, 500ms));
    EXPECT_EQ(logs.count("dizudiv: the model server stopped; restarting"), 3);
    // Reaching the crash limit starts the back-off at its first step, 30 s, although the server
    // has already gone down four times.
    EXPECT_TRUE(logs.has("dizudiv: the model server crashed too often; next try in 30 s"));
    EXPECT_TRUE(private_folders(dir.path()).empty());
    // The first start and three restarts; the fourth kill brings no further one.
    EXPECT_EQ(fake.events("start").size(), 4u);
    sc.stop();
}

// Exits more than ten minutes apart never add up to the limit.
TEST_F(SidecarTest, OldExitsAreForgotten) {
    auto clock = std::make_shared<platform::ManualClock>();
    ScriptedServer fake(dir.path());
    Sidecar sc = make(clock);
    sc.ensure_started(fake.spec());
    for (int kill = 1; kill <= 5; ++kill) {
        ASSERT_TRUE(pump(*clock, [&] { return sc.phase() == Phase::Ready; })) << kill;
        const pid_t shell = *sc.server_pid();
        ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; }));
        ::kill(shell, SIGKILL);
        ASSERT_TRUE(pump(*clock, [&] { return sc.server_pid() != shell && sc.phase() == Phase::Ready; }, 500ms)) << kill;
        ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; }));
        // Kills at about 0, 301 and 602 s put the first outside the 600 s window when the third
        // comes, so no window holds more than two. Five kills would pass the limit if old ones
        // were still counted.
        clock->advance(301s);
    }
    EXPECT_NE(sc.phase(), Phase::Failed);
    sc.stop();
}

TEST_F(SidecarTest, MinutesRequest) {
    // Answers are handed out in order and the warm-up takes the first, so the request for the
    // minutes gets the one with "Kort.". The three after it give an answer that is not JSON, a
    // body without choices and an HTTP error.
    ScriptedServer fake(dir.path(), nlohmann::json::parse(R"({"answers": [
        {"content": "{}"}, {"content": "{\"sammendrag\": \"Kort.\"}"}, {"content": "Her er referatet."},
        {"body": "{\"id\": 3}"}, {"status": 503}]})"));
    Sidecar sc = make();
    const auto yes = [] { return true; };
    // Refused before anything is sent, so this call uses up none of the scripted answers.
    EXPECT_EQ(chat_prebuilt(sc, yes, "s", "u", "{}", 10), std::unexpected(std::string("Request(\"not ready\")")));
    sc.ensure_started(fake.spec());
    ASSERT_TRUE(sc.wait_ready(10s));
    const std::string schema = "{\n  \"type\": \"object\"\n}";
    const auto object = chat_prebuilt(sc, yes, "System «å»", "Bruker\n\"x\"", schema, 900);
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(*object, nlohmann::json::parse(R"({"sammendrag": "Kort."})"));
    // Compared as text, byte for byte: the order of the keys, the spaces, the escaped line break
    // and quotes, the unescaped Norwegian letters, and the schema inserted with its own line
    // breaks instead of being parsed and written anew.
    EXPECT_EQ(fake.events("request").back()["body"],
              "{\"messages\": [{\"role\": \"system\", \"content\": \"System «å»\"}, {\"role\": \"user\", \"content\": "
              "\"Bruker\\n\\\"x\\\"\"}], \"temperature\": 0, \"max_tokens\": 900, \"stream\": false, "
              "\"chat_template_kwargs\": {\"enable_thinking\": false}, \"response_format\": {\"type\": \"json_schema\", "
              "\"json_schema\": {\"name\": \"referat\", \"schema\": {\n  \"type\": \"object\"\n}}}}");
    EXPECT_EQ(chat_prebuilt(sc, yes, "s", "u", "{}", 10), std::unexpected(std::string("parse_error")));
    EXPECT_EQ(chat_prebuilt(sc, yes, "s", "u", "{}", 10), std::unexpected(std::string("no content")));
    EXPECT_EQ(chat_prebuilt(sc, yes, "s", "u", "{}", 10), std::unexpected(std::string("Request(\"http 503\")")));

    // A go-on check that says no touches neither the lock nor the server.
    const auto requests = fake.events("request").size();
    {
        // The test holds the lock itself, so a call that tried to take it would block here instead
        // of answering "stopped".
        std::lock_guard held(sc.request_lock());
        EXPECT_EQ(chat_prebuilt(sc, [] { return false; }, "s", "u", "{}", 10), std::unexpected(std::string("stopped")));
    }
    EXPECT_EQ(fake.events("request").size(), requests);
}

// The request lock held past 900 s (simulated): Timeout.
TEST_F(SidecarTest, MinutesRequestTimesOutOnTheLock) {
    auto clock = std::make_shared<platform::ManualClock>();
    ScriptedServer fake(dir.path());
    Sidecar sc = make(clock);
    sc.ensure_started(fake.spec());
    ASSERT_TRUE(pump(*clock, [&] { return sc.phase() == Phase::Ready; }));
    ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; }));  // the watch
    std::unique_lock held(sc.request_lock());
    std::expected<nlohmann::json, std::string> result;
    std::thread minutes([&] { result = chat_prebuilt(sc, [] { return true; }, "s", "u", "{}", 10); });
    // The watch accounts for one sleeper; a second means that the other thread is now waiting for
    // the lock on the simulated clock.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() > 1; }));
    clock->advance(899s);
    // After 899 s the request must still be waiting and asleep again before time moves on; the
    // next 2 s bring it to 901, past the limit of 900.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() > 1; }));
    clock->advance(2s);
    // Joined before the result is read, so the two threads do not touch it at the same time.
    minutes.join();
    EXPECT_EQ(result, std::unexpected(std::string("Timeout")));
    held.unlock();
    sc.stop();
    clock->advance(1s);
}

}  // namespace
