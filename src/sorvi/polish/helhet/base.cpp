/*
 * Pairs the words of a dictated text with those of its polished version and supplies the measures
 * for judging the differences. `build_alignment` cleans and splits both texts, finds a cheapest
 * edit path, and derives matched words, sentence spans and grouped changes from it; the later
 * passes read fields the earlier ones fill, so their order matters. The word measures build on
 * each other: normalised spelling feeds a phonetic key, and a weighted edit distance compares
 * keys. Apart from constant tables nothing is kept between calls.
 */
#include "sorvi/polish/helhet/base.h"

#include <algorithm>
#include <array>
#include <limits>

#include "sorvi/polish/guard/filler_sound.h"
#include "sorvi/polish/punct/punct.h"
#include "sorvi/polish/v4/v4.h"
#include "sorvi_text/unicode.h"

namespace polish::helhet {
namespace {

using sorvi_text::decode_at;

// The comparisons below index whole characters, which UTF-8 bytes would not allow: `å` is one
// element here but two bytes in the text.
std::u32string to_u32(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_at(s, i);
        out.push_back(d.cp);
        i += d.len;
    }
    return out;
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) sorvi_text::append_utf8(out, c);
    return out;
}

bool contains(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

constexpr std::u32string_view kVowels = U"aeiouyæøå";

// Words the polished text may leave out at no cost in the alignment. The argument must already be
// lower case.
bool is_dropped_filler(std::string_view lower) {
    return guard::is_filler_sound(lower) || lower == "liksom" || lower == "altså";
}

std::size_t count_of(std::u32string_view s, char32_t c) { return std::count(s.begin(), s.end(), c); }

// Removes one wrapping pair when each mark occurs exactly once (the straight
// quote: exactly twice, the two wrapping ones).
std::string unwrap(std::string text, char32_t open, char32_t close) {
    const auto cps = to_u32(text);
    if (cps.size() < 2 || cps.front() != open || cps.back() != close) return text;
    // The count keeps quotes that belong to parts of the text: «a» og «b» starts and ends with the
    // right marks but has two of each, so it is returned unchanged.
    const bool once = open == close ? count_of(cps, open) == 2 : count_of(cps, open) == 1 && count_of(cps, close) == 1;
    if (!once) return text;
    return std::string(sorvi_text::trim(to_utf8(std::u32string_view(cps).substr(1, cps.size() - 2))));
}

bool is_sentence_mark(char32_t c) { return c == '.' || c == '!' || c == '?'; }

// Flags a dictated word that by its shape is unlikely to be a real one: a lone letter that is not
// exempted, or two to four letters without a vowel. So `xk` is odd, while `tv` is a listed short
// form and `hus` has a vowel.
bool is_odd(const Alignment& a, std::size_t i) {
    static constexpr std::array<std::string_view, 19> kShortForms = {
        "kr", "nr", "km", "kg", "cm", "mm", "ml", "tv", "pc", "ca", "dvs", "osv", "mfl", "bl", "ps", "pr", "st", "vs", "hr"};
    const std::string& lower = a.dictated_lower[i];
    const auto cps = to_u32(lower);
    for (char32_t c : cps) {
        const bool ascii_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // One digit, hyphen or other non-letter is enough to make the word not odd, so `3b`
        // passes.
        if (!ascii_letter && !(c >= 0xAA && sorvi_text::is_alphabetic(c))) return false;
    }
    if (std::find(kShortForms.begin(), kShortForms.end(), lower) != kShortForms.end()) return false;
    const std::string& written = a.dictated_words[i].text;
    // This reads the word as written, since the lower-case copy can no longer show that `NRK` is
    // an acronym.
    if (sorvi_text::char_count(written) >= 2 && is_all_caps(written)) return false;
    if (cps.size() == 1) {
        const char32_t c = cps[0];
        if (c < 0x80) {
            if (c == 'e' || c == 'i' || c == 'o') return false;
            // A lone `f` is accepted only when the next word is `eks`, the two halves of the
            // abbreviation; the index check keeps the last word from reading past the end.
            if (c == 'f' && i + 1 < a.dictated_lower.size() && a.dictated_lower[i + 1] == "eks") return false;
            return true;
        }
        return c != U'å';
    }
    if (cps.size() >= 5) return false;
    return std::none_of(cps.begin(), cps.end(), [](char32_t c) { return contains(kVowels, c); });
}

// Splits both texts into parallel spans. A cut needs a break in both gaps, between two matched
// words that are also neighbours in the polished text. "ja. nei" against "Ja, nei" therefore stays
// one span, since only one side has a break.
void find_sentences(Alignment& a) {
    const std::size_t n = a.dictated_words.size(), m = a.polished_words.size();
    auto has_break = [](std::string_view gap) { return gap.find_first_of(".!?\n") != std::string_view::npos; };
    std::vector<std::size_t> dcuts{0}, pcuts{0};
    for (std::size_t p = 0; p + 1 < n; ++p) {
        const auto j = a.dictated_to_polished[p], k = a.dictated_to_polished[p + 1];
        if (!j || !k || *k != *j + 1) continue;
        if (has_break(a.dictated_gaps[p]) && has_break(a.polished_gaps[*j])) {
            dcuts.push_back(p + 1);
            pcuts.push_back(*k);
        }
    }
    // The end counts close the last span. The spans are half-open and together cover both word
    // lists; without a cut there is one span over everything.
    dcuts.push_back(n);
    pcuts.push_back(m);
    for (std::size_t s = 0; s + 1 < dcuts.size(); ++s)
        a.sentences.push_back({dcuts[s], dcuts[s + 1], pcuts[s], pcuts[s + 1]});
}

// Collects neighbouring edit steps into changes. A matched word or a dropped filler ends the open
// group, so one change can replace two words by three but does not reach across a match.
void find_changes(Alignment& a) {
    std::vector<Change> raw;
    std::optional<Change> open;
    std::size_t position = 0;
    auto close = [&] {
        if (!open) return;
        // A group that opens with a dictated word is anchored at that word. One that opens with an
        // insertion keeps the earlier anchor, usually the last matched word, or 0 at the start of
        // the text.
        open->insert_at = position;
        raw.push_back(std::move(*open));
        open.reset();
    };
    for (std::size_t s = 0; s < a.steps.size(); ++s) {
        const AlignOp& op = a.steps[s];
        switch (op.kind) {
            case OpKind::Same:
                close();
                position = op.dictated;
                break;
            case OpKind::FillerDropped:
                close();
                // A dropped filler becomes a change of its own, so that it is not mixed into a
                // replacement beside it.
                raw.push_back({{op.dictated}, {}, op.dictated, s});
                break;
            case OpKind::Replaced:
            case OpKind::Deleted:
            case OpKind::Inserted: {
                if (!open) open = Change{{}, {}, 0, s};
                if (op.kind != OpKind::Inserted) {
                    if (open->dictated.empty() && open->polished.empty()) position = op.dictated;
                    open->dictated.push_back(op.dictated);
                }
                if (op.kind != OpKind::Deleted) open->polished.push_back(op.polished);
                break;
            }
        }
    }
    close();
    for (auto& c : raw) {
        auto removal_only = [](const Change& x) { return !x.dictated.empty() && x.polished.empty(); };
        // Pure removals of adjacent words are joined again: word 4 deleted and filler 5 dropped
        // become one change holding 4 and 5. The first one's anchor and step index are kept.
        if (!a.changes.empty() && removal_only(c) && removal_only(a.changes.back()) &&
            a.changes.back().dictated.back() + 1 == c.dictated.front()) {
            auto& prev = a.changes.back().dictated;
            prev.insert(prev.end(), c.dictated.begin(), c.dictated.end());
            continue;
        }
        a.changes.push_back(std::move(c));
    }
}

// Substitution cost of two key characters.
double substitution(char32_t a, char32_t b) {
    if (a == b) return 0;
    if (contains(kVowels, a) && contains(kVowels, b)) return 0.5;
    static constexpr std::array<std::u32string_view, 7> kClasses = {U"bp", U"dt", U"gk", U"vf", U"sʃç", U"jç", U"mnŋ"};
    for (auto cls : kClasses)
        if (contains(cls, a) && contains(cls, b)) return 0.5;
    return 1;
}
// `h` and `e` are half price to add or drop, so the keys `hær` and `ær` are only 0.5 apart.
double gap_cost(char32_t c) { return c == 'h' || c == 'e' ? 0.5 : 1; }

// Builds a new string in one pass from left to right, so replaced text is not scanned again.
// `from` must not be empty, since the index would then never advance.
void replace_all(std::u32string& s, std::u32string_view from, std::u32string_view to) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        if (s.compare(i, from.size(), from) == 0) {
            out += to;
            i += from.size();
        } else {
            out.push_back(s[i++]);
        }
    }
    s = std::move(out);
}

