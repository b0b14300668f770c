// Services of text repair and of the layout stages that the clean pass
// calls. Some are not built yet: those pass their text through unchanged,
// as marked, so the pass keeps its stage order until they arrive.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "sorvi_text/layout/message.h"
#include "sorvi_text/numbers/render.h"
#include "sorvi_text/pipeline.h"

namespace sorvi_text::layout {
// Spoken lists as bullets or numbered items. Not built yet: passes through.
std::string apply_lists(std::string_view text);
// Style 0: "!" becomes "."; style 2 in chat with `chat_lowercase`: the first
// character in lower case; otherwise unchanged.
std::string apply_style(std::string_view text, const pipeline::CleanOptions& options);
}  // namespace sorvi_text::layout
