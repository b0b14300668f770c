// A run that cannot have the memory it needs ends with status 7: every
// allocation on its way (features, compute contexts, schedulers, graph
// buffers, host products, worker threads) fails into the status, never into
// an abort, and none waits for memory that will not come. Each run goes in a
// fresh process of this test program (a heap of its own, holding only its
// model) whose address space may grow by a given headroom only, bounded in
// time; the headrooms step from none to plenty, so each allocation of the
// run meets the limit in some process.
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <ggml-alloc.h>

#include "backend.h"
#include "gigaam_model.h"
#include "graph_memory.h"
#include "graph_threads.h"
#include "handles.h"
#include "log_capture.h"
#include "parakeet_model.h"
#include "planted_whisper.h"
#include "platform/system/cpus.h"
#include "process_memory.h"
#include "spinners.h"
#include "taleverk.h"
#include "temp_dir.h"
#include "test_skips.h"
#include "whisper_model.h"

using namespace tvk::fixtures;

namespace {

// The run a process started for it makes: "<model path>\n<diarize>\n<headroom in bytes>".
constexpr const char* kRunVariable = "TALEVERK_TEST_LIMITED_RUN";
constexpr const char* kTestName = "MemoryLimit.ARunWithoutMemoryEndsWithStatusSeven";

std::vector<float> noise(double seconds) {
    std::vector<float> a(static_cast<size_t>(seconds * 16000));
    uint32_t x = 12345;
    for (float& v : a) {
        x = x * 1664525u + 1013904223u;
        v = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.2f;
    }
    return a;
}

// In the started process: loads the model, opens a session of the given
// compute threads (0: the engine's choice), limits the address space and
// runs 3.2 s of audio; the status is the process's exit code (250 and up:
// the set-up failed).
[[noreturn]] void limited_run(const std::string& request) {
    std::istringstream in(request);
    std::string path;
    int32_t diarize = 0, threads = 1;
    size_t headroom = 0;
    std::getline(in, path);
    in >> diarize >> threads >> headroom;
    // Large blocks come from the system, so each of them meets the limit.
    mallopt(M_MMAP_THRESHOLD, 64 << 10);
    taleverk_log_set(nullptr, nullptr);
    const std::vector<float> a = noise(3.2);
    taleverk_model* m = nullptr;
    if (taleverk_model_load_file(path.c_str(), nullptr, &m) != 0) _exit(250);
    taleverk_session_params sp;
    taleverk_session_params_init(&sp);
    sp.n_threads = threads;
    taleverk_session* s = nullptr;
    if (taleverk_session_init(m, &sp, &s) != 0) _exit(251);
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    p.diarize = diarize;
    if (!tvk_test::limit_address_space(headroom)) _exit(252);
    _exit(taleverk_run(s, a.data(), static_cast<int32_t>(a.size()), &p));
}

// Starts this program again for one limited run.
tvk_test::ChildEnd run_limited(const std::string& path, int32_t diarize, int32_t threads, size_t headroom) {
    return tvk_test::run_child(std::chrono::seconds(30), [&] {
        const std::string request =
            path + "\n" + std::to_string(diarize) + " " + std::to_string(threads) + " " + std::to_string(headroom);
        setenv(kRunVariable, request.c_str(), 1);
        // The started program's own report is not this test's.
        if (FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), STDOUT_FILENO);
        const std::string filter = std::string("--gtest_filter=") + kTestName;
        execl("/proc/self/exe", "engine_tests", filter.c_str(), static_cast<char*>(nullptr));
        return 253;
    });
}

std::string gigaam_file(const TempDir& dir, bool ctc) {
    GigaamDims d;
    d.ctc = ctc;
    return gigaam_gguf(d, gigaam_tensors(d, seeded_weights(5))).write(dir.file(ctc ? "ctc.gguf" : "rnnt.gguf"));
}

