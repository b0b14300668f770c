/*
 * Times graph nodes through the scheduler's evaluation callback and summarises the results. While
 * a profiler is attached, observe adds each node's time to the current table, which log_op_table
 * later prints; the remaining functions count graph nodes and reduce lists of step times.
 */
#include "blocks/profile.h"

#include <algorithm>
#include <numeric>

#include "blocks/block_log.h"

namespace tvk::blocks {
namespace {
constexpr int kLogDebug = 4;
}

void OpProfiler::attach(ggml_backend_sched_t sched, OpTable* table) {
    // The scheduler keeps a raw pointer to this object, so a previous one must be released first.
    // The scheduler has to outlive the attachment, because detaching calls into it.
    detach();
    sched_ = sched;
    table_ = table;
    if (sched_ != nullptr) ggml_backend_sched_set_eval_callback(sched_, &OpProfiler::observe, this);
}

void OpProfiler::detach() {
    if (sched_ != nullptr) ggml_backend_sched_set_eval_callback(sched_, nullptr, nullptr);
    sched_ = nullptr;
    table_ = nullptr;
}

// Called twice per node: true on the asking call requests the node's result, so it is computed
// before the second call; false there would stop the graph. Start at 1000 us and end at 3500 us
// adds 2.5 ms.
bool OpProfiler::observe(ggml_tensor* t, bool ask, void* self) {
    auto& p = *static_cast<OpProfiler*>(self);
    const int64_t now = ggml_time_us();
    if (ask) {
        p.node_start_us_ = now;
        return true;
    }
    const int op = int(t->op);
    if (p.table_ != nullptr && op >= 0 && op < kOpCodes) {
        p.table_->ms[size_t(op)] += double(now - p.node_start_us_) / 1000.0;
        ++p.table_->count[size_t(op)];
    }
    return true;
}

void log_op_table(const char* prefix, const char* name, const OpTable& table) {
    const double total = std::accumulate(table.ms.begin(), table.ms.end(), 0.0);
    log(kLogDebug, "%s %s per-op wall (node-by-node) total=%.2f ms:", prefix, name, total);
    std::array<int, kOpCodes> order{};
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return table.ms[size_t(a)] > table.ms[size_t(b)]; });
    for (int op : order) {
        const double ms = table.ms[size_t(op)];
        // Sorted in descending order, so the first code without time ends the list.
        if (!(ms > 0.0)) break;
        // The table may have more slots than the library has codes, and those have no name to look
        // up.
        const char* op_name = op < int(GGML_OP_COUNT) ? ggml_op_name(ggml_op(op)) : "?";
        log(kLogDebug, "%s   %-20s %8.2f ms  %5.1f%%  x%lld", prefix, op_name, ms, total > 0.0 ? 100.0 * ms / total : 0.0,
            table.count[size_t(op)]);
    }
}

std::vector<std::pair<ggml_op, int>> count_graph_ops(ggml_cgraph* graph) {
    std::array<int, GGML_OP_COUNT> n{};
    const int nodes = graph != nullptr ? ggml_graph_n_nodes(graph) : 0;
    for (int i = 0; i < nodes; ++i) ++n[size_t(ggml_graph_node(graph, i)->op)];
    std::vector<std::pair<ggml_op, int>> out;
    for (int op = 0; op < int(GGML_OP_COUNT); ++op)
        if (n[size_t(op)] > 0) out.emplace_back(ggml_op(op), n[size_t(op)]);
    return out;
}

double sorted_percentile(const std::vector<double>& sorted, int pct) {
    if (sorted.empty()) return 0.0;
    // Needs ascending input. Ten values at pct 90 give 9 * 90 / 100 = 8, the ninth value.
    const size_t at = (sorted.size() - 1) * size_t(pct) / 100;
    return sorted[std::min(at, sorted.size() - 1)];
}

double sum_of(const std::vector<double>& values) { return std::accumulate(values.begin(), values.end(), 0.0); }

double mean_of(const std::vector<double>& values) {
    return values.empty() ? 0.0 : sum_of(values) / double(values.size());
}

}  // namespace tvk::blocks
