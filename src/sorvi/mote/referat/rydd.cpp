/*
 * Checks a summary sentence by sentence against the source text and the lists of decisions and
 * tasks, and drops whole sentences instead of rewriting them. It also measures how alike
 * neighbouring sections are by their stems and folds one section into the next or previous, and
 * strips a leading time word from an earlier value. The functions hold no state between calls; the
 * stems and overlaps come from `regler`, so a change to the stemming there shifts the results
 * here.
 */
#include "sorvi/mote/referat/rydd.h"

#include <algorithm>
#include <cstdint>

#include "sorvi/mote/referat/oppsett.h"
#include "sorvi/mote/referat/patterns.h"
#include "sorvi_text/unicode.h"

namespace sorvi::mote::referat::rydd {

namespace {

// The value of a counted claim's number ("tre", "3"); none when too large.
std::optional<std::uint64_t> count_value(std::string_view word) {
    // Only lower-case spellings are listed, so the caller lowers the word first. Words not found
    // here are read as digits.
    static const std::pair<std::string_view, std::uint64_t> words[] = {
        {"en", 1}, {"én", 1}, {"ett", 1}, {"to", 2},  {"tre", 3},  {"fire", 4}, {"fem", 5},
        {"seks", 6}, {"sju", 7}, {"syv", 7}, {"åtte", 8}, {"ni", 9}, {"ti", 10}};
    for (const auto& [w, v] : words)
        if (w == word) return v;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < word.size();) {
        const auto d = sorvi_text::decode_at(word, i);
        i += d.len;
        // \d is any decimal digit; only ASCII ones carry a value we can count.
        if (d.cp < U'0' || d.cp > U'9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
        // The check above keeps `v` low enough that ten times it plus 9 still fits. "12" is read
        // as 1, then 1 * 10 + 2.
        v = v * 10 + (d.cp - U'0');
    }
    return v;
}

StemSet section_stems(const Seksjon& s) {
    StemSet out = regler::stems(s.tittel);
    for (const auto& l : s.punkter) out.merge(regler::stems(l.tekst));
    return out;
}

}  // namespace

std::string clean_summary(std::string_view summary, std::string_view source) {
    std::vector<std::string> kept;
    for (auto& s : oppsett::sentences(summary)) {
        // The limit counts kept sentences, so a dropped one makes room for a later one.
        if (kept.size() == kSummarySentences) break;
        if (regler::FIRST_PERSON->is_match(s)) continue;
        bool unknown_number = false;
        for (const auto& m : regler::NUMBER->find_all(s))
            if (source.find(m[0]) == std::string_view::npos) unknown_number = true;
        if (unknown_number) continue;
        kept.push_back(std::move(s));
    }
    return tekst::join(kept, " ");
}

// Without items nothing is backed, but a claim without stems passes, as it has nothing to check.
// Otherwise one item must share two stems and half of the smaller set, or several must cover the
// claim together. With 10 stems in the claim and in each of two items, sharing 4 each fails alone
// at 0.4, but if those are 8 different stems they cover 0.8 and pass.
bool claim_backed(std::string_view claim, const std::vector<std::string>& items) {
    if (items.empty()) return false;
    const StemSet s = regler::stems(claim);
    if (s.empty()) return true;
    StemSet all;
    std::size_t sharing = 0;
    for (const auto& item : items) {
        StemSet t = regler::stems(item);
        if (!t.empty()) {
            const bool s_smaller = s.size() <= t.size();
            const std::size_t o = s_smaller ? regler::count_shared(s, t) : regler::count_shared(t, s);
            const std::size_t smaller = std::min(s.size(), t.size());
            if (o >= 2 && double(o) / double(smaller) >= 0.5) return true;
        }
        if (regler::count_shared(s, t) >= 2) ++sharing;
        // Must come after the counts: `merge` moves stems out of `t`, leaving only those `all`
        // already had.
        all.merge(t);
    }
    return sharing >= 2 && double(regler::count_shared(s, all)) / double(s.size()) >= 0.7;
}

KeptText drop_unbacked_claims(std::string_view summary, const std::vector<std::string>& decisions,
                              const std::vector<std::string>& tasks) {
    KeptText out;
    std::vector<std::string> kept;
    for (auto& s : oppsett::sentences(summary)) {
        // An open question about a decision is no claim that one was made. The task test has no
        // such exception.
        const bool decision = DECIDED_WORDS->is_match(s) && !regler::OPEN_QUESTION->is_match(s);
        const bool task = TASK_WORDS->is_match(s);
        bool fails = false;
        if (decision || task) {
            std::vector<std::string> pieces;
            std::size_t from = 0;
            for (const auto& m : AT_WORD->find_all(s)) {
                pieces.push_back(s.substr(from, m.start() - from));
                from = m.end();
            }
            pieces.push_back(s.substr(from));
            std::vector<std::string> clauses;
            if (pieces.size() >= 2) {
                // The part before the first "at" only introduces the claim and is not checked.
                // Clauses with fewer than two stems say too little to check and are skipped; if
                // none remain, the sentence passes this test.
                for (std::size_t i = 1; i < pieces.size(); ++i)
                    if (regler::stems(pieces[i]).size() >= 2) clauses.push_back(pieces[i]);
            } else {
                clauses.push_back(s);
            }
            for (const auto& c : clauses) {
                // A sentence worded as both decision and task may find its backing in either list,
                // but one unbacked clause drops all of it.
                const bool backed = (decision && claim_backed(c, decisions)) || (task && claim_backed(c, tasks));
                if (!backed) fails = true;
            }
        }
        // Runs for every sentence, also those without decision or task words. A count must match
        // the list exactly: "to oppgaver" fails when there are three tasks, and so does a number
        // too large to read.
        for (const auto& m : COUNTED_DECISIONS->find_all(s)) {
            const std::string noun = sorvi_text::to_lower(m[2]);
            const std::size_t expected = noun.starts_with("oppgave") ? tasks.size() : decisions.size();
            const auto value = count_value(sorvi_text::to_lower(m[1]));
            if (!value || *value != expected) fails = true;
        }
        if (fails)
            ++out.removed;
        else
            kept.push_back(std::move(s));
    }
    out.text = tekst::join(kept, " ");
    return out;
}

double section_likeness(const StemSet& stems, const Seksjon& section) {
    return regler::stem_overlap(stems, section_stems(section));
}

// A first or last section lacks one neighbour, and that side keeps the default value of
// `Likeness`.
Likeness neighbour_likeness(const std::vector<Seksjon>& sections, std::size_t i) {
    Likeness out;
    const StemSet s = section_stems(sections.at(i));
    if (i > 0) out.previous = section_likeness(s, sections[i - 1]);
    if (i + 1 < sections.size()) out.next = section_likeness(s, sections[i + 1]);
    return out;
}

// The points go to the end of the previous section or the front of the next, which keeps their
// order across sections; the folded section's title is lost. The chosen neighbour must exist,
// because the section is already removed when `at` would throw.
void fold_section(std::vector<Seksjon>& sections, std::size_t i, Fold direction) {
    Seksjon taken = std::move(sections.at(i));
    sections.erase(sections.begin() + static_cast<std::ptrdiff_t>(i));
    if (direction == Fold::IntoPrevious) {
        auto& into = sections.at(i - 1).punkter;
        into.insert(into.end(), taken.punkter.begin(), taken.punkter.end());
    } else {
        // After the erase the next section has moved down to `i`.
        auto& into = sections.at(i).punkter;
        into.insert(into.begin(), taken.punkter.begin(), taken.punkter.end());
    }
}

}  // namespace sorvi::mote::referat::rydd

namespace sorvi::mote::referat::sky {

std::string strip_earlier_prefix(std::string_view earlier) {
    const std::string_view t = sorvi_text::trim(earlier);
    for (std::string_view word : {"først", "før", "tidligere", "opprinnelig"}) {
        if (t.size() <= word.size() || sorvi_text::to_lower(t.substr(0, word.size())) != word) continue;
        std::string_view rest = t.substr(word.size());
        if (rest.starts_with(':')) rest.remove_prefix(1);
        // A space must follow the word or its colon, so "Før: 500 kr" becomes "500 kr" while
        // "førstegang" stays whole. At most one word is removed, and a text that is only the word
        // is returned as it is.
        if (rest.empty() || !sorvi_text::is_whitespace(sorvi_text::decode_at(rest, 0).cp)) continue;
        rest = sorvi_text::trim_start(rest);
        if (!rest.empty()) return std::string(rest);
    }
    return std::string(t);
}

}  // namespace sorvi::mote::referat::sky
