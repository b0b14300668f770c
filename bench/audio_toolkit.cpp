// Audio processing on 10 minutes of audio: decoding a 44.1 kHz stereo MP3
// beside the ffmpeg command doing the same, and the long-form chunker with
// the real Silero model beside the detector's frame probabilities alone (the
// difference is the chunker's own cost). The inputs are made once, at start.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "../src/tests/audio_toolkit/speech_fixture.h"
#include "audio_toolkit/audio/decode.h"
#include "audio_toolkit/chunking.h"
#include "audio_toolkit/vad/lightweight.h"
#include "audio_toolkit/vad/silero.h"

namespace fs = std::filesystem;
namespace vad = audio_toolkit::vad;

namespace {

// 16 kHz times 600 s, so 9,600,000 samples; the speech is cut to this length and the decoded MP3
// is checked against it.
constexpr std::size_t kTenMinutes = 16000 * 600;

const fs::path& work_dir() {
    static platform::testing::TempDir dir("vokra-bench-audio");
    return dir.path();
}

// Ten minutes of a chord with a slow tremolo, as a 44.1 kHz stereo MP3.
const fs::path& mp3() {
    // Encoding runs on the first call and later calls reuse the path. The benchmarks call this
    // before their loops, so it stays outside the timed part.
    static const fs::path p = [] {
        const fs::path out = work_dir() / "ten.mp3";
        // The bar separates the left and right expressions. The tremolo lifts the left channel to
        // at most 0.2 * 1.5 = 0.3, so neither channel clips.
        const std::string cmd = "ffmpeg -v error -y -f lavfi -i 'aevalsrc=0.2*sin(2*PI*220*t)*(1+0.5*sin(2*PI*0.3*t))|"
                                "0.2*sin(2*PI*330*t):s=44100:d=600' -c:a libmp3lame -b:a 128k '" + out.string() + "'";
        if (std::system(cmd.c_str()) != 0) std::abort();
        return out;
    }();
    return p;
}

// Ten minutes of spoken Norwegian with pauses, the composition repeated.
const std::vector<float>& speech() {
    static const std::vector<float> s = [] {
        const auto c = test::speech::compose(1, 0.5, 0.5, 0.002f);
        if (!c) std::abort();
        std::vector<float> out;
        while (out.size() < kTenMinutes) out.insert(out.end(), c->samples.begin(), c->samples.end());
        // The loop above adds whole compositions and can overshoot; this trims the last one.
        out.resize(kTenMinutes);
        return out;
    }();
    return s;
}

vad::ResourceLookup resources() { return vad::resource_dir_lookup(VOKRA_SETUP_RESOURCES); }

void BM_DecodeMp3(benchmark::State& state) {
    const fs::path& in = mp3();
    for (auto _ : state) {
        auto samples = audio_toolkit::audio::decode::decode_audio_file(in);
        // Up to one second may be missing: 9,584,000 samples still pass.
        if (!samples || samples->size() < kTenMinutes - 16000) state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(samples);
    }
    // The rate is 600 s times the iterations over the elapsed time: five iterations in 10 s give
    // 300.
    state.counters["x_realtime"] = benchmark::Counter(600.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeMp3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FfmpegCommand(benchmark::State& state) {
    // Calling mp3() here encodes the input before timing starts. The output is 16 kHz mono floats,
    // and -y lets each iteration overwrite the same file.
    const std::string cmd = "ffmpeg -v error -y -i '" + mp3().string() + "' -ac 1 -ar 16000 -f f32le '" +
                            (work_dir() / "out.f32").string() + "'";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
    state.counters["x_realtime"] = benchmark::Counter(600.0, benchmark::Counter::kIsIterationInvariantRate);
}
// The work happens in a child process, so this program's CPU time would miss it; wall time also
// sets the rate counter.
BENCHMARK(BM_FfmpegCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Feeds the audio in 4,096-sample blocks, as a recording arrives.
void BM_LongFormChunkerSilero(benchmark::State& state) {
    const auto& audio = speech();
    for (auto _ : state) {
        // A new chunker each iteration, so no buffered audio carries over from the previous one.
        audio_toolkit::chunking::LongFormChunker chunker(vad::detector_factory(resources(), vad::VadBackend::Silero),
                                                        480000);
        std::size_t chunks = 0;
        // 9,600,000 is not a multiple of 4,096: after 2,343 full blocks the last one holds 3,072
        // samples.
        for (std::size_t at = 0; at < audio.size(); at += 4096)
            chunks += chunker.chunk_audio_with_vad(std::span(audio).subspan(at, std::min<std::size_t>(4096, audio.size() - at))).size();
        // Must follow the last block: it takes no new samples, and what it returns joins the
        // count.
        chunks += chunker.chunk_audio().size();
        if (chunker.failed()) state.SkipWithError("the detector failed");
        // Assigned, not added, so the report shows the last iteration's count.
        state.counters["chunks"] = static_cast<double>(chunks);
    }
    state.counters["x_realtime"] = benchmark::Counter(600.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LongFormChunkerSilero)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same frames through frame_probabilities alone, in the same blocks.
void BM_SileroFrameProbabilities(benchmark::State& state) {
    const auto& audio = speech();
    for (auto _ : state) {
        // Loading is inside the timed loop, so its cost is part of the figure.
        auto detector = vad::SileroVad::load(resources(), vad::VadBackend::Silero);
        if (!detector) {
            state.SkipWithError(detector.error().c_str());
            return;
        }
        // Hides the filesystem alias of the same name within this loop.
        const std::size_t fs = (*detector)->frame_size();
        std::size_t done = 0;
        // `have` is the audio arrived so far, `done` the part already passed on in whole frames.
        // With 480-sample frames, the first block gives 8 frames (3,840) and leaves 256 samples;
        // the second then gives 9 frames, up to 8,160. `have` grows even when no frame is
        // complete, so the loop moves on, and it stops once less than a frame remains.
        for (std::size_t have = 4096; done + fs <= audio.size(); have += 4096) {
            const std::size_t whole = (std::min(have, audio.size()) - done) / fs * fs;
            if (whole == 0) continue;
            benchmark::DoNotOptimize((*detector)->frame_probabilities(std::span(audio).subspan(done, whole)));
            done += whole;
        }
    }
    state.counters["x_realtime"] = benchmark::Counter(600.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SileroFrameProbabilities)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_LightweightFrameProbabilities(benchmark::State& state) {
    const auto& audio = speech();
    for (auto _ : state) {
        vad::LightweightVad detector;
        // One call takes the whole recording, not blocks. The length is rounded down to a multiple
        // of 256; 9,600,000 is exactly 37,500 times that, so nothing is dropped.
        benchmark::DoNotOptimize(detector.frame_probabilities(std::span(audio).first(audio.size() / 256 * 256)));
    }
    state.counters["x_realtime"] = benchmark::Counter(600.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LightweightFrameProbabilities)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
