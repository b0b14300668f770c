// Parakeet on a real-shaped model (128 mels, 256 subsampling channels, width
// 1024, 8 heads, feed-forward 4096, kernel 9, 24 blocks; predictor and joint
// 640 wide over 1,025 token classes and 5 durations; random F16 matrices, the
// pointwise convolutions in F32 as the loader promotes them): the offline
// encoder over 10 s and 60 s, the TDT greedy decoding of its outputs, one
// cache-aware chunk step of a chunked copy (left 70, right 13) with its
// reused graph and position memo, and ggml's own matrix product at the
// blocks' shapes for the machine's limit. VOKRA_BENCH_THREADS sets threads.
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "arch/parakeet/encoder.h"
#include "arch/parakeet/run.h"
#include "backend.h"
#include "engine_bench.h"
#include "fresh_runs.h"
#include "graph_threads.h"

using namespace tvk::parakeet;
using bench::galloc;
using bench::graph_context;
using bench::threads;

namespace {

// An encoder's sizes: Parakeet 0.6B's, and a base-sized one (width 512 over
// 80 mels, 17 blocks).
struct Dims {
    int mels, c, d, h, f, k, layers;
};
constexpr Dims kLarge{128, 256, 1024, 8, 4096, 9, 24}, kBase{80, 256, 512, 8, 2048, 9, 17};
constexpr int MELS = kLarge.mels, C = kLarge.c, D = kLarge.d, H = kLarge.h, F = kLarge.f, K = kLarge.k,
              LAYERS = kLarge.layers, PRED = 640, VOCAB = 1025;

// The model in CPU memory: the offline TDT model and a chunked RNN-T copy
// over the same blocks.
struct Models {
    tvk::ContextPtr ctx;
    tvk::BufferPtr buffer;
    ggml_backend_t cpu = nullptr;
    ParakeetModel tdt, chunked;

    ggml_tensor* make(ggml_type type, std::initializer_list<int64_t> ne) {
        std::vector<int64_t> v(ne);
        return ggml_new_tensor(ctx.get(), type, static_cast<int>(v.size()), v.data());
    }

