// One worker from the supervisor's side: its start, its error stream, its
// deaths and hangs, and how it is stopped.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "engine_supervisor/connection.h"
#include "engine_supervisor/supervisor.h"
#include "fake_worker_fixture.h"
#include "platform/system/process.h"
#include "test_arch.h"

using namespace engine_supervisor;
using namespace std::chrono_literals;

namespace {

// Only the two waits for a worker that has closed its output are shortened; a test that needs
// another limit changes it on top of these.
class WorkerConnection : public test::FakeWorkerTest {
protected:
    void SetUp() override {
        FakeWorkerTest::SetUp();
        // A worker alive after its output closed is waited for this long, twice.
        TimeLimits l;
        l.collector_wait = l.exit_wait = 100ms;
        set_time_limits_for_testing(l);
    }
};

std::shared_ptr<SupervisorState> fresh_state() { return std::make_shared<SupervisorState>(); }

TEST_F(WorkerConnection, DeathsBeforeHelloCarryTheWorkersLastWords) {
    // Each script ends the talk before a usable hello reply. The display text carries the last
    // native line, the log record the native lines before the end. Lines the worker wrote as
    // structured records count as neither, so the second case shows the bare status.
    struct Case {
        const char* script;
        const char* display;
        const char* log_has;       // in the error record
        const char* log_lacks = nullptr;
    } cases[] = {
        {"hello native oops exit 2", "transcription worker crashed (exit status: 2: oops)",
         "died: exit status: 2. Native output before exit:\noops"},
        {"hello log INFO structured exit 3", "transcription worker crashed (exit status: 3)", "died: exit status: 3",
         "Native output"},
        {"hello lines 70 exit 2", "transcription worker crashed (exit status: 2: line 70)",
         "Native output before exit:\nline 7\nline 8\n", "line 6\n"},
        {"hello native last_words garbage", "transcription worker crashed (unresponsive after closing its output; killed: last_words)",
         "Transcription worker protocol error: "},
        {"hello crlf windows exit 2", "transcription worker crashed (exit status: 2: windows)", "windows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        script(c.script);
        log.clear();
        // The first flag asks for a CPU-only worker, the second for the device list along with the
        // hello.
        auto w = WorkerProcess::spawn(fresh_state(), false, true);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().kind, WorkerError::Kind::Crashed);
        EXPECT_EQ(w.error().to_string(), c.display);
        bool found = false;
        for (const auto& r : log.all()) {
            if (r.level != platform::log::Level::error || r.text.find(c.log_has) == std::string::npos) continue;
            found = true;
            if (c.log_lacks != nullptr) { EXPECT_EQ(r.text.find(c.log_lacks), std::string::npos) << r.text; }
        }
        EXPECT_TRUE(found) << c.log_has;
    }
}

TEST_F(WorkerConnection, ErrorStreamLinesAreRelogged) {
    script("hello log WARN careful log LOUD shout halflog onetab native plain ok");
    auto w = WorkerProcess::spawn(fresh_state(), false, false);
    ASSERT_TRUE(w) << w.error().to_string();
    w->shutdown();
    auto has = [&](platform::log::Level level, const std::string& text) {
        for (const auto& r : log.all())
            if (r.target == "transcribe_worker" && r.level == level && r.text == text) return true;
        return false;
    };
    EXPECT_TRUE(has(platform::log::Level::warn, "[fake::worker] careful"));
    EXPECT_TRUE(has(platform::log::Level::info, "[fake::worker] shout")) << "an unknown level reads as info";
    // A record needs two tabs, one after the level and one after the target. With a single tab the
    // line is kept whole, marker byte included, and its WARN is not taken as a level.
    EXPECT_TRUE(has(platform::log::Level::info, "\x01WARN\tonetab")) << "one tab is plain text";
    EXPECT_TRUE(has(platform::log::Level::info, "plain"));
    EXPECT_TRUE(log.has("Started transcription worker (pid "));
}

// An unterminated blob is kept to its first 64 KiB.
TEST_F(WorkerConnection, AnEndlessLineIsCut) {
    script("hello blob 10000000 exit 2");
    auto w = WorkerProcess::spawn(fresh_state(), false, true);
    ASSERT_FALSE(w);
    const std::string text = w.error().text;
    // Of the ten million bytes the first 65,536 are kept. The exit status in the same text matters
    // too: a worker blocked on a full error pipe would not get to its exit, so the rest of the
    // line has to be drained.
    EXPECT_EQ(text, "exit status: 2: " + std::string(kStderrLineLimit, 'x') + " [line cut]");
}

TEST_F(WorkerConnection, HangsAreKilledAtTheirLimit) {
    // The second limit is the one that runs out here: the worker gets through its hello and hangs
    // in the model load.
    short_limits(10s, 200ms);
    script("load native stuck hang");
    auto w = WorkerProcess::spawn_with_model(fresh_state(), "/m.bin", taleverk::BackendRequest::Auto, {});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, WorkerError::Kind::Timeout);
    EXPECT_EQ(w.error().to_string(), "transcription worker did not respond within 200ms");
    EXPECT_TRUE(log.has("did not answer model load within 200ms; killed it. Native output before the hang:\nstuck"));
}

