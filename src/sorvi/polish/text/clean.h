#pragma once
// The model's answer to a piece, brought into a fixed written form before
// the piece validator sees it: unwrapping (reasoning block, tags, labels,
// outer guillemets), then the ordered clean-up rules (fillers, ellipses,
// units, counted numbers, split years, the stressed "én", greetings,
// bullets, the final full stop, question marks, dashes). All pure.
#include <cstddef>
#include <span>
#include <optional>
#include <string>
#include <string_view>

namespace polish::text {

std::string unwrap_answer(std::string_view raw);
std::string clean_answer(std::string_view text);

// The numeral "én" where the context shows a number, not the article.
std::string mark_stressed_one(std::string_view text);
// Per sentence: a final "." of a direct question becomes "?", a final "?"
// of a statement becomes "."; nothing else changes.
std::string fix_question_marks(std::string_view text);

// Helpers on byte positions at character boundaries. A word character is a
// letter or digit, "-" or "_"; "without hyphen" leaves "-" out.
bool at_word_start(std::string_view text, std::size_t pos);
bool starts_with_any(std::string_view text, std::span<const std::string_view> words);
std::optional<std::size_t> strip_prefix_ignore_case(std::string_view text, std::string_view prefix);
bool starts_with_word_ignore_case(std::string_view text, std::string_view word);
bool is_decimal_digit(char32_t c);
bool lacks_final_punctuation(std::string_view text);

}  // namespace polish::text
