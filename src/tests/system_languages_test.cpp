/*
 * Checks how a list of preferred language tags becomes a short suggestion with an optional Chinese
 * script, and how that suggestion is turned into JSON and a script line. The code under test gets
 * its knowledge of languages through three functions, which rules() supplies here with a small
 * fixed set.
 */
#include "system_languages/system_languages.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using system_languages::LanguageSuggestion;

// A small stand-in for the settings' language functions.
system_languages::LanguageRules rules() {
    return {
        [](std::string_view tag) {
            // Keeps the part before the first - or _; without either the whole tag is used, so
            // nb-NO gives nb.
            std::string code(tag.substr(0, tag.find_first_of("-_")));
            // The cast to unsigned char is needed because tolower is undefined for negative
            // values.
            for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return code == "no" ? std::string("nb") : code;
        },
        [](std::string_view code) {
            static const std::set<std::string, std::less<>> supported{"nb", "sv", "da", "de", "en", "zh", "fi"};
            return supported.contains(code);
        },
        [](std::string_view tag) -> std::optional<std::string> {
            if (tag == "zh-TW") return "traditional_tw";
            if (tag == "zh-CN") return "simplified";
            return std::nullopt;
        },
    };
}

TEST(SystemLanguages, Suggestion) {
    using V = std::vector<std::string>;
    struct Case {
        V preferred;
        LanguageSuggestion want;
    };
    // Unsupported tags are skipped without taking a place, duplicates such as NO and nb-NO
    // collapse to one, and at most three languages are kept before English is added if missing.
    // The script comes from the first tag that has one, even when its language fell outside the
    // three.
    const Case cases[] = {
        {{"nb-NO", "sv", "da", "de"}, {{"nb", "sv", "da", "en"}, std::nullopt}},
        {{"en-US", "en-GB"}, {{"en"}, std::nullopt}},
        {{"xx-YY", "fi", "de"}, {{"fi", "de", "en"}, std::nullopt}},
        {{"en", "zh-TW"}, {{"en", "zh"}, "traditional_tw"}},
        {{"de", "zh-CN", "zh-TW"}, {{"de", "zh", "en"}, "simplified"}},
        {{"NO", "nb-NO", "en"}, {{"nb", "en"}, std::nullopt}},
        {{"sv", "da", "fi", "xx", "zh-TW"}, {{"sv", "da", "fi", "en"}, "traditional_tw"}},
        {{}, {{"en"}, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto got = system_languages::suggestion(c.preferred, rules());
        EXPECT_EQ(got.languages, c.want.languages) << testing::PrintToString(c.preferred);
        EXPECT_EQ(got.chinese_script, c.want.chinese_script) << testing::PrintToString(c.preferred);
    }
}

TEST(SystemLanguages, StartScript) {
    // A missing script is written as null, not left out.
    EXPECT_EQ(system_languages::start_script({{"en"}, std::nullopt}),
              R"(window.__ORVIK_SYSTEM_LANGUAGES__ = {"languages":["en"],"chinese_script":null};)");
    EXPECT_EQ(system_languages::to_json({{"nb", "zh", "en"}, "traditional_hk"}),
              R"({"languages":["nb","zh","en"],"chinese_script":"traditional_hk"})");
}

}  // namespace
