/*
 * Splits text into words, numbers and marks, and judges whether a cleaned answer still says what
 * the sent piece said. check_piece passes both texts through split_words, fills an edit-distance
 * table from the ends of the two word lists back to their starts, then walks it from the start and
 * turns paid steps into issue codes. The walk also records which answer word a kept piece word
 * landed on, and the question-mark check relies on that record. Spans are byte offsets into UTF-8
 * text, so the scanning helpers advance by decoded length.
 */
#include "sorvi/polish/v4/v4.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>

#include "sorvi/polish/chars.h"
#include "sorvi/polish/guard/filler_sound.h"
#include "sorvi_text/unicode.h"

namespace polish::v4 {
namespace {

using sorvi_text::decode_at;

// The order matters: check_piece accepts the leading kAllowedMarks characters in an answer, up to
// the plain hyphen, and reports those from < onwards as odd_char.
constexpr std::u32string_view kPunct = U".,!?:;«»\"“”„'’‘()–—-<>[]{}|\\^~`";
constexpr std::size_t kAllowedMarks = 20;  // the first twenty of kPunct

char32_t at(std::string_view s, std::size_t i) { return decode_at(s, i).cp; }
std::size_t len_at(std::string_view s, std::size_t i) { return decode_at(s, i).len; }

// End of a run of letters-or-digits starting at i.
std::size_t letter_run(std::string_view s, std::size_t i) {
    while (i < s.size() && chars::is_letter_or_digit(at(s, i))) i += len_at(s, i);
    return i;
}

std::size_t digit_run(std::string_view s, std::size_t i) {
    while (i < s.size() && chars::is_decimal_digit(at(s, i))) i += len_at(s, i);
    return i;
}

// A joiner is taken in when a letter or digit follows it, so "e-post" is one token while the
// hyphen ending "inn-" stays outside and becomes a token of its own.
std::size_t word_end(std::string_view s, std::size_t i) {
    i = letter_run(s, i);
    while (i < s.size()) {
        const char32_t c = at(s, i);
        if (c != '-' && c != '\'' && c != U'’') break;
        const std::size_t next = i + len_at(s, i);
        if (next >= s.size() || !chars::is_letter_or_digit(at(s, next))) break;
        i = letter_run(s, next);
    }
    return i;
}

// The end of the number token starting at a decimal digit, or none when the
// text there is to be read as a word.
std::optional<std::size_t> number_end(std::string_view s, std::size_t i) {
    i = digit_run(s, i);
    std::size_t separators = 0, last_separator = 0;
    while (i < s.size()) {
        const char32_t c = at(s, i);
        if (c != '.' && c != ',' && c != ':') break;
        if (i + 1 >= s.size() || !chars::is_decimal_digit(at(s, i + 1))) break;
        ++separators;
        last_separator = i;
        i = digit_run(s, i + 1);
    }
    // Digits without a separator are left to word_end, which keeps "12-åring" or "3d" in one
    // token.
    if (separators == 0) return std::nullopt;
    if (i < s.size()) {
        const char32_t c = at(s, i);
        // A hyphenated ending belongs to the number: "3,5-liters" is one token.
        if (c == '-' && i + 1 < s.size() && chars::is_letter_or_digit(at(s, i + 1))) return letter_run(s, i + 1);
        if (chars::is_letter_or_digit(c)) {
            // Letters directly after the digits undo the last separator. "3.5kg" is read as a word
            // and gives "3", ".", "5kg"; "1.2.3a" stops before its last dot and gives "1.2", ".",
            // "3a".
            if (separators == 1) return std::nullopt;
            return last_separator;
        }
    }
    return i;
}

constexpr std::array<std::string_view, 38> kNumberWords = {
    "null",   "to",       "tre",     "fire",   "fem",       "seks",      "sju",      "syv",
    "åtte",   "ni",       "ti",      "elleve", "tolv",      "tretten",   "fjorten",  "femten",
    "seksten", "sytten",  "atten",   "nitten", "tjue",      "tjueen",    "tretti",   "førti",
    "femti",  "seksti",   "sytti",   "åtti",   "nitti",     "hundre",    "hundrede", "tusen",
    "million", "millioner", "milliard", "milliarder", "halv", "halvannen"};

constexpr std::uint32_t kUnreachable = 1'000'000'000;
std::uint32_t add(std::uint32_t a, std::uint32_t b) { return std::min<std::uint64_t>(std::uint64_t{a} + b, kUnreachable); }

bool has_text(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }
bool has_ellipsis(std::string_view s) { return has_text(s, "...") || has_text(s, "…"); }

}  // namespace

bool is_decimal_digit(char32_t c) { return chars::is_decimal_digit(c); }
bool is_letter_or_digit(char32_t c) { return chars::is_letter_or_digit(c); }

std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto d = decode_at(s, i);
        if (chars::is_space(d.cp)) {
            i += d.len;
            continue;
        }
        std::size_t end;
        if (chars::is_decimal_digit(d.cp)) {
            auto n = number_end(s, i);
            end = n ? *n : word_end(s, i);
        } else if (chars::is_letter_or_digit(d.cp)) {
            end = word_end(s, i);
        } else {
            end = i + d.len;
        }
        out.push_back({i, end});
        i = end;
    }
    return out;
}