std::string parakeet_file(const TempDir& dir, const char* head, bool diarizer) {
    ParakeetDims d;
    d.head = head;
    if (diarizer) {
        d = parakeet_chunked_rnnt();
        d.speaker_kernels = d.background_kernel = true;
        d.diarizer = true;
        d.diar.speakers = 2;
    }
    return parakeet_gguf(d, parakeet_tensors(d, parakeet_seeded(5)))
        .write(dir.file(std::string("parakeet-") + head + (diarizer ? "-diar" : "") + ".gguf"));
}

std::string whisper_file(const TempDir& dir) {
    WhisperDims d;
    d.audio_ctx = 1500;  // a whole 30 s window
    return whisper_gguf(d, whisper_tensors(d, seeded_weights(5))).write(dir.file("whisper.gguf"));
}

TEST(MemoryLimit, ARunWithoutMemoryEndsWithStatusSeven) {
    if (!tvk_test::kAddressSpaceLimits) VOKRA_SKIP_HERE() << "an address-space limit does not reach this build's allocator";
    if (const char* request = std::getenv(kRunVariable)) limited_run(request);
    TempDir dir;
    // fits: the headroom (MiB) a run of these tiny models needs at most.
    // Their schedulers are sized from their graphs; one made for 8192 or
    // 16384 nodes alone takes 174 or 347 MiB.
    const struct Case {
        const char* what;
        std::string path;
        int32_t diarize;
        size_t fits;
    } cases[] = {
        {"GigaAM CTC", gigaam_file(dir, true), 0, 64},
        {"GigaAM RNN-T", gigaam_file(dir, false), 0, 64},
        {"Parakeet TDT", parakeet_file(dir, "tdt", false), 0, 64},
        {"Parakeet CTC", parakeet_file(dir, "ctc", false), 0, 64},
        {"Parakeet with its diariser", parakeet_file(dir, "rnnt", true), TALEVERK_CONTROL_ON, 160},
        {"Whisper", whisper_file(dir), 0, 128},
    };
    const size_t MiB = size_t{1} << 20;
    const std::vector<size_t> coarse = {0, 1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256, 512, 1024};
    // From 64 MiB on, steps of 3 MiB up to what the run needs, so that the
    // allocations of the diariser's graphs, in whichever thread, meet the
    // limit in some process.
    std::vector<size_t> fine;
    for (size_t m : coarse)
        if (m < 64) fine.push_back(m);
    for (size_t m = 64; m <= 256; m += 3) fine.push_back(m);
    fine.push_back(1024);
    tvk_test::Spinners busy(2);  // the limited runs meet a busy machine
    for (const Case& c : cases) {
        for (const int32_t threads : {1, 0}) {
            SCOPED_TRACE(std::string(c.what) + (threads == 1 ? ", one thread" : ", the engine's threads"));
            const bool diariser = c.diarize != 0;
            // The engine's threads add their stacks (8 MiB each by default):
            // the graphs' threads and the front-end workers, both at once.
            const size_t stacks = threads == 1 ? 0 : 2 * (std::min(platform::system::process_cpus(), 8) - 1) * 8;
            int refused = 0;
            bool ran = false;
            for (const size_t headroom : diariser ? fine : coarse) {
                const tvk_test::ChildEnd end = run_limited(c.path, c.diarize, threads, headroom * MiB);
                ASSERT_FALSE(end.timed_out) << headroom << " MiB: the run did not end";
                ASSERT_TRUE(end.exited) << headroom << " MiB: ended by signal " << end.signal;
                ASSERT_LT(end.code, 250) << headroom << " MiB: the model did not open";
                EXPECT_TRUE(end.code == TALEVERK_STATUS_OK || end.code == TALEVERK_STATUS_OUT_OF_MEMORY)
                    << headroom << " MiB: status " << end.code;
                refused += end.code == TALEVERK_STATUS_OUT_OF_MEMORY ? 1 : 0;
                ran = end.code == TALEVERK_STATUS_OK;
                if (ran) {
                    EXPECT_LE(headroom, c.fits + stacks) << "the run needs more memory than its graphs";
                    break;  // every larger headroom runs as well
                }
            }
            EXPECT_GT(refused, 0);
            EXPECT_TRUE(ran);  // with memory to spare the run succeeds
        }
    }
}

