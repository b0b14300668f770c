#include "graph_threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>

#include "backend.h"
#include "compute_pool.h"
#include "graph_memory.h"
#include "helped_product.h"
#include "int8_product.h"
#include "long_attention.h"
#include "platform/system/cpus.h"
#include "team_places.h"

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

// q·kᵀ and the weighted sum of v over every key, for each query row and head.
double attention_flops(const ggml_tensor* t) {
    return 4.0 * static_cast<double>(t->src[0]->ne[0]) * static_cast<double>(t->src[1]->ne[1]) *
           static_cast<double>(t->src[0]->ne[1]) * static_cast<double>(t->src[0]->ne[2]) *
           static_cast<double>(t->src[0]->ne[3]);
}

double node_flops(const ggml_tensor* t) {
    const double out = static_cast<double>(ggml_nelements(t));
    switch (t->op) {
        case GGML_OP_MUL_MAT:
        case GGML_OP_MUL_MAT_ID:
            return 2.0 * static_cast<double>(t->src[0]->ne[0]) * out;
        case GGML_OP_FLASH_ATTN_EXT:
            return attention_flops(t);
        case GGML_OP_CUSTOM:
            if (is_helped_attention(t) || is_long_attention(t)) return attention_flops(t);
            return is_helped_mul_mat(t) || is_int8_mul_mat(t) ? 2.0 * static_cast<double>(t->src[0]->ne[0]) * out : out;
        case GGML_OP_CONV_TRANSPOSE_1D:  // kernel [K, out channels, in channels]
            return 2.0 * static_cast<double>(t->src[0]->ne[0]) * static_cast<double>(t->src[0]->ne[2]) * out;
        default:
            return out;
    }
}

}  // namespace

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
        if (costs_nothing(t->op) || is_int8_product_preparation(t) || is_long_attention_preparation(t)) continue;
        const double f = node_flops(t);
        w.flops += f;
        if (is_helped_mul_mat(t) || is_helped_attention(t)) w.helped_flops += f;
        ++w.nodes;
    }
    return w;
}

int32_t threads_for_work(const GraphWork& work, int32_t cap, int32_t idle, AloneCpu alone) {
    cap = std::max(1, cap);
    const double per_node = work.nodes > 0 ? work.flops / work.nodes : 0.0;
    const int32_t n = static_cast<int32_t>(std::clamp(std::floor(per_node / kNodeFlopsPerThread), 1.0, double(cap)));
    if (idle > 1) return std::min(n, idle);
    switch (alone) {
        case AloneCpu::shared:
            return std::min(n, kBusyTeamMost);
        case AloneCpu::own:
            if (per_node >= kBusyWholeTeamNodeFlops) return n;
            if (work.run >= kBusyStepRunLeast && work.flops <= kBusyStepMostFlops &&
                per_node >= kBusyStepTeam * kNodeFlopsPerThread)
                return n;
            return work.flops >= kBusyTeamAloneFlops ? std::min(n, kBusyTeamMost) : 1;
        case AloneCpu::unknown:
            break;
    }
    const bool helped = work.helped_flops >= kHelpedShareAlone * work.flops;
    return !helped && n >= kBusyTeam ? kBusyTeam : 1;
}

int32_t place_in_run(const GraphWork& work, const GraphWork& last, std::chrono::nanoseconds since_last) {
    const bool like = last.nodes > 0 && work.nodes == last.nodes && work.flops <= kStepRunSpread * last.flops &&
                      last.flops <= kStepRunSpread * work.flops && since_last <= kStepRunGap;
    return like ? last.run + 1 : 1;
}

bool helpers_help(AloneCpu alone) { return alone != AloneCpu::own; }

AloneCpu alone_cpu(double wait_share, bool confined) {
    if (!confined) return AloneCpu::own;
    if (wait_share < 0) return AloneCpu::unknown;
    return wait_share >= kOwnCpuWait ? AloneCpu::shared : AloneCpu::own;
}

namespace {

// The calling thread's CPU time where its stretch alone began (zero: the
// thread's start), and the wait share of the last stretch long enough to
// tell.
struct AloneWatch {
    platform::system::ThreadCpuTime from;
    double share = -1;
    std::chrono::steady_clock::time_point share_at, read_at;
};
thread_local AloneWatch t_alone;

std::atomic<int> g_alone_override{-1};  // an AloneCpu, or -1: none

// Whether the process may use only some of the machine's CPUs (its
// affinity; read once).
bool process_confined() {
    static const bool confined = [] {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        return sched_getaffinity(0, sizeof mask, &mask) == 0 && online > 0 &&
               platform::system::cpus_in_mask(mask) < online;
    }();
    return confined;
}

// Reads the thread's CPU time at most every few ms: a stretch is long.
void note_alone_stretch(AloneWatch& w, std::chrono::steady_clock::time_point now) {
    if (now - w.read_at < std::chrono::milliseconds(5)) return;
    const auto t = platform::system::this_thread_cpu_time();
    if (!t) return;
    w.read_at = now;
    const double run = t->run_ns - w.from.run_ns, wait = t->wait_ns - w.from.wait_ns;
    if (run + wait < kAloneStretchNs) return;
    w.share = wait / (run + wait);
    w.share_at = now;
    w.from = *t;
}

// After a graph computed on a team: its time is no stretch alone (the
// thread's own helpers are: they keep off its CPU).
void skip_stretch(AloneWatch& w) {
    if (const auto t = platform::system::this_thread_cpu_time()) {
        w.from = *t;
        w.read_at = std::chrono::steady_clock::now();
    }
}

}  // namespace

