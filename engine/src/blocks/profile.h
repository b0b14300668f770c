#pragma once
// Timing records of the debug profile reports: node-by-node wall time per
// operation code of the tensor library, gathered through the scheduler's
// evaluation callback, and per-step times of a greedy loop with their
// percentiles.
#include <ggml-backend.h>
#include <ggml.h>

#include <array>
#include <cstdint>
#include <vector>

namespace tvk::blocks {

inline constexpr int kOpCodes = 101;

// Accumulated milliseconds and node counts per operation code 0 .. 100;
// unary and gated activations count under their group codes.
struct OpTable {
    std::array<double, kOpCodes> ms{};
    std::array<long long, kOpCodes> count{};
};

// While attached, the scheduler computes one node at a time and each node's
// wall time is added to the current table.
class OpProfiler {
public:
    void attach(ggml_backend_sched_t sched, OpTable* table);
    void use(OpTable* table) { table_ = table; }
    void detach();
    ~OpProfiler() { detach(); }

private:
    static bool observe(ggml_tensor* t, bool ask, void* self);
    ggml_backend_sched_t sched_ = nullptr;
    OpTable* table_ = nullptr;
    int64_t node_start_us_ = 0;
};

// "<prefix> <name> per-op wall (node-by-node) total=%.2f ms:" then one line
// per operation code with time, in descending order of time:
// "<prefix>   %-20s %8.2f ms  %5.1f%%  x%lld". At debug level.
void log_op_table(const char* prefix, const char* name, const OpTable& table);

// Node counts of a graph per operation kind, in the order of the kinds.
std::vector<std::pair<ggml_op, int>> count_graph_ops(ggml_cgraph* graph);

// Milliseconds spent in each part of a step.
struct StepTimes {
    std::vector<double> input_set, compute, argmax_get;
};

// The entry at floor((n - 1) * pct / 100) of the sorted values (the last
// when past the end); 0 for none.
double sorted_percentile(const std::vector<double>& sorted, int pct);
double mean_of(const std::vector<double>& values);
double sum_of(const std::vector<double>& values);

}  // namespace tvk::blocks
