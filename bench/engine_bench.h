// Helpers shared by the engine benchmarks: thread count, random weights,
// graph contexts and allocators on the CPU, ggml's own matrix product as
// the machine's limit for the models' shapes, a test tone and a model file
// opened with one session.
#pragma once

#include <benchmark/benchmark.h>
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "figures.h"
#include "handles.h"
#include "neighbours.h"
#include "platform/system/cpus.h"
#include "taleverk.h"

namespace bench {


// VOKRA_BENCH_THREADS, else the CPUs this process may use, up to 8.
inline int threads() {
    if (const char* v = std::getenv("VOKRA_BENCH_THREADS"); v && std::atoi(v) > 0) return std::atoi(v);
    return platform::system::compute_threads_default();
}

// Uniform values in [-0.05, 0.05] in every tensor of the context (F16 or F32).
inline void fill_random(ggml_context* c) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    for (ggml_tensor* t = ggml_get_first_tensor(c); t != nullptr; t = ggml_get_next_tensor(c, t)) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        for (float& x : v) x = u(rng);
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(v.size());
            ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
            ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        } else {
            ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
        }
    }
}

inline tvk::ContextPtr graph_context() {
    return tvk::ContextPtr(ggml_init(
        ggml_init_params{ggml_tensor_overhead() * 16384 + ggml_graph_overhead_custom(16384, false), nullptr, true}));
}

// A 16 kHz tone of `seconds`: amplitude 0.1, `f` radians per sample.
inline std::vector<float> tone(double seconds, float f = 0.05f) {
    std::vector<float> a(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < a.size(); ++i) a[i] = 0.1f * std::sin(f * static_cast<float>(i));
    return a;
}

// A model file loaded through the C interface with one session on
// n_threads (0: the engine's default); a benchmark without its model cannot
// run, so a failure aborts.
struct OpenModel {
    tvk::ModelPtr model;
    tvk::SessionPtr session;
    explicit OpenModel(const std::string& path, int n_threads = threads()) {
        taleverk_model* m = nullptr;
        if (taleverk_model_load_file(path.c_str(), nullptr, &m) != 0) std::abort();
        model.reset(m);
        taleverk_session_params sp;
        taleverk_session_params_init(&sp);
        sp.n_threads = n_threads;
        taleverk_session* s = nullptr;
        if (taleverk_session_init(m, &sp, &s) != 0) std::abort();
        session.reset(s);
    }
};

using Galloc = std::unique_ptr<ggml_gallocr, void (*)(ggml_gallocr_t)>;
inline Galloc galloc() { return Galloc(ggml_gallocr_new(tvk::cpu_buffer_type()), ggml_gallocr_free); }

