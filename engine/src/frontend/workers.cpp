#include "frontend/workers.h"

#include <algorithm>

namespace tvk {

int worker_count(int n_threads, long long items) {
    long long w = n_threads;
    if (w < 1) {
        const long long hw = std::max(1u, std::thread::hardware_concurrency());
        w = hw >= 8 ? 8 : hw;
    }
    return static_cast<int>(std::max(1LL, std::min(w, items)));
}

}  // namespace tvk
