/*
 * Decides from the surrounding text whether the word at a context's index is used as a name rather
 * than as the ordinary word spelled the same. The context methods read neighbours, lower-cased and
 * only across single spaces, and test for clause ends. is_name_use runs numbered steps over those
 * answers against fixed Norwegian word lists. The first step that matches returns true, and a word
 * no step recognises stays an ordinary word, so each step adds evidence for a name and none can
 * veto a later one. Nothing is stored between calls.
 */
#include "sorvi_text/homonym.h"

#include <array>

#include "../text_util.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::homonym {
namespace {

// Entries in these lists are compared with lower-cased words, so an entry holding a capital would
// never match.
constexpr std::string_view COMPARISON_WORDS[] = {"vs", "mot", "imot", "eller", "versus", "kontra"};
constexpr std::string_view POSSESSIVES[] = {"sin", "sitt", "sine"};
constexpr std::string_view CLAUSE_WORDS[] = {"i",     "på",    "med",     "til",   "av",    "om",      "for",   "fra",
                               "hos",   "ved",   "bak",     "etter", "før",   "under",   "over",  "uten",
                               "gjennom", "blant", "at",    "som",   "hvis",  "når",     "fordi", "siden",
                               "mellom", "ifølge", "hva",   "hvor",  "kanskje"};
constexpr std::string_view TRY_VERBS[] = {"test",       "teste",       "testa",        "testet",       "tester",     "testar",
                            "måle",       "målt",        "måler",        "kjøre",        "kjørt",      "kjører",
                            "kjørte",     "prøve",       "prøvd",        "prøver",       "prøvde",     "sammenlign",
                            "sammenligne", "sammenligna", "sammenlignet", "sammenligner", "sammenlignar"};
constexpr std::string_view APP_VERBS[] = {"lukk",     "lukke",     "åpne",      "restart",   "restarte",
                            "avslutt",  "avslutte",  "oppdater",  "oppdatere", "installer",
                            "installere", "avinstaller", "avinstallere"};
// Words that may stand right before an app verb in step 5, so that "du må åpne" still reads as an
// instruction about an app.
constexpr std::string_view LEAD_WORDS[] = {"å",    "du",    "og",    "kan",   "vil",   "må",    "så",
                             "skal", "bør",   "bare",  "husk",  "glem",  "ikke",  "kunne",
                             "ville", "burde", "snart", "prøv", "skulle", "først", "gidder"};
constexpr std::string_view AFTER_APP_VERB[] = {"nå", "så", "først", "igjen"};
constexpr std::string_view RESULT_VERBS[] = {"er",     "var",    "har",    "kan",    "vil",    "mot",    "skal",   "vant",
                               "taper",  "tapte",  "feiler", "sliter", "funker", "vinner", "versus", "fungerer"};
constexpr std::string_view QUESTION_LEADS[] = {"om", "hvor", "enten", "både", "mellom", "hvordan"};
constexpr std::string_view SUBORDINATORS[] = {"at",    "som",   "ser",   "tror",   "hvis",   "når",
                                "synes", "mener", "fordi", "siden",  "tenker", "merker"};
constexpr std::string_view COPULAS[] = {"er", "var", "ble", "blir"};
constexpr std::string_view PRODUCT_NOUNS[] = {"program",  "produkt",   "verktøy",    "tjeneste",    "produktet",
                                "tjenesten", "programmet", "verktøyet", "programvare", "programvaren"};
// Ends the step 8 scan, because a noun beyond one of these belongs to another phrase. In "er god
// som verktøy" the scan stops at "som" and never reaches "verktøy".
constexpr std::string_view SCAN_STOPS[] = {"i", "av", "om", "og", "at", "på", "for", "med",
                             "til", "fra", "enn", "som", "men", "når", "hvis", "eller"};
constexpr std::string_view PRODUCT_VERBS[] = {"tolker",       "krasjer",      "krasjet",      "krasjar",
                                "hallusinerer", "hallusinerte", "transkriberer"};
constexpr std::string_view WRITE_VERBS[] = {"skrev", "skriver"};
constexpr std::string_view PRONOUNS[] = {"du", "vi", "de", "dere", "jeg", "han", "hun", "man", "den", "det", "meg", "deg"};
// PRONOUNS without "den", "det", "meg" and "deg", which may follow a writing verb as its object.
constexpr std::string_view SUBJECT_PRONOUNS[] = {"du", "vi", "de", "dere", "jeg", "han", "hun", "man"};
constexpr std::string_view USE_VERBS[] = {"bruk",     "bruke",    "brukt",    "bruker",    "brukte",     "brukar",    "lage",
                            "laga",     "lagd",     "laget",    "lager",     "prøv",       "prøve",     "prøvd",
                            "prøvde",   "anbefale", "anbefalt", "anbefaler", "anbefalte", "installert",
                            "installerte"};
constexpr std::string_view DOWNLOAD_VERBS[] = {"last", "laste", "lasta", "lastet"};
constexpr std::string_view HABIT_WORDS[] = {"nå", "igjen", "også", "daglig", "fortsatt"};
constexpr std::string_view AFTER_I[] = {"dag", "går", "kveld", "morges", "helgen"};
constexpr std::string_view AFTER_HVER[] = {"dag", "uke", "gang", "kveld", "morgen"};
// COMPARISON_WORDS without "eller": in step 4 "eller" after the word is not taken as a comparison.
constexpr std::string_view COMPARED_WITH[] = {"vs", "mot", "imot", "versus", "kontra"};
constexpr std::string_view PRODUCT_NAMES[] = {"veziv", "rizar", "rozire", "zeriro", "whisper"};
constexpr std::string_view COMPARED_BEFORE[] = {"vs", "mot", "imot", "eller", "versus", "kontra"};

// A missing neighbour counts as not listed, so callers can pass prev_word and next_word results
// unchecked.
template <std::size_t N>
bool in(const std::optional<std::string>& w, const std::string_view (&list)[N]) {
    return w && detail::contains(list, *w);
}

// The suffix tests let compounds ending in "app" or "appen" count without being listed.
bool is_product_noun(const std::optional<std::string>& w) {
    return w && (detail::contains(PRODUCT_NOUNS, *w) || w->ends_with("app") || w->ends_with("appen"));
}

// A comma is not a break here; steps that accept one test for it separately.
bool sentence_break(std::string_view gap) { return gap.find_first_of("\n!.:;?") != std::string_view::npos; }

// Keeps a reference to the context, so an instance must not outlive it.
class Words {
 public:
    explicit Words(const Context& c) : c_(c) {}
    std::size_t size() const { return c_.words.size(); }
    // Returns the text between word j and word j + 1. The index is signed so that callers can ask
    // for the gap before word 0; that and the gap after the last word come back empty, which
    // equals neither a single space nor a break.
    std::string_view gap(std::ptrdiff_t j) const {
        if (j < 0 || static_cast<std::size_t>(j) + 1 >= size()) return {};
        const auto& a = c_.words[static_cast<std::size_t>(j)];
        const auto& b = c_.words[static_cast<std::size_t>(j) + 1];
        return c_.text.substr(a.end, b.start - a.end);
    }
    std::string lower(std::size_t j) const {
        const auto& w = c_.words[j];
        return to_lower(c_.text.substr(w.start, w.end - w.start));
    }

