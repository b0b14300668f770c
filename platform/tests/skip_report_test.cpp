// The list of skipped cases a test run prints at its end: what the test
// programs' recorder (cmake/test_skips.cpp) and the page tests' helper
// (web/tests/skips.mjs) write, as tools/test_skips.py reports it, run the
// way ctest runs them before and after the tests.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/spawn.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace pt = platform::testing;

struct Ran {
    int status = -1;  // the exit status, or -1 when it did not end normally
    std::string out;
};

Ran run(const std::vector<std::string>& argv, const pt::EnvChanges& env, const fs::path& scratch) {
    const fs::path out = scratch / "out.txt";
    fs::remove(out);
    const pt::Spawned s = pt::spawn_child(argv[0], argv, env, out, out);
    if (s.pid < 0) return {-1, s.error};
    int status = 0;
    if (waitpid(s.pid, &status, 0) != s.pid) return {-1, "waitpid failed"};
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

std::string tool() { return std::string(VOKRA_SOURCE_DIR) + "/tools/test_skips.py"; }

// Line numbers of the fixture's source as N, so the list reads the same
// when the fixture's lines move.
std::string lines_as_n(const std::string& text) { return std::regex_replace(text, std::regex(":[0-9]+\\]"), ":N]"); }

class SkipReport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(run({"/usr/bin/python3", tool(), "clear", folder.string()}, {}, scratch.path()).status, 0);
        ASSERT_TRUE(fs::is_directory(folder));
    }
    // Lenient unless asked, whatever the run this test is in was given.
    Ran report(const pt::EnvChanges& env = {{"VOKRA_TEST_STRICT_SKIPS", std::nullopt}}) {
        return run({"/usr/bin/python3", tool(), "report", folder.string(), VOKRA_BINARY_DIR}, env, scratch.path());
    }
    // Where this test's run keeps its skips in the folder.
    fs::path own_list() {
        const Ran r = run({"/usr/bin/python3", tool(), "where", folder.string()}, {}, scratch.path());
        return r.status == 0 && !r.out.empty() ? fs::path(r.out.substr(0, r.out.find('\n'))) : folder;
    }
    pt::TempDir scratch{"vokra-skips"};
    fs::path folder = scratch.path() / "skips";
};

constexpr const char* kFixtureList = R"(Skipped cases: 5 (1 this machine cannot run, 4 for want of what the run should have)
  Cannot run on this machine:
    needs three CPUs or more  [platform/tests/skip_fixture/main.cpp:N]
      Fixture.CannotRunHere
  For want of what the run should have (tools/setup.sh, tools/debian-packages.txt, a test daemon):
    frobnicate is missing (tools/debian-packages.txt lists it)  [platform/tests/skip_fixture/main.cpp:N]
      Fixture.LacksAProgram
    no test daemon  [platform/tests/skip_fixture/main.cpp:N]
      FixtureSetUp.One
    chromium is missing  [web/tests/page.test.mjs]
      page.test.mjs: every case
    Xvfb is missing  [web/tests/page.test.mjs]
      page.test.mjs: the shortcut section
)";

// Every skip of a test program and of a page test is listed under its
// reason and where it was made, the two kinds apart; the program's child
// process and a passing case add nothing.
TEST_F(SkipReport, ListsEverySkippedCaseUnderItsReason) {
    const pt::EnvChanges env{{"VOKRA_TEST_SKIPS", folder.string()}};
    const Ran tests = run({VOKRA_SKIP_FIXTURE}, env, scratch.path());
    ASSERT_EQ(tests.status, 0) << tests.out;
    // A page test as ctest runs it: node with the script's path.
    const fs::path page = scratch.path() / "web/tests/page.test.mjs";
    fs::create_directories(page.parent_path());
    std::ofstream(page) << "import { noteSkip, skipAll } from '" << VOKRA_SOURCE_DIR << "/web/tests/skips.mjs';\n"
                        << "noteSkip('the shortcut section', 'Xvfb is missing');\n"
                        << "skipAll('chromium is missing');\n";
    const Ran pages = run({"node", page.string()}, env, scratch.path());
    if (pages.status == -1) GTEST_SKIP() << "node is missing: " << pages.out;
    ASSERT_EQ(pages.status, 77) << pages.out;

    const Ran listed = report();
    EXPECT_EQ(listed.status, 0) << listed.out;
    std::string want = kFixtureList;
    want = std::regex_replace(want, std::regex("web/tests/page\\.test\\.mjs\\]"), page.string() + "]");
    EXPECT_EQ(lines_as_n(listed.out), lines_as_n(want));
}

// A strict run (tools/test.sh) fails on a skip for want of what it should
// have, and only on that kind.
TEST_F(SkipReport, AStrictRunFailsOnlyOnWhatItShouldHave) {
    const pt::EnvChanges strict{{"VOKRA_TEST_STRICT_SKIPS", "1"}};
    struct Case {
        const char* filter;
        int status;
    };
    for (const Case& c : {Case{"Fixture.Passes", 0}, Case{"Fixture.CannotRunHere", 0}, Case{"Fixture.LacksAProgram", 1},
                          Case{"FixtureSetUp.*", 1}}) {
        SCOPED_TRACE(c.filter);
        SetUp();
        const Ran tests = run({VOKRA_SKIP_FIXTURE, std::string("--gtest_filter=") + c.filter},
                              {{"VOKRA_TEST_SKIPS", folder.string()}}, scratch.path());
        ASSERT_EQ(tests.status, 0) << tests.out;
        const Ran listed = report(strict);
        EXPECT_EQ(listed.status, c.status) << listed.out;
        EXPECT_EQ(listed.out.find("VOKRA_TEST_STRICT_SKIPS=1") != std::string::npos, c.status == 1) << listed.out;
    }
}

