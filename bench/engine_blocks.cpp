// One conformer block and one causal-LM layer at model sizes, with ggml's
// plain matrix product at the same sizes beside them, and an encoder's
// 8-bit products and attention beside ggml's own, on the CPU backend.
#include <benchmark/benchmark.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../engine/src/blocks/causal_lm.h"
#include "../engine/src/blocks/common.h"
#include "../engine/src/blocks/conformer.h"
#include "../engine/src/long_attention.h"
#include "backend.h"

namespace {

// VOKRA_BENCH_THREADS, else up to 8 hardware threads.
int threads() {
    // atoi gives 0 for text that is no number, so an empty, malformed or negative setting falls
    // through to the default below.
    if (const char* v = std::getenv("VOKRA_BENCH_THREADS"); v && std::atoi(v) > 0) return std::atoi(v);
    // hardware_concurrency may return 0 when the count is unknown, and the inner max turns that
    // into 1; 16 hardware threads give 8.
    return int(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
}

// Owns one ggml context and one CPU backend for a single benchmark. The context holds tensor data
// as well as descriptors, so weights, inputs, intermediates and the graph come out of the same
// block of memory and no graph allocator is needed. Pass it by reference: the destructor frees
// both raw handles, and a copy would free them again.
struct Bench {
    ggml_context* ctx;
    ggml_backend_t cpu;
    std::mt19937 rng{3};
    explicit Bench(size_t mem) {
        // The false is no_alloc: tensors get their data at creation, which lets rand() and the
        // benchmarks write through t->data at once. mem must therefore cover all that a benchmark
        // builds.
        ggml_init_params p{mem, nullptr, false};
        ctx = ggml_init(p);
        cpu = tvk::cpu_backend_new();
        tvk::set_threads_of(cpu, threads());
    }
    ~Bench() {
        ggml_backend_free(cpu);
        ggml_free(ctx);
    }
    // Accepts F16 and F32 only, since any other type would take the float copy below. The fixed
    // seed makes the values repeat as long as the calls keep their order.
    ggml_tensor* rand(ggml_type type, int64_t a, int64_t b = 1, int64_t c = 1) {
        ggml_tensor* t = ggml_new_tensor_3d(ctx, type, a, b, c);
        std::vector<float> v(size_t(ggml_nelements(t)));
        std::uniform_real_distribution<float> u(-0.05f, 0.05f);
        for (auto& x : v) x = u(rng);
        if (type == GGML_TYPE_F16)
            ggml_fp32_to_fp16_row(v.data(), static_cast<ggml_fp16_t*>(t->data), int64_t(v.size()));
        else
            std::copy(v.begin(), v.end(), static_cast<float*>(t->data));
        return t;
    }
    // flops is the work of one computation of out, counted by the caller. The graph is built
    // before the loop, so only computing is timed.
    void run(benchmark::State& state, ggml_tensor* out, double flops) {
        ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
        ggml_build_forward_expand(gf, out);
        for (auto _ : state) ggml_backend_graph_compute(cpu, gf);
        // The counter holds the total work and kIsRate divides it by the measured time: 3.15 GFLOP
        // per iteration at 10 ms each reads as 315.
        state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9 * double(state.iterations()), benchmark::Counter::kIsRate);
    }
};

// FastConformer of a 0.6B transducer: d 1024, 8 heads, feed-forward 4096,
// kernel 9; 375 frames are 30 s after 8x subsampling.
constexpr int kD = 1024, kHeads = 8, kFf = 4096, kKernel = 9, kFrames = 375;

// Matrices are F16 and shaped [inputs, outputs], because ggml_mul_mat matches the first
// dimensions: [1024, 4096] times [1024, 375] gives [4096, 375]. Norms and biases are F32 vectors.
// The matrices come to 24 Mi values, or 48 MiB.
tvk::conformer::BlockWeights conformer_weights(Bench& b) {
    const ggml_type wt = GGML_TYPE_F16;
    tvk::conformer::BlockWeights w;
    auto vec = [&] { return b.rand(GGML_TYPE_F32, kD); };
    w.ff1_norm_w = vec(), w.ff1_norm_b = vec(), w.ff1_up_w = b.rand(wt, kD, kFf), w.ff1_up_b = b.rand(GGML_TYPE_F32, kFf);
    w.ff1_down_w = b.rand(wt, kFf, kD), w.ff1_down_b = vec();
    w.att_norm_w = vec(), w.att_norm_b = vec();
    w.q_w = b.rand(wt, kD, kD), w.k_w = b.rand(wt, kD, kD), w.v_w = b.rand(wt, kD, kD), w.o_w = b.rand(wt, kD, kD);
    w.q_b = vec(), w.k_b = vec(), w.v_b = vec(), w.o_b = vec();
    w.pos_w = b.rand(wt, kD, kD);
    // One bias vector of 1024 / 8 = 128 values for each of the 8 heads.
    w.pos_bias_u = b.rand(GGML_TYPE_F32, kD / kHeads, kHeads), w.pos_bias_v = b.rand(GGML_TYPE_F32, kD / kHeads, kHeads);
    w.conv_norm_w = vec(), w.conv_norm_b = vec();
    // The output is 2048 wide while pw2_w takes 1024, so the gate between them has to halve the
    // channels.
    w.pw1_w = b.rand(wt, kD, 2 * kD), w.pw1_b = b.rand(GGML_TYPE_F32, 2 * kD);
    // Depthwise: one filter of 9 taps for each of the 1024 channels.
    w.dw_w = b.rand(GGML_TYPE_F32, kKernel, 1, kD), w.dw_b = vec();
    w.pw2_w = b.rand(wt, kD, kD), w.pw2_b = vec(), w.bn_scale = vec(), w.bn_shift = vec();
    w.ff2_norm_w = vec(), w.ff2_norm_b = vec(), w.ff2_up_w = b.rand(wt, kD, kFf), w.ff2_up_b = b.rand(GGML_TYPE_F32, kFf);
    w.ff2_down_w = b.rand(wt, kFf, kD), w.ff2_down_b = vec();
    w.out_norm_w = vec(), w.out_norm_b = vec();
    return w;
}

// Arguments: part (0 feed-forward, 1 attention, 2 convolution module, 3 the
// whole block) and flash attention.
void BM_ConformerBlock(benchmark::State& state) {
    // The cast comes before the shift because 2 << 30 does not fit an int.
    Bench b(size_t(2) << 30);
    const int part = int(state.range(0));
    auto w = conformer_weights(b);
    tvk::conformer::BlockOptions o;
    o.d_model = kD;
    o.n_heads = kHeads;
    o.conv_kernel = kKernel;
    o.flash_attn = state.range(1);
    o.kv_type = 43;
    ggml_tensor* x = b.rand(GGML_TYPE_F32, kD, kFrames, 1);
    // One row per relative offset from -374 to 374, hence 2 * 375 - 1 = 749.
    ggml_tensor* pos = b.rand(GGML_TYPE_F32, kD, 2 * kFrames - 1);
    // A double, so that the counts below are not computed in int: one feed-forward is already
    // 6.29e9.
    const double T = kFrames;
    // Two products, up and down, at a multiplication and an addition per weight and frame.
    const double ff = 2 * T * 2.0 * kD * kFf;
    // Four projections over T frames, the position projection over 2T - 1 rows, then the products
    // that grow with T squared: 3.15 + 1.57 + 1.15 = 5.87 GFLOP.
    const double att = 2 * T * 4.0 * kD * kD + 2.0 * (2 * T - 1) * kD * kD + 8.0 * T * T * kD;
    // pw1 counts as two kD by kD products and pw2 as one. The depthwise step is left out: at 2 *
    // 375 * 9 * 1024 = 6.9 MFLOP it is small beside 2.36 GFLOP.
    const double conv = 2 * T * 3.0 * kD * kD;
    ggml_tensor* y;
    double flops;
    switch (part) {
    case 0:
        y = tvk::conformer::build_feed_forward(b.ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_up_w, w.ff1_up_b,
                                               w.ff1_down_w, w.ff1_down_b);
        flops = ff;
        break;
    case 1:
        y = tvk::conformer::rel_pos_mhsa(b.ctx, x, pos, w, o);
        flops = att;
        break;
    case 2:
        y = tvk::conformer::build_conv_module(b.ctx, x, w, o);
        flops = conv;
        break;
    // The block has a feed-forward on either side of attention and convolution, so ff counts
    // twice: 20.8 GFLOP in all.
    default:
        y = tvk::conformer::build_block(b.ctx, x, pos, w, o);
        flops = 2 * ff + att + conv;
    }
    b.run(state, y, flops);
}
// Flash attention is varied only for parts 1 and 3, the ones that contain attention.
BENCHMARK(BM_ConformerBlock)
    ->Args({0, 0})->Args({1, 0})->Args({1, 1})->Args({2, 0})->Args({3, 0})->Args({3, 1})
    ->Unit(benchmark::kMillisecond);

// The decoder layer of a 0.6B Qwen3-style model: hidden 1024, 16 query and
// 8 key/value heads of 128, intermediate 3072.
constexpr int kHidden = 1024, kQHeads = 16, kKvHeads = 8, kHeadDim = 128, kInter = 3072;

void BM_CausalLmPrefill(benchmark::State& state) {
    const int T = int(state.range(0));
    Bench b(size_t(2) << 30);
    const ggml_type wt = GGML_TYPE_F16;
    causal_lm::LayerWeights w;
    w.attn_norm = b.rand(GGML_TYPE_F32, kHidden), w.ffn_norm = b.rand(GGML_TYPE_F32, kHidden);
    w.wq = b.rand(wt, kHidden, kQHeads * kHeadDim), w.wk = b.rand(wt, kHidden, kKvHeads * kHeadDim);
    w.wv = b.rand(wt, kHidden, kKvHeads * kHeadDim), w.wo = b.rand(wt, kQHeads * kHeadDim, kHidden);
    w.q_norm = b.rand(GGML_TYPE_F32, kHeadDim), w.k_norm = b.rand(GGML_TYPE_F32, kHeadDim);
    // Gate and up projection share one matrix of 6144 outputs, while down takes 3072.
    w.gate_up = b.rand(wt, kHidden, 2 * kInter), w.down = b.rand(wt, kInter, kHidden);
    causal_lm::BlockHparams hp{kQHeads, kKvHeads, kHeadDim, 40960, 1e-6f, 1000000.0f};
    causal_lm::KvCache cache;
    causal_lm::kv_init(cache, b.cpu, 4096, kKvHeads, kHeadDim, 1, 1);
    ggml_tensor* x = b.rand(GGML_TYPE_F32, kHidden, T);
    ggml_tensor* pos = ggml_new_tensor_1d(b.ctx, GGML_TYPE_I32, T);
    for (int i = 0; i < T; ++i) static_cast<int32_t*>(pos->data)[i] = i;
    ggml_tensor* mask = ggml_new_tensor_2d(b.ctx, GGML_TYPE_F16, T, T);
    std::vector<ggml_fp16_t> m(size_t(T) * T);
    causal_lm::prefill_mask(m.data(), T, T, 0);
    std::copy(m.begin(), m.end(), static_cast<ggml_fp16_t*>(mask->data));
    // The layer builder takes the graph as an argument, so it must exist first; run() makes its
    // own graph and cannot serve here.
    ggml_cgraph* gf = ggml_new_graph_custom(b.ctx, 8192, false);
    ggml_tensor* y = causal_lm::build_block_prefill(b.ctx, gf, x, w, hp, cache, 0, T, mask, pos, causal_lm::kFlash, 1);
    // The widths add up to 4096 for query and output, 2048 for key and value and 9216 for the
    // feed-forward, 15360 together. With T = 512 that is 16.1 GFLOP, plus 1.07 for the term in T
    // squared.
    const double flops = 2.0 * T * kHidden * (2 * kQHeads * kHeadDim + 2 * kKvHeads * kHeadDim + 3 * kInter) +
                         2.0 * T * T * kQHeads * kHeadDim;
    ggml_build_forward_expand(gf, y);
    for (auto _ : state) ggml_backend_graph_compute(b.cpu, gf);
    state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9 * double(state.iterations()), benchmark::Counter::kIsRate);
    // Must come before b goes out of scope, because the cache was set up on b's backend.
    causal_lm::kv_free(cache);
}
// With one token each weight serves a single column, so reading the 30 MiB of matrices weighs far
// more than with 512.
BENCHMARK(BM_CausalLmPrefill)->Arg(1)->Arg(512)->Unit(benchmark::kMillisecond);

