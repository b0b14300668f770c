#pragma once
// Error texts of the strict layer (json/strict.h) for a reader that holds no
// Value, such as the worker pipe's: both readers word their errors alike.
#include <string>
#include <string_view>

#include "json/strict.h"

namespace strict_json {

// An integer as describe() shows it, from its digits: integer `5`.
std::string describe_integer(std::string_view digits);

// invalid_type and invalid_value for a value given as describe() shows it.
Error invalid_type_of(std::string_view described, std::string_view expected);
Error invalid_value_of(std::string_view described, std::string_view expected);

// The Syntax error of a text nested deeper than kMaxDepth.
inline constexpr std::string_view kTooDeepText = "recursion limit exceeded";

}  // namespace strict_json
