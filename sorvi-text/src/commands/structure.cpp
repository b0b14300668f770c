/*
 * Turns spoken layout, punctuation and address words into the signs they name, in numbered steps
 * that each work on the result of the last. Addresses, file names and the spoken ellipsis come
 * before the single command words, which would otherwise use up the "punktum" inside them. Phrases
 * where a command word is meant literally are masked before the later steps and put back at the
 * end. Most steps are skipped unless their word occurs in a lower-cased copy of the text.
 */
#include <array>
#include <charconv>
#include <vector>

#include "spoken_address.h"
#include "sorvi_text/builtin_patterns.h"
#include "sorvi_text/starts.h"
#include "sorvi_text/commands.h"
#include "../text_util.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::commands {
namespace {

struct CommandWord {
    // Lower case, as it is looked for as a plain substring of the lower-cased text before the
    // costlier pattern is run.
    std::string_view trigger;
    LazyPattern pattern;
    std::string_view replacement;
};

// Spoken layout and punctuation words, applied in this order ("semikolon"
// before "kolon").
const CommandWord COMMAND_WORDS[13] = {
    {"nytt avsnitt", LazyPattern(R"((?i)\s*\bnytt avsnitt\b[,:]?\s*)"), "\n\n"},
    {"ny linje", LazyPattern(R"((?i)\s*\bny linje\b[,:]?\s*)"), "\n"},
    {"kulepunkt", LazyPattern(R"((?i)\s*\bkulepunkt\b\s*)"), "\n- "},
    {"komma", LazyPattern(R"((?i)\s*\bkomma\b)"), ","},
    {"punktum", LazyPattern(R"((?i)\s*\bpunktum\b)"), "."},
    {"semikolon", LazyPattern(R"((?i)\s*\bsemikolon\b)"), ";"},
    {"kolon", LazyPattern(R"((?i)\s*\bkolon\b)"), ":"},
    {"spørsmålstegn", LazyPattern(R"((?i)\s*\bspørsmålstegn\b)"), "?"},
    {"utropstegn", LazyPattern(R"((?i)\s*\butropstegn\b)"), "!"},
    {"tankestrek", LazyPattern(R"((?i)\s*\btankestrek\b\s*)"), " – "},
    {"bindestrek", LazyPattern(R"((?i)\s*\bbindestrek\b\s*)"), "-"},
    {"skråstrek", LazyPattern(R"((?i)\s*\bskråstrek\b\s*)"), "/"},
    {"prosenttegn", LazyPattern(R"((?i)\s*\bprosenttegn\b)"), " %"},
};

// Ways of saying or writing the at sign, such as "krøll-alfa" and "alfakrøll", brought to the one
// form that the patterns below know.
const LazyPattern kAtVariants(R"((?i)\b(?:krøll[- ]?alfa|alfa[- ]?krøll)(?:-?tegn)?\b)");
// Group 2 needs at least one spoken dot, so "ola krøllalfa gmail" is no address and is left for
// the handle pattern.
const LazyPattern kSpokenEmail(
    R"((?i)\b((?:[\w.-]+ (?:punktum|prikk) )*[\w.-]+) krøllalfa ([\w-]+(?: (?:punktum|prikk) [\w-]+)+))");
const LazyPattern kSpokenHandle(R"((?i)\bkrøllalfa (\w+))");
const LazyPattern kSpokenFile(
    R"((?i)\b((?:[\w-]+ (?:punktum|prikk) )*[\w-]+) (?:punktum|prikk) (csv|pdf|docx|xlsx|pptx|txt|json|py|md|html|js|ts|rs|no|com|org|net|io|ai)\b)",
    starts::name_before_spoken_dot);
const LazyPattern kSpokenEllipsis(R"((?i)\s*\bprikk prikk prikk\b)");
const LazyPattern kSpokenQuote(
    R"((?i)\s*\b(?:sitat|åpne anførselstegn|anførselstegn)\b,?\s*(.*?)\s*\b(?:slutt sitat|sitat slutt|lukk anførselstegn|slutt anførselstegn)\b)");
const LazyPattern kSpokenParen(
    R"((?i)\s*\b(?:start parentes|åpne parentes|parentes start)\b\s*(.*?)\s*\b(?:slutt parentes|lukk parentes|parentes slutt)\b)");
const LazyPattern kListStart(R"((?i)\s*\bnummerert liste\b[,:.]?\s*)");
const LazyPattern kListNext(R"((?i)[,.]?\s*\bneste punkt\b[,:.]?\s*)");
// Takes the full stop along. The command word pattern does not, and would turn "Hei. Nytt avsnitt.
// Takk" into a new paragraph that begins with ". Takk".
const LazyPattern kParagraphSentence(R"(\s*\b(?:Nytt avsnitt|nytt avsnitt)\.\s*)");
const LazyPattern kLineSentence(R"(\s*\b(?:Ny linje|ny linje)\.\s*)");
const LazyPattern kSmileyEmoji(R"((?i)\s*\bsmilefjes\b)");
// Also takes a comma after the word, which would be left hanging once the smiley is gone.
const LazyPattern kSmileyDrop(R"((?i)\s*\bsmilefjes\b(?:\s*,)?)");

// The endings of kSpokenFile that belong to domains; the others there are treated as file types.
constexpr std::array<std::string_view, 6> kDomainEndings = {"no", "com", "org", "net", "io", "ai"};

// Text with none of these is returned before any further step. A new command word needs an entry
// here that occurs in it, as "kolon" does in "semikolon", or it is never reached.
constexpr std::array<std::string_view, 19> kGateWords = {
    "avsnitt", "linje",     "kulepunkt", "komma",    "punktum",       "kolon",   "spørsmålstegn",
    "utropstegn", "tankestrek", "bindestrek", "skråstrek", "prosenttegn", "krøllalfa", "prikk",
    "sitat",   "anførselstegn", "parentes", "nummerert liste", "smilefjes"};

// With the head "Kjøp" and the items "melk" and "brød" the result is "Kjøp", "1. Melk" and "2.
// Brød" on three lines. Without the opening words, or with no item after them, the text is
// returned as it was.
std::string numbered_list(std::string_view text) {
    const auto start = kListStart->find(text);
    if (!start) return std::string(text);
    const std::string_view head = trim_end(text.substr(0, start->start()));
    ListItems items(text.substr(start->end()), *kListNext);
    std::string list;
    int n = 0;
    while (auto item = items.next()) {
        if (n) list += '\n';
        list += std::to_string(++n) + ". " + tokens::capitalize_first(*item);
    }
    if (n == 0) return std::string(text);
    return head.empty() ? list : std::string(head) + "\n" + list;
}

}  // namespace

