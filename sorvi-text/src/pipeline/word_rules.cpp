/*
 * Rewrites single words and short word groups: spelled-out decades, numeric dates, dialect forms
 * and hesitations. The public functions are independent and keep no state; a match that fails a
 * check is put back exactly as it was. The hesitation rules splice the shared HESITATION
 * alternatives into their patterns, and the date rule splices in the weekday list. Group numbers
 * in the callbacks depend on those pieces adding no groups of their own.
 */
#include <array>
#include <charconv>
#include <vector>

#include "sorvi_text/clean.h"
#include "sorvi_text/starts.h"
#include "sorvi_text/numbers/parse.h"
#include "sorvi_text/pipeline/rules.h"
#include "sorvi_text/prefilter.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/unicode.h"
#include "../text_util.h"

namespace sorvi_text {

// Goes into larger patterns as raw regex text, so it must hold no capturing parentheses: one would
// shift the groups that dates() reads by number.
const std::string& weekday_alternation() {
    static const std::string joined = "mandag|tirsdag|onsdag|torsdag|fredag|lørdag|søndag|måndag|tysdag|laurdag|sundag";
    return joined;
}

}  // namespace sorvi_text

namespace sorvi_text::pipeline {
namespace {

using clean::HESITATION;

constexpr std::array<const char*, 12> kMonths = {"januar", "februar", "mars",     "april",   "mai",      "juni",
                                                 "juli",   "august",  "september", "oktober", "november", "desember"};

const LazyPattern kDecade(R"((?i)\b([a-zæøå]+?)-?(tallet|tallets|talls|åra|årene)\b)");
// Groups: 1 weekday or "den", 2 day, 3 month, 4 the dot after the month, 5 the clock word, 6 the
// boundary. Group 6 may consume a space, so the callback has to write it back.
const LazyPattern kDate(+[] {
    return R"((?i)\b()" + weekday_alternation() +
           R"(|den) (\d{1,2})\.(\d{1,2})(\.)?(?: ((?:klokka|klokken|kl\.)))?(\b|\s|$))";
}, starts::word_before_digit, Pattern::Jit::Off);
const LazyPattern kLetterRun(R"([\p{L}]+)");
const LazyPattern kUnpunctuatedFiller(+[] {
    return std::string(R"(([\p{L}\p{N}]+) (?:)") + std::string(HESITATION) + R"() ([\p{L}\p{N}]+))";
});
const LazyPattern kFillerComma(+[] {
    return std::string(R"((^|[\p{L}\p{N}] )()") + std::string(HESITATION) + R"()( [\p{L}\p{N}]|$))";
});

// A sound word right after a number is its unit ("2 mm"), never a filler.
bool ends_in_digit(std::string_view word) { return !word.empty() && word.back() >= '0' && word.back() <= '9'; }

bool one_of(std::string_view w, std::initializer_list<std::string_view> list) {
    for (const auto x : list)
        if (w == x) return true;
    return false;
}

// Succeeds only if every character is a digit and the value fits; empty or overflowing input gives
// nullopt.
std::optional<unsigned> read_unsigned(std::string_view digits) {
    unsigned v = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    return v;
}

}  // namespace

std::string decades(std::string_view text) {
    // A cheap way out before the regex: each ending in kDecade contains one of these three pieces.
    if (text.find("tall") == std::string_view::npos && text.find("åra") == std::string_view::npos &&
        text.find("årene") == std::string_view::npos)
        return std::string(text);
    return kDecade->replace_all(text, [](const Captures& m) {
        using numbers::parse::NumberKind;
        const auto n = numbers::parse::parse_number(m[1]);
        // Compound numbers must be at least 100 and end in zero, so 1980 passes and 1985 does not.
        // Once the word is read as 80, "åttitallet" becomes "80-tallet".
        const bool ok = n && n->flag &&
                        (n->kind == NumberKind::Number || (n->kind == NumberKind::Compound && n->value >= 100 &&
                                                           n->value % 10 == 0));
        if (!ok) return std::string(m[0]);
        return std::to_string(n->value) + "-" + std::string(m[2]);
    });
}

// "mandag 03.05" becomes "mandag 3. mai": the parts are read as numbers, which drops leading
// zeros. A day outside 1 to 31 or a month outside 1 to 12 leaves the text as it was.
std::string dates(std::string_view text) {
    return kDate->replace_all(text, [text](const Captures& m) {
        const std::string keep(m[0]);
        const auto day = read_unsigned(m[2]);
        const auto month = read_unsigned(m[3]);
        if (!day || !month || *day < 1 || *day > 31 || *month < 1 || *month > 12) return keep;
        // A digit right after the match means a longer number (3.5.2024); after a
        // time word it is the hour, which the rule must not refuse.
        if (!m.matched(5) && m.end() < text.size() && text[m.end()] >= '0' && text[m.end()] <= '9') return keep;
        // After "den", two numbers with a dot between them are taken as a date only if a dot
        // follows the month as well; a weekday needs no such proof.
        if (to_lower(m[1]) == "den" && !m.matched(4)) return keep;
        std::string out(m[1]);
        out += ' ' + std::to_string(*day) + ". " + kMonths[*month - 1];
        // The match swallowed the dot after the month, so a following capital gets a full stop
        // back: "mandag 3.5. Vi" becomes "mandag 3. mai. Vi".
        if (!m.matched(5) && m.end() < text.size() && is_uppercase(decode_at(text, m.end()).cp)) out += '.';
        if (m.matched(5)) out += " " + to_lower(m[5]);
        out += m[6];
        return out;
    });
}

std::string dialect_words(std::string_view text) {
    // Every word that turns the rule on lower-cases to an ASCII word (the
    // Kelvin sign lower-cases to "k") or to one of at most two letters ending
    // in "æ": a text whose folded form holds none of them is left as it is.
    const std::string folded = prefilter::fold(text);
    const auto holds = [&](std::string_view piece) { return folded.find(piece) != std::string::npos; };
    // Whether an "æ" may end a word of one or two letters (a non-ASCII
    // neighbour may be a letter or not: it lets the text through).
    const auto short_ae_word = [&] {
        const auto letter = [](unsigned char c) { return detail::is_ascii_letter(c); };
        for (std::size_t at = folded.find("æ"); at != std::string::npos; at = folded.find("æ", at + 2)) {
            if (at + 2 < folded.size()) {
                const auto next = static_cast<unsigned char>(folded[at + 2]);
                if (next >= 0x80) return true;
                if (letter(next)) continue;
            }
            // Two ASCII letters before it make a longer word.
            std::size_t letters = 0;
            while (letters < 2 && at > letters && letter(static_cast<unsigned char>(folded[at - letters - 1]))) ++letters;
            if (letters < 2) return true;
        }
        return false;
    };
    if (!holds("itj") && !holds("ikkj") && !holds("gutan") && !holds("jentan") && !short_ae_word())
        return std::string(text);
    const auto runs = kLetterRun->find_all(text);
    bool strong = false, weak = false;
    std::vector<std::string> lower;
    lower.reserve(runs.size());
    for (const auto& r : runs) {
        // `lower` runs parallel to `runs`. Words over seven bytes become empty, since the longest
        // word compared below, "guttene", has seven; the second loop skips them.
        lower.push_back(r[0].size() > 7 ? std::string() : to_lower(r[0]));
        const auto& w = lower.back();
        // Strong words show that the text is dialect and unlock the ambiguous ones, such as "e",
        // "ka" and "kor". With only weak words present, "sæ" is still rewritten but "ikkj" is not.
        if (one_of(w, {"æ", "itj", "mæ", "dæ", "gutan", "jentan"})) strong = true;
        if (one_of(w, {"sæ", "ikkj", "ikkje"})) weak = true;
    }
    if (!strong && !weak) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t copied = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& r = runs[i];
        const std::string& w = lower[i];
        if (w.empty()) continue;
        // Part of a hyphenated compound, so not a word in its own right.
        if ((r.start() > 0 && text[r.start() - 1] == '-') || (r.end() < text.size() && text[r.end()] == '-')) continue;
        std::string_view written;
        if (w == "æ") written = "jeg";
        else if (w == "mæ") written = "meg";
        else if (w == "dæ") written = "deg";
        else if (w == "sæ") written = "seg";
        else if (w == "itj") written = "ikke";
        else if (w == "gutan") written = "guttene";
        else if (w == "jentan") written = "jentene";
        else if (strong) {
            // "e" becomes "er" only after a listed subject, compared in its spoken form, and not
            // before a dot or comma, where it may be a letter or an abbreviation. "æ e trøtt"
            // becomes "Jeg er trøtt".
            if (w == "e") {
                const bool after_subject =
                    i > 0 && one_of(lower[i - 1], {"æ", "du", "vi", "de", "hu", "jeg", "han", "hun", "det", "den", "dem",
                                                   "dere", "alle", "æsj", "dette", "denne", "gutan", "ingen", "guttene"});
                const bool free_after = r.end() >= text.size() || (text[r.end()] != '.' && text[r.end()] != ',');
                if (after_subject && free_after) written = "er";
            } else if (w == "ka") written = "hva";
            else if (w == "kor") written = "hvor";
            else if (w == "ikkj" || w == "ikkje") written = "ikke";
            else if (w == "trur") written = "tror";
        }
        if (written.empty()) continue;
        // Replacements follow the capital of the original word. "jeg" also gets one at the start
        // of the text or after a sentence end, because a lone "æ" there is often written small.
        bool capital = starts_with_upper(r[0]);
        if (written == "jeg" && !capital) {
            const std::string_view b = trim_end_blanks(text.substr(0, r.start()));
            capital = trim(b).empty() || b.ends_with('.') || b.ends_with('!') || b.ends_with('?') || b.ends_with('\n');
        }
        out.append(text.substr(copied, r.start() - copied));
        out += capital ? tokens::capitalize_first(written) : std::string(written);
        copied = r.end();
    }
    out.append(text.substr(copied));
    return out;
}

