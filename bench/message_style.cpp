// The informal message styles over a long dictation.
#include <benchmark/benchmark.h>

#include "sorvi/text_settings/message_style.h"

namespace {

// Times apply_for_app_kind with the HeltUformell style on a text that repeats one piece, so
// Arg(1000) works on a text a hundred times as long as Arg(10).
std::string long_text(int sentences) {
    std::string t;
    for (int i = 0; i < sentences; ++i) t += "Vi møtes kl. 14.30 på Øya, f.eks. ved kaia. Kommer du? ";
    return t;
}

void BM_HeltUformell(benchmark::State& state) {
    sorvi::text_settings::TextSettings s;
    s.default_style = sorvi::text_settings::TextStyle::HeltUformell;
    const std::string text = long_text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            sorvi::text_settings::apply_for_app_kind(s, sorvi::app_context::AppKind::meldinger, text));
    }
    // size() counts bytes, not letters: in UTF-8 an ø counts as two.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_HeltUformell)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
