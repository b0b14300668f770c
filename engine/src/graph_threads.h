#pragma once
// How many threads a graph is computed with, chosen from the graph itself.
// The CPU back end meets every thread at a barrier after each node, so a
// graph of many small nodes (a decoding step) loses more at the barriers
// than the threads win, and one descheduled thread holds up all the others;
// a graph of large nodes (an encoder, a prefill) uses all it can get. Every
// graph the engine computes goes through compute_graph.
#include <ggml-backend.h>
#include <ggml.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace tvk {

// A graph's work: its floating-point operations (a matrix product counts
// two per multiply-add, other operations one per output element) and the
// nodes that compute (views and reshapes cost nothing and meet no barrier).
struct GraphWork {
    double flops = 0;
    int32_t nodes = 0;
    double helped_flops = 0;  // of its helped products (helped_product.h)
    // Its place in a run of like graphs, 1 the first: the calling thread
    // ended one of as many nodes and of kStepRunSpread times its work at
    // most (either way) within kStepRunGap before it (decoding steps).
    int32_t run = 1;
};
GraphWork graph_work(const ggml_cgraph* graph);

// The rule: one thread for every kNodeFlopsPerThread of work a node has on
// average, at least 1 and at most `cap`, and within the CPUs other
// processes leave idle (`idle`): never more threads than idle CPUs, since a
// team-mate that shares a CPU with a busy neighbour runs at half speed or
// less and every node's barrier waits for it (beside half as many spinners
// as CPUs, a Parakeet run on twice the idle CPUs took 1.3 to 2.5 times as
// long as on the idle CPUs alone, at worst longer than on one thread).
//
// Where no CPU is idle, what decides is whether the computing thread alone
// has a CPU of its own (AloneCpu). On the whole machine it has: the
// scheduler moves its busy neighbours, and they double up elsewhere (beside
// as many spinners as the machine's 15 CPUs a lone thread waited for none
// of its time, or for a moment after they started). In a process confined
// to some of the machine's CPUs, beside neighbours confined there too, it
// may share one for good (pinned to 4 CPUs beside 4 spinners it waited for
// half of its time): how it fared alone lately tells (alone_wait_share).
// - With a CPU of its own, every team-mate shares a CPU with a neighbour
//   and runs about half the time, and a node's barrier waits for the one
//   the scheduler has put aside (the compute threads sleep soon when they
//   wait, and a woken one waits for its turn); kept apart (team_places.h),
//   a team still gains where its nodes are large. A graph whose nodes
//   average kBusyWholeTeamNodeFlops or more takes every thread its work
//   can use: beside 15 spinners on 15 CPUs, on 8 against one thread by the
//   median of ten fresh runs, Whisper's encoder (nodes of 6·10⁸) took
//   0.41, Parakeet's (10⁸) 0.45, Granite's CTC encoder (8·10⁷) 0.61 and
//   MedASR's (7·10⁷) 0.77. One of kBusyTeamAloneFlops or more takes a team
//   of up to kBusyTeamMost. Any other is computed alone and without
//   helpers, which push the thread off its CPU: SenseVoice's encoder (nodes
//   of 4·10⁷) took 1.3 to 1.4 times one thread's time on 4 and on 8. But a
//   short graph of kBusyStepMostFlops or less, the kBusyStepRunLeast-th of
//   a run or later (a decoding step after others), whose nodes could each
//   use kBusyStepTeam threads takes every thread its work can use: the team
//   a run's steps share is looked at again between them, so a placement
//   the scheduler spoils costs a few steps, not the run (Whisper base's 100
//   steps took 0.59 of one thread's time). A graph of that size on its own
//   or one of a pair (a small model's prefill, its audio encoder's two
//   chunks) stays alone: on a team of 8 they took twice one thread's time.
// - Sharing its CPU, a team of every CPU up to kBusyTeamMost takes as
//   many turns as it has threads: pinned to 4 CPUs beside 4 spinners, a
//   Parakeet run took 0.30 of one thread's time on a team of 4, 0.39 on 3
//   and 0.46 with helpers; Whisper 0.38 on 4; the smaller families the same
//   as on 2 or 3. A graph of one thread's work shares its helped products'
//   rows with the thread's helpers (use_product_helpers).
// - Not known yet: a graph that its helped products (helped_product.h) are
//   most of (kHelpedShareAlone) is computed alone with the helpers, any
//   other whose work can use kBusyTeam threads takes that team, and a
//   smaller one is computed alone.
enum class AloneCpu { unknown, own, shared };
inline constexpr double kHelpedShareAlone = 0.5;
inline constexpr int32_t kBusyTeam = 3;
inline constexpr double kNodeFlopsPerThread = 64e3;
inline constexpr double kBusyTeamAloneFlops = 5e10;
inline constexpr int32_t kBusyTeamMost = 4;
inline constexpr double kBusyWholeTeamNodeFlops = 5e7;
inline constexpr double kBusyStepMostFlops = 1e9;
inline constexpr int32_t kBusyStepTeam = 8;
inline constexpr int32_t kBusyStepRunLeast = 3;
inline constexpr double kStepRunSpread = 2;
inline constexpr std::chrono::milliseconds kStepRunGap{50};
int32_t threads_for_work(const GraphWork& work, int32_t cap, int32_t idle, AloneCpu alone = AloneCpu::unknown);

