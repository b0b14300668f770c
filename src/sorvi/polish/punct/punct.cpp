/*
 * Carries the punctuation and sentence capitals of a model's answer over to the dictated words,
 * while the words themselves stay the piece's own. split_words_and_gaps cuts both texts into words
 * and the gaps around them, align_words pairs the words, and salvage_punctuation walks the piece
 * and looks at the answer's gap wherever the matched words are neighbours there too.
 * acceptable_gap judges such a gap and shape_gap tidies it; where either the gap or the match
 * fails, the piece's own gap stays. The guards for grouped numbers use the same split and
 * alignment. No state is kept between calls.
 */
#include "sorvi/polish/punct/punct.h"

#include <algorithm>

#include "sorvi/polish/chars.h"
#include "sorvi/polish/v4/v4.h"
#include "sorvi_text/unicode.h"

namespace polish::punct {
namespace {

using sorvi_text::decode_at;

// Besides white space, the only characters a gap from the answer may hold; one other character
// makes acceptable_gap refuse the whole gap.
constexpr std::u32string_view kGapMarks = U".,!?:;«»\"“”„'’‘()–—-";
// What WithoutQuotes mode removes. Apostrophes and single quotes are not in the set, so they stay
// in the gap.
constexpr std::u32string_view kQuotesBrackets = U"«»\"“”„()";
constexpr std::u32string_view kClosers = U"»\"”’')";
// kClosers plus the end marks and the colon: the run that shape_gap leaves in front of a line
// feed.
constexpr std::u32string_view kSentenceClosers = U".!?:»\"”’')";
constexpr std::string_view kNoBreakSpace = "\u00A0";

bool in(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }
bool is_end_mark(char32_t c) { return c == '.' || c == '!' || c == '?'; }

// Counts without overlap, so "...." holds "..." once. `what` must not be empty: the search moves
// on by its length and would never advance.
std::size_t count(std::string_view s, std::string_view what) {
    std::size_t n = 0;
    for (auto at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size())) ++n;
    return n;
}
bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

bool has_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_at(s, i);
        if (chars::is_gap_space(d.cp)) return true;
        i += d.len;
    }
    return false;
}

// True for an empty string as well; starts_sentence and keeps_grouped_numbers count on that.
bool only_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_at(s, i);
        if (!chars::is_gap_space(d.cp)) return false;
        i += d.len;
    }
    return true;
}

bool only_ascii_digits(std::string_view w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps order and length, so an index into the result is also an index into `words`.
std::vector<std::string> lowered(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const auto& w : words) out.push_back(sorvi_text::to_lower(w));
    return out;
}

// Whether the gap may stand in the piece's place (the candidate tests).
bool acceptable_gap(std::string_view cand, std::string_view own, bool inner, bool last) {
    for (std::size_t i = 0; i < cand.size();) {
        auto d = decode_at(cand, i);
        if (!chars::is_gap_space(d.cp) && !in(kGapMarks, d.cp)) return false;
        i += d.len;
    }
    // Question marks may be neither added nor dropped, since either would change what was said.
    // The number has to match, not the place within the gap.
    if (count(cand, "?") != count(own, "?")) return false;
    // Both spellings count as an ellipsis, so "..." may stand where the piece had "…", but may not
    // appear where the piece had none.
    auto ellipsis = [](std::string_view s) { return contains(s, "...") || contains(s, "…"); };
    if (ellipsis(cand) && !ellipsis(own)) return false;
    if (contains(cand, "—") && !contains(own, "—")) return false;
    // Between two words, white space must be present in both gaps or in neither. Otherwise a "-"
    // in place of " " would join two words, or the reverse would split one.
    if (inner && has_space(cand) != has_space(own)) return false;
    // The gap after the last word must close the sentence: "." passes, while "," or an empty gap
    // leaves the piece's own ending in place.
    if (last && !ends_sentence(chars::trim_gap_space(cand))) return false;
    return true;
}

std::string without_quotes(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_at(s, i);
        if (!in(kQuotesBrackets, d.cp)) out.append(s.substr(i, d.len));
        i += d.len;
    }
    return out;
}

