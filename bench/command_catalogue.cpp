// The command catalogue as the start builds it: the 240-odd descriptions
// and every named type, into a fresh registry.
#include <benchmark/benchmark.h>

#include "commands/start_catalogue.h"
#include "commands/bindings.h"

static void BM_BuildCatalogue(benchmark::State& state) {
    for (auto _ : state) {
        command_frame::TypeRegistry registry;
        auto commands = commands::command_catalogue(registry);
        benchmark::DoNotOptimize(commands.data());
    }
}
BENCHMARK(BM_BuildCatalogue)->Unit(benchmark::kMicrosecond);

static void BM_GenerateBindings(benchmark::State& state) {
    command_frame::TypeRegistry registry;
    const auto commands = commands::command_catalogue(registry);
    for (auto _ : state) {
        auto d = commands::bindings_declarations(commands, registry);
        benchmark::DoNotOptimize(d.data());
    }
}
BENCHMARK(BM_GenerateBindings)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
