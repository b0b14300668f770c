// A matrix product whose rows (and an attention whose heads) the computing
// thread shares with a helper it never waits for long: the result is ggml's own
// bit for bit, however the helper behaves, and only a thread alone on its CPU
// with none idle gets one.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "compute_pool.h"
#include "cpu_graphs.h"
#include "graph_threads.h"
#include "handles.h"
#include "helped_product.h"
#include "process_memory.h"
#include "test_skips.h"

using namespace std::chrono_literals;

namespace {

int process_tasks() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// The threads of the process once those that ended are gone: a joined
// thread is still listed while the kernel ends it, on a busy machine for
// some milliseconds after its join returned. A thread left running is
// still counted after the 5 s.
int process_tasks_settled(int want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int n = process_tasks();
    while (n != want && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = process_tasks();
    }
    return n;
}

using tvk_test::Computed;
using tvk_test::uniform;

// A weight of `type` in a CPU buffer, an F32 x, and two graphs over them:
// ggml's own product and the helped one. A kernel-shaped weight is stored
// [1, k, rows] (a pointwise convolution's) and multiplied as reshaped.
enum class Stored { Flat, AsKernel };
class Fixture : public Computed {
public:
    Fixture(ggml_type type, int64_t k, int64_t rows, int64_t cols, Stored stored = Stored::Flat, uint32_t seed = 1) {
        data_.reset(ggml_init(ggml_init_params{4 * ggml_tensor_overhead(), nullptr, true}));
        w_ = stored == Stored::Flat ? ggml_new_tensor_2d(data_.get(), type, k, rows)
                                    : ggml_new_tensor_3d(data_.get(), type, 1, k, rows);
        x_ = ggml_new_tensor_2d(data_.get(), GGML_TYPE_F32, k, cols);
        buffer_.reset(ggml_backend_alloc_ctx_tensors(data_.get(), cpu_.get()));
        tvk_test::set_weight(w_, uniform(static_cast<size_t>(k * rows), seed));
        set_x(seed + 1);
        graphs_.reset(ggml_init(ggml_init_params{8 * ggml_tensor_overhead() + 3 * ggml_graph_overhead(), nullptr, true}));
        if (stored == Stored::AsKernel) w_ = ggml_reshape_2d(graphs_.get(), w_, k, rows);
        plain_ = ggml_mul_mat(graphs_.get(), w_, x_);
        helped_ = tvk::helped_mul_mat(graphs_.get(), w_, x_);
        plain_graph_ = graph_of(plain_);
        helped_graph_ = graph_of(helped_);
    }

