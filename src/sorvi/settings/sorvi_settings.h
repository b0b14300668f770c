#pragma once
// The product settings record, the `sorvi` field of the application
// settings: one section per product area. Every field and section has a
// default; reading skips unknown keys and fills missing ones.
#include "json/strict_fwd.h"
#include "sorvi/text_settings/text_settings.h"

#include <cstdint>
#include <optional>
#include <string>

namespace sorvi::settings {

enum class ModelChoice { Auto, Fast, Accurate };
enum class ModelTier { Small, Medium };
enum class HistoryRetention { Hours24, Days7, Days30, DontKeep };
enum class AudioRetention { Off, Days3 };
enum class Chain { Helhet, Stykkevis };
// This build processes locally only; any stored value reads as `Local`.
enum class ProcessingMode { Local };

struct EngineSettings {
    ModelChoice model_choice = ModelChoice::Auto;
    std::optional<ModelTier> tier;
    std::optional<std::uint32_t> speed_test_p50_ms;
    bool pair_marks = true;
    // The address the built-in Whisper files are fetched from by file name
    // ("https://host/path"); none: those models cannot be fetched.
    std::optional<std::string> model_file_host;
    bool operator==(const EngineSettings&) const = default;
};

struct GestureSettings {
    bool fn_space_lock = true;
    bool mis_press_guard = true;
    std::uint32_t no_speech_cancel_s = 5;
    std::uint32_t max_dictation_min = 20;
    bool join_space = true;
    bool operator==(const GestureSettings&) const = default;
};

struct PrivacySettings {
    HistoryRetention history_retention = HistoryRetention::Days7;
    AudioRetention audio_retention = AudioRetention::Off;
    bool learn_from_corrections = false;
    bool operator==(const PrivacySettings&) const = default;
};

struct DiagSettings {
    bool save_latency = false;
    std::optional<std::string> consent_date;  // kept as it comes
    bool operator==(const DiagSettings&) const = default;
};

struct PolishSettings {
    std::optional<bool> enabled;  // null: on unless the machine is known to have under 12 GB
    std::uint32_t budget_ms = 600;
    std::optional<Chain> chain;   // null: the build's default chain
    bool operator==(const PolishSettings&) const = default;
};

struct MoteSettings {
    bool behold_lyd = false;
    bool referat_claude = false;
    bool andre_talere = true;
    bool operator==(const MoteSettings&) const = default;
};

struct PilleSettings {
    bool alltid = true;
    bool valgt = false;  // the user has set `alltid` themselves
    bool hoyre = false;
    bool operator==(const PilleSettings&) const = default;
};

struct SkySettings {
    std::optional<bool> paa;
    std::optional<std::string> adresse;  // null: the built-in server; validated by the cloud client
    bool operator==(const SkySettings&) const = default;
};

struct VinduSettings {
    double zoom = 1.0;  // the main window's zoom (1: its own size)
    bool operator==(const VinduSettings&) const = default;
};

struct SorviSettings {
    EngineSettings engine;
    GestureSettings gesture;
    text_settings::TextSettings text;
    PrivacySettings privacy;
    DiagSettings diag;
    ProcessingMode processing_mode = ProcessingMode::Local;
    PolishSettings polish;
    MoteSettings mote;
    PilleSettings pille;
    SkySettings sky;
    VinduSettings vindu;
    bool operator==(const SorviSettings&) const = default;
};

// Applies a JSON merge patch (RFC 7396) to the JSON form of `current` and
// reads the result back. A patch that is not an object gives
// "sorvi settings patch must be a JSON object"; a result that does not read
// gives "invalid sorvi settings patch at line 0 column 0" (a tree has no
// text positions). When `alltid` of `pille` changes, `valgt` becomes true.
std::expected<SorviSettings, std::string> apply_patch(const SorviSettings& current, const strict_json::Value& patch);

// ---- JSON forms ----------------------------------------------------------

STRICT_JSON_ENUM(ModelChoice, "auto", "fast", "accurate")
STRICT_JSON_ENUM(ModelTier, "small", "medium")
STRICT_JSON_ENUM(HistoryRetention, "hours24", "days7", "days30", "dont_keep")
STRICT_JSON_ENUM(AudioRetention, "off", "days3")
STRICT_JSON_ENUM(Chain, "helhet", "stykkevis")
STRICT_JSON_ENUM(ProcessingMode, "local")

// Accepts any value as `Local`; always writes "local".
struct ProcessingModeCodec {
    static strict_json::Status read(const strict_json::Value&, ProcessingMode& out) {
        out = ProcessingMode::Local;
        return {};
    }
    static strict_json::Ordered write(ProcessingMode m);
};

STRICT_JSON_RECORD(EngineSettings, SJ_FIELD(model_choice), SJ_FIELD(tier), SJ_FIELD(speed_test_p50_ms),
                   SJ_FIELD(pair_marks), SJ_FIELD(model_file_host))
STRICT_JSON_RECORD(GestureSettings, SJ_FIELD(fn_space_lock), SJ_FIELD(mis_press_guard), SJ_FIELD(no_speech_cancel_s),
                   SJ_FIELD(max_dictation_min), SJ_FIELD(join_space))
STRICT_JSON_RECORD(PrivacySettings, SJ_FIELD(history_retention), SJ_FIELD(audio_retention),
                   SJ_FIELD(learn_from_corrections))
STRICT_JSON_RECORD(DiagSettings, SJ_FIELD(save_latency), SJ_FIELD(consent_date))
STRICT_JSON_RECORD(PolishSettings, SJ_FIELD(enabled), SJ_FIELD(budget_ms), SJ_FIELD(chain))
STRICT_JSON_RECORD(MoteSettings, SJ_FIELD(behold_lyd), SJ_FIELD(referat_claude), SJ_FIELD(andre_talere))
STRICT_JSON_RECORD(PilleSettings, SJ_FIELD(alltid), SJ_FIELD(valgt), SJ_FIELD(hoyre))
STRICT_JSON_RECORD(SkySettings, SJ_FIELD(paa), SJ_FIELD(adresse))
STRICT_JSON_RECORD(VinduSettings, SJ_FIELD(zoom))
STRICT_JSON_RECORD(SorviSettings, SJ_FIELD(engine), SJ_FIELD(gesture), SJ_FIELD(text), SJ_FIELD(privacy),
                   SJ_FIELD(diag), strict_json::field<ProcessingModeCodec>("processing_mode", &R::processing_mode),
                   SJ_FIELD(polish), SJ_FIELD(mote), SJ_FIELD(pille), SJ_FIELD(sky), SJ_FIELD(vindu))

}  // namespace sorvi::settings
