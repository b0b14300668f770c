// Meetings: speaker clustering on an hour's and two hours' worth of speech
// windows (192-dimensional embeddings), and the silence check and the track
// labels over an hour of both tracks.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>
#include <vector>

#include "sorvi/mote/opptak.h"
#include "sorvi/mote/spor.h"
#include "sorvi/mote/steg.h"
#include "sorvi/mote/talerskille/klynge.h"
#include "sorvi/mote/talerskille/separasjon.h"
#include <cstdio>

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

namespace {
// An hour of both tracks, written once: silent, so the silence check reads
// every block (its worst case).
const std::filesystem::path& hour_of_tracks() {
    static const std::filesystem::path dir = [] {
        const auto d = std::filesystem::temp_directory_path() / "i34-bench-tracks";
        std::filesystem::create_directories(d);
        for (auto name : {"mikrofon.wav", "system.wav"}) {
            auto w = sorvi::mote::opptak::create_wav(d / name);
            std::vector<float> block(16000, 0.0f);
            for (std::size_t done = 0; done < 3600u * 16000u; done += block.size())
                sorvi::mote::opptak::write_samples(*w, block);
            sorvi::mote::opptak::finish_wav(*w);
        }
        return d;
    }();
    return dir;
}
}  // namespace

static void SilenceCheckHour(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sorvi::mote::jobb::silence_check(hour_of_tracks()));
}
BENCHMARK(SilenceCheckHour)->Unit(benchmark::kMillisecond)->Iterations(1);

// Pass 1 of the speakers: both level tracks and 1,200 lines of three seconds.
static void TrackLabelsHour(benchmark::State& state) {
    std::vector<sorvi::mote::TranskriptLinje> lines;
    for (int i = 0; i < 1200; ++i) {
        char text[48];
        std::snprintf(text, sizeof text, "[S%04d ~%02d:%02d] ord", i + 1, i * 3 / 60, i * 3 % 60);
        lines.push_back({std::string(text).substr(1, 5), text, "ord"});
    }
    for (auto _ : state) {
        auto mic = sorvi::mote::jobb::read_levels(hour_of_tracks() / "mikrofon.wav");
        auto sys = sorvi::mote::jobb::read_levels(hour_of_tracks() / "system.wav");
        benchmark::DoNotOptimize(sorvi::mote::talerskille::label_lines(*mic, *sys, lines));
    }
    std::filesystem::remove_all(hour_of_tracks());
}
BENCHMARK(TrackLabelsHour)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