    void set_x(uint32_t seed) {
        const std::vector<float> xv = uniform(static_cast<size_t>(ggml_nelements(x_)), seed);
        ggml_backend_tensor_set(x_, xv.data(), 0, xv.size() * sizeof(float));
    }
    bool helped_node() const { return tvk::is_helped_mul_mat(helped_); }
    // ggml's own product on `threads` threads.
    std::vector<float> plain(int threads = 1) { return compute(plain_graph_, plain_, threads); }
    std::vector<float> helped(int threads = 1) { return compute(helped_graph_, helped_, threads); }
    // The helped product through the engine's compute_graph (its thread rule).
    std::vector<float> through_engine(int32_t requested) { return Computed::through_engine(helped_graph_, helped_, requested); }
    // The helped product and ggml's own of the same shape in one graph (half
    // of its work not helped) through compute_graph: the helped one's values.
    std::vector<float> beside_plain_through_engine(int32_t requested) {
        if (both_graph_ == nullptr) {
            both_graph_ = ggml_new_graph(graphs_.get());
            ggml_build_forward_expand(both_graph_, plain_);
            ggml_build_forward_expand(both_graph_, helped_);
        }
        return Computed::through_engine(both_graph_, helped_, requested);
    }
    ggml_tensor* helped_tensor() const { return helped_; }
    int64_t chunks(int64_t chunk_rows) const { return (w_->ne[1] + chunk_rows - 1) / chunk_rows; }

private:
    ggml_tensor *w_ = nullptr, *x_ = nullptr, *plain_ = nullptr, *helped_ = nullptr;
    ggml_cgraph *plain_graph_ = nullptr, *helped_graph_ = nullptr, *both_graph_ = nullptr;
};

// One query's heads over a layer of a key/value cache laid out as the
// decoders' (rows of all heads' values, a head hd values of a row) and a
// mask hiding the last keys (or none), with ggml's own flash attention and
// the helped one over them.
class AttentionFixture : public Computed {
public:
    AttentionFixture(ggml_type kv_type, int64_t hd, int64_t heads, int64_t keys, bool masked, uint32_t seed = 1)
        : heads_(heads) {
        const int64_t d = hd * heads;
        data_.reset(ggml_init(ggml_init_params{4 * ggml_tensor_overhead(), nullptr, true}));
        q_ = ggml_new_tensor_2d(data_.get(), GGML_TYPE_F32, d, 1);
        ggml_tensor* cache_k = ggml_new_tensor_1d(data_.get(), kv_type, d * keys);
        ggml_tensor* cache_v = ggml_new_tensor_1d(data_.get(), kv_type, d * keys);
        ggml_tensor* mask = masked ? ggml_new_tensor_2d(data_.get(), GGML_TYPE_F16, keys, 1) : nullptr;
        buffer_.reset(ggml_backend_alloc_ctx_tensors(data_.get(), cpu_.get()));
        set_values(cache_k, uniform(static_cast<size_t>(d * keys), seed + 10));
        set_values(cache_v, uniform(static_cast<size_t>(d * keys), seed + 11));
        if (mask != nullptr) {
            std::vector<float> m(static_cast<size_t>(keys), 0.0f);
            for (int64_t j = keys - keys / 8; j < keys; ++j) m[static_cast<size_t>(j)] = -INFINITY;
            set_values(mask, m);
        }
        set_x(seed + 1);  // as Fixture's x
        graphs_.reset(ggml_init(ggml_init_params{16 * ggml_tensor_overhead() + 3 * ggml_graph_overhead(), nullptr, true}));
        ggml_context* g = graphs_.get();
        ggml_tensor* q = ggml_permute(g, ggml_reshape_4d(g, q_, hd, heads, 1, 1), 0, 2, 1, 3);  // [hd, 1, H]
        const size_t es = ggml_type_size(kv_type);
        auto heads_of = [&](ggml_tensor* cache) {
            return ggml_view_4d(g, cache, hd, keys, heads, 1, es * d, es * hd, es * d * keys, 0);
        };
        const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
        plain_ = ggml_flash_attn_ext(g, q, heads_of(cache_k), heads_of(cache_v), mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(plain_, GGML_PREC_F32);
        helped_ = tvk::helped_flash_attn_ext(g, q, heads_of(cache_k), heads_of(cache_v), mask, scale);
        plain_graph_ = graph_of(plain_);
        helped_graph_ = graph_of(helped_);
    }

    void set_x(uint32_t seed) { set_values(q_, uniform(static_cast<size_t>(ggml_nelements(q_)), seed)); }
    bool helped_node() const { return tvk::is_helped_attention(helped_); }
    std::vector<float> plain(int threads = 1) { return compute(plain_graph_, plain_, threads); }
    std::vector<float> helped(int threads = 1) { return compute(helped_graph_, helped_, threads); }
    ggml_tensor* helped_tensor() const { return helped_; }
    ggml_tensor* plain_tensor() const { return plain_; }
    int64_t chunks(int64_t) const { return heads_; }  // a head each

private:
    static void set_values(ggml_tensor* t, const std::vector<float>& v) {
        if (t->type == GGML_TYPE_F32) return ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
        std::vector<ggml_fp16_t> h(v.size());
        ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
        ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    }

    int64_t heads_;
    ggml_tensor *q_ = nullptr, *plain_ = nullptr, *helped_ = nullptr;
    ggml_cgraph *plain_graph_ = nullptr, *helped_graph_ = nullptr;
};

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && !a.empty() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct ChunkRows {
    explicit ChunkRows(int64_t rows) { tvk::set_chunk_rows_for_testing(rows); }
    ~ChunkRows() { tvk::set_chunk_rows_for_testing(0); }
};
// Every product offered to the helper, whatever the guard says.
struct UseHelper {
    UseHelper() : was(tvk::use_product_helpers(1)) { tvk::set_helper_always_for_testing(true); }
    ~UseHelper() {
        tvk::set_helper_always_for_testing(false);
        tvk::use_product_helpers(was);
    }
    int was;
};
struct HelperPause {
    explicit HelperPause(std::function<void(int64_t)> f) { tvk::set_helper_pause_for_testing(std::move(f)); }
    ~HelperPause() { tvk::set_helper_pause_for_testing({}); }
};
// The guard's times on a clock that moves only as the thread that made it
// reads it, a microsecond each time, and not while it is held still: a
// product takes as long as the steps it times, and none is slowed by the
// machine's other work. A helper reads it (when it takes a chunk) without
// moving it.
struct StepClock {
    StepClock() {
        tvk::set_guard_clock_for_testing([this] {
            if (std::this_thread::get_id() != owner || still.load()) return ns.load();
            return ns += 1000;
        });
    }
    ~StepClock() { tvk::set_guard_clock_for_testing({}); }
    StepClock(const StepClock&) = delete;
    StepClock& operator=(const StepClock&) = delete;
    const std::thread::id owner = std::this_thread::get_id();
    std::atomic<int64_t> ns{int64_t{1} << 30};
    std::atomic<bool> still{false};
};
struct HeldChunkWait {
    explicit HeldChunkWait(std::function<void(int64_t)> f) { tvk::set_held_chunk_wait_for_testing(std::move(f)); }
    ~HeldChunkWait() { tvk::set_held_chunk_wait_for_testing({}); }
};

// Holds the calling thread until done() or a few seconds have passed;
// false where the time ran out. A helper held so is put aside for as long
// as the test wants, however the CPUs are shared.
template <class Done>
bool hold_until(Done done, std::chrono::milliseconds most = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + most;
    while (!done())
        if (std::chrono::steady_clock::now() > until) return false;
        else std::this_thread::sleep_for(std::chrono::microseconds(50));
    return true;
}

// The weight types the models' files hold, for one column (a decoding
// step's) and several (an encoder's frames), with row counts that are no
// multiple of a chunk, a multiple of 4 and not (ggml's tiled product of
// several columns takes the former only; 650 rows in chunks of 64 would end
// in a chunk of 10 and start with chunks of 64: both kernels in one product).
TEST(HelpedProduct, EqualsGgmlsOwnProductBitForBit) {
    struct Case {
        ggml_type type;
        int64_t k, rows_by_4, rows_other;
        Stored stored = Stored::Flat;
    };
    const Case cases[] = {
        {GGML_TYPE_F32, 64, 332, 333},   {GGML_TYPE_F16, 512, 1000, 1001}, {GGML_TYPE_BF16, 256, 516, 517},
        {GGML_TYPE_Q8_0, 512, 776, 777}, {GGML_TYPE_Q4_0, 256, 652, 650},  {GGML_TYPE_Q4_1, 256, 652, 650},
        {GGML_TYPE_Q5_0, 256, 652, 650}, {GGML_TYPE_Q5_1, 256, 652, 650},  {GGML_TYPE_Q4_K, 512, 300, 301},
        {GGML_TYPE_Q5_K, 512, 300, 301}, {GGML_TYPE_Q6_K, 512, 300, 301}, {GGML_TYPE_F32, 64, 332, 333, Stored::AsKernel},
    };
    const ChunkRows chunk(64);
    for (const Case& c : cases)
        for (const int64_t rows : {c.rows_by_4, c.rows_other})
            for (const int64_t cols : {1, 2, 13}) {
                SCOPED_TRACE(std::string(ggml_type_name(c.type)) + (c.stored == Stored::AsKernel ? " as a kernel" : "") +
                             " rows " + std::to_string(rows) + " columns " + std::to_string(cols));
                Fixture f(c.type, c.k, rows, cols, c.stored);
                ASSERT_TRUE(f.helped_node());
                const std::vector<float> want = f.plain(1);
                EXPECT_TRUE(same_bits(f.plain(3), want)) << "ggml's own product differs between thread counts";
                {
                    const UseHelper helper;
                    for (int round = 0; round < 3; ++round) {
                        EXPECT_TRUE(same_bits(f.helped(1), want)) << "with the helper, round " << round;
                        const tvk::HelpedShares s = tvk::last_helped_shares();
                        EXPECT_GT(s.chunks, rows / 64) << "cut into chunks of at most 64 rows";
                        EXPECT_EQ(s.own + s.helper + s.taken_back, s.chunks);
                    }
                }
                EXPECT_TRUE(same_bits(f.helped(1), want)) << "alone";
                EXPECT_TRUE(same_bits(f.helped(3), want)) << "on a team of three";
            }
}

// Where the helped node cannot share rows, it is ggml's own product node.
TEST(HelpedProduct, FallsBackToGgmlsOwnProduct) {
    tvk::ContextPtr ctx(ggml_init(ggml_init_params{8 * ggml_tensor_overhead(), nullptr, true}));
    tvk::BackendPtr cpu(tvk::cpu_backend_new());
    ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 64, 32);
    ggml_tensor* w3 = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, 64, 32, 2);
    ggml_tensor* x16 = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 64, 1);
    ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 1);
    ggml_tensor* x3 = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 64, 1, 2);
    ggml_tensor* x_rows = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 3, 64);
    ggml_tensor* w_q2 = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q2_K, 256, 32);
    ggml_tensor* x256 = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 256, 4);
    {
        tvk::ContextPtr graph(ggml_init(ggml_init_params{8 * ggml_tensor_overhead(), nullptr, true}));
        EXPECT_EQ(tvk::helped_mul_mat(graph.get(), w, x)->op, GGML_OP_MUL_MAT) << "a weight in no buffer";
    }
    tvk::BufferPtr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu.get()));
    struct Case {
        const char* what;
        ggml_tensor *w, *x;
    };
    tvk::ContextPtr views(ggml_init(ggml_init_params{4 * ggml_tensor_overhead(), nullptr, true}));
    ggml_tensor* x_strided = ggml_transpose(views.get(), x_rows);  // [64, 3], not contiguous
    const Case cases[] = {{"an F16 x", w, x16},
                          {"a 3-D weight", w3, x3},
                          {"a 3-D x", w, x3},
                          {"a strided x", w, x_strided},
                          {"a weight type outside the table", w_q2, x256}};
    for (const Case& c : cases) {
        tvk::ContextPtr graph(ggml_init(ggml_init_params{8 * ggml_tensor_overhead(), nullptr, true}));
        ggml_tensor* t = tvk::helped_mul_mat(graph.get(), c.w, c.x);
        EXPECT_EQ(t->op, GGML_OP_MUL_MAT) << c.what;
        EXPECT_FALSE(tvk::is_helped_mul_mat(t)) << c.what;
    }
    tvk::ContextPtr graph(ggml_init(ggml_init_params{8 * ggml_tensor_overhead(), nullptr, true}));
    EXPECT_TRUE(tvk::is_helped_mul_mat(tvk::helped_mul_mat(graph.get(), w, x)));
    EXPECT_FALSE(tvk::is_helped_mul_mat(nullptr));
}

