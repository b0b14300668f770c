#pragma once
// The computer's local time of a Unix second, and strftime in the C locale
// (English names whatever the process locale is).
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace utils {

// The local broken-down time; none when the second lies outside the dates
// the C library can represent.
std::optional<std::tm> local_tm(std::int64_t unix_second);

// strftime_l with the C locale.
std::string format_c_locale(const std::tm& tm, const char* format);

}  // namespace utils
