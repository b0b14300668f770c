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
#include "platform/testing/session_bus.h"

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

// A private session bus with an unlocked gnome-keyring on it, both run in
// the foreground as our own children and reaped at the end; ok() is false
// where the two programs are missing.
class PrivateKeyring {
public:
    PrivateKeyring() {
        char tmpl[] = "/tmp/vokra-keyring-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        std::filesystem::create_directory(dir_ + "/run");
        std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);

        if (!bus_.ok()) return;
        address_ = bus_.address();

        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t io;
        posix_spawn_file_actions_init(&io);
        posix_spawn_file_actions_adddup2(&io, in[0], 0);
        std::vector<std::string> env = {"HOME=" + dir_, "XDG_DATA_HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_ + "/run",
                                        "DBUS_SESSION_BUS_ADDRESS=" + address_, "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const char* kr_argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets", nullptr};
        bool started = posix_spawnp(&keyring_pid_, "gnome-keyring-daemon", &io, nullptr, const_cast<char**>(kr_argv),
                               envp.data()) == 0;
        posix_spawn_file_actions_destroy(&io);
        close(in[0]);
        if (started) (void)!write(in[1], "vokra", 5);
        close(in[1]);
        if (!started) return;
        // Ready once the keyring owns its name on the bus.
        std::string wait = "DBUS_SESSION_BUS_ADDRESS='" + address_ +
                           "' timeout 5 sh -c 'until dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                           "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets "
                           "2>/dev/null | grep -q true; do sleep 0.01; done'";
        ok_ = std::system(wait.c_str()) == 0;
    }
    ~PrivateKeyring() {
        if (keyring_pid_ > 0) {
            kill(keyring_pid_, SIGTERM);
            waitpid(keyring_pid_, nullptr, 0);
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    bool ok() const { return ok_; }
    const std::string& address() const { return address_; }

private:
    platform::testing::PrivateSessionBus bus_;
    std::string dir_, address_;
    pid_t keyring_pid_ = 0;
    bool ok_ = false;
};

// Points the session bus at another address for the life of the object.
class BusAddress {
public:
    explicit BusAddress(const std::string& address) {
        const char* saved = getenv("DBUS_SESSION_BUS_ADDRESS");
        had_ = saved != nullptr;
        if (saved) saved_ = saved;
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~BusAddress() {
        if (had_) {
            setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
        } else {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }

private:
    bool had_ = false;
    std::string saved_;
};

// Once per process: GLib keeps its first session-bus connection for the
// process, closed or not.
TEST(SecretService, KeepsEntriesInARealKeyring) {
    PrivateKeyring keyring;
    if (!keyring.ok()) GTEST_SKIP() << "no dbus-daemon with gnome-keyring here";
    BusAddress use(keyring.address());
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
}

}  // namespace
