// Levenshtein distance of two sequences (insertions, deletions and
// substitutions each cost 1), with one row of costs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sorvi_text {

template <class A, class B>
std::uint64_t edit_distance(const A& a, const B& b) {
    std::vector<std::uint64_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::uint64_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::uint64_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

}  // namespace sorvi_text
