/*
 * Matches letters with their caseless forms by way of caseless_letter, both to list the forms of
 * one letter and to read a word at a byte offset.
 */
#include "text_util.h"

namespace sorvi_text::detail {

std::u32string caseless_forms(char32_t letter) {
    // A candidate is added only if caseless_letter maps it back to the letter, so k gives k, K and
    // the Kelvin sign.
    std::u32string forms(1, letter);
    // The capitals of a-z, æ, ø and å stand 32 below them.
    for (const char32_t c : {static_cast<char32_t>(letter - 32), char32_t{0x212A}, char32_t{0x212B}, char32_t{0x017F}})
        if (caseless_letter(c) == letter) forms += c;
    return forms;
}

std::size_t read_caseless(std::u32string_view word, std::string_view text, std::size_t pos) {
    for (const char32_t c : word) {
        if (pos >= text.size()) return std::string_view::npos;
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            if (ascii_lower(b) != c) return std::string_view::npos;
            ++pos;
            continue;
        }
        // A form can take more bytes than its letter, as the Kelvin sign takes three for k, so pos
        // moves by the length read.
        const Decoded d = decode_at(text, pos);
        if (caseless_letter(d.cp) != c) return std::string_view::npos;
        pos += d.len;
    }
    return pos;
}

}  // namespace sorvi_text::detail