// `trigger_lower` describes the text as it was at the start, or after the at sign was normalised,
// and is not renewed by later steps. A trigger may thus be used up already, in which case its
// pattern finds nothing.
std::string apply_structure_words(std::string_view input, bool straight_quotes, bool emoji) {
    std::string text(input);
    std::string trigger_lower = to_lower(text);
    // 1. The at sign, alone or inside a spoken address.
    if (trigger_lower.find("alfa") != std::string::npos) {
        if (builtin::AT_SIGN_ONLY->is_match(text)) return "@";
        std::string rewritten = kAtVariants->replace_all(text, [](const Captures& m) {
            return detail::equal_ascii_nocase(m[0], "krøllalfa") ? std::string(m[0]) : std::string("krøllalfa");
        });
        // The normalised at signs are kept only if they make up an address; otherwise a word like
        // "alfakrøll" stays as it was said.
        if (kSpokenEmail->is_match(rewritten)) {
            text = std::move(rewritten);
            // Has to follow the text, since step 3 asks for "krøllalfa", which may only now be
            // there.
            trigger_lower = to_lower(text);
        }
    }
    // 2. Gate.
    const auto holds = [&](std::string_view w) { return trigger_lower.find(w) != std::string::npos; };
    bool any = false;
    for (const auto w : kGateWords) any = any || holds(w);
    if (!any) return text;
    // 3. Addresses and handles.
    if (holds("krøllalfa")) {
        text = kSpokenEmail->replace_all(text, [](const Captures& m) {
            const std::string_view local = m[1], domain = m[2];
            // Both ends are trimmed back to the address. For the domain "firma punktum no punktum
            // takk" the length covers "firma punktum no"; " punktum takk" is copied back, and step
            // 11 makes a full stop of it.
            const std::size_t at = address::start_of(local), length = address::domain_length(domain);
            return std::string(local.substr(0, at)) +
                   to_lower(address::joined(local.substr(at)) + "@" + address::joined(domain.substr(0, length))) +
                   std::string(domain.substr(length));
        });
        // Addresses are already written with "@", so only a "krøllalfa" outside them becomes a
        // handle: "krøllalfa kari" gives "@Kari".
        text = kSpokenHandle->replace_all(text,
                                          [](const Captures& m) { return "@" + tokens::capitalize_first(m[1]); });
    }
    // 4. File names and domains.
    if (holds("punktum") || holds("prikk"))
        text = kSpokenFile->replace_all(text, [](const Captures& m) {
            // A domain takes the words before it joined by spoken dots ("www punktum nav punktum no"),
            // a file name only its last word.
            const std::string_view name = m[1];
            const std::string ending = to_lower(m[2]);
            const std::size_t last = name.rfind(' ');
            // In "ferdig punktum rapport punktum pdf" the name starts after the last space, which
            // gives "ferdig punktum rapport.pdf"; step 11 then writes the first spoken dot as a
            // full stop.
            const std::size_t at = detail::contains(kDomainEndings, ending) ? address::start_of(name)
                                   : last == std::string_view::npos          ? 0
                                                                             : last + 1;
            return std::string(name.substr(0, at)) + address::joined(name.substr(at)) + "." + ending;
        });
    // 5. Spoken ellipsis.
    if (holds("prikk prikk prikk")) text = kSpokenEllipsis->replace_all(text, "…");
    // 6. Mask the phrases in which a command word is an ordinary word.
    std::vector<std::string> masked;
    // The number between the marks is the phrase's position in `masked`. No command word is left
    // in the text for the steps below to find.
    text = protected_phrases().replace_all(text, [&](const Captures& m) {
        masked.emplace_back(m[0]);
        return "\x01" + std::to_string(masked.size() - 1) + "\x01";
    });
    // 7. Quotations.
    if (holds("sitat") || holds("anførselstegn")) {
        const char* open = straight_quotes ? "\"" : "«";
        const char* close = straight_quotes ? "\"" : "»";
        // The pattern also takes the whitespace before the opening word, so one space is written
        // back.
        text = kSpokenQuote->replace_all(text,
                                         [&](const Captures& m) { return " " + (open + std::string(m[1])) + close; });
    }
    // 8. Parentheses.
    if (holds("parentes"))
        text = kSpokenParen->replace_all(text, [](const Captures& m) { return " (" + std::string(m[1]) + ")"; });
    // 9. Numbered list.
    if (holds("nummerert liste")) text = numbered_list(text);
    // 10. Layout words said as sentences of their own.
    if (holds("avsnitt") || holds("linje")) {
        // Must come before the command words, whose patterns would leave the full stop of such a
        // sentence behind.
        text = kParagraphSentence->replace_all(text, "\n\n");
        text = kLineSentence->replace_all(text, "\n");
    }
    // 11. Command words.
    for (const auto& row : COMMAND_WORDS)
        if (holds(row.trigger)) text = row.pattern->replace_all(text, row.replacement);
    // 12. Smiley.
    if (holds("smilefjes"))
        text = emoji ? kSmileyEmoji->replace_all(text, " \xF0\x9F\x99\x82") : kSmileyDrop->replace_all(text, "");
    // 13. A bullet at the very start needs no line feed before it.
    if (text.starts_with("\n- ")) text.erase(0, 1);
    // 14. Unmask.
    if (!masked.empty()) {
        // Waits until the command words and the smiley are done, as the phrases put back hold
        // words that those steps would rewrite.
        text = builtin::PLACEHOLDER->replace_all(text, [&](const Captures& m) {
            std::size_t index = 0;
            const auto digits = m[1];
            const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), index);
            // A mark with an unreadable number, or one past the list, is left as it stands.
            if (r.ec != std::errc() || index >= masked.size()) return std::string(m[0]);
            return masked[index];
        });
    }
    return text;
}

}  // namespace sorvi_text::commands
