// Self-corrections and restarts: reformulations, spoken replace
// instructions, either-or sentences and value corrections.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sorvi_text/clean.h"

namespace sorvi_text {
class Pattern;
}

namespace sorvi_text::restart {

// The text between two byte positions (the end of one token, the start of the next).
std::string gap_text(std::string_view text, std::size_t end_of_token, std::size_t start_of_next);

// "møte, altså møterommet" -> "møterommet": drops a vague word and the
// reformulation marker before a longer word that begins with it.
std::string fix_reformulations(std::string_view text);

}  // namespace sorvi_text::restart
