/*
 * Works out how many CPUs this process may use and how busy they are, from the kernel's proc and
 * cgroup files. The usable count joins the online CPUs, the affinity mask and the tightest cgroup
 * quota, and is never below one. The load side compares two samples of tick counters, or counts
 * the runnable threads of other processes on a set of CPUs. The parsers take text or a root folder
 * as arguments, and thin readers feed them the live files. Input that is missing or malformed
 * mostly yields nullopt or is skipped, so one unreadable source doesn't spoil the rest.
 */
#include "platform/system/cpus.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace platform::system {
namespace {

std::optional<std::string> first_line(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// The whole text must be a number once trailing spaces and newlines are cut: "100000 " gives
// 100000, while "12a" and an empty text give nothing.
std::optional<long long> to_int(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
    long long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// "max 100000" or "<quota> <period>".
std::optional<double> v2_limit(const fs::path& dir) {
    auto line = first_line(dir / "cpu.max");
    if (!line) return std::nullopt;
    std::istringstream in(*line);
    std::string quota, period;
    in >> quota >> period;
    // No limit at this level is reported as nullopt. Otherwise the result is in CPUs: "50000
    // 100000" gives 0.5.
    if (quota == "max") return std::nullopt;
    auto q = to_int(quota);
    auto p = period.empty() ? std::optional<long long>(100000) : to_int(period);
    if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
    return static_cast<double>(*q) / static_cast<double>(*p);
}

// Version 1 keeps quota and period in two files. A quota of -1 means no limit there, which the
// test for values of zero or less turns into nullopt.
std::optional<double> v1_limit(const fs::path& dir) {
    auto qs = first_line(dir / "cpu.cfs_quota_us");
    auto ps = first_line(dir / "cpu.cfs_period_us");
    if (!qs || !ps) return std::nullopt;
    auto q = to_int(*qs);
    auto p = to_int(*ps);
    if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
    return static_cast<double>(*q) / static_cast<double>(*p);
}

// The tightest limit of the cgroup at `path` below `base` and of its ancestors.
template <class Read>
std::optional<double> tightest(const fs::path& base, std::string_view path, Read read) {
    std::optional<double> best;
    // The leading slash has to go, since joining an absolute path to base would discard base. For
    // "/a/b" the loop reads base/a/b, then base/a, then base itself, and stops once rel is empty.
    fs::path rel = fs::path(std::string(path)).relative_path();
    for (;;) {
        if (auto v = read(base / rel); v && (!best || *v < *best)) best = v;
        if (rel.empty()) break;
        rel = rel.parent_path();
    }
    return best;
}

// Compares whole names between commas, so "cpuset,cpuacct" doesn't match "cpu" while "cpuacct,cpu"
// does.
bool has_controller(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        if (list.substr(0, comma) == name) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

int cpus_in_mask(const cpu_set_t& mask) { return CPU_COUNT(&mask); }

// Reads lines of the form id:controllers:path. "0::/a" belongs to the unified hierarchy and
// "4:cpu,cpuacct:/a" to a version 1 hierarchy. On a machine with both, the smallest limit found
// wins.
std::optional<double> cgroup_cpu_quota(const fs::path& root, std::string_view proc_cgroup) {
    std::optional<double> best;
    auto take = [&](std::optional<double> v) {
        if (v && (!best || *v < *best)) best = v;
    };
    size_t pos = 0;
    while (pos < proc_cgroup.size()) {
        size_t eol = proc_cgroup.find('\n', pos);
        if (eol == std::string_view::npos) eol = proc_cgroup.size();
        const std::string_view line = proc_cgroup.substr(pos, eol - pos);
        pos = eol + 1;
        const size_t c1 = line.find(':');
        const size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
        // A line without two colons is skipped. Only the first two split the line, so the path may
        // hold colons of its own.
        if (c2 == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, c1);
        const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
        const std::string_view path = line.substr(c2 + 1);
        if (id == "0" && controllers.empty()) {
            // The unified hierarchy: mounted at the root, or beside v1 under "unified".
            for (const fs::path& base : {root, root / "unified"}) {
                std::error_code ec;
                // This file exists in a version 2 hierarchy, so it tells which of the two bases is
                // the mount. The first match ends the search.
                if (!fs::exists(base / "cgroup.controllers", ec)) continue;
                take(tightest(base, path, v2_limit));
                break;
            }
        } else if (has_controller(controllers, "cpu")) {
            for (const fs::path& base : {root / std::string(controllers), root / "cpu"}) {
                std::error_code ec;
                if (!fs::is_directory(base, ec)) continue;
                take(tightest(base, path, v1_limit));
                break;
            }
        }
    }
    return best;
}

// A non-empty affinity mask replaces the online count, and the quota can only lower the result.
// With 8 online, 4 in the mask and a quota of 1.5, the answer is 2.
int usable_cpus(int online, std::optional<int> affinity, std::optional<double> quota) {
    int n = affinity && *affinity > 0 ? *affinity : online;
    // A fraction of a CPU rounds up. The small subtraction keeps a quota that floating point left
    // just above 2 from becoming 3.
    if (quota && *quota > 0) n = std::min(n, static_cast<int>(std::ceil(*quota - 1e-9)));
    return std::max(1, n);
}

int read_process_cpus() {
    return [] {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        std::optional<int> affinity;
        cpu_set_t mask;
        CPU_ZERO(&mask);
        // If the call fails, affinity stays empty and the online count is used instead.
        if (sched_getaffinity(0, sizeof mask, &mask) == 0) affinity = cpus_in_mask(mask);
        std::string cgroup;
        {
            // An unreadable file leaves the text empty, which means no quota.
            std::ifstream in("/proc/self/cgroup");
            std::stringstream ss;
            ss << in.rdbuf();
            cgroup = ss.str();
        }
        return usable_cpus(online > 0 ? static_cast<int>(online) : 1, affinity,
                           cgroup_cpu_quota("/sys/fs/cgroup", cgroup));
    }();
}

int process_cpus() {
    // Worked out on the first call and kept, so later changes to the mask or quota don't show
    // here. read_process_cpus looks again each time.
    static const int n = read_process_cpus();
    return n;
}

CpuTicks cpu_ticks(std::string_view proc_stat, const cpu_set_t& mask) {
    CpuTicks t;
    size_t pos = 0;
    while (pos < proc_stat.size()) {
        size_t eol = proc_stat.find('\n', pos);
        if (eol == std::string_view::npos) eol = proc_stat.size();
        std::string_view line = proc_stat.substr(pos, eol - pos);
        pos = eol + 1;
        // The digit test drops the summary line "cpu  ...", which would otherwise count every CPU
        // a second time and ignore the mask.
        if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
        line.remove_prefix(3);
        unsigned cpu = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), cpu);
        if (ec != std::errc() || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &mask)) continue;
        // user nice system idle iowait irq softirq steal (guest time is in user)
        unsigned long long f[8] = {};
        const char* end = line.data() + line.size();
        // Columns that the line doesn't have stay zero.
        for (unsigned long long& v : f) {
            while (p < end && *p == ' ') ++p;
            auto r = std::from_chars(p, end, v);
            if (r.ec != std::errc()) break;
            p = r.ptr;
        }
        // Idle (f[3]) and iowait (f[4]) count only towards the total.
        const unsigned long long busy = f[0] + f[1] + f[2] + f[5] + f[6] + f[7];
        t.busy += busy;
        t.total += busy + f[3] + f[4];
        ++t.cpus;
    }
    return t;
}

// Estimates how many CPUs other work left free between two samples. With 4 CPUs, 400 more total
// ticks and 250 more busy ones, the span is 100 ticks per CPU. If 50 of the busy ticks are our
// own, others used 200 / 100 = 2 CPUs, and 2 are idle.
int idle_cpus(const CpuTicks& before, const CpuTicks& after, double own_ticks) {
    const int cpus = std::max(1, after.cpus);
    // Samples with no time between them or with different CPU counts can't be compared, so every
    // CPU is taken as idle.
    if (after.total <= before.total || after.cpus != before.cpus) return cpus;
    const double span = static_cast<double>(after.total - before.total) / cpus;  // ticks per CPU
    const double busy = after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0.0;
    const double others = std::max(0.0, busy - std::max(0.0, own_ticks)) / span;  // CPUs others kept busy
    return std::clamp(static_cast<int>(std::lround(cpus - others)), 1, cpus);
}

std::optional<int> task_cpu(std::string_view task_stat) {
    // "pid (comm) state ..." where comm may hold spaces and parentheses;
    // the CPU is the 39th field, the 37th after the command.
    const size_t close = task_stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = task_stat.substr(close + 1);
    for (int field = 0;; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const size_t end = std::min(rest.find(' '), rest.size());
        const std::string_view value = rest.substr(0, end);
        if (value.empty()) return std::nullopt;
        // Field 0 is the state, the third of the line, so index 36 is the 39th.
        if (field == 36) {
            int cpu = -1;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), cpu);
            if (ec != std::errc() || cpu < 0) return std::nullopt;
            return cpu;
        }
        rest.remove_prefix(end);
    }
}