// One query's flash attention over a cache as the decoders lay it out (the
// heads of a row side by side), split and not split by ggml over its keys
// (from 512 keys one thread's attention sums them as partials), with and
// without a mask: each head is ggml's own one-thread attention of it, alone,
// with the helper (which takes some heads) and on a team.
TEST(HelpedAttention, EqualsGgmlsOwnOnOneThreadBitForBit) {
    struct Case {
        ggml_type type;
        int64_t hd, heads, keys;
        bool masked;
    };
    const Case cases[] = {
        {GGML_TYPE_F16, 64, 8, 1500, true},  {GGML_TYPE_F16, 64, 20, 1500, false}, {GGML_TYPE_F32, 64, 6, 512, true},
        {GGML_TYPE_F32, 64, 6, 300, true},   {GGML_TYPE_F16, 32, 4, 77, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(ggml_type_name(c.type)) + " " + std::to_string(c.heads) + " heads of " +
                     std::to_string(c.hd) + ", " + std::to_string(c.keys) + " keys" + (c.masked ? ", masked" : ""));
        AttentionFixture f(c.type, c.hd, c.heads, c.keys, c.masked);
        ASSERT_TRUE(f.helped_node());
        const std::vector<float> want = f.plain(1);
        ASSERT_EQ(want.size(), static_cast<size_t>(c.hd * c.heads));
        EXPECT_TRUE(same_bits(f.helped(1), want)) << "alone";
        {
            const UseHelper helper;
            for (int round = 0; round < 3; ++round) {
                EXPECT_TRUE(same_bits(f.helped(1), want)) << "with the helper, round " << round;
                const tvk::HelpedShares s = tvk::last_helped_shares();
                EXPECT_EQ(s.chunks, c.heads) << "a head each";
                EXPECT_EQ(s.own + s.helper + s.taken_back, s.chunks);
            }
        }
        EXPECT_TRUE(same_bits(f.helped(3), want)) << "on a team of three";
    }
}

