// Whisper on a base-shaped model (width 512, 8 heads, 6 + 6 layers, 1,500
// encoder positions, random F16 matrices): the encoder of one 30 s window,
// greedy decoding steps as the CPU run makes them, and ggml's own matrix
// product at the same shapes for the machine's limit; and a whole run of a
// base-shaped planted model file through the C interface, with the run's own
// figure for a decoding step's allocation.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/whisper/graphs.h"
#include "engine_bench.h"
#include "fresh_runs.h"
#include "graph_memory.h"
#include "graph_threads.h"
#include "planted_whisper.h"

using namespace tvk::whisper;
using bench::galloc;
using bench::graph_context;
using bench::threads;

namespace {

constexpr int D = 512, H = 8, LAYERS = 6, F = 4 * D, MELS = 80, FRAMES = 3000, T_ENC = 1500, V = 51865, N_CTX = 448;

// The model's weights in CPU memory, random values.
struct Base {
    tvk::ContextPtr ctx;
    tvk::BufferPtr buffer;
    ggml_backend_t cpu = nullptr;
    WhisperHParams hp;
    WhisperWeights w;

    Base() {
        cpu = tvk::cpu_backend_new();
        tvk::set_threads_of(cpu, threads());
        ctx.reset(ggml_init(ggml_init_params{ggml_tensor_overhead() * 512, nullptr, true}));
        auto f32 = [&](std::initializer_list<int64_t> ne) { return make(GGML_TYPE_F32, ne); };
        auto f16 = [&](std::initializer_list<int64_t> ne) { return make(GGML_TYPE_F16, ne); };
        hp.enc_n_layers = hp.dec_n_layers = LAYERS;
        hp.enc_d_model = hp.dec_d_model = D;
        hp.enc_n_heads = hp.dec_n_heads = H;
        hp.enc_ffn_dim = hp.dec_ffn_dim = F;
        hp.num_mel_bins = MELS;
        hp.max_source_positions = T_ENC;
        hp.max_target_positions = N_CTX;
        hp.vocab_size = V;
        w.conv0_w = f16({3, MELS, D});
        w.conv0_b = f32({D});
        w.conv1_w = f16({3, D, D});
        w.conv1_b = f32({D});
        w.enc_pos_emb = f32({D, T_ENC});
        w.enc_norm_w = f32({D});
        w.enc_norm_b = f32({D});
        for (int i = 0; i < LAYERS; ++i) {
            EncoderBlock e;
            e.norm_attn_w = f32({D}), e.norm_attn_b = f32({D});
            e.q_w = f16({D, D}), e.q_b = f32({D}), e.k_w = f16({D, D}), e.v_w = f16({D, D}), e.v_b = f32({D});
            e.out_w = f16({D, D}), e.out_b = f32({D});
            e.norm_ffn_w = f32({D}), e.norm_ffn_b = f32({D});
            e.fc1_w = f16({D, F}), e.fc1_b = f32({F}), e.fc2_w = f16({F, D}), e.fc2_b = f32({D});
            w.enc.push_back(e);
        }
        w.token_embd = f16({D, V});
        w.dec_pos_emb = f32({D, N_CTX});
        w.dec_norm_w = f32({D});
        w.dec_norm_b = f32({D});
        for (int i = 0; i < LAYERS; ++i) {
            DecoderBlock d;
            d.norm_self_w = f32({D}), d.norm_self_b = f32({D});
            d.self_q_w = f16({D, D}), d.self_q_b = f32({D}), d.self_k_w = f16({D, D}), d.self_v_w = f16({D, D});
            d.self_v_b = f32({D}), d.self_out_w = f16({D, D}), d.self_out_b = f32({D});
            d.norm_cross_w = f32({D}), d.norm_cross_b = f32({D});
            d.cross_q_w = f16({D, D}), d.cross_q_b = f32({D}), d.cross_k_w = f16({D, D}), d.cross_v_w = f16({D, D});
            d.cross_v_b = f32({D}), d.cross_out_w = f16({D, D}), d.cross_out_b = f32({D});
            d.norm_ffn_w = f32({D}), d.norm_ffn_b = f32({D});
            d.fc1_w = f16({D, F}), d.fc1_b = f32({F}), d.fc2_w = f16({F, D}), d.fc2_b = f32({D});
            w.dec.push_back(d);
        }
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu));
        bench::fill_random_once(ctx.get(), buffer.get(), "whisper");
    }
    ~Base() {
        buffer.reset();
        ctx.reset();
        ggml_backend_free(cpu);
    }

    ggml_tensor* make(ggml_type type, std::initializer_list<int64_t> ne) {
        std::vector<int64_t> v(ne);
        return ggml_new_tensor(ctx.get(), type, static_cast<int>(v.size()), v.data());
    }
    void compute(ggml_cgraph* gf, ggml_gallocr_t galloc) {
        ggml_gallocr_alloc_graph(galloc, gf);
        ggml_backend_graph_compute(cpu, gf);
    }
};