// ggml's product alone: weight [k, n] (F16) times activations [k, m].
void BM_GgmlMatmul(benchmark::State& state) {
    const int k = int(state.range(0)), n = int(state.range(1)), m = int(state.range(2));
    Bench b(size_t(1) << 30);
    ggml_tensor* w = b.rand(GGML_TYPE_F16, k, n);
    ggml_tensor* x = b.rand(GGML_TYPE_F32, k, m);
    ggml_tensor* y = ggml_mul_mat(b.ctx, w, x);
    // Requests F32 precision, as MatMulLimit does for its products.
    ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    b.run(state, y, 2.0 * k * n * m);
}
BENCHMARK(BM_GgmlMatmul)
    ->Args({kD, kFf, kFrames})       // conformer feed-forward up
    ->Args({kD, kD, kFrames})        // conformer projections
    ->Args({kHidden, 2 * kInter, 512})  // causal-LM gate/up, prefill
    ->Args({kHidden, 2 * kInter, 1})    // causal-LM gate/up, one token
    ->Unit(benchmark::kMillisecond);

// A Whisper small encoder's products and attention, the engine's nodes
// (peer 0) beside ggml's own (peer 1): Q8_0 and Q5_0 weights over 1500
// frames, and 12 heads of 64 over 1500 frames without a mask.
constexpr int kEncD = 768, kEncFf = 3072, kEncFrames = 1500, kEncHeads = 12;