bool starts(std::u32string_view s, std::u32string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A front vowel (i, y, ei, øy) at `at`.
bool front_vowel_at(std::u32string_view s, std::size_t at) {
    const auto rest = s.substr(std::min(at, s.size()));
    return starts(rest, U"i") || starts(rest, U"y") || starts(rest, U"ei") || starts(rest, U"øy");
}

std::size_t key_length(std::string_view key) { return sorvi_text::char_count(key); }

// Turns the distance into a score from 0 to 1 by the longer key's length in characters: `hun` and
// `hån` differ by one vowel, giving 1 - 0.5/3, about 0.83. An empty key scores 0, which also
// avoids dividing by zero.
double key_score(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return 0;
    const double longer = static_cast<double>(std::max(key_length(a), key_length(b)));
    return std::max(0.0, 1.0 - phonetic_distance(a, b) / longer);
}

}  // namespace

GuardContext make_guard_context(const std::vector<VocabularyEntry>& terms) {
    GuardContext ctx;
    for (const auto& t : terms) {
        if (sorvi_text::trim(t.written).empty()) continue;
        ctx.terms.push_back(t.written);
        auto written = lower_words(t.written);
        // A term of punctuation alone has no words; it stays in `terms` but must not enter the
        // lookups under an empty key.
        if (written.empty()) continue;
        // When two terms have the same lower-case words, the later one decides the written form.
        ctx.term_by_tokens[written] = t.written;
        ctx.term_words.insert(written.begin(), written.end());
        for (const auto& spoken : t.spoken) {
            auto key = lower_words(spoken);
            // One heard form may belong to several terms, so the written forms are gathered in a
            // set.
            if (!key.empty()) ctx.spoken_to_written[std::move(key)].insert(written);
        }
    }
    return ctx;
}