// A run's graphs through the scheduler: "<model path>\n<report path>".
constexpr const char* kPlanVariable = "TALEVERK_TEST_PLANNED_RUN";
constexpr const char* kPlanTestName = "GraphPlans.AStepLikeTheOneBeforeIsPlacedWithoutPlanningAgain";

// In the started process, with ggml printing each graph it splits: runs the
// model on a second of audio and writes how many graphs were split and how
// many decoding steps the run made; the status is the exit code.
[[noreturn]] void planned_run(const std::string& request) {
    const std::string path = request.substr(0, request.find('\n'));
    const std::string report = request.substr(request.find('\n') + 1);
    struct Counts {
        int splits = 0, steps = -1;
    } counts;
    taleverk_log_set(
        [](int32_t, const char* line, void* user) {
            auto& c = *static_cast<Counts*>(user);
            if (std::strstr(line, "## SPLIT #0") != nullptr) ++c.splits;
            if (const char* at = std::strstr(line, "[whisper-perf] chunks="); at != nullptr)
                if (const char* n = std::strstr(at, "steps=")) c.steps = std::atoi(n + 6);
        },
        &counts);
    taleverk_model* m = nullptr;
    if (taleverk_model_load_file(path.c_str(), nullptr, &m) != 0) _exit(250);
    taleverk_session_params sp;
    taleverk_session_params_init(&sp);
    sp.n_threads = 1;
    taleverk_session* s = nullptr;
    if (taleverk_session_init(m, &sp, &s) != 0) _exit(251);
    const std::vector<float> a = noise(1.0);
    const taleverk_status st = taleverk_run(s, a.data(), static_cast<int32_t>(a.size()), nullptr);
    std::ofstream(report) << counts.splits << " " << counts.steps << "\n";
    _exit(st);
}

// Every graph is planned before it is placed, so that a graph whose memory
// cannot be had ends the run with status 7; a decoding step that fits the
// plan of the step before is placed by that plan, without a second split
// and plan. The run goes in a fresh process in which ggml prints every
// graph its scheduler splits and aborts should it ever plan again inside an
// allocation (where a failed plan is not reported).
TEST(GraphPlans, AStepLikeTheOneBeforeIsPlacedWithoutPlanningAgain) {
    if (const char* request = std::getenv(kPlanVariable)) planned_run(request);
    TempDir dir;
    std::vector<int32_t> words;
    for (int32_t i = 0; i < 20; ++i) words.push_back(1000 + i);
    const std::string model = write_planted_gguf(planted_sentence(words, 1.0), dir.file("planted.gguf"));
    const std::string report = dir.file("counts.txt");
    const tvk_test::ChildEnd end = tvk_test::run_child(std::chrono::seconds(120), [&] {
        setenv(kPlanVariable, (model + "\n" + report).c_str(), 1);
        setenv("GGML_SCHED_DEBUG", "1", 1);
        setenv("GGML_SCHED_DEBUG_REALLOC", "2", 1);
        setenv("TALEVERK_PERF_DEBUG", "1", 1);
        if (FILE* null = std::fopen("/dev/null", "w")) {
            dup2(fileno(null), STDOUT_FILENO);
            dup2(fileno(null), STDERR_FILENO);
        }
        const std::string filter = std::string("--gtest_filter=") + kPlanTestName;
        execl("/proc/self/exe", "engine_tests", filter.c_str(), static_cast<char*>(nullptr));
        return 253;
    });
    ASSERT_FALSE(end.timed_out);
    ASSERT_TRUE(end.exited) << "ended by signal " << end.signal << " (SIGABRT: ggml planned inside an allocation)";
    ASSERT_EQ(end.code, TALEVERK_STATUS_OK);
    int splits = -1, steps = -1;
    std::ifstream(report) >> splits >> steps;
    ASSERT_GE(steps, 20) << "the planted words are decoded one step each";
    // The encoder, the language's pass, the cross keys, the prompt and the
    // first step, each split twice (planned, then placed); every later step
    // once.
    EXPECT_LE(splits, steps + 10) << splits << " graphs split for " << steps << " steps";
}

