// The stored session through a real Secret Service (a private
// gnome-keyring), read back by a second process; and the session-only
// store without one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "konto/konto_support.h"
#include "platform/testing/private_keyring.h"
#include "run_process.h"

namespace {
using namespace konto_test;
namespace k = sorvi::konto;
constexpr const char* kChildEnv = "VOKRA_KONTO_CHILD_USER";

std::shared_ptr<k::Konto> account_on(std::shared_ptr<platform::credentials::CredentialStore> store,
                                     platform::Runtime& rt) {
    k::KontoDeps d;
    d.credentials = std::move(store);
    d.service = kService;
    d.runtime = &rt;
    return k::Konto::create(std::move(d));
}

k::TokenResponse answer(const std::string& user) {
    return {"at-keyring", "rt-keyring-9f2c", 3600, std::nullopt, k::User{user, "kari@example.no", {}}};
}

TEST(AccountKeyring, StoredSessionSurvivesIntoASecondProcess) {
    platform::testing::PrivateKeyring keyring;
    if (!keyring.ok()) GTEST_SKIP() << "no dbus-daemon with gnome-keyring here";
    platform::testing::BusAddress use(keyring.address());
    auto sys = platform::credentials::open_system_credentials();
    ASSERT_TRUE(sys.store->persistent());
    EXPECT_FALSE(sys.notice);
    platform::Runtime rt({.async_threads = 1, .blocking_threads = 1});
    auto konto = account_on(sys.store, rt);
    ASSERT_TRUE(konto->install_session(konto->now(), k::AuthProvider::Microsoft, answer("u-keyring-1")));
    auto child = test::run_process("/proc/self/exe", {"app_tests", "--gtest_filter=AccountKeyringChild.*"},
                                   {{kChildEnv, "u-keyring-1"}, {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}});
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
    ASSERT_TRUE(konto->delete_stored_session());
}

// Run by the test above as its second process.
TEST(AccountKeyringChild, LoadsTheStoredSession) {
    const char* want = getenv(kChildEnv);
    if (!want) GTEST_SKIP() << "run by AccountKeyring as a second process";
    auto sys = platform::credentials::open_system_credentials();
    ASSERT_TRUE(sys.store->persistent());
    platform::Runtime rt({.async_threads = 1, .blocking_threads = 1});
    auto konto = account_on(sys.store, rt);
    konto->ensure_loaded(konto->now());
    auto st = konto->status();
    EXPECT_TRUE(st.signed_in);
    EXPECT_EQ(st.provider, k::AuthProvider::Microsoft);
    ASSERT_TRUE(konto->owner());
    EXPECT_EQ(konto->owner()->user_id, want);
    EXPECT_FALSE(konto->owner()->access_token) << "the access token is never stored";
}

TEST(AccountKeyring, WithoutASecretServiceTheRunKeepsTheSession) {
    platform::testing::LogCapture logs;
    auto sys = [] {
        platform::testing::NoSessionBus none;
        return platform::credentials::open_system_credentials();
    }();
    ASSERT_TRUE(sys.notice);
    EXPECT_TRUE(logs.has("for this session only"));
    platform::Runtime rt({.async_threads = 1, .blocking_threads = 1});
    auto konto = account_on(sys.store, rt);
    auto in = konto->install_session(konto->now(), k::AuthProvider::Email, answer("u-run-only"));
    ASSERT_TRUE(in);
    EXPECT_TRUE(in->status.signed_in);
    EXPECT_EQ(konto->owner()->user_id, "u-run-only");
}

}  // namespace
