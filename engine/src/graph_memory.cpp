#include "graph_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// A tensor as the graph allocator places it: its type and sizes, or none
// (type -1) for a view or a tensor with memory of its own; and which one it
// is: a node by its index, a leaf by the order it is first met in (-1, -2,
// ...), so that two graphs of the same shapes but not the same wiring
// differ.
struct Placed {
    int32_t which = 0;
    int32_t type = -1;
    int64_t ne[GGML_MAX_DIMS] = {};
};

Placed placed(const ggml_tensor* t, int32_t which) {
    Placed p;
    p.which = which;
    if (t->view_src != nullptr || t->data != nullptr) return p;
    p.type = static_cast<int32_t>(t->type);
    for (int i = 0; i < GGML_MAX_DIMS; ++i) p.ne[i] = t->ne[i];
    return p;
}

// A tensor now fits where the plan placed one: it needs no place, or one of
// the same type and no larger in any dimension.
bool fits(const Placed& planned, const Placed& now) {
    if (planned.which != now.which) return false;
    if (now.type < 0) return true;
    if (planned.type != now.type) return false;
    for (int i = 0; i < GGML_MAX_DIMS; ++i)
        if (now.ne[i] > planned.ne[i]) return false;
    return true;
}

// Which tensor of a graph a pointer is: an open-addressing table, kept per
// thread and emptied by a new stamp rather than cleared.
class Tensors {
public:
    void start(size_t n) {
        size_t want = 16;
        while (want < 2 * n) want *= 2;
        if (slots_.size() < want) slots_.assign(want, Slot{});
        mask_ = slots_.size() - 1;
        if (++stamp_ == 0) {
            slots_.assign(slots_.size(), Slot{});
            stamp_ = 1;
        }
        leafs_ = 0;
    }
    void add_node(const ggml_tensor* t, int32_t index) { *find(t) = Slot{t, index, stamp_}; }
    // A node's index, or a leaf's number (made when it is first met).
    int32_t which(const ggml_tensor* t) {
        Slot* s = find(t);
        if (s->stamp != stamp_) *s = Slot{t, -(++leafs_), stamp_};
        return s->which;
    }

private:
    struct Slot {
        const ggml_tensor* t = nullptr;
        int32_t which = 0;
        uint32_t stamp = 0;
    };
    Slot* find(const ggml_tensor* t) {
        size_t i = (reinterpret_cast<uintptr_t>(t) >> 4) * 0x9E3779B97F4A7C15ull >> 20 & mask_;
        while (slots_[i].stamp == stamp_ && slots_[i].t != t) i = (i + 1) & mask_;
        return &slots_[i];
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    uint32_t stamp_ = 0;
    int32_t leafs_ = 0;
};

// Every tensor of graph in the allocator's order, each node followed by its
// sources; false as soon as visit is.
thread_local Tensors t_tensors;

template <class Visit>
bool each_placed(ggml_cgraph* graph, Visit visit) {
    Tensors& tensors = t_tensors;
    const int n = ggml_graph_n_nodes(graph);
    size_t count = static_cast<size_t>(n);
    for (int i = 0; i < n; ++i)
        for (const ggml_tensor* src : ggml_graph_node(graph, i)->src) count += src != nullptr;
    tensors.start(count);
    for (int i = 0; i < n; ++i) {
        const ggml_tensor* node = ggml_graph_node(graph, i);
        tensors.add_node(node, i);
        if (!visit(placed(node, i))) return false;
        for (const ggml_tensor* src : node->src)
            if (src != nullptr && !visit(placed(src, tensors.which(src)))) return false;
    }
    return true;
}

// The graph a scheduler's allocator last planned for. A graph whose every
// tensor fits that plan is allocated from it as it stands: ggml then plans
// nothing and takes no memory. Any other graph is planned first.
struct Plan {
    int32_t nodes = -1;
    std::vector<Placed> tensors;

