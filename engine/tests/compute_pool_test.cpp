// The process's compute threads: the thread-count rule, one budget shared
// by sessions that run at once, and runs that stay within the CPUs.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "arch/whisper/graphs.h"
#include "arch/whisper/whisper.h"
#include "arch/whisper/whisper_session.h"
#include "backend.h"
#include "backend_threads.h"
#include "compute_pool.h"
#include "graph_threads.h"
#include "handles.h"
#include "planted_whisper.h"
#include "spinners.h"
#include "temp_dir.h"
#include "test_skips.h"

using namespace std::chrono_literals;

namespace {

// Puts the budget back to the process's own size after a test.
struct BudgetOf {
    explicit BudgetOf(int n) { tvk::set_compute_budget_for_testing(n); }
    ~BudgetOf() { tvk::set_compute_budget_for_testing(platform::system::process_cpus()); }
};

using tvk_test::IdleCpus;

// A session's thread count (0: the engine's choice) against what the
// process may use: the affinity mask, lowered by the cgroup quota, caps the
// engine's choice (at most 8 for graphs) and every setting.
TEST(ThreadCountRule, AffinityQuotaAndSetting) {
    struct Case {
        const char* what;
        int online;
        std::optional<int> affinity;
        std::optional<double> quota;
        int setting;
        int graph_threads, host_threads;
    };
    const Case cases[] = {
        {"whole machine, engine's choice", 16, 16, std::nullopt, 0, 8, 16},
        {"small machine, engine's choice", 4, 4, std::nullopt, 0, 4, 4},
        {"affinity mask of 3", 16, 3, std::nullopt, 0, 3, 3},
        {"mask unreadable: the online count", 6, std::nullopt, std::nullopt, 0, 6, 6},
        {"quota of 2 CPUs", 16, 16, 2.0, 0, 2, 2},
        {"quota of 1.5 CPUs rounds up", 16, 16, 1.5, 0, 2, 2},
        {"quota of a tenth of a CPU", 16, 16, 0.1, 0, 1, 1},
        {"quota wider than the mask", 16, 4, 12.0, 0, 4, 4},
        {"setting below the limit", 16, 16, std::nullopt, 4, 4, 4},
        {"setting above the quota", 16, 16, 2.0, 6, 2, 2},
        {"setting above the mask", 16, 3, std::nullopt, 12, 3, 3},
        {"setting of 1", 16, 16, std::nullopt, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int usable = platform::system::usable_cpus(c.online, c.affinity, c.quota);
        BudgetOf budget(usable);
        tvk::ComputeScope scope;
        EXPECT_EQ(tvk::set_backend_threads(nullptr, c.setting), c.graph_threads);
        EXPECT_EQ(tvk::resolve_n_threads(c.setting), c.host_threads);
    }
}

// A graph takes what its work can use of the CPUs other processes leave
// idle, within the session's count, and never more threads than those CPUs
// (an encoder beside half as many busy neighbours as CPUs gets the idle
// half, not the whole machine). Where no CPU is idle: with a CPU of its
// own the thread computes alone but for a graph of large nodes and a
// decoding step from the third of a run on, which take what their work can
// use, and a long graph, which takes a team of up to four; sharing its CPU,
// any graph that can use them; not known yet, a graph
// mostly of helped products is computed alone (with helpers), another that
// can use a team of three takes one, and a transducer's joint is computed
// alone.
TEST(ThreadCountRule, NeverMoreThreadsThanIdleCpusAndATeamOfThreeWhereNoneIs) {
    using tvk::AloneCpu;
    const tvk::GraphWork base_step{116e6, 200};  // a base-sized Whisper decoding step
    const tvk::GraphWork joint_step{2e6, 40};    // a transducer's predictor and joint
    const tvk::GraphWork encoder{5e9, 500};
    const tvk::GraphWork long_encoder{1.6e11, 1500};              // Parakeet's over 10 s
    const tvk::GraphWork helped_encoder{5e9, 500, 4.5e9};          // Parakeet's: its weight products helped
    const tvk::GraphWork long_helped_encoder{1.6e11, 1500, 1.5e11};
    const tvk::GraphWork helped_step{116e6, 200, 53e6};  // a Whisper step with its helped logits
    const tvk::GraphWork whisper_encoder{8.75e10, 142};     // a base-sized one over a 30 s window
    const tvk::GraphWork ctc_encoder{2.2e10, 280};          // Granite's CTC over 10 s
    const tvk::GraphWork sensevoice{9.2e9, 241};
    struct Case {
        const char* what;
        tvk::GraphWork work;
        int cap, idle;
        int threads;
        AloneCpu alone = AloneCpu::unknown;
    };
    const Case cases[] = {
        {"a long step, no CPU idle", base_step, 8, 1, 3},
        {"a long step with its helped logits, no CPU idle", helped_step, 8, 1, 3},
        {"a long step, no CPU idle, a session of 2", base_step, 2, 1, 1},
        {"a long step, idle CPUs", base_step, 8, 8, 8},
        {"a long step, 2 CPUs idle", base_step, 8, 2, 2},
        {"a long step, half of 16 CPUs idle", base_step, 16, 8, 8},
        {"a short step, no CPU idle", joint_step, 8, 1, 1},
        {"a short step, idle CPUs", joint_step, 8, 8, 1},
        {"an encoder, no CPU idle", encoder, 8, 1, 3},
        {"an encoder, no CPU idle, a session of 4", encoder, 4, 1, 3},
        {"an encoder, no CPU idle, a session of 2", encoder, 2, 1, 1},
        {"an encoder, 3 CPUs idle", encoder, 8, 3, 3},
        {"an encoder, half of 4 CPUs idle", encoder, 4, 2, 2},
        {"an encoder, half of 8 CPUs idle", encoder, 8, 4, 4},
        {"an encoder, every CPU idle", encoder, 8, 8, 8},
        {"an encoder in a session of one thread", encoder, 1, 8, 1},
        {"an encoder in a session of one thread, no CPU idle", encoder, 1, 1, 1},
        {"a helped encoder, no CPU idle", helped_encoder, 8, 1, 1},
        {"a helped encoder, 3 CPUs idle", helped_encoder, 8, 3, 3},
        {"an empty graph, no CPU idle", tvk::GraphWork{}, 8, 1, 1},
        {"an empty graph, idle CPUs", tvk::GraphWork{}, 8, 8, 1},
        {"a session count below 1", encoder, 0, 8, 1},
        {"an idle figure below 1", encoder, 8, 0, 3},
        {"an idle figure below 1, a helped encoder", helped_encoder, 8, 0, 1},
        {"an encoder, no CPU idle, a CPU of its own", encoder, 8, 1, 1, AloneCpu::own},
        {"a long encoder, no CPU idle, a CPU of its own", long_encoder, 8, 1, 8, AloneCpu::own},
        {"a long helped encoder, no CPU idle, a CPU of its own", long_helped_encoder, 8, 1, 8, AloneCpu::own},
        {"a long encoder, a CPU of its own, a session of 2", long_encoder, 2, 1, 2, AloneCpu::own},
        {"a long graph of smaller nodes, no CPU idle, a CPU of its own", tvk::GraphWork{6e10, 3000}, 8, 1, 4,
         AloneCpu::own},
        {"a long step, no CPU idle, a CPU of its own", base_step, 8, 1, 1, AloneCpu::own},
        {"a long step, the second of a run, a CPU of its own", tvk::GraphWork{116e6, 200, 0, 2}, 8, 1, 1, AloneCpu::own},
        {"a long step, the third of a run, a CPU of its own", tvk::GraphWork{116e6, 200, 0, 3}, 8, 1, 8, AloneCpu::own},
        {"a long step of a run, a CPU of its own, a session of 4", tvk::GraphWork{116e6, 200, 0, 40}, 4, 1, 4,
         AloneCpu::own},
        {"a long step of a run, 2 CPUs idle", tvk::GraphWork{116e6, 200, 0, 40}, 8, 2, 2, AloneCpu::own},
        {"a step of smaller nodes of a run, a CPU of its own", tvk::GraphWork{14e6, 105, 0, 40}, 8, 1, 1, AloneCpu::own},
        {"a small model's prefill, a CPU of its own", tvk::GraphWork{7.5e8, 102}, 8, 1, 1, AloneCpu::own},
        {"the second of its audio encoder's chunks, a CPU of its own", tvk::GraphWork{7.5e8, 102, 0, 2}, 8, 1, 1,
         AloneCpu::own},
        {"a graph past a step's size, the tenth of a run, a CPU of its own", tvk::GraphWork{3e9, 265, 0, 10}, 8, 1, 1,
         AloneCpu::own},
        {"Whisper's encoder, no CPU idle, a CPU of its own", whisper_encoder, 8, 1, 8, AloneCpu::own},
        {"Whisper's encoder, a CPU of its own, a session of 3", whisper_encoder, 3, 1, 3, AloneCpu::own},
        {"a CTC encoder, no CPU idle, a CPU of its own", ctc_encoder, 8, 1, 8, AloneCpu::own},
        {"SenseVoice's encoder, no CPU idle, a CPU of its own", sensevoice, 8, 1, 1, AloneCpu::own},
        {"Whisper's encoder, no CPU idle, its CPU shared", whisper_encoder, 8, 1, 4, AloneCpu::shared},
        {"an encoder, no CPU idle, its CPU shared", encoder, 8, 1, 4, AloneCpu::shared},
        {"a helped encoder, no CPU idle, its CPU shared", helped_encoder, 8, 1, 4, AloneCpu::shared},
        {"an encoder, its CPU shared, a session of 2", encoder, 2, 1, 2, AloneCpu::shared},
        {"a long step, no CPU idle, its CPU shared", base_step, 8, 1, 4, AloneCpu::shared},
        {"a short step, no CPU idle, its CPU shared", joint_step, 8, 1, 1, AloneCpu::shared},
        {"an encoder, 3 CPUs idle, a CPU of its own", encoder, 8, 3, 3, AloneCpu::own},
        {"an encoder, 3 CPUs idle, its CPU shared", encoder, 8, 3, 3, AloneCpu::shared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tvk::threads_for_work(c.work, c.cap, c.idle, c.alone), c.threads);
    }
    // Helpers only where the thread has no CPU of its own, or where that is
    // not known.
    EXPECT_TRUE(tvk::helpers_help(AloneCpu::unknown));
    EXPECT_TRUE(tvk::helpers_help(AloneCpu::shared));
    EXPECT_FALSE(tvk::helpers_help(AloneCpu::own));
}

// A graph is one of a run after a graph of as many nodes and of up to
// twice or half its work that ended at most 50 ms before it: a decoding
// step after a step, not a prefill after a step or an encoder after a
// while.
TEST(ThreadCountRule, AGraphLikeTheOneJustBeforeItIsOneOfARun) {
    using namespace std::chrono_literals;
    const tvk::GraphWork step{116e6, 200, 0, 4};
    struct Case {
        const char* what;
        tvk::GraphWork work, last;
        std::chrono::nanoseconds since;
        int32_t run;
    };
    const Case cases[] = {
        {"the next step", {118e6, 200}, step, 1ms, 5},
        {"a step after a pause", {118e6, 200}, step, 50ms, 5},
        {"a step after a longer one", {118e6, 200}, step, 51ms, 1},
        {"twice the work", {232e6, 200}, step, 1ms, 5},
        {"more than twice", {233e6, 200}, step, 1ms, 1},
        {"half the work", {58e6, 200}, step, 1ms, 5},
        {"less than half", {57e6, 200}, step, 1ms, 1},
        {"other nodes", {116e6, 201}, step, 1ms, 1},
        {"the first graph", {116e6, 200}, tvk::GraphWork{}, 1ms, 1},
        {"after a one-off graph", {116e6, 200}, tvk::GraphWork{116e6, 200}, 1ms, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tvk::place_in_run(c.work, c.last, c.since), c.run);
    }
}

// On the whole machine the thread has a CPU of its own whatever it waited
// (the scheduler moves its neighbours); confined to some CPUs, what it
// waited alone tells, and nothing tells before it has waited long enough.
TEST(ThreadCountRule, WhatTheThreadsWaitForACpuSays) {
    using tvk::AloneCpu;
    struct Case {
        double share;
        bool confined;
        AloneCpu says;
    };
    const Case cases[] = {
        {-1, false, AloneCpu::own},     {0.5, false, AloneCpu::own},     {-1, true, AloneCpu::unknown},
        {0.0, true, AloneCpu::own},     {0.24, true, AloneCpu::own},     {0.25, true, AloneCpu::shared},
        {0.67, true, AloneCpu::shared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.share) + (c.confined ? " confined" : " on the whole machine"));
        EXPECT_EQ(tvk::alone_cpu(c.share, c.confined), c.says);
    }
}

// Waits (bounded) until pred holds, polling as `step` does.
template <class Pred, class Step>
bool until(Pred pred, Step step) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        step();
    }
    return true;
}
void nap() { std::this_thread::sleep_for(1ms); }

