// The pasted-span search the correction watch runs every 750 ms, and the
// suggestion builder the word-list screen's command runs synchronously.
#include <benchmark/benchmark.h>

#include "sorvi/auto_rett/span.h"
#include "sorvi/rettinger/rettinger.h"

namespace {

std::string words(int n, int salt) {
    static const char* kWords[] = {"vi", "møtes", "klokka", "ti", "på", "kontoret", "i", "morgen", "med", "Kari",
                                   "og", "Ola", "for", "å", "gå", "gjennom", "budsjettet", "før", "fristen", "neste"};
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += kWords[(i * 7 + salt) % 20];
    }
    return out;
}

// A usual read: a 40-word paste, edited once, in a window of about 6,000 units.
void BM_SpanUsual(benchmark::State& state) {
    const std::string pasted = words(40, 3);
    std::string edited = pasted;
    edited.replace(edited.find("budsjettet"), 10, "regnskapet");
    const std::string filler = words(460, 1);
    const std::string window = filler + " " + edited + " " + filler;
    const auto expected = sorvi::auto_rett::utf16_length(filler) + 1;
    for (auto _ : state) benchmark::DoNotOptimize(sorvi::auto_rett::find_in_window(window, 0, expected, pasted));
    state.counters["window_units"] = static_cast<double>(sorvi::auto_rett::utf16_length(window));
}
BENCHMARK(BM_SpanUsual)->Unit(benchmark::kMillisecond);

// The largest table: about 4,000,000 cells (1,000 pasted words, 3,990 window words).
void BM_SpanLargest(benchmark::State& state) {
    const std::string pasted = words(1000, 3);
    const std::string window = words(1495, 1) + " " + pasted + " " + words(1494, 5);
    for (auto _ : state) benchmark::DoNotOptimize(sorvi::auto_rett::find_in_window(window, 0, 0, pasted));
    state.counters["cells"] = 1001.0 * 3990.0;
}
BENCHMARK(BM_SpanLargest)->Unit(benchmark::kMillisecond);

// 1,000 corrected dictations of 40 words each.
void BM_BuildSuggestions(benchmark::State& state) {
    std::vector<sorvi::rettinger::CorrectionPair> pairs;
    for (int i = 0; i < 1000; ++i) {
        std::string dictated = words(40, i % 13);
        std::string corrected = dictated;
        if (auto p = corrected.find("kari"); p != std::string::npos) corrected.replace(p, 4, "Kari");
        if (auto p = corrected.find("budsjettet"); p != std::string::npos) corrected.replace(p, 10, "Budsjett-X");
        pairs.push_back({dictated, corrected});
    }
    for (auto _ : state) benchmark::DoNotOptimize(sorvi::rettinger::build_suggestions(pairs, {}, {}));
}
BENCHMARK(BM_BuildSuggestions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
