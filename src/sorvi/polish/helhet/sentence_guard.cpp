/*
 * Rebuilds the sentences the word guard refused, so that accepted changes survive while refused
 * ones go back to the dictated words. The entry point runs the guard once, then aligns both texts
 * a single time; that alignment, with its verdicts and cleaned gaps, is the shared state every
 * rebuild reads. Each refused sentence is turned into a list of words taken from either text, then
 * given gaps, then letter case. A rebuild is adopted only when the whole text, with it in place,
 * passes the guard again. Dictated terms that turned into their spoken form are put back last.
 */
#include "sorvi/polish/helhet/sentence_guard.h"

#include <algorithm>
#include <array>
#include <map>

#include "sorvi/polish/guard/filler_sound.h"
#include "sorvi/polish/helhet/removal.h"
#include "sorvi/polish/helhet/sentence_pass.h"
#include "sorvi_text/unicode.h"

namespace polish::helhet::vakt2 {
namespace {

// Used only to break a tie when a restored dictated run sits between two polished neighbours: a
// run that opens with one of these takes the polished gap in front of it, so a comma lands before
// "men" and not after the run.
constexpr std::array<std::string_view, 39> kFunctionWords = {
    "og",  "men", "eller", "for", "at",  "som", "så",   "hvis", "når", "fordi", "om",  "mens", "enn",
    "selv", "jeg", "du",   "han", "hun", "vi",  "dere", "de",   "man", "en",    "et",  "ei",   "min",
    "mitt", "mine", "din", "ditt", "dine", "sin", "sitt", "sine", "vår", "vårt",  "våre", "hver", "hvert"};
// Written without dots and in lower case. Dotted forms are listed by their pieces, such as "f" and
// "eks", because the dot between them splits the words.
constexpr std::array<std::string_view, 35> kAbbreviations = {
    "pga", "ca",  "kl",  "osv", "bl",  "dvs", "f",   "eks", "mfl", "evt", "nr",  "inkl",
    "ekskl", "mht", "iht", "tlf", "jf", "vs",  "st",  "mv",  "etc", "ref", "hhv", "ifm",
    "ift", "mnd", "stk", "sek", "kr",  "mrd", "mill", "ps", "obs", "ang", "bla"};

// Compares exactly, so callers must pass the word in lower case.
template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view w) {
    return std::find(list.begin(), list.end(), w) != list.end();
}

bool all_white(std::string_view s) { return sorvi_text::trim(s).empty(); }
bool has_white(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto d = sorvi_text::decode_at(s, i);
        if (sorvi_text::is_whitespace(d.cp)) return true;
        i += d.len;
    }
    return false;
}

// The strongest of gaps [from, to), a tie going to the later; empty when none.
std::string strongest(const std::vector<std::string>& gaps, std::size_t from, std::size_t to) {
    std::optional<std::size_t> best;
    for (std::size_t g = from; g < to && g < gaps.size(); ++g)
        if (!best || gap_strength(gaps[g]) >= gap_strength(gaps[*best])) best = g;
    return best ? gaps[*best] : std::string();
}

// A dash, straight quote or ellipsis in `gap` that `reference` lacks.
bool brings_mark(std::string_view gap, std::string_view reference) {
    // The marks are compared slot by slot: a dash in the reference does not excuse a new quote or
    // ellipsis in the gap.
    const auto g = typography_marks(gap), r = typography_marks(reference);
    for (std::size_t k = 0; k < g.size(); ++k)
        if (g[k].second && !r[k].second) return true;
    return false;
}

// An empty string counts as one line and "\n" as two, so equal counts mean equal numbers of line
// breaks.
std::size_t lines(std::string_view s) { return std::count(s.begin(), s.end(), '\n') + 1; }