Base& base() {
    static Base b;
    return b;
}

// Multiply-adds of the encoder's matrix products, times two.
double encoder_flops() {
    const double conv = 2.0 * 3 * MELS * D * FRAMES + 2.0 * 3 * D * D * T_ENC;
    const double per_layer = 2.0 * T_ENC * (4.0 * D * D + 2.0 * D * F) + 2.0 * 2 * T_ENC * T_ENC * D;
    return conv + LAYERS * per_layer;
}

// The encoder of one 30 s window, built and allocated with its input set.
struct Encoder {
    tvk::ContextPtr ctx = graph_context();
    bench::Galloc ga = galloc();
    EncoderGraph g;
    bool flash;
    explicit Encoder(bool flash = true) : flash(flash) { build(); }
    // As a run makes it: built, allocated and its input set.
    void build() {
        Base& b = base();
        ggml_reset(ctx.get());
        g = build_encoder_graph(ctx.get(), b.w, b.hp, FRAMES, flash);
        ggml_gallocr_alloc_graph(ga.get(), g.graph);
        std::vector<float> mel(static_cast<size_t>(MELS) * FRAMES, 0.1f);
        ggml_backend_tensor_set(g.mel, mel.data(), 0, mel.size() * sizeof(float));
    }
    // On the backend's own thread count, or with graph_threads over n.
    void run() { ggml_backend_graph_compute(base().cpu, g.graph); }
    void run(int n) { tvk::compute_graph(base().cpu, g.graph, n); }
};

