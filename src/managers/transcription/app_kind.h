#pragma once
// The kind of app the current dictation goes to: one process-wide slot that
// the stop action and the paste flow fill, and the transcription reads.
#include <optional>

#include "sorvi/app_context/app_kind.h"

namespace managers::transcription {

// Stores the kind (none empties the slot).
void record_app_kind(std::optional<sorvi::app_context::AppKind> kind);
// The recorded kind; `annet` when none is recorded.
sorvi::app_context::AppKind current_app_kind();

}  // namespace managers::transcription
