/*
 * Sets a message that is already punctuated as a letter: greeting line, body, closing wish and
 * sign-off as separate paragraphs. closing() first cuts the end of the text into a tail, then
 * finish_greeting looks at the opening of what remains. The greeting gets its own line when the
 * addressee, the first word and the length all allow it. Otherwise the body is returned as
 * closing() left it, with the tail put back.
 */
#include <array>
#include <vector>

#include "../text_util.h"
#include "sorvi_text/builtin_patterns.h"
#include "sorvi_text/layout/message.h"
#include "sorvi_text/layout/names.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::layout {
namespace {

using namespace builtin;
using detail::contains;

// Finds a small-letter name after a sign-off at the very end. "hilsen" needs a punctuation mark
// before it, while "mvh" and "mdh" do with a space. In "Takk for sist. hilsen per" group 1 ends
// with "hilsen" and group 2 is "per".
const LazyPattern SIGNOFF_LOWER_NAME(
    R"((?s)^(.*(?:[.!?,]\s+(?i:hilsen|mvh\.?|mdh\.?)|\s(?i:mvh\.?|mdh\.?))) (\p{Ll}[\p{L}-]+)([.!]?)$)");

// Words that, right before "hilsen", make it part of the sentence instead of a sign-off, as in
// "send ham en hilsen".
constexpr std::array<std::string_view, 43> kHilsenNounWords = {
    "en",   "ei",    "et",    "min",  "mi",   "mitt",  "mine",      "din",   "di",     "ditt",   "dine",
    "vår",  "vårt",  "våre",  "hans", "hennes", "deres", "ingen",   "noen",  "god",    "fin",    "varm",
    "varme", "hjertelig", "beste", "kjære", "mange", "mye", "denne", "den",   "til",    "fra",    "med",
    "om",   "som",   "si",    "gi",   "gir",  "sa",    "sier",      "send",  "sender", "sendte"};

std::size_t words_in(std::string_view s) { return whitespace_word_count(s); }

// Works byte by byte, so marks must be ASCII; a multi-byte mark could cut a letter in two.
std::string_view strip_end(std::string_view s, std::string_view marks) {
    while (!s.empty() && marks.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

// The tail is either empty or starts with a blank line, so callers can append it directly to the
// body.
struct Shaped {
    std::string body;
    std::string tail;
};

// Steps 1 to 4: the body and the closing paragraphs.
Shaped closing(std::string_view input) {
    std::string text(input);
    // Raises the name before the sign-off search below sees the text, unless the word is a stop
    // word.
    if (const auto m = SIGNOFF_LOWER_NAME->find(text); m && !contains(SIGNOFF_STOP_WORDS, to_lower((*m)[2])))
        text = std::string((*m)[1]) + " " + tokens::capitalize_first((*m)[2]) + std::string((*m)[3]);

    std::vector<std::string> paragraphs;
    std::string body = text;
    if (const auto m = SIGNOFF_NAME_AT_END->find(text)) {
        bool noun = false;
        // The noun test is for a bare "hilsen" with no mark in front; with a mark it is taken as a
        // sign-off straight away.
        if (!m->matched(2) && to_lower((*m)[3]) == "hilsen") {
            const auto words = split_whitespace((*m)[1]);
            noun = !words.empty() && contains(kHilsenNounWords, to_lower(strip_end(words.back(), ",")));
        }
        if (!noun) {
            paragraphs.push_back(normalize_signoff_word((*m)[3]) + "\n" + std::string((*m)[4]));
            // A comma before the sign-off turns into a full stop, since the body now ends there;
            // other marks are kept, and a missing one becomes a full stop.
            const bool own_mark = m->matched(2) && (*m)[2] != ",";
            body = std::string((*m)[1]) + (own_mark ? std::string((*m)[2]) : std::string("."));
        }
    }
    // The wish is searched for after the sign-off has been cut, because it then stands at the end
    // of the body. It goes in front of the sign-off, and at least two words must remain before it.
    if (const auto m = CLOSING_WISH->find(body); m && words_in((*m)[1]) >= 2) {
        paragraphs.insert(paragraphs.begin(), std::string((*m)[2]) + std::string((*m)[3]));
        body = std::string((*m)[1]);
    }
    // With nothing split off, or under two words of body, the untouched input is returned, so the
    // raised name from the first step is dropped too.
    if (paragraphs.empty() || words_in(body) < 2) return {std::string(input), {}};
    std::string tail;
    for (const auto& p : paragraphs) tail += "\n\n" + p;
    return {std::string(trim_end(body)), tail};
}

}  // namespace

std::string finish_greeting(std::string_view input) {
    const Shaped shaped = closing(input);
    const std::string& body = shaped.body;
    const auto g = greeting_opening_pattern().find(body);
    if (!g) return body + shaped.tail;

    const std::string_view greeting = (*g)[1];
    const bool dear = greeting == "Kjære";
    std::string addressee = g->matched(2) ? std::string((*g)[2]) : std::string();
    std::string rest(trim((*g)[4]));
    // A name at the start of the rest is lifted out as addressee when the pattern caught none.
    // "Kjære" is exempt.
    if (addressee.empty() && !dear) {
        if (auto lead = leading_name(rest)) {
            addressee = std::move(lead->name);
            rest = std::move(lead->rest);
        }
    }
    const auto rest_words = split_whitespace(rest);
    const std::string first = rest_words.empty() ? std::string() : std::string(rest_words.front());
    const std::string_view mark = (*g)[3];
    // Reasons to leave the greeting in place: a technical token first, an "og" that continues the
    // greeting, or a group addressee after the comma.
    const bool blocked = tokens::is_technical_token(strip_end(first, ",.!?")) ||
                         detail::equal_ascii_nocase(strip_end(first, ",."), "og") ||
                         (addressee.empty() && mark == "," && GROUP_ADDRESSEE->is_match(rest));
    // Five words after the greeting with no closing stay on one line; six, or any closing, allow
    // the layout.
    const bool is_short = shaped.tail.empty() && rest_words.size() < 6;

    bool lay_out = false;
    if (!addressee.empty()) {
        const std::string lower = to_lower(addressee);
        lay_out = !is_short && !blocked && !contains(NON_NAME_WORDS, lower) && !contains(SHORT_REPLIES, lower);
    } else if (starts_with_upper(first) || is_family_word(strip_end(first, ",.!:"))) {
        const std::string_view whole = (*g)[4];
        const auto nl = whole.find('\n');
        // A capitalized or family word followed by a mark, or a first line that is a list of
        // names, may be the addressee, so the line is not broken before it.
        const bool name_test = strip_end(first, ",.!:").size() == first.size() &&
                               !(nl != std::string_view::npos && name_list_pattern().is_match(whole.substr(0, nl)));
        lay_out = !is_short && !blocked && !dear && name_test;
    } else {
        lay_out = !is_short && !blocked && !dear;
    }
    if (!lay_out) return body + shaped.tail;

    std::string line(greeting);
    // "Kjære" takes its addressee without a comma, other greetings with one: "Kjære Per", "Hei,
    // Per".
    if (!addressee.empty()) line += (dear ? " " : ", ") + addressee;
    // An exclamation mark survives at the end of the greeting line; a comma or full stop is left
    // out.
    if (mark == "!") line += "!";
    return line + "\n\n" + tokens::capitalize_first(rest) + shaped.tail;
}

}  // namespace sorvi_text::layout