void BM_EncoderProduct(benchmark::State& state) {
    const int k = int(state.range(0)), n = int(state.range(1)), m = int(state.range(2));
    const auto type = static_cast<ggml_type>(state.range(3));
    const bool ggmls = state.range(4) != 0;
    Bench b(size_t(1) << 30);
    // Created directly because rand() cannot fill quantized types. Rows must be whole blocks of 32
    // values: 768 is 24 blocks.
    ggml_tensor* w = ggml_new_tensor_2d(b.ctx, type, k, n);
    ggml_tensor* f = b.rand(GGML_TYPE_F32, k, n);
    // Quantizes all n rows of k values from f, with no importance matrix. f stays in the context
    // but is not part of the graph.
    ggml_quantize_chunk(type, static_cast<const float*>(f->data), w->data, 0, n, k, nullptr);
    ggml_tensor* x = b.rand(GGML_TYPE_F32, k, m);
    // Both peers get the same operands and the same flop count, so their rates compare directly.
    b.run(state, ggmls ? ggml_mul_mat(b.ctx, w, x) : tvk::mul_mat_f32acc(b.ctx, w, x), 2.0 * k * n * m);
    state.SetLabel(std::string(ggml_type_name(type)) + (ggmls ? " ggml" : " engine"));
}
BENCHMARK(BM_EncoderProduct)
    ->ArgsProduct({{kEncD}, {kEncFf}, {kEncFrames}, {GGML_TYPE_Q8_0, GGML_TYPE_Q5_0}, {0, 1}})  // feed-forward up
    ->ArgsProduct({{kEncFf}, {kEncD}, {kEncFrames}, {GGML_TYPE_Q8_0}, {0, 1}})                  // feed-forward down
    ->Unit(benchmark::kMillisecond);

