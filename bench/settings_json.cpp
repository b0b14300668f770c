// Reading and writing the product settings, which every settings read does.
#include <benchmark/benchmark.h>

#include "json/strict.h"
#include "sorvi/settings/sorvi_settings.h"

namespace {

// Times the strict JSON conversion of default settings in three directions: text to settings,
// value tree to settings, and settings to value tree. Inputs are built before each loop, so the
// first benchmark does not count writing its text, and its gap to the second shows what starting
// from text costs.
void BM_ReadSorviSettingsText(benchmark::State& state) {
    const std::string text = strict_json::to_text(sorvi::settings::SorviSettings{});
    for (auto _ : state) benchmark::DoNotOptimize(strict_json::read_text<sorvi::settings::SorviSettings>(text));
}
BENCHMARK(BM_ReadSorviSettingsText);

void BM_ReadSorviSettingsValue(benchmark::State& state) {
    const auto value = strict_json::to_value(sorvi::settings::SorviSettings{});
    for (auto _ : state) benchmark::DoNotOptimize(strict_json::read<sorvi::settings::SorviSettings>(value));
}
BENCHMARK(BM_ReadSorviSettingsValue);

void BM_WriteSorviSettingsValue(benchmark::State& state) {
    const sorvi::settings::SorviSettings s;
    for (auto _ : state) benchmark::DoNotOptimize(strict_json::to_value(s));
}
BENCHMARK(BM_WriteSorviSettingsValue);

}  // namespace

BENCHMARK_MAIN();
