#pragma once
// What the transcription manager reaches of the application: the settings,
// the events to the page, the recording flag, the voice-activity model, the
// clock, the model catalogue, and the neighbours that finish a text (the
// polish step, the word lists' terms, the latency record). A neighbour left
// unset does nothing: the polish step keeps the text, no terms are added,
// nothing is recorded.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_identity.h"
#include "audio_toolkit/language_id.h"
#include "audio_toolkit/vad/vad.h"
#include "managers/model/model_info.h"
#include "platform/base/clock.h"
#include "platform/shell/events_fwd.h"
#include "settings/app_settings.h"
#include "sorvi_text/pipeline.h"

namespace managers::model {
class ModelManager;
}

namespace managers::transcription {

using managers::model::ModelInfo;

// The catalogue lookups of the manager: a model's record and file, and the
// capability update after a load (done under the catalogue's own lock).
class ModelSource {
public:
    virtual ~ModelSource() = default;
    virtual std::optional<ModelInfo> get_model_info(std::string_view id) const = 0;
    virtual std::expected<std::filesystem::path, std::string> get_model_path(std::string_view id) = 0;
    virtual void update_model(std::string_view id, const std::function<void(ModelInfo&)>& change) = 0;
};

// The model manager as a ModelSource.
std::shared_ptr<ModelSource> model_source(std::shared_ptr<managers::model::ModelManager> models);

// How the last new piece of a dictation ended, for the latency record.
enum class TailKind : std::uint8_t { NoTail = 0, Own = 1, Merged = 2 };

// The fields a dictation writes into the open latency record.
struct PieceLatency {
    std::optional<TailKind> tail_kind;
    std::optional<double> tail_s;
    std::optional<std::uint64_t> chunks_total;
    std::optional<std::uint64_t> chunks_before_key_up;
    std::optional<bool> runaway_guard_fired;
    std::optional<bool> truncation_guard_fired;
    std::optional<double> idle_s_before;  // seconds the model was idle when the recording began
};

// The latency record of the current dictation.
class LatencyLog {
public:
    virtual ~LatencyLog() = default;
    // The current time for a numbered stage (8 recognition finished, 9 text ready).
    virtual void mark_stage(int stage) = 0;
    // The time decoding of a piece started (true) or ended (false).
    virtual void note_chunk(std::size_t index, bool starting) = 0;
    // Runs `change` on the open record under its lock; nothing when none is open.
    virtual void update_open_record(const std::function<void(PieceLatency&)>& change) = 0;
};

// The polish step's text, and why polish was skipped for it when it was
// ("too_slow", ...: the history's code).
struct PolishedText {
    PolishedText(std::string t, std::optional<std::string> skip = std::nullopt)
        : text(std::move(t)), skipped(std::move(skip)) {}
    std::string text;
    std::optional<std::string> skipped;
};

struct TranscriptionHost {
    // The current settings; unset until the application has started (the
    // readers then take the built-in values).
    std::function<settings::AppSettings()> settings;
    // Events to the page; none are sent when null.
    platform::shell::EventEmitter* events = nullptr;
    // A recording is under way (the audio recording manager's flag).
    std::function<bool()> is_recording;
    // Where the Silero model file is found.
    audio_toolkit::vad::ResourceLookup resources;
    // The chunkers' detectors for a backend setting (the Silero model found
    // through `resources`, or the lightweight scorer, when unset).
    std::function<audio_toolkit::vad::DetectorFactory(settings::VadBackend)> detectors;
    // The process clock when null (the manager fills it in).
    std::shared_ptr<platform::Clock> clock;
    std::string product_name = std::string(vokra::kProductName);

    // Neighbours.
    std::shared_ptr<LatencyLog> latency;
    // The polish step over the cleaned text; may return it unchanged.
    std::function<PolishedText(const std::string& text, const sorvi_text::pipeline::CleanOptions& options)> polish;
    // The word lists' vocabulary terms, copied out under their lock.
    std::function<std::vector<std::string>()> vocabulary_terms;
    // The whole-text polish chain is in force (second hearings are wanted).
    std::function<bool()> whole_text_chain_ready;
    // The text language identifier (CLD2 when null).
    std::shared_ptr<const audio_toolkit::text::LanguageIdentifier> language_identifier;

    settings::AppSettings current_settings() const { return settings ? settings() : settings::AppSettings{}; }
};

}  // namespace managers::transcription