// Where the heads cannot be shared so, the node is ggml's own attention.
TEST(HelpedAttention, FallsBackToGgmlsOwn) {
    tvk::BackendPtr cpu(tvk::cpu_backend_new());
    tvk::ContextPtr ctx(ggml_init(ggml_init_params{16 * ggml_tensor_overhead(), nullptr, true}));
    ggml_context* c = ctx.get();
    ggml_tensor* q = ggml_new_tensor_3d(c, GGML_TYPE_F32, 64, 1, 8);
    ggml_tensor* q2 = ggml_new_tensor_3d(c, GGML_TYPE_F32, 64, 2, 8);
    ggml_tensor* k = ggml_new_tensor_3d(c, GGML_TYPE_F16, 64, 100, 8);
    ggml_tensor* k4 = ggml_new_tensor_3d(c, GGML_TYPE_F16, 64, 100, 4);
    ggml_tensor* k_q8 = ggml_new_tensor_3d(c, GGML_TYPE_Q8_0, 64, 100, 8);
    ggml_tensor* mask = ggml_new_tensor_2d(c, GGML_TYPE_F16, 100, 1);
    ggml_tensor* mask_heads = ggml_new_tensor_3d(c, GGML_TYPE_F16, 100, 1, 8);
    {
        tvk::ContextPtr graph(ggml_init(ggml_init_params{8 * ggml_tensor_overhead(), nullptr, true}));
        ggml_tensor* t = tvk::helped_flash_attn_ext(graph.get(), q, k, k, mask, 0.125f);
        EXPECT_EQ(t->op, GGML_OP_FLASH_ATTN_EXT) << "keys in no buffer";
    }
    tvk::BufferPtr buffer(ggml_backend_alloc_ctx_tensors(c, cpu.get()));
    struct Case {
        const char* what;
        ggml_tensor *q, *k, *v, *mask;
    };
    const Case cases[] = {{"two queries", q2, k, k, nullptr},
                          {"fewer key heads than query heads", q, k4, k4, nullptr},
                          {"quantized keys and values", q, k_q8, k_q8, nullptr},
                          {"a mask for each head", q, k, k, mask_heads}};
    for (const Case& cs : cases) {
        tvk::ContextPtr graph(ggml_init(ggml_init_params{8 * ggml_tensor_overhead(), nullptr, true}));
        ggml_tensor* t = tvk::helped_flash_attn_ext(graph.get(), cs.q, cs.k, cs.v, cs.mask, 0.125f);
        EXPECT_EQ(t->op, GGML_OP_FLASH_ATTN_EXT) << cs.what;
        EXPECT_FALSE(tvk::is_helped_attention(t)) << cs.what;
    }
    tvk::ContextPtr graph(ggml_init(ggml_init_params{8 * ggml_tensor_overhead(), nullptr, true}));
    ggml_tensor* t = tvk::helped_flash_attn_ext(graph.get(), q, k, k, mask, 0.125f);
    EXPECT_TRUE(tvk::is_helped_attention(t));
    EXPECT_FALSE(tvk::is_helped_mul_mat(t));
}