// A graph's place in a run (GraphWork::run) after the calling thread's
// last graph (`last`, with its own place), which ended `since_last` ago.
int32_t place_in_run(const GraphWork& work, const GraphWork& last, std::chrono::nanoseconds since_last);

// Whether a graph computed alone with no CPU idle shares its helped
// products with the thread's helpers: not where the thread has a CPU of
// its own.
bool helpers_help(AloneCpu alone);

// What the thread's wait for a CPU while it computed alone (`wait_share`,
// below 0: not known) says, in a process confined to some of the machine's
// CPUs or not: a share of kOwnCpuWait or more is a CPU shared.
inline constexpr double kOwnCpuWait = 0.25;
AloneCpu alone_cpu(double wait_share, bool confined);

// The calling thread's wait for a CPU while it computed alone: the share of
// its runnable time it waited over its last stretch of at least
// kAloneStretchNs outside graphs computed on a team (its helpers count),
// since the thread started at first; below 0 where none is known or the
// last ended over kAloneStretchKeptForMs ago. graph_threads reads it.
inline constexpr double kAloneStretchNs = 10e6;
inline constexpr int64_t kAloneStretchKeptForMs = 2000;
double alone_wait_share();
// Tests: graph_threads takes `alone` for what the thread's wait says, on
// every thread (nullopt: what it reads).
void set_alone_cpu_for_testing(std::optional<AloneCpu> alone);

// Whether the calling thread's last graph computed through compute_graph
// shared its helped products with the helper: a builder of steps that come
// one after another makes more of a step's products helped nodes where it
// did (on a team they cost more than ggml's own).
bool last_graph_helped();

// The threads graph gets now: the rule over the session's count (`requested`,
// below 1 the engine's default), the compute budget and the machine's idle
// CPUs, drawn from the process's budget.
int32_t graph_threads(const ggml_cgraph* graph, int32_t requested);

// The stack a new thread gets: the process's default for threads (read at
// the first call), which the OpenMP runtime uses unless told otherwise.
size_t thread_stack_bytes();

// At most n, and only as many threads as there is room for their stacks
// now: the OpenMP runtime ends the process when it cannot start a thread,
// so a graph is computed with fewer (down to the calling thread alone)
// rather than ask it for threads the address space cannot hold.
int32_t threads_with_room(int32_t n);

// Sets the threads graph_threads chooses on every backend of sched (or on
// backend) and computes graph.
ggml_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, int32_t requested);
ggml_status compute_graph(ggml_backend_t backend, ggml_cgraph* graph, int32_t requested);

}  // namespace tvk
