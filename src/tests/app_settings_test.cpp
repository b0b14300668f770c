/*
 * Checks how a JSON value becomes an AppSettings record and how the record becomes JSON again.
 * read_app_settings gets values built in place, text parsed by strict_json or the output of
 * to_value, and returns a record or an error with a message and a category. Writing has two forms:
 * to_value gives the stored one, sorted by key, and the strict_json writer gives the page's one,
 * in declared order. The positional array form depends on that declared order, so moving or adding
 * a field shows up here in the counts, the array case and the golden files.
 */
#include "settings/app_settings.h"

#include <gtest/gtest.h>

#include <cmath>

#include "json/strict.h"
#include "settings/defaults.h"
#include "settings_support.h"

namespace sj = strict_json;
using nlohmann::json;
using settings::AppSettings;
using settings::read_app_settings;

namespace {

// Puts one key in an otherwise empty object. The reader accepts absent fields, so a failure can
// only come from this key.
json with(std::string_view key, json value) { return json{{std::string(key), std::move(value)}}; }

TEST(AppSettings, AnEmptyObjectAndUnknownKeysGiveTheDefaultColumn) {
    // Keys are matched by exact case: "Theme" is not `theme`, so its 3 is ignored and not refused
    // as a bad theme.
    for (const json& v : {json::object(), json{{"push_to_talk", true}, {"Theme", 3}, {"x", {{"y", nullptr}}}}}) {
        auto s = read_app_settings(v);
        ASSERT_TRUE(s) << s.error().message;
        EXPECT_EQ(*s, AppSettings{});
        EXPECT_EQ(s->settings_schema_version, 2u);
        EXPECT_TRUE(s->bindings.empty());
        EXPECT_EQ(s->chinese_script, settings::ChineseScript::AsTranscribed);
        // The default follows the running build, so the expected record changes with the build's
        // version.
        EXPECT_EQ(s->whats_new_last_seen_version, vokra::build_version());
    }
}

// Values that fail the whole reading, with the reader's text.
TEST(AppSettings, MalformedValuesFailWithTheReadersText) {
    // Complete except for `description`, so the error has to name that field.
    const json binding_without_description = {
        {"id", "x"}, {"name", "X"}, {"default_binding", "fn"}, {"current_binding", "fn"}};
    // The message is compared whole, so the reader's wording is part of the contract. The numbers
    // sit just outside their types: 70000 is above the u16 limit of 65535, and 4294967296 is 2^32,
    // one more than a u32 holds. The array of 67 nulls is one longer than the 66 fields and is
    // reported for its length, not for its nulls.
    struct Case {
        json value;
        std::string message;
    } cases[] = {
        {with("audio_feedback", nullptr), "invalid type: null, expected a boolean"},
        {with("hold_threshold_ms", -1), "invalid value: integer `-1`, expected u64"},
        {with("hold_threshold_ms", 500.5), "invalid type: floating point `500.5`, expected u64"},
        {with("selected_channel", 70000), "invalid value: integer `70000`, expected u16"},
        {with("settings_schema_version", 4294967296), "invalid value: integer `4294967296`, expected u32"},
        {with("selected_language", nullptr), "invalid type: null, expected a string"},
        {with("transcribe_gpu_device", true), "transcribe GPU device must be a string, integer, or null"},
        {with("transcribe_gpu_device", json::array()), "transcribe GPU device must be a string, integer, or null"},
        {with("log_level", 7), "invalid value: integer `7`, expected 1-5"},
        {with("log_level", "WARN"),
         "unknown variant `WARN`, expected one of `trace`, `debug`, `info`, `warn`, `error`"},
        {with("bindings", {{"x", binding_without_description}}), "missing field `description`"},
        {with("post_process_providers", json::array({{{"id", "p"}, {"base_url", "u"}}})), "missing field `label`"},
        {with("post_process_prompts", json::array({{{"id", "p"}, {"name", "n"}}})), "missing field `prompt`"},
        {with("post_process_api_keys", {{"p", 1}}), "invalid type: integer `1`, expected a string"},
        {with("custom_words", json::array({"a", 2})), "invalid type: integer `2`, expected a string"},
        {json::array_t(67, nullptr), "invalid length 67, expected fewer elements in array"},
        {json("settings"), "invalid type: string \"settings\", expected struct AppSettings"},
        {json(nullptr), "invalid type: null, expected struct AppSettings"},
    };
    for (const auto& c : cases) {
        auto s = read_app_settings(c.value);
        // This has to stop the test before error() is read, because an expected that holds a value
        // has no error to give.
        ASSERT_FALSE(s) << c.value.dump();
        EXPECT_EQ(s.error().message, c.message) << c.value.dump();
        EXPECT_EQ(s.error().category, sj::Category::Data);
    }
}

TEST(AppSettings, LenientFormsRead) {
    // A failed reading is reported with its input and then replaced by the default record, so the
    // checks after it still run.
    auto read = [](json v) {
        auto s = read_app_settings(v);
        EXPECT_TRUE(s) << v.dump() << ": " << s.error().message;
        return s.value_or(AppSettings{});
    };
    EXPECT_EQ(read(with("selected_channel", 2)).selected_channel, 2);
    // Null is a valid value for an optional field, while `audio_feedback` above refuses it.
    EXPECT_EQ(read(with("selected_channel", nullptr)).selected_channel, std::nullopt);
    EXPECT_EQ(read(with("audio_feedback_volume", 1)).audio_feedback_volume, 1.0f);
    // A number is accepted as a device but not kept: 3 and -1.5 both read as no device. Only a
    // string such as "Metal" is stored.
    EXPECT_EQ(read(with("transcribe_gpu_device", 3)).transcribe_gpu_device, std::nullopt);
    EXPECT_EQ(read(with("transcribe_gpu_device", -1.5)).transcribe_gpu_device, std::nullopt);
    EXPECT_EQ(read(with("transcribe_gpu_device", "Metal")).transcribe_gpu_device, "Metal");
    // Levels can be numbers from 1 to 5; 2 gives Debug, the second name in the reader's list.
    EXPECT_EQ(read(with("log_level", 2)).log_level, settings::LogLevel::Debug);
    auto provider = read(with("post_process_providers", json::array({{{"id", "p"}, {"label", "P"}, {"base_url", "u"}}})));
    ASSERT_EQ(provider.post_process_providers.size(), 1u);
    EXPECT_EQ(provider.post_process_providers[0].api_format, settings::PostProcessApiFormat::Openai);
    EXPECT_FALSE(provider.post_process_providers[0].models_endpoint);
    // A binding can also be an array, read by position: id, name, description, default, current.
    // The fifth element, "escape", therefore becomes current_binding.
    auto array_binding = read(with("bindings", {{"b", json::array({"b", "B", "d", "fn", "escape"})}}));
    EXPECT_EQ(array_binding.bindings.at("b").current_binding, "escape");
}

TEST(AppSettings, ARepeatedKeyKeepsItsLaterValue) {
    // The rule holds at both depths: the top level has `theme` twice, and the inner object has "b"
    // twice with the names "1" and "2".
    auto parsed = sj::parse(R"({"theme": "dark", "bindings": {"b": ["b","1","d","fn","fn"], "b": ["b","2","d","fn","fn"]},
                               "theme": "light"})");
    ASSERT_TRUE(parsed);
    auto s = read_app_settings(*parsed);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->theme, settings::Theme::Light);
    EXPECT_EQ(s->bindings.at("b").name, "2");
}

