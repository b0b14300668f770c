// Spacing, punctuation runs and capitals at sentence, line and list starts.
#pragma once

#include <string>
#include <string_view>

namespace sorvi_text::typo {

// "Hei , kom hit !" -> "Hei, kom hit!"; "kl. to" and "17. mai" keep their
// small letters; technical tokens keep their case.
std::string normalize_typography(std::string_view text);

}  // namespace sorvi_text::typo
