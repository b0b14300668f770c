#pragma once
// For tests: a private X display. Xvfb is started on a free display number
// (-displayfd), without TCP and without resetting when its last client
// leaves (-noreset), and stopped by its pid when the object goes.
// PrivateDesktop adds fresh HOME and XDG folders (the runtime folder 0700),
// a private bus, and the environment a program under test needs on that
// display: by default a desktop of its own, the same on every machine.
//
//   platform::testing::PrivateDesktop desk;
//   if (!desk.ok()) GTEST_SKIP() << desk.error();
//   auto env = desk.env();           // DISPLAY, HOME, XDG_*; for a child
//   platform::testing::ScopedEnv in_process(env);  // or for this process
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/process.h"
#include "platform/testing/fonts.h"
#include "platform/testing/session_bus.h"
#include "platform/testing/session_processes.h"
#include "platform/testing/temp_dir.h"

namespace platform::testing {

class Xvfb {
public:
    struct Options {
        int width = 1280;
        int height = 800;
        int depth = 24;
        std::chrono::milliseconds start_bound{20000};
    };

    Xvfb() : Xvfb(Options{}) {}
    explicit Xvfb(Options o) { start(o); }
    ~Xvfb() { stop(); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return child_ != nullptr && !display_.empty(); }
    const std::string& error() const { return error_; }
    // ":<n>"
    const std::string& display() const { return display_; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }

