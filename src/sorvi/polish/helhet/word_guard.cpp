/*
 * Gives one verdict per change, in the order of a.changes, which guard_sentences needs to pair
 * verdict c with change c. judge_changes settles confirmed pairs, swapped pronouns, insertions and
 * plain removals itself and hands the rest to judge_replacement. When a shorter wording is refused
 * there, it tries again with some leading or trailing dictated words judged as a removal.
 */
#include "sorvi/polish/helhet/word_guard.h"

#include <algorithm>

#include "sorvi/polish/helhet/removal.h"
#include "sorvi_text/unicode.h"

namespace polish::helhet::vakt2 {
namespace {

// A count above zero is charged to the budget in guard_sentences; a plain accepted() costs
// nothing.
WordVerdict accepted(std::uint64_t count = 0, double score = 1.0) { return {std::nullopt, count, score, true}; }
WordVerdict rejected(std::string_view reason) { return {reason, 0, 1.0, false}; }

bool any_of(const WordList& ws, bool (*pred)(std::string_view)) {
    return std::any_of(ws.begin(), ws.end(), [&](const auto& w) { return pred(w); });
}
bool number(std::string_view w) { return is_number_like(w); }
bool negation(std::string_view w) { return is_negation(w); }

// O_i ending in "a" written with "et", "en" or "er" instead.
bool written_form_change(std::string_view o, std::string_view p) {
    // "boka" has four characters and the stem "bok", so "boken" matches; a shorter word is never
    // taken as such a form.
    if (sorvi_text::char_count(o) < 4 || !o.ends_with('a')) return false;
    const auto stem = o.substr(0, o.size() - 1);
    for (std::string_view ending : {"et", "en", "er"})
        if (p.size() == stem.size() + 2 && p.starts_with(stem) && p.ends_with(ending)) return true;
    return false;
}

WordList slice(const WordList& ws, std::size_t from, std::size_t to) { return {ws.begin() + from, ws.begin() + to}; }

}  // namespace

bool pronoun_swapped(const WordList& dictated, const WordList& polished) {
    // A change that merely drops pronouns leaves p empty and is no swap.
    const auto p = pronouns_in(polished);
    return !p.empty() && p != pronouns_in(dictated);
}

WordVerdict judge_replacement(const WordList& O, const WordList& P, const GuardContext& ctx) {
    if (O.empty()) return rejected("ord_lagt_til");
    // This comes before the negation test, and the size condition lets words be joined but not
    // split.
    if (P.size() <= O.size() && compact_join(O) == compact_join(P)) return accepted();
    if (any_of(O, negation) || any_of(P, negation)) return rejected("negation");
    if (!ctx.term_by_tokens.empty() && ctx.term_by_tokens.contains(P)) {
        if (auto it = ctx.spoken_to_written.find(O); it != ctx.spoken_to_written.end() && it->second.contains(P))
            return accepted();
        // A term not listed for this spoken form must keep the number words and reach 0.4 on the
        // better of two likeness measures.
        if (number_words(O) != number_words(P)) return rejected("number_changed");
        if (std::max(normalized_levenshtein(compact_join(O), compact_join(P)), sequence_similarity(O, P)) >= 0.4)
            return accepted();
        return rejected("changed_term");
    }
    if (O.size() == P.size()) {
        std::optional<std::string_view> reason;
        std::uint64_t count = 0;
        double lowest = 1.0;
        for (std::size_t i = 0; i < O.size(); ++i) {
            const auto &o = O[i], &p = P[i];
            lowest = std::min(lowest, similarity(o, p));
            std::optional<std::string_view> r;
            if (number(o) || number(p)) r = "number_changed";
            else if (negation(o) || negation(p)) r = "negation";
            else if (!ctx.term_words.empty() && ctx.term_words.contains(p)) {
                if (std::max(normalized_levenshtein(o, p), similarity(o, p)) < 0.4) r = "changed";
            } else if (written_form_change(o, p) || sounds_alike(o, p)) {
                ++count;
            } else {
                r = "changed";
            }
            // The first refused position names the reason; accepted positions beside it do not
            // save the change.
            if (r && !reason) reason = r;
        }
        if (reason) return rejected(*reason);
        return count > 0 ? accepted(count, lowest) : accepted();
    }
    if (any_of(O, number) || any_of(P, number)) return rejected("number_changed");
    const std::size_t diff = O.size() > P.size() ? O.size() - P.size() : P.size() - O.size();
    // One word more or fewer can pass on the likeness of the whole sequence, at the cost of one
    // correction; a difference of two is refused.
    if (diff == 1) {
        const double s = sequence_similarity(O, P);
        if (s >= 0.75) return accepted(1, s);
    }
    return rejected(O.size() > P.size() ? "dropped" : "inserted");
}

std::vector<WordVerdict> judge_changes(Alignment& a, const GuardContext& ctx, const ConfirmedPairs& confirmed) {
    std::vector<WordVerdict> out;
    for (const auto& change : a.changes) {
        WordList O, P;
        for (auto i : change.dictated) O.push_back(a.dictated_lower[i]);
        for (auto j : change.polished) P.push_back(a.polished_lower[j]);
        // A confirmed pair wins over the pronoun and negation rules because it is looked up first.
        if (!confirmed.empty() && confirmed.contains({O, P})) {
            out.push_back(accepted());
            continue;
        }
        if (pronoun_swapped(O, P)) {
            out.push_back(rejected("pronomen_byttet"));
            continue;
        }
        if (O.empty()) {
            out.push_back(rejected("ord_lagt_til"));
            continue;
        }
        // The range is half-open, and first + h matches O[h] when the indices run without a hole.
        const std::size_t first = change.dictated.front(), last = change.dictated.back() + 1;
        if (P.empty()) {
            const auto r = judge_removal(a, first, last, false);
            out.push_back(r.ok ? accepted() : rejected(r.reason));
            continue;
        }
        WordVerdict v = judge_replacement(O, P, ctx);
        if (!v.ok && P.size() < O.size()) {
            const std::size_t most = std::min<std::size_t>(O.size() - 1, 8);
            // The shortest cut is tried first, front before back: for four dictated words and two
            // polished, h runs from 1 to 3. The removal is judged after the remainder has passed.
            for (std::size_t h = 1; h <= most; ++h) {
                auto front = judge_replacement(slice(O, h, O.size()), P, ctx);
                if (front.ok && judge_removal(a, first, first + h, false).ok) {
                    v = front;
                    break;
                }
                auto back = judge_replacement(slice(O, 0, O.size() - h), P, ctx);
                if (back.ok && judge_removal(a, last - h, last, false).ok) {
                    v = back;
                    break;
                }
            }
        }
        out.push_back(v);
    }
    return out;
}

}  // namespace polish::helhet::vakt2