// What the report is handed wrong: no folder (no test ran), a torn or
// foreign line, a file that is no skip list, words it does not know.
TEST_F(SkipReport, ReadsWhatItCanAndRefusesWrongWords) {
    fs::remove_all(folder);
    Ran listed = report();
    EXPECT_EQ(listed.status, 0) << listed.out;
    EXPECT_EQ(listed.out, "Skipped cases: 0 (0 this machine cannot run, 0 for want of what the run should have)\n");

    const fs::path own = own_list();
    fs::create_directories(own);
    std::ofstream(own / "1.tsv") << "Torn.Line\tmissing\n"
                                 << "Whole.Line\there\tx.cpp:3\tneeds root\n"
                                 << "Last.Line\tmissing\ty.cpp:9\tcut off before its end";
    std::ofstream(own / "notes.txt") << "Not.A\tmissing\tz.cpp:1\tnot a skip list\n";
    listed = report();
    EXPECT_EQ(listed.status, 0) << listed.out;
    EXPECT_NE(listed.out.find("Skipped cases: 2 (1 this machine cannot run, 1 for want"), std::string::npos)
        << listed.out;
    EXPECT_EQ(listed.out.find("Torn.Line"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("Not.A"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("      Last.Line"), std::string::npos) << listed.out;

    for (const std::vector<std::string>& words : {std::vector<std::string>{"report"},
                                                  std::vector<std::string>{"list", folder.string()},
                                                  std::vector<std::string>{"clear", folder.string(), "more"},
                                                  std::vector<std::string>{"where"}}) {
        std::vector<std::string> argv{"/usr/bin/python3", tool()};
        argv.insert(argv.end(), words.begin(), words.end());
        const Ran r = run(argv, {}, scratch.path());
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("tools/test_skips.py clear DIR"), std::string::npos) << r.out;
    }
}

// Two ctest runs in one build folder, the second started and ended while
// the first runs: each lists its own skips, and the second's start leaves
// the first's list alone.
TEST_F(SkipReport, OverlappingRunsInOneBuildFolderEachListTheirOwn) {
    const fs::path tree = scratch.path() / "build";
    const fs::path go = scratch.path() / "go";
    fs::create_directories(tree);
    const std::string fixture = VOKRA_SKIP_FIXTURE;
    // The first run's case skips, then waits until the second run is over.
    std::ofstream(tree / "CTestTestfile.cmake")
        << "add_test(held /bin/sh -c [==[\"" << fixture << "\" --gtest_filter=Fixture.CannotRunHere && "
        << "n=0; while [ ! -e \"" << go.string() << "\" ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done]==])\n"
        << "add_test(quick \"" << fixture << "\" --gtest_filter=Fixture.Passes)\n"
        << "set_tests_properties(held quick PROPERTIES ENVIRONMENT [==[VOKRA_TEST_SKIPS=" << folder.string()
        << "]==])\n";
    const std::string skips = "\"/usr/bin/python3\" \"" + tool() + "\"";
    std::ofstream(tree / "CTestCustom.cmake")
        << "set(CTEST_CUSTOM_PRE_TEST [==[" << skips << " clear \"" << folder.string() << "\"]==])\n"
        << "set(CTEST_CUSTOM_POST_TEST [==[" << skips << " report \"" << folder.string() << "\" \"" << VOKRA_BINARY_DIR
        << "\"]==])\n";
    const pt::EnvChanges env{{"VOKRA_TEST_STRICT_SKIPS", std::nullopt}};
    const fs::path first_out = scratch.path() / "first.txt";
    const pt::Spawned first =
        pt::spawn_child("ctest", {"ctest", "--test-dir", tree.string(), "-R", "held"}, env, first_out, first_out);
    ASSERT_GE(first.pid, 0) << first.error;
    // The first run's skip is written.
    const auto skip_written = [&] {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->path().extension() == ".tsv" && fs::file_size(it->path(), ec) > 0) return true;
        return false;
    };
    bool written = false;
    for (int i = 0; i < 1200 && !(written = skip_written()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Ran second = run({"ctest", "--test-dir", tree.string(), "-R", "quick"}, env, scratch.path());
    std::ofstream(go) << "";
    int status = 0;
    ASSERT_EQ(waitpid(first.pid, &status, 0), first.pid);
    std::ifstream in(first_out);
    const std::string first_text{std::istreambuf_iterator<char>(in), {}};
    ASSERT_TRUE(written) << first_text;
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_NE(second.out.find("Skipped cases: 0 ("), std::string::npos) << second.out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << first_text;
    EXPECT_NE(first_text.find("Skipped cases: 1 (1 this machine cannot run"), std::string::npos) << first_text;
    EXPECT_NE(first_text.find("      Fixture.CannotRunHere"), std::string::npos) << first_text;
}

}  // namespace
