/*
 * Decides whether the sentences of a Norwegian text should end in "?" or "." and rewrites the mark
 * where needed. mark_questions cuts the text into segments, sends each through segment_marked and
 * joins the results. A "." turns into "?" if is_question finds clear signs of a question. An
 * existing "?" meets the milder keeps_question_mark, which asks is_question too but also accepts
 * weaker signs, so a doubtful sentence tends to keep the mark it has. Both compare lowercase words
 * from words() with the lists below.
 */
#include <algorithm>
#include <array>
#include <cctype>

#include "../text_util.h"
#include "sorvi_text/grammar.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::grammar {
namespace {

using detail::contains;
using List = std::initializer_list<std::string_view>;

// "hvis" is listed although it opens a condition, so the code that looks for a question behind
// these words has to leave it out itself.
constexpr std::array<std::string_view, 12> WH_WORDS = {"ka",     "hva",     "kor",     "hvem",    "hvor",   "når",
                                                       "hvis",   "hvilke",  "hvorfor", "hvordan", "hvilken", "hvilket"};
constexpr std::array<std::string_view, 17> PRONOUNS = {"du",  "vi",  "de",  "eg",  "me",  "dere", "jeg", "han", "hun",
                                                       "den", "det", "man", "dem", "meg", "deg",  "oss", "seg"};
constexpr std::array<std::string_view, 15> SUBJECTS = {"du",  "vi",  "de",  "eg",   "me",   "jeg",   "han",  "hun",
                                                       "det", "den", "man", "dere", "noen", "dette", "denne"};
constexpr std::array<std::string_view, 10> DISCOURSE_LEADS = {"og", "ok",   "ja",    "jo",   "men",
                                                              "så", "nei", "okei", "eller", "altså"};
constexpr std::array<std::string_view, 5> INTERJECTIONS = {"ja", "ok", "nei", "hei", "okei"};
// Verbs that make a question with "jeg" right after them: "kan jeg" asks, "tror jeg" does not.
constexpr std::array<std::string_view, 23> HEAD_VERBS = {
    "kan", "kunne", "skal", "skulle", "må", "måtte", "bør",  "burde", "får",     "fikk",   "vil", "ville",
    "har", "hadde", "er",   "var",    "blir", "ble",  "gjør", "gjorde", "trenger", "rekker", "rakk"};
// Compared without lowercasing, which is why "mvh" and "Mvh" both appear.
constexpr std::array<std::string_view, 20> SENTENCE_ABBREVIATIONS = {
    "kl", "nr", "ca",   "osv",  "eks",   "pga",  "dvs",   "evt",   "tlf",   "mvh",
    "Mvh", "mva", "bl.a", "inkl", "t.o.m", "bl.a.", "F.eks", "f.eks", "ekskl", "org.nr"};
// After these a capital letter is likely a name, as in "f.eks. Oslo", and does not start a new
// sentence.
constexpr std::array<std::string_view, 7> NAME_ABBREVIATIONS = {"kl", "jf", "dvs", "pga", "bl.a", "f.eks", "t.o.m"};
constexpr std::array<std::string_view, 12> MONTHS = {"januar", "februar", "mars",      "april",   "mai",      "juni",
                                                     "juli",   "august",  "september", "oktober", "november", "desember"};
constexpr std::array<std::string_view, 8> HOW_MUCH = {"mange", "lenge", "langt", "store", "ofte", "stor", "fort", "mye"};
constexpr std::array<std::string_view, 56> NON_VERB_LEADS = {
    "og",    "men",  "så",    "at",     "som",    "når",  "da",      "nå",        "der",       "her",
    "hvis",  "fordi", "om",   "for",    "eller",  "ja",   "nei",     "jo",        "altså",     "takk",
    "også",  "bare", "ikke",  "enn",    "kanskje", "heldigvis", "dessverre", "egentlig", "selvfølgelig",
    "sikkert", "nok", "derfor", "ok",   "okei",   "hei",  "både",    "enten",     "verken",    "mens",
    "selv",  "uten", "etter", "før",    "siden",  "til",  "fra",     "med",       "på",        "i",
    "av",    "mot",  "over",  "under",  "ved",    "hos",  "ifølge"};
constexpr std::array<std::string_view, 59> QUESTION_VERBS = {
    "kan",    "kunne",   "vil",     "ville",   "skal",   "skulle", "må",      "måtte",  "bør",    "burde",
    "har",    "hadde",   "er",      "var",     "blir",   "ble",    "gjør",    "gjorde", "får",    "fikk",
    "trenger", "rekker", "vet",     "veit",    "tror",   "synes",  "liker",   "kommer", "kom",    "går",
    "gikk",   "ser",     "så",      "tenker",  "husker", "rakk",   "sendte",  "ringte", "fant",   "fungerer",
    "passer", "stemmer", "skjer",   "skjedde", "koster", "tar",    "tok",     "sa",     "sier",   "heter",
    "mener",  "trengs",  "finnes",  "gjelder", "hjelper", "ønsker", "vurderer", "jobber", "bruker"};
// Used just for keeping a "?", not for adding one.
constexpr std::array<std::string_view, 34> MORE_VERBS = {
    "står",  "sto",   "sitter", "satt", "ligger", "lå",     "drar",  "dro",  "betyr", "het",  "skrev", "gir",
    "ga",    "gav",   "bor",    "bodde", "dør",   "døde",   "vant",  "tapte", "spiser", "spiste", "ler", "lo",
    "slo",   "fløy",  "drakk",  "kjører", "kjørte", "løp",  "sang",  "sov",  "sier",  "gjorde"};
// The leading space or comma makes an ending match at a word boundary: " da" fits "kom da" but not
// "soda".
constexpr std::array<std::string_view, 22> TAG_ENDINGS = {
    " da",         " vel",       ", ok",          ", ja",        ", hva",        ", nei",
    ", okei",      ", sant",     ", ikke",        " eller",      " eller hva",   " eller ikke",
    " eller noe",  "ikke sant",  "hvis du skjønner", "skjønner du", "ser du",    "vet du",
    "tror du",     "synes du",   "hva tror du",   "hva synes du"};

// Anchored at the start, like the two patterns below, so callers must trim leading white space
// first.
const LazyPattern EMBEDDED_QUESTION(
    R"((?i)^(?:jeg|vi|du|han|hun|de|dere|man|det|den|eg|me)\s+(?:\p{L}+\s+){1,4}(?:om|hva|hvor|hvordan|hvorfor|hvem|hvilken|hvilke|hvilket|når)\b)");
const LazyPattern TASK_LEAD(
    R"((?i)^(?:sjekk|se|finn ut|spør|husk|tenk på|undersøk|test|prøv|si|fortell|skriv)\b.*\b(?:om|hva|hvor|hvordan|hvorfor|hvem|hvilken|hvilke|hvilket|når)\b)");
const LazyPattern INDIRECT_QUESTION(
    R"((?i)^(?:jeg|vi) (?:lurer|lurte|undrer|spør|spurte) (?:meg )?på (?:om|hva|hvor|hvordan|når|hvem|hvorfor)\b|^(?:jeg|vi) (?:vet|veit) ikke (?:om|hva|hvor|hvordan|når|hvem|hvorfor)\b)");

// Takes the word first and the list second, the reverse of contains().
bool in(std::string_view word, List list) { return std::find(list.begin(), list.end(), word) != list.end(); }

std::string_view last_space_piece(std::string_view text) {
    const auto space = text.rfind(' ');
    return space == std::string_view::npos ? text : text.substr(space + 1);
}

std::string_view strip_end(std::string_view s, std::string_view chars) {
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

bool upper_initial(std::string_view token) { return !token.empty() && is_uppercase(decode_at(token, 0).cp); }

bool is_digits(std::string_view s, std::size_t min, std::size_t max) {
    return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) {
               return c >= '0' && c <= '9';
           });
}

