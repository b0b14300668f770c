#include "platform/testing/xvfb.h"

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) break its headers.
#include <X11/Xlib.h>

namespace {

TEST(XvfbFixture, GivesAPrivateDisplayAndStopsIt) {
    platform::testing::PrivateDesktop desk;
    ASSERT_TRUE(desk.ok()) << desk.error();
    const auto env = desk.env();
    EXPECT_EQ(env.at("DISPLAY"), desk.xvfb().display());
    struct stat st{};
    ASSERT_EQ(::stat(desk.runtime_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    Display* d = XOpenDisplay(desk.xvfb().display().c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(DisplayWidth(d, DefaultScreen(d)), 1280);
    XCloseDisplay(d);

    const pid_t pid = desk.xvfb().pid();
    desk.xvfb().stop();
    EXPECT_NE(::kill(pid, 0), 0);  // reaped, not a zombie
}

}  // namespace
