/*
 * Handles corrections of a whole value or a whole sentence. One part builds patterns for a value
 * said twice around a correction phrase, such as "kl. 10, nei, kl. 11", and hands them out as a
 * list. The other part goes sentence by sentence: an "i stedet for" instruction edits the sentence
 * kept just before it and then disappears, and a sentence restarted with the same two words keeps
 * only its second half. This part rejoins the trimmed sentences with one space even when nothing
 * changed, and raises the tally once per edit.
 */
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "sorvi_text/pattern.h"
#include "sorvi_text/starts.h"
#include "sorvi_text/restart.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/unicode.h"
#include "../word_runs.h"

namespace sorvi_text::restart {

namespace {

// Groups 2 and 3 are the new and the old value. Their character class includes ".", so in "i
// stedet for Per." the last group takes the full stop along, and apply_instead_of has to strip it.
const LazyPattern INSTEAD_OF{
    R"((?i)^(?:nei vent|nei forresten|eller nei),? ([\p{L}]+) ([\p{L}\p{N}._-]+) i stedet for ([\p{L}\p{N}._-]+)[.!]?$)"};
// The first group is lazy, so the sentence splits at its earliest phrase and later ones stay in
// group 2.
const LazyPattern EITHER_OR{R"((?i)^(.+?), (?:eller nei|nei vent|nei forresten|jeg mener|eller rettere sagt), (.+)$)"};

// Names sorted longest first (in characters), then by bytes, as one alternation.
std::string alternation(std::vector<std::string_view> names) {
    // Ordering by length and then bytes puts equal names side by side, which std::unique needs.
    // Longest first keeps a short name from matching where a longer one begins with it.
    std::sort(names.begin(), names.end(), [](std::string_view a, std::string_view b) {
        const auto ca = char_count(a), cb = char_count(b);
        return ca != cb ? ca > cb : a < b;
    });
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string out;
    for (std::string_view n : names) {
        if (!out.empty()) out += '|';
        out += escape_pattern(n);
    }
    return out;
}

std::string weekdays() {
    return alternation({"mandag", "tirsdag", "onsdag", "torsdag", "fredag", "lørdag", "søndag", "måndag", "tysdag",
                        "laurdag", "sundag"});
}
std::string months() {
    return alternation({"januar", "februar", "mars", "april", "mai", "juni", "juli", "august", "september", "oktober",
                        "november", "desember"});
}

constexpr std::string_view PHRASES_LONG =
    "(?:nei,? vent, jeg mener|nei,? vent|nei,? forresten|nei, unnskyld|eller nei|eller rettere sagt|rettere "
    "sagt|mener jeg|jeg mener|unnskyld|sorry|beklager|korreksjon|nei)";
constexpr std::string_view PHRASES_SHORT =
    "(?:nei vent, jeg mener|nei vent|nei forresten|eller rettere sagt|rettere sagt|jeg mener|unnskyld)";

// `value` goes in twice and must hold no capturing groups of its own: group 1 is then the
// corrected value and group 2 the comma after it. `extra` continues the list of phrases, so it is
// empty or begins with "|".
std::string slot(const std::string& value, std::string_view phrases, std::string_view extra) {
    return "(?i)\\b" + value + ",? (?:" + std::string(phrases) + std::string(extra) + "),? (" + value + ")(,)?";
}

// weekday_before_correction looks for the phrase after each of the first eight spaces. The longest
// value here, with the space before the phrase, has seven, so a longer form may need a higher
// limit there.
const LazyPattern WEEKDAY_SLOT{+[] {
    return slot("(?:" + weekdays() +
                    ")(?: (?:klokka|klokken|kl\\.)(?: (?:halv|kvart over|kvart på) )?(?: ?[\\p{L}\\p{N}.]+){1,2})?",
                PHRASES_LONG, "|altså");
}, starts::weekday_before_correction, Pattern::Jit::Off};
const LazyPattern DATE_SLOT{+[] { return slot("(?:\\d{1,2}\\. (?:" + months() + "))", PHRASES_LONG, "|altså"); },
                            starts::digit_after_boundary, Pattern::Jit::Off};
const LazyPattern TIME_SLOT{+[] { return slot("(?:kl\\. \\d{1,2}(?:[.:]\\d{2})?)", PHRASES_LONG, ""); }};
// A run of digits and spaces must end in a digit, so "10 000" is one value and the space before
// the phrase stays outside it.
const LazyPattern NUMBER_SLOT{+[] {
    return slot(
        "(?:\\d[\\d \\x{a0}]*\\d|\\d|en|ett|to|tre|fire|fem|seks|sju|syv|åtte|ni|ti|elleve|tolv)(?: "
        "(?:kroner|kr|prosent|meter|kilometer|km|kilo|kg|liter|grader|cm|mm|minutter|sekunder|timer|dager|stykker|"
        "mill|g|m|l|dl|ml|%))?",
        PHRASES_LONG, "");
}, starts::number_before_correction, Pattern::Jit::Off};
// Case counts again inside (?-i:...), so a name must open with a capital although the phrases
// match in either case.
const LazyPattern NAME_SLOT{+[] { return slot("(?-i:\\p{Lu}[\\p{L}-]+)", PHRASES_SHORT, ""); }};

std::string join_sentences(const std::vector<std::string>& sentences) {
    std::string out;
    for (const auto& s : sentences) {
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

std::string_view strip_full_stops(std::string_view s) {
    while (s.ends_with('.')) s.remove_suffix(1);
    return s;
}

std::vector<std::string> first_two_words(std::string_view text) {
    std::vector<std::string> out;
    for (auto& w : detail::word_runs(text)) {
        out.push_back(std::move(w.lower));
        if (out.size() == 2) break;
    }
    return out;
}

}  // namespace

// Built on the first call; later calls return the same vector.
const std::vector<const Pattern*>& value_corrections() {
    static const std::vector<const Pattern*> list = {&WEEKDAY_SLOT.get(), &DATE_SLOT.get(), &TIME_SLOT.get(),
                                                     &NUMBER_SLOT.get(), &NAME_SLOT.get()};
    return list;
}

namespace {
// The first occurrence of `word` in `text` with a word boundary (as "\\b"
// reads it) on both sides; the value is matched literally, case-sensitively.
std::optional<std::size_t> find_whole_word(std::string_view text, std::string_view word) {
    if (word.empty()) return std::nullopt;
    // A boundary needs a word character on exactly one side, and the ends of the text count as
    // none. In "Pernille og Per", "Per" fails at 0 because "n" follows, and is found at 12.
    const bool word_starts = is_word_char(decode_at(word, 0).cp);
    const bool word_ends = is_word_char(decode_at(word, prev_char_start(word, word.size())).cp);
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        const bool before = at > 0 && is_word_char(decode_at(text, prev_char_start(text, at)).cp);
        const bool after = end < text.size() && is_word_char(decode_at(text, end).cp);
        if (before != word_starts && after != word_ends) return at;
    }
    return std::nullopt;
}
}  // namespace

std::string apply_instead_of(std::string_view line, RestartTally& tally) {
    std::vector<std::string> out;
    for (const std::string& raw : tokens::split_sentences(line)) {
        const std::string sentence(trim(raw));
        const auto m = INSTEAD_OF->find(sentence);
        if (m && !out.empty()) {
            const std::string_view x = strip_full_stops((*m)[2]);
            const std::string_view y = strip_full_stops((*m)[3]);
            // An instruction with nothing to act on stays as spoken and counts nothing.
            if (const auto at = find_whole_word(out.back(), y)) {
                // The instruction is dropped after the edit, so a second one right behind it acts
                // on the already edited sentence.
                out.back().replace(*at, y.size(), x);
                tally.raise();
                continue;
            }
        }
        out.push_back(sentence);
    }
    return join_sentences(out);
}

std::string resolve_either_or(std::string_view line, RestartTally& tally) {
    std::vector<std::string> out;
    for (const std::string& raw : tokens::split_sentences(line)) {
        std::string sentence(trim(raw));
        if (const auto m = EITHER_OR->find(sentence)) {
            const auto a = first_two_words((*m)[1]);
            const auto b = first_two_words((*m)[2]);
            // "Vi reiser mandag, nei vent, vi reiser tirsdag." shares "vi reiser" and becomes "Vi
            // reiser tirsdag." The size test keeps halves with one word or none from counting as a
            // restart.
            if (a.size() == 2 && a == b) {
                sentence = tokens::capitalize_first((*m)[2]);
                tally.raise();
            }
        }
        out.push_back(std::move(sentence));
    }
    return join_sentences(out);
}

}  // namespace sorvi_text::restart
