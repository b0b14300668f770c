/*
 * Converts with localtime_r into a tm of the call's own, and formats against one C locale, made on
 * first use and kept.
 */
#include "utils/local_time.h"

#include <locale.h>

#include <limits>

namespace utils {

std::optional<std::tm> local_tm(std::int64_t unix_second) {
    if (unix_second < std::numeric_limits<std::time_t>::min() || unix_second > std::numeric_limits<std::time_t>::max())
        return std::nullopt;
    const std::time_t t = static_cast<std::time_t>(unix_second);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return std::nullopt;
    return tm;
}

std::string format_c_locale(const std::tm& tm, const char* format) {
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    char buf[256];
    const std::size_t n = ::strftime_l(buf, sizeof buf, format, &tm, c_locale);
    // strftime_l gives 0 when the text and its NUL exceed the 256 bytes, so the result is then
    // empty.
    return std::string(buf, n);
}

}  // namespace utils
