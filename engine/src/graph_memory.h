#pragma once
// Where a run's graphs get their memory: the metadata context a graph is
// built in and the backend scheduler that allocates and computes it. ggml
// aborts the process when one of its own allocations fails, so both are
// made only after the memory they take is known to be there; a run that
// cannot have it ends with status 7.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "handles.h"
#include "taleverk.h"

namespace tvk {

class SessionCore;

// What a scheduler was made for: the node count it holds, and the last graph
// fitted to it (a graph used again is not counted again).
struct SchedulerFit {
    int32_t capacity = 0;
    const ggml_cgraph* graph = nullptr;
    int32_t graph_nodes = 0;
};

// A metadata-only context of bytes, or null when that much memory cannot be
// had. Its memory is the engine's own: free it with free_context (the
// ContextPtr deleter does).
ggml_context* graph_context(size_t bytes);

// ggml_backend_sched_alloc_graph, made safe for a heap that has run out:
// ggml leaves some of its planning allocations unchecked and, when the
// compute buffer cannot be had, writes through the buffer it lacks. Every
// graph is allocated through this; false when its memory cannot be had.
bool sched_alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* graph);

// Plans sched for graph without allocating it (ggml_backend_sched_reserve,
// as safe): later graphs no larger than it are placed without planning.
// False when its memory cannot be had.
bool sched_reserve_graph(ggml_backend_sched_t sched, ggml_cgraph* graph);

// Drops what sched_alloc_graph keeps of sched's plan (the scheduler is
// being freed).
void forget_scheduler_plan(ggml_backend_sched_t sched);

// Faults in, from the calling thread, the host compute buffers graph's
// tensors lie in, each buffer once: a team's threads that first write a
// fresh buffer together wait on one another in the kernel, page by page
// (a fresh process's first graph on 8 threads took longer than on one).
// What the buffers hold is kept.
void populate_compute_buffers(const ggml_cgraph* graph);

// The nodes a scheduler must hold for graph: its nodes and its leaves.
int32_t graph_tensor_count(const ggml_cgraph* graph);

// Makes sched over backends for a capacity of nodes, only when the memory
// it takes is there: 7 when it is not, 8 when ggml cannot make it; either
// logs failed unless it is null (for 7 with what the scheduler would take).
taleverk_status new_scheduler(SchedPtr& sched, const std::vector<ggml_backend_t>& backends, int32_t nodes,
                              const char* failed);

// Makes sched fit graph. A scheduler reserves about 21 KB per node it can
// hold (room for a split at every node), so it is made for the graph at
// hand with a margin, not for a fixed 8192 or 16384 nodes, and made again
// only when a larger graph comes. Statuses as new_scheduler's.
taleverk_status fit_scheduler(SchedPtr& sched, SchedulerFit& fit, const std::vector<ggml_backend_t>& backends,
                              const ggml_cgraph* graph, const char* failed);

// A session's scheduler of a fixed capacity of nodes (for code that hands
// the scheduler on before its graphs exist), made when it has none that
// large. Statuses as new_scheduler's.
taleverk_status reserve_scheduler(SessionCore& s, const std::vector<ggml_backend_t>& backends, int32_t nodes,
                                  const char* failed);

// The same for a session's own scheduler.
taleverk_status fit_scheduler(SessionCore& s, const std::vector<ggml_backend_t>& backends, const ggml_cgraph* graph,
                              const char* failed);

// A scheduler as graph code sees it: each graph is allocated through it,
// and the owner's scheduler is made to fit the graph first.
class GraphScheduler {
public:
    GraphScheduler(SchedPtr& sched, SchedulerFit& fit, const std::vector<ggml_backend_t>& backends)
        : sched_(sched), fit_(fit), backends_(backends) {}
    GraphScheduler(SessionCore& s, const std::vector<ggml_backend_t>& backends);

    // Fits, resets and allocates: 0; 7 when the scheduler's memory or the
    // graph's buffers cannot be had; 8 when ggml cannot make a scheduler
    // (failed logged for the scheduler's faults).
    taleverk_status allocate(ggml_cgraph* graph, const char* failed);
    ggml_backend_sched_t get() const { return sched_.get(); }

private:
    SchedPtr& sched_;
    SchedulerFit& fit_;
    const std::vector<ggml_backend_t>& backends_;
};

}  // namespace tvk
