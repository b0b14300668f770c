#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "batch.h"
#include "compute_pool.h"
#include "frontend/workers.h"

namespace {

TEST(Workers, CountFollowsRequestAndItems) {
    const int usable = tvk::compute_budget_size();  // the CPUs this process may use
    EXPECT_EQ(tvk::worker_count(3, 100), std::min(3, usable));
    EXPECT_EQ(tvk::worker_count(16, 5), std::min(5, usable));
    EXPECT_EQ(tvk::worker_count(4, 0), 1);
    const int dflt = tvk::worker_count(0, 1000);
    EXPECT_GE(dflt, 1);
    EXPECT_LE(dflt, 8);
}

// The default count takes only the CPUs other processes leave idle: where
// none is, the calling thread works alone; a count the caller sets stands.
TEST(Workers, TheDefaultCountStaysWithinTheIdleCpus) {
    tvk::set_compute_budget_for_testing(8);
    struct Case {
        const char* what;
        int requested, idle, workers;
    };
    const Case cases[] = {
        {"the default, no CPU idle", 0, 1, 1},
        {"the default, 3 CPUs idle", 0, 3, 3},
        {"the default, all idle", 0, 8, 8},
        {"4 asked for, no CPU idle", 4, 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tvk::set_machine_idle_cpus_for_testing(c.idle);
        EXPECT_EQ(tvk::worker_count(c.requested, 1000), c.workers);
    }
    tvk::set_machine_idle_cpus_for_testing(0);
    tvk::set_compute_budget_for_testing(platform::system::process_cpus());
}

// The same for work fanned out over a batch's items: by default on the idle
// CPUs only, where none is on the calling thread alone.
TEST(Workers, ItemsFannedOutByDefaultStayWithinTheIdleCpus) {
    tvk::set_compute_budget_for_testing(8);
    for (const int idle : {1, 3}) {
        SCOPED_TRACE(idle);
        tvk::set_machine_idle_cpus_for_testing(idle);
        EXPECT_EQ(tvk::default_workers(), idle);
        std::mutex mu;
        std::set<std::thread::id> threads;
        EXPECT_TRUE(tvk::parallel_for(64, 0, [&](int64_t) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::lock_guard lock(mu);
            threads.insert(std::this_thread::get_id());
            return true;
        }));
        EXPECT_LE(threads.size(), static_cast<size_t>(idle));
        if (idle == 1) {
            EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
        }
    }
    tvk::set_machine_idle_cpus_for_testing(0);
    tvk::set_compute_budget_for_testing(platform::system::process_cpus());
}

TEST(Workers, EveryWorkerRunsAndTheLowestFailureIsRethrown) {
    std::atomic<int> ran{0};
    tvk::run_workers(5, [&](int) { ++ran; });
    EXPECT_EQ(ran, 5);
    ran = 0;
    try {
        tvk::run_workers(5, [&](int w) {
            ++ran;
            if (w >= 2) throw std::runtime_error("worker " + std::to_string(w));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "worker 2");
    }
    EXPECT_EQ(ran, 5);  // all joined before the rethrow
}

}  // namespace
