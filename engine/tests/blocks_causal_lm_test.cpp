/*
 * Checks the parts of a causal language model on the CPU backend from the bottom up: cache sizing
 * and growth, packed feed-forward weights, one decoder layer, and the batched decode loop. Model
 * fills the layer's weights with random values and hands the same values to a plain reference,
 * against which whole, chunked, single-step and batched graphs are compared. StepLm puts that
 * layer into a step graph and can silence it, so that a hand-written transition table picks the
 * tokens and each stop rule can be reached exactly. Caches are freed by hand before the backend
 * they live on goes away.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "backend.h"
#include "blocks/batched_decode.h"
#include "blocks/block_log.h"
#include "blocks/causal_lm.h"
#include "causal_lm_reference.h"
#include "graph_harness.h"
#include "log_capture.h"

using tvk_test::Graph;
using tvk_test::max_abs_diff;
using tvk_test::ref_linear;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The sink is a plain function with no user pointer, so the lines live in a static list that all
// instances share. Construction empties it and installs the sink; destruction puts the previous
// sink back. It sees the messages of the blocks, while the decode tests below use
// tvk::fixtures::LogCapture for the decode loop's own.
struct LogCapture {
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static void sink(int, const char* text) { lines().push_back(text); }
    tvk::blocks::LogSink prev;
    LogCapture() : prev(tvk::blocks::set_log_sink(&sink)) { lines().clear(); }
    ~LogCapture() { tvk::blocks::set_log_sink(prev); }
};

TEST(CausalLmCache, BucketSizes) {
    struct Case {
        int need, cap, want;
    };
    // Sizes double from 1024 and are then limited by the cap: 1025 gives 2048 and 4097 gives 8192.
    // The result can be smaller than the need (9000 under a cap of 8192) and need not be a power
    // of two (2500). A cap of zero or less gives 0.
    for (const auto& c : {Case{1, 65536, 1024}, Case{1024, 65536, 1024}, Case{1025, 65536, 2048},
                          Case{4096, 65536, 4096}, Case{4097, 65536, 8192}, Case{9000, 8192, 8192},
                          Case{5, 0, 0}, Case{5, -3, 0}, Case{3000, 2500, 2500}})
        EXPECT_EQ(causal_lm::kv_bucket_size(c.need, c.cap), c.want) << c.need << " " << c.cap;
}

TEST(CausalLmCache, PrefillChunkFromTheEnvironment) {
    LogCapture log;
    struct Case {
        const char* value;
        int want;
        bool warns;
    };
    // Both ends of the range, 1 and 32768, are accepted. Everything else falls back to 2048 with
    // exactly one warning, including "12x", whose leading digits must not be taken as a number. An
    // unset variable gives the default silently.
    for (const auto& c : {Case{nullptr, 2048, false}, Case{"32768", 32768, false}, Case{"1", 1, false},
                          Case{"32769", 2048, true}, Case{"0", 2048, true}, Case{"-5", 2048, true},
                          Case{"abc", 2048, true}, Case{"12x", 2048, true}}) {
        // Emptied for each case, so the count below belongs to this value alone.
        LogCapture::lines().clear();
        // The null case removes the variable, so a value from the surrounding environment cannot
        // alter the default.
        if (c.value)
            setenv("TALEVERK_PREFILL_CHUNK", c.value, 1);
        else
            unsetenv("TALEVERK_PREFILL_CHUNK");
        EXPECT_EQ(causal_lm::prefill_chunk_size(), c.want) << (c.value ? c.value : "unset");
        ASSERT_EQ(LogCapture::lines().size(), c.warns ? 1u : 0u);
        if (c.warns) {
            EXPECT_EQ(LogCapture::lines()[0],
                      std::string("TALEVERK_PREFILL_CHUNK=") + c.value + " out of range (1..32768) — using 2048");
        }
    }
    // Leaves the default chunk size in force for later tests in the process.
    unsetenv("TALEVERK_PREFILL_CHUNK");
}

TEST(CausalLmCache, PrefillMask) {
    std::vector<ggml_fp16_t> buf(12);
    // Six keys, two rows and three earlier positions: row i sees keys 0 to 3 + i. Row 0 therefore
    // sees four keys and row 1 five, and key 5 stays hidden from both.
    ASSERT_TRUE(causal_lm::prefill_mask(buf.data(), 6, 2, 3));
    const float want[2][6] = {{0, 0, 0, 0, -kInf, -kInf}, {0, 0, 0, 0, 0, -kInf}};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 6; ++j) EXPECT_EQ(ggml_fp16_to_fp32(buf[i * 6 + j]), want[i][j]) << i << " " << j;
    LogCapture log;
    // Three past and two new positions need five keys, so four are too few. A null buffer, no rows
    // and a negative past are refused as well, each with one log line.
    EXPECT_FALSE(causal_lm::prefill_mask(buf.data(), 4, 2, 3));
    EXPECT_FALSE(causal_lm::prefill_mask(nullptr, 6, 2, 3));
    EXPECT_FALSE(causal_lm::prefill_mask(buf.data(), 6, 0, 0));
    EXPECT_FALSE(causal_lm::prefill_mask(buf.data(), 6, 1, -1));
    ASSERT_EQ(LogCapture::lines().size(), 4u);
    EXPECT_EQ(LogCapture::lines()[0], "causal_lm prefill mask: bad geometry (max_n_kv=4 T_chunk=2 n_past=3)");
}

struct Backend {
    ggml_backend_t b = tvk::cpu_backend_new();
    ~Backend() { ggml_backend_free(b); }
};

// Both from and n count elements, not bytes. F16 tensors are widened to float; any other type is
// read as four-byte floats, so the helper fits F32 and F16 tensors only.
std::vector<float> read(const ggml_tensor* t, size_t from, size_t n) {
    std::vector<float> v(n);
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(n);
        ggml_backend_tensor_get(t, h.data(), from * 2, n * 2);
        ggml_fp16_to_fp32_row(h.data(), v.data(), int64_t(n));
    } else {
        ggml_backend_tensor_get(t, v.data(), from * 4, n * 4);
    }
    return v;
}

TEST(CausalLmCache, InitGrowAndFree) {
    Backend be;
    LogCapture log;
    causal_lm::KvCache c;
    // The numbers are positions, key/value heads, head size, layers and, last, the cache type.
    // Type 0 stores F32 and 1 stores F16; other values must fail with a message. The batched form
    // takes the sequence count just before the type.
    EXPECT_FALSE(causal_lm::kv_init(c, be.b, 8, 2, 4, 3, 2));
    EXPECT_EQ(LogCapture::lines().back(), "causal_lm kv_init: unsupported kv_type=2");
    EXPECT_FALSE(causal_lm::kv_init_batched(c, be.b, 8, 2, 4, 3, 2, 7));
    EXPECT_EQ(LogCapture::lines().back(), "causal_lm kv_init_batched: unsupported kv_type=7");

    ASSERT_TRUE(causal_lm::kv_init(c, be.b, 8, 2, 4, 3, 0));
    // One row holds 2 heads of 4 floats, so 8 positions in 3 layers take 8 * 8 * 3 = 192 floats.
    EXPECT_EQ(ggml_nelements(c.k), 8 * 8 * 3);
    EXPECT_STREQ(ggml_get_name(c.k), "kv_self_k");
    EXPECT_EQ(c.n_seq, 1);
    // A new cache must read as zeros, not as whatever the memory held before.
    EXPECT_EQ(read(c.v, 0, 192), std::vector<float>(192, 0.0f));
    // Fill 5 positions of every layer, grow, and find them again.
    std::vector<float> row(8);
    for (int l = 0; l < 3; ++l)
        for (int p = 0; p < 8; ++p) {
            // The value names its place: layer 2, position 3, element 4 gives 234. The value cache
            // gets the negative, so a mix-up of layers, rows or the two tensors shows.
            for (int i = 0; i < 8; ++i) row[i] = float(l * 100 + p * 10 + i);
            ggml_backend_tensor_set(c.k, row.data(), size_t((l * 8 + p) * 8) * 4, 32);
            for (auto& v : row) v = -v;
            ggml_backend_tensor_set(c.v, row.data(), size_t((l * 8 + p) * 8) * 4, 32);
        }
    // All eight rows were written but five are declared filled. Growing must go by this count, so
    // rows 5 to 7 have to come back as zeros.
    c.n_filled = 5;
    c.n_used = 4;
    // Growing to the current size of 8 is refused; the new size has to be larger.
    EXPECT_FALSE(causal_lm::kv_grow(c, be.b, 8, 2, 4, 3));
    ASSERT_TRUE(causal_lm::kv_grow(c, be.b, 16, 2, 4, 3));
    EXPECT_EQ(c.n_ctx, 16);
    EXPECT_EQ(c.n_filled, 5);
    EXPECT_EQ(c.n_used, 4);
    // After growth a layer spans 16 rows instead of 8, so layer 1 moves from row 8 to row 16.
    // Copying the old buffer in one piece would put every layer but the first in the wrong place.
    for (int l = 0; l < 3; ++l)
        for (int p = 0; p < 16; ++p) {
            auto k = read(c.k, size_t((l * 16 + p) * 8), 8);
            auto v = read(c.v, size_t((l * 16 + p) * 8), 8);
            for (int i = 0; i < 8; ++i) {
                EXPECT_EQ(k[i], p < 5 ? float(l * 100 + p * 10 + i) : 0.0f) << l << " " << p;
                EXPECT_EQ(v[i], p < 5 ? -float(l * 100 + p * 10 + i) : 0.0f) << l << " " << p;
            }
        }
    causal_lm::kv_free(c);
    EXPECT_EQ(c.k, nullptr);
    EXPECT_EQ(c.buffer, nullptr);
    EXPECT_EQ(c.n_filled, 0);

    causal_lm::KvCache b;
    ASSERT_TRUE(causal_lm::kv_init_batched(b, be.b, 8, 2, 4, 3, 1, 1));  // one sequence: the plain cache
    EXPECT_STREQ(ggml_get_name(b.k), "kv_self_k");
    causal_lm::kv_free(b);
    ASSERT_TRUE(causal_lm::kv_init_batched(b, be.b, 8, 2, 4, 3, 4, 1));
    EXPECT_STREQ(ggml_get_name(b.v), "kv_self_v_batched");
    EXPECT_EQ(b.n_seq, 4);
    EXPECT_EQ(b.k->type, GGML_TYPE_F16);
    EXPECT_EQ(ggml_nelements(b.k), 8 * 8 * 3 * 4);
    // A cache for several sequences cannot grow. The refusal must leave the tensors and the size
    // as they were, so the caller can go on using it.
    ggml_tensor* before = b.k;
    EXPECT_FALSE(causal_lm::kv_grow(b, be.b, 16, 2, 4, 3));
    EXPECT_EQ(b.k, before);
    EXPECT_EQ(b.n_ctx, 8);
    causal_lm::kv_free(b);
}

// The gate and up matrices of a feed-forward layer are joined into one tensor, gate rows first,
// and the result is written to the slot the entry points to.
TEST(CausalLmPack, GateThenUpInOneWeightBuffer) {
    Backend be;
    LogCapture log;
    ggml_init_params p{8 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* gate = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    ggml_tensor* up = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    // Same shape but F16, for the type mismatch case below.
    ggml_tensor* other = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 3);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, be.b);
    std::vector<float> g(12), u(12);
    // Gate holds 0 to 11 and up 100 to 111, so a swapped order would show.
    for (int i = 0; i < 12; ++i) g[i] = float(i), u[i] = float(100 + i);
    ggml_backend_tensor_set(gate, g.data(), 0, 48);
    ggml_backend_tensor_set(up, u.data(), 0, 48);

    ggml_tensor* slot = nullptr;
    causal_lm::PackedWeights packed;
    ASSERT_EQ(causal_lm::pack_gate_up(be.b, 4, 3, {{gate, up, &slot}}, packed, "qwen3"), 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->ne[0], 4);
    EXPECT_EQ(slot->ne[1], 6);
    // The usage mark tells ggml's scheduler that the buffer holds weights, which it takes into
    // account when it picks a backend for an operation.
    EXPECT_EQ(ggml_backend_buffer_get_usage(packed.buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    auto got = read(slot, 0, 24);
    std::vector<float> want = g;
    want.insert(want.end(), u.begin(), u.end());
    EXPECT_EQ(got, want);
    causal_lm::free_packed_weights(packed);
    EXPECT_EQ(packed.ctx, nullptr);

    struct Case {
        int hidden, inter;
        std::vector<causal_lm::GateUpEntry> entries;
        int status;
        const char* message;
    };
    // The size case expects 4 * (2 * 5) floats, 160 bytes, while the two inputs have 48 each. In
    // the null-member case entry 0 is valid, so the slot staying null shows that entries are
    // checked before a slot is written.
    const Case cases[] = {
        {0, 3, {{gate, up, &slot}}, 4, "qwen3: pack_gate_up invalid args (hidden=0 intermediate=3 n=0)"},
        {4, 3, {}, 4, "qwen3: pack_gate_up invalid args (hidden=4 intermediate=3 n=0)"},
        {4, 3, {{gate, up, &slot}, {gate, nullptr, &slot}}, 4, "qwen3: pack_gate_up entry 1 has null member"},
        {4, 3, {{gate, other, &slot}}, 4, "qwen3: pack_gate_up entry 0 gate/up type mismatch (0 vs 1)"},
        {4, 5, {{gate, up, &slot}}, 4, "qwen3: pack_gate_up size mismatch (160 vs 48 + 48)"},
    };
    for (const auto& c : cases) {
        // Reset for each case, so a slot written by a failed call cannot go unnoticed.
        slot = nullptr;
        EXPECT_EQ(causal_lm::pack_gate_up(be.b, c.hidden, c.inter, c.entries, packed, "qwen3"), c.status);
        EXPECT_EQ(LogCapture::lines().back(), c.message);
        EXPECT_EQ(slot, nullptr);
        EXPECT_EQ(packed.ctx, nullptr);
    }
    // The tensors' buffer goes before their context, and the backend last, when be leaves the
    // scope.
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
}

// A decoder layer with grouped-query attention and per-head norms.
struct Model {
    // Two key/value heads serve four query heads, so each is shared by two queries.
    int hidden = 16, n_head = 4, n_kv = 2, hd = 4, inter = 12;
    // The first three values repeat n_head, n_kv and hd from above. The reference is built from
    // those fields and the graphs from hp, so they must change together.
    causal_lm::BlockHparams hp{4, 2, 4, 4096, 1e-6f, 10000.0f};
    // Initialised from the fields before it, so it has to stay declared after them.
    tvk_test::DecoderLayerRef ref{hidden, n_head, n_kv, hd, inter, hp.rms_eps, hp.rope_freq_base};
    causal_lm::LayerWeights w;

    // Maker is a Graph for the layer tests and a BackendWeights for StepLm. Each random call
    // creates a tensor and stores the same numbers in ref, which keeps the graph and the reference
    // on identical weights. The tensors belong to the maker, which must outlive the model.
    template <class Maker>
    explicit Model(Maker& g) {
        w.attn_norm = g.random({hidden}, ref.attn_norm);
        w.ffn_norm = g.random({hidden}, ref.ffn_norm);
        w.wq = g.random({hidden, n_head * hd}, ref.wq, 0.4f);
        w.wk = g.random({hidden, n_kv * hd}, ref.wk, 0.4f);
        w.wv = g.random({hidden, n_kv * hd}, ref.wv, 0.4f);
        w.wo = g.random({n_head * hd, hidden}, ref.wo, 0.4f);
        w.q_norm = g.random({hd}, ref.qn);
        w.k_norm = g.random({hd}, ref.kn);
        // The packed form that pack_gate_up produces: inter gate rows followed by inter up rows.
        w.gate_up = g.random({hidden, 2 * inter}, ref.gu, 0.4f);
        w.down = g.random({inter, hidden}, ref.down, 0.4f);
        w.ffn_scale = g.random({hidden}, ref.scale);
    }

    // Runs the whole sequence of N columns at once. K and V, when given, receive the keys and
    // values that the cache should hold afterwards.
    std::vector<float> reference(const std::vector<float>& x, int N, std::vector<float>* K = nullptr,
                                 std::vector<float>* V = nullptr) const {
        return ref.forward(x, N, K, V);
    }
};

// Writes straight through the data pointer, which works because the Graph's context owns memory
// for its tensors. Tensors of a no_alloc context, as in StepLm, have none at this point.
ggml_tensor* ints(Graph& g, const std::vector<int32_t>& v) {
    ggml_tensor* t = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_I32, int64_t(v.size()));
    std::copy(v.begin(), v.end(), static_cast<int32_t*>(t->data));
    return t;
}
// Cache row indices are 64-bit, unlike positions and token ids.
ggml_tensor* rows64(Graph& g, const std::vector<int64_t>& v) {
    ggml_tensor* t = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_I64, int64_t(v.size()));
    std::copy(v.begin(), v.end(), static_cast<int64_t*>(t->data));
    return t;
}
std::vector<int32_t> iota(int from, int n) {
    std::vector<int32_t> v(n);
    for (int i = 0; i < n; ++i) v[i] = from + i;
    return v;
}
// Rows of n_kv: key j visible to row i when j <= first + i.
ggml_tensor* causal_mask(Graph& g, int n_kv, int rows, int first, int copies = 1) {
    // With first = 0 this is the plain triangle: row 0 sees key 0 and row 2 keys 0 to 2. Hidden
    // keys get minus infinity, which leaves them no weight after the softmax.
    std::vector<float> m;
    for (int c = 0; c < copies; ++c)
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < n_kv; ++j) m.push_back(j <= first + i ? 0.0f : -kInf);
    return g.tensor({n_kv, rows, 1, copies}, m, GGML_TYPE_F16);
}
// Takes n columns of d floats from column from on. With d = 16, from = 6 and n = 1 it returns
// floats 96 to 111.
std::vector<float> cols(const std::vector<float>& x, int d, int from, int n) {
    return std::vector<float>(x.begin() + size_t(from) * d, x.begin() + size_t(from + n) * d);
}
// An F16 cache rounds the stored keys and values, so results that pass through it get a wider
// tolerance than with F32.
float tol(int kv_type) { return kv_type == 1 ? 3e-3f : 2e-4f; }

TEST(CausalLmLayer, PrefillMatchesNaiveAndFillsTheCache) {
    for (int kv_type : {0, 1})
        for (uint64_t flash : {uint64_t(0), causal_lm::kFlash}) {
            Graph g;
            Backend be;
            Model m(g);
            // Neither the layer nor the slot is 0, so an offset that ignores one of them writes to
            // the wrong place and is caught below.
            const int N = 7, n_seq = 2, slot = 1, layer = 1;
            causal_lm::KvCache c;
            ASSERT_TRUE(causal_lm::kv_init_batched(c, be.b, 16, m.n_kv, m.hd, 2, n_seq, kv_type));
            std::vector<float> x, K, V;
            auto* xt = g.random({m.hidden, N}, x);
            auto want = m.reference(x, N, &K, &V);
            ggml_cgraph* gf = ggml_new_graph(g.ctx());
            // The builder gets the graph as well as the input, so running gf both gives the output
            // and fills the cache, which is checked next. The slot number travels in the same flag
            // word as the attention choice.
            auto* y = causal_lm::build_block_prefill(g.ctx(), gf, xt, m.w, m.hp, c, layer, N, causal_mask(g, N, N, 0),
                                                     ints(g, iota(0, N)), flash | causal_lm::slot_flag(slot), n_seq);
            ASSERT_NE(y, nullptr);
            ggml_build_forward_expand(gf, y);
            g.compute_graph(gf);
            EXPECT_LT(max_abs_diff(Graph::values(y), want), 2e-4) << kv_type << " " << flash;
            const int G = m.n_kv * m.hd;
            // The cache is ordered by layer, then sequence, then position: (1 * 2 + 1) * 16 rows
            // of 8 floats put this slot's start at float 384.
            const size_t at = size_t((layer * n_seq + slot) * 16) * G;
            EXPECT_LT(max_abs_diff(read(c.k, at, size_t(N) * G), K), tol(kv_type));
            EXPECT_LT(max_abs_diff(read(c.v, at, size_t(N) * G), V), tol(kv_type));
            EXPECT_EQ(read(c.k, 0, size_t(16) * G), std::vector<float>(size_t(16) * G, 0.0f));  // other slot untouched

            // Only the last position.
            auto* last = causal_lm::build_block_prefill(g.ctx(), ggml_new_graph(g.ctx()), xt, m.w, m.hp, c, 0, N,
                                                        causal_mask(g, N, N, 0), ints(g, iota(0, N)),
                                                        flash | causal_lm::kLastOnly, n_seq);
            // One column must remain, equal to column 6 of the full result.
            ASSERT_EQ(last->ne[1], 1);
            EXPECT_LT(max_abs_diff(g.compute(last), cols(want, m.hidden, N - 1, 1)), 2e-4);
            causal_lm::kv_free(c);
        }
}

TEST(CausalLmLayer, ChunkedPrefillAndStepsEqualWholePrefill) {
    // Each cache type runs with and without flash attention, on a new cache every time.
    for (int kv_type : {0, 1})
        for (uint32_t flash : {0u, 1u}) {
            Graph g;
            Backend be;
            Model m(g);
            const int N = 9, T1 = 4, T2 = 3, n_ctx = 12;  // chunks of 4 and 3, then two single steps
            causal_lm::KvCache c;
            ASSERT_TRUE(causal_lm::kv_init(c, be.b, n_ctx, m.n_kv, m.hd, 1, kv_type));
            std::vector<float> x;
            auto* xt = g.random({m.hidden, N}, x);
            auto want = m.reference(x, N);
            std::vector<float> got;
            // Runs columns from to from + n - 1 and appends their output to got. A single column
            // takes the step builder and a longer chunk the verify builder. Each run reads keys
            // that earlier runs stored, so the calls must follow the order of positions without
            // gaps.
            auto run = [&](int from, int n) {
                // The view starts at a byte offset of whole columns; ggml_cont then copies it into
                // a contiguous tensor of its own.
                auto* xs = ggml_cont(g.ctx(), ggml_view_2d(g.ctx(), xt, m.hidden, n, xt->nb[1], from * xt->nb[1]));
                const auto ids = iota(from, n);
                // Cache row and position are the same number here, so column 4 is stored in row 4.
                std::vector<int64_t> r(ids.begin(), ids.end());
                std::vector<ggml_fp16_t> mask(size_t(n_ctx) * n);
                // The mask spans all 12 cache rows, not just the filled ones. For from = 4 and n =
                // 3 the rows see keys 0 to 4, 0 to 5 and 0 to 6; rows still unwritten stay hidden.
                ASSERT_TRUE(causal_lm::prefill_mask(mask.data(), n_ctx, n, from));
                // The helper takes floats and stores them as F16 again; 0 and minus infinity
                // survive the round trip unchanged.
                std::vector<float> mf(mask.size());
                ggml_fp16_to_fp32_row(mask.data(), mf.data(), int64_t(mf.size()));
                auto* mt = g.tensor({n_ctx, n}, mf, GGML_TYPE_F16);
                ggml_cgraph* gf = ggml_new_graph(g.ctx());
                auto* y = n == 1 ? causal_lm::build_block_step(g.ctx(), gf, xs, m.w, m.hp, c, 0, n_ctx, mt,
                                                               ints(g, iota(from, 1)), rows64(g, r), flash)
                                 : causal_lm::build_block_verify(g.ctx(), gf, xs, m.w, m.hp, c, 0, n, n_ctx, mt,
                                                                 ints(g, iota(from, n)), rows64(g, r), flash);
                ASSERT_NE(y, nullptr);
                ggml_build_forward_expand(gf, y);
                // Computing now, not at the end, puts this chunk's keys into the cache before the
                // next run needs them.
                g.compute_graph(gf);
                auto v = Graph::values(y);
                got.insert(got.end(), v.begin(), v.end());
            };
            // Chunks of 4, 3, 1 and 1 cover the nine columns, so got lines up with the reference
            // column by column.
            run(0, T1);
            run(T1, T2);
            run(T1 + T2, 1);
            run(T1 + T2 + 1, 1);
            EXPECT_LT(max_abs_diff(got, want), tol(kv_type)) << kv_type << " " << flash;
            causal_lm::kv_free(c);
        }
}

TEST(CausalLmLayer, BatchedPrefillAndStepEqualOneByOne) {
    Graph g;
    Backend be;
    Model m(g);
    const int S = 3, T = 5, n_ctx = 8;
    causal_lm::KvCache c;
    ASSERT_TRUE(causal_lm::kv_init_batched(c, be.b, n_ctx, m.n_kv, m.hd, 2, S, 0));
    std::vector<float> x;
    auto* xt = g.random({m.hidden, T + 1, S}, x);  // the last token of each sequence is the step's
    std::vector<float> prompt, next;
    // Splits each sequence's six columns into five for the prompt and one for the step. For
    // sequence 1 these are columns 6 to 10 and column 11, so each step continues its own prompt.
    for (int s = 0; s < S; ++s) {
        auto xs = cols(x, m.hidden, s * (T + 1), T + 1);
        prompt.insert(prompt.end(), xs.begin(), xs.begin() + m.hidden * T);
        next.insert(next.end(), xs.end() - m.hidden, xs.end());
    }
    // Positions and cache rows restart at 0 for every sequence: 0 to 4, three times over. Rows are
    // counted within a sequence, not across the batch.
    std::vector<int32_t> pos;
    std::vector<int64_t> rows;
    for (int s = 0; s < S; ++s)
        for (int t = 0; t < T; ++t) pos.push_back(t), rows.push_back(t);
    ggml_cgraph* gf = ggml_new_graph(g.ctx());
    auto* y = causal_lm::block_prefill_batched(g.ctx(), gf, g.tensor({m.hidden, T, S}, prompt), m.w, m.hp, c, 1, T, S,
                                               causal_mask(g, T, T, 0), ints(g, pos), rows64(g, rows), 1);
    ASSERT_NE(y, nullptr);
    ggml_build_forward_expand(gf, y);
    g.compute_graph(gf);
    auto pre = Graph::values(y);

    // The step reads the cache that the prefill has just filled, so its graph must be computed
    // second.
    gf = ggml_new_graph(g.ctx());
    // The step writes row 5 and attends to it too, so keys 0 to 5 are visible and the two spare
    // rows hidden.
    std::vector<float> step_mask;
    for (int s = 0; s < S; ++s)
        for (int j = 0; j < n_ctx; ++j) step_mask.push_back(j <= T ? 0.0f : -kInf);
    auto* st = causal_lm::block_step_batched(g.ctx(), gf, g.tensor({m.hidden, S}, next), m.w, m.hp, c, 1, n_ctx, S,
                                             g.tensor({n_ctx, S}, step_mask, GGML_TYPE_F16),
                                             ints(g, std::vector<int32_t>(S, T)),
                                             rows64(g, std::vector<int64_t>(S, T)), 1);
    ASSERT_NE(st, nullptr);
    ggml_build_forward_expand(gf, st);
    g.compute_graph(gf);
    auto step = Graph::values(st);
    for (int s = 0; s < S; ++s) {
        // The reference runs each sequence alone over all six columns. The prefill must match the
        // first five and the step the sixth, which also shows that sequences do not mix.
        auto want = m.reference(cols(x, m.hidden, s * (T + 1), T + 1), T + 1);
        EXPECT_LT(max_abs_diff(cols(pre, m.hidden, s * T, T), cols(want, m.hidden, 0, T)), 2e-4) << s;
        EXPECT_LT(max_abs_diff(cols(step, m.hidden, s, 1), cols(want, m.hidden, T, 1)), 2e-4) << s;
    }

    LogCapture log;
    // Without the flash flag both batched builders return null with a message. The mask, positions
    // and rows may be null here because the refusal comes before they are needed.
    EXPECT_EQ(causal_lm::block_step_batched(g.ctx(), gf, g.tensor({m.hidden, S}, next), m.w, m.hp, c, 1, n_ctx, S,
                                            nullptr, nullptr, nullptr, 0),
              nullptr);
    EXPECT_EQ(LogCapture::lines().back(), "causal_lm block_step_batched: non-flash path unsupported");
    EXPECT_EQ(causal_lm::block_prefill_batched(g.ctx(), gf, xt, m.w, m.hp, c, 1, T, S, nullptr, nullptr, nullptr, 0),
              nullptr);
    EXPECT_EQ(LogCapture::lines().back(), "causal_lm block_prefill_batched: non-flash unsupported");
    causal_lm::kv_free(c);
}

// A one-layer language model's step graph over S sequences. logits =
// lm_factor * head(layer(embed(token))) + transition[token], so a zero
// factor makes the next token a fixed function of the last one.
struct StepLm {
    // Tokens are 0 to 5, and the decode helper below treats 5 as the end token.
    static constexpr int V = 6;
    // Declared first because the model and the two matrices below are created in it as members are
    // initialised.
    tvk_test::BackendWeights weights;
    Model m{weights};
    std::vector<float> emb_v, head_v;
    ggml_tensor* emb = weights.random({m.hidden, V}, emb_v, 1.0f);
    ggml_tensor* head = weights.random({m.hidden, V}, head_v, 1.0f);
    ggml_tensor* transition;
    Backend be;
    causal_lm::KvCache cache;
    ggml_context* ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    tvk::EncDecStepIO io;

    StepLm(int S, int n_kv, float lm_factor, const std::vector<float>& trans) {
        // All weights have to exist before upload moves them to the backend, so the transition
        // table is created first.
        transition = weights.tensor({V, V}, trans);
        tvk::set_threads_of(be.b, 1);  // tiny graphs: threads cost more than they give
        weights.upload(be.b);
        // EXPECT, as googletest's ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(causal_lm::kv_init_batched(cache, be.b, n_kv, m.n_kv, m.hd, 1, S, 0));
        // Headers only: the scheduler allocates the inputs and intermediate results when the graph
        // is run.
        ggml_init_params p{ggml_tensor_overhead() * 512 + ggml_graph_overhead(), nullptr, true};
        ctx = ggml_init(p);
        // Marking a tensor as input keeps the scheduler from reusing its memory before the graph
        // has read it.
        auto input = [&](ggml_type t, int64_t n0, int64_t n1) {
            ggml_tensor* x = ggml_new_tensor_2d(ctx, t, n0, n1);
            ggml_set_input(x);
            return x;
        };
        io.in_tokens = input(GGML_TYPE_I32, S, 1);
        io.in_positions = input(GGML_TYPE_I32, S, 1);
        io.in_kv_index = input(GGML_TYPE_I64, 1, S);
        io.in_mask = input(GGML_TYPE_F16, n_kv, S);
        io.graph = ggml_new_graph(ctx);
        ggml_tensor* x = ggml_get_rows(ctx, emb, io.in_tokens);  // [hidden, S]
        x = causal_lm::block_step_batched(ctx, io.graph, x, m.w, m.hp, cache, 0, n_kv, S, io.in_mask, io.in_positions,
                                          io.in_kv_index, causal_lm::kFlash);
        // With a factor of 0 the first term vanishes and the transition row of the last token
        // decides. With a factor of 1 and an all-zero table the layer decides instead.
        ggml_tensor* logits = ggml_add(ctx, ggml_scale(ctx, ggml_mul_mat(ctx, head, x), lm_factor),
                                       ggml_get_rows(ctx, transition, io.in_tokens));
        io.out_argmax = ggml_argmax(ctx, logits);
        // An output mark keeps the chosen tokens in memory, so they can be read once the graph has
        // run.
        ggml_set_output(io.out_argmax);
        ggml_build_forward_expand(io.graph, io.out_argmax);
        ggml_backend_t backends[] = {be.b};
        sched = ggml_backend_sched_new(backends, nullptr, 1, GGML_DEFAULT_GRAPH_SIZE, false, false);
    }
    // The scheduler goes first, then the graph's context and the cache. The backend is a member
    // and is destroyed after this body, so it outlives all three.
    ~StepLm() {
        ggml_backend_sched_free(sched);
        ggml_free(ctx);
        causal_lm::kv_free(cache);
    }
};

// Token t goes to next[t].
std::vector<float> transition_to(const std::vector<int>& next) {
    std::vector<float> t(StepLm::V * StepLm::V, 0.0f);
    // Row i has a single 1, at its successor: next[2] = 3 sets element 2 * 6 + 3 = 15, which makes
    // 3 the argmax after token 2.
    for (int i = 0; i < StepLm::V; ++i) t[i * StepLm::V + next[i]] = 1.0f;
    return t;
}

struct Run {
    int status;
    std::vector<std::vector<int32_t>> out;
    // In the cases below 0 stands for the end token or an inactive sequence, 1 for the budget or
    // the end of the cache, and 2 for the repetition guard.
    std::vector<uint8_t> outcomes;
    causal_lm::DecodeStats stats;
};

// The sequence count comes from st.active, and both it and n_kv must match what lm was built with.
// A non-empty out holds earlier tokens, which count towards the budget and the repetition guard;
// otherwise each sequence starts with an empty list.
Run decode(StepLm& lm, const causal_lm::BatchState& st, int n_kv, int budget,
           std::vector<std::vector<int32_t>> out = {}) {
    Run r;
    const int S = int(st.active.size());
    r.out = out.empty() ? std::vector<std::vector<int32_t>>(S) : out;
    tvk::SessionCore session(nullptr);
    r.status = causal_lm::batched_decode(session, lm.sched, lm.io, S, n_kv, /*end*/ 5, budget, st, r.out, &r.stats,
                                         &r.outcomes);
    return r;
}

