/*
 * Checks how language codes are sorted into Mandarin, Cantonese and neither, and how text is
 * converted between Chinese scripts. The conversion cases run through the shared entry point with
 * real dictionaries, while the failure case gives its own Converters a factory that cannot open
 * anything. That case captures log records through a global sink, which it installs first and
 * removes before it reads them.
 */
#include "chinese_script/chinese_script.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/base/log.h"

namespace {

using chinese_script::ChineseScript;
using chinese_script::LanguageKind;

TEST(ChineseScript, LanguageKind) {
    // Case is ignored and a region or script may follow a hyphen. The match is on the whole first
    // part, so "zho" does not pass as "zh", and an underscore does not end that part.
    const std::pair<const char*, LanguageKind> cases[] = {
        {"zh", LanguageKind::Mandarin},   {"zh-TW", LanguageKind::Mandarin},     {"ZH-hant", LanguageKind::Mandarin},
        {"YUE", LanguageKind::Cantonese}, {"yue-HK", LanguageKind::Cantonese},   {"zho", LanguageKind::NotChinese},
        {"ja", LanguageKind::NotChinese}, {"", LanguageKind::NotChinese},        {"zh_TW", LanguageKind::NotChinese},
    };
    for (const auto& [code, kind] : cases) EXPECT_EQ(chinese_script::language_kind(code), kind) << code;
}

TEST(ChineseScript, StandardConversions) {
    struct Case {
        const char* text;
        bool cantonese;
        ChineseScript script;
        const char* want;
    };
    const Case cases[] = {
        {"汉语 里面", false, ChineseScript::TraditionalTw, "漢語 裡面"},
        {"汉语 里面", false, ChineseScript::TraditionalHk, "漢語 裏面"},
        {"軟體 裡", false, ChineseScript::Simplified, "软件 里"},  // Taiwan phrases
        {"軟體 裡", true, ChineseScript::Simplified, "软体 里"},   // Hong Kong variant, characters only
        {"汉语 軟體", false, ChineseScript::AsTranscribed, "汉语 軟體"},
        {"", false, ChineseScript::TraditionalTw, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(chinese_script::convert(c.text, c.cantonese, c.script), c.want) << c.text;
}

struct Record {
    platform::log::Level level;
    std::string target, text;
};
// The converting threads may log, so the sink locks before it appends.
std::mutex g_records_mutex;
std::vector<Record> g_records;
void collect(platform::log::Level level, std::string_view target, std::string_view text) {
    std::lock_guard lock(g_records_mutex);
    g_records.push_back({level, std::string(target), std::string(text)});
}

TEST(ChineseScript, FailedConverterLogsOnceAndPassesTextUnchanged) {
    g_records.clear();
    platform::log::set_sink(collect);
    std::atomic<int> attempts{0};
    // Counts how often a converter is opened. Four threads ask at once and a later call asks
    // again, yet one attempt and one log record are expected: the failure is remembered.
    // AsTranscribed needs no converter.
    chinese_script::Converters converters([&](std::string_view config) -> chinese_script::Factory::result_type {
        ++attempts;
        EXPECT_EQ(config, "s2tw.json");
        return std::unexpected("dictionary missing");
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { EXPECT_EQ(converters.convert("汉语", false, ChineseScript::TraditionalTw), "汉语"); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(converters.convert("里", false, ChineseScript::TraditionalTw), "里");
    EXPECT_EQ(converters.convert("x", false, ChineseScript::AsTranscribed), "x");
    // The threads are joined and the sink is removed, so the records can be read without the lock.
    platform::log::set_sink(nullptr);

    EXPECT_EQ(attempts.load(), 1);
    ASSERT_EQ(g_records.size(), 1u);
    EXPECT_EQ(g_records[0].level, platform::log::Level::error);
    EXPECT_EQ(g_records[0].target, "orvik_app_lib::chinese_script");
    EXPECT_NE(g_records[0].text.find("dictionary missing"), std::string::npos);
}

TEST(ChineseScript, UnknownConfigurationFailsToOpen) {
    auto c = chinese_script::open_opencc("no-such-config.json");
    EXPECT_FALSE(c.has_value());
}

}  // namespace
