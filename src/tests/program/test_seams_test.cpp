// The seams the tests of the whole program use are in the program's test
// build only: the shipped program, started with the same environment,
// ignores them.
#include <gtest/gtest.h>

#include "headless_program.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(TestSeams, OnlyTheTestBuildTakesTheCalendarsStandInProviders) {
    const struct {
        const char* what;
        std::optional<std::string> program;  // none: the harness's own (vokra)
        Json offered;
    } cases[] = {
        {"the shipped program", std::nullopt, Json::array()},
        {"the test build", VOKRA_TEST_APP, Json::array({"google"})},
    };
    platform::testing::TempDir dir("vokra-seams");
    const fs::path file = dir.path() / "stand-in.json";
    const Json stand_in = {{"clients", {{{"leverandor", "google"}, {"client_id", "test"}}}},
                           {"connect", "127.0.0.1:4443"},
                           {"root_certificates", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"}};
    ASSERT_TRUE(platform::write_private_file(file, stand_in.dump()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::HeadlessProgram::Options o;
        o.env = {{"VOKRA_CALENDAR_STAND_IN", file.string()}};
        if (c.program) o.program = *c.program;
        test::HeadlessProgram vokra(std::move(o));
        auto page = vokra.settled_page();
        ASSERT_TRUE(page) << vokra.failure();
        auto status = page->call("sorvi_kalender_status");
        ASSERT_EQ(status.status, 200) << status.text;
        EXPECT_EQ(status.body["tilgjengelig"], c.offered) << status.text;
        EXPECT_EQ(vokra.log().find("stand-in providers") != std::string::npos, !c.offered.empty()) << vokra.log();
        EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0");
    }
}

}  // namespace
