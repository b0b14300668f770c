#pragma once
// The piece validator of the piece-by-piece chain and the token functions it
// shares with the whole-text guards.
//
// check_piece compares a piece as sent with the cleaned answer: the words are
// aligned by an edit-distance table in which the allowed removals (a
// hesitation sound, the first copy of an immediate repetition of up to 12
// words) cost nothing; question marks, ellipses, line breaks and unusual
// marks are checked apart. An empty result means the answer may be used.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace polish::v4 {

struct Token {
    std::size_t start = 0, end = 0;  // byte span
    bool operator==(const Token&) const = default;
};

// Words (letters and digits joined by - ' ’), numbers with . , : between
// digits, and every other non-blank character on its own.
std::vector<Token> tokenize(std::string_view text);

// The character when the token is exactly one punctuation mark
// (. , ! ? : ; « » " “ ” „ ' ’ ‘ ( ) – — - < > [ ] { } | \ ^ ~ `).
std::optional<char32_t> single_punct_char(std::string_view token);

struct Mark {
    char32_t ch;
    std::size_t words_before;
};
struct WordsAndMarks {
    std::vector<std::string> words;  // lower-cased
    std::vector<Mark> marks;
};
WordsAndMarks split_words(std::string_view text);

// Holds a decimal digit or a Numeric_Type=Digit character, or is one of the
// number words null, to, tre ... halvannen ("en", "én", "ett" are not).
bool is_number_like(std::string_view word);
// Exactly one of those number words.
bool is_number_word(std::string_view word);

// The issue codes, sorted by their bytes, each once: changed, dropped,
// ellipsis, empty, inserted, newline, number_changed, odd_char,
// question_added, question_dropped.
std::vector<std::string> check_piece(std::string_view piece, std::string_view answer);

// ASCII 0-9 or a Unicode decimal digit (Nd).
bool is_decimal_digit(char32_t c);
// ASCII letter or digit, or a non-ASCII alphabetic or numeric character.
bool is_letter_or_digit(char32_t c);

}  // namespace polish::v4