// A helper the scheduler puts aside in a chunk, one put aside in every
// chunk, and one stopped with its thread while it is in a chunk: the thread
// takes their chunks back, the result is right, the product (or attention)
// never waits for the helper, a chunk of an ended one never lands in a later
// one's output, and no helper thread is left once its thread has ended. A
// helper is held in its chunk until its product has returned (or the test
// lets it go): a product that waited for it would return only once the hold
// ran out.
TEST(HelpedProduct, AHelperPutAsideOrStoppedNeitherDelaysNorSpoilsTheProduct) {
    if (platform::system::process_cpus() < 2) VOKRA_SKIP_HERE() << "needs two CPUs or more";  // a helper keeps off the thread's
    enum class Ends { WithTheTest, InAChunk };
    struct Case {
        const char* what;
        bool every_chunk;  // held until its product returned, else only the first chunk until let go
        Ends ends;
    };
    const Case cases[] = {
        {"put aside in its first chunk", false, Ends::WithTheTest},
        {"put aside in every chunk", true, Ends::WithTheTest},
        {"stopped in a chunk with its thread", false, Ends::InAChunk},
    };
    const ChunkRows chunk(64);
    for (const Case& c : cases)
        for (const bool attention : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (attention ? ", an attention" : ", a product"));
        const int helpers_before = tvk::helper_threads_running();
        const int tasks_before = process_tasks();
        std::atomic<int> paused{0}, started{0}, returned{0};
        std::atomic<bool> first{true}, let_go{false}, waited_for{false};
        const HelperPause pause([&](int64_t) {
            if (!c.every_chunk && !first.exchange(false)) return;
            ++paused;
            const int of = started.load();
            // One stopped with its thread is let go by the time running out,
            // while its thread ends.
            const auto most = c.ends == Ends::InAChunk ? 400ms : 5000ms;
            const bool let = hold_until([&] { return let_go.load() || (c.every_chunk && returned.load() >= of); }, most);
            if (!let && returned.load() < of) waited_for = true;  // its product outlasted the hold
        });
        auto body = [&](auto& f) {
            const std::vector<float> want1 = f.plain(1);
            f.set_x(7);
            const std::vector<float> want2 = f.plain(1);
            f.set_x(2);  // back to the first x
            const UseHelper helper;
            int n = 0;
            auto helped = [&] {
                started = ++n;
                std::vector<float> got = f.helped(1);
                returned = n;
                return got;
            };
            // The helper wakes while the thread computes: products until it took a chunk.
            for (int tries = 0; tries < 200 && paused.load() == 0; ++tries) {
                const std::vector<float> got1 = helped();
                const tvk::HelpedShares s1 = tvk::last_helped_shares();
                ASSERT_TRUE(same_bits(got1, want1)) << "product " << tries;
                ASSERT_FALSE(waited_for.load()) << "the product waited for its helper";
                ASSERT_EQ(s1.own + s1.helper + s1.taken_back, s1.chunks);
                ASSERT_EQ(s1.chunks, f.chunks(64));
            }
            // The next product into the same output while the helper is
            // still inside a chunk of the first.
            f.set_x(7);
            EXPECT_TRUE(same_bits(helped(), want2)) << "a later product's output";
            if (c.ends == Ends::WithTheTest) {
                let_go = true;
                tvk::quiesce_product_helpers();  // the helper is out of its chunk
                EXPECT_TRUE(same_bits(f.values(f.helped_tensor()), want2)) << "written after its product ended";
                f.set_x(2);
                EXPECT_TRUE(same_bits(helped(), want1));
            }
            EXPECT_FALSE(waited_for.load()) << "a product waited for its helper";
            EXPECT_GE(paused.load(), 1) << "the helper took no chunk";
        };
        std::thread owner([&] {
            if (attention) {
                AttentionFixture f(GGML_TYPE_F16, 64, 20, 1500, true);
                body(f);
            } else {
                Fixture f(GGML_TYPE_F16, 512, 16000, 1);
                body(f);
            }
        });
        owner.join();
        EXPECT_EQ(tvk::helper_threads_running(), helpers_before);
        EXPECT_EQ(process_tasks_settled(tasks_before), tasks_before) << "a thread was left";
    }
}

// The voluntary switches of the process's helper threads so far: each one a
// sleep, for a helper that found no product to take.
long helper_sleeps() {
    long n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string task = std::string("/proc/self/task/") + e->d_name;
            std::ifstream comm(task + "/comm");
            std::string name;
            if (!std::getline(comm, name) || name != "tvk-helper") continue;
            std::ifstream status(task + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n += std::atol(line.c_str() + 24);
        }
        closedir(d);
    }
    return n;
}

// Busy for `d` on the calling thread, as a decoding step's own nodes keep
// its thread between two products.
void busy_for(std::chrono::microseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// A helper done with a product is still on its CPU for the next one a
// decoding step's nodes later, instead of asleep: where no CPU is idle a
// woken helper waits for its CPU behind a neighbour's slice, longer than the
// product it was woken for.
TEST(HelpedProduct, AHelperDoneWithAProductTakesTheNextWithoutSleeping) {
    if (platform::system::process_cpus() < 2) VOKRA_SKIP_HERE() << "needs two CPUs or more";  // a helper keeps off the thread's
    const ChunkRows chunk(64);
    constexpr int kProducts = 200;
    long sleeps = -1;
    int shared = 0;
    std::thread owner([&] {  // a thread of its own, so its helper ends with it
        Fixture f(GGML_TYPE_F16, 512, 1024, 1);
        const std::vector<float> want = f.plain(1);
        const UseHelper helper;
        ASSERT_TRUE(same_bits(f.helped(1), want));  // starts the helper
        std::this_thread::sleep_for(20ms);
        const long before = helper_sleeps();
        for (int product = 0; product < kProducts; ++product) {
            busy_for(100us);
            ASSERT_TRUE(same_bits(f.helped(1), want)) << "product " << product;
            const tvk::HelpedShares s = tvk::last_helped_shares();
            if (s.helper > 0) ++shared;
        }
        sleeps = helper_sleeps() - before;
    });
    owner.join();
    EXPECT_LT(sleeps, kProducts / 2) << "the helper slept between products " << sleeps << " times of " << kProducts;
    EXPECT_GT(shared, 0) << "products whose chunks the helper computed";
}

// Once no chunk is left to take, the thread waits for a chunk its helper is
// computing instead of computing it again; it takes back a chunk whose
// helper is put aside once twice its own chunk time has passed. On the step
// clock: the thread's own chunk takes a step, and where the helper computes
// the clock stands still from the thread's wait on, so its time is never up
// before the helper is done; a helper put aside is held until the product
// has returned, which a product that waited for it would not do before the
// hold ran out.
TEST(HelpedProduct, TheThreadWaitsForAChunkItsHelperIsComputingButNotForOnePutAside) {
    if (platform::system::process_cpus() < 2) VOKRA_SKIP_HERE() << "needs two CPUs or more";  // a helper keeps off the thread's
    struct Case {
        const char* what;
        bool put_aside;  // else it computes once the thread waits for it
    };
    const Case cases[] = {{"computing", false}, {"put aside", true}};
    // A large chunk, which the thread takes first, and one of a few rows,
    // which the helper takes while the thread computes the large one.
    constexpr int64_t kRows = 2048, kLast = 8;
    const ChunkRows chunk(kRows);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int counted = 0, waited = 0;
        std::thread owner([&] {
            Fixture f(GGML_TYPE_F16, 4096, kRows + kLast, 1);
            const std::vector<float> want = f.plain(1);
            StepClock clock;
            std::atomic<int64_t> helpers_chunk{-1}, waits_for{-1};
            std::atomic<bool> returned{false}, hold_ran_out{false};
            const HelperPause pause([&](int64_t i) {
                helpers_chunk = i;
                if (i == 0) return;
                const bool ended = hold_until([&] {
                    return returned.load() || (!c.put_aside && waits_for.load() == i);
                });
                if (!ended) hold_ran_out = true;
            });
            const HeldChunkWait wait([&](int64_t i) {
                if (!c.put_aside) clock.still = true;
                waits_for = i;
            });
            const UseHelper helper;
            // Products until the helper took the small chunk in a few.
            for (int product = 0; product < 400 && counted < (c.put_aside ? 3 : 6); ++product) {
                helpers_chunk = -1;
                waits_for = -1;
                returned = false;
                clock.still = false;
                ASSERT_TRUE(same_bits(f.helped(1), want)) << "product " << product;
                returned = true;
                tvk::quiesce_product_helpers();  // the helper is out of its chunk
                const tvk::HelpedShares s = tvk::last_helped_shares();
                ASSERT_EQ(s.own + s.helper + s.taken_back, 2);
                ASSERT_FALSE(hold_ran_out.load()) << "the product waited for its helper put aside";
                if (helpers_chunk.load() != 1) continue;  // the helper came late or took the large one
                ++counted;
                // A helper that had not yet written when it took the chunk is
                // not waited for at all.
                if (waits_for.load() != 1) continue;
                ++waited;
                if (c.put_aside) {
                    EXPECT_EQ(s.taken_back, 1) << "product " << product;
                } else {
                    EXPECT_EQ(s.helper, 1) << "the chunk taken back from a helper computing it, product " << product;
                }
            }
        });
        owner.join();
        ASSERT_GE(counted, 1) << "the helper never took the small chunk";
        EXPECT_GE(waited, 1) << "the thread never waited for the helper's chunk";
    }
}

