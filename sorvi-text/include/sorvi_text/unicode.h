// Character-wise helpers over UTF-8 text: decoding, counting and cutting by
// characters, Unicode character properties, and ICU case mapping and
// normalisation. Invalid bytes decode as U+FFFD, one byte each.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvi_text {

struct Decoded {
    char32_t cp;
    std::size_t len;  // bytes taken, at least 1
};

Decoded decode_at(std::string_view text, std::size_t pos);
// Start of the character that ends at byte `pos` (pos > 0).
std::size_t prev_char_start(std::string_view text, std::size_t pos);
void append_utf8(std::string& out, char32_t cp);
std::string utf8(char32_t cp);

std::size_t char_count(std::string_view text);
// Byte offset of character `index`; the text's size when beyond its end.
std::size_t byte_offset_of_char(std::string_view text, std::size_t index);
std::string_view char_prefix(std::string_view text, std::size_t chars);
std::string_view char_substr(std::string_view text, std::size_t start, std::size_t chars);
std::optional<char32_t> first_char(std::string_view text);
std::optional<char32_t> last_char(std::string_view text);
// Decoded characters in order.
std::vector<char32_t> chars_of(std::string_view text);

// Properties (Unicode's, as the rules use them).
bool is_alphabetic(char32_t c);    // Alphabetic
bool is_numeric(char32_t c);       // Nd, Nl, No
bool is_alphanumeric(char32_t c);  // either of the two
bool is_letter(char32_t c);        // \p{L}
bool is_lowercase(char32_t c);     // Lowercase
bool is_uppercase(char32_t c);     // Uppercase
bool is_whitespace(char32_t c);    // White_Space
bool is_word_char(char32_t c);     // the rules' \w

// Full Unicode case mappings (root locale) and NFC.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
std::string nfc(std::string_view text);
// Equal after full lower-casing.
bool equals_lower(std::string_view a, std::string_view b);

// Trimming and splitting at White_Space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::vector<std::string_view> split_whitespace(std::string_view text);
// Trims characters that are not letters or digits (alphanumeric) from both ends.
std::string_view trim_non_alphanumeric(std::string_view text);
bool has_alphanumeric_char(std::string_view text);
// Trims only spaces and tabs at the end (line feeds stay).
std::string_view trim_end_blanks(std::string_view text);
// The first character is an upper-case letter (Unicode Uppercase).
bool starts_with_upper(std::string_view text);

}  // namespace sorvi_text
