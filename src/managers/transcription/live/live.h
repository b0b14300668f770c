#pragma once
// Live transcription while the user speaks: one worker per recording
// decodes the audio as it arrives, by native streaming (partial text to the
// overlay as "stream-text-event"), in dictation pieces or in long-form
// chunks, and answers the stop path's Finish with the ready text, or with
// Batch when the stop path should decode the recording itself. Also the
// payloads of the manager's typed events.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_toolkit/language_id.h"
#include "chinese_script/chinese_script.h"
#include "engine_supervisor/supervisor.h"
#include "managers/transcription/types.h"
#include "platform/base/clock.h"
#include "platform/shell/events.h"

namespace managers::transcription {
class TranscriptionManager;
}

namespace managers::transcription::live {

inline constexpr std::string_view kLiveTarget = "orvik_app_lib::managers::transcription::live";

// ---- event payloads ---------------------------------------------------------

/// Live transcription snapshot emitted to the overlay during a streaming run.
/// `committed` is the append-only, flicker-free prefix; `tentative` is the
/// volatile suffix the model may still rewrite.
struct StreamTextEvent {
    std::string committed;
    std::string tentative;
    bool operator==(const StreamTextEvent&) const = default;
};
void to_json(nlohmann::json& j, const StreamTextEvent& e);
void from_json(const nlohmann::json& j, StreamTextEvent& e);
inline constexpr platform::shell::Event<StreamTextEvent> kStreamTextEvent{"stream-text-event"};

struct TranscriptionJobStatus {
    enum class State { queued, running, finished, failed };
    State state = State::queued;
    std::uint8_t percent = 0;  // running
    std::string error;         // failed
    static TranscriptionJobStatus queued() { return {State::queued, 0, {}}; }
    static TranscriptionJobStatus running(std::uint8_t p) { return {State::running, p, {}}; }
    static TranscriptionJobStatus finished() { return {State::finished, 0, {}}; }
    static TranscriptionJobStatus failed(std::string e) { return {State::failed, 0, std::move(e)}; }
    bool operator==(const TranscriptionJobStatus&) const = default;
};
/// A background transcription of one History entry.
struct TranscriptionJob {
    std::int64_t entry_id = 0;
    TranscriptionJobStatus status;
    bool operator==(const TranscriptionJob&) const = default;
};
void to_json(nlohmann::json& j, const TranscriptionJobStatus& s);
void from_json(const nlohmann::json& j, TranscriptionJobStatus& s);
void to_json(nlohmann::json& j, const TranscriptionJob& e);
void from_json(const nlohmann::json& j, TranscriptionJob& e);
inline constexpr platform::shell::Event<TranscriptionJob> kTranscriptionJobEvent{"transcription-job"};

// ---- one stream's statistics and its update handler -------------------------

struct LiveStats {
    std::mutex mu;
    std::chrono::nanoseconds compute{0};
    platform::Clock::steady_time perf_clock{};
    std::uint64_t frames_fed = 0;
    std::uint64_t updates_emitted = 0;
    std::uint64_t samples_fed = 0;
    std::uint64_t input_received_ms = 0;
    std::uint64_t audio_committed_ms = 0;
    std::uint64_t buffered_ms = 0;
    std::uint32_t revision = 0;
};

struct StreamUpdateHandler {
    platform::shell::EventEmitter* events = nullptr;
    std::vector<std::string> candidates;  // the model's languages
    std::shared_ptr<LiveStats> stats;
    bool detect_later = false;
    chinese_script::LanguageKind variant = chinese_script::LanguageKind::NotChinese;
    settings::ChineseScript script = settings::ChineseScript::AsTranscribed;
    const audio_toolkit::text::LanguageIdentifier* identifier = nullptr;  // CLD2 when null
    std::shared_ptr<platform::Clock> clock;
};

// One update of the stream: statistics, the language from the text while
// it is unknown, script conversion, the event, the performance line every
// 5 s.
void on_stream_update(StreamUpdateHandler& handler, const engine_supervisor::LiveUpdate& update);

// ---- the worker ---------------------------------------------------------------

enum class LiveMode { Streaming, Pieces, Chunked, Off };
// A product model streams when it can, else goes in pieces; another model
// streams, or goes in chunks when long-form chunking is on and it has no
// long-form input, or is not decoded live.
LiveMode choose_mode(std::string_view model_id, const LoadedInfo& info, bool long_form_chunking);

// The worker's body: runs until Finish (answered), Abort or the channel's
// close (neither answered).
void run_worker(std::shared_ptr<TranscriptionManager> manager, platform::Receiver<LiveMessage> inbox, CancelFlag cancel,
                std::uint64_t generation);

}  // namespace managers::transcription::live
