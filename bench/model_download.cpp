// A 1 GiB model file from the loopback fake hub: the address download, the
// hub attempt with four streams and with one, and curl's own client on the
// same address; then the SHA-256 check beside sha256sum on that file.
// Throughput is reported as bytes per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fakes/fake_hub.h"
#include "managers/model/download/download.h"
#include "managers/model/hub.h"
#include "platform/system/environment.h"

namespace {
namespace fs = std::filesystem;
using namespace managers::model;

// Times several ways to fetch one generated file from a hub in the same process, then two ways to
// hash it. Bench holds the hub, a private folder and a fake environment, and bench() shares it,
// built before a benchmark's loop begins. The fetches differ in what they clear first, so that
// each iteration transfers the whole file. The hashing reads the file that the address download
// leaves in the folder, so the order of the benchmarks matters.
constexpr std::size_t kSize = 1ull << 30;
constexpr const char* kRepo = "acme/big-asr";
constexpr const char* kCommit = "9999999999999999999999999999999999999999";
constexpr const char* kEtag = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

struct Bench {
    fs::path dir = fs::temp_directory_path() / "vokra-bench-model-download";
    platform::system::FakeEnvironment env;
    fakes::FakeHub hub;
    ModelHost host;

    Bench() {
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::string content(kSize, '\0');
        // A xorshift generator fills the file with the same varied bytes in each run. The start
        // value must not be zero, since xorshift would then stay at zero.
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        // Eight bytes a step: kSize is a multiple of 8, so the last copy ends exactly at the end
        // of the string.
        for (std::size_t i = 0; i < kSize; i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(content.data() + i, &x, 8);
        }
        hub.add({kRepo, kCommit, "big.gguf", std::move(content), kCommit, kEtag});
        // Both settings go into the fake environment: the cache lands in the private folder and
        // the requests go to the loopback hub.
        env.set("HF_HOME", (dir / "hf").string());
        env.set("HF_ENDPOINT", hub.endpoint());
        // Points into this object, so a Bench must stay where it was built, as the static in
        // bench() does.
        host.env = &env;
    }
    ~Bench() { fs::remove_all(dir); }
    std::string url() const { return hub.endpoint() + "/" + kRepo + "/resolve/" + kCommit + "/big.gguf"; }
    fs::path file() const { return dir / "big.gguf"; }
};

Bench& bench() {
    static Bench b;
    return b;
}

void BM_DownloadUrl(benchmark::State& state) {
    auto& b = bench();
    for (auto _ : state) {
        // Removed first, so that no iteration starts with a finished file. The last iteration's
        // file stays for the hashing benchmarks.
        fs::remove(b.file());
        auto r = download::download_url(b.host, {"big", b.url(), b.file(), kSize, std::nullopt, {}});
        if (!r) state.SkipWithError(r.error().text.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DownloadUrl)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HubAttempt(benchmark::State& state) {
    auto& b = bench();
    const int streams = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Empties the hub cache, so a copy from the iteration before cannot stand in for the
        // transfer.
        fs::remove_all(b.dir / "hf");
        auto client = build_hub_client(b.host, streams);
        HubProgress progress(nullptr, "big", b.host.timings.throttle, b.host.timings.watchdog_tick);
        auto r = download_hub_file(b.host, *client, {"big", kRepo, kCommit, "big.gguf", std::nullopt}, progress, {});
        if (!r) state.SkipWithError(r.error().text.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
// The argument is the number of streams. Real time is used because CPU time would leave out the
// waiting and the work of other threads, and so inflate the bytes per second.
BENCHMARK(BM_HubAttempt)->Arg(4)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlOutput(benchmark::State& state) {
    auto& b = bench();
    const std::string cmd = "curl -s -o '" + (b.dir / "curl.bin").string() + "' '" + b.url() + "'";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_CurlOutput)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyDownload(benchmark::State& state) {
    auto& b = bench();
    // Fetches the file if BM_DownloadUrl was filtered out of the run.
    if (!fs::exists(b.file())) (void)download::download_url(b.host, {"big", b.url(), b.file(), kSize, std::nullopt, {}});
    // The expected hash comes from the file itself, before the loop, so the check has a match to
    // confirm.
    const auto sha = download::sha256_file(b.file()).value();
    for (auto _ : state) {
        auto ok = download::verify_download(b.host, b.file(), "big", sha, {});
        if (!ok) state.SkipWithError(ok.error().text.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_VerifyDownload)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
    auto& b = bench();
    // Needs the file from an earlier benchmark; without it sha256sum fails and the benchmark ends
    // with an error.
    const std::string cmd = "sha256sum '" + b.file().string() + "' > /dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Sha256sum)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
