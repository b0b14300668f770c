// Feature front ends on 30 s of 16 kHz audio.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "../engine/src/frontend/kaldi_fbank.h"
#include "../engine/src/frontend/mel.h"

namespace {

// The fixed seed gives every call the same 480,000 samples (16000 * 30), so timings of different
// cases compare like with like.
std::vector<float> audio_30s() {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-0.3f, 0.3f);
    std::vector<float> v(16000 * 30);
    for (auto& x : v) x = u(rng);
    return v;
}

void BM_MelFrontend(benchmark::State& state) {
    tvk::MelFrontendConfig c;
    c.n_fft = int(state.range(0));
    // Stays at 400 for both transform sizes: n_fft 400 equals the window, 512 exceeds it.
    c.win_length = 400;
    c.num_mels = 128;
    tvk::MelFrontend fe(c);
    auto x = audio_30s();
    // Declared outside the loop so later iterations can reuse its storage.
    std::vector<float> f;
    int32_t m = 0, t = 0;
    for (auto _ : state) {
        fe.compute(x.data(), x.size(), f, m, t, int(state.range(1)));
        benchmark::DoNotOptimize(f.data());
    }
    // t holds the last call's value; the input never changes, so multiplying by the iterations
    // gives the total.
    state.SetItemsProcessed(state.iterations() * t);
}
// n_fft 512 takes the platform FFT, 400 the own mixed-radix one.
BENCHMARK(BM_MelFrontend)->Args({512, 1})->Args({512, 0})->Args({400, 1})->Args({400, 0})->Unit(benchmark::kMillisecond);

void BM_KaldiFbank(benchmark::State& state) {
    tvk::KaldiFbankConfig c;
    c.num_mels = 80;
    c.lfr_m = 7;
    c.lfr_n = 6;
    // num_mels * lfr_m: 80 * 7 = 560, so keep the three in step.
    c.feature_dim = 560;
    tvk::KaldiFbank fb(c);
    auto x = audio_30s();
    std::vector<float> f;
    int32_t n = 0;
    for (auto _ : state) {
        n = tvk::compute_kaldi_fbank(fb, x.data(), x.size(), f);
        benchmark::DoNotOptimize(f.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_KaldiFbank)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