// How many of the pages of [p, p + bytes) are in memory.
size_t resident_pages(const void* p, size_t bytes) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = reinterpret_cast<uintptr_t>(p) / page * page;
    const size_t pages = (reinterpret_cast<uintptr_t>(p) + bytes - from + page - 1) / page;
    std::vector<unsigned char> in(pages);
    if (mincore(reinterpret_cast<void*>(from), pages * page, in.data()) != 0) return 0;
    return static_cast<size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

// A graph's fresh compute buffer, which a team would first write page by
// page, is put in place whole before the team starts; the input set in it
// stays as it was set, and the team computes from it what one thread does.
TEST(GraphMemory, AComputeBufferIsPutInPlaceWholeAndKeepsWhatItHolds) {
    tvk::BackendPtr cpu(tvk::cpu_backend_new());
    tvk::ContextPtr graphs(ggml_init(ggml_init_params{8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    // 32 MiB in and as much out: more than the C library ever takes from
    // its heap, so fresh pages from the system.
    ggml_tensor* x = ggml_new_tensor_2d(graphs.get(), GGML_TYPE_F32, 1024, 8192);
    ggml_set_input(x);
    ggml_set_output(x);  // not written over by what follows
    ggml_tensor* y = ggml_scale(graphs.get(), ggml_sqr(graphs.get(), x), 0.5f);
    ggml_cgraph* gf = ggml_new_graph(graphs.get());
    ggml_build_forward_expand(gf, y);
    std::unique_ptr<ggml_gallocr, void (*)(ggml_gallocr_t)> alloc(
        ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu.get())), ggml_gallocr_free);
    ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc.get(), gf));
    ggml_backend_buffer_t buffer = y->buffer;
    ASSERT_NE(buffer, nullptr);
    const void* base = ggml_backend_buffer_get_base(buffer);
    const size_t bytes = ggml_backend_buffer_get_size(buffer);
    std::vector<float> xv(static_cast<size_t>(ggml_nelements(x)));
    for (size_t i = 0; i < xv.size(); ++i) xv[i] = static_cast<float>(i % 1000) * 0.25f - 100.0f;
    ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
    const size_t pages = (bytes + sysconf(_SC_PAGESIZE) - 1) / sysconf(_SC_PAGESIZE);
    ASSERT_LT(resident_pages(base, bytes), pages) << "the buffer was in memory whole before";
    tvk::populate_compute_buffers(gf);
    EXPECT_GE(resident_pages(base, bytes), pages);
    std::vector<float> back(xv.size());
    ggml_backend_tensor_get(x, back.data(), 0, back.size() * sizeof(float));
    EXPECT_EQ(back, xv);
    // Again: nothing more to do, nothing changed.
    tvk::populate_compute_buffers(gf);
    ggml_backend_tensor_get(x, back.data(), 0, back.size() * sizeof(float));
    EXPECT_EQ(back, xv);
    for (const int threads : {4, 1}) {
        ASSERT_EQ(tvk::compute_graph(cpu.get(), gf, threads), GGML_STATUS_SUCCESS);
        std::vector<float> yv(xv.size());
        ggml_backend_tensor_get(y, yv.data(), 0, yv.size() * sizeof(float));
        for (size_t i = 0; i < xv.size(); i += 997) ASSERT_EQ(yv[i], xv[i] * xv[i] * 0.5f) << threads << " threads, " << i;
    }
}

}  // namespace
