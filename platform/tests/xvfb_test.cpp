#include "platform/testing/xvfb.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/private_file.h"
#include "platform/system/process.h"
#include "platform/testing/session_bus.h"
#include "platform/testing/spawn.h"
#include "platform/testing/temp_dir.h"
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Makes a folder in $HOME half a second after its SIGTERM, or two seconds
// after its start: a daemon that writes its cache or settings late.
constexpr const char* kWritesLate =
    "trap 'sleep 0.5; mkdir -p \"$HOME/late\"; exit 0' TERM; sleep 2 & wait; mkdir -p \"$HOME/late\"";
// The same, making $HOME/ready once its trap is set.
constexpr const char* kReadyWritesLate =
    "trap 'sleep 0.5; mkdir -p \"$HOME/late\"; exit 0' TERM; mkdir -p \"$HOME/ready\"; sleep 2 & wait; mkdir -p \"$HOME/late\"";

// A daemon a program of the session started in a session of its own (as
// lxpanel starts menu-cached, which writes its menu cache into the home long
// after lxpanel has ended) ends with the desktop: nothing writes into the
// desktop's folder once it is gone.
TEST(XvfbFixture, WhatTheSessionLeftRunningEndsBeforeItsFolderGoes) {
    fs::path root;
    {
        platform::testing::PrivateDesktop desk;
        ASSERT_TRUE(desk.ok()) << desk.error();
        root = desk.root();
        platform::system::SpawnRequest r;
        r.program = "/bin/sh";
        r.args = {"-c", kWritesLate};
        for (const auto& [k, v] : desk.env()) r.env_changes.emplace_back(k, v);
        ASSERT_TRUE(platform::system::process_spawner().spawn_detached(r));
    }
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(fs::exists(root)) << "written into after the desktop ended";
}

// A group stopped with end_group has ended whole when it returns: a process
// of the group that writes as it ends has written, though the group's
// leader ended at once.
TEST(GroupFixture, EndGroupReturnsOnceEveryProcessOfTheGroupHasEnded) {
    const platform::testing::TempDir home("vokra-group");
    // The group is stopped once the late writer has set its trap (it says
    // so in $HOME/ready): a writer not yet that far ends at once with the
    // signal, as on two busy CPUs it did.
    auto s = platform::testing::spawn_child("setsid", {"setsid", "sh", "-c", "sh -c \"$0\" & wait", kReadyWritesLate},
                                            {{"HOME", home.path().string()}});
    ASSERT_GT(s.pid, 0) << s.error;
    ASSERT_TRUE(platform::testing::within(5s, [&] { return fs::exists(home.path() / "ready"); }));
    platform::testing::end_group(s.pid, 5s);
    EXPECT_TRUE(fs::exists(home.path() / "late")) << "end_group returned while the group still ran";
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
