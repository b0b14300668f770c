/*
 * Picks the vector width on first use from TALEVERK_SIMD and the CPU, then keeps it in an atomic
 * that the test setter can replace.
 */
#include "simd_choice.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "simd_ops.h"

namespace tvk {
namespace {

int detected() {
    const char* v = std::getenv("TALEVERK_SIMD");
    const std::string_view want = v != nullptr ? v : "";
    if (want == "none") return 0;
    // An unknown value counts as unset; avx2 on a CPU without it gives 0.
    if (want != "avx2" && simd::v16::available()) return 16;
    return simd::v8::available() ? 8 : 0;
}

std::atomic<int>& chosen() {
    static std::atomic<int> w{detected()};
    return w;
}

}  // namespace

int simd_width() { return chosen().load(std::memory_order_relaxed); }

bool simd_width_runs(int width) {
    return width == 0 || (width == 8 && simd::v8::available()) || (width == 16 && simd::v16::available());
}

void set_simd_width_for_testing(int width) { chosen().store(width, std::memory_order_relaxed); }

}  // namespace tvk