TEST_F(WorkerConnection, HelloStartsAndLoadsAndKeepsTheDeviceList) {
    auto state = fresh_state();
    // The number picks the hello it applies to, counted over the worker starts of this test: the
    // first two are answered in the ordinary way, the third with a renamed device, the fourth with
    // one device more.
    script(
        "hello#3 devices_renamed\n"
        "hello#4 devices_more\n");
    auto first = WorkerProcess::spawn(state, false, true);
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(state->devices);
    EXPECT_EQ(state->devices->size(), 2u);
    first->shutdown();
    auto second = WorkerProcess::spawn(state, true, false);
    ASSERT_TRUE(second);
    EXPECT_EQ(state->devices->size(), 2u) << "a Hello without a list leaves the kept one";
    second->shutdown();
    auto renamed = WorkerProcess::spawn(state, false, true);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(state->devices->front().name, "Fake CPU (renamed)");
    // Has to be checked before the fourth worker starts, as that one logs this very message. A new
    // name replaces the stored one but does not count as a change of devices.
    EXPECT_FALSE(log.has("taleverk compute devices changed")) << "the same keys and indexes";
    renamed->shutdown();
    auto more = WorkerProcess::spawn(state, false, true);
    ASSERT_TRUE(more);
    EXPECT_TRUE(log.has("taleverk compute devices changed: [Fake CPU (cpu), Fake GPU (vulkan), Fake NPU (accel)]"));
    more->shutdown();
    EXPECT_EQ(starts(), (std::vector<std::string>{"gpu", "cpu", "gpu", "gpu"}));
    EXPECT_TRUE(log.has("Started CPU-only transcription worker (pid "));

    // No CPU-only flag is passed here; that choice has to follow from the requested backend.
    auto loaded = WorkerProcess::spawn_with_model(state, "/m.bin", taleverk::BackendRequest::Cpu, {});
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->loaded());
    EXPECT_FALSE(loaded->loaded()->on_gpu);
    EXPECT_EQ(starts().back(), "cpu") << "a CPU backend starts a CPU-only worker";
}

TEST_F(WorkerConnection, UnexpectedRepliesAndBrokenFrames) {
    // An Error reply reaches the caller word for word, and a well-formed reply of the wrong kind
    // is named in the message. A broken frame ends as a crash instead, and without native output
    // nothing follows "killed".
    struct Case {
        const char* script;
        const char* error;
        const char* log_has;
    } cases[] = {
        {"hello reply Ok", "unexpected transcription worker response: Ok", nullptr},
        // The reader drops a reply whose frame is broken and gives up.
        {"hello badpcm", "transcription worker crashed (unresponsive after closing its output; killed)",
         "Transcription worker protocol error: PCM section is not a whole number of f32s"},
        {"hello error Failed to initialize taleverk backends: backend error: x (status 8)",
         "Failed to initialize taleverk backends: backend error: x (status 8)", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        script(c.script);
        auto w = WorkerProcess::spawn(fresh_state(), false, true);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().to_string(), c.error);
        if (c.log_has != nullptr) { EXPECT_TRUE(log.has(c.log_has)); }
    }
}

