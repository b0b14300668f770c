#include "graph_memory.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "log.h"
#include "session.h"
#include "session_sched.h"

namespace tvk {
namespace {

// Called through a volatile pointer, so the probe below is not optimised
// away as an allocation nobody uses.
void* (*volatile probe_alloc)(size_t) = std::malloc;

// True when bytes can be allocated now; the block is given back at once.
// An address-space limit counts what is reserved, so nothing is touched.
bool memory_available(size_t bytes) {
    void* p = probe_alloc(bytes);
    if (p == nullptr) return false;
    std::free(p);
    return true;
}

// What ggml_backend_sched_new takes for a capacity of n nodes over b
// backends: its hash tables (at most twice n slots), four per-node tables
// with room for the split inputs, and the context buffer for a split of
// every node (60 tensors each) with its graph.
size_t scheduler_bytes(size_t n, size_t b) {
    const size_t slots = 2 * n + 1;
    return slots * (sizeof(void*) + sizeof(int) + b * sizeof(void*)) + slots / 8 + 4 * (61 * n) * sizeof(int) +
           60 * n * sizeof(ggml_tensor) + ggml_graph_overhead_custom(n, false) + (size_t{64} << 10);
}

// An upper bound on what ggml's graph allocator takes for its tables while
// it plans a graph of n nodes: hash slots for the nodes, their leaves and the
// scheduler's copies (56 bytes each), a record of a node and its sources
// (352 bytes) and its chunk records.
size_t graph_plan_bytes(size_t n) { return n * 1024 + (size_t{512} << 10); }

}  // namespace

bool sched_alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* graph) {
    if (!memory_available(graph_plan_bytes(static_cast<size_t>(std::max(ggml_graph_n_nodes(graph), 0)))))
        return false;
    // When the compute buffer cannot be had, ggml_backend_sched_alloc_graph
    // goes on past its failed re-plan and places tensors in the buffer it
    // does not have. Its reserve reports that failure, and a plan that fits
    // is kept for the allocation.
    if (!ggml_backend_sched_reserve(sched, graph)) return false;
    return ggml_backend_sched_alloc_graph(sched, graph);
}

namespace {

// The contexts made by graph_context and the memory each was given; ggml
// does not free a buffer it was handed.
struct OwnBuffers {
    std::mutex mu;
    std::unordered_map<ggml_context*, void*> of;
};

OwnBuffers& own_buffers() {
    static OwnBuffers* b = new OwnBuffers;  // contexts may be freed by threads still running at exit
    return *b;
}

}  // namespace

ggml_context* graph_context(size_t bytes) {
    // ggml aborts when its own allocation of a context's memory fails, and a
    // probe before it proves nothing while other threads allocate: the
    // engine allocates the memory itself and hands it over.
    constexpr size_t kAlign = 64;
    bytes = (std::max<size_t>(bytes, 1) + kAlign - 1) / kAlign * kAlign;
    void* memory = std::aligned_alloc(kAlign, bytes);
    if (memory == nullptr) return nullptr;
    ggml_context* ctx = ggml_init(ggml_init_params{bytes, memory, true});
    try {
        OwnBuffers& own = own_buffers();
        std::lock_guard lock(own.mu);
        own.of.emplace(ctx, memory);
    } catch (const std::bad_alloc&) {
        ggml_free(ctx);
        std::free(memory);
        return nullptr;
    }
    return ctx;
}

void free_context(ggml_context* ctx) {
    if (ctx == nullptr) return;
    void* memory = nullptr;
    {
        OwnBuffers& own = own_buffers();
        std::lock_guard lock(own.mu);
        if (auto it = own.of.find(ctx); it != own.of.end()) {
            memory = it->second;
            own.of.erase(it);
        }
    }
    ggml_free(ctx);
    std::free(memory);
}

