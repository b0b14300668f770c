// JSON from outside that nests without end, sent to the real program: it is
// refused at once with a clear error, and the program goes on as before.
#include <gtest/gtest.h>

#include "headless_program.h"

namespace {

using namespace std::chrono_literals;

TEST(DeepJson, PageArgumentsNestedBeyondTheLimitAreRefusedAtOnce) {
    test::HeadlessProgram vokra;
    ASSERT_TRUE(vokra.wait_for_window()) << vokra.failure();
    auto page = vokra.open_page();
    ASSERT_TRUE(page);
    ASSERT_TRUE(vokra.wait_settled(*page)) << vokra.failure();

    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"arrays 100,000 deep", R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}"},
        {"objects 100,000 deep, never closed", [] {
             std::string t;
             for (int i = 0; i < 100000; ++i) t += R"({"a":)";
             return t;
         }()},
        {"arrays 129 deep", R"({"x":)" + std::string(128, '[') + std::string(128, ']') + "}"},
    };
    for (const auto& c : cases) {
        const auto r = page->call("get_app_settings", c.body, 10s);
        EXPECT_EQ(r.status, 400) << c.name << ": " << r.text;
        EXPECT_EQ(r.body, "invalid args: recursion limit exceeded (more than 128 levels)") << c.name;
        EXPECT_LT(r.took, 1s) << c.name;
    }
    // At the limit the arguments are read as before.
    const auto at_limit = page->call("get_app_settings", R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}");
    EXPECT_EQ(at_limit.status, 200) << at_limit.text;
    EXPECT_EQ(page->call("is_recording").status, 200);
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

}  // namespace