// The state must be the single letter R, which Linux gives to threads that are running or waiting
// for a CPU. The result is the CPU the thread last ran on.
std::optional<int> runnable_task_cpu(std::string_view task_stat) {
    constexpr auto npos = std::string_view::npos;
    const size_t close = task_stat.rfind(')');
    const size_t state = close == npos ? npos : task_stat.find_first_not_of(' ', close + 1);
    const bool runnable = state != npos && task_stat[state] == 'R' &&
                          (state + 1 == task_stat.size() || task_stat[state + 1] == ' ');
    return runnable ? task_cpu(task_stat) : std::nullopt;
}

std::optional<int> thread_last_cpu(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0) return std::nullopt;
    return task_cpu(std::string_view(buf, static_cast<size_t>(n)));
}

namespace {

// Calls f(cpu) for each runnable thread of the process whose task folder is
// `tasks` (/proc/<pid>/task).
template <class F>
void for_runnable_tasks(const std::string& tasks, F f) {
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return;
    char buf[1024];
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string path = tasks + "/" + e->d_name + "/stat";
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Threads may end between the listing and this open, so a failure only skips that one.
        if (fd < 0) continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        if (n <= 0) continue;
        if (const auto cpu = runnable_task_cpu(std::string_view(buf, static_cast<size_t>(n)))) f(*cpu);
    }
    closedir(dir);
}

}  // namespace

