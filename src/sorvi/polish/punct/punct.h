#pragma once
// Punctuation between a dictated piece and the model's answer: words and the
// gaps between them, their alignment, the salvage that keeps the piece's
// words with the answer's marks and capitals, and the guards for numbers
// grouped with no-break spaces. All pure.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace polish::punct {

// n words and n + 1 gaps; gap 0 precedes the first word, gap n follows the
// last, and gap 0 + word 0 + gap 1 + ... + gap n is the text.
struct WordsAndGaps {
    std::vector<std::string> words;
    std::vector<std::string> gaps;
};
WordsAndGaps split_words_and_gaps(std::string_view text);

// For each piece word, the answer word it is matched to (longest common
// subsequence of the lower-cased lists).
using Alignment = std::vector<std::optional<std::size_t>>;
Alignment align_words(const std::vector<std::string>& piece_words, const std::vector<std::string>& answer_words);

enum class SalvageMode { Normal, WithoutQuotes };

// `protected_words` holds lower-cased words whose capitals never change.
std::string salvage_punctuation(const std::vector<std::string>& piece_words, const std::vector<std::string>& piece_gaps,
                                const std::vector<std::string>& answer_words,
                                const std::vector<std::string>& answer_gaps, const Alignment& alignment,
                                const std::set<std::string>& protected_words, SalvageMode mode);

bool quotes_balanced(std::string_view text);
bool starts_sentence(std::string_view gap, bool first_gap);
bool has_inner_capital(std::string_view word);
bool differs_in_first_letter_case(std::string_view a, std::string_view b);
bool ends_sentence(std::string_view text);
bool has_sentence_break(std::string_view text);
std::size_t skip_closers(std::string_view text, std::size_t pos);
bool keeps_grouped_numbers(std::string_view piece, std::string_view answer);
std::string restore_no_break_spaces(std::string_view piece, std::string_view answer);
std::string collapse_white_space(std::string_view text);
std::vector<std::string> number_words_sorted(std::string_view text);

}  // namespace polish::punct
