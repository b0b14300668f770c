#pragma once
// How many CPUs this process may really use: its affinity mask and its
// cgroup's CPU quota, not the machine's processor count. The speech engine's
// thread budget and the local language-model server's thread count both
// come from here.
#include <sched.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::system {

// CPUs in an affinity mask.
int cpus_in_mask(const cpu_set_t& mask);

// The CPU quota of a cgroup in CPUs (quota / period), or none when the
// cgroup and its ancestors set no limit. `proc_cgroup` is the text of
// /proc/self/cgroup; `root` is where the cgroup file systems are mounted
// (/sys/fs/cgroup). cgroup v2 reads cpu.max ("max 100000", "150000 100000");
// v1 reads cpu.cfs_quota_us and cpu.cfs_period_us of the cpu controller
// (quota -1: no limit). The tightest limit along the path wins.
std::optional<double> cgroup_cpu_quota(const std::filesystem::path& root, std::string_view proc_cgroup);

// The CPUs a process may use: the affinity count (or `online` when the mask
// cannot be read), lowered to the quota rounded up; at least 1.
int usable_cpus(int online, std::optional<int> affinity, std::optional<double> quota);

// The same, read from the calling thread's process now (sched_getaffinity,
// /proc/self/cgroup, /sys/fs/cgroup), and read once on first use.
int read_process_cpus();
int process_cpus();

// Busy and total time of the CPUs in a mask, in clock ticks, summed over
// the "cpuN" lines of /proc/stat's text (busy: user, nice, system, irq,
// softirq and steal; total adds idle and iowait), and how many CPUs counted.
struct CpuTicks {
    unsigned long long busy = 0;
    unsigned long long total = 0;
    int cpus = 0;
};
CpuTicks cpu_ticks(std::string_view proc_stat, const cpu_set_t& mask);

// The CPUs that other processes left idle between two readings, when this
// process itself was busy for own_ticks of them meanwhile: the CPUs counted
// less the time others kept busy, to the nearest CPU, at least 1 (and all of
// them when the readings span no time).
int idle_cpus(const CpuTicks& before, const CpuTicks& after, double own_ticks);

// The CPU that a task's /proc/<pid>/task/<tid>/stat line shows it last ran
// on, in any state, or none (a line that cannot be read).
std::optional<int> task_cpu(std::string_view task_stat);

// The CPU that line shows it runnable on (state R: running there or waiting
// for it), or none (another state, or a line that cannot be read).
std::optional<int> runnable_task_cpu(std::string_view task_stat);

// The CPU a thread of this process last ran on, or none where its line
// cannot be read (a thread that has ended).
std::optional<int> thread_last_cpu(pid_t tid);

// Other processes' threads runnable now on a CPU of `mask` (running there
// or waiting for it), from /proc/<pid>/task/<tid>/stat; -1 where /proc
// cannot be read. One file a thread: it costs about as many system calls
// as the machine has threads.
int others_runnable_on(const cpu_set_t& mask);

// The calling thread's time on a CPU and its time runnable but waiting for
// one, in ns, since it started (/proc/thread-self/schedstat); none where it
// cannot be read. Their ratio over an interval tells whether the thread had
// a CPU of its own then (a wait near 0) or shared one with a busy neighbour
// (about as long as it ran).
struct ThreadCpuTime {
    double run_ns = 0;
    double wait_ns = 0;
};
std::optional<ThreadCpuTime> this_thread_cpu_time();

// Threads for one compute job by default: read_process_cpus(), at most
// kDefaultComputeThreadsMost.
inline constexpr int kDefaultComputeThreadsMost = 8;
int compute_threads_default();

}  // namespace platform::system
