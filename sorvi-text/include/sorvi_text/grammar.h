// Grammar phrases (the infinitive marker, past "når", de/dem, stressed
// "én") and the final marks of questions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sorvi_text::grammar {

// "og" before an infinitive, "når" for a single past event, de/dem forms.
std::string fix_phrases(std::string_view text);
// The stressed numeral "én" where "en" means one.
std::string stress_en(std::string_view text);

// Sentence by sentence: "." becomes "?" on a direct question of at most 20
// words, "?" becomes "." on an indirect question, instruction or long
// statement. Nothing else changes.
std::string mark_questions(std::string_view text);
// The sentence (with or without its final mark) reads as a direct question.
bool is_question(std::string_view sentence);
// The text's last space piece is a sentence abbreviation ("kl", "f.eks").
bool ends_with_abbreviation(std::string_view text);
// Runs of ASCII letters, digits, "-" and other Unicode letters or digits, lower-cased.
std::vector<std::string> words(std::string_view text);

}  // namespace sorvi_text::grammar
