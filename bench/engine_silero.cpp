// Windows per second of the engine's Silero detector beside sherpa-onnx's,
// both with the real Silero v5 weights (the ONNX model and the legacy file
// tools/setup.sh writes from it), on the same 30 s of audio.
//   VOKRA_MODELS_DIR: the folder of silero_vad_v5.onnx and silero-16k.bin
//   (default ~/.cache/vokra/current/models).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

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

// range(0): samples per feed; range(1): threads (0 = the engine's choice).
void BM_EngineSilero(benchmark::State& state) {
    taleverk_log_set(nullptr, nullptr);
    taleverk_model* model = nullptr;
    if (taleverk_model_load_file(model_path("silero-16k.bin").c_str(), nullptr, &model) != 0) {
        state.SkipWithError("silero-16k.bin did not load (run tools/setup.sh)");
        return;
    }
    taleverk_vad_session_params p;
    taleverk_vad_session_params_init(&p);
    p.n_threads = static_cast<int32_t>(state.range(1));
    taleverk_vad_session* s = nullptr;
    taleverk_vad_session_init(model, &p, &s);
    const std::vector<float>& audio = audio_30s();
    const auto feed = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        taleverk_vad_stream_reset(s);
        for (size_t at = 0; at < audio.size(); at += feed) {
            const size_t n = std::min(feed, audio.size() - at);
            taleverk_vad_stream_feed(s, audio.data() + at, static_cast<int32_t>(n));
            benchmark::DoNotOptimize(taleverk_vad_probs(s));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(audio.size() / kWindow));
    taleverk_vad_session_free(s);
    taleverk_model_free(model);
}
BENCHMARK(BM_EngineSilero)
    ->Args({512, 1})
    ->Args({16000, 1})
    ->Args({16000 * 30, 1})
    ->Args({16000 * 30, 0})
    ->Unit(benchmark::kMillisecond);

void BM_SherpaSilero(benchmark::State& state) {
    const std::string path = model_path("silero_vad_v5.onnx");
    const SherpaOnnxVadModelConfig cfg = sherpa_silero_config(path.c_str());
    SherpaOnnxVoiceActivityDetector* vad = SherpaOnnxCreateVoiceActivityDetector(&cfg, 60.0f);
    if (vad == nullptr) {
        state.SkipWithError("silero_vad_v5.onnx did not load");
        return;
    }
    const std::vector<float>& audio = audio_30s();
    for (auto _ : state) {
        SherpaOnnxVoiceActivityDetectorReset(vad);
        for (size_t at = 0; at + kWindow <= audio.size(); at += kWindow)
            SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, audio.data() + at, kWindow);
        benchmark::DoNotOptimize(SherpaOnnxVoiceActivityDetectorDetected(vad));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(audio.size() / kWindow));
    SherpaOnnxDestroyVoiceActivityDetector(vad);
}
BENCHMARK(BM_SherpaSilero)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