    // SIGTERM, then SIGKILL after a bound; always reaped.
    void stop() {
        if (!child_) return;
        child_->kill(SIGTERM);
        if (!child_->wait_for(std::chrono::seconds(3))) {
            child_->kill(SIGKILL);
            child_->wait_for(std::chrono::seconds(3));
        }
        child_.reset();
    }

private:
    void start(const Options& o) {
        // Xvfb writes "<n>\n" to the -displayfd descriptor once it accepts clients.
        system::SpawnRequest req;
        req.program = "Xvfb";
        req.search_path = true;
        req.args = {"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0",
                    std::to_string(o.width) + "x" + std::to_string(o.height) + "x" + std::to_string(o.depth)};
        req.stdout_mode = system::Stdio::Pipe;
        auto child = system::process_spawner().spawn(req);
        if (!child) {
            error_ = "Xvfb could not be started (is it installed?): " + child.error().message();
            return;
        }
        child_ = std::move(*child);
        system::Fd out = child_->take_stdout();
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + o.start_bound;
        while (got.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{out.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[32];
            ssize_t n = ::read(out.get(), buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        if (got.find('\n') == std::string::npos) {
            error_ = "Xvfb did not report a display";
            stop();
            return;
        }
        display_ = ":" + got.substr(0, got.find('\n'));
    }

    std::unique_ptr<system::Child> child_;
    std::string display_;
    std::string error_;
};

// Sets environment variables for its lifetime (an empty optional removes
// one), and restores what was there.
class ScopedEnv {
public:
    explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
        for (const auto& [k, v] : vars) {
            const char* old = ::getenv(k.c_str());
            saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
    }
    ~ScopedEnv() {
        for (const auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Xvfb with a fresh home: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME, XDG_STATE_HOME and XDG_RUNTIME_DIR (0700) under one
// temporary folder, and a private session bus (so that GTK and WebKit do not
// start one of their own on every launch).
//
// By default the desktop is also one of its own, the same on every machine,
// for tests that look at what the program draws: fonts (one family, through
// a fontconfig file of its own, for every generic name), GTK's theme and
// icons (Adwaita, as GTK's own settings file), system configuration and data
// folders of its own (XDG_CONFIG_DIRS, XDG_DATA_DIRS: only the icons, the
// settings schemas and the MIME database of the machine), settings in memory
// (GSETTINGS_BACKEND), a bus that starts no service but the accessibility
// bus and Xfce's settings store, and none of a desktop session's variables (its name, its GTK modules
// and input method, its scale). `machine_desktop` leaves all that to what is
// installed, for tests of a user's own desktop.
class PrivateDesktop {
public:
    struct Options {
        Xvfb::Options screen;
        bool machine_desktop = false;
        // The family every generic font name stands for (its fonts-dejavu-core files).
        std::string font_family = "DejaVu Sans";
    };

    // The machine's own desktop on a screen of `screen`.
    static Options machines(Xvfb::Options screen = {}) {
        Options o = with_screen(screen);
        o.machine_desktop = true;
        return o;
    }

    PrivateDesktop() : PrivateDesktop(Options{}) {}
    explicit PrivateDesktop(Xvfb::Options o) : PrivateDesktop(with_screen(o)) {}
    explicit PrivateDesktop(Options o) : root_("vokra-desktop"), x_(o.screen), own_(!o.machine_desktop) {
        namespace fs = std::filesystem;
        for (const char* d : {"home", "home/.config", "home/.local/share", "home/.cache", "home/.local/state", "run"})
            fs::create_directories(root_.path() / d);
        ::chmod((root_.path() / "run").c_str(), 0700);
        if (own_) write_own_desktop(o.font_family);
        // The services the bus starts live in this desktop too, not in the
        // home of whoever runs the test.
        PrivateSessionBus::EnvChanges bus_env;
        for (const auto& [k, v] : desktop_env()) bus_env.emplace_back(k, v);
        bus_ = std::make_unique<PrivateSessionBus>(own_ ? (root_.path() / "bus.conf").string() : std::string(),
                                                   std::move(bus_env));
    }

    // The session ends as a desktop's does, before its folder goes: its bus,
    // then what its programs left running.
    ~PrivateDesktop() {
        bus_.reset();
        end_session_processes(runtime_dir(), std::chrono::seconds(3));
    }

    bool ok() const { return x_.ok() && !root_.path().empty(); }
    const std::string& error() const { return x_.error(); }
    const Xvfb& xvfb() const { return x_; }
    const PrivateSessionBus& bus() const { return *bus_; }
    Xvfb& xvfb() { return x_; }
    std::filesystem::path root() const { return root_.path(); }
    std::filesystem::path home() const { return root_.path() / "home"; }
    std::filesystem::path runtime_dir() const { return root_.path() / "run"; }
    // GTK's settings file of the home ([Settings]; the desktop's own has the
    // theme, icons and font in it): a test adds its lines.
    std::filesystem::path gtk_settings() const { return home() / ".config/gtk-3.0/settings.ini"; }

    std::map<std::string, std::optional<std::string>> env() const {
        auto out = desktop_env();
        out["DBUS_SESSION_BUS_ADDRESS"] = bus_->ok() ? std::optional<std::string>(bus_->address()) : std::nullopt;
        return out;
    }

private:
    // All of env() but the bus.
    std::map<std::string, std::optional<std::string>> desktop_env() const {
        const auto h = home();
        std::map<std::string, std::optional<std::string>> out{
            {"DISPLAY", x_.display()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"HOME", h.string()},
            {"XDG_CONFIG_HOME", (h / ".config").string()},
            {"XDG_DATA_HOME", (h / ".local/share").string()},
            {"XDG_CACHE_HOME", (h / ".cache").string()},
            {"XDG_STATE_HOME", (h / ".local/state").string()},
            {"XDG_RUNTIME_DIR", runtime_dir().string()}};
        if (!own_) return out;
        out["FONTCONFIG_FILE"] = (root_.path() / "fontconfig/fonts.conf").string();
        out["XDG_CONFIG_DIRS"] = (root_.path() / "etc").string();
        out["XDG_DATA_DIRS"] = (root_.path() / "share").string();
        out["GSETTINGS_BACKEND"] = "memory";
        for (const char* session : {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "XDG_SESSION_TYPE", "DESKTOP_SESSION",
                                    "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "GDK_BACKEND",
                                    "GDK_SCALE", "GDK_DPI_SCALE", "GTK_THEME", "GTK_MODULES", "GTK3_MODULES",
                                    "GTK_IM_MODULE", "XMODIFIERS", "GTK_CSD", "GTK2_RC_FILES", "GTK_RC_FILES",
                                    "XCURSOR_THEME", "XCURSOR_SIZE"})
            out[session] = std::nullopt;
        return out;
    }
    static Options with_screen(Xvfb::Options screen) {
        Options o;
        o.screen = screen;
        return o;
    }
    void write_own_desktop(const std::string& family) {
        namespace fs = std::filesystem;
        const fs::path r = root_.path();
        std::error_code ec;
        for (const char* d : {"fontconfig/cache", "etc", "share/icons", "bus-services", "home/.config/gtk-3.0"})
            fs::create_directories(r / d, ec);
        write_fontconfig(r / "fontconfig", one_family_fonts(family));
        write(gtk_settings(), "[Settings]\ngtk-theme-name=Adwaita\ngtk-icon-theme-name=Adwaita\ngtk-font-name=" + family +
                                  " 10\n");
        // The machine's data GTK and GIO look things up in, and nothing else of it.
        for (const char* from : {"icons/hicolor", "icons/Adwaita", "glib-2.0", "mime"})
            if (fs::exists(fs::path("/usr/share") / from)) fs::create_directory_symlink(fs::path("/usr/share") / from, r / "share" / from, ec);
        // The accessibility bus, and Xfce's settings store for the Xfce
        // programs a test starts.
        for (const char* service : {"org.a11y.Bus.service", "org.xfce.Xfconf.service"})
            if (fs::exists(fs::path("/usr/share/dbus-1/services") / service))
                fs::copy_file(fs::path("/usr/share/dbus-1/services") / service, r / "bus-services" / service, ec);
        write(r / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n"
              "  <type>session</type>\n  <keep_umask/>\n  <listen>unix:tmpdir=/tmp</listen>\n"
              "  <auth>EXTERNAL</auth>\n  <servicedir>" + (r / "bus-services").string() + "</servicedir>\n"
              "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
    }
    static void write(const std::filesystem::path& file, const std::string& text) {
        FILE* f = std::fopen(file.c_str(), "w");
        if (!f) return;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }

    TempDir root_;
    Xvfb x_;
    bool own_;
    std::unique_ptr<PrivateSessionBus> bus_;
};

}  // namespace platform::testing
