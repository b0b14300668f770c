#pragma once
// The thread count a session's CPU backend was last set to: a one-node
// graph computed on it records how many workers ggml started.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <vector>

#include "compute_pool.h"
#include "graph_threads.h"
#include "handles.h"
#include "session_sched.h"

namespace tvk_test {

inline void record_threads(ggml_tensor*, const ggml_tensor*, int ith, int nth, void* user) {
    if (ith == 0) *static_cast<int*>(user) = nth;
}

inline int backend_threads(ggml_backend_t cpu) {
    tvk::ContextPtr ctx(ggml_init(ggml_init_params{size_t(1) << 20, nullptr, false}));
    int nth = 0;
    ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 64);
    ggml_tensor* y = ggml_map_custom1(ctx.get(), a, record_threads, GGML_N_TASKS_MAX, &nth);
    ggml_cgraph* g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, y);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    return nth;
}

// Fixes the CPUs the machine's other processes leave idle, for a test.
struct IdleCpus {
    explicit IdleCpus(int n) { tvk::set_machine_idle_cpus_for_testing(n); }
    ~IdleCpus() { tvk::set_machine_idle_cpus_for_testing(0); }
    IdleCpus(const IdleCpus&) = delete;
    IdleCpus& operator=(const IdleCpus&) = delete;
};

// Fixes what the computing thread's wait for a CPU says, for a test (the
// tests' own default is unknown: alone_cpu_environment.cpp).
struct AloneCpuIs {
    explicit AloneCpuIs(tvk::AloneCpu a) { tvk::set_alone_cpu_for_testing(a); }
    ~AloneCpuIs() { tvk::set_alone_cpu_for_testing(tvk::AloneCpu::unknown); }
    AloneCpuIs(const AloneCpuIs&) = delete;
    AloneCpuIs& operator=(const AloneCpuIs&) = delete;
};

// The thread count of the CPU backend the session computes on.
inline int cpu_backend_threads(const taleverk_session* s) {
    const std::vector<ggml_backend_t> own = tvk::session_own_backends(*s);
    return own.empty() ? 0 : backend_threads(own.back());
}

}  // namespace tvk_test
