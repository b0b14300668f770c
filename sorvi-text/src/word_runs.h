// Words as runs of letters and digits ("[\p{L}\p{N}]+"), the unit most
// clean-up rules count and compare in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvi_text {
class Pattern;
}

namespace sorvi_text::detail {

struct WordRun {
    std::size_t start, end;  // byte span
    std::string lower;       // full lower-casing
};

const Pattern& word_run_pattern();
std::vector<WordRun> word_runs(std::string_view text);
// The runs of "[\p{L}\p{N}<also>]+": letters, numbers and the ASCII byte `also`.
std::vector<WordRun> word_runs(std::string_view text, char also);
// The spans of the runs of word_runs, not lower-cased.
std::vector<std::pair<std::size_t, std::size_t>> run_spans(std::string_view text);
// The spans of "[\p{L}\p{N}]+(?:['’+-][\p{L}\p{N}]+)*": runs joined by an
// apostrophe, "+" or "-" that a run character follows.
std::vector<std::pair<std::size_t, std::size_t>> joined_runs(std::string_view text);
// The last whitespace-separated word before `pos`, lower-cased; empty when none.
std::string last_word_before(std::string_view text, std::size_t pos);

}  // namespace sorvi_text::detail