// The gap that ends a rebuilt sentence whose polished words after polished
// word `p` were refused, `candidate` being the one the polished sentence
// would give. Where the refused words began a sentence of their own, the
// break before it: an added sentence goes whole, its end mark with it. A
// question mark is never carried onto a dictated statement (a sentence the
// dictated text ends with "." or "!").
std::string end_after_refused(const std::vector<std::string>& pg, std::size_t p, std::size_t polished_end,
                              std::string_view dictated_end, std::string candidate) {
    // The gap at polished_end - 1 closes the sentence itself and is left to the candidate. With p
    // = 4 and polished_end = 9, gaps 4 to 7 are searched and the first sentence break wins.
    for (std::size_t g = p; g + 1 < polished_end && g < pg.size(); ++g)
        if (gap_kind(pg[g]) == 1) return pg[g];
    const auto question = [](std::string_view gap) { return gap.find('?') != std::string_view::npos; };
    // With a dictated end of ". " and a candidate of "? " the dictated end is returned. When the
    // dictation has no end mark at all, the candidate stands, question mark included.
    if (question(candidate) && !question(dictated_end) && !sentence_ends(std::string(dictated_end) + " ").empty())
        return std::string(dictated_end);
    return candidate;
}

enum Source { kPolished = 0, kDictated = 1 };
// One word of the rebuilt sentence. The index counts in the polished or the dictated words
// according to the source, so it must never be used without checking the source first.
struct Item {
    Source source;
    std::size_t index;
};

std::size_t change_sentence(const Alignment& a, const Change& c) {
    const std::size_t n = a.dictated_words.size();
    // A pure insertion has no dictated word to point at, so its insertion point is used, clamped
    // to the last word for one placed after the end. Needs at least one dictated word, or n - 1
    // would wrap.
    const std::size_t pos = c.dictated.empty() ? std::min(c.insert_at, n - 1) : c.dictated.front();
    std::size_t s = 0;
    // The last sentence that starts at or before the position wins. With starts 0, 5 and 9,
    // position 6 gives sentence 1.
    for (std::size_t k = 0; k < a.sentences.size(); ++k)
        if (a.sentences[k].dictated_start <= pos) s = k;
    return s;
}

std::ptrdiff_t count_of(const WordList& ws, std::string_view w) { return std::count(ws.begin(), ws.end(), w); }

// Counts how many times each one-word term is missing compared with the dictation, and swaps back
// that many of its spoken forms, but only those the text has in excess of the dictation. If a term
// was dictated twice and stands once, while a spoken form stands once more than dictated, one
// occurrence of that form is replaced.
std::string restore_terms(std::string text, std::string_view dictated, const GuardContext& ctx) {
    const WordList dictated_lower = span_lower_words(dictated);
    for (const auto& term : ctx.terms) {
        const std::string lower = sorvi_text::to_lower(term);
        // The counting below goes word by word, so a term with a space in it could not be matched.
        if (lower.find(' ') != std::string::npos) continue;
        std::vector<std::string> variants;
        for (const auto& [spoken, written] : ctx.spoken_to_written)
            if (spoken.size() == 1 && written.contains(WordList{lower})) variants.push_back(spoken[0]);
        // Several spoken entries may lead to the same term. Sorting makes equal ones adjacent for
        // the removal and fixes the order in which variants are tried.
        std::sort(variants.begin(), variants.end());
        variants.erase(std::unique(variants.begin(), variants.end()), variants.end());
        if (variants.empty()) continue;
        std::ptrdiff_t lost = count_of(dictated_lower, lower) - count_of(span_lower_words(text), lower);
        for (const auto& v : variants) {
            if (lost <= 0) break;
            // Counted afresh for each variant, because an earlier one may already have changed the
            // text.
            const WordList current = span_lower_words(text);
            const std::ptrdiff_t surplus = count_of(current, v) - count_of(dictated_lower, v);
            // Spoken forms the user dictated are not surplus, so their number is preserved. A zero
            // or negative result means this variant has nothing to give back.
            std::ptrdiff_t take = std::min(lost, surplus);
            if (take <= 0) continue;
            lost -= take;
            std::string out;
            std::size_t at = 0;
            for (const auto& [s, e] : word_spans(text)) {
                if (take == 0) break;
                if (sorvi_text::to_lower(text.substr(s, e - s)) != v) continue;
                out += text.substr(at, s - at);
                out += term;
                at = e;
                --take;
            }
            out += text.substr(at);
            // Assigned only after the loop, since the spans are byte offsets into the old text.
            text = std::move(out);
        }
    }
    return text;
}

// The lower-cased word that ends at or before `at`; empty when none.
std::string word_before(std::string_view text, std::size_t at) {
    std::string_view word;
    for (const auto& [s, e] : word_spans(text)) {
        if (e > at) break;
        word = text.substr(s, e - s);
    }
    return sorvi_text::to_lower(word);
}

