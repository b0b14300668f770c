// The main clean pass on a short and a long dictation.
#include <benchmark/benchmark.h>

#include <string>

#include "sorvi_text/pipeline.h"

namespace {

// About 100 words of dictated Norwegian with fillers, spoken punctuation,
// dates, decades and a sign-off.
const char* kDictation =
    "hei alle sammen komma eh jeg ville bare si at møtet på Mandag 3.5 blir flyttet punktum "
    "vi sees bl a på åttitallet-kvelden i Oslo og ehm du kan ta med rapport punktum pdf "
    "hvis du har den punktum ny linje jeg tror det blir fint og æ trur det e lurt å komme ca "
    "klokka åtte spørsmålstegn nytt avsnitt kulepunkt melk kulepunkt brød kulepunkt ost "
    "han sa sitat kom hit slutt sitat og så gikk vi hjem punktum takk for sist med vennlig "
    "hilsen ny linje Kari Nordmann ";

// Repeats the sample until the count is reached, taking each copy as 100 words: 100 gives one
// copy, 2000 gives 20, and 150 would round up to two. The sample's trailing space keeps words
// apart where copies meet.
std::string dictation_of(std::size_t words) {
    std::string text;
    std::size_t n = 0;
    while (n < words) {
        text += kDictation;
        n += 100;
    }
    return text;
}

void clean_dictation(benchmark::State& state) {
    const std::string text = dictation_of(static_cast<std::size_t>(state.range(0)));
    // Built once outside the loop, so the figure covers process() and not the construction of the
    // engine.
    const sorvi_text::pipeline::Pipeline engine;
    sorvi_text::pipeline::CleanOptions options;
    options.layout_kind = 1;
    options.level = 2;
    for (auto _ : state) benchmark::DoNotOptimize(engine.process(text, {}, options));
    // size() counts UTF-8 bytes, so å and ø weigh two each and the rate is not characters per
    // second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(clean_dictation)->Arg(100)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
