/*
 * Copies a variable out of the environment and reads it as a switch by ruling out the few words
 * that mean off.
 */
#include "utils/env_flag.h"

#include <cstdlib>
#include <string>

#include "utils/text.h"

namespace utils {

bool env_flag_value(std::string_view value) {
    if (!is_valid_utf8(value)) return false;
    std::string v(trim(value));
    // Folds A to Z by arithmetic, whatever the locale: " Off " ends as "off", so false.
    for (auto& c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

std::optional<std::string> env_text(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

bool env_flag(const char* name) {
    const auto v = env_text(name);
    return v && env_flag_value(*v);
}

}  // namespace utils