// A sentence rebuilt around refused changes keeps every end mark the
// dictated sentence has, after the same word and of its kind: a rebuild
// that would make a statement a question, a question a statement, or drop a
// stop gets the dictated mark back. Marks where the dictation had none are
// the rebuild's. None when a dictated mark finds no place in the rebuild.
std::optional<std::string> with_dictated_marks(std::string_view rebuilt, std::string_view dictated) {
    // The added space gives a mark that closes the text something after it, as it would have
    // before a following sentence.
    const auto marks = [](std::string_view text) { return sentence_ends(std::string(text) + " "); };
    const auto d = marks(dictated), r = marks(rebuilt);
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string_view>> kept;
    // Moves forward only, so marks are paired in order and no rebuilt mark is used twice. If the
    // dictation has marks after "ja" and "nei", and the rebuild after "ja", "da" and "nei", the
    // one after "da" is passed over and stays as it is.
    std::size_t j = 0;
    for (const auto& [start, end] : d) {
        const std::string word = word_before(dictated, start);
        while (j < r.size() && word_before(rebuilt, r[j].first) != word) ++j;
        if (j == r.size()) return std::nullopt;
        kept.emplace_back(r[j++], dictated.substr(start, end - start));
    }
    std::string out(rebuilt);
    // Replaced from the back, because a mark of another length would shift the offsets of those
    // after it.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
        out.replace(it->first.first, it->first.second - it->first.first, it->second);
    return out;
}

}  // namespace

// Takes the dot of an abbreviation out of the gap so that it is not read as a sentence end, and
// records the word's index so that the dot can be written back. In "ca. ti" the gap ". " becomes "
// " and the index of "ca" is stored; in "ca. Ti" the capital leaves the gap alone.
std::pair<std::vector<std::string>, std::set<std::size_t>> strip_abbreviation_dots(
    const std::vector<WordSpan>& words, const std::vector<std::string>& gaps) {
    std::vector<std::string> out = gaps;
    std::set<std::size_t> dots;
    for (std::size_t i = 0; i + 1 < words.size() && i < gaps.size(); ++i) {
        const std::string& g = gaps[i];
        if (!in(kAbbreviations, sorvi_text::to_lower(words[i].text)) || !g.starts_with('.')) continue;
        const std::string rest = g.substr(1);
        // Another mark after the dot, as in ".,", also leaves the gap untouched. The last word is
        // never considered, having no next word to judge by.
        if (!all_white(rest) || !starts_lowercase(words[i + 1].text)) continue;
        out[i] = rest.empty() ? " " : rest;
        dots.insert(i);
    }
    return {std::move(out), std::move(dots)};
}

// Returns the indices in [start, end) that may go even though the whole range may not. The longest
// acceptable window is taken first, the leftmost among equals, and the parts on either side are
// searched the same way. If [1, 3) is accepted in [0, 5), then [0, 1) and [3, 5) follow. Every
// nested range is shorter, so the recursion ends.
std::set<std::size_t> clean_windows(Alignment& a, std::size_t start, std::size_t end) {
    std::set<std::size_t> out;
    if (end <= start) return out;
    for (std::size_t len = end - start; len >= 1; --len) {
        for (std::size_t i = start; i + len <= end; ++i) {
            const auto v = judge_removal(a, i, i + len, false);
            // A window that depends on a restart or a correction is not taken, even when the judge
            // accepts it.
            const bool clean = v.ok && std::all_of(v.kinds.begin(), v.kinds.end(), [](RemovalKind k) {
                return k == RemovalKind::Repetition || k == RemovalKind::OddWords || k == RemovalKind::FillerSounds ||
                       k == RemovalKind::FillerWords;
            });
            if (!clean) continue;
            for (std::size_t x = i; x < i + len; ++x) out.insert(x);
            auto left = clean_windows(a, start, i);
            auto right = clean_windows(a, i + len, end);
            out.insert(left.begin(), left.end());
            out.insert(right.begin(), right.end());
            return out;
        }
    }
    return out;
}

// Used for a dictated gap placed where the polished text has no sentence end: ". " against " "
// becomes " ", while against ". " it is unchanged. Blank results shrink to one space unless they
// hold a line break.
std::string demote_gap(std::string_view gap, std::string_view reference) {
    std::string out(gap);
    if (sentence_ends(reference).empty()) {
        const auto ends = sentence_ends(gap);
        // Erased from the back so the earlier offsets stay valid.
        for (auto it = ends.rbegin(); it != ends.rend(); ++it) out.erase(it->first, it->second - it->first);
    }
    if (all_white(out) && out.find('\n') == std::string::npos) out = " ";
    return out;
}