    bool holds(ggml_cgraph* graph) const {
        if (nodes != ggml_graph_n_nodes(graph)) return false;
        size_t k = 0;
        return each_placed(graph, [&](const Placed& p) { return k < tensors.size() && fits(tensors[k++], p); }) &&
               k == tensors.size();
    }
    void take(ggml_cgraph* graph) {
        tensors.clear();
        each_placed(graph, [&](const Placed& p) {
            tensors.push_back(p);
            return true;
        });
        nodes = ggml_graph_n_nodes(graph);
    }
    void forget() {
        nodes = -1;
        tensors.clear();
    }
};

struct Plans {
    std::mutex mu;
    std::unordered_map<ggml_backend_sched_t, std::unique_ptr<Plan>> of;
};

Plans& plans() {
    static Plans* p = new Plans;  // schedulers may be freed by threads still running at exit
    return *p;
}

// The scheduler's record, made on first use.
Plan& plan_of(ggml_backend_sched_t sched) {
    Plans& all = plans();
    std::lock_guard lock(all.mu);
    std::unique_ptr<Plan>& p = all.of[sched];
    if (!p) p = std::make_unique<Plan>();
    return *p;
}

// Plans graph on sched with the memory that takes known to be there, and
// records what it planned for.
bool plan_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, Plan& plan) {
    plan.forget();
    if (!memory_available(graph_plan_bytes(static_cast<size_t>(std::max(ggml_graph_n_nodes(graph), 0)))))
        return false;
    if (!ggml_backend_sched_reserve(sched, graph)) return false;
    plan.take(graph);
    return true;
}

}  // namespace

void forget_scheduler_plan(ggml_backend_sched_t sched) {
    Plans& all = plans();
    std::lock_guard lock(all.mu);
    all.of.erase(sched);
}

bool sched_reserve_graph(ggml_backend_sched_t sched, ggml_cgraph* graph) {
    try {
        return plan_graph(sched, graph, plan_of(sched));
    } catch (const std::bad_alloc&) {
        forget_scheduler_plan(sched);
        return false;
    }
}

bool sched_alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* graph) {
    // When the compute buffer cannot be had, ggml_backend_sched_alloc_graph
    // goes on past its failed re-plan and places tensors in the buffer it
    // does not have. A graph the scheduler's last plan does not hold is
    // planned first, by a reserve that reports that failure, and the
    // allocation keeps that plan; a graph it holds (a decoding step like the
    // one before) is placed by it as it stands, without a second plan.
    try {
        Plan& plan = plan_of(sched);
        if (plan.holds(graph)) {
            // What the reserve does first: the last graph's work is done
            // and the scheduler is free for another.
            ggml_backend_sched_synchronize(sched);
            ggml_backend_sched_reset(sched);
        } else if (!plan_graph(sched, graph, plan)) {
            return false;
        }
        if (ggml_backend_sched_alloc_graph(sched, graph)) return true;
        plan.forget();
        return false;
    } catch (const std::bad_alloc&) {
        forget_scheduler_plan(sched);
        return false;
    }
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

void populate_compute_buffers(const ggml_cgraph* graph) {
#ifdef MADV_POPULATE_WRITE
    if (graph == nullptr) return;
    auto* g = const_cast<ggml_cgraph*>(graph);
    // A graph's tensors lie in a few buffers (its compute buffer, the
    // weights'): a short list, read at every graph a team computes.
    std::vector<ggml_backend_buffer_t> buffers;
    const auto note = [&](const ggml_tensor* t) {
        if (t == nullptr) return;
        if (t->view_src != nullptr) t = t->view_src;
        if (t->buffer != nullptr && std::ranges::find(buffers, t->buffer) == buffers.end())
            buffers.push_back(t->buffer);
    };
    for (int i = 0; i < ggml_graph_n_nodes(g); ++i) {
        const ggml_tensor* t = ggml_graph_node(g, i);
        note(t);
        for (const ggml_tensor* src : t->src) note(src);
    }
    // A buffer freed and another made at the same place with the same size
    // is taken for the one before: it is then faulted in as it is written.
    struct Key {
        ggml_backend_buffer_t buffer;
        const void* base;
        size_t size;
        bool operator==(const Key&) const = default;
    };
    struct Hash {
        size_t operator()(const Key& k) const {
            return std::hash<const void*>()(k.buffer) ^ (std::hash<const void*>()(k.base) << 1) ^ k.size;
        }
    };
    static std::mutex mu;
    static std::unordered_set<Key, Hash> done;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (ggml_backend_buffer_t b : buffers) {
        if (!ggml_backend_buffer_is_host(b) || ggml_backend_buffer_get_usage(b) != GGML_BACKEND_BUFFER_USAGE_COMPUTE)
            continue;
        const size_t size = ggml_backend_buffer_get_size(b);
        const auto base = reinterpret_cast<uintptr_t>(ggml_backend_buffer_get_base(b));
        if (size == 0 || base == 0) continue;
        {
            std::lock_guard lock(mu);
            if (done.size() > 4096) done.clear();
            if (!done.insert(Key{b, reinterpret_cast<const void*>(base), size}).second) continue;
        }
        const uintptr_t from = base / page * page, to = (base + size + page - 1) / page * page;
        // Nothing is written: the pages are made as a write would make them.
        (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    }
#else
    (void)graph;
#endif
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
