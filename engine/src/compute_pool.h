#pragma once
// The process's compute threads: one budget of as many threads as the
// process may really use (platform::system::process_cpus), which every
// session's graphs and front-end workers draw from, so that sessions running
// at once share the CPUs instead of each starting a full set of threads.

#include <sched.h>

#include <functional>
#include <string>

#include "platform/system/cpus.h"

namespace tvk {

// What it promises: the threads computing for the engine — a run's own
// thread for its whole call, its graphs' threads and its front-end workers —
// are never more than the budget for longer than it takes the scheduler to
// put a thread that waits for its share to sleep.
//
// The process-wide budget holds process_cpus() threads. A thread inside a
// ComputeScope (every exported function that computes opens one) draws a
// share with compute_threads(want) before each graph and front-end fan-out:
// at least one, never more than is free, and when other scopes wait it
// gives back what exceeds a fair share. A scope that finds the budget spent
// waits until a holder gives threads back at its next graph. Outside any
// scope (tests of the internals) the count is only capped at the budget.
class ComputeScope {
public:
    // `hold`: the calling thread takes its first thread (itself) now, waiting
    // for one to be free, so that its own work before the first graph is
    // counted too (the entry points that run a model).
    explicit ComputeScope(bool hold = false);
    ~ComputeScope();
    ComputeScope(const ComputeScope&) = delete;
    ComputeScope& operator=(const ComputeScope&) = delete;
};

// Threads the calling thread may compute with now, for a wish of `want`
// (below 1: the whole budget).
int compute_threads(int want);

// A share for a thread that helps a run's thread without being waited for:
// taken only where one is free and no run waits for one; false where none
// is. Given back with give_helper_share.
bool take_helper_share();
void give_helper_share();

// Threads the budget holds, and how many are handed out now.
int compute_budget_size();
int compute_threads_in_use();

// Replaces the budget's size (tests; no scope may be open).
void set_compute_budget_for_testing(int size);

// The CPUs of the process's mask that other processes leave idle now (at
// least 1): from /proc/stat, less this process's own CPU time, over the
// last tenth of a second or so. Cheap: it reads the file at most every
// 100 ms and otherwise returns the last figure. Without a reading of the
// last second (the first call, or the first after a gap) it counts the
// neighbours' runnable threads in one reading (idle_from_runnable), and
// compares two readings from 50 ms on, never above what the neighbours'
// runnable threads leave (CPUs the process took from busy neighbours are
// not idle). A process whose mask holds all the machine's CPUs counts the
// machine's runnable threads other than its computing ones; one pinned to
// fewer counts other processes' threads runnable on its CPUs, one by one
// (at most once a second). A session reads the machine when it is made,
// and a run that holds a scope before its first graph.
int machine_idle_cpus();

// The CPUs (of `cpus` in the mask) that one reading's runnable threads
// leave idle: where others_in_mask is counted (0 or more: other processes'
// threads runnable on the mask's CPUs), those; else those the machine's
// runnable threads (`runnable`, below 0: unknown) leave beside the
// process's own computing ones (`own`, at least the calling thread).
int idle_from_runnable(int cpus, int runnable, int own, int others_in_mask);

// What machine_idle_cpus() reads: one look at the machine (the process's
// mask, the text of /proc/stat, the process's CPU time in clock ticks), and,
// for a process pinned to some of the machine's CPUs, the count of other
// processes' threads runnable on the mask's CPUs (-1: not known).
struct MachineLook {
    cpu_set_t mask{};
    std::string proc_stat;
    double own_ticks = 0;
};
struct MachineSource {
    std::function<MachineLook()> look;
    std::function<int(const cpu_set_t& mask)> others_runnable;
};
// Replaces what machine_idle_cpus() reads (tests; empty functions: /proc).
void set_machine_source_for_testing(MachineSource source);

// The threads the graph about to be computed has (for the next reading).
void note_graph_team(int threads);

// Fixes machine_idle_cpus() at n (tests; below 1: read the machine again).
void set_machine_idle_cpus_for_testing(int n);
// Forgets every reading, as at the process's start (tests).
void forget_machine_readings_for_testing();

}  // namespace tvk
