// Written forms of numbers: clock times, amounts, phone numbers and other
// digit runs, percentages, dates, VAT and organisation-number phrases, units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvi_text {

// The options the number stages read, built once per clean pass.
struct NumberStyle {
    char32_t space = U' ';  // group separator and the space before "%"
    bool group_four_digits = false;
    bool percent_as_word = false;
    bool time_colon = false;
    bool phone_three_two_three = false;
    std::uint8_t reserved = 0;
    std::uint8_t money_style = 0;
};

// True when an 11-digit Norwegian national identity number has both check
// digits right (mod 11; a check digit that would be 10 fails).
bool is_valid_national_id(std::string_view digits);

// One row of the unit table: the spoken word and its written symbol, if any.
struct UnitSymbol {
    std::string_view word;
    std::optional<std::string_view> symbol;
};
extern const UnitSymbol UNIT_SYMBOLS[39];

}  // namespace sorvi_text

namespace sorvi_text::numbers::render {

// Decimal digits of `value` with `sep` between groups of three from the right.
std::string format_grouped(std::uint64_t value, char32_t sep);
// The same grouping for a run of ASCII digits (the first `len` bytes).
std::string group_digits(std::string_view digits, std::size_t len, char32_t sep);

// Number rendering stage of the clean pass.
std::string render_units(std::string_view text, const NumberStyle& style);

}  // namespace sorvi_text::numbers::render
