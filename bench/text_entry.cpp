// The engine's two entries on a 100-word and a 2,000-word dictation: the
// local pass with the built-in vocabulary on, and the spoken-symbol pass
// over text cleaned by the cloud service.
#include <benchmark/benchmark.h>

#include <string>

#include "sorvi_text/pipeline.h"
#include "sorvi_text/spoken_symbols.h"

namespace {

// About 100 words: greetings, names, brands, a self-correction, an address,
// smileys and a sign-off.
const char* kCloudText =
    "Hei Kari,\n\nTakk for møtet på teams i går smilefjes. Vi møtes på mandag, nei vent, på tirsdag "
    "klokka ti i Oslo. Jeg sender rapporten til ola krøllalfa firma punktum no og legger den i "
    "power office, så kan du se på tallene før fredag. Husk at fakturaen på 12 500 kroner må "
    "betales innen 17. mai. Vi bruker github og slack til prosjektet, og jeg tror jeg tror at "
    "vi rekker det. Ha en fin dag! Med vennlig hilsen per hansen. Forresten, kan du sjekke om "
    "Per og Ola kommer på samlingen i Bergen neste uke? Takk smilefjes ";

std::string dictation_of(std::size_t words) {
    std::string text;
    for (std::size_t n = 0; n < words; n += 100) text += kCloudText;
    return text;
}

sorvi_text::pipeline::Pipeline engine() {
    sorvi_text::pipeline::Pipeline p;
    p.use_vocabulary = true;
    return p;
}

sorvi_text::pipeline::CleanOptions chat() {
    sorvi_text::pipeline::CleanOptions o;
    o.layout_kind = 2;
    o.style = 2;
    return o;
}

void local_entry(benchmark::State& state) {
    const std::string text = dictation_of(static_cast<std::size_t>(state.range(0)));
    const auto p = engine();
    for (auto _ : state) benchmark::DoNotOptimize(p.process(text, {}, chat()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void spoken_symbol_entry(benchmark::State& state) {
    const std::string text = dictation_of(static_cast<std::size_t>(state.range(0)));
    const auto p = engine();
    for (auto _ : state)
        benchmark::DoNotOptimize(sorvi_text::commands::apply_spoken_symbols(p, text, std::nullopt, chat()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(local_entry)->Arg(100)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(spoken_symbol_entry)->Arg(100)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
