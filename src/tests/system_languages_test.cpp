#include "system_languages/system_languages.h"

#include <gtest/gtest.h>

#include "platform/system/preferred_languages.h"
#include "settings/defaults.h"

namespace {

using system_languages::LanguageSuggestion;

// The settings' language facts over a fixed system list and the languages
// of the speech models, for the life of the object.
struct SystemScope {
    explicit SystemScope(std::vector<std::string> preferred) {
        settings::install_language_source(std::make_shared<settings::SystemLanguageSource>(
            std::make_shared<platform::system::FixedPreferredLanguages>(std::move(preferred)),
            std::vector<std::string>{"no", "sv", "da", "de", "en", "zh", "fi"}));
    }
    ~SystemScope() { settings::install_language_source(nullptr); }
};

TEST(SystemLanguages, Suggestion) {
    using V = std::vector<std::string>;
    struct Case {
        V preferred;
        LanguageSuggestion want;
    };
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
        SystemScope system(c.preferred);
        auto got = system_languages::suggestion();
        EXPECT_EQ(got.languages, c.want.languages) << testing::PrintToString(c.preferred);
        EXPECT_EQ(got.chinese_script, c.want.chinese_script) << testing::PrintToString(c.preferred);
    }
}

TEST(SystemLanguages, StartScript) {
    {
        SystemScope system({"nb-NO", "zh-Hant-HK"});
        EXPECT_EQ(system_languages::start_script(system_languages::suggestion()),
                  R"(window.__ORVIK_SYSTEM_LANGUAGES__ = {"languages":["nb","zh","en"],"chinese_script":"traditional_hk"};)");
    }
    EXPECT_EQ(system_languages::start_script({{"en"}, std::nullopt}),
              R"(window.__ORVIK_SYSTEM_LANGUAGES__ = {"languages":["en"],"chinese_script":null};)");
    EXPECT_EQ(system_languages::to_json({{"nb", "zh", "en"}, "traditional_hk"}),
              R"({"languages":["nb","zh","en"],"chinese_script":"traditional_hk"})");
}

}  // namespace
