// The engine's Silero detector with the real weights (the legacy file the
// set-up writes from the ONNX model) against sherpa-onnx's detector over the
// ONNX model itself, on synthesised Norwegian speech between silences.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arch/silero_vad/silero_vad.h"
#include "handles.h"
#include "silero_config.h"
#include "taleverk.h"

namespace fs = std::filesystem;

namespace {

using Spans = std::vector<std::pair<double, double>>;  // seconds

// Two sentences, a second and a half of silence around and between them.
std::vector<float> norwegian_speech() {
    const fs::path dir = fs::path(testing::TempDir()) / ("silero_real-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string a = (dir / "a.wav").string(), b = (dir / "b.wav").string(), raw = (dir / "all.f32").string();
    const std::string cmd =
        "espeak-ng -v nb -w " + a + " 'God morgen, i dag skal vi snakke om været i Bergen.' && "
        "espeak-ng -v nb -w " + b + " 'Etterpå kommer nyhetene klokka sju.' && "
        "sox -q " + a + " -r 16000 -c 1 " + (dir / "a16.wav").string() + " pad 1.5 0 && "
        "sox -q " + b + " -r 16000 -c 1 " + (dir / "b16.wav").string() + " pad 1.5 1.5 && "
        "sox -q " + (dir / "a16.wav").string() + " " + (dir / "b16.wav").string() + " -t f32 -r 16000 -c 1 " + raw;
    std::vector<float> samples;
    if (std::system(cmd.c_str()) != 0) return samples;
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(raw.c_str(), "rb"), std::fclose);
    if (!f) return samples;
    float buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, sizeof(float), 4096, f.get())) > 0) samples.insert(samples.end(), buf, buf + n);
    fs::remove_all(dir);
    return samples;
}

Spans sherpa_spans(const std::vector<float>& samples) {
    const SherpaOnnxVadModelConfig cfg = sherpa_silero_config(VOKRA_SILERO_ONNX);
    Spans spans;
    auto* vad = SherpaOnnxCreateVoiceActivityDetector(&cfg, 30.0f);
    if (vad == nullptr) return spans;
    for (size_t i = 0; i + 512 <= samples.size(); i += 512)
        SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, samples.data() + i, 512);
    SherpaOnnxVoiceActivityDetectorFlush(vad);
    while (!SherpaOnnxVoiceActivityDetectorEmpty(vad)) {
        const auto* seg = SherpaOnnxVoiceActivityDetectorFront(vad);
        spans.emplace_back(seg->start / 16000.0, (seg->start + seg->n) / 16000.0);
        SherpaOnnxDestroySpeechSegment(seg);
        SherpaOnnxVoiceActivityDetectorPop(vad);
    }
    SherpaOnnxDestroyVoiceActivityDetector(vad);
    return spans;
}

// Runs of windows above 0.5 that last 0.25 s or more, joined across gaps
// shorter than 0.25 s.
Spans engine_spans(const std::vector<float>& probs) {
    const double win = 512.0 / 16000.0;
    Spans spans;
    size_t i = 0;
    while (i < probs.size()) {
        size_t j = i;
        while (j < probs.size() && probs[j] > 0.5f) ++j;
        const double a = static_cast<double>(i) * win, b = static_cast<double>(j) * win;
        if (b - a >= 0.25) {
            if (!spans.empty() && a - spans.back().second < 0.25)
                spans.back().second = b;
            else
                spans.emplace_back(a, b);
        }
        i = std::max(j, i + 1);
    }
    return spans;
}

// Distance in seconds from t to the nearest span edge, negative outside every span.
double depth_in(const Spans& spans, double t) {
    double best = -1e9;
    for (const auto& [a, b] : spans) best = std::max(best, std::min(t - a, b - t));
    return best;
}

TEST(SileroRealWeights, FindsSpeechAndSilenceWhereSherpaOnnxDoes) {
    const fs::path bin = fs::path(VOKRA_SILERO_ONNX).parent_path() / "silero-16k.bin";
    if (!fs::exists(bin)) GTEST_SKIP() << bin << " is made by tools/setup.sh";
    const std::vector<float> audio = norwegian_speech();
    ASSERT_GT(audio.size(), 16000u * 6) << "espeak-ng or sox failed";

    taleverk_log_set(nullptr, nullptr);
    taleverk_model* raw = nullptr;
    ASSERT_EQ(taleverk_model_load_file(bin.c_str(), nullptr, &raw), 0);
    tvk::ModelPtr model(raw);
    EXPECT_STREQ(taleverk_model_variant_string(raw), "silero-vad-v5.1.2");
    // Silero's basis is a Hann-windowed DFT: its spectrum is taken by FFT.
    const auto& loaded = static_cast<const tvk::silero_vad::Model&>(*raw);
    ASSERT_NE(loaded.host, nullptr);
    EXPECT_NE(loaded.host->fft, nullptr);
    taleverk_vad_session* s = nullptr;
    ASSERT_EQ(taleverk_vad_session_init(raw, nullptr, &s), 0);
    std::vector<float> probs;
    for (size_t at = 0; at < audio.size(); at += 4000) {  // quarter-second feeds
        const auto n = static_cast<int32_t>(std::min<size_t>(4000, audio.size() - at));
        ASSERT_EQ(taleverk_vad_stream_feed(s, audio.data() + at, n), 0);
        taleverk_vad_result r;
        taleverk_vad_result_init(&r);
        taleverk_vad_get_result(s, &r);
        if (r.n_probs > 0) probs.insert(probs.end(), taleverk_vad_probs(s), taleverk_vad_probs(s) + r.n_probs);
    }
    taleverk_vad_session_free(s);

    const Spans ours = engine_spans(probs), theirs = sherpa_spans(audio);
    std::string text;
    for (const auto& [a, b] : ours) text += " ours " + std::to_string(a) + "-" + std::to_string(b);
    for (const auto& [a, b] : theirs) text += " sherpa " + std::to_string(a) + "-" + std::to_string(b);
    ASSERT_EQ(theirs.size(), 2u) << text;
    ASSERT_EQ(ours.size(), theirs.size()) << text;
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_NEAR(ours[i].first, theirs[i].first, 0.3) << text;
        EXPECT_NEAR(ours[i].second, theirs[i].second, 0.3) << text;
    }
    // Windows well inside sherpa-onnx's spans are mostly speech to us (speech
    // has short pauses); windows well outside them are silence to us, but for
    // a stray onset window or two that neither detector makes a span of.
    size_t inside = 0, inside_speech = 0, outside = 0, outside_speech = 0;
    for (size_t w = 0; w < probs.size(); ++w) {
        const double d = depth_in(theirs, (static_cast<double>(w) + 0.5) * 512.0 / 16000.0);
        if (d > 0.3) inside++, inside_speech += probs[w] > 0.5f;
        if (d < -0.3) outside++, outside_speech += probs[w] > 0.5f;
    }
    ASSERT_GT(inside, 50u);
    ASSERT_GT(outside, 50u);
    EXPECT_GT(static_cast<double>(inside_speech), 0.8 * static_cast<double>(inside)) << text;
    EXPECT_LE(outside_speech, outside / 50) << text;
}

}  // namespace