// Returns -1 when /proc can't be listed, which keeps that case apart from 0, no runnable thread
// found. This process is left out by its pid.
int others_runnable_on(const cpu_set_t& mask) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    int n = 0;
    const std::string self = std::to_string(getpid());
    while (const dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || self == e->d_name) continue;
        for_runnable_tasks(std::string("/proc/") + e->d_name + "/task", [&](int cpu) {
            // The range test comes first because CPU_ISSET is meaningful only below CPU_SETSIZE.
            // task_cpu has already ruled out negative numbers.
            if (cpu < CPU_SETSIZE && CPU_ISSET(cpu, &mask)) ++n;
        });
    }
    closedir(proc);
    return n;
}

// The file starts with the thread's time on a CPU and its time waiting for one, both in
// nanoseconds. The number after them is not read.
std::optional<ThreadCpuTime> this_thread_cpu_time() {
    const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    const char* end = buf + n;
    unsigned long long run = 0, wait = 0;
    auto r = std::from_chars(buf, end, run);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ' ') return std::nullopt;
    r = std::from_chars(r.ptr + 1, end, wait);
    if (r.ec != std::errc()) return std::nullopt;
    return ThreadCpuTime{static_cast<double>(run), static_cast<double>(wait)};
}

// Takes a fresh reading rather than the value process_cpus keeps.
int compute_threads_default() { return std::min(read_process_cpus(), kDefaultComputeThreadsMost); }

}  // namespace platform::system
