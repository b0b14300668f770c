// A benchmark's work in a process of its own, as a user's run is one (a
// program calling the C interface, a worker's first dictation): nothing of
// an earlier run's readings of the machine, its helper threads or its
// caches is there. The benchmark program starts itself anew for each run
// with --fresh-run=NAME --threads=N; that process prepares NAME's work
// (not timed), computes it once on N threads (0: the engine's default) and
// prints its milliseconds. With --fixed the run's graphs get N threads
// whatever the machine's load is (a fixed thread count, to set the default
// beside).
#pragma once

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compute_pool.h"
#include "engine_bench.h"
#include "figures.h"
#include "neighbours.h"
#include "platform/system/cpus.h"

extern char** environ;

namespace bench {

// The folder where the processes of one fresh-run benchmark keep the
// weights' values ("" outside them).
inline constexpr const char* kFreshWeightsVariable = "VOKRA_BENCH_FRESH_WEIGHTS";

// fill_random over every tensor of ctx, all of them in buffer; in the
// processes of a fresh-run benchmark the first one writes the buffer's bytes
// to a file and the others read them back, so that a run does not spend
// seconds on a large model's random values first.
inline void fill_random_once(ggml_context* ctx, ggml_backend_buffer_t buffer, const char* name) {
    const char* dir = std::getenv(kFreshWeightsVariable);
    if (dir == nullptr || *dir == '\0') return fill_random(ctx);
    char* base = static_cast<char*>(ggml_backend_buffer_get_base(buffer));
    const size_t size = ggml_backend_buffer_get_size(buffer);
    const std::string path = std::string(dir) + "/" + name + "-" + std::to_string(size);
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) == size) {
        std::ifstream in(path, std::ios::binary);
        if (in.read(base, static_cast<std::streamsize>(size))) return;
    }
    fill_random(ctx);
    const std::string part = path + ".part";
    std::ofstream(part, std::ios::binary).write(base, static_cast<std::streamsize>(size));
    std::filesystem::rename(part, path, ec);
}

// The folder of the weights' values that the processes of one fresh-run
// benchmark share (kFreshWeightsVariable), for as long as it lives.
struct KeptWeights {
    std::string dir = std::filesystem::temp_directory_path() / "vokra-bench-fresh-XXXXXX";
    KeptWeights() {
        if (mkdtemp(dir.data()) == nullptr) dir.clear();
        setenv(kFreshWeightsVariable, dir.c_str(), 1);
    }
    ~KeptWeights() {
        unsetenv(kFreshWeightsVariable);
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    KeptWeights(const KeptWeights&) = delete;
    KeptWeights& operator=(const KeptWeights&) = delete;
};

// A run a fresh process makes: its name, and what prepares its work on a
// thread count and returns the part it times.
struct FreshRun {
    const char* name;
    std::function<std::function<void()>(int threads)> prepare;
};

// One run of `audio` through the C interface on o's session, as a fresh
// process's timed part, with the default parameters as `set` changes them.
// A run that fails ends the process, which then gives no time; a random
// decoder's text that fills its budget or repeats itself is no failure.
inline std::function<void()> fresh_model_run(OpenModel& o, std::vector<float> audio,
                                             std::function<void(taleverk_run_params&)> set = {}) {
    auto a = std::make_shared<std::vector<float>>(std::move(audio));
    return [&o, a, set] {
        taleverk_run_params p;
        taleverk_run_params_init(&p);
        if (set) set(p);
        const taleverk_status st = taleverk_run(o.session.get(), a->data(), static_cast<int32_t>(a->size()), &p);
        if (st != TALEVERK_STATUS_OK && st != TALEVERK_STATUS_OUTPUT_TRUNCATED && st != TALEVERK_STATUS_OUTPUT_REPETITION) {
            std::fprintf(stderr, "the run failed: %s\n", taleverk_status_string(st));
            std::exit(1);
        }
    };
}

// What a process started for a run gives: the milliseconds of its timed
// part and the share of that part's ready time its thread waited for a CPU
// (schedstat: about a half where it shares its CPU with one busy neighbour,
// next to none where it has one to itself); ms below 0 where it gave none.
struct FreshTime {
    double ms = -1, wait = -1;
};

// The program `exe` started with `args`: what it printed, or nothing where
// it could not start or ended with another status than 0.
inline std::optional<std::string> run_program(const std::string& exe, const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t got; spawned == 0 && (got = read(out[0], buf, sizeof buf)) != 0;)
        if (got > 0) text.append(buf, static_cast<size_t>(got));
    close(out[0]);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return text;
}

