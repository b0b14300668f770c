#include "compute_pool.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>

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

double own_cpu_ticks() {
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
    static const double hz = static_cast<double>(std::max(1L, sysconf(_SC_CLK_TCK)));
    return (static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9) * hz;
}

// What is read of the machine: /proc unless a test replaces it.
MachineSource& machine_source() {
    static MachineSource* r = new MachineSource;  // read by compute threads until exit
    return *r;
}

MachineLook look_at_machine() {
    if (const MachineSource& r = machine_source(); r.look) return r.look();
    MachineLook look;
    CPU_ZERO(&look.mask);
    if (sched_getaffinity(0, sizeof look.mask, &look.mask) != 0)
        for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &look.mask);
    std::ifstream in("/proc/stat");
    look.proc_stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    look.own_ticks = own_cpu_ticks();
    return look;
}

int others_runnable(const cpu_set_t& mask) {
    if (const MachineSource& r = machine_source(); r.others_runnable) return r.others_runnable(mask);
    return platform::system::others_runnable_on(mask);
}

// The last reading of /proc/stat and the figure taken from it.
struct MachineLoad {
    std::mutex mu;
    bool have_reading = false;
    bool over_interval = false;  // the figure compares two readings (else it counts one's runnable threads)
    platform::system::CpuTicks ticks;
    double own_ticks = 0;  // this process's CPU time at the reading, in ticks
    std::chrono::steady_clock::time_point at;
    // A process pinned to some of the machine's CPUs counts the threads
    // runnable on them one by one, which costs more: at most once a second.
    int counted_idle = 0;  // 0: none counted
    std::chrono::steady_clock::time_point counted_at;
    std::atomic<int> idle{0};    // 0: none taken yet
    std::atomic<int> fixed{0};   // tests
};

MachineLoad& machine_load() {
    static MachineLoad* m = new MachineLoad;  // read by compute threads until exit
    return *m;
}

// The threads running or ready to run on the whole machine now
// ("procs_running"), or -1.
int runnable_now(const std::string& proc_stat) {
    static constexpr std::string_view key = "\nprocs_running ";
    const size_t at = proc_stat.find(key);
    if (at == std::string::npos) return -1;
    return std::atoi(proc_stat.c_str() + at + key.size());
}

// The threads of the last graph computed (its barrier's team), which may
// still be running when the machine is read before the next: for as long as
// a team waits spinning for more work, not after a pause.
std::atomic<int> g_last_team{1};
std::atomic<std::chrono::steady_clock::rep> g_last_team_at{0};
constexpr std::chrono::milliseconds kTeamSpinsFor{100};

int last_team_running(std::chrono::steady_clock::time_point now) {
    const std::chrono::steady_clock::time_point at{std::chrono::steady_clock::duration{g_last_team_at.load()}};
    return now - at <= kTeamSpinsFor ? g_last_team.load() : 1;
}

// The CPUs a process's mask covers, and all the machine's.
int cpus_of(const std::string& proc_stat, const cpu_set_t* mask) {
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &all);
    return platform::system::cpu_ticks(proc_stat, mask != nullptr ? *mask : all).cpus;
}

// Reads the machine when the figure is due: a figure over an interval lasts
// 100 ms, one from a single reading (the first, or the first after a gap)
// 50 ms, when a second reading makes the interval. Readings more than a
// second apart describe the past: the later one gives a figure of its own.
void sample(MachineLoad& m) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const auto age = now - m.at;
    if (m.have_reading && age < (m.over_interval ? milliseconds(100) : milliseconds(50))) return;
    const MachineLook look = look_at_machine();
    const platform::system::CpuTicks ticks = platform::system::cpu_ticks(look.proc_stat, look.mask);
    if (ticks.cpus == 0) return;
    const bool over_interval = m.have_reading && age <= seconds(1);
    const int own = std::max({1, compute_threads_in_use(), last_team_running(now)});
    // The ticks show what others used, not what they wanted: where the
    // process's threads took CPUs from busy neighbours, those CPUs read as
    // idle, and more threads would take still more. The neighbours'
    // runnable threads bound the figure from above: those on the process's
    // CPUs where it is pinned to some of the machine's (the threads on the
    // others are no neighbours of its own), counted anew where no count of
    // the last second is at hand; else the machine's.
    int by_runnable = 0;
    if (ticks.cpus < cpus_of(look.proc_stat, nullptr)) {
        if (m.counted_idle == 0 || !over_interval || now - m.counted_at >= seconds(1)) {
            const int others = others_runnable(look.mask);
            m.counted_idle = others >= 0 ? idle_from_runnable(ticks.cpus, -1, own, others) : 0;
            m.counted_at = now;
        }
        by_runnable = m.counted_idle;
    }
    if (by_runnable == 0) by_runnable = idle_from_runnable(ticks.cpus, runnable_now(look.proc_stat), own, -1);
    m.over_interval = over_interval;
    m.idle = m.over_interval
                 ? std::min(platform::system::idle_cpus(m.ticks, ticks, look.own_ticks - m.own_ticks), by_runnable)
                 : by_runnable;
    m.ticks = ticks;
    m.own_ticks = look.own_ticks;
    m.at = now;
    m.have_reading = true;
}

}  // namespace

int idle_from_runnable(int cpus, int runnable, int own, int others_in_mask) {
    cpus = std::max(1, cpus);
    if (others_in_mask >= 0) return std::clamp(cpus - others_in_mask, 1, cpus);
    if (runnable < 0) return cpus;
    return std::clamp(cpus - std::max(0, runnable - std::max(1, own)), 1, cpus);
}

void set_machine_source_for_testing(MachineSource source) {
    MachineLoad& m = machine_load();
    std::lock_guard lock(m.mu);
    machine_source() = std::move(source);
}

void note_graph_team(int threads) {
    g_last_team.store(std::max(1, threads), std::memory_order_relaxed);
    g_last_team_at.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

int machine_idle_cpus() {
    MachineLoad& m = machine_load();
    if (const int f = m.fixed.load(); f > 0) return f;
    if (std::unique_lock lock(m.mu, std::try_to_lock); lock.owns_lock()) sample(m);  // else another thread reads
    const int idle = m.idle.load();
    return idle > 0 ? idle : compute_budget_size();
}

void forget_machine_readings_for_testing() {
    MachineLoad& m = machine_load();
    std::lock_guard lock(m.mu);
    m.have_reading = m.over_interval = false;
    m.idle = 0;
    m.counted_idle = 0;
    g_last_team_at.store(0);
}

void set_machine_idle_cpus_for_testing(int n) { machine_load().fixed = std::max(0, n); }

ComputeScope::ComputeScope(bool hold) {
    ++t_share.depth;
    if (hold && t_share.held == 0) {
        compute_threads(1);
        machine_idle_cpus();  // a run's first graph finds the machine read
    }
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

bool take_helper_share() {
    Budget& b = budget();
    std::lock_guard lock(b.mu);
    if (b.free < 1 || b.waiters > 0) return false;
    --b.free;
    return true;
}

void give_helper_share() {
    Budget& b = budget();
    std::lock_guard lock(b.mu);
    ++b.free;
    b.cv.notify_all();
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
