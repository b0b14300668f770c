#pragma once
// The spoken languages and the Chinese script that the system's preferred
// languages suggest, handed to every page by a start script.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace system_languages {

struct LanguageSuggestion {
    std::vector<std::string> languages;         // 1 to 4 canonical codes, "en" always among them
    std::optional<std::string> chinese_script;  // "simplified", "traditional_tw" or "traditional_hk"
    bool operator==(const LanguageSuggestion&) const = default;
};

// The language facts the suggestion relies on (the settings' language
// functions in the application).
struct LanguageRules {
    std::function<std::string(std::string_view tag)> canonical_language_code;
    std::function<bool(std::string_view code)> is_supported_language;
    // The stored name of the script a locale tag implies, or none.
    std::function<std::optional<std::string>(std::string_view tag)> chinese_script_for_locale;
};

inline constexpr std::string_view kServiceName = "system-languages";
inline constexpr std::string_view kPageGlobal = "window.__ORVIK_SYSTEM_LANGUAGES__";

LanguageSuggestion suggestion(std::span<const std::string> preferred, const LanguageRules& rules);

// Compact JSON: {"languages":[...],"chinese_script":...}.
std::string to_json(const LanguageSuggestion& s);

// "window.__ORVIK_SYSTEM_LANGUAGES__ = " + the JSON + ";".
std::string start_script(const LanguageSuggestion& s);

}  // namespace system_languages
