// Reading one Norwegian number word ("tjue", "nittenåtti", "hundre").
#pragma once

#include <cstdint>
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

// The word's reading, or none. Lone words, tens with units (tjueen,
// enogtjue), tens with ordinals and the year forms are read; other
// compounds (tohundreogfemti) are not read yet and give none.
std::optional<ParsedNumber> parse_number(std::string_view word);

}  // namespace sorvi_text::numbers::parse
