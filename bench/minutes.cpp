// Meeting minutes: the rules of the local builder on a three-hour meeting
// with an instant scripted model, and name correction over the same lines.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "sorvi/mote/referat/local.h"
#include "sorvi/mote/referat/navn.h"
#include "sorvi/mote/referat/prompts.h"

namespace {

using namespace sorvi::mote::referat;
using nlohmann::json;

// Times the minutes builder and the name correction on one made-up transcript. meeting() repeats
// these sentences into lines, and instant_model() stands in for the language model with fixed
// answers that quote the same sentences by index, so the time measured is that of the code around
// the model. Reordering the sentences therefore changes what the model quotes. "Kari Norman" is a
// near miss of the participant Kari Nordmann, while Ola Nordmann is spelled in full.
const char* const kSentences[] = {
    "Da går vi videre til neste sak på lista vår i dag.",
    "Kari Norman sa at hun kan sende tilbudet til kommunen innen fredag.",
    "Budsjettet for neste år er på 45 000 kroner til vedlikehold.",
    "Det er ikke avklart hvem som skal eie innholdet på intranettet.",
    "Forslaget ble enstemmig vedtatt med fem stemmer for og ingen mot.",
    "Ola Nordmann tar kontakt med leverandøren i løpet av neste uke.",
    "Vi har sett på tallene fra i fjor og de viste et lite overskudd.",
    "Jeg sender referatet i morgen tidlig til alle som var med.",
};

// About 25,000 words over three hours.
std::vector<TranscriptLine> meeting() {
    std::string text;
    std::size_t words = 0;
    for (std::size_t i = 0; words < 25000; ++i) {
        const char* s = kSentences[i % std::size(kSentences)];
        text += s;
        text += ' ';
        // A sentence has one word more than it has spaces: the first has 11 spaces and counts 12.
        // The loop ends after the sentence that brings the total to 25,000 or more, so none is cut
        // short.
        for (const char* c = s; *c; ++c) words += *c == ' ';
        ++words;
    }
    // One span covers all 10,800 seconds, three hours, and carries the word count, which is why
    // the count has to match the text.
    return tekst::build_lines(text, {{0, 10800, words}}, 10800);
}

// Answers every map call with items quoting the block's own lines.
MinutesModel instant_model() {
    MinutesModel m;
    // The schema alone decides the answer; the two unnamed parameters are ignored.
    m.chat = [](std::string_view, std::string_view user, std::string_view schema,
                std::uint32_t) -> std::expected<json, std::string> {
        if (schema == prompts::MAP_SCHEMA) {
            json points = json::array(), tasks = json::array();
            // A point is given only when its sentence stands in the prompt, so its quote can be
            // found there. The task below goes into each map answer without that look-up.
            for (const char* s : {kSentences[2], kSentences[6]})
                if (user.find(s) != std::string_view::npos) points.push_back({{"tekst", s}, {"hvem", ""}, {"sitat", s}});
            tasks.push_back({{"tekst", "Ola tar kontakt med leverandøren"}, {"hvem", "Ola"}, {"frist", "neste uke"},
                             {"sitat", kSentences[5]}});
            return json{{"beslutninger", json::array()}, {"oppgaver", tasks}, {"poeng", points}};
        }
        if (schema == prompts::WINDOW_SCHEMA)
            return json{{"beslutninger", {{{"tekst", "Forslaget ble vedtatt"}, {"hvem", ""}, {"sitat", kSentences[4]}}}}};
        if (schema == prompts::SUMMARY_SCHEMA) return json{{"sammendrag", "Styret behandlet budsjettet."}};
        // A schema not handled above gets an empty object, not an error.
        return json::object();
    };
    return m;
}

void report_memory(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in kilobytes. It is the peak of the whole process and never falls, so
    // a later benchmark reports at least the peak of an earlier one.
    state.counters["peak_rss_mb"] = double(usage.ru_maxrss) / 1024.0;
}

void BM_LocalMinutesRules(benchmark::State& state) {
    const auto lines = meeting();
    MinutesContext context;
    context.tittel = "Styremøte";
    context.deltakere = {{"Kari Nordmann", "leder"}, {"Ola Nordmann", "kasserer"}};
    const auto model = instant_model();
    std::size_t calls = 0;
    for (auto _ : state) {
        auto r = build_local_minutes(model, lines, context);
        calls = r.logg.kall;
        benchmark::DoNotOptimize(r);
    }
    state.counters["lines"] = double(lines.size());
    state.counters["calls"] = double(calls);
    report_memory(state);
}
BENCHMARK(BM_LocalMinutesRules)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FixNames(benchmark::State& state) {
    const auto lines = meeting();
    std::vector<std::string> names;
    for (const char* n : {"Kari Nordmann", "Ola Nordmann", "Per Hansen", "Anne Olsen", "Øystein Berg", "Ingrid Johansen",
                          "Lars Larsen", "Marit Andersen", "Knut Pedersen", "Liv Nilsen", "Jon Kristiansen",
                          "Hilde Jensen", "Tor Karlsen", "Randi Haugen", "Nils Johnsen", "Berit Eriksen",
                          "Arne Berg", "Solveig Hagen", "Geir Moen", "Tone Dahl"})
        names.emplace_back(n);
    // Only the first two names have a counterpart in the sentences; the other eighteen are looked
    // for in vain.
    for (auto _ : state) benchmark::DoNotOptimize(navn::fix_names(lines, names));
    report_memory(state);
}
BENCHMARK(BM_FixNames)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
