/*
 * Turns a list of preferred language tags into a short suggestion and writes it as a script
 * assignment; the caller's rules decide what each tag means.
 */
#include "system_languages/system_languages.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace system_languages {

LanguageSuggestion suggestion(std::span<const std::string> preferred, const LanguageRules& rules) {
    LanguageSuggestion s;
    for (const auto& tag : preferred) {
        const std::string code = rules.canonical_language_code(tag);
        // The cap comes before English is appended: supported de, fr, es, it give de, fr, es, en.
        if (s.languages.size() >= 3) break;
        if (rules.is_supported_language(code) && std::ranges::find(s.languages, code) == s.languages.end())
            s.languages.push_back(code);
    }
    if (std::ranges::find(s.languages, "en") == s.languages.end()) s.languages.push_back("en");
    // Starts again from the first tag, so the script can come from a tag that the language loop
    // did not reach.
    for (const auto& tag : preferred) {
        if (auto script = rules.chinese_script_for_locale(tag)) {
            s.chinese_script = std::move(script);
            break;
        }
    }
    return s;
}

std::string to_json(const LanguageSuggestion& s) {
    nlohmann::ordered_json j;
    j["languages"] = s.languages;
    j["chinese_script"] = s.chinese_script ? nlohmann::ordered_json(*s.chinese_script) : nlohmann::ordered_json();
    return j.dump();
}

std::string start_script(const LanguageSuggestion& s) {
    return std::string(kPageGlobal) + " = " + to_json(s) + ";";
}

}  // namespace system_languages
