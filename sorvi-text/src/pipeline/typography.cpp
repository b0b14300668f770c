/*
 * Holds the rules for written form: quotation marks and dashes, abbreviations, lower case for
 * calendar words and titles, and the stops, commas and sign-offs of lines. Each public function
 * takes a text and returns a new one, with no state beyond constant patterns. The line rules split
 * the text into views, decide from the original lines and write to a separate copy. They lean on
 * one another: line_stops leaves the last line to closing_stop, and calendar_words_lower leaves
 * the first letter of the text to a later stage.
 */
#include <algorithm>
#include <vector>

#include "sorvi_text/builtin_patterns.h"
#include "sorvi_text/layout.h"
#include "sorvi_text/pipeline/rules.h"
#include "sorvi_text/starts.h"
#include "sorvi_text/symbols.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text {
namespace {

// The words a speech model capitalises that bokmål writes in lower case
// inside a sentence: weekday and month names capitalised, then holidays and
// meetings, titles and trades, nationalities and languages; longest first.
std::string build_midsentence_capitals() {
    static constexpr std::string_view kCalendar[] = {
        "mandag", "tirsdag", "onsdag", "torsdag", "fredag", "lørdag", "søndag", "måndag",
        "tysdag", "laurdag", "sundag", "januar",  "februar", "mars",  "april",  "mai",
        "juni",   "juli",    "august", "september", "oktober", "november", "desember"};
    static constexpr std::string_view kFixed[] = {
        "Påsken", "Påske", "Julaften", "Jul", "Julen", "Pinse", "Pinsen", "Nyttårsaften", "Styremøtet", "Styremøte",
        "Allmøtet", "Allmøte", "Årsmøtet", "Årsmøte",
        "Daglig Leder", "Daglig leder", "Styreleder", "Styrelederen", "Prosjektleder", "Prosjektlederen",
        "Avdelingsleder", "Rørlegger", "Rørleggeren", "Elektriker", "Elektrikeren", "Snekker", "Snekkeren",
        "Regnskapsfører", "Regnskapsføreren",
        "Svenske", "Svensk", "Norske", "Norsk", "Danske", "Dansk", "Engelske", "Engelsk", "Tyske", "Tysk", "Franske",
        "Fransk", "Spanske", "Spansk", "Polske", "Polsk", "Litauiske", "Litauisk", "Finske", "Finsk", "Amerikanske",
        "Amerikansk", "Britiske", "Britisk", "Europeiske", "Europeisk", "Nordiske", "Nordisk", "Italienske",
        "Italiensk", "Ukrainske", "Ukrainsk", "Nynorsk", "Bokmål"};
    std::vector<std::string> capitalised;
    for (const auto w : kCalendar) capitalised.push_back(tokens::capitalize_first(w));
    // Views are taken only when `capitalised` is full, because growing that vector could move its
    // strings and leave the views dangling.
    std::vector<std::string_view> words(capitalised.begin(), capitalised.end());
    words.insert(words.end(), std::begin(kFixed), std::end(kFixed));
    // Letters and spaces: the alternation needs no escapes.
    return R"(\b()" + numbers::render::longest_first_alternation(words) + R"()\b)";
}

const LazyPattern MIDSENTENCE_CAPITALS(build_midsentence_capitals);

}  // namespace

// Matches capitalised forms only, so words already in lower case are never touched.
const Pattern& calendar_title_words() { return *MIDSENTENCE_CAPITALS; }

}  // namespace sorvi_text

