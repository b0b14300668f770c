#pragma once
// The tidy step for texts that do not go through the Norwegian clean-up
// engine. This build only trims the text and collapses its white space; the
// language, filler and custom-word stages are not part of it yet.
#include <string>
#include <string_view>
#include <vector>

#include "managers/transcription/run_plan.h"
#include "settings/app_settings.h"

namespace managers::transcription {

std::string tidy_transcript_text(std::string_view text, const settings::AppSettings& settings, bool skip_custom_words,
                                 const LanguageSource& language, const std::vector<std::string>& allowed_languages);

}  // namespace managers::transcription
