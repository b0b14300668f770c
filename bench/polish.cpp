// The polish step: the text side of one 30-word piece, the piece-by-piece
// chain over a 300-word dictation against an instant scripted server (the
// budget is 600 ms), and one chat round trip to the real llama-server on a
// tiny generated model, beside the same request sent by curl.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "sorvi/polish/punct/punct.h"
#include "sorvi/polish/sidecar/http.h"
#include "sorvi/polish/sidecar/sidecar.h"
#include "sorvi/polish/stykkevis.h"
#include "sorvi/polish/text/clean.h"
#include "sorvi/polish/text/prompts.h"
#include "sorvi/polish/v4/v4.h"
#include "tiny_llama.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Times polishing at three depths: the in-process text steps on one piece, the whole chain through
// a sidecar process, and single chat requests sent by the client code or by curl. These sentences
// supply the text for the first two. Each server benchmark builds its own server before the timed
// loop, so startup stays out of the result.
const std::string kSentences[] = {
    "vi møtes på kontoret i morgen klokka ni og går gjennom budsjettet for neste år",
    "hun sa at rapporten må være ferdig før fredag ellers blir det vanskelig å rekke fristen",
    "jeg tror vi bør ringe kunden først og høre hva de mener om det nye forslaget",
};

// 15 + 16 words, so 31 in all, with lower-case starts and no commas for the answer to add.
std::string piece_of_30_words() { return kSentences[0] + ". " + kSentences[1] + "."; }

// Cycles through the sentences until at least `words` words are in, never cutting one short. For
// 300, six rounds of 15 + 16 + 16 give 282, then 15 and 16 more end it at 313 words in 20
// sentences.
std::string dictation(std::size_t words) {
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; n < words; ++i) {
        std::string s = kSentences[i % 3];
        // toupper is undefined for negative values, which a plain char may hold, hence the cast.
        // Only an ASCII first letter is capitalised this way.
        s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
        out += (out.empty() ? "" : " ") + s + ".";
        n += static_cast<std::size_t>(std::count(s.begin(), s.end(), ' ')) + 1;
    }
    return out;
}

void BM_PieceTextSide(benchmark::State& state) {
    const std::string piece = piece_of_30_words();
    // An answer with one changed word, so the validator refuses it and the
    // salvage runs.
    std::string answer = "<tekst>\nVi møtes på kontoret i morgen, klokka ni, og går gjennom budsjettet for neste år. "
                         "Hun sa at rapporten må være ferdig før fredag, ellers blir det vanskeligere å rekke fristen.\n</tekst>";
    const std::vector<polish::text::ExamplePair> examples = {{kSentences[2], kSentences[2] + "."}};
    for (auto _ : state) {
        auto messages = polish::text::build_piece_messages(examples, piece);
        const std::string cleaned = polish::text::clean_answer(polish::text::unwrap_answer(answer));
        // The codes do not steer the flow: the salvage below runs on every pass, so the timing
        // covers check, split, align, salvage and second check.
        auto codes = polish::v4::check_piece(piece, cleaned);
        const auto p = polish::punct::split_words_and_gaps(piece), a = polish::punct::split_words_and_gaps(cleaned);
        const auto align = polish::punct::align_words(p.words, a.words);
        auto salvaged = polish::punct::salvage_punctuation(p.words, p.gaps, a.words, a.gaps, align, {},
                                                           polish::punct::SalvageMode::Normal);
        auto again = polish::v4::check_piece(piece, salvaged);
        benchmark::DoNotOptimize(messages);
        benchmark::DoNotOptimize(codes);
        benchmark::DoNotOptimize(again);
    }
}
BENCHMARK(BM_PieceTextSide)->Unit(benchmark::kMicrosecond);

// Keeps one sidecar running for the life of a benchmark. Members are destroyed in reverse order,
// so dir, which the sidecar uses as its temp_dir, must stay declared before sc to outlive it.
struct Server {
    platform::testing::TempDir dir;
    std::unique_ptr<polish::sidecar::Sidecar> sc;
    explicit Server(polish::sidecar::ServerSpec spec) {
        polish::sidecar::SidecarOptions o;
        o.temp_dir = dir.path();
        sc = std::make_unique<polish::sidecar::Sidecar>(std::move(o));
        sc->ensure_started(spec);
        sc->wait_ready(60s);
    }
    ~Server() { sc->stop(); }
};

void BM_Stykkevis300Words(benchmark::State& state) {
    platform::testing::TempDir dir;
    const fs::path script = dir.path() / "script.json";
    std::ofstream(script) << "{}";
    polish::sidecar::ServerSpec spec;
    spec.server = VOKRA_FAKE_LLAMA_SERVER;
    spec.model = script;
    Server server(spec);
    const std::string text = dictation(300);
    std::size_t pieces = 0;
    for (auto _ : state) {
        auto run = polish::run_stykkevis(*server.sc, text, {}, {});
        pieces = run.pieces;
        benchmark::DoNotOptimize(run);
    }
    state.counters["pieces"] = static_cast<double>(pieces);
}
// Wall time, because work done in the server process does not show in this process's CPU time.
BENCHMARK(BM_Stykkevis300Words)->Unit(benchmark::kMillisecond)->UseRealTime();

struct RealServer {
    platform::testing::TempDir dir;
    std::unique_ptr<Server> server;
    RealServer() {
        const fs::path wrapper = dir.path() / "llama-server";
        // exec replaces the shell, so the process the sidecar launched becomes the real server and
        // receives signals directly. The sidecar's own arguments pass through "$@", followed by
        // the thread count.
        std::ofstream(wrapper) << "#!/bin/sh\nexec '" << VOKRA_LLAMA_SERVER << "' \"$@\" -t 2\n";
        fs::permissions(wrapper, fs::perms::owner_all);
        polish::sidecar::ServerSpec spec;
        spec.server = wrapper;
        spec.model = polish_test::write_tiny_llama(dir.path() / "tiny.gguf");
        server = std::make_unique<Server>(spec);
    }
};

const std::vector<polish::ChatMessage> kChat = {{"system", "Du retter tekst."}, {"user", "hei"}};

void BM_RealServerChat(benchmark::State& state) {
    RealServer real;
    const auto socket = real.server->sc->address();
    if (!socket) return state.SkipWithError("the server did not start");
    for (auto _ : state) {
        auto a = polish::sidecar::chat(*socket, kChat, 8, 30s);
        // The return is needed: SkipWithError marks the run as failed but does not leave the loop
        // by itself.
        if (!a) return state.SkipWithError("chat failed");
        benchmark::DoNotOptimize(a);
    }
}
BENCHMARK(BM_RealServerChat)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

// Body file and command line are prepared once, but std::system starts a shell and curl in each
// iteration, so process startup counts here and not in BM_RealServerChat.
void BM_RealServerChatByCurl(benchmark::State& state) {
    RealServer real;
    const auto socket = real.server->sc->address();
    if (!socket) return state.SkipWithError("the server did not start");
    const fs::path body = real.dir.path() / "body.json";
    std::ofstream(body) << polish::sidecar::chat_body(kChat, 8, std::nullopt).dump();
    const std::string cmd = "curl -s -o /dev/null --unix-socket '" + socket->string() +
                            "' -H 'Content-Type: application/json' --data-binary @'" + body.string() +
                            "' http://localhost/v1/chat/completions";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) return state.SkipWithError("curl failed");
}
BENCHMARK(BM_RealServerChatByCurl)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
