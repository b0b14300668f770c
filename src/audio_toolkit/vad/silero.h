#pragma once
// The Silero backend: the engine's Silero voice-activity model, loaded on the
// CPU in the application's own process, one VAD session with one thread.
#include <memory>

#include "audio_toolkit/vad/vad.h"

namespace audio_toolkit::vad {

class SileroVad final : public VoiceActivityDetector {
public:
    static constexpr float kThreshold = 0.3f;

    // Builds the detector for the backend: the Silero model found through
    // `resources` (kSileroModelResource), or the lightweight scorer, which
    // cannot fail.
    static DetectorResult load(const ResourceLookup& resources, VadBackend backend);
    // The Silero detector from a model file.
    static std::expected<std::unique_ptr<SileroVad>, std::string> load_file(const std::filesystem::path& path);

    ~SileroVad() override;
    SileroVad(const SileroVad&) = delete;
    SileroVad& operator=(const SileroVad&) = delete;

    // A speech answer when the frame's probability is strictly above 0.3.
    std::expected<VadFrame, std::string> push_frame(std::span<const float> frame) override;
    std::size_t frame_size() const override { return frame_size_; }
    void reset() override;
    // All frames in one engine feed.
    std::expected<std::vector<float>, std::string> frame_probabilities(std::span<const float> samples) override;

    struct Engine;

private:
    SileroVad(std::unique_ptr<Engine> engine, std::size_t frame_size);
    std::unique_ptr<Engine> engine_;  // the model handle and its VAD session
    std::size_t frame_size_;
    float threshold_ = kThreshold;
};

// The chunkers' factory: SileroVad::load(resources, backend) on every call.
DetectorFactory detector_factory(ResourceLookup resources, VadBackend backend);

}  // namespace audio_toolkit::vad
