/*
 * Steadies the inner detector's frame-by-frame answers into utterances. Each pushed frame enters a
 * ring, the inner detector judges it, and the onset and hangover counters decide whether it is
 * passed on. The frame that completes an onset returns the ring's unsent audio joined together.
 */
#include "audio_toolkit/vad/smoothed.h"

namespace audio_toolkit::vad {

// inner_ is declared before the three counts, so it is already set when they ask it for the frame
// size.
SmoothedVad::SmoothedVad(DetectorPtr inner, std::uint64_t prefill_ms, std::uint64_t hangover_ms,
                         std::uint64_t onset_ms)
    : inner_(std::move(inner)),
      prefill_frames_(frames_for_ms(prefill_ms, inner_->frame_size())),
      hangover_frames_(frames_for_ms(hangover_ms, inner_->frame_size())),
      onset_frames_(frames_for_ms(onset_ms, inner_->frame_size())) {}

std::expected<VadFrame, std::string> SmoothedVad::push_frame(std::span<const float> frame) {
    Entry entry{std::move(spare_)};
    spare_ = {};
    entry.samples.assign(frame.begin(), frame.end());
    frames_.push_back(std::move(entry));
    // The ring holds the prefill plus the newest frame: a prefill of 15 keeps 16.
    while (frames_.size() > prefill_frames_ + 1) {
        spare_ = std::move(frames_.front().samples);
        frames_.pop_front();
    }

    auto voiced = inner_->is_voice(frame);
    if (!voiced) return std::unexpected(std::move(voiced.error()));
    Entry& newest = frames_.back();
    newest.voiced = *voiced;

    if (in_speech_) {
        if (*voiced) {
            // Each voiced frame refills the counter. With a hangover of 2, two unvoiced frames
            // still pass as speech and the third ends the utterance.
            hangover_counter_ = hangover_frames_;
        } else if (hangover_counter_ == 0) {
            in_speech_ = false;
            return VadFrame::noise();
        } else {
            --hangover_counter_;
        }
        newest.emitted = true;
        return VadFrame::speech(newest.samples);
    }

    if (!*voiced) {
        onset_counter_ = 0;
        return VadFrame::noise();
    }
    // With an onset of 3, two voiced frames are withheld and the third starts speech; 0 and 1 both
    // start at once.
    if (++onset_counter_ < onset_frames_) return VadFrame::noise();
    in_speech_ = true;
    hangover_counter_ = hangover_frames_;
    onset_counter_ = 0;
    output_.clear();
    for (Entry& e : frames_) {
        // Frames sent in the previous utterance may still be in the ring and must not be sent
        // twice.
        if (e.emitted) continue;
        output_.insert(output_.end(), e.samples.begin(), e.samples.end());
        e.emitted = true;
    }
    return VadFrame::speech(output_);
}

std::optional<VadDebugState> SmoothedVad::debug_state() const {
    VadDebugState s;
    for (auto it = frames_.rbegin(); it != frames_.rend() && !it->emitted; ++it) {
        ++s.withheld_frames;
        s.withheld_voiced += it->voiced;
    }
    s.onset_counter = onset_counter_;
    s.hangover_counter = hangover_counter_;
    s.in_speech = in_speech_;
    return s;
}

void SmoothedVad::reset() {
    inner_->reset();
    frames_.clear();
    output_.clear();
    hangover_counter_ = 0;
    onset_counter_ = 0;
    in_speech_ = false;
}

}  // namespace audio_toolkit::vad