// ggml's matrix product alone: F16 weight [k, m] times F32 [k, n], with the
// shape taken from the benchmark's arguments.
inline void mat_mul(benchmark::State& state, ggml_backend_t cpu) {
    const int64_t k = state.range(0), m = state.range(1), n = state.range(2);
    tvk::ContextPtr ctx(ggml_init(ggml_init_params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true}));
    ggml_tensor* w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, k, m);
    ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, k, n);
    tvk::BufferPtr buf(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu));
    fill_random(ctx.get());
    auto gctx = graph_context();
    ggml_tensor* y = ggml_mul_mat(gctx.get(), w, x);
    ggml_cgraph* gf = ggml_new_graph(gctx.get());
    ggml_build_forward_expand(gf, y);
    auto ga = galloc();
    ggml_gallocr_alloc_graph(ga.get(), gf);
    for (auto _ : state) ggml_backend_graph_compute(cpu, gf);
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * k * m * n * 1e-9 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The milliseconds f() takes.
template <class F>
double elapsed_ms(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// ggml's own matrix products at the shapes of a graph's products, each on
// fresh contiguous operands of the same types, computed alone on the same
// backend and threads: the time a graph would take if nothing but its
// products cost. A fused attention counts as the two products of the
// unfused form (keys by queries, then the values by the scores) with half
// precision keys and values, ggml's fastest product at that shape.
// `ms()` repeats each shape's product on one pair of operands, so its
// weights stay in the caches; `in_order_ms()` computes every product once,
// in the graph's order in one graph, each over weights of its own, so each
// reads its own weights as the graph's products do.
class MatMulLimit {
public:
    MatMulLimit(ggml_cgraph* graph, ggml_backend_t cpu) : cpu_(cpu) {
        for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
            const ggml_tensor* t = ggml_graph_node(graph, i);
            if (t->op == GGML_OP_MUL_MAT) {
                add(t->src[0]->type, t->src[0]->ne, t->src[1]->type, t->src[1]->ne);
            } else if (t->op == GGML_OP_FLASH_ATTN_EXT) {
                const ggml_tensor *q = t->src[0], *k = t->src[1], *v = t->src[2];
                add(GGML_TYPE_F16, k->ne, GGML_TYPE_F32, q->ne);
                const int64_t vt[4] = {v->ne[1], v->ne[0], v->ne[2], v->ne[3]};
                const int64_t scores[4] = {k->ne[1], q->ne[1], q->ne[2], q->ne[3]};
                add(GGML_TYPE_F16, vt, GGML_TYPE_F32, scores);
            }
        }
        build_in_order();
    }
    // Every product once, in the graph's order, over weights of its own, in milliseconds.
    double in_order_ms() {
        return elapsed_ms([&] { ggml_backend_graph_compute(cpu_, in_order_.graph); });
    }
    // One pass over every product, in milliseconds.
    double ms() {
        ++passes_;
        double total = 0;
        for (Product& p : products_) {
            const double t = elapsed_ms([&] {
                for (int i = 0; i < p.count; ++i) ggml_backend_graph_compute(cpu_, p.graph);
            });
            p.ms += t;
            total += t;
        }
        return total;
    }
    double flops() const {
        double f = 0;
        for (const Product& p : products_) f += flops(p);
        return f;
    }
    // The fastest rate in GFLOP/s the passes so far gave a product shape
    // that carries at least a twentieth of the work.
    double best_rate() const {
        double best = 0;
        for (const Product& p : products_)
            if (p.ms > 0 && flops(p) >= flops() / 20) best = std::max(best, flops(p) * passes_ * 1e-6 / p.ms);
        return best;
    }
    size_t products() const {
        size_t n = 0;
        for (const Product& p : products_) n += static_cast<size_t>(p.count);
        return n;
    }

private:
    struct Product {
        ggml_type a, b;
        std::array<int64_t, 4> na, nb;
        int count = 1;
        tvk::ContextPtr ctx;
        tvk::BufferPtr buffer;
        tvk::ContextPtr gctx;
        Galloc ga = galloc();
        ggml_cgraph* graph = nullptr;
        ggml_tensor* out = nullptr;
        double ms = 0;  // every pass's time
    };
    static double flops(const Product& p) {
        return p.count * 2.0 * double(ggml_nelements(p.out)) * double(p.out->src[0]->ne[0]);
    }
    void add(ggml_type a, const int64_t* na, ggml_type b, const int64_t* nb) {
        const std::array<int64_t, 4> ka{na[0], na[1], na[2], na[3]}, kb{nb[0], nb[1], nb[2], nb[3]};
        order_.push_back({a, b, ka, kb});
        for (Product& p : products_)
            if (p.a == a && p.b == b && p.na == ka && p.nb == kb) {
                ++p.count;
                return;
            }
        Product& p = products_.emplace_back();
        p.a = a, p.b = b, p.na = ka, p.nb = kb;
        p.ctx.reset(ggml_init(ggml_init_params{ggml_tensor_overhead() * 4, nullptr, true}));
        ggml_tensor* x = ggml_new_tensor(p.ctx.get(), a, 4, na);
        ggml_tensor* y = ggml_new_tensor(p.ctx.get(), b, 4, nb);
        p.buffer.reset(ggml_backend_alloc_ctx_tensors(p.ctx.get(), cpu_));
        fill_random(p.ctx.get());
        p.gctx.reset(ggml_init(ggml_init_params{ggml_tensor_overhead() * 4 + ggml_graph_overhead(), nullptr, true}));
        p.out = ggml_mul_mat(p.gctx.get(), x, y);
        ggml_mul_mat_set_prec(p.out, GGML_PREC_F32);
        p.graph = ggml_new_graph(p.gctx.get());
        ggml_build_forward_expand(p.graph, p.out);
        ggml_gallocr_alloc_graph(p.ga.get(), p.graph);
    }
    void build_in_order() {
        const size_t n = order_.size();
        InOrder& o = in_order_;
        o.ctx.reset(ggml_init(ggml_init_params{ggml_tensor_overhead() * 2 * n, nullptr, true}));
        // Weights of its own for each product; one input for each input shape, which is in the caches as
        // a graph's freshly computed input is.
        std::vector<std::pair<ggml_tensor*, ggml_tensor*>> operands;
        for (const Shape& s : order_) {
            ggml_tensor* y = nullptr;
            for (size_t i = 0; i < operands.size() && !y; ++i)
                if (order_[i].b == s.b && order_[i].nb == s.nb) y = operands[i].second;
            operands.emplace_back(ggml_new_tensor(o.ctx.get(), s.a, 4, s.na.data()),
                                  y ? y : ggml_new_tensor(o.ctx.get(), s.b, 4, s.nb.data()));
        }
        o.buffer.reset(ggml_backend_alloc_ctx_tensors(o.ctx.get(), cpu_));
        fill_random(o.ctx.get());
        // Its leaves are the 2n operands.
        const size_t size = 2 * n + 8;
        o.gctx.reset(ggml_init(ggml_init_params{ggml_tensor_overhead() * n + ggml_graph_overhead_custom(size, false), nullptr, true}));
        o.graph = ggml_new_graph_custom(o.gctx.get(), size, false);
        for (auto [x, y] : operands) {
            ggml_tensor* out = ggml_mul_mat(o.gctx.get(), x, y);
            ggml_mul_mat_set_prec(out, GGML_PREC_F32);
            ggml_build_forward_expand(o.graph, out);
        }
        ggml_gallocr_alloc_graph(o.ga.get(), o.graph);
    }
    struct Shape {
        ggml_type a, b;
        std::array<int64_t, 4> na, nb;
    };
    struct InOrder {
        tvk::ContextPtr ctx;
        tvk::BufferPtr buffer;
        tvk::ContextPtr gctx;
        Galloc ga = galloc();
        ggml_cgraph* graph = nullptr;
    };
    ggml_backend_t cpu_;
    std::deque<Product> products_;
    std::vector<Shape> order_;
    InOrder in_order_;
    int passes_ = 0;
};