std::optional<char32_t> single_punct_char(std::string_view token) {
    if (token.empty()) return std::nullopt;
    const auto d = decode_at(token, 0);
    if (d.len != token.size() || chars::is_letter_or_digit(d.cp)) return std::nullopt;
    if (kPunct.find(d.cp) == std::u32string_view::npos) return std::nullopt;
    return d.cp;
}

WordsAndMarks split_words(std::string_view text) {
    WordsAndMarks out;
    for (const auto& t : tokenize(text)) {
        const auto token = text.substr(t.start, t.end - t.start);
        // words.size() at this moment is the number of words before the mark. Symbols outside
        // kPunct, such as "%", go into words, so adding or losing one is an edit like any other.
        if (auto ch = single_punct_char(token)) {
            out.marks.push_back({*ch, out.words.size()});
        } else {
            out.words.push_back(sorvi_text::to_lower(token));
        }
    }
    return out;
}

bool is_number_like(std::string_view word) {
    for (std::size_t i = 0; i < word.size();) {
        const auto d = decode_at(word, i);
        if (chars::is_decimal_digit(d.cp)) return true;
        if (u_getIntPropertyValue(static_cast<UChar32>(d.cp), UCHAR_NUMERIC_TYPE) == U_NT_DIGIT) return true;
        i += d.len;
    }
    return is_number_word(word);
}

bool is_number_word(std::string_view word) {
    return std::find(kNumberWords.begin(), kNumberWords.end(), word) != kNumberWords.end();
}

