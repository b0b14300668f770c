// The vokra executable as a user meets it.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/private_file.h"
#include "run_process.h"
#include "temp_dir.h"

namespace {

// Runs vokra with its data folder in a fresh temporary folder.
test::ProcessResult vokra(std::vector<std::string> args, std::string argv0 = VOKRA_EXE) {
    test::TempDir data;
    args.insert(args.begin(), argv0);
    return test::run_process(VOKRA_EXE, args, {{"XDG_DATA_HOME", data.path().string()}, {"SPDLOG_LEVEL", std::nullopt}});
}

// Started directly, or through the dynamic loader as a debugging or
// packaging tool starts it: the program runs as itself, once.
TEST(VokraExe, HelpIsExact) {
    const auto expected = platform::read_file(std::string(VOKRA_SOURCE_DIR) + "/src/tests/fixtures/help.txt");
    ASSERT_TRUE(expected.has_value());
    constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";
    struct Case {
        const char* how;
        std::string exe;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {"directly", VOKRA_EXE, {VOKRA_EXE, "--help"}},
        {"through the dynamic loader", kLoader, {kLoader, VOKRA_EXE, "--help"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        if (!std::filesystem::exists(c.exe)) continue;
        test::TempDir data;
        auto r = test::run_process(c.exe, c.argv, {{"XDG_DATA_HOME", data.path().string()}, {"SPDLOG_LEVEL", std::nullopt}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, *expected);
        EXPECT_EQ(r.err, "");
    }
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
        // A worker whose input is empty has nothing to do and ends at once.
        {{"--transcribe-worker"}, 0, ""},
        {{"--transcribe-worker", "--cpu-only"}, 0, ""},
        {{"--transcribe-worker", "--anything-goes"}, 0, ""},
        {{"--debug", "--transcribe-worker"}, 2, "Usage: vokra"},
        {{"--cpu-only"}, 2, "Usage: vokra"},
        {{"--repeat", "-1"}, 2, "Usage: vokra"},
        {{"--mcp"}, 0, "is off in Vokra"},
        {{"--mcp", "-f", "a.wav", "--mcp-data", "/d"}, 0, "is off in Vokra"},
        {{"--mcp-data", "/d"}, 2, "Usage: vokra"},
    };
    for (const auto& c : cases) {
        auto r = vokra(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.front() << " " << r.err;
        EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << c.args.front() << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.args.front();
    }
}

TEST(VokraExe, DesktopLaunchLogsIntoTheDataFolder) {
    test::TempDir data;
    auto r = test::run_desktop_until_ready(VOKRA_EXE, {"vokra", "--start-hidden"},
                                           {{"XDG_DATA_HOME", data.path().string()}, {"SPDLOG_LEVEL", "warn/x/y"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("[orvik_app_lib][WARN] Ignoring SPDLOG_LEVEL=\"warn/x/y\""), std::string::npos) << r.out;
    const auto folder = data.path() / "no.vokra.desktop";
    auto log = platform::read_file(folder / "logs" / "orvik.log");
    ASSERT_TRUE(log.has_value());
    EXPECT_NE(log->find("[orvik_app_lib][WARN] Ignoring SPDLOG_LEVEL"), std::string::npos) << *log;
    for (const auto& made : {folder, folder / "logs"})
        EXPECT_EQ(std::filesystem::status(made).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all)
            << made;
}

// A desktop launch reads the stored settings: their log level (and `--debug`)
// steer the log file, and a run without a keyring says that keys last for this run only.
TEST(VokraExe, DesktopLaunchFollowsTheStoredSettings) {
    struct Case {
        const char* settings;
        bool debug_option;
        bool debug_in_file;
    } cases[] = {
        {R"({"log_level":"debug","sorvi":{"diag":{"save_latency":true}}})", false, true},
        {R"({"log_level":"debug"})", false, false},
        {R"({"log_level":"error","sorvi":{"diag":{"save_latency":true}}})", true, true},
        {R"({"log_level":"error"})", true, false},
    };
    for (const auto& c : cases) {
        test::TempDir data;
        const auto folder = data.path() / "no.vokra.desktop";
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(platform::write_private_file(folder / "settings_store.json",
                                                 std::string(R"({"settings":)") + c.settings + "}"));
        std::vector<std::string> args{"vokra"};
        if (c.debug_option) args.push_back("--debug");
        auto r = test::run_desktop_until_ready(VOKRA_EXE, args,
                                               {{"XDG_DATA_HOME", data.path().string()},
                                                {"SPDLOG_LEVEL", std::nullopt},
                                                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
        EXPECT_EQ(r.status, 0) << c.settings << r.err;
        EXPECT_NE(r.err.find("API-nøkler blir bare husket til Vokra lukkes."), std::string::npos) << r.err;
        auto log = platform::read_file(folder / "logs" / "orvik.log");
        ASSERT_TRUE(log.has_value());
        EXPECT_EQ(log->find("[DEBUG] Log level") != std::string::npos, c.debug_in_file) << c.settings << *log;
    }
}

TEST(VokraExe, JobLogsGoToStderr) {
    test::TempDir data;
    auto r = test::run_process(VOKRA_EXE, {"vokra", "--list-devices"},
                               {{"XDG_DATA_HOME", data.path().string()}, {"SPDLOG_LEVEL", "a=loud"}});
    // Standard output holds the result only: the devices, from a worker of
    // the engine (this machine has its processor).
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("taleverk compute devices:\n  index=0 kind=cpu name=", 0), 0u) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_NE(r.err.find("[orvik_app_lib][WARN] Ignoring SPDLOG_LEVEL"), std::string::npos) << r.err;

    // A log folder that cannot be made ends the job (a fatal start-up
    // failure), with nothing on standard output.
    std::ofstream(data.path() / "file") << "x";
    r = test::run_process(VOKRA_EXE, {"vokra", "--list-devices"}, {{"XDG_DATA_HOME", (data.path() / "file").string()}});
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Failed to initialize logging: cannot create the log folder"), std::string::npos) << r.err;
}

}  // namespace
