// The whole-text guards on dictations of 50, 300 and 1,000 words: a rewrite
// that touches every tenth sentence (a sound-alike swap, a dropped filler,
// a refused word change in turn) and a hearing that confirms half of the
// swaps. The chain's deadline is 3.97 s to 12 s.
#include <benchmark/benchmark.h>

#include <string>

#include "sorvi/polish/helhet/guard.h"

namespace {

struct Texts {
    std::string dictated, polished, hearing;
};

Texts make(int words) {
    Texts t;
    const int sentences = words / 10;
    for (int s = 0; s < sentences; ++s) {
        std::string d = "vi har ei hytte på fjellet og drar dit hver sommer";
        std::string p = "Vi har ei hytte på fjellet og drar dit hver sommer.";
        std::string h = p;
        if (s % 10 == 3) {
            p = "Vi har ei hytta på fjellet og drar dit hver sommer.";
            h = s % 20 == 3 ? p : h;
        } else if (s % 10 == 6) {
            d = "vi har eh ei hytte på fjellet og drar dit hver sommer";
        } else if (s % 10 == 9) {
            p = "Vi har ei båt på fjellet og drar dit hver sommer.";
        }
        t.dictated += (s ? ". " : "") + d;
        t.polished += (s ? " " : "") + p;
        t.hearing += (s ? " " : "") + h;
    }
    return t;
}

void BM_GuardText(benchmark::State& state) {
    const Texts t = make(static_cast<int>(state.range(0)));
    const auto ctx = polish::helhet::make_guard_context({});
    const auto names = polish::helhet::protected_names({});
    std::uint64_t kept = 0;
    for (auto _ : state) {
        auto v = polish::helhet::guard_text(t.dictated, t.polished, ctx, names, t.hearing, true);
        kept = v.sentences_kept;
        benchmark::DoNotOptimize(v.text);
    }
    state.counters["sentences_kept"] = static_cast<double>(kept);
    // The alignment table: (n+1) x (m+1) cells of 8 bytes.
    state.counters["table_bytes"] = static_cast<double>((state.range(0) + 1) * (state.range(0) + 1) * 8);
}
BENCHMARK(BM_GuardText)->Arg(50)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
