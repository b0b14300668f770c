#pragma once
// Character classes shared by the polish text functions.
#include <cstddef>
#include <string_view>

namespace polish::chars {

// ASCII 0-9, or a non-ASCII decimal digit (Nd).
bool is_decimal_digit(char32_t c);
// An ASCII letter or digit, or a non-ASCII alphabetic or numeric character.
bool is_letter_or_digit(char32_t c);
// Unicode White_Space.
bool is_space(char32_t c);
// White_Space or one of the separator controls U+001C to U+001F.
bool is_gap_space(char32_t c);
// A letter (A-Z or any Unicode upper-case letter) in upper case.
bool is_upper(char32_t c);
bool is_lower(char32_t c);

// The runs of characters that are not is_space (or, with `gap_space`, not
// is_gap_space).
std::size_t count_words(std::string_view s, bool gap_space = false);

// Trimming at is_space / is_gap_space.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim_gap_space(std::string_view s);

}  // namespace polish::chars
