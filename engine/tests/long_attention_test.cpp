// An encoder's attention of many queries over many keys: ggml's own flash
// attention's values within float rounding for every edge of its tiles
// (queries past a unit of 32 or a tile of 4, keys past 64, head widths of 64
// and 128) at each vector width the CPU runs, the same on any number of
// threads, and ggml's where it does not apply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "cpu_graphs.h"
#include "long_attention.h"
#include "test_skips.h"

namespace {

// q [hd, n_q, H], k and v [hd, n_kv, H] as views of [hd, H, T] projections,
// the way an encoder's heads are.
class Attention : public tvk_test::Computed {
public:
    Attention(int64_t hd, int64_t H, int64_t n_q, int64_t n_kv, uint32_t seed) {
        data_.reset(ggml_init(ggml_init_params{4 * ggml_tensor_overhead(), nullptr, true}));
        ggml_tensor* q = ggml_new_tensor_3d(data_.get(), GGML_TYPE_F32, hd, H, n_q);
        ggml_tensor* k = ggml_new_tensor_3d(data_.get(), GGML_TYPE_F32, hd, H, n_kv);
        ggml_tensor* v = ggml_new_tensor_3d(data_.get(), GGML_TYPE_F32, hd, H, n_kv);
        buffer_.reset(ggml_backend_alloc_ctx_tensors(data_.get(), cpu_.get()));
        // Scores of a few units, so that the soft-max has both peaks and spread.
        for (ggml_tensor* t : {q, k, v}) {
            const std::vector<float> vals = tvk_test::uniform(static_cast<size_t>(ggml_nelements(t)), seed++, 1.5f);
            ggml_backend_tensor_set(t, vals.data(), 0, vals.size() * sizeof(float));
        }
        graphs_.reset(ggml_init(ggml_init_params{16 * ggml_tensor_overhead() + 3 * ggml_graph_overhead(), nullptr, true}));
        ggml_context* g = graphs_.get();
        auto by_head = [&](ggml_tensor* t) { return ggml_permute(g, t, 0, 2, 1, 3); };
        const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
        ours_ = tvk::long_attention(g, by_head(q), by_head(k), by_head(v), scale);
        ggmls_ = ggml_flash_attn_ext(g, by_head(q), by_head(k), by_head(v), nullptr, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(ggmls_, GGML_PREC_F32);
        if (ours_ != nullptr) ours_graph_ = graph_of(ours_);
        ggmls_graph_ = graph_of(ggmls_);
    }
    bool applies() const { return ours_ != nullptr && tvk::is_long_attention(ours_); }
    std::vector<float> ours(int threads) { return compute(ours_graph_, ours_, threads); }
    std::vector<float> ggmls(int threads) { return compute(ggmls_graph_, ggmls_, threads); }

private:
    ggml_tensor *ours_ = nullptr, *ggmls_ = nullptr;
    ggml_cgraph *ours_graph_ = nullptr, *ggmls_graph_ = nullptr;
};

TEST(LongAttention, GgmlsFlashAttentionsValuesAtEveryEdge) {
    if (tvk::simd_width() == 0) VOKRA_SKIP_HERE() << "this CPU has no AVX2; ggml's own attention is used";
    struct Shape {
        int64_t hd, H, n_q, n_kv;
    };
    const Shape shapes[] = {{64, 1, 32, 32}, {64, 3, 33, 65}, {64, 2, 70, 127}, {128, 2, 45, 200},
                            {64, 6, 150, 150}, {64, 4, 1500, 1500}};
    tvk_test::at_each_simd_width([&] {
        for (const Shape& s : shapes)
            for (int threads : {1, 3, 8}) {
                SCOPED_TRACE(testing::Message() << "hd " << s.hd << ", heads " << s.H << ", queries " << s.n_q
                                                << ", keys " << s.n_kv << ", " << threads << " threads");
                Attention a(s.hd, s.H, s.n_q, s.n_kv, static_cast<uint32_t>(s.n_q + s.n_kv));
                ASSERT_TRUE(a.applies());
                const std::vector<float> ours = a.ours(threads), ggmls = a.ggmls(threads);
                ASSERT_EQ(ours.size(), ggmls.size());
                for (size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours[i], ggmls[i], 2e-5f) << "value " << i;
            }
    });
}

TEST(LongAttention, TheSameOnAnyNumberOfThreads) {
    if (tvk::simd_width() == 0) VOKRA_SKIP_HERE() << "this CPU has no AVX2; ggml's own attention is used";
    tvk_test::at_each_simd_width([] {
        Attention a(64, 5, 99, 130, 11);
        const std::vector<float> one = a.ours(1);
        for (int threads : {2, 7, 16, 64}) EXPECT_EQ(a.ours(threads), one) << threads << " threads";
    });
}

TEST(LongAttention, GgmlsOwnWhereItDoesNotApply) {
    struct Case {
        const char* what;
        int64_t hd, H, n_q, n_kv;
    };
    const Case cases[] = {
        {"a decoding step's one query", 64, 4, 1, 200},
        {"fewer queries than a unit", 64, 4, 31, 200},
        {"fewer keys than a unit", 64, 4, 100, 31},
        {"heads of a width not a multiple of 64", 48, 4, 100, 100},
    };
    for (const Case& c : cases) EXPECT_FALSE(Attention(c.hd, c.H, c.n_q, c.n_kv, 5).applies()) << c.what;
}

}  // namespace