    explicit Models(const Dims& z) {
        const int MELS = z.mels, C = z.c, D = z.d, H = z.h, F = z.f, K = z.k, LAYERS = z.layers;
        // The decoder's per-call timing line is debug output: keep the table readable.
        taleverk_log_set(
            [](int32_t level, const char* message, void*) {
                if (level != TALEVERK_LOG_DEBUG) std::fprintf(stderr, "%s\n", message);
            },
            nullptr);
        cpu = tvk::cpu_backend_new();
        tvk::set_threads_of(cpu, threads());
        ctx.reset(ggml_init(ggml_init_params{ggml_tensor_overhead() * 2048, nullptr, true}));
        auto f32 = [&](std::initializer_list<int64_t> ne) { return make(GGML_TYPE_F32, ne); };
        auto f16 = [&](std::initializer_list<int64_t> ne) { return make(GGML_TYPE_F16, ne); };
        ParakeetHparams& h = tdt.hparams;
        h.n_layers = LAYERS;
        h.d_model = D;
        h.n_heads = H;
        h.d_ff = F;
        h.conv_kernel = K;
        h.subsampling_factor = 8;
        h.subsampling_channels = C;
        h.use_bias = true;
        h.num_mels = MELS;
        h.sample_rate = 16000;
        h.hop_length = 160;
        h.pred_hidden = PRED;
        h.pred_n_layers = 2;
        h.pred_vocab = VOCAB;
        h.joint_hidden = PRED;
        h.joint_num_extra_outputs = 5;
        h.joint_activation = "relu";
        h.tdt_durations = {0, 1, 2, 3, 4};
        ParakeetWeights& w = tdt.weights;
        for (LinearPair* p : {&w.pre_conv0, &w.pre_conv2, &w.pre_conv5}) *p = {f16({3, 3, 1, C}), f32({C})};
        for (LinearPair* p : {&w.pre_conv3, &w.pre_conv6}) *p = {f16({1, 1, C, C}), f32({C})};
        w.pre_out = {f16({C * (MELS / 8), D}), f32({D})};
        for (int i = 0; i < LAYERS; ++i) {
            ParakeetBlockWeights b;
            b.norm_ff1_w = f32({D}), b.norm_ff1_b = f32({D}), b.norm_attn_w = f32({D}), b.norm_attn_b = f32({D});
            b.norm_conv_w = f32({D}), b.norm_conv_b = f32({D}), b.norm_ff2_w = f32({D}), b.norm_ff2_b = f32({D});
            b.norm_out_w = f32({D}), b.norm_out_b = f32({D});
            b.ff1_linear1_w = f16({D, F}), b.ff1_linear1_b = f32({F}), b.ff1_linear2_w = f16({F, D});
            b.ff1_linear2_b = f32({D});
            b.ff2_linear1_w = f16({D, F}), b.ff2_linear1_b = f32({F}), b.ff2_linear2_w = f16({F, D});
            b.ff2_linear2_b = f32({D});
            b.linear_q_w = f16({D, D}), b.linear_k_w = f16({D, D}), b.linear_v_w = f16({D, D});
            b.linear_out_w = f16({D, D}), b.linear_pos_w = f16({D, D});
            b.linear_q_b = f32({D}), b.linear_k_b = f32({D}), b.linear_v_b = f32({D}), b.linear_out_b = f32({D});
            b.pos_bias_u = f32({D / H, H}), b.pos_bias_v = f32({D / H, H});
            b.pointwise1_w = f32({1, D, 2 * D}), b.pointwise1_b = f32({2 * D});
            b.depthwise_w = f16({K, 1, D}), b.depthwise_b = f32({D});
            b.pointwise2_w = f32({1, D, D}), b.pointwise2_b = f32({D});
            b.bn_scale = f32({D}), b.bn_shift = f32({D});
            w.blocks.push_back(b);
        }
        w.pred_embed = f16({PRED, VOCAB});
        for (int l = 0; l < 2; ++l) w.pred_lstm.push_back({f16({PRED, 4 * PRED}), f16({PRED, 4 * PRED}), f32({4 * PRED})});
        w.joint_enc = {f16({D, PRED}), f32({PRED})};
        w.joint_pred = {f16({PRED, PRED}), f32({PRED})};
        ggml_tensor* joint_out_tdt = f16({PRED, VOCAB + 5});
        ggml_tensor* joint_out_rnnt = f16({PRED, VOCAB});
        ggml_tensor* joint_out_b_tdt = f32({VOCAB + 5});
        ggml_tensor* joint_out_b_rnnt = f32({VOCAB});
        ggml_tensor* chunked_pre_out = f16({C * (MELS / 8 + 1), D});
        buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), cpu));
        bench::fill_random_once(ctx.get(), buffer.get(), "parakeet");
        w.joint_out = {joint_out_tdt, joint_out_b_tdt};

        chunked.hparams = h;
        chunked.hparams.head_kind = Rnnt;
        chunked.hparams.att_context_style = ChunkedLimited;
        chunked.hparams.att_context_left = 70;
        chunked.hparams.att_context_right = 13;
        chunked.hparams.conv_context_left = K - 1;
        chunked.hparams.conv_context_right = 0;
        chunked.hparams.joint_num_extra_outputs = 0;
        chunked.hparams.tdt_durations.clear();
        chunked.weights = w;
        chunked.weights.pre_out.w = chunked_pre_out;
        chunked.weights.joint_out = {joint_out_rnnt, joint_out_b_rnnt};
        for (ParakeetModel* m : {&tdt, &chunked}) {
            m->backend = cpu;
            m->backend_name = "CPU";
            m->selection.primary = cpu;
            m->selection.backends = {cpu};
            if (prepare_decoder(*m, m->decoder) != 0) std::abort();
        }
    }
    ~Models() {
        for (ParakeetModel* m : {&tdt, &chunked}) {
            m->selection.backends.clear();
            m->selection.primary = nullptr;
            m->backend = nullptr;
        }
        buffer.reset();
        ctx.reset();
        ggml_backend_free(cpu);
    }
};

