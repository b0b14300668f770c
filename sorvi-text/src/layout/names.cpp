/*
 * Decides from word lists whether a Norwegian word can be a person or group being addressed, and
 * finds such words in dictated text. more_names reads a run of further names, sending each word it
 * keeps through list_word_passes, which combines the family list, looks_like_name and the non-name
 * lists. leading_name uses a looser test on a single opening word, because the mark after that
 * word is evidence as well. Two patterns cover text that already has capitals: a line made up of
 * names, and a greeting followed by more text.
 */
#include "sorvi_text/layout/names.h"

#include "../text_util.h"
#include "sorvi_text/layout.h"
#include "sorvi_text/near.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::layout {

// Entries must be lowercase, because is_non_name compares them with a word that is already
// lowered. The size is written out, so a surplus entry fails to compile, while too few leave empty
// strings at the end.
const std::array<std::string_view, 26> NON_NAME_WORDS = {
    "vi", "jeg", "du", "takk", "det", "de", "dere", "han", "hun", "eg", "me", "og", "så",
    "her", "da", "nå", "kan", "vil", "skal", "må", "har", "er", "alle", "igjen", "tusen", "der"};

// looks_like_name asks this list first, so a word placed here is refused even if FIRST_NAMES holds
// it too.
const std::array<std::string_view, 39> FUNCTION_WORDS = {
    "deg", "meg", "oss", "seg", "dem", "ham", "henne", "mange", "flere", "resten", "co", "hva", "hvem",
    "hvor", "hvordan", "hvorfor", "når", "hvis", "noen", "ingen", "man", "den", "dette", "disse", "kunne",
    "ville", "skulle", "bør", "får", "blir", "var", "hadde", "også", "bare", "ikke", "men", "eller", "som", "at"};

// Being listed here overrides two later tests in looks_like_name. Two-letter names such as "bo"
// and "li" pass although shorter words are otherwise refused, and a name that is also an ordinary
// dictionary word still counts as a name.
const std::array<std::string_view, 173> FIRST_NAMES = {
    "per", "kari", "ola", "sol", "liv", "eli", "mai", "tor", "siv", "jan", "unni", "dag", "line", "hans",
    "ole", "nils", "lars", "anne", "mette", "rita", "eva", "ida", "mia", "emma", "nora", "sara", "maria",
    "jon", "kim", "geir", "odd", "bjørn", "rune", "stein", "arne", "tone", "nina", "laila", "lise", "berit",
    "erik", "knut", "roy", "glenn", "kristin", "ellen", "marit", "randi", "heidi", "hilde", "trine", "anita",
    "lene", "lena", "siri", "tina", "vera", "eirik", "even", "finn", "frank", "tom", "john", "kurt", "leif",
    "ove", "stig", "terje", "trond", "vidar", "isak", "noah", "jakob", "emil", "filip", "lukas", "oskar",
    "adam", "elias", "olav", "aksel", "magnus", "henrik", "sander", "jonas", "martin", "thomas", "andreas",
    "kristian", "ingrid", "astrid", "ruth", "inger", "ali", "omar", "jens", "karl", "sven", "tore", "bent",
    "max", "leo", "sam", "ben", "tim", "gry", "tove", "may", "elin", "linn", "jenny", "julie", "hanne",
    "sofie", "thea", "ella", "maja", "selma", "alma", "frida", "espen", "marte", "kristine", "camilla",
    "marius", "håkon", "tobias", "jørgen", "kjetil", "morten", "petter", "pål", "svein", "gunnar", "harald",
    "helge", "jarle", "kenneth", "ronny", "tommy", "steinar", "hege", "linda", "monica", "tonje", "vibeke",
    "wenche", "bente", "gro", "hedda", "lea", "pernille", "sigrid", "vilde", "gerd", "grete", "gunn",
    "kirsten", "marianne", "mona", "else", "ane", "mari", "kaia", "bo", "mo", "li", "posten", "coop", "spar",
    "meny", "obs", "apple"};

const std::array<std::string_view, 67> INTERJECTIONS = {
    "ja", "nei", "jo", "ok", "okei", "takk", "greit", "fint", "bra", "så", "da", "nå", "altså", "ellers",
    "dessuten", "forresten", "egentlig", "selvfølgelig", "absolutt", "kanskje", "sikkert", "dessverre",
    "heldigvis", "likevel", "uansett", "vel", "visst", "sant", "hei", "hallo", "god", "morgen", "sorry",
    "unnskyld", "beklager", "velkommen", "gratulerer", "hvordan", "hva", "hvorfor", "hvem", "hvor", "når",
    "kjære", "herlig", "flott", "supert", "perfekt", "tusen", "bare", "virkelig", "akkurat", "faktisk",
    "nettopp", "ikke", "aldri", "alltid", "først", "ferdig", "hmm", "ops", "oi", "vent", "stopp", "ring",
    "send", "kom"};