// What the machine shows machine_idle_cpus(), made up: a mask of some CPUs
// of the machine's, /proc/stat's per-CPU lines (busy and idle ticks alike
// on every CPU) with the machine's runnable threads, and how many other
// processes' threads are runnable on the mask's CPUs, counted where asked.
class MadeUpMachine {
public:
    MadeUpMachine() { tvk::forget_machine_readings_for_testing(); }
    ~MadeUpMachine() {
        tvk::set_machine_source_for_testing({});
        tvk::forget_machine_readings_for_testing();
    }
    MadeUpMachine(const MadeUpMachine&) = delete;
    MadeUpMachine& operator=(const MadeUpMachine&) = delete;

    struct State {
        int cpus = 4;
        std::vector<int> mask;  // empty: every CPU
        int procs_running = 1;
        int others_on_mask = 0;  // -1: cannot be counted
        unsigned long long busy = 0, idle = 0, own = 0;  // ticks of each CPU, and the process's own
    };
    void show(const State& state) {
        state_ = state;
        tvk::set_machine_source_for_testing({
            [this] {
                tvk::MachineLook look;
                CPU_ZERO(&look.mask);
                for (int c = 0; c < state_.cpus; ++c)
                    if (state_.mask.empty() || std::find(state_.mask.begin(), state_.mask.end(), c) != state_.mask.end())
                        CPU_SET(c, &look.mask);
                for (int c = 0; c < state_.cpus; ++c)
                    look.proc_stat += "cpu" + std::to_string(c) + " " + std::to_string(state_.busy) + " 0 0 " +
                                      std::to_string(state_.idle) + " 0 0 0 0 0 0\n";
                look.proc_stat += "intr 1 0\nprocs_running " + std::to_string(state_.procs_running) + "\n";
                look.own_ticks = static_cast<double>(state_.own);
                return look;
            },
            [this](const cpu_set_t&) {
                ++counted_;
                return state_.others_on_mask;
            },
        });
    }
    int counted() const { return counted_; }

private:
    State state_;
    int counted_ = 0;
};

