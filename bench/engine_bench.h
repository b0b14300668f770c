// Helpers shared by the engine benchmarks: thread count, random weights,
// graph contexts and allocators on the CPU, ggml's own matrix product as
// the machine's limit for the models' shapes, a test tone and a model file
// opened with one session.
#pragma once

#include <benchmark/benchmark.h>
#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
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
// threads(); a benchmark without its model cannot run, so a failure aborts.
struct OpenModel {
    tvk::ModelPtr model;
    tvk::SessionPtr session;
    explicit OpenModel(const std::string& path) {
        taleverk_model* m = nullptr;
        if (taleverk_model_load_file(path.c_str(), nullptr, &m) != 0) std::abort();
        model.reset(m);
        taleverk_session_params sp;
        taleverk_session_params_init(&sp);
        sp.n_threads = threads();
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

// The machine's one-minute load average now (/proc/loadavg), to print
// beside a figure.
inline double load_average() {
    std::ifstream in("/proc/loadavg");
    double load = -1;
    in >> load;
    return load;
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
    auto ms = [&](int n) {
        const auto t0 = std::chrono::steady_clock::now();
        work(n);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    work(0);  // warm: caches, graphs and the machine's load figure
    std::vector<double> one, dflt;
    for (auto _ : state) {
        one.push_back(ms(1));
        dflt.push_back(ms(0));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double m1 = median(one), md = median(dflt);
    state.counters["ms_1_thread"] = m1;
    state.counters["ms_default"] = md;
    state.counters["default/1"] = m1 > 0 ? md / m1 : 0;
    state.counters["load"] = (load_before + load_average()) / 2;
}

}  // namespace bench