std::size_t skip_space(std::string_view text, std::size_t i) {
    while (i < text.size() && is_whitespace(decode_at(text, i).cp)) i += decode_at(text, i).len;
    return i;
}

// Whether the "." at `dot` (followed by white space) ends the segment that began at `start`.
bool stop_ends_segment(std::string_view text, std::size_t start, std::size_t dot) {
    const std::string_view before = text.substr(start, dot - start);
    const std::string_view piece = last_space_piece(before);
    const std::size_t after = skip_space(text, dot + 1);
    // One or two digits before a month form a date, so "17. mai" is not split. A year has four
    // digits and can end a sentence: "i 2024. Mai" is split.
    if (is_digits(piece, 1, 2)) {
        std::size_t end = after;
        while (end < text.size() && is_letter(decode_at(text, end).cp)) end += decode_at(text, end).len;
        if (contains(MONTHS, to_lower(text.substr(after, end - after)))) return false;
    }
    // After an abbreviation or an ellipsis, a capital must follow for the segment to end. "osv.
    // Vi" is split; "osv. og" and "vent... så" are not.
    if ((!before.empty() && before.back() == '.') || ends_with_abbreviation(trim_start(before))) {
        return after < text.size() && is_uppercase(decode_at(text, after).cp) &&
               !contains(NAME_ABBREVIATIONS, to_lower(strip_end(piece, ".")));
    }
    return true;
}