 private:
    const Context& c_;
};

}  // namespace

// Every gap on the way back must be exactly one space, so punctuation, a line break or a double
// space hides the word. With index 5 and n = 2 it checks the gaps after words 4 and 3, then
// returns word 3.
std::optional<std::string> Context::prev_word(std::size_t n) const {
    const Words w(*this);
    if (n == 0 || n > index) return std::nullopt;
    for (std::size_t k = 1; k <= n; ++k)
        if (w.gap(static_cast<std::ptrdiff_t>(index - k)) != " ") return std::nullopt;
    return w.lower(index - n);
}

std::optional<std::string> Context::next_word(std::size_t n) const {
    const Words w(*this);
    if (n == 0 || index + n >= words.size()) return std::nullopt;
    for (std::size_t k = 0; k < n; ++k)
        if (w.gap(static_cast<std::ptrdiff_t>(index + k)) != " ") return std::nullopt;
    return w.lower(index + n);
}

// Skips spaces and closing quotes after the word k places ahead, then accepts the end of the text
// or a closing mark. A word followed by a quote and a full stop therefore still ends its clause.
// If there is no such word the answer is false, not true.
bool Context::clause_ends_after(std::size_t k) const {
    if (index + k >= words.size()) return false;
    std::size_t pos = words[index + k].end;
    while (pos < text.size()) {
        const auto d = decode_at(text, pos);
        if (d.cp != U' ' && d.cp != U'"' && d.cp != U'»' && d.cp != U'”') break;
        pos += d.len;
    }
    if (pos >= text.size()) return true;
    return std::u32string_view(U"\n)!,.;?:").find(decode_at(text, pos).cp) != std::u32string_view::npos;
}

// Looks only at the word itself, not at the gaps around it, so callers check spacing themselves.
// Words of three characters or fewer are refused even when the dictionary lists them.
bool Context::is_name_word_at(std::ptrdiff_t j) const {
    if (j < 0 || static_cast<std::size_t>(j) >= words.size()) return false;
    const std::string w = Words(*this).lower(static_cast<std::size_t>(j));
    return char_count(w) > 3 && detail::contains(dictionary.name_words, w);
}

// Also ignores gaps. PRODUCT_NAMES are accepted here without the length test or a dictionary
// entry.
bool Context::product_word_two_ahead() const {
    if (index + 2 >= words.size()) return false;
    const std::string w = Words(*this).lower(index + 2);
    return detail::contains(PRODUCT_NAMES, w) ||
           (char_count(w) > 3 && detail::contains(dictionary.name_words, w));
}

bool is_recognition_verb(std::string_view word) {
    return word == "transkribere" || word == "gjenkjenne" || word == "tolke";
}