// Keeps two words from running together: a gap without white space gives way to the whole
// reference if that has some, so "-" against " " becomes " ".
std::string keep_spacing(std::string_view gap, std::string_view reference) {
    return !has_white(gap) && has_white(reference) ? std::string(reference) : std::string(gap);
}

// Gives half-open byte ranges of letters, digits and underscores. A hyphen belongs to the word
// only when a word character follows, so "e-post" is one word, while "a--b" is two.
std::vector<std::pair<std::size_t, std::size_t>> word_spans(std::string_view text) {
    auto word_char = [](char32_t c) { return c == '_' || sorvi_text::is_alphanumeric(c); };
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto d = sorvi_text::decode_at(text, i);
        if (!word_char(d.cp)) {
            i += d.len;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size()) {
            d = sorvi_text::decode_at(text, i);
            if (word_char(d.cp)) {
                i += d.len;
            } else if (d.cp == '-' && i + 1 < text.size() && word_char(sorvi_text::decode_at(text, i + 1).cp)) {
                i += 1;
            } else {
                break;
            }
        }
        out.emplace_back(start, i);
    }
    return out;
}

WordList span_lower_words(std::string_view text) {
    WordList out;
    for (const auto& [s, e] : word_spans(text)) out.push_back(sorvi_text::to_lower(text.substr(s, e - s)));
    return out;
}

std::optional<SentenceContext> prepare(std::string_view dictated, std::string_view polished, const GuardContext& ctx,
                                       const ConfirmedPairs& confirmed) {
    // The alignment stays in this local until the end, because the verdicts, gaps and names are
    // all read from it before it is moved into the context.
    auto a = build_alignment(dictated, polished);
    if (!a) return std::nullopt;
    SentenceContext c;
    c.verdicts = judge_changes(*a, ctx, confirmed);
    std::tie(c.dictated_gaps, c.dictated_dots) = strip_abbreviation_dots(a->dictated_words, a->dictated_gaps);
    std::tie(c.polished_gaps, c.polished_dots) = strip_abbreviation_dots(a->polished_words, a->polished_gaps);
    // Lower-cased words whose capital is kept inside a sentence: the known terms, plus words
    // written with a capital in mid-sentence in either text. A capital after a sentence break
    // proves nothing and is not collected.
    for (const auto& t : ctx.terms) c.names.insert(sorvi_text::to_lower(t));
    auto mid_capitals = [&](const std::vector<WordSpan>& ws, const std::vector<std::string>& gaps) {
        if (ws.size() < 2) return;
        for (std::size_t i = 1; i < ws.size(); ++i)
            if (starts_with_capital(ws[i].text) && gap_kind(gaps[i - 1]) == 0)
                c.names.insert(sorvi_text::to_lower(ws[i].text));
    };
    mid_capitals(a->dictated_words, c.dictated_gaps);
    mid_capitals(a->polished_words, c.polished_gaps);
    c.alignment = std::move(*a);
    return c;
}

