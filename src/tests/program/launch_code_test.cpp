// The window's launch address as a slow page meets it: the real program,
// its launch file, and a page that comes long after the program started (a
// web process on a loaded machine). The page is let in however late it
// comes; an address that opens nothing is refused, and the log says why.
#include <gtest/gtest.h>

#include <thread>

#include "headless_program.h"
#include "platform/testing/eventually.h"

namespace {

using namespace std::chrono_literals;

TEST(LaunchCode, APageThatComesLateIsLetInAndARefusalSaysWhy) {
    test::HeadlessProgram vokra;
    ASSERT_TRUE(vokra.wait_for_window()) << vokra.failure();
    const auto url = vokra.launch_url();
    ASSERT_TRUE(url);

    // Well past the half minute a launch code once lived.
    std::this_thread::sleep_for(45s);
    auto page = test::PageSession::open(*url);
    ASSERT_TRUE(page) << page.error() << "\nlog:\n" << vokra.log();
    ASSERT_TRUE(vokra.wait_settled(**page)) << vokra.failure();
    EXPECT_EQ((*page)->call("get_app_settings").status, 200);

    const std::string origin = (*page)->origin();
    struct Case {
        std::string address;
        std::string why;  // in the log
    } cases[] = {
        {*url, "was refused: it was used already"},
        {origin + "/__launch/0123456789abcdef0123456789abcdef", "a launch address this program never gave was refused"},
        {origin + "/__launch/not-a-code", "a launch address this program never gave was refused"},
    };
    for (const auto& c : cases) {
        auto refused = test::PageSession::open(c.address);
        ASSERT_FALSE(refused) << c.address;
        EXPECT_EQ(refused.error(), "the launch address answered 403") << c.address;
        EXPECT_TRUE(platform::testing::eventually([&] { return vokra.log().find(c.why) != std::string::npos; }))
            << c.why << "\nlog:\n" << vokra.log();
    }

    // The window's page is unharmed.
    EXPECT_EQ((*page)->call("get_app_settings").status, 200);
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0");
}

}  // namespace