const std::array<std::string_view, 43> FAMILY_WORDS = {
    "mamma", "pappa", "mor", "far", "bestemor", "bestefar", "farmor", "farfar", "mormor", "morfar", "onkel",
    "tante", "gutta", "jentene", "folkens", "gjengen", "familien", "dere", "barna", "ungene", "naboene",
    "kunde", "kunder", "kollega", "kollegaer", "kolleger", "leder", "team", "teamet", "sjef", "venn", "venner",
    "medlem", "medlemmer", "beboer", "beboere", "foreldre", "styret", "deltaker", "deltakere", "alle",
    "samarbeidspartner", "leverandør"};

const std::array<std::string_view, 6> SHORT_REPLIES = {"okei", "takk", "nei", "ok", "ja", "jo"};

// "hans" stands both here and in FIRST_NAMES. looks_like_name does not read this list, so it still
// accepts "hans" as a name.
const std::array<std::string_view, 40> SIGNOFF_STOP_WORDS = {
    "fra", "til", "oss", "meg", "deg", "dere", "med", "og",  "alle",  "her",    "der",   "som", "av",  "på",
    "i",   "for", "om",  "hos", "ham", "henne", "han", "hun", "de",   "vi",     "jeg",   "du",  "din", "ditt",
    "dine", "min", "mitt", "mine", "vår", "vårt", "våre", "hans", "hennes", "deres", "den", "det"};

namespace {
constexpr std::array<std::string_view, 8> kAfterList = {"vi", "eg", "me", "du", "jeg", "dere", "takk", "tusen"};

using detail::contains;

// The hyphen keeps double names such as "anne-marie" in one piece. The ASCII bound must come
// before std::isalpha, whose behaviour is undefined for values outside the unsigned char range.
bool is_name_char(char32_t c) { return c == '-' || (c < 0x80 && std::isalpha(static_cast<int>(c))) || is_alphabetic(c); }

// A word that opens a sentence but is no name.
bool is_non_name(const std::string& lower) {
    return contains(NON_NAME_WORDS, lower) || contains(SHORT_REPLIES, lower) || contains(INTERJECTIONS, lower);
}

std::string name_alternative() { return R"((?:[\p{Lu}][\p{L}-]*|(?:)" + family_words() + "))"; }

// The separator group may repeat zero times, so a single name matches as well. "Ola, Kari og Per!"
// matches as a whole, with at most one closing mark.
std::string build_name_list() {
    const std::string n = name_alternative();
    return "^" + n + "(?:(?:, | og )" + n + ")*[.!]?$";
}

// Group 1 is the greeting, 2 the optional addressees, 3 the mark and 4 the remaining text, so "Hei
// Ola og Kari, kan dere komme" gives "Hei", "Ola og Kari", "," and "kan dere komme". family_words
// must add no capturing group, or the later numbers shift. A list needs its "og": in "Hei Ola,
// Kari, kom" group 2 is just "Ola" and the rest starts at "Kari". The (?s) flag lets group 4 run
// across line breaks.
std::string build_greeting_opening() {
    const std::string f = "(?:" + family_words() + ")";
    const std::string one = R"((?:[\p{Lu}][\p{L}-]*|)" + f + ")";
    return R"((?s)^(Hei hei|Hei igjen|Heisann|Hei|Hallo|God morgen|God dag|God kveld|Kjære)(?:,? (alle sammen|alle|folkens|dere|(?:[\p{Lu}][\p{L}-]*(?: [\p{Lu}][\p{L}-]*)?|)" +
           f + ")(?:(?:, " + one + ")* og " + one + R"()?))?([,.!:]) +(\S.*)$)";
}

const LazyPattern NAME_LIST(build_name_list);
const LazyPattern GREETING_OPENING(build_greeting_opening);

// The family test has to come first: "dere" and "alle" are family words but also stand in
// NON_NAME_WORDS, and would be refused further down. Known words in "-lig" are refused before the
// name test can accept them.
bool list_word_passes(std::string_view word) {
    if (is_family_word(word)) return true;
    const std::string lower = to_lower(word);
    if (lower.size() >= 3 && lower.ends_with("lig") && near::is_known_word(lower)) return false;
    return looks_like_name(word) && !word.starts_with("-") && !is_non_name(lower) && !is_filler_word(word);
}

}  // namespace

bool is_filler_word(std::string_view word) {
    const std::string lower = to_lower(word);
    // The limit is in bytes, not characters: "ehmm" fits with four, while "øhhh" takes five
    // because ø is two bytes in UTF-8. An empty word counts as a filler.
    if (lower.size() >= 5) return false;
    return detail::all_chars(lower, [](char32_t c) { return c == 'e' || c == 'h' || c == 'm' || c == U'ø' || c == U'æ'; }) ||
           lower.empty();
}

bool is_family_word(std::string_view word) { return contains(FAMILY_WORDS, to_lower(word)); }

