#pragma once
// For tests: a private session bus with an unlocked gnome-keyring on it,
// both run in the foreground as the test's own children and reaped by pid
// at the end; ok() is false where the two programs are missing. BusAddress
// points the session bus at another address for the life of the object.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace platform::testing {

class PrivateKeyring {
public:
    PrivateKeyring() {
        char tmpl[] = "/tmp/vokra-keyring-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        std::filesystem::create_directory(dir_ + "/run");
        std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);

        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t io;
        posix_spawn_file_actions_init(&io);
        posix_spawn_file_actions_adddup2(&io, out[1], 1);
        const char* bus_argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr};
        bool started = posix_spawnp(&bus_pid_, "dbus-daemon", &io, nullptr, const_cast<char**>(bus_argv), environ) == 0;
        posix_spawn_file_actions_destroy(&io);
        close(out[1]);
        char address[512] = {};
        if (started) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 20000) == 1) {
                ssize_t n = read(out[0], address, sizeof address - 1);
                if (n > 0) address[n] = 0;
            }
        }
        close(out[0]);
        address[strcspn(address, "\n")] = 0;
        address_ = address;
        if (address_.empty()) return;

        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_init(&io);
        posix_spawn_file_actions_adddup2(&io, in[0], 0);
        std::vector<std::string> env = {"HOME=" + dir_, "XDG_DATA_HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_ + "/run",
                                        "DBUS_SESSION_BUS_ADDRESS=" + address_, "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const char* kr_argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets", nullptr};
        started = posix_spawnp(&keyring_pid_, "gnome-keyring-daemon", &io, nullptr, const_cast<char**>(kr_argv),
                               envp.data()) == 0;
        posix_spawn_file_actions_destroy(&io);
        close(in[0]);
        if (started) (void)!write(in[1], "vokra", 5);
        close(in[1]);
        if (!started) return;
        // Ready once the keyring owns its name on the bus.
        std::string wait = "DBUS_SESSION_BUS_ADDRESS='" + address_ +
                           "' timeout 20 sh -c 'until dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                           "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets "
                           "2>/dev/null | grep -q true; do sleep 0.01; done'";
        ok_ = std::system(wait.c_str()) == 0;
    }
    ~PrivateKeyring() {
        for (pid_t pid : {keyring_pid_, bus_pid_}) {
            if (pid <= 0) continue;
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    bool ok() const { return ok_; }
    const std::string& address() const { return address_; }

private:
    std::string dir_, address_;
    pid_t bus_pid_ = 0, keyring_pid_ = 0;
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

// Takes the session bus away for the life of the object.
class NoSessionBus {
public:
    NoSessionBus() {
        const char* saved = getenv("DBUS_SESSION_BUS_ADDRESS");
        had_ = saved != nullptr;
        if (saved) saved_ = saved;
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ~NoSessionBus() {
        if (had_) setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
    }
    NoSessionBus(const NoSessionBus&) = delete;
    NoSessionBus& operator=(const NoSessionBus&) = delete;

private:
    bool had_ = false;
    std::string saved_;
};

}  // namespace platform::testing
