// The profile reports' arithmetic: step percentiles and per-kind node counts.
#include <gtest/gtest.h>

#include <vector>

#include "blocks/profile.h"

namespace {

// A percentile is one of the sorted values, never a blend of two neighbours: the index is floor((n
// - 1) * pct / 100), and an empty list gives 0.
TEST(BlocksProfile, PercentilesPickTheFloorIndexOfTheSortedSteps) {
    struct Case {
        std::vector<double> sorted;
        int pct;
        double want;
    } cases[] = {
        {{}, 50, 0.0},
        {{4.0}, 99, 4.0},
        {{1, 2}, 50, 1},               // floor(1 * 0.5) = 0
        {{1, 2, 3}, 50, 2},            // floor(2 * 0.5) = 1
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 90, 10},  // floor(10 * 0.9) = 9 exactly, not 8
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 99, 10},  // floor(9.9) = 9
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 100, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sorted.size()) + " at " + std::to_string(c.pct));
        EXPECT_DOUBLE_EQ(tvk::blocks::sorted_percentile(c.sorted, c.pct), c.want);
    }
    // An empty list has mean 0 here, not the NaN that 0 / 0 would give.
    EXPECT_DOUBLE_EQ(tvk::blocks::mean_of({}), 0.0);
    EXPECT_DOUBLE_EQ(tvk::blocks::mean_of({1, 2, 6}), 3.0);
}

TEST(BlocksProfile, GraphNodesCountedPerKindInKindOrder) {
    // The last argument is no_alloc: tensors get a shape and an op but no data, so 1 MiB is ample,
    // and the graph may be counted but not computed.
    ggml_context* ctx = ggml_init(ggml_init_params{size_t(1) << 20, nullptr, true});
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 4);
    ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 4);
    ggml_tensor* x = ggml_mul_mat(ctx, a, b);
    x = ggml_add(ctx, ggml_mul_mat(ctx, a, x), b);
    x = ggml_silu(ctx, ggml_add(ctx, x, a));
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, x);
    const auto counts = tvk::blocks::count_graph_ops(gf);
    // The order is that of the ggml_op enum, not of the graph, whose first node is a ggml_mul_mat.
    // The inputs a and b have no op and are not counted, and ggml_silu is stored as GGML_OP_UNARY.
    const std::vector<std::pair<ggml_op, int>> want{{GGML_OP_ADD, 2}, {GGML_OP_MUL_MAT, 2}, {GGML_OP_UNARY, 1}};
    EXPECT_EQ(counts, want);
    ggml_free(ctx);
}

}  // namespace
