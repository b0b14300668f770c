#include "platform/testing/desktop_app.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/base/private_file.h"
#include "platform/testing/session_bus.h"
#include "platform/testing/sway.h"
#include "platform/testing/within.h"
#include "platform/testing/x11_keys.h"
#include "../src/input/x11/x11_keys.h"
// Last: Xlib's macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

namespace platform::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A log or output file, empty where there is none yet.
std::string read_all(const fs::path& p) { return platform::read_file(p).value_or(std::string()); }

bool installed(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && ::access((fs::path(d) / program).c_str(), X_OK) == 0) return true;
    return false;
}


struct Known {
    DesktopApp::Kind kind;
    // "{sh}" stands for `sh -c <script>` (three words), "{file}" for the
    // editor's file, "{page}" for the browser's page, "{profile}" for a
    // profile folder of its own, "{tcl}" for Tk's script.
    std::vector<std::string> argv;
    // A program started first whose window it is (gnome-terminal's server).
    std::vector<std::string> server;
    // An editor that writes its file itself at each change (told so on its
    // command line), whose own save key is not Ctrl+S.
    bool saves_itself = false;
};

// GUI emacs, without the user's set-up, writing its buffer at each change.
constexpr const char* kEmacsSaves =
    "(progn (setq make-backup-files nil auto-save-default nil create-lockfiles nil)"
    " (add-hook 'after-change-functions"
    "  (lambda (&rest _) (when buffer-file-name (write-region nil nil buffer-file-name nil 'quiet)))))";

// Tk's text widget, writing its text to the file named first at each change.
constexpr const char* kTkSaves =
    "text .t -width 60 -height 10\n"
    "pack .t\n"
    "focus .t\n"
    "proc save {} {\n"
    "  set f [open $::out w]; fconfigure $f -encoding utf-8\n"
    "  puts -nonewline $f [.t get 1.0 {end - 1 chars}]; close $f\n"
    "}\n"
    "bind .t <<Modified>> { save; .t edit modified 0 }\n";

constexpr const char* kTerminalId = "org.vokra.TestTerminal";

const std::map<std::string, Known>& known() {
    using K = DesktopApp::Kind;
    static const std::map<std::string, Known> apps = {
        {"xterm", {K::terminal, {"xterm", "-e", "{sh}"}, {}}},
        {"lxterminal", {K::terminal, {"lxterminal", "-e", "{sh}"}, {}}},
        {"mate-terminal", {K::terminal, {"mate-terminal", "--disable-factory", "-x", "{sh}"}, {}}},
        {"gnome-terminal",
         {K::terminal,
          {"gnome-terminal", "--app-id", kTerminalId, "--", "{sh}"},
          {"/usr/libexec/gnome-terminal-server", "--app-id", kTerminalId}}},
        {"konsole", {K::terminal, {"konsole", "--separate", "--nofork", "-e", "{sh}"}, {}}},
        {"alacritty", {K::terminal, {"alacritty", "-e", "{sh}"}, {}}},
        {"kitty", {K::terminal, {"kitty", "-o", "linux_display_server=auto", "{sh}"}, {}}},
        {"foot", {K::terminal, {"foot", "{sh}"}, {}}},
        {"mousepad", {K::editor, {"mousepad", "{file}"}, {}}},
        {"featherpad", {K::editor, {"featherpad", "{file}"}, {}}},
        {"emacs", {K::editor, {"emacs-gtk", "-Q", "--no-splash", "--eval", kEmacsSaves, "{file}"}, {}, true}},
        // With Debian's own set-up (its Shift+Insert pastes the selection),
        // in its insert mode, as a user types into it.
        {"gvim",
         {K::editor,
          {"gvim", "-f", "-i", "NONE", "-n", "-c",
           "autocmd TextChanged,TextChangedI * silent! write", "-c", "startinsert", "{file}"},
          {},
          true}},
        // Tk sets no _NET_WM_PID on its windows.
        {"tk", {K::editor, {"wish", "{tcl}"}, {}, true}},
        {"chromium",
         {K::browser,
          {"chromium", "--no-sandbox", "--user-data-dir={profile}", "--no-first-run", "--no-default-browser-check",
           "--disable-gpu", "--password-store=basic", "--app=file://{page}"},
          {}}},
    };
    return apps;
}

// ---- X11 --------------------------------------------------------------------

struct XDisplay {
    explicit XDisplay(const std::string& name) : d(XOpenDisplay(name.c_str())) {
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    }
    ~XDisplay() {
        if (d) XCloseDisplay(d);
    }
    ::Display* d;
};