// The segments are views into text and cover it without gaps, so joining them gives the input
// back. White space after an end mark goes to the front of the next segment, while a newline stays
// with the segment it ends.
std::vector<std::string_view> segments(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_at(text, i);
        const std::size_t next = i + d.len;
        bool ends = d.cp == U'\n' || next >= text.size();
        // A mark needs white space after it, so the dot in "3.5" does not split.
        if (!ends && (d.cp == U'!' || d.cp == U'?' || d.cp == U'.') && is_whitespace(decode_at(text, next).cp))
            ends = d.cp != U'.' || stop_ends_segment(text, start, i);
        if (ends) {
            out.push_back(text.substr(start, next - start));
            start = next;
        }
        i = next;
    }
    return out;
}

bool ends_with_tag(std::string_view t) {
    // Held in a named string because x below is a view into it.
    const std::string lower = to_lower(strip_end(t, "?"));
    const std::string_view x = trim_end(strip_end(lower, ".!?"));
    if (x.size() < 3) return false;
    return std::any_of(TAG_ENDINGS.begin(), TAG_ENDINGS.end(), [&](std::string_view e) { return x.ends_with(e); });
}

// The "?" of `t` stays (true) or becomes "." (false).
bool keeps_question_mark(std::string_view t) {
    // Comes before the indirect-question test, so "Jeg lurer på om han kommer, eller hva?" keeps
    // its mark because of the tag.
    if (ends_with_tag(t)) return true;
    // "Jeg lurer på om han kommer?" reports a question without asking one and gets a full stop.
    if (INDIRECT_QUESTION->is_match(t) || TASK_LEAD->is_match(t)) return false;
    if (is_question(t)) return true;
    // Tries what follows each comma. "Når du kommer, kan du ringe?" fails as a whole, but "kan du
    // ringe" is a question.
    for (auto at = t.find(", "); at != std::string_view::npos; at = t.find(", ", at + 1))
        if (is_question(t.substr(at + 2))) return true;

    const auto w = words(t);
    const std::size_t n = w.size();
    std::size_t i = 0;
    while (i < n && contains(DISCOURSE_LEADS, w[i])) ++i;
    // If the sentence is nothing but lead words, start over from the first one.
    if (i == n) i = 0;
    // A word on none of these lists, directly before a subject, is taken for a verb in question
    // order: in "Og danser hun ofte?" i is 1, "danser" is unlisted and "hun" follows.
    if (i + 1 < n && !contains(NON_VERB_LEADS, w[i]) && !contains(PRONOUNS, w[i]) && !contains(WH_WORDS, w[i]) &&
        contains(SUBJECTS, w[i + 1]))
        return true;
    // "vel" as the second to fourth word asks for agreement: "Du kommer vel i morgen?"
    for (std::size_t k = 1; k <= 3 && k < n; ++k)
        if (w[k] == "vel") return true;
    for (std::size_t k = 0; k < n; ++k) {
        if (!contains(WH_WORDS, w[k]) || w[k] == "hvis") continue;
        // Gives an empty view past the end, so the lookahead needs no bounds check.
        const auto at = [&](std::size_t x) { return x < n ? std::string_view(w[x]) : std::string_view(); };
        // j is where the verb should stand, after the rest of the question phrase. "hva for en bil
        // er" puts it at k + 4, and "hvor mye tid har" at k + 3.
        std::size_t j = k + 1;
        if (w[k] == "hva" && at(k + 1) == "for")
            j = k + 4;
        else if (w[k] == "hva" && at(k + 1) == "slags")
            j = k + 3;
        else if (w[k] == "hvor" && contains(HOW_MUCH, at(k + 1)))
            j = in(at(k + 2), {"tid", "grad"}) ? k + 3 : k + 2;
        else if (in(w[k], {"hvilke", "hvilken", "hvilket"}))
            j = k + 2;
        if (j >= n) continue;
        if (contains(QUESTION_VERBS, w[j]) || contains(MORE_VERBS, w[j])) return true;
        // A pronoun in the verb's place means a subordinate clause, as in "hvor du bor". The scan
        // goes on, since a later question word may still fit.
        if (contains(PRONOUNS, w[j])) continue;
        // Unlisted verbs are guessed from their ending: "hvem danser" passes on "er".
        if (char_count(w[j]) > 3 && (w[j].ends_with("er") || w[j].ends_with("es") || w[j].ends_with("te") ||
                                     w[j].ends_with("de")))
            return true;
    }
    // "Jeg husker godt hva han sa?" gets here, because "han" stands where a verb would, and
    // becomes a statement.
    if (EMBEDDED_QUESTION->is_match(t)) return false;
    if (n > 2 && w[1] == "som" && w[2] == "helst" && contains(WH_WORDS, w[0])) return false;
    // With no evidence either way, a short sentence such as "Klar for møtet?" keeps its mark, and
    // one of six words or more loses it.
    return n <= 5;
}