// Where a computed graph's time goes: every node computed alone, in order,
// on the backend's threads, summed by operation (the products by shape),
// printed to stderr as "<name>: <op> <ms> <share>" from the largest. The
// sum beside the graph's own time shows what the barriers between nodes
// cost. Only when VOKRA_BENCH_OPS is set.
inline void print_node_times(const char* name, ggml_cgraph* graph, ggml_backend_t cpu) {
    if (std::getenv("VOKRA_BENCH_OPS") == nullptr) return;
    tvk::ContextPtr ctx(ggml_init(ggml_init_params{ggml_graph_overhead_custom(1, false), nullptr, true}));
    ggml_cgraph* one = ggml_new_graph_custom(ctx.get(), 1, false);
    std::vector<std::pair<std::string, double>> ms;
    auto add = [&](const std::string& key, double v) {
        for (auto& [k, t] : ms)
            if (k == key) return void(t += v);
        ms.emplace_back(key, v);
    };
    double total = 0;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        ggml_tensor* t = ggml_graph_node(graph, i);
        ggml_graph_clear(one);
        ggml_graph_add_node(one, t);
        const double v = elapsed_ms([&] { ggml_backend_graph_compute(cpu, one); });
        std::string key = ggml_op_desc(t);
        if (t->op == GGML_OP_MUL_MAT || t->op == GGML_OP_FLASH_ATTN_EXT || t->op == GGML_OP_CPY || t->op == GGML_OP_CONT ||
            t->op == GGML_OP_CONV_2D_DW || t->op == GGML_OP_IM2COL || t->op == GGML_OP_ADD) {
            char shape[160];
            const ggml_tensor *a = t->src[0], *b = t->src[1];
            std::snprintf(shape, sizeof shape, " %s[%lld,%lld,%lld,%lld]%s %s[%lld,%lld,%lld,%lld]", ggml_type_name(a->type),
                          (long long)a->ne[0], (long long)a->ne[1], (long long)a->ne[2], (long long)a->ne[3],
                          ggml_is_contiguous(a) ? "" : "nc", b ? ggml_type_name(b->type) : "-",
                          b ? (long long)b->ne[0] : 0LL, b ? (long long)b->ne[1] : 0LL, b ? (long long)b->ne[2] : 0LL,
                          b ? (long long)b->ne[3] : 0LL);
            key += shape;
        }
        add(key, v);
        total += v;
    }
    std::sort(ms.begin(), ms.end(), [](auto& a, auto& b) { return a.second > b.second; });
    std::fprintf(stderr, "%s: %d nodes, %.2f ms node by node\n", name, ggml_graph_n_nodes(graph), total);
    for (auto& [k, v] : ms) std::fprintf(stderr, "%s:   %-70s %9.3f ms %5.1f%%\n", name, k.c_str(), v, 100 * v / total);
}

