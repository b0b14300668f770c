// The CTC and transducer families on models of their real width with fewer
// blocks (written to a temporary file with the test writers, random F16
// matrices where the writer offers them): one 10 s run and a batch of four
// 5 s items, each on the session's thread count; and the 10 s run as a
// fresh process's first (bench/fresh_runs.h).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "engine_bench.h"
#include "fresh_runs.h"
#include "gigaam_model.h"
#include "granite5_model.h"
#include "granite_nar_model.h"
#include "handles.h"
#include "medasr_model.h"
#include "model.h"
#include "sensevoice_model.h"
#include "session.h"
#include "taleverk.h"

using namespace tvk::fixtures;

namespace {

// Uniform noise at 16 kHz, so 10 s gives 160000 samples. The same seed gives the same samples,
// which keeps repeated runs on equal input.
std::vector<float> audio(double seconds, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.3f, 0.3f);
    std::vector<float> v(static_cast<size_t>(seconds * 16000));
    for (auto& x : v) x = u(rng);
    return v;
}

// The file goes once it is loaded.
struct Opened : bench::OpenModel {
    // The base constructor has loaded the model and opened the session before the body removes the
    // file. If either fails it aborts first, and the file stays on disk.
    Opened(const std::string& path, int n_threads) : OpenModel(path, n_threads) { std::filesystem::remove(path); }
};

// The static is built on the first call and shared by later ones, so the single and batch
// benchmarks use one model and session. Only the first call's n_threads counts; later values are
// ignored. A family that no selected benchmark uses is never written or loaded. The other families
// below work the same way.
Opened& sensevoice(int n_threads = bench::threads()) {
    static Opened o([] {
        SenseVoiceDims d;
        d.d_model = 512, d.n_heads = 4, d.d_ff = 2048, d.kernel_size = 11, d.n_blocks = 6, d.tp_blocks = 2;
        d.num_mels = 80, d.lfr_m = 7, d.lfr_n = 6;
        // The process id keeps benchmark processes running side by side from overwriting or
        // removing one another's file.
        const std::string path = "/tmp/bench-sensevoice-" + std::to_string(::getpid()) + ".gguf";
        sensevoice_gguf(d, sensevoice_tensors(d, seeded_weights(1, 0.05f), GGML_TYPE_F16)).write(path);
        return path;
    }(), n_threads);
    return o;
}

Opened& medasr(int n_threads = bench::threads()) {
    static Opened o([] {
        MedAsrDims d;
        // 512 over 8 heads leaves 64 per head.
        d.hidden = 512, d.n_heads = 8, d.intermediate = 2048, d.conv_kernel = 32, d.num_mels = 128;
        d.sub_channels = 512, d.n_layers = 4;
        const std::string path = "/tmp/bench-medasr-" + std::to_string(::getpid()) + ".gguf";
        medasr_gguf(d, medasr_tensors(d, seeded_weights(2, 0.05f), GGML_TYPE_F16)).write(path);
        return path;
    }(), n_threads);
    return o;
}

Opened& gigaam(int n_threads = bench::threads()) {
    static Opened o([] {
        GigaamDims d;
        // Selects the transducer rather than the CTC form, which is why prediction and joint sizes
        // are set below.
        d.ctc = false;
        d.d_model = 768, d.n_heads = 16, d.d_ff = 3072, d.conv_kernel = 31, d.subs_kernel = 5, d.num_mels = 64;
        d.n_layers = 4, d.pred_hidden = 320, d.joint_hidden = 320, d.n_fft = 320;
        const std::string path = "/tmp/bench-gigaam-" + std::to_string(::getpid()) + ".gguf";
        gigaam_gguf(d, gigaam_tensors(d, seeded_weights(3, 0.05f), GGML_TYPE_F16)).write(path);
        return path;
    }(), n_threads);
    return o;
}

Opened& granite5(int n_threads = bench::threads()) {
    static Opened o([] {
        Granite5Dims d;
        // The head size is given explicitly here; 8 * 64 matches the hidden 512.
        d.hidden = 512, d.n_heads = 8, d.head_dim = 64, d.intermediate = 2048, d.num_mels = 80;
        d.conv_kernel = 15, d.context_size = 200, d.max_pos_emb = 512, d.n_layers = 4, d.self_cond_layer = 2;
        const std::string path = "/tmp/bench-granite5-" + std::to_string(::getpid()) + ".gguf";
        // No tensor type is passed, unlike in the three families above, so the writer's own choice
        // applies.
        granite5_gguf(d, granite5_tensors(d, seeded_weights(4, 0.05f))).write(path);
        return path;
    }(), n_threads);
    return o;
}