std::vector<std::string> protected_names(const std::vector<VocabularyEntry>& terms) {
    std::vector<std::string> out{"vokra"};
    for (const auto& t : terms) out.push_back(sorvi_text::to_lower(t.written));
    std::sort(out.begin(), out.end());
    // `unique` removes only neighbouring duplicates and so depends on the sort above.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Strips what a model may wrap around its answer, the tags first and then the quotes, since quotes
// inside the tags are not at the ends until the tags are gone.
std::string clean_polished(std::string_view text) {
    std::string_view t = sorvi_text::trim(text);
    // 7 and 8 are the byte lengths of the two tags. They are tested separately, so a lone opening
    // or closing tag is removed too.
    if (t.starts_with("<tekst>")) t = sorvi_text::trim_start(t.substr(7));
    if (t.ends_with("</tekst>")) t = sorvi_text::trim_end(t.substr(0, t.size() - 8));
    std::string out(t);
    out = unwrap(std::move(out), U'«', U'»');
    out = unwrap(std::move(out), U'"', U'"');
    out = unwrap(std::move(out), U'“', U'”');
    return out;
}

// Keeps the tokens that are not single punctuation marks. The byte offsets refer to `text`, and
// `gaps` must be given that same text.
std::vector<WordSpan> words(std::string_view text) {
    std::vector<WordSpan> out;
    for (const auto& t : v4::tokenize(text)) {
        const auto token = text.substr(t.start, t.end - t.start);
        if (v4::single_punct_char(token)) continue;
        out.push_back({std::string(token), t.start, t.end});
    }
    return out;
}

// Gap i runs from the end of word i to the next word, or to the end of the text. "Ja, nei." gives
// ", " and "."; anything before the first word is in no gap.
std::vector<std::string> gaps(std::string_view text, const std::vector<WordSpan>& ws) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ws.size(); ++i) {
        const std::size_t end = i + 1 < ws.size() ? ws[i + 1].start : text.size();
        out.emplace_back(text.substr(ws[i].end, end - ws[i].end));
    }
    return out;
}

