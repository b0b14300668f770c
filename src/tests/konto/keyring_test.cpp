// The stored session through a real Secret Service (a private
// gnome-keyring), read back by a second process; and the session-only
// store without one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <iostream>
#include <optional>

#include "konto/keyring_child.h"
#include "konto/konto_support.h"
#include "platform/testing/private_keyring.h"
#include "run_process.h"

namespace {
using namespace konto_test;
namespace k = sorvi::konto;
// Carries the expected user id to the second process. Its presence also tells AccountKeyringChild
// that a keyring is already running and belongs to the parent.
constexpr const char* kChildEnv = "VOKRA_KONTO_CHILD_USER";

// Both processes build their account here with the same service name, so the second one looks for
// its session under the name the first one stored it. The runtime is passed as a plain pointer and
// must outlive the account; callers declare it first, so it is destroyed last.
std::shared_ptr<k::Konto> account_on(std::shared_ptr<platform::credentials::CredentialStore> store,
                                     platform::Runtime& rt) {
    k::KontoDeps d;
    d.credentials = std::move(store);
    d.service = kService;
    d.runtime = &rt;
    return k::Konto::create(std::move(d));
}

// Tokens and mail address are the same for each user, so the user id is what shows whose session
// was loaded.
k::TokenResponse answer(const std::string& user) {
    return {"at-keyring", "rt-keyring-9f2c", 3600, std::nullopt, k::User{user, "kari@example.no", {}}};
}

constexpr const char* kNoKeyring = "dbus-daemon with gnome-keyring-daemon (tools/debian-packages.txt) did not start";

TEST(AccountKeyring, StoredSessionSurvivesIntoASecondProcess) {
    platform::testing::PrivateKeyring keyring;
    ASSERT_TRUE(keyring.ok()) << kNoKeyring;
    // open_system_credentials takes no address, so the private bus has to be in place before that
    // call.
    platform::testing::BusAddress use(keyring.address());
    auto sys = platform::credentials::open_system_credentials();
    ASSERT_TRUE(sys.store->persistent());
    EXPECT_FALSE(sys.notice);
    platform::Runtime rt({.async_threads = 1, .blocking_threads = 1});
    auto konto = account_on(sys.store, rt);
    ASSERT_TRUE(konto->install_session(konto->now(), k::AuthProvider::Microsoft, answer("u-keyring-1")));
    // Runs this same test binary again, limited to the child test. The first list element is the
    // program name; the bus address is handed over explicitly so the child reaches this keyring.
    auto child = test::run_process("/proc/self/exe", {"app_tests", "--gtest_filter=AccountKeyringChild.*"},
                                   {{kChildEnv, "u-keyring-1"}, {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}});
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    // A Google Test run whose filter matches nothing can also exit 0, so the exit status alone
    // would not prove that the session was read back.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
    ASSERT_TRUE(konto->delete_stored_session());
}

// A session stored by an earlier run, which has ended, is loaded when the
// program starts again. On its own the test has its own Secret Service and
// a first process of the test program's signs in there and ends; the test
// above runs it as its second process, on its keyring, while it still runs.
TEST(AccountKeyringChild, LoadsTheStoredSession) {
    // Filled only when the test runs on its own. They live at test scope because the keyring must
    // stay up until the last read, and `use` is destroyed before the keyring it points to.
    std::optional<platform::testing::PrivateKeyring> keyring;
    std::optional<platform::testing::BusAddress> use;
    std::string want;
    if (const char* user = getenv(kChildEnv)) {
        want = user;
    } else {
        keyring.emplace();
        ASSERT_TRUE(keyring->ok()) << kNoKeyring;
        use.emplace(keyring->address());
        want = "u-keyring-2";
        // The role expects exactly three arguments: program name, role and user id. The process
        // has ended when its status is checked, so what is loaded below can come only from the
        // keyring.
        auto first = test::run_process("/proc/self/exe", {"app_tests", konto_test::kKeyringStoreRole, want},
                                       {{"DBUS_SESSION_BUS_ADDRESS", keyring->address()}});
        ASSERT_EQ(first.status, 0) << first.out << first.err;
    }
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
    // With a parent process the entry is left in place, since the parent asserts that its own
    // delete succeeds.
    if (keyring) { EXPECT_TRUE(konto->delete_stored_session()); }
}

TEST(AccountKeyring, WithoutASecretServiceTheRunKeepsTheSession) {
    platform::testing::LogCapture logs;
    // The lambda confines NoSessionBus to the opening of the store; the account below works after
    // that guard is gone.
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

int konto_test::keyring_store(std::span<const std::string> args) {
    if (args.size() != 3) {
        std::cerr << "usage: " << kKeyringStoreRole << " <user id>\n";
        return 1;
    }
    auto sys = platform::credentials::open_system_credentials();
    // A store that is not persistent would still accept the session, as the test above shows, and
    // the role would exit 0 with nothing left for the next process.
    if (!sys.store->persistent()) {
        std::cerr << "no Secret Service on the session bus\n";
        return 1;
    }
    platform::Runtime rt({.async_threads = 1, .blocking_threads = 1});
    auto konto = account_on(sys.store, rt);
    // LoadsTheStoredSession expects this provider, so the two must change together.
    auto in = konto->install_session(konto->now(), k::AuthProvider::Microsoft, answer(args[2]));
    if (!in) {
        std::cerr << "the session was not stored\n";
        return 1;
    }
    return 0;
}