// Line feeds and white space of an accepted gap.
std::string shape_gap(std::string_view cand, bool edge) {
    std::string out;
    // A line feed survives only after a finished sentence or a colon. The text before the first
    // one is stripped of white space and closing quotes to find the mark that decides: ".”" before
    // the line feed gives ".".
    if (auto lf = cand.find('\n'); lf != std::string_view::npos) {
        std::string_view before = chars::trim_end(cand.substr(0, lf));
        while (!before.empty()) {
            const std::size_t at = sorvi_text::prev_char_start(before, before.size());
            if (!in(kClosers, decode_at(before, at).cp)) break;
            before = before.substr(0, at);
        }
        const auto last = sorvi_text::last_char(before);
        if (last && (is_end_mark(*last) || *last == ':')) {
            // The gap is rebuilt from its marks alone, with the line feeds put back at one place.
            // For ".” \n\n “" the marks are ".”“"; the leading run ".”" goes before the break and
            // the opening quote after it, giving ".”\n\n“".
            std::string marks;
            for (std::size_t i = 0; i < cand.size();) {
                auto d = decode_at(cand, i);
                if (!chars::is_gap_space(d.cp)) marks.append(cand.substr(i, d.len));
                i += d.len;
            }
            std::size_t lead = 0;
            while (lead < marks.size()) {
                auto d = decode_at(marks, lead);
                if (!in(kSentenceClosers, d.cp)) break;
                lead += d.len;
            }
            out = marks.substr(0, lead);
            // Two or more line feeds become one empty line, so three in a row shrink to two.
            out += count(cand, "\n") >= 2 ? "\n\n" : "\n";
            out += marks.substr(lead);
            return edge ? std::string(chars::trim_gap_space(out)) : out;
        }
    }
    // With no line feed, or one after something like a comma, each run of white space becomes a
    // single space: ",\n" turns into ", ". At the edges of the text it is trimmed away.
    out = collapse_white_space(cand);
    return edge ? std::string(chars::trim_gap_space(out)) : out;
}

}  // namespace

WordsAndGaps split_words_and_gaps(std::string_view text) {
    WordsAndGaps out;
    std::size_t gap_start = 0;
    for (const auto& t : v4::tokenize(text)) {
        const auto token = text.substr(t.start, t.end - t.start);
        // A lone punctuation mark is no word. gap_start stays where it is, so the mark and the
        // white space around it end up in the next gap.
        if (v4::single_punct_char(token)) continue;
        out.gaps.emplace_back(text.substr(gap_start, t.start - gap_start));
        out.words.emplace_back(token);
        gap_start = t.end;
    }
    // Added even when empty, which keeps one gap more than there are words; a text without words
    // gives one gap holding all of it.
    out.gaps.emplace_back(text.substr(gap_start));
    return out;
}

Alignment align_words(const std::vector<std::string>& piece_words, const std::vector<std::string>& answer_words) {
    const auto p = lowered(piece_words), a = lowered(answer_words);
    const std::size_t n = p.size(), m = a.size(), w = m + 1;
    // cell(i, j) is the length of the longest common subsequence of p from i and a from j. The
    // extra row and column stay 0 as the base case, so the table is filled from the end. Its size
    // grows with the product of both word counts.
    std::vector<std::uint32_t> L((n + 1) * w, 0);
    auto cell = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return L[i * w + j]; };
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            cell(i, j) = p[i] == a[j] ? cell(i + 1, j + 1) + 1 : std::max(cell(i + 1, j), cell(i, j + 1));
    Alignment out(n);
    std::size_t i = 0, j = 0;
    while (i < n && j < m) {
        if (p[i] == a[j] && cell(i, j) == cell(i + 1, j + 1) + 1) {
            out[i] = j;
            ++i, ++j;
        } else if (cell(i + 1, j) < cell(i, j + 1)) {
            ++j;
        } else {
            // On a tie the piece word is left unmatched. For the piece "a b" and the answer "b a",
            // "a" is skipped and "b" is matched to answer word 0. Matched indices always rise.
            ++i;
        }
    }
    return out;
}

