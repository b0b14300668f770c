/*
 * Fills vectors with uniform noise in [-amp, amp) from a seed, so one seed gives repeatable input.
 */
#pragma once
// Seeded test signals.
#include <random>
#include <vector>

namespace tvk_test {

inline std::vector<float> noise(size_t n, unsigned seed, float amp = 0.5f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-amp, amp);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

}  // namespace tvk_test
