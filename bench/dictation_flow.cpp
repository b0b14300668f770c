// The dictation road's own share of the user's wait: from the stop action
// (key-up) to the paste double for a 5 s utterance, beside one engine run of
// the same samples. A planted Whisper model (one run, no partner) in a real
// worker process; Norwegian speech from espeak-ng; the recorder is a double
// that hands the samples over at once, so the difference is the road's work
// (the take's WAV, the history double, the text clean-up, the paste thread).
// A 10 s dictation on a wider planted model runs idle and under load.
// The program serves as its own engine worker.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>

#include "../src/tests/audio_toolkit/speech_fixture.h"
#include "../src/tests/dictation/road_doubles.h"
#include "actions/dictation.h"
#include "actions/wiring.h"
#include "audio_toolkit/vad/vad.h"
#include "engine_supervisor/worker.h"
#include "managers/transcription/dictation/session.h"
#include "managers/transcription/transcription_manager.h"
#include "neighbours.h"
#include "planted_whisper.h"
#include "platform/system/process.h"

namespace fs = std::filesystem;
namespace fx = tvk::fixtures;
using namespace managers::transcription;

namespace {

constexpr const char* kModel = "bench-planted-whisper";

class Models final : public ModelSource {
public:
    fs::path path;
    std::optional<ModelInfo> get_model_info(std::string_view id) const override {
        ModelInfo m;
        m.id = m.name = std::string(id);
        m.is_downloaded = true;
        return m;
    }
    std::expected<fs::path, std::string> get_model_path(std::string_view) override { return path; }
    void update_model(std::string_view, const std::function<void(ModelInfo&)>&) override {}
};

const fs::path& work_dir() {
    static platform::testing::TempDir dir("vokra-bench-flow");
    return dir.path();
}

// Norwegian speech of `samples` (5 s: 80,000).
std::vector<float> speech(size_t samples) {
    std::vector<float> out(3200);
    const auto spoken = test::speech::speak_all(test::speech::sentences(), work_dir());
    if (spoken.empty()) std::abort();
    while (out.size() < samples)
        for (const auto& one : spoken) {
            out.insert(out.end(), one.begin(), one.end());
            out.resize(out.size() + 4000);
            if (out.size() >= samples) break;
        }
    out.resize(samples);
    return out;
}

const std::vector<float>& utterance() {
    static const std::vector<float> audio = speech(80000);
    return audio;
}

// A manager over a planted model of `dims` in its own worker.
std::shared_ptr<TranscriptionManager> manager_of(const fx::WhisperDims& dims, const std::string& file) {
    auto models = std::make_shared<Models>();
    models->path = fx::write_planted_gguf(fx::planted_script(3, {fx::kWordHei, fx::kWordVerden, fx::kWordJeg,
                                                                 fx::kWordHeter, fx::kWordKari, fx::kWhisperEot}),
                                          (work_dir() / file).string(), dims);
    TranscriptionHost host;
    host.resources = audio_toolkit::vad::resource_dir_lookup(VOKRA_SETUP_RESOURCES);
    auto made = TranscriptionManager::create(std::move(host), models);
    if (!made->load_model(kModel)) std::abort();
    return made;
}

std::shared_ptr<TranscriptionManager> manager() {
    static std::shared_ptr<TranscriptionManager> m = manager_of(fx::planted_dims(), "planted.gguf");
    return m;
}

// Key-up to the paste: the stop action, the post-stop task, the paste thread.
void key_up_to_paste(benchmark::State& state, const std::shared_ptr<TranscriptionManager>& tm,
                     const std::vector<float>& audio, bool keep_wav) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::chrono::steady_clock::time_point> pasted;
    settings::AppSettings app;
    app.selected_model = kModel;
    app.audio_feedback = false;
    app.sorvi.privacy.audio_retention =
        keep_wav ? sorvi::settings::AudioRetention::Days3 : sorvi::settings::AudioRetention::Off;
    app.sorvi.sky.paa = false;
    actions::DictationHost h;
    h.recorder = std::make_shared<road_test::OneTakeRecorder>(audio);
    h.transcriber = actions::transcriber_of(tm, [app] { return app; });
    h.history = std::make_shared<road_test::NoHistory>(work_dir());
    h.settings = std::make_shared<road_test::SettingsOf>([app] { return app; });
    h.paste = std::make_shared<road_test::PasteInto>([&](const std::string&) {
        std::lock_guard lk(mu);
        pasted = std::chrono::steady_clock::now();
        cv.notify_all();
    });
    auto road = std::make_shared<actions::Dictation>(std::move(h));
    for (auto _ : state) {
        {
            std::lock_guard lk(mu);
            pasted.reset();
        }
        road->start("transcribe", "bench");
        const auto key_up = std::chrono::steady_clock::now();
        road->stop(false, "transcribe", "bench");
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return pasted.has_value(); });
        state.SetIterationTime(std::chrono::duration<double>(*pasted - key_up).count());
        lk.unlock();
        road->wait_idle();
        for (auto& e : fs::directory_iterator(work_dir()))
            if (e.path().extension() == ".wav") fs::remove(e.path());
    }
}
void BM_KeyUpToPaste(benchmark::State& state) { key_up_to_paste(state, manager(), utterance(), state.range(0) != 0); }
BENCHMARK(BM_KeyUpToPaste)->Arg(0)->Arg(1)->ArgName("wav")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A 10 s dictation on a planted model of Whisper-tiny's width (384, 4 + 4
// layers), idle and beside 8 spinning processes, in one run: the load may
// slow the paste, but not by much more than the machine's share lost to it.
void BM_TenSecondsUnderLoad(benchmark::State& state) {
    static const std::vector<float> audio = speech(160000);
    static const auto tm = [] {
        fx::WhisperDims dims = fx::planted_dims();
        dims.d_model = 384;
        dims.n_heads = 6;
        dims.enc_layers = dims.dec_layers = 4;
        return manager_of(dims, "planted-384.gguf");
    }();
    bench::Neighbours load(static_cast<int>(state.range(0)));
    if (state.range(0) > 0 && !load.running()) state.SkipWithError("stress-ng did not start");
    key_up_to_paste(state, tm, audio, false);
}
BENCHMARK(BM_TenSecondsUnderLoad)
    ->Arg(0)
    ->Arg(8)
    ->ArgName("neighbours")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

// The worker's run of the same samples alone.
void BM_OneRun(benchmark::State& state) {
    auto m = manager();
    const auto options = dictation::piece_options(RunOptions{});
    for (auto _ : state) {
        auto r = m->engine().transcribe(m->engine().generation(), utterance(), options);
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            break;
        }
    }
}
BENCHMARK(BM_OneRun)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    platform::system::ignore_sigpipe();
    if (argc > 1 && std::string(argv[1]) == "--transcribe-worker")
        return engine_supervisor::worker::run(std::vector<std::string>(argv, argv + argc));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
