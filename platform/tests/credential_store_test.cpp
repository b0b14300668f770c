#include "platform/credentials/credential_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/testing/log_capture.h"

using platform::credentials::MemoryCredentialStore;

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
// session only, and the user is told.
TEST(SystemCredentials, FallsBackToSessionOnlyWithANotice) {
    const char* saved = getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string keep = saved ? saved : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    platform::testing::LogCapture logs;
    auto sys = platform::credentials::open_system_credentials();
    if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
    ASSERT_TRUE(sys.store);
    EXPECT_FALSE(sys.store->persistent());
    ASSERT_TRUE(sys.notice);
    EXPECT_EQ(sys.notice->en, platform::credentials::session_only_notice().en);
    EXPECT_TRUE(logs.has("for this session only"));
    ASSERT_TRUE(sys.store->write("s", "a", "k"));
    EXPECT_EQ(*sys.store->read("s", "a"), "k");
}

// Runs against a real keyring only where one answers.
TEST(SecretService, RoundTripWhereOneAnswers) {
    auto store = platform::credentials::open_secret_service();
    if (!store) GTEST_SKIP() << store.error().message;
    auto& s = **store;
    ASSERT_TRUE(s.write("vokra-test", "probe", "sekret"));
    EXPECT_EQ(*s.read("vokra-test", "probe"), "sekret");
    ASSERT_TRUE(s.erase("vokra-test", "probe"));
    EXPECT_EQ(*s.read("vokra-test", "probe"), std::nullopt);
}

}  // namespace
