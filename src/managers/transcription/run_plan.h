#pragma once
// The engine's run options for one recording, built from the settings and
// what the loaded model can do: the language to ask for (or none, so the
// model detects it), translation into English, and the vocabulary hints,
// ranked so that the terms a Norwegian model is least likely to spell
// right come first. Also where a transcript's language came from, and the
// clean-up options for the kind of app that receives the text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvi/app_context/app_kind.h"
#include "taleverk/records.h"

namespace engine_supervisor::protocol {
struct LoadedInfo;
}
namespace settings {
struct AppSettings;
}
namespace sorvi::text_settings {
struct TextSettings;
}
namespace sorvi_text::pipeline {
struct CleanOptions;
}

namespace managers::transcription {

class ModelSource;
struct TranscriptionHost;
using engine_supervisor::protocol::LoadedInfo;
using taleverk::RunOptions;

struct RunPlan {
    RunOptions options;
    std::vector<std::string> model_languages;
    std::optional<std::string> requested_language;
    bool to_english = false;
};

// The entry of `languages` the code names: first by the part before "-" or
// "_", then by the normalised codes (no -> nb, tl -> fil, iw -> he, jw -> jv).
std::optional<std::string> find_supported_language(std::string_view code, const std::vector<std::string>& languages);

// Whether text in the selected language is Norwegian, for the Norwegian
// clean-up: "no", "nb", "nn" (any region) and "auto" or none are.
bool norwegian_gate(std::string_view selected_language);

// The language to ask the model for (may be "auto").
std::string resolve_language(const settings::AppSettings& settings, const ModelSource& models,
                             std::string_view model_id);

// The catalogue's form of the engine's languages: in order, "zh-Hans" and
// "zh-Hant" read as "zh", repeats dropped.
std::vector<std::string> collapse_languages(const std::vector<std::string>& languages);

// The terms trimmed, deduplicated without regard to case (the first
// spelling kept) and ordered by score, highest first.
std::vector<std::string> rank_prompt_terms(const std::vector<std::string>& terms);
// SORVI_PROMPT_TERMS: how many ranked terms to keep; none keeps all.
std::optional<std::uint64_t> prompt_terms_cap();

// The vocabulary source: the command line's override list when one is set,
// else the word lists' terms; then the setting custom_words.
std::vector<std::string> vocabulary_source(const settings::AppSettings& settings, const TranscriptionHost& host);

RunPlan build_run_plan(const LoadedInfo& info, const settings::AppSettings& settings, std::string_view language,
                       const std::vector<std::string>& vocabulary);

// ---- where a transcript's language came from ------------------------------

struct LanguageSource {
    enum class Kind : std::uint8_t {
        UserSelected,
        ModelConstrained,
        ModelDetected,
        TextDetected,
        TranslatedToEnglish,
        Unknown
    };
    Kind kind = Kind::Unknown;
    std::string code;  // for the first four

    // The code it carries, if any.
    std::optional<std::string> language() const;
    // The variant's name, with the code quoted for the first four
    // ("UserSelected(\"nb\")").
    std::string debug() const;
    bool operator==(const LanguageSource&) const = default;
};

// `chosen`: the language the request asked for (absent, empty or "auto":
// none); `ran_with`: the code the engine ran with; `reported`: what the
// engine said.
LanguageSource language_source(bool translate_to_english, const std::vector<std::string>& model_languages,
                               const std::optional<std::string>& chosen, std::string_view ran_with,
                               const std::optional<std::string>& reported);

// ---- clean-up options per kind of app --------------------------------------

using sorvi::app_context::AppKind;
using sorvi_text::pipeline::CleanOptions;

// The options for `kind` from the text settings.
CleanOptions clean_options_for(const sorvi::text_settings::TextSettings& text, AppKind kind);
// The text settings of a program that has not read its settings yet.
sorvi::text_settings::TextSettings builtin_text_settings();

struct TextCleanupOptions {
    // The options for the kind of app in front, from the current settings
    // (the built-in values before the application has started).
    static CleanOptions from_current_settings(const TranscriptionHost& host);
};

}  // namespace managers::transcription
