#include "compute_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace tvk {
namespace {

struct Budget {
    std::mutex mu;
    std::condition_variable cv;
    int size = 0;
    int free = 0;
    int holders = 0;
    int waiters = 0;
};

Budget& budget() {
    static Budget* b = [] {
        auto* n = new Budget;  // lives as long as the process: threads may still hold shares at exit
        n->size = n->free = platform::system::process_cpus();
        return n;
    }();
    return *b;
}

// The calling thread's scope depth and the threads it holds.
struct ThreadShare {
    int depth = 0;
    int held = 0;
};
thread_local ThreadShare t_share;

void give_back(Budget& b, ThreadShare& t) {
    if (t.held == 0) return;
    std::lock_guard lock(b.mu);
    b.free += t.held;
    b.holders -= 1;
    t.held = 0;
    b.cv.notify_all();
}

}  // namespace

ComputeScope::ComputeScope(bool hold) {
    ++t_share.depth;
    if (hold && t_share.held == 0) compute_threads(1);
}

ComputeScope::~ComputeScope() {
    if (--t_share.depth == 0) give_back(budget(), t_share);
}

int compute_threads(int want) {
    Budget& b = budget();
    ThreadShare& t = t_share;
    std::unique_lock lock(b.mu);
    want = want < 1 ? b.size : std::min(want, b.size);
    if (t.depth == 0) return want;
    if (t.held == 0) {
        ++b.waiters;
        b.cv.wait(lock, [&] { return b.free >= 1; });
        --b.waiters;
        ++b.holders;
        t.held = std::min(want, b.free);
        b.free -= t.held;
        return t.held;
    }
    // Others waiting: keep a fair share; else take what is free.
    int target = b.waiters > 0 ? std::min(want, std::max(1, b.size / (b.holders + b.waiters))) : want;
    target = std::min(target, t.held + b.free);
    if (target < t.held) {
        b.free += t.held - target;
        b.cv.notify_all();
    } else {
        b.free -= target - t.held;
    }
    t.held = target;
    return t.held;
}

int compute_budget_size() {
    Budget& b = budget();
    std::lock_guard lock(b.mu);
    return b.size;
}

int compute_threads_in_use() {
    Budget& b = budget();
    std::lock_guard lock(b.mu);
    return b.size - b.free;
}

void set_compute_budget_for_testing(int size) {
    Budget& b = budget();
    std::lock_guard lock(b.mu);
    b.size = b.free = std::max(1, size);
    b.holders = b.waiters = 0;
}

}  // namespace tvk
