// How many CPUs the process may use: cgroup quota files, the affinity mask,
// and the real mask of this process.
#include <sched.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "platform/system/cpus.h"
#include "platform/testing/temp_dir.h"
#include "test_skips.h"

using namespace platform::system;
namespace fs = std::filesystem;

namespace {

TEST(CpuQuota, CgroupFilesAsATable) {
    // A quota is the allowed time divided by the period: 200000 over 100000 gives 2.0 CPUs. "max"
    // in v2 and -1 in v1 mean no limit. A limit on any ancestor binds too, so with 4.0 on a and
    // 0.5 on a/b the result is 0.5.
    struct Case {
        const char* what;
        const char* proc_cgroup;
        std::map<std::string, std::string> files;  // path under the root -> contents
        // nullopt covers an unlimited group as well as malformed or absent files: none of them may
        // reduce the CPU count.
        std::optional<double> quota;
    };
    const Case cases[] = {
        {"v2 without a limit", "0::/user.slice\n",
         {{"cgroup.controllers", "cpu\n"}, {"user.slice/cpu.max", "max 100000\n"}},
         std::nullopt},
        {"v2 limit of two CPUs", "0::/app\n",
         {{"cgroup.controllers", "cpu\n"}, {"app/cpu.max", "200000 100000\n"}},
         2.0},
        {"v2 limit on an ancestor", "0::/a/b/c\n",
         {{"cgroup.controllers", "cpu\n"}, {"a/cpu.max", "150000 100000\n"}, {"a/b/c/cpu.max", "max 100000\n"}},
         1.5},
        {"v2 the tighter of two along the path", "0::/a/b\n",
         {{"cgroup.controllers", "cpu\n"}, {"a/cpu.max", "400000 100000\n"}, {"a/b/cpu.max", "50000 100000\n"}},
         0.5},
        {"v2 beside v1 under unified", "1:name=systemd:/\n0::/svc\n",
         {{"unified/cgroup.controllers", "cpu\n"}, {"unified/svc/cpu.max", "300000 100000\n"}},
         3.0},
        {"v2 in a namespace: its own cgroup at the root", "0::/\n",
         {{"cgroup.controllers", "cpu\n"}, {"cpu.max", "100000 100000\n"}},
         1.0},
        {"v2 malformed", "0::/x\n", {{"cgroup.controllers", "cpu\n"}, {"x/cpu.max", "lots 100000\n"}}, std::nullopt},
        {"v1 without a limit", "4:cpu,cpuacct:/\n",
         {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"v1 limit of four CPUs", "4:cpu,cpuacct:/docker/abc\n",
         {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "400000\n"},
          {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
         4.0},
        {"v1 controller mounted alone", "3:cpu:/job\n",
         {{"cpu/job/cpu.cfs_quota_us", "250000\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"}},
         2.5},
        {"v1 and v2 both limit: the tighter", "4:cpu:/j\n0::/j\n",
         {{"cpu/j/cpu.cfs_quota_us", "300000\n"}, {"cpu/j/cpu.cfs_period_us", "100000\n"},
          {"unified/cgroup.controllers", "cpu\n"}, {"unified/j/cpu.max", "100000 100000\n"}},
         1.0},
        {"no cpu controller", "5:memory:/m\n", {{"memory/m/memory.max", "1\n"}}, std::nullopt},
        {"nothing mounted", "0::/gone\n", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new root for each case, so that no file of an earlier layout is found by a later one.
        platform::testing::TempDir root;
        for (const auto& [path, text] : c.files) {
            // An ofstream does not create folders; without this the write would fail silently and
            // the case would test an empty tree.
            fs::create_directories((root.path() / path).parent_path());
            std::ofstream(root.path() / path) << text;
        }
        // The doubles can be compared exactly, because the expected quotients are whole numbers or
        // halves.
        EXPECT_EQ(cgroup_cpu_quota(root.path(), c.proc_cgroup), c.quota);
    }
}

// The arguments are the machine's CPUs, those in the mask, and the quota. The smallest wins, with
// a fractional quota rounded up, so 2.01 gives 3. The result never drops below 1, neither for a
// quota of 0.05 nor for a machine count of 0.
TEST(UsableCpus, MaskAndQuota) {
    EXPECT_EQ(usable_cpus(8, 8, std::nullopt), 8);
    EXPECT_EQ(usable_cpus(8, 3, std::nullopt), 3);
    EXPECT_EQ(usable_cpus(8, std::nullopt, std::nullopt), 8);
    EXPECT_EQ(usable_cpus(8, 8, 2.0), 2);
    EXPECT_EQ(usable_cpus(8, 8, 2.01), 3);
    EXPECT_EQ(usable_cpus(8, 2, 6.0), 2);
    EXPECT_EQ(usable_cpus(8, 8, 0.05), 1);
    EXPECT_EQ(usable_cpus(0, std::nullopt, std::nullopt), 1);
}

// The real mask: a thread confined to two CPUs counts two (and so does a
// server started from it), and the machine's count is not used.
TEST(UsableCpus, FollowsTheRealAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    // With only two CPUs, the confined thread's mask would equal the full one and the test would
    // prove nothing.
    if (CPU_COUNT(&all) < 3) VOKRA_SKIP_HERE() << "needs three CPUs or more";
    EXPECT_EQ(cpus_in_mask(all), CPU_COUNT(&all));
    int counted = 0, threads = 0;
    // On Linux this call changes the affinity of the calling thread alone, so the narrowed mask
    // disappears with this thread and later tests keep the full one.
    std::thread confined([&] {
        cpu_set_t two;
        CPU_ZERO(&two);
        // Picks from the CPUs actually allowed instead of assuming 0 and 1, which may lie outside
        // this process's mask.
        for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < 2; ++c)
            if (CPU_ISSET(c, &all)) {
                CPU_SET(c, &two);
                ++taken;
            }
        // On failure this returns from the lambda only; both counts then stay 0 and the checks
        // after the join fail.
        ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
        counted = read_process_cpus();
        threads = compute_threads_default();
    });
    confined.join();
    EXPECT_EQ(counted, 2);
    EXPECT_EQ(threads, 2);
    EXPECT_LE(read_process_cpus(), CPU_COUNT(&all));
}

// Two readings of /proc/stat's text and this process's own busy ticks
// between them: the CPUs of the mask that other processes left idle.
TEST(IdleCpus, TwoReadingsOfProcStat) {
    // cpu lines: user nice system idle iowait irq softirq steal guest guest_nice
    auto stat = [](std::initializer_list<std::pair<unsigned long long, unsigned long long>> busy_idle) {
        // The summary line has figures that do not match the CPUs below it, so a parser that
        // counted it in would give wrong results.
        std::string s = "cpu  999 0 0 999 0 0 0 0 0 0\n";
        int n = 0;
        for (auto [busy, idle] : busy_idle)
            s += "cpu" + std::to_string(n++) + " " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
                 " 0 0 0 0 0 0\n";
        // Lines that do not belong to a CPU follow, as in the real file, and must be skipped.
        return s + "intr 12345 0 0\nctxt 999\n";
    };
    cpu_set_t first_four, first_two, third;
    // cpu_set_t starts uninitialised here, so each set has to be cleared before CPUs are added.
    CPU_ZERO(&first_four);
    CPU_ZERO(&first_two);
    CPU_ZERO(&third);
    for (int c = 0; c < 4; ++c) CPU_SET(c, &first_four);
    CPU_SET(0, &first_two);
    CPU_SET(1, &first_two);
    CPU_SET(2, &third);
    // Every CPU starts at 100 busy and 100 idle ticks. Apart from the case where no time passes,
    // each reading below adds 100 ticks per CPU, or 400 over the mask of four.
    const std::string start = stat({{100, 100}, {100, 100}, {100, 100}, {100, 100}});
    struct Case {
        const char* what;
        std::string after;  // 100 ticks later on every CPU
        const cpu_set_t* mask;
        // Summed over all CPUs, so 400 means this process kept four of them busy for the whole
        // interval.
        double own_ticks;
        int idle;
    };
    // Ticks used by others are the busy ones minus our own. With 400 busy and 200 ours, others
    // took 200 of 400, or two CPUs, and two are left. Two CPUs at half load add up to one, leaving
    // three. The result stays at least 1, and with no ticks between the readings the whole mask
    // counts as idle.
    const Case cases[] = {
        {"all idle", stat({{100, 200}, {100, 200}, {100, 200}, {100, 200}}), &first_four, 0, 4},
        {"all spun by others", stat({{200, 100}, {200, 100}, {200, 100}, {200, 100}}), &first_four, 0, 1},
        {"all spun by this process", stat({{200, 100}, {200, 100}, {200, 100}, {200, 100}}), &first_four, 400, 4},
        {"half ours, half others'", stat({{200, 100}, {200, 100}, {200, 100}, {200, 100}}), &first_four, 200, 2},
        {"one CPU of four busy", stat({{200, 100}, {100, 200}, {100, 200}, {100, 200}}), &first_four, 0, 3},
        {"two at half", stat({{150, 150}, {150, 150}, {100, 200}, {100, 200}}), &first_four, 0, 3},
        {"busy CPUs outside the mask", stat({{100, 200}, {100, 200}, {200, 100}, {200, 100}}), &first_two, 0, 2},
        {"the one CPU of the mask busy", stat({{100, 200}, {100, 200}, {200, 100}, {100, 200}}), &third, 0, 1},
        {"no time passed", start, &first_four, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both readings use the same mask, so their difference covers the same CPUs and load
        // elsewhere drops out.
        const CpuTicks before = cpu_ticks(start, *c.mask);
        const CpuTicks after = cpu_ticks(c.after, *c.mask);
        EXPECT_EQ(after.cpus, CPU_COUNT(c.mask));
        EXPECT_EQ(idle_cpus(before, after, c.own_ticks), c.idle);
    }
}

// Every field of a line counts where it should: iowait is idle time,
// irq, softirq and steal are busy.
TEST(IdleCpus, FieldsOfALine) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    // Each field has its own value, so one put in the wrong sum changes the result. The cpu1 line
    // is outside the mask and its 1000 ticks must not appear.
    const CpuTicks t = cpu_ticks("cpu0 1 2 3 40 50 6 7 8 9 10\ncpu1 1000 0 0 0 0 0 0 0 0 0\n", one);
    EXPECT_EQ(t.cpus, 1);
    EXPECT_EQ(t.busy, 1u + 2 + 3 + 6 + 7 + 8);
    // Busy is 27, and 40 idle plus 50 iowait make 117. The last two fields, 9 and 10, are left out
    // because the kernel already includes guest time in user and nice.
    EXPECT_EQ(t.total, t.busy + 40 + 50);
}

}  // namespace
