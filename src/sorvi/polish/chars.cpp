/*
 * Sorts code points into character classes and builds trimming and word counting on top of them.
 * The classifiers take one code point, while the text functions walk UTF-8 bytes and step by the
 * length of each decoded character. Trimming returns a view into the caller's buffer, so that
 * buffer must outlive the result.
 */
#include "sorvi/polish/chars.h"

#include <unicode/uchar.h>

#include "sorvi_text/unicode.h"

namespace polish::chars {

bool is_decimal_digit(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_letter_or_digit(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return sorvi_text::is_alphanumeric(c);
}

bool is_space(char32_t c) { return sorvi_text::is_whitespace(c); }

bool is_gap_space(char32_t c) { return (c >= 0x1C && c <= 0x1F) || sorvi_text::is_whitespace(c); }

bool is_upper(char32_t c) { return (c >= 'A' && c <= 'Z') || sorvi_text::is_uppercase(c); }
bool is_lower(char32_t c) { return (c >= 'a' && c <= 'z') || sorvi_text::is_lowercase(c); }

namespace {
template <class Pred>
std::string_view trim_with(std::string_view s, Pred pred, bool front, bool back) {
    // Emptiness is tested before each decode, so a text of nothing but spaces ends as an empty
    // view.
    while (front && !s.empty()) {
        auto d = sorvi_text::decode_at(s, 0);
        if (!pred(d.cp)) break;
        s.remove_prefix(d.len);
    }
    while (back && !s.empty()) {
        const std::size_t at = sorvi_text::prev_char_start(s, s.size());
        // The cut is made at the start of the last character, never inside a multi-byte one.
        if (!pred(sorvi_text::decode_at(s, at).cp)) break;
        s = s.substr(0, at);
    }
    return s;
}
}  // namespace

std::string_view trim(std::string_view s) { return trim_with(s, is_space, true, true); }
std::string_view trim_end(std::string_view s) { return trim_with(s, is_space, false, true); }
std::string_view trim_gap_space(std::string_view s) { return trim_with(s, is_gap_space, true, true); }

std::size_t count_words(std::string_view s, bool gap_space) {
    std::size_t n = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < s.size();) {
        const auto d = sorvi_text::decode_at(s, i);
        const bool space = gap_space ? is_gap_space(d.cp) : is_space(d.cp);
        // A word counts at its first character: in "a  b" the `a` gives 1, both spaces clear
        // `in_word`, and `b` gives 2.
        if (!space && !in_word) ++n;
        in_word = !space;
        i += d.len;
    }
    return n;
}

}  // namespace polish::chars
