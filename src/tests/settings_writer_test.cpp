// The writer, the load log and the record's JSON forms.
#include <gtest/gtest.h>

#include <cmath>

#include "logging/logging.h"
#include "platform/testing/log_capture.h"
#include "settings/commands.h"
#include "settings_support.h"

using nlohmann::json;
using platform::testing::LogCapture;
using settings::AppSettings;
using settings_test::SettingsFixture;

namespace {

// A record in which every field differs from the defaults.
AppSettings every_field_changed() {
    using namespace settings;
    // Starts from the defaults and moves each field off them. A field added to the record needs a
    // line here with a value other than its default, or the key loop in the round-trip test fails
    // and names it.
    AppSettings s;
    s.settings_schema_version = 7;
    s.bindings["extra"] = {"extra", "Extra", "An extra binding", "ctrl+e", "ctrl+shift+e"};
    s.shortcut_activation = ShortcutActivation::Toggle;
    s.hold_threshold_ms = 321;
    s.double_tap_window_ms = 123;
    s.audio_feedback = false;
    s.audio_feedback_volume = 0.75f;
    s.sound_theme = SoundTheme::Pop;
    s.start_hidden = true;
    s.autostart_enabled = true;
    s.update_checks_enabled = false;
    s.show_whats_new_on_update = false;
    s.whats_new_last_seen_version = "0.0.1";
    s.selected_model = "nb-large";
    s.onboarding_completed = true;
    s.always_on_microphone = true;
    s.selected_microphone = "USB mic";
    s.selected_channel = 3;
    s.clamshell_microphone = "Built-in";
    s.selected_output_device = "Speakers";
    s.translate_to_english = true;
    s.selected_language = "en";
    s.spoken_languages = {"nb", "en"};
    s.overlay_position = OverlayPosition::Top;
    s.debug_mode = true;
    s.log_level = LogLevel::Trace;
    s.custom_words = {"Vokra", "Sorvi"};
    s.model_unload_timeout = ModelUnloadTimeout::Min15;
    s.word_correction_threshold = 0.25;
    s.history_limit = 99;
    s.recording_retention_period = RecordingRetentionPeriod::Months3;
    s.paste_method = PasteMethod::ExternalScript;
    s.clipboard_handling = ClipboardHandling::CopyToClipboard;
    s.auto_submit = true;
    s.auto_submit_key = AutoSubmitKey::CmdEnter;
    s.post_process_enabled = true;
    s.post_process_provider_id = "custom";
    // The provider, its API key, its model and the selection are tied together only by the id
    // "custom", so that id must stay the same in all four places.
    s.post_process_providers.push_back({"custom", "Custom", "http://127.0.0.1:9/v1", true, "/models", false,
                                        PostProcessApiFormat::Anthropic});
    s.post_process_api_keys["custom"] = "sk-secret";
    s.post_process_models["custom"] = "some-model";
    s.post_process_prompts.push_back({"p2", "Second", "Tidy ${output}"});
    s.post_process_selected_prompt_id = "p2";
    s.mute_while_recording = true;
    s.append_trailing_space = true;
    s.app_language = "en";
    s.theme = Theme::Dark;
    s.experimental_enabled = true;
    s.lazy_stream_close = true;
    s.keyboard_implementation = KeyboardImplementation::ShellShortcuts;
    s.show_tray_icon = false;
    s.paste_delay_ms = 7;
    s.paste_delay_after_ms = 8;
    s.reliable_paste = false;
    s.typing_tool = TypingTool::Xdotool;
    s.external_script_path = "/usr/local/bin/paste";
    s.filler_word_removal_enabled = false;
    s.custom_filler_words = std::vector<std::string>{"eh"};
    s.chinese_script = ChineseScript::TraditionalHk;
    s.transcribe_accelerator = TranscribeAcceleratorSetting::Gpu;
    s.transcribe_gpu_device = "metal:0";
    s.extra_recording_buffer_ms = 250;
    s.vad_enabled = false;
    s.vad_backend = VadBackend::Builtin;
    s.long_form_chunking = false;
    s.overlay_style = OverlayStyle::Minimal;
    // Keys are compared at the top level only, so one change below sorvi is enough to make that
    // key differ. These three reach separate groups at different depths, and the comparison of
    // whole records then checks them.
    s.sorvi.engine.tier = ::sorvi::settings::ModelTier::Medium;
    s.sorvi.pille.hoyre = true;
    s.sorvi.text.per_category.chat.style = ::sorvi::text_settings::TextStyle::Uformell;
    return s;
}

using Writer = SettingsFixture;

// First proves that the sample record differs from the defaults in each top-level key. Without
// that, a field lost on the way out would come back as its default and the final comparison could
// still pass.
TEST_F(Writer, EveryFieldRoundTripsThroughTheStoredForm) {
    const AppSettings s = every_field_changed();
    const json changed = settings::to_value(s), defaults = settings::to_value(AppSettings{});
    for (auto key : settings::app_settings_keys()) {
        EXPECT_NE(changed.at(std::string(key)), defaults.at(std::string(key))) << key << " is not exercised";
    }

    ASSERT_TRUE(settings::write_settings(run->host, s));
    json stored = run->stored();
    // The file holds no key text; the credential store does.
    EXPECT_EQ(stored["post_process_api_keys"]["custom"], "");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((creds->entries().at({settings::kApiKeyService, "custom"})), "sk-secret");

    auto back = settings::read_app_settings(stored);
    ASSERT_TRUE(back) << back.error().to_string();
    AppSettings expected = s;
    // read_app_settings gets nothing but the stored JSON, where the key is blank, so the record it
    // returns cannot hold the key's text.
    expected.post_process_api_keys["custom"] = "";
    EXPECT_EQ(*back, expected);
}

// JSON has no form for NaN or infinity, so a volume that is not finite has to become null, just
// like an optional without a value.
TEST_F(Writer, UnsetOptionalsAreWrittenAsNullAndNonFiniteVolumeToo) {
    AppSettings s;
    s.audio_feedback_volume = std::nanf("");
    ASSERT_TRUE(settings::write_settings(run->host, s));
    json stored = run->stored();
    for (const char* key : {"selected_microphone", "selected_channel", "external_script_path", "custom_filler_words",
                            "post_process_selected_prompt_id", "audio_feedback_volume"}) {
        // This check must come before the next one: operator[] on a json object that can be
        // changed inserts null for a missing key, so is_null() alone would pass for a field that
        // was never written.
        ASSERT_TRUE(stored.contains(key)) << key;
        EXPECT_TRUE(stored[key].is_null()) << key;
    }
    s.audio_feedback_volume = INFINITY;
    // The page form is dumped and parsed again, so this looks at the text the page would get and
    // not at the value in memory.
    EXPECT_TRUE(json::parse(settings::page_form(s).dump())["audio_feedback_volume"].is_null());
}

TEST_F(Writer, StoredKeysAreSortedAndPageKeysFollowTheRecord) {
    ASSERT_TRUE(settings::write_settings(run->host, AppSettings{}));
    // A write reaches the file only after a delay on the simulated clock, which stands still here,
    // so the test saves explicitly before it reads the file.
    ASSERT_TRUE(run->save());
    std::string text = *platform::read_file(file);
    json file_value = json::parse(text)["settings"];
    EXPECT_EQ(file_value.begin().key(), "always_on_microphone");
    EXPECT_EQ((--file_value.end()).key(), "word_correction_threshold");
    // nlohmann's object sorts on parse: check the text too.
    EXPECT_LT(text.find("\"always_on_microphone\""), text.find("\"app_language\""));
    EXPECT_LT(text.find("\"vad_enabled\""), text.find("\"word_correction_threshold\""));

    auto page = settings::get_app_settings(run->host);
    ASSERT_TRUE(page);
    // ordered_json keeps the keys in the order of the text. Plain json would sort them and hide
    // the order being tested.
    auto ordered = nlohmann::ordered_json::parse(*page);
    EXPECT_EQ(ordered.begin().key(), "settings_schema_version");
    EXPECT_EQ((--ordered.end()).key(), "sorvi");
    // Pins the number of top-level keys on the page, so adding or removing a field means changing
    // this number too.
    EXPECT_EQ(ordered.size(), 66u);
    // dump() without arguments adds no spaces or line breaks, so the two are equal only if the
    // page text has none either.
    EXPECT_EQ(*page, ordered.dump()) << "compact text";
}

TEST_F(Writer, TwoQuickWritesReachTheFileAsOneSaveOfTheSecond) {
    auto store = run->store();
    auto before = store->saved_generation();
    AppSettings a, b;
    a.selected_model = "first";
    b.selected_model = "second";
    ASSERT_TRUE(settings::write_settings(run->host, a));
    ASSERT_TRUE(settings::write_settings(run->host, b));
    // The manual clock has not moved since the writes, so the delayed save cannot have come due,
    // however slowly the test runs.
    EXPECT_EQ(store->saved_generation(), before) << "nothing saved before the delay";
    clock->advance(std::chrono::seconds(1));
    // The delay runs on simulated time, but this wait has its own limit of five seconds. It waits
    // for the generation reached after both writes.
    ASSERT_TRUE(store->wait_saved(store->generation(), std::chrono::seconds(5)));
    EXPECT_EQ(json::parse(*platform::read_file(file))["settings"]["selected_model"], "second");
    // Generations follow writes and not saves: from 0, two writes must bring the saved generation
    // to at least 2, even though the file was written once.
    EXPECT_GE(store->saved_generation(), before + 2);
}

// Takes one provider's key through being set, cleared and refused. The page form is read for the
// mask or the empty string, get_settings for the real text that the program itself works with.
TEST_F(Writer, ThePageSeesWhetherAKeyIsSetNeverItsText) {
    ASSERT_TRUE(settings::get_app_settings(run->host));  // first start
    ASSERT_TRUE(settings::set_post_process_api_key(run->host, "apple_intelligence", "sk-live-123"));
    auto page = settings::get_app_settings(run->host);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->find("sk-live-123"), std::string::npos);
    EXPECT_EQ(json::parse(*page)["post_process_api_keys"]["apple_intelligence"], settings::kApiKeyMask);
    EXPECT_EQ(settings::get_settings(run->host).post_process_api_keys.at("apple_intelligence"), "sk-live-123");

