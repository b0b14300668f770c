#pragma once
// The lightweight backend: a frame scorer of our own over 256-sample frames
// (16 ms), from the frame's level against a running noise floor and the
// shape of its spectrum. Stored in the settings as "builtin".
#include <array>
#include <memory>

#include "audio_toolkit/vad/vad.h"

namespace audio_toolkit::vad {

// What the scorer carries from frame to frame; all zero is the initial state.
struct FrameScorerState {
    double noise_db = 0.0;   // running noise floor, dBFS
    std::uint64_t frames = 0;  // frames scored since the last reset
};

// Scores one frame of 256 samples in [-1, 1]: a value in [0, 1], at or above
// 0.5 for speech.
float score_frame(FrameScorerState& state, std::span<const float> frame);

class LightweightVad final : public VoiceActivityDetector {
public:
    static constexpr std::size_t kFrameSize = 256;
    static constexpr float kThreshold = 0.5f;

    using Scorer = float (*)(FrameScorerState&, std::span<const float>);
    explicit LightweightVad(Scorer scorer = &score_frame);

    std::expected<VadFrame, std::string> push_frame(std::span<const float> frame) override;
    std::size_t frame_size() const override { return kFrameSize; }
    void reset() override;
    std::expected<std::vector<float>, std::string> frame_probabilities(std::span<const float> samples) override;

private:
    // Scores one frame, clamped into the scratch frame when it leaves [-1, 1].
    std::expected<float, std::string> score(std::span<const float> frame);

    Scorer scorer_;
    std::unique_ptr<FrameScorerState> state_;
    std::array<float, kFrameSize> scratch_{};
    float threshold_ = kThreshold;
};

}  // namespace audio_toolkit::vad
