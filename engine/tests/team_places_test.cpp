// Where a graph's team of threads runs: team-mates doubled up on one CPU
// are moved apart before the team computes, onto the threads that compute.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

#include <ggml.h>

#include "graph_harness.h"
#include "compute_pool.h"
#include "graph_threads.h"
#include "team_places.h"
#include "test_skips.h"

namespace {

cpu_set_t mask_of(std::initializer_list<int> cpus) {
    cpu_set_t m;
    CPU_ZERO(&m);
    for (const int c : cpus) CPU_SET(c, &m);
    return m;
}

TEST(TeamPlaces, MembersOnACpuAnotherIsOnGoToCpusNoneIsOn) {
    const cpu_set_t eight = mask_of({0, 1, 2, 3, 4, 5, 6, 7});
    struct Case {
        const char* what;
        cpu_set_t mask;
        std::vector<int> cpus, to;
    };
    const Case cases[] = {
        {"a new team, all on the computing thread's CPU", eight, {3, 3, 3, 3}, {-1, 4, 5, 6}},
        {"a team apart", eight, {3, 5, 0, 7}, {-1, -1, -1, -1}},
        {"two members on one CPU: the later moves, past CPUs the team is on", eight, {3, 4, 4, 6}, {-1, -1, 5, -1}},
        {"round past the last CPU", eight, {6, 6, 7}, {-1, 0, -1}},
        {"only CPUs of the mask", mask_of({1, 4, 9}), {9, 9, 9}, {-1, 1, 4}},
        {"more members than CPUs: the rest stay", mask_of({0, 1}), {0, 0, 0}, {-1, 1, -1}},
        {"a member where it is not known stays", eight, {2, -1, -1, 5}, {-1, -1, -1, -1}},
        {"the computing thread's CPU not known", eight, {-1, 5, 5}, {-1, -1, 0}},
        {"no team", eight, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tvk::team_moves(c.cpus, c.mask), c.to);
    }
}

// Each thread of the CPU back end's team as it computes a node: its id and
// whether it may run on every CPU the test's thread may.
struct Seen {
    std::mutex mu;
    std::vector<pid_t> tid;
    std::vector<bool> whole_mask;
    std::vector<int> cpu;
    cpu_set_t mask;
};

void note_thread(ggml_tensor* dst, const ggml_tensor*, int ith, int nth, void* p) {
    auto& seen = *static_cast<Seen*>(p);
    cpu_set_t now;
    const bool whole = sched_getaffinity(0, sizeof now, &now) == 0 && CPU_EQUAL(&now, &seen.mask);
    std::lock_guard lock(seen.mu);
    if (seen.tid.size() < static_cast<size_t>(nth)) {
        seen.tid.resize(static_cast<size_t>(nth));
        seen.whole_mask.resize(static_cast<size_t>(nth));
        seen.cpu.resize(static_cast<size_t>(nth));
    }
    seen.tid[static_cast<size_t>(ith)] = gettid();
    seen.whole_mask[static_cast<size_t>(ith)] = whole;
    seen.cpu[static_cast<size_t>(ith)] = sched_getcpu();
    (void)dst;
}

// A team found doubled up on one CPU: each team-mate is moved to a CPU of
// its own, runs there once moved, is given its whole mask back, and is the
// thread that computes the next graph in its place.
TEST(TeamPlaces, ADoubledUpTeamIsMovedApartOnTheThreadsThatComputeTheNextGraph) {
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    const int threads = std::min(4, CPU_COUNT(&mask));
    if (threads < 2) VOKRA_SKIP_HERE() << "one CPU: no team";
    const int cpu = sched_getcpu();
    tvk::set_team_cpus_for_testing(std::vector<int>(static_cast<size_t>(threads), cpu));
    const tvk::TeamPlaces places = tvk::spread_team(threads);
    tvk::set_team_cpus_for_testing({});
    ASSERT_EQ(places.tid.size(), static_cast<size_t>(threads));
    std::vector<int> expected = tvk::team_moves(places.before, mask);
    expected[0] = cpu;
    for (size_t i = 1; i < expected.size(); ++i) {
        ASSERT_GE(expected[i], 0) << "member " << i << " had a CPU to go to";
    }
    EXPECT_EQ(places.after, expected);
    std::vector<int> apart = places.after;
    std::ranges::sort(apart);
    EXPECT_TRUE(std::ranges::adjacent_find(apart) == apart.end()) << "two members on one CPU";

    tvk_test::Graph g(size_t{1} << 20);
    g.set_threads(threads);
    Seen seen;
    seen.mask = mask;
    ggml_tensor* y = ggml_map_custom1(g.ctx(), g.random({64}), note_thread, GGML_N_TASKS_MAX, &seen);
    ggml_cgraph* graph = ggml_new_graph(g.ctx());
    ggml_build_forward_expand(graph, y);
    g.compute_graph(graph);
    EXPECT_EQ(seen.tid, places.tid) << "the next graph's team is the one moved, in the same places";
    EXPECT_EQ(seen.whole_mask, std::vector<bool>(static_cast<size_t>(threads), true)) << "a member kept the one CPU";
}

// Every member of the team spins through the look's interval; the computing
// thread then says the whole team is on its CPU, as the kernel can leave it.
void spin_past_a_look(ggml_tensor*, const ggml_tensor*, int ith, int, void*) {
    if (ith == 0) tvk::set_team_cpus_for_testing(std::vector<int>(64, sched_getcpu()));
    const auto until = std::chrono::steady_clock::now() + tvk::kTeamLookEvery + std::chrono::milliseconds(10);
    while (std::chrono::steady_clock::now() < until) {
    }
}

void note_thread2(ggml_tensor* dst, const ggml_tensor*, const ggml_tensor*, int ith, int nth, void* p) {
    note_thread(dst, nullptr, ith, nth, p);
}

// A graph whose first node spins past the look's interval, the computing
// thread then saying the whole team is on its CPU, and whose last notes
// each member's thread, CPU and mask; computed as the engine computes on a
// team of up to 4 where `idle` CPUs are idle.
struct SpunGraph {
    tvk_test::Graph g{size_t{16} << 20};
    Seen seen;
    ggml_status compute(const cpu_set_t& mask, int idle) {
        seen.mask = mask;
        ggml_tensor* spun = ggml_map_custom1(g.ctx(), g.random({64}), spin_past_a_look, GGML_N_TASKS_MAX, nullptr);
        ggml_tensor* product = ggml_mul_mat(g.ctx(), g.random({256, 256}), g.random({256, 256}));
        ggml_tensor* y = ggml_map_custom2(g.ctx(), spun, product, note_thread2, GGML_N_TASKS_MAX, &seen);
        ggml_cgraph* graph = ggml_new_graph(g.ctx());
        ggml_build_forward_expand(graph, y);
        tvk::set_machine_idle_cpus_for_testing(idle);
        tvk::set_alone_cpu_for_testing(tvk::AloneCpu::shared);  // a team with no CPU idle
        const ggml_status st = tvk::compute_graph(g.backend(), graph, std::min(4, CPU_COUNT(&mask)));
        tvk::set_team_cpus_for_testing({});
        tvk::set_alone_cpu_for_testing(tvk::AloneCpu::unknown);
        tvk::set_machine_idle_cpus_for_testing(0);
        return st;
    }
};

// A team found doubled up while a long graph runs with no CPU idle, as the
// engine computes it: between two nodes the computing thread moves the
// members on its CPU to CPUs of their own, where they compute the graph's
// next nodes, and gives them their masks back when the graph ends. Where a
// CPU is idle the kernel moves them itself, and no look is made.
TEST(TeamPlaces, ATeamDoubledUpWhileAGraphRunsIsMovedApartBetweenItsNodes) {
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    if (CPU_COUNT(&mask) < 2) VOKRA_SKIP_HERE() << "one CPU: no team";
    {
        SpunGraph idle;
        ASSERT_EQ(idle.compute(mask, CPU_COUNT(&mask)), GGML_STATUS_SUCCESS);
        ASSERT_GE(idle.seen.tid.size(), 2u) << "computed on a team";
        EXPECT_FALSE(tvk::last_team_look().between_nodes) << "looked at between nodes with CPUs idle";
    }
    SpunGraph busy;
    ASSERT_EQ(busy.compute(mask, 1), GGML_STATUS_SUCCESS);
    const Seen& seen = busy.seen;
    const tvk::LastTeamLook look = tvk::last_team_look();
    ASSERT_GE(seen.tid.size(), 2u) << "computed on a team";
    EXPECT_TRUE(look.between_nodes) << "looked at between the nodes";
    ASSERT_EQ(look.places.tid.size(), seen.tid.size());
    EXPECT_EQ(look.places.before, std::vector<int>(seen.tid.size(), look.places.before[0]));
    std::vector<int> expected = tvk::team_moves(look.places.before, mask);
    expected[0] = look.places.before[0];
    EXPECT_EQ(look.places.after, expected) << "each member to a CPU of its own";
    EXPECT_EQ(seen.tid, look.places.tid) << "the members moved compute the next node";
    for (size_t i = 1; i < seen.cpu.size(); ++i) EXPECT_EQ(seen.cpu[i], expected[i]) << "member " << i << " computes there";
    for (const pid_t tid : look.places.tid) {
        cpu_set_t now;
        ASSERT_EQ(sched_getaffinity(tid, sizeof now, &now), 0);
        EXPECT_TRUE(CPU_EQUAL(&now, &mask)) << "thread " << tid << " has its whole mask back";
    }
}

}  // namespace
