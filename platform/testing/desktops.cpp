#include "platform/testing/desktops.h"

#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/base/private_file.h"
#include "platform/base/shell_quote.h"
#include "platform/testing/session_bus.h"
#include "platform/testing/spawn.h"
#ifdef VOKRA_KWIN_FAKE_INPUT
#include "fake-input-client.h"
#endif

namespace platform::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kKWin = "/usr/bin/kwin_wayland";
constexpr const char* kPortalKde = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";
constexpr const char* kFrontend = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kKdeBackend = "org.freedesktop.impl.portal.desktop.kde";
constexpr const char* kDesktopPortal = "org.freedesktop.portal.Desktop";

// A log or output file, empty where there is none yet.
std::string read_all(const fs::path& p) { return platform::read_file(p).value_or(std::string()); }

void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// A call on the bus; its answer, none on failure.
GVariant* call(const std::string& bus_address, const char* dest, const char* path, const char* iface, const char* method,
               GVariant* params, const GVariantType* type) {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) {
        if (params) g_variant_unref(g_variant_ref_sink(params));
        return nullptr;
    }
    GVariant* r = g_dbus_connection_call_sync(bus, dest, path, iface, method, params, type,
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    g_object_unref(bus);
    return r;
}

bool has_owner(const std::string& bus, const char* name) {
    GVariant* r = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"));
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
}

// Starts a desktop's program with its output to `log` in `root`, noted in
// `pids`; its pid, or -1 with `error` set.
pid_t start_logged(const fs::path& root, std::vector<pid_t>& pids, std::string& error, const std::string& exe,
                   const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
                   const std::string& log) {
    auto s = spawn_child(exe, argv, env, {}, root / log);
    if (s.pid < 0) error = exe + " could not be started: " + s.error;
    else pids.push_back(s.pid);
    return s.pid;
}

// Waits for `ready` up to a minute; false with `error` set from `log`.
template <class F>
bool come_up(const fs::path& root, std::string& error, const std::string& what, const std::string& log, F ready) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) {
            error = what + " did not come up: " + read_all(root / log);
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Whether the portal frontend on the bus offers `iface`.
bool portal_offers(const std::string& bus, const char* iface) {
    GVariant* v = call(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                       "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, "version"), G_VARIANT_TYPE("(v)"));
    if (v) g_variant_unref(v);
    return v != nullptr;
}

// Whether the program that owns `name` serves its portal object: a property
// of `iface` there answers. A backend takes its name before it has made its
// objects, and a frontend started in between finds none of them.
bool serves(const std::string& bus, const char* name, const char* iface, const char* property) {
    GVariant* v = call(bus, name, "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", iface, property), G_VARIANT_TYPE("(v)"));
    if (v) g_variant_unref(v);
    return v != nullptr;
}

// Whether the compositor at `socket` announces the global `iface`.
bool announces(const std::string& socket, std::string_view iface) {
    wl_display* display = wl_display_connect(socket.c_str());
    if (!display) return false;
    struct Seen {
        std::string_view iface;
        bool found = false;
    } seen{iface};
    static const wl_registry_listener listener = {
        .global =
            [](void* data, wl_registry*, uint32_t, const char* name, uint32_t) {
                auto* s = static_cast<Seen*>(data);
                s->found = s->found || s->iface == name;
            },
        .global_remove = [](void*, wl_registry*, uint32_t) {},
    };
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, &seen);
    wl_display_roundtrip(display);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return seen.found;
}

// A program of the desktop that the bus starts, as a desktop's session has
// it start its portals: when the desktop starts it, and again at a call that
// asks for it after it ended. The bus runs a launcher that gives it the
// desktop's environment (over the bus's own, which has no display), appends
// its output to `log` and ends the log with how it ended.
bool serve_on(const PrivateSessionBus& bus, const fs::path& root, std::string& error, const char* name,
              const std::string& exe, const std::map<std::string, std::optional<std::string>>& env, const std::string& log) {
    const fs::path launcher = root / (log.substr(0, log.rfind('.')) + ".sh");
    {
        std::ofstream out(launcher);
        out << "#!/bin/sh\nexec </dev/null >>" << platform::shell_quoted((root / log).string()) << " 2>&1\n";
        for (const auto& [k, v] : env) out << (v ? "export " + k + "=" + platform::shell_quoted(*v) : "unset " + k) << "\n";
        const std::string program = fs::path(exe).filename().string();
        out << "echo \"--- " << program << " started by the bus\"\n"
            << platform::shell_quoted(exe) << "\nstatus=$?\n"
            << "if [ $status -gt 128 ]; then echo \"--- " << program << " ended by signal $((status - 128))\"\n"
            << "else echo \"--- " << program << " ended with status $status\"; fi\nexit $status\n";
    }
    std::error_code ec;
    fs::permissions(launcher, fs::perms::owner_all, ec);
    if (ec || !bus.serve(name, launcher)) {
        error = std::string("the bus does not start ") + name + " by the desktop's launcher";
        return false;
    }
    return true;
}

