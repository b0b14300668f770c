// What a benchmark prints beside its timings: the median of its samples and
// the machine's load when they were taken.
#pragma once

#include <algorithm>
#include <fstream>
#include <vector>

namespace bench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The largest sample (0 without any).
inline double worst(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

// The machine's one-minute load average now (/proc/loadavg); -1 where it
// cannot be read.
inline double load_average() {
    std::ifstream in("/proc/loadavg");
    double load = -1;
    in >> load;
    return load;
}

}  // namespace bench
