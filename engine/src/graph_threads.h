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
// processes leave idle (`idle`). Graphs whose nodes average
// kLoadBearingNodeFlops or more (an encoder, a prefill) may take twice
// that: their nodes are long enough that a thread the scheduler puts aside
// for a while costs less than a CPU left unused when a neighbour pauses.
//
// Where no CPU is idle, how the scheduler shares the calling thread's CPU
// (`wait_share`, own_cpu_wait_share) decides: a thread that has a CPU to
// itself computes alone, since a team-mate woken on a busy CPU only keeps it
// waiting at the barriers; one that waits kSharedCpuWait of its time or more
// shares its CPU with a neighbour, and a team of two takes the turns of two
// threads for an encoder, a prefill and a graph of small nodes with
// kTeamGraphFlops or more in all (a base-sized decoding step; not a
// transducer's predictor or joint). Unknown (below 0): two for the
// load-bearing graphs, one for the rest. A graph computed alone where no CPU
// is idle, in a session of more than one thread, shares the rows of its
// helped products (helped_product.h) with the thread's helper, which it
// never waits for; so a load-bearing graph whose helped products are
// kHelpedGraphShare of its work or more is computed alone on a shared CPU
// too: its helper takes a second CPU's turns as a team-mate would, without
// a barrier at every node to wait at for a team-mate put aside.
inline constexpr double kHelpedGraphShare = 0.8;
inline constexpr double kNodeFlopsPerThread = 64e3;
inline constexpr double kLoadBearingNodeFlops = 4e6;
inline constexpr double kTeamGraphFlops = 20e6;
inline constexpr double kSharedCpuWait = 0.25;
int32_t threads_for_work(const GraphWork& work, int32_t cap, int32_t idle, double wait_share = -1);

// Whether the calling thread's last graph computed through compute_graph
// shared its helped products with the helper: a builder of steps that come
// one after another makes more of a step's products helped nodes where it
// did (on a team they cost more than ggml's own).
bool last_graph_helped();

// Where no CPU is idle and the calling thread shares its CPU, its long
// decoding steps (the rule's team of two for a graph of small nodes) keep
// the team until the team's steps take kTeamLosesAt times the time per
// operation of the thread's own steps alone lately (the median of its last
// kAloneSteps, a session of one thread's too; steps on a shared CPU scatter
// by a tenth, and a team given up for that would leave its gain): a
// team-mate the scheduler puts on the thread's own CPU, or one whose
// waking moves a neighbour there, makes the team slower than the thread
// alone. A team that loses gives way for kTeamHoldSteps, four times that
// after the next loss while the thread keeps sharing its CPU, and so on up
// to 16 times; every kTeamProbeEvery-th step of a team (every other while
// there are fewer than two steps alone to go by) is computed alone, so that
// the steps alone describe the machine as it is. Each thread keeps its own.
inline constexpr int32_t kAloneSteps = 8;
inline constexpr double kTeamLosesAt = 1.15;
inline constexpr int32_t kTeamHoldSteps = 64;
inline constexpr int32_t kTeamProbeEvery = 16;
class SharedCpuTeam {
public:
    // The threads for the next long step (1 or 2), given the thread's wait
    // share (own_cpu_wait_share).
    int32_t threads(double wait_share);
    // The step computed with `threads` took ns_per_flop.
    void note(int32_t threads, double ns_per_flop);

private:
    double alone_median() const;
    double alone_[kAloneSteps] = {};
    int32_t alone_next_ = 0, alone_count_ = 0;
    double team_ = 0;  // the team's time per operation, averaged over its recent steps
    int32_t team_steps_ = 0, team_own_ = 0;  // since the team began: all its steps, the team's own
    int32_t hold_ = 0;
    int32_t next_hold_ = kTeamHoldSteps;
    bool teaming_ = false;
};

// The threads graph gets now: the rule over the session's count (`requested`,
// below 1 the engine's default), the compute budget and the machine's idle
// CPUs, drawn from the process's budget.
int32_t graph_threads(const ggml_cgraph* graph, int32_t requested);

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
