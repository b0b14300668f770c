/*
 * Gives known names their capital and puts a comma between two place names that stand side by
 * side. capitalize_names first asks worth_a_look whether there is anything to do, then capitalizes
 * single words, then joins pairs; pairs come last because they are found by their capitals. Names
 * come from a set that proper_names builds on its first call from the gazetteer and
 * PROPER_NAME_LIST, and from the caller's extra names.
 */
#include <algorithm>

#include "sorvi_text/pattern.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/typo.h"
#include "sorvi_text/unicode.h"
#include "../text_util.h"

namespace sorvi_text::typo {

// One name per line; proper_names skips empty lines and lines that start with "#".
extern const std::string_view PROPER_NAME_LIST;

// Entries must be in lower case, since in_gazetteer folds the word but not the list. The array
// size has to grow with the list.
const std::array<std::string_view, 69> GAZETTEER = {
    "skien",     "porsgrunn",  "gulset",    "herøya",    "oslo",       "bergen",       "trondheim",
    "stavanger", "tønsberg",   "larvik",    "sandefjord", "drammen",   "kristiansand", "arendal",
    "notodden",  "kragerø",    "bamble",    "langesund", "brevik",     "stathelle",    "ulefoss",
    "seljord",   "drangedal",  "horten",    "holmestrand", "stokke",   "nøtterøy",     "tjøme",
    "grimstad",  "fredrikstad", "sarpsborg", "halden",    "lillehammer", "gjøvik",     "kongsberg",
    "bodø",      "tromsø",     "ålesund",   "molde",     "haugesund",  "sandnes",      "asker",
    "bærum",     "lillestrøm", "jessheim",  "kristiansund", "steinkjer", "harstad",    "narvik",
    "alta",      "hammerfest", "norge",     "sverige",   "danmark",    "finland",      "tyskland",
    "europa",    "telemark",   "vestfold",  "agder",     "viken",      "innlandet",    "rogaland",
    "vestland",  "nordland",   "finnmark",  "troms",     "møre",       "trøndelag"};

namespace {

// There is no word boundary in the pattern, so it also finds "ari" inside "Kari"; capitalize_names
// drops such a match through glued_before.
const LazyPattern LOWER_WORD{R"([\p{Ll}][\p{L}-]*)"};
const LazyPattern NAME_PAIR{R"(\b(\p{Lu}[\p{L}-]+) (\p{Lu}[\p{L}-]+)\b)"};
const LazyPattern NAME_WORD{R"([\p{L}-]+)"};

bool is_name(std::string_view word, const std::vector<std::string>& extra) {
    return proper_names().contains(std::string(word)) || detail::contains(extra, word);
}

bool in_gazetteer(std::string_view word) { return detail::contains(GAZETTEER, to_lower(word)); }

// Whether the text holds anything the stage could act on.
bool worth_a_look(std::string_view text, const std::vector<std::string>& extra) {
    // Word by word, so that the first name ends the search.
    const Pattern& name_word = *NAME_WORD;
    for (auto m = name_word.find(text); m; m = name_word.find(text, m->end()))
        if (is_lowercase(decode_at((*m)[0], 0).cp) && is_name((*m)[0], extra)) return true;
    // No lower-case name was found above, so only a pair could still need work, and a pair needs a
    // space.
    if (text.find(' ') == std::string_view::npos) return false;
    int names = 0;
    std::size_t from = 0;
    // After the last piece from becomes size() + 1 and ends the loop. A trailing space gives one
    // empty piece, which is not counted.
    while (from <= text.size()) {
        std::size_t to = text.find(' ', from);
        if (to == std::string_view::npos) to = text.size();
        std::string_view piece = text.substr(from, to - from);
        // Non-letters trimmed from both ends.
        while (!piece.empty() && !is_letter(decode_at(piece, 0).cp)) piece.remove_prefix(decode_at(piece, 0).len);
        while (!piece.empty() && !is_letter(*last_char(piece)))
            piece = piece.substr(0, prev_char_start(piece, piece.size()));
        // The gazetteer is part of proper_names, so "Oslo Bergen" counts two. The names need not
        // be neighbours: "Oslo og Bergen" passes as well, and the pair step then leaves it alone.
        if (!piece.empty() && proper_names().contains(to_lower(piece)) && ++names >= 2) return true;
        from = to + 1;
    }
    return false;
}

bool glued_before(char32_t c) {
    return is_alphanumeric(c) || c == '_' || c == '-' || c == '.' || c == '/' || c == '@' || c == '\\';
}
// A letter or hyphen cannot follow a match, as LOWER_WORD has already taken it. A full stop is
// left out because it may just end the sentence; capitalize_names looks at the character after it.
bool glued_after(char32_t c) { return c == '/' || c == '@' || c == '\\' || c == '_'; }

}  // namespace

const std::unordered_set<std::string>& proper_names() {
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> s;
        for (std::string_view g : GAZETTEER) s.emplace(g);
        std::string_view rest = PROPER_NAME_LIST;
        while (!rest.empty()) {
            const std::size_t nl = rest.find('\n');
            // Without a closing line break nl is npos, and substr then takes all that is left.
            // Lines are stored in the case they have, so only lower-case entries can match a
            // folded word.
            std::string_view line = trim(rest.substr(0, nl));
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            if (!line.empty() && line.front() != '#') s.emplace(line);
        }
        return s;
    }();
    return set;
}

std::string capitalize_names(std::string_view input, const std::vector<std::string>& extra_names,
                             const std::unordered_set<std::string>& user_words) {
    if (!worth_a_look(input, extra_names)) return std::string(input);
    std::string text = LOWER_WORD->replace_all(input, [&](const Captures& m) {
        const std::string_view s = m.subject();
        if (m.start() > 0 && glued_before(detail::char_before(s, m.start()))) return std::string(m[0]);
        if (glued_after(detail::char_at(s, m.end()))) return std::string(m[0]);
        // A dot inside a token ("kari.hansen@firma.no") glues the word to it.
        if (detail::char_at(s, m.end()) == U'.' && is_alphanumeric(detail::char_at(s, m.end() + 1)))
            return std::string(m[0]);
        const std::string_view w = m[0];
        const bool extra = detail::contains(extra_names, w);
        std::string word(w);
        // Extra names win over user_words, and user_words win over the built-in names: a word in
        // both user_words and the name set stays small unless it is an extra name.
        if (!extra && user_words.contains(word)) return word;
        if (extra || proper_names().contains(word)) return tokens::capitalize_first(w);
        return word;
    });
    // Matches do not overlap, so one pass can miss every other gap. "Skien Porsgrunn Larvik Oslo"
    // first becomes "Skien, Porsgrunn Larvik, Oslo", and the second pass adds the comma after
    // "Porsgrunn". The loop stops as soon as a pass changes nothing.
    for (int pass = 0; pass < 4; ++pass) {
        std::string next = NAME_PAIR->replace_all(text, [](const Captures& m) {
            if (in_gazetteer(m[1]) && in_gazetteer(m[2])) return std::string(m[1]) + ", " + std::string(m[2]);
            return std::string(m[0]);
        });
        if (next == text) break;
        text = std::move(next);
    }
    return text;
}

}  // namespace sorvi_text::typo
