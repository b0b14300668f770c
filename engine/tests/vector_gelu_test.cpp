// GELU of the exact Gaussian 16 or 8 values at a time: within a few float
// steps of x·Φ(x) over the whole range (both tails), every count of values
// (the last register's part), at each width the CPU runs, and the same values
// as a graph node on any number of threads.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "backend.h"
#include "graph_threads.h"
#include "handles.h"
#include "cpu_graphs.h"
#include "vector_gelu.h"

namespace {

using tvk_test::at_each_simd_width;

double gelu_exact(double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }

TEST(VectorGelu, WithinAFewFloatStepsOfTheExactFunction) {
    std::vector<float> x;
    for (double v = -12.0; v <= 12.0; v += 1.0 / 4096) x.push_back(static_cast<float>(v));
    for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 0.8f * 1.41421356f, -0.8f * 1.41421356f, 5.0f * 1.41421356f,
                    -5.0f * 1.41421356f, 1e30f})
        x.push_back(v);
    at_each_simd_width([&] {
        std::vector<float> y(x.size());
        tvk::gelu_erf_values(x.data(), y.data(), static_cast<int64_t>(x.size()));
        for (size_t i = 0; i < x.size(); ++i) {
            const double e = gelu_exact(x[i]);
            // A few steps of the value itself, or of x where Φ is near 0 (the
            // negative tail, where the value is far below x's own steps).
            ASSERT_NEAR(y[i], e, 4e-7 * std::fabs(e) + 1e-7 * std::fabs(x[i]) + 1e-37) << "x = " << x[i];
        }
    });
}

TEST(VectorGelu, EveryCountOfValues) {
    at_each_simd_width([] {
        for (int64_t n = 1; n <= 40; ++n) {
            std::vector<float> x(static_cast<size_t>(n)), y(static_cast<size_t>(n) + 1, 123.0f);
            for (int64_t i = 0; i < n; ++i) x[i] = static_cast<float>(i - n / 2) * 0.37f;
            tvk::gelu_erf_values(x.data(), y.data(), n);
            for (int64_t i = 0; i < n; ++i) ASSERT_NEAR(y[i], gelu_exact(x[i]), 1e-6 * (1 + std::fabs(x[i]))) << n;
            EXPECT_EQ(y[n], 123.0f) << "written past the end at " << n;
        }
    });
}

TEST(VectorGelu, AsANodeOnAnyNumberOfThreads) {
    tvk::BackendPtr cpu(tvk::cpu_backend_new());
    tvk::ContextPtr data(ggml_init(ggml_init_params{2 * ggml_tensor_overhead(), nullptr, true}));
    ggml_tensor* x = ggml_new_tensor_2d(data.get(), GGML_TYPE_F32, 1001, 7);
    tvk::BufferPtr buffer(ggml_backend_alloc_ctx_tensors(data.get(), cpu.get()));
    std::vector<float> xv(static_cast<size_t>(ggml_nelements(x)));
    for (size_t i = 0; i < xv.size(); ++i) xv[i] = std::sin(static_cast<float>(i)) * 6.0f;
    ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
    tvk::ContextPtr graphs(ggml_init(ggml_init_params{4 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    ggml_tensor* y = tvk::gelu_erf(graphs.get(), x);
    ggml_cgraph* gf = ggml_new_graph(graphs.get());
    ggml_build_forward_expand(gf, y);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu.get()));
    ggml_gallocr_alloc_graph(alloc, gf);
    std::vector<float> first;
    for (int threads : {1, 3, 16}) {
        tvk::set_threads_of(cpu.get(), threads);
        ASSERT_EQ(ggml_backend_graph_compute(cpu.get(), gf), GGML_STATUS_SUCCESS);
        std::vector<float> yv(xv.size());
        ggml_backend_tensor_get(y, yv.data(), 0, yv.size() * sizeof(float));
        for (size_t i = 0; i < xv.size(); ++i) ASSERT_NEAR(yv[i], gelu_exact(xv[i]), 1e-6 * (1 + std::fabs(xv[i])));
        if (first.empty())
            first = yv;
        else
            EXPECT_EQ(yv, first) << threads << " threads";
    }
    ggml_gallocr_free(alloc);
}

}  // namespace
