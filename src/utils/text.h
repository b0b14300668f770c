#pragma once
// Small text helpers shared by the application core.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The text with each ill-formed sequence (its longest valid-looking start,
// or a single byte) replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// A decimal unsigned 64-bit number made of digits only; none on anything
// else or on overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s);

// Without surrounding ASCII white space.
std::string_view trim(std::string_view s);

}  // namespace utils