void BM_EncoderAttention(benchmark::State& state) {
    const bool ggmls = state.range(0) != 0;
    const int hd = kEncD / kEncHeads;
    Bench b(size_t(1) << 30);
    // Turns [64, 12, 1500] into [64, 1500, 12], the order with heads outermost that attention
    // expects. It is a view: no data moves, only the strides change.
    auto by_head = [&](ggml_tensor* t) { return ggml_permute(b.ctx, t, 0, 2, 1, 3); };
    ggml_tensor* q = by_head(b.rand(GGML_TYPE_F32, hd, kEncHeads, kEncFrames));
    ggml_tensor* k = by_head(b.rand(GGML_TYPE_F32, hd, kEncHeads, kEncFrames));
    ggml_tensor* v = by_head(b.rand(GGML_TYPE_F32, hd, kEncHeads, kEncFrames));
    // 1 / sqrt(64), the usual scaling for heads of 64.
    const float scale = 0.125f;
    ggml_tensor* out = nullptr;
    if (ggmls) {
        out = ggml_flash_attn_ext(b.ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    } else {
        out = tvk::long_attention(b.ctx, q, k, v, scale);
    }
    // Checked before run(), which would otherwise expand a graph from a null tensor.
    if (out == nullptr) {
        state.SkipWithError("this CPU has no AVX-512");
        return;
    }
    // Two products, scores and then values, of 2 * 64 * 1500 * 1500 * 12 each: 6.9 GFLOP. The
    // softmax is not counted.
    b.run(state, out, 4.0 * hd * kEncFrames * kEncFrames * kEncHeads);
    state.SetLabel(ggmls ? "ggml flash attention" : "engine");
}
BENCHMARK(BM_EncoderAttention)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