// Steps run in order and return on the first match. P1 and P2 are empty unless single spaces lead
// back to them, so a step that needs P1 cannot match across punctuation.
bool is_name_use(const Context& c) {
    const Words words(c);
    const std::size_t i = c.index;
    const auto at = static_cast<std::ptrdiff_t>(i);
    const auto P1 = c.prev_word(1), P2 = c.prev_word(2);
    const auto N = [&](std::size_t n) { return c.next_word(n); };
    const auto N1 = N(1);
    const std::string_view before = words.gap(at - 1);
    const auto& span = c.words[i];
    const std::string_view W = c.text.substr(span.start, span.end - span.start);

    // 1. Comparison, capitalised.
    if (starts_with_upper(W) && i > 0 && !sentence_break(before) && in(P1, COMPARISON_WORDS) &&
        c.clause_ends_after(0))
        return true;

    // 2 to 5.
    bool to_step_6 = false;
    // A possessive after the word marks an owner. It counts at the start of the text, after a
    // break or comma, or after a clause word, as in "på" + word + "sin".
    if (in(N1, POSSESSIVES)) {
        if (i == 0) return true;
        if (sentence_break(before) || before.find(',') != std::string_view::npos) return true;
        if (!P1) to_step_6 = true;
        else if (in(P1, CLAUSE_WORDS)) return true;
    } else if (!P1) {
        to_step_6 = true;
    }
    if (!to_step_6) {
        // Covers "teste" + word + "mot whisper". "med" counts only after a form of "sammenlign",
        // since after other verbs it need not compare. The gap after the next word is checked here
        // because product_word_two_ahead does not do it.
        if (in(P1, TRY_VERBS)) {
            const bool spaced = words.gap(at + 1) == " ";
            if (in(N1, COMPARED_WITH) && c.product_word_two_ahead() && spaced) return true;
            if (N1 == "med" && P1->starts_with("sammenlign") && c.product_word_two_ahead() && spaced) return true;
        } else if (in(P1, APP_VERBS)) {
            // The app verb must open its clause or follow a lead word. In "du må åpne" + word +
            // "nå." the word before the verb is "må", and "nå" closes the clause, so the result is
            // true.
            bool step_5 = i == 1;
            if (i >= 2) {
                const std::string_view g = words.gap(at - 2);
                step_5 = sentence_break(g) || g.find(',') != std::string_view::npos ||
                         (g == " " && detail::contains(LEAD_WORDS, words.lower(i - 2)));
            }
            if (step_5) {
                if (c.clause_ends_after(0)) return true;
                if (in(N1, AFTER_APP_VERB) && c.clause_ends_after(1)) return true;
            }
        }
    }

    // 6. Compared with a name before it.
    if (P1 && P2 && i >= 2 && (in(P1, COMPARED_BEFORE) || P1 == "og") &&
        (c.is_name_word_at(at - 2) || (i >= 3 && words.gap(at - 3) == " " && c.is_name_word_at(at - 3)))) {
        if (c.clause_ends_after(0)) return true;
        if (in(N1, RESULT_VERBS)) return true;
    }

    // 7. Compared with a name after it.
    if (in(N1, COMPARISON_WORDS) && c.is_name_word_at(at + 2) && words.gap(at + 1) == " ") {
        if (i == 0 || sentence_break(before) || in(P1, QUESTION_LEADS)) return true;
    }

    // 8. Clause start.
    if (i == 0 || sentence_break(before) || in(P1, SUBORDINATORS)) {
        if (in(N1, COPULAS)) {
            // Scans at most five words after the copula. For word + "er et godt verktøy" it passes
            // "et" and "godt" and matches at n = 4.
            for (std::size_t n = 2; n <= 6; ++n) {
                const auto w = N(n);
                if (!w || in(w, SCAN_STOPS)) break;
                if (is_product_noun(w)) return true;
            }
        } else if (in(N1, WRITE_VERBS)) {
            // A subject pronoun after the verb, as in "skriver du", means somebody else does the
            // writing. Unlike the product verbs below, this case needs a following word.
            if (const auto n2 = N(2); n2 && !in(n2, SUBJECT_PRONOUNS)) return true;
        } else if (in(N1, PRODUCT_VERBS)) {
            if (const auto n2 = N(2); !n2 || !in(n2, PRONOUNS)) return true;
        } else if (N1 == "sliter") {
            if (N(2) == "med" && N(3) == "å" && N(4) && is_recognition_verb(*N(4))) return true;
        } else if (N1 == "lærer") {
            if (N(2) == "av") return true;
        }
    }

    // 9. Used by someone.
    if (in(P1, USE_VERBS) || (P1 == "ned" && in(P2, DOWNLOAD_VERBS))) {
        if (c.clause_ends_after(0)) return true;
        if (in(N1, HABIT_WORDS) && c.clause_ends_after(1)) return true;
        // Time phrases need no clause end: "bruker" + word + "i dag" matches, while "i bilen" does
        // not, as "bilen" is not in AFTER_I.
        if ((N1 == "i" && in(N(2), AFTER_I)) || (N1 == "hver" && in(N(2), AFTER_HVER))) return true;
    }
    return false;
}

}  // namespace sorvi_text::homonym
