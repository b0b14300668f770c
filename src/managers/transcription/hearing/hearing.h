#pragma once
// The second hearing: when the polish step's whole-text chain is in force,
// every dictation is heard again by a smaller model on an engine of its own,
// and the cleaned text is handed to the polish step through the pending
// slot as a second opinion. A live variant hears windows of the recording
// while the user still speaks and answers at key-up.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "managers/transcription/transcription_manager.h"
#include "sorvi/polish/hearing.h"

namespace managers::transcription::hearing {

inline constexpr std::string_view kHearingTarget = "orvik_app_lib::managers::transcription::hearing";
inline constexpr std::string_view kHearingModel = "nb-whisper-small-q5_0";
inline constexpr std::size_t kHearingWindowSamples = 480'000;  // 30 s

// What a hearing thread owns.
struct HearingJob {
    std::shared_ptr<TranscriptionManager> manager;
    std::vector<float> samples;
    RunOptions options;
    settings::VadBackend vad_backend{};
};

// The hearing's run options (the hearing model's language, the hearing
// engine's capabilities).
RunOptions hearing_options(TranscriptionManager& manager, const LoadedInfo& info);

// Key-up of a dictation: replaces the pending entry and starts a hearing,
// or lets a running live hearing answer, or answers at once (no text) when
// no hearing model is loaded and loads it in the background.
void spawn_hearing_worker(TranscriptionManager& manager, std::span<const float> samples,
                          platform::Clock::steady_time stop_instant);
// Records the main model's compute choice and loads or unloads the hearing
// model to match the polish chain.
void sync_hearing_model(TranscriptionManager& manager, const ComputeChoice& choice);

void run_hearing(HearingJob job, platform::Sender<polish::HearingResult> reply);
void run_live_hearing(HearingJob job, platform::Receiver<LiveHearingMessage> commands);

// The hearing's text through the dictation clean-up (uncleaned when the
// engine's state cannot be read).
std::string clean_hearing_text(const TranscriptionManager& manager, std::string_view text);

// Empties the pending slot: a new dictation starts, so an entry left from an
// earlier one (whose polish never ran) must not be taken as its hearing.
void clear_pending_hearing();

}  // namespace managers::transcription::hearing
