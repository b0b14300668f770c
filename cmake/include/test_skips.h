// Skips that the test run lists at its end (tools/test_skips.py, run by
// ctest after the tests). Two kinds:
//   GTEST_SKIP() << why;        for want of something the run provides
//                               itself: a program of tools/debian-packages.txt,
//                               a file that set-up or the build writes, a test
//                               daemon that did not start. A run with
//                               VOKRA_TEST_STRICT_SKIPS=1 (tools/test.sh) fails
//                               on these.
//   VOKRA_SKIP_HERE() << why;   a case this machine cannot run whatever is
//                               installed (too few CPUs, not root, a file
//                               system without hard links), or one that only
//                               another case runs, in a child process.
// Both are used where GTEST_SKIP() is: in a test, its fixture's SetUp or a
// function of void they call.
#pragma once

#include <gtest/gtest.h>

namespace vokra::test_skips {
// The next skip of this thread is of the second kind.
void next_skip_is_here();
}  // namespace vokra::test_skips

#define VOKRA_SKIP_HERE() \
    return ::vokra::test_skips::next_skip_is_here(), GTEST_MESSAGE_("", ::testing::TestPartResult::kSkip)
