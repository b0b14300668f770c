#pragma once
// A detector whose answers are planted in the audio itself: each frame's
// probability is its first sample rounded to hundredths. Planted audio holds
// the wanted probability per stretch plus a small ramp below 0.005, so that
// a shifted or repeated sample shows when chunks are joined again.
#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio_toolkit/vad/vad.h"

namespace test::planted {

namespace vad = audio_toolkit::vad;

class PlantedDetector final : public vad::VoiceActivityDetector {
public:
    explicit PlantedDetector(std::size_t frame_size, int* frames = nullptr) : frame_size_(frame_size), frames_(frames) {}
    std::expected<vad::VadFrame, std::string> push_frame(std::span<const float> frame) override {
        return probability(frame[0]) > 0.5f ? vad::VadFrame::speech(frame) : vad::VadFrame::noise();
    }
    std::size_t frame_size() const override { return frame_size_; }
    void reset() override {}
    std::expected<std::vector<float>, std::string> frame_probabilities(std::span<const float> samples) override {
        if (samples.size() % frame_size_ != 0) return std::unexpected(std::string("not whole frames"));
        if (frames_) *frames_ += static_cast<int>(samples.size() / frame_size_);
        std::vector<float> p;
        for (std::size_t at = 0; at < samples.size(); at += frame_size_) p.push_back(probability(samples[at]));
        return p;
    }
    static float probability(float v) { return static_cast<float>(std::floor(v * 100.0f + 0.5f) / 100.0); }

private:
    std::size_t frame_size_;
    int* frames_;
};

// A factory of planted detectors; counts the detectors it made and the
// frames they scored when given counters.
inline vad::DetectorFactory factory(std::size_t frame_size, int* made = nullptr, int* frames = nullptr) {
    return [=]() -> vad::DetectorResult {
        if (made) ++*made;
        return std::make_unique<PlantedDetector>(frame_size, frames);
    };
}

inline vad::DetectorFactory failing_factory(int* made = nullptr) {
    return [=]() -> vad::DetectorResult {
        if (made) ++*made;
        return std::unexpected(std::string("Failed to create SileroVad: no model"));
    };
}

// Stretches of (samples, probability), in order.
inline std::vector<float> audio(std::initializer_list<std::pair<std::size_t, float>> stretches) {
    std::vector<float> out;
    for (auto [n, p] : stretches)
        for (std::size_t i = 0; i < n; ++i) out.push_back(p + static_cast<float>(out.size() % 97) * 4e-5f);
    return out;
}

inline constexpr std::size_t kSecond = 16000;

}  // namespace test::planted
