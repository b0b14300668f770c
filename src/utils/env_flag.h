#pragma once
// The reader of boolean environment switches.
#include <string_view>

namespace utils {

// Unset or not UTF-8: false. Otherwise trimmed and lower-cased (ASCII): "",
// "0", "no", "off" and "false" are false, everything else true.
bool env_flag(const char* name);
bool env_flag_value(std::string_view value);

}  // namespace utils
