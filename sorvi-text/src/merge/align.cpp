// Alignment of the dictated words with the punctuation partner's words:
// matching blocks by recursive longest common run (Ratcliff/Obershelp, no
// junk heuristics), turned into equal, replace, delete and insert steps.
#include <algorithm>
#include <array>
#include <tuple>
#include <unordered_map>

#include "sorvi_text/clean.h"
#include "sorvi_text/flow.h"
#include "sorvi_text/merge.h"
#include "sorvi_text/unicode.h"
#include "../text_util.h"

namespace sorvi_text::merge {
namespace {

// A capital on one of these words is never taken as the sign of a name: is_name_like refuses them,
// and make_token lowers them even in mid-sentence.
constexpr std::array<std::string_view, 56> COMMON_WORDS = {
    "og",  "så",    "men", "eller", "som", "at",   "fordi", "for", "da",   "då",  "når",     "nå",      "jeg", "eg",
    "vi",  "du",    "han", "hun",   "ho",  "de",   "dei",   "det", "den",  "dette", "der",   "her",     "en",  "ein",
    "et",  "eit",   "i",   "på",    "med", "av",   "om",    "til", "er",   "var", "har",     "kan",     "skal", "vil",
    "må",  "ikke",  "ikkje", "også", "hva", "kva", "hvordan", "korleis", "hvor", "kor", "hvem", "kven", "hvorfor",
    "kvifor"};

bool is_common(std::string_view part) { return detail::contains(COMMON_WORDS, to_lower(part)); }

// The first character is skipped, so "PDF" qualifies but "Huset" does not.
bool has_inner_capital(std::string_view part) {
    if (part.empty()) return false;
    for (std::size_t i = decode_at(part, 0).len; i < part.size();) {
        const auto d = decode_at(part, i);
        if (is_uppercase(d.cp)) return true;
        i += d.len;
    }
    return false;
}

std::string first_upper(std::string_view part) {
    if (part.empty()) return {};
    const auto d = decode_at(part, 0);
    return to_upper(part.substr(0, d.len)) + std::string(part.substr(d.len));
}

std::string_view part_of(std::string_view word) { return split_trailing_marks(word).first; }

// Whether each partner word opens a sentence of the partner's text.
std::vector<bool> sentence_starts(const std::vector<std::string_view>& b) {
    // The first word always opens a sentence; a later one needs ".", "!" or "?" at the end of the
    // word before it.
    std::vector<bool> starts(b.size(), true);
    for (std::size_t j = 1; j < b.size(); ++j) {
        if (split_trailing_marks(b[j - 1]).second.find_first_of(".!?") == std::string_view::npos) {
            starts[j] = false;
            continue;
        }
        const std::string_view before = j >= 2 ? part_of(b[j - 2]) : std::string_view();
        if (!flow::is_abbreviation(before, part_of(b[j - 1]))) continue;
        const auto [part, mark] = split_trailing_marks(b[j]);
        if (!mark.empty() || !is_name_like(part) || j + 1 == b.size()) continue;
        // After an abbreviation the full stop is ambiguous. Two name-like words in a row, as in
        // "Kari Hansen", are read as a name that continues the sentence, so the first keeps its
        // capital. If the following word is not name-like, the word counts as a sentence start.
        starts[j] = !is_name_like(part_of(b[j + 1]));
    }
    return starts;
}

// A run of k equal words, starting at i in the dictated words and at j in the partner's.
struct Block {
    std::size_t i, j, k;
};

// For "vi kommer snart" against "ja vi kommer" it returns {0, 1, 2} and then the end marker {3, 3,
// 0}. The result is in text order, without overlaps.
std::vector<Block> matching_blocks(const std::vector<std::string>& na, const std::vector<std::string>& nb) {
    std::unordered_map<std::string, std::vector<std::size_t>> b2j;
    for (std::size_t j = 0; j < nb.size(); ++j) b2j[nb[j]].push_back(j);
    std::vector<Block> blocks;
    // Entries are half-open ranges, alo to ahi in na and blo to bhi in nb, still to be searched.
    // An explicit stack replaces recursion; the order of work does not matter, since the blocks
    // are sorted afterwards.
    std::vector<std::array<std::size_t, 4>> stack = {{0, na.size(), 0, nb.size()}};
    while (!stack.empty()) {
        const auto [alo, ahi, blo, bhi] = stack.back();
        stack.pop_back();
        Block best{alo, blo, 0};
        // j2len[j] is the length of the common run ending at the previous word of na and at nb[j].
        // Being local to one range, it cannot extend a run past the range's edges.
        std::unordered_map<std::size_t, std::size_t> j2len;
        for (std::size_t i = alo; i < ahi; ++i) {
            std::unordered_map<std::size_t, std::size_t> next;
            if (const auto it = b2j.find(na[i]); it != b2j.end())
                for (const std::size_t j : it->second) {
                    if (j < blo) continue;
                    // Positions in b2j were added in rising order, so everything after this one is
                    // out of range too.
                    if (j >= bhi) break;
                    std::size_t k = 1;
                    if (j > 0)
                        if (const auto prev = j2len.find(j - 1); prev != j2len.end()) k += prev->second;
                    next[j] = k;
                    // The strict comparison keeps the earliest run when several are equally long.
                    if (k > best.k) best = {i - k + 1, j - k + 1, k};
                }
            j2len = std::move(next);
        }
        if (best.k == 0) continue;
        blocks.push_back(best);
        if (alo < best.i && blo < best.j) stack.push_back({alo, best.i, blo, best.j});
        if (best.i + best.k < ahi && best.j + best.k < bhi)
            stack.push_back({best.i + best.k, ahi, best.j + best.k, bhi});
    }
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const Block& x, const Block& y) { return std::tie(x.i, x.j, x.k) < std::tie(y.i, y.j, y.k); });
    std::vector<Block> joined;
    for (const auto& b : blocks) {
        if (!joined.empty() && joined.back().i + joined.back().k == b.i && joined.back().j + joined.back().k == b.j)
            joined.back().k += b.k;
        else
            joined.push_back(b);
    }
    // The empty block at both ends makes align_marks handle the words after the last match as
    // well.
    joined.push_back({na.size(), nb.size(), 0});
    return joined;
}

