// Reading one Norwegian number word ("tjue", "nittenåtti", "hundre").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>
#include <optional>
#include <string_view>

namespace sorvi_text::numbers::parse {

enum class NumberKind : std::uint8_t { Number = 0, Scale = 1, Compound = 2, And = 3, Ordinal = 4 };

struct ParsedNumber {
    NumberKind kind;
    // Number: a lone tens word; Compound: a year form (nittenåtti).
    bool flag = false;
    std::uint64_t value = 0;
};

// The word's reading, or none: lone words, tens with units (tjueen,
// enogtjue), tens with ordinals, the year forms and composed numbers
// (tohundreogfemti).
std::optional<ParsedNumber> parse_number(std::string_view word);

// One step of a spoken number: a word below 100 (`flag`: a lone tens word),
// a scale word, a number already read (`flag`: final, as a year), or "og".
struct Term {
    enum class Kind : std::uint8_t { Word, Scale, Digits, And } kind;
    std::uint64_t value = 0;
    bool flag = false;
};
struct Group {
    std::uint64_t value = 0;
    std::size_t first = 0;     // index of the group's first term
    std::size_t consumed = 0;  // terms covered
    bool scaled = false;       // a scale word took part
    bool closed = false;       // a year form or a final number
    bool one_digit = false;    // one word below 10
    bool two_digit = false;    // one word from 10 to 99
};
// The numbers a run of terms makes, read left to right; a term no number
// can take is skipped, so a group starts at its own `first` term ("tjue og
// tretti": 20 at term 0, 30 at term 2, the "og" between them in none).
std::vector<Group> group_terms(std::span<const Term> terms);
// `group_terms` over the readings of a run of number words.
std::vector<Group> group_numbers(std::span<const ParsedNumber> words);

}  // namespace sorvi_text::numbers::parse