double alone_wait_share() {
    AloneWatch& w = t_alone;
    const auto now = std::chrono::steady_clock::now();
    note_alone_stretch(w, now);
    if (w.share < 0 || now - w.share_at > std::chrono::milliseconds(kAloneStretchKeptForMs)) return -1;
    return w.share;
}

void set_alone_cpu_for_testing(std::optional<AloneCpu> alone) {
    g_alone_override.store(alone ? static_cast<int>(*alone) : -1);
}

namespace {

thread_local bool t_last_helped = false;

// The calling thread's last graph through compute_graph, and when it ended.
struct LastGraph {
    GraphWork work;
    std::chrono::steady_clock::time_point end;
};
thread_local LastGraph t_last_graph;

// The threads for graph now.
struct Threads {
    int32_t n = 1;
    int helpers = 0;  // computed alone with no CPU idle: the helpers its products may share rows with
    GraphWork work;
    int32_t idle = 0;  // the machine's idle CPUs as the graph began
};

Threads choose_threads(const ggml_cgraph* graph, int32_t requested) {
    const int32_t cap = requested >= 1 ? std::min(requested, hardware_threads())
                                        : std::min(hardware_threads(), platform::system::kDefaultComputeThreadsMost);
    const int32_t idle = machine_idle_cpus();
    GraphWork work = graph_work(graph);
    work.run = place_in_run(work, t_last_graph.work, std::chrono::steady_clock::now() - t_last_graph.end);
    // Read at every graph, so that its stretches stay recent.
    AloneCpu alone = alone_cpu(alone_wait_share(), process_confined());
    if (const int forced = g_alone_override.load(std::memory_order_relaxed); forced >= 0)
        alone = static_cast<AloneCpu>(forced);
    Threads t;
    t.work = work;
    t.idle = idle;
    t.n = threads_with_room(compute_threads(threads_for_work(work, cap, idle, alone)));
    if (t.n == 1 && idle <= 1 && helpers_help(alone))
        t.helpers = std::min(cap - 1, kMaxProductHelpers);
    note_graph_team(t.n);
    return t;
}

template <class Compute>
ggml_status with_helper(const Threads& t, const ggml_cgraph* graph, Compute compute) {
    if (t.n > 1 || t.helpers > 0) populate_compute_buffers(graph);
    spread_team_when_due(t.n);
    const int helpers_before = use_product_helpers(t.helpers);
    const TeamGraph team(t.n);
    const ggml_status st = compute();
    use_product_helpers(helpers_before);
    t_last_helped = t.helpers > 0;
    t_last_graph = {t.work, std::chrono::steady_clock::now()};
    if (t.n > 1) skip_stretch(t_alone);
    return st;
}

// A team's graph looks at its team between nodes where no CPU is idle (an
// idle CPU pulls a member doubled up over by itself, and a member kept on
// a CPU a neighbour holds would stay there); any other graph makes no call.
ggml_abort_callback node_call(const Threads& t) {
    return t.n > 1 && t.idle <= 1 ? look_at_team_between_nodes : nullptr;
}

}  // namespace

bool last_graph_helped() { return t_last_helped; }

int32_t graph_threads(const ggml_cgraph* graph, int32_t requested) { return choose_threads(graph, requested).n; }

ggml_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, int32_t requested) {
    const Threads t = choose_threads(graph, requested);
    for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
        set_threads_of(ggml_backend_sched_get_backend(sched, i), t.n);
        set_node_call_of(ggml_backend_sched_get_backend(sched, i), node_call(t), nullptr);
    }
    return with_helper(t, graph, [&] { return ggml_backend_sched_graph_compute(sched, graph); });
}

ggml_status compute_graph(ggml_backend_t backend, ggml_cgraph* graph, int32_t requested) {
    const Threads t = choose_threads(graph, requested);
    set_threads_of(backend, t.n);
    set_node_call_of(backend, node_call(t), nullptr);
    return with_helper(t, graph, [&] { return ggml_backend_graph_compute(backend, graph); });
}

}  // namespace tvk
