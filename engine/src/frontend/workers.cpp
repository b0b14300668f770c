#include "frontend/workers.h"

#include <algorithm>

#include "compute_pool.h"

namespace tvk {

int worker_count(int n_threads, long long items) {
    long long w = n_threads;
    if (w < 1) {
        // Workers on busy CPUs keep the join waiting while the scheduler
        // puts one aside: the default takes only CPUs others leave idle.
        const long long hw = compute_budget_size();
        w = std::min<long long>(hw >= 8 ? 8 : hw, machine_idle_cpus());
    }
    w = compute_threads(static_cast<int>(std::min<long long>(w, 1 << 20)));
    return static_cast<int>(std::max(1LL, std::min(w, items)));
}

}  // namespace tvk