// For "jeg jeg har to katter" and "Jeg har tre katter" the first "jeg" is skipped at no cost, "to"
// against "tre" costs 1, and the result is changed and number_changed.
std::vector<std::string> check_piece(std::string_view piece, std::string_view answer) {
    if (chars::trim(answer).empty()) return {"empty"};
    const auto ps = split_words(piece), as = split_words(answer);
    const auto& p = ps.words;
    const auto& a = as.words;
    const std::size_t n = p.size(), m = a.size();

    // Free steps: from i to each listed target.
    std::vector<std::vector<std::size_t>> free(n);
    std::vector<std::size_t> content;  // positions of words that are not hesitation sounds
    for (std::size_t i = 0; i < n; ++i) {
        if (guard::is_filler_sound(p[i])) {
            free[i].push_back(i + 1);
        } else {
            content.push_back(i);
        }
    }
    constexpr std::size_t kWindow = 12;
    for (std::size_t c = 0; c < content.size(); ++c) {
        // Compares the y words from c with the y after them. Since content leaves out hesitation
        // sounds, a sound between two copies doesn't hide the repetition, and the jump passes over
        // it. The bound c + 2 * y keeps both copies inside the list.
        for (std::size_t y = 1; y <= kWindow && c + 2 * y <= content.size(); ++y) {
            bool same = true;
            for (std::size_t k = 0; k < y && same; ++k) same = p[content[c + k]] == p[content[c + y + k]];
            if (same) free[content[c]].push_back(content[c + y]);
        }
    }
    for (auto& f : free) {
        std::sort(f.begin(), f.end());
        f.erase(std::unique(f.begin(), f.end()), f.end());
    }

    const std::size_t w = m + 1;
    std::vector<std::uint32_t> D((n + 1) * w, kUnreachable);
    // cell(i, j) is the lowest cost of turning the piece from word i into the answer from word j.
    // Rows are filled from n down because free steps lead to higher rows, which must be ready
    // first.
    auto cell = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return D[i * w + j]; };
    cell(n, m) = 0;
    for (std::size_t j = m; j-- > 0;) cell(n, j) = add(cell(n, j + 1), 1);
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m + 1; j-- > 0;) {
            std::uint32_t best = add(cell(i + 1, j), 1);
            if (j < m) {
                best = std::min(best, add(cell(i + 1, j + 1), p[i] == a[j] ? 0 : 1));
                best = std::min(best, add(cell(i, j + 1), 1));
            }
            for (std::size_t k : free[i]) best = std::min(best, cell(k, j));
            cell(i, j) = best;
        }
    }

    std::set<std::string> codes;
    std::map<std::size_t, std::size_t> mapped;  // piece position -> answer position
    std::size_t i = 0, j = 0;
    while (i < n || j < m) {
        if (i < n) {
            // A step is taken when its cost accounts for the value of the current cell. Equal
            // words come first, then free steps, so a tie is settled by a step that adds no code.
            if (j < m && p[i] == a[j] && cell(i, j) == cell(i + 1, j + 1)) {
                mapped[i] = j;
                ++i, ++j;
                continue;
            }
            bool stepped = false;
            for (std::size_t k : free[i]) {
                if (cell(k, j) == cell(i, j)) {
                    i = k;
                    stepped = true;
                    break;
                }
            }
            if (stepped) continue;
            if (j < m && p[i] != a[j] && cell(i, j) == add(cell(i + 1, j + 1), 1)) {
                codes.insert("changed");
                if (is_number_like(p[i]) || is_number_like(a[j])) codes.insert("number_changed");
                mapped[i] = j;
                ++i, ++j;
                continue;
            }
            // With the answer used up, the remaining piece words leave here; j >= m keeps the
            // lines below from reading a[m].
            if (cell(i, j) == add(cell(i + 1, j), 1) || j >= m) {
                codes.insert("dropped");
                if (is_number_like(p[i])) codes.insert("number_changed");
                ++i;
                continue;
            }
        }
        codes.insert("inserted");
        if (is_number_like(a[j])) codes.insert("number_changed");
        ++j;
    }

    // When the walk found nothing, a plain lookup still requires each word that is not a
    // hesitation sound to occur somewhere in the answer.
    if (codes.empty()) {
        for (std::size_t k = 0; k < n; ++k) {
            if (guard::is_filler_sound(p[k])) continue;
            if (std::find(a.begin(), a.end(), p[k]) == a.end()) {
                codes.insert("dropped");
                break;
            }
        }
    }

    // Question marks are compared by their place in the answer. In "jeg jeg kommer?" the last
    // mapped word before the mark, "kommer", sits at answer position 1, so the place is 2, the
    // same as in "Jeg kommer?". A mark moved elsewhere leaves +1 at one place and -1 at another
    // and yields both codes.
    std::map<std::size_t, long> places;  // piece count minus answer count
    for (const auto& mk : ps.marks) {
        if (mk.ch != '?') continue;
        std::size_t place = 0;
        if (mk.words_before > 0) {
            auto it = mapped.upper_bound(mk.words_before - 1);
            if (it != mapped.begin()) place = std::prev(it)->second + 1;
        }
        ++places[place];
    }
    for (const auto& mk : as.marks)
        if (mk.ch == '?') --places[mk.words_before];
    for (const auto& [place, diff] : places) {
        if (diff > 0) codes.insert("question_dropped");
        if (diff < 0) codes.insert("question_added");
    }

    if (has_ellipsis(answer) && !has_ellipsis(piece)) codes.insert("ellipsis");
    if (has_text(chars::trim(answer), "\n") && !has_text(chars::trim(piece), "\n")) codes.insert("newline");
    // Judged on the answer alone: an odd mark is reported even if the piece had it.
    for (const auto& mk : as.marks) {
        if (kPunct.substr(0, kAllowedMarks).find(mk.ch) == std::u32string_view::npos) {
            codes.insert("odd_char");
            break;
        }
    }
    return {codes.begin(), codes.end()};
}

}  // namespace polish::v4
