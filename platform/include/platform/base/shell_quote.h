#pragma once
// A word for a POSIX shell's command line.
#include <algorithm>
#include <string>
#include <string_view>

namespace platform {

// `s` as is where it holds only characters no shell reads specially, else in
// single quotes (a quote inside as '\'').
inline std::string shell_quoted(std::string_view s) {
    const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
               c == '_' || c == '-' || c == '+';
    });
    if (plain) return std::string(s);
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace platform
