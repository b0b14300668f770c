#pragma once
// For tests: a private D-Bus session bus, stopped by its pid when the object
// goes. ok() is false when no dbus-daemon could be started; address() is what
// DBUS_SESSION_BUS_ADDRESS should hold. The bus starts, on a first call to
// its name, only a service of the programs the suite installs
// (kSuiteServices), not one another desktop installed beside them (a
// notification daemon, an input method, a desktop's own services), which
// would answer the tests' programs in its place; a desktop of the tests'
// own has the bus start its programs as it starts them (serve). Given a
// configuration file, the daemon runs by it instead.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/proc_stat.h"
#include "platform/system/process.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/within.h"

namespace platform::testing {

// The address of no bus: a program given it finds no session bus, and starts
// none of its own. Without the variable, a GLib or libdbus program that sees
// an X display starts one through dbus-launch (xdg-mime's dbus-send under
// wl-copy does too), whose babysitter outlives it and, once the display ends,
// sends SIGKILL to that bus's pid three seconds after its SIGTERM, when the
// pid may be another process's.
inline constexpr const char* kNoSessionBus = "unix:path=/nonexistent/bus";

// The session services of the packages tools/debian-packages.txt lists.
inline constexpr const char* kSuiteServices[] = {
    "ca.desrt.dconf",
    "org.a11y.Bus",
    "org.freedesktop.impl.portal.PermissionStore",
    "org.freedesktop.impl.portal.Secret",
    "org.freedesktop.impl.portal.desktop.gnome",
    "org.freedesktop.impl.portal.desktop.gtk",
    "org.freedesktop.impl.portal.desktop.kde",
    "org.freedesktop.portal.Desktop",
    // Not the document portal: it mounts its file system in the user's own
    // runtime folder (their cache folder where the bus sets none), one mount
    // point for every test's bus at once; no test reads documents through it.
    "org.freedesktop.secrets",
    "org.gnome.Terminal",
    "org.gnome.keyring",
    "org.gnome.keyring.PrivatePrompter",
    "org.gnome.keyring.SystemPrompter",
    "org.gtk.GLib.PACRunner",
    "org.kde.kcookiejar5",
    "org.kde.kded5",
    "org.kde.kglobalaccel",
    "org.kde.kiod5",
    "org.kde.kioexecd",
    "org.kde.kpasswdserver",
    "org.kde.kssld5",
    "org.kde.kwalletd5",
    "org.xfce.Xfconf",
};

class PrivateSessionBus {
public:
    using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
    PrivateSessionBus() { start(suite_session_config(), {}); }
    // `env`: the daemon's environment changes, which the services it starts
    // get too. The daemon leads a process group of its own, and the
    // services it started that stay in it are stopped with it. An empty
    // `config_file`: the machine's own session bus, which starts any service
    // installed (for tests of a user's own desktop).
    explicit PrivateSessionBus(const std::string& config_file, EnvChanges env = {}) {
        start(config_file, std::move(env));
    }
    // The daemon is reaped once nothing of its group runs (a service writes
    // its settings as it ends, xfconfd its channels): until then the group's
    // id stays its own.
    ~PrivateSessionBus() {
        if (!child_) return;
        const pid_t group = child_->pid();
        const auto ended = [group] { return !process_group_runs(group); };
        child_->kill_group(SIGTERM);
        if (!within(std::chrono::seconds(3), ended)) {
            child_->kill_group(SIGKILL);
            within(std::chrono::seconds(3), ended);
        }
        child_->wait_for(std::chrono::seconds(3));
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool ok() const { return !address_.empty(); }
    const std::string& address() const { return address_; }
    // Has the bus start `name`, whenever a call asks for it while it is not
    // running, by running `program` (an executable file) in place of the
    // machine's service of that name; false where the bus did not take it
    // (a bus run by a configuration file of its own).
    bool serve(const std::string& name, const std::filesystem::path& program) const;

private:
    void start(const std::string& config_file, EnvChanges env) {
        system::SpawnRequest req;
        req.program = "dbus-daemon";
        req.search_path = true;
        req.args = {config_file.empty() ? "--session" : "--config-file=" + config_file, "--nofork", "--nopidfile",
                    "--print-address=1"};
        req.env_changes = std::move(env);
        req.new_process_group = true;
        req.stdout_mode = system::Stdio::Pipe;
        auto child = system::process_spawner().spawn(req);
        if (!child) return;
        child_ = std::move(*child);
        system::Fd out = child_->take_stdout();
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(out.get(), buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        if (got.find('\n') != std::string::npos) address_ = got.substr(0, got.find('\n'));
    }
    // The bus's own configuration: a session bus whose services are the
    // suite's (links to the machine's files of them, in a folder of its own),
    // with the limits of the machine's session bus. dbus-daemon's own are the
    // system bus's: among them, it kills a service it started that has not
    // taken its name within 25 s, as a desktop's program on a busy machine may not.
    std::string suite_session_config() {
        namespace fs = std::filesystem;
        const fs::path dir = config_dir_.path();
        std::error_code ec;
        services_ = dir / "services";
        fs::create_directories(services_, ec);
        for (const char* name : kSuiteServices)
            for (const char* base : {"/usr/local/share/dbus-1/services/", "/usr/share/dbus-1/services/"})
                if (const fs::path file = fs::path(base) / (std::string(name) + ".service"); fs::exists(file)) {
                    fs::create_symlink(file, services_ / file.filename(), ec);
                    break;
                }
        const fs::path conf = dir / "session.conf";
        FILE* f = std::fopen(conf.c_str(), "w");
        if (!f) return std::string();
        const std::string text =
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n"
            "  <type>session</type>\n  <keep_umask/>\n  <listen>unix:tmpdir=/tmp</listen>\n"
            "  <auth>EXTERNAL</auth>\n  <servicedir>" + services_.string() + "</servicedir>\n"
            "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n" +
            session_limits() + "</busconfig>\n";
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return conf.string();
    }

    // The <limit> lines of the machine's session bus configuration.
    static std::string session_limits();

    TempDir config_dir_{"vokra-bus"};
    std::filesystem::path services_;
    std::unique_ptr<system::Child> child_;
    std::string address_;
};

}  // namespace platform::testing