int32_t graph_tensor_count(const ggml_cgraph* graph) {
    if (graph == nullptr) return 0;
    auto* g = const_cast<ggml_cgraph*>(graph);
    const int n = ggml_graph_n_nodes(g);
    std::unordered_set<const ggml_tensor*> seen;
    seen.reserve(static_cast<size_t>(n) * 2);
    for (int i = 0; i < n; ++i) {
        const ggml_tensor* t = ggml_graph_node(g, i);
        seen.insert(t);
        for (const ggml_tensor* src : t->src)
            if (src != nullptr) seen.insert(src);
    }
    return static_cast<int32_t>(seen.size());
}

taleverk_status new_scheduler(SchedPtr& sched, const std::vector<ggml_backend_t>& backends, int32_t nodes,
                              const char* failed) {
    sched.reset();
    const size_t bytes = scheduler_bytes(static_cast<size_t>(std::max(nodes, 1)), backends.size());
    if (!memory_available(bytes)) {
        if (failed != nullptr)
            log(TALEVERK_LOG_ERROR, "%s (out of memory: a scheduler of %d nodes takes %zu bytes)", failed, nodes, bytes);
        return TALEVERK_STATUS_OUT_OF_MEMORY;
    }
    std::vector<ggml_backend_t> list = backends;
    sched.reset(ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()),
                                       static_cast<size_t>(std::max(nodes, 1)), false, true));
    if (sched) return TALEVERK_STATUS_OK;
    if (failed != nullptr) log(TALEVERK_LOG_ERROR, "%s", failed);
    return TALEVERK_STATUS_BACKEND_ERROR;
}

taleverk_status reserve_scheduler(SessionCore& s, const std::vector<ggml_backend_t>& backends, int32_t nodes,
                                  const char* failed) {
    const std::vector<ggml_backend_t>& own = session_backends(s, backends);
    if (own.empty()) return TALEVERK_STATUS_OUT_OF_MEMORY;
    if (s.sched && s.sched_fit.capacity >= nodes) return TALEVERK_STATUS_OK;
    s.sched_fit = SchedulerFit{};
    if (taleverk_status st = new_scheduler(s.sched, own, nodes, failed)) return st;
    s.sched_fit.capacity = nodes;
    return TALEVERK_STATUS_OK;
}

taleverk_status fit_scheduler(SchedPtr& sched, SchedulerFit& fit, const std::vector<ggml_backend_t>& backends,
                              const ggml_cgraph* graph, const char* failed) {
    const int32_t nodes = ggml_graph_n_nodes(const_cast<ggml_cgraph*>(graph));
    if (sched && graph == fit.graph && nodes == fit.graph_nodes) return TALEVERK_STATUS_OK;
    const int32_t needed = graph_tensor_count(graph);
    if (!sched || fit.capacity < needed) {
        // A margin for the copies a split adds, rounded so that a graph a
        // few nodes larger keeps the scheduler.
        const int32_t want = (needed + needed / 4 + 256 + 255) / 256 * 256;
        fit = SchedulerFit{};
        if (taleverk_status st = new_scheduler(sched, backends, want, failed)) return st;
        fit.capacity = want;
    }
    fit.graph = graph;
    fit.graph_nodes = nodes;
    return TALEVERK_STATUS_OK;
}

taleverk_status fit_scheduler(SessionCore& s, const std::vector<ggml_backend_t>& backends, const ggml_cgraph* graph,
                              const char* failed) {
    const std::vector<ggml_backend_t>& own = session_backends(s, backends);
    if (own.empty()) return TALEVERK_STATUS_OUT_OF_MEMORY;
    return fit_scheduler(s.sched, s.sched_fit, own, graph, failed);
}

GraphScheduler::GraphScheduler(SessionCore& s, const std::vector<ggml_backend_t>& backends)
    : GraphScheduler(s.sched, s.sched_fit, session_backends(s, backends)) {}

taleverk_status GraphScheduler::allocate(ggml_cgraph* graph, const char* failed) {
    if (backends_.empty()) return TALEVERK_STATUS_OUT_OF_MEMORY;
    if (taleverk_status st = fit_scheduler(sched_, fit_, backends_, graph, failed)) return st;
    ggml_backend_sched_reset(sched_.get());
    return sched_alloc_graph(sched_.get(), graph) ? TALEVERK_STATUS_OK : TALEVERK_STATUS_OUT_OF_MEMORY;
}

}  // namespace tvk
