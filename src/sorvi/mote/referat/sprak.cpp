/*
 * Judges whether texts are in a language other than Norwegian by counting common small words. The
 * texts are lower-cased and split into runs of letters, and each run is looked up in seven word
 * lists, with one counter per list. The best Norwegian count is then weighed against the best
 * count among the others. The counters are matched to the lists by index, so the two arrays must
 * have the same length.
 */
#include "sorvi/mote/referat/sprak.h"

#include <algorithm>
#include <array>
#include <string>

#include "sorvi_text/unicode.h"

namespace sorvi::mote::referat {

namespace {

constexpr std::size_t kMostWords = 5000;
// Keeps short or empty input from being called foreign: eleven English hits and no Norwegian ones
// still give false.
constexpr int kFewest = 12;

// Each language's most common small words, lower case. A word two languages
// share counts for both: the words only one of them has decide (Danish «af»,
// «hvad», «mig» against Norwegian «av», «hva», «meg»).
struct Words {
    // Puts the list's count on one side or the other of the final comparison.
    bool norwegian;
    std::vector<std::string_view> words;
};
// Entries must be lower case and made of letters alone, since that is how the text is cut; one
// with a hyphen or apostrophe would never match. Bokmål and nynorsk share one list, so a meeting
// that mixes «ikke» and «ikkje» gathers its hits in a single count.
const std::array<Words, 7>& languages() {
    static const std::array<Words, 7> all{{
        {true, {"og", "det", "er", "som", "på", "ikke", "ikkje", "jeg", "eg", "vi", "har", "med", "av", "så", "kan",
                "skal", "må", "vil", "var", "blir", "hva", "kva", "meg", "deg", "oss", "dere", "noe", "noko", "nå",
                "også", "bare", "eller", "etter", "hvis", "dersom", "hvordan", "korleis", "mye", "mykje", "være",
                "vere", "gjøre", "sier", "seier", "til", "fra", "frå", "den", "de", "dei", "en", "ei", "et", "eit"}},
        {false, {"the", "and", "is", "are", "of", "to", "that", "it", "we", "you", "this", "not", "have", "with",
                 "be", "will", "was", "what", "they", "there", "would", "should", "can", "our", "so", "do", "but",
                 "if", "on", "in", "a", "an", "for", "at", "from", "about", "just", "next", "who", "which"}},
        {false, {"och", "det", "är", "som", "på", "inte", "jag", "vi", "har", "med", "av", "så", "kan", "ska",
                 "måste", "vill", "var", "blir", "vad", "mig", "dig", "oss", "ni", "något", "nu", "också", "bara",
                 "eller", "efter", "om", "hur", "mycket", "vara", "göra", "säger", "till", "från", "den", "de", "en",
                 "ett"}},
        {false, {"og", "det", "er", "som", "på", "ikke", "jeg", "vi", "har", "med", "af", "så", "kan", "skal",
                 "må", "vil", "var", "bliver", "hvad", "mig", "dig", "os", "jer", "noget", "nu", "også", "bare",
                 "eller", "efter", "hvis", "hvordan", "meget", "være", "gøre", "siger", "til", "fra", "den", "de",
                 "en", "et"}},
        {false, {"und", "der", "die", "das", "ist", "nicht", "ich", "wir", "haben", "mit", "von", "zu", "den",
                 "sie", "es", "ein", "eine", "auch", "auf", "für", "was", "wie", "noch", "aber", "dass", "wird",
                 "werden", "sind", "uns", "mich", "dich", "bis", "nach", "wenn"}},
        {false, {"le", "la", "les", "et", "est", "de", "des", "une", "un", "pas", "je", "nous", "vous", "il",
                 "que", "qui", "dans", "pour", "avec", "sur", "ce", "cette", "mais", "ou", "sont", "avons", "faire"}},
        {false, {"el", "la", "los", "las", "y", "es", "de", "que", "no", "en", "un", "una", "por", "para", "con",
                 "pero", "como", "del", "lo", "se", "nosotros", "vamos", "tenemos", "está", "son"}},
    }};
    return all;
}

}  // namespace

bool other_language(const std::vector<std::string_view>& texts) {
    std::array<int, 7> hits{};
    std::size_t seen = 0;
    // Counts the word towards the cap even when no list holds it. A word adds at most one hit per
    // list, but may add to several lists.
    auto count = [&](std::string_view word) {
        ++seen;
        const auto& all = languages();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (std::ranges::find(all[i].words, word) != all[i].words.end()) ++hits[i];
    };
    for (std::string_view text : texts) {
        const std::string lower = sorvi_text::to_lower(text);
        std::size_t start = std::string::npos;
        // Runs one step past the last byte, where nothing counts as a letter, so that a word
        // ending the text is counted as well.
        for (std::size_t pos = 0; pos <= lower.size() && seen < kMostWords;) {
            const bool letter = pos < lower.size() && sorvi_text::is_letter(sorvi_text::decode_at(lower, pos).cp);
            if (letter && start == std::string::npos) start = pos;
            if (!letter && start != std::string::npos) {
                count(std::string_view(lower).substr(start, pos - start));
                start = std::string::npos;
            }
            // Steps by whole code points, so a multi-byte letter such as «å» does not split its
            // word.
            pos += pos < lower.size() ? sorvi_text::decode_at(lower, pos).len : 1;
        }
        if (seen >= kMostWords) break;
    }
    // The highest count on each side is used, not the sum: Danish and Swedish share many words,
    // and adding their hits would count the same word twice.
    int norwegian = 0, other = 0;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        if (languages()[i].norwegian) norwegian = std::max(norwegian, hits[i]);
        else other = std::max(other, hits[i]);
    }
    // With 20 Norwegian hits another language needs 23; with 100 it needs 110. The division drops
    // the remainder, so the margin of 3 holds up to 39 hits and becomes 4 at 40.
    return other >= kFewest && other >= norwegian + std::max(3, norwegian / 10);
}

}  // namespace sorvi::mote::referat
