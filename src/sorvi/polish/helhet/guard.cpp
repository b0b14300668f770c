/*
 * Runs the sentence guard on a rewrite and, when the second hearing backs some of its changes,
 * runs it again with those changes accepted. The alignment from vakt2::prepare feeds heard_pairs,
 * which tests each change against the hearing's lower-case words, and a non-empty set of pairs
 * goes into the second sentence_guard call, whose result replaces the first. With no hearing
 * words, no alignment or no confirmed pair, the first result stands. Either way the text then
 * passes through repair_split_sentences, which edits it in place as the last step.
 */
#include "sorvi/polish/helhet/guard.h"

#include <algorithm>
#include <array>
#include <set>

#include "sorvi/polish/helhet/sentence_guard.h"
#include "sorvi_text/unicode.h"

namespace polish::helhet {
namespace {

// `run` occurs in `h` as a contiguous run.
bool contains_run(const WordList& h, const WordList& run) {
    // An empty run counts as found in any list; a run longer than h is not found.
    if (run.empty() || run.size() > h.size()) return run.empty();
    return std::search(h.begin(), h.end(), run.begin(), run.end()) != h.end();
}

WordList cat(std::initializer_list<const WordList*> parts) {
    WordList out;
    for (const auto* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

// Change x is judged with verdict x, so the two lists must be in the same order; surplus entries
// in the longer one are ignored. The pairs hold words and no positions, so the same swap made
// twice in the text gives one pair.
ConfirmedPairs heard_pairs(const vakt2::SentenceContext& c, const GuardContext& ctx, const WordList& H) {
    const Alignment& a = c.alignment;
    const WordList& O = a.dictated_lower;
    const WordList& P = a.polished_lower;
    auto protected_any = [&](const WordList& ws) {
        return std::any_of(ws.begin(), ws.end(), [&](const auto& w) { return is_protected_word(ctx, w); });
    };
    // Without a single aligned word there is nothing to anchor an insertion to, so insertions are
    // then skipped altogether.
    const bool any_aligned = std::any_of(a.dictated_to_polished.begin(), a.dictated_to_polished.end(),
                                         [](const auto& x) { return x.has_value(); });
    ConfirmedPairs out;
    const std::size_t count = std::min(a.changes.size(), c.verdicts.size());
    for (std::size_t x = 0; x < count; ++x) {
        const Change& ch = a.changes[x];
        const auto& v = c.verdicts[x];
        WordList OLD, NEW;
        for (auto i : ch.dictated) OLD.push_back(O[i]);
        for (auto j : ch.polished) NEW.push_back(P[j]);
        if (!OLD.empty() && !NEW.empty()) {
            // A swap that is ok with count 0 needs no support; one that is ok with another count
            // is still looked up in the hearing.
            if (v.ok && v.count == 0) continue;
            if (protected_any(OLD) || protected_any(NEW) || OLD.size() >= 5 || NEW.size() >= 5) continue;
            const auto [L, R] = vakt5::neighbours(O, ch.dictated);
            bool supported = false;
            // One neighbour is enough for a swap. For "kom på lørdag da" rewritten with "søndag",
            // a hearing with "på søndag" or with "søndag da" confirms it. At the start of the text
            // the right neighbour alone decides.
            if (L) {
                const WordList left{*L};
                supported = contains_run(H, cat({&left, &NEW}));
                if (!supported && R) {
                    const WordList right{*R};
                    supported = contains_run(H, cat({&NEW, &right}));
                }
            } else if (R) {
                const WordList right{*R};
                supported = contains_run(H, cat({&NEW, &right}));
            } else {
                // The swap covers the whole dictation, so there is no neighbour to lean on and the
                // hearing must equal the new words exactly.
                supported = H == NEW;
            }
            if (supported) out.insert({OLD, NEW});
        } else if (!OLD.empty()) {
            if (v.ok || OLD.size() > 4 || protected_any(OLD)) continue;
            const auto [L, R] = vakt5::neighbours(O, ch.dictated);
            // Both neighbours must stand side by side in the hearing, which shows that nothing was
            // heard between them. A deletion at the very start or end lacks one of them and is
            // therefore not confirmed.
            if (L && R && contains_run(H, {*L, *R})) out.insert({OLD, {}});
        } else if (!NEW.empty()) {
            if (v.ok || NEW.size() > 3 || !any_aligned) continue;
            const std::size_t p = ch.insert_at;
            // The dictated word at insert_at has to be aligned with a polished word that stands
            // before the inserted ones; otherwise the run built below would not match the order of
            // the rewrite.
            if (p >= O.size() || !a.dictated_to_polished[p] || *a.dictated_to_polished[p] >= ch.polished.front())
                continue;
            if (protected_any(NEW)) continue;
            WordList run{O[p]};
            run.insert(run.end(), NEW.begin(), NEW.end());
            // After the last dictated word there is no right neighbour, and the run ends with the
            // inserted words.
            if (p + 1 < O.size()) run.push_back(O[p + 1]);
            if (contains_run(H, run)) out.insert({{}, NEW});
        }
    }
    return out;
}

bool is_conjunction(std::string_view lower) {
    static constexpr std::array<std::string_view, 9> kList = {"og", "at", "men", "som", "enn", "hvis", "når", "mens", "fordi"};
    return std::find(kList.begin(), kList.end(), lower) != kList.end();
}

// Hyphens and underscores belong to the word, so the end of a compound such as "x-men" is not
// taken for the conjunction "men".
bool word_char(char32_t c) { return c == '_' || c == '-' || sorvi_text::is_alphanumeric(c); }

bool starts_sentence_before(std::string_view before) {
    const auto t = sorvi_text::trim_end(before);
    return t.empty() || t.ends_with('\n') || t.ends_with('.') || t.ends_with('!') || t.ends_with('?') || t.ends_with(':');
}

}  // namespace

// The word is compared as it is given, so it must already be lower-cased.
bool is_protected_word(const GuardContext& ctx, std::string_view w) {
    static constexpr std::array<std::string_view, 9> kWords = {"ett",  "nei",  "ikke",   "ikkje",    "aldri",
                                                               "ingen", "intet", "verken", "ingenting"};
    return is_number_like(w) || std::find(kWords.begin(), kWords.end(), w) != kWords.end() ||
           ctx.term_words.contains(std::string(w));
}

namespace vakt5 {
// The indices must be ascending, as just the first and the last are looked at. No indices, or an
// edge of the list, gives an empty optional.
std::pair<std::optional<std::string>, std::optional<std::string>> neighbours(const WordList& words,
                                                                             const std::vector<std::size_t>& indices) {
    std::optional<std::string> before, after;
    if (indices.empty()) return {before, after};
    if (indices.front() > 0 && indices.front() - 1 < words.size()) before = words[indices.front() - 1];
    if (indices.back() + 1 < words.size()) after = words[indices.back() + 1];
    return {before, after};
}
}  // namespace vakt5

// "Vi drar hvis. Det regner." becomes "Vi drar hvis det regner." and counts as one repair: "hvis"
// is a conjunction, and "Det" is neither a known name nor in capitals.
std::uint64_t repair_split_sentences(std::string& text, const std::vector<std::string>& protected_names) {
    if (text.empty()) return 0;
    // A word written with a capital in mid-sentence anywhere in the text is taken for a name.
    // "Kari" in "med Kari" thus keeps its capital after a removed stop as well.
    std::set<std::string> names(protected_names.begin(), protected_names.end());
    for (const auto& [s, e] : vakt2::word_spans(text)) {
        const std::string_view w = std::string_view(text).substr(s, e - s);
        if (starts_with_capital(w) && !starts_sentence_before(std::string_view(text).substr(0, s)))
            names.insert(sorvi_text::to_lower(w));
    }
    std::string out;
    std::uint64_t repairs = 0;
    std::size_t copy = 0;
    for (std::size_t dot = text.find('.', copy); dot != std::string::npos; dot = text.find('.', dot + 1)) {
        if (dot < copy) continue;
        std::size_t start = dot;
        // Walks back by whole characters, since æ, ø and å take two bytes, and stops at the copy
        // position because everything before it is already in `out`.
        while (start > copy) {
            const std::size_t prev = sorvi_text::prev_char_start(text, start);
            if (!word_char(sorvi_text::decode_at(text, prev).cp)) break;
            start = prev;
        }
        // The run must not reach back past the copy position.
        if (start == copy && start > 0 && word_char(sorvi_text::decode_at(text, sorvi_text::prev_char_start(text, start)).cp))
            continue;
        if (start == dot || !is_conjunction(sorvi_text::to_lower(std::string_view(text).substr(start, dot - start))))
            continue;
        std::size_t next = dot + 1;
        while (next < text.size() && text[next] == ' ') ++next;
        // At least one space must follow: "og.no" stays as it is, and so does a stop before a line
        // feed or at the end of the text.
        if (next == dot + 1 || next >= text.size()) continue;
        const char32_t first = sorvi_text::decode_at(text, next).cp;
        const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
                            std::u32string_view(U"æøåÆØÅ").find(first) != std::u32string_view::npos;
        if (!letter) continue;
        std::size_t end = next;
        while (end < text.size() && word_char(sorvi_text::decode_at(text, end).cp)) end += sorvi_text::decode_at(text, end).len;
        std::string word = text.substr(next, end - next);
        const auto cps = sorvi_text::chars_of(word);
        bool capitals = false;
        // Two leading capitals mark an abbreviation such as "NRK", which is left alone. A
        // one-letter word does not count as one and is lowered unless it is a known name.
        if (cps.size() >= 2) {
            bool upper = false, lower = false;
            for (std::size_t i = 0; i < 2; ++i) {
                upper = upper || sorvi_text::is_uppercase(cps[i]);
                lower = lower || sorvi_text::is_lowercase(cps[i]);
            }
            capitals = upper && !lower;
        }
        if (!capitals && !names.contains(sorvi_text::to_lower(word))) word = decapitalize(word);
        out += text.substr(copy, dot - copy);
        out += ' ';
        out += word;
        // Copying resumes after the joined word, and the next search starts there too. In "og.
        // Men. Han" the first stop goes, but "Men" is already written out, so the second stop
        // stays.
        copy = end;
        dot = end - 1;
        ++repairs;
    }
    out += text.substr(copy);
    text = std::move(out);
    return repairs;
}

GuardVerdict guard_text(std::string_view dictated, std::string_view polished, const GuardContext& ctx,
                        const std::vector<std::string>& protected_names, std::string_view hearing, bool has_hearing) {
    auto R = vakt2::sentence_guard(dictated, polished, ctx, {});
    GuardVerdict out;
    if (has_hearing && !hearing.empty()) {
        const WordList H = lower_words(hearing);
        if (!H.empty()) {
            if (auto c = vakt2::prepare(dictated, polished, ctx, {})) {
                const auto pairs = heard_pairs(*c, ctx, H);
                if (!pairs.empty()) {
                    R = vakt2::sentence_guard(dictated, polished, ctx, pairs);
                    // The number of distinct pairs handed to the second run, not of changes it let
                    // through.
                    out.heard = pairs.size();
                }
            }
        }
    }
    out.text = std::move(R.text);
    out.sentences_total = R.sentences_total;
    out.sentences_kept = R.sentences_kept;
    out.salvaged = R.salvaged;
    out.etter = repair_split_sentences(out.text, protected_names);
    return out;
}

}  // namespace polish::helhet
