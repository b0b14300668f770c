// The seams the tests of the whole program use are in the program's test
// build only: the shipped program, started with the same environment,
// ignores them.
#include <gtest/gtest.h>
#include <httplib.h>

#include "headless_program.h"
#include "net_test_server.h"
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

// An account server and a release host on this machine, named in the
// environment: the test build signs in there and takes its releases from
// there (the updates view's test installs one through it); the shipped
// program keeps its own, and the local server hears nothing from it.
TEST(TestSeams, OnlyTheTestBuildTakesALocalBackEndAndReleaseHost) {
    const struct {
        const char* what;
        std::optional<std::string> program;
        bool taken;
    } cases[] = {
        {"the shipped program", std::nullopt, false},
        {"the test build", VOKRA_TEST_APP, true},
    };
    // A minisign public key's file, base64 ("untrusted comment: minisign
    // public key 5C0FFEE5C0FFEE5C" and a key line).
    const std::string key =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUMwRkZFRTVDMEZGRUU1QwpSV1JjRC83bHdQL3VYSTNFNGlFSVBUNkJ5TVJ"
        "NT21TMVJGVllZdjJFVjlWWHphRm9OSXF2U3lvNAo=";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net_test::Server local;
        local.routes().Post("/auth/v1/token", [](const httplib::Request&, httplib::Response& res) {
            res.status = 400;
            res.set_content(R"({"error_code":"invalid_credentials","msg":"Invalid login credentials"})", "application/json");
        });
        local.start();
        test::HeadlessProgram::Options o;
        o.env = {{"SORVI_BACKEND_URL", local.url("")},
                 {"SORVI_RELEASE_URL", local.url("/stabil/latest.json")},
                 {"SORVI_RELEASE_KEY", key}};
        if (c.program) o.program = *c.program;
        test::HeadlessProgram vokra(std::move(o));
        auto page = vokra.settled_page();
        ASSERT_TRUE(page) << vokra.failure();
        const auto signed_in =
            page->call_args("sorvi_auth_password_sign_in", Json{{"email", "kari@example.no"}, {"password", "hemmelig"}});
        EXPECT_NE(signed_in.status, 200) << signed_in.text;
        std::vector<std::string> heard;
        for (const auto& seen : local.seen()) heard.push_back(seen.method + " " + seen.path);
        EXPECT_EQ(heard, c.taken ? std::vector<std::string>{"POST /auth/v1/token"} : std::vector<std::string>());
        EXPECT_EQ(vokra.log().find("(SORVI_BACKEND_URL)") != std::string::npos, c.taken) << vokra.log();
        EXPECT_EQ(vokra.log().find("(SORVI_RELEASE_URL)") != std::string::npos, c.taken) << vokra.log();
        EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0");
    }
}

}  // namespace
