// The 8-bit product of many columns: for each weight type it takes and each
// vector width the CPU has it for, as close to the exact product of the
// stored weights as ggml's own kernel is, for every shape's edges (rows past
// a panel, columns past a tile) and on any number of threads; and ggml's own
// product wherever it does not apply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "blocks/common.h"
#include "cpu_graphs.h"
#include "int8_product.h"
#include "test_skips.h"

namespace {

using tvk_test::uniform;

// A weight of `type` [k, rows] in a CPU buffer and an F32 x [k, cols].
class Product : public tvk_test::Computed {
public:
    Product(ggml_type type, int64_t k, int64_t rows, int64_t cols, uint32_t seed) {
        data_.reset(ggml_init(ggml_init_params{4 * ggml_tensor_overhead(), nullptr, true}));
        w_ = ggml_new_tensor_2d(data_.get(), type, k, rows);
        x_ = ggml_new_tensor_2d(data_.get(), GGML_TYPE_F32, k, cols);
        buffer_.reset(ggml_backend_alloc_ctx_tensors(data_.get(), cpu_.get()));
        // Rows of different sizes, and columns with a few large values (a
        // block's scale is its largest value).
        std::vector<float> wv = uniform(static_cast<size_t>(k * rows), seed, 1.0f);
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t i = 0; i < k; ++i) wv[r * k + i] *= 0.05f + static_cast<float>(r % 7);
        xv_ = uniform(static_cast<size_t>(k * cols), seed + 1, 1.0f);
        for (size_t i = 0; i < xv_.size(); i += 37) xv_[i] *= 20.0f;
        wq_ = tvk_test::set_weight(w_, wv);  // the weights as stored, for the exact product
        ggml_backend_tensor_set(x_, xv_.data(), 0, xv_.size() * sizeof(float));
        graphs_.reset(ggml_init(ggml_init_params{8 * ggml_tensor_overhead() + 3 * ggml_graph_overhead(), nullptr, true}));
        ours_ = tvk::mul_mat_f32acc(graphs_.get(), w_, x_);
        ggmls_ = ggml_mul_mat(graphs_.get(), w_, x_);
        ours_graph_ = graph_of(ours_);
        ggmls_graph_ = graph_of(ggmls_);
        k_ = k, rows_ = rows, cols_ = cols;
    }
    bool ours_is_int8() const { return tvk::is_int8_mul_mat(ours_); }
    std::vector<float> ours(int threads) { return compute(ours_graph_, ours_, threads); }
    std::vector<float> ggmls(int threads) { return compute(ggmls_graph_, ggmls_, threads); }
    // Σ w·x in double over the stored weights and the exact columns.
    std::vector<double> exact() const {
        std::vector<double> out(static_cast<size_t>(rows_ * cols_));
        for (int64_t c = 0; c < cols_; ++c)
            for (int64_t r = 0; r < rows_; ++r) {
                double s = 0;
                for (int64_t i = 0; i < k_; ++i) s += double(wq_[r * k_ + i]) * double(xv_[c * k_ + i]);
                out[c * rows_ + r] = s;
            }
        return out;
    }

private:
    ggml_tensor *w_ = nullptr, *x_ = nullptr, *ours_ = nullptr, *ggmls_ = nullptr;
    ggml_cgraph *ours_graph_ = nullptr, *ggmls_graph_ = nullptr;
    std::vector<float> xv_, wq_;
    int64_t k_ = 0, rows_ = 0, cols_ = 0;
};

// Root mean square of a - exact over the whole product, relative to the
// exact product's own.
double relative_error(const std::vector<float>& a, const std::vector<double>& exact) {
    double e = 0, n = 0;
    for (size_t i = 0; i < exact.size(); ++i) {
        e += (a[i] - exact[i]) * (a[i] - exact[i]);
        n += exact[i] * exact[i];
    }
    return std::sqrt(e / n);
}

