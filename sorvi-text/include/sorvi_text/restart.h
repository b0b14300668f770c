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

// The long-pause marker inside the clean pass.
inline constexpr char32_t kPauseMarker = 0xE000;

// The text between two byte positions (the end of one token, the start of a
// later one), without pause markers and with runs of spaces made one space.
std::string gap_text(std::string_view text, std::size_t end_of_token, std::size_t start_of_next);

// "møte, altså møterommet" -> "møterommet": drops a vague word and the
// reformulation marker before a longer word that begins with it.
std::string fix_reformulations(std::string_view text);

// Line operations: one line and the tally in, the line out.

// "Nei vent, skriv X i stedet for Y." replaces Y by X in the sentence before.
std::string apply_instead_of(std::string_view line, RestartTally& tally);
// "A B ..., eller nei, A B ..." keeps the restated sentence.
std::string resolve_either_or(std::string_view line, RestartTally& tally);
// Self-corrections within a line ("på mandag, nei vent, på tirsdag"), at most six.
std::string resolve_line(std::string_view line, RestartTally& tally);

// Applies a line operation to every line ("\n"-separated) of the text.
std::string each_line(std::string_view text, RestartTally& tally,
                      std::string (*op)(std::string_view, RestartTally&));

// Corrected-value patterns (weekday, date, clock time, number, name) in
// order: group 1 is the corrected value, group 2 an optional comma after it.
const std::vector<const Pattern*>& value_corrections();

}  // namespace sorvi_text::restart
