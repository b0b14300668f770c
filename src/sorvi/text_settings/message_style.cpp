/*
 * Rewrites finished text for personal messages, using ICU to step through UTF-8. The row's level
 * and style choose between two rewriters: one drops the full stop at line ends, the other
 * lower-cases sentence starts and then drops sentence-ending full stops. Both rely on the same
 * test of whether a dot ends a sentence, which looks at the word before it and the characters
 * after it. Texts of another kind, level or style are copied unchanged.
 */
#include "sorvi/text_settings/message_style.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <vector>

namespace sorvi::text_settings {
namespace {

// Lower case and without the dot, because the word before the dot is lowered before it is looked
// up here.
constexpr std::array<std::string_view, 27> kAbbreviations = {
    "kl", "ca", "nr", "osv", "mv", "mm", "evt", "ev", "dvs", "mva", "eks", "tlf", "jf", "ref",
    "pga", "iht", "ifm", "inkl", "ekskl", "bl", "f", "adr", "avd", "hhv", "etc", "vs", "sth"};

struct Char {
    UChar32 cp;
    std::size_t at;   // byte offset
    std::size_t len;  // bytes
};

// The code point at byte i (U+FFFD for a bad sequence) and its length.
Char char_at(std::string_view s, std::size_t i) {
    // ICU's macros index with int32_t, so the text's length must fit in one. U8_NEXT moves at
    // least one byte even on a bad sequence, so loops that advance by `len` come to an end.
    int32_t next = static_cast<int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(s.data(), next, static_cast<int32_t>(s.size()), c);
    if (c < 0) c = 0xFFFD;
    return {c, i, static_cast<std::size_t>(next) - i};
}

std::vector<Char> chars_of(std::string_view s) {
    std::vector<Char> out;
    for (std::size_t i = 0; i < s.size();) {
        out.push_back(char_at(s, i));
        i += out.back().len;
    }
    return out;
}

bool is_white(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }
bool is_alpha(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }
// Also counts letter numbers and other numbers, such as "½", not just decimal digits.
bool is_numeric(UChar32 c) {
    const auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_upper(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_UPPERCASE); }
// Letters of the dotted-word test: ASCII letters and the alphabetic characters from U+00AA on.
bool is_word_letter(UChar32 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xAA && is_alpha(c));
}

// Without its trailing white space.
std::string_view trim_end(std::string_view s) {
    auto cs = chars_of(s);
    std::size_t end = s.size();
    // Walks back by code points, so a trailing no-break space of two bytes is removed whole.
    for (auto it = cs.rbegin(); it != cs.rend() && is_white(it->cp); ++it) end = it->at;
    return s.substr(0, end);
}

// The views point into `s`. A text ending in a line feed gives a last empty line, so join_lines
// restores that line feed.
std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        auto nl = s.find('\n', start);
        lines.push_back(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) return lines;
        start = nl + 1;
    }
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

std::string uformell(std::string_view text) {
    std::vector<std::string> out;
    for (auto line : split_lines(text)) {
        auto part = trim_end(line);
        // Only the trimmed part is passed, so the dot is its last byte and just the checks on what
        // precedes it matter: "Vi ses." loses its dot, while "osv." and "Hmm..." keep theirs.
        if (part.ends_with('.') && is_sentence_end(part.data(), part.size(), part.size() - 1)) {
            // Puts back the trailing blanks that were cut for the test.
            out.push_back(std::string(part.substr(0, part.size() - 1)) + std::string(line.substr(part.size())));
        } else {
            out.emplace_back(line);
        }
    }
    return join_lines(out);
}

// Marks that may stand before a sentence's first word, such as a quote, a bracket or a dash; they
// leave the start position open.
bool opens_sentence(UChar32 c) { return c == '"' || c == '(' || c == '-' || c == 0xAB || c == 0x2013; }

// Copies the text while tracking two states: `at_start`, where the next word opens a sentence, and
// `after_end`, where an end mark was just passed. "Hei. Vi ses" becomes "hei. vi ses".
std::string lower_sentence_starts(std::string_view text) {
    std::string out;
    bool at_start = true, after_end = false;
    for (std::size_t i = 0; i < text.size();) {
        Char c = char_at(text, i);
        if (c.cp == '\n') {
            out += '\n';
            at_start = true;
            after_end = false;
        } else if (is_white(c.cp)) {
            out.append(text.substr(i, c.len));
            // An end mark opens a new sentence only once white space follows, so "Hva?Nei" keeps
            // its N.
            at_start = at_start || after_end;
            after_end = false;
        } else if (at_start && is_alpha(c.cp)) {
            std::size_t end = i;
            // A second capital marks the word as an abbreviation or name to be left alone: "Oslo"
            // becomes "oslo", but "NRK" and "B2B" stay.
            bool later_upper = false;
            for (std::size_t j = i; j < text.size();) {
                Char w = char_at(text, j);
                if (!is_alpha(w.cp) && !is_numeric(w.cp)) break;
                if (j != i && is_upper(w.cp)) later_upper = true;
                j += w.len;
                end = j;
            }
            auto word = text.substr(i, end - i);
            out += is_upper(c.cp) && !later_upper ? app_context::lower_case(word) : std::string(word);
            at_start = after_end = false;
            i = end;
            continue;
        } else {
            out.append(text.substr(i, c.len));
            // Any other character closes the start position, so in "3 Biler" the digit keeps the B
            // upper case.
            at_start = at_start && opens_sentence(c.cp);
            after_end = c.cp == '?' || c.cp == '!' || (c.cp == '.' && is_sentence_end(text.data(), text.size(), i));
        }
        i += c.len;
    }
    return out;
}

