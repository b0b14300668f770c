#pragma once
// A voice-activity detector for positioned test audio: each frame's speech
// probability comes from a script over the frame's position in the
// recording, so the tables of where pieces and chunks are cut are exact.
#include <functional>
#include <memory>

#include "audio_toolkit/vad/vad.h"
#include "scripted_engine.h"

namespace test::transcription {

namespace vad = audio_toolkit::vad;

// Speech probability at a sample position.
using Speech = std::function<float(std::size_t position)>;

class ScriptedDetector final : public vad::VoiceActivityDetector {
public:
    ScriptedDetector(Speech speech, int* frames) : speech_(std::move(speech)), frames_(frames) {}
    std::expected<vad::VadFrame, std::string> push_frame(std::span<const float> frame) override {
        return speech_(position_of(frame[0])) > 0.5f ? vad::VadFrame::speech(frame) : vad::VadFrame::noise();
    }
    std::size_t frame_size() const override { return 512; }
    void reset() override {}
    std::expected<std::vector<float>, std::string> frame_probabilities(std::span<const float> samples) override {
        std::vector<float> p;
        for (std::size_t at = 0; at + 512 <= samples.size(); at += 512) p.push_back(speech_(position_of(samples[at])));
        if (frames_) *frames_ += static_cast<int>(p.size());
        if (fail_after_ && frames_ && *frames_ > *fail_after_) return std::unexpected(std::string("the detector broke"));
        return p;
    }
    std::optional<int> fail_after_;

private:
    Speech speech_;
    int* frames_;
};

struct Detectors {
    Speech speech = [](std::size_t) { return 0.9f; };
    int made = 0, frames = 0;
    std::optional<int> fail_after;  // frames scored before the detector fails
    bool fail_to_make = false;

    std::function<vad::DetectorFactory(settings::VadBackend)> factory() {
        return [this](settings::VadBackend) -> vad::DetectorFactory {
            return [this]() -> vad::DetectorResult {
                ++made;
                if (fail_to_make) return std::unexpected(std::string("Failed to create SileroVad: no model"));
                auto d = std::make_unique<ScriptedDetector>(speech, &frames);
                d->fail_after_ = fail_after;
                return d;
            };
        };
    }
};

// Speech with pauses at the given [from, to) stretches (in samples).
inline Speech speech_with_pauses(std::vector<std::pair<std::size_t, std::size_t>> pauses) {
    return [pauses = std::move(pauses)](std::size_t at) {
        for (auto [a, b] : pauses)
            if (at >= a && at < b) return 0.05f;
        return 0.9f;
    };
}

}  // namespace test::transcription
