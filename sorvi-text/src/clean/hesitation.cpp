/*
 * Removes hesitation sounds from dictated text and decides which commas and stops survive them.
 * Both public removers call remove_sounds, which returns early when has_hesitation finds nothing,
 * then treats sounds between words, hyphenated chains, sounds at sentence starts and finally the
 * rest. The order matters, since the last step deletes the commas that the first one judges. The
 * two removers differ only in whether a sound that is also a unit symbol is kept after a
 * spelled-out number; after a digit it is kept by both.
 */
#include <algorithm>
#include <array>

#include "sorvi_text/clean.h"
#include "sorvi_text/numbers/parse.h"
#include "sorvi_text/numbers/render.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/starts.h"
#include "sorvi_text/unicode.h"
#include "../text_util.h"

namespace sorvi_text::clean {

namespace {

// Returned without a group around it, so a pattern that embeds it must add (?:...), or
// alternatives inside it would split the whole pattern.
std::string sound() { return std::string(HESITATION); }
std::string any_sound() { return "(?:" + sound() + "|" + std::string(HESITATION_SHORT) + ")"; }

const LazyPattern HESITATION_BETWEEN_WORDS{
    +[] { return "([\\p{L}\\p{N}]+), " + any_sound() + ", ([\\p{L}\\p{N}]+)"; }, starts::word_before_hesitation,
    Pattern::Jit::Off};
// Reduces sounds linked by hyphens to the first one. This has to come before remove_remaining,
// which leaves a sound beside a hyphen alone.
const LazyPattern HESITATION_CHAIN{+[] { return "\\b(" + any_sound() + ")(?:-" + any_sound() + ")+\\b"; }};
// Group 1 is the sentence boundary and is put back. Only the longer sounds count here, not those
// in HESITATION_SHORT.
const LazyPattern HESITATION_AT_START{
    +[] { return "(^|[.!?]\\s+|\\n)(?:" + sound() + ")(?:[,.!?…]+|\\s*-)?\\s+"; }, starts::sentence_breaks};
const LazyPattern HESITATION_ANYWHERE{+[] { return "\\s*,?\\s*\\b(?:" + sound() + ")\\b([,.]?)"; }};
const LazyPattern HESITATION_ONLY{+[] { return "^\\s*(?:" + sound() + ")[\\s,.!?…]*$"; }, nullptr, Pattern::Jit::Off};
const LazyPattern HESITATION_WORD{+[] { return "^" + any_sound() + "$"; }};

constexpr std::array<std::string_view, 10> OPINION_VERBS = {
    "tror", "syns", "synes", "antar", "trodde", "syntes", "håper", "håpet", "tenker", "tenkte"};
constexpr std::array<std::string_view, 12> SUBJECT_PRONOUNS = {
    "jeg", "du", "han", "hun", "den", "det", "vi", "dere", "de", "man", "eg", "me"};
constexpr std::array<std::string_view, 63> PHRASE_INNER_WORDS = {
    "på",   "i",    "til",  "av",    "for",   "med",    "om",    "fra",  "hos",   "under", "over",
    "etter", "før", "mot",  "uten",  "ved",   "mellom", "en",    "et",   "ei",    "den",   "det",
    "de",   "har",  "er",   "var",   "tror",  "mener",  "vet",   "synes", "må",   "skal",  "kan",
    "vil",  "bør",  "og",   "men",   "eller", "at",     "som",   "å",    "fikk",  "får",   "blir",
    "ble",  "trenger", "sa", "sier", "heter", "the",    "to",    "min",  "mitt",  "mine",  "din",
    "ditt", "dine", "vår",  "vårt",  "våre",  "hans",   "hennes", "deres"};
constexpr std::array<std::string_view, 28> CLAUSE_VERBS = {
    "må",    "skal",  "kan",    "vil",      "bør",      "er",      "var",   "har",  "hadde", "blir",
    "ble",   "kommer", "kom",   "går",      "gikk",     "trenger", "fikk",  "får",  "lekker", "virker",
    "fungerer", "mangler", "står", "ligger", "sa",      "sier",    "tror",  "vet"};

// The first whitespace-separated word at or after `from`.
std::string_view next_word(std::string_view text, std::size_t from) {
    auto words = split_whitespace(text.substr(from));
    return words.empty() ? std::string_view() : words.front();
}

// A match uses up both neighbouring words, so a second sound straight after the second word is not
// matched here; remove_remaining deals with it.
std::string comma_between_words(std::string_view text) {
    return HESITATION_BETWEEN_WORDS->replace_all(text, [](const Captures& m) {
        const bool comma = comma_stays_at_hesitation(m[1], m[2], next_word(m.subject(), m.end()));
        return std::string(m[1]) + (comma ? ", " : " ") + std::string(m[2]);
    });
}

// The sound of a match of HESITATION_ANYWHERE stays when it is a unit after a number word.
bool unit_after_number_word(std::string_view s, const Captures& m) {
    // The match includes the blanks and comma before the sound, so its start is where the previous
    // word ends; stepping back over letters and digits finds that word.
    std::size_t start = m.start();
    while (start > 0 && is_alphanumeric(detail::char_before(s, start))) start = prev_char_start(s, start);
    std::string_view sound = m[0];
    while (!sound.empty() && std::string_view(" \t\n,").find(sound.front()) != std::string_view::npos)
        sound.remove_prefix(1);
    while (!sound.empty() && (sound.back() == ',' || sound.back() == '.')) sound.remove_suffix(1);
    return unit_after_number(s.substr(start, m.start() - start), sound);
}

std::string remove_remaining(std::string_view text, bool spoken_numbers) {
    return HESITATION_ANYWHERE->replace_all(text, [spoken_numbers](const Captures& m) {
        const std::string_view s = m.subject();
        const char32_t before = detail::char_before(s, m.start());
        const char32_t after = detail::char_at(s, m.end());
        // Leading blanks belong to the match, so a digit here means a number stands before the
        // sound, which is then kept as a possible unit.
        if (detail::is_ascii_digit(before)) return std::string(m[0]);
        if (spoken_numbers && unit_after_number_word(s, m)) return std::string(m[0]);
        // A hyphen marks part of a compound. A letter or digit can follow directly when group 1
        // took a dot or comma, as inside a dotted name.
        if (after == '-' || (after != 0 && is_alphanumeric(after))) return std::string(m[0]);
        if (m.start() > 0 && s[m.start() - 1] == '-') return std::string(m[0]);
        // The sentence keeps its stop: with a sound before the dot, "Vi drar" still ends in ".".
        // None is added at the start of the text or after a mark, so "Ferdig." does not get two.
        const bool stop = m[1] == "." && m.start() > 0 && before != '.' && before != '!' && before != '?';
        return std::string(stop ? "." : "");
    });
}

}  // namespace

bool unit_after_number(std::string_view word, std::string_view sound) {
    // Must come first, as back() on an empty view is undefined.
    if (word.empty()) return false;
    const std::string unit = to_lower(sound);
    if (std::none_of(std::begin(UNIT_SYMBOLS), std::end(UNIT_SYMBOLS),
                     [&](const UnitSymbol& row) { return row.word == unit; }))
        return false;
    // Testing the last byte is enough, because in UTF-8 the bytes for 0 to 9 never occur inside a
    // longer character. Otherwise the whole word has to parse as a number.
    return detail::is_ascii_digit(static_cast<unsigned char>(word.back())) ||
           numbers::parse::parse_number(to_lower(word)).has_value();
}

bool is_spoken_mark_word(std::string_view word) {
    static constexpr std::array<std::string_view, 15> kMarks = {
        "komma",      "punktum",    "semikolon", "kolon",       "spørsmålstegn", "utropstegn", "tankestrek", "bindestrek",
        "skråstrek", "prosenttegn", "kulepunkt", "linje",       "avsnitt",       "parentes",   "prikk"};
    return detail::contains(kMarks, to_lower(word));
}

// The first rule that applies decides. "hjem" before "jeg" keeps the comma because a new clause
// starts; "tror" before "jeg" does not, being an opinion verb and then a phrase word. "møtet"
// before "kunden" keeps it only if a clause verb such as "må" follows.
bool comma_stays_at_hesitation(std::string_view before, std::string_view after, std::string_view next) {
    if (is_spoken_mark_word(before)) return false;
    const std::string w1 = to_lower(before);
    const std::string w2 = to_lower(after);
    if (detail::contains(SUBJECT_PRONOUNS, w2) && !detail::contains(OPINION_VERBS, w1)) return true;
    // Has to precede the phrase-word test, which would otherwise drop the comma between two equal
    // words such as "på, på".
    if (w1 == w2) return true;
    if (detail::contains(PHRASE_INNER_WORDS, w1)) return false;
    return detail::contains(CLAUSE_VERBS, to_lower(trim_non_alphanumeric(next)));
}

bool has_hesitation(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto d = decode_at(text, i);
        if (!is_alphanumeric(d.cp)) {
            i += d.len;
            continue;
        }
        std::size_t end = i;
        while (end < text.size()) {
            auto e = decode_at(text, end);
            if (!is_alphanumeric(e.cp)) break;
            end += e.len;
        }
        // The limit counts bytes, not characters: "æhm" is four. It spares longer words the
        // pattern match, so it must grow if longer sounds are to be recognised.
        if (end - i <= 6 && HESITATION_WORD->is_match(text.substr(i, end - i))) return true;
        i = end;
    }
    return false;
}

namespace {

std::string remove_sounds(std::string_view input, bool spoken_numbers) {
    if (!has_hesitation(input)) return std::string(input);
    std::string text = comma_between_words(input);
    text = HESITATION_CHAIN->replace_all(text, [](const Captures& m) { return std::string(m[1]); });
    // A match consumes its boundary and the blanks after the sound, so a second sound in a row is
    // at the sentence start only in the next pass. Any beyond three are left to remove_remaining.
    for (int pass = 0; pass < 3; ++pass) {
        std::string next = HESITATION_AT_START->replace_all(text, [](const Captures& m) { return std::string(m[1]); });
        if (next == text) break;
        text = std::move(next);
    }
    text = remove_remaining(text, spoken_numbers);
    if (HESITATION_ONLY->is_match(text)) return {};
    return text;
}

}  // namespace

std::string remove_hesitations(std::string_view input) { return remove_sounds(input, false); }

std::string remove_hesitations_before_numbers(std::string_view input) { return remove_sounds(input, true); }

}  // namespace sorvi_text::clean