// A process pinned to some of the machine's CPUs counts as its neighbours
// only the threads runnable on its own CPUs, not the machine's others: on
// 4 of 15 CPUs beside a busy rest of the machine it finds its CPUs idle, half
// busy or all busy as they are. One whose mask is the whole machine counts
// the machine's runnable threads, and does not look at every thread for it.
TEST(MachineReading, APinnedProcessCountsTheNeighboursOnItsOwnCpus) {
    const std::vector<int> last_four{11, 12, 13, 14};
    struct Case {
        const char* what;
        MadeUpMachine::State state;
        int idle;
        bool counted;
    };
    const Case cases[] = {
        {"pinned to 4 of 15, the rest of the machine busy, its own CPUs idle", {15, last_four, 12, 0}, 4, true},
        {"pinned, 2 neighbours on its 4 CPUs", {15, last_four, 14, 2}, 2, true},
        {"pinned, 4 neighbours on its 4 CPUs", {15, last_four, 16, 4}, 1, true},
        {"pinned, 8 neighbours on its 4 CPUs", {15, last_four, 20, 8}, 1, true},
        {"pinned, the machine otherwise idle", {15, last_four, 1, 0}, 4, true},
        {"pinned, threads that cannot be counted: the machine's", {15, last_four, 3, -1}, 2, true},
        {"the whole machine, idle", {16, {}, 1, 0}, 16, false},
        {"the whole machine, half busy", {16, {}, 9, 0}, 8, false},
        {"the whole machine, all busy", {16, {}, 17, 0}, 1, false},
        {"a mask of every CPU is no pin", {4, {0, 1, 2, 3}, 3, 0}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MadeUpMachine machine;
        machine.show(c.state);
        EXPECT_EQ(tvk::machine_idle_cpus(), c.idle);
        EXPECT_EQ(machine.counted() > 0, c.counted);
    }
}

// The ticks a pinned process reads over an interval never show more idle
// CPUs than its neighbours' runnable threads leave: where its own threads
// took the CPUs its two neighbours wanted, those read as its own time, not
// as idle ones.
TEST(MachineReading, CpusAPinnedProcessTookFromItsNeighboursAreNotIdle) {
    MadeUpMachine machine;
    const std::vector<int> last_four{11, 12, 13, 14};
    machine.show({15, last_four, 14, 2, 100, 100, 0});
    EXPECT_EQ(tvk::machine_idle_cpus(), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the next reading is due
    machine.show({15, last_four, 14, 2, 200, 100, 400});  // 400 ticks of its own on its 4 CPUs
    EXPECT_EQ(tvk::machine_idle_cpus(), 2);
}

// The one CPU that a task's stat line shows it runnable on, in every shape
// the line takes (a thread in any other state is on none), and the one it
// last ran on, in any state.
TEST(MachineReading, TheCpuATaskIsRunnableOn) {
    auto line = [](const char* comm, char state, int cpu) {
        std::string s = std::string("4242 (") + comm + ") " + state;
        for (int field = 4; field <= 52; ++field) s += " " + std::to_string(field == 39 ? cpu : field);
        return s + "\n";
    };
    struct Case {
        const char* what;
        std::string stat;
        std::optional<int> cpu, last_cpu;  // runnable on; last ran on, in any state
    };
    const Case cases[] = {
        {"running on 13", line("stress-ng-cpu", 'R', 13), 13, 13},
        {"a command with spaces and parentheses", line("a (b) c", 'R', 2), 2, 2},
        {"asleep", line("cc1plus", 'S', 13), std::nullopt, 13},
        {"stopped", line("gdb", 'T', 13), std::nullopt, 13},
        {"a zombie", line("x", 'Z', 1), std::nullopt, 1},
        {"cut short", "4242 (x) R 1 2 3", std::nullopt, std::nullopt},
        {"no command", "4242 R 1 2", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::system::runnable_task_cpu(c.stat), c.cpu);
        EXPECT_EQ(platform::system::task_cpu(c.stat), c.last_cpu);
    }
    // This process's own threads; one that is not there has none.
    EXPECT_TRUE(platform::system::thread_last_cpu(gettid()).has_value());
    EXPECT_FALSE(platform::system::thread_last_cpu(-1).has_value());
}

// Two spinning processes on the first of the process's CPUs (forked there,
// so pinned to it), which `one` is set to; none where affinity fails.
std::unique_ptr<tvk_test::Spinners> two_spinners_on_one_cpu(cpu_set_t& one) {
    cpu_set_t mine;
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return nullptr;
    int cpu = 0;
    while (!CPU_ISSET(cpu, &mine)) ++cpu;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return nullptr;
    auto busy = std::make_unique<tvk_test::Spinners>(2);
    if (sched_setaffinity(0, sizeof mine, &mine) != 0) return nullptr;
    return busy;
}

// Spinning processes pinned to a CPU are counted as runnable there.
TEST(MachineReading, OthersRunnableOnACpuAreCounted) {
    cpu_set_t one;
    const auto busy = two_spinners_on_one_cpu(one);
    ASSERT_TRUE(busy);
    ASSERT_TRUE(until([&] { return busy->all_spinning(); }, nap));
    EXPECT_GE(platform::system::others_runnable_on(one), 2);
}

// A thread that computes on one CPU beside two spinners there waits for
// it about two thirds of its time, and reads so; more load on the machine
// only makes it wait longer.
TEST(ThreadCountRule, AThreadSharingItsCpuReadsItsWait) {
    cpu_set_t one;
    const auto busy = two_spinners_on_one_cpu(one);
    ASSERT_TRUE(busy);
    ASSERT_TRUE(until([&] { return busy->all_spinning(); }, nap));
    double share = -1;
    std::thread computing([&] {
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        // Its runnable time reaches a stretch long enough to tell.
        const auto until_at = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        volatile double x = 1;
        while (share < 0 && std::chrono::steady_clock::now() < until_at) {
            for (int i = 0; i < 100000; ++i) x = x * 1.0000001;
            share = tvk::alone_wait_share();
        }
    });
    computing.join();
    EXPECT_GE(share, tvk::kOwnCpuWait);
    EXPECT_LE(share, 1.0);
}

// Sessions at once share the budget: the first takes what it asks for, a
// second waits for the first's next graph, which gives back what exceeds a
// fair share; the survivor takes the whole budget again.
TEST(ComputeBudget, SessionsAtOnceShareIt) {
    BudgetOf budget(8);
    std::atomic<int> phase{0};
    int second_first = 0, second_later = 0;
    {
        tvk::ComputeScope a;
        EXPECT_EQ(tvk::compute_threads(8), 8);
        std::thread b([&] {
            tvk::ComputeScope b;
            phase = 1;
            second_first = tvk::compute_threads(8);  // waits for a's next graph
            phase = 2;
            until([&] { return phase == 3; }, nap);
            second_later = tvk::compute_threads(8);
        });
        EXPECT_TRUE(until([&] { return phase == 1; }, nap));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(phase.load(), 1) << "the second session ran before any threads were free";
        EXPECT_EQ(tvk::compute_threads_in_use(), 8);
        // a's next graph: a fair share of two.
        EXPECT_TRUE(until([&] { return phase == 2; }, [] {
            EXPECT_LE(tvk::compute_threads(8), 8);
            nap();
        }));
        EXPECT_EQ(second_first, 4);
        EXPECT_EQ(tvk::compute_threads(8), 4);
        EXPECT_EQ(tvk::compute_threads_in_use(), 8);
        phase = 3;
        b.join();
        EXPECT_EQ(second_later, 4);
        EXPECT_EQ(tvk::compute_threads(8), 8);  // b gave its share back
        EXPECT_EQ(tvk::compute_threads(2), 2);  // and a smaller wish gives back the rest
        EXPECT_EQ(tvk::compute_threads_in_use(), 2);
    }
    EXPECT_EQ(tvk::compute_threads_in_use(), 0);
    // Outside a scope nothing is drawn: only the cap applies.
    EXPECT_EQ(tvk::compute_threads(100), 8);
    EXPECT_EQ(tvk::compute_threads_in_use(), 0);
}

// What the OpenMP runtime of this process reports of its settings.
std::string openmp_settings() {
    auto display = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "omp_display_env"));
    if (display == nullptr) return {};
    char path[] = "/tmp/omp-settings-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    display(1);
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

// What a program's run prints.
std::string output_of(const std::string& command) {
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) return "(not started)";
    std::string out;
    char buf[4096];
    while (size_t got = std::fread(buf, 1, sizeof buf, child)) out.append(buf, got);
    const int status = pclose(child);
    if (status != 0) out += "\n(exit status " + std::to_string(status) + ")";
    return out;
}