WordList lower_words(std::string_view text) {
    WordList out;
    for (const auto& w : words(text)) out.push_back(sorvi_text::to_lower(w.text));
    return out;
}

// Returns none when either side has no words, so an alignment that exists has at least one word on
// both sides.
std::optional<Alignment> build_alignment(std::string_view dictated, std::string_view polished) {
    Alignment a;
    a.dictated = std::string(sorvi_text::trim(dictated));
    a.polished = clean_polished(polished);
    a.dictated_words = words(a.dictated);
    a.polished_words = words(a.polished);
    if (a.dictated_words.empty() || a.polished_words.empty()) return std::nullopt;
    for (const auto& w : a.dictated_words) a.dictated_lower.push_back(sorvi_text::to_lower(w.text));
    for (const auto& w : a.polished_words) a.polished_lower.push_back(sorvi_text::to_lower(w.text));
    a.dictated_gaps = gaps(a.dictated, a.dictated_words);
    a.polished_gaps = gaps(a.polished, a.polished_words);

    const auto& d = a.dictated_lower;
    const auto& p = a.polished_lower;
    const std::size_t n = d.size(), m = p.size();
    {
        constexpr std::uint64_t kInf = 1'000'000'000;
        const std::size_t w = m + 1;
        // Cell (i, j) holds the lowest cost of aligning the dictated words from i on with the
        // polished words from j on.
        std::vector<std::uint64_t> D((n + 1) * w, kInf);
        auto at = [&](std::size_t i, std::size_t j) -> std::uint64_t& { return D[i * w + j]; };
        at(n, m) = 0;
        // Filled from the end, because a cell needs the cells after it; this lets the walk below
        // go forward from (0, 0) and emit the steps in text order.
        for (std::size_t i = n + 1; i-- > 0;) {
            for (std::size_t j = m + 1; j-- > 0;) {
                if (i == n && j == m) continue;
                std::uint64_t best = kInf;
                // A match is free, as is leaving out a filler; a replacement, another deletion or
                // an insertion costs 1. "eh hei du" against "hei deg" costs 1: `eh` is dropped,
                // `hei` matches, and `du` is replaced.
                if (i < n && j < m) best = std::min(best, at(i + 1, j + 1) + (d[i] == p[j] ? 0 : 1));
                if (i < n) best = std::min(best, at(i + 1, j) + (is_dropped_filler(d[i]) ? 0 : 1));
                if (j < m) best = std::min(best, at(i, j + 1) + 1);
                at(i, j) = best;
            }
        }
        std::size_t i = 0, j = 0;
        while (i < n || j < m) {
            // Several paths can share the lowest cost, and the order of these tests picks one:
            // match, dropped filler, replacement, deletion, insertion. "ja nei" against "hei" thus
            // replaces `ja` and deletes `nei`, not the other way round.
            if (i < n && j < m && d[i] == p[j] && at(i, j) == at(i + 1, j + 1)) {
                a.steps.push_back({i++, OpKind::Same, j++});
            } else if (i < n && is_dropped_filler(d[i]) && at(i, j) == at(i + 1, j)) {
                // The polished index here is only the position reached, not a word used, and can
                // equal the word count. The same holds for a deletion, and for the dictated index
                // of an insertion, so check `kind` before indexing.
                a.steps.push_back({i++, OpKind::FillerDropped, j});
            } else if (i < n && j < m && d[i] != p[j] && at(i, j) == at(i + 1, j + 1) + 1) {
                a.steps.push_back({i++, OpKind::Replaced, j++});
            } else if (i < n && at(i, j) == at(i + 1, j) + 1) {
                a.steps.push_back({i++, OpKind::Deleted, j});
            } else {
                // The other moves have been ruled out, so a polished word is left and `j` stays in
                // range.
                a.steps.push_back({i, OpKind::Inserted, j++});
            }
        }
    }

    a.dictated_to_polished.assign(n, std::nullopt);
    a.polished_to_dictated.assign(m, std::nullopt);
    for (const auto& op : a.steps) {
        // Only equal words become partners; a replaced word has none in either map.
        if (op.kind != OpKind::Same) continue;
        a.dictated_to_polished[op.dictated] = op.polished;
        a.polished_to_dictated[op.polished] = op.dictated;
        a.window.matched.emplace_back(op.dictated, op.polished);
    }
    a.window.dictated_lower = a.dictated_lower;
    a.window.dictated_gaps = a.dictated_gaps;
    a.window.polished_gaps = a.polished_gaps;
    for (std::size_t i = 0; i < n; ++i)
        if (is_odd(a, i)) a.window.odd_words.insert(i);
    // Needs the word maps and the gaps from above.
    find_sentences(a);
    find_changes(a);
    return a;
}

