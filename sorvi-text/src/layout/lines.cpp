/*
 * Classifies lines and whole texts as greeting line, list line or text that wants a closing full
 * stop, and normalizes sign-off phrases. The family words serve both as a list and as a piece of
 * the greeting-line pattern.
 */
#include <array>

#include "sorvi_text/builtin_patterns.h"
#include "sorvi_text/layout.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::layout {
namespace {

// Accepts a whole line of greeting and addressees without a closing mark. A name is a capitalized
// word or a family word, and names are joined by ", " or " og ", so "Hei Per, Kari og mamma"
// matches while "Hei per" does not.
std::string build_greeting_line() {
    const std::string& f = family_words();
    const std::string name = R"((?:[\p{Lu}][\p{L}-]*|(?:)" + f + "))";
    return "^(?:Heisann|Hei|Hallo|Kjære),? (?:alle sammen|" + name + "(?:(?:, | og )" + name + ")*)$";
}

const LazyPattern kGreetingLine(build_greeting_line);

// A text whose last word is one of these is unfinished, so wants_stop refuses it.
constexpr std::array<std::string_view, 22> kDangling = {
    "i", "og", "at", "av", "å", "en", "et", "de", "som", "til", "for",
    "med", "på", "men", "den", "det", "vil", "kan", "må", "skal", "eller", "skulle"};

// Looks at what precedes the first ". ", or at the whole line when there is none: "12. Kjøp melk"
// and a bare "12" pass, "2.5 kg" fails. empty_counts decides for an empty head.
bool digits_before_dot(std::string_view line, bool empty_counts) {
    const auto dot = line.find(". ");
    const std::string_view head = dot == std::string_view::npos ? line : line.substr(0, dot);
    if (head.empty()) return empty_counts;
    for (const char c : head)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

const std::string& family_words() {
    // A local static, so it is ready even when kGreetingLine is initialized at startup. The words
    // go unescaped into a regular expression, so an entry must not contain pattern characters.
    static const std::string joined =
        "mamma|pappa|mor|far|bestemor|bestefar|farmor|farfar|mormor|morfar|onkel|tante|gutta|jentene|folkens|"
        "gjengen|familien|dere|barna|ungene|naboene|kunde|kunder|kollega|kollegaer|kolleger|leder|team|teamet|"
        "sjef|venn|venner|medlem|medlemmer|beboer|beboere|foreldre|styret|deltaker|deltakere|alle|"
        "samarbeidspartner|leverandør";
    return joined;
}

bool is_list_line(std::string_view line) { return line.starts_with("- ") || digits_before_dot(line, false); }

// Needs a line break before the last line, and an empty last line counts as a list line here,
// unlike in is_list_line.
bool ends_with_list_line(std::string_view text) {
    const auto nl = text.rfind('\n');
    if (nl == std::string_view::npos) return false;
    const std::string_view last = text.substr(nl + 1);
    return last.starts_with("- ") || digits_before_dot(last, true);
}

bool stop_exempt(std::string_view text) { return ends_with_list_line(text); }

bool is_greeting_line(std::string_view text) { return kGreetingLine->is_match(text); }

// True when the text ends in a letter or digit, its last word is not dangling, and it either holds
// a sentence mark or has a greeting line with text below. "Kommer du? Vi ses" qualifies; "vi ses"
// alone does not.
bool wants_stop(std::string_view text) {
    const auto words = split_whitespace(text);
    if (!words.empty()) {
        const std::string last = to_lower(words.back());
        for (const auto d : kDangling)
            if (last == d) return false;
    }
    bool body = false;
    if (const auto nl = text.find('\n'); nl != std::string_view::npos) {
        const std::string_view first = text.substr(0, nl);
        const bool has_body = !trim(text.substr(nl + 1)).empty();
        if (builtin::GREETING_WORD->is_match(first)) {
            if (kGreetingLine->is_match(first)) {
                body = has_body;
            } else {
                // A first line with a greeting word that fails the strict pattern still counts if
                // it has two or three words and no sentence mark.
                const auto n = whitespace_word_count(first);
                if ((n == 2 || n == 3) && first.find_first_of(".!?") == std::string_view::npos) body = has_body;
            }
        }
    }
    if (text.find_first_of(".!?") == std::string_view::npos && !body) return false;
    const auto last = last_char(text);
    return last && is_alphanumeric(*last);
}

std::string normalize_signoff(std::string_view phrase) {
    const std::string lower = to_lower(phrase);
    // Both "mvh" and "MVH." come out as "Mvh."; other phrases keep their case after the first
    // letter.
    if (char_count(phrase) >= 3 && (lower.starts_with("mvh") || lower.starts_with("mdh"))) return "Mvh.";
    return tokens::capitalize_first(phrase);
}

}  // namespace sorvi_text::layout
