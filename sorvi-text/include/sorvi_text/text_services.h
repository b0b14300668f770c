// Layout stages the clean pass calls that have no module of their own yet:
// the spoken-list layout (not built: it passes its text through, so the
// pass keeps its stage order) and the style stage.
#pragma once

#include <string>
#include <string_view>

#include "sorvi_text/pipeline.h"

namespace sorvi_text::layout {
// Spoken lists as bullets or numbered items. Not built yet: passes through.
std::string apply_lists(std::string_view text);
// Style 0: "!" becomes "."; style 2 in chat with `chat_lowercase`: the first
// character in lower case; otherwise unchanged.
std::string apply_style(std::string_view text, const pipeline::CleanOptions& options);
}  // namespace sorvi_text::layout
