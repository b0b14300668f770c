// The clean-up stages of the strongest mode on a 100-word and a 2,000-word
// dictation: numbers, vocabulary, fillers, the spoken clean stage, names.
#include <benchmark/benchmark.h>

#include <string>

#include "sorvi_text/clean.h"
#include "sorvi_text/grammar.h"
#include "sorvi_text/innebygd.h"
#include "sorvi_text/numbers/render.h"
#include "sorvi_text/restart.h"
#include "sorvi_text/typo.h"

namespace {

// About 100 words of dictated Norwegian with the usual spoken noise.
const char* kParagraph =
    "Altså, vi møtes på teams på mandag, nei vent, tirsdag klokka 14.30 i skien. Jeg tror, eh, jeg tror at "
    "kunde service må ringe 81549300 før fredag 12.6 og sende pdf en til kari. Det er liksom viktig og huske "
    "at prisen er 12000 kroner eks moms, og vi har fått 5 prosent rabatt. Møte, altså møterommet i oslo er "
    "ledig, så vi vi kan ta det der. Ehm, prosj-- prosjektet går bra, men. Men vi må p planlegge neste fase "
    "med ola og ingrid i porsgrunn. ";

// Repeats the whole paragraph until the text holds at least six bytes for each word asked for. It
// counts bytes, so å and ø weigh two in UTF-8. For 100 the loop needs 600 bytes, which takes two
// copies because one is shorter; for 2000 it needs 12,000. A count of zero gives an empty string.
std::string dictation(int words) {
    std::string text;
    while (static_cast<int>(text.size()) / 6 < words) text += kParagraph;
    return text;
}

// Times the stages as a chain: each takes the text the one before it returned, so moving a stage
// changes the input, and perhaps the time, of those after it. The input and the two empty word
// lists are built before the loop and so stay out of the timing.
void run_stages(benchmark::State& state) {
    const std::string text = dictation(static_cast<int>(state.range(0)));
    const std::unordered_set<std::string> user_words;
    const std::vector<std::string> extra_names;
    sorvi_text::NumberStyle style;
    // 0xA0 is the no-break space in Unicode; the separate numbers benchmark keeps the default
    // style instead.
    style.space = 0xA0;
    for (auto _ : state) {
        std::string t = sorvi_text::numbers::render::render_units(text, style);
        t = sorvi_text::innebygd::apply_vocabulary(t, user_words, false);
        t = sorvi_text::restart::fix_reformulations(t);
        t = sorvi_text::clean::remove_hesitations(t);
        // Declared inside the loop so that each iteration starts with a fresh tally.
        sorvi_text::RestartTally tally;
        t = sorvi_text::clean::clean_spoken(t, tally);
        t = sorvi_text::grammar::fix_phrases(t);
        t = sorvi_text::grammar::stress_en(t);
        t = sorvi_text::typo::capitalize_names(t, extra_names, user_words);
        benchmark::DoNotOptimize(t);
    }
    // Throughput is measured against the length of the raw input, whatever length the stages
    // leave.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// Times one callable on the raw dictation, not on the output of earlier stages, so these times
// need not add up to that of run_stages.
template <class Stage>
void run_one(benchmark::State& state, Stage stage) {
    const std::string text = dictation(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(stage(text));
}

}  // namespace

BENCHMARK(run_stages)->Arg(100)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_one, numbers, [](const std::string& t) {
    return sorvi_text::numbers::render::render_units(t, sorvi_text::NumberStyle{});
})->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_one, vocabulary, [](const std::string& t) {
    return sorvi_text::innebygd::apply_vocabulary(t, {}, false);
})->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_one, hesitations, [](const std::string& t) {
    return sorvi_text::clean::remove_hesitations(t);
})->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_one, spoken, [](const std::string& t) {
    sorvi_text::RestartTally tally;
    return sorvi_text::clean::clean_spoken(t, tally);
})->Arg(2000)->Unit(benchmark::kMicrosecond);
// run_stages has no direct call to this function; it is timed here by itself.
BENCHMARK_CAPTURE(run_one, repeats, [](const std::string& t) {
    return sorvi_text::clean::collapse_repeated_phrases(t);
})->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_one, names, [](const std::string& t) {
    return sorvi_text::typo::capitalize_names(t, {}, {});
})->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
