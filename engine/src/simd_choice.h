#pragma once
// Which of the engine's own vector kernels run: 16 (AVX-512), 8 (AVX2 with
// FMA) or 0 (none: ggml's own), the widest the CPU has. TALEVERK_SIMD=avx2
// takes the AVX2 ones on a CPU with both, =none ggml's.

namespace tvk {

int simd_width();

// Whether this CPU runs the kernels of that width; the tests run each width
// it does.
bool simd_width_runs(int width);
void set_simd_width_for_testing(int width);

}  // namespace tvk