bool word_part(char32_t c) {
    // std::isalnum accepts just values that fit an unsigned char, so other characters must take
    // the second branch. The hyphen keeps "e-post" one word.
    return c < 0x80 ? (std::isalnum(static_cast<int>(c)) != 0 || c == U'-') : is_alphanumeric(c);
}

// words(text).size() without making the words.
std::size_t word_count(std::string_view text) {
    // Must use the same word_part test as words(), or the length limit in segment_marked would
    // count differently.
    std::size_t n = 0;
    bool inside = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_at(text, i);
        const bool part = word_part(d.cp);
        if (part && !inside) ++n;
        inside = part;
        i += d.len;
    }
    return n;
}

std::string segment_marked(std::string_view segment) {
    const std::string_view s = trim_end(segment);
    const std::string_view tail = segment.substr(s.size());
    // A segment ending in "!" or without a mark is returned as it came.
    if (s.empty() || (s.back() != '.' && s.back() != '?')) return std::string(segment);
    const std::string_view body = s.substr(0, s.size() - 1);
    if (s.back() == '.') {
        // An ellipsis is left alone; swapping its last dot would give "..?".
        if (!body.empty() && body.back() == '.') return std::string(segment);
        if (ends_with_abbreviation(body)) return std::string(segment);
        const std::string_view b = trim_start(body);
        // Sentences of up to 20 words are considered. The count comes first, so longer ones skip
        // the costlier test.
        if (word_count(b) >= 21 || !is_question(b)) return std::string(segment);
        return std::string(body) + "?" + std::string(tail);
    }
    // No length limit applies when a "?" is already there.
    if (keeps_question_mark(trim_start(s))) return std::string(segment);
    return std::string(body) + "." + std::string(tail);
}

}  // namespace

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_at(text, i);
        if (word_part(d.cp)) {
            current.append(text.substr(i, d.len));
        } else if (!current.empty()) {
            out.push_back(to_lower(current));
            current.clear();
        }
        i += d.len;
    }
    // The last word has no separator after it to trigger the push in the loop.
    if (!current.empty()) out.push_back(to_lower(current));
    return out;
}

// Expects text without its closing dot and looks at what follows the last space, case included.
bool ends_with_abbreviation(std::string_view text) { return contains(SENTENCE_ABBREVIATIONS, last_space_piece(text)); }

