/*
 * Answers whether a word is known, by looking it up in a fixed table of lower-case Norwegian words
 * and then retrying with an inflection ending cut off. WordSet carries no words of its own here:
 * its members read one shared table, built at first use.
 */
#include <array>
#include <string>
#include <unordered_set>

#include "sorvi_text/near.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::near {
namespace {

// A small stand-in for the full word list of text repair: common words of
// dictated messages, enough for the name tests of the layout rules.
constexpr std::string_view kWords[] = {
    "bil", "hus", "dag", "tid", "møte", "jobb", "mat", "vei", "uke", "helg", "kveld", "morgen",
    "takk", "hilsen", "ferie", "tur", "sak", "saken", "rapport", "prosjekt", "kontor", "skole", "barn",
    "venn", "hjem", "time", "kaffe", "lunsj", "middag", "bok", "brev", "melding", "svar", "spørsmål",
    "hyggelig", "vennlig", "herlig", "deilig", "nydelig", "ærlig", "vanlig", "mulig", "viktig", "riktig",
    "lykkelig", "egentlig", "selvfølgelig", "kommer", "komme", "går", "gikk", "ser", "så", "har", "hadde",
    "lurer", "tenker", "tror", "vet", "vil", "skal", "kan", "må", "håper", "ønsker", "trenger", "ringer",
    "sender", "skriver", "lager", "gjør", "fikk", "får", "blir", "ble", "var", "er", "sist", "snart",
    "fint", "bra", "godt", "god", "flott", "supert", "stor", "liten", "ny", "gammel", "første", "siste",
    "alle", "ingen", "noen", "mange", "flere", "hele", "bare", "også", "ikke", "aldri", "alltid", "igjen",
    "nå", "her", "der", "hvor", "hva", "når", "hvordan", "hvorfor", "jeg", "du", "han", "hun", "vi",
    "dere", "de", "det", "den", "og", "eller", "men", "som", "at", "til", "fra",
};

// Each ending is tried until one leaves a known stem, so the order affects speed but not the
// answer.
constexpr std::array<std::string_view, 7> kEndings = {"ene", "ane", "er", "en", "et", "a", "e"};

// The views point at the string literals of kWords, which live as long as the program, so the set
// needs no copies of its own.
const std::unordered_set<std::string_view>& word_table() {
    static const std::unordered_set<std::string_view> set(std::begin(kWords), std::end(kWords));
    return set;
}

}  // namespace

bool WordSet::contains(std::string_view word) const { return word_table().contains(word); }
bool WordSet::empty() const { return word_table().empty(); }

const WordSet& builtin_words() {
    static const WordSet set;
    return set;
}

bool is_known_word(std::string_view word) {
    const std::string lower = to_lower(word);
    const WordSet& set = builtin_words();
    if (set.contains(lower)) return true;
    for (const auto ending : kEndings) {
        if (!lower.ends_with(ending)) continue;
        // "dagene" loses "ene" and leaves "dag", which is in the table.
        const std::string_view stem = std::string_view(lower).substr(0, lower.size() - ending.size());
        // The stem must keep three characters or more, so "nye" is not accepted through "ny".
        if (char_count(stem) > 2 && set.contains(stem)) return true;
    }
    return false;
}

}  // namespace sorvi_text::near
