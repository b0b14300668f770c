#include "compute_pool.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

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

// The last reading of /proc/stat and the figure taken from it.
struct MachineLoad {
    std::mutex mu;
    cpu_set_t mask{};
    bool have_mask = false;
    bool have_reading = false;
    platform::system::CpuTicks ticks;
    double own_ticks = 0;  // this process's CPU time at the reading, in ticks
    std::chrono::steady_clock::time_point at;
    std::atomic<int> idle{0};    // 0: none taken yet
    std::atomic<int> fixed{0};   // tests
};

MachineLoad& machine_load() {
    static MachineLoad* m = new MachineLoad;  // read by compute threads until exit
    return *m;
}

double own_cpu_ticks() {
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
    static const double hz = static_cast<double>(std::max(1L, sysconf(_SC_CLK_TCK)));
    return (static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9) * hz;
}

// Reads the machine again when the last reading is 100 ms old; a figure
// needs at least 20 ms between readings, and readings more than a second
// apart only start a new interval (the figure would describe the past).
void sample(MachineLoad& m) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    if (m.have_reading && now - m.at < milliseconds(100)) return;
    if (!m.have_mask) {
        CPU_ZERO(&m.mask);
        if (sched_getaffinity(0, sizeof m.mask, &m.mask) != 0)
            for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &m.mask);
        m.have_mask = true;
    }
    std::ifstream in("/proc/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const platform::system::CpuTicks ticks = platform::system::cpu_ticks(text, m.mask);
    const double own = own_cpu_ticks();
    if (ticks.cpus == 0) return;
    if (m.have_reading && now - m.at >= milliseconds(20) && now - m.at <= seconds(1))
        m.idle = platform::system::idle_cpus(m.ticks, ticks, own - m.own_ticks);
    m.ticks = ticks;
    m.own_ticks = own;
    m.at = now;
    m.have_reading = true;
}

}  // namespace

int machine_idle_cpus() {
    MachineLoad& m = machine_load();
    if (const int f = m.fixed.load(); f > 0) return f;
    if (std::unique_lock lock(m.mu, std::try_to_lock); lock.owns_lock()) sample(m);  // else another thread reads
    const int idle = m.idle.load();
    return idle > 0 ? idle : compute_budget_size();
}

void set_machine_idle_cpus_for_testing(int n) { machine_load().fixed = std::max(0, n); }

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
