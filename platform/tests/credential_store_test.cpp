#include "platform/credentials/credential_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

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

// A private session bus with an unlocked gnome-keyring, for the life of the
// object; ok() is false where the two programs are missing.
class PrivateKeyring {
public:
    PrivateKeyring() {
        char tmpl[] = "/tmp/vokra-keyring-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        FILE* bus = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
        if (!bus) return;
        char address[512] = {}, pid[32] = {};
        bool read = fgets(address, sizeof address, bus) && fgets(pid, sizeof pid, bus);
        pclose(bus);
        if (!read) return;
        address[strcspn(address, "\n")] = 0;
        bus_pid_ = atoi(pid);
        address_ = address;
        std::string start = "mkdir -m 700 -p " + dir_ + "/run && echo -n vokra | env HOME=" + dir_ +
                            " XDG_DATA_HOME=" + dir_ + " XDG_RUNTIME_DIR=" + dir_ +
                            "/run DBUS_SESSION_BUS_ADDRESS='" + address_ +
                            "' gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1";
        ok_ = bus_pid_ > 0 && std::system(start.c_str()) == 0;
    }
    ~PrivateKeyring() {
        if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);  // the keyring daemon leaves with its bus
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    bool ok() const { return ok_; }
    const std::string& address() const { return address_; }

private:
    std::string dir_, address_;
    int bus_pid_ = 0;
    bool ok_ = false;
};

TEST(SecretService, KeepsEntriesInARealKeyring) {
    PrivateKeyring keyring;
    if (!keyring.ok()) GTEST_SKIP() << "no dbus-daemon with gnome-keyring here";
    const char* saved = getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string keep = saved ? saved : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);
    {
        auto sys = platform::credentials::open_system_credentials();
        ASSERT_TRUE(sys.store);
        EXPECT_TRUE(sys.store->persistent());
        EXPECT_FALSE(sys.notice);
        auto& s = *sys.store;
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
    if (saved) {
        setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
    } else {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

}  // namespace