// A graph against ggml's products at its shapes, in turns in one run, on
// the backend's own threads: `run()` computes it once (with whatever it
// rebuilds). Counters: the medians in ms, at_limit = limit_ms / ms (1: the
// graph costs no more than its products alone, each shape's weights in
// the caches); at_limit_in_order = in_order_ms / ms, against the products
// computed once each in order, each over weights of its own as in the
// graph; at_best, the stricter figure of every product's work done at the
// rate of the fastest large shape among them, over ms; and the load average.
template <class Run>
void against_limit(benchmark::State& state, MatMulLimit& limit, Run run) {
    const double load_before = load_average();
    run();
    limit.ms();
    limit.in_order_ms();
    std::vector<double> own, products, in_order;
    for (auto _ : state) {
        own.push_back(elapsed_ms(run));
        products.push_back(limit.ms());
        in_order.push_back(limit.in_order_ms());
    }
    const double m = median(own), l = median(products), lo = median(in_order);
    state.counters["ms"] = m;
    state.counters["limit_ms"] = l;
    state.counters["at_limit"] = m > 0 ? l / m : 0;
    state.counters["in_order_ms"] = lo;
    state.counters["at_limit_in_order"] = m > 0 ? lo / m : 0;
    state.counters["products"] = static_cast<double>(limit.products());
    state.counters["limit_GFLOP/s"] = l > 0 ? limit.flops() * 1e-6 / l : 0;
    const double best = limit.best_rate();
    state.counters["at_best"] = m > 0 && best > 0 ? limit.flops() * 1e-6 / best / m : 0;
    state.counters["load"] = (load_before + load_average()) / 2;
}

// The engine's default thread count against one thread on the same work, in
// one run: each iteration runs `work(threads)` once with 1 and once with 0
// (the engine's choice: graph_threads over the default count), beside
// state.range(0) spinning processes. Counters: the medians in ms, their
// ratio (below 1: the default is faster) and the load average.
template <class Work>
void default_against_one(benchmark::State& state, Work work) {
    Neighbours load(static_cast<int>(state.range(0)));
    if (state.range(0) > 0 && !load.running()) state.SkipWithError("stress-ng did not start");
    const double load_before = load_average();
    auto ms = [&](int n) { return elapsed_ms([&] { work(n); }); };
    work(0);  // warm: caches, graphs and the machine's load figure
    std::vector<double> one, dflt;
    for (auto _ : state) {
        one.push_back(ms(1));
        dflt.push_back(ms(0));
    }
    const double m1 = median(one), md = median(dflt);
    state.counters["ms_1_thread"] = m1;
    state.counters["ms_default"] = md;
    state.counters["default/1"] = m1 > 0 ? md / m1 : 0;
    state.counters["load"] = (load_before + load_average()) / 2;
}

}  // namespace bench