TEST(CausalLmDecode, StopsAtEndBudgetCacheEndAndRepetition) {
    // 0 -> 1 -> 2 -> 3 -> 4 -> 5 (end); 5 -> 5.
    const auto chain = transition_to({1, 2, 3, 4, 5, 5});
    {
        StepLm lm(3, 8, 0.0f, chain);
        auto r = decode(lm, {{0, 0, 0}, {0, 1, 2}, {0, 0, 0}}, 8, 10);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.outcomes, (std::vector<uint8_t>{0, 0, 0}));
        for (auto& o : r.out) EXPECT_TRUE(o.empty());
        // With no active sequence the loop still counts one step, but adds no token.
        EXPECT_EQ(r.stats.steps, 1u);
    }
    {
        // 4 gives the end token at once; 0 runs the chain; 2 sits at the last cache row.
        StepLm lm(3, 8, 0.0f, chain);
        // The end token is kept in the list. Sequence 2 starts at position 7 of 8, so it gets one
        // token and then stops with outcome 1 for lack of rows.
        auto r = decode(lm, {{1, 1, 1}, {4, 0, 2}, {0, 0, 7}}, 8, 10);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.out[0], (std::vector<int32_t>{5}));
        EXPECT_EQ(r.out[1], (std::vector<int32_t>{1, 2, 3, 4, 5}));
        EXPECT_EQ(r.out[2], (std::vector<int32_t>{3}));
        EXPECT_EQ(r.outcomes, (std::vector<uint8_t>{0, 0, 1}));
        // The longest sequence sets the count: 0 needs five steps to reach the end token.
        EXPECT_EQ(r.stats.steps, 5u);
    }
    {
        // A budget of the list length plus one: one token each, outcome 1 unless it is the end token.
        StepLm lm(2, 8, 0.0f, chain);
        auto r = decode(lm, {{1, 1}, {0, 4}, {0, 0}}, 8, 3, {{9, 9}, {9, 9}});
        EXPECT_EQ(r.out[0], (std::vector<int32_t>{9, 9, 1}));
        EXPECT_EQ(r.out[1], (std::vector<int32_t>{9, 9, 5}));
        EXPECT_EQ(r.outcomes, (std::vector<uint8_t>{1, 0}));
    }
    {
        // A budget stop is cut by the looser guard: 31 copies plus the one
        // generated make the 32 it needs for a one-token block.
        StepLm lm(1, 64, 0.0f, transition_to({1, 2, 3, 3, 5, 5}));
        tvk::fixtures::LogCapture logs;
        auto r = decode(lm, {{1}, {3}, {31}}, 64, 32, {std::vector<int32_t>(31, 3)});
        EXPECT_EQ(r.out[0], (std::vector<int32_t>{3}));
        // The cut shortens the list but leaves the outcome at 1, because the budget ended the run,
        // not the guard.
        EXPECT_EQ(r.outcomes[0], 1);
        EXPECT_TRUE(logs.has(TALEVERK_LOG_WARN,
                             "batched decode: dropped 31 tokens of a repeating 1-token block at the budget stop"));
    }
    {
        // 3 -> 3 forever: 63 earlier copies plus one more trips the guard; the other sequence goes on.
        StepLm lm(2, 128, 0.0f, transition_to({1, 2, 3, 3, 5, 5}));
        auto r = decode(lm, {{1, 1}, {3, 0}, {63, 0}}, 128, 100, {std::vector<int32_t>(63, 3), {}});
        EXPECT_EQ(r.out[0], (std::vector<int32_t>{3}));
        EXPECT_EQ(r.outcomes[0], 2);
        // The second runs on until it repeats itself 64 times too.
        EXPECT_EQ(r.out[1], (std::vector<int32_t>{1, 2, 3}));
        EXPECT_EQ(r.outcomes[1], 2);
        // Sequence 1 takes two steps for 1 and 2 and then 64 for the run of 3s. Sequence 0 was
        // finished after the first step.
        EXPECT_EQ(r.stats.steps, 66u);
    }
}

