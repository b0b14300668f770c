/*
 * Cleans up spacing, marks and line breaks, then sets the case of words after sentence ends and
 * abbreviations. normalize_typography runs a fixed chain of pattern passes over one string, each
 * reading what the last one left. Capitals are set late, on the cleaned text, with
 * keeps_small_letter naming the exceptions; a last pass writes certain words after an abbreviation
 * in lower case.
 */
#include <array>

#include "../text_util.h"
#include "sorvi_text/builtin_patterns.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/typography.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::typo {
namespace {

using namespace builtin;

constexpr std::array<std::string_view, 12> kMonths = {"januar", "februar", "mars",      "april",   "mai",      "juni",
                                                      "juli",   "august",  "september", "oktober", "november", "desember"};

// Looked up with the folded word, so entries must be in lower case. This list serves the
// abbreviations of the first group of ABBREV_THEN_WORD, kNumberWords those of the second.
constexpr std::array<std::string_view, 147> kWordsAfterAbbreviation = {
    "på", "i", "om", "at", "av", "for", "fra", "til", "med", "ved", "hos", "mot", "mellom", "gjennom", "under",
    "over", "etter", "før", "uten", "innen", "langs", "rundt", "blant", "bak", "foran", "siden", "via", "inn", "ut",
    "opp", "ned", "den", "det", "de", "denne", "dette", "disse", "en", "ei", "et", "ett", "han", "hun", "ho", "vi",
    "jeg", "eg", "du", "dere", "man", "meg", "deg", "oss", "dem", "seg", "sin", "sitt", "sine", "min", "mitt",
    "mine", "din", "ditt", "dine", "vår", "vårt", "våre", "hennes", "deres", "som", "og", "eller", "men", "så",
    "når", "hvis", "fordi", "da", "der", "her", "nå", "også", "bare", "ikke", "noe", "noen", "alle", "alt", "mange",
    "flere", "få", "litt", "mer", "mest", "å", "hva", "hvem", "hvor", "hvordan", "hvorfor", "er", "var", "har",
    "hadde", "kan", "kunne", "skal", "skulle", "vil", "ville", "må", "måtte", "blir", "ble", "to", "tre", "fire",
    "fem", "seks", "sju", "syv", "åtte", "ni", "ti", "elleve", "tolv", "femten", "tjue", "tretti", "førti", "femti",
    "hundre", "tusen", "halv", "halvannen", "neste", "forrige", "samme", "egen", "eget", "egne", "hele", "begge",
    "hver", "hvert", "ingen", "ingenting"};

constexpr std::array<std::string_view, 35> kNumberWords = {
    "en", "ei", "et", "ett", "to", "tre", "fire", "fem", "seks", "sju", "syv", "åtte", "ni", "ti", "elleve", "tolv",
    "tretten", "fjorten", "femten", "seksten", "sytten", "atten", "nitten", "tjue", "tretti", "førti", "femti",
    "seksti", "sytti", "åtti", "nitti", "hundre", "tusen", "halv", "halvannen"};

std::string group1(const Captures& m) { return std::string(m[1]); }

// A prefix test, so "mai," and "april." count with their marks. The names are in lower case, as is
// the letter that rest starts with.
bool starts_with_month(std::string_view rest) {
    for (const auto month : kMonths)
        if (rest.starts_with(month)) return true;
    return false;
}

// The abbreviations of ABBREV_AT_END are at most 8 bytes with their dot:
// a match ends the text, so it starts among its last 8 bytes, and 16
// characters back leave room for the word boundary before it.
bool ends_with_abbreviation(std::string_view before) {
    std::size_t from = before.size();
    for (int k = 0; k < 16 && from > 0; ++k) from = prev_char_start(before, from);
    return ABBREV_AT_END->find(before, from).has_value();
}

// Whether the lower-case letter of a sentence-start match keeps its case.
// Only the text next to the match is read, so a pass stays linear.
bool keeps_small_letter(const Captures& m) {
    // Both views reach into the whole subject, not just the match: lead is what stands before the
    // letter, and rest runs from the letter to the end of the text.
    const std::string_view text = m.subject();
    const std::string_view lead = m[1];
    const std::string_view rest = text.substr(m.start(2));
    if (trim(lead) == ".") {
        // This still includes the stop from lead, now as its last byte, so the byte before it
        // tells an ordinal. In "17. mai" it is "17.", the byte at size() - 2 is "7" and rest
        // starts with "mai", so the m stays small.
        const std::string_view before = trim_end(text.substr(0, m.start(2)));
        if (ends_with_abbreviation(before)) return true;
        if (before.size() >= 2 && detail::is_ascii_digit(static_cast<unsigned char>(before[before.size() - 2])) &&
            starts_with_month(rest))
            return true;
    }
    // An item of a dash list keeps the case it was written in.
    if (lead.ends_with("\n- ")) return true;
    const std::string_view word = first_whitespace_word(rest);
    // Two tests, because a closing mark hides a dotted token from the first: "firma.no" passes
    // is_technical_token, while "firma.no," passes only once the mark is stripped.
    return !word.empty() && (tokens::is_technical_token(word) || tokens::is_technical_before_marks(word));
}

}  // namespace

std::string normalize_typography(std::string_view input) {
    // Runs of spaces and tabs become one space: a text of lone spaces stays.
    std::string t = input.find('\t') == std::string_view::npos && input.find("  ") == std::string_view::npos
                        ? std::string(input)
                        : SPACE_RUN->replace_all(input, " ");
    // From here on the order matters: moving a pass changes the text that the later ones see.
    t = SPACE_BEFORE_MARK->replace_all(t, group1);
    t = COMMA_RUN->replace_all(t, ",");
    t = COMMA_BEFORE_STOP->replace_all(t, group1);
    t = DOT_RUN->replace_all(t, ".");
    t = STOP_AFTER_MARK->replace_all(t, group1);
    t = SPACES_AROUND_NEWLINE->replace_all(t, "\n");
    t = NEWLINE_RUN->replace_all(t, "\n\n");

    // Removing a mark can leave commas and spaces at the front, so both are taken off in any mix:
    // ", , hei" becomes "hei".
    std::string_view trimmed = trim(t);
    while (!trimmed.empty() && (trimmed.front() == ',' || trimmed.front() == ' ')) trimmed.remove_prefix(1);
    // trimmed points into t, so a new string is built from it before t is replaced.
    t = std::string(trimmed);

    // Runs after the front is stripped, so that a text like ", hei" is judged from its first
    // letter.
    t = SENTENCE_START->replace_all(t, [](const Captures& m) {
        if (keeps_small_letter(m)) return std::string(m[0]);
        return std::string(m[1]) + to_upper(m[2]);
    });
    // Comes after the capitals are set, so it can turn one back. The group that matched picks the
    // list: "På" is lowered after a first-group abbreviation but kept after a second-group one,
    // where only number words count. A replaced match gets exactly one space before the word.
    return ABBREV_THEN_WORD->replace_all(t, [](const Captures& m) {
        const std::string word = to_lower(m[3]);
        if (m.matched(1) && detail::contains(kWordsAfterAbbreviation, word)) return std::string(m[1]) + " " + word;
        if (m.matched(2) && detail::contains(kNumberWords, word)) return std::string(m[2]) + " " + word;
        return std::string(m[0]);
    });
}

}  // namespace sorvi_text::typo
