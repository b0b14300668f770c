#pragma once
// The meeting transcription worker: a recorded meeting's two tracks
// (microphone and system audio, 16 kHz mono 16-bit) are mixed, cut into
// windows of about 40 s at pauses and transcribed one by one on an engine
// of the meeting's own, so the dictation model is never replaced or
// blocked. A window's model hears it up to shortly after its last speech
// (a window without speech is not run): a model writes words into long
// silence. The worker gives way to dictation: it waits while one runs, and
// a window a starting dictation interrupted is run again afterwards. A
// punctuation partner, when the model has one, lends each window its
// punctuation. The joined text is tidied and cleaned with the clean-up
// engine's meeting switch.
//
// The caller (the meeting job, the meeting command line) opens the tracks
// and supplies the hooks; the worker blocks it for the whole meeting.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/app_settings.h"
#include "sorvi_text/pipeline.h"

namespace managers::transcription {
class TranscriptionManager;
class ModelSource;
}  // namespace managers::transcription

namespace managers::transcription::meeting {

inline constexpr std::string_view kMeetingTarget = "orvik_app_lib::managers::transcription::meeting";

inline constexpr std::size_t kTrackBlockSamples = 960'000;  // 60 s per track and step
inline constexpr std::size_t kWindowSamples = 640'000;      // the chunker's 40 s target
inline constexpr std::uint64_t kMaxCancelledRuns = 200;     // the 201st fails the meeting
inline constexpr int kPartnerAttempts = 50;
inline constexpr std::string_view kDefaultMeetingModel = "nb-whisper-medium-verbatim-q5_0";
inline constexpr std::string_view kFallbackMeetingModel = "nb-whisper-medium-q5_0";

// What the caller tells the worker while it runs. Called from the worker's
// thread and from its watcher thread.
class MeetingHooks {
public:
    virtual ~MeetingHooks() = default;
    // A dictation is in progress: the speech hardware is the user's.
    virtual bool dictation_active() = 0;
    // False once the caller no longer wants the meeting: the worker ends as
    // cancelled.
    virtual bool keep_going() = 0;
    // Seconds of audio transcribed so far, out of the total.
    virtual void progress(double done_s, double total_s) = 0;
};

// One track's 16-bit samples in file order.
class TrackReader {
public:
    virtual ~TrackReader() = default;
    // Samples not read yet.
    virtual std::uint64_t remaining() const = 0;
    // The next sample (only called while remaining() > 0); none when it
    // could not be read, which counts as silence.
    virtual std::optional<std::int16_t> next() = 0;
};

// A track in memory (tests, and audio already decoded).
std::unique_ptr<TrackReader> memory_track(std::vector<std::int16_t> samples);
// A mono 16-bit WAV file; the error when it cannot be opened.
std::expected<std::unique_ptr<TrackReader>, std::string> open_wav_track(const std::filesystem::path& path);

// The two tracks; a missing file is an absent reader.
struct MeetingAudio {
    std::unique_ptr<TrackReader> microphone;
    std::unique_ptr<TrackReader> system;
};

// Up to 960,000 samples of one track as sample / 32767; empty for an absent
// track or at its end.
std::vector<float> read_track_block(TrackReader* reader);
// The next mixed block (the two tracks' blocks summed, clamped to [-1, 1];
// past the shorter one the longer's samples as they are); none when both
// tracks are exhausted.
std::optional<std::vector<float>> read_mixed_block(MeetingAudio& audio);

struct MeetingSegment {
    double start_s = 0;
    double end_s = 0;
    std::uint64_t words = 0;
    bool operator==(const MeetingSegment&) const = default;
};

struct MeetingTranscript {
    std::string text;
    std::string model;
    std::vector<MeetingSegment> segments;
    std::uint64_t windows = 0;
    double audio_s = 0;
    double elapsed_s = 0;
    std::uint64_t retried = 0;
};

// Why the worker ended without a transcript: cancelled (keep_going turned
// false; no message) or failed with a message.
struct MeetingStop {
    bool cancelled = false;
    std::string message;
};
using MeetingOutcome = std::expected<MeetingTranscript, MeetingStop>;

// The minutes' sentence-start tidy of a merged window and of the joined
// meeting text; the text unchanged until one is set.
using SentenceStartTidy = std::function<std::string(std::string_view)>;
void set_sentence_start_tidy(SentenceStartTidy tidy);

// The meeting model: SORVI_MOTE_MODELL (also when empty) or the default,
// when its file and its partner's file resolve; else the fallback model
// when its file resolves; else none.
std::optional<std::string> meeting_model_id(ModelSource& models);

// The clean-up options of a meeting: the text settings' "annet" row with
// layout kind 4 (the built-in record before the settings can be read).
sorvi_text::pipeline::CleanOptions meeting_clean_options(const std::optional<settings::AppSettings>& settings);
// The meeting text through the clean pass with the meeting switch on.
std::string clean_meeting_text(std::string_view text, const std::optional<settings::AppSettings>& settings);

// Transcribes the meeting. `total_samples` is the longer track's length.
// The meeting engine (and the partner's) come from the manager's engine
// factory and live only for this call.
MeetingOutcome run_meeting_worker(TranscriptionManager& manager, MeetingAudio audio, std::uint64_t total_samples,
                                  MeetingHooks& hooks);

}  // namespace managers::transcription::meeting