namespace sorvi_text::pipeline {
namespace {

const LazyPattern kStraightPair("\"([^\"\\n]*)\"");
// Expects guillemets, so it has to run after straight double quotes have been converted.
const LazyPattern kInnerSingle(R"(«([^»]*?)'([^'»]+)'([^»]*)»)");
const LazyPattern kSpacedDash(R"( (?:-|—|--) )");
const LazyPattern kEmDash(R"(\s*—\s*)");
const LazyPattern kPlainSpacedHyphen(R"( - )");
// Accepts more pairs than are valid, since any first part combines with any second part; the
// callback sorts out the real ones. The optional last dot is part of the match, so a dot already
// there is not doubled.
const LazyPattern kLetterPair(R"((?i)\b(bl|f|m|o|t)\.? (a|eks|fl|s|o|v)\b\.?)", starts::letter_pair);
const LazyPattern kSingleAbbreviation(R"(\b(osv|mvh|ca|evt|inkl|ekskl|tlf|pga|ift)\b(\.)?)");
// A blank line, the phrase alone on its line, then exactly one non-empty line that ends the text.
const LazyPattern kSignoffBlock(
    R"(\n\n(?:Med vennlig hilsen|Vennlig hilsen|Hilsen|Med venleg helsing|Venleg helsing|Helsing|Mvh\.?)\n[^\n]+$)");
const LazyPattern kSignoffLine(
    R"(^(?:Med vennlig hilsen|Vennlig hilsen|Hilsen|Med venleg helsing|Venleg helsing|Helsing|Mvh\.?)\n)");

// The case-insensitive flag is confined to this group. kName, joined on after it, must stay
// case-sensitive, or any one to three words would pass for a name.
constexpr const char* kSignoffPhrases = R"((?i:med vennlig hilsen|vennlig hilsen|beste hilsen|hilsen|mvh\.?|mdh\.?))";
constexpr const char* kName = R"(\p{Lu}[\p{L}-]*(?: \p{Lu}[\p{L}-]*){0,2})";

// The phrase may follow the body on the same line, but the name must stand on a line of its own.
// That newline keeps "hilsen" inside an ordinary sentence from being split off.
const LazyPattern kSignoffSplit(+[] {
    return std::string(R"((?s)^(.*?)(?:\n\n|[ \t]+)()") + kSignoffPhrases + R"()[ \t]*[.,]?[ \t]*\n[ \t]*()" + kName +
           R"()[.!]?[ \t]*$)";
});
// With phrase and name on one line, a blank line is required in front of them instead.
const LazyPattern kSignoffSameLine(+[] {
    return std::string(R"((?s)^(.*?)\n\n()") + kSignoffPhrases + ") (" + kName + R"()[.!]?[ \t]*$)";
});
// For a text that is nothing but a sign-off, so there is no body to close.
const LazyPattern kSignoffAlone(+[] {
    return std::string("(?s)^(") + kSignoffPhrases + R"()[ \t]*[\n ][ \t]*()" + kName + R"()[.!]?$)";
});

// Gives at least one line, even for empty text, and "a\n" gives "a" and "". join_lines therefore
// restores the text exactly. The views are valid only as long as `text` is.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

template <class Lines>
std::string join_lines(const Lines& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> ends) {
    for (const auto e : ends)
        if (s.ends_with(e)) return true;
    return false;
}

std::string_view strip_trailing(std::string_view s, char c) {
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

}  // namespace

// Kind 0 goes towards straight quotes and the other kinds towards typographic ones; in both, a
// spaced hyphen becomes an en dash. Hyphens without spaces, as in "e-post", are left alone.
std::string quotes_and_dashes(std::string_view text, std::uint8_t layout_kind) {
    std::string t;
    if (layout_kind != 0) {
        t = kStraightPair->replace_all(text, [](const Captures& m) { return "«" + std::string(m[1]) + "»"; });
        // For example «sa 'ja' nå» becomes «sa ‘ja’ nå».
        t = kInnerSingle->replace_all(t, [](const Captures& m) {
            return "«" + std::string(m[1]) + "‘" + std::string(m[2]) + "’" + std::string(m[3]) + "»";
        });
        t = kSpacedDash->replace_all(t, " – ");
    } else {
        t.reserve(text.size());
        for (std::size_t i = 0; i < text.size();) {
            const auto d = decode_at(text, i);
            if (d.cp == U'«' || d.cp == U'»') t += '"';
            else if (d.cp == U'‘' || d.cp == U'’') t += '\'';
            else t.append(text.substr(i, d.len));
            i += d.len;
        }
        t = kPlainSpacedHyphen->replace_all(t, " – ");
    }
    return kEmDash->replace_all(t, " – ");
}

// "f eks" and "f. eks." both become "f.eks.", and "Bl a" becomes "Bl.a." because the capital of
// the first part is carried over. A pair that is not listed, such as "m s", is returned unchanged.
std::string letter_pair_abbreviations(std::string_view text) {
    return kLetterPair->replace_all(text, [](const Captures& m) {
        const std::string a = to_lower(m[1]);
        const std::string b = to_lower(m[2]);
        const bool listed = (a == "bl" && b == "a") || (a == "f" && b == "eks") || (a == "m" && b == "a") ||
                            (a == "m" && b == "fl") || (a == "o" && b == "a") || (a == "t" && b == "o");
        if (!listed) return std::string(m[0]);
        const std::string out = a + "." + b + ".";
        return starts_with_upper(m[1]) ? tokens::capitalize_first(out) : out;
    });
}

std::string single_abbreviations(std::string_view text) {
    return kSingleAbbreviation->replace_all(text, [](const Captures& m) {
        // The sign-off patterns take "mvh" with or without a dot, so it is left as it stands.
        if (m[1] == "mvh") return std::string(m[0]);
        return std::string(m[1]) + ".";
    });
}

// Keeps the capital only where a sentence starts. Nothing in front of the word does not count as a
// start: "Mandag passer" becomes "mandag passer", and first_letter in clean() settles that capital
// later.
std::string calendar_words_lower(std::string_view text) {
    return calendar_title_words().replace_all(text, [text](const Captures& m) {
        const std::string_view before = trim_end_blanks(text.substr(0, m.start()));
        bool sentence_start = ends_with_any(before, {"!", "?", ":", "\"", "«", "\n"});
        if (before.ends_with('.')) {
            const std::string_view head = before.substr(0, before.size() - 1);
            // A dot after a digit marks an ordinal and one after "kl" an abbreviation, so "3. Mai"
            // becomes "3. mai", while "Ferdig. Mandag" keeps its capital.
            const bool after_digit = !head.empty() && head.back() >= '0' && head.back() <= '9';
            // "kl" must be a whole word. The size test comes first because with nothing before
            // "kl" there is no previous character to decode.
            const bool after_kl = head.ends_with("kl") &&
                                  (head.size() == 2 || !is_alphanumeric(decode_at(head, prev_char_start(head, head.size() - 2)).cp));
            sentence_start = !(after_digit || after_kl);
        }
        return sentence_start ? std::string(m[0]) : to_lower(m[0]);
    });
}

// Adds a final stop where one is missing. An e-mail ending in a sign-off block loses its trailing
// dots instead, since the last line is a name. For unpunctuated text the wants_stop test is
// skipped, but the exemptions and the e-mail greeting still apply.
std::string closing_stop(std::string_view text, std::uint8_t layout_kind, bool unpunctuated) {
    std::string t(text);
    if (layout_kind == 1 && kSignoffBlock->is_match(t)) return std::string(strip_trailing(t, '.'));
    const auto last = last_char(t);
    if (!last) return t;
    switch (*last) {
        case U':': case U';': case U'!': case U'"': case U')': case U'.': case U'?': case U'»': case U'…':
        // The pause marker counts as an ending too, since it may still be the last character here.
        case 0xE000:
            return t;
        default:
            break;
    }
    if (layout::stop_exempt(t)) return t;
    if (!unpunctuated && !layout::wants_stop(t)) return t;
    if (layout_kind == 1 && layout::is_greeting_line(t)) return t;
    t += '.';
    return t;
}

// Closes each line but the last with a stop, unless the line is empty, already punctuated, a short
// greeting, part of a sign-off or next to a list.
std::string line_stops(std::string_view text) {
    const auto lines = split_lines(text);
    std::vector<std::string> out(lines.begin(), lines.end());
    // The pattern demands a newline after the phrase, which the split removed, so one is added
    // back. This way the phrase must fill the whole line.
    const auto is_signoff = [&](std::size_t i) { return kSignoffLine->is_match(std::string(lines[i]) + "\n"); };
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.empty() || ends_with_any(line, {".", "!", "?", ":", ";", ",", "…"})) continue;
        if (builtin::GREETING_WORD->is_match(line) &&
            (whitespace_word_count(line) <= 3 || layout::is_greeting_line(line)))
            continue;
        // Covers both the sign-off phrase and the line below it, where the name stands.
        if (is_signoff(i) || (i > 0 && is_signoff(i - 1))) continue;
        // The line that leads into a list is left open as well, not just the items.
        if (layout::is_list_line(line) || layout::is_list_line(lines[i + 1])) continue;
        if (layout::stop_exempt(line)) continue;
        out[i] += '.';
    }
    return join_lines(out);
}

