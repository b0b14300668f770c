#pragma once
// The reader of the process environment: every variable the program reads
// goes through env_text, boolean switches through env_flag.
#include <optional>
#include <string>
#include <string_view>

namespace utils {

// The variable's value; nullopt when it is unset. A variable set to the
// empty string gives "" (callers that treat empty as unset say so).
std::optional<std::string> env_text(std::string_view name);

// Unset or not UTF-8: false. Otherwise trimmed and lower-cased (ASCII): "",
// "0", "no", "off" and "false" are false, everything else true.
bool env_flag(const char* name);
bool env_flag_value(std::string_view value);

}  // namespace utils
