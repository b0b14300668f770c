/*
 * Finds members of the calling thread's OpenMP team that share a CPU and moves them apart through
 * affinity masks. spread_team does so inside a parallel region, where a member records its own
 * thread id and CPU and moves itself; look_at_team_between_nodes runs on the computing thread
 * alone, reuses those recorded thread ids and leaves moved members pinned. The last look, the
 * running graph's team size and the pins are thread-local. So a look between nodes does nothing
 * unless the same thread has spread a team of that size and holds a TeamGraph for it, whose end
 * lifts the pins.
 */
#include "team_places.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "backend.h"
#include "platform/system/cpus.h"

namespace tvk {

std::vector<int> team_moves(const std::vector<int>& cpus, const cpu_set_t& mask) {
    std::vector<int> to(cpus.size(), -1);
    if (cpus.empty()) return to;
    // Captures `to` by reference, so a CPU handed out earlier in the loop counts as taken.
    auto held = [&](int cpu) { return std::ranges::find(cpus, cpu) != cpus.end() || std::ranges::find(to, cpu) != to.end(); };
    // An unknown computing CPU becomes -1, which starts the search at CPU 0.
    const int from = std::max(cpus[0], -1);
    int next = 0;  // CPUs after `from` looked at so far
    for (size_t i = 1; i < cpus.size(); ++i) {
        const auto earlier = cpus.begin() + static_cast<std::ptrdiff_t>(i);
        if (cpus[i] < 0 || std::find(cpus.begin(), earlier, cpus[i]) == earlier) continue;
        // `next` isn't reset between members: a CPU passed over once stays unusable, so one sweep
        // serves the whole team. With cpus {2,2,2,5} and CPUs 0 to 7 in the mask, the result is
        // {-1,3,4,-1}.
        for (; next < CPU_SETSIZE && to[i] < 0; ++next) {
            const int cpu = (from + 1 + next) % CPU_SETSIZE;
            if (CPU_ISSET(cpu, &mask) && !held(cpu)) to[i] = cpu;
        }
    }
    return to;
}

namespace {

// The OpenMP runtime's own entry points (the ones `#pragma omp parallel`
// compiles to): the CPU back end's teams are its threads, and a region of
// as many threads from the same calling thread runs on the same ones, in
// the same positions.
struct OpenMp {
    void (*parallel)(void (*)(void*), void*, unsigned, unsigned) = nullptr;
    void (*barrier)() = nullptr;
    int (*thread_num)() = nullptr;
};

const OpenMp& openmp() {
    static const OpenMp runtime = [] {
        OpenMp r;
        void* h = dlopen(kOpenMpRuntime, RTLD_LAZY | RTLD_NOLOAD);  // kept: the runtime stays loaded
        if (h == nullptr) return r;
        r.parallel = reinterpret_cast<decltype(r.parallel)>(dlsym(h, "GOMP_parallel"));
        r.barrier = reinterpret_cast<decltype(r.barrier)>(dlsym(h, "GOMP_barrier"));
        r.thread_num = reinterpret_cast<decltype(r.thread_num)>(dlsym(h, "omp_get_thread_num"));
        // All three or none, so callers need to test just one pointer.
        return r.parallel && r.barrier && r.thread_num ? r : OpenMp{};
    }();
    return runtime;
}

std::mutex g_test_mu;
std::vector<int> g_test_cpus;

struct Look {
    const OpenMp* omp;
    TeamPlaces places;
    std::vector<int> to;
    cpu_set_t mask;
    std::vector<int> forced;
};

void look_and_move(void* p) {
    Look& look = *static_cast<Look*>(p);
    const int i = look.omp->thread_num();
    // A thread without a slot still has to reach both barriers below, or the others would wait
    // forever.
    const bool member = i >= 0 && static_cast<size_t>(i) < look.places.tid.size();
    if (member) {
        look.places.tid[i] = gettid();
        look.places.before[i] = look.forced.empty() ? sched_getcpu() : look.forced[i];
        look.places.after[i] = look.places.before[i];
    }
    // The first barrier completes `before` for position 0 to read; the second publishes `to`
    // before the members read it.
    look.omp->barrier();
    if (i == 0) look.to = team_moves(look.places.before, look.mask);
    look.omp->barrier();
    if (!member || look.to[i] < 0) return;
    cpu_set_t own, one;
    if (sched_getaffinity(0, sizeof own, &own) != 0) return;
    CPU_ZERO(&one);
    CPU_SET(look.to[i], &one);
    // The kernel moves a thread off a CPU its mask no longer holds before
    // the call returns; given its mask back, it stays where it was put.
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    // Read while the one-CPU mask still holds, since after the restore the kernel may move the
    // thread again.
    look.places.after[i] = sched_getcpu();
    sched_setaffinity(0, sizeof own, &own);
}

struct LastLook {
    int threads = 0;
    std::chrono::steady_clock::time_point at;
    TeamPlaces places;
    bool between_nodes = false;
};
thread_local LastLook t_last_look;
thread_local int t_team_graph = 0;  // the team of the graph computing now, 0 outside one

std::vector<int> forced_cpus(size_t n) {
    std::lock_guard lock(g_test_mu);
    std::vector<int> cpus = g_test_cpus;
    // A short test list is padded with -1, which team_moves leaves in place.
    if (!cpus.empty()) cpus.resize(n, -1);
    return cpus;
}

// Members moved between nodes stay on their CPU until the graph ends (one
// asleep at the barrier then wakes there): the calling thread's moves, with
// the masks they had.
struct Pin {
    pid_t tid;
    int cpu;
    // The mask from before the first move of this graph.
    cpu_set_t own;
};
thread_local std::vector<Pin> t_pins;

Pin* pin_of(pid_t tid) {
    const auto it = std::ranges::find(t_pins, tid, &Pin::tid);
    return it != t_pins.end() ? &*it : nullptr;
}

bool pin(pid_t tid, int cpu) {
    Pin* held = pin_of(tid);
    Pin p{tid, cpu, {}};
    // A member already pinned keeps the mask saved first; reading it again would save the one-CPU
    // mask and unpin_all would restore that.
    if (held == nullptr && sched_getaffinity(tid, sizeof p.own, &p.own) != 0) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(tid, sizeof one, &one) != 0) return false;
    if (held != nullptr)
        held->cpu = cpu;
    else
        t_pins.push_back(p);
    return true;
}

void unpin_all() {
    for (const Pin& p : t_pins) sched_setaffinity(p.tid, sizeof p.own, &p.own);
    t_pins.clear();
}

}  // namespace