// Turns a comma at the end of a line into a stop when the next text starts with a capital or
// digit, or when a blank line follows. "Jeg kommer,\nmen sent" keeps its comma, as the sentence
// runs on.
std::string line_commas(std::string_view text) {
    if (text.find('\n') == std::string_view::npos) return std::string(text);
    const auto lines = split_lines(text);
    std::vector<std::string> out(lines.begin(), lines.end());
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (!line.ends_with(',') || char_count(line) <= 2 || layout::is_list_line(line)) continue;
        const std::string_view bare = strip_trailing(line, ',');
        // A greeting on the first line just loses its comma and gets no stop.
        if (i == 0 && builtin::GREETING_PHRASE->is_match(bare)) {
            out[i] = std::string(bare);
            continue;
        }
        std::size_t next = i + 1;
        while (next < lines.size() && lines[next].empty()) ++next;
        const bool blank_after = lines[i + 1].empty();
        bool next_starts = false;
        if (next < lines.size()) {
            // `next` stopped at a non-empty line, so there is a character to decode.
            const char32_t c = decode_at(lines[next], 0).cp;
            next_starts = is_uppercase(c) || (c >= U'0' && c <= U'9');
        }
        if (!next_starts && !blank_after) continue;
        out[i] = std::string(bare) + ".";
        if (blank_after && next < lines.size()) out[next] = tokens::capitalize_first(out[next]);
    }
    return join_lines(out);
}

// Puts the sign-off below a blank line with the name on its own line, trying the three shapes in
// turn; text that fits none comes back unchanged. "Vi ses, hilsen" with a name on the next line
// gives the body "Vi ses.", since the comma is stripped before the stop is added.
std::string signoff_layout(std::string_view text) {
    const auto body_and_signoff = [](const Captures& m) {
        std::string_view body = trim_end(m[1]);
        body = strip_trailing(body, ',');
        std::string out(body);
        const auto last = last_char(body);
        const bool closed = last && (*last == U'!' || *last == U')' || *last == U'.' || *last == U':' ||
                                     *last == U'?' || *last == U'»');
        if (!closed) out += '.';
        return out + "\n\n" + layout::normalize_signoff(m[2]) + "\n" + std::string(m[3]);
    };
    if (auto m = kSignoffSplit->find(text)) return body_and_signoff(*m);
    if (auto m = kSignoffSameLine->find(text)) return body_and_signoff(*m);
    if (auto m = kSignoffAlone->find(text)) return layout::normalize_signoff((*m)[1]) + "\n" + std::string((*m)[2]);
    return std::string(text);
}

}  // namespace sorvi_text::pipeline