TEST(AppSettings, TheArrayFormReadsPositionally) {
    // The changed values lie in different parts of the record, one of them nested, so a slot read
    // at the wrong position would make the comparison fail.
    AppSettings changed;
    changed.settings_schema_version = 7;
    changed.hold_threshold_ms = 900;
    changed.overlay_style = settings::OverlayStyle::Minimal;
    changed.sorvi.pille.hoyre = true;
    json full = json::array();
    sj::Ordered written = sj::write(changed);
    // Drops the keys and keeps the values in declared order. The sorted stored form would put them
    // in the wrong slots.
    for (const auto& [k, v] : written.items()) full.push_back(json(v));
    ASSERT_EQ(full.size(), 66u);
    auto all = read_app_settings(full);
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(*all, changed);

    // A short array fills the leading fields, and the rest keep their defaults. The empty object
    // in the second slot leaves that field at its default too.
    auto three = read_app_settings(json::array({1, json::object(), "toggle"}));
    ASSERT_TRUE(three) << three.error().message;
    AppSettings expected;
    expected.settings_schema_version = 1;
    expected.shortcut_activation = settings::ShortcutActivation::Toggle;
    EXPECT_EQ(*three, expected);
}

TEST(AppSettings, WritingAndReadingBackGivesAnEqualRecord) {
    settings_test::LanguagesScope langs({"zh-Hant-TW"});
    AppSettings s = settings::get_default_settings();
    s.selected_microphone = "USB";
    s.selected_channel = 1;
    s.custom_filler_words = std::vector<std::string>{"eh", "liksom"};
    s.transcribe_gpu_device = "gpu-0";
    s.post_process_api_keys["apple_intelligence"] = "sk-1";
    s.audio_feedback_volume = 0.7f;
    s.word_correction_threshold = 0.25;
    s.sorvi.engine.speed_test_p50_ms = 410;

    json v = settings::to_value(s);
    EXPECT_EQ(v.size(), 66u);
    auto back = read_app_settings(v);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);
    // The float is widened, not rounded to the decimal 0.7, so reading it back narrows to the very
    // same float.
    EXPECT_EQ(v["audio_feedback_volume"].get<double>(), static_cast<double>(0.7f));

    // Absent optionals are written as null; the stored text is sorted by bytes.
    json d = settings::to_value(AppSettings{});
    EXPECT_TRUE(d["selected_microphone"].is_null());
    EXPECT_TRUE(d["custom_filler_words"].is_null());
    EXPECT_TRUE(d["transcribe_gpu_device"].is_null());
    EXPECT_EQ(d.begin().key(), "always_on_microphone");
    // end() refers to no element, so it is stepped back once to reach the last key.
    EXPECT_EQ((--d.end()).key(), "word_correction_threshold");
    // With position 0, rfind can match only at the start of the text, which makes this a prefix
    // test.
    EXPECT_EQ(d.dump().rfind("{\"always_on_microphone\":", 0), 0u);

    // The page's text keeps the declared order.
    auto page = sj::Ordered::parse(AppSettings{}.serialize());
    // The views point at key strings stored in `page`, so `page` has to outlive them.
    std::vector<std::string_view> keys;
    for (const auto& [k, _] : page.items()) keys.push_back(k);
    EXPECT_EQ(keys, settings::app_settings_keys());
    EXPECT_EQ(keys.front(), "settings_schema_version");
    EXPECT_EQ(keys.back(), "sorvi");
}

