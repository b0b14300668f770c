// Windows per second of the engine's Silero detector beside sherpa-onnx's,
// both with the real Silero v5 weights (the ONNX model and the legacy file
// tools/setup.sh writes from it), on the same 30 s of audio; and the two
// taken in turns in one run, a 512-sample window per feed on one thread,
// with the ratio of their times (above 1: the engine is faster).
//   VOKRA_MODELS_DIR: the folder of silero_vad_v5.onnx and silero-16k.bin
//   (default ~/.cache/vokra/current/models).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine_bench.h"
#include "sherpa/silero_config.h"
#include "taleverk.h"

namespace {

constexpr size_t kWindow = 512;

std::string model_path(const char* file) {
    const char* dir = std::getenv("VOKRA_MODELS_DIR");
    const char* home = std::getenv("HOME");
    const std::string base = dir != nullptr ? dir : std::string(home != nullptr ? home : "") + "/.cache/vokra/current/models";
    return base + "/" + file;
}

// Voiced bursts over low noise, alternating every 1.5 s.
const std::vector<float>& audio_30s() {
    static const std::vector<float> v = [] {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-0.01f, 0.01f);
        std::vector<float> a(16000 * 30);
        for (size_t i = 0; i < a.size(); ++i) {
            const auto t = static_cast<float>(i) / 16000.0f;
            const bool voiced = (i / 24000) % 2 == 1;
            a[i] = u(rng) + (voiced ? 0.3f * std::sin(2.0f * 3.14159f * 140.0f * t) * (1.0f + std::sin(20.0f * t)) : 0.0f);
        }
        return a;
    }();
    return v;
}

// The engine's detector on the legacy file, a session of n threads (0: the
// engine's choice); ok is false when the file did not load.
struct EngineVad {
    taleverk_model* model = nullptr;
    taleverk_vad_session* session = nullptr;
    bool ok = false;

    explicit EngineVad(int32_t threads) {
        taleverk_log_set(nullptr, nullptr);
        if (taleverk_model_load_file(model_path("silero-16k.bin").c_str(), nullptr, &model) != 0) return;
        taleverk_vad_session_params p;
        taleverk_vad_session_params_init(&p);
        p.n_threads = threads;
        ok = taleverk_vad_session_init(model, &p, &session) == 0;
    }
    ~EngineVad() {
        taleverk_vad_session_free(session);
        taleverk_model_free(model);
    }
    // The 30 s from a fresh stream, feed samples at a time.
    void pass(size_t feed) {
        const std::vector<float>& audio = audio_30s();
        taleverk_vad_stream_reset(session);
        for (size_t at = 0; at < audio.size(); at += feed) {
            const size_t n = std::min(feed, audio.size() - at);
            taleverk_vad_stream_feed(session, audio.data() + at, static_cast<int32_t>(n));
            benchmark::DoNotOptimize(taleverk_vad_probs(session));
        }
    }
};

// sherpa-onnx's detector on the ONNX model, on one thread.
struct SherpaVad {
    SherpaOnnxVoiceActivityDetector* vad = nullptr;

    SherpaVad() {
        const std::string path = model_path("silero_vad_v5.onnx");
        const SherpaOnnxVadModelConfig cfg = sherpa_silero_config(path.c_str());
        vad = SherpaOnnxCreateVoiceActivityDetector(&cfg, 60.0f);
    }
    ~SherpaVad() {
        if (vad != nullptr) SherpaOnnxDestroyVoiceActivityDetector(vad);
    }
    // The 30 s from a fresh stream, a window at a time.
    void pass() {
        const std::vector<float>& audio = audio_30s();
        SherpaOnnxVoiceActivityDetectorReset(vad);
        for (size_t at = 0; at + kWindow <= audio.size(); at += kWindow)
            SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, audio.data() + at, kWindow);
        benchmark::DoNotOptimize(SherpaOnnxVoiceActivityDetectorDetected(vad));
    }
};

int64_t windows_30s() { return static_cast<int64_t>(audio_30s().size() / kWindow); }

// range(0): samples per feed; range(1): threads (0 = the engine's choice).
void BM_EngineSilero(benchmark::State& state) {
    EngineVad e(static_cast<int32_t>(state.range(1)));
    if (!e.ok) {
        state.SkipWithError("silero-16k.bin did not load (run tools/setup.sh)");
        return;
    }
    for (auto _ : state) e.pass(static_cast<size_t>(state.range(0)));
    state.SetItemsProcessed(state.iterations() * windows_30s());
}
BENCHMARK(BM_EngineSilero)
    ->Args({512, 1})
    ->Args({16000, 1})
    ->Args({16000 * 30, 1})
    ->Args({16000 * 30, 0})
    ->Unit(benchmark::kMillisecond);

void BM_SherpaSilero(benchmark::State& state) {
    SherpaVad v;
    if (v.vad == nullptr) {
        state.SkipWithError("silero_vad_v5.onnx did not load");
        return;
    }
    for (auto _ : state) v.pass();
    state.SetItemsProcessed(state.iterations() * windows_30s());
}
BENCHMARK(BM_SherpaSilero)->Unit(benchmark::kMillisecond);

// Each iteration passes the 30 s through the engine, then through
// sherpa-onnx, a window per feed on one thread; each one's time is summed
// apart, so both meet the same load.
void BM_SileroBesideSherpa(benchmark::State& state) {
    EngineVad e(1);
    SherpaVad v;
    if (!e.ok || v.vad == nullptr) {
        state.SkipWithError("silero-16k.bin or silero_vad_v5.onnx did not load (run tools/setup.sh)");
        return;
    }
    using clock = std::chrono::steady_clock;
    double engine_s = 0, sherpa_s = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        e.pass(kWindow);
        const auto t1 = clock::now();
        v.pass();
        const auto t2 = clock::now();
        engine_s += std::chrono::duration<double>(t1 - t0).count();
        sherpa_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const double windows = static_cast<double>(state.iterations() * windows_30s());
    state.counters["engine_us/window"] = engine_s * 1e6 / windows;
    state.counters["sherpa_us/window"] = sherpa_s * 1e6 / windows;
    state.counters["sherpa/engine"] = engine_s > 0 ? sherpa_s / engine_s : 0;
    state.counters["load"] = bench::load_average();
}
BENCHMARK(BM_SileroBesideSherpa)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
