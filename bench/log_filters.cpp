// The per-record cost of the logging filters.
#include <benchmark/benchmark.h>

#include "logging/logging.h"

namespace {

// Times two console_filter calls per iteration, which look a target and level up in parsed
// directives, and two file_filter calls, which take a target and level alone.
void BM_ConsoleFilter(benchmark::State& state) {
    // Parsed once before the loop, so the timing leaves out the parsing; the dereference needs a
    // filter string that parses.
    const auto dirs = *logging::parse_filter("warn,taleverk=info,orvik_app_lib=debug,orvik_app_lib::managers=trace");
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            logging::console_filter(dirs, "orvik_app_lib::managers::transcription", logging::Level::debug));
        benchmark::DoNotOptimize(logging::console_filter(dirs, "sorvi_dizudiv", logging::Level::info));
    }
}
BENCHMARK(BM_ConsoleFilter);

void BM_FileFilter(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(logging::file_filter("sorvi_dizudiv", logging::Level::info));
        benchmark::DoNotOptimize(logging::file_filter("orvik_app_lib", logging::Level::debug));
    }
}
BENCHMARK(BM_FileFilter);

}  // namespace

BENCHMARK_MAIN();