// Finds runs of sentence marks as byte ranges. Closing quotes and brackets are skipped but left
// out of the range, and whitespace must follow: "Hva?! Ja" gives 3 to 5, while "3.5" and a mark at
// the very end of the text give nothing.
std::vector<std::pair<std::size_t, std::size_t>> sentence_ends(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    constexpr std::u32string_view kClosing = U"»”\")]";
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = decode_at(text, i);
        if (!is_sentence_mark(c.cp)) {
            i += c.len;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && is_sentence_mark(decode_at(text, i).cp)) i += decode_at(text, i).len;
        const std::size_t end = i;
        while (i < text.size() && contains(kClosing, decode_at(text, i).cp)) i += decode_at(text, i).len;
        if (i < text.size() && sorvi_text::is_whitespace(decode_at(text, i).cp)) out.emplace_back(start, end);
    }
    return out;
}

// A sentence end is tested first, so a full stop followed by a newline is 1 here although
// `gap_strength` rates it 4 for the newline.
int gap_kind(std::string_view gap) {
    if (!sentence_ends(gap).empty()) return 1;
    if (gap.find_first_of("\n:") != std::string_view::npos) return 2;
    return 0;
}

// The strongest break in the gap decides, from 4 for a newline down to 0. A lone full stop at the
// end of the text is 0, since `sentence_ends` wants whitespace after it.
int gap_strength(std::string_view gap) {
    if (gap.find('\n') != std::string_view::npos) return 4;
    if (!sentence_ends(gap).empty()) return 3;
    if (gap.find_first_of(":;") != std::string_view::npos) return 2;
    if (gap.find(',') != std::string_view::npos) return 1;
    return 0;
}

// Characters without case are ignored but do not suffice: `B2` is true, `42` and an empty word are
// false.
bool is_all_caps(std::string_view word) {
    bool upper = false;
    for (std::size_t i = 0; i < word.size();) {
        const auto d = decode_at(word, i);
        if (sorvi_text::is_lowercase(d.cp)) return false;
        upper = upper || sorvi_text::is_uppercase(d.cp);
        i += d.len;
    }
    return upper;
}

bool starts_with_capital(std::string_view word) {
    if (word.empty()) return false;
    return is_all_caps(word.substr(0, decode_at(word, 0).len));
}

bool starts_lowercase(std::string_view word) {
    if (word.empty()) return false;
    const char32_t c = decode_at(word, 0).cp;
    return sorvi_text::is_lowercase(c) && !sorvi_text::is_uppercase(c);
}

// Lower-casing must change nothing, which catches a capital further in: `e-post` passes, `eBok`
// does not.
bool is_lowercase_word(std::string_view word) {
    return !word.empty() && sorvi_text::is_letter(decode_at(word, 0).cp) && starts_lowercase(word) &&
           sorvi_text::to_lower(word) == word;
}

