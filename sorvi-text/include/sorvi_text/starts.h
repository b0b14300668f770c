// Where the matches of some built-in patterns can start, found by a scan
// of the text instead of PCRE2 trying the pattern at every character (see
// StartFinder in pattern.h). Each finder names every place a match of its
// pattern can start, and may name more: PCRE2 decides. Caseless letters
// count with their non-ASCII partners (the long s, the Kelvin sign), so a
// non-ASCII character where a finder expects a letter keeps the place.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "sorvi_text/pattern.h"

namespace sorvi_text::starts {

// "(^|[.!?]\s+|\n...)...": the start of the text and each ".", "!", "?" or
// line break.
std::optional<StartSpan> sentence_breaks(std::string_view text, std::size_t from);

// "\b([a-zæøå]+) og ...": the run of those letters right before " og ".
std::optional<StartSpan> word_before_og(std::string_view text, std::size_t from);

// "(?i)\b(<words>) (\d...": a word (ASCII letters, any non-ASCII
// character) before a space and a digit (\d: any numeric character).
std::optional<StartSpan> word_before_digit(std::string_view text, std::size_t from);

// "(?i)\b([\w-]+) (?:punktum|prikk) ...": the run of word characters and
// hyphens before " punktum " or " prikk ".
std::optional<StartSpan> name_before_spoken_dot(std::string_view text, std::size_t from);

// "(?i)\b(<short words>)( [\p{L}]+)?, (<short words>)...": the word or two
// words before ", " and one of the short words.
std::optional<StartSpan> words_before_repeated_short_word(std::string_view text, std::size_t from);

// "(?i)\b(?:\d...|\d|en|ett|to|...|tolv)[ ,]...": a digit or a number word
// from one to twelve followed by a space or a comma.
std::optional<StartSpan> spoken_or_written_number(std::string_view text, std::size_t from);

// The same, kept only where a correction phrase ("nei", "jeg mener", ...)
// opens after one of the first three spaces after the number (after its
// run of digits and spaces): "(?i)\b<number>(?: <unit>)?,? (?:<phrase>)...".
std::optional<StartSpan> number_before_correction(std::string_view text, std::size_t from);

// "\b(\d...": a digit (\d: any numeric character) after no ASCII word
// character.
std::optional<StartSpan> digit_after_boundary(std::string_view text, std::size_t from);

// " +([,.!?:;])": the spaces before one of those signs.
std::optional<StartSpan> spaces_before_sign(std::string_view text, std::size_t from);

// "\b(<pronoun>) (<verb>) liksom ...": the two words before " liksom ".
std::optional<StartSpan> words_before_liksom(std::string_view text, std::size_t from);

// "(?i)\b(bl|f|m|o|t)\.? ...": one of those words before "." or a space.
std::optional<StartSpan> letter_pair(std::string_view text, std::size_t from);

// "\b(<word>) (en|et|ene|er|ens|ets)\b": the word before " en", " et" or " er".
std::optional<StartSpan> word_before_suffix(std::string_view text, std::size_t from);

// "(?i)\b(?:<weekday>)...,? ...": a weekday followed by a space or a comma.
std::optional<StartSpan> weekday(std::string_view text, std::size_t from);
// The same, kept only where a correction phrase or "altså" opens after one
// of the first eight spaces after the day (the time a weekday slot's value
// may hold takes seven at most).
std::optional<StartSpan> weekday_before_correction(std::string_view text, std::size_t from);

// "([\p{L}\p{N}]+), <hesitation>, ...": the word before ", " and a
// hesitation sound's first letter (e, h, m, u, æ, ø of either case).
std::optional<StartSpan> word_before_hesitation(std::string_view text, std::size_t from);

}  // namespace sorvi_text::starts
