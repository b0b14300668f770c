#pragma once
// Unicode text helpers of the context server: white space is the Unicode
// White_Space property, lengths count scalar values.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sorvi::mcp::tekst {

std::string_view trim(std::string_view s);
// Full lower-casing (with the final-sigma rule).
std::string lower(std::string_view s);
// Scalar values in valid UTF-8.
std::size_t chars(std::string_view s);
// The byte offset after the first n scalar values (the size when fewer).
std::size_t byte_offset(std::string_view s, std::size_t n);
// Pieces between runs of white space, none empty.
std::vector<std::string> words(std::string_view s);

}  // namespace sorvi::mcp::tekst
