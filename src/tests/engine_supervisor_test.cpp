// The engine supervisor against scripted workers: the retry rules, the CPU
// fallback, cancellation, the unload race and the device listing; and
// against real workers: transcripts of a loaded model and the one-load rule.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "engine_supervisor/supervisor.h"
#include "fake_worker_fixture.h"
#include "planted_whisper.h"
#include "platform/system/process.h"

using namespace engine_supervisor;
using namespace std::chrono_literals;
using taleverk::BackendRequest;
using protocol::DeviceChoice;

namespace {

TEST(EngineTimeLimits, GrowWithTheAudio) {
    // The limit is the audio's length times 20 on the CPU or 10 on the GPU, but at least 300 s or
    // 60 s. One minute gives 1200 s and 600 s; two seconds would give 40 s and 20 s, so the
    // minimum holds.
    struct Case {
        bool gpu;
        double seconds;
        std::chrono::nanoseconds run;
    } cases[] = {
        {false, 0, 300s}, {true, 0, 60s}, {false, 60, 1200s}, {false, 2, 300s}, {true, 60, 600s}, {true, 2, 60s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run_limit(c.gpu, static_cast<std::uint64_t>(c.seconds * 16000)), c.run) << c.gpu << " " << c.seconds;
    // The first feed of a stream, half a second.
    EXPECT_EQ(run_time_limit(20, 120s, 8000), 120s);
    // Half a second times 10 is 5 s, below the 30 s minimum. The four seconds on the next line
    // give 40 s and exceed it.
    EXPECT_EQ(run_time_limit(10, 30s, 8000), 30s);
    EXPECT_EQ(run_time_limit(10, 30s, 16000 * 4), 40s);
    // One sample is 62.5 us, and 20 times that is 1250 us. Rounding to whole milliseconds on the
    // way would lose the fraction.
    EXPECT_EQ(run_time_limit(20, 0s, 1), 1250us) << "nanosecond precision";

    taleverk::StreamUpdate u;
    u.input_received_ms = 5000;
    u.audio_committed_ms = 3000;
    u.buffered_ms = 1500;
    // 5000 ms received less 3000 ms committed leaves 2000 ms; the smaller buffered amount does not
    // lower it.
    EXPECT_EQ(pending_ms_after(u), 2000);
    u.input_received_ms = 1000;
    u.buffered_ms = 0;
    // Only 1000 ms received against 3000 ms committed must give zero and not a negative length.
    EXPECT_EQ(pending_ms_after(u), 0);
}

class Supervisor : public test::FakeWorkerTest {
protected:
    EngineSupervisor start() { return EngineSupervisor::start(); }
    // 10 ms of audio: its time limits are the (shortened) minimums.
    std::expected<taleverk::Transcript, EngineError> run(EngineSupervisor& s, std::size_t samples = 160) {
        // Reads the generation at the time of the call, so a run after a cancel is a new request
        // and not a cancelled one.
        return s.transcribe(s.cancel_generation(), std::vector<float>(samples, 0.1f), {});
    }
    // By default no device is bound and the GPU may be used, which is the case in which a failure
    // can fall back to the CPU.
    static ModelSpec model(BackendRequest backend = BackendRequest::Auto, DeviceChoice device = {}) {
        return ModelSpec{"/models/fake.bin", backend, device};
    }
};

// The retry rule of a transcription, row by row.
TEST_F(Supervisor, RetryRules) {
    // A crash or hang on the GPU is retried once on the CPU and marks the GPU. A CPU worker is
    // retried after a crash but not after a hang. A model bound to a device by index is not
    // retried, and neither is a request that the worker answered, whether with an error or with
    // something unexpected.
    struct Case {
        const char* name;
        const char* script;
        ModelSpec spec;
        std::string result;  // the transcript's text or the error's
        // The kind of each worker in the order they started, so a retry shows as a second entry.
        std::vector<std::string> workers;
        bool gpu_marked;
        int runs;
    } cases[] = {
        {"a GPU worker crashes", "run@gpu crash", model(), "fake transcript of 160 samples", {"gpu", "cpu"}, true, 2},
        {"a CPU worker crashes", "run#1 crash", model(BackendRequest::Cpu), "fake transcript of 160 samples",
         {"cpu", "cpu"}, false, 2},
        {"a GPU worker hangs", "run@gpu hang", model(), "fake transcript of 160 samples", {"gpu", "cpu"}, true, 2},
        {"a CPU worker hangs", "run hang", model(BackendRequest::Cpu),
         "transcription worker did not respond within 300ms", {"cpu"}, false, 1},
        {"a device by index crashes", "run crash", model(BackendRequest::Auto, DeviceChoice::by_index(1)),
         "transcription worker crashed (exit status: 2: fake worker: crashed)", {"gpu"}, false, 1},
        {"a device by index hangs", "run hang", model(BackendRequest::Auto, DeviceChoice::by_index(1)),
         "transcription worker did not respond within 300ms", {"gpu"}, false, 1},
        {"the worker answers an error", "run error boom", model(), "boom", {"gpu"}, false, 1},
        {"the worker answers something else", "run reply Ok", model(), "unexpected transcription worker response: Ok",
         {"gpu"}, false, 1},
        {"the retry crashes too", "run crash", model(), "transcription worker crashed (exit status: 2: fake worker: crashed)",
         {"gpu", "cpu"}, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // starts() and count() read the journal, which would otherwise still hold the previous
        // row's workers and runs.
        std::filesystem::remove(dir.path() / "journal");
        // The 10 ms of audio ask for at most 10 ms times 20, or 200 ms, so the 300 ms minimum
        // decides and appears in the error text of the hanging rows.
        short_limits(300ms);
        // Must come before the load, since a worker reads the script only as it starts.
        script(c.script);
        log.clear();
        // A new supervisor for each row starts without a GPU mark. Otherwise a row that marks the
        // GPU would push the later ones onto the CPU.
        EngineSupervisor s = start();
        ASSERT_TRUE(s.load_model(c.spec)) << c.name;
        auto t = run(s);
        EXPECT_EQ(t ? t->text : t.error().to_string(), c.result);
        EXPECT_EQ(starts(), c.workers);
        EXPECT_EQ(s.state()->gpu_unavailable.load(), c.gpu_marked);
        // Two is the most in the table: when the retry crashes as well, there is no third attempt.
        EXPECT_EQ(count("run"), c.runs);
        EXPECT_EQ(log.count("Transcription GPU marked unavailable: "), c.gpu_marked ? 1 : 0);
        EXPECT_EQ(log.has("Retrying the transcription in a fresh worker"), c.runs == 2);
    }
}

TEST_F(Supervisor, AnErrorAnswerKeepsTheWorkerAndAHangStartsAFreshOne) {
    short_limits(300ms);
    // Requests are counted across workers. The hang is the third run, and the run after it is the
    // fourth even though a fresh worker serves it, so it meets neither rule.
    script("run#1 error boom\nrun#3 hang\n");
    EngineSupervisor s = start();
    ASSERT_TRUE(s.load_model(model(BackendRequest::Cpu)));
    EXPECT_EQ(run(s).error().to_string(), "boom");
    EXPECT_TRUE(run(s));
    // Still the first worker: an error answer is a normal reply and does not cost the process.
    EXPECT_EQ(starts().size(), 1u);
    // A hang on the CPU is reported without a retry, so this call fails and the next one brings up
    // the second worker.
    EXPECT_FALSE(run(s)) << "the hang";
    EXPECT_TRUE(run(s));
    EXPECT_EQ(starts().size(), 2u);
    EXPECT_TRUE(log.has("Starting a fresh transcription worker for the loaded model"));
    // The loaded model outlives the worker that was lost to the hang.
    ASSERT_TRUE(s.loaded_info());
}

TEST_F(Supervisor, AnEarlyStopReturnsWhatWasSaid) {
    script("run partial output truncated before end-of-stream: run: cap (status 18)");
    EngineSupervisor s = start();
    ASSERT_TRUE(s.load_model(model()));
    auto t = run(s);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "output truncated before end-of-stream: run: cap (status 18)");
    // The error carries the transcript so far, so a caller can keep the words although the call
    // failed.
    ASSERT_TRUE(t.error().partial);
    EXPECT_EQ(t.error().partial->text, "what was said");
    EXPECT_EQ(count("run"), 1) << "no retry";
}

// A GPU worker that cannot start or load falls back to one CPU-only retry.
TEST_F(Supervisor, CpuFallbackWhenAWorkerCannotLoad) {
    // Crashes, hangs, failing backends, exhausted memory and a refused session on the GPU lead to
    // a second attempt on the CPU. A missing file does not, and a worker that is already on the
    // CPU has nothing to fall back to.
    struct Case {
        const char* name;
        const char* script;
        BackendRequest backend;
        // Whether load_model succeeds in the end, after the retry if there was one.
        bool loads;
        bool gpu_marked;
        std::vector<std::string> workers;
    } cases[] = {
        {"a crash in load", "load@gpu crash", BackendRequest::Auto, true, true, {"gpu", "cpu"}},
        {"a hang in load", "load@gpu hang", BackendRequest::Metal, true, true, {"gpu", "cpu"}},
        {"backends that fail", "hello@gpu error Failed to initialize taleverk backends: backend error: x (status 8)",
         BackendRequest::Auto, true, true, {"gpu", "cpu"}},
        {"memory that runs out", "load@gpu error Failed to load model: out of memory: load x: out of memory (status 7)",
         BackendRequest::Auto, true, true, {"gpu", "cpu"}},
        {"a session the backend refuses",
         "load@gpu error Failed to create session: backend error: session init: backend error (status 8)",
         BackendRequest::Vulkan, true, true, {"gpu", "cpu"}},
        {"a missing file", "load error Failed to load model: model file not found: load x: file not found (status 3)",
         BackendRequest::Auto, false, false, {"gpu"}},
        {"a CPU worker whose backends fail",
         "hello error Failed to initialize taleverk backends: backend error: x (status 8)", BackendRequest::Cpu, false,
         false, {"cpu"}},
        {"both attempts crash", "load crash", BackendRequest::Auto, false, true, {"gpu", "cpu"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path() / "journal");
        // The second limit cuts the hanging load off quickly; the first stays long because no run
        // is meant to time out here.
        short_limits(10s, 300ms);
        script(c.script);
        log.clear();
        EngineSupervisor s = start();
        auto info = s.load_model(model(c.backend));
        EXPECT_EQ(info.has_value(), c.loads) << (info ? "" : info.error().to_string());
        EXPECT_EQ(s.state()->gpu_unavailable.load(), c.gpu_marked);
        EXPECT_EQ(starts(), c.workers);
        // Two workers and the retry message must go together, so a silent retry fails the test
        // just as an announced one that never starts.
        EXPECT_EQ(log.has("Retrying in a CPU-only worker"), c.workers.size() == 2);
        if (c.gpu_marked) {
            EXPECT_TRUE(log.has("Transcription GPU marked unavailable: a worker for '/models/fake.bin' with GPU backends "));
        }
        if (info) {
            // Each row that loads does so in its second, CPU-only worker.
            EXPECT_FALSE(info->on_gpu);
            // The published info must be the one the call returned, not that of the failed first
            // attempt.
            EXPECT_EQ(s.loaded_info(), *info);
        } else {
            EXPECT_FALSE(s.loaded_info());
            // A failed load leaves no model behind for a later run to start a worker with.
            EXPECT_EQ(run(s).error().to_string(), "no transcription model is loaded") << "the model is forgotten";
        }
    }
}

TEST_F(Supervisor, TheGpuMarkHoldsUntilTheSettingChanges) {
    script("run@gpu crash");
    EngineSupervisor s = start();
    ASSERT_TRUE(s.load_model(model()));
    // This run succeeds through its CPU retry, and the crash before it sets the mark that the rest
    // of the test relies on.
    ASSERT_TRUE(run(s));
    ASSERT_TRUE(s.state()->gpu_unavailable);
    ASSERT_TRUE(s.load_model(model()));
    EXPECT_TRUE(log.has("Loading the transcription model on CPU: the GPU failed earlier"));
    // A model bound to its device by index keeps it.
    ASSERT_TRUE(s.load_model(model(BackendRequest::Auto, DeviceChoice::by_index(1))));
    // In order: the first load, the retry of the crashed run, the second load under the mark, and
    // the load bound to a device by index.
    EXPECT_EQ(starts(), (std::vector<std::string>{"gpu", "cpu", "cpu", "gpu"}));
    s.state()->clear_gpu_unavailable("the taleverk accelerator setting changed");
    EXPECT_TRUE(log.has("Transcription GPU no longer marked unavailable: the taleverk accelerator setting changed"));
    ASSERT_TRUE(s.load_model(model()));
    // Clearing the mark does not move a loaded model; the next load is what goes back to the GPU.
    EXPECT_EQ(starts().back(), "gpu");
    // Empties the log so that the check below sees only the second clear and not the message of
    // the first.
    log.clear();
    s.state()->clear_gpu_unavailable("again");
    EXPECT_FALSE(log.has("no longer marked")) << "only a mark that was set is cleared aloud";
}

TEST_F(Supervisor, ACancelStopsTheRequestInFlight) {
    script("run#1 hang");
    EngineSupervisor s = start();
    ASSERT_TRUE(s.load_model(model()));
    // One value shared by all three requests, so a single cancel makes every one of them stale.
    const std::uint64_t generation = s.cancel_generation();
    auto in_flight = std::async(std::launch::async, [&] { return s.transcribe(generation, std::vector<float>(16000), {}); });
    // The cancel must find the run already at the worker; earlier, it would only move the
    // generation and leave no process to stop.
    ASSERT_TRUE(wait_for("run"));
    // Queued behind it with the same generation: answered without a worker.
    auto queued = std::async(std::launch::async, [&] { return s.transcribe(generation, std::vector<float>(16000), {}); });
    auto stream = std::async(std::launch::async, [&] {
        return s.begin_stream({}, {}, s.next_stream_id(), generation, [](const LiveUpdate&) {});
    });
    // Gives the other two time to queue. A transcription that arrives after the cancel is refused
    // all the same, because its generation is old, as the last check of this test shows.
    std::this_thread::sleep_for(5ms);
    s.cancel_current();
    EXPECT_TRUE(in_flight.get().error().is_cancelled());
    EXPECT_TRUE(queued.get().error().is_cancelled());
    auto refused = stream.get();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_cancelled());
    EXPECT_TRUE(log.has("Cancelling the transcription by stopping its worker (pid "));
    // The queued requests did not start a replacement worker.
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(count("stream_begin"), 0);
    // The model stays remembered: a new request starts a fresh worker.
    auto next = run(s);
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(starts().size(), 2u);
    // With nothing in flight a cancel only moves the generation.
    const std::uint64_t before = s.cancel_generation();
    s.cancel_current();
    EXPECT_EQ(s.cancel_generation(), before + 1);
    // An old generation is refused even when nothing was running at the time of the cancel.
    EXPECT_TRUE(s.transcribe(before, {}, {}).error().is_cancelled());
}

TEST_F(Supervisor, AnUnloadWhileLoadingWins) {
    // The 300 ms pause leaves room for the unload to arrive while the load is still running.
    script("load sleep 300 ok");
    EngineSupervisor s = start();
    auto loading = std::async(std::launch::async, [&] { return s.load_model(model()); });
    // Without this wait the unload could come before the load, and the load would then rightly
    // publish its model.
    ASSERT_TRUE(wait_for("load"));
    auto ack = s.unload();
    ASSERT_TRUE(ack);
    EXPECT_FALSE(s.loaded_info()) << "empty as soon as unload returns";
    EXPECT_TRUE(loading.get()) << "the load itself succeeds";
    // Checked again after the load has returned, since its late success must not bring the model
    // back.
    EXPECT_FALSE(s.loaded_info());
    EXPECT_TRUE(ack->recv());
    EXPECT_EQ(run(s).error().to_string(), "no transcription model is loaded");
    ASSERT_TRUE(s.load_model(model()));
    EXPECT_TRUE(s.loaded_info()) << "a later load publishes again";
}

TEST_F(Supervisor, ALoadStopsTheRunningWorkerFirst) {
    EngineSupervisor s = start();
    ASSERT_TRUE(s.load_model(model()));
    // Loading the same model again still replaces the worker instead of reusing it.
    ASSERT_TRUE(s.load_model(model()));
    EXPECT_EQ(starts().size(), 2u);
    EXPECT_TRUE(log.has("stopped in "));
    // The running worker keeps its old script; only the one started by the next load reads this.
    script("load error Failed to load model: model file not found: x");
    EXPECT_FALSE(s.load_model(model()));
    // The failed load also costs the model that was loaded before, because its worker was stopped
    // first.
    EXPECT_FALSE(s.loaded_info());
}

TEST_F(Supervisor, AReplacedExecutableIsReported) {
    const auto file = dir.path() / "vokra";
    std::ofstream(file) << "old";
    struct stat st{};
    // The device and inode numbers identify the file itself, so a removed or replaced file is
    // noticed even if the path is the same.
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EngineSupervisor s = start();
    set_executable_identity_for_testing(ExecutableIdentity{file, st.st_dev, st.st_ino});
    std::filesystem::remove(file);
    auto r = s.load_model(model());
    // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
    // override in place for later tests.
    set_executable_identity_for_testing(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "failed to start transcription worker: Vokra was updated or moved while it was running; restart Vokra");
}

TEST_F(Supervisor, DroppingEveryHandleStopsTheWorker) {
    pid_t pid = 0;
    {
        EngineSupervisor s = start();
        ASSERT_TRUE(s.load_model(model()));
        ASSERT_EQ(starts().size(), 1u);
        // The first journal line is "start " followed by the pid. Skipping six characters reaches
        // the digits, and stoi stops at the first character that is not one.
        pid = std::stoi(journal().front().substr(6));
    }
    // Leaving the scope does not guarantee that the stop is logged yet, so this polls for up to
    // 2000 times 2 ms, about 4 s.
    for (int i = 0; i < 2000 && !log.has("Transcription worker (pid " + std::to_string(pid) + ") stopped in "); ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(log.has("Transcription worker (pid " + std::to_string(pid) + ") stopped in "));
}

TEST_F(Supervisor, ListingDevices) {
    {
        EngineSupervisor s = start();
        std::optional<std::vector<DeviceInfo>> a, b;
        // Two callers at once must share one listing; the join below makes it safe to read what
        // the thread stored.
        std::thread other([&] { a = s.list_compute_devices(); });
        b = s.list_compute_devices();
        other.join();
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, *b);
        EXPECT_EQ(a->size(), 2u);
        EXPECT_EQ(starts().size(), 1u) << "one short-lived worker for both";
        EXPECT_EQ(count("hello"), 1);
    }
    {
        // The engine thread's own worker listed them already.
        std::filesystem::remove(dir.path() / "journal");
        EngineSupervisor s = start();
        ASSERT_TRUE(s.load_model(model()));
        ASSERT_TRUE(s.list_compute_devices());
        EXPECT_EQ(starts().size(), 1u);
    }
    {
        std::filesystem::remove(dir.path() / "journal");
        // Starts from the limits in force and changes only the one for hello.
        TimeLimits l = time_limits();
        l.hello = 1s;
        set_time_limits_for_testing(l);
        script("hello hang");
        EngineSupervisor s = start();
        EXPECT_FALSE(s.list_compute_devices());
        EXPECT_TRUE(s.state()->gpu_unavailable) << "a listing worker that hangs marks the GPU";
        EXPECT_TRUE(log.has("Could not start a transcription worker to list compute devices: transcription worker did "
                            "not respond within 1s"));
        // The journal gets a line for each worker start, so an unchanged length proves that the
        // second call started none.
        const auto before = journal().size();
        EXPECT_FALSE(s.list_compute_devices());
        EXPECT_EQ(journal().size(), before) << "no worker while the GPU is marked and nothing is kept";
    }
}

// Real workers of this test program: the devices it lists, and a planted
// Whisper model transcribed end to end.
TEST(SupervisorWithRealWorkers, ListsTheCpuAndTranscribesAPlantedModel) {
    ::setenv("VOKRA_TEST_WORKER", "real", 1);
    ::setenv("SORVI_ENGINE_THREADS", "1", 1);  // the graphs are tiny; idle compute threads would only spin
    // Started after both variables are set, so that its workers see them.
    EngineSupervisor s = EngineSupervisor::start();
    auto devices = s.list_compute_devices();
    ASSERT_TRUE(devices);
    ASSERT_FALSE(devices->empty());
    EXPECT_EQ(devices->front().kind, "cpu");
    EXPECT_EQ(devices->front().index, 0u);

    platform::testing::TempDir dir;
    const std::string path = tvk::fixtures::write_planted_legacy(
        tvk::fixtures::planted_sentence({tvk::fixtures::kWordJeg, tvk::fixtures::kWordHeter, tvk::fixtures::kWordKari}),
        (dir.path() / "planted.bin").string());
    auto info = s.load_model({path, BackendRequest::Auto, {}});
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->arch, "whisper");
    // Two seconds at a constant level: the words come from the planted model, not from speech in
    // the audio.
    auto t = s.transcribe(s.cancel_generation(), std::vector<float>(32000, 0.01f), {});
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(t->text, "jeg heter Kari");
    EXPECT_EQ(t->language, "no");
    ::unsetenv("VOKRA_TEST_WORKER");
    ::unsetenv("SORVI_ENGINE_THREADS");
}

}  // namespace
