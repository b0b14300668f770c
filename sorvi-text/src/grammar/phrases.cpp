/*
 * Corrects common Norwegian mix-ups with a chain of pattern replacements: "og" for "å", "når" for
 * "da", "de" against "dem", and unstressed "en" where the number "én" is meant. fix_phrases hands
 * each rule the text left by the one before. A pattern finds candidates, and where it cannot
 * decide alone, its callback checks the surrounding words and returns the match unchanged if they
 * speak against it. stress_en is a separate chain of the same kind.
 */
#include <algorithm>
#include <array>

#include "sorvi_text/grammar.h"
#include "sorvi_text/starts.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/unicode.h"
#include "../text_util.h"

namespace sorvi_text::grammar {

namespace {

const LazyPattern OG_INFINITIVE{R"(\b([a-zæøå]+) og ([a-zæøå]{2,}e)\b)", starts::word_before_og};
const LazyPattern NAAR_PAST{
    R"(\b([Nn]år) (vi|jeg|han|hun|de|du|dere|det) (var|hadde|kom|gikk|så|fikk|sa|ringte|startet|begynte|var)\b)"};
// The part after "de" is captured because it tells the pronoun from an article: "ringte de i"
// matches, "ringte de andre" does not.
const LazyPattern DE_AS_OBJECT{
    R"(\b(Vi|Jeg|Han|Hun|Du|Dere|vi|jeg|han|hun) ([a-zæøå]+(?:te|et|de|dde)) de( i | på | igjen| ikke| til |[.,]))"};
const LazyPattern DEM_AT_START{R"((^|[.!?] )Dem ([a-zæøå]+) ([\p{L}]+))", starts::sentence_breaks};
const LazyPattern DEM_AS_SUBJECT{
    R"(\b(at|som|når|fordi|hvis|om|da) dem (kommer|kan|skal|vil|må|er|var|har|hadde|sa|sier|gjør|gjorde|tror|vet|blir|ble|får|fikk|trenger|jobber|bor)\b)"};
const LazyPattern EN_OR_NUMBER{R"(\b([Ee])n (eller|til) (to|tre|fire|fem|seks|sju|syv|åtte|ni|ti|flere|2|3|4|5)\b)"};
// "til" must close the clause. In "bare en kaffe til meg" it is a preposition, and the pattern
// does not match.
const LazyPattern JUST_ONE_MORE{R"(\b(bare|kun|akkurat) en ([a-zæøå]+) til\b([.!?,]|$))"};
const LazyPattern ONE_MORE_TIME{R"(\ben gang til\b([.!?,]|$))"};

constexpr std::array<std::string_view, 41> INFINITIVE_HEADS = {
    "viktig", "lett",  "vanskelig", "greit",  "fint",   "lurt",   "mulig",  "umulig", "gøy",
    "morsomt", "kjekt", "tungt",    "enkelt", "huske",  "glemme", "prøve",  "begynne", "slutte",
    "husk",   "glem",  "prøv",      "begynn", "slutt",  "liker",  "elsker", "hater",  "orker",
    "gidder", "pleier", "tør",      "rekker", "lov",    "tid",    "behov",  "lyst",   "plass",
    "nødt",   "klar",  "glad",      "redd",   "flink"};
// Words that fit the infinitive pattern by ending in "e" but are no verbs, so "lett og ikke" keeps
// its "og".
constexpr std::array<std::string_view, 42> NOT_INFINITIVES = {
    "de",     "ingen",   "alle",    "noe",    "mange",    "hele",      "denne",  "dette",
    "disse",  "samme",   "andre",   "store",  "nye",      "gamle",     "begge",  "selve",
    "eneste", "siste",   "første",  "neste",  "tre",      "fire",      "fem",    "seks",
    "ni",     "ti",      "elleve",  "tolv",   "sju",      "åtte",      "både",   "ganske",
    "kanskje", "deretter", "derfor", "dessverre", "gjerne", "ikke",     "bare",   "aldri",
    "alltid", "sammen"};
constexpr std::array<std::string_view, 4> PAST_MARKERS = {"i går", "i fjor", "forrige", "i forgårs"};
constexpr std::array<std::string_view, 17> OBJECT_WORDS = {
    "du", "vi", "de", "eg", "me", "dere", "jeg", "han", "hun", "den", "det", "man", "dem", "meg", "deg", "oss", "seg"};

// Offset of the first ".", "!" or "?" at or after `from`, or npos.
std::size_t sentence_end(std::string_view text, std::size_t from) {
    return text.find_first_of(".!?", from);
}

std::string infinitive_marker(std::string_view text) {
    return OG_INFINITIVE->replace_all(text, [](const Captures& m) {
        if (detail::contains(INFINITIVE_HEADS, m[1]) && !detail::contains(NOT_INFINITIVES, m[2]))
            return std::string(m[1]) + " å " + std::string(m[2]);
        return std::string(m[0]);
    });
}

}  // namespace

std::string fix_phrases(std::string_view input) {
    std::string text = infinitive_marker(input);
    // Matches do not overlap, so in "prøve og huske og glemme" the first pass uses up "huske" and
    // misses the second "og". The second pass finds "huske og glemme".
    if (text != input) text = infinitive_marker(text);

    text = NAAR_PAST->replace_all(text, [](const Captures& m) {
        const std::string_view s = m.subject();
        const std::size_t stop = sentence_end(s, m.end());
        // The marker must stand between the match and the end of its sentence; an "i går" in the
        // next sentence does not count. "Når jeg kom hjem i går" becomes "Da jeg kom hjem i går".
        const std::string rest = to_lower(s.substr(m.start(), stop == std::string_view::npos ? s.npos : stop - m.start()));
        const bool past = std::any_of(PAST_MARKERS.begin(), PAST_MARKERS.end(),
                                      [&](std::string_view p) { return rest.find(p) != std::string::npos; });
        if (!past) return std::string(m[0]);
        return std::string(m[1] == "Når" ? "Da" : "da") + " " + std::string(m[2]) + " " + std::string(m[3]);
    });

    text = DE_AS_OBJECT->replace_all(text, [](const Captures& m) {
        const std::string_view s = m.subject();
        const std::size_t stop = sentence_end(s, m.end());
        // In a sentence ending in "?", "de" is left as it is.
        if (stop != std::string_view::npos && s[stop] == '?') return std::string(m[0]);
        return std::string(m[1]) + " " + std::string(m[2]) + " dem" + std::string(m[3]);
    });

    text = DEM_AT_START->replace_all(text, [](const Captures& m) {
        // A pronoun after the verb suggests that "Dem" is a fronted object: "Dem kjenner jeg"
        // stays, while "Dem kommer snart" becomes "De kommer snart".
        if (detail::contains(OBJECT_WORDS, to_lower(m[3]))) return std::string(m[0]);
        return std::string(m[1]) + "De " + std::string(m[2]) + " " + std::string(m[3]);
    });

    // The conjunction before and the finite verb after already show that "dem" is the subject, so
    // no further check is needed.
    return DEM_AS_SUBJECT->replace_all(text, [](const Captures& m) {
        return std::string(m[1]) + " de " + std::string(m[2]);
    });
}

// "En eller to" becomes "Én eller to", with the capital carried over.
std::string stress_en(std::string_view input) {
    std::string text = EN_OR_NUMBER->replace_all(input, [](const Captures& m) {
        return std::string(m[1] == "E" ? "Én" : "én") + " " + std::string(m[2]) + " " + std::string(m[3]);
    });
    text = JUST_ONE_MORE->replace_all(text, [](const Captures& m) {
        return std::string(m[1]) + " én " + std::string(m[2]) + " til" + std::string(m[3]);
    });
    // The pattern consumes the closing mark, so m[1] has to be put back.
    return ONE_MORE_TIME->replace_all(text, [](const Captures& m) { return "én gang til" + std::string(m[1]); });
}

}  // namespace sorvi_text::grammar