// Returns the rebuilt text of sentence k, or nothing when k is out of range or no polished word
// would remain. Strict mode also undoes accepted changes whose verdict count is not 0. The context
// is not const because judging removals writes to the alignment.
std::optional<std::string> repair_sentence(SentenceContext& c, std::size_t k, bool strict) {
    Alignment& a = c.alignment;
    if (k >= a.sentences.size()) return std::nullopt;
    const Sentence& sent = a.sentences[k];
    const bool last_sentence = k + 1 == a.sentences.size();
    std::map<std::size_t, std::size_t> change_at_step;
    // A change may span several steps but is handled once, at its first, which keeps the items in
    // reading order.
    for (std::size_t x = 0; x < a.changes.size(); ++x) change_at_step.emplace(a.changes[x].first_step, x);

    // 1. The keep list.
    std::vector<Item> items;
    for (std::size_t s = 0; s < a.steps.size(); ++s) {
        const AlignOp& op = a.steps[s];
        // Unchanged words are taken from the polished side, so its spelling and punctuation carry
        // over, but they are assigned to a sentence by their dictated position.
        if (op.kind == OpKind::Same && op.dictated >= sent.dictated_start && op.dictated < sent.dictated_end)
            items.push_back({kPolished, op.polished});
        const auto it = change_at_step.find(s);
        if (it == change_at_step.end()) continue;
        const Change& ch = a.changes[it->second];
        if (change_sentence(a, ch) != k) continue;
        const WordVerdict& v = c.verdicts[it->second];
        // An accepted deletion adds nothing here, as it has no polished words.
        if (v.ok && (!strict || v.count == 0)) {
            for (auto p : ch.polished) items.push_back({kPolished, p});
        } else if (!ch.dictated.empty() && !ch.polished.empty()) {
            // A refused replacement brings back the dictated words, though not the hesitation
            // sounds among them.
            for (auto i : ch.dictated)
                if (!guard::is_filler_sound(a.dictated_lower[i])) items.push_back({kDictated, i});
        } else if (!ch.dictated.empty()) {
            // A refused deletion may still lose its harmless parts: if two of six words are a
            // plain repetition, the other four return. A refused insertion matches no branch, and
            // its words are simply left out.
            const std::size_t from = ch.dictated.front(), to = ch.dictated.back() + 1;
            std::set<std::size_t> removable;
            // The window search grows quickly with length; 16 words already give 136 windows at
            // the first level. Longer runs lose only their filler sounds.
            if (to - from < 17) {
                removable = clean_windows(a, from, to);
            } else {
                for (std::size_t i = from; i < to; ++i)
                    if (guard::is_filler_sound(a.dictated_lower[i])) removable.insert(i);
            }
            for (std::size_t i = from; i < to; ++i)
                if (!removable.contains(i)) items.push_back({kDictated, i});
        }
    }
    if (items.empty() || std::none_of(items.begin(), items.end(), [](const Item& x) { return x.source == kPolished; }))
        return std::nullopt;

    // In both lists, entry i is the text that follows word i.
    const auto& dg = c.dictated_gaps;
    const auto& pg = c.polished_gaps;
    const std::string_view dslice = sentence_texts(a, k).first;
    std::vector<std::optional<std::string>> gaps(items.size());

    // 3. Gaps between items of one source.
    for (std::size_t x = 0; x + 1 < items.size(); ++x) {
        const Item &l = items[x], &r = items[x + 1];
        if (l.source == kDictated && r.source == kDictated) {
            // When words between two restored ones were dropped, their gaps compete: for indices 3
            // and 6, the strongest of gaps 3, 4 and 5 is used.
            gaps[x] = r.index == l.index + 1 ? dg[l.index] : strongest(dg, l.index, r.index);
        } else if (l.source == kPolished && r.source == kPolished) {
            const auto dl = a.polished_to_dictated[l.index], dr = a.polished_to_dictated[r.index];
            // True when the two words are also neighbours in the dictation, so that a single
            // dictated gap exists to compare with and fall back on.
            const bool joined = dl && dr && *dr == *dl + 1;
            std::string cand;
            if (r.index == l.index + 1) {
                cand = pg[l.index];
            } else {
                bool same_strength = true;
                for (std::size_t g = l.index; g < r.index; ++g)
                    same_strength = same_strength && gap_strength(pg[g]) == gap_strength(pg[l.index]);
                // Polished words between the two were refused. Equal gaps around them yield the
                // first one, whereas the strongest-gap search would pick the last.
                cand = same_strength && joined ? pg[l.index] : strongest(pg, l.index, r.index);
            }
            if (!joined) {
                // There is no single dictated gap to return to here, so a mark foreign to the
                // dictated sentence becomes a plain space.
                gaps[x] = brings_mark(cand, dslice) ? std::string(" ") : cand;
            } else {
                const std::string& dgap = dg[*dl];
                // The polished gap is dropped if it brings in a mark or odd character the dictated
                // sentence does not use, or changes the number of line breaks: " " against a
                // dictated "\n" counts 1 line against 2.
                const bool unfit = brings_mark(cand, dslice) || (has_odd_char(cand) && !has_odd_char(dslice)) ||
                                   lines(cand) != lines(dgap);
                gaps[x] = unfit ? dgap : cand;
            }
        }
    }

    // 4. Gaps around runs of dictated items.
    for (std::size_t u = 0; u < items.size();) {
        if (items[u].source != kDictated) {
            ++u;
            continue;
        }
        std::size_t v = u;
        while (v + 1 < items.size() && items[v + 1].source == kDictated) ++v;
        const std::size_t iu = items[u].index, iv = items[v].index;
        // L and R are the gaps the dictation had before and after the run. The first dictated word
        // has none before it.
        const std::string L = iu > 0 ? dg[iu - 1] : std::string();
        const std::string R = dg[iv];
        if (u == 0) {
            // A run that opens the sentence always has a polished item after it, because at least
            // one exists, so only the gap on its right is set here.
            gaps[v] = keep_spacing(R, R);
        } else {
            const std::size_t p = items[u - 1].index;
            std::string before, after;
            if (v + 1 < items.size()) {
                const std::size_t p2 = items[v + 1].index;
                // The run was put between two adjacent polished words, so one polished gap must
                // serve two places. It goes to the side where the dictation paused more strongly,
                // and the other side gets its dictated gap without a sentence end the polished
                // text lacks.
                if (p2 == p + 1) {
                    const std::string& g = pg[p];
                    const int sl = gap_strength(L), sr = gap_strength(R);
                    if (sl < sr || (sl == sr && !in(kFunctionWords, a.dictated_lower[iu]))) {
                        before = demote_gap(L, g);
                        after = g;
                    } else {
                        before = g;
                        after = demote_gap(R, g);
                    }
                } else {
                    // The run stands in for polished words, so the gaps on both outer sides exist:
                    // with p = 4 and p2 = 7 they are gaps 4 and 6.
                    before = pg[p];
                    after = pg[p2 - 1];
                }
            } else {
                before = L;
                after = end_after_refused(pg, p, sent.polished_end, dg[sent.dictated_end - 1],
                                          last_sentence ? pg.back() : strongest(pg, p, sent.polished_end));
            }
            gaps[u - 1] = keep_spacing(before, L);
            gaps[v] = keep_spacing(after, R);
        }
        u = v + 1;
    }

    // 5. After a polished last item.
    if (items.back().source == kPolished) {
        const std::size_t p = items.back().index;
        std::string end = last_sentence ? pg.back() : strongest(pg, p, sent.polished_end);
        // If p is not the sentence's last polished word, those after it were refused, and their
        // end mark must not be taken over unchecked.
        gaps.back() = p + 1 < sent.polished_end
                          ? end_after_refused(pg, p, sent.polished_end, dg[sent.dictated_end - 1], std::move(end))
                          : std::move(end);
    }

    // 6. Lead, 7. words.
    std::string out;
    // Only the first sentence has text before its first word; for later ones that gap belongs to
    // the end of the previous piece.
    if (k == 0) {
        const auto& first = items.front();
        out = first.source == kDictated ? a.dictated.substr(0, a.dictated_words[0].start)
                                        : a.polished.substr(0, a.polished_words[0].start);
    }
    const bool polished_starts_capital = starts_with_capital(a.polished_words[0].text);
    for (std::size_t x = 0; x < items.size(); ++x) {
        // 1 means the word starts a sentence and gets a capital, 0 means it stands inside one and
        // may lose it, and other values leave its case alone. The first sentence uses 2 when the
        // polished text itself opens without a capital.
        int context;
        if (x == 0) context = k == 0 ? (polished_starts_capital ? 1 : 2)
                                     : gap_kind(sent.polished_start > 0 ? pg[sent.polished_start - 1] : std::string());
        else context = gap_kind(gaps[x - 1].value_or(" "));
        const Item& item = items[x];
        std::string word;
        if (item.source == kDictated) {
            const std::size_t i = item.index;
            word = a.dictated_words[i].text;
            if (context == 1) {
                if (is_lowercase_word(word)) word = capitalize(word);
            } else if (context == 0) {
                // A dictated word that opened a sentence but now stands inside one loses its
                // capital, unless it is a known name. A capital the dictation had in mid-sentence
                // is kept.
                const bool began = i == 0 || gap_kind(dg[i - 1]) == 1;
                if (is_title_case(word) && began && !c.names.contains(a.dictated_lower[i])) word = decapitalize(word);
            }
            if (c.dictated_dots.contains(i)) word += ".";
        } else {
            const std::size_t p = item.index;
            word = a.polished_words[p].text;
            const auto matched = a.polished_to_dictated[p];
            if (matched) {
                const std::string& d = a.dictated_words[*matched].text;
                // Dictated spelling with a capital inside wins over the polished one, so "pH"
                // replaces "ph". Words in all capitals on either side are exempt.
                if (base::has_inner_capital(d) && !is_all_caps(d) && word != d && !is_all_caps(word)) word = d;
            }
            if (context == 1) {
                if (is_lowercase_word(word)) word = capitalize(word);
            } else if (context == 0) {
                // The polished text began a sentence at this word, so its capital may come from
                // the position alone.
                const bool broke = (p == 0 && polished_starts_capital) || (p > 0 && gap_kind(pg[p - 1]) == 1);
                if (broke && is_title_case(word)) {
                    bool keep = c.names.contains(sorvi_text::to_lower(word));
                    // A matching dictated word that was not lower case in mid-sentence shows the
                    // capital belongs to the word. The first dictated word is excluded, as it has
                    // no gap before it and its capital proves nothing.
                    if (!keep && matched && *matched != 0) {
                        const std::size_t i = *matched;
                        keep = !starts_lowercase(a.dictated_words[i].text) && gap_kind(dg[i - 1]) != 1;
                    }
                    if (!keep) word = decapitalize(word);
                }
            }
            if (c.polished_dots.contains(p)) word += ".";
        }
        out += word;
        out += gaps[x].value_or(" ");
    }
    return out;
}

