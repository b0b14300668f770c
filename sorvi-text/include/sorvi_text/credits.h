// The subtitle-credit filter: transcripts that are only the closing credits
// of a programme or channel ("Takk for at du så på", "Teksting av ...").
#pragma once

#include <string>
#include <string_view>

#include "sorvi_text/pattern.h"

namespace sorvi_text {

// True when the whole text is credit phrases (or only punctuation and
// symbols); false for an empty or blank text.
bool is_subtitle_credit(std::string_view text);
// The anchored credit pattern, built once.
const Pattern& credit_pattern();
// The text without trailing credit sentences; empty when it is all credit.
std::string strip_subtitle_credits(std::string_view text);

}  // namespace sorvi_text
