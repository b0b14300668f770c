// ggml from the dependency cache: a small graph computed on the CPU backend.
#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <vector>

#include "backend.h"

TEST(GgmlLink, MatrixProductOnTheCpuBackend) {
    ggml_init_params params{.mem_size = 16 * 1024 * 1024, .mem_buffer = nullptr, .no_alloc = false};
    ggml_context* ctx = ggml_init(params);
    ASSERT_NE(ctx, nullptr);
    // a: 2x3 (ne0 = 3 columns), b: 2x3; mul_mat gives a 2x2 of dot products of rows.
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    const float av[] = {1, 2, 3, 4, 5, 6};
    const float bv[] = {1, 0, 1, 0, 1, 0};
    std::copy(av, av + 6, static_cast<float*>(a->data));
    std::copy(bv, bv + 6, static_cast<float*>(b->data));
    ggml_tensor* c = ggml_mul_mat(ctx, a, b);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, c);

    ggml_backend_t cpu = tvk::cpu_backend_new();
    ASSERT_NE(cpu, nullptr);
    ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
    const float* out = static_cast<const float*>(c->data);
    // c[j][i] = dot(a row i, b row j)
    EXPECT_FLOAT_EQ(out[0], 4);   // a0.b0 = 1+3
    EXPECT_FLOAT_EQ(out[1], 10);  // a1.b0 = 4+6
    EXPECT_FLOAT_EQ(out[2], 2);   // a0.b1
    EXPECT_FLOAT_EQ(out[3], 5);   // a1.b1
    ggml_backend_free(cpu);
    ggml_free(ctx);
}