// Only a graph computed alone where no CPU is idle, in a session of more
// than one thread, shares its products' rows with a helper; and the helper
// takes a share of the process's CPUs as a team's thread does, so where the
// runs hold them all (two sessions at once on two CPUs) it gets none. The
// guard gives the helper some of the products at least (its first and its
// probes), which is what the loop waits for. A thread with a CPU of its own
// gets none (its helpers would push it off that CPU), and one that shares
// its CPU computes such a product on a team.
TEST(HelpedProduct, OnlyAGraphComputedAloneWithNoCpuIdleGetsAHelper) {
    if (platform::system::process_cpus() < 2) VOKRA_SKIP_HERE() << "needs two CPUs or more";  // a helper keeps off the thread's
    // None: no run holds a share of the process's CPUs; else the process
    // has two, the run here holds one, and with Two another run the other.
    enum class Runs { None, One, Two };
    struct Case {
        const char* what;
        int idle;
        int32_t requested;
        Runs runs;
        bool helped;
        tvk::AloneCpu alone = tvk::AloneCpu::unknown;
    };
    const Case cases[] = {
        {"none idle", 1, 0, Runs::None, true},
        {"none idle, the thread sharing its CPU: a team instead", 1, 0, Runs::None, false, tvk::AloneCpu::shared},
        {"none idle, the thread with a CPU of its own", 1, 0, Runs::None, false, tvk::AloneCpu::own},
        {"CPUs idle", 4, 0, Runs::None, false},
        {"a session of one thread", 1, 1, Runs::None, false},
        {"none idle, a run with a CPU to spare", 1, 0, Runs::One, true},
        {"none idle, another run holding the other CPU", 1, 0, Runs::Two, false},
    };
    const ChunkRows chunk(64);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.runs != Runs::None) tvk::set_compute_budget_for_testing(2);
        std::atomic<bool> end_beside{false};
        std::latch holding(1);
        std::thread beside;
        if (c.runs == Runs::Two) {
            beside = std::thread([&] {
                const tvk::ComputeScope other(true);
                holding.count_down();
                while (!end_beside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
            holding.wait();
        }
        tvk::set_alone_cpu_for_testing(c.alone);
        std::thread run([&] {  // a thread of its own, so its helper ends with it
            tvk::set_machine_idle_cpus_for_testing(c.idle);
            Fixture f(GGML_TYPE_F16, 256, 2000, 1);
            const std::vector<float> want = f.plain(1);
            const int helpers = tvk::helper_threads_running();
            std::optional<tvk::ComputeScope> scope;
            if (c.runs != Runs::None) scope.emplace(true);
            // The first product given to the helper starts it, and it wakes
            // while the thread computes: products until it took a chunk.
            tvk::HelpedShares s;
            for (int product = 0; product < (c.helped ? 4000 : 3); ++product) {
                ASSERT_TRUE(same_bits(f.through_engine(c.requested), want)) << "product " << product;
                s = tvk::last_helped_shares();
                if (s.helper + s.taken_back > 0) break;
            }
            if (scope) {  // the runs' shares, the helper's given back once it is done with the product
                const int runs = c.runs == Runs::Two ? 2 : 1;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (tvk::compute_threads_in_use() > runs && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_EQ(tvk::compute_threads_in_use(), runs);
            }
            scope.reset();
            if (c.helped) EXPECT_GT(s.own + s.helper + s.taken_back, 0);
            else EXPECT_EQ(s.helper + s.taken_back, 0) << "a helper took part";
            EXPECT_EQ(tvk::helper_threads_running() > helpers, c.helped);
            if (c.runs == Runs::None) {
                EXPECT_EQ(tvk::last_graph_helped(), c.helped);
            }
        });
        run.join();
        end_beside = true;
        if (beside.joinable()) beside.join();
        tvk::set_compute_budget_for_testing(platform::system::process_cpus());
    }
    tvk::set_machine_idle_cpus_for_testing(0);
}

// A graph computed alone with no CPU idle may share its products with as
// many helpers as the process has CPUs to spare for them, however little of
// its work they are (a decoding step's products beside its attention): the
// guard, not the graph's share, decides each product's helpers.
TEST(HelpedProduct, AGraphComputedAloneMaySeatEveryHelperWhateverItsOtherWork) {
    if (platform::system::process_cpus() < 2) VOKRA_SKIP_HERE() << "needs two CPUs or more";  // a helper keeps off the thread's
    // Room for a session's default count, eight, and its helpers on any
    // machine: every thread of the eight but the run's own is a helper.
    tvk::set_compute_budget_for_testing(8);
    const int want = 7;
    struct Case {
        const char* what;
        bool beside_plain;
    };
    for (const Case& c : {Case{"the helped product alone", false}, Case{"half of the work not helped", true}}) {
        SCOPED_TRACE(c.what);
        std::thread run([&] {  // a thread of its own, so its helpers end with it
            tvk::set_machine_idle_cpus_for_testing(1);
            tvk::set_helper_always_for_testing(true);
            Fixture f(GGML_TYPE_F16, 256, 2000, 1);
            const std::vector<float> want_values = f.plain(1);
            const int before = tvk::helper_threads_running();
            const std::vector<float> got = c.beside_plain ? f.beside_plain_through_engine(0) : f.through_engine(0);
            EXPECT_TRUE(same_bits(got, want_values));
            EXPECT_EQ(tvk::helper_threads_running() - before, want);
            tvk::set_helper_always_for_testing(false);
        });
        run.join();
    }
    tvk::set_machine_idle_cpus_for_testing(0);
    tvk::set_compute_budget_for_testing(platform::system::process_cpus());
}

// A shape's first products get the helpers, and each shows what it would
// have taken alone; helpers that lose there (each put aside in every chunk
// it takes, which the thread then takes back) give up the shape's later
// products but for the guard's probes. On the step clock: a product with
// helpers times more steps than one alone (their posting, the chunks taken
// back), as it takes longer on a quiet machine, where on a busy one a
// product alone put aside for a slice would show the helpers winning.
TEST(HelpedProduct, HelpersThatLoseOnTheFirstProductsGiveUpTheRest) {
    if (platform::system::process_cpus() < 2) VOKRA_SKIP_HERE() << "needs two CPUs or more";  // a helper keeps off the thread's
    tvk::set_compute_budget_for_testing(8);
    const ChunkRows chunk(500);
    constexpr int kProducts = 48;
    int helped = 0;
    std::thread run([&] {  // a thread of its own: a guard and helpers of its own
        tvk::set_machine_idle_cpus_for_testing(1);
        // The helpers start with the first product given them, of another shape.
        Fixture other(GGML_TYPE_F16, 256, 1000, 1);
        for (int product = 0; product < 200 && tvk::last_helped_shares().chunks <= 1; ++product)
            ASSERT_FALSE(other.through_engine(0).empty());
        const HelperPause pause([](int64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
        const StepClock clock;
        Fixture f(GGML_TYPE_F16, 256, 2000, 1);
        const std::vector<float> want = f.plain(1);
        for (int product = 0; product < kProducts; ++product) {
            ASSERT_TRUE(same_bits(f.through_engine(0), want)) << "product " << product;
            const bool with_helpers = tvk::last_helped_shares().chunks > 1;
            if (product < tvk::kGuardFirst) {
                EXPECT_TRUE(with_helpers) << "the first products of a shape, product " << product;
            }
            helped += with_helpers ? 1 : 0;
        }
    });
    run.join();
    EXPECT_LE(helped, tvk::kGuardFirst + kProducts / tvk::kGuardProbeEvery) << "products given to losing helpers";
    tvk::set_machine_idle_cpus_for_testing(0);
    tvk::set_compute_budget_for_testing(platform::system::process_cpus());
}

// Where no helper can start (no room in the address space for a thread's
// stack), the products go on without helpers: the run neither fails nor
// ends, and its values are ggml's own. In a fresh process of this program,
// so that the thread computing holds no helper of an earlier test.
TEST(HelpedProduct, ProductsGoOnWithoutTheHelpersThatCannotStart) {
    if (!tvk_test::kAddressSpaceLimits) VOKRA_SKIP_HERE() << "an address-space limit does not reach this build's allocator";
    if (platform::system::process_cpus() < 2) VOKRA_SKIP_HERE() << "needs two CPUs or more";  // a helper keeps off the thread's
    if (tvk_test::ran_fresh(std::chrono::seconds(60))) return;
    tvk::set_compute_budget_for_testing(8);
    tvk::set_machine_idle_cpus_for_testing(1);
    tvk::set_helper_always_for_testing(true);
    const ChunkRows chunk(64);
    Fixture f(GGML_TYPE_F16, 256, 2000, 1);
    const std::vector<float> want = f.plain(1);
    // Room for the product's own allocations, not for a thread's stack.
    const size_t stack = tvk::thread_stack_bytes();
    ASSERT_GT(stack, 0u);
    ASSERT_TRUE(tvk_test::limit_address_space(std::min(size_t{4} << 20, stack / 2)));
    for (int product = 0; product < 3; ++product) {
        ASSERT_TRUE(same_bits(f.through_engine(0), want)) << "product " << product;
        const tvk::HelpedShares s = tvk::last_helped_shares();
        EXPECT_EQ(s.helper + s.taken_back, 0) << "a helper took part";
    }
    EXPECT_EQ(tvk::helper_threads_running(), 0);
    tvk::set_helper_always_for_testing(false);
}

// A step's work counts the helped product as the product it is, and the
// helped attention as ggml's own.
TEST(HelpedProduct, CountsAsAProductInAGraphsWork) {
    tvk::ContextPtr ctx(ggml_init(ggml_init_params{4 * ggml_graph_overhead(), nullptr, true}));
    auto work = [&](ggml_tensor* t) {
        ggml_cgraph* gf = ggml_new_graph(ctx.get());
        ggml_build_forward_expand(gf, t);
        return tvk::graph_work(gf);
    };
    Fixture f(GGML_TYPE_F16, 512, 1000, 1);
    const tvk::GraphWork product = work(f.helped_tensor());
    EXPECT_DOUBLE_EQ(product.flops, 2.0 * 512 * 1000);
    EXPECT_DOUBLE_EQ(product.helped_flops, product.flops);
    AttentionFixture a(GGML_TYPE_F16, 64, 8, 1500, true);
    const tvk::GraphWork helped = work(a.helped_tensor());
    EXPECT_DOUBLE_EQ(helped.flops, work(a.plain_tensor()).flops);
    EXPECT_DOUBLE_EQ(helped.helped_flops, 4.0 * 64 * 1500 * 8);
}

// The guard on a scripted machine: each case gives a product's time alone,
// with one helper and with two, and what a product with helpers shows the
// time alone to be, from some product on another. The first products of a
// shape get every helper allowed; helpers that are faster than alone keep
// the products but for the probes the other ways, a second helper only
// where it is faster than one, none that is no faster; a showing that errs
// towards alone gives way to the times alone once the probes have them;
// helpers that start losing give the products up within a few, ones that
// start winning take them over once their probes show it; where fewer
// helpers can be had than are given, the guard learns from those there
// were; two shapes keep their own figures.
TEST(HelperGuard, GivesHelpersOnlyTheProductsTheyAreShownToWin) {
    struct Machine {
        double ns[3];   // a product's time with 0, 1 and 2 helpers
        double shown;   // what a product with helpers shows the time alone to be
    };
    struct Case {
        const char* what;
        int most;
        Machine before;  // products before `from`
        int from;
        Machine after;
        int products;
        int with;  // the helpers counted from `from` on
        int min, max;
        int seats = 2;  // the helpers a product can have, whatever it is given
    };
    const Case cases[] = {
        {"one helper faster, two no faster", 2, {{1000, 600, 600}, 1000}, 0, {{1000, 600, 600}, 1000}, 200, 1, 130, 190},
        {"two helpers faster than one", 2, {{1000, 600, 400}, 1000}, 0, {{1000, 600, 400}, 1000}, 200, 2, 175, 190},
        {"helpers slower", 2, {{1000, 1300, 1600}, 1000}, 0, {{1000, 1300, 1600}, 1000}, 200, 0, 180, 190},
        {"helpers no faster", 2, {{1000, 990, 985}, 1000}, 0, {{1000, 990, 985}, 1000}, 200, 0, 180, 190},
        {"helpers slower than shown, faster than alone", 2, {{2000, 900, 900}, 500}, 0, {{2000, 900, 900}, 500}, 300, 1, 240, 290},
        {"helpers faster than shown, slower than alone", 2, {{1000, 1100, 1100}, 1500}, 0, {{1000, 1100, 1100}, 1500}, 300, 0, 230, 290},
        {"one helper allowed", 1, {{1000, 600, 400}, 1000}, 0, {{1000, 600, 400}, 1000}, 200, 1, 180, 190},
        {"helpers start losing", 2, {{1000, 600, 400}, 1000}, 100, {{1000, 1500, 1500}, 1000}, 100, 0, 85, 100},
        {"helpers start winning", 2, {{1000, 1500, 1500}, 1000}, 100, {{1000, 600, 600}, 1000}, 200, 1, 40, 110},
        {"one helper of two to be had, slower", 2, {{1000, 1300, 1600}, 1000}, 0, {{1000, 1300, 1600}, 1000}, 200, 0,
         180, 190, 1},
        {"one helper of two to be had, faster", 2, {{1000, 600, 400}, 1000}, 0, {{1000, 600, 400}, 1000}, 200, 1,
         175, 190, 1},
    };
    const tvk::HelperGuard::Shape shape{GGML_TYPE_F16, 512, 51865, 1}, other{GGML_TYPE_F16, 512, 2048, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tvk::HelperGuard guard;
        int counted = 0, two = 0, other_helped = 0;
        for (int i = 0; i < c.from + c.products; ++i) {
            const Machine& m = i < c.from ? c.before : c.after;
            const int n = guard.helpers_for(shape, c.most);
            ASSERT_GE(n, 0);
            ASSERT_LE(n, c.most);
            if (i < tvk::kGuardFirst) {
                EXPECT_EQ(n, c.most) << "the first products of a shape";
            }
            const int had = std::min(n, c.seats);
            guard.note(shape, had, m.ns[had], had > 0 ? m.shown : 0);
            if (i >= c.from && n == c.with) ++counted;
            if (n == 2) ++two;
            // Another shape beside it, where helpers always lose.
            const int on = guard.helpers_for(other, c.most);
            guard.note(other, on, on > 0 ? 2000 : 1000, on > 0 ? 1000 : 0);
            if (on > 0) ++other_helped;
        }
        EXPECT_GE(counted, c.min);
        EXPECT_LE(counted, c.max);
        if (c.most < 2) {
            EXPECT_EQ(two, 0);
        }
        EXPECT_LE(other_helped, 4 + (c.from + c.products) / tvk::kGuardProbeEvery) << "the other shape";
    }
}

}  // namespace
