// The engine's two entries on a 100-word and a 2,000-word dictation (the
// local one also on a 20,000-word meeting transcript, and on three kinds of
// dictation): the local pass with the built-in vocabulary on, and the
// spoken-symbol pass over text cleaned by the cloud service.
#include <benchmark/benchmark.h>

#include <string>

#include "sorvi_text/pipeline.h"
#include "sorvi_text/spoken_symbols.h"
#include "text_samples.h"

namespace {

using bench::dictation_of;

sorvi_text::pipeline::Pipeline engine() {
    sorvi_text::pipeline::Pipeline p;
    p.use_vocabulary = true;
    return p;
}

// The local pass over `words` (the argument) words of `sample`.
void local_pass(benchmark::State& state, const char* sample) {
    const std::string text = dictation_of(static_cast<std::size_t>(state.range(0)), sample);
    const auto p = engine();
    for (auto _ : state) benchmark::DoNotOptimize(p.process(text, {}, bench::chat()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    // Time a word (tools/text-instructions.sh counts its instructions).
    state.counters["per_word"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void local_entry(benchmark::State& state) { local_pass(state, bench::kCloudText); }

// The same on the spoken work note, a dictation of another kind.
void local_entry_note(benchmark::State& state) { local_pass(state, bench::kSpokenNote); }

// The same on a status message, a dictation none of the rules was made from.
void local_entry_status(benchmark::State& state) { local_pass(state, bench::kStatusMessage); }

void spoken_symbol_entry(benchmark::State& state) {
    const std::string text = dictation_of(static_cast<std::size_t>(state.range(0)));
    const auto p = engine();
    for (auto _ : state)
        benchmark::DoNotOptimize(sorvi_text::commands::apply_spoken_symbols(p, text, std::nullopt, bench::chat()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(local_entry)->Arg(100)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(local_entry_note)->Arg(100)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(local_entry_status)->Arg(100)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(spoken_symbol_entry)->Arg(100)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
