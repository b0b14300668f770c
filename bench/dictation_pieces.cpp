// The point of dictation pieces: a 30 s dictation fed block by block as the
// live path feeds it (pieces are decoded while it is spoken), then the time
// DictationSession::finish takes after key-up, beside one engine run over
// the same samples. Planted Whisper models (the words model and its
// punctuation partner) in real worker processes on the CPU; Norwegian speech
// from espeak-ng, cut by the Silero model. The program serves as its own
// engine worker. SORVI_ENGINE_THREADS sets the workers' threads; unset, each
// worker runs one: the planted model is 32 wide, and the engine's default
// (up to 8 threads a worker, two workers at once) mostly measures how busy
// the machine is, since its threads wait for each other at every operation.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "../src/tests/audio_toolkit/speech_fixture.h"
#include "audio_toolkit/vad/vad.h"
#include "engine_supervisor/worker.h"
#include "managers/transcription/dictation/session.h"
#include "managers/transcription/transcription_manager.h"
#include "planted_whisper.h"
#include "platform/system/process.h"

namespace fs = std::filesystem;
namespace fx = tvk::fixtures;
using namespace managers::transcription;

namespace {

constexpr const char* kWords = "nb-whisper-medium-verbatim-q5_0";
constexpr const char* kMarks = "nb-whisper-base-q5_0";
constexpr double kBlockSeconds = 0.1;

class Models final : public ModelSource {
public:
    std::map<std::string, fs::path> paths;
    std::optional<ModelInfo> get_model_info(std::string_view id) const override {
        if (!paths.contains(std::string(id))) return std::nullopt;
        ModelInfo m;
        m.id = m.name = std::string(id);
        m.is_downloaded = true;
        return m;
    }
    std::expected<fs::path, std::string> get_model_path(std::string_view id) override {
        return paths.at(std::string(id));
    }
    void update_model(std::string_view, const std::function<void(ModelInfo&)>&) override {}
};

const fs::path& work_dir() {
    static platform::testing::TempDir dir("vokra-bench-dictation");
    return dir.path();
}

// Seven words a sentence, the partner with stops, three sentences a piece.
std::string plant(bool stops, const std::string& name) {
    const std::vector<int32_t> sentence = {fx::kWordHei, fx::kWordVerden, fx::kWordJeg, fx::kWordHeter,
                                           fx::kWordKari, fx::kWordOg,     fx::kWordTakk};
    std::vector<int32_t> script;
    for (int r = 0; r < 3; ++r)
        for (std::size_t i = 0; i < sentence.size(); ++i) {
            script.push_back(sentence[i]);
            if (stops && i + 1 == sentence.size()) script.push_back(fx::kWordPunkt);
        }
    script.push_back(fx::kWhisperEot);
    return fx::write_planted_gguf(fx::planted_script(3, script), (work_dir() / name).string());
}

// 30 s of the fixture's sentences with half-second pauses.
const std::vector<float>& dictation() {
    static const std::vector<float> audio = [] {
        std::vector<float> out(4800);
        const auto all = test::speech::speak_all(test::speech::sentences(), work_dir());
        if (all.empty()) std::abort();
        for (const auto& spoken : all) {
            out.insert(out.end(), spoken.begin(), spoken.end());
            out.resize(out.size() + 8000);
            if (out.size() >= 480000) break;
        }
        out.resize(480000);
        return out;
    }();
    return audio;
}

std::shared_ptr<TranscriptionManager> manager() {
    static std::shared_ptr<TranscriptionManager> m = [] {
        auto models = std::make_shared<Models>();
        models->paths[kWords] = plant(false, "words.gguf");
        models->paths[kMarks] = plant(true, "marks.gguf");
        TranscriptionHost host;
        host.resources = audio_toolkit::vad::resource_dir_lookup(VOKRA_SETUP_RESOURCES);
        auto made = TranscriptionManager::create(std::move(host), models);
        if (auto r = made->load_model(kWords); !r || !made->punctuation_partner_loaded()) std::abort();
        return made;
    }();
    return m;
}

// One dictation: the blocks fed as they arrive, then finish; the iteration's
// time is finish alone.
void BM_FinishAfterKeyUp(benchmark::State& state) {
    if (state.range(0) == 0)
        ::setenv("SORVI_HEL", "0", 1);
    else
        ::unsetenv("SORVI_HEL");
    auto m = manager();
    const auto& audio = dictation();
    const std::size_t block = static_cast<std::size_t>(kBlockSeconds * 16000);
    cli::enable_piece_collector();
    double fed_s = 0, pieces = 0, live = 0, after = 0, live_ms = 0, live_n = 0;
    for (auto _ : state) {
        dictation::DictationSession s(m, m->engine().generation(), RunOptions{}, kWords, settings::VadBackend::Silero);
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < audio.size(); i += block)
            s.feed(std::span(audio).subspan(i, std::min(block, audio.size() - i)));
        const auto key_up = std::chrono::steady_clock::now();
        auto r = std::move(s).finish();
        const auto done = std::chrono::steady_clock::now();
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(done - key_up).count());
        fed_s += std::chrono::duration<double>(key_up - t0).count();
        pieces += static_cast<double>(r->pieces);
        live += static_cast<double>(r->pieces_while_recording);
        for (const auto& record : cli::take_debug_pieces()) {
            if (!record.live) {
                ++after;
            } else {
                live_ms += record.decode_ms;
                ++live_n;
            }
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["feeding_s"] = fed_s / n;
    state.counters["pieces"] = pieces / n;
    state.counters["while_recording"] = live / n;
    // Pair decodes after key-up (the tail, and the whole dictation when kept)
    // and the mean time of one made while recording.
    state.counters["decodes_after_key_up"] = after / n;
    state.counters["live_piece_ms"] = live_n > 0 ? live_ms / live_n : 0;
    ::unsetenv("SORVI_HEL");
}
BENCHMARK(BM_FinishAfterKeyUp)->Arg(1)->Arg(0)->ArgName("whole")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One engine run over the same 30 s (the words model alone, no partner).
void BM_OneRun(benchmark::State& state) {
    auto m = manager();
    const auto options = dictation::piece_options(RunOptions{});
    for (auto _ : state) {
        auto r = m->engine().transcribe(m->engine().generation(), dictation(), options);
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            break;
        }
    }
}
BENCHMARK(BM_OneRun)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    platform::system::ignore_sigpipe();
    if (argc > 1 && std::string(argv[1]) == "--transcribe-worker")
        return engine_supervisor::worker::run(std::vector<std::string>(argv, argv + argc));
    ::setenv("SORVI_ENGINE_THREADS", "1", 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