// Run `name` in a new process of `exe` on `threads` (fixed: whatever the
// machine's load).
inline FreshTime fresh_run_of(const std::string& exe, const std::string& name, int threads, bool fixed = false) {
    std::vector<std::string> args{"--fresh-run=" + name, "--threads=" + std::to_string(threads)};
    if (fixed) args.emplace_back("--fixed");
    const auto text = run_program(exe, args);
    FreshTime t;
    if (!text || std::sscanf(text->c_str(), "fresh_ms=%lf wait=%lf", &t.ms, &t.wait) != 2) return {};
    return t;
}

// Run `name` in a new process of this program on `threads`.
inline FreshTime fresh_run(const char* name, int threads) { return fresh_run_of("/proc/self/exe", name, threads); }

// The engine's default thread count against one thread, each run in a
// process of its own, beside spinning processes: state.range(0) of them for
// every 100 CPUs the benchmark may use (100: as many as the CPUs). Each
// iteration is a pair of processes, one on one thread and one on the
// default, which comes first in every other pair. Counters: the medians in
// ms, their ratio (below 1: the default is faster), the pairs' lowest and
// highest ratio, the median share of its time each side's thread waited
// for a CPU (where the scheduler put it beside a neighbour), the spinners
// and the load average.
inline void fresh_default_against_one(benchmark::State& state, const char* name) {
    const int spinners = static_cast<int>(platform::system::process_cpus() * state.range(0) / 100);
    Neighbours load(spinners);
    if (spinners > 0 && !load.running()) return state.SkipWithError("stress-ng did not start");
    const KeptWeights kept;  // as long as the case
    const double load_before = load_average();
    std::vector<double> one, dflt, pairs, wait_one, wait_dflt;
    for (auto _ : state) {
        const bool one_first = one.size() % 2 == 0;
        const FreshTime first = fresh_run(name, one_first ? 1 : 0), second = fresh_run(name, one_first ? 0 : 1);
        if (first.ms <= 0 || second.ms <= 0) return state.SkipWithError("a fresh run gave no time");
        const FreshTime& a = one_first ? first : second;
        const FreshTime& b = one_first ? second : first;
        one.push_back(a.ms);
        dflt.push_back(b.ms);
        wait_one.push_back(a.wait);
        wait_dflt.push_back(b.wait);
        pairs.push_back(b.ms / a.ms);
        std::fprintf(stderr, "%s spinners=%d pair %zu: 1 thread %.1f ms (wait %.2f), default %.1f ms (wait %.2f), default/1 %.3f\n",
                     name, spinners, pairs.size(), a.ms, a.wait, b.ms, b.wait, pairs.back());
    }
    const double m1 = median(one), md = median(dflt);
    state.counters["ms_1_thread"] = m1;
    state.counters["ms_default"] = md;
    state.counters["default/1"] = m1 > 0 ? md / m1 : 0;
    state.counters["pair_min"] = pairs.empty() ? 0 : *std::min_element(pairs.begin(), pairs.end());
    state.counters["pair_max"] = worst(pairs);
    state.counters["wait_1_thread"] = median(wait_one);
    state.counters["wait_default"] = median(wait_dflt);
    state.counters["spinners"] = spinners;
    state.counters["load"] = (load_before + load_average()) / 2;
}

// The benchmark program's main: in a process started for a run, that run;
// otherwise the benchmarks.
inline int main_with_fresh_runs(int argc, char** argv, std::initializer_list<FreshRun> runs) {
    const char* run = nullptr;
    int threads = 0;
    bool fixed = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--fresh-run=", 12) == 0) run = argv[i] + 12;
        if (std::strncmp(argv[i], "--threads=", 10) == 0) threads = std::atoi(argv[i] + 10);
        if (std::strcmp(argv[i], "--fixed") == 0) fixed = true;
    }
    if (run != nullptr) {
        if (fixed) tvk::set_machine_idle_cpus_for_testing(std::max(1, threads));
        for (const FreshRun& r : runs)
            if (std::strcmp(r.name, run) == 0) {
                const std::function<void()> work = r.prepare(threads);
                const auto before = platform::system::this_thread_cpu_time().value_or(platform::system::ThreadCpuTime{});
                const double ms = elapsed_ms(work);
                const auto after = platform::system::this_thread_cpu_time().value_or(before);
                const double wait = after.wait_ns - before.wait_ns, ready = after.run_ns - before.run_ns + wait;
                std::printf("fresh_ms=%.3f wait=%.3f\n", ms, ready > 0 ? wait / ready : -1.0);
                return 0;
            }
        std::fprintf(stderr, "no fresh run named %s\n", run);
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