std::string salvage_punctuation(const std::vector<std::string>& pw, const std::vector<std::string>& pg,
                                const std::vector<std::string>& aw, const std::vector<std::string>& ag,
                                const Alignment& align, const std::set<std::string>& protected_words,
                                SalvageMode mode) {
    const std::size_t n = pw.size(), m = aw.size();
    std::string out;
    for (std::size_t k = 0; k <= n; ++k) {
        // The answer's gap between the same two words, if the alignment has one.
        std::optional<std::size_t> j;
        if (n > 0 && m > 0) {
            // Gap k is comparable only if its neighbours correspond: the first words of both
            // texts, the last words of both, or two piece words matched to adjacent answer words.
            // If the answer has an extra word in between, no gap is taken.
            if (k == 0) {
                if (align[0] == 0u) j = 0;
            } else if (k == n) {
                if (align[n - 1] == m - 1) j = m;
            } else if (align[k - 1] && align[k] && *align[k] == *align[k - 1] + 1) {
                j = *align[k];
            }
        }
        std::optional<std::string> gap;
        std::optional<std::string> word;
        if (j) {
            std::string cand = ag[*j];
            const bool inner = k > 0 && k < n;
            if (acceptable_gap(cand, pg[k], inner, k == n)) {
                // Quotes are removed only after the gap was accepted as the answer wrote it.
                if (mode == SalvageMode::WithoutQuotes) cand = without_quotes(cand);
                gap = shape_gap(cand, k == 0 || k == n);
                if (k < n) {
                    const bool now = starts_sentence(*gap, k == 0);
                    const bool before = starts_sentence(pg[k], k == 0);
                    // Each branch that sets j for k < n has checked align[k], so it holds a value
                    // here.
                    const std::string& theirs = aw[*align[k]];
                    std::string chosen = pw[k];
                    if (differs_in_first_letter_case(pw[k], theirs)) {
                        const char32_t c = decode_at(theirs, 0).cp;
                        // A capital is taken only where the new gap starts a sentence: "hej du"
                        // with "hej. Du" becomes "hej. Du", but with "hej Du" it stays "hej du".
                        if (chars::is_upper(c) && now) {
                            chosen = theirs;
                        } else if (chars::is_lower(c) && before && !now &&
                                   !protected_words.contains(sorvi_text::to_lower(pw[k])) &&
                                   !has_inner_capital(pw[k])) {
                            // The capital goes when the sentence start before it goes: "hej. Du"
                            // with "hej, du" becomes "hej, du". Protected words and words with a
                            // later capital keep theirs.
                            chosen = theirs;
                        }
                    }
                    // A sentence break before a small letter is refused. "hej du" with "hej. du"
                    // therefore keeps both its own gap and its own word.
                    if (now && has_sentence_break(*gap) && chars::is_lower(decode_at(chosen, 0).cp)) {
                        gap.reset();
                    } else {
                        word = std::move(chosen);
                    }
                }
            }
        }
        out += gap ? *gap : pg[k];
        if (k < n) out += word ? *word : pw[k];
    }
    return out;
}

// Compares totals only, not order or nesting. The straight quote has no separate opening form, so
// its count must be even.
bool quotes_balanced(std::string_view t) {
    return count(t, "«") == count(t, "»") && count(t, "(") == count(t, ")") && count(t, "\"") % 2 == 0 &&
           count(t, "“") == count(t, "”");
}

bool starts_sentence(std::string_view gap, bool first_gap) {
    if (first_gap) {
        bool letter = false;
        for (std::size_t i = 0; i < gap.size() && !letter;) {
            auto d = decode_at(gap, i);
            letter = chars::is_letter_or_digit(d.cp);
            i += d.len;
        }
        // At the start of the text, a gap of nothing but marks and white space starts a sentence,
        // an empty gap included.
        if (!letter) return true;
    }
    if (has_sentence_break(gap) || contains(gap, "\n")) return true;
    // A colon starts a sentence only when an opening quote follows and nothing but white space
    // comes after that: `: "` does, ": " does not.
    for (auto at = gap.find(':'); at != std::string_view::npos; at = gap.find(':', at + 1)) {
        std::size_t i = at + 1;
        while (i < gap.size() && chars::is_gap_space(decode_at(gap, i).cp)) i += decode_at(gap, i).len;
        if (i >= gap.size()) continue;
        auto d = decode_at(gap, i);
        if ((d.cp == '"' || d.cp == U'“' || d.cp == U'«') && only_space(gap.substr(i + d.len))) return true;
    }
    return false;
}

// The first character is skipped: "TV" gives true, "Hej" false.
bool has_inner_capital(std::string_view word) {
    if (word.empty()) return false;
    for (std::size_t i = decode_at(word, 0).len; i < word.size();) {
        auto d = decode_at(word, i);
        if (chars::is_upper(d.cp)) return true;
        i += d.len;
    }
    return false;
}