TEST(AppSettings, AVolumeThatIsNotFiniteIsWrittenAsNull) {
    AppSettings s;
    s.audio_feedback_volume = std::nanf("");
    json v = settings::to_value(s);
    EXPECT_TRUE(v["audio_feedback_volume"].is_null());
    // Null is not accepted as a volume, so a record written this way cannot be read back.
    EXPECT_FALSE(read_app_settings(v));
}

// The default record in the stored (sorted) form and in the page's
// (declared) form, as committed fixtures.
TEST(AppSettings, DefaultRecordMatchesTheGoldenFiles) {
    settings_test::LanguagesScope langs({"en-US", "nb-NO"});
    const auto dir = std::filesystem::path(VOKRA_SOURCE_DIR) / "src/tests/fixtures/settings";
    AppSettings d = settings::get_default_settings();
    std::string stored = settings::to_value(d).dump(2) + "\n";
    std::string page = sj::write(d).dump(2) + "\n";
    // Any value of the variable turns this on, even an empty one. The files are rewritten before
    // they are compared, so such a run checks nothing against the earlier contents.
    if (std::getenv("VOKRA_UPDATE_GOLDEN")) {
        settings_test::put_file(dir / "default.stored.json", stored);
        settings_test::put_file(dir / "default.page.json", page);
    }
    EXPECT_EQ(*platform::read_file(dir / "default.stored.json"), stored);
    EXPECT_EQ(*platform::read_file(dir / "default.page.json"), page);
    EXPECT_EQ(sj::to_text(d), d.serialize());
}

}  // namespace
