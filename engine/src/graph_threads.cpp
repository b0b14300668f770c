#include "graph_threads.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "backend.h"
#include "compute_pool.h"
#include "helped_product.h"

namespace tvk {
namespace {

bool costs_nothing(ggml_op op) {
    switch (op) {
        case GGML_OP_NONE:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            return true;
        default:
            return false;
    }
}

double node_flops(const ggml_tensor* t) {
    const double out = static_cast<double>(ggml_nelements(t));
    switch (t->op) {
        case GGML_OP_MUL_MAT:
        case GGML_OP_MUL_MAT_ID:
            return 2.0 * static_cast<double>(t->src[0]->ne[0]) * out;
        case GGML_OP_FLASH_ATTN_EXT:
            // q·kᵀ and the weighted sum of v over every key, for each query row and head
            return 4.0 * static_cast<double>(t->src[0]->ne[0]) * static_cast<double>(t->src[1]->ne[1]) *
                   static_cast<double>(t->src[0]->ne[1]) * static_cast<double>(t->src[0]->ne[2]) *
                   static_cast<double>(t->src[0]->ne[3]);
        case GGML_OP_CUSTOM:
            return is_helped_mul_mat(t) ? 2.0 * static_cast<double>(t->src[0]->ne[0]) * out : out;
        case GGML_OP_CONV_TRANSPOSE_1D:  // kernel [K, out channels, in channels]
            return 2.0 * static_cast<double>(t->src[0]->ne[0]) * static_cast<double>(t->src[0]->ne[2]) * out;
        default:
            return out;
    }
}

// The stack a new thread gets: the process's default for threads, which the
// OpenMP runtime uses unless told otherwise.
size_t thread_stack_bytes() {
    static const size_t bytes = [] {
        size_t b = size_t{8} << 20;
        pthread_attr_t attr;
        if (pthread_getattr_default_np(&attr) == 0) {
            pthread_attr_getstacksize(&attr, &b);
            pthread_attr_destroy(&attr);
        }
        return std::max<size_t>(b, size_t{64} << 10);
    }();
    return bytes;
}

}  // namespace

int32_t threads_with_room(int32_t n) {
    // Reserving the stacks' address range and giving it back at once costs
    // two system calls; nothing is touched.
    for (; n > 1; n = n / 2) {
        const size_t bytes = thread_stack_bytes() * static_cast<size_t>(n - 1);
        void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) {
            munmap(p, bytes);
            return n;
        }
    }
    return std::max(n, 1);
}

GraphWork graph_work(const ggml_cgraph* graph) {
    GraphWork w;
    if (graph == nullptr) return w;
    auto* g = const_cast<ggml_cgraph*>(graph);
    const int n = ggml_graph_n_nodes(g);
    for (int i = 0; i < n; ++i) {
        const ggml_tensor* t = ggml_graph_node(g, i);
        if (costs_nothing(t->op)) continue;
        const double f = node_flops(t);
        w.flops += f;
        if (is_helped_mul_mat(t)) w.helped_flops += f;
        ++w.nodes;
    }
    return w;
}

namespace {

double flops_per_node(const GraphWork& work) { return work.nodes > 0 ? work.flops / work.nodes : 0.0; }

// A graph of small nodes long enough for a team on a shared CPU.
bool long_step(const GraphWork& work) {
    return work.flops >= kTeamGraphFlops && flops_per_node(work) < kLoadBearingNodeFlops;
}

}  // namespace

int32_t threads_for_work(const GraphWork& work, int32_t cap, int32_t idle, double wait_share) {
    cap = std::max(1, cap);
    const double per_node = flops_per_node(work);
    const int32_t n = static_cast<int32_t>(std::clamp(std::floor(per_node / kNodeFlopsPerThread), 1.0, double(cap)));
    const bool load_bearing = per_node >= kLoadBearingNodeFlops;
    if (idle <= 1 && wait_share >= 0) {
        if (wait_share < kSharedCpuWait) return 1;
        if (load_bearing && work.helped_flops >= kHelpedGraphShare * work.flops) return 1;
        return load_bearing || long_step(work) ? std::min(n, 2) : 1;
    }
    idle = std::max(1, idle);
    return std::min(n, load_bearing ? 2 * idle : idle);
}