SentencePassResult sentence_guard(std::string_view dictated, std::string_view polished, const GuardContext& ctx,
                                  const ConfirmedPairs& confirmed) {
    const auto R = guard_sentences(dictated, polished, ctx, confirmed);
    // The kept flags, reasons and counts stay those of this first pass; later rescues show only in
    // the text and in the salvaged number.
    SentencePassResult out{R.text, R.kept, R.reasons, R.sentences_total, R.sentences_kept, 0};
    std::string current = R.text;
    if (R.sentences_total > 0 && R.sentences_kept < R.sentences_total) {
        auto c = prepare(dictated, polished, ctx, confirmed);
        // The kept flags are indexed by the guard's sentences and the pieces by the alignment's,
        // so the two counts must agree.
        if (c && c->alignment.sentences.size() == R.sentences_total) {
            std::vector<std::string> pieces;
            for (std::size_t j = 0; j < R.sentences_total; ++j) {
                const auto [D, P] = sentence_texts(c->alignment, j);
                pieces.emplace_back(R.kept[j] ? P : D);
            }
            auto join = [](const std::vector<std::string>& ps) {
                std::string s;
                for (const auto& p : ps) s += p;
                return s;
            };
            auto passes = [](const WordGuardResult& r) {
                return r.sentences_total > 0 && r.sentences_kept == r.sentences_total;
            };
            // The baseline check: the joined pieces must pass in full and give the same text as
            // the first pass. Otherwise no repair is tried and the first result stands.
            const auto R0 = guard_sentences(dictated, join(pieces), ctx, confirmed);
            if (passes(R0) && R0.text == R.text) {
                for (std::size_t k = 0; k < R.sentences_total; ++k) {
                    if (R.kept[k]) continue;
                    const std::string dslice(sentence_texts(c->alignment, k).first);
                    // The loose rebuild is tried first as it keeps more of the polish; the strict
                    // one is used only if that fails.
                    for (bool strict : {false, true}) {
                        auto T = repair_sentence(*c, k, strict);
                        if (T) T = with_dictated_marks(*T, dslice);
                        // A rebuild equal to the dictation gains nothing over the piece already in
                        // place.
                        if (!T || *T == dslice) continue;
                        auto trial = pieces;
                        trial[k] = *T;
                        // The whole text is judged, with earlier rescues in place, so a rebuild
                        // must also fit its neighbours. Each refused sentence costs at most two
                        // such runs.
                        const auto Rt = guard_sentences(dictated, join(trial), ctx, confirmed);
                        if (passes(Rt) && Rt.text != current) {
                            pieces = std::move(trial);
                            current = Rt.text;
                            ++out.salvaged;
                            break;
                        }
                    }
                }
            }
        }
    }
    // Runs on every path, also when no sentence was refused.
    out.text = restore_terms(std::move(current), dictated, ctx);
    return out;
}

}  // namespace polish::helhet::vakt2
