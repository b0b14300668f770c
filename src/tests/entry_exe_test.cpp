// The vokra executable as a user meets it.
#include <gtest/gtest.h>

#include "platform/base/private_file.h"
#include "run_process.h"

namespace {

test::ProcessResult vokra(std::vector<std::string> args, std::string argv0 = VOKRA_EXE) {
    args.insert(args.begin(), argv0);
    return test::run_process(VOKRA_EXE, args);
}

TEST(VokraExe, HelpIsExact) {
    const auto expected = platform::read_file(std::string(VOKRA_SOURCE_DIR) + "/src/tests/fixtures/help.txt");
    ASSERT_TRUE(expected.has_value());
    auto r = vokra({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, *expected);
    EXPECT_EQ(r.err, "");
}

TEST(VokraExe, UsageLineNamesArgvZero) {
    auto r = vokra({"--nope"}, "/somewhere/diktat");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: diktat [OPTIONS]"), std::string::npos) << r.err;
}

struct RoleCase {
    std::vector<std::string> args;
    int status;
    const char* stderr_has;
};

TEST(VokraExe, RolesAndExitStatuses) {
    const RoleCase cases[] = {
        {{"--transcribe-worker"}, 1, "transcription worker cannot serve"},
        {{"--transcribe-worker", "--cpu-only"}, 1, "transcription worker cannot serve"},
        {{"--transcribe-worker", "--anything-goes"}, 1, "transcription worker cannot serve"},
        {{"--debug", "--transcribe-worker"}, 2, "Usage: vokra"},
        {{"--cpu-only"}, 2, "Usage: vokra"},
        {{"--repeat", "-1"}, 2, "Usage: vokra"},
        {{"--mcp"}, 1, "context server cannot serve"},
        {{"--mcp", "-f", "a.wav", "--mcp-data", "/d"}, 1, "context server cannot serve"},
        {{"--mcp-data", "/d"}, 2, "Usage: vokra"},
        {{"--meeting-names", "n.json"}, 1, "desktop application is not available"},
    };
    for (const auto& c : cases) {
        auto r = vokra(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.front() << " " << r.err;
        EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << c.args.front() << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.args.front();
    }
}

}  // namespace
