/*
 * Checks by table how locale names turn into language tags, and how the locale variables of one
 * environment per row combine into an ordered list of such tags.
 */
#include "platform/system/preferred_languages.h"

#include <gtest/gtest.h>

namespace {

using platform::system::FakeEnvironment;

TEST(PreferredLanguages, LocaleNamesBecomeTags) {
    // The codeset after the dot is dropped and a script modifier moves before the region, so
    // sr_RS@latin gives sr-Latn-RS. An empty tag means no language.
    const std::pair<const char*, const char*> cases[] = {
        {"nb_NO.UTF-8", "nb-NO"}, {"zh_TW.utf8", "zh-TW"},      {"en_US", "en-US"},  {"de", "de"},
        {"sr_RS@latin", "sr-Latn-RS"}, {"ca_ES@valencia", "ca-ES"}, {"C", ""},      {"POSIX", ""},
        {"C.UTF-8", ""},          {"", ""},                     {"../x", ""},        {"es_419", "es-419"},
    };
    for (const auto& [locale, tag] : cases) EXPECT_EQ(platform::system::locale_to_tag(locale), tag) << locale;
}

TEST(PreferredLanguages, FromTheEnvironment) {
    using V = std::vector<std::string>;
    // LANGUAGE's entries come first, then the first non-empty of LC_ALL, LC_MESSAGES and LANG.
    // Empty entries are skipped, repeats are listed once, and a C locale empties the list even
    // with LANGUAGE set.
    const std::pair<FakeEnvironment, V> cases[] = {
        {{{"LANG", "nb_NO.UTF-8"}}, V{"nb-NO"}},
        {{{"LANGUAGE", "nb:sv_SE:nb_NO"}, {"LANG", "nb_NO.UTF-8"}}, V{"nb", "sv-SE", "nb-NO"}},
        {{{"LANGUAGE", "da::en"}, {"LC_MESSAGES", "en_GB.UTF-8"}, {"LANG", "nb_NO.UTF-8"}}, V{"da", "en", "en-GB"}},
        {{{"LC_ALL", "zh_TW.UTF-8"}, {"LC_MESSAGES", "de_DE"}}, V{"zh-TW"}},
        {{{"LC_ALL", ""}, {"LANG", "fi_FI"}}, V{"fi-FI"}},
        {{{"LANGUAGE", "sv"}, {"LANG", "C"}}, V{}},
        {{}, V{}},
    };
    for (const auto& [env, want] : cases)
        EXPECT_EQ(platform::system::EnvPreferredLanguages(env).preferred_languages(), want)
            << env.get("LANGUAGE").value_or("") << "|" << env.get("LANG").value_or("");
}

}  // namespace