bool is_question(std::string_view sentence) {
    std::string_view t = strip_end(sentence, ".!?,");
    // Drops a one-word address or interjection: "Ola, kan du komme" is judged as "kan du komme". A
    // capitalised verb or question word is not taken for a name, so "Hva, ..." stays whole.
    if (const auto comma = t.find(", "); comma != std::string_view::npos) {
        const std::string_view head = t.substr(0, comma), rest = t.substr(comma + 2);
        const std::string lower = to_lower(head);
        const bool named = head.starts_with('@') ||
                           (upper_initial(head) && !contains(QUESTION_VERBS, lower) && !contains(WH_WORDS, lower)) ||
                           contains(INTERJECTIONS, lower);
        if (head.find(' ') == std::string_view::npos && !rest.empty() && named) t = rest;
    }
    auto w = words(t);
    // One word is too little to add a "?" on; keeps_question_mark still lets "Hvorfor?" stand.
    if (w.size() < 2) return false;
    // "og hvor er han" is judged as "hvor er han". The erase must come before w0 is bound, as it
    // shifts the elements.
    if (w.size() >= 3 && in(w[0], {"og", "ok", "ja", "jo", "men", "så", "nei", "okei", "altså"}) &&
        contains(WH_WORDS, w[1]))
        w.erase(w.begin());
    const std::size_t n = w.size();
    const std::string& w0 = w[0];
    // A copy, because w1 is moved on to a later word below while w must stay unchanged.
    std::string w1 = w[1];

    // "hva som helst" means "anything" and asks nothing.
    if (contains(WH_WORDS, w0) && n > 2 && w1 == "som" && w[2] == "helst") return false;
    // A verb right after the comma makes the first part a subordinate clause: "Når du kommer, kan
    // du ringe" is not marked as a question.
    if (const auto comma = t.find(", "); comma != std::string_view::npos) {
        const auto after = words(t.substr(comma + 2));
        if (!after.empty() && contains(QUESTION_VERBS, after.front())) return false;
    }
    const std::string lower = to_lower(t);
    if (lower.ends_with(", ikke sant") || lower.ends_with(", eller") || lower.ends_with(" eller hva") ||
        lower == "ikke sant")
        return true;
    if (contains(WH_WORDS, w0)) {
        if (w0 == "hvis") return false;
        // The verb comes one word later here: in "hvilken bil har du" it is w[2], "har". With two
        // words there is no verb to test.
        if ((w0 == "hvor" && contains(HOW_MUCH, w1)) || in(w0, {"hvilke", "hvilken", "hvilket"})) {
            if (n == 2) return false;
            w1 = w[2];
        }
        // "hva om" and "hva med" ask without needing a verb.
        if (w0 == "hva" && (w1 == "om" || w1 == "med")) return true;
        if (contains(QUESTION_VERBS, w1)) return true;
        if (contains(PRONOUNS, w1) || w1.size() < 2) return false;
        // The guess from "er" is not made after "når" and "hvor", which also open subordinate
        // clauses: "når gjester kommer" would pass because of the noun "gjester".
        return w1.size() > 3 && w1.ends_with("er") && w0 != "når" && w0 != "hvor";
    }
    // "så" is both a verb form and the word for "so"; in first place it is not accepted as a verb.
    if (!contains(QUESTION_VERBS, w0) || w0 == "så") return false;
    if ((w1 == "jeg" || w1 == "eg") && !contains(HEAD_VERBS, w0)) return false;
    if (contains(SUBJECTS, w1) || w1 == "alle") return true;
    // A name can be the subject: "Kommer Ola" has two capitals and passes, "Kommer bussen" does
    // not. The raw words are needed because w is lowercased.
    const auto raw = split_whitespace(t);
    return raw.size() >= 2 && upper_initial(raw[0]) && upper_initial(raw[1]);
}

std::string mark_questions(std::string_view text) {
    std::string out;
    // The result is as long as the input, since a change swaps one single-byte mark for another.
    out.reserve(text.size());
    for (const auto segment : segments(text)) out += segment_marked(segment);
    return out;
}

}  // namespace sorvi_text::grammar