// "Hej" and "hej" give true; equal words do not, nor do "Hej" and "HEJ", whose remainders differ.
bool differs_in_first_letter_case(std::string_view a, std::string_view b) {
    if (a == b || a.empty() || b.empty()) return false;
    const auto da = decode_at(a, 0), db = decode_at(b, 0);
    return a.substr(da.len) == b.substr(db.len) &&
           sorvi_text::to_lower(a.substr(0, da.len)) == sorvi_text::to_lower(b.substr(0, db.len));
}

std::size_t skip_closers(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        auto d = decode_at(text, pos);
        if (!in(kClosers, d.cp)) break;
        pos += d.len;
    }
    return pos;
}

bool ends_sentence(std::string_view text) {
    // Going byte by byte works because the end marks are ASCII and no byte of a longer UTF-8
    // character can equal one.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_end_mark(static_cast<unsigned char>(text[i]))) continue;
        const auto rest = text.substr(skip_closers(text, i + 1));
        // Only closers and one final line feed may follow the mark. A trailing space gives false,
        // which is why acceptable_gap trims first.
        if (rest.empty() || rest == "\n") return true;
    }
    return false;
}

bool has_sentence_break(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_end_mark(static_cast<unsigned char>(text[i]))) continue;
        const std::size_t after = skip_closers(text, i + 1);
        // The white space after the mark is required, so neither "3.5" nor a "." at the very end
        // is a break.
        if (after < text.size() && chars::is_gap_space(decode_at(text, after).cp)) return true;
    }
    return false;
}

bool keeps_grouped_numbers(std::string_view piece, std::string_view answer) {
    if (!contains(piece, kNoBreakSpace)) return true;
    const auto p = split_words_and_gaps(piece), a = split_words_and_gaps(answer);
    const auto align = align_words(p.words, a.words);
    for (std::size_t k = 1; k < p.words.size(); ++k) {
        const auto& gap = p.gaps[k];
        if (!only_ascii_digits(p.words[k - 1]) || !only_ascii_digits(p.words[k])) continue;
        if (!contains(gap, kNoBreakSpace) || !only_space(gap)) continue;
        // Digit groups that are not matched to adjacent answer words are not judged here and do
        // not make the result false.
        if (!align[k - 1] || !align[k] || *align[k] != *align[k - 1] + 1) continue;
        // Any white space, or none, between the two groups passes; a mark such as "," there gives
        // false.
        if (!only_space(a.gaps[*align[k]])) return false;
    }
    return true;
}

std::string restore_no_break_spaces(std::string_view piece, std::string_view answer) {
    if (!contains(piece, kNoBreakSpace)) return std::string(answer);
    const auto p = split_words_and_gaps(piece);
    auto a = split_words_and_gaps(answer);
    if (p.words.empty() || a.words.empty()) return std::string(answer);
    const auto align = align_words(p.words, a.words);
    bool changed = false;
    for (std::size_t l = 0; l + 1 < p.words.size(); ++l) {
        const auto& gap = p.gaps[l + 1];
        if (!contains(gap, kNoBreakSpace)) continue;
        if (!align[l] || !align[l + 1] || *align[l + 1] != *align[l] + 1) continue;
        auto& theirs = a.gaps[*align[l + 1]];
        // Only the kind or amount of white space may differ. If the answer's gap has other marks
        // than the piece's, it stays as the answer wrote it.
        if (theirs != gap && collapse_white_space(theirs) == collapse_white_space(gap)) {
            theirs = gap;
            changed = true;
        }
    }
    if (!changed) return std::string(answer);
    // Words and gaps joined in turn give the whole text again, so nothing but the replaced gaps
    // changes.
    std::string out;
    for (std::size_t k = 0; k < a.words.size(); ++k) out += a.gaps[k] + a.words[k];
    out += a.gaps.back();
    return out;
}

// Leading and trailing runs become one space too and are not removed; shape_gap trims them itself
// at the edges.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    bool in_space = false;
    for (std::size_t i = 0; i < text.size();) {
        auto d = decode_at(text, i);
        if (chars::is_gap_space(d.cp)) {
            if (!in_space) out += ' ';
            in_space = true;
        } else {
            out.append(text.substr(i, d.len));
            in_space = false;
        }
        i += d.len;
    }
    return out;
}

// Sorting makes two texts comparable whatever the order of their numbers, and duplicates are kept.
// The order is that of strings: "10" comes before "9".
std::vector<std::string> number_words_sorted(std::string_view text) {
    std::vector<std::string> out;
    for (auto& w : v4::split_words(text).words)
        if (v4::is_number_like(w)) out.push_back(std::move(w));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace polish::punct
