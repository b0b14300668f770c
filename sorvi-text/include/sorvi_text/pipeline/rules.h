// The small rules the main clean pass applies itself: word rules (decades,
// dates, dialect words, filler commas) and typography and letter layout.
// Each takes the working text and returns the new text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sorvi_text/pattern.h"

namespace sorvi_text {
// mandag|tirsdag|...|sundag
const std::string& weekday_alternation();
// Capitalised weekdays, months, holidays, meeting names, titles, nationality
// adjectives and languages that Norwegian writes in lower case: "\b(...)\b".
const Pattern& calendar_title_words();
}  // namespace sorvi_text

namespace sorvi_text::pipeline {

// "åttitallet" -> "80-tallet" (only when "tall", "åra" or "årene" occurs).
std::string decades(std::string_view text);
// "mandag 3.5" -> "mandag 3. mai".
std::string dates(std::string_view text);
// Trøndelag and northern dialect pronouns and verbs to bokmål.
std::string dialect_words(std::string_view text);
// Unpunctuated input: "tenker ehm du" -> "tenker, du".
std::string unpunctuated_filler_rule(std::string_view text);
// Light tidying: "jeg eh tror" -> "jeg, eh, tror".
std::string filler_commas(std::string_view text);

// Typographic quotes and dashes (layout kind not 0) or plain ones (kind 0).
std::string quotes_and_dashes(std::string_view text, std::uint8_t layout_kind);
// "bl a" -> "bl.a.", "F eks" -> "F.eks.".
std::string letter_pair_abbreviations(std::string_view text);
// "ca" -> "ca."; "mvh" stays.
std::string single_abbreviations(std::string_view text);
// "Møte på Mandag" -> "Møte på mandag".
std::string calendar_words_lower(std::string_view text);
// Appends the closing full stop where it belongs.
std::string closing_stop(std::string_view text, std::uint8_t layout_kind, bool unpunctuated);
// Full stops at the line ends of unpunctuated input.
std::string line_stops(std::string_view text);
// Commas at line ends become full stops or go (greeting lines).
std::string line_commas(std::string_view text);
// Sign-off phrase and name on lines of their own.
std::string signoff_layout(std::string_view text);

}  // namespace sorvi_text::pipeline