std::string helt_uformell(std::string_view text) {
    std::string lowered = lower_sentence_starts(text);
    // The next loop uses one byte offset in both strings. Should lower-casing change the byte
    // length, the offsets no longer match, and the lowered text is returned with its full stops.
    if (lowered.size() != text.size()) return lowered;
    std::string kept;
    for (std::size_t i = 0; i < lowered.size(); ++i) {
        // Tests against the original text, because the rule needs the next sentence's capital,
        // which is gone from `lowered`. In "Hei. Vi ses." the dots at bytes 3 and 11 both go,
        // leaving "hei vi ses".
        if (lowered[i] == '.' && is_sentence_end(text.data(), text.size(), i)) continue;
        kept += lowered[i];
    }
    std::vector<std::string> lines;
    // Dropping a dot that stood before blanks would leave them at the line's end, so each line is
    // trimmed.
    for (auto line : split_lines(kept)) lines.emplace_back(trim_end(line));
    return join_lines(lines);
}

}  // namespace

bool is_sentence_end(const char* data, std::size_t len, std::size_t pos) {
    std::string_view text(data, len);
    if (pos >= len) return false;
    if ((pos > 0 && text[pos - 1] == '.') || (pos + 1 < len && text[pos + 1] == '.')) return false;

    std::size_t word_start = pos;
    // Finds the start of the word before the dot, stopping at white space, "(" or "«". A bad byte
    // sequence counts as part of the word.
    while (word_start > 0) {
        int32_t prev = static_cast<int32_t>(word_start);
        UChar32 c = 0;
        U8_PREV(text.data(), 0, prev, c);
        if (c >= 0 && (is_white(c) || c == '(' || c == 0xAB)) break;
        word_start = static_cast<std::size_t>(prev);
    }
    auto word = text.substr(word_start, pos - word_start);
    // A dot with no word directly before it ends nothing.
    if (word.empty()) return false;
    const std::string lower = app_context::lower_case(word);
    if (std::ranges::find(kAbbreviations, lower) != kAbbreviations.end()) return false;
    auto wc = chars_of(word);
    // Looks for letter, dot, letter anywhere in the word. The last dot of "vg.no." is therefore
    // kept, as "g.n" matches at index 1.
    for (std::size_t i = 0; i + 2 < wc.size(); ++i)
        if (is_word_letter(wc[i].cp) && wc[i + 1].cp == '.' && is_word_letter(wc[i + 2].cp)) return false;

    std::size_t i = pos + 1;
    if (i >= len) return true;
    Char next = char_at(text, i);
    if (next.cp == '\n') return true;
    // A dot with text right after it, as in "3.5", is inside a word or number.
    if (!is_white(next.cp)) return false;
    while (i < len) {
        next = char_at(text, i);
        if (next.cp != ' ' && next.cp != 0xA0 && next.cp != '\t') break;
        i += next.len;
    }
    if (i >= len) return true;
    // A lower-case letter or digit after the blanks means the sentence goes on, so "17. mai" keeps
    // its dot.
    return next.cp == '\n' || (next.cp >= 'A' && next.cp <= 'Z') || (next.cp > 0x7F && is_upper(next.cp));
}

std::string apply_for_app_kind(const TextSettings& t, app_context::AppKind kind, std::string_view text) {
    if (kind != app_context::AppKind::meldinger) return std::string(text);
    const auto& rows = t.per_category;
    // Level and style fall back separately, so a row can set its own style and still take its
    // level from `chat` or the default.
    const TextLevel level = rows.meldinger.level.value_or(rows.chat.level.value_or(t.default_level));
    // The two lower levels leave the text alone whatever the style.
    if (level != TextLevel::L3 && level != TextLevel::L4) return std::string(text);
    switch (rows.meldinger.style.value_or(rows.chat.style.value_or(t.default_style))) {
        case TextStyle::Uformell: return uformell(text);
        case TextStyle::HeltUformell: return helt_uformell(text);
        default: return std::string(text);
    }
}

}  // namespace sorvi::text_settings
