#include "platform/credentials/credential_store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/log_capture.h"
#include "platform/testing/private_keyring.h"

using platform::credentials::MemoryCredentialStore;
using platform::testing::BusAddress;
using platform::testing::PrivateKeyring;

namespace {

TEST(MemoryCredentialStore, KeepsOneEntryPerServiceAndAccount) {
    MemoryCredentialStore store;
    ASSERT_TRUE(store.write("svc", "a", "one"));
    ASSERT_TRUE(store.write("svc", "a", "two"));
    ASSERT_TRUE(store.write("svc", "b", "three"));
    EXPECT_EQ(*store.read("svc", "a"), "two");
    EXPECT_EQ(*store.read("other", "a"), std::nullopt);
    ASSERT_TRUE(store.erase("svc", "a"));
    ASSERT_TRUE(store.erase("svc", "a"));  // already gone
    EXPECT_EQ(*store.read("svc", "a"), std::nullopt);
    EXPECT_EQ(store.entries().size(), 1u);
}

TEST(MemoryCredentialStore, ScriptedFailuresChangeNothing) {
    MemoryCredentialStore store;
    ASSERT_TRUE(store.write("s", "a", "kept"));
    store.fail_writes(true);
    store.fail_erases(true);
    store.fail_reads(true);
    EXPECT_FALSE(store.write("s", "a", "lost"));
    EXPECT_FALSE(store.erase("s", "a"));
    EXPECT_FALSE(store.read("s", "a"));
    store.fail_reads(false);
    EXPECT_EQ(*store.read("s", "a"), "kept");
}

// Without a session bus no Secret Service answers: secrets are kept for the
// session only, and the user is told; the same when a start began the open
// early (the warning comes when the result is taken).
TEST(SystemCredentials, FallsBackToSessionOnlyWithANotice) {
    for (const bool early : {false, true}) {
        SCOPED_TRACE(early ? "opened early" : "opened when asked");
        platform::testing::LogCapture logs;
        auto sys = [early] {
            platform::testing::NoSessionBus none;
            if (early) platform::credentials::start_opening_system_credentials();
            return platform::credentials::open_system_credentials();
        }();
        ASSERT_TRUE(sys.store);
        EXPECT_FALSE(sys.store->persistent());
        ASSERT_TRUE(sys.notice);
        EXPECT_EQ(sys.notice->en, platform::credentials::session_only_notice().en);
        EXPECT_TRUE(logs.has("for this session only"));
        ASSERT_TRUE(sys.store->write("s", "a", "k"));
        EXPECT_EQ(*sys.store->read("s", "a"), "k");
    }
}

// Entries written, overwritten, read and removed in the real keyring.
void keeps_entries(platform::credentials::CredentialStore& s) {
    EXPECT_EQ(*s.read("vokra-test", "probe"), std::nullopt);
    ASSERT_TRUE(s.write("vokra-test", "probe", "første"));
    ASSERT_TRUE(s.write("vokra-test", "probe", "sekret"));
    ASSERT_TRUE(s.write("vokra-test", "other", "x"));
    EXPECT_EQ(*s.read("vokra-test", "probe"), "sekret");
    ASSERT_TRUE(s.erase("vokra-test", "probe"));
    ASSERT_TRUE(s.erase("vokra-test", "probe"));
    EXPECT_EQ(*s.read("vokra-test", "probe"), std::nullopt);
    EXPECT_EQ(*s.read("vokra-test", "other"), "x");
}

// Once per process: GLib keeps its first session-bus connection for the
// process, closed or not.
TEST(SecretService, KeepsEntriesInARealKeyring) {
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.ok()) << "dbus-daemon with gnome-keyring-daemon (tools/debian-packages.txt) did not start";
    BusAddress use(keyring.address());
    {
        auto sys = platform::credentials::open_system_credentials();
        ASSERT_TRUE(sys.store);
        EXPECT_TRUE(sys.store->persistent());
        EXPECT_FALSE(sys.notice);
        keeps_entries(*sys.store);
    }
}

// As a start opens it: found and its session opened on a thread of its own
// while the start goes on, then taken by the settings' first read. A test
// of its own, for the process's one connection.
TEST(SecretServiceOpenedEarly, KeepsEntriesInARealKeyring) {
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.ok()) << "dbus-daemon with gnome-keyring-daemon (tools/debian-packages.txt) did not start";
    BusAddress use(keyring.address());
    platform::credentials::start_opening_system_credentials();
    platform::credentials::start_opening_system_credentials();  // a second call changes nothing
    {
        auto sys = platform::credentials::open_system_credentials();
        ASSERT_TRUE(sys.store);
        EXPECT_TRUE(sys.store->persistent());
        EXPECT_FALSE(sys.notice);
        keeps_entries(*sys.store);
    }
}

}  // namespace
