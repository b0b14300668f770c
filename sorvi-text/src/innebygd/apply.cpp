/*
 * Rewrites dictated words to their built-in written forms while copying the rest of the text
 * through unchanged. apply_vocabulary splits the text into word spans and tries multi-word phrases
 * before single words at each position. Both paths skip technical tokens, respect the user's own
 * words and ask rule_allows whether the context fits. apply_builtin_names is a narrower pass that
 * only corrects capitalised words whose written form starts in lower case. Tests look at the
 * source text, not the output, so one replacement never affects the check of its neighbour.
 */
#include "sorvi_text/innebygd.h"
#include "sorvi_text/near.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/unicode.h"
#include "../word_runs.h"
#include "../text_util.h"

namespace sorvi_text::innebygd {

namespace {

// After these words an entry with the verb rule is read as a verb, so "å google" stays as dictated
// while "på google" may become "Google".
constexpr std::array<std::string_view, 22> VERB_LEADS = {
    "å",   "du",   "vi",   "de",    "jeg",   "man",   "han",   "hun",  "kan",   "må",     "vil",
    "dere", "skal", "bør", "bare",  "ikke",  "kunne", "ville", "burde", "også", "skulle", "måtte"};

// Words no first name follows: after them a name's form is the common word
// ("ei anna bok", "noe anna", "blant anna").
constexpr std::array<std::string_view, 15> NO_NAME_AFTER = {
    "ei", "en", "et", "ett", "noe", "noen", "ingen", "intet", "alt", "mye", "lite", "blant", "hver", "hvert", "den"};

std::string_view word_at(std::string_view text, const Span& s) { return text.substr(s.start, s.end - s.start); }

// The end and start are byte offsets; a start one byte past the end also guarantees that
// text[a.end] exists.
bool single_space(std::string_view text, const Span& a, const Span& b) {
    return b.start == a.end + 1 && text[a.end] == ' ';
}

std::optional<std::string> previous_word(std::string_view text, const std::vector<Span>& spans, std::size_t i) {
    if (i == 0 || !single_space(text, spans[i - 1], spans[i])) return std::nullopt;
    return to_lower(word_at(text, spans[i - 1]));
}

bool is_coordinator(std::string_view text, const Span& s) {
    const std::string w = to_lower(word_at(text, s));
    return w == "og" || w == "eller";
}

// Judges the word on the other side of "og" or "eller". It must be an entry of the same kind, and
// one whose rule is not Always must also be capitalised. In "slack og Teams" the capital lets
// "Teams" vouch for "slack"; in "slack og teams" it does not.
bool known_coordinate(std::string_view text, const Span& s, VocabKind kind) {
    const std::string_view word = word_at(text, s);
    if (word.empty()) return false;
    const VocabRecord* r = vocabulary_word(to_lower(word));
    if (!r || r->kind != kind) return false;
    return r->rule == RuleKind::Always || is_uppercase(decode_at(word, 0).cp);
}

bool starts_lower(std::string_view s) { return !s.empty() && is_lowercase(decode_at(s, 0).cp); }

// Tokens may be joined by one space or one hyphen. The user's words block the phrase only when
// they hold all of its tokens. Text without any lower-case letter, such as "GOOGLE DOCS", is left
// alone as deliberate capitals would be.
bool applies_as_phrase(std::string_view text, const std::vector<Span>& spans, std::size_t i, const VocabRecord& e,
                       const std::unordered_set<std::string>& user_words, bool plain) {
    const std::size_t n = e.tokens.size();
    if (i + n > spans.size()) return false;
    for (std::size_t k = 0; k < n; ++k) {
        if (to_lower(word_at(text, spans[i + k])) != e.tokens[k]) return false;
        if (k > 0) {
            const Span& a = spans[i + k - 1];
            const Span& b = spans[i + k];
            if (b.start != a.end + 1 || (text[a.end] != ' ' && text[a.end] != '-')) return false;
        }
    }
    const Span first = spans[i];
    const Span last = spans[i + n - 1];
    if (in_technical_token(text, first.start, first.end) || in_technical_token(text, last.start, last.end))
        return false;
    const std::string_view matched = text.substr(first.start, last.end - first.start);
    if (plain && starts_lower(matched) && e.kind == VocabKind::Product) return false;
    if (std::all_of(e.tokens.begin(), e.tokens.end(),
                    [&](std::string_view t) { return user_words.contains(std::string(t)); }))
        return false;
    if (!rule_allows(text, spans, i, e, false)) return false;
    return matched != e.written && detail::any_char(matched, is_lowercase);
}

struct Found {
    // Null means no entry was found, and then the other fields carry nothing.
    const VocabRecord* entry = nullptr;
    std::size_t base_len = 0;  // bytes of the dictated base word; the rest is kept as suffix
    bool compound = false;
};

// `lower` is to_lower(word).
Found find_single(std::string_view word, const std::string& lower, const std::unordered_set<std::string>& user_words) {
    if (const VocabRecord* r = vocabulary_word(lower)) return {r, word.size(), false};
    if (const std::size_t dash = word.find('-'); dash != std::string_view::npos) {
        const std::string base = to_lower(word.substr(0, dash));
        const VocabRecord* r = vocabulary_word(base);
        if (!r || user_words.contains(base)) return {};
        return {r, dash, detail::contains(SAMMENSETNING, to_lower(word.substr(dash + 1)))};
    }
    // A word of its own that ends in "s" (jeans, madrass) is no genitive of a name.
    if (char_count(word) >= 5 && lower.ends_with('s') && !near::builtin_words().contains(lower)) {
        const std::size_t base_len = prev_char_start(word, word.size());
        const std::string base = to_lower(word.substr(0, base_len));
        const VocabRecord* r = vocabulary_word(base);
        if (!r || user_words.contains(base)) return {};
        return {r, base_len, false};
    }
    return {};
}

// The replacement for a single word, when the built-in entry applies;
// `lower` is the word lower-cased.
std::optional<std::string> single_word(std::string_view text, const std::vector<Span>& spans, std::size_t i,
                                       const std::string& lower, const std::unordered_set<std::string>& user_words,
                                       bool plain) {
    const std::string_view word = word_at(text, spans[i]);
    if (in_technical_token(text, spans[i].start, spans[i].end) || user_words.contains(lower)) return std::nullopt;
    const Found f = find_single(word, lower, user_words);
    if (!f.entry) return std::nullopt;
    const VocabRecord& e = *f.entry;
    const std::string_view base = word.substr(0, f.base_len);
    if (plain && e.kind == VocabKind::Product && starts_lower(word)) return std::nullopt;
    if (base == e.written) return std::nullopt;
    // A base in capitals only is kept, but a single capital letter is let through, since one
    // letter says nothing about how the word was typed.
    if (!detail::any_char(base, is_lowercase) && char_count(base) > 1) return std::nullopt;
    // Leaves a capitalised word alone when it differs from the written form only in its first
    // character. Forms that start in lower case are exempt, otherwise "EBay" would never become
    // "eBay". Each first character is cut by its own byte length, as the two can differ in UTF-8.
    if (is_uppercase(decode_at(base, 0).cp) && !starts_lower(e.written)) {
        const std::size_t b1 = decode_at(base, 0).len;
        const std::size_t w1 = e.written.empty() ? 0 : decode_at(e.written, 0).len;
        if (base.substr(b1) == std::string_view(e.written).substr(w1)) return std::nullopt;
    }
    if (!rule_allows(text, spans, i, e, f.compound)) return std::nullopt;
    // The suffix is copied from the source with its own casing and hyphen: "trellos" becomes
    // "Trello" + "s".
    return std::string(e.written) + std::string(word.substr(f.base_len));
}

}  // namespace

// Tells whether the span touches characters typical of paths, handles and identifiers. A dot
// before it always counts, but a dot after it counts only with a letter or digit behind, so
// "figma.exe" is technical while "figma." at the end of a sentence is not.
bool in_technical_token(std::string_view text, std::size_t start, std::size_t end) {
    if (start > 0) {
        const char32_t c = detail::char_before(text, start);
        if (is_alphanumeric(c) || c == '@' || c == '.' || c == '/' || c == '_' || c == '\\' || c == '#' || c == '$')
            return true;
    }
    if (end >= text.size()) return false;
    const auto after = decode_at(text, end);
    const char32_t c = after.cp;
    if (is_alphanumeric(c) || c == '@' || c == '/' || c == '_' || c == '\\') return true;
    return c == '.' && end + 1 < text.size() && is_alphanumeric(detail::char_at(text, end + 1));
}

namespace {
// The order matters. The first-name refusal comes before everything, so even an Always entry obeys
// it. Always and compound then pass without context, and the verb rule is settled by the previous
// word alone. What remains needs a listed word before it, or a known neighbour across "og" or
// "eller" on either side. A word with no usable predecessor passes the verb rule but fails the
// context list.
template <class Words>
bool allows(std::string_view text, const std::vector<Span>& spans, std::size_t i, RuleKind rule, const Words& context,
            VocabKind kind, bool compound) {
    const auto prev = previous_word(text, spans, i);
    if (kind == VocabKind::FirstName && prev && detail::contains(NO_NAME_AFTER, *prev)) return false;
    if (rule == RuleKind::Always || compound) return true;
    if (rule == RuleKind::Verb) return !prev || !detail::contains(VERB_LEADS, *prev);
    if (prev && detail::contains(context, *prev)) return true;
    if (i >= 2 && is_coordinator(text, spans[i - 1]) && single_space(text, spans[i - 2], spans[i - 1]) &&
        single_space(text, spans[i - 1], spans[i]) && known_coordinate(text, spans[i - 2], kind))
        return true;
    return i + 2 < spans.size() && is_coordinator(text, spans[i + 1]) && single_space(text, spans[i], spans[i + 1]) &&
           single_space(text, spans[i + 1], spans[i + 2]) && known_coordinate(text, spans[i + 2], kind);
}
}  // namespace

// Lets a caller test a rule that does not come from a vocabulary record; both overloads share the
// same logic.
bool rule_allows(std::string_view text, const std::vector<Span>& spans, std::size_t i, const VocabRule& rule,
                 VocabKind kind, bool compound) {
    return allows(text, spans, i, rule.kind, rule.words, kind, compound);
}

bool rule_allows(std::string_view text, const std::vector<Span>& spans, std::size_t i, const VocabRecord& record,
                 bool compound) {
    return allows(text, spans, i, record.rule, record.context, record.kind, compound);
}

std::string apply_vocabulary(std::string_view text, const std::unordered_set<std::string>& user_words, bool plain) {
    std::vector<Span> spans;
    for (const auto& [start, end] : detail::joined_runs(text)) spans.push_back({start, end});
    std::string out;
    out.reserve(text.size() + 8);
    // End of the source bytes already handled. Each replacement first emits the untouched text
    // from here to its own start, so punctuation and spacing survive.
    std::size_t copied = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const std::string lower = to_lower(word_at(text, spans[i]));
        const VocabRecord* phrase = nullptr;
        // The first entry that applies wins, so the order of vocabulary_phrases matters: a "tv 2"
        // entry ahead of "tv 2 play" would leave "play" behind. Phrases go before single words so
        // that "claude code" becomes "Claude Code" and not just "Claude" with "code" unchanged.
        for (const VocabRecord& e : vocabulary_phrases(lower))
            if (applies_as_phrase(text, spans, i, e, user_words, plain)) {
                phrase = &e;
                break;
            }
        if (phrase) {
            const std::size_t last = i + phrase->tokens.size() - 1;
            out.append(text.substr(copied, spans[i].start - copied));
            out += phrase->written;
            copied = spans[last].end;
            // Jumps to the phrase's last word; the loop increment then moves past it, so no token
            // is replaced twice.
            i = last;
            continue;
        }
        if (auto replacement = single_word(text, spans, i, lower, user_words, plain)) {
            out.append(text.substr(copied, spans[i].start - copied));
            out += *replacement;
            copied = spans[i].end;
        }
    }
    out.append(text.substr(copied));
    return out;
}

// Makes no rule check and tries no phrases, hyphen bases or genitives. Unlike single_word it also
// changes words in capitals only: both "Ebay" and "EBAY" become "eBay".
std::string apply_builtin_names(std::string_view text, const std::unordered_set<std::string>& user_words) {
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t copied = 0;
    for (const auto& [start, end] : detail::joined_runs(text)) {
        const std::string_view word = text.substr(start, end - start);
        if (!is_uppercase(decode_at(word, 0).cp)) continue;
        const std::string lower = to_lower(word);
        const VocabRecord* r = vocabulary_word(lower);
        if (!r || user_words.contains(lower)) continue;
        const std::string_view written = r->written;
        if (!starts_lower(written) || written == word || in_technical_token(text, start, end)) continue;
        out.append(text.substr(copied, start - copied));
        out += written;
        copied = end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace sorvi_text::innebygd