    ASSERT_TRUE(settings::set_post_process_api_key(run->host, "apple_intelligence", ""));
    EXPECT_EQ(json::parse(*settings::get_app_settings(run->host))["post_process_api_keys"]["apple_intelligence"], "");

    // From here the credential store refuses writes. The new key must still be usable through
    // get_settings in this run, while the stored JSON stays blank, so the refusal does not push
    // the text into the settings file.
    creds->fail_writes(true);
    auto refused = settings::set_post_process_api_key(run->host, "apple_intelligence", "sk-refused");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "the credential store refused the API key of `apple_intelligence`; it is kept until the program ends");
    EXPECT_EQ(settings::get_settings(run->host).post_process_api_keys.at("apple_intelligence"), "sk-refused");
    EXPECT_EQ(run->stored()["post_process_api_keys"]["apple_intelligence"], "");
    creds->fail_writes(false);

    auto unknown = settings::set_post_process_api_key(run->host, "../../etc", "x");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown post-processing provider `../../etc`");
    // A refused provider id must leave no entry behind, not even an empty one.
    EXPECT_FALSE(settings::get_settings(run->host).post_process_api_keys.contains("../../etc"));

    auto defaults = settings::get_default_settings_text();
    ASSERT_TRUE(defaults);
    // The inner pair makes this an object with one member, not an array. The defaults name the
    // provider with an empty key.
    EXPECT_EQ(json::parse(*defaults)["post_process_api_keys"], (json{{"apple_intelligence", ""}}));
}

