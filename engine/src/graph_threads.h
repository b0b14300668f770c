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
// Where no CPU is idle a graph that its helped products (helped_product.h)
// are most of (kHelpedShareAlone) is computed alone, sharing their rows with
// the thread's helpers, which it never waits for, where the helpers are
// seen to win on this thread: kept off the thread's CPU, each takes its
// turns from a neighbour's on another, and the thread keeps its CPU. It may
// have as many helpers as its products take (kMaxProductHelpers, within the
// session's count): in fresh processes beside as many spinners as CPUs a
// Parakeet run took 0.68 of one thread's time so, where on a team of 2 to 4
// it took 1 to 3 times. Any other graph whose work can use kBusyTeam
// threads takes that team there, and a smaller one is computed alone: the
// helpers win little on it, and a team of three, whose threads share their
// CPUs alike, gave the other families 0.4 to 0.8 of one thread's time. A
// team of every CPU does as well most often but now and then takes many
// times as long, when the scheduler pairs two of its threads on one CPU.
inline constexpr double kHelpedShareAlone = 0.5;
inline constexpr int32_t kBusyTeam = 3;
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
