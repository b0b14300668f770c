/*
 * Turns a raw model answer into text that can be checked and used. unwrap_answer takes off the
 * reasoning, tags, label and outer quotes; clean_answer then applies a chain of Norwegian text
 * rules in a fixed order, in which some steps prepare the text for later ones. Most rules pair a
 * broad pattern with a check in code of what stands around the match, using edit_matches, which
 * leaves a match alone when the check declines. The word tests at the end are shared by these
 * rules and take byte offsets that must lie on character boundaries.
 */
#include "sorvi/polish/text/clean.h"

#include <array>
#include <vector>

#include "sorvi/polish/chars.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/unicode.h"

namespace polish::text {
namespace {

using sorvi_text::Captures;
using sorvi_text::decode_at;
using sorvi_text::LazyPattern;

// The s flag lets the reasoning span several lines, and the lazy part stops at the first closing
// tag. A block that is not closed does not match and stays.
const LazyPattern kReasoning("(?s)^<think>.*?</think>\\s*");
// Without the m flag the anchors mean the ends of the whole text, so a tag in the middle is kept.
const LazyPattern kTextTags("^</?tekst>\\s*|\\s*</?tekst>$");
const LazyPattern kAnswerLabel("(?i)^(?:Svar|Tekst|Ferdig tekst|Ut)\\s*:\\s*");
// White space has to follow the filler, so "Emma" is not touched and an answer that is only "Hmm"
// is not emptied.
const LazyPattern kLeadingFiller("(?i)^\\s*(?:eh+m*|ehm+|øh+m*|æh+m*|hm+|mm+|mhm|em+)[.,!?]*\\s+");
const LazyPattern kParagraphFiller("(?i)(\\n\\n)(?:eh+m*|ehm+|øh+m*|æh+m*|hm+|mm+|mhm|em+)[.,!?]*\\s+");
// Takes the white space on both sides along; ellipses puts back exactly what should separate the
// parts.
const LazyPattern kEllipsis("\\s*(?:\\.\\.\\.+|…)\\s*");
// The last group consumes the character after the number, so counted_numbers has to write it back.
// The pattern does not test where the noun begins; that is checked in code as well.
const LazyPattern kCountedNumber(
    "(?i)(dag|uke|runde|fase|steg|trinn|punkt|versjon|kapittel|nummer|sprint|pulje|modul|nivå|episode|sesong|test|"
    "klipp|del) (null|en|én|ett|to|tre|fire|fem|seks|sju|syv|åtte|ni|ti|elleve|tolv)(?:[^\\p{L}\\p{N}_-]|$)");
// Finds a year written with a thousands gap, as in "i 2 025". The word before it is required
// because a bare "2 025" may just as well be an amount.
const LazyPattern kSplitYear(
    "(?i)(i|år|året|fra|til|siden|innen|før|etter|høsten|våren|sommeren|vinteren|julen|starten av|slutten av|januar|"
    "februar|mars|april|mai|juni|juli|august|september|oktober|november|desember) (1|2) (\\d{3})");
const LazyPattern kGreetingBeforeBlank("(?m)^(Hilsen|Vennlig hilsen|Med vennlig hilsen|Mvh\\.?)\\n\\n");
const LazyPattern kListBullet("(?m)^[*•] ");
// Expects a single line feed between the closing phrase and the name, which is the form greetings
// leaves behind.
const LazyPattern kSignOffAtEnd("\\n(?:Hilsen|Vennlig hilsen|Med vennlig hilsen|Mvh\\.?)\\n[^\\n]+\\n?\\z");

// The pattern captures the last digit before the unit, and clean_answer writes it back with one
// space and the abbreviation: "2  kilo" becomes "2 kg".
struct Unit {
    LazyPattern pattern;
    std::string_view abbreviation;
};
const std::array<Unit, 6> kUnits = {{
    {LazyPattern("(?i)(\\d)\\s+(?:kilogram|kilo)\\b"), "kg"},
    {LazyPattern("(?i)(\\d)\\s+(?:milligram)\\b"), "mg"},
    {LazyPattern("(?i)(\\d)\\s+(?:gram)\\b"), "g"},
    {LazyPattern("(?i)(\\d)\\s+(?:desiliter)\\b"), "dl"},
    {LazyPattern("(?i)(\\d)\\s+(?:milliliter)\\b"), "ml"},
    {LazyPattern("(?i)(\\d)\\s+(?:centiliter)\\b"), "cl"},
}};

// Matches the letters anywhere, also inside words. stress_bare_en checks the start of the word,
// and the tests passed to it demand a space right after it.
const LazyPattern kArticleEn("(?i)en");
const LazyPattern kOneAndOne("(?i)(én og )(en)");
const LazyPattern kLimitedEn("(?i)((?:bare|kun|nøyaktig|akkurat|minst|maks|maksimalt|høyst|enn) )(en)");
const LazyPattern kSentenceFillers("(?i)^(?:(?:og|men|altså|ok|okei|okay|ja|nei|hei|heisann|hallo)[,.]?\\s+)+");
const LazyPattern kAddress("^[A-ZÆØÅ][\\p{L}\\p{N}_-]*, ([a-zæøå])");
const LazyPattern kTagQuestion(
    "(?i)(?:,? eller\\??|,? ikke sant\\??|,? ikke\\?|,? eller hva\\??|,? hva\\?|,? ja\\?|,? eller\\?)\\s*\\z");
const LazyPattern kWord("[\\p{L}\\p{N}_-]+");

// at_word_start counts a hyphen as part of a word, so the tail of a compound is not taken for a
// word of its own. The whole-word prefix tests use the variant below, where a hyphen ends the
// word.
bool is_word_char(char32_t c) { return c == '-' || c == '_' || chars::is_letter_or_digit(c); }
bool is_word_char_no_hyphen(char32_t c) { return c == '_' || chars::is_letter_or_digit(c); }

std::string replace_first(const sorvi_text::Pattern& p, std::string_view text,
                          const std::function<std::string(const Captures&)>& with) {
    auto m = p.find(text);
    if (!m) return std::string(text);
    std::string out(text.substr(0, m->start()));
    out += with(*m);
    out += text.substr(m->end());
    return out;
}

std::string trimmed(std::string_view s) { return std::string(chars::trim(s)); }

// Replaces every match where `edit` gives a text; other matches stay.
std::string edit_matches(const sorvi_text::Pattern& p, std::string_view text,
                         const std::function<std::optional<std::string>(const Captures&)>& edit) {
    std::string out;
    std::size_t copied = 0;
    for (const auto& m : p.find_all(text)) {
        auto replacement = edit(m);
        // A declined match is not copied here; since `copied` stays put, it goes along with the
        // next stretch of unchanged text.
        if (!replacement) continue;
        out += text.substr(copied, m.start() - copied);
        out += *replacement;
        copied = m.end();
    }
    out += text.substr(copied);
    return out;
}

constexpr std::array<std::string_view, 16> kNumberNames = {"null", "en", "én",  "ett", "to",  "tre",
                                                           "fire", "fem", "seks", "sju", "syv", "åtte",
                                                           "ni",   "ti",  "elleve", "tolv"};
// Read with the index found in kNumberNames, so both lists must keep the same order: "sju" and
// "syv" at 9 and 10 both give 7.
constexpr std::array<int, 16> kNumberValues = {0, 1, 1, 1, 2, 3, 4, 5, 6, 7, 7, 8, 9, 10, 11, 12};

// Whether the "en", "én" or "ett" that ends at `after` is the number.
bool one_is_number(std::string_view text, std::size_t after) {
    const std::string_view rest = text.substr(after);
    if (chars::trim(rest).empty()) return true;
    const char32_t next = decode_at(rest, 0).cp;
    if (std::u32string_view(U".,!?:;/)–-").find(next) != std::u32string_view::npos) return true;
    std::size_t i = 0;
    while (i < rest.size() && chars::is_space(decode_at(rest, i).cp)) i += decode_at(rest, i).len;
    if (i >= rest.size() || !is_word_char_no_hyphen(decode_at(rest, i).cp)) return true;
    static constexpr std::array<std::string_view, 8> kFollowers = {"og", "eller", "til", "er", "blir", "skal", "var", "så"};
    // After a single space, only these words show that a number came before: "dag en og to" counts
    // as a number, while "test en knapp" has an article and stays.
    return rest.size() > 1 && rest[0] == ' ' && starts_with_any(rest.substr(1), kFollowers);
}

std::string counted_numbers(std::string_view text) {
    return edit_matches(*kCountedNumber, text, [&](const Captures& m) -> std::optional<std::string> {
        // Keeps compounds out: in "mandag tre" the match starts at "dag", in the middle of a word.
        if (!at_word_start(text, m.start(1))) return std::nullopt;
        const std::string number = sorvi_text::to_lower(m[2]);
        std::size_t idx = 0;
        while (idx < kNumberNames.size() && kNumberNames[idx] != number) ++idx;
        if (idx == kNumberNames.size()) return std::nullopt;
        // Only the forms of one are ambiguous, as they are articles too. The other number words
        // need no look at what follows.
        if ((number == "en" || number == "én" || number == "ett") && !one_is_number(text, m.end(2)))
            return std::nullopt;
        std::string out(m[1]);
        out += ' ';
        out += std::to_string(kNumberValues[idx]);
        // Writes back the character the pattern consumed after the number: "dag tre." becomes "dag
        // 3." with its stop.
        out += text.substr(m.end(2), m.end() - m.end(2));
        return out;
    });
}

// The text after a split year continues with an amount or a unit.
bool followed_by_amount(std::string_view rest) {
    // Steps over further digits and spaces to find what is counted: after "fra 1 950" the rest "
    // 000 kr" leads to "kr", so the number stays an amount. Each turn either returns or moves one
    // character on, so the loop ends.
    for (std::size_t i = 0;;) {
        const auto r = rest.substr(i);
        for (std::string_view w : {"kroner", "nok", "millioner"})
            if (strip_prefix_ignore_case(r, w)) return true;
        // The short units must be whole words; otherwise the g of "gjorde" in "i 2 020 gjorde"
        // would make the year an amount.
        for (std::string_view w : {"kr", "g", "kg"})
            if (starts_with_word_ignore_case(r, w)) return true;
        if (r.starts_with('%')) return true;
        if (r.empty()) return false;
        const auto d = decode_at(r, 0);
        if (d.cp != ' ' && !is_decimal_digit(d.cp)) return false;
        i += d.len;
    }
}

std::string split_years(std::string_view text) {
    return edit_matches(*kSplitYear, text, [&](const Captures& m) -> std::optional<std::string> {
        if (!at_word_start(text, m.start(1))) return std::nullopt;
        if (followed_by_amount(text.substr(m.end()))) return std::nullopt;
        const int year = std::stoi(std::string(m[2]) + std::string(m[3]));
        // Keeps ordinary amounts apart from years where no unit follows: "til 1 500" gives 1500
        // and is left as written.
        if (year < 1900 || year > 2099) return std::nullopt;
        return std::string(m[1]) + " " + std::string(m[2]) + std::string(m[3]);
    });
}

std::string ellipses(std::string_view text) {
    return edit_matches(*kEllipsis, text, [&](const Captures& m) -> std::optional<std::string> {
        // Before a capital or at the end the dots closed a sentence: "vent... Nå" gives "vent.
        // Nå". Elsewhere they were a pause: "vent ... litt" gives "vent litt".
        if (m.end() >= text.size() || chars::is_upper(decode_at(text, m.end()).cp)) return std::string(". ");
        return std::string(" ");
    });
}

std::string greetings(std::string_view text) {
    return edit_matches(*kGreetingBeforeBlank, text, [&](const Captures& m) -> std::optional<std::string> {
        // Joins the lines only when text follows directly; with more white space or nothing after
        // the blank line, the greeting is left alone.
        if (m.end() >= text.size() || chars::is_space(decode_at(text, m.end()).cp)) return std::nullopt;
        return std::string(m[1]) + "\n";
    });
}

std::string final_stop(std::string text) {
    // A name under a closing phrase takes no full stop, so one that is there goes, also when a
    // line feed follows it. Any other text gets a stop if it has no final mark.
    if (kSignOffAtEnd->is_match(text)) {
        if (text.ends_with('.')) {
            text.pop_back();
        } else if (text.ends_with(".\n")) {
            text.erase(text.size() - 2, 1);
        }
    } else if (lacks_final_punctuation(text)) {
        text += '.';
    }
    return text;
}

std::string stressed(std::string_view en) {
    // Only the first letter decides, so both "En" and "EN" become "Én".
    return chars::is_upper(decode_at(en, 0).cp) ? "Én" : "én";
}

template <std::size_t N>
bool starts_with_listed_word(std::string_view rest, const std::array<std::string_view, N>& words) {
    for (auto w : words)
        if (starts_with_word_ignore_case(rest, w)) return true;
    return false;
}

// One pass over the bare "en"s: `keep_going(after)` decides from the text
// after the match.
std::string stress_bare_en(std::string_view text, const std::function<bool(std::string_view after)>& is_number) {
    return edit_matches(*kArticleEn, text, [&](const Captures& m) -> std::optional<std::string> {
        if (!at_word_start(text, m.start()) || !is_number(text.substr(m.end()))) return std::nullopt;
        return stressed(m[0]);
    });
}

constexpr std::array<std::string_view, 10> kSmallNumbers = {"to", "tre", "fire", "fem", "seks",
                                                            "sju", "syv", "åtte", "ni", "ti"};
constexpr std::array<std::string_view, 13> kGroupWords = {"dem",  "de",     "disse",  "oss",    "dere",
                                                          "mine", "våre",   "dine",   "hans",   "hennes",
                                                          "deres", "kundene", "tingene"};
constexpr std::array<std::string_view, 8> kTimeUnits = {"gang", "time", "dag", "uke", "måned", "minutt", "sekund", "år"};

template <std::size_t N>
bool in_list(std::string_view word, const std::array<std::string_view, N>& list) {
    for (auto w : list)
        if (w == word) return true;
    return false;
}

// The word lists below are compared with lower-cased words, so their entries must be in lower
// case. The array sizes are written out: an entry too few leaves an empty string at the end.
constexpr std::array<std::string_view, 15> kQuestionWords = {"hva",  "kva",    "kor",    "hvem",    "hvor",
                                                             "når",  "kven",   "kvar",   "hvilke",  "kvifor",
                                                             "hvorfor", "hvordan", "hvilken", "hvilket", "korleis"};
constexpr std::array<std::string_view, 19> kSubjects = {"du",  "vi",  "de",   "eg",   "me",    "ho",    "jeg",
                                                        "han", "hun", "man",  "det",  "den",   "dei",   "dere",
                                                        "noen", "alle", "dette", "denne", "claude"};
constexpr std::array<std::string_view, 47> kQuestionVerbs = {
    "kan",    "kunne",  "vil",     "ville",   "skal",     "skulle",  "må",      "måtte",  "bør",    "burde",
    "har",    "hadde",  "er",      "var",     "blir",     "ble",     "får",     "fikk",   "gjør",   "gjorde",
    "vet",    "veit",   "tror",    "synes",   "syns",     "mener",   "tenker",  "ser",    "går",    "funker",
    "fungerer", "stemmer", "gidder", "husker", "liker",   "trenger", "finnes",  "fins",   "holder", "kommer",
    "hører",  "forstår", "skjønner", "ønsker", "passer",  "virker",  "rekker"};
constexpr std::array<std::string_view, 58> kCommandVerbs = {
    "lag",     "skriv",     "sjekk",   "finn",     "sett",      "legg",     "fiks",     "bygg",    "kjør",
    "send",    "les",       "start",   "test",     "oppdater",  "endre",    "fjern",    "slett",   "sørg",
    "husk",    "prøv",      "bruk",    "gi",       "ta",        "vis",      "hent",     "åpne",    "push",
    "deploy",  "commit",    "gjør",    "lagre",    "flytt",     "kopier",   "lim",      "svar",    "ring",
    "book",    "bestill",   "forklar", "oppsummer", "beskriv",  "list",     "regn",     "spør",    "tenk",
    "fortsett", "stopp",    "vent",    "gå",       "kjøp",      "velg",     "si",       "gjennomgå", "analyser",
    "undersøk", "research", "planlegg", "skjekk"};
constexpr std::array<std::string_view, 4> kFirstPerson = {"jeg", "vi", "eg", "me"};
constexpr std::array<std::string_view, 34> kStatementVerbs = {
    "vil",   "ønsker", "trenger", "lurer",  "tenker", "tror",    "mener",  "skal",   "må",      "har",  "er",
    "kommer", "prøver", "holder", "sitter", "jobber", "lager",   "bygger", "gjør",   "vet",     "synes", "liker",
    "hadde", "var",    "ville",   "fikk",   "får",    "driver",  "begynner", "så",   "sa",      "føler", "håper",
    "regner"};

enum class Verdict { Question, Statement, Undecided };

// Judges a sentence by its first two words, once its marks, fillers and form of address are gone.
// Undecided makes fix_question_marks keep the mark, so doubtful forms should end there.
Verdict verdict(std::string_view sentence) {
    const std::string_view t = chars::trim(sentence);
    // Has to see the sentence with its marks: "ikke?" at the end is a tag question, but "ikke"
    // without the mark is not.
    if (kTagQuestion->is_match(t)) return Verdict::Question;
    std::string_view bare = t;
    while (!bare.empty() && (bare.back() == '.' || bare.back() == '!' || bare.back() == '?')) bare.remove_suffix(1);
    std::string analysis = replace_first(*kSentenceFillers, bare, [](const Captures&) { return std::string(); });
    // "Doktor, kan du" becomes "kan du". The pattern consumes the small letter after the comma, so
    // it is put back.
    analysis = replace_first(*kAddress, analysis, [](const Captures& m) { return std::string(m[1]); });
    const auto words = kWord->find_all(analysis);
    if (words.empty()) return Verdict::Undecided;
    const std::string w1 = sorvi_text::to_lower(words[0][0]);
    const std::optional<std::string> w2 =
        words.size() > 1 ? std::optional<std::string>(sorvi_text::to_lower(words[1][0])) : std::nullopt;
    const bool w2_subject = w2 && in_list(*w2, kSubjects);
    if (in_list(w1, kQuestionWords)) {
        if (!w2) return Verdict::Undecided;
        if (!w2_subject) return Verdict::Question;
        // A question word followed by a subject often opens a subordinate clause, as in "hva du
        // gjør, vet jeg", and the comma hints at that. Without a comma only "hvem" and "hva" are
        // taken as questions; "hvor du bor" stays undecided.
        if (analysis.find(',') != std::string::npos) return Verdict::Undecided;
        return (w1 == "hvem" || w1 == "hva") ? Verdict::Question : Verdict::Undecided;
    }
    if (in_list(w1, kQuestionVerbs)) {
        if (w2_subject) return Verdict::Question;
        // "gjør" is in both verb lists: "gjør du" was a question above, "gjør klart" is a command
        // here.
        if (in_list(w1, kCommandVerbs)) return Verdict::Statement;
    } else if (in_list(w1, kCommandVerbs) && !w2_subject) {
        return Verdict::Statement;
    }
    if (in_list(w1, kFirstPerson) && w2 && in_list(*w2, kStatementVerbs)) return Verdict::Statement;
    return Verdict::Undecided;
}

}  // namespace

bool at_word_start(std::string_view text, std::size_t pos) {
    // The start of the text counts as a word start, and the early return keeps the step to the
    // previous character from leaving the text.
    if (pos == 0) return true;
    return !is_word_char(decode_at(text, sorvi_text::prev_char_start(text, pos)).cp);
}

bool starts_with_any(std::string_view text, std::span<const std::string_view> words) {
    for (auto w : words) {
        if (!text.starts_with(w)) continue;
        // A word that matches only as the beginning of a longer one does not end the search; the
        // next in the list is tried. Unlike the two functions below, this one respects case.
        if (text.size() == w.size() || !is_word_char_no_hyphen(decode_at(text, w.size()).cp)) return true;
    }
    return false;
}

// Returns the number of bytes matched in `text`, which callers must use in place of the prefix's
// size, because two cases of a letter can differ in length. Hence the two separate positions. Text
// shorter than the prefix gives none.
std::optional<std::size_t> strip_prefix_ignore_case(std::string_view text, std::string_view prefix) {
    std::size_t i = 0, k = 0;
    while (k < prefix.size()) {
        if (i >= text.size()) return std::nullopt;
        const auto a = decode_at(text, i), b = decode_at(prefix, k);
        if (a.cp != b.cp && sorvi_text::to_lower(text.substr(i, a.len)) != sorvi_text::to_lower(prefix.substr(k, b.len)))
            return std::nullopt;
        i += a.len;
        k += b.len;
    }
    return i;
}

bool starts_with_word_ignore_case(std::string_view text, std::string_view word) {
    auto n = strip_prefix_ignore_case(text, word);
    return n && (*n == text.size() || !is_word_char_no_hyphen(decode_at(text, *n).cp));
}

bool is_decimal_digit(char32_t c) { return chars::is_decimal_digit(c); }

bool lacks_final_punctuation(std::string_view text) {
    auto last = sorvi_text::last_char(text);
    // Empty text has no last character and gives false, so final_stop does not turn an empty
    // answer into a lone full stop.
    return last && std::u32string_view(U".!?:)»").find(*last) == std::u32string_view::npos;
}


std::string unwrap_answer(std::string_view raw) {
    // The patterns that follow are anchored at the ends, so white space around the answer has to
    // go first; it is trimmed again once the tags are off.
    std::string s = trimmed(raw);
    s = replace_first(*kReasoning, s, [](const Captures&) { return std::string(); });
    s = kTextTags->replace_all(s, "");
    s = trimmed(s);
    s = replace_first(*kAnswerLabel, s, [](const Captures&) { return std::string(); });
    const std::string_view open = "«", close = "»";
    // The outer quotes go only when there is no second opening one: "«A» og «B»" also starts and
    // ends with quotes, but they are no pair. The length test keeps "«»" from becoming empty.
    if (sorvi_text::char_count(s) > 2 && s.starts_with(open) && s.ends_with(close) &&
        s.find(open, open.size()) == std::string::npos) {
        s = trimmed(std::string_view(s).substr(open.size(), s.size() - open.size() - close.size()));
    }
    return s;
}

std::string clean_answer(std::string_view text) {
    std::string s = replace_first(*kLeadingFiller, text, [](const Captures&) { return std::string(); });
    s = kParagraphFiller->replace_all(s, [](const Captures& m) { return std::string(m[1]); });
    s = ellipses(s);
    // Removes the space that ellipses leaves when the dots stood at the very start or end.
    s = trimmed(s);
    for (const auto& unit : kUnits)
        s = unit.pattern->replace_all(s, [&](const Captures& m) { return std::string(m[1]) + " " + std::string(unit.abbreviation); });
    s = counted_numbers(s);
    s = split_years(s);
    s = mark_stressed_one(s);
    // Must come before final_stop, which recognises a closing phrase only with the name on the
    // next line. With the blank line still there, the name would get a full stop.
    s = greetings(s);
    s = kListBullet->replace_all(s, "- ");
    s = final_stop(std::move(s));
    // Runs after final_stop because it only exchanges marks that are there: "kan du ringe meg"
    // first gets a stop, which then becomes a question mark.
    s = fix_question_marks(s);
    std::string out;
    for (std::size_t at = 0;;) {
        const auto dash = s.find("—", at);
        out += std::string_view(s).substr(at, dash == std::string::npos ? std::string::npos : dash - at);
        if (dash == std::string::npos) break;
        out += "–";
        // Moves on by the byte length of the long dash, which is several bytes in UTF-8.
        at = dash + std::string_view("—").size();
    }
    return out;
}

std::string mark_stressed_one(std::string_view text) {
    // "en eller to" and "en til tre" get the stress mark, while "en til" without a small number
    // after it does not.
    std::string s = stress_bare_en(text, [](std::string_view after) {
        for (std::string_view link : {" eller ", " til "})
            if (auto n = strip_prefix_ignore_case(after, link)) return starts_with_listed_word(after.substr(*n), kSmallNumbers);
        return false;
    });
    // "en av dem" is stressed, but "en av grunnene" is not, as the word after "av" has to be in
    // the group list.
    s = stress_bare_en(s, [](std::string_view after) {
        auto n = strip_prefix_ignore_case(after, " av ");
        return n && starts_with_listed_word(after.substr(*n), kGroupWords);
    });
    // Marks only the first half: "en og en" becomes "én og en". The block below looks for that
    // form and makes it "én og én", so the two have to run in this order.
    s = stress_bare_en(s, [](std::string_view after) { return starts_with_word_ignore_case(after, " og en"); });
    {
        const std::string in = s;
        s = edit_matches(*kOneAndOne, in, [&](const Captures& m) -> std::optional<std::string> {
            if (!at_word_start(in, m.start(1))) return std::nullopt;
            if (m.end(2) < in.size() && is_word_char(decode_at(in, m.end(2)).cp)) return std::nullopt;
            return std::string(m[1]) + stressed(m[2]);
        });
    }
    const std::string in = s;
    return edit_matches(*kLimitedEn, in, [&](const Captures& m) -> std::optional<std::string> {
        if (!at_word_start(in, m.start(1))) return std::nullopt;
        const std::string_view after = std::string_view(in).substr(m.end(2));
        // Text that ends here settles the question first, so after[0] below is not read from an
        // empty view. "bare en gang" and "bare en." are stressed; "bare en knapp" is not.
        bool number = after.empty() || chars::trim(after).empty();
        if (!number && after[0] == ' ') number = starts_with_listed_word(after.substr(1), kTimeUnits);
        if (!number) number = std::string_view(".,!?").find(after[0]) != std::string_view::npos;
        if (!number) return std::nullopt;
        return std::string(m[1]) + stressed(m[2]);
    });
}

// Splits the text at white space after a final mark, corrects the mark of each sentence from its
// verdict, and joins everything with the original white space.
std::string fix_question_marks(std::string_view text) {
    struct Sentence {
        std::string_view body, separator;
    };
    std::vector<Sentence> sentences;
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
        const auto d = decode_at(text, i);
        // With i > start, the byte before i belongs to the current sentence. Leading white space
        // therefore stays in the body and does not make an empty sentence.
        if (chars::is_space(d.cp) && i > start) {
            const char before = text[i - 1];
            if (before == '.' || before == '!' || before == '?') {
                std::size_t end = i;
                while (end < text.size() && chars::is_space(decode_at(text, end).cp)) end += decode_at(text, end).len;
                sentences.push_back({text.substr(start, i - start), text.substr(i, end - i)});
                start = i = end;
                continue;
            }
        }
        i += d.len;
    }
    // Takes what is left after the last cut. It may be empty, so the loop below tests for that
    // before it looks at the last character.
    sentences.push_back({text.substr(start), {}});

    std::string out;
    out.reserve(text.size());
    for (const auto& [body, separator] : sentences) {
        std::string s(body);
        if (!s.empty()) {
            const Verdict v = verdict(s);
            if (v == Verdict::Statement && s.back() == '?') {
                // Only full stops and question marks are exchanged; an exclamation mark stays
                // whatever the verdict. A question needs at least three words to gain its mark, so
                // "Kan du." is left as it is.
                s.back() = '.';
            } else if (v == Verdict::Question && s.back() == '.' && !s.ends_with("...") && chars::count_words(s) >= 3) {
                s.back() = '?';
            }
        }
        out += s;
        out += separator;
    }
    return out;
}

}  // namespace polish::text