void BM_WhisperEncoder(benchmark::State& state) {
    Encoder e(state.range(0) != 0);
    for (auto _ : state) e.run();
    state.counters["GFLOP/s"] =
        benchmark::Counter(encoder_flops() * 1e-9 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WhisperEncoder)->Arg(0)->Arg(1)->ArgName("flash")->Unit(benchmark::kMillisecond)->UseRealTime();

// The encoder (flash attention) on 1 and on 8 threads, idle and beside 8
// spinning processes, in one run: on a loaded machine threads that spin
// while they wait make more threads slower than one.
void BM_WhisperEncoderThreads(benchmark::State& state) {
    bench::Neighbours load(static_cast<int>(state.range(1)));
    if (state.range(1) > 0 && !load.running()) state.SkipWithError("stress-ng did not start");
    Base& b = base();
    Encoder e;
    tvk::set_threads_of(b.cpu, static_cast<int>(state.range(0)));
    for (auto _ : state) e.run();
    tvk::set_threads_of(b.cpu, threads());
    state.counters["GFLOP/s"] =
        benchmark::Counter(encoder_flops() * 1e-9 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WhisperEncoderThreads)
    ->ArgsProduct({{1, 8}, {0, 8}})
    ->ArgNames({"threads", "neighbours"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The encoder of a 30 s window, built, allocated and computed as a run does,
// against ggml's own products at its shapes on the same threads (at_limit:
// the products' time over the encoder's, 1 at best). VOKRA_BENCH_OPS prints
// where the encoder's time goes node by node.
void BM_WhisperEncoderAtLimit(benchmark::State& state) {
    Base& b = base();
    tvk::set_threads_of(b.cpu, static_cast<int>(state.range(0)));
    Encoder e;
    bench::MatMulLimit limit(e.g.graph, b.cpu);
    e.run();
    bench::print_node_times("whisper-base encoder", e.g.graph, b.cpu);
    bench::against_limit(state, limit, [&] {
        e.build();
        e.run();
    });
    tvk::set_threads_of(b.cpu, threads());
}
BENCHMARK(BM_WhisperEncoderAtLimit)->Arg(1)->Arg(8)->ArgName("threads")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Greedy steps as the CPU run takes them: a fresh one-token graph per step
// over an F16 cache, from a four-token prompt, allocated on the session's
// scheduler as the run allocates it and computed with the threads the
// engine gives it for a session count of n (0: its default).
struct Steps {
    KvCache kv;
    EncoderOutput eo;
    std::vector<ggml_backend_t> backends{base().cpu};
    tvk::SchedPtr sched;
    tvk::SchedulerFit fit;
    tvk::ContextPtr ctx = graph_context();  // reset per step, as the run keeps its graph context
    std::vector<float> logits = std::vector<float>(V);
    double alloc_us = 0;  // the steps' allocations, summed
    int64_t allocs = 0;

    Steps() {
        Base& b = base();
        kv_cache_init(kv, b.cpu, N_CTX, T_ENC, LAYERS, D, GGML_TYPE_F16);
        enc_out_init(eo, b.cpu, D, T_ENC);
    }
    ~Steps() { kv_cache_free(kv); }

    // The cross-attention cache from the encoder's output.
    void cross(int n) {
        Base& b = base();
        auto cctx = graph_context();
        CrossKvGraph cg = build_cross_kv_graph(cctx.get(), b.w, b.hp, kv, eo.tensor, T_ENC);
        auto cga = galloc();
        ggml_gallocr_alloc_graph(cga.get(), cg.graph);
        tvk::compute_graph(b.cpu, cg.graph, n);
    }
    void run(int32_t steps, int n) {
        Base& b = base();
        for (int32_t n_past = 4; n_past < 4 + steps; ++n_past) {
            ggml_reset(ctx.get());
            DecoderGraph g = build_decoder_kv_graph(ctx.get(), b.w, b.hp, kv, 1, n_past, T_ENC, 1,
                                                    kDecoderRawLogits | kDecoderFlash);
            const auto t0 = std::chrono::steady_clock::now();
            if (tvk::GraphScheduler(sched, fit, backends).allocate(g.graph, nullptr) != TALEVERK_STATUS_OK)
                std::abort();
            alloc_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            ++allocs;
            const int32_t id = 220, pos = n_past;
            ggml_backend_tensor_set(g.token_ids, &id, 0, sizeof id);
            ggml_backend_tensor_set(ggml_get_tensor(ctx.get(), "dec.pos_ids"), &pos, 0, sizeof pos);
            if (g.cross_mask != nullptr) {
                std::vector<float> m(static_cast<size_t>(g.cross_mask->ne[0]), 0.0f);
                for (size_t i = T_ENC; i < m.size(); ++i) m[i] = -1e9f;
                ggml_backend_tensor_set(g.cross_mask, m.data(), 0, m.size() * sizeof(float));
            }
            tvk::compute_graph(sched.get(), g.graph, n);
            ggml_backend_tensor_get(g.out, logits.data(), 0, logits.size() * sizeof(float));
        }
        benchmark::DoNotOptimize(logits.data());
    }
};

void BM_WhisperDecodeSteps(benchmark::State& state) {
    const auto steps = static_cast<int32_t>(state.range(0));
    Steps s;
    s.cross(threads());
    for (auto _ : state) s.run(steps, threads());
    state.SetItemsProcessed(state.iterations() * steps);
    state.counters["alloc_us/step"] = s.allocs > 0 ? s.alloc_us / double(s.allocs) : 0;
}
// About 100 tokens make a 30 s window of speech.
BENCHMARK(BM_WhisperDecodeSteps)->Arg(100)->ArgName("steps")->Unit(benchmark::kMillisecond)->UseRealTime();

// The engine's default thread count against one thread, idle and beside 3,
// 6 and 8 spinning processes (default/1 below 1: the default is faster): 100
// decoding steps; the encoder of a 30 s window; and a whole window's run,
// the encoder, the cross-attention cache and 100 steps.
void BM_WhisperStepsDefaultVsOne(benchmark::State& state) {
    Steps s;
    s.cross(0);
    bench::default_against_one(state, [&](int n) { s.run(100, n); });
}
void BM_WhisperEncoderDefaultVsOne(benchmark::State& state) {
    Encoder e;
    bench::default_against_one(state, [&](int n) { e.run(n); });
}
void BM_WhisperRunDefaultVsOne(benchmark::State& state) {
    Encoder e;
    Steps s;
    bench::default_against_one(state, [&](int n) {
        e.run(n);
        s.cross(n);
        s.run(100, n);
    });
}
BENCHMARK(BM_WhisperStepsDefaultVsOne)->Arg(0)->Arg(3)->Arg(6)->Arg(8)->ArgName("neighbours")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WhisperEncoderDefaultVsOne)->Arg(0)->Arg(3)->Arg(6)->Arg(8)->ArgName("neighbours")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WhisperRunDefaultVsOne)->Arg(0)->Arg(3)->Arg(6)->Arg(8)->ArgName("neighbours")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same in a process of its own for each run, as a program's first run
// is (no reading of the machine, helper or team choice from an earlier run):
// 100 decoding steps after the cross-attention cache, and a whole window's
// run; idle, beside half as many spinning processes as CPUs and beside as
// many.
std::function<void()> fresh_steps(int n) {
    auto s = std::make_shared<Steps>();
    s->cross(n);
    return [s, n] { s->run(100, n); };
}
std::function<void()> fresh_run(int n) {
    auto e = std::make_shared<Encoder>();
    auto s = std::make_shared<Steps>();
    return [e, s, n] {
        e->run(n);
        s->cross(n);
        s->run(100, n);
    };
}
std::function<void()> fresh_encoder(int n) {
    auto e = std::make_shared<Encoder>();
    return [e, n] { e->run(n); };
}
void BM_WhisperStepsFreshDefaultVsOne(benchmark::State& state) { bench::fresh_default_against_one(state, "steps"); }
void BM_WhisperRunFreshDefaultVsOne(benchmark::State& state) { bench::fresh_default_against_one(state, "run"); }
BENCHMARK(BM_WhisperStepsFreshDefaultVsOne)->Arg(0)->Arg(50)->Arg(100)->ArgName("spinners_per_100_cpus")->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WhisperRunFreshDefaultVsOne)->Arg(0)->Arg(50)->Arg(100)->ArgName("spinners_per_100_cpus")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole run through the C interface of a base-shaped planted model file
// (F16 matrices) that writes 100 words whatever the audio: the run's own
// times per decoding step (TALEVERK_PERF_DEBUG), its allocation first.
struct PlantedRun {
    std::string path = "/tmp/bench-whisper-base-" + std::to_string(::getpid()) + ".gguf";
    std::vector<float> audio = bench::tone(10.0);
    std::string perf;  // the run's "step avg us" line

    PlantedRun() {
        tvk::fixtures::WhisperDims d = tvk::fixtures::planted_dims();
        d.d_model = D;
        d.n_heads = H;
        d.enc_layers = d.dec_layers = LAYERS;
        std::vector<int32_t> words;
        for (int32_t i = 0; i < 100; ++i) words.push_back(1000 + i);
        std::vector<tvk::fixtures::TensorDesc> tensors =
            tvk::fixtures::planted_tensors(tvk::fixtures::planted_sentence(words, 10.0), d);
        for (auto& t : tensors)
            if (t.ne.size() >= 2 && t.name.find("norm") == std::string::npos &&
                t.name.find("pos_emb") == std::string::npos && t.name.rfind("frontend.", 0) != 0)
                t.type = GGML_TYPE_F16;
        tvk::fixtures::GgufBuilder b = tvk::fixtures::whisper_gguf(d, tensors);
        b.write(path);
        taleverk_log_set(
            [](int32_t, const char* message, void* self) {
                if (std::string(message).find("[whisper-perf] step avg us") != std::string::npos)
                    static_cast<PlantedRun*>(self)->perf = message;
            },
            this);
        setenv("TALEVERK_PERF_DEBUG", "1", 1);
    }
    ~PlantedRun() {
        unsetenv("TALEVERK_PERF_DEBUG");
        taleverk_log_set(nullptr, nullptr);
        std::filesystem::remove(path);
    }
    // The figure after `key=` in the run's line.
    double figure(const char* key) const {
        const auto at = perf.find(std::string(key) + "=");
        return at == std::string::npos ? -1 : std::atof(perf.c_str() + at + std::strlen(key) + 1);
    }
};

void BM_WhisperRunStepAlloc(benchmark::State& state) {
    PlantedRun r;
    bench::OpenModel m(r.path);
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    p.timestamps = TALEVERK_TIMESTAMPS_SEGMENT;
    double alloc = 0, compute = 0;
    for (auto _ : state) {
        if (taleverk_run(m.session.get(), r.audio.data(), static_cast<int32_t>(r.audio.size()), &p) !=
            TALEVERK_STATUS_OK)
            state.SkipWithError("the run failed");
        alloc += r.figure("alloc");
        compute += r.figure("compute");
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["step_alloc_us"] = alloc / n;
    state.counters["step_compute_us"] = compute / n;
    state.counters["load"] = bench::load_average();
    const std::string text = taleverk_full_text(m.session.get());
    state.SetLabel(std::to_string(std::count(text.begin(), text.end(), 't')) + " words");
}
BENCHMARK(BM_WhisperRunStepAlloc)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// ggml's matrix product alone: F16 weight [k, m] times F32 [k, n].
void BM_GgmlMatMul(benchmark::State& state) { bench::mat_mul(state, base().cpu); }
BENCHMARK(BM_GgmlMatMul)
    ->Args({D, D, T_ENC})        // an encoder projection
    ->Args({D, F, T_ENC})        // the encoder's fc1
    ->Args({D, V, 1})            // the decoder's head for one token
    ->Args({D, D, 1})            // a decoder projection for one token
    ->ArgNames({"k", "m", "n"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench::main_with_fresh_runs(argc, argv, {{"steps", fresh_steps}, {"run", fresh_run}, {"encoder", fresh_encoder}});
}
