#include "platform/testing/xvfb.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/testing/session_bus.h"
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

// A test's bus would start any service installed on the machine on the
// first call to its name: another desktop's notification daemon or input
// method would then answer the program in the tests' place. It offers only
// the suite's own.
TEST(PrivateBusFixture, StartsOnlyTheSuitesServices) {
    platform::testing::PrivateSessionBus bus;
    ASSERT_TRUE(bus.ok());
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(c, nullptr) << (error ? error->message : "");
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_NE(r, nullptr) << (error ? error->message : "");
    std::vector<std::string> foreign;
    GVariantIter* names = nullptr;
    g_variant_get(r, "(as)", &names);
    for (const gchar* name = nullptr; g_variant_iter_next(names, "&s", &name);) {
        const std::string n = name;
        if (n != "org.freedesktop.DBus" &&
            std::ranges::find(platform::testing::kSuiteServices, n) == std::end(platform::testing::kSuiteServices))
            foreign.push_back(n);
    }
    g_variant_iter_free(names);
    g_variant_unref(r);
    g_object_unref(c);
    EXPECT_EQ(foreign, std::vector<std::string>{});
}

}  // namespace
