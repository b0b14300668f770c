#include "frontend/workers.h"

#include <algorithm>

#include "compute_pool.h"

namespace tvk {

int worker_count(int n_threads, long long items) {
    long long w = n_threads;
    if (w < 1) {
        const long long hw = compute_budget_size();
        w = hw >= 8 ? 8 : hw;
    }
    w = compute_threads(static_cast<int>(std::min<long long>(w, 1 << 20)));
    return static_cast<int>(std::max(1LL, std::min(w, items)));
}

}  // namespace tvk