// Only the first character may be a capital, so `Oslo` and the single letter `A` pass and `NRK`
// does not.
bool is_title_case(std::string_view word) {
    if (!starts_with_capital(word)) return false;
    const auto rest = word.substr(decode_at(word, 0).len);
    return sorvi_text::to_lower(rest) == rest;
}

std::string capitalize(std::string_view word) {
    if (word.empty()) return {};
    const std::size_t first = decode_at(word, 0).len;
    // Joins two pieces instead of writing in place, as changing case can change the number of
    // bytes.
    return sorvi_text::to_upper(word.substr(0, first)) + std::string(word.substr(first));
}

std::string decapitalize(std::string_view word) {
    if (word.empty()) return {};
    const std::size_t first = decode_at(word, 0).len;
    return sorvi_text::to_lower(word.substr(0, first)) + std::string(word.substr(first));
}

// One digit anywhere is enough, so `b2` counts. Other numeric characters such as `²` count too,
// except the three listed fractions; after that the word itself is looked up.
bool is_number_like(std::string_view word) {
    for (std::size_t i = 0; i < word.size();) {
        const auto d = decode_at(word, i);
        if (d.cp >= '0' && d.cp <= '9') return true;
        if (d.cp >= 0xB2 && d.cp != U'¼' && d.cp != U'½' && d.cp != U'¾' && sorvi_text::is_numeric(d.cp)) return true;
        i += d.len;
    }
    return v4::is_number_word(word);
}

WordList number_words(const WordList& ws) {
    WordList out;
    std::copy_if(ws.begin(), ws.end(), std::back_inserter(out), [](const auto& w) { return is_number_like(w); });
    // Sorting makes the result independent of word order while repeats stay: `7`, `3`, `7` gives
    // `3`, `7`, `7`. The order is by text, so `10` comes before `9`.
    std::stable_sort(out.begin(), out.end());
    return out;
}

std::set<std::string> pronouns_in(const WordList& ws) {
    static constexpr std::array<std::string_view, 25> kPronouns = {
        "jeg", "meg", "min", "mitt", "mine", "vi",  "oss", "vår",    "vårt", "våre", "du",    "deg",    "din",
        "ditt", "dine", "dere", "deres", "han", "ham", "hans", "hun", "henne", "hennes", "de", "dem"};
    std::set<std::string> out;
    for (const auto& w : ws) {
        auto lower = sorvi_text::to_lower(w);
        if (std::find(kPronouns.begin(), kPronouns.end(), lower) != kPronouns.end()) out.insert(std::move(lower));
    }
    return out;
}

// Makes different ways of splitting a word comparable: `e-post` and the pair `e`, `post` both give
// `epost`. Case is kept.
std::string compact_join(const WordList& ws) {
    std::u32string joined;
    for (const auto& w : ws)
        for (char32_t c : to_u32(w))
            if (c != '\'' && c != '-' && c != U'’') joined.push_back(c);
    return to_utf8(joined);
}

// Reduces a word to a to z, digits and æøå, folding common accented letters and dropping the rest.
// `Idé-en` becomes `ideen`, and a word of other signs becomes empty, which callers must handle.
std::string normalize_word(std::string_view word) {
    std::string out;
    for (char32_t c : to_u32(sorvi_text::to_lower(word))) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == U'æ' || c == U'ø' || c == U'å') {
            sorvi_text::append_utf8(out, c);
            continue;
        }
        switch (c) {
            case U'ß': out += "ss"; break;
            case U'à': case U'á': case U'â': out += "a"; break;
            case U'ä': out += "æ"; break;
            case U'ç': out += "s"; break;
            case U'è': case U'é': case U'ê': case U'ë': out += "e"; break;
            case U'ì': case U'í': case U'î': case U'ï': out += "i"; break;
            case U'ñ': out += "n"; break;
            case U'ò': case U'ó': case U'ô': out += "o"; break;
            case U'ö': out += "ø"; break;
            case U'ù': case U'ú': case U'û': out += "u"; break;
            case U'ü': out += "y"; break;
            default: break;
        }
    }
    return out;
}

