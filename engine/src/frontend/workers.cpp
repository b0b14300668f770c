/*
 * Settles worker counts: a request or the default passes through compute_threads, is capped by the
 * item count and raised to one last, so zero items still give one.
 */
#include "frontend/workers.h"

#include <algorithm>

#include "compute_pool.h"

namespace tvk {

int default_workers() {
    const int hw = compute_budget_size();
    return std::max(1, compute_threads(std::min(hw >= 8 ? 8 : hw, machine_idle_cpus())));
}

int worker_count(int n_threads, long long items) {
    const long long w = n_threads >= 1 ? compute_threads(static_cast<int>(std::min<long long>(n_threads, 1 << 20)))
                                       : default_workers();
    return static_cast<int>(std::max(1LL, std::min(w, items)));
}

}  // namespace tvk