TEST(CausalLmDecode, AbortBeforeAStep) {
    StepLm lm(1, 8, 0.0f, transition_to({1, 2, 3, 4, 5, 5}));
    tvk::SessionCore session(nullptr);
    session.abort_callback = [](void*) { return true; };
    std::vector<std::vector<int32_t>> out(1);
    // The 7 here and the 42s below are marks. An abort before the first step must leave outcomes
    // and statistics as the caller passed them, and add no token.
    std::vector<uint8_t> outcomes{7};
    causal_lm::DecodeStats stats{42, 42};
    causal_lm::BatchState st{{1}, {0}, {0}};
    EXPECT_EQ(causal_lm::batched_decode(session, lm.sched, lm.io, 1, 8, 5, 10, st, out, &stats, &outcomes), 13);
    EXPECT_EQ(session.aborted, 1);
    EXPECT_EQ(outcomes, (std::vector<uint8_t>{7}));
    EXPECT_EQ(stats.steps, 42u);
    EXPECT_TRUE(out[0].empty());
}

TEST(CausalLmDecode, BatchedEqualsOneByOne) {
    // A table of zeros together with a factor of 1 leaves the choice to the layer, so a fault in a
    // mask, a position or a cache row can change the tokens.
    const std::vector<float> none(StepLm::V * StepLm::V, 0.0f);
    // The sequences start at positions 0, 2 and 5, so each needs its own mask and row. Rows before
    // a start were never written and hold the zeros of a new cache, in the batch as in the single
    // runs. From position 5 a cache of 12 leaves seven rows, just enough for the budget.
    const causal_lm::BatchState all{{1, 1, 1}, {0, 3, 4}, {0, 2, 5}};
    StepLm batch(3, 12, 1.0f, none);
    auto together = decode(batch, all, 12, 7);
    ASSERT_EQ(together.status, 0);
    for (int s = 0; s < 3; ++s) {
        // The comparison relies on every StepLm drawing the same random weights, and on a new
        // cache, so that nothing carries over from the sequence before.
        StepLm one(1, 12, 1.0f, none);
        auto alone = decode(one, {{1}, {all.last_tokens[s]}, {all.positions[s]}}, 12, 7);
        ASSERT_EQ(alone.status, 0);
        EXPECT_EQ(together.out[s], alone.out[0]) << s;
        EXPECT_EQ(together.outcomes[s], alone.outcomes[0]) << s;
    }
}

}  // namespace
