/*
 * Checks how settings stored by older builds are brought up to date. Each test builds a stored
 * JSON object, reads it into a record and runs the migrations on that record together with the raw
 * object, then looks at the fields and at the returned flag, which tells whether anything changed.
 * The system's languages influence some results, so each test sets them through a LanguagesScope
 * before it builds its store. The last test calls the clean-up of the post-processing providers
 * directly.
 */
#include "settings/migrations.h"

#include <gtest/gtest.h>

#include "platform/testing/log_capture.h"
#include "settings/defaults.h"
#include "settings_support.h"

using nlohmann::json;
using settings::AppSettings;
using settings::TranscribeAcceleratorSetting;
using settings_test::LanguagesScope;

namespace {

// A stored object as a current build writes it, with `changes` merged in
// (a null member removes the key).
json current_store(const json& changes = json::object()) {
    // merge_patch goes into nested objects and leaves their other members alone, so {"sorvi":
    // {"pille": ...}} touches only what it names. Arrays are replaced whole.
    json v = settings::to_value(settings::get_default_settings());
    v.merge_patch(changes);
    return v;
}

struct Migrated {
    AppSettings s;
    bool changed;
};

// The migrations get the raw object besides the record, because the record cannot show whether a
// value was stored or filled in from the defaults.
Migrated migrate(const json& stored) {
    auto s = settings::read_app_settings(stored);
    EXPECT_TRUE(s) << s.error().message;
    // EXPECT_TRUE does not end the function, so a failed read goes on with an empty record instead
    // of touching a value that is not there.
    AppSettings record = s.value_or(AppSettings{});
    bool changed = settings::apply_settings_migrations(record, stored);
    return {record, changed};
}

TEST(SettingsMigrations, ACurrentStoreNeedsNothing) {
    // The default Chinese script depends on the system, so the languages are fixed before
    // current_store and the comparison build their defaults.
    LanguagesScope langs({"en-US"});
    auto m = migrate(current_store());
    // A flag set without need would make a load treat a current store as one that has to be
    // written back.
    EXPECT_FALSE(m.changed);
    EXPECT_EQ(m.s, settings::get_default_settings());
}

TEST(SettingsMigrations, SchemaVersionGuardsTheDeviceSteps) {
    LanguagesScope langs({"en-US"});
    // Below version 2 a stored device is dropped, whether it is the number 2 or the name
    // "metal-0". The accelerator "gpu" goes back to Auto whenever no device is left, even at
    // version 2, while "cpu" stays. At version 2 or above a device is kept, and a higher version
    // such as 5 is not lowered.
    struct Case {
        json stored;
        TranscribeAcceleratorSetting accelerator;
        std::optional<std::string> device;
        std::uint32_t version;
    } cases[] = {
        {current_store({{"settings_schema_version", nullptr}, {"transcribe_gpu_device", 2}, {"transcribe_accelerator", "gpu"}}),
         TranscribeAcceleratorSetting::Auto, std::nullopt, 2},
        {current_store({{"settings_schema_version", 1}, {"transcribe_gpu_device", "metal-0"}, {"transcribe_accelerator", "cpu"}}),
         TranscribeAcceleratorSetting::Cpu, std::nullopt, 2},
        {current_store({{"settings_schema_version", 2}, {"transcribe_gpu_device", "metal-0"}, {"transcribe_accelerator", "gpu"}}),
         TranscribeAcceleratorSetting::Gpu, "metal-0", 2},
        {current_store({{"settings_schema_version", 2}, {"transcribe_accelerator", "gpu"}}),
         TranscribeAcceleratorSetting::Auto, std::nullopt, 2},
        {current_store({{"settings_schema_version", 5}, {"transcribe_gpu_device", "d"}, {"transcribe_accelerator", "cpu"}}),
         TranscribeAcceleratorSetting::Cpu, "d", 5},
    };
    for (const auto& c : cases) {
        auto m = migrate(c.stored);
        EXPECT_EQ(m.s.transcribe_accelerator, c.accelerator) << c.stored["settings_schema_version"];
        EXPECT_EQ(m.s.transcribe_gpu_device, c.device) << c.stored["settings_schema_version"];
        EXPECT_EQ(m.s.settings_schema_version, c.version);
    }
    // A fractional or string version counts as 0.
    auto frac = current_store({{"settings_schema_version", "2"}, {"transcribe_gpu_device", "d"}});
    // The record is built from the defaults instead of being read, to show that the version comes
    // from the raw object: the string "2" there is enough to clear the device, whatever the record
    // says.
    auto record = settings::get_default_settings();
    record.transcribe_gpu_device = "d";
    EXPECT_TRUE(settings::apply_settings_migrations(record, frac));
    EXPECT_FALSE(record.transcribe_gpu_device);
}

TEST(SettingsMigrations, KeysMissingFromOlderStores) {
    LanguagesScope langs({"en-US"});
    using settings::ShortcutActivation;
    auto activation = [](json changes) { return migrate(current_store(changes)).s.shortcut_activation; };
    // The old push_to_talk flag counts only while shortcut_activation is missing: true gives
    // PushToTalk, false gives Toggle, and with neither key the result is HoldOrDoubleTap. A stored
    // activation wins over the flag.
    EXPECT_EQ(activation({{"shortcut_activation", nullptr}, {"push_to_talk", true}}), ShortcutActivation::PushToTalk);
    EXPECT_EQ(activation({{"shortcut_activation", nullptr}, {"push_to_talk", false}}), ShortcutActivation::Toggle);
    EXPECT_EQ(activation({{"shortcut_activation", nullptr}}), ShortcutActivation::HoldOrDoubleTap);
    EXPECT_EQ(activation({{"shortcut_activation", "toggle"}, {"push_to_talk", true}}), ShortcutActivation::Toggle);

    // A store without this key gets an empty string and not the version that the defaults carry.
    EXPECT_EQ(migrate(current_store({{"whats_new_last_seen_version", nullptr}})).s.whats_new_last_seen_version, "");
    // The old position "none" reads as Bottom in the record, so only the raw object still tells
    // that the overlay was off. Any such step has to use the raw value; the position "top" gives
    // Live.
    EXPECT_EQ(migrate(current_store({{"overlay_style", nullptr}, {"overlay_position", "none"}})).s.overlay_style,
              settings::OverlayStyle::NoOverlay);
    EXPECT_EQ(migrate(current_store({{"overlay_style", nullptr}, {"overlay_position", "top"}})).s.overlay_style,
              settings::OverlayStyle::Live);

    // The pill shows unless the user chose otherwise.
    auto pill = [](json changes) { return migrate(current_store(changes)).s.sorvi.pille.alltid; };
    // A false alltid counts as the user's choice only when valgt is true. Without valgt it is
    // turned back to true.
    EXPECT_TRUE(pill({{"sorvi", {{"pille", {{"alltid", false}, {"valgt", nullptr}}}}}}));
    EXPECT_FALSE(pill({{"sorvi", {{"pille", {{"alltid", false}, {"valgt", true}}}}}}));
}

TEST(SettingsMigrations, OnboardingAndSpokenLanguagesOfOlderStores) {
    LanguagesScope langs({"en-US"}, {"nb", "en", "zh", "sv"});
    auto m = migrate(current_store({{"onboarding_completed", nullptr}, {"selected_model", "nb-whisper-small"}}));
    // A selected model stands for a finished onboarding when the key is missing. With an empty
    // model, as in the next case, onboarding stays open and no languages are filled in.
    EXPECT_TRUE(m.s.onboarding_completed);
    EXPECT_EQ(m.s.spoken_languages, (std::vector<std::string>{"nb", "en"}));

    auto none = migrate(current_store({{"onboarding_completed", nullptr}, {"selected_model", ""}}));
    EXPECT_FALSE(none.s.onboarding_completed);
    EXPECT_TRUE(none.s.spoken_languages.empty());

    // "auto" is no language; a Chinese script asks for "zh"; three at most, then "en".
    LanguagesScope more({"sv-SE", "en-GB"}, {"nb", "en", "zh", "sv"});
    // Here "auto" adds nothing, the script puts "zh" first, "nb" and "sv" fill the list up to
    // three, and "en" is added as the fourth. The regions are gone: "sv-SE" comes out as "sv".
    auto zh = migrate(current_store({{"onboarding_completed", true},
                                     {"selected_language", "auto"},
                                     {"chinese_script", "simplified"}}));
    EXPECT_EQ(zh.s.spoken_languages, (std::vector<std::string>{"zh", "nb", "sv", "en"}));
    // A list that already has entries is left as it is, without "en" being added.
    auto kept = migrate(current_store({{"onboarding_completed", true}, {"spoken_languages", {"sv"}}}));
    EXPECT_EQ(kept.s.spoken_languages, (std::vector<std::string>{"sv"}));
}

TEST(SettingsMigrations, ChineseScriptOfOlderStores) {
    // With the script missing, a suffix on the selected language decides, even against the
    // system's languages, and is then cut off: "zh-Hant" becomes TraditionalTw with "zh". Plain
    // "zh" gives AsTranscribed even when the system prefers "zh-TW". The old value "traditional"
    // becomes TraditionalHk if "yue" is spoken or "zh-HK" is preferred, otherwise TraditionalTw.
    struct Case {
        std::vector<std::string> preferred;
        json changes;
        settings::ChineseScript script;
        std::string language;
    } cases[] = {
        {{"zh-Hans"}, {{"chinese_script", nullptr}, {"selected_language", "zh-Hant"}}, settings::ChineseScript::TraditionalTw, "zh"},
        {{}, {{"chinese_script", nullptr}, {"selected_language", "zh-Hans"}}, settings::ChineseScript::Simplified, "zh"},
        {{"zh-TW"}, {{"chinese_script", nullptr}, {"selected_language", "zh"}}, settings::ChineseScript::AsTranscribed, "zh"},
        {{}, {{"chinese_script", "traditional"}, {"spoken_languages", {"yue", "en"}}}, settings::ChineseScript::TraditionalHk, "no"},
        {{"en", "zh-HK"}, {{"chinese_script", "traditional"}}, settings::ChineseScript::TraditionalHk, "no"},
        {{"en"}, {{"chinese_script", "traditional"}}, settings::ChineseScript::TraditionalTw, "no"},
    };
    for (const auto& c : cases) {
        // Has to come before current_store, which builds its defaults under the languages in
        // force. Each case gets its own scope.
        LanguagesScope langs(c.preferred);
        auto m = migrate(current_store(c.changes));
        EXPECT_TRUE(m.changed) << c.changes;
        EXPECT_EQ(m.s.chinese_script, c.script) << c.changes;
        EXPECT_EQ(m.s.selected_language, c.language) << c.changes;
    }
}

TEST(SettingsMigrations, MissingDefaultBindingsAreAdded) {
    LanguagesScope langs({"en-US"});
    platform::testing::LogCapture logs;
    json stored = current_store();
    // Removes one default binding, changes another and adds one of the user's own. Only the
    // missing one may be put back.
    stored["bindings"].erase("cancel");
    stored["bindings"]["transcribe"]["current_binding"] = "ctrl+space";
    stored["bindings"]["mine"] = {{"id", "mine"}, {"name", "M"}, {"description", "d"},
                                  {"default_binding", "f5"}, {"current_binding", "f5"}};
    auto m = migrate(stored);
    EXPECT_TRUE(m.changed);
    // The defaults hold three bindings: two are left, one is the user's own, and the restored
    // "cancel" makes 4.
    EXPECT_EQ(m.s.bindings.size(), 4u);
    EXPECT_EQ(m.s.bindings.at("cancel").current_binding, "escape");
    EXPECT_EQ(m.s.bindings.at("transcribe").current_binding, "ctrl+space");
    EXPECT_TRUE(logs.has("Adding missing binding: cancel"));
}

TEST(EnsurePostProcessDefaults, KeepsOnlyTheBuiltInProvider) {
    LanguagesScope langs({"en-US"});
    platform::testing::LogCapture logs;
    AppSettings s = settings::get_default_settings();
    // On untouched defaults nothing changes; the edits below therefore account for the change
    // reported later.
    EXPECT_FALSE(settings::ensure_post_process_defaults(s));

    s.post_process_enabled = true;
    s.post_process_provider_id = "custom";
    // Inserting at the front moves the built-in provider to index 1, which is the entry the lines
    // below edit.
    s.post_process_providers.insert(s.post_process_providers.begin(),
                                    settings::PostProcessProvider{"custom", "Custom", "http://localhost"});
    s.post_process_providers.push_back({"openai", "OpenAI", "https://api.openai.com/v1"});
    s.post_process_providers[1].supports_structured_output = false;
    s.post_process_providers[1].api_format = settings::PostProcessApiFormat::Anthropic;
    // The label is the user's to change and survives, while the two capabilities set above are put
    // back to their built-in values.
    s.post_process_providers[1].label = "Mine";
    s.post_process_api_keys = {{"openai", "sk"}};
    s.post_process_models = {{"openai", "gpt"}, {"apple_intelligence", ""}};
    EXPECT_TRUE(settings::ensure_post_process_defaults(s));
    EXPECT_FALSE(s.post_process_enabled);
    EXPECT_EQ(s.post_process_provider_id, "apple_intelligence");
    ASSERT_EQ(s.post_process_providers.size(), 1u);
    EXPECT_EQ(s.post_process_providers[0].label, "Mine");
    EXPECT_TRUE(s.post_process_providers[0].supports_structured_output);
    EXPECT_EQ(s.post_process_providers[0].api_format, settings::PostProcessApiFormat::Openai);
    // The entry of the dropped provider goes, and the built-in one gets an empty key. The models
    // follow the same rule, except that an empty model name is filled with the default one.
    EXPECT_EQ(s.post_process_api_keys, (settings::SecretMap{{"apple_intelligence", ""}}));
    EXPECT_EQ(s.post_process_models, (std::map<std::string, std::string>{{"apple_intelligence", "Apple Intelligence"}}));
    EXPECT_TRUE(logs.has("Updating supports_structured_output for provider 'apple_intelligence' from false to true"));
    EXPECT_TRUE(logs.has("Updating api_format for provider 'apple_intelligence' from Anthropic to OpenAi"));
    // A second pass finds nothing to do. Were it to report a change every time, each load would
    // write the settings again.
    EXPECT_FALSE(settings::ensure_post_process_defaults(s));

    // An empty list is filled from the defaults and counts as a change.
    s.post_process_providers.clear();
    EXPECT_TRUE(settings::ensure_post_process_defaults(s));
    EXPECT_EQ(s.post_process_providers, settings::default_post_process_providers());
}

}  // namespace