Opened& granite_nar(int n_threads = bench::threads()) {
    static Opened o([] {
        GraniteNarDims d;
        d.hidden = 512, d.n_heads = 8, d.head_dim = 64, d.ff_mult = 4, d.num_mels = 80, d.char_classes = 64;
        d.conv_kernel = 15, d.context_size = 200, d.max_pos_emb = 512, d.enc_layers = 4, d.layer_indices = {2, -1};
        d.prj_hidden = 512, d.prj_heads = 8, d.prj_layers = 2, d.prj_block = 15, d.prj_downsample = 5;
        // 16 heads of 64 make up the 1024, and 4 key/value heads mean four query heads share each.
        d.text_layers = 2, d.text_hidden = 1024, d.text_heads = 16, d.text_kv_heads = 4, d.text_head_dim = 64;
        d.text_intermediate = 2816;
        const std::string path = "/tmp/bench-granite-nar-" + std::to_string(::getpid()) + ".gguf";
        granite_nar_gguf(d, granite_nar_tensors(d, seeded_weights(5, 0.05f))).write(path);
        return path;
    }(), n_threads);
    return o;
}

// Calls the family's run through the model's ops table rather than the C interface. The audio is
// made before the loop and is not timed.
void single(benchmark::State& state, Opened& o) {
    const auto x = audio(10.0, 3);
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    p.timestamps = TALEVERK_TIMESTAMPS_NONE;
    for (auto _ : state)
        if (o.model->ops->run(o.session.get(), x.data(), int32_t(x.size()), &p) != 0) state.SkipWithError("run");
    // Seconds of audio per second of computing: a run of 200 ms gives 50.
    state.counters["audio_s_per_s"] = benchmark::Counter(10.0 * state.iterations(), benchmark::Counter::kIsRate);
    // Random weights yield arbitrary text, and its length can affect decoding time, so compare
    // timings only between runs where this figure agrees.
    state.counters["text_bytes"] = double(o.session->full_text.size());
}

// Runs four items of unequal length, 5.0, 4.7, 4.4 and 4.1 s, each from its own seed. ptrs and
// counts refer to the samples in items, which must stay unchanged while the loop runs.
void batch(benchmark::State& state, Opened& o) {
    std::vector<std::vector<float>> items;
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (unsigned i = 0; i < 4; ++i) items.push_back(audio(5.0 - 0.3 * i, 10 + i));
    for (auto& x : items) ptrs.push_back(x.data()), counts.push_back(int32_t(x.size()));
    for (auto _ : state) {
        // Empties the results of the previous iteration, so that each one starts from the same
        // state.
        o.session->batch_results.clear();
        if (o.model->ops->run_batch(o.session.get(), ptrs.data(), counts.data(), 4, nullptr) != 0)
            state.SkipWithError("batch");
    }
    // 18.2 is the sum of the four lengths above and must change along with them.
    state.counters["audio_s_per_s"] = benchmark::Counter(18.2 * state.iterations(), benchmark::Counter::kIsRate);
}

// The model is opened while the argument is evaluated, before the timed loop in single() begins,
// so loading is not part of the figure.
void BM_SenseVoiceRun10s(benchmark::State& s) { single(s, sensevoice()); }
void BM_SenseVoiceBatch4(benchmark::State& s) { batch(s, sensevoice()); }
void BM_MedAsrRun10s(benchmark::State& s) { single(s, medasr()); }
void BM_MedAsrBatch4(benchmark::State& s) { batch(s, medasr()); }

void BM_GigaamRun10s(benchmark::State& s) { single(s, gigaam()); }
void BM_GigaamBatch4(benchmark::State& s) { batch(s, gigaam()); }
void BM_Granite5CtcRun10s(benchmark::State& s) { single(s, granite5()); }
void BM_Granite5CtcBatch4(benchmark::State& s) { batch(s, granite5()); }
void BM_GraniteNarRun10s(benchmark::State& s) { single(s, granite_nar()); }

BENCHMARK(BM_SenseVoiceRun10s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SenseVoiceBatch4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MedAsrRun10s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MedAsrBatch4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GigaamRun10s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GigaamBatch4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Granite5CtcRun10s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Granite5CtcBatch4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraniteNarRun10s)->Unit(benchmark::kMillisecond);

// The 10 s run in a process of its own on n threads (0: the default).
std::function<void()> fresh_single(Opened& (*family)(int), int n) {
    // family(n) is evaluated here, so the model is loaded before the returned function runs. n
    // takes effect only if this is the family's first call in the process. The length and seed are
    // those of single(), which makes the two figures comparable.
    return bench::fresh_model_run(family(n), audio(10.0, 3), [](taleverk_run_params& p) {
        p.timestamps = TALEVERK_TIMESTAMPS_NONE;
    });
}

}  // namespace

// Takes the place of BENCHMARK_MAIN to add the fresh runs. The table maps a family's name to a
// function of the thread count; building it opens no model, because loading waits until an entry
// is called.
int main(int argc, char** argv) {
    return bench::main_with_fresh_runs(argc, argv,
                                       {{"sensevoice", [](int n) { return fresh_single(sensevoice, n); }},
                                        {"medasr", [](int n) { return fresh_single(medasr, n); }},
                                        {"gigaam", [](int n) { return fresh_single(gigaam, n); }},
                                        {"granite5", [](int n) { return fresh_single(granite5, n); }}});
}
