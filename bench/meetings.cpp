// Meetings: speaker clustering on an hour's and two hours' worth of speech
// windows (192-dimensional embeddings), and reading back an hour of both
// tracks with the job's track reader.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>
#include <vector>

#include "sorvi/mote/opptak.h"
#include "sorvi/mote/spor.h"
#include "sorvi/mote/talerskille/klynge.h"

namespace klynge = sorvi::mote::talerskille::klynge;

static void ClusterSpeakers(benchmark::State& state) {
    const auto n = std::size_t(state.range(0));
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<klynge::Window> windows;
    std::vector<std::vector<float>> emb(n, std::vector<float>(192));
    for (std::size_t i = 0; i < n; ++i) {
        windows.push_back({3.0 * double(i), 3.0 * double(i) + 2.8});
        for (auto& v : emb[i]) v = g(rng);
    }
    for (auto _ : state) benchmark::DoNotOptimize(klynge::cluster_speakers(windows, emb));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mb"] = double(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(ClusterSpeakers)->Arg(1200)->Arg(2400)->Unit(benchmark::kMillisecond)->Iterations(1);

// Writes an hour of both tracks once, then reads them whole as the job does.
static void ReadHourOfTracks(benchmark::State& state) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / "i34-bench-tracks";
    fs::create_directories(dir);
    const std::size_t hour = 3600 * 16000;
    for (auto name : {"mikrofon.wav", "system.wav"}) {
        auto w = sorvi::mote::opptak::create_wav(dir / name);
        std::vector<float> block(16000, 0.1f);
        for (std::size_t done = 0; done < hour; done += block.size()) sorvi::mote::opptak::write_samples(*w, block);
        sorvi::mote::opptak::finish_wav(*w);
    }
    std::vector<std::int16_t> buf(480);
    for (auto _ : state) {
        auto audio = sorvi::mote::jobb::open_audio(dir);
        double sum = 0;
        for (auto* t : {&audio->mic, &audio->system})
            while (std::size_t got = (*t)->read(buf))
                for (std::size_t i = 0; i < got; ++i) sum += double(buf[i]) * buf[i];
        benchmark::DoNotOptimize(sum);
    }
    fs::remove_all(dir);
}
BENCHMARK(ReadHourOfTracks)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