// In a child run of this program (TALEVERK_TEST_OPENMP_REPORT set): what
// its OpenMP runtime and its environment hold once the engine has a CPU
// backend.
TEST(CpuWaitPolicy, ReportOfAChildRun) {
    if (std::getenv("TALEVERK_TEST_OPENMP_REPORT") == nullptr) VOKRA_SKIP_HERE() << "run by WhateverTheEnvironmentSays";
    tvk::BackendPtr cpu(tvk::cpu_backend_new());
    ASSERT_TRUE(cpu);
    std::printf("%s", openmp_settings().c_str());
    for (const char* name : {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT"}) {
        const char* v = std::getenv(name);
        std::printf("child sees %s=%s\n", name, v != nullptr ? v : "(unset)");
    }
    // The file the process was last started from: a program that starts
    // itself anew shows where it did that from.
    std::printf("child started from %s\n", reinterpret_cast<const char*>(getauxval(AT_EXECFN)));
}

// The compute threads sleep soon when they wait, whatever the environment
// the program was started with says; the program's own environment (which
// its child processes get) stays as it was given.
TEST(CpuWaitPolicy, WhateverTheEnvironmentSays) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    struct Case {
        const char* given;  // env(1) arguments
        const char* policy_seen;
        const char* spin_seen;
    };
    const Case cases[] = {
        {"-u OMP_WAIT_POLICY -u GOMP_SPINCOUNT", "(unset)", "(unset)"},
        {"OMP_WAIT_POLICY=ACTIVE GOMP_SPINCOUNT=infinite", "ACTIVE", "infinite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const std::string command = std::string("env ") + c.given + " TALEVERK_TEST_OPENMP_REPORT=1 '" + self +
                                    "' --gtest_filter=CpuWaitPolicy.ReportOfAChildRun 2>&1";
        const std::string out = output_of(command);
        EXPECT_EQ(out.find("(exit status"), std::string::npos) << out;
        EXPECT_NE(out.find("OMP_WAIT_POLICY = 'PASSIVE'"), std::string::npos) << out;
        EXPECT_NE(out.find("GOMP_SPINCOUNT = '10000'"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("child sees OMP_WAIT_POLICY=") + c.policy_seen + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("child sees GOMP_SPINCOUNT=") + c.spin_seen + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("the OpenMP runtime was loaded before the engine"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("child started from ") + self + "\n"), std::string::npos) << out;
    }
}

// A program of its own that calls only the C header computes with threads
// that sleep when they wait, whatever its environment says, and its
// environment stays as given; a program that started the OpenMP runtime
// itself keeps the policy it chose, and the engine says so.
TEST(CpuWaitPolicy, AProgramOfItsOwnThroughTheCHeader) {
    const std::string beside = std::filesystem::path(TALEVERK_SHARED_LIBRARY).parent_path().string() + "/";
    const std::string plain = beside + "c_host", own_runtime = beside + "c_host_openmp";
    tvk::fixtures::TempDir dir;
    tvk::fixtures::WhisperDims dims = tvk::fixtures::planted_dims();
    dims.d_model = 128;
    const std::string model = tvk::fixtures::write_planted_gguf(
        tvk::fixtures::planted_sentence({tvk::fixtures::kWordHei, tvk::fixtures::kWordVerden}, 1.0), dir.file("m.gguf"),
        dims);
    struct Case {
        const char* what;
        const char* program;
        const char* given;  // env(1) arguments
        const char* threads;
        const char* policy_read;
        const char* policy_seen;
        bool sleeping;  // no thread stays runnable while the program waits
        bool told;      // the engine logs that the program's own choice holds
    };
    const Case cases[] = {
        {"nothing set", plain.c_str(), "-u OMP_WAIT_POLICY -u GOMP_SPINCOUNT", "4", "PASSIVE", "(unset)", true,
         false},
        {"spinning asked for", plain.c_str(), "OMP_WAIT_POLICY=ACTIVE GOMP_SPINCOUNT=infinite", "4", "PASSIVE",
         "ACTIVE", true, false},
        // Two threads: one spins, which on a loaded machine slows the run less.
        {"the program's own runtime", own_runtime.c_str(), "OMP_WAIT_POLICY=ACTIVE GOMP_SPINCOUNT=infinite", "2",
         "ACTIVE", "ACTIVE", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out =
            output_of(std::string("env ") + c.given + " '" + c.program + "' '" + model + "' " + c.threads + " 2>&1");
        EXPECT_NE(out.find("text: hei verden"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("OMP_WAIT_POLICY = '") + c.policy_read + "'"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("program sees OMP_WAIT_POLICY=") + c.policy_seen + "\n"), std::string::npos)
            << out;
        const auto at = out.find("runnable threads while waiting: ");
        ASSERT_NE(at, std::string::npos) << out;
        const int runnable = std::atoi(out.c_str() + at + std::strlen("runnable threads while waiting: "));
        const auto team_at = out.find("team threads while waiting: ");
        ASSERT_NE(team_at, std::string::npos) << out;
        // Where no CPU is idle the run computes alone, and no team thread is
        // there to spin.
        const int team = std::atoi(out.c_str() + team_at + std::strlen("team threads while waiting: "));
        if (c.sleeping) {
            EXPECT_EQ(runnable, 0) << out;
        } else if (team > 0) {
            EXPECT_GT(runnable, 0) << out;
        }
        EXPECT_EQ(out.find("the OpenMP runtime was loaded before the engine") != std::string::npos, c.told) << out;
    }
}

// Threads of this process that are running or ready to run now, other than
// the calling one.
// The threads of this process in state R (running or waiting for a CPU)
// for which counts(tid) holds.
template <class Counts>
int runnable_threads(Counts counts) {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (!counts(std::atol(e->d_name))) continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string line;
        std::getline(in, line);
        const size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R') ++n;
    }
    closedir(d);
    return n;
}

long own_tid() { return syscall(SYS_gettid); }

// A planted Whisper model wide enough that its graphs are worth several
// threads; it writes "hei verden" whatever the audio.
class WidePlanted : public ::testing::Test {
protected:
    void SetUp() override {
        tvk::fixtures::WhisperDims dims = tvk::fixtures::planted_dims();
        dims.d_model = 128;
        dims.enc_layers = 2;
        const auto words = std::vector<int32_t>{tvk::fixtures::kWordHei, tvk::fixtures::kWordVerden};
        const std::string path = tvk::fixtures::write_planted_gguf(tvk::fixtures::planted_sentence(words, 1.0),
                                                                   dir_.file("wide.gguf"), dims);
        taleverk_model* m = nullptr;
        ASSERT_EQ(taleverk_model_load_file(path.c_str(), nullptr, &m), TALEVERK_STATUS_OK);
        model_.reset(m);
        audio_.resize(16000 * 20);
        for (size_t i = 0; i < audio_.size(); ++i) audio_[i] = 0.1f * std::sin(0.01f * static_cast<float>(i));
    }
    tvk::SessionPtr session(int n_threads) {
        taleverk_session_params sp;
        taleverk_session_params_init(&sp);
        sp.n_threads = n_threads;
        taleverk_session* s = nullptr;
        EXPECT_EQ(taleverk_session_init(model_.get(), &sp, &s), TALEVERK_STATUS_OK);
        return tvk::SessionPtr(s);
    }
    taleverk_status run(taleverk_session* s) {
        taleverk_run_params p;
        taleverk_run_params_init(&p);
        p.timestamps = TALEVERK_TIMESTAMPS_SEGMENT;
        return taleverk_run(s, audio_.data(), static_cast<int32_t>(audio_.size()), &p);
    }
    // The bits of the encoder's output of the session's last window.
    std::vector<uint32_t> encoder_bits(taleverk_session* s) {
        auto& ws = *static_cast<tvk::whisper::WhisperSession*>(s);
        ggml_tensor* t = ws.enc_out.tensor;
        if (t == nullptr) return {};
        std::vector<uint32_t> out(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(uint32_t));
        return out;
    }

    tvk::fixtures::TempDir dir_;
    tvk::ModelPtr model_;
    std::vector<float> audio_;
};

// A run's result does not depend on its thread count, nor on how few
// threads the budget could give it while others held the rest.
TEST_F(WidePlanted, ResultsAreTheSameWhateverTheThreads) {
    auto encoded_with = [&](int n_threads) {
        auto s = session(n_threads);
        EXPECT_EQ(run(s.get()), TALEVERK_STATUS_OK);
        EXPECT_NE(std::string(taleverk_full_text(s.get())).find("hei verden"), std::string::npos);
        return encoder_bits(s.get());
    };
    const auto one = encoded_with(1);
    ASSERT_FALSE(one.empty());
    for (int n : {3, 0}) EXPECT_TRUE(encoded_with(n) == one) << n << " threads";
    for (int idle : {1, 2}) {
        IdleCpus busy(idle);
        EXPECT_TRUE(encoded_with(0) == one) << idle << " CPUs idle on the machine";
    }
    BudgetOf small(2);
    EXPECT_TRUE(encoded_with(8) == one) << "8 threads asked, 2 in the budget";
}

// A session reads the machine when it is made, so that its first run's
// first graph finds a figure instead of counting a pinned process's
// neighbours then.
TEST_F(WidePlanted, ASessionReadsTheMachineWhenItIsMade) {
    MadeUpMachine machine;
    machine.show({15, {11, 12, 13, 14}, 14, 2});
    auto first = session(0);
    EXPECT_EQ(machine.counted(), 1);
    EXPECT_EQ(tvk::machine_idle_cpus(), 2);
}

// The graphs of a loaded planted Whisper model, built (not computed) in a
// context of their own: the encoder of a whole window and a decoding step.
class WhisperGraphsOf {
public:
    explicit WhisperGraphsOf(const taleverk_model* model) : m_(*static_cast<const tvk::whisper::WhisperModel*>(model)) {
        const auto& hp = m_.hparams;
        EXPECT_TRUE(tvk::whisper::kv_cache_init(kv_, m_.backend, 64, hp.max_source_positions, hp.dec_n_layers,
                                                hp.dec_d_model, GGML_TYPE_F16));
    }
    ~WhisperGraphsOf() { tvk::whisper::kv_cache_free(kv_); }
    ggml_cgraph* encoder() {
        return tvk::whisper::build_encoder_graph(fresh(), m_.weights, m_.hparams, 2 * m_.hparams.max_source_positions,
                                                 true).graph;
    }
    ggml_cgraph* step() {
        return tvk::whisper::build_step_graph(fresh(), m_.weights, m_.hparams, kv_, 64, m_.hparams.max_source_positions,
                                              true).graph;
    }

private:
    ggml_context* fresh() {
        ctx_.emplace_back(ggml_init(ggml_init_params{
            ggml_tensor_overhead() * 16384 + ggml_graph_overhead_custom(16384, false), nullptr, true}));
        return ctx_.back().get();
    }
    const tvk::whisper::WhisperModel& m_;
    tvk::whisper::KvCache kv_;
    std::vector<tvk::ContextPtr> ctx_;
};

// Each graph gets the threads its work can use: a decoding step of a few
// hundred small nodes few or one, an encoder of large ones all the session
// may have; never more than the CPUs other processes leave idle, and where
// none is idle a team of three, or alone where its helped products are most
// of it (the 128-wide step's logits), until the thread's wait for a CPU
// says more: with a CPU of its own all it can use for a graph of large
// nodes (the 128-wide encoder's average 6.6·10⁷ flops) and alone for
// another (the 32-wide one's, 10⁷); on a team of four sharing one.
TEST_F(WidePlanted, EachGraphGetsTheThreadsItsWorkCanUse) {
    const std::string narrow_path = tvk::fixtures::write_planted_gguf(
        tvk::fixtures::planted_sentence({tvk::fixtures::kWordHei}, 1.0), dir_.file("narrow.gguf"));
    taleverk_model* raw = nullptr;
    ASSERT_EQ(taleverk_model_load_file(narrow_path.c_str(), nullptr, &raw), TALEVERK_STATUS_OK);
    tvk::ModelPtr narrow(raw);
    WhisperGraphsOf wide_graphs(model_.get()), narrow_graphs(narrow.get());
    ggml_cgraph* wide_encoder = wide_graphs.encoder();
    ggml_cgraph* wide_step = wide_graphs.step();
    ggml_cgraph* narrow_encoder = narrow_graphs.encoder();
    ggml_cgraph* narrow_step = narrow_graphs.step();
    for (ggml_cgraph* g : {wide_encoder, wide_step, narrow_encoder, narrow_step}) ASSERT_NE(g, nullptr);

    struct Case {
        const char* what;
        ggml_cgraph* graph;
        int session_threads, idle, threads;
        tvk::AloneCpu alone = tvk::AloneCpu::unknown;
    };
    const Case cases[] = {
        {"a step of the 32-wide model", narrow_step, 0, 8, 1},
        {"a step of the 128-wide model", wide_step, 0, 8, 5},
        {"the same on a machine with 2 CPUs idle", wide_step, 0, 2, 2},
        {"the same beside spinning processes (mostly its helped logits)", wide_step, 0, 1, 1},
        {"the 32-wide model's encoder", narrow_encoder, 0, 8, 8},
        {"the 128-wide model's encoder", wide_encoder, 0, 8, 8},
        {"the same in a session of 3 threads", wide_encoder, 3, 8, 3},
        {"the same with 3 CPUs idle", wide_encoder, 0, 3, 3},
        {"the same beside spinning processes", wide_encoder, 0, 1, 3},
        {"the same in a session of 2 threads beside spinning processes", wide_encoder, 2, 1, 1},
        {"a session of one thread", wide_encoder, 1, 8, 1},
        {"the encoder beside spinning processes, a CPU of its own", wide_encoder, 0, 1, 8, tvk::AloneCpu::own},
        {"the 32-wide encoder beside spinning processes, a CPU of its own", narrow_encoder, 0, 1, 1,
         tvk::AloneCpu::own},
        {"the encoder beside spinning processes, its CPU shared", wide_encoder, 0, 1, 4, tvk::AloneCpu::shared},
        {"a step beside spinning processes, its CPU shared", wide_step, 0, 1, 4, tvk::AloneCpu::shared},
        {"a narrow step beside spinning processes, its CPU shared", narrow_step, 0, 1, 1, tvk::AloneCpu::shared},
    };
    BudgetOf budget(16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IdleCpus idle(c.idle);
        tvk_test::AloneCpuIs alone(c.alone);
        EXPECT_EQ(tvk::graph_threads(c.graph, c.session_threads), c.threads);
    }
}

// The machine is read before a graph needs the figure: the first graph of a
// process, and the first after a second without a graph, beside processes
// that keep every CPU busy, get what a busy machine leaves (one thread for
// a decoding step mostly of its helped logits, a team of three for an
// encoder), not the whole budget nor a figure from before the gap.
TEST_F(WidePlanted, TheFirstGraphAndTheFirstAfterAGapFindTheMachineRead) {
    WhisperGraphsOf graphs(model_.get());
    ggml_cgraph* step = graphs.step();
    ggml_cgraph* encoder = graphs.encoder();
    ASSERT_NE(step, nullptr);
    ASSERT_NE(encoder, nullptr);
    BudgetOf budget(8);
    tvk::forget_machine_readings_for_testing();
    tvk::graph_threads(step, 0);  // a figure of the machine as it is
    std::this_thread::sleep_for(1200ms);
    {
        tvk_test::Spinners busy(platform::system::process_cpus());
        ASSERT_TRUE(until([&] { return busy.all_spinning(); }, nap));
        EXPECT_EQ(tvk::graph_threads(step, 0), 1) << "the first graph after a gap";
        tvk::forget_machine_readings_for_testing();
        EXPECT_EQ(tvk::graph_threads(encoder, 0), tvk::kBusyTeam) << "the first graph of a process";
        EXPECT_EQ(tvk::machine_idle_cpus(), 1) << "the first graph of a process";
        EXPECT_EQ(tvk::graph_threads(step, 0), 1);
    }
    tvk::forget_machine_readings_for_testing();
}

// CPUs the process takes from neighbours that keep every CPU busy are not
// idle: while threads of its own compute beside spinners on every CPU (and
// so take CPU time the spinners wanted), readings over 100 ms intervals
// still find the busy machine, and an encoder keeps its team of three
// instead of taking more with each reading.
TEST_F(WidePlanted, CpusTakenFromBusyNeighboursAreNotCountedIdle) {
    WhisperGraphsOf graphs(model_.get());
    ggml_cgraph* encoder = graphs.encoder();
    ASSERT_NE(encoder, nullptr);
    BudgetOf budget(8);
    const int cpus = platform::system::process_cpus();
    tvk_test::Spinners busy(cpus);
    ASSERT_TRUE(until([&] { return busy.all_spinning(); }, nap));
    std::atomic<bool> stop{false};
    std::vector<std::thread> own;
    for (int i = 0; i < std::max(6, 2 * cpus); ++i)
        own.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    tvk::forget_machine_readings_for_testing();
    int most = 0;
    for (const auto end = std::chrono::steady_clock::now() + 700ms; std::chrono::steady_clock::now() < end;) {
        most = std::max(most, tvk::graph_threads(encoder, 0));
        std::this_thread::sleep_for(20ms);
    }
    stop = true;
    for (auto& t : own) t.join();
    tvk::forget_machine_readings_for_testing();
    EXPECT_EQ(most, tvk::kBusyTeam);
}

// Through a run: the last graph a Whisper run computes is a decoding step,
// and beside spinning processes it computed with one thread while the
// session may have eight, on a machine with 2 CPUs idle with at most those,
// and with every CPU idle with more.
TEST_F(WidePlanted, DecodingStepsOfARunStayWithinTheIdleCpus) {
    BudgetOf budget(8);
    struct Case {
        int idle;
        int least, most;
    };
    for (const Case& c : {Case{1, 1, 1}, Case{2, 1, 2}, Case{8, 3, 8}}) {
        SCOPED_TRACE(c.idle);
        IdleCpus machine(c.idle);
        auto s = session(8);
        ASSERT_EQ(run(s.get()), TALEVERK_STATUS_OK);
        EXPECT_NE(std::string(taleverk_full_text(s.get())).find("hei verden"), std::string::npos);
        const int last = tvk_test::cpu_backend_threads(s.get());
        EXPECT_GE(last, c.least);
        EXPECT_LE(last, c.most);
    }
}

// Two sessions at once, as pair mode runs the dictation and its second
// hearing: the threads computing for the engine — each run's own thread for
// as long as its call lasts, its graphs' threads, its front-end workers —
// are never more than the process has CPUs. The test's own threads are not
// the engine's: the main thread and the sampler never count, a run's thread
// only inside taleverk_run. A thread on its way into the budget, or handing
// its share to another, is runnable beside the holders until the scheduler
// gives it a CPU, so only an excess that lasts longer than a few scheduling
// slices counts: threads computing beyond the budget stay runnable for as
// long as their work does.
TEST_F(WidePlanted, PairedSessionsStayWithinTheCpus) {
    const int cpus = platform::system::process_cpus();
    const long main_tid = own_tid();
    std::atomic<long> sampler_tid{0};
    // The run threads' ids, and whether each is inside taleverk_run.
    std::atomic<long> run_tid[2] = {0, 0};
    std::atomic<bool> running[2] = {false, false};
    auto engine_thread = [&](long tid) {
        if (tid == main_tid || tid == sampler_tid) return false;
        for (int i = 0; i < 2; ++i)
            if (tid == run_tid[i]) return running[i].load();
        return true;
    };

    std::vector<std::string> texts(2);
    std::vector<tvk::SessionPtr> sessions;
    for (int i = 0; i < 2; ++i) sessions.push_back(session(0));  // the engine's thread count
    // The run threads and the sampler make themselves known before any
    // sample is taken.
    std::latch known(3), go(1);
    std::vector<std::thread> runs;
    for (int i = 0; i < 2; ++i)
        runs.emplace_back([&, i] {
            run_tid[i] = own_tid();
            known.count_down();
            go.wait();
            running[i] = true;
            const taleverk_status st = run(sessions[i].get());
            running[i] = false;
            ASSERT_EQ(st, TALEVERK_STATUS_OK);
            texts[i] = taleverk_full_text(sessions[i].get());
        });
    std::atomic<bool> done{false};
    int most = 0, sustained_excess = 0;
    std::optional<std::chrono::steady_clock::time_point> excess_since;
    std::thread sampler([&] {
        sampler_tid = own_tid();
        known.count_down();
        go.wait();
        while (!done) {
            const int n = runnable_threads(engine_thread);
            const auto now = std::chrono::steady_clock::now();
            most = std::max(most, n);
            if (n <= cpus) excess_since.reset();
            else if (!excess_since) excess_since = now;
            else if (now - *excess_since >= 20ms) sustained_excess = std::max(sustained_excess, n);
            std::this_thread::sleep_for(200us);
        }
    });
    known.wait();
    go.count_down();
    for (auto& t : runs) t.join();
    done = true;
    sampler.join();
    for (const std::string& t : texts) EXPECT_NE(t.find("hei verden"), std::string::npos) << t;
    EXPECT_GT(most, 0);
    EXPECT_EQ(sustained_excess, 0) << "runnable engine threads on " << cpus << " CPUs for 20 ms and more";
    EXPECT_EQ(tvk::compute_threads_in_use(), 0);
}

}  // namespace
