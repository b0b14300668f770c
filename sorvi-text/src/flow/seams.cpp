/*
 * Repairs the punctuation between words, going by the words themselves and the pauses between
 * them. join_at_seam builds a Seam over the caller's separators, marks the words whose dot does
 * not end a sentence, and then runs the passes in a fixed order: false stops, opinion commas,
 * fragments, conjunctions. The passes edit the same separators in place, so a later pass sees what
 * an earlier one left. is_tag_span and is_free_span change nothing; they answer whether a run of
 * words is a filler phrase and whether a stretch of text stands apart from its neighbours.
 */
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "../text_util.h"
#include "sorvi_text/flow.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::flow {
namespace {

using detail::contains;
using List = std::initializer_list<std::string_view>;

// Compared with <=, so a pause of 1199 still counts as short and 1200 does not.
constexpr std::uint32_t kShortPause = 1199;
// Compared with <, so 799 allows a join and 800 does not.
constexpr std::uint32_t kJoinPause = 800;
// Also compared with <: a joined sentence has at most 20 words.
constexpr std::size_t kMaxJoinedWords = 21;

// Spelled as norm_word returns them: lowercase, inner dots kept, outer dots gone. An entry written
// "osv." would not match.
constexpr std::array<std::string_view, 27> kAbbreviations = {
    "kl", "ca", "nr", "osv", "dvs", "evt", "ev", "inkl", "ekskl", "tlf", "jf", "ref", "st", "bl.a",
    "f.eks", "t.o.m", "m.m", "m.fl", "o.l", "mht", "pga", "iht", "mva", "pst", "mr", "dr", "fig"};
constexpr std::array<std::string_view, 12> kMonths = {"januar", "februar", "mars",      "april",   "mai",      "juni",
                                                      "juli",   "august",  "september", "oktober", "november", "desember"};
// All 55 verbs of the seam rules.
constexpr std::array<std::string_view, 55> kVerbs = {
    "er",     "var",    "har",    "hadde",  "blir",   "ble",     "vart",   "kan",     "kunne",   "skal",  "skulle",
    "vil",    "ville",  "må",     "måtte",  "bør",    "burde",   "får",    "fikk",    "går",     "gikk",  "kommer",
    "kom",    "sa",     "sier",   "tror",   "trodde", "vet",     "visste", "veit",    "synes",   "syns",  "syntes",
    "heter",  "het",    "stemmer", "gjør",  "gjorde", "liker",   "likte",  "ser",     "tenker",  "mener", "betyr",
    "finnes", "fins",   "trenger", "bor",   "står",   "ligger",  "funker", "fungerer", "hjelper", "passer", "holder"};
constexpr std::array<std::string_view, 26> kReporting = {
    "sa",   "sier", "sagt",    "snakket", "snakka", "snakker", "nevnte", "nevner",   "avtalte", "avtala",
    "vet",  "veit", "ser",     "så",      "skjønner", "hørte", "hører",  "skrev",    "skriver", "kjenner",
    "husker", "jo", "kanskje", "sikkert", "nok",    "allerede"};
constexpr std::array<std::string_view, 17> kSubjects = {"eg",  "du",  "ho",   "vi",   "me",   "de",  "jeg", "han", "hun",
                                                        "dei", "det", "den", "man", "dere", "alle", "noen", "dette"};
constexpr std::array<std::string_view, 5> kArticles = {"en", "et", "ei", "ein", "eit"};
constexpr std::array<std::string_view, 12> kBinding = {"og",   "at",    "å",     "men",  "som",  "enn",
                                                       "hvis", "samt", "eller", "fordi", "både", "dersom"};
constexpr std::array<std::string_view, 48> kClauseStarters = {
    "og",     "så",     "men",     "eller",   "altså",  "ja",      "nei",   "jo",      "ok",      "okei",
    "da",     "nå",     "vel",     "fordi",   "at",     "som",     "jaha",  "javel",   "tja",     "jøss",
    "hei",    "nja",    "hva",     "hvorfor", "hvor",   "hvem",    "når",   "hvordan", "hvilken", "hvilket",
    "hvilke", "kva",    "kor",     "kven",    "kvifor", "korleis", "hallo", "heisann", "hilsen",  "mvh",
    "vennlig", "kjære", "beste",   "god",     "takk",   "ha",      "ses",   "sees"};
constexpr std::array<std::string_view, 10> kOpinion = {"tror",   "syns",   "synes",  "antar",  "trodde",
                                                       "syntes", "håper",  "håpet",  "tenker", "tenkte"};
constexpr std::array<std::string_view, 14> kNumbers = {"en",  "ei",  "to",  "ni",  "ti",   "ett",  "én",
                                                       "tre", "fem", "sju", "syv", "fire", "seks", "åtte"};
constexpr std::array<std::string_view, 13> kGreetings = {"ha",   "hei",   "mvh",   "god",    "ses",     "takk",   "sees",
                                                         "hallo", "beste", "hilsen", "kjære", "heisann", "vennlig"};
constexpr std::array<std::string_view, 14> kQuestions = {"hva",    "kva",    "kor",     "hvor",    "hvem",
                                                         "når",    "kven",   "hvilke",  "kvifor",  "hvorfor",
                                                         "hvordan", "hvilken", "hvilket", "korleis"};
constexpr std::array<std::string_view, 22> kOpeners = {"ja",  "jo",  "ok",  "og",   "da",   "at",    "nei",  "men",
                                                       "så",  "nå",  "vel", "som",  "tja",  "hei",   "nja",  "okei",
                                                       "jaha", "eller", "fordi", "javel", "jøss", "altså"};
constexpr std::array<std::string_view, 8> kClosers = {"og", "at", "da", "så", "men", "som", "eller", "fordi"};
constexpr std::array<std::string_view, 18> kAbbreviationWords = {"kl",  "ca",  "nr",   "ev",   "jf",    "dvs",
                                                                 "evt", "tlf", "ref",  "mht",  "pga",   "iht",
                                                                 "fig", "inkl", "bl.a", "ekskl", "f.eks", "t.o.m"};

// True for an empty string as well.
bool all_ascii_digits(std::string_view w) {
    return std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool has(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }
bool in(List list, std::string_view w) { return contains(list, w); }

// Working state for one call. seps[i] is the punctuation after word i, while pauses[i] is the
// pause before word i, so the seam between k and k + 1 is described by seps[k] and pauses[k + 1].
// seps points at the caller's strings, and edits to it are the result.
struct Seam {
    std::span<const std::string> words;
    std::span<std::string> seps;
    std::span<const std::uint32_t> pauses;
    std::size_t n;
    std::vector<std::string> norm;
    // Where true, a "." after the word does not end a sentence; "!" and "?" still do.
    std::vector<bool> no_end;

    // A missing pause reads as 0 and so counts as short, which lets the joining rules apply.
    std::uint32_t pause(std::size_t i) const { return i < pauses.size() ? pauses[i] : 0; }
    bool short_pause(std::size_t i, std::uint32_t limit) const { return pause(i) <= limit; }
    // Past the end this gives an empty word, which is in none of the word lists, so rules can look
    // several words ahead without checking bounds.
    const std::string& w(std::size_t i) const {
        static const std::string empty;
        return i < n ? norm[i] : empty;
    }
    bool ends_sentence(std::size_t i) const {
        return has(seps[i], '!') || has(seps[i], '?') || (has(seps[i], '.') && !no_end[i]);
    }
    // Narrower than ends_sentence: the passes take away or replace a stop on this test, which
    // leaves "?" and "!" alone.
    bool plain_stop(std::size_t i) const {
        return has(seps[i], '.') && !has(seps[i], '?') && !has(seps[i], '!') && !no_end[i];
    }
    void remove_stop(std::size_t i) { std::erase(seps[i], '.'); }

    struct Range {
        std::size_t s, e;
    };
    // Splits the words into inclusive ranges without gaps. The last word closes a range even when
    // no mark follows it. Ranges go stale once a pass changes a sentence end.
    std::vector<Range> sentences() const {
        std::vector<Range> out;
        std::size_t start = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (ends_sentence(i) || i + 1 == n) {
                out.push_back({start, i});
                start = i + 1;
            }
        return out;
    }

    // Needs norm filled for the whole text, since it looks one word ahead. It reads words and not
    // separators, so the flags stay valid while the passes edit seps.
    void flags() {
        for (std::size_t i = 0; i < n; ++i) {
            const std::string& word = norm[i];
            // A short word with a dot inside it, such as "o.l", is taken for an abbreviation;
            // "firma.no" has eight characters and is not.
            const bool inner_dot = has(word, '.') && char_count(word) < 7;
            // In "17. mai" the word "17" is followed by a month, so its dot marks an ordinal.
            const bool date = all_ascii_digits(word) && i + 1 < n && contains(kMonths, norm[i + 1]);
            no_end[i] = contains(kAbbreviations, word) || inner_dot || (i > 0 && is_abbreviation(words[i - 1], words[i])) ||
                        date;
        }
    }

    // Tells a "som" that opens a remark of its own from one that continues the sentence. For "som
    // jeg sa", w(k + 2) is "jeg" and w(k + 3) is "sa", a reporting word, so the result is true and
    // the stop before "som" stays.
    bool reference(std::size_t k) const {
        if (w(k + 1) != "som" || k + 2 >= n) return false;
        if (in({"lova", "sagt", "avtalt", "avtala", "nevnte", "lovet", "nevnt", "kjent", "regel"}, w(k + 2))) return true;
        return in({"du", "eg", "vi", "me", "de", "ho", "jeg", "dei", "han", "hun", "man", "dere"}, w(k + 2)) &&
               contains(kReporting, w(k + 3));
    }

    bool clause_starter(std::string_view word) const {
        return contains(kSubjects, word) || contains(kVerbs, word) || contains(kClauseStarters, word);
    }

    // Assumes plain_stop(k), which false_stops has checked: the "da" case overwrites the whole
    // separator and would wipe out a "?". That case keeps a break as a comma, while the others run
    // straight on.
    void decide_by_next(std::size_t k) {
        const std::string& next = w(k + 1);
        if (next == "at" || next == "enn" || next == "fordi") remove_stop(k);
        else if (next == "som" && !reference(k)) remove_stop(k);
        else if (next == "da" || next == "då") seps[k] = ",";
    }

    // Removes stops that cut a sentence in two. The separator after the last word is outside the
    // loop and stays as it is.
    void false_stops() {
        for (std::size_t k = 0; k + 1 < n; ++k) {
            // A pause over the limit before the next word is taken as a real sentence end.
            if (!plain_stop(k) || !short_pause(k + 1, kShortPause)) continue;
            const std::string& w0 = w(k);
            // An article needs its noun, so "en" "." "bil" becomes "en bil". If the next word can
            // open a clause, "en" may really have ended the sentence, and the choice passes to
            // decide_by_next.
            if (contains(kArticles, w0)) {
                if (!clause_starter(w(k + 1))) {
                    std::optional<std::size_t> end;
                    for (std::size_t m = k + 1; m < n && !end; ++m)
                        if (ends_sentence(m)) end = m;
                    // When the words that follow end in "?", the stop is not dropped here, as that
                    // would pull the earlier words into the question. With no end mark ahead, it
                    // is dropped.
                    if (!end || !has(seps[*end], '?')) {
                        remove_stop(k);
                        continue;
                    }
                }
            } else if (contains(kBinding, w0)) {
                // A sentence does not end on a word like "og" or "at", so the stop goes whatever
                // comes next.
                remove_stop(k);
                continue;
            }
            decide_by_next(k);
        }
    }

    // Turns "jeg tror, det går" into "jeg tror det går". The separator must be exactly a comma.
    // Commas that fragments() puts in afterwards are not looked at again.
    void opinion_commas() {
        for (std::size_t k = 1; k + 1 < n; ++k)
            if (seps[k] == "," && contains(kOpinion, w(k)) && contains(kSubjects, w(k - 1)) &&
                (contains(kSubjects, w(k + 1)) || w(k + 1) == "at"))
                seps[k].clear();
    }

    bool is_fragment(const Range& r) const {
        const std::size_t len = r.e - r.s + 1;
        if (len > 3) return false;
        // The number and subject tests skip single words, so a lone "to" or "du" can still be a
        // fragment.
        if (len > 1) {
            if (contains(kNumbers, w(r.s)) || all_ascii_digits(w(r.s))) return false;
            for (std::size_t i = r.s; i <= r.e; ++i)
                if (contains(kSubjects, w(i))) return false;
        }
        for (std::size_t i = r.s; i <= r.e; ++i)
            if (contains(kVerbs, w(i))) return false;
        if (contains(kGreetings, w(r.s))) return false;
        return !(has(seps[r.e], '?') && contains(kQuestions, w(r.s)));
    }

    // Phase 4; false when the fragments leave fewer than two sentences.
    bool fragments() {
        // One join per round, because a join makes the ranges stale. Each join removes a sentence
        // end, so n rounds are enough.
        for (std::size_t round = 0; round < n; ++round) {
            const auto ranges = sentences();
            if (ranges.size() < 2) return false;
            bool joined = false;
            for (std::size_t j = 0; j < ranges.size() && !joined; ++j) {
                const Range& r = ranges[j];
                if (!is_fragment(r)) continue;
                const bool last = j + 1 == ranges.size();
                // The pause that counts is the one before the word after the fragment; for a
                // backward join it is the one before the fragment's own first word.
                const bool forward = !last && !has(seps[r.e], '?') && !has(seps[r.e], '!') &&
                                     short_pause(r.e + 1, kShortPause);
                const bool back = j > 0 && plain_stop(ranges[j - 1].e) && short_pause(r.s, kShortPause);
                auto go_back = [&] { seps[ranges[j - 1].e] = ","; };
                // Refuses to run into a greeting. joined then stays false and the search moves on
                // to the next fragment.
                auto go_forward = [&] {
                    if (contains(kGreetings, w(ranges[j + 1].s))) return false;
                    // "ja" gets a comma before the next sentence, but "da" leads straight into it:
                    // "da" "." "går vi" becomes "da går vi".
                    seps[r.e] = contains(kClosers, w(r.e)) ? "" : ",";
                    return true;
                };
                // Openers belong to what follows and try forward first. Other fragments, such as
                // "i morgen", complete what came before and try backward first.
                if (contains(kOpeners, w(r.s))) {
                    if (forward) joined = go_forward();
                    else if (back) go_back(), joined = true;
                } else if (back) {
                    go_back();
                    joined = true;
                } else if (forward) {
                    joined = go_forward();
                }
            }
            if (!joined) return true;
        }
        return true;
    }

    // The ranges are computed once, although separators change on the way; length carries the size
    // of the sentence joined so far. With sentences of 8, 7 and 6 words, 8 + 7 = 15 is joined, but
    // 15 + 6 = 21 is not, and counting restarts at 6.
    void conjunction_sentences() {
        const auto ranges = sentences();
        if (ranges.empty()) return;
        std::size_t length = ranges[0].e - ranges[0].s + 1;
        for (std::size_t j = 0; j + 1 < ranges.size(); ++j) {
            const Range& cur = ranges[j];
            const Range& next = ranges[j + 1];
            const std::size_t next_len = next.e - next.s + 1;
            const std::string& first = w(next.s);
            if (plain_stop(cur.e) && in({"og", "så", "men", "eller", "altså"}, first) &&
                pause(next.s) < kJoinPause && length + next_len < kMaxJoinedWords) {
                // A verb right after "og" or "eller" shares the earlier subject, so no comma is
                // set: "og ringte" passes on its "te" ending. "og vi går" brings its own subject
                // and gets a comma.
                const bool second_verb = (first == "og" || first == "eller") && next.s + 1 < n &&
                                         (contains(kVerbs, w(next.s + 1)) || w(next.s + 1).ends_with("te"));
                seps[cur.e] = second_verb ? "" : ",";
                length += next_len;
            } else {
                length = next_len;
            }
        }
    }
};

}  // namespace

// Keeps letters, digits and dots, lowercases them and strips the outer dots: "(F.eks.)" gives
// "f.eks". A word made of other characters, or of dots alone, gives an empty string.
std::string norm_word(std::string_view word) {
    std::string kept;
    for (std::size_t i = 0; i < word.size();) {
        const auto d = decode_at(word, i);
        if (d.cp == '.' || is_alphanumeric(d.cp)) kept += word.substr(i, d.len);
        i += d.len;
    }
    std::string lower = to_lower(kept);
    // Trimming comes after filtering, so the dot in "osv.)" is at the end by now and is removed.
    const auto first = lower.find_first_not_of('.');
    if (first == std::string::npos) return {};
    return lower.substr(first, lower.find_last_not_of('.') - first + 1);
}

// Abbreviations split over two words are recognised at their second half: "bl." then "a.", or "f."
// then "eks.".
bool is_abbreviation(std::string_view previous_word, std::string_view word) {
    const std::string w = norm_word(word);
    if (contains(kAbbreviationWords, w)) return true;
    const std::string p = norm_word(previous_word);
    return (w == "a" && p == "bl") || (w == "eks" && p == "f");
}

// Words and separators are paired up to the shorter span, and the rest is ignored. With fewer than
// two words there is no seam and nothing changes.
void join_at_seam(std::span<const std::string> words, std::span<std::string> separators,
                  std::span<const std::uint32_t> pauses) {
    const std::size_t n = std::min(words.size(), separators.size());
    if (n < 2) return;
    // The values follow the order of Seam's fields, so moving a field there means changing this
    // line.
    Seam seam{words, separators, pauses, n, {}, std::vector<bool>(n)};
    for (std::size_t i = 0; i < n; ++i) seam.norm.push_back(norm_word(words[i]));
    seam.flags();
    seam.false_stops();
    seam.opinion_commas();
    // With fewer than two sentences left, the last pass has nothing to join.
    if (!seam.fragments()) return;
    seam.conjunction_sentences();
}

// s and e are inclusive word indexes. A span that reaches the last word is rejected, because a
// word must follow it.
bool is_tag_span(std::span<const std::string> norm, std::span<const std::string> seps, std::size_t s, std::size_t e) {
    if (e + 1 >= norm.size() || e >= seps.size() || s > e) return false;
    for (std::size_t i = s; i < e; ++i)
        if (!seps[i].empty()) return false;
    std::string span;
    for (std::size_t i = s; i <= e; ++i) span += (i > s ? " " : "") + norm[i];
    auto no_end_mark = [&](std::size_t i) {
        return !has(seps[i], '.') && !has(seps[i], '!') && !has(seps[i], '?');
    };
    // These phrases count as tags when a comma stands on both sides, as in ", ikke sant,".
    if (in({"liksom", "typ", "ikke sant", "vet du", "skjønner du", "forstår du", "ser du", "hva heter det",
            "på en måte", "hva heter det igjen", "hva skal jeg si"},
           span) &&
        s > 0 && seps[s - 1] == "," && seps[e] == ",")
        return true;
    if (in({"ok", "okei", "okay", "altså", "ok da", "okei da"}, span) && s == 0 && (seps[e].empty() || seps[e] == ","))
        return true;
    // Without commas, "liksom" must follow one of these verbs, and the verb must not open a
    // sentence. In "det er liksom bra", s is 2, norm[1] is "er" and the separators around it are
    // empty, so the span is a tag.
    if ((span == "liksom" || span == "på en måte") && s >= 2 &&
        in({"er", "må", "kan", "vil", "var", "skal", "bør", "kunne", "ville", "burde", "skulle"}, norm[s - 1]) &&
        no_end_mark(s - 2) && seps[s - 1].empty() && seps[e].empty())
        return true;
    // Other verbs also need a pronoun in front, with one more word before it: "og jeg har liksom
    // ikke" matches at s = 3.
    return span == "liksom" && s >= 3 && in({"vi", "de", "jeg", "han", "hun", "man", "det", "dere"}, norm[s - 2]) &&
           in({"sa", "har", "ble", "tror", "blir", "fikk", "får", "synes", "gjør", "føler", "tenker", "tenkte",
               "trenger", "prøver"},
              norm[s - 1]) &&
           no_end_mark(s - 3) && seps[s - 2].empty() && seps[s - 1].empty() && seps[e].empty();
}

}  // namespace sorvi_text::flow

namespace sorvi_text::tokens {

// start and end are byte offsets, with end just past the span. A hyphen or underscore counts as
// part of a word, so "iphone" in "iphone-deksel" is not free, while "iphone." is. The edges of the
// text do not block.
bool is_free_span(std::string_view text, std::size_t start, std::size_t end) {
    auto blocks = [](char32_t c) { return c == '-' || c == '_' || is_alphanumeric(c); };
    if (start > 0 && blocks(detail::char_before(text, start))) return false;
    return end >= text.size() || !blocks(detail::char_at(text, end));
}

}  // namespace sorvi_text::tokens