// The viewable windows of process `pid`, anywhere in the tree: by their
// _NET_WM_PID, or for a window without one (Tk's) by the process of the
// client that made it.
void windows_of(::Display* d, Window at, pid_t pid, std::vector<Window>& out) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, at, &root, &parent, &kids, &n)) return;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable) {
            const auto named = platform::input::x11::window_property(d, kids[i], "_NET_WM_PID", XA_CARDINAL);
            if (named ? *named == static_cast<unsigned long>(pid) : platform::input::x11::pid_of_client(d, kids[i]) == pid)
                out.push_back(kids[i]);
            windows_of(d, kids[i], pid, out);
        }
    }
    if (kids) XFree(kids);
}

bool focus_within(::Display* d, Window w) {
    Window f = 0;
    int revert = 0;
    XGetInputFocus(d, &f, &revert);
    for (Window at = f; at && at != PointerRoot;) {
        if (at == w) return true;
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, at, &root, &parent, &kids, &n)) return false;
        if (kids) XFree(kids);
        if (at == root) return false;
        at = parent;
    }
    return false;
}

std::string title_of(::Display* d, Window w) {
    Atom got = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1 << 16, False,
                           XInternAtom(d, "UTF8_STRING", False), &got, &format, &n, &after, &data) == Success &&
        data) {
        out.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
    }
    return out;
}

}  // namespace

