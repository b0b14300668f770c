// The user's dictionary: building it from a word list of 300 and of 2,000
// entries (the company list's limit); the engine entry on a 100-word and a
// 2,000-word dictation with a 300-entry list beside an empty one; and the
// first-use builds of the known-word set and the moderate-forms map beside
// filling a plain std::unordered_set with the same lines.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <unordered_set>
#include <vector>

#include "sorvi_text/dict.h"
#include "sorvi_text/moderat.h"
#include "sorvi_text/near.h"
#include "sorvi_text/pipeline.h"
#include "sorvi_text/word_tables.h"
#include "text_samples.h"

namespace {

using sorvi_text::dict::DictEntry;
using sorvi_text::dict::DictKind;

// A list of names, camel-case products, names with a letter tail,
// replacements and snippets, made from syllables.
std::vector<DictEntry> word_list(std::size_t n) {
    static constexpr std::array<std::string_view, 16> kSyllables = {
        "nor", "vik", "sol", "berg", "ka", "ri", "tek", "ma", "lin", "dal", "fjord", "sky", "da", "ta", "mo", "ra"};
    std::vector<DictEntry> list;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string a(kSyllables[i % 16]), b(kSyllables[(i / 16) % 16]), c(kSyllables[(i / 256) % 16]);
        const std::string cap = static_cast<char>(a[0] - 'a' + 'A') + a.substr(1);
        const std::string cap_b = static_cast<char>(b[0] - 'a' + 'A') + b.substr(1);
        DictEntry e;
        e.id = "e" + std::to_string(i);
        switch (i % 5) {
            case 0: e.written = cap + b + c, e.spoken = {a + " " + b + c}; break;
            case 1: e.written = cap + cap_b + c; break;
            case 2: e.written = cap + b + c + "AI"; break;
            case 3: e.kind = DictKind::Erstatt, e.written = a + b + c + "-rapport", e.spoken = {a + b + c + " rapport"}; break;
            default: e.kind = DictKind::Tekstbit, e.written = "Hilsen " + cap + b + "\nTlf. 400 00 000", e.spoken = {"hilsen " + a + b + c};
        }
        list.push_back(std::move(e));
    }
    return list;
}

void dictionary_new(benchmark::State& state) {
    const auto list = word_list(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(sorvi_text::dict::Dictionary(list));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}

// range(0): words of dictation; range(1): entries of the word list.
void entry_with_list(benchmark::State& state) {
    const std::string text = bench::dictation_of(static_cast<std::size_t>(state.range(0)));
    const auto p = sorvi_text::pipeline::Pipeline::from_dictionary(
        sorvi_text::dict::Dictionary(word_list(static_cast<std::size_t>(state.range(1)))), true);
    for (auto _ : state) benchmark::DoNotOptimize(p.process(text, {}, bench::chat()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

template <class Each>
void each_line(std::string_view text, Each each) {
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start && text[start] != '#') each(text.substr(start, end - start));
        start = end + 1;
    }
}

void known_words_build(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sorvi_text::near::WordSet::from_lines(sorvi_text::tables::known_words()));
}

void known_words_plain_set(benchmark::State& state) {
    for (auto _ : state) {
        std::unordered_set<std::string> set;
        each_line(sorvi_text::tables::known_words(), [&](std::string_view l) { set.emplace(l); });
        benchmark::DoNotOptimize(set);
    }
}

void moderate_map_build(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            sorvi_text::moderat::load_map(sorvi_text::tables::moderat_main(), sorvi_text::moderat::curated_table()));
}

void moderate_plain_set(benchmark::State& state) {
    for (auto _ : state) {
        std::unordered_set<std::string> set;
        each_line(sorvi_text::tables::moderat_main(), [&](std::string_view l) { set.emplace(l); });
        benchmark::DoNotOptimize(set);
    }
}

}  // namespace

BENCHMARK(dictionary_new)->Arg(300)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(entry_with_list)->Args({100, 0})->Args({100, 300})->Args({2000, 0})->Args({2000, 300})->Unit(benchmark::kMicrosecond);
BENCHMARK(known_words_build)->Unit(benchmark::kMillisecond);
BENCHMARK(known_words_plain_set)->Unit(benchmark::kMillisecond);
BENCHMARK(moderate_map_build)->Unit(benchmark::kMillisecond);
BENCHMARK(moderate_plain_set)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