Token as_written(std::string_view word) {
    const auto [part, mark] = split_trailing_marks(word);
    return {std::string(part), std::string(mark)};
}

// The letters and digits that end or open a word.
std::string_view last_run(std::string_view word) {
    // Walks back one whole character at a time, so "e-post" gives "post", and a word ending in a
    // symbol gives an empty view.
    std::size_t from = word.size();
    while (from > 0) {
        const std::size_t at = prev_char_start(word, from);
        if (!is_alphanumeric(decode_at(word, at).cp)) break;
        from = at;
    }
    return word.substr(from);
}
std::size_t first_run_length(std::string_view word) {
    std::size_t end = 0;
    while (end < word.size() && is_alphanumeric(decode_at(word, end).cp)) end += decode_at(word, end).len;
    return end;
}

// The partner's fillers b[j1, j2) give no token; a comma the partner set
// before them goes with them as the filler stage takes it: where a comma
// also follows them and a word comes next, by the clause rule of two words
// around a sound; otherwise it goes.
void drop_filler_comma(Token& before, const std::vector<std::string_view>& b, std::size_t j1, std::size_t j2) {
    // Only a lone comma is considered, so a sentence end before the fillers stays. The range must
    // not be empty, because b[j2 - 1] is read below.
    if (before.mark != ",") return;
    for (std::size_t t = j1; t < j2; ++t)
        if (!is_filler(b[t])) return;
    bool stays = false;
    if (split_trailing_marks(b[j2 - 1]).second.find(',') != std::string_view::npos && j2 < b.size()) {
        const std::string_view w1 = last_run(before.word);
        const std::size_t run = first_run_length(b[j2]);
        const std::string_view rest = b[j2].substr(run);
        // The rule also needs to see what follows the second word: the rest of the same word, such
        // as its marks, or else the next word.
        const std::string_view next = !rest.empty() ? rest : j2 + 1 < b.size() ? b[j2 + 1] : std::string_view();
        stays = !w1.empty() && run > 0 && clean::comma_stays_at_hesitation(w1, b[j2].substr(0, run), next);
    }
    if (!stays) before.mark.clear();
}

}  // namespace

// A sentence opener such as "Huset" passes too, so callers must weigh the position of the word
// themselves.
bool is_name_like(std::string_view part) {
    return !part.empty() && is_uppercase(decode_at(part, 0).cp) && !is_common(part);
}

