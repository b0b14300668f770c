/*
 * Checks how language tags turn into default settings, and what a fresh settings record holds. A
 * language source supplies the preferred and the supported languages; the defaults read the
 * preferred ones to choose a Chinese script, and the support check compares against canonical
 * codes. That source is shared by the whole process, so a test that installs one has to put it
 * back before the next test runs. With no source installed, the languages come from the process
 * environment.
 */
#include <gtest/gtest.h>

#include "settings/defaults.h"
#include "settings_support.h"

using settings::ChineseScript;
using settings::chinese_script_for_locale;
using settings_test::LanguagesScope;

namespace {

// An explicit Hans wins over the region, so zh-Hans-HK is Simplified. Otherwise the region
// decides, and without one the language does: plain zh is Simplified, plain yue is Hong Kong
// Traditional. Letter case and the separator do not matter, and the language part must match
// whole, so zhx gives nothing.
TEST(ChineseScriptForLocale, MapsTagsToScripts) {
    struct Case {
        const char* tag;
        std::optional<ChineseScript> script;
    } cases[] = {
        {"zh-Hans-CN", ChineseScript::Simplified},   {"zh_CN", ChineseScript::Simplified},
        {"zh", ChineseScript::Simplified},           {"zh-Hant-TW", ChineseScript::TraditionalTw},
        {"zh-TW", ChineseScript::TraditionalTw},     {"zh-Hant", ChineseScript::TraditionalTw},
        {"zh-HK", ChineseScript::TraditionalHk},     {"zh-Hant-HK", ChineseScript::TraditionalHk},
        {"zh-MO", ChineseScript::TraditionalHk},     {"zh-Hans-HK", ChineseScript::Simplified},
        {"yue", ChineseScript::TraditionalHk},       {"yue-Hant", ChineseScript::TraditionalHk},
        {"yue-Hans", ChineseScript::Simplified},     {"yue-TW", ChineseScript::TraditionalTw},
        {"ZH-TW", ChineseScript::TraditionalTw},     {"en-US", std::nullopt},
        {"nb-NO", std::nullopt},                     {"", std::nullopt},
        {"zhx", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(chinese_script_for_locale(c.tag), c.script) << c.tag;
}

// The code is lowered and cut at the first "-" or "_", and then old codes are replaced: "JW"
// becomes "jw" and then "jv". Codes that are already canonical, such as fil, come back unchanged.
TEST(CanonicalLanguageCode, LowersCutsAndMapsLegacyCodes) {
    std::pair<const char*, const char*> cases[] = {{"NO", "nb"},  {"en-US", "en"}, {"pt_BR", "pt"},
                                                   {"iw", "he"},  {"JW", "jv"},    {"tl", "fil"},
                                                   {"fil", "fil"}, {"yue", "yue"}, {"", ""}};
    for (auto [in, out] : cases) EXPECT_EQ(settings::canonical_language_code(in), out) << in;
}

// The catalogue's entries are made canonical, so "NO" is found as nb and "en-GB" as en. The
// argument of the lookup is not converted.
TEST(SupportedLanguages, ComeFromTheCatalogueInCanonicalForm) {
    LanguagesScope langs({}, {"NO", "en-GB", "yue"});
    EXPECT_TRUE(settings::is_supported_language("nb"));
    EXPECT_TRUE(settings::is_supported_language("en"));
    EXPECT_TRUE(settings::is_supported_language("yue"));
    EXPECT_FALSE(settings::is_supported_language("no"));  // the caller passes a canonical code
    EXPECT_FALSE(settings::is_supported_language("sv"));
}

TEST(DefaultSettings, AFreshRecordHoldsTheBuiltInEntries) {
    LanguagesScope langs({"en-US", "nb-NO"});
    auto s = settings::get_default_settings();
    ASSERT_EQ(s.bindings.size(), 3u);
    struct B {
        const char* id;
        const char* name;
        const char* combo;
    } expected[] = {{"transcribe", "Transcribe", "ctrl_right"},
                    {"transcribe_with_post_process", "Transcribe with Post-Processing", "option+shift+space"},
                    {"cancel", "Cancel", "escape"}};
    for (const auto& b : expected) {
        const auto& got = s.bindings.at(b.id);
        EXPECT_EQ(got.id, b.id);
        EXPECT_EQ(got.name, b.name);
        EXPECT_EQ(got.default_binding, b.combo);
        EXPECT_EQ(got.current_binding, b.combo);
    }
    EXPECT_EQ(s.bindings.at("cancel").description, "Cancels the current recording.");
    // An ASSERT, not an EXPECT, because the element access below needs the entry to exist.
    ASSERT_EQ(s.post_process_providers.size(), 1u);
    const auto& p = s.post_process_providers[0];
    EXPECT_EQ(p.id, "apple_intelligence");
    EXPECT_EQ(p.label, "Apple Intelligence");
    EXPECT_EQ(p.base_url, "apple-intelligence://local");
    EXPECT_TRUE(p.supports_structured_output);
    EXPECT_FALSE(p.allow_base_url_edit);
    // Keys and models are both looked up by provider id, so the one built-in provider has an entry
    // in each map.
    EXPECT_EQ(s.post_process_api_keys, (settings::SecretMap{{"apple_intelligence", ""}}));
    EXPECT_EQ(s.post_process_models, (std::map<std::string, std::string>{{"apple_intelligence", "Apple Intelligence"}}));
    ASSERT_EQ(s.post_process_prompts.size(), 1u);
    const auto& prompt = s.post_process_prompts[0].prompt;
    EXPECT_EQ(s.post_process_prompts[0].id, "default_improve_transcriptions");
    // Length, line count and opening together pin the built-in prompt without repeating it here;
    // any edit to its text has to update these numbers. The search from position 0 that must
    // return 0 is a starts-with check.
    EXPECT_EQ(prompt.size(), 934u);
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 17);
    EXPECT_EQ(prompt.rfind("<transcript>\n${output}\n</transcript>\n\n", 0), 0u);
    EXPECT_FALSE(s.post_process_enabled);
    EXPECT_FALSE(s.post_process_selected_prompt_id);
    // Neither en-US nor nb-NO is Chinese, so no script is chosen.
    EXPECT_EQ(s.chinese_script, ChineseScript::AsTranscribed);
    EXPECT_EQ(s.whats_new_last_seen_version, vokra::build_version());
    EXPECT_EQ(s.settings_schema_version, 2u);
    // The list starts with en-US, yet these are "no" and "nb", so its first entry does not decide
    // them. The two fields also use different codes for Norwegian: only the second is in canonical
    // form.
    EXPECT_EQ(s.selected_language, "no");
    EXPECT_EQ(s.app_language, "nb");
}

// Tags that are not Chinese are skipped and the first Chinese one decides: en-US is passed over,
// zh-Hant-TW gives Taiwan Traditional, and the later zh-Hans is not considered.
TEST(DefaultSettings, TheChineseScriptFollowsTheFirstChineseSystemLanguage) {
    struct Case {
        std::vector<std::string> preferred;
        ChineseScript script;
    } cases[] = {{{"en-US", "zh-Hant-TW", "zh-Hans"}, ChineseScript::TraditionalTw},
                 {{"en", "nb"}, ChineseScript::AsTranscribed},
                 {{}, ChineseScript::AsTranscribed},
                 {{"yue-HK"}, ChineseScript::TraditionalHk}};
    for (const auto& c : cases) {
        // Has to stay alive through both checks, since each reads the languages it set.
        LanguagesScope langs(c.preferred);
        EXPECT_EQ(settings::get_default_settings().chinese_script, c.script);
        EXPECT_EQ(settings::os_preferred_languages(), c.preferred);
    }
}

}  // namespace

namespace {

// The settings take the system's languages from the platform's reader.
TEST(SystemLanguageSource, SettingsReadThePlatformsPreferredLanguages) {
    // LANGUAGE is split at colons and comes first, then LANG without its encoding suffix;
    // underscores become hyphens. That gives en, zh-TW and en-US, and zh-TW then decides the
    // script.
    platform::system::FakeEnvironment env{{"LANGUAGE", "en:zh_TW"}, {"LANG", "en_US.UTF-8"}};
    settings::install_language_source(std::make_shared<settings::SystemLanguageSource>(
        std::make_shared<platform::system::EnvPreferredLanguages>(env), std::vector<std::string>{"en"}));
    EXPECT_EQ(settings::os_preferred_languages(), (std::vector<std::string>{"en", "zh-TW", "en-US"}));
    EXPECT_EQ(settings::get_default_settings().chinese_script, ChineseScript::TraditionalTw);
    EXPECT_TRUE(settings::is_supported_language("en"));
    // Being a preferred language does not make zh supported; only the list given to the source
    // counts.
    EXPECT_FALSE(settings::is_supported_language("zh"));
    // Drops the fake environment so that later tests do not read it.
    settings::install_language_source(nullptr);
}

TEST(SystemLanguageSource, WithoutASourceTheProcessEnvironmentIsRead) {
    auto& env = platform::system::process_environment();
    // The variables belong to the whole process, so their values are kept and written back at the
    // end.
    const auto saved = std::pair{env.get("LC_ALL"), env.get("LANGUAGE")};
    env.set("LC_ALL", "zh_HK.UTF-8");
    env.set("LANGUAGE", "nb_NO");
    settings::install_language_source(nullptr);
    // LANGUAGE comes before LC_ALL in the result, although LC_ALL was set first.
    EXPECT_EQ(settings::os_preferred_languages(), (std::vector<std::string>{"nb-NO", "zh-HK"}));
    env.set("LC_ALL", saved.first.value_or(""));
    env.set("LANGUAGE", saved.second.value_or(""));
    settings::install_language_source(nullptr);
}

}  // namespace
