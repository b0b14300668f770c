/*
 * Builds the patterns for dates after a weekday and for numbers with a unit word from shared word
 * lists, and offers them through accessors. Both builders order their words with
 * longest_first_alternation and run only when the pattern is first asked for. The remaining
 * functions are small helpers and forwards.
 */
#include <algorithm>
#include <vector>

#include "sorvi_text/numbers/render.h"
#include "sorvi_text/pipeline/rules.h"
#include "sorvi_text/symbols.h"
#include "sorvi_text/text_services.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::numbers::render {
namespace {

std::string build_weekday_date() {
    std::vector<std::string_view> days;
    std::string_view all = weekday_alternation();
    for (std::size_t bar; (bar = all.find('|')) != std::string_view::npos; all.remove_prefix(bar + 1))
        days.push_back(all.substr(0, bar));
    // The last day has no bar after it, so the loop leaves it over.
    days.push_back(all);
    return R"((?i)\b()" + longest_first_alternation(days) +
           R"(|den) (\d{1,2})\.(\d{1,2})(\.)?(?: ((?:klokka|klokken|kl\.)))?(\b|\s|$))";
}

std::string build_unit_word() {
    std::vector<std::string_view> units;
    // Words without a symbol have nothing to be replaced with.
    for (const auto& row : UNIT_SYMBOLS)
        if (row.symbol) units.push_back(row.word);
    return R"((\d) ()" + longest_first_alternation(units) + R"()\b)";
}

const LazyPattern WEEKDAY_DATE(build_weekday_date);
const LazyPattern UNIT_WORD(build_unit_word);

}  // namespace

std::string longest_first_alternation(std::span<const std::string_view> words) {
    // Each word with its length in characters, counted once.
    std::vector<std::pair<std::size_t, std::string_view>> sorted;
    for (const auto w : words) sorted.emplace_back(char_count(w), w);
    // Longer words come first, so that one is tried before a word it begins with: "kilogram",
    // "gram", "kilo". Ties are ordered by text, which puts duplicates side by side as std::unique
    // needs.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<std::string> escaped;
    for (const auto& [count, w] : sorted) escaped.push_back(escape_pattern(w));
    return join_alternatives(escaped);
}

std::string clock_word(std::string_view piece) { return " " + to_lower(piece); }
const Pattern& weekday_date_pattern() { return WEEKDAY_DATE.get(); }
const Pattern& unit_word_pattern() { return UNIT_WORD.get(); }

}  // namespace sorvi_text::numbers::render

namespace sorvi_text::innebygd {
std::string apply_symbol_style(std::string_view text, const pipeline::CleanOptions& options) {
    return layout::apply_style(text, options);
}
}  // namespace sorvi_text::innebygd

namespace sorvi_text::pipeline {
std::array<std::uint64_t, 19> small_word_profile(std::string_view text) { return protected_counts(text); }
}  // namespace sorvi_text::pipeline