std::expected<std::unique_ptr<DesktopApp>, std::string> DesktopApp::start(const std::string& name, const Where& where) {
    const auto it = known().find(name);
    if (it == known().end()) return std::unexpected("no application called " + name);
    const Known& k = it->second;
    for (const auto* argv : {&k.argv, &k.server})
        if (!argv->empty() && !installed(argv->front())) return std::unexpected(argv->front() + " is not installed");
    std::unique_ptr<DesktopApp> app(new DesktopApp());
    app->name_ = name;
    app->kind_ = k.kind;
    app->saves_itself_ = k.saves_itself;
    app->where_ = where;
    const fs::path root = app->dir_.path();
    for (const char* d : {"home", "home/.config", "home/.cache", "home/.local/share", "run", "profile", "tmp"})
        fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all);
    app->out_ = root / (k.kind == Kind::editor ? "notes.txt" : "text");
    const fs::path ready = root / "ready", page = root / "page.html";
    if (k.kind == Kind::editor) std::ofstream(app->out_).flush();
    const fs::path tcl = root / "text.tcl";
    std::ofstream(tcl) << "set ::out {" << app->out_.string() << "}\n" << kTkSaves;
    if (k.kind == Kind::browser)
        std::ofstream(page) << "<!doctype html><meta charset=utf-8><title>ready</title>"
                               "<textarea autofocus oninput=\"document.title='text:'+this.value\"></textarea>";

    EnvChanges env = {{"HOME", (root / "home").string()},
                      {"XDG_CONFIG_HOME", (root / "home/.config").string()},
                      {"XDG_CACHE_HOME", (root / "home/.cache").string()},
                      {"XDG_DATA_HOME", (root / "home/.local/share").string()},
                      {"XDG_RUNTIME_DIR", (root / "run").string()},
                      // What it leaves there as it is stopped (alacritty's log,
                      // chromium's profile copies) goes with the folder.
                      {"TMPDIR", (root / "tmp").string()},
                      {"DBUS_SESSION_BUS_ADDRESS", where.bus.empty() ? kNoSessionBus : where.bus},
                      {"NO_AT_BRIDGE", "1"},
                      {"LIBGL_ALWAYS_SOFTWARE", "1"},
                      {"WAYLAND_DISPLAY", std::nullopt},
                      {"DISPLAY", where.display.empty() ? std::nullopt : std::optional(where.display)},
                      {"QT_QPA_PLATFORM", where.sway || !where.session.empty() ? "wayland" : "xcb"},
                      {"GDK_BACKEND", where.sway || !where.session.empty() ? "wayland" : "x11"}};
    if (where.sway)
        for (const auto& [key, value] : where.sway->env())
            if (key != "DBUS_SESSION_BUS_ADDRESS" || where.bus.empty()) env[key] = value;
    const bool own_desktop = !where.session.empty();
    if (own_desktop) {
        if (k.kind != Kind::terminal) return std::unexpected(name + " is not a terminal: only terminals run on a desktop of the test's own");
        for (const auto& [key, value] : where.session)
            if (key != "HOME" && key != "XDG_RUNTIME_DIR" && key != "XDG_CONFIG_HOME" && key != "XDG_DATA_HOME" &&
                key != "XDG_CACHE_HOME")
                env[key] = value;
        // On the desktop's accessibility bus, as a user's applications are.
        env["NO_AT_BRIDGE"] = std::nullopt;
    }

    // A terminal server's window is found by the title its shell sets: a
    // client that reported an error may still have opened a window of its
    // own (gnome-terminal's, before the server exported the terminal's
    // methods), without this shell.
    const std::string marker = "vokra-terminal-" + root.filename().string();
    const std::string titled = k.server.empty() ? std::string() : "printf '\\033]2;" + marker + "\\007' && ";
    const std::string script =
        titled + "stty -echo -icanon && : > '" + ready.string() + "' && exec cat > '" + app->out_.string() + "'";
    std::vector<std::string> argv = k.argv;
    // chromium takes Wayland only when told.
    if (where.sway && k.kind == Kind::browser) argv.insert(argv.begin() + 1, "--ozone-platform=wayland");
    const auto words = [&](const std::vector<std::string>& argv) {
        std::vector<std::string> out{"setsid"};
        for (const auto& a : argv) {
            if (a == "{sh}") {
                out.insert(out.end(), {"sh", "-c", script});
                continue;
            }
            std::string w = a;
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"{file}", app->out_.string()},
                                           {"{page}", page.string()},
                                           {"{tcl}", tcl.string()},
                                           {"{profile}", (root / "profile").string()}})
                if (auto at = w.find(from); at != std::string::npos) w.replace(at, from.size(), to);
            out.push_back(std::move(w));
        }
        return out;
    };
    const auto launch = [&](const std::vector<std::string>& argv, const char* log) -> std::expected<pid_t, std::string> {
        auto s = spawn_child("setsid", words(argv), env, {}, root / log);
        if (s.pid < 0) return std::unexpected(s.error);
        app->groups_.push_back(s.pid);
        return s.pid;
    };
    if (!k.server.empty()) {
        auto server = launch(k.server, "server.log");
        if (!server) return std::unexpected(server.error());
        app->window_pid_ = *server;
        // The client asks the server over the bus once it is there (it
        // reports a server not there yet with status 0, in its output).
        bool opened = within(30s, [&] {
            std::error_code ec;
            fs::remove(root / "client.log", ec);
            auto client = spawn_child("setsid", words(argv), env, root / "client.log", root / "client.log");
            if (client.pid < 0) return false;
            int status = 0;
            return ::waitpid(client.pid, &status, 0) == client.pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                   read_all(root / "client.log").find("Error") == std::string::npos;
        });
        if (!opened) return std::unexpected(name + " did not open a window: " + read_all(root / "client.log"));
    } else {
        auto pid = launch(argv, "app.log");
        if (!pid) return std::unexpected(pid.error());
        app->window_pid_ = *pid;
    }
    if (own_desktop) {
        // The desktop's own window list is not asked: the shell's start tells.
    } else if (!where.sway) {
        if (!within(60s, [&] { return app->find_window().has_value(); }))
            return std::unexpected(name + " (pid " + std::to_string(app->window_pid_) + ") showed no window: " +
                                   read_all(root / "app.log") + read_all(root / "server.log") + read_all(root / "client.log"));
        app->window_ = *app->find_window();
    } else if (!within(60s, [&] {
                   const auto pids = where.sway->window_pids();
                   return std::find(pids.begin(), pids.end(), app->window_pid_) != pids.end();
               })) {
        return std::unexpected(name + " showed no window: " + read_all(root / "app.log"));
    }
    if (k.kind == Kind::terminal && !within(60s, [&] { return fs::exists(ready); }))
        return std::unexpected(name + "'s shell never ran: " + read_all(root / "app.log") + read_all(root / "server.log"));
    if (!k.server.empty()) app->shell_title_ = marker;
    if (!k.server.empty() && where.sway &&
        !within(30s, [&] { return std::ranges::count(where.sway->window_titles(app->window_pid_), marker) > 0; }))
        return std::unexpected(name + " showed no window titled by its shell");
    if (!k.server.empty() && !where.sway && !own_desktop) {
        const bool titled_window = within(30s, [&] {
            XDisplay x(where.display);
            if (!x.d) return false;
            std::vector<Window> windows;
            windows_of(x.d, DefaultRootWindow(x.d), app->window_pid_, windows);
            for (const Window w : windows)
                if (title_of(x.d, w) == marker) {
                    app->window_ = w;
                    return true;
                }
            return false;
        });
        if (!titled_window) return std::unexpected(name + " showed no window titled by its shell");
    }
    if (k.kind == Kind::browser && !within(60s, [&] { return app->title() == "ready"; }))
        return std::unexpected(name + " did not show its page");
    return app;
}

