/*
 * Lays out dictated text that opens with a greeting, in one of two ways. apply_layout first joins
 * "hei sann", then short_message keeps the greeting inline with commas and a stop after the name,
 * while email gives greeting, body and sign-off their own paragraphs. Both tell names from
 * ordinary words with the same word lists and name tests, and leave the greeting as typed when a
 * technical token follows it.
 */
#include <array>

#include "../text_util.h"
#include "sorvi_text/builtin_patterns.h"
#include "sorvi_text/layout/message.h"
#include "sorvi_text/layout/names.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::layout {
namespace {

using namespace builtin;
using detail::contains;

// A control character that greeting_with_name places where the next word should get a capital.
// consume_capital_mark must run afterwards, or it stays in the output.
constexpr char32_t kCapitalMark = 0x0003;

// Words after "hei sann" that leave the two words apart.
constexpr std::array<std::string_view, 10> kHeiSannKeep = {"ikke", "sant", "nok", "som", "jo",
                                                           "at",   "å",    "en",  "et",  "ei"};
// Addressees that written_addressee puts in lower case, even when typed with a capital.
constexpr std::array<std::string_view, 22> kGroupWords = {
    "team",   "sjef",    "venn",     "alle",     "kunde",     "leder",     "kunder",     "teamet",
    "venner", "medlem",  "beboer",   "styret",   "kollega",   "beboere",   "kolleger",   "foreldre",
    "deltaker", "kollegaer", "medlemmer", "deltakere", "leverandør", "samarbeidspartner"};
std::string first_token(std::string_view text) {
    const auto words = split_whitespace(text);
    return words.empty() ? std::string() : std::string(words.front());
}

// Compares single bytes, so marks must be ASCII.
std::string_view trim_trailing(std::string_view s, std::string_view marks) {
    while (!s.empty() && marks.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

bool technical_start(std::string_view text, std::string_view marks) {
    return tokens::is_technical_token(trim_trailing(first_token(text), marks));
}

// Marks go first and whitespace after, so a mark that follows a space is kept.
std::string_view skip_leading(std::string_view s, std::string_view marks) {
    while (!s.empty() && marks.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    return trim_start(s);
}

bool is_non_name_or_filler(std::string_view word) {
    return contains(NON_NAME_WORDS, to_lower(word)) || is_filler_word(word);
}

// Joins the two words to "Heisann" when something other than a listed word follows. Text after the
// match is copied unchanged.
std::string hei_sann(std::string_view text) {
    const auto m = HEI_SANN->find(text);
    if (!m) return std::string(text);
    const std::string next = to_lower((*m)[3]);
    if (contains(NON_NAME_WORDS, next) || contains(kHeiSannKeep, next)) return std::string(text);
    return "Heisann" + std::string((*m)[1]) + std::string((*m)[2]) + std::string((*m)[3]) +
           std::string(text.substr(m->end()));
}

// Step 1 of the short-message layout: "hei Per jeg kommer" -> "Hei, Per. \x03jeg kommer".
// A word that fails the name test ("hei på deg") and the "sann" of a kept
// "hei sann" are no addressees.
std::string greeting_with_name(std::string_view text) {
    const auto m = GREETING_NAME->find(text);
    if (!m) return std::string(text);
    const std::string_view name = (*m)[3];
    const std::string lower = to_lower(name);
    // The character right after the name tells a plain name from the start of a path, an address
    // or an identifier, as in "per/ola" or "per_1".
    const char32_t after = detail::char_at(text, m->end(3));
    if (technical_start(text.substr(m->start(3)), "!,.") || after == '/' || after == '@' || after == '\\' ||
        after == '_' || is_non_name_or_filler(name) || lower == "hei" || lower == "alle" || lower == "hallo" ||
        lower == "heisann" || lower == "sann" || (!is_family_word(name) && !looks_like_name(name)))
        return std::string(text);

    std::string names = name_case(name);
    std::string mark;
    std::size_t p = m->end();
    // More names are counted from the end of the first one, so the mark the pattern caught no
    // longer applies; the mark and one space are read again after the last name.
    if (const auto more = more_names(text.substr(m->end(3)))) {
        names += more->names;
        p = m->end(3) + more->used;
        if (p < text.size() && (text[p] == '!' || text[p] == ',' || text[p] == '.')) mark = text[p++];
        if (p < text.size() && text[p] == ' ') ++p;
    } else {
        mark = std::string((*m)[4]);
    }
    const std::string_view rest = text.substr(p);
    const std::string greeting =
        m->matched(1) && !(*m)[1].empty() ? std::string((*m)[1]) + std::string((*m)[2]) : tokens::capitalize_first((*m)[2]);
    const std::string next = to_lower(first_token(rest));
    // Thanks run on from the greeting after a comma: "hei Per takk for sist" becomes "Hei, Per,
    // takk for sist". Other text starts a new sentence.
    const bool thanks = next == "takk" || next == "tusen";
    const std::string head = greeting + ", " + names;
    const std::string capital_next = ". " + utf8(kCapitalMark);

    std::string opening;
    // A line break already separates the greeting from the text, so a comma is dropped there and
    // no capital is asked for. After a typed "!" or "." the rest keeps its case.
    if (rest.starts_with("\n")) opening = head + (mark == "," ? "" : mark);
    else if (mark == "!" || mark == ".") opening = head + mark + " ";
    else if (mark == ",") opening = head + (thanks ? ", " : capital_next);
    else if (rest.empty()) opening = head;
    else opening = head + (thanks ? ", " : capital_next);
    return opening + std::string(rest);
}

std::string consume_capital_mark(std::string_view text) {
    const std::string mark = utf8(kCapitalMark);
    const auto at = text.find(mark);
    if (at == std::string_view::npos) return std::string(text);
    const std::string_view before = text.substr(0, at);
    const std::string_view after = trim_start(text.substr(at + mark.size()));
    // A technical token keeps its spelling; the mark is removed either way.
    if (technical_start(after, ",.!?")) return std::string(before) + std::string(after);
    return std::string(before) + tokens::capitalize_first(after);
}

std::string short_message(std::string_view input) {
    // The capital mark is placed and consumed in one go, before the later patterns run, so they
    // don't meet the control character.
    std::string t = consume_capital_mark(greeting_with_name(input));
    auto greet_all = [](const Captures& m) { return title_case(m[1]) + ", " + std::string(m[2]) + std::string(m[3]); };
    t = HEI_ALLE_SAMMEN_END->replace_all(t, greet_all);
    t = HEI_ALLE_SAMMEN_LINE->replace_all(t, greet_all);
    return MENTION_START->replace_all(t, [](const Captures& m) { return std::string(m[1]) + ", " + std::string(m[2]); });
}

// Group words become lower case, a family word is lowered without touching the names after it, and
// any other name gets a capital: "Team" gives "team", "per" gives "Per".
std::string written_addressee(const std::string& name) {
    const std::string lower = to_lower(name);
    if (contains(kGroupWords, lower) || lower == "alle sammen") return lower;
    const auto space = name.find(' ');
    const std::string first = name.substr(0, space);
    if (is_family_word(first)) return to_lower(first) + (space == std::string::npos ? "" : name.substr(space));
    return tokens::capitalize_first(name);
}

// Puts the sign-off and its names on lines of their own, then ends the body before it with a full
// stop. The second replacement runs on the result of the first.
std::string signoff_block(std::string_view text) {
    std::string t = SIGNOFF_AT_END->replace_all(text, [](const Captures& m) {
        const std::string phrase = normalize_signoff_word(m[1]);
        const auto words = split_whitespace(m[2]);
        // A stop word where the name should be means this is no sign-off, so the match is put back
        // unchanged. front() requires the second group to hold at least one word.
        if (contains(SIGNOFF_STOP_WORDS, to_lower(words.front()))) return std::string(m[0]);
        std::string names;
        for (const auto w : words) names += (names.empty() ? "" : " ") + tokens::capitalize_first(w);
        return "\n\n" + phrase + "\n" + names;
    });
    return BODY_BEFORE_SIGNOFF->replace_all(t, [](const Captures& m) {
        return std::string(m[1]) + ".\n\n" + std::string(m[2]);
    });
}

std::string email(std::string_view input) {
    std::string text(input);
    auto m = EMAIL_GREETING->find(text);
    if (!m || !m->matched(2)) {
        // A greeting word at the very end of the text may lack the separator the pattern wants, so
        // the search is tried again with a space added. The padded text is kept just when that
        // yields a usable name.
        std::string padded = text + " ";
        const auto again = EMAIL_GREETING->find(padded);
        if (again && again->matched(2) && !is_non_name_or_filler((*again)[2])) {
            text = std::move(padded);
            // Searched again because the earlier match belongs to the text that was just replaced.
            m = EMAIL_GREETING->find(text);
        }
    }
    if (!m) return signoff_block(text);

    const bool has_word = m->matched(2);
    const std::string word = has_word ? std::string((*m)[2]) : std::string();
    // Returns before the sign-off step as well, so the whole text stays as typed.
    if (has_word && technical_start(std::string_view(text).substr(m->start(2)), "!,.")) return text;

    std::string name;
    std::string rest;
    const std::string_view after_word = has_word ? std::string_view(text).substr(m->end(2)) : std::string_view();
    // " sammen" is seven bytes. The character after it must not be a letter or digit, so "alle
    // sammenkomster" is not read as "alle sammen".
    if (has_word && detail::equal_ascii_nocase(word, "alle") && after_word.size() >= 7 &&
        detail::equal_ascii_nocase(after_word.substr(0, 7), " sammen") &&
        !is_alphanumeric(detail::char_at(after_word, 7))) {
        name = "alle sammen";
        rest = skip_leading(after_word.substr(7), "!,.");
    } else if (!has_word) {
        rest = text.substr(m->end());
    } else if (is_non_name_or_filler(word)) {
        // The word is no name, so the rest starts at the word itself and it stays in the body.
        rest = text.substr(m->start(2));
    } else if (const auto more = more_names(after_word)) {
        name = word + more->names;
        rest = skip_leading(after_word.substr(more->used), ",.!");
    } else {
        name = word;
        rest = text.substr(m->end());
    }
    const bool dear = detail::equal_ascii_nocase((*m)[1], "kjære");
    // After another greeting than "kjære", a name may still stand first in the rest; it is moved
    // up to the greeting line.
    if (name.empty() && !dear) {
        if (auto lead = leading_name(rest)) {
            name = std::move(lead->name);
            rest = std::move(lead->rest);
        }
    }

    std::string line = title_case((*m)[1]);
    if (!name.empty()) line += (dear ? " " : ", ") + written_addressee(name);
    // Without any body the greeting stands alone, with no blank line after it.
    const std::string laid = trim(rest).empty() ? line : line + "\n\n" + tokens::capitalize_first(rest);
    return signoff_block(laid);
}

}  // namespace

std::string title_case(std::string_view word) {
    if (word.empty()) return {};
    // Decodes the first character to find its length, so a multi-byte letter such as "å" is raised
    // whole.
    const auto d = decode_at(word, 0);
    return to_upper(word.substr(0, d.len)) + to_lower(word.substr(d.len));
}

std::string normalize_signoff_word(std::string_view word) {
    const std::string lower = to_lower(word);
    if (lower.size() >= 3 && (lower.starts_with("mvh") || lower.starts_with("mdh"))) return "Mvh.";
    // Lowercased first, so "HILSEN" becomes "Hilsen".
    return tokens::capitalize_first(lower);
}

// hei_sann must come first: both layouts then meet "Heisann" as one greeting word and don't take
// "sann" for a name.
std::string apply_layout(std::string_view text, bool is_email) {
    const std::string t = hei_sann(text);
    return is_email ? email(t) : short_message(t);
}

}  // namespace sorvi_text::layout
