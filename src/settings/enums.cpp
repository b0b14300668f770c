/*
 * Reads a log level from its stored name or from a number and writes it as the name, so a numeric
 * level becomes text once written.
 */
#include "settings/enums.h"

#include "json/strict.h"

namespace strict_json {

Status Codec<settings::LogLevel>::read(const Value& v, settings::LogLevel& out) {
    if (v.is_string()) {
        auto e = enum_from_name<settings::LogLevel>(v.get_ref<const std::string&>());
        if (!e) return std::unexpected(e.error());
        out = *e;
        return {};
    }
    // 3 becomes 2, which is Info. 0 and 6 get the range error, while -1 and 2.5 skip this branch
    // and get the type error.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        const auto n = v.get<std::uint64_t>();
        if (n < 1 || n > 5) return std::unexpected(invalid_value(v, "1-5"));
        out = static_cast<settings::LogLevel>(n - 1);
        return {};
    }
    return std::unexpected(invalid_type(v, "a string or integer representing log level"));
}

Ordered Codec<settings::LogLevel>::write(settings::LogLevel l) { return Ordered(std::string(enum_name(l))); }

}  // namespace strict_json
