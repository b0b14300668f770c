// Symbol style, the small-word profile, and the date and unit patterns.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sorvi_text/innebygd.h"
#include "sorvi_text/pipeline.h"

namespace sorvi_text::innebygd {
// Style 0: "!" -> "."; style 2 in chat with the lower-case switch: the first
// character in lower case; otherwise unchanged.
std::string apply_symbol_style(std::string_view text, const pipeline::CleanOptions& options);
// "Iphone" -> "iPhone", also at a sentence start (the built-in names pass).
inline std::string restore_lowercase_initials(std::string_view text, const std::unordered_set<std::string>& user_words) {
    return apply_builtin_names(text, user_words);
}
}  // namespace sorvi_text::innebygd

namespace sorvi_text::pipeline {
// Counts of jo, vel, da, nå, nok, bare, egentlig, faktisk, visst, kanskje,
// litt, ganske, ikke, aldri, ingen, må, skal, kan, bør ("ikke sant" not counted).
std::array<std::uint64_t, 19> small_word_profile(std::string_view text);
}  // namespace sorvi_text::pipeline

namespace sorvi_text::numbers::render {
// " " and the clock word lower-cased: "KL." -> " kl.".
std::string clock_word(std::string_view piece);
// A weekday or "den", day, month, optional ".", optional clock word, the end.
const Pattern& weekday_date_pattern();
// A digit and a spoken unit that has an abbreviation ("3 kilogram").
const Pattern& unit_word_pattern();
// The words sorted longest first (characters), then by bytes, duplicates
// dropped, escaped and joined with "|".
std::string longest_first_alternation(std::span<const std::string_view> words);
}  // namespace sorvi_text::numbers::render