TeamPlaces spread_team(int threads) {
    const OpenMp& omp = openmp();
    if (threads <= 1 || omp.parallel == nullptr) return {};
    Look look{};
    look.omp = &omp;
    if (sched_getaffinity(0, sizeof look.mask, &look.mask) != 0) return {};
    look.forced = forced_cpus(static_cast<size_t>(threads));
    const auto n = static_cast<size_t>(threads);
    // Sized before the region starts, because members write their own slots without a lock. Slots
    // no thread fills keep 0 and -1.
    look.places.tid.assign(n, 0);
    look.places.before.assign(n, -1);
    look.places.after.assign(n, -1);
    omp.parallel(look_and_move, &look, static_cast<unsigned>(threads), 0);
    return std::move(look.places);
}

void spread_team_when_due(int threads) {
    if (threads <= 1) return;
    LastLook& last = t_last_look;
    const auto now = std::chrono::steady_clock::now();
    if (threads == last.threads && now - last.at < kTeamLookEvery) return;
    last = {threads, now, spread_team(threads), false};
}

bool look_at_team_between_nodes(void*) {
    LastLook& last = t_last_look;
    const int threads = t_team_graph;
    // The thread ids come from the last look, so its size must match; an empty result from
    // spread_team fails here too.
    if (threads <= 1 || last.threads != threads || last.places.tid.size() != static_cast<size_t>(threads)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last.at < kTeamLookEvery) return false;
    last.at = now;
    last.between_nodes = true;
    TeamPlaces& places = last.places;
    const std::vector<int> forced = forced_cpus(places.tid.size());
    for (size_t i = 0; i < places.tid.size(); ++i) {
        // A pinned member may still be asleep and not have run on its new CPU, so its pin is
        // trusted over the CPU it last ran on.
        const Pin* held = i > 0 ? pin_of(places.tid[i]) : nullptr;
        places.before[i] = !forced.empty() ? forced[i]
                           : i == 0        ? sched_getcpu()
                           : held          ? held->cpu
                                           : platform::system::thread_last_cpu(places.tid[i]).value_or(-1);
    }
    places.after = places.before;
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return false;
    const std::vector<int> to = team_moves(places.before, mask);
    for (size_t i = 1; i < to.size(); ++i)
        if (to[i] >= 0 && pin(places.tid[i], to[i])) places.after[i] = to[i];
    return false;
}

TeamGraph::TeamGraph(int threads) { t_team_graph = threads; }
TeamGraph::~TeamGraph() {
    unpin_all();
    t_team_graph = 0;
}

LastTeamLook last_team_look() { return {t_last_look.places, t_last_look.between_nodes}; }

void set_team_cpus_for_testing(std::vector<int> cpus) {
    std::lock_guard lock(g_test_mu);
    g_test_cpus = std::move(cpus);
}

}  // namespace tvk
