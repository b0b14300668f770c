#pragma once
// The process's compute threads: one budget of as many threads as the
// process may really use (platform::system::process_cpus), which every
// session's graphs and front-end workers draw from, so that sessions running
// at once share the CPUs instead of each starting a full set of threads.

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
// machine's runnable threads other than this process's computing ones in
// one reading, and compares two readings from 50 ms on, never above what
// the runnable threads of the reading leave (CPUs the process took from
// busy neighbours are not idle). A run that holds a scope reads it before
// its first graph.
int machine_idle_cpus();

// The threads the graph about to be computed has (for the next reading).
void note_graph_team(int threads);

// Fixes machine_idle_cpus() at n (tests; below 1: read the machine again).
void set_machine_idle_cpus_for_testing(int n);
// Forgets every reading, as at the process's start (tests).
void forget_machine_readings_for_testing();

}  // namespace tvk
