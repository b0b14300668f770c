#pragma once
// The tidy step for texts that do not go through the Norwegian clean-up
// engine: settle the language (from the text itself when nothing else
// tells it and a later stage needs it), convert Chinese script, apply the
// user's custom words, remove filler words, collapse stutters and white
// space.
#include <string>
#include <string_view>
#include <vector>

#include "audio_toolkit/language_id.h"
#include "managers/transcription/run_plan.h"
#include "settings/app_settings.h"

namespace managers::transcription {

// `skip_custom_words`: the engine run was handed vocabulary terms.
// `allowed_languages`: the loaded model's languages (may be empty).
std::string tidy_transcript_text(std::string_view text, const settings::AppSettings& settings, bool skip_custom_words,
                                 const LanguageSource& language, const std::vector<std::string>& allowed_languages,
                                 const audio_toolkit::text::LanguageIdentifier& identifier =
                                     audio_toolkit::text::cld2_identifier());

// The built-in fillers for a language code (base list, then the extras of
// "en", "de" or "fr").
std::vector<std::string> builtin_fillers(const std::optional<std::string>& language);

// A word written once for each run of three or more equal letter-only words
// (compared lower-cased); words joined with single spaces.
std::string collapse_stutters(std::string_view text);

}  // namespace managers::transcription