Models& models() {
    static Models m(kLarge);
    return m;
}
Models& base_models() {
    static Models m(kBase);
    return m;
}

// 100 mel frames a second: 125 and 750 encoder frames for 10 and 60 s.
int mel_frames(int seconds) { return seconds * 100; }

// Multiply-adds of the blocks' matrix products and attention, times two.
double encoder_flops(double T) {
    const double ff = 2 * 2.0 * T * D * F * 2;
    const double proj = 2.0 * T * D * D * 4 + 2.0 * (2 * T - 1) * D * D;
    const double att = 2.0 * T * T * D + 2.0 * T * (2 * T - 1) * D + 2.0 * T * T * D;
    const double conv = 2.0 * T * D * 2 * D + 2.0 * T * D * D + 2.0 * T * D * K;
    return LAYERS * (ff + proj + att + conv);
}

// The offline encoder of a single run, built and allocated once with its
// input set: the blocked chunk form is not taken by a regular model, so every
// block attends over all frames.
struct OfflineEncoder {
    Models& m;
    tvk::ContextPtr ctx = graph_context();
    bench::Galloc ga = galloc();
    EncoderGraph g;
    int seconds, T = 0;

    explicit OfflineEncoder(int seconds, Models& m = models()) : m(m), seconds(seconds) { build(); }
    // As a run makes it: built, allocated and its inputs set.
    void build() {
        const ParakeetHparams& h = m.tdt.hparams;
        ggml_reset(ctx.get());
        g = build_encoder(ctx.get(), m.tdt.weights, h, mel_frames(seconds), 1, "CPU", nullptr, 1, {});
        ggml_gallocr_alloc_graph(ga.get(), g.graph);
        std::vector<float> mel(static_cast<size_t>(h.num_mels) * mel_frames(seconds), 0.1f);
        ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
        T = static_cast<int>(g.output->ne[1]);
        std::vector<float> table, freq;
        tvk::fill_position_table(table, freq, h.d_model, 2 * T - 1, T - 1);
        ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, table.size() * sizeof(float));
    }
    void compute() { ggml_backend_graph_compute(m.cpu, g.graph); }
    void compute(int n) { tvk::compute_graph(m.cpu, g.graph, n); }
    std::vector<float> output() {
        std::vector<float> out(static_cast<size_t>(m.tdt.hparams.d_model) * T);
        ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
        return out;
    }
};

