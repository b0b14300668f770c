#pragma once
// Unicode helpers of the account's input rules (White_Space from ICU,
// characters counted as scalar values).
#include <unicode/umachine.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sorvi::konto::text {

// Code points of a UTF-8 text (invalid bytes as U+FFFD).
std::vector<UChar32> code_points(std::string_view t);
void append(std::string& s, UChar32 c);
bool is_white(UChar32 c);
// U+0000 to U+001F and U+007F to U+009F.
bool is_control(UChar32 c);
// White space removed at both ends.
std::string trim(std::string_view t);
// The white-space separated words.
std::vector<std::vector<UChar32>> words(std::string_view t);
// The words joined by one space, cut after `max_chars` characters.
std::string join(const std::vector<std::vector<UChar32>>& ws, std::size_t max_chars);

}  // namespace sorvi::konto::text
