/*
 * Pins the JSON form of the settings enums: the strings they are stored as, the old spellings they
 * still accept and the exact wording of their errors. Values are read from text or from a JSON
 * value and written back through the same strict_json functions, so a renamed string or a
 * reordered variant shows up here. LogLevel gets tests of its own because it also reads numbers.
 */
#include "settings/enums.h"

#include <gtest/gtest.h>

#include "tests/enum_names.h"

namespace sj = strict_json;
using namespace settings;

namespace {

// These strings are in users' stored settings. Renaming one makes a stored value unreadable unless
// the old name stays accepted, as the next test shows for two of them. LogLevel alone is passed
// false; it also differs in reading numbers and refusing the map form.
TEST(SettingsEnums, StoredNamesInVariantOrder) {
    test_json::expect_names<ShortcutActivation>({"toggle", "push_to_talk", "hold_or_toggle", "hold_or_double_tap"});
    test_json::expect_names<SoundTheme>({"marimba", "pop", "custom", "dav"});
    test_json::expect_names<OverlayPosition>({"top", "bottom"});
    test_json::expect_names<LogLevel>({"trace", "debug", "info", "warn", "error"}, false);
    // Digits follow the word without an underscore: min2 is the stored name, and min_2 is refused
    // in the error cases below. The order is that of the variants and not of the durations, so
    // sec15 comes last.
    test_json::expect_names<ModelUnloadTimeout>(
        {"never", "immediately", "min2", "min5", "min10", "min15", "hour1", "sec15"});
    test_json::expect_names<RecordingRetentionPeriod>({"never", "preserve_limit", "days3", "weeks2", "months3"});
    test_json::expect_names<PasteMethod>(
        {"ctrl_v", "direct", "none", "shift_insert", "ctrl_shift_v", "external_script"});
    test_json::expect_names<ClipboardHandling>({"dont_modify", "copy_to_clipboard"});
    test_json::expect_names<AutoSubmitKey>({"enter", "ctrl_enter", "cmd_enter"});
    test_json::expect_names<Theme>({"system", "light", "dark"});
    test_json::expect_names<KeyboardImplementation>({"shell_shortcuts", "orvik_keys"});
    test_json::expect_names<TypingTool>({"auto", "wtype", "kwtype", "dotool", "ydotool", "xdotool"});
    test_json::expect_names<ChineseScript>({"as_transcribed", "simplified", "traditional_tw", "traditional_hk"});
    test_json::expect_names<TranscribeAcceleratorSetting>({"auto", "cpu", "gpu"});
    test_json::expect_names<VadBackend>({"silero", "builtin"});
    test_json::expect_names<OverlayStyle>({"none", "minimal", "live"});
    test_json::expect_names<PostProcessApiFormat>({"openai", "anthropic"});
}

TEST(SettingsEnums, LegacyNamesReadAndWriteBackAsStored) {
    // An old name is accepted on reading but not written again: "none" becomes Bottom and goes out
    // as "bottom". The difference is gone from the record after that, so code that needs to know
    // about "none" has to look at the stored JSON.
    auto pos = sj::read_text<OverlayPosition>(R"("none")");
    ASSERT_TRUE(pos);
    EXPECT_EQ(*pos, OverlayPosition::Bottom);
    EXPECT_EQ(sj::to_text(*pos), R"("bottom")");

    // A variant may also come as a map with one key and a null value. Here that form carries an
    // old name, so both rules have to work together.
    auto script = sj::read_text<ChineseScript>(R"({"traditional":null})");
    ASSERT_TRUE(script);
    EXPECT_EQ(*script, ChineseScript::TraditionalTw);
    EXPECT_EQ(sj::to_text(*script), R"("traditional_tw")");
}

TEST(SettingsEnums, ReadingErrors) {
    struct Case {
        // A plain function pointer with an int result hides the enum type, which lets one table
        // hold cases for several enums.
        sj::Result<int> (*read)(const char*);
        const char* text;
        const char* error;
    };
    // The empty type_identity argument only tells the lambda which E to use. The inner lambda
    // captures nothing, so the leading plus can turn it into the function pointer that Case
    // expects.
    auto as = []<class E>(std::type_identity<E>) {
        return +[](const char* t) -> sj::Result<int> {
            auto r = sj::read_text<E>(t);
            // The error is passed on untouched, so the messages compared below are the reader's
            // own.
            if (!r) return std::unexpected(r.error());
            return int(*r);
        };
    };
    const auto activation = as(std::type_identity<ShortcutActivation>{});
    const auto log = as(std::type_identity<LogLevel>{});
    const char* log_names = "expected one of `trace`, `debug`, `info`, `warn`, `error`";
    // A null error means that the message is built from the text in the loop. Level names must
    // match exactly: other case or a leading space fails. Integers 0 and 6 fail on their range,
    // while -1 and 4.0 already fail on their type. The lists of expected names include the old
    // spellings, such as `none` for OverlayPosition.
    const Case cases[] = {
        {activation, R"({"toggle":1})", "invalid type: integer `1`, expected unit variant"},
        {activation, R"({"toggle":null,"push_to_talk":null})", "invalid value: map, expected map with a single key"},
        {activation, "1", "invalid type: integer `1`, expected string or map"},
        {activation, R"(["toggle"])", "invalid type: sequence, expected string or map"},
        {as(std::type_identity<OverlayPosition>{}), R"("left")",
         "unknown variant `left`, expected one of `top`, `bottom`, `none`"},
        {as(std::type_identity<ChineseScript>{}), R"("traditional_mo")",
         "unknown variant `traditional_mo`, expected one of `as_transcribed`, `simplified`, `traditional_tw`, "
         "`traditional`, `traditional_hk`"},
        {as(std::type_identity<ModelUnloadTimeout>{}), R"("min_2")",
         "unknown variant `min_2`, expected one of `never`, `immediately`, `min2`, `min5`, `min10`, `min15`, "
         "`hour1`, `sec15`"},
        {as(std::type_identity<RecordingRetentionPeriod>{}), R"("weeks_2")",
         "unknown variant `weeks_2`, expected one of `never`, `preserve_limit`, `days3`, `weeks2`, `months3`"},
        {as(std::type_identity<SoundTheme>{}), R"("chime")",
         "unknown variant `chime`, expected one of `marimba`, `pop`, `custom`, `dav`"},
        {log, R"("Warn")", nullptr},
        {log, R"("WARN")", nullptr},
        {log, R"(" warn")", nullptr},
        {log, "0", "invalid value: integer `0`, expected 1-5"},
        {log, "6", "invalid value: integer `6`, expected 1-5"},
        {log, "-1", "invalid type: integer `-1`, expected a string or integer representing log level"},
        {log, "4.0", "invalid type: floating point `4.0`, expected a string or integer representing log level"},
        {log, "null", "invalid type: null, expected a string or integer representing log level"},
        {log, "true", "invalid type: boolean `true`, expected a string or integer representing log level"},
        {log, R"({"warn":null})", "invalid type: map, expected a string or integer representing log level"},
    };
    for (const auto& c : cases) {
        auto r = c.read(c.text);
        // Stops the test when a text reads after all, since there is then no error to look at.
        ASSERT_FALSE(r) << c.text;
        if (c.error) {
            EXPECT_EQ(r.error().message, c.error) << c.text;
        } else {
            // Parsing strips the JSON quotes but keeps what is inside, so " warn" is expected as
            // "unknown variant ` warn`" with its space, followed by the shared list of names.
            const std::string name = sj::Value::parse(c.text).get<std::string>();
            EXPECT_EQ(r.error().message, "unknown variant `" + name + "`, " + log_names) << c.text;
        }
    }
}

// Numbers count from 1, the most detailed level, to 5, the most severe.
TEST(SettingsEnums, LogLevelReadsNumbers) {
    const std::pair<const char*, LogLevel> cases[] = {
        {"1", LogLevel::Trace}, {"2", LogLevel::Debug}, {"3", LogLevel::Info},
        {"4", LogLevel::Warn},  {"5", LogLevel::Error}, {R"("warn")", LogLevel::Warn},
    };
    for (const auto& [text, want] : cases) {
        auto r = sj::read_text<LogLevel>(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(*r, want) << text;
        // Whatever form was read, the name is written: 4 goes out as "warn", so a stored number
        // turns into a string at the next write.
        EXPECT_EQ(sj::to_text(*r), "\"" + std::string(sj::enum_name(want)) + "\"");
    }
    // A number built in code rather than parsed.
    LogLevel l{};
    // This value is made from a signed int and never passes through the text parser, so the reader
    // has to take a number whichever way it was built.
    ASSERT_TRUE(sj::Codec<LogLevel>::read(sj::Value(int(2)), l));
    EXPECT_EQ(l, LogLevel::Debug);
}

}  // namespace
