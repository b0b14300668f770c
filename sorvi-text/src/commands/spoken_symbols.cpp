/*
 * Applies the symbol, dictionary and greeting steps to a transcript, in the order
 * apply_spoken_symbols sets. Two steps hide phrases from the rewriting in between: smileys writes
 * numbered U+0001 placeholders, and dictionary_with_protection one private-use character per
 * match. sanitize_input therefore runs first and takes those characters out of the input. The
 * optional `heard` text is only consulted: it tells whether dots or a paragraph were really
 * spoken, and it is handed to the voice commands at the end. The Pipeline state is read and never
 * changed.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "../text_util.h"
#include "spoken_address.h"
#include "sorvi_text/builtin_patterns.h"
#include "sorvi_text/commands.h"
#include "sorvi_text/innebygd.h"
#include "sorvi_text/layout/message.h"
#include "sorvi_text/layout/names.h"
#include "sorvi_text/moderat.h"
#include "sorvi_text/restart.h"
#include "sorvi_text/spoken_symbols.h"

#include "spoken_address.h"
#include "sorvi_text/symbols.h"
#include "sorvi_text/text_services.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/typo.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::commands {
namespace {

using namespace builtin;
using detail::contains;
using pipeline::CleanOptions;
using pipeline::Pipeline;


// Entries must be in lower case, since is_common_opening_word lower-cases the word before it
// compares.
constexpr std::array<std::string_view, 29> kOpeningWords = {
    "husk",   "ring",    "send",  "si",     "gi",      "lurer", "gratulerer", "velkommen", "beklager", "ønsker",
    "trenger", "håper",  "tror",  "vet",    "gleder",  "flott", "supert",     "perfekt",   "fint",     "hyggelig",
    "fikk",   "kom",     "går",   "gikk",   "ser",     "hørte", "sorry",      "kjempefint", "endelig"};
constexpr std::array<std::string_view, 29> kCommonShortWords = {
    "det", "de", "den", "dem", "og", "i",   "på",  "en",  "et",  "ei",   "er",  "som", "at",  "til", "med",
    "for", "av", "om",  "så",  "men", "eller", "jeg", "du", "vi", "han", "hun", "dere", "seg", "meg"};
// Before "nytt avsnitt" one of these makes the words an ordinary noun phrase ("et nytt avsnitt")
// and not a command.
constexpr std::array<std::string_view, 8> kArticleWords = {"et", "ett", "det", "eget", "helt", "hvert", "dette", "ordet"};

// Placeholders run from here to U+E7FF; saved match number k becomes the character U+E100 + k.
constexpr char32_t kProtectFirst = 0xE100;
constexpr std::size_t kMaxProtected = 0xE7FF - 0xE100 + 1;  // 1792 matches
// Endings that find_form lets a written form carry, so that an inflected form is protected along
// with its ending.
constexpr std::array<std::string_view, 10> kSuffixes = {"s", "en", "ens", "ene", "er", "ers", "et", "ets", "a", "as"};

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool is_protect_char(char32_t c) { return c >= kProtectFirst && c <= 0xE7FF; }

// The search goes on after the inserted text, so `to` may contain `from` without being replaced
// again. `from` must not be empty.
std::string replace_all_literal(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

// `op` gets each line without its line feed, and the feeds are put back between the results. After
// a trailing feed it is also called with an empty line.
std::string each_line_map(std::string_view text, std::string (*op)(std::string_view)) {
    std::string out;
    for (std::size_t pos = 0;;) {
        const auto nl = text.find('\n', pos);
        out += op(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        if (nl == std::string_view::npos) return out;
        out += '\n';
        pos = nl + 1;
    }
}

// Step 5: the spoken smiley as an emoji (style 2) or removed.
std::string smileys(std::string_view input, bool emoji) {
    // A text that already holds U+0001 is not protected: nothing of it could
    // be told apart from a placeholder afterwards.
    const bool protect = !holds(input, "\x01");
    // The position in this list is the number written between the two U+0001 marks; the last step
    // of this function uses it to put the phrase back.
    std::vector<std::string> phrases;
    const std::string text = protect ? commands::protected_phrases().replace_all(input, [&](const Captures& m) {
        phrases.emplace_back(m[0]);
        return "\x01" + std::to_string(phrases.size() - 1) + "\x01";
    })
                                     : std::string(input);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t pos = 0;
    // `out` holds all that is finished and `pos` is where copying resumes. The tests on what
    // stands before a smiley read `out`, so they see the result of earlier replacements.
    while (const auto m = SMILEY_WORD->find(text, pos)) {
        out.append(text, pos, m->start() - pos);
        std::size_t next = m->end();
        const std::string_view rest = std::string_view(text).substr(next);
        const std::string_view before = trim_end(out);
        // True when the smiley opens the text or follows a finished sentence, and so has no
        // sentence of its own to be joined to.
        const bool at_start = before.empty() || before.ends_with('.') || before.ends_with('!') ||
                              before.ends_with('?') || before.ends_with("…");
        const char after = rest.empty() ? '\0' : rest.front();
        // Text must follow on the same line with no closing mark first; only then can a comma be
        // needed after the smiley.
        const bool continues = !trim_start(rest).empty() && after != '.' && after != '!' && after != '?' && after != '\n';
        const bool comma_around = !(*m)[1].empty() || m->matched(2);
        const bool double_dot = rest.starts_with("..");
        if (emoji) {
            // No space goes before an emoji that opens the text or a line, or that has only
            // whitespace before it.
            if (out.empty() || out.back() == '\n') out += "🙂";
            else out += detail::any_char(out, [](char32_t c) { return !is_whitespace(c); }) ? " 🙂" : "🙂";
            // The emoji takes the place of a single full stop, while two or more dots are an
            // ellipsis and stay.
            if (after == '.' && !double_dot) ++next;
        } else {
            // A smiley said as its own sentence takes its mark along, so "Takk. Smilefjes." does
            // not leave a lone full stop behind.
            if (at_start && (after == '.' || after == '!') && !double_dot) ++next;
            if (out.empty() || out.back() == '\n') {
                while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) ++next;
                // When the smiley had a line to itself, as many line feeds are skipped after it as
                // stand before it. With two on each side, the two later ones go and a single blank
                // line is left between the paragraphs.
                std::size_t feeds = 0;
                for (auto it = out.rbegin(); it != out.rend() && *it == '\n'; ++it) ++feeds;
                if (out.empty()) feeds = 0;
                while (feeds-- > 0 && next < text.size() && text[next] == '\n') ++next;
            }
        }
        // One comma is written back when group 1 or 2 of the match took part, so that the sentence
        // around the smiley keeps its pause.
        if (!at_start && comma_around && continues) out += ',';
        pos = next;
    }
    out.append(text, pos);
    if (!protect) return out;
    return PLACEHOLDER->replace_all(out, [&](const Captures& m) {
        std::size_t index = 0;
        const auto digits = m[1];
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        // A number that cannot be read or lies past the list leaves the placeholder text as it
        // stands.
        return r.ec == std::errc() && index < phrases.size() ? phrases[index] : std::string(m[0]);
    });
}

// The first match of `form` at or after `from` with the boundaries of
// "\b" form "(s|en|...)?" "\b"; its end includes the suffix.
std::optional<std::pair<std::size_t, std::size_t>> find_form(std::string_view text, std::string_view form,
                                                            std::size_t from) {
    // Boundaries are asked for only on a side where the form has a letter or digit. A form such as
    // "C++" ends in a symbol, so it matches whatever follows and takes no suffix. The form must
    // not be empty, as its first and last characters are decoded here.
    const bool word_start = is_alphanumeric(decode_at(form, 0).cp);
    const bool word_end = is_alphanumeric(decode_at(form, prev_char_start(form, form.size())).cp);
    auto word_at = [&](std::size_t i) { return i < text.size() && is_word_char(decode_at(text, i).cp); };
    auto word_before = [&](std::size_t i) { return i > 0 && is_word_char(decode_at(text, prev_char_start(text, i)).cp); };
    // A boundary lies where exactly one of the two neighbouring characters is a word character;
    // both ends of the text count as non-word.
    auto boundary = [&](std::size_t i) { return word_before(i) != word_at(i); };
    for (std::size_t at = text.find(form, from); at != std::string_view::npos; at = text.find(form, at + 1)) {
        if (word_start && !boundary(at)) continue;
        const std::size_t end = at + form.size();
        if (!word_end) return std::pair{at, end};
        // Suffixes are tried before the bare form, and each must end at a boundary. For "Nav" in
        // "Navets", "et" fails because "s" follows, and "ets" gives a match of all six letters.
        for (const auto suffix : kSuffixes)
            if (text.substr(end).starts_with(suffix) && boundary(end + suffix.size()))
                return std::pair{at, end + suffix.size()};
        if (boundary(end)) return std::pair{at, end};
    }
    return std::nullopt;
}

// Step 6: the user's dictionary, with its own written forms protected.
std::string dictionary_with_protection(const Pipeline& state, std::string_view input) {
    // The exact entries are replaced first, and the dictionary rules then work on that result.
    auto apply = [&](std::string_view t) {
        return state.dictionary.apply(dict::Dictionary::replace_exact(state.exact_entries, t).text);
    };
    // Characters of the placeholder range in the input could not be told from placeholders
    // afterwards, so such a text goes through without protection.
    if (detail::any_char(input, is_protect_char)) return apply(input);

    std::vector<std::string> forms;
    // Blank forms are left out because find_form needs a character to look for.
    for (const auto& e : state.exact_entries)
        if (!trim(e.written).empty()) forms.push_back(e.written);
    for (const auto& r : state.dictionary.index().rules)
        if (!trim(r.written).empty()) forms.push_back(r.written);
    // unique removes only equal neighbours, so the sort has to come first.
    std::sort(forms.begin(), forms.end());
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());

    std::string text(input);
    std::vector<std::string> saved;
    // Hiding what is already written correctly stops a rule from working on its own result: one
    // that turns "Nav" into "Nav Oslo" could otherwise make "Nav Oslo Oslo" of it.
    for (const auto& form : forms) {
        if (!holds(text, form)) continue;
        std::string out;
        std::size_t pos = 0;
        // Once all 1792 placeholders are in use, further matches stay in the text and are open to
        // the rules.
        while (saved.size() < kMaxProtected) {
            const auto hit = find_form(text, form, pos);
            if (!hit) break;
            out.append(text, pos, hit->first - pos);
            append_utf8(out, kProtectFirst + static_cast<char32_t>(saved.size()));
            saved.emplace_back(text.substr(hit->first, hit->second - hit->first));
            pos = hit->second;
        }
        out.append(text, pos);
        text = std::move(out);
    }
    const std::string replaced = apply(text);
    std::string out;
    out.reserve(replaced.size() + 8);
    for (std::size_t i = 0; i < replaced.size();) {
        const auto d = decode_at(replaced, i);
        // For characters below U+E100 the subtraction wraps round to a huge number; the range test
        // on the character and the bound on k both turn those away.
        const std::size_t k = d.cp - kProtectFirst;
        if (is_protect_char(d.cp) && k < saved.size()) out += saved[k];
        else out.append(replaced, i, d.len);
        i += d.len;
    }
    return out;
}

// "Kari" and a single capital letter pass; "NAV" does not, because the rest has to be lower case.
bool is_capitalised(std::string_view word) {
    if (word.empty() || !is_uppercase(decode_at(word, 0).cp)) return false;
    return detail::all_chars(word.substr(decode_at(word, 0).len), is_lowercase) || decode_at(word, 0).len == word.size();
}

// Step 9: "Hei Kari,\n\nTakk" -> "Hei Kari, takk" where the body's first word is no name.
std::string greeting_on_own_line(const Pipeline& state, const std::string& text) {
    // Handing the text back unchanged means that the paragraph stays. The caller compares the
    // result with its own text to see whether the lines were joined.
    const auto m = GREETING_PARAGRAPH->find(text);
    if (!m) return text;
    const std::string_view line = (*m)[1];
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == ',' || bare.back() == '!')) bare.remove_suffix(1);
    // The whole line, less its closing commas and exclamation marks, has to be a greeting.
    if (!GREETING_PHRASE->is_match(bare)) return text;

    const std::string_view body = std::string_view(text).substr(m->start(2));
    std::size_t end = 0;
    while (end < body.size()) {
        const auto d = decode_at(body, end);
        if (!is_alphanumeric(d.cp) && d.cp != '-') break;
        end += d.len;
    }
    const std::string_view word = body.substr(0, end);
    const std::string joined = std::string(line) + " " + std::string(body);
    const auto tokens = split_whitespace(body);
    // `word` stops at the first character that is not a letter, digit or hyphen, while `first`
    // runs to the next space. For "Nav.no" they are "Nav" and "Nav.no", and only the latter can
    // show that the token is technical.
    std::string_view first = tokens.empty() ? std::string_view() : tokens.front();
    while (!first.empty() && std::string_view(",.!:?").find(first.back()) != std::string_view::npos) first.remove_suffix(1);
    // There is no capital to decide about in these cases, so the lines are joined with the body as
    // written.
    if (!is_capitalised(word) || !line.ends_with(",") || tokens::is_technical_token(first)) return joined;

    const std::string lower = to_lower(word);
    // Any one source is enough to call the word a name. Names are tested before opening words, so
    // a word that is both keeps its capital.
    const bool name = contains(state.extra_names, lower) || innebygd::is_proper_noun(lower) ||
                      typo::capitalize_names(lower, state.extra_names, {}) != lower ||
                      (state.use_vocabulary && is_plain_vocabulary_word(word));
    if (name) return joined;
    if (is_common_opening_word(word)) return std::string(line) + " " + tokens::lowercase_first(body);
    if (layout::looks_like_name(word)) return joined;
    // The word is neither a known name nor a known opening word, so the line break is left alone.
    return text;
}

// Looks at the first "nytt avsnitt" in what was heard and wants everything before it to be a
// greeting: "Hei Kari, nytt avsnitt" is tested as "Hei Kari".
bool asked_for_paragraph(std::string_view heard) {
    const auto m = NYTT_AVSNITT->find(heard);
    if (!m) return false;
    std::string_view before = trim_end(heard.substr(0, m->start()));
    while (!before.empty() && std::string_view(",.!:;").find(before.back()) != std::string_view::npos)
        before.remove_suffix(1);
    if (before.empty()) return false;
    const auto words = split_whitespace(before);
    if (contains(kArticleWords, to_lower(words.back()))) return false;
    return GREETING_PHRASE->is_match(before);
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// Addresses are written before mentions, so the mention pattern only meets at signs that belong to
// no address.
std::string at_signs(const std::string& text) {
    if (AT_SIGN_ONLY->is_match(text)) return "@";
    const std::string mails = SPOKEN_EMAIL->replace_all(text, [](const Captures& m) {
        // Lower-casing the domain first lets the literal " punktum " match however it was written:
        // "Nav Punktum no" becomes "nav.no".
        std::string domain = replace_all_literal(to_lower(m[2]), " punktum ", ".");
        const std::string_view local = m[1];
        // Only the part from start_of on belongs to the address. The words before it are copied
        // back with their case and their spoken dots.
        const std::size_t at = address::start_of(local);
        return std::string(local.substr(0, at)) + to_lower(address::joined(local.substr(at))) + "@" +
               replace_all_literal(std::move(domain), " prikk ", ".");
    });
    return SPOKEN_MENTION->replace_all(mails, [](const Captures& m) {
        return std::string(m[1]) + "@" + std::string(m[2]);
    });
}

}  // namespace

bool is_restart_command(std::string_view text) { return RESTART_COMMAND->is_match(trim(text)); }

// A word ending in "lig" also counts, but only if the dictionary knows it, so the ending alone
// does not turn a name into an opening word.
bool is_common_opening_word(std::string_view word) {
    const std::string lower = to_lower(word);
    return contains(layout::NON_NAME_WORDS, lower) || contains(layout::INTERJECTIONS, lower) ||
           contains(layout::FUNCTION_WORDS, lower) || contains(kOpeningWords, lower) ||
           contains(kCommonShortWords, lower) ||
           (lower.size() >= 3 && lower.ends_with("lig") && layout::is_dictionary_word(lower));
}

bool is_plain_vocabulary_word(std::string_view word) {
    const innebygd::VocabRecord* r = innebygd::vocabulary_word(to_lower(word));
    // An unknown word gives a null record and counts as not plain; so does a word whose rule is
    // anything but Always.
    return r && r->rule == innebygd::RuleKind::Always;
}

std::string sanitize_input(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Runs of ASCII but the two markers are copied as they stand.
        std::size_t plain = i;
        while (plain < text.size()) {
            const auto b = static_cast<unsigned char>(text[plain]);
            if (b >= 0x80 || b == 0x01 || b == 0x03) break;
            ++plain;
        }
        out.append(text, i, plain - i);
        if ((i = plain) >= text.size()) break;
        const auto d = decode_at(text, i);
        // The rest is decoded and encoded again. Dropping the placeholder characters here is what
        // lets the later steps use them as their own.
        if (d.cp != 0x01 && d.cp != 0x03 && d.cp != 0xE000 && !is_protect_char(d.cp)) append_utf8(out, d.cp);
        i += d.len;
    }
    return out;
}

// Blank input comes back untouched. The later steps build on the earlier ones, so their order
// matters: spoken smileys are gone before the dictionary runs, and the greeting is judged on text
// with the user's words already in place.
std::string apply_spoken_symbols(const Pipeline& state, std::string_view input, std::optional<std::string_view> heard,
                                 const CleanOptions& o) {
    if (trim(input).empty()) return std::string(input);
    const int level = std::min<int>(o.level, 2);
    const int category = o.layout_kind;
    // At the highest level a text that is nothing but a restart command gives an empty result.
    if (level > 1 && is_restart_command(input)) return {};

    std::string text = sanitize_input(input);
    // Dots are resolved only when the heard text is there to show that nobody said "prikk";
    // without it they stay.
    if (heard && (holds(text, "...") || holds(text, "…")) && !holds(to_lower(*heard), "prikk"))
        text = each_line_map(text, resolve_ellipses);
    if (level > 1) text = restart::apply_restart_stage(text);
    if (holds(to_lower(text), "smilefjes")) text = smileys(text, o.style == 2);
    text = dictionary_with_protection(state, text);
    if (state.use_vocabulary) text = innebygd::apply_vocabulary(text, state.user_words, category == 0);
    if (o.nynorsk == 0 && o.spoken_bokmal_forms == 0) text = moderat::apply(text, moderat::words_to_keep(state, text));

    const std::string joined = greeting_on_own_line(state, text);
    if (joined != text) {
        // The break after the greeting survives if the speaker asked for it, if the category is 1,
        // or if finish_greeting would change the greeting line in a category above 2 with message
        // layout on.
        const bool keep_paragraph =
            (heard && asked_for_paragraph(*heard)) || category == 1 ||
            (category > 2 && o.message_layout && first_line(layout::finish_greeting(joined)) != first_line(joined));
        if (!keep_paragraph) text = joined;
    }

    if (category == 0) {
        for (const char* q : {"«", "»"}) text = replace_all_literal(std::move(text), q, "\"");
        for (const char* q : {"‘", "’"}) text = replace_all_literal(std::move(text), q, "'");
    }
    if (level > 1) text = innebygd::apply_symbol_style(text, o);
    if (category == 0) {
        // Comes after apply_symbol_style, so any such characters written by that step are made
        // plain as well.
        text = replace_all_literal(std::move(text), "\u00a0", " ");
        text = replace_all_literal(std::move(text), "\u202f", " ");
        text = replace_all_literal(std::move(text), "…", "...");
    }
    if (state.use_vocabulary) text = innebygd::apply_builtin_names(text, state.user_words);
    // A cheap test on the ending shared by the spoken words for the at sign spares most texts the
    // patterns.
    if (holds(to_lower(text), "alfa")) text = at_signs(text);
    if (heard) text = apply_voice_commands(text, *heard, category != 0);
    return text;
}

}  // namespace sorvi_text::commands

namespace sorvi_text::innebygd {
// The word is looked up exactly as given; greeting_on_own_line passes it in lower case.
bool is_proper_noun(std::string_view word) { return typo::proper_names().contains(std::string(word)); }
}  // namespace sorvi_text::innebygd

namespace sorvi_text::restart {
// The tally is needed only for the call and is dropped, so callers learn of a restart only from
// the changed text.
std::string apply_restart_stage(std::string_view text) {
    RestartTally tally;
    return each_line(text, tally, resolve_line);
}
}  // namespace sorvi_text::restart
