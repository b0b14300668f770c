// Character-wise helpers over UTF-8 text: decoding, counting and cutting by
// characters, Unicode character properties, and ICU case mapping and
// normalisation. Invalid bytes decode as U+FFFD, one byte each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvi_text {

struct Decoded {
    char32_t cp;
    std::size_t len;  // bytes taken, at least 1
};

namespace detail {
Decoded decode_multibyte(std::string_view text, std::size_t pos);
std::size_t prev_multibyte_start(std::string_view text, std::size_t pos);
}  // namespace detail

inline Decoded decode_at(std::string_view text, std::size_t pos) {
    if (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80)
        return {static_cast<char32_t>(text[pos]), 1};
    return detail::decode_multibyte(text, pos);
}
// Start of the character that ends at byte `pos` (pos > 0).
inline std::size_t prev_char_start(std::string_view text, std::size_t pos) {
    if (pos > 0 && pos <= text.size() && static_cast<unsigned char>(text[pos - 1]) < 0x80) return pos - 1;
    return detail::prev_multibyte_start(text, pos);
}
void append_utf8(std::string& out, char32_t cp);
// Well-formed UTF-8: no stray, overlong or truncated sequence, no surrogate,
// nothing beyond U+10FFFF.
bool is_valid_utf8(std::string_view text);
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

// Properties (Unicode's, as the rules use them). Characters below U+0800
// are answered from a table made from ICU's answers; the rest ask ICU.
namespace detail {
enum : std::uint8_t {
    kAlphabetic = 1, kNumeric = 2, kLetter = 4, kLowercase = 8, kUppercase = 16, kWhiteSpace = 32, kWordChar = 64,
};
constexpr char32_t kPropertyTableSize = 0x800;
// The flags of a character below kPropertyTableSize.
std::uint8_t table_flags(char32_t c);
// ICU's answer for one property flag.
bool icu_property(char32_t c, std::uint8_t flag);
inline bool has_property(char32_t c, std::uint8_t flag) {
    if (c < 0x80) {
        // The same answers as the table, without its first-use check.
        const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z', digit = c >= '0' && c <= '9';
        switch (flag) {
            case kAlphabetic: case kLetter: return lower || upper;
            case kNumeric: return digit;
            case kLowercase: return lower;
            case kUppercase: return upper;
            case kWhiteSpace: return c == ' ' || (c >= 0x09 && c <= 0x0D);
            case kWordChar: return lower || upper || digit || c == '_';
            default: return false;
        }
    }
    if (c < kPropertyTableSize) return (table_flags(c) & flag) != 0;
    return icu_property(c, flag);
}
}  // namespace detail

inline bool is_alphabetic(char32_t c) { return detail::has_property(c, detail::kAlphabetic); }    // Alphabetic
inline bool is_numeric(char32_t c) { return detail::has_property(c, detail::kNumeric); }          // Nd, Nl, No
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }             // either of the two
inline bool is_letter(char32_t c) { return detail::has_property(c, detail::kLetter); }            // \p{L}
inline bool is_lowercase(char32_t c) { return detail::has_property(c, detail::kLowercase); }      // Lowercase
inline bool is_uppercase(char32_t c) { return detail::has_property(c, detail::kUppercase); }      // Uppercase
inline bool is_whitespace(char32_t c) { return detail::has_property(c, detail::kWhiteSpace); }    // White_Space
inline bool is_word_char(char32_t c) { return detail::has_property(c, detail::kWordChar); }       // the rules' \w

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
// How many pieces split_whitespace makes of `text`.
std::size_t whitespace_word_count(std::string_view text);
// The first piece split_whitespace makes of `text` (empty when none).
std::string_view first_whitespace_word(std::string_view text);
// Trims characters that are not letters or digits (alphanumeric) from both ends.
std::string_view trim_non_alphanumeric(std::string_view text);
bool has_alphanumeric_char(std::string_view text);
// Trims only spaces and tabs at the end (line feeds stay).
std::string_view trim_end_blanks(std::string_view text);
// The first character is an upper-case letter (Unicode Uppercase).
bool starts_with_upper(std::string_view text);

}  // namespace sorvi_text
