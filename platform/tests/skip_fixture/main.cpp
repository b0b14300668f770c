// A test program whose cases skip in each way a case can, for the skip
// report's test (skip_report_test.cpp). Not a test of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test_skips.h"

namespace {

TEST(Fixture, Passes) { SUCCEED(); }

TEST(Fixture, LacksAProgram) { GTEST_SKIP() << "frobnicate is missing\n(tools/debian-packages.txt lists it)"; }

TEST(Fixture, CannotRunHere) {
    if (std::getenv("SKIP_FIXTURE_CHILD") != nullptr) GTEST_SKIP() << "the child's own skip";
    VOKRA_SKIP_HERE() << "needs three CPUs or more";
}

// A skip in the fixture's SetUp.
class FixtureSetUp : public ::testing::Test {
protected:
    void SetUp() override { GTEST_SKIP() << "no test daemon"; }
};
TEST_F(FixtureSetUp, One) { FAIL() << "ran after its SetUp skipped"; }

// This program again, in a child process that skips one case: the child
// writes no line of its own.
TEST(Fixture, ItsChildIsNotListed) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("SKIP_FIXTURE_CHILD", "1", 1);
        ::execl("/proc/self/exe", "skip_fixture", "--gtest_filter=Fixture.CannotRunHere", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