// Lowers the first letter where the capital comes from the sentence start, as merge_pieces sets
// such capitals again from the final marks. "Huset." at a start gives "huset" and ".", while "PDF"
// stays as it is.
Token make_token(std::string_view word, bool starts) {
    const auto [part, mark] = split_trailing_marks(word);
    std::string out(part);
    if (!part.empty() && (starts || is_common(part)) && !has_inner_capital(part)) {
        const auto d = decode_at(part, 0);
        out = to_lower(part.substr(0, d.len)) + std::string(part.substr(d.len));
    }
    return {std::move(out), std::string(mark)};
}

// Dictated words decide what is said, the partner's how it is marked. With "vi kommer snart"
// against "Ja, vi kommer.", "Ja," is dropped, "vi" and "kommer." come from the partner, and
// "snart" is added as dictated. Fillers are taken out of the dictated side first so they cannot
// break up a matching run.
std::vector<Token> align_marks(std::string_view words_text, std::string_view marks_text) {
    std::vector<std::string_view> a;
    for (const auto w : split_whitespace(words_text))
        if (!is_filler(w)) a.push_back(w);
    const std::vector<std::string_view> b = split_whitespace(marks_text);
    const std::vector<bool> starts = sentence_starts(b);

    std::vector<Token> out;
    // With nothing left of the dictated words, the partner's text is used by itself, without words
    // that consist only of marks.
    if (a.empty()) {
        for (std::size_t j = 0; j < b.size(); ++j)
            if (!part_of(b[j]).empty()) out.push_back(make_token(b[j], starts[j]));
        return out;
    }
    std::vector<std::string> na, nb;
    for (const auto w : a) na.push_back(norm_word(w));
    for (const auto w : b) nb.push_back(norm_word(w));

    const auto same_start = [](const std::string& x, const std::string& y) {
        return char_count(x) >= 3 && char_count(y) >= 3 && char_prefix(x, 3) == char_prefix(y, 3);
    };
    std::size_t i = 0, j = 0;
    for (const Block& block : matching_blocks(na, nb)) {
        const std::size_t i1 = i, i2 = block.i, j1 = j, j2 = block.j;
        if (i1 < i2 && j1 < j2) {  // replace
            for (std::size_t t = 0; t < i2 - i1; ++t) {
                Token token = as_written(a[i1 + t]);
                // Words are paired by position only when both sides have the same number. A
                // dictated "kristian" facing "Kristiansen" in mid-sentence then becomes
                // "Kristian": the first three letters agree and the capital is not explained by a
                // sentence start.
                if (i2 - i1 == j2 - j1) {
                    const std::string_view partner = part_of(b[j1 + t]);
                    const bool capital = !partner.empty() && is_uppercase(decode_at(partner, 0).cp);
                    if (capital && (has_inner_capital(partner) || (!starts[j1 + t] && !is_common(partner))) &&
                        same_start(na[i1 + t], nb[j1 + t]))
                        token.word = first_upper(token.word);
                }
                out.push_back(std::move(token));
            }
            // Only the mark after the partner's last word is carried over, to the last dictated
            // word; where the inner marks belong is unknown. The loop above has added at least one
            // token, so back() is valid.
            if (const auto mark = split_trailing_marks(b[j2 - 1]).second; !mark.empty()) out.back().mark = mark;
        } else if (i1 < i2) {  // delete
            for (std::size_t t = i1; t < i2; ++t) out.push_back(as_written(a[t]));
        } else if (j1 < j2) {  // insert
            // Must run before the loop below, which may replace the comma with a sentence end.
            if (!out.empty()) drop_filler_comma(out.back(), b, j1, j2);
            for (std::size_t t = j1; t < j2; ++t) {
                const auto mark = split_trailing_marks(b[t]).second;
                const auto stop = mark.find_last_of(".!?");
                if (stop == std::string_view::npos || out.empty()) continue;
                // The partner's extra words are dropped but their sentence end is kept, as one
                // character that replaces a comma. A token that already ends a sentence keeps its
                // own mark.
                if (out.back().mark.find_first_of(".!?") == std::string::npos)
                    out.back().mark = std::string(1, mark[stop]);
            }
        }
        // Equal means equal after norm_word, so the spelling can still differ: for "epost" against
        // "e-post" the partner's form is used.
        for (std::size_t t = 0; t < block.k; ++t)  // equal
            out.push_back(make_token(b[block.j + t], starts[block.j + t]));
        i = block.i + block.k;
        j = block.j + block.k;
    }
    return out;
}

}  // namespace sorvi_text::merge