// Rewrites a word to roughly how it sounds, so that spellings pronounced alike get the same key.
// The rules work on each other's results, and their order is part of the outcome.
std::string phonetic_key(std::string_view word) {
    const std::string norm = normalize_word(word);
    static const std::map<std::string_view, std::string_view> kWhole = {
        {"jeg", "jæi"}, {"meg", "mæi"}, {"deg", "dæi"}, {"seg", "sæi"}, {"det", "de"}, {"og", "å"}, {"de", "di"}};
    // These words skip the rules below. `det` gives `de` while `de` gives `di`, which keeps the
    // two apart.
    if (auto it = kWhole.find(norm); it != kWhole.end()) return std::string(it->second);
    std::u32string k = to_u32(norm);
    replace_all(k, U"aa", U"å");

    // The first word-initial rule that matches.
    auto initial = [&](std::size_t len, std::u32string_view to) { k = std::u32string(to) + k.substr(len); };
    // At most one of these applies. `skjorte` starts with `ʃ` by the first, `ski` by the later
    // `sk` rule, and `skole` keeps its `sk` because no front vowel follows.
    if (starts(k, U"skj") || starts(k, U"sch")) initial(3, U"ʃ");
    else if (starts(k, U"sj") || starts(k, U"sh")) initial(2, U"ʃ");
    else if (starts(k, U"kj") || starts(k, U"tj")) initial(2, U"ç");
    else if (starts(k, U"hv")) initial(2, U"v");
    else if (starts(k, U"hj") || starts(k, U"gj") || starts(k, U"lj")) initial(2, U"j");
    else if (starts(k, U"sk") && front_vowel_at(k, 2)) initial(2, U"ʃ");
    else if (starts(k, U"k") && front_vowel_at(k, 1)) initial(1, U"ç");
    else if (starts(k, U"g") && front_vowel_at(k, 1)) initial(1, U"j");

    // Longer patterns come before the shorter ones they contain: `tsj` before `sj`, or a `t` would
    // be left over, and `qu` before `q`.
    static constexpr std::array<std::pair<std::u32string_view, std::u32string_view>, 13> kEverywhere = {{
        {U"tsj", U"ʃ"}, {U"skj", U"ʃ"}, {U"sch", U"ʃ"}, {U"sj", U"ʃ"}, {U"ch", U"ʃ"}, {U"ph", U"f"}, {U"th", U"t"},
        {U"ck", U"k"}, {U"qu", U"kv"}, {U"q", U"k"}, {U"x", U"ks"}, {U"z", U"s"}, {U"w", U"v"}}};
    for (const auto& [from, to] : kEverywhere) replace_all(k, from, to);
    for (std::size_t i = 0; i < k.size(); ++i) {
        if (k[i] != 'c') continue;
        const char32_t next = i + 1 < k.size() ? k[i + 1] : 0;
        // Runs after `ch` and `ck` are gone, so a remaining `c` is judged by the next letter
        // alone: `s` before e, i or y, otherwise `k`.
        k[i] = next == 'e' || next == 'i' || next == 'y' ? 's' : 'k';
    }
    replace_all(k, U"ng", U"ŋ");
    replace_all(k, U"nk", U"ŋk");
    replace_all(k, U"ei", U"æi");
    replace_all(k, U"au", U"æu");
    for (std::size_t i = 0; i + 1 < k.size(); ++i)
        if (k[i] == 'e' && k[i + 1] == 'r') k[i] = U'æ';
    // Together with the `ei` rule above this gives `vei` and `veg` the same key, `væi`.
    if (k.ends_with(U"eg")) k.replace(k.size() - 2, 2, U"æi");
    // A final `d` is dropped after a vowel, `l`, `n` or `r`: `land` becomes `lan` and `god`
    // becomes `go`.
    if (k.size() >= 2 && k.back() == 'd' && contains(U"aeilnoruyæøå", k[k.size() - 2])) k.pop_back();
    // `huset` becomes `huse`; the length test leaves the word `et` whole.
    if (k.size() >= 3 && k.ends_with(U"et")) k.pop_back();
    // Comes last so that doubles made by the rules are collapsed too, and `takk` and `tak` share a
    // key.
    return collapse_repeats(to_utf8(k));
}

