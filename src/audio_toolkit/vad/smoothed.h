#pragma once
// Onset and hangover counting over a backend, with a ring of recent frames so
// that an utterance begins with the audio from just before its onset.
#include <deque>

#include "audio_toolkit/vad/vad.h"

namespace audio_toolkit::vad {

class SmoothedVad final : public VoiceActivityDetector {
public:
    // Each duration becomes frames by frames_for_ms with the inner frame size;
    // an inner frame size of 0 stops the program.
    SmoothedVad(DetectorPtr inner, std::uint64_t prefill_ms, std::uint64_t hangover_ms, std::uint64_t onset_ms);

    std::expected<VadFrame, std::string> push_frame(std::span<const float> frame) override;
    std::size_t frame_size() const override { return inner_->frame_size(); }
    void set_hangover_frames(std::size_t n) override { hangover_frames_ = n; }
    std::optional<VadDebugState> debug_state() const override;
    void reset() override;

    std::size_t prefill_frames() const { return prefill_frames_; }
    std::size_t hangover_frames() const { return hangover_frames_; }
    std::size_t onset_frames() const { return onset_frames_; }

private:
    struct Entry {
        std::vector<float> samples;
        bool emitted = false;
        bool voiced = false;
    };
    std::deque<Entry> frames_;
    std::vector<float> output_;
    DetectorPtr inner_;
    std::size_t prefill_frames_;
    std::size_t hangover_frames_;
    std::size_t onset_frames_;
    std::size_t hangover_counter_ = 0;
    std::size_t onset_counter_ = 0;
    bool in_speech_ = false;
    std::vector<float> spare_;  // storage of the last dropped entry, reused
};

}  // namespace audio_toolkit::vad