// body() at each vector width this CPU has an 8-bit kernel for; false where none.
template <class Body>
bool at_each_int8_width(Body body) {
    bool ran = false;
    tvk_test::at_each_simd_width([&] {
        if (!tvk::int8_product_available()) return;
        ran = true;
        body();
    });
    return ran;
}

TEST(Int8Product, AsCloseToTheExactProductAsGgmlsOwnAtEveryEdge) {
    struct Shape {
        int64_t k, rows, cols;
    };
    // A block alone; rows past a panel of 32 and fewer than a register of
    // 16; columns past a tile of 4 (or 3); the widths of real encoders.
    const Shape shapes[] = {{32, 32, 16}, {32, 1, 17}, {96, 33, 18}, {160, 15, 19}, {384, 100, 23},
                            {768, 48, 64}, {1536, 40, 37}};
    const bool ran = at_each_int8_width([&] {
        for (ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_Q5_0, GGML_TYPE_Q4_0})
            for (const Shape& s : shapes)
                for (int threads : {1, 3, 8}) {
                    SCOPED_TRACE(testing::Message() << ggml_type_name(type) << ", k " << s.k << ", rows " << s.rows
                                                    << ", cols " << s.cols << ", " << threads << " threads");
                    Product p(type, s.k, s.rows, s.cols, static_cast<uint32_t>(s.k + s.rows + s.cols));
                    ASSERT_TRUE(p.ours_is_int8());
                    const std::vector<double> exact = p.exact();
                    const std::vector<float> ours = p.ours(threads), ggmls = p.ggmls(threads);
                    ASSERT_EQ(ours.size(), exact.size());
                    const double e_ours = relative_error(ours, exact), e_ggml = relative_error(ggmls, exact);
                    EXPECT_LE(e_ours, 1.05 * e_ggml + 1e-6) << "ggml's error " << e_ggml;
                    // Every value, not only the whole: no column or row left out.
                    double worst_ggml = 0;
                    for (size_t i = 0; i < exact.size(); ++i)
                        worst_ggml = std::max(worst_ggml, std::fabs(ggmls[i] - exact[i]));
                    for (size_t i = 0; i < exact.size(); ++i)
                        ASSERT_NEAR(ours[i], exact[i], 1.5 * worst_ggml + 1e-5) << "value " << i;
                }
    });
    if (!ran) VOKRA_SKIP_HERE() << "this CPU has no VNNI; ggml's own product is used";
}

TEST(Int8Product, TheSameOnAnyNumberOfThreads) {
    // More columns than a thread's run of them, and more threads than panels.
    const bool ran = at_each_int8_width([] {
        Product p(GGML_TYPE_Q8_0, 256, 70, 150, 7);
        const std::vector<float> one = p.ours(1);
        for (int threads : {2, 5, 15, 64}) EXPECT_EQ(p.ours(threads), one) << threads << " threads";
    });
    if (!ran) VOKRA_SKIP_HERE() << "this CPU has no VNNI; ggml's own product is used";
}

TEST(Int8Product, GgmlsOwnWhereItDoesNotApply) {
    struct Case {
        const char* what;
        ggml_type type;
        int64_t k, rows, cols;
    };
    const Case cases[] = {
        {"fewer columns than a product bound by memory", GGML_TYPE_Q8_0, 64, 32, tvk::kInt8ProductMinColumns - 1},
        {"one column (a decoding step)", GGML_TYPE_Q8_0, 64, 32, 1},
        {"a weight type with an offset per block", GGML_TYPE_Q5_1, 64, 32, 32},
        {"a weight type of blocks of 256", GGML_TYPE_Q4_K, 256, 32, 32},
        {"a half-precision weight", GGML_TYPE_F16, 64, 32, 32},
        {"a float weight", GGML_TYPE_F32, 64, 32, 32},
    };
    for (const Case& c : cases) {
        Product p(c.type, c.k, c.rows, c.cols, 3);
        EXPECT_FALSE(p.ours_is_int8()) << c.what;
        EXPECT_EQ(p.ours(2), p.ggmls(2)) << c.what;
    }
}

}  // namespace
