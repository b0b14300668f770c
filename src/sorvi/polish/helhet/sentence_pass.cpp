/*
 * Decides sentence by sentence whether the rewrite or the dictated wording goes into the text.
 * guard_sentences builds one alignment, charges the word verdicts to their sentences, puts the
 * sentences still kept through check_sentence and then spends a budget of sound-alike corrections,
 * best scores first. A sentence moves from kept to refused and never back, and the first reason
 * found stays. The slices from sentence_texts point into the alignment, so it must outlive them.
 */
#include "sorvi/polish/helhet/sentence_pass.h"

#include <algorithm>
#include <limits>

#include "sorvi/polish/helhet/removal.h"
#include "sorvi/polish/helhet/word_guard.h"
#include "sorvi/polish/punct/punct.h"
#include "sorvi_text/unicode.h"

namespace polish::helhet::vakt2 {
namespace {

bool has(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

std::size_t line_breaks(std::string_view text) { return std::count(text.begin(), text.end(), '\n'); }

// The text ends with ".", "!" or "?" (closing quotes and brackets after it).
bool ends_with_mark(std::string_view text) {
    text = sorvi_text::trim_end(text);
    while (!text.empty() && std::string_view("\"')]").find(text.back()) != std::string_view::npos) text.remove_suffix(1);
    // These closers take several bytes in UTF-8, so they are matched as strings and not through
    // back().
    for (std::string_view closing : {"»", "”"})
        while (text.ends_with(closing)) text = sorvi_text::trim_end(text.substr(0, text.size() - closing.size()));
    return text.ends_with('.') || text.ends_with('!') || text.ends_with('?');
}

// The first failing check of a sentence still kept.
std::optional<std::string_view> check_sentence(const Alignment& a, const GuardContext& ctx, std::size_t j) {
    const auto [D, P] = sentence_texts(a, j);
    const auto dm = typography_marks(D), pm = typography_marks(P);
    // Both lists come from typography_marks in the same order, so index k compares the same mark;
    // dropping a mark is allowed, bringing in a new one is not.
    for (std::size_t k = 0; k < pm.size(); ++k)
        if (pm[k].second && !dm[k].second) return pm[k].first;
    if (has_odd_char(P) && !has_odd_char(D)) return "rart_tegn";
    if (line_breaks(D) != line_breaks(P)) return "linjeskift";
    // A rewrite may change a sentence's end mark, never leave it out.
    if (ends_with_mark(D) && !ends_with_mark(P)) return "slutt_borte";
    for (const auto& term : ctx.terms)
        if (has(D, term) && !has(P, term)) return "term_borte";
    if (!punct::keeps_grouped_numbers(D, P)) return "siffergruppe";
    const auto& s = a.sentences[j];
    for (const auto& op : a.steps) {
        if (op.kind != OpKind::Same || op.dictated < s.dictated_start || op.dictated >= s.dictated_end) continue;
        const std::string& d = a.dictated_words[op.dictated].text;
        const std::string& p = a.polished_words[op.polished].text;
        // Paired words can still differ in capitals: "eTest" turned into "etest" is refused, while
        // "ETEST" passes.
        if (base::has_inner_capital(d) && !is_all_caps(d) && p != d && !is_all_caps(p)) return "merke_skrivemaate";
    }
    std::size_t let_go = 0;
    for (auto i : a.window.removed_negations) let_go += i >= s.dictated_start && i < s.dictated_end;
    // Two negations dictated and one let go by the removal check still need at least one in the
    // rewrite (2 > 1); one dictated and one let go need none.
    if (count_negations(D) > let_go && count_negations(P) == 0) return "negasjon_borte";
    return std::nullopt;
}

// A short closing line without punctuation ("Vennlig hilsen") gets no period.
bool drop_final_period(std::string_view dictated_all, std::string_view last_d) {
    if (!has(dictated_all, "\n")) return false;
    const auto trimmed = sorvi_text::trim_end(last_d);
    // The last line alone counts: after "Hei" and a line break, "Vennlig hilsen" is two words with
    // no end mark, so the period goes.
    const auto nl = trimmed.rfind('\n');
    const auto line = nl == std::string_view::npos ? trimmed : trimmed.substr(nl + 1);
    if (words(line).size() >= 3) return false;
    for (std::string_view end : {"!", ")", ".", ":", "?", "»", "…"})
        if (line.ends_with(end)) return false;
    return true;
}

}  // namespace

std::pair<std::string_view, std::string_view> sentence_texts(const Alignment& a, std::size_t j) {
    const auto& s = a.sentences;
    const bool last = j + 1 >= s.size();
    // The first slice begins at byte 0 and the last ends with the text, while the others run to
    // the next sentence's first word, so the slices join without gap or overlap.
    const std::size_t d0 = j == 0 ? 0 : a.dictated_words[s[j].dictated_start].start;
    const std::size_t p0 = j == 0 ? 0 : a.polished_words[s[j].polished_start].start;
    const std::size_t d1 = last ? a.dictated.size() : a.dictated_words[s[j + 1].dictated_start].start;
    const std::size_t p1 = last ? a.polished.size() : a.polished_words[s[j + 1].polished_start].start;
    return {std::string_view(a.dictated).substr(d0, d1 - d0), std::string_view(a.polished).substr(p0, p1 - p0)};
}

std::vector<std::pair<std::string_view, bool>> typography_marks(std::string_view text) {
    return {{"tankestrek", has(text, "–") || has(text, "—")},
            {"rett_anforsel", has(text, "\"")},
            {"ellipse", has(text, "...") || has(text, "…")}};
}

bool has_odd_char(std::string_view text) { return text.find_first_of("<>[]{}|\\^~`") != std::string_view::npos; }

std::size_t count_negations(std::string_view text) {
    std::size_t n = 0;
    for (const auto& w : lower_words(text)) n += is_negation(w);
    return n;
}

double min_score(const std::vector<std::pair<double, std::uint64_t>>& scores) {
    double low = std::numeric_limits<double>::infinity();
    for (const auto& [score, count] : scores)
        if (score < low) low = score;
    return low;
}

WordGuardResult guard_sentences(std::string_view dictated, std::string_view polished, const GuardContext& ctx,
                                const ConfirmedPairs& confirmed) {
    WordGuardResult out;
    const auto trimmed = sorvi_text::trim(dictated);
    if (words(trimmed).empty()) {
        out.text = std::string(dictated);
        return out;
    }
    // trimmed is a view into dictated, which the pointer difference needs.
    const std::string_view lead = dictated.substr(0, trimmed.data() - dictated.data());
    const std::string_view trail = dictated.substr(lead.size() + trimmed.size());
    auto a = build_alignment(dictated, polished);
    if (!a) {
        out.text = std::string(dictated);
        out.kept = {0};
        out.reasons = {"tomt"};
        out.sentences_total = 1;
        return out;
    }

    const std::size_t S = a->sentences.size(), n = a->dictated_words.size();
    std::vector<std::uint8_t> kept(S, 1);
    std::vector<std::optional<std::string_view>> reasons(S);
    std::vector<std::vector<std::pair<double, std::uint64_t>>> scores(S);
    // The judging takes the alignment by mutable reference and comes first; check_sentence reads
    // its window of removed negations afterwards.
    const auto verdicts = judge_changes(*a, ctx, confirmed);
    for (std::size_t c = 0; c < verdicts.size(); ++c) {
        const auto& change = a->changes[c];
        // An insertion after the last word has no word of its own, so it is charged to word n - 1.
        const std::size_t pos = change.dictated.empty() ? std::min(n - 1, change.insert_at) : change.dictated.front();
        std::size_t s = 0;
        // Sentence starts rise, so the last start not past pos wins: starts 0, 6 and 11 put word 8
        // in sentence 1.
        for (std::size_t k = 0; k < S; ++k)
            if (a->sentences[k].dictated_start <= pos) s = k;
        const auto& v = verdicts[c];
        if (v.count > 0) scores[s].emplace_back(v.score, v.count);
        if (!v.ok && kept[s]) {
            kept[s] = 0;
            reasons[s] = v.reason;
        }
    }
    for (std::size_t s = 0; s < S; ++s) {
        if (!kept[s]) continue;
        if (auto r = check_sentence(*a, ctx, s)) {
            kept[s] = 0;
            reasons[s] = r;
        }
    }

    // One correction per 25 words, but at least one: 60 words allow 2 and 10 words allow 1.
    const std::uint64_t budget = std::max<std::uint64_t>(n / 25, 1);
    std::vector<std::size_t> order;
    for (std::size_t s = 0; s < S; ++s)
        if (kept[s] && !scores[s].empty()) order.push_back(s);
    // A sentence ranks by its weakest correction; ties keep the order of the text.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return min_score(scores[y]) < min_score(scores[x]); });
    std::uint64_t total = 0;
    for (auto s : order) {
        std::uint64_t sum = 0;
        for (const auto& [score, count] : scores[s]) sum += count;
        // A sentence is taken whole or refused whole, and a smaller one after it can still fit:
        // with a budget of 2, costs of 1, 2 and 1 keep the first and the third.
        if (total + sum <= budget) {
            total += sum;
        } else {
            kept[s] = 0;
            reasons[s] = "for_mange_bytter";
        }
    }

    std::string joined;
    for (std::size_t s = 0; s < S; ++s) {
        ++out.sentences_total;
        out.kept.push_back(kept[s]);
        out.reasons.push_back(kept[s] ? std::nullopt : reasons[s]);
        const auto [D, P] = sentence_texts(*a, s);
        const bool last = s + 1 == S;
        if (kept[s]) {
            ++out.sentences_kept;
            std::string piece(last ? sorvi_text::trim_end(P) : P);
            if (last && drop_final_period(dictated, D) && piece.ends_with('.') && !piece.ends_with("..."))
                piece.pop_back();
            joined += punct::restore_no_break_spaces(D, piece);
        } else {
            joined += last ? sorvi_text::trim_end(D) : D;
        }
    }
    // The joined text is trimmed first, so the whitespace around the result is the dictated one.
    out.text = std::string(lead) + std::string(sorvi_text::trim(joined)) + std::string(trail);
    return out;
}

}  // namespace polish::helhet::vakt2