int32_t SharedCpuTeam::threads(double wait_share) {
    if (wait_share < kSharedCpuWait) {
        // Alone on its CPU: a later loss is of another state of the machine.
        teaming_ = false;
        hold_ = 0;
        next_hold_ = kTeamHoldSteps;
        return 1;
    }
    if (hold_ > 0) {
        --hold_;
        return 1;
    }
    if (!teaming_) {
        teaming_ = true;
        team_ = 0;
        team_steps_ = team_own_ = 0;
    }
    // Until there are steps alone to go by, every other is one.
    const int32_t probe_every = alone_count_ < 2 ? 2 : kTeamProbeEvery;
    return (team_steps_ + 1) % probe_every == 0 ? 1 : 2;
}

void SharedCpuTeam::note(int32_t threads, double ns_per_flop) {
    if (!(ns_per_flop > 0)) return;
    if (teaming_) ++team_steps_;
    if (threads <= 1) {
        alone_[alone_next_] = ns_per_flop;
        alone_next_ = (alone_next_ + 1) % kAloneSteps;
        alone_count_ = std::min(alone_count_ + 1, kAloneSteps);
        return;
    }
    if (!teaming_) return;
    team_ = team_own_ == 0 ? ns_per_flop : 0.75 * team_ + 0.25 * ns_per_flop;
    ++team_own_;
    if (team_own_ >= 2 && alone_count_ >= 2 && team_ >= kTeamLosesAt * alone_median()) {
        teaming_ = false;
        hold_ = next_hold_;
        next_hold_ = std::min(4 * next_hold_, 16 * kTeamHoldSteps);
    } else if (team_own_ >= 2 * kTeamProbeEvery) {
        next_hold_ = kTeamHoldSteps;  // won across a probe: a later loss holds it back briefly again
    }
}

double SharedCpuTeam::alone_median() const {
    const int32_t n = alone_count_;
    double v[kAloneSteps];
    std::copy(alone_, alone_ + n, v);
    std::nth_element(v, v + n / 2, v + n);
    return v[n / 2];
}

namespace {

thread_local SharedCpuTeam t_team;
thread_local bool t_last_helped = false;

// The threads for graph now, and whether it is a long step whose time the
// shared CPU's team goes by.
struct Threads {
    int32_t n = 1;
    double step_flops = 0;  // 0: not such a step
    bool helped = false;    // computed alone with no CPU idle: its products share rows with a helper
};

Threads choose_threads(const ggml_cgraph* graph, int32_t requested) {
    const int32_t cap = requested >= 1 ? std::min(requested, hardware_threads()) : std::min(hardware_threads(), 8);
    const double wait_share = own_cpu_wait_share();  // read for every graph, so that the figure stays recent
    const GraphWork work = graph_work(graph);
    const int32_t idle = machine_idle_cpus();
    int32_t want = threads_for_work(work, cap, idle, wait_share);
    // A session of one thread computes its steps alone too, and they count.
    const bool timed_step = idle <= 1 && long_step(work);
    if (timed_step && cap > 1) want = std::min(want, t_team.threads(wait_share));
    Threads t;
    t.n = threads_with_room(compute_threads(want));
    t.step_flops = timed_step ? work.flops : 0;
    t.helped = t.n == 1 && cap > 1 && idle <= 1;
    note_graph_team(t.n);
    return t;
}

template <class Compute>
ggml_status timed(const Threads& t, Compute compute) {
    const bool helped_before = use_product_helper(t.helped);
    const auto t0 = std::chrono::steady_clock::now();
    const ggml_status st = compute();
    if (st == GGML_STATUS_SUCCESS && t.step_flops > 0)
        t_team.note(t.n, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                             t.step_flops);
    use_product_helper(helped_before);
    t_last_helped = t.helped;
    return st;
}

}  // namespace

bool last_graph_helped() { return t_last_helped; }

int32_t graph_threads(const ggml_cgraph* graph, int32_t requested) { return choose_threads(graph, requested).n; }

ggml_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, int32_t requested) {
    const Threads t = choose_threads(graph, requested);
    for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i)
        set_threads_of(ggml_backend_sched_get_backend(sched, i), t.n);
    return timed(t, [&] { return ggml_backend_sched_graph_compute(sched, graph); });
}

ggml_status compute_graph(ggml_backend_t backend, ggml_cgraph* graph, int32_t requested) {
    const Threads t = choose_threads(graph, requested);
    set_threads_of(backend, t.n);
    return timed(t, [&] { return ggml_backend_graph_compute(backend, graph); });
}

}  // namespace tvk