// Edit distance with the weights above, holding two rows at a time. The first row and column are
// sums of gap costs, because dropping a character does not always cost 1.
double phonetic_distance(std::string_view a, std::string_view b) {
    const auto x = to_u32(a), y = to_u32(b);
    std::vector<double> prev(y.size() + 1), cur(y.size() + 1);
    for (std::size_t j = 1; j <= y.size(); ++j) prev[j] = prev[j - 1] + gap_cost(y[j - 1]);
    for (std::size_t i = 1; i <= x.size(); ++i) {
        cur[0] = prev[0] + gap_cost(x[i - 1]);
        for (std::size_t j = 1; j <= y.size(); ++j)
            cur[j] = std::min({prev[j] + gap_cost(x[i - 1]), cur[j - 1] + gap_cost(y[j - 1]),
                               prev[j - 1] + substitution(x[i - 1], y[j - 1])});
        std::swap(prev, cur);
    }
    // The swap leaves the newest row in `prev`; with an empty `a` it is still the first row.
    return prev[y.size()];
}

double normalized_levenshtein(std::string_view a, std::string_view b) {
    // Two empty texts count as equal here, so the division at the end never sees a length of zero.
    // `katt` and `hatt` give 1 - 1/4 = 0.75.
    if (a == b) return 1;
    const auto x = to_u32(a), y = to_u32(b);
    if (x.empty() || y.empty()) return 0;
    std::vector<std::size_t> prev(y.size() + 1), cur(y.size() + 1);
    for (std::size_t j = 0; j <= y.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
        std::swap(prev, cur);
    }
    return 1.0 - static_cast<double>(prev[y.size()]) / static_cast<double>(std::max(x.size(), y.size()));
}

double similarity(std::string_view a, std::string_view b) {
    const auto na = normalize_word(a), nb = normalize_word(b);
    if (na.empty() || nb.empty()) return 0;
    if (na == nb) return 1;
    // Takes the better of spelling and sound: `vei` and `veg` score only 0.67 by spelling but 1 by
    // their common key.
    return std::max(normalized_levenshtein(na, nb), key_score(phonetic_key(a), phonetic_key(b)));
}

bool sounds_alike(std::string_view a, std::string_view b) {
    const auto ka = phonetic_key(a), kb = phonetic_key(b);
    if (ka.empty() || kb.empty()) return false;
    const std::size_t longer = std::max(key_length(ka), key_length(kb));
    // In short keys a single difference weighs too much for a ratio, so they get a fixed limit
    // instead: 1.0 at three characters, 0.5 below. `nå` and `må` differ by 0.5 and pass; `på` and
    // `nå` differ by 1 and do not.
    if (longer > 3) return similarity(a, b) >= 0.6;
    const double d = phonetic_distance(ka, kb);
    return longer == 3 ? d <= 1.0 : d <= 0.5;
}

std::string sequence_key(const WordList& ws) {
    std::string joined;
    for (const auto& w : ws) joined += phonetic_key(w);
    // Word borders leave no trace in the key, so `i dag` and `idag` are equal. Collapsing again
    // removes doubles formed where two keys meet, as in `tak` + `kake`.
    return collapse_repeats(joined);
}

double sequence_similarity(const WordList& a, const WordList& b) { return key_score(sequence_key(a), sequence_key(b)); }

// Compares whole characters, so a doubled `å` is collapsed as well; `mamma` becomes `mama`.
std::string collapse_repeats(std::string_view text) {
    std::u32string out;
    for (char32_t c : to_u32(text))
        if (out.empty() || out.back() != c) out.push_back(c);
    return to_utf8(out);
}

namespace base {
bool has_inner_capital(std::string_view word) { return punct::has_inner_capital(word); }
}  // namespace base

}  // namespace polish::helhet