// Family words are common nouns and go to lowercase, so "Mamma" becomes "mamma" while "kari"
// becomes "Kari".
std::string name_case(std::string_view word) {
    return is_family_word(word) ? to_lower(word) : tokens::capitalize_first(word);
}

// Looks the word up in the case it is given, whereas looks_like_name lowers it first.
bool is_dictionary_word(std::string_view word) { return near::builtin_words().contains(word); }

// A word of three or more characters that the built-in word list does not know is taken for a
// name. Removing words from that list therefore makes more words pass as names.
bool looks_like_name(std::string_view word) {
    const std::string lower = to_lower(word);
    if (contains(FUNCTION_WORDS, lower)) return false;
    if (contains(FIRST_NAMES, lower)) return true;
    if (char_count(lower) < 3) return false;
    return !near::builtin_words().contains(lower);
}

// Expects text to start right after a first name, at ", " or " og ". For ", ola og kari, takk" it
// collects three words, drops "takk" because no "og" stands before it, and returns ", Ola og Kari"
// with used = 13, the bytes consumed. A list without any "og" gives nullopt, since commas alone do
// not show that names are being listed.
std::optional<NameList> more_names(std::string_view text) {
    struct Item {
        std::size_t start, word_start, end;
        bool og;
    };
    std::vector<Item> items;
    std::size_t pos = 0;
    for (;;) {
        const std::string_view rest = text.substr(pos);
        const std::size_t sep = rest.starts_with(", ") ? 2 : rest.starts_with(" og ") ? 4 : 0;
        if (sep == 0) break;
        std::size_t end = pos + sep;
        while (end < text.size()) {
            const auto d = decode_at(text, end);
            if (!is_name_char(d.cp)) break;
            end += d.len;
        }
        // A separator with no word after it is left unconsumed, so used never covers it.
        if (end == pos + sep) break;
        items.push_back({pos, pos + sep, end, sep == 4});
        pos = end;
    }
    while (!items.empty() && !items.back().og) items.pop_back();
    if (items.empty()) return std::nullopt;
    // One refused word rejects the whole list: " og takk" gives nullopt.
    for (const Item& it : items)
        if (!list_word_passes(text.substr(it.word_start, it.end - it.word_start))) return std::nullopt;

    const std::size_t last = items.back().end;
    const std::string_view after = text.substr(last);
    bool fits = after.empty() || after[0] == ',' || after[0] == '.' || after[0] == '\n' || after[0] == '!';
    if (!fits && after[0] == ' ') {
        const auto tokens = split_whitespace(after);
        // The whole space-delimited word is compared, so " vi ses" fits but " vi, ses" does not.
        fits = !tokens.empty() && contains(kAfterList, to_lower(tokens.front()));
    }
    if (!fits) return std::nullopt;

    NameList out;
    for (const Item& it : items) {
        out.names += text.substr(it.start, it.word_start - it.start);
        out.names += name_case(text.substr(it.word_start, it.end - it.word_start));
    }
    out.used = last;
    return out;
}

// Splits "kari, kan du komme" into "Kari" and "Kan du komme". Exactly one mark must end the first
// word, and there must be text after it; leading whitespace gives nullopt.
std::optional<LeadingName> leading_name(std::string_view text) {
    std::size_t ws = 0;
    while (ws < text.size() && !is_whitespace(decode_at(text, ws).cp)) ws += decode_at(text, ws).len;
    if (ws >= text.size()) return std::nullopt;
    const std::string_view first = text.substr(0, ws);
    const std::string_view rest = trim_start(text.substr(ws + decode_at(text, ws).len));

    auto is_mark = [](char c) { return c == '!' || c == ',' || c == '.'; };
    if (first.empty() || !is_mark(first.back())) return std::nullopt;
    const char mark = first.back();
    const std::string_view word = first.substr(0, first.size() - 1);
    if (!word.empty() && is_mark(word.back())) return std::nullopt;
    if (char_count(word) < 2 || !detail::all_chars(word, is_name_char)) return std::nullopt;
    if (rest.empty()) return std::nullopt;
    if (is_non_name(to_lower(word))) return std::nullopt;
    // After a comma the next word must be lowercase, so "kari, Ola kommer" is not split. A full
    // stop or exclamation mark needs no such check.
    if (mark == ',' && !is_lowercase(decode_at(rest, 0).cp)) return std::nullopt;
    return LeadingName{tokens::capitalize_first(word), tokens::capitalize_first(rest)};
}

const Pattern& name_list_pattern() { return NAME_LIST.get(); }
const Pattern& greeting_opening_pattern() { return GREETING_OPENING.get(); }

}  // namespace sorvi_text::layout

namespace sorvi_text::tokens {

std::string lowercase_first(std::string_view text) {
    if (text.empty()) return {};
    // Decoding the first character lowers a multi-byte letter such as "Å" as a unit; the rest
    // keeps its case.
    const auto d = decode_at(text, 0);
    return to_lower(text.substr(0, d.len)) + std::string(text.substr(d.len));
}

}  // namespace sorvi_text::tokens
