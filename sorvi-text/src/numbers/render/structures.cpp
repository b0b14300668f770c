// Small numbers in words: 2 to 12 written out in sentences that hold no
// larger number, unless the digits belong to a measure, reference, time,
// decimal, name or technical token.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <vector>

#include "../../text_util.h"
#include "sorvi_text/numbers/render.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/token_tests.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::numbers::render {
namespace {

// Digits joined by one space or no-break space are one number here, so "1 000" counts as 1000 and
// not as 1 followed by zeros.
const LazyPattern DIGIT_GROUPS(R"(\d+(?:[ \x{a0}]\d+)*)");
const LazyPattern SMALL_NUMBER(R"(\b(\d{1,2})\b)");

// The index is the value. The entries for 0 and 1 are blank because sentence_in_words turns down
// values below 2 before it looks here.
constexpr std::array<std::string_view, 13> SMALL_NUMBER_WORDS = {
    "", "", "to", "tre", "fire", "fem", "seks", "sju", "åtte", "ni", "ti", "elleve", "tolv"};
// Written without the closing dot, since sentences() compares the text before the dot it is
// looking at.
constexpr std::array<std::string_view, 8> SPLIT_ABBREVIATIONS = {"nr", "kl", "ca", "jf", "tlf", "ref", "bl.a", "f.eks"};
bool is_ascii_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Cut after ".", "!", "?" or a line feed followed by white space or the end;
// a "." after an abbreviation or after digits ends nothing.
std::vector<std::string_view> sentences(std::string_view text) {
    // The pieces are views into `text` and leave nothing out, white space included, so joining
    // them gives the text back.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '.' && c != '!' && c != '?' && c != '\n') continue;
        const std::size_t next = i + 1;
        // A mark inside "3.5" or "f.eks" has no white space after it and cuts nothing.
        if (next < text.size() && !is_whitespace(decode_at(text, next).cp)) continue;
        if (c == '.') {
            // Only the last piece before the dot counts: in "møte kl. 3" it is "kl", in "den 3.
            // mai" it is "3", and both sentences go on.
            const std::string_view before = text.substr(start, i - start);
            const auto space = before.rfind(' ');
            const std::string_view piece = space == std::string_view::npos ? before : before.substr(space + 1);
            if (detail::contains(SPLIT_ABBREVIATIONS, piece) || is_ascii_digits(piece)) continue;
        }
        out.push_back(text.substr(start, next - start));
        start = next;
    }
    // Text after the last end mark is a sentence too.
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

bool is_unit_word(std::string_view word) {
    for (const auto& row : UNIT_SYMBOLS)
        if (row.word == word) return true;
    return false;
}

// The result is a view into `s` even when it is empty, because keeps_digits works out its offset
// from the data pointers. "%" counts as part of a word so that a percent sign is found too.
std::string_view next_word(std::string_view s, std::size_t end) {
    std::size_t i = end;
    while (i < s.size() && is_whitespace(decode_at(s, i).cp)) i += decode_at(s, i).len;
    const std::size_t from = i;
    while (i < s.size()) {
        const auto d = decode_at(s, i);
        const bool ascii_word = d.cp < 0x80 && (std::isalnum(static_cast<int>(d.cp)) || d.cp == U'%');
        if (!ascii_word && !(d.cp >= 0x80 && is_alphanumeric(d.cp))) break;
        i += d.len;
    }
    return s.substr(from, i - from);
}

// Decides whether the number at [start, end) stays in digits, looking first at the characters
// beside it, then at the word after it and last at the word before it.
bool keeps_digits(std::string_view s, std::size_t start, std::size_t end) {
    if (tokens::touches_token(s, start, end)) return true;
    const char32_t after = detail::char_at(s, end);
    if (after == U',' || after == U'.' || after == U':') return true;
    // A digit beyond the space means this is one group of a longer spaced number. The step is a
    // decoded length since a no-break space takes two bytes.
    if ((after == U' ' || after == 0xA0) &&
        detail::is_ascii_digit(detail::char_at(s, end + decode_at(s, end).len)))
        return true;
    const char32_t before = detail::char_before(s, start);
    if (before == U',' || before == U'-' || before == U'.' || before == U'/' || before == U':') return true;
    if ((before == U' ' || before == 0xA0) &&
        detail::is_ascii_digit(detail::char_before(s, prev_char_start(s, start))))
        return true;
    const std::string_view next = next_word(s, end);
    if (is_unit_word(next) || next.starts_with('%') || next == "ganger" || next == "x") return true;
    if (next == "og" || next == "eller" || next == "til") {
        // The first number of a range or pair takes the second one's digits ("3 og 4 kroner").
        const std::size_t from = static_cast<std::size_t>(next.data() - s.data()) + next.size() + 1;
        std::size_t to = from;
        while (to < s.size() && detail::is_ascii_digit(static_cast<unsigned char>(s[to]))) ++to;
        // In "3 og 4 kroner" the call for 3 asks again about 4, finds the unit word "kroner" and
        // keeps both in digits. Each such call starts further right, so the recursion ends.
        if (to > from && from - 1 < s.size() && s[from - 1] == ' ' && keeps_digits(s, from, to)) return true;
    }

    const auto words = split_whitespace(s.substr(0, start));
    if (words.empty()) return false;
    const std::string_view previous = words.back();
    std::string_view bare = previous;
    while (bare.ends_with('.')) bare.remove_suffix(1);
    if (is_label_word(previous) || is_label_word(bare)) return true;
    if (previous == "kl.") return true;
    // A capital inside a sentence marks a name. The first word of a sentence is capitalised anyway
    // and proves nothing, so "Kjøp 3 epler" can still become "Kjøp tre epler".
    if (words.size() > 1 && starts_with_upper(previous)) return true;
    return previous.ends_with('x') || previous.ends_with('/') || previous.ends_with('-');
}

std::string sentence_in_words(std::string_view s) {
    bool has_digit = false;
    for (const char c : s) has_digit = has_digit || (c >= '0' && c <= '9');
    if (!has_digit) return std::string(s);
    for (const auto& m : DIGIT_GROUPS->find_all(s)) {
        std::string digits;  // the match without its spaces and no-break spaces
        std::size_t ascii = 0;
        for (std::size_t i = 0; i < m[0].size();) {
            const auto d = decode_at(m[0], i);
            if (d.cp != U' ' && d.cp != 0xA0) digits.append(m[0].substr(i, d.len));
            ascii += detail::is_ascii_digit(d.cp) ? 1 : 0;
            i += d.len;
        }
        // One ASCII digit cannot exceed 12, so such groups need no parsing.
        if (ascii < 2) continue;
        std::uint64_t value = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // One number above 12 keeps the whole sentence as it is: "3 epler og 15 pærer" is returned
        // unchanged. A number that overflows or holds other than ASCII digits does the same.
        if (ec != std::errc() || ptr != digits.data() + digits.size() || value > 12) return std::string(s);
    }
    // Matches and the neighbours looked at come from the unchanged `s`, so a word already written
    // out neither shifts the offsets nor affects the next decision.
    return SMALL_NUMBER->replace_all(s, [&](const Captures& m) {
        int v = 0;
        std::from_chars(m[1].data(), m[1].data() + m[1].size(), v);
        // \d also matches digits of other scripts, hence the ASCII test. The range test keeps the
        // table index within bounds.
        if (v < 2 || v > 12 || !is_ascii_digits(m[1]) || keeps_digits(s, m.start(), m.end()))
            return std::string(m[0]);
        return std::string(SMALL_NUMBER_WORDS[static_cast<std::size_t>(v)]);
    });
}

}  // namespace

std::string render_structures(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    // Each sentence is judged alone, so a large number in one does not stop small numbers in the
    // next from being written out.
    for (const auto s : sentences(text)) out += sentence_in_words(s);
    return out;
}

}  // namespace sorvi_text::numbers::render