void BM_ParakeetEncoder(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    OfflineEncoder e(seconds);
    for (auto _ : state) e.compute();
    state.counters["frames"] = e.T;
    state.counters["GFLOP/s"] =
        benchmark::Counter(encoder_flops(e.T) * 1e-9 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(seconds) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParakeetEncoder)->Arg(10)->Arg(60)->ArgName("seconds")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParakeetTdtDecode(benchmark::State& state) {
    Models& m = models();
    OfflineEncoder e(static_cast<int>(state.range(0)));
    e.compute();
    const std::vector<float> out = e.output();
    std::vector<DecodedToken> tokens;
    for (auto _ : state) {
        tokens.clear();
        decode_tdt(m.tdt.decoder, out.data(), e.T, D, threads(), tokens);
    }
    state.counters["frames"] = e.T;
    state.counters["tokens"] = static_cast<double>(tokens.size());
    state.counters["us_per_frame"] =
        benchmark::Counter(static_cast<double>(e.T) * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParakeetTdtDecode)->Arg(10)->Arg(60)->ArgName("seconds")->Unit(benchmark::kMillisecond)->UseRealTime();

// The offline encoder of 10 s, built, allocated and computed as a run does,
// against ggml's own products at its shapes on the same threads (at_limit:
// the products' time over the encoder's, 1 at best), for Parakeet 0.6B
// (size 0) and a base-sized one (1). VOKRA_BENCH_OPS prints where the
// encoder's time goes node by node.
void BM_ParakeetEncoderAtLimit(benchmark::State& state) {
    Models& m = state.range(0) == 0 ? models() : base_models();
    tvk::set_threads_of(m.cpu, static_cast<int>(state.range(1)));
    OfflineEncoder e(10, m);
    bench::MatMulLimit limit(e.g.graph, m.cpu);
    e.compute();
    bench::print_node_times(state.range(0) == 0 ? "parakeet-0.6b encoder" : "parakeet-base encoder", e.g.graph, m.cpu);
    bench::against_limit(state, limit, [&] {
        e.build();
        e.compute();
    });
    tvk::set_threads_of(m.cpu, threads());
}
BENCHMARK(BM_ParakeetEncoderAtLimit)
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->ArgNames({"size", "threads"})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A whole run of 10 s, the encoder and the TDT decoding, on the engine's
// default thread count against one thread, idle and beside 3, 6 and 8
// spinning processes (default/1 below 1: the default is faster).
void BM_ParakeetRunDefaultVsOne(benchmark::State& state) {
    Models& m = models();
    OfflineEncoder e(10);
    std::vector<DecodedToken> tokens;
    bench::default_against_one(state, [&](int n) {
        e.compute(n);
        const std::vector<float> out = e.output();
        tokens.clear();
        decode_tdt(m.tdt.decoder, out.data(), e.T, D, n, tokens);
    });
}
BENCHMARK(BM_ParakeetRunDefaultVsOne)->Arg(0)->Arg(3)->Arg(6)->Arg(8)->ArgName("neighbours")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// That run of 10 s as a program's first run: each in a process of its own
// (no reading of the machine, helper or team choice from an earlier run),
// idle, beside half as many spinning processes as CPUs and beside as many.
std::function<void()> fresh_run(int n) {
    Models& m = models();
    auto e = std::make_shared<OfflineEncoder>(10);
    return [&m, e, n] {
        e->compute(n);
        const std::vector<float> out = e->output();
        std::vector<DecodedToken> tokens;
        decode_tdt(m.tdt.decoder, out.data(), e->T, D, n, tokens);
    };
}
void BM_ParakeetRunFreshDefaultVsOne(benchmark::State& state) { bench::fresh_default_against_one(state, "run"); }
BENCHMARK(BM_ParakeetRunFreshDefaultVsOne)->Arg(0)->Arg(50)->Arg(100)->ArgName("spinners_per_100_cpus")->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// One chunk of a live stream: 112 new mel frames (1.12 s) and 9 of context,
// 14 encoder frames over caches of 70, the graph reused over the position
// memo, and the streaming decoder.
void BM_ParakeetStreamChunk(benchmark::State& state) {
    Models& m = models();
    ParakeetSession s(&m.chunked);
    s.n_threads = threads();
    s.left = 70;
    s.right = 13;
    if (init_caches(s, m.chunked) != 0) std::abort();
    ggml_backend_buffer_clear(s.caches.buffer.get(), 0);
    reset_decoder_state(s, m.chunked);
    const int N = 112 + 9;
    std::vector<float> mel(static_cast<size_t>(MELS) * N, 0.1f);
    // The first chunks fill the caches, the memo and the cached graph.
    for (int i = 0; i < 6; ++i) stream_chunk(s, m.chunked, mel.data(), N, 2, 112, nullptr, nullptr, 0);
    for (auto _ : state) {
        if (stream_chunk(s, m.chunked, mel.data(), N, 2, 112, nullptr, nullptr, 0) != 0) state.SkipWithError("chunk");
        if (s.stream_tokens.size() > 100000) s.stream_tokens.clear();
    }
    state.counters["graph_reused"] = s.chunk_graph.cached ? 1 : 0;
    state.counters["x_realtime"] =
        benchmark::Counter(1.12 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParakeetStreamChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

// ggml's matrix product alone at the blocks' shapes.
void BM_GgmlMatMul(benchmark::State& state) { bench::mat_mul(state, models().cpu); }
BENCHMARK(BM_GgmlMatMul)
    ->Args({D, D, 125})
    ->Args({D, F, 125})
    ->Args({D, D, 750})
    ->Args({D, F, 750})
    ->ArgNames({"k", "m", "n"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::main_with_fresh_runs(argc, argv, {{"run", fresh_run}}); }
