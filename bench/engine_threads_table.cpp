// The engine's default thread count, family by load, as a user's first run
// in a fresh process meets it: each family's run (the fresh runs of the
// other engine benchmarks, started from beside this program) on one thread,
// on the default and on fixed counts, idle, beside half as many spinning
// processes as CPUs and beside as many. Runs in rounds, the order of the
// ways turned by one each round, so that a drift of the machine falls on
// every way alike. Prints a Markdown table: medians and ranges in ms, the
// default against one thread (the pairs of a round) and against the best
// fixed count; every run's figure goes to stderr.
//
//   bench_engine_threads_table [--pairs=10] [--fixed-runs=5] [--counts=2,3,4]
//                              [--loads=0,50,100] [--only=Whisper,Canary]
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "figures.h"
#include "fresh_runs.h"
#include "neighbours.h"
#include "platform/system/cpus.h"

namespace {

struct Family {
    const char* label;
    const char* program;  // beside this one
    const char* run;
};

const Family kFamilies[] = {
    {"Parakeet (10 s)", "bench_engine_parakeet", "run"},
    {"Whisper (window, 100 steps)", "bench_engine_whisper", "run"},
    {"Whisper decode (100 steps)", "bench_engine_whisper", "steps"},
    {"Whisper encoder (30 s window)", "bench_engine_whisper", "encoder"},
    {"SenseVoice (10 s)", "bench_engine_ctc", "sensevoice"},
    {"MedASR (10 s)", "bench_engine_ctc", "medasr"},
    {"GigaAM (10 s)", "bench_engine_ctc", "gigaam"},
    {"Granite CTC (10 s)", "bench_engine_ctc", "granite5"},
    {"Canary (5 s)", "bench_engine_encdec", "canary"},
    {"Moonshine (5 s)", "bench_engine_encdec", "moonshine"},
    {"Qwen3-ASR (4 s)", "bench_engine_lm", "qwen3_asr"},
    {"Voxtral (4 s)", "bench_engine_lm", "voxtral"},
    {"MOSS (4 s)", "bench_engine_lm", "moss"},
    {"Granite Speech (4 s)", "bench_engine_lm", "granite_speech"},
};

std::vector<int> numbers(const char* text) {
    std::vector<int> v;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) v.push_back(std::atoi(item.c_str()));
    return v;
}

bool wanted(const Family& f, const std::string& only) {
    if (only.empty()) return true;
    std::stringstream in(only);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty() && std::strstr(f.label, item.c_str()) != nullptr) return true;
    return false;
}

struct Samples {
    std::vector<double> ms;
    double median() const { return bench::median(ms); }
    std::string text() const {
        if (ms.empty()) return "–";
        char b[96];
        std::snprintf(b, sizeof b, "%.0f (%.0f–%.0f)", median(), *std::min_element(ms.begin(), ms.end()),
                      bench::worst(ms));
        return b;
    }
};

// A way of running: a thread count, and whether it is fixed (0: the default).
struct Way {
    int threads;
    bool fixed;
    std::string name() const {
        return threads == 0 ? "default" : threads == 1 ? "1 thread" : std::to_string(threads) + " fixed";
    }
};

}  // namespace

int main(int argc, char** argv) {
    int pairs = 10, fixed_runs = 5;
    std::vector<int> counts{2, 3, 4}, loads{0, 50, 100};
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strncmp(a, "--pairs=", 8) == 0) pairs = std::max(1, std::atoi(a + 8));
        else if (std::strncmp(a, "--fixed-runs=", 13) == 0) fixed_runs = std::max(0, std::atoi(a + 13));
        else if (std::strncmp(a, "--counts=", 9) == 0) counts = numbers(a + 9);
        else if (std::strncmp(a, "--loads=", 8) == 0) loads = numbers(a + 8);
        else if (std::strncmp(a, "--only=", 7) == 0) only = a + 7;
        else return std::fprintf(stderr, "unknown argument %s\n", a), 2;
    }
    const std::filesystem::path here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const int cpus = platform::system::process_cpus();
    std::printf("CPUs of the process: %d; %d pairs (1 thread, default) and %d runs of each fixed count per cell\n\n",
                cpus, pairs, fixed_runs);
    std::printf("| family | load | 1 thread ms | default ms | default/1 median (pairs) | best fixed | default/best |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    std::vector<double> all_ratios;
    for (const Family& f : kFamilies) {
        if (!wanted(f, only)) continue;
        const bench::KeptWeights kept;
        const std::string exe = (here / f.program).string();
        for (const int load : loads) {
            const int spinners = cpus * load / 100;
            bench::Neighbours neighbours(spinners);
            if (spinners > 0 && !neighbours.running()) return std::fprintf(stderr, "stress-ng did not start\n"), 1;
            std::vector<Way> ways{{1, false}, {0, false}};
            for (const int c : counts)
                if (c > 1) ways.push_back({c, true});
            std::map<std::string, Samples> got;
            std::vector<double> ratio;
            const int rounds = std::max(pairs, fixed_runs);
            for (int r = 0; r < rounds; ++r) {
                double one = -1, dflt = -1;
                for (size_t k = 0; k < ways.size(); ++k) {
                    const Way& w = ways[(k + static_cast<size_t>(r)) % ways.size()];
                    if (w.fixed ? r >= fixed_runs : r >= pairs) continue;
                    const bench::FreshTime t = bench::fresh_run_of(exe, f.run, w.threads, w.fixed);
                    if (t.ms <= 0) return std::fprintf(stderr, "%s %s gave no time\n", f.label, w.name().c_str()), 1;
                    std::fprintf(stderr, "%s load=%d%% spinners=%d round %d: %s %.1f ms (wait %.2f)\n", f.label, load,
                                 spinners, r + 1, w.name().c_str(), t.ms, t.wait);
                    got[w.name()].ms.push_back(t.ms);
                    if (w.threads == 1) one = t.ms;
                    if (w.threads == 0) dflt = t.ms;
                }
                if (one > 0 && dflt > 0) ratio.push_back(dflt / one);
            }
            const Samples& one = got["1 thread"];
            const Samples& dflt = got["default"];
            std::string best = "1 thread";
            for (const Way& w : ways)
                if (w.threads != 0 && got[w.name()].median() > 0 && got[w.name()].median() < got[best].median()) best = w.name();
            const double r = one.median() > 0 ? dflt.median() / one.median() : 0;
            all_ratios.push_back(r);
            std::printf("| %s | %d%% (%d spinners) | %s | %s | %.2f (%.2f–%.2f) | %s: %s | %.2f |\n", f.label, load,
                        spinners, one.text().c_str(), dflt.text().c_str(), r,
                        *std::min_element(ratio.begin(), ratio.end()), bench::worst(ratio), best.c_str(),
                        got[best].text().c_str(), dflt.median() / got[best].median());
            std::fflush(stdout);
        }
    }
    double log_sum = 0;
    for (const double r : all_ratios) log_sum += std::log(r);
    if (!all_ratios.empty())
        std::printf("\ngeometric mean of default/1 over the cells: %.2f\n", std::exp(log_sum / double(all_ratios.size())));
    return 0;
}