// Loads the same settings at info and at debug: the first load must log no key list, the second
// must log one with the key names in sorted order.
TEST_F(Writer, TheLoadLogListsTheTopLevelKeysOnlyAtDebug) {
    const auto saved = logging::LOG_LEVEL.load();
    LogCapture logs;
    logging::set_log_level(static_cast<std::uint8_t>(logging::Level::info));
    AppSettings quiet = settings::load_app_settings(run->host);
    EXPECT_FALSE(logs.has("Loaded settings keys"));
    EXPECT_EQ(quiet, settings::get_settings(run->host));

    logging::set_log_level(static_cast<std::uint8_t>(logging::Level::debug));
    settings::load_app_settings(run->host);
    // The level is global to the process, so it is put back before the assertions below, where a
    // failing ASSERT would leave the test early.
    logging::set_log_level(saved);
    std::string line;
    for (const auto& r : logs.all()) {
        if (!r.text.starts_with("Loaded settings keys: ")) continue;
        line = r.text;
        EXPECT_EQ(r.target, "orvik_app_lib::settings");
    }
    ASSERT_FALSE(line.empty());
    EXPECT_TRUE(line.starts_with("Loaded settings keys: always_on_microphone, app_language, "));
    // The leading comma shows that vad_enabled is a whole name, and matching the end shows that
    // nothing follows the last key.
    EXPECT_TRUE(line.ends_with(", vad_enabled, whats_new_last_seen_version, word_correction_threshold"));
}

}  // namespace