// Drops a hesitation between two words and may leave a comma in its place. The comma comes when
// the next word is a listed pronoun, which suggests a new clause, unless the word before already
// joins the clauses: "kommer" before "du" gets one, "at" before "du" does not. After a digit or a
// number word the sound may be a unit and stays.
std::string unpunctuated_filler_rule(std::string_view text) {
    return kUnpunctuatedFiller->replace_all(text, [](const Captures& m) {
        if (ends_in_digit(m[1])) return std::string(m[0]);
        const std::string_view between = std::string_view(m[0]).substr(m[1].size(), m[0].size() - m[1].size() - m[2].size());
        if (clean::unit_after_number(m[1], trim(between))) return std::string(m[0]);
        const std::string a = to_lower(m[1]);
        const std::string b = to_lower(m[2]);
        const bool comma = one_of(b, {"du", "vi", "de", "eg", "me", "dere", "jeg", "han", "hun", "den", "man"}) &&
                           !one_of(a, {"og", "at", "om", "men", "så", "som", "eller"}) && !clean::is_spoken_mark_word(a);
        return std::string(m[1]) + (comma ? ", " : " ") + std::string(m[2]);
    });
}

std::string filler_commas(std::string_view text) {
    const auto once = [](std::string_view t) {
        return kFillerComma->replace_all(t, [](const Captures& m) {
            const std::string_view before = m[1];
            const std::string_view after = m[3];
            if (before.empty() && after.empty()) return std::string(m[0]);  // the filler alone
            if (!before.empty() && ends_in_digit(before.substr(0, before.size() - 1))) return std::string(m[0]);
            // Group 1 ends in a space, which is cut off so that the comma sits right against the
            // word before.
            if (after.empty()) return std::string(before.substr(0, before.size() - 1)) + ", " + std::string(m[2]);
            if (before.empty()) return std::string(m[2]) + "," + std::string(after);
            return std::string(before.substr(0, before.size() - 1)) + ", " + std::string(m[2]) + "," +
                   std::string(after);
        });
    };
    std::string first = once(text);
    if (first == text) return first;
    // A match uses up the character after the filler, so with a one-letter word between two
    // fillers the second is missed at first. The second pass finds it; fillers already set off no
    // longer match, as a comma has replaced the bare space.
    return once(first);
}

}  // namespace sorvi_text::pipeline
