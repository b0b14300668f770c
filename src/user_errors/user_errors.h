#pragma once
// Short user-facing sentences in place of technical error texts, in
// Norwegian or English after the interface language.
#include <string>
#include <string_view>

#include "app_identity.h"

namespace user_errors {

// Norwegian for an `app_language` that begins with "nb", "no" or "nn"
// (ASCII case ignored); English otherwise.
bool is_norwegian(std::string_view app_language);

// The text for a failed transcription; never contains `error` itself.
std::string engine_error_text(std::string_view app_language, std::string_view error,
                              std::string_view app_name = vokra::kProductName);

// The text for a keyboard shortcut that was refused.
std::string shortcut_error_text(std::string_view app_language, std::string_view error);

}  // namespace user_errors
