#pragma once
// How many threads a graph is computed with, chosen from the graph itself.
// The CPU back end meets every thread at a barrier after each node, so a
// graph of many small nodes (a decoding step) loses more at the barriers
// than the threads win, and one descheduled thread holds up all the others;
// a graph of large nodes (an encoder, a prefill) uses all it can get. Every
// graph the engine computes goes through compute_graph.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>

namespace tvk {

// A graph's work: its floating-point operations (a matrix product counts
// two per multiply-add, other operations one per output element) and the
// nodes that compute (views and reshapes cost nothing and meet no barrier).
struct GraphWork {
    double flops = 0;
    int32_t nodes = 0;
    double helped_flops = 0;  // of its helped products (helped_product.h)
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
// Where no CPU is idle every graph is computed alone. A team there goes at
// the pace of its slowest thread, and how the scheduler pairs the team's
// threads with the neighbours' changes from run to run: in fresh processes
// beside as many spinners as CPUs, a Parakeet run on a team of the CPUs took
// anywhere from 0.6 to 3 times one thread's time, and 100 Whisper decoding
// steps from 0.6 to 5 times. Such a graph, in a session of more than one
// thread, shares the rows of its helped products (helped_product.h) with
// the thread's helpers, which it never waits for, where the helpers are
// seen to win on this thread: kept off the thread's CPU, each takes its
// turns from a neighbour's on another, and the thread keeps its CPU (a
// fresh Parakeet run there took 0.6 of one thread's time). It may have as
// many helpers as its products take (kMaxProductHelpers, within the
// session's count), however much of its work is not helped: beside as many
// spinners as CPUs, in fresh processes, 100 decoding steps took a median
// 0.58 of one thread's time with up to seven helpers against 0.68 with two,
// and a Parakeet run 0.49 against 0.65.
inline constexpr double kNodeFlopsPerThread = 64e3;
int32_t threads_for_work(const GraphWork& work, int32_t cap, int32_t idle);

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