TEST_F(WorkerConnection, StoppingAndKilling) {
    TimeLimits l = time_limits();
    l.shutdown_wait = 50ms;
    set_time_limits_for_testing(l);
    script("eof hang");
    auto w = WorkerProcess::spawn(fresh_state(), false, false);
    ASSERT_TRUE(w);
    const auto handle = w->handle();
    const pid_t pid = w->pid();
    w->shutdown();
    EXPECT_TRUE(log.has("Transcription worker (pid " + std::to_string(pid) + ") did not exit within 50ms; killing it"));
    ASSERT_TRUE(handle->child().status());
    // The script keeps the worker alive after its input closes, so the orderly stop runs out after
    // 50ms and SIGKILL has to end it.
    EXPECT_EQ(handle->child().status()->signal, SIGKILL);
    EXPECT_FALSE(handle->send_frame("x")) << "the frames slot is empty after a stop";
    handle->kill();  // a reaped worker is never signalled; nothing happens
    // Once a child is reaped its pid can be given to another process, so a signal sent now could
    // hit a stranger. The refusal shows as false.
    EXPECT_FALSE(handle->child().kill(SIGKILL));
}

TEST_F(WorkerConnection, TheWorkerGetsTheSupervisorsLogLevel) {
    platform::log::set_max_level(platform::log::Level::warn);
    auto w = WorkerProcess::spawn(fresh_state(), false, false);
    // The level is shared by the whole process, so it goes back to trace before a failed assertion
    // can leave the test.
    platform::log::set_max_level(platform::log::Level::trace);
    ASSERT_TRUE(w);
    ASSERT_FALSE(journal().empty());
    EXPECT_TRUE(journal().front().ends_with(" gpu WARN")) << journal().front();
}

TEST_F(WorkerConnection, AReplacedExecutableStartsNoWorker) {
    const auto file = dir.path() / "vokra";
    std::ofstream(file) << "old";
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    set_executable_identity_for_testing(ExecutableIdentity{file, st.st_dev, st.st_ino});
    // An update writes the new program beside the old one and renames it over.
    std::ofstream(dir.path() / "vokra.new") << "new";
    // Both files exist up to this point, so their inode numbers are sure to differ. After the
    // rename the path is the same but leads to another inode than the one recorded above.
    std::filesystem::rename(dir.path() / "vokra.new", file);
    auto w = WorkerProcess::spawn(fresh_state(), false, false);
    set_executable_identity_for_testing(std::nullopt);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(),
              "failed to start transcription worker: Vokra was updated or moved while it was running; restart Vokra");
    EXPECT_EQ(count("start"), 0);
}

// Every pipe end is close-on-exec: a second worker holds no end of the
// first one's pipes, so closing the first one's input ends it at once.
TEST_F(WorkerConnection, WorkersHoldNoEndOfEachOthersPipes) {
    auto inodes = [](pid_t pid) {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink(e.path(), ec).string();
            if (target.starts_with("pipe:")) out.insert(target);
        }
        return out;
    };
    auto a = WorkerProcess::spawn(fresh_state(), false, false);
    auto b = WorkerProcess::spawn(fresh_state(), false, false);
    ASSERT_TRUE(a && b);
    const auto mine = inodes(a->pid());
    ASSERT_EQ(mine.size(), 3u);
    // The second worker was started while this process held its own ends of the first one's pipes,
    // so an inherited descriptor would show up here.
    for (const auto& pipe : inodes(b->pid())) EXPECT_FALSE(mine.contains(pipe)) << pipe;
    const auto handle = a->handle();
    const auto start = std::chrono::steady_clock::now();
    a->shutdown();
    // If another process kept the write end of its input open, the first worker would see no end
    // of input, and the stop would have to wait and kill it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(handle->child().status(), platform::system::ExitStatus{});
    EXPECT_FALSE(log.has("did not exit within"));
}

// The unit is the largest of s, ms, microseconds and ns in which the value is at least one;
// minutes are not used, so 180s stays 180s. Trailing zeros are dropped: 2500ms gives 2.5s, while a
// second and a nanosecond needs nine decimals.
TEST(WorkerTimes, ShortDurations) {
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {60s, "60s"},        {2500ms, "2.5s"},    {180s, "180s"},          {2s, "2s"},
        {1500us, "1.5ms"},   {250us, "250\xC2\xB5s"}, {5ns, "5ns"},       {1000000001ns, "1.000000001s"},
        {0ns, "0ns"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(short_duration(d), text);
}

}  // namespace
