// Private helpers of the clean-up stages: neighbouring characters of a span,
// character tests over whole words, ASCII-only case folding and caseless
// reading of the spoken words' letters.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "sorvi_text/unicode.h"

namespace sorvi_text::detail {

inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// A-Z to a-z; every other byte as it is.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }
inline unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c; }
inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The letter (a-z, æ, ø, å) a character is a caseless form of, as PCRE2
// matches those letters caselessly: A-Z, Æ, Ø and Å, the Angstrom sign for
// å, the Kelvin sign for k and the long s for s; any other character itself.
inline char32_t caseless_letter(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    switch (c) {
        case U'Å': case 0x212B: return U'å';
        case U'Æ': return U'æ';
        case U'Ø': return U'ø';
        case 0x212A: return U'k';
        case 0x017F: return U's';
        default: return c;
    }
}

// The characters caseless_letter maps to `letter`: the letter, its capital
// and the signs that are forms of it.
std::u32string caseless_forms(char32_t letter);

// The end of `word` (lower-case letters as caseless_letter gives them,
// spaces and signs as they stand) read caselessly in `text` from `pos`;
// npos when it is not there. An invalid sequence reads as U+FFFD, which is
// no letter of a word.
std::size_t read_caseless(std::u32string_view word, std::string_view text, std::size_t pos);

// True when every space of the text is a lone " " and the text holds no
// other white space: no tab, line break or double space, and none of the
// lead bytes (0xC2, 0xE1, 0xE2, 0xE3) of the non-ASCII spaces. A pass that
// turns each run of spaces into one " " leaves such a text as it is.
inline bool lone_spaces_only(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c >= '\t' && c <= '\r') || c == 0xC2 || (c >= 0xE1 && c <= 0xE3)) return false;
        if (c == ' ' && i + 1 < text.size() && text[i + 1] == ' ') return false;
    }
    return true;
}

// The first place at or after `from` where a word of ASCII letters may
// start, as `other` and `run` tell: `other(pos)` is asked at each byte that
// is no ASCII letter, `run(pos, end)` at each longest run of ASCII letters;
// the first to say yes names the place. npos when none does.
template <class Other, class Run>
std::size_t scan_letter_runs(std::string_view text, std::size_t from, Other&& other, Run&& run) {
    const auto letter = [](unsigned char c) { return is_ascii_letter(c); };
    for (std::size_t pos = from; pos < text.size();) {
        if (!letter(static_cast<unsigned char>(text[pos]))) {
            if (other(pos)) return pos;
            ++pos;
            continue;
        }
        std::size_t end = pos + 1;
        while (end < text.size() && letter(static_cast<unsigned char>(text[end]))) ++end;
        if (run(pos, end)) return pos;
        pos = end;
    }
    return std::string_view::npos;
}

// The character ending right before `pos`; 0 at the start of the text.
inline char32_t char_before(std::string_view text, std::size_t pos) {
    return pos == 0 ? 0 : decode_at(text, prev_char_start(text, pos)).cp;
}
// The character starting at `pos`; 0 at the end of the text.
inline char32_t char_at(std::string_view text, std::size_t pos) {
    return pos >= text.size() ? 0 : decode_at(text, pos).cp;
}

// True when every character satisfies `pred`; false for an empty text.
template <class Pred>
bool all_chars(std::string_view text, Pred pred) {
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.size();) {
        auto d = decode_at(text, i);
        if (!pred(d.cp)) return false;
        i += d.len;
    }
    return true;
}
template <class Pred>
bool any_char(std::string_view text, Pred pred) {
    for (std::size_t i = 0; i < text.size();) {
        auto d = decode_at(text, i);
        if (pred(d.cp)) return true;
        i += d.len;
    }
    return false;
}

// Byte-wise equality with only A-Z folded to a-z.
inline bool equal_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Exact membership of a word in a fixed word list.
template <class List>
bool contains(const List& list, std::string_view word) {
    return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

}  // namespace sorvi_text::detail