DesktopApp::~DesktopApp() {
    for (const pid_t g : groups_) ::kill(-g, SIGCONT);
    for (const pid_t g : groups_) ::kill(-g, SIGTERM);
    for (const pid_t g : groups_)
        if (!ended_within(g, 3s)) {
            ::kill(-g, SIGKILL);
            ended_within(g, 3s);
        }
    // What the sessions left running goes with them. Each leader is reaped
    // only then: a group whose leader was reaped and whose members had all
    // ended could have its id taken by a new process of another test, which
    // the SIGKILL would end.
    for (const pid_t g : groups_) ::kill(-g, SIGKILL);
    for (const pid_t g : groups_) reap_within(g, 3s);
}

std::optional<unsigned long> DesktopApp::find_window() {
    XDisplay x(where_.display);
    if (!x.d) return std::nullopt;
    // The largest of them.
    std::vector<Window> windows;
    windows_of(x.d, DefaultRootWindow(x.d), window_pid_, windows);
    Window best = 0;
    long area = 0;
    for (const Window w : windows) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(x.d, w, &a) && static_cast<long>(a.width) * a.height > area) {
            best = w;
            area = static_cast<long>(a.width) * a.height;
        }
    }
    if (!best) return std::nullopt;
    return best;
}

bool DesktopApp::focus() {
    if (!where_.session.empty()) return true;
    if (where_.sway) {
        // A terminal server's window by its shell's title: the server may
        // show another, without the shell (see start()).
        const std::string which = "[pid=" + std::to_string(window_pid_) +
                                  (shell_title_.empty() ? std::string() : " title=\"^" + shell_title_ + "$\"") + "]";
        // Asked again until it holds: a window mapped meanwhile (the
        // program's own, on a busy machine late) takes the focus from it.
        auto focused = [&] {
            return where_.sway->focused_pid() == window_pid_ &&
                   (shell_title_.empty() || where_.sway->focused_title() == shell_title_);
        };
        return within(10s, [&] {
            if (focused()) return true;
            if (!where_.sway->swaymsg({which, "focus"})) return false;
            std::this_thread::sleep_for(50ms);
            return focused();
        });
    }
    XDisplay x(where_.display);
    if (!x.d) return false;
    const Window w = window_;
    return within(10s, [&] {
        if (focus_within(x.d, w)) return true;
        XRaiseWindow(x.d, w);
        XSetInputFocus(x.d, w, RevertToParent, CurrentTime);
        // A window manager is asked as a pager asks it.
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(x.d, "_NET_ACTIVE_WINDOW", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2;
        XSendEvent(x.d, DefaultRootWindow(x.d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XSync(x.d, False);
        std::this_thread::sleep_for(50ms);
        return focus_within(x.d, w);
    });
}

std::string DesktopApp::text() {
    switch (kind_) {
        case Kind::terminal: return read_all(out_);
        case Kind::editor: {
            if (saves_itself_) return read_all(out_);
            const auto before = fs::exists(out_) ? fs::last_write_time(out_) : fs::file_time_type{};
            if (focus()) {
                if (!where_.sway) tap_chord(where_.display, {XK_Control_L, XK_s});
                else if (where_.keyboard) where_.keyboard->chord({KEY_LEFTCTRL, KEY_S});
            }
            (void)within(5s, [&] { return fs::exists(out_) && fs::last_write_time(out_) != before; });
            return read_all(out_);
        }
        case Kind::browser: {
            const std::string t = title();
            return t.starts_with("text:") ? t.substr(5) : std::string();
        }
    }
    return {};
}

std::string DesktopApp::title() {
    if (where_.sway) return where_.sway->window_title(window_pid_).value_or("");
    XDisplay x(where_.display);
    return x.d ? title_of(x.d, window_) : std::string();
}

bool DesktopApp::wait_for_text(const std::string& want, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (text().find(want) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(kind_ == Kind::editor ? 500ms : 50ms);
    }
}

void DesktopApp::pause() {
    for (const pid_t g : groups_) ::kill(-g, SIGSTOP);
}

void DesktopApp::resume() {
    for (const pid_t g : groups_) ::kill(-g, SIGCONT);
}

}  // namespace platform::testing
