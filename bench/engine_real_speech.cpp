// Whisper on real weights and real speech, as a user's run is one: a fresh
// process loads a converted checkpoint (not timed), transcribes one WAV once
// (timed) and reports its seconds of compute, the audio's seconds and its
// peak resident memory.
//
//   bench_engine_real_speech --run MODEL WAV THREADS LANGUAGE
//       the one run, one line: compute_s=... audio_s=... peak_rss_mb=... text=...
//   bench_engine_real_speech [benchmark flags]
//       every converted file set-up made ($VOKRA_DEPS/real-speech) on the
//       clips joined into 10 s and 30 s, on 1, 4 and every CPU, each
//       iteration a fresh process; bench/real_speech_peers.py puts the same
//       runs beside CTranslate2 and transformers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fresh_runs.h"
#include "platform/system/cpus.h"
#include "taleverk.h"
#include "wav16.h"

namespace {

namespace fs = std::filesystem;
using tvk::fixtures::read_wav16;

// Scans the process status for the kernel's high-water mark of resident memory. std::stod skips
// the blanks after the colon and stops at the unit; the figure is in kB, so 204800 gives 200.0.
// Returns -1 when no such line is found.
double peak_rss_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// The child's side of a measurement: 0 once its line is printed, 2 when a step before that fails.
// fresh() reads the line by position, so the first three fields must keep their order and spelling
// in both places.
int run_once(const char* model_path, const char* wav, int threads, const char* language) {
    const std::vector<float> audio = read_wav16(wav);
    if (audio.empty()) return std::fprintf(stderr, "no audio in %s\n", wav), 2;
    taleverk_model* model = nullptr;
    if (taleverk_model_load_file(model_path, nullptr, &model) != TALEVERK_STATUS_OK)
        return std::fprintf(stderr, "cannot load %s\n", model_path), 2;
    taleverk_session_params sp;
    taleverk_session_params_init(&sp);
    sp.n_threads = threads;
    taleverk_session* session = nullptr;
    if (taleverk_session_init(model, &sp, &session) != TALEVERK_STATUS_OK) return 2;
    taleverk_run_params p;
    taleverk_run_params_init(&p);
    p.language = language;
    p.timestamps = TALEVERK_TIMESTAMPS_NONE;
    taleverk_whisper_run_ext ext;
    taleverk_whisper_run_ext_init(&ext);
    // Temperature, its increment and the use of previous tokens are fixed for every run, so that
    // the benchmark's processes differ only in model, clip and thread count.
    ext.temperature = 0.0f;
    ext.temperature_inc = 0.0f;
    ext.condition_on_prev_tokens = 0;
    p.extension = &ext;
    // Reading the WAV, loading the model and opening the session are done by now, so compute_s
    // holds taleverk_run alone.
    const auto t0 = std::chrono::steady_clock::now();
    const taleverk_status st = taleverk_run(session, audio.data(), static_cast<int32_t>(audio.size()), &p);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (st != TALEVERK_STATUS_OK) return std::fprintf(stderr, "run failed: %d\n", st), 2;
    std::string text = taleverk_full_text(session);
    // A line break in the transcript would split the one-line report.
    for (char& c : text)
        if (c == '\n') c = ' ';
    // The memory mark is read after the run and before the frees, and covers the model load as
    // well. The audio is counted at 16 kHz: 160000 samples print as 10.000.
    std::printf("compute_s=%.4f audio_s=%.3f peak_rss_mb=%.1f text=%s\n", s, audio.size() / 16000.0, peak_rss_mb(),
                text.c_str());
    taleverk_session_free(session);
    taleverk_model_free(model);
    return 0;
}

// -1 means not read: when the child gives no line all three stay so, and the benchmark takes
// compute_s <= 0 as a failed run.
struct Fresh {
    double compute_s = -1, audio_s = -1, rss = -1;
};

Fresh fresh(const std::string& model, const std::string& wav, int threads) {
    // The link names this very program, so the child enters main with six arguments and takes its
    // --run branch.
    const auto text = bench::run_program("/proc/self/exe", {"--run", model, wav, std::to_string(threads), "en"});
    Fresh f;
    if (text) std::sscanf(text->c_str(), "compute_s=%lf audio_s=%lf peak_rss_mb=%lf", &f.compute_s, &f.audio_s, &f.rss);
    return f;
}

// English clips joined, silence between them, up to `seconds`.
std::string joined_clip(const fs::path& clips, double seconds) {
    // The name depends on the length alone, so every model and thread count rewrites the same file
    // for a given length.
    const fs::path out = fs::temp_directory_path() / ("vokra-real-speech-" + std::to_string(static_cast<int>(seconds)) + ".wav");
    std::vector<int16_t> pcm;
    // The limit of eight rounds ends the loop even when no clip gives samples. For 10 s it stops
    // at 160000 samples or more, and the resize below cuts the excess or fills the shortfall with
    // zeros.
    for (int round = 0; pcm.size() < seconds * 16000 && round < 8; ++round)
        for (const char* id : {"en01", "en02", "en03", "en05", "en07", "en08", "en11", "en12"}) {
            const std::vector<float> a = read_wav16((clips / (std::string(id) + ".wav")).string());
            for (float v : a) pcm.push_back(static_cast<int16_t>(v * 32767.0f));
            if (pcm.size() >= seconds * 16000) break;
        }
    pcm.resize(static_cast<size_t>(seconds * 16000));
    tvk::fixtures::write_wav16(out.string(), pcm);
    return out.string();
}

void register_real_speech() {
    const char* deps = std::getenv("VOKRA_DEPS");
    const fs::path dir = fs::path(deps ? deps : "") / "real-speech";
    std::error_code ec;
    // The overloads taking an error code report a missing folder without throwing; nothing is
    // registered then, and the program still starts.
    if (deps == nullptr || !fs::exists(dir / "models", ec)) return;
    const int all = static_cast<int>(platform::system::process_cpus());
    for (const auto& e : fs::directory_iterator(dir / "models", ec)) {
        const std::string file = e.path().string();
        const std::string name = e.path().filename().string();
        if (name.find("-F32.gguf") == std::string::npos && name.find("-Q8_0.gguf") == std::string::npos) continue;
        for (double seconds : {10.0, 30.0})
            for (int threads : {1, 4, all}) {
                const std::string bench = "BM_RealSpeech/" + name + "/" + std::to_string(static_cast<int>(seconds)) +
                                          "s/threads:" + std::to_string(threads);
                // The lambda runs from main after this function has returned, so it must hold
                // copies of the loop's variables, not references.
                benchmark::RegisterBenchmark(bench.c_str(), [file, dir, seconds, threads](benchmark::State& state) {
                    const std::string wav = joined_clip(dir / "clips", seconds);
                    std::vector<double> rtf, rss;
                    for (auto _ : state) {
                        const Fresh f = fresh(file, wav, threads);
                        if (f.compute_s <= 0) return state.SkipWithError("the fresh run failed");
                        // Compute time per second of audio, lower is faster: 2.5 s for a 10 s clip
                        // gives 0.25. It comes from the child's own clock, while the time the
                        // library reports also includes starting the process and loading the
                        // model.
                        rtf.push_back(f.compute_s / f.audio_s);
                        rss.push_back(f.rss);
                    }
                    state.counters["compute_per_audio_s"] = bench::median(rtf);
                    state.counters["peak_rss_mb"] = bench::median(rss);
                })->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
            }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Tested before the benchmark library sees the arguments, so that a child neither registers
    // benchmarks nor has --run rejected as an unknown flag.
    if (argc == 6 && std::strcmp(argv[1], "--run") == 0) return run_once(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
    register_real_speech();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
