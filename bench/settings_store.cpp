// The settings load every subsystem calls, on a clean store and on a damaged
// value that is salvaged field by field.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "json/strict.h"
#include "platform/credentials/credential_store.h"
#include "settings/defaults.h"
#include "settings/store.h"

namespace {
namespace fs = std::filesystem;

// Times a settings load against a store in a temporary directory, and the salvage of a damaged
// value purely in memory. BenchRun wipes its fixed-name directory first, so leftovers from an
// earlier run cannot leak in. The host holds only a raw pointer to the registry, which therefore
// has to live as long as the host is used; the destructor drops the registry before deleting its
// directory.
struct BenchRun {
    fs::path dir;
    std::unique_ptr<platform::shell::StoreRegistry> registry;
    settings::SettingsHost host;

    explicit BenchRun(const char* name) : dir(fs::temp_directory_path() / name) {
        fs::remove_all(dir);
        platform::shell::StoreOptions o;
        o.data_dir = dir;
        registry = std::make_unique<platform::shell::StoreRegistry>(o);
        host.stores = registry.get();
        host.credentials = std::make_shared<platform::credentials::MemoryCredentialStore>();
    }
    ~BenchRun() {
        registry.reset();
        fs::remove_all(dir);
    }
};

void BM_GetSettingsClean(benchmark::State& state) {
    BenchRun run("vokra_bench_settings_clean");
    // An untimed first call, so any one-off work of the first load stays out of the loop.
    settings::get_settings(run.host);
    for (auto _ : state) benchmark::DoNotOptimize(settings::get_settings(run.host));
}
BENCHMARK(BM_GetSettingsClean);

void BM_SalvageDamagedValue(benchmark::State& state) {
    auto damaged = settings::to_value(settings::get_default_settings());
    damaged["audio_feedback"] = nullptr;
    damaged["sorvi"]["pille"]["alltid"] = "ja";
    const auto defaults = settings::to_value(settings::get_default_settings());
    for (auto _ : state) {
        // Salvage writes into merged, so each pass needs fresh defaults; this copy is part of the
        // measured time.
        auto merged = defaults;
        settings::salvage_settings_fields(merged, {}, damaged);
        benchmark::DoNotOptimize(merged);
    }
}
BENCHMARK(BM_SalvageDamagedValue);

}  // namespace

BENCHMARK_MAIN();
