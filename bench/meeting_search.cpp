// Meeting search and the meeting chat over a data folder of 1,000 generated
// meetings, each with an hour of transcript, minutes and notes: the search
// for a word only the oldest meeting's transcript holds and for a word found
// nowhere, beside `grep -rliF` over the same files; and the chat's gathering
// of the meeting texts and its ranking for a typical question, timed apart.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sorvi/mote/chat/chat.h"
#include "sorvi/mote/chat/meeting_search.h"
#include "sorvi/mote/lagring.h"
#include "sorvi/mote/mote.h"
#include "sorvi/mote/referat/referat.h"

namespace fs = std::filesystem;
namespace chat = sorvi::mote::chat;

namespace {

// Builds a folder of generated meetings once, then times two ways of searching it and the two
// halves of the chat's preparation. Data writes the files from a fixed seed and removes them when
// destroyed; data() shares one instance among the benchmarks. Search and Grep look for the same
// two words in that folder, while gather() loads the texts, which ChatGather times and ChatRank
// ranks. The owner id written beside each meeting is the one that app() and gather() ask with.
constexpr int kMeetings = 1000;
constexpr int kLines = 600;         // about an hour of speech
constexpr int kWordsPerLine = 15;
// Generated words are strung together from the syllables in Data, none of which has a z, y, x or
// q, so neither search word can turn up by chance.
constexpr const char* kOnlyInLast = "zyxkvantor";
constexpr const char* kNowhere = "qqqingensteds";

// The temporary stream closes at the end of the statement, so the file is complete on return. The
// folder must exist already: ofstream does not create it.
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

struct Data {
    fs::path root = fs::temp_directory_path() / "i40-bench-moter";
    Data() {
        // Clears what a run that ended without the destructor left behind, so the folder holds
        // just the meetings written below.
        fs::remove_all(root);
        std::mt19937 rng(40);
        const char* syll[] = {"bud", "sjett", "plan", "le", "ve", "ran", "se", "kun", "de", "mø", "te", "pro",
                              "sjekt", "frist", "av", "ta", "le", "for", "slag", "sam", "ar", "beid", "øko", "no"};
        std::vector<std::string> vocab;
        for (int i = 0; i < 4000; ++i) {
            std::string w;
            const int n = 2 + int(rng() % 3);
            for (int k = 0; k < n; ++k) w += syll[rng() % std::size(syll)];
            vocab.push_back(w);
        }
        auto words = [&](int n) {
            std::string s;
            for (int i = 0; i < n; ++i) s += (i ? " " : "") + vocab[rng() % vocab.size()];
            return s;
        };
        const std::int64_t newest = 1'772'400'000'000;
        for (int m = 0; m < kMeetings; ++m) {
            char id[32];
            std::snprintf(id, sizeof id, "20260101-%06d-beef", m);
            const fs::path dir = root / "moter" / id;
            fs::create_directories(dir);
            sorvi::mote::MoteMeta meta;
            meta.id = id;
            meta.tittel = "Møte " + words(3);
            // One day earlier per step, in milliseconds: m = 0 is the newest meeting and m = 999
            // the oldest, the one that gets kOnlyInLast.
            meta.startet = newest - std::int64_t(m) * 86'400'000;
            meta.status = sorvi::mote::Status::ferdig();
            meta.deltakere = "Kari, Ola, Per";
            write(dir / "meta.json", sorvi::mote::lagring::meta_file_text(meta));
            write(dir / "eier", "u1");
            std::string t;
            for (int l = 0; l < kLines; ++l) {
                char head[32];
                // Six seconds a line: l = 300 gives [S0301 ~30:00] and the last, l = 599, gives
                // [S0600 ~59:54].
                std::snprintf(head, sizeof head, "[S%04d ~%02d:%02d] ", l + 1, l / 10, (l * 6) % 60);
                t += head + words(kWordsPerLine);
                if (m == kMeetings - 1 && l == kLines / 2) t += std::string(" ") + kOnlyInLast;
                t += '\n';
            }
            write(dir / "transkript.txt", t);
            write(dir / "talere.json", R"({"versjon":1,"segmenter":{"S0001":"deg","S0002":"andre"},"andre":0})");
            write(dir / "notater.txt", words(60) + "\n" + words(40) + "\n");
            sorvi::mote::referat::Referat r;
            r.sammendrag = words(40) + ". " + words(30) + ".";
            for (int i = 0; i < 6; ++i) {
                sorvi::mote::referat::Punkt p;
                p.tekst = words(12);
                r.poeng.push_back(p);
                // The same six points serve again: the first three are also decisions and the
                // first four also tasks.
                if (i < 3) r.beslutninger.push_back(p);
                if (i < 4) r.oppgaver.push_back(p);
            }
            write(dir / "referat.json", sorvi::mote::referat::to_file_text(r));
        }
    }
    ~Data() { fs::remove_all(root); }

    chat::ChatApp app() const {
        chat::ChatApp a;
        // Captures a copy of root, so this callback does not refer back to the Data object.
        a.data_dir = [d = root]() -> std::expected<fs::path, std::string> { return d; };
        a.identity = [] { return std::optional<chat::ChatApp::Identity>({"u1", "t"}); };
        return a;
    }
};

Data& data() {
    // Built on the first call, not at program start, so merely listing the benchmarks writes no
    // files.
    static Data d;
    return d;
}

void Search(benchmark::State& state, const char* word) {
    // Called before the loop, so writing the meetings is not part of the search time.
    auto app = data().app();
    std::size_t found = 0;
    for (auto _ : state) found = chat::sorvi_mote_sok(app, word).size();
    state.counters["ids"] = double(found);
}

void Grep(benchmark::State& state, const char* word) {
    // Each iteration also starts a shell, whose cost is in the figure.
    const std::string cmd = std::string("grep -rliF ") + word + " " + (data().root / "moter").string() + " > /dev/null";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}

static void SearchOnlyInLast(benchmark::State& s) { Search(s, kOnlyInLast); }
static void SearchNowhere(benchmark::State& s) { Search(s, kNowhere); }
static void GrepOnlyInLast(benchmark::State& s) { Grep(s, kOnlyInLast); }
static void GrepNowhere(benchmark::State& s) { Grep(s, kNowhere); }
BENCHMARK(SearchOnlyInLast)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SearchNowhere)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(GrepOnlyInLast)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(GrepNowhere)->Unit(benchmark::kMillisecond)->Iterations(3);

std::vector<chat::MoteTekst> gather() {
    const fs::path root = data().root;
    std::vector<chat::MoteTekst> out;
    for (const auto& m : chat::meetings_by_marker(root, std::string("u1")))
        out.push_back(chat::meeting_text(m, *sorvi::mote::meeting_dir(root, m.id)));
    return out;
}

static void ChatGather(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(gather());
}
BENCHMARK(ChatGather)->Unit(benchmark::kMillisecond)->Iterations(3);

static void ChatRank(benchmark::State& state) {
    // Gathered once outside the loop, so reading the files is not counted in the ranking.
    const auto texts = gather();
    std::size_t n = 0;
    // The last argument equals newest in Data, the start of the newest meeting.
    for (auto _ : state) n = chat::sok::rank(texts, "Hva ble bestemt om budsjettet for prosjektet?", 1'772'400'000'000).size();
    state.counters["treff"] = double(n);
}
BENCHMARK(ChatRank)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
