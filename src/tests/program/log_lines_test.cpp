// Values a page sends that the program logs: each stays inside the line of
// its own record, quoted and bounded, however it is made (line breaks, the
// head of a forged record, other control characters, a megabyte).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "headless_program.h"

namespace {

using Json = nlohmann::json;

TEST(LogLines, APageValueNeverForgesNorFloodsTheLog) {
    test::HeadlessProgram vokra;
    auto page = vokra.settled_page();
    ASSERT_TRUE(page) << vokra.failure();
    const std::string forged = "x\n[1999-01-01][00:00:00][orvik_app_lib::sorvi::konto][WARN] konto: FORGED LINE";
    std::string lines;
    while (lines.size() < (1u << 20)) lines += "[1999-01-01][00:00:00][t][WARN] y\r\n";
    const struct {
        const char* command;
        Json args;
    } calls[] = {
        {"change_theme_setting", {{"theme", forged}}},
        {"change_theme_setting", {{"theme", std::string(100'000, 'a')}}},
        {"change_theme_setting", {{"theme", lines}}},
        {"change_sound_theme_setting", {{"theme", "pop\x1b[2J\u2028" + forged}}},
        {"change_paste_method_setting", {{"method", forged}}},
        {"change_keyboard_implementation_setting", {{"implementation", forged}}},
        {"change_binding", {{"id", forged}, {"binding", "ctrl+shift+x"}}},
        {"change_binding", {{"id", "transcribe"}, {"binding", forged}}},
    };
    for (const auto& c : calls) {
        const auto r = page->call_args(c.command, c.args);
        EXPECT_NE(r.status, 0) << c.command << ": no answer";
    }
    ASSERT_EQ(vokra.quit()->to_string(), "exit status: 0");

    const std::string log = vokra.log();
    EXPECT_LT(log.size(), 32u * 1024) << "the values were logged whole";
    const std::regex head(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[[^\]]+\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\] )");
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(std::regex_search(line, head)) << "a line that is no record's: " << line.substr(0, 200);
        EXPECT_FALSE(line.starts_with("[1999-01-01]")) << line.substr(0, 200);
        EXPECT_LE(line.size(), 1024u) << line.substr(0, 200);
        EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line.substr(0, 200);
    }
    // What was refused is there to read, escaped and cut.
    EXPECT_NE(log.find(R"(Invalid theme 'x\n[1999-01-01][00:00:00][orvik_app_lib::sorvi::konto][WARN] konto: FORGED)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("aaa'\u2026 (100000 bytes), defaulting to system"), std::string::npos) << log;
    EXPECT_NE(log.find(R"(Invalid sound theme 'pop\u{1b}[2J\u{2028}x\n)"), std::string::npos) << log;
    EXPECT_NE(log.find(R"(Unknown keyboard implementation 'x\n[1999-01-01])"), std::string::npos) << log;
}

}  // namespace
