// sherpa-onnx's Silero detector, through our own declarations, over a short
// synthesised Norwegian utterance padded with silence.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sherpa/sherpa_onnx_c.h"

namespace {

// Runs the Silero voice detector over a spoken sentence with a second of silence at each end, and
// checks that the speech is found between them. The audio is made by espeak-ng and sox, read
// through libsndfile as floats and fed to the detector in fixed windows. An empty result here
// means that a step failed, and the caller's size check reports it.
std::vector<float> synthesise(const std::filesystem::path& dir) {
    auto wav = dir / "utterance.wav";
    std::string cmd = "espeak-ng -v nb --stdout 'Hei, dette er en liten prøve på norsk tale.' | sox -q - -r 16000 -c 1 -b 16 " +
                      wav.string() + " pad 1 1";
    if (std::system(cmd.c_str()) != 0) return {};
    SF_INFO info{};
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    if (!f) return {};
    // sox was asked for one channel, so a frame is one sample and this buffer fits the whole file.
    std::vector<float> samples(static_cast<size_t>(info.frames));
    sf_readf_float(f, samples.data(), info.frames);
    sf_close(f);
    return samples;
}

TEST(SherpaVad, FindsTheUtteranceBetweenSilences) {
    auto dir = std::filesystem::path(testing::TempDir()) / ("sherpa_vad-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto samples = synthesise(dir);
    // The padding alone is 2 x 16000 = 32000 samples, so only a longer result contains speech.
    ASSERT_GT(samples.size(), 32000u) << "espeak-ng or sox failed";

    SherpaOnnxVadModelConfig cfg{};
    cfg.silero_vad.model = VOKRA_SILERO_ONNX;
    cfg.silero_vad.threshold = 0.5f;
    cfg.silero_vad.min_silence_duration = 0.25f;
    cfg.silero_vad.min_speech_duration = 0.25f;
    cfg.silero_vad.window_size = 512;
    cfg.silero_vad.max_speech_duration = 20.0f;
    cfg.sample_rate = 16000;
    cfg.num_threads = 1;
    cfg.provider = "cpu";
    auto* vad = SherpaOnnxCreateVoiceActivityDetector(&cfg, 30.0f);
    ASSERT_NE(vad, nullptr);

    // Only whole windows are fed: 40000 samples give 78 windows, and the last 64 samples are left
    // out.
    for (size_t i = 0; i + 512 <= samples.size(); i += 512)
        SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, samples.data() + i, 512);
    // Flushing closes speech still being collected, so it must come before the queue is emptied.
    SherpaOnnxVoiceActivityDetectorFlush(vad);

    std::vector<std::pair<int, int>> segments;
    while (!SherpaOnnxVoiceActivityDetectorEmpty(vad)) {
        const auto* seg = SherpaOnnxVoiceActivityDetectorFront(vad);
        segments.emplace_back(seg->start, seg->n);
        // The segment is freed separately from Pop, after its start and length have been copied.
        SherpaOnnxDestroySpeechSegment(seg);
        SherpaOnnxVoiceActivityDetectorPop(vad);
    }
    SherpaOnnxDestroyVoiceActivityDetector(vad);

    ASSERT_FALSE(segments.empty());
    // Speech starts after the second of leading silence and ends before the trailing one.
    EXPECT_GE(segments.front().first, 16000 - 8000);
    const auto& last = segments.back();
    // Allows half a second of slack: with 48000 samples, speech must end by 40000.
    EXPECT_LE(last.first + last.second, static_cast<int>(samples.size()) - 16000 + 8000);
}

TEST(SherpaVad, RefusesAMissingModel) {
    SherpaOnnxVadModelConfig cfg{};
    cfg.silero_vad.model = "/nonexistent/silero.onnx";
    cfg.silero_vad.window_size = 512;
    cfg.sample_rate = 16000;
    cfg.num_threads = 1;
    cfg.provider = "cpu";
    EXPECT_EQ(SherpaOnnxCreateVoiceActivityDetector(&cfg, 30.0f), nullptr);
}

}  // namespace