// Has the bus start `name` now, and waits (up to a minute) until `ready`;
// false with `error` set from `log`.
template <class F>
bool start_served(const fs::path& root, const std::string& bus, std::string& error, const char* name,
                  const std::string& log, F ready) {
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        bus.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GError* e = nullptr;
    // The bus waits up to its start timeout (two minutes) for the name.
    GVariant* r = c ? g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "StartServiceByName", g_variant_new("(su)", name, 0u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 130000, nullptr, &e)
                    : nullptr;
    if (c) g_object_unref(c);
    if (!r) {
        error = std::string(name) + " did not start: " + (e ? e->message : "no bus") + "\n" + read_all(root / log);
        g_clear_error(&e);
        return false;
    }
    guint32 started = 0;
    g_variant_get(r, "(u)", &started);
    g_variant_unref(r);
    // 2, already running: started before the desktop served it, by the
    // machine's file of it in the bus's environment.
    if (started != 1) {
        error = std::string(name) + " was running before the desktop started it";
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!ready()) {
        if (!has_owner(bus, name)) {
            error = std::string(name) + " ended at start: " + read_all(root / log);
            return false;
        }
        if (std::chrono::steady_clock::now() > until) {
            error = std::string(name) + " did not come up: " + read_all(root / log);
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Signals the program that owns `name` on the bus (one the bus started, no
// child of this process) through a pidfd taken while it owns the name, so
// that no process that came after it under the same pid is signalled; true
// once it has ended, within `bound_ms`.
bool signal_owner(const std::string& bus, const char* name, int signal, int bound_ms) {
    const auto owner = [&]() -> pid_t {
        GVariant* r = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"));
        if (!r) return -1;
        guint32 pid = 0;
        g_variant_get(r, "(u)", &pid);
        g_variant_unref(r);
        return static_cast<pid_t>(pid);
    };
    const pid_t pid = owner();
    if (pid <= 0) return false;
    const int fd = ::pidfd_open(pid, 0);
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    const bool ended = owner() == pid && ::pidfd_send_signal(fd, signal, nullptr, 0) == 0 && ::poll(&p, 1, bound_ms) == 1;
    ::close(fd);
    return ended;
}

// Ends the program that owns `name`: SIGTERM, SIGKILL after 5 s.
void end_owner(const std::string& bus, const char* name) {
    if (!signal_owner(bus, name, SIGTERM, 5000)) signal_owner(bus, name, SIGKILL, 5000);
}

// A desktop's session as its programs see it.
std::map<std::string, std::optional<std::string>> session_env(const std::string& socket, const char* desktop,
                                                              const std::string& bus) {
    return {{"WAYLAND_DISPLAY", socket},
            {"XDG_SESSION_TYPE", "wayland"},
            {"XDG_CURRENT_DESKTOP", desktop},
            {"DBUS_SESSION_BUS_ADDRESS", bus},
            {"DISPLAY", std::nullopt}};
}

std::string logs_of(const fs::path& root, std::initializer_list<const char*> files) {
    std::string out;
    for (const char* f : files) out += std::string("--- ") + f + "\n" + read_all(root / f);
    return out;
}

// Ends the programs, the last started first.
void end_all(const std::vector<pid_t>& pids) {
    for (auto it = pids.rbegin(); it != pids.rend(); ++it) end(*it);
}

// What a desktop's programs need first: each named program, and a runtime
// folder and home of the desktop's own in `root`; the environment they
// share (none, with `error` set, when a program is missing).
std::optional<std::map<std::string, std::optional<std::string>>> desktop_env(
    const fs::path& root, const std::string& bus, const char* desktop, std::initializer_list<const char*> programs,
    const char* packages, std::string& error) {
    for (const char* exe : programs)
        if (::access(exe, X_OK) != 0) {
            error = std::string(exe) + " is missing (" + packages + ")";
            return std::nullopt;
        }
    const fs::path run = root / "run";
    const fs::path home = root / "home";
    fs::create_directories(run);
    fs::create_directories(home / ".config");
    ::chmod(run.c_str(), 0700);
    return std::map<std::string, std::optional<std::string>>{
        {"DBUS_SESSION_BUS_ADDRESS", bus}, {"XDG_RUNTIME_DIR", run.string()}, {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()}, {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()}, {"XDG_CURRENT_DESKTOP", desktop}, {"XDG_SESSION_TYPE", "wayland"},
        {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
}

// Clicks the control of `label` in a window of `program` through the
// accessibility bus of the session bus `bus` (the helper at `presser`).
bool press_through_a11y(const std::string& bus, const std::string& presser, const std::string& program,
                        const std::string& label) {
    auto s = spawn_child(presser, {presser, program, label}, {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"AT_SPI_BUS_ADDRESS", std::nullopt}});
    int status = 0;
    return s.pid > 0 && ::waitpid(s.pid, &status, 0) == s.pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr const char* kA11yBus = "/usr/libexec/at-spi-bus-launcher";

// The accessibility bus of the session, through which the tests press the
// desktop's dialogs' buttons; false with `error` set.
bool start_a11y_bus(const fs::path& root, std::vector<pid_t>& pids, std::string& error, const std::string& bus,
                    const std::map<std::string, std::optional<std::string>>& env) {
    if (start_logged(root, pids, error, kA11yBus, {"at-spi-bus-launcher"}, env, "a11y.log") < 0) return false;
    return come_up(root, error, "the accessibility bus", "a11y.log", [&] { return has_owner(bus, "org.a11y.Bus"); });
}

}  // namespace

pid_t HeadlessKde::start(const std::string& exe, const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env, const std::string& log) {
    return start_logged(root_.path(), pids_, error_, exe, argv, env, log);
}

HeadlessKde::HeadlessKde(const PrivateSessionBus& bus) : bus_(bus.address()) {
    auto shared = desktop_env(root_.path(), bus_, "KDE", {kKWin, kPortalKde, kFrontend, kA11yBus},
                              "kwin-wayland, xdg-desktop-portal-kde, xdg-desktop-portal, at-spi2-core", error_);
    if (!shared) return;
    if (!start_a11y_bus(root_.path(), pids_, error_, bus_, *shared)) return;
    const fs::path run = root_.path() / "run";
    // A copy of kwin has no file capability (which a container refuses).
    const fs::path kwin = root_.path() / "kwin_wayland";
    std::error_code ec;
    fs::copy_file(kKWin, kwin, ec);
    if (ec) {
        error_ = "kwin_wayland could not be copied: " + ec.message();
        return;
    }
    fs::permissions(kwin, fs::perms::owner_all, ec);
    auto env = *shared;
    env["KDE_FULL_SESSION"] = "true";
    // The test's keyboard speaks kwin's fake-input protocol, which kwin
    // offers only to the programs of the desktop's own entries.
    env["KWIN_WAYLAND_NO_PERMISSION_CHECKS"] = "1";
    env["QT_QPA_PLATFORM"] = std::nullopt;
    if (start(kwin.string(), {"kwin_wayland", "--virtual", "--no-lockscreen", "--socket", "wayland-kde", "--width", "1024",
                              "--height", "768"},
              env, "kwin.log") < 0)
        return;
    // Up once it has its socket, its global shortcuts and the globals its
    // plugins add (the fake input, which on a busy machine comes well after
    // the socket), before any program of the desktop connects.
    const fs::path socket = run / "wayland-kde";
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!(fs::exists(socket) && has_owner(bus_, "org.kde.kglobalaccel") &&
             announces(socket.string(), "org_kde_kwin_fake_input"))) {
        int status = 0;
        if (::waitpid(pids_[0], &status, WNOHANG) == pids_[0]) {
            pids_.erase(pids_.begin());
            error_ = "kwin_wayland ended at start: " + read_all(root_.path() / "kwin.log");
            return;
        }
        if (std::chrono::steady_clock::now() > until) {
            error_ = "kwin_wayland did not come up: " + read_all(root_.path() / "kwin.log");
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    socket_ = socket.string();
    env["WAYLAND_DISPLAY"] = socket_;
    env["QT_QPA_PLATFORM"] = "wayland";
    env.erase("KWIN_WAYLAND_NO_PERMISSION_CHECKS");
    // Its dialogs on the accessibility bus, as with a screen reader on. The
    // consent dialog's module and Breeze's look and feel come from the files
    // set-up unpacked of plasma-workspace, not from whatever KDE is installed.
    const fs::path dialog = VOKRA_KDE_DIALOG;
    if (!fs::exists(dialog / ".key")) {
        error_ = "Plasma's consent dialog is missing (tools/setup.sh unpacks it into " + dialog.string() + ")";
        return;
    }
    auto portal_env = env;
    portal_env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
    const fs::path qt = dialog / "usr/lib/x86_64-linux-gnu/qt5";
    portal_env["QML2_IMPORT_PATH"] = (qt / "qml").string();
    portal_env["QT_PLUGIN_PATH"] = (qt / "plugins").string();
    const char* data_dirs = std::getenv("XDG_DATA_DIRS");
    portal_env["XDG_DATA_DIRS"] =
        (dialog / "usr/share").string() + ":" + (data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share");
    // The backend first, serving its objects, then the frontend, which
    // reads the backend's as it starts.
    if (!serve_on(bus, root_.path(), error_, kKdeBackend, kPortalKde, portal_env, "portal-kde.log") ||
        !serve_on(bus, root_.path(), error_, kDesktopPortal, kFrontend, env, "portal.log"))
        return;
    served_ = {kKdeBackend, kDesktopPortal};
    if (!start_served(root_.path(), bus_, error_, kKdeBackend, "portal-kde.log", [&] {
            return serves(bus_, kKdeBackend, "org.freedesktop.impl.portal.RemoteDesktop", "AvailableDeviceTypes") &&
                   serves(bus_, kKdeBackend, "org.freedesktop.impl.portal.GlobalShortcuts", "version");
        }))
        return;
    start_served(root_.path(), bus_, error_, kDesktopPortal, "portal.log",
                 [&] { return portal_offers(bus_, "org.freedesktop.portal.GlobalShortcuts"); });
}

HeadlessKde::~HeadlessKde() {
    for (auto it = served_.rbegin(); it != served_.rend(); ++it) end_owner(bus_, *it);
    end_all(pids_);
}

bool HeadlessKde::end_backend(int signal) {
    // The launcher's lines once it has seen an end.
    const auto ends = [&] {
        const std::string log = read_all(root_.path() / "portal-kde.log");
        constexpr std::string_view ended = "xdg-desktop-portal-kde ended";
        std::size_t n = 0;
        for (auto at = log.find(ended); at != std::string::npos; at = log.find(ended, at + 1)) ++n;
        return n;
    };
    const std::size_t before = ends();
    return signal_owner(bus_, kKdeBackend, signal, 10000) && within(10s, [&] { return ends() > before; });
}

bool HeadlessKde::serves_after_a_call() const {
    // The frontend reads a setting from each backend.
    GVariant* r = call(bus_, kDesktopPortal, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "Read",
                       g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr);
    if (r) g_variant_unref(r);
    return within(60s, [&] {
        return serves(bus_, kKdeBackend, "org.freedesktop.impl.portal.RemoteDesktop", "AvailableDeviceTypes");
    });
}

std::map<std::string, std::optional<std::string>> HeadlessKde::env() const { return session_env(socket_, "KDE", bus_); }

std::string HeadlessKde::log() const {
    return logs_of(root_.path(), {"kwin.log", "portal-kde.log", "portal.log", "a11y.log"});
}

bool HeadlessKde::press(const std::string& presser, const std::string& program, const std::string& label) const {
    return press_through_a11y(bus_, presser, program, label);
}

std::map<std::string, std::map<std::string, std::string>> HeadlessKde::global_shortcuts() const {
    std::map<std::string, std::map<std::string, std::string>> out;
    GVariant* r = call(bus_, "org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel", "allMainComponents", nullptr,
                       G_VARIANT_TYPE("(aas)"));
    if (!r) return out;
    GVariant* list = g_variant_get_child_value(r, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
        GVariant* names = g_variant_get_child_value(list, i);
        const gchar* component = nullptr;
        g_variant_get_child(names, 0, "&s", &component);
        auto& actions = out[component];
        // Each action as [component, action, component's name, action's name].
        const gchar* one[] = {component, nullptr};
        GVariant* all = call(bus_, "org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel",
                             "allActionsForComponent", g_variant_new("(^as)", one), G_VARIANT_TYPE("(aas)"));
        if (all) {
            GVariant* each = g_variant_get_child_value(all, 0);
            for (gsize k = 0; k < g_variant_n_children(each); ++k) {
                GVariant* id = g_variant_get_child_value(each, k);
                if (g_variant_n_children(id) >= 4) {
                    const gchar *action = nullptr, *name = nullptr;
                    g_variant_get_child(id, 1, "&s", &action);
                    g_variant_get_child(id, 3, "&s", &name);
                    actions[action] = name;
                }
                g_variant_unref(id);
            }
            g_variant_unref(each);
            g_variant_unref(all);
        }
        g_variant_unref(names);
    }
    g_variant_unref(list);
    g_variant_unref(r);
    return out;
}

// ---- GNOME ----------------------------------------------------------------------

namespace {
constexpr const char* kMutter = "/usr/bin/mutter";
constexpr const char* kPortalGnome = "/usr/libexec/xdg-desktop-portal-gnome";
constexpr const char* kGnomeBackend = "org.freedesktop.impl.portal.desktop.gnome";
}  // namespace

HeadlessGnome::HeadlessGnome(const PrivateSessionBus& bus, Options options) : bus_(bus.address()) {
    auto shared = desktop_env(root_.path(), bus_, "GNOME", {kMutter, kPortalGnome, kFrontend, kA11yBus},
                              "mutter, xdg-desktop-portal-gnome, xdg-desktop-portal, at-spi2-core", error_);
    if (!shared) return;
    const fs::path run = root_.path() / "run";
    auto env = *shared;
    env["NO_AT_BRIDGE"] = std::nullopt;
    env["GSETTINGS_BACKEND"] = "memory";
    // The accessibility bus first, in this runtime folder: the dialogs'
    // buttons are pressed through it.
    if (!start_a11y_bus(root_.path(), pids_, error_, bus_, env)) return;
    std::vector<std::string> argv = {"mutter", "--headless", "--wayland", "--virtual-monitor", "1024x768",
                                     "--wayland-display", "wayland-gnome"};
    if (!options.xwayland) argv.insert(argv.begin() + 3, "--no-x11");
    if (start_logged(root_.path(), pids_, error_, kMutter, argv, env, "mutter.log") < 0) return;
    const fs::path socket = run / "wayland-gnome";
    if (!come_up(root_.path(), error_, "mutter", "mutter.log",
                 [&] { return fs::exists(socket) && has_owner(bus_, "org.gnome.Mutter.RemoteDesktop"); }))
        return;
    if (options.xwayland) {
        // "Using public X11 display :N", and the key Xwayland was given.
        const std::string said = "Using public X11 display ";
        if (!come_up(root_.path(), error_, "XWayland", "mutter.log", [&] {
                const std::string log = read_all(root_.path() / "mutter.log");
                const auto at = log.find(said);
                if (at == std::string::npos) return false;
                x_display_ = log.substr(at + said.size(), log.find_first_of(", \n", at + said.size()) - at - said.size());
                std::error_code ec;
                for (const auto& f : fs::directory_iterator(run, ec))
                    if (f.path().filename().string().starts_with(".mutter-Xwaylandauth.")) x_authority_ = f.path().string();
                return !x_authority_.empty();
            }))
            return;
    }
    socket_ = socket.string();
    env["WAYLAND_DISPLAY"] = socket_;
    env["GDK_BACKEND"] = "wayland";
    // As on KDE: the bus starts the backend and then the frontend, each once
    // the one before serves.
    if (!serve_on(bus, root_.path(), error_, kGnomeBackend, kPortalGnome, env, "portal-gnome.log") ||
        !serve_on(bus, root_.path(), error_, kDesktopPortal, kFrontend, env, "portal.log"))
        return;
    served_ = {kGnomeBackend, kDesktopPortal};
    if (!start_served(root_.path(), bus_, error_, kGnomeBackend, "portal-gnome.log", [&] {
            return serves(bus_, kGnomeBackend, "org.freedesktop.impl.portal.RemoteDesktop", "AvailableDeviceTypes");
        }))
        return;
    start_served(root_.path(), bus_, error_, kDesktopPortal, "portal.log",
                 [&] { return portal_offers(bus_, "org.freedesktop.portal.RemoteDesktop"); });
}

HeadlessGnome::~HeadlessGnome() {
    for (auto it = served_.rbegin(); it != served_.rend(); ++it) end_owner(bus_, *it);
    end_all(pids_);
}

std::map<std::string, std::optional<std::string>> HeadlessGnome::env() const {
    auto e = session_env(socket_, "GNOME", bus_);
    if (!x_display_.empty()) {
        e["DISPLAY"] = x_display_;
        e["XAUTHORITY"] = x_authority_;
    }
    return e;
}

std::string HeadlessGnome::log() const { return logs_of(root_.path(), {"mutter.log", "portal-gnome.log", "portal.log", "a11y.log"}); }

bool HeadlessGnome::press(const std::string& presser, const std::string& program, const std::string& label) const {
    return press_through_a11y(bus_, presser, program, label);
}

// ---- the keyboards ---------------------------------------------------------------

namespace {
constexpr const char* kMutterRemote = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kMutterSession = "org.gnome.Mutter.RemoteDesktop.Session";
}  // namespace

struct MutterKeyboard::Impl {
    GDBusConnection* bus = nullptr;
    std::string session;
    // A call on the session; false on failure.
    bool session_call(const char* method, GVariant* params) {
        GVariant* r = g_dbus_connection_call_sync(bus, kMutterRemote, session.c_str(), kMutterSession, method, params,
                                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
        if (r) g_variant_unref(r);
        return r != nullptr;
    }
    ~Impl() {
        if (!bus) return;
        if (!session.empty()) session_call("Stop", nullptr);
        g_object_unref(bus);
    }
};

std::expected<std::unique_ptr<MutterKeyboard>, std::string> MutterKeyboard::start(const HeadlessGnome& gnome) {
    std::unique_ptr<MutterKeyboard> k(new MutterKeyboard);
    k->impl_ = std::make_unique<Impl>();
    Impl& i = *k->impl_;
    GError* error = nullptr;
    // A connection of its own: mutter ends the session when its caller leaves.
    i.bus = g_dbus_connection_new_for_address_sync(
        gnome.bus().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!i.bus) {
        std::string why = error ? error->message : "no bus";
        g_clear_error(&error);
        return std::unexpected("cannot reach the session bus: " + why);
    }
    GVariant* r = g_dbus_connection_call_sync(i.bus, kMutterRemote, "/org/gnome/Mutter/RemoteDesktop", kMutterRemote,
                                              "CreateSession", nullptr, G_VARIANT_TYPE("(o)"),
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    if (!r) {
        std::string why = error ? error->message : "no answer";
        g_clear_error(&error);
        return std::unexpected("mutter made no remote-desktop session: " + why);
    }
    const gchar* path = nullptr;
    g_variant_get(r, "(&o)", &path);
    i.session = path;
    g_variant_unref(r);
    if (!i.session_call("Start", nullptr)) return std::unexpected(std::string("mutter's remote-desktop session did not start"));
    // Mutter puts the keyboard on the seat at its first key: a tap of Shift.
    if (!k->chord({42})) return std::unexpected(std::string("mutter took no key of the remote-desktop session"));
    return k;
}

MutterKeyboard::~MutterKeyboard() = default;

bool MutterKeyboard::chord(const std::vector<unsigned>& evdev) {
    for (unsigned key : evdev)
        if (!impl_->session_call("NotifyKeyboardKeycode", g_variant_new("(ub)", key, TRUE))) return false;
    for (auto it = evdev.rbegin(); it != evdev.rend(); ++it)
        if (!impl_->session_call("NotifyKeyboardKeycode", g_variant_new("(ub)", *it, FALSE))) return false;
    return true;
}

#ifdef VOKRA_KWIN_FAKE_INPUT
struct KWinKeyboard::Impl {
    wl_display* display = nullptr;
    org_kde_kwin_fake_input* input = nullptr;
    ~Impl() {
        if (input) org_kde_kwin_fake_input_destroy(input);
        if (display) wl_display_disconnect(display);
    }
};

std::expected<std::unique_ptr<KWinKeyboard>, std::string> KWinKeyboard::start(const HeadlessKde& kde) {
    std::unique_ptr<KWinKeyboard> k(new KWinKeyboard);
    static const wl_registry_listener listener = {
        .global =
            [](void* data, wl_registry* r, uint32_t name, const char* iface, uint32_t version) {
                auto* impl = static_cast<Impl*>(data);
                if (std::string_view(iface) == org_kde_kwin_fake_input_interface.name)
                    impl->input = static_cast<org_kde_kwin_fake_input*>(
                        wl_registry_bind(r, name, &org_kde_kwin_fake_input_interface, std::min<uint32_t>(version, 4)));
            },
        .global_remove = [](void*, wl_registry*, uint32_t) {},
    };
    // The desktop is up only once kwin announces its fake input.
    k->impl_ = std::make_unique<Impl>();
    Impl& i = *k->impl_;
    i.display = wl_display_connect(kde.socket().c_str());
    if (!i.display) return std::unexpected(std::string("cannot connect to kwin"));
    wl_registry* registry = wl_display_get_registry(i.display);
    wl_registry_add_listener(registry, &listener, &i);
    wl_display_roundtrip(i.display);
    wl_registry_destroy(registry);
    if (!i.input) return std::unexpected(std::string("kwin offers no fake input"));
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(i.input)) < 4)
        return std::unexpected(std::string("kwin's fake input has no keyboard"));
    org_kde_kwin_fake_input_authenticate(i.input, "vokra tests", "the user's keyboard");
    if (wl_display_roundtrip(i.display) < 0) return std::unexpected(std::string("kwin dropped the keyboard"));
    return k;
}

KWinKeyboard::~KWinKeyboard() = default;

bool KWinKeyboard::press(const std::vector<unsigned>& evdev) {
    Impl& i = *impl_;
    for (unsigned key : evdev) {
        org_kde_kwin_fake_input_keyboard_key(i.input, key, WL_KEYBOARD_KEY_STATE_PRESSED);
        if (wl_display_roundtrip(i.display) < 0) return false;
    }
    return true;
}

bool KWinKeyboard::release(const std::vector<unsigned>& evdev) {
    Impl& i = *impl_;
    for (unsigned key : evdev) {
        org_kde_kwin_fake_input_keyboard_key(i.input, key, WL_KEYBOARD_KEY_STATE_RELEASED);
        if (wl_display_roundtrip(i.display) < 0) return false;
    }
    return true;
}

bool KWinKeyboard::chord(const std::vector<unsigned>& evdev) {
    return press(evdev) && release(std::vector<unsigned>(evdev.rbegin(), evdev.rend()));
}
#else
struct KWinKeyboard::Impl {};
std::expected<std::unique_ptr<KWinKeyboard>, std::string> KWinKeyboard::start(const HeadlessKde&) {
    return std::unexpected(std::string("built without plasma-wayland-protocols (kwin's fake input)"));
}
KWinKeyboard::~KWinKeyboard() = default;
bool KWinKeyboard::press(const std::vector<unsigned>&) { return false; }
bool KWinKeyboard::release(const std::vector<unsigned>&) { return false; }
bool KWinKeyboard::chord(const std::vector<unsigned>&) { return false; }
#endif

// ---- the launcher's scope ---------------------------------------------------------

LauncherScope::LauncherScope(const std::string& desktop_id, Start start) {
    // The unified hierarchy: the only one on a system of cgroup v2 alone,
    // beside the others on a hybrid one.
    fs::path root = "/sys/fs/cgroup/unified";
    if (!fs::exists(root / "cgroup.procs")) root = "/sys/fs/cgroup";
    if (!fs::exists(root / "cgroup.procs")) {
        error_ = "no cgroup v2 hierarchy";
        return;
    }
    const std::string uid = std::to_string(::getuid());
    std::random_device rd;
    dir_ = root / "user.slice" / ("user-" + uid + ".slice") / ("user@" + uid + ".service") / "app.slice" /
           (start == Start::login ? "app-" + desktop_id + "@autostart.service"
                                  : "app-" + desktop_id + "-" + std::to_string(rd() % 100000000) + ".scope");
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec || !fs::exists(dir_ / "cgroup.procs")) {
        error_ = "the launcher's scope cannot be made here: " + (ec ? ec.message() : std::string("no cgroup.procs"));
        dir_.clear();
    }
}

LauncherScope::~LauncherScope() {
    if (dir_.empty()) return;
    // Empty once its processes ended; the folders above stay for others.
    for (int n = 0; n < 100 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++n) std::this_thread::sleep_for(50ms);
}

}  // namespace platform::testing
