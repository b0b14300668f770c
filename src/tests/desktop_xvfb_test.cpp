// The desktop program end to end on a private X display with a fresh home:
// the main window shows the settings page, closing it hides it, a second
// launch shows it again and forwards its action, and signals press; the
// tray item registers with a watcher of the test's own on the private bus,
// exports the idle menu in Norwegian and in English, and opens the window,
// and sends its pictures drawn for the panel's light or dark theme, which
// read on either, and reads in real trays (i3's bar, trayer, tint2, LXDE's
// panel, JWM's tray, Xfce's panel, and MATE's and LXQt's panels, where a
// left click opens its menu); the pill rests where its settings say,
// lets clicks beside it through to the window below and takes the ones on
// it, is cut to what it draws (in any font, at large text), is whole and
// leaves nothing behind under a compositor, and under a window manager is
// never managed nor takes the focus. The desktop is the fixture's own (its fonts,
// theme and bus), the same on every machine, but where a case says it runs
// on the machine's own.
#include <gtest/gtest.h>

#include <functional>
// Before Xlib, whose macros (Status) break it.
#include "audio_toolkit/vad/vad.h"
#include "dictation/spoken_words.h"
// After gtest: Xlib's macros (None, Bool) break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <ranges>
#include <thread>

#include "platform/base/private_file.h"
#include "platform/shell/tray.h"
#include "platform/testing/notification_daemon.h"
#include "platform/system/process.h"
#include "platform/testing/pulse_daemon.h"
#include "platform/testing/screenshot.h"
#include "platform/testing/settings_portal.h"
#include "platform/testing/slow_keyring.h"
#include "platform/testing/sni_watcher.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/within.h"
#include "platform/testing/x11_window_manager.h"
#include "platform/testing/xvfb.h"
#include "app_identity.h"
#include "test_skips.h"
#include "tray_i18n/tray_i18n.h"

namespace {

// Windows come and go while they are inspected: X errors are expected.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

using namespace std::chrono_literals;
namespace sys = platform::system;
using platform::testing::ExportedMenuItem;

std::vector<std::pair<std::string, std::optional<std::string>>> env_of(const platform::testing::PrivateDesktop& d) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const auto& [k, v] : d.env()) out.emplace_back(k, v);
    out.emplace_back("SPDLOG_LEVEL", "info");
    out.emplace_back("NO_AT_BRIDGE", "1");
    out.emplace_back("VOKRA_SHELL_LAUNCH_FILE", std::nullopt);
    // No sound server: a dictation's start reports its microphone failure.
    out.emplace_back("PULSE_SERVER", "unix:" + (d.home() / "no-pulse").string());
    return out;
}

// A program whose standard output the test reads as it comes.
struct Running {
    std::unique_ptr<sys::Child> child;
    std::thread reader;
    std::mutex mu;
    std::string out;

    Running(const platform::testing::PrivateDesktop& d, std::vector<std::string> args,
            std::string program = VOKRA_EXE,
            std::vector<std::pair<std::string, std::optional<std::string>>> more_env = {}) {
        sys::SpawnRequest r;
        r.program = std::move(program);
        r.args = std::move(args);
        r.env_changes = env_of(d);
        for (auto& e : more_env) r.env_changes.push_back(std::move(e));
        r.stdout_mode = sys::Stdio::Pipe;
        auto c = sys::process_spawner().spawn(r);
        if (!c) throw std::runtime_error(c.error().message());
        child = std::move(*c);
        sys::Fd fd = child->take_stdout();
        reader = std::thread([this, fd = std::move(fd)] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) {
                std::lock_guard lk(mu);
                out.append(buf, static_cast<size_t>(n));
            }
        });
    }
    ~Running() {
        if (!child->status()) {
            child->kill(SIGKILL);
            child->wait_for(5s);
        }
        reader.join();
    }
    size_t count(std::string_view line) {
        std::lock_guard lk(mu);
        size_t n = 0;
        for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
        return n;
    }
};

// An action of the command line handed to the running program by a second
// launch, as a user's shortcut runs it: true once the launch has ended,
// told that the program took it (status 0). A loaded machine gets a minute.
bool hand_over(const platform::testing::PrivateDesktop& desk, const char* action) {
    Running t(desk, {action});
    if (!t.child->wait_for(std::chrono::seconds(60))) {
        ADD_FAILURE() << action << ": the second launch did not end within 60 s\n" << t.out;
        return false;
    }
    if (t.child->status()->code != 0) {
        ADD_FAILURE() << action << ": the running program did not take it (status " << t.child->status()->code
                      << ")\n" << t.out;
        return false;
    }
    return true;
}

using platform::testing::within;

// The top-level window that passes the test; `deep`, looked for below
// window manager frames too.
template <class Test>
Window find_window_where(Display* d, Test test, bool deep = false, Window under = 0) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(d, under ? under : DefaultRootWindow(d), &root, &parent, &kids, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        if (test(kids[i])) found = kids[i];
        else if (deep) found = find_window_where(d, test, true, kids[i]);
    }
    if (kids) XFree(kids);
    return found;
}

// The top-level window whose title (WM_NAME) passes the test.
template <class Test>
Window find_window(Display* d, Test test, bool deep = false, Window under = 0) {
    return find_window_where(
        d,
        [&](Window w) {
            char* name = nullptr;
            bool passes = false;
            if (XFetchName(d, w, &name) && name) {
                passes = test(std::string_view(name));
                XFree(name);
            }
            return passes;
        },
        deep, under);
}

// A window's title as UTF-8 (_NET_WM_NAME); empty where it has none.
std::string utf8_title(Display* d, Window w) {
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False), net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, net_name, 0, 4096, False, utf8, &type, &format, &count, &left, &data) == Success && data)
        out.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return out;
}

// i3 with its bar, which holds an XEmbed system tray.
constexpr const char* kI3BarWithTray = "bar {\n  tray_output primary\n  status_command true\n}\n";

// The title of the program's picture in an XEmbed tray: its tooltip (the
// version, and what it tells), or the program's name before it has one.
bool names_the_tray_plug(std::string_view t) { return t == "vokra" || t.starts_with("Vokra "); }

// The top-level window with this title.
Window find_titled(Display* d, std::string_view title) {
    return find_window(d, [title](std::string_view t) { return t == title; });
}

// The main window: titled "Vokra", then "<view> – Vokra" after its page.
Window find_main(Display* d) {
    return find_window(d, [](std::string_view t) { return t == "Vokra" || t.ends_with(" – Vokra"); });
}

bool viewable(Display* d, Window w) {
    XWindowAttributes a{};
    return w && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// Pixels of the window that have the given colour.
size_t pixels_of(Display* d, Window w, unsigned long rgb) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a)) return 0;
    XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return 0;
    size_t n = 0;
    for (int y = 0; y < a.height; y += 2)
        for (int x = 0; x < a.width; x += 2) n += (XGetPixel(img, x, y) & 0xffffff) == rgb;
    XDestroyImage(img);
    return n;
}

TEST(DesktopOnXvfb, WindowCloseSecondLaunchAndPresses) {
    platform::testing::PrivateDesktop desk;
    if (!desk.ok()) GTEST_SKIP() << desk.error();
    Display* d = XOpenDisplay(desk.xvfb().display().c_str());
    XSetErrorHandler(ignore_x_errors);
    ASSERT_NE(d, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    auto mark = [&](const char* what) {
        std::fprintf(stderr, "%6lld ms %s\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()), what);
    };
    Running app(desk, {});
    Window w = 0;
    ASSERT_TRUE(within(30s, [&] { return viewable(d, w = find_main(d)); })) << app.out;
    // The page: its background, and the settings view's buttons (#1F4D3A).
    ASSERT_TRUE(within(30s, [&] { return pixels_of(d, w, 0x1f4d3a) > 50; })) << app.out;
    EXPECT_GT(pixels_of(d, w, 0xeef1e8), 10000u);
    mark("painted");

    // Closing the window hides it; the program runs on.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
    ASSERT_TRUE(within(10s, [&] { return !viewable(d, w); }));
    EXPECT_FALSE(app.child->try_wait());
    mark("hidden");

    // A second launch shows it again and ends at once.
    {
        Running second(desk, {});
        ASSERT_TRUE(second.child->wait_for(20s));
        EXPECT_EQ(second.child->status()->code, 0);
    }
    ASSERT_TRUE(within(10s, [&] { return viewable(d, w); }));
    mark("shown again");

    // A forwarded action, then three signals: presses at the coordinator, each
    // a start of the dictation road, which finds no microphone here.
    {
        Running toggle(desk, {"--toggle-transcription"});
        ASSERT_TRUE(toggle.child->wait_for(20s));
        EXPECT_EQ(toggle.child->status()->code, 0);
    }
    ASSERT_TRUE(within(10s, [&] { return app.count("Failed to start recording") == 1; })) << app.out;
    mark("toggle");
    // (Signals sent back to back merge while the first is pending, as POSIX
    // signals do: the second follows the first press.)
    app.child->kill(SIGUSR2);
    ASSERT_TRUE(within(10s, [&] { return app.count("Failed to start recording") == 2; })) << app.out;
    app.child->kill(SIGUSR2);
    ASSERT_TRUE(within(10s, [&] { return app.count("Failed to start recording") == 3; })) << app.out;
    // SIGUSR1, the press with post-processing, stays the program's once
    // WebKit runs in it (whose engine would take that signal for itself).
    app.child->kill(SIGUSR1);
    ASSERT_TRUE(within(10s, [&] { return app.count("Failed to start recording") == 4; })) << app.out;
    EXPECT_FALSE(app.child->try_wait()) << app.out;

    // SIGTERM quits through the exit handling.
    app.child->kill(SIGTERM);
    auto st = app.child->wait_for(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
    XCloseDisplay(d);
}

// A second launch taken while the program still starts is not lost: here
// the program has become the running instance and waits for a keyring that
// answers only after three seconds; the press it forwards meanwhile reaches
// the dictation road (no sound server here) once the program is up, and
// the second launch, told it was taken, ends at once. (A suite of its own,
// beside the others.)
TEST(SecondLaunchOnXvfb, DuringTheStartUpIsTakenOnceTheProgramIsUp) {
    platform::testing::PrivateDesktop desk;
    if (!desk.ok() || !desk.bus().ok()) GTEST_SKIP() << desk.error();
    platform::testing::SlowKeyring keyring(desk.bus().address(), 3s);
    ASSERT_TRUE(keyring.ok()) << keyring.error();
    Running app(desk, {"--start-hidden"});
    const auto socket = desk.runtime_dir() / std::string(vokra::kAppIdentifier) / "instance.sock";
    ASSERT_TRUE(within(20s, [&] { return std::filesystem::exists(socket) && keyring.asked(); })) << app.out;
    {
        Running toggle(desk, {"--toggle-transcription"});
        ASSERT_TRUE(toggle.child->wait_for(20s));
        EXPECT_EQ(toggle.child->status()->code, 0) << toggle.out;
    }
    EXPECT_TRUE(within(30s, [&] {
        return app.count("A second launch asks for --toggle-transcription") == 1 &&
               app.count("Failed to start recording") == 1;
    })) << app.out;
    app.child->kill(SIGTERM);
    EXPECT_TRUE(app.child->wait_for(15s));
}

// 1440 x 900 (or as high as asked), the screen the pill's places are worked out for.
platform::testing::Xvfb::Options wide_screen(int height = 900) {
    platform::testing::Xvfb::Options o;
    o.width = 1440;
    o.height = height;
    return o;
}

// The overlay window once it is shown at (x, y) in its resting size, 400 x
// 168; 0 when it is not within 30 s (`seen`: where it was). With no size
// wanted (0), of any size at the bottom centre of the screen, 2 px above its
// foot, and (x, y) and the size are set to where it is.
Window resting_pill_at(Display* d, int& want_x, int& want_y, std::string& seen, int& want_width,
                       int& want_height) {
    Window w = 0;
    const bool any = want_width == 0;
    auto at_rest = [&] {
        XWindowAttributes a{};
        w = find_titled(d, "Tar opp");
        if (!viewable(d, w) || !XGetWindowAttributes(d, w, &a)) return false;
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
        seen = std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(a.width) + "x" +
               std::to_string(a.height);
        if (any) {
            const int screen_width = DisplayWidth(d, DefaultScreen(d)), screen_height = DisplayHeight(d, DefaultScreen(d));
            if (x != static_cast<int>(std::lround((screen_width - a.width) / 2.0)) || y != screen_height - 2 - a.height)
                return false;
            want_x = x, want_y = y, want_width = a.width, want_height = a.height;
            return true;
        }
        return a.width == want_width && a.height == want_height && x == want_x && y == want_y;
    };
    return within(30s, at_rest) ? w : 0;
}
Window resting_pill_at(Display* d, int want_x, int want_y, std::string& seen) {
    int width = 400, height = 168;
    return resting_pill_at(d, want_x, want_y, seen, width, height);
}

// The overlay on a 1440 x 900 screen: made hidden at 200 x 44, then the
// resting pill (shown always by default) at the bottom centre, 400 x 168.
TEST(DesktopOnXvfb, RestingPillSitsAtTheBottomCentre) {
    platform::testing::PrivateDesktop desk(wide_screen());
    if (!desk.ok()) GTEST_SKIP() << desk.error();
    Display* d = XOpenDisplay(desk.xvfb().display().c_str());
    XSetErrorHandler(ignore_x_errors);
    ASSERT_NE(d, nullptr);
    Running app(desk, {"--start-hidden"});
    std::string seen;
    const Window w = resting_pill_at(d, 520, 730, seen);
    EXPECT_NE(w, 0u) << seen << "\n" << app.out;
    // Never focusable: the window asks not to take input.
    if (XWMHints* h = XGetWMHints(d, w)) {
        EXPECT_TRUE((h->flags & InputHint) && !h->input);
        XFree(h);
    }
    app.child->kill(SIGTERM);
    EXPECT_TRUE(app.child->wait_for(10s));
    XCloseDisplay(d);
}

// Stores the settings the program reads at launch.
void store_settings(const platform::testing::PrivateDesktop& desk, const std::string& settings) {
    const auto folder = desk.home() / ".local/share/no.vokra.desktop";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(platform::write_private_file(folder / "settings_store.json", R"({"settings":)" + settings + "}"));
}

// The menu as "id:label", "-" for a separator, "(off)" for a disabled entry,
// matched to the ids in order.
std::vector<std::string> read_menu(const ExportedMenuItem& root) {
    std::vector<std::string> out;
    for (const auto& c : root.children) {
        if (!c.visible) continue;
        if (c.type == "separator") out.push_back("-");
        else out.push_back(c.label + (c.enabled ? "" : "(off)"));
    }
    return out;
}

// The idle menu as the tray builds it: the version, the window, a new
// meeting, the last text (none yet), settings and the update check (off
// outside an installed bundle), help, status, contact, quit.
std::vector<std::string> idle_menu(const std::string& language, const std::string& version_label) {
    const auto t = tray_i18n::tray_labels(language);
    const auto m = tray_i18n::labels(language, "Vokra");
    return {version_label + "(off)", "-", m.open_app, "-", t.new_meeting, m.meetings, "-", t.copy_last_transcript + "(off)", "-",
            t.settings, t.check_updates + "(off)", "-", m.help, m.status, m.contact, "-", t.quit};
}

// The item's properties once it is active and has a non-empty `key`
// (within 10 s; what it had then, else).
std::map<std::string, std::string> active_item_with(const platform::testing::StatusNotifierWatcher& watcher,
                                                    const std::string& key) {
    std::map<std::string, std::string> props;
    within(10s, [&] {
        auto p = watcher.item_properties();
        if (p) props = *p;
        return p && props["Status"] == "Active" && !props[key].empty();
    });
    return props;
}

int entry_id(const ExportedMenuItem& root, const std::string& label) {
    for (const auto& c : root.children)
        if (c.label == label) return c.id;
    return -1;
}

TEST(DesktopOnXvfb, TrayRegistersExportsItsMenuInBothLanguagesAndOpensTheWindow) {
    platform::testing::PrivateDesktop desk;
    if (!desk.ok() || !desk.bus().ok()) GTEST_SKIP() << desk.error();
    Display* d = XOpenDisplay(desk.xvfb().display().c_str());
    ASSERT_NE(d, nullptr);
    XSetErrorHandler(ignore_x_errors);

    for (const std::string language : {"nb", "en"}) {
        SCOPED_TRACE(language);
        platform::testing::StatusNotifierWatcher watcher(desk.bus().address());
        ASSERT_TRUE(watcher.ok()) << watcher.error();
        store_settings(desk, R"({"app_language":")" + language + R"("})");
        Running app(desk, {"--start-hidden"});
        ASSERT_TRUE(watcher.wait_for_item(30s)) << app.out;
        // Its menu, read as soon as it shows (a host that opens it at once).
        ExportedMenuItem root;
        if (auto m = watcher.menu_layout()) root = *m;

        // The item: active, its own picture and no name of one that a theme
        // could answer, the version as its title.
        auto props = active_item_with(watcher, "Menu");
        ASSERT_TRUE(props["Status"] == "Active" && props.contains("Menu")) << app.out;
        for (const char* name : {"IconName", "IconThemePath", "AttentionIconName", "OverlayIconName"})
            EXPECT_EQ(props[name], "") << name;
        auto pictures = watcher.icon_pixmaps();
        EXPECT_TRUE(pictures && !pictures->empty());
        const std::string version = props["Title"];
        EXPECT_TRUE(version.starts_with("Vokra ")) << version;

        // The menu: the idle layout, whole from the item's first showing.
        EXPECT_EQ(read_menu(root), idle_menu(language, version)) << app.out;
        // Accelerators show as Ctrl.
        for (const auto& c : root.children)
            if (c.label == tray_i18n::tray_labels(language).quit) {
                EXPECT_EQ(c.shortcut, (std::vector<std::vector<std::string>>{{"Control", "q"}}));
            }

        // The main window starts hidden; "open_app" shows it.
        Window main = find_main(d);
        EXPECT_FALSE(viewable(d, main));
        const int open = entry_id(root, tray_i18n::labels(language, "Vokra").open_app);
        ASSERT_GT(open, 0);
        ASSERT_TRUE(watcher.click(open));
        EXPECT_TRUE(within(20s, [&] { return viewable(d, main = find_main(d)); })) << app.out;

        app.child->kill(SIGTERM);
        EXPECT_TRUE(app.child->wait_for(15s));
    }
    XCloseDisplay(d);
}

// NAME=value entries, one after another with `separator` between them.
std::map<std::string, std::string> variables_in(const std::string& text, char separator) {
    std::map<std::string, std::string> out;
    for (const auto part : text | std::views::split(separator)) {
        const std::string kv(part.begin(), part.end());
        if (const auto eq = kv.find('='); eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return out;
}

// The environment a process was started with (its /proc file).
std::map<std::string, std::string> environment_of(pid_t pid) {
    return variables_in(platform::read_file("/proc/" + std::to_string(pid) + "/environ").value_or(""), '\0');
}

// The children of the process whose command name begins with `comm` or
// whose command line holds `arg`.
std::vector<pid_t> children_of(pid_t parent, std::string_view comm, std::string_view arg = {}) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = platform::read_file(it->path() / "stat").value_or("");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        const std::string command = stat.substr(open + 1, close - open - 1);
        if (std::atol(stat.c_str() + close + 4) != parent) continue;
        const auto cmdline = platform::read_file(it->path() / "cmdline").value_or("");
        if ((!comm.empty() && command.starts_with(comm)) || (!arg.empty() && cmdline.find(arg) != std::string::npos))
            out.push_back(std::stoi(name));
    }
    return out;
}

// What the shell sets in its own environment for GTK and WebKit (the
// collector's signal; without a GPU, no GL) is for the program and WebKit's
// own processes: the programs it starts (the engine worker, and the
// desktop's opener with the help page chosen in the tray) get the user's
// environment as it was, a value the user set included, while the window's
// web process has the shell's.
TEST(DesktopOnXvfb, ProgramsItStartsGetTheUsersEnvironmentAndItsWebProcessTheShells) {
    platform::testing::PrivateDesktop desk;
    if (!desk.ok() || !desk.bus().ok()) GTEST_SKIP() << desk.error();
    constexpr std::array<const char*, 3> kNames{"JSC_SIGNAL_FOR_GC", "GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER"};
    // The three as "a|b|c", "-" where one is not set.
    const auto values = [&](const std::map<std::string, std::string>& env) {
        std::string out;
        for (const char* n : kNames) out += (out.empty() ? "" : "|") + (env.contains(n) ? env.at(n) : std::string("-"));
        return out;
    };
    const std::string shells = std::to_string(SIGRTMIN + 6) + "|disable|1";
    struct Case {
        const char* what;
        std::vector<std::optional<std::string>> users;  // kNames' values in the user's environment
        const char* children;
    } cases[] = {
        {"none set by the user", {std::nullopt, std::nullopt, std::nullopt}, "-|-|-"},
        {"two set by the user", {"41", "disable", std::nullopt}, "41|disable|-"},
    };
    const auto bin = desk.root() / "bin";
    std::filesystem::create_directories(bin);
    const auto opened = desk.root() / "opener-env";
    ASSERT_TRUE(platform::write_private_file(bin / "xdg-open", "#!/bin/sh\nenv > '" + opened.string() + ".part' && mv '" +
                                                                    opened.string() + ".part' '" + opened.string() + "'\n"));
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // A chosen model keeps its engine worker running for the program's life.
    store_settings(desk, R"({"app_language":"nb","selected_model":"planted"})");
    const auto models = desk.home() / ".local/share/no.vokra.desktop/models";
    std::filesystem::create_directories(models);
    dictation_test::write_planted_model(models / "planted.gguf");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(opened);
        platform::testing::StatusNotifierWatcher watcher(desk.bus().address());
        ASSERT_TRUE(watcher.ok()) << watcher.error();
        const char* path = std::getenv("PATH");
        std::vector<std::pair<std::string, std::optional<std::string>>> env{
            {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}, {"LIBGL_ALWAYS_SOFTWARE", "1"}};
        for (std::size_t i = 0; i < kNames.size(); ++i) env.emplace_back(kNames[i], c.users[i]);
        Running app(desk, {}, VOKRA_EXE, env);
        const pid_t pid = app.child->pid();
        // The three as each child had them, read while it runs (the first
        // engine worker may end once it has listed the devices; the model's
        // stays).
        std::map<pid_t, std::string> web, workers;
        EXPECT_TRUE(within(60s, [&] {
            const auto note = [&](std::map<pid_t, std::string>& seen, pid_t w) {
                if (const auto env = environment_of(w); !env.empty()) seen.try_emplace(w, values(env));
            };
            for (pid_t w : children_of(pid, "WebKitWebProces")) note(web, w);
            for (pid_t w : children_of(pid, {}, "--transcribe-worker")) note(workers, w);
            return !web.empty() && !workers.empty();
        })) << "web processes " << web.size() << ", engine workers " << workers.size() << "\n" << app.out;
        ASSERT_TRUE(watcher.wait_for_item(30s)) << app.out;
        ExportedMenuItem root;
        int help = -1;
        EXPECT_TRUE(within(10s, [&] {
            if (auto m = watcher.menu_layout()) root = *m;
            return (help = entry_id(root, tray_i18n::labels("nb", "Vokra").help)) > 0;
        }));
        ASSERT_TRUE(watcher.click(help));
        EXPECT_TRUE(within(20s, [&] { return std::filesystem::exists(opened); })) << "the opener never ran\n" << app.out;

        EXPECT_EQ(values(variables_in(platform::read_file(opened).value_or(""), '\n')), c.children)
            << "the desktop's opener";
        for (const auto& [w, got] : workers) EXPECT_EQ(got, c.children) << "the engine worker";
        for (const auto& [w, got] : web) EXPECT_EQ(got, shells) << "a web process";

        app.child->kill(SIGTERM);
        EXPECT_TRUE(app.child->wait_for(15s));
    }
}

// The tray's icon theme, which its pictures are drawn from, as GTK draws it:
// the idle look's name in it is a symbolic picture, drawn wholly in the
// given text colour (light on a dark panel, dark on a light one); asked for
// coloured icons, it gives the coloured picture. The drawn pictures are kept
// as files of the run.
TEST(DesktopOnXvfb, TheTrayPictureTakesThePanelsColour) {
    const std::string theme = (std::filesystem::path(VOKRA_EXE).parent_path() / "resources/resources/icons").string();
    const std::string name = "vokra-idle-symbolic";

    struct Panel {
        const char* name;
        std::uint32_t background, text;
    };
    for (const Panel panel : {Panel{"dark", 0x242424, 0xf6f5f4}, Panel{"light", 0xf6f5f4, 0x2e3436}}) {
        SCOPED_TRACE(panel.name);
        auto pic = platform::testing::panel_picture(theme, name, 22, panel.text, false);
        ASSERT_TRUE(pic) << pic.error();
        EXPECT_TRUE(pic->symbolic) << pic->file;
        EXPECT_TRUE(pic->file.ends_with("/vokra-idle-symbolic.svg")) << pic->file;
        // Every drawn pixel is the panel's text colour; only its cover varies.
        std::size_t drawn = 0, other = 0;
        constexpr int kScale = 8;
        platform::testing::Screenshot shot{pic->width * kScale, pic->height * kScale, {}};
        shot.rgb.assign(static_cast<std::size_t>(shot.width) * shot.height, panel.background);
        for (int y = 0; y < pic->height; ++y)
            for (int x = 0; x < pic->width; ++x) {
                const std::uint8_t* p = &pic->rgba[(static_cast<std::size_t>(y) * pic->width + x) * 4];
                if (p[3] == 0) continue;
                const std::uint32_t rgb = (p[0] << 16) | (p[1] << 8) | p[2];
                ++drawn;
                // Faint edge pixels carry the colour only up to rounding.
                if (p[3] >= 64)
                for (int shift : {16, 8, 0})
                    if (std::abs(static_cast<int>((rgb >> shift) & 0xff) - static_cast<int>((panel.text >> shift) & 0xff)) > 8) {
                        ++other;
                        break;
                    }
                const double a = p[3] / 255.0;
                auto mix = [&](int shift) {
                    return static_cast<std::uint32_t>(((rgb >> shift) & 0xff) * a + ((panel.background >> shift) & 0xff) * (1 - a));
                };
                for (int dy = 0; dy < kScale; ++dy)
                    for (int dx = 0; dx < kScale; ++dx)
                        shot.rgb[static_cast<std::size_t>(y * kScale + dy) * shot.width + x * kScale + dx] =
                            (mix(16) << 16) | (mix(8) << 8) | mix(0);
            }
        EXPECT_GT(drawn, 40u);
        EXPECT_EQ(other, 0u);
        EXPECT_TRUE(shot.save(platform::testing::screenshot_path(std::string("tray-on-") + panel.name + "-panel")));
    }

    auto coloured = platform::testing::panel_picture(theme, name, 22, 0xffffff, true);
    ASSERT_TRUE(coloured) << coloured.error();
    EXPECT_FALSE(coloured->symbolic);
    EXPECT_TRUE(coloured->file.ends_with("/vokra-idle.png")) << coloured->file;
    const auto png = platform::shell::decode_png_file(std::filesystem::path(VOKRA_EXE).parent_path() /
                                                      "resources/resources/vokra_idle.png");
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(coloured->rgba, png->rgba) << "the coloured picture is the tray's own";
}

using Pixmaps = std::vector<platform::testing::StatusNotifierWatcher::Pixmap>;

// A compositing manager on the desktop (`argv`: its command line), stopped
// by its pid; `as_installed`: with its configuration and themes from the
// machine's folders.
std::unique_ptr<sys::Child> start_compositor(const platform::testing::PrivateDesktop& desk,
                                             std::vector<std::string> argv, bool as_installed = false) {
    sys::SpawnRequest r;
    r.program = argv.front();
    r.args.assign(argv.begin() + 1, argv.end());
    r.search_path = true;
    r.env_changes = env_of(desk);
    if (as_installed) {
        r.env_changes.emplace_back("XDG_CONFIG_DIRS", std::nullopt);
        r.env_changes.emplace_back("XDG_DATA_DIRS", std::nullopt);
    }
    r.stdout_mode = sys::Stdio::Null;
    r.stderr_mode = sys::Stdio::Null;
    auto c = sys::process_spawner().spawn(r);
    return c ? std::move(*c) : nullptr;
}

// WCAG's relative luminance of an sRGB colour (0xRRGGBB) and the contrast of two.
double luminance(std::uint32_t rgb) {
    auto channel = [](std::uint32_t c) {
        const double v = c / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel((rgb >> 16) & 0xff) + 0.7152 * channel((rgb >> 8) & 0xff) + 0.0722 * channel(rgb & 0xff);
}
double contrast(std::uint32_t a, std::uint32_t b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What is wrong with the item's pictures on a panel of colour `panel`
// (empty: nothing): one picture at each of 16, 22, 24 and 32 px, square,
// ARGB32 of its size, a fair part drawn, and, laid on the panel, its body —
// the pixels farthest from the panel, an eighth of what it draws or more —
// at least 3:1 against it (the glyph where it stands out, else the rim round
// it).
std::string unreadable_on(const Pixmaps& pictures, std::uint32_t panel) {
    std::vector<int> sizes;
    for (const auto& p : pictures) sizes.push_back(p.width);
    if (sizes != std::vector<int>{16, 22, 24, 32}) return "sizes " + testing::PrintToString(sizes);
    for (const auto& p : pictures) {
        const std::string at = std::to_string(p.width) + " px: ";
        if (p.height != p.width) return at + "height " + std::to_string(p.height);
        if (p.data.size() != static_cast<std::size_t>(p.width) * p.height * 4)
            return at + std::to_string(p.data.size()) + " bytes";
        std::vector<std::uint32_t> laid;
        std::size_t drawn = 0;
        for (std::size_t i = 0; i < p.data.size(); i += 4) {
            const double a = p.data[i] / 255.0;
            drawn += a >= 0.5;
            std::uint32_t rgb = 0;
            for (int c = 0; c < 3; ++c) {
                const double mixed = p.data[i + 1 + c] * a + ((panel >> (16 - 8 * c)) & 0xff) * (1 - a);
                rgb = (rgb << 8) | static_cast<std::uint32_t>(std::lround(mixed));
            }
            laid.push_back(rgb);
        }
        auto distance = [&](std::uint32_t c) {
            int sum = 0;
            for (int shift : {16, 8, 0})
                sum += std::abs(static_cast<int>((c >> shift) & 0xff) - static_cast<int>((panel >> shift) & 0xff));
            return sum;
        };
        int far = 0;
        for (std::uint32_t c : laid) far = std::max(far, distance(c));
        std::size_t body = 0;
        double worst = 21;
        for (std::uint32_t c : laid)
            if (far > 0 && distance(c) * 10 >= far * 8) {
                ++body;
                worst = std::min(worst, contrast(c, panel));
            }
        if (drawn * 8 < laid.size() || body * 8 < drawn)
            return at + std::to_string(drawn) + " pixels drawn, " + std::to_string(body) + " of them its body";
        if (worst < 3.0) return at + "contrast " + std::to_string(worst) + ":1";
    }
    return {};
}

// A picture's ink: the commonest colour of its inner pixels (wholly drawn,
// their eight neighbours of the same colour), which the glyph has and its
// rim, narrower, has not.
std::uint32_t ink_of(const platform::testing::StatusNotifierWatcher::Pixmap& p) {
    auto at = [&](int x, int y) {
        const std::uint8_t* q = &p.data[(static_cast<std::size_t>(y) * p.width + x) * 4];
        return q[0] == 255 ? (std::uint32_t{q[1]} << 16) | (std::uint32_t{q[2]} << 8) | q[3] : 0xff000000u;
    };
    std::map<std::uint32_t, std::size_t> inner;
    for (int y = 1; y + 1 < p.height; ++y)
        for (int x = 1; x + 1 < p.width; ++x) {
            const std::uint32_t c = at(x, y);
            bool same = c != 0xff000000u;
            for (int dy = -1; dy <= 1 && same; ++dy)
                for (int dx = -1; dx <= 1 && same; ++dx) same = at(x + dx, y + dy) == c;
            if (same) ++inner[c];
        }
    std::pair<std::uint32_t, std::size_t> best{0xff000000u, 0};
    for (const auto& [c, n] : inner)
        if (n > best.second) best = {c, n};
    return best.first;
}

// The light panels and the dark ones: the item's pictures read on every
// one of them and on panels between (grey, blue, red), and are drawn for the
// panel's side, their ink at least 3:1 against each panel of it.
struct PanelSide {
    const char* name;
    std::vector<std::uint32_t> panels;
};
const PanelSide kLightPanels{"light", {0xffffff, 0xf6f5f4, 0xdedede}};
const PanelSide kDarkPanels{"dark", {0x000000, 0x242424, 0x3c3c3c}};
constexpr std::uint32_t kPanelsBetween[] = {0x808080, 0x3465a4, 0xa51d2d};

std::string unreadable_on(const Pixmaps& pictures, const PanelSide& side) {
    std::vector<std::uint32_t> every(std::begin(kPanelsBetween), std::end(kPanelsBetween));
    for (const PanelSide* s : {&kLightPanels, &kDarkPanels}) every.insert(every.end(), s->panels.begin(), s->panels.end());
    for (std::uint32_t panel : every)
        if (auto why = unreadable_on(pictures, panel); !why.empty()) {
            char colour[8];
            std::snprintf(colour, sizeof colour, "#%06x", panel);
            return std::string("on a panel of ") + colour + ": " + why;
        }
    for (const auto& p : pictures)
        for (std::uint32_t panel : side.panels)
            if (const std::uint32_t ink = ink_of(p); ink > 0xffffff || contrast(ink, panel) < 3.0) {
                char text[96];
                std::snprintf(text, sizeof text, "%d px: its ink #%06x on the %s panel #%06x", p.width, ink & 0xffffff,
                              side.name, panel);
                return text;
            }
    return {};
}

// The theme the XSETTINGS manager of display `d` names now (Net/ThemeName),
// read from its settings property; empty without a manager or the setting.
std::string xsettings_theme(Display* d) {
    const Window owner = XGetSelectionOwner(d, XInternAtom(d, "_XSETTINGS_S0", False));
    if (!owner) return "";
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, owner, XInternAtom(d, "_XSETTINGS_SETTINGS", False), 0, 1 << 16, False, AnyPropertyType,
                           &type, &format, &n, &after, &data) != Success || !data)
        return "";
    const std::string bytes(reinterpret_cast<const char*>(data), n);
    XFree(data);
    // A byte order, 3 unused, a serial and a count; then each setting: its
    // type (1 a string), 1 unused, its name's length (16 bits), the name
    // padded to 4, a serial, then (a string) its length (32 bits) and the
    // string padded to 4.
    if (bytes.size() < 12 || bytes[0] != 0) return "";  // written least significant byte first
    const auto word = [&](std::size_t at, int size) {
        std::uint32_t v = 0;
        for (int i = size - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    const auto pad = [](std::size_t len) { return (len + 3) / 4 * 4; };
    std::size_t at = 12;
    for (std::uint32_t i = 0, count = word(8, 4); i < count && at + 4 <= bytes.size(); ++i) {
        const int kind = static_cast<unsigned char>(bytes[at]);
        const std::size_t name_len = word(at + 2, 2);
        const std::string name = bytes.substr(at + 4, name_len);
        at += 4 + pad(name_len) + 4;
        if (kind == 0) {
            at += 4;
        } else if (kind == 1) {
            if (at + 4 > bytes.size()) return "";
            const std::size_t len = word(at, 4);
            if (name == "Net/ThemeName") return bytes.substr(at + 4, len);
            at += 4 + pad(len);
        } else {
            at += 8;
        }
    }
    return "";
}

// The item's pictures once they read on `side` (within 10 s); what came
// last, else, with why it does not.
std::pair<Pixmaps, std::string> pictures_for(const platform::testing::StatusNotifierWatcher& watcher,
                                             const PanelSide& side) {
    Pixmaps got;
    std::string why = "no pictures read";
    within(10s, [&] {
        auto p = watcher.icon_pixmaps();
        if (!p) {
            why = p.error();
            return false;
        }
        got = *p;
        why = unreadable_on(got, side);
        return why.empty();
    });
    return {got, why};
}

// A host that draws the item's own pictures (IconPixmap) gets the picture at
// every usual panel size, drawn for the panel's theme as the desktop's
// settings portal tells it, and follows the portal's changes; without a
// preference there, GTK's theme decides. A dark GTK theme that the desktop
// names through XSETTINGS (xsettingsd), by a name that says so, is the
// panel's whatever the portal says. Whichever the theme, the
// pictures read on a panel of the other side too (a panel whose theme says
// nothing of its colour).
TEST(DesktopOnXvfb, TheTrayItemSendsItsPicturesDrawnForThePanelsTheme) {
    platform::testing::PrivateDesktop desk;
    if (!desk.ok() || !desk.bus().ok()) GTEST_SKIP() << desk.error();
    platform::testing::SettingsPortal portal(desk.bus().address());
    ASSERT_TRUE(portal.ok()) << portal.error();
    portal.set_color_scheme(1);
    // GTK's own preference is dark too, for the step that leaves it to GTK.
    std::ofstream(desk.gtk_settings(), std::ios::app) << "gtk-application-prefer-dark-theme=1\n";
    platform::testing::StatusNotifierWatcher watcher(desk.bus().address());
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    Running app(desk, {"--start-hidden"});
    ASSERT_TRUE(watcher.wait_for_item(30s)) << app.out;

    // A wrong call to the item is an error, and the item goes on.
    EXPECT_FALSE(watcher.item_property("NoSuchProperty"));

    const auto conf = desk.home() / "xsettingsd.conf";
    std::unique_ptr<sys::Child> xsettings;
    Display* d = XOpenDisplay(desk.xvfb().display().c_str());
    ASSERT_NE(d, nullptr);
    struct Closed {
        Display* d;
        ~Closed() { XCloseDisplay(d); }
    } closed{d};
    // Named once xsettingsd says so. Its SIGHUP has two gaps: one that
    // comes after it has published its settings but before it has put its
    // handler in, ends it (it is started again); one that comes while it is
    // not waiting for the X server is taken only at its next X event (it
    // is sent again).
    auto name_theme = [&](const std::string& theme) {
        ASSERT_TRUE(platform::write_private_file(conf, "Net/ThemeName \"" + theme + "\"\n"));
        auto start = [&] { xsettings = start_compositor(desk, {"xsettingsd", "-c", conf.string()}); };
        if (!xsettings) start();
        else xsettings->kill(SIGHUP);
        ASSERT_TRUE(xsettings) << "xsettingsd could not be started";
        auto asked = std::chrono::steady_clock::now();
        EXPECT_TRUE(within(20s, [&] {
            if (xsettings_theme(d) == theme) return true;
            if (!xsettings || xsettings->try_wait()) {
                start();
            } else if (std::chrono::steady_clock::now() - asked > 500ms) {
                xsettings->kill(SIGHUP);
                asked = std::chrono::steady_clock::now();
            }
            return false;
        })) << "xsettingsd does not name " << theme << " (it names «" << xsettings_theme(d) << "»)";
    };

    struct Step {
        const char* what;
        std::uint32_t scheme;
        const char* named;  // the theme the desktop names from here on (none: GTK's settings file's)
        const PanelSide& side;
    };
    const Step steps[] = {{"the portal says dark", 1, nullptr, kDarkPanels},
                          {"the portal says light", 2, nullptr, kLightPanels},
                          {"no preference: GTK's dark theme", 0, nullptr, kDarkPanels},
                          {"the portal says light again", 2, nullptr, kLightPanels},
                          {"the desktop names Adwaita-dark, the portal says light", 2, "Adwaita-dark", kDarkPanels},
                          {"the desktop names Adwaita, the portal says light", 2, "Adwaita", kLightPanels},
                          {"the desktop names Adwaita, the portal says dark", 1, "Adwaita", kDarkPanels},
                          {"the desktop names Arc-Darker, the portal says light", 2, "Arc-Darker", kDarkPanels}};
    std::map<std::string, Pixmaps> seen;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.named) name_theme(step.named);
        ASSERT_FALSE(HasFatalFailure());
        portal.set_color_scheme(step.scheme);
        auto [pictures, why] = pictures_for(watcher, step.side);
        EXPECT_EQ(why, "") << app.out;
        if (auto [at, fresh] = seen.emplace(step.side.name, pictures); !fresh) { EXPECT_EQ(at->second, pictures); }
    }
    EXPECT_NE(seen["light"], seen["dark"]);
    app.child->kill(SIGTERM);
    EXPECT_TRUE(app.child->wait_for(15s));
}

// Phase 1 on the real tray: a forwarded toggle starts a recording from the
// test's own microphone and the item shows the recording picture; the next
// toggle ends the take (silence here) and the item is idle again.
TEST(DesktopOnXvfb, ARecordingShowsItsPictureInTheTrayUntilItEnds) {
    const auto exe_dir = std::filesystem::path(VOKRA_EXE).parent_path();
    if (!std::filesystem::exists(exe_dir / "resources" / audio_toolkit::vad::kSileroModelResource))
        GTEST_SKIP() << "tools/setup.sh writes the Silero GGUF file";
    platform::testing::PrivateDesktop desk;
    if (!desk.ok() || !desk.bus().ok()) GTEST_SKIP() << desk.error();
    platform::testing::PulseDaemon pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    auto mic = pulse.add_pipe_source("mic", "Test Mic");
    ASSERT_TRUE(mic);
    ASSERT_TRUE(pulse.pactl({"set-default-source", "mic"}));
    mic->start();
    platform::testing::StatusNotifierWatcher watcher(desk.bus().address());
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    store_settings(desk, R"({"audio_feedback":false,"always_on_microphone":false})");
    Running app(desk, {"--start-hidden"}, VOKRA_EXE, {{"PULSE_SERVER", pulse.server()}});
    ASSERT_TRUE(watcher.wait_for_item(30s)) << app.out;
    // The pictures sent: the recording's are its own.
    auto [idle, idle_why] = pictures_for(watcher, kLightPanels);
    ASSERT_EQ(idle_why, "");
    auto shows_idle = [&](bool wanted) {
        auto p = watcher.icon_pixmaps();
        return p && (*p == idle) == wanted;
    };
    auto toggle = [&] {
        Running t(desk, {"--toggle-transcription"});
        ASSERT_TRUE(t.child->wait_for(20s));
        EXPECT_EQ(t.child->status()->code, 0);
    };
    toggle();
    EXPECT_TRUE(within(10s, [&] { return shows_idle(false); })) << app.out;
    EXPECT_EQ(app.count("Failed to start recording"), 0u) << app.out;
    auto [recording, recording_why] = pictures_for(watcher, kLightPanels);
    EXPECT_EQ(recording_why, "");
    EXPECT_NE(recording, idle);
    toggle();
    EXPECT_TRUE(within(20s, [&] { return shows_idle(true); })) << app.out;
    app.child->kill(SIGTERM);
    EXPECT_TRUE(app.child->wait_for(15s));
}

// A missing picture: the program, hard-linked beside a resource folder
// without the idle pictures (the program finds its resources and its
// desktop module beside itself), logs both lines and still exports its menu.
TEST(DesktopOnXvfb, TrayWithoutItsIdlePictureLogsItAndStillHasItsMenu) {
    platform::testing::PrivateDesktop desk;
    if (!desk.ok() || !desk.bus().ok()) GTEST_SKIP() << desk.error();
    namespace fs = std::filesystem;
    platform::testing::TempDir copy("vokra-no-icon");
    const fs::path built = fs::path(VOKRA_EXE).parent_path() / "resources/resources";
    std::error_code ec;
    // The launcher, the program it runs and the program's desktop module beside them.
    for (const char* name : {"vokra", "vokra-app", "libvokra-desktop.so"}) {
        fs::create_hard_link(fs::path(VOKRA_EXE).parent_path() / name, copy.path() / name, ec);
        if (ec) VOKRA_SKIP_HERE() << "no hard link to the program: " << ec.message();
    }
    fs::create_directories(copy.path() / "resources/resources");
    for (const auto& e : fs::directory_iterator(built))
        if (!e.path().filename().string().starts_with("vokra_idle"))
            fs::create_symlink(e.path(), copy.path() / "resources/resources" / e.path().filename());

    platform::testing::StatusNotifierWatcher watcher(desk.bus().address());
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    Running app(desk, {"--start-hidden"}, (copy.path() / "vokra").string());
    ASSERT_TRUE(watcher.wait_for_item(30s)) << app.out;
    std::string icon;
    ASSERT_TRUE(within(10s, [&] {
        std::lock_guard lk(app.mu);
        const auto at = app.out.find("Failed to load tray icon 'resources/vokra_idle");
        if (at == std::string::npos) return false;
        constexpr size_t kLead = sizeof("Failed to load tray icon '") - 1;
        icon = app.out.substr(at + kLead, app.out.find('\'', at + kLead) - at - kLead);
        return app.out.find("Tray icon '" + icon + "' is not loaded") != std::string::npos;
    })) << app.out;
    ExportedMenuItem root;
    EXPECT_TRUE(within(10s, [&] {
        auto m = watcher.menu_layout();
        if (m) root = *m;
        return m && !root.children.empty() && read_menu(root) == idle_menu("nb", root.children[0].label);
    })) << testing::PrintToString(read_menu(root));
    app.child->kill(SIGTERM);
    EXPECT_TRUE(app.child->wait_for(15s));
}

// The window's input region as rectangles (an empty list lets every click
// through).
std::vector<XRectangle> input_region(Display* d, Window w) {
    int n = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(d, w, ShapeInput, &n, &ordering);
    std::vector<XRectangle> out(rects, rects + n);
    if (rects) XFree(rects);
    return out;
}

void click_at(Display* d, int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
}

TEST(DesktopOnXvfb, PillRestsAtTheRightEdgeAndLetsClicksPastItOnly) {
    platform::testing::PrivateDesktop desk(wide_screen());
    if (!desk.ok()) GTEST_SKIP() << desk.error();
    Display* d = XOpenDisplay(desk.xvfb().display().c_str());
    ASSERT_NE(d, nullptr);
    XSetErrorHandler(ignore_x_errors);
    int ev_base = 0, err_base = 0;
    ASSERT_TRUE(XShapeQueryExtension(d, &ev_base, &err_base));

    // A client below: the whole screen, mapped before the program's windows.
    XSetWindowAttributes wa{};
    wa.override_redirect = True;
    wa.event_mask = ButtonPressMask;
    Window below = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1440, 900, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWEventMask, &wa);
    XMapWindow(d, below);
    XSync(d, False);

    store_settings(desk, R"({"sorvi":{"pille":{"alltid":true,"valgt":true,"hoyre":true}}})");
    Running app(desk, {"--start-hidden"});
    const int x = 1044, y = 366;
    std::string seen;
    const Window w = resting_pill_at(d, x, y, seen);
    ASSERT_NE(w, 0u) << seen << "\n" << app.out;

    auto pressed_below = [&] {
        XEvent ev;
        bool got = false;
        while (XCheckWindowEvent(d, below, ButtonPressMask, &ev)) got = true;
        return got;
    };
    // Outside the pill (the window's top left): the input region is empty,
    // and the click lands on the client below.
    XTestFakeMotionEvent(d, -1, x + 20, y + 20, CurrentTime);
    XFlush(d);
    ASSERT_TRUE(within(5s, [&] { return input_region(d, w).empty(); }));
    click_at(d, x + 20, y + 20);
    EXPECT_TRUE(within(5s, pressed_below));

    // On the pill (centred, 6 px above the bottom, 32 px high): the window
    // takes input there, the click reaches the pill, which presses the
    // dictation binding, and nothing reaches the client below.
    const int px = x + 200, py = y + 168 - 6 - 16;
    XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
    XFlush(d);
    ASSERT_TRUE(within(20s, [&] { return !input_region(d, w).empty(); })) << app.out;
    // The press reaches the dictation road, which finds no sound server here.
    const auto failed_before = app.count("Failed to start recording");
    click_at(d, px, py);
    EXPECT_TRUE(within(10s, [&] { return app.count("Failed to start recording") > failed_before; })) << app.out;
    EXPECT_FALSE(pressed_below());

    app.child->kill(SIGTERM);
    EXPECT_TRUE(app.child->wait_for(15s));
    XCloseDisplay(d);
}

// One key pressed and released with XTest, with modifiers held around it.
void press_keys(Display* d, KeySym key, std::initializer_list<KeySym> held = {}) {
    for (KeySym m : held) XTestFakeKeyEvent(d, XKeysymToKeycode(d, m), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), False, CurrentTime);
    for (KeySym m : held) XTestFakeKeyEvent(d, XKeysymToKeycode(d, m), False, CurrentTime);
    XFlush(d);
}

// The About item of the application menu, from the keyboard (F10 opens the
// menu bar's first menu, whose first item it is), in the window's language:
// the dialog's title, the program's icon as its picture (never the missing-
// image sign) and its close button labelled in that language, which its
// access key proves (Alt with the label's underlined letter closes it; the
// other language's letter does not). Each dialog is kept as a screenshot.
TEST(DesktopOnXvfb, AboutDialogShowsTheIconAndSpeaksTheWindowsLanguage) {
    struct Case {
        const char* language;
        const char* title;
        KeySym closes;
        KeySym does_not;
    } cases[] = {{"nb", "Om Vokra", XK_l, XK_c}, {"en", "About Vokra", XK_c, XK_l}};
    for (const auto& c : cases) {
        platform::testing::PrivateDesktop desk;
        if (!desk.ok()) GTEST_SKIP() << desk.error();
        Display* d = XOpenDisplay(desk.xvfb().display().c_str());
        ASSERT_NE(d, nullptr);
        XSetErrorHandler(ignore_x_errors);
        store_settings(desk, std::string(R"({"app_language":")") + c.language + R"(","onboarding_completed":true})");
        Running app(desk, {});
        Window w = 0;
        ASSERT_TRUE(within(30s, [&] { return viewable(d, w = find_main(d)); })) << app.out;
        ASSERT_TRUE(within(30s, [&] { return pixels_of(d, w, 0xeef1e8) > 10000; })) << app.out;

        Window about = 0;
        ASSERT_TRUE(within(20s, [&] {
            if (viewable(d, about = find_titled(d, c.title))) return true;
            XSetInputFocus(d, w, RevertToParent, CurrentTime);
            press_keys(d, XK_F10);
            std::this_thread::sleep_for(300ms);
            press_keys(d, XK_Down);
            press_keys(d, XK_Return);
            return within(2s, [&] { return viewable(d, about = find_titled(d, c.title)); });
        })) << c.language << ": no dialog titled " << c.title << "\n" << app.out;
        // Drawn: the icon's dark green fills a good part of its 128 px picture.
        platform::testing::Screenshot shot;
        EXPECT_TRUE(within(10s, [&] {
            auto got = platform::testing::capture(d, about);
            if (got) shot = *got;
            return got && got->count(0x1f4d3a) > 4000;
        })) << c.language << ": the dialog shows no icon";
        auto saved = shot.save(platform::testing::screenshot_path(std::string("about-dialog-") + c.language));
        EXPECT_TRUE(saved) << (saved ? "" : saved.error());

        XSetInputFocus(d, about, RevertToParent, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(200ms);
        press_keys(d, c.does_not, {XK_Alt_L});
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(viewable(d, about)) << c.language << ": the other language's access key closed it";
        XSetInputFocus(d, about, RevertToParent, CurrentTime);
        press_keys(d, c.closes, {XK_Alt_L});
        EXPECT_TRUE(within(5s, [&] { return !viewable(d, find_titled(d, c.title)); }))
            << c.language << ": the close button's access key did not close it";

        app.child->kill(SIGTERM);
        EXPECT_TRUE(app.child->wait_for(15s));
        XCloseDisplay(d);
    }
}

}  // namespace

// The windows a window manager lists as its clients (_NET_CLIENT_LIST).
std::vector<Window> client_list(Display* d) {
    Atom type;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    std::vector<Window> out;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 4096, False,
                           XA_WINDOW, &type, &format, &n, &left, &data) == Success &&
        data) {
        for (unsigned long i = 0; i < n; ++i) out.push_back(reinterpret_cast<Window*>(data)[i]);
    }
    if (data) XFree(data);
    return out;
}

Window parent_of(Display* d, Window w) {
    Window root, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
    if (kids) XFree(kids);
    return parent;
}

// A window for a failure's message: its id, title (or its nearest titled
// ancestor's), class, box and whether the window manager leaves it alone.
std::string describe(Display* d, Window w) {
    if (w == 0) return "none";
    if (w == PointerRoot) return "pointer root";
    std::string out = std::to_string(w);
    for (Window at = w; at && at != DefaultRootWindow(d); at = parent_of(d, at)) {
        std::string name = utf8_title(d, at);
        if (char* fetched = nullptr; name.empty() && XFetchName(d, at, &fetched) && fetched) {
            name = fetched;
            XFree(fetched);
        }
        if (!name.empty()) {
            out += std::string(at == w ? " \"" : " in \"") + name + "\"";
            break;
        }
    }
    XClassHint cls{};
    if (XGetClassHint(d, w, &cls)) {
        out += std::string(" class ") + (cls.res_name ? cls.res_name : "") + "/" + (cls.res_class ? cls.res_class : "");
        if (cls.res_name) XFree(cls.res_name);
        if (cls.res_class) XFree(cls.res_class);
    }
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, w, &a))
        out += " " + std::to_string(a.width) + "x" + std::to_string(a.height) + (a.override_redirect ? " unmanaged" : "") +
               (a.map_state == IsViewable ? " shown" : " not shown");
    return out;
}

// A window manager on the desktop, running once it has set its check window
// on the root (_NET_SUPPORTING_WM_CHECK) and, for openbox, once it has run
// its start-up command: openbox sets the check window before it takes over
// the windows already there, and a client mapped in between is left
// unmapped. Stopped by its pid.
struct WindowManager {
    std::unique_ptr<sys::Child> child;
    // `more_config` is added to i3's configuration.
    WindowManager(const platform::testing::PrivateDesktop& desk, Display* d, const std::string& name,
                  const std::string& more_config = "") {
        sys::SpawnRequest r;
        r.program = name;
        r.search_path = true;
        std::filesystem::path started;
        if (name == "i3") {
            // No bar and no start-up wizard: a configuration of the test's own.
            const auto config = desk.home() / "i3-config";
            platform::write_private_file(config, "font pango:monospace 8\nfocus_follows_mouse no\n" + more_config);
            r.args = {"-c", config.string()};
        } else if (name == "openbox") {
            started = desk.home() / "openbox-started";
            r.args = {"--sm-disable", "--startup", "touch " + started.string()};
        } else if (name == "fluxbox") {
            r.args = {"-no-slit", "-no-toolbar"};
        }
        r.env_changes = env_of(desk);
        // The manager as installed: its configuration and theme from the
        // machine's folders (openbox ends without a theme).
        r.env_changes.emplace_back("XDG_CONFIG_DIRS", std::nullopt);
        r.env_changes.emplace_back("XDG_DATA_DIRS", std::nullopt);
        r.stdout_mode = sys::Stdio::Null;
        r.stderr_mode = sys::Stdio::Null;
        auto c = sys::process_spawner().spawn(r);
        if (c) child = std::move(*c);
        running_ = child && within(20s, [&] {
            if (!started.empty() && !std::filesystem::exists(started)) return false;
            return platform::testing::window_manager_runs(d);
        });
    }
    ~WindowManager() {
        if (!child || child->status()) return;
        child->kill(SIGTERM);
        if (!child->wait_for(5s)) {
            child->kill(SIGKILL);
            child->wait_for(5s);
        }
    }
    bool running() const { return running_; }

private:
    bool running_ = false;
};

// A panel without a StatusNotifier host, only an XEmbed system tray (i3's
// bar): the tray's picture stands in it, and leaves it for the item once a
// watcher comes.
TEST(DesktopOnXvfb, WithoutAWatcherTheTrayStandsInTheXEmbedTray) {
    platform::testing::PrivateDesktop desk;
    if (!desk.ok() || !desk.bus().ok()) GTEST_SKIP() << desk.error();
    Display* d = XOpenDisplay(desk.xvfb().display().c_str());
    ASSERT_NE(d, nullptr);
    XSetErrorHandler(ignore_x_errors);
    WindowManager wm(desk, d, "i3", kI3BarWithTray);
    ASSERT_TRUE(wm.running()) << "i3 did not start";
    Window bar = 0;
    ASSERT_TRUE(within(20s, [&] {
        return (bar = find_window(d, [](std::string_view t) { return t.starts_with("i3bar for output"); }, true)) != 0;
    })) << "no bar";
    // The tray icon: the program's window that the bar holds.
    auto docked = [&] {
        Window w = find_window(d, names_the_tray_plug, true, bar);
        return w && viewable(d, w) ? w : 0;
    };
    Running app(desk, {"--start-hidden"});
    EXPECT_TRUE(within(30s, [&] { return docked() != 0; })) << app.out;

    platform::testing::StatusNotifierWatcher watcher(desk.bus().address());
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    EXPECT_TRUE(watcher.wait_for_item(20s)) << app.out;
    EXPECT_TRUE(within(10s, [&] { return docked() == 0; })) << "still in the XEmbed tray";
    app.child->kill(SIGTERM);
    EXPECT_TRUE(app.child->wait_for(15s));
    XCloseDisplay(d);
}

// The test's own sound server whose default source is a microphone that
// sends silence.
struct SilentMicrophone {
    platform::testing::PulseDaemon pulse;
    std::unique_ptr<platform::testing::PipeSource> source;
    SilentMicrophone() {
        if (!pulse.ok() || !(source = pulse.add_pipe_source("mic", "Test Mic"))) return;
        if (!pulse.pactl({"set-default-source", "mic"})) source.reset();
        if (source) source->start();
    }
    bool ok() const { return pulse.ok() && source; }
};

// A bare i3 with its bar, which holds an XEmbed tray, and no notification
// service: a take the microphone heard nothing in is told on the tray's
// picture (its title, which its tooltip shows and a screen reader reads);
// the user's own start of the program brings the window, and the picture
// says only the version again.
TEST(DesktopOnXvfb, WithoutNoticesABackgroundEventIsToldInTheXEmbedTray) {
    const auto exe_dir = std::filesystem::path(VOKRA_EXE).parent_path();
    if (!std::filesystem::exists(exe_dir / "resources" / audio_toolkit::vad::kSileroModelResource))
        GTEST_SKIP() << "tools/setup.sh writes the Silero GGUF file";
    platform::testing::PrivateDesktop desk;
    if (!desk.ok() || !desk.bus().ok()) GTEST_SKIP() << desk.error();
    Display* d = XOpenDisplay(desk.xvfb().display().c_str());
    ASSERT_NE(d, nullptr);
    XSetErrorHandler(ignore_x_errors);
    WindowManager wm(desk, d, "i3", kI3BarWithTray);
    ASSERT_TRUE(wm.running()) << "i3 did not start";
    SilentMicrophone mic;
    ASSERT_TRUE(mic.ok()) << mic.pulse.error();
    store_settings(desk,
                   R"({"app_language":"nb","audio_feedback":false,"always_on_microphone":false,"onboarding_completed":true})");
    Running app(desk, {"--start-hidden"}, VOKRA_EXE, {{"PULSE_SERVER", mic.pulse.server()}});
    // The picture the bar holds: the window whose title (read as UTF-8,
    // _NET_WM_NAME) begins with the version; made again when the program
    // shows its tray again at a second start.
    auto plug_title = [&] {
        const Window w = find_window_where(
            d, [&](Window w) { return utf8_title(d, w).starts_with("Vokra ") && viewable(d, w); }, true);
        return w ? utf8_title(d, w) : std::string();
    };
    std::string title;
    auto plug_titled = [&](auto holds) {
        return within(30s, [&] { return holds(title = plug_title()); });
    };
    ASSERT_TRUE(plug_titled([](const std::string& t) { return t.starts_with("Vokra "); })) << title << "\n" << app.out;
    const std::string at_rest = title;
    ASSERT_TRUE(within(30s, [&] { return app.count("oppstart: login start") > 0; })) << app.out;

    hand_over(desk, "--toggle-transcription");
    EXPECT_TRUE(within(30s, [&] { return app.count("Microphone stream initialized") > 0; })) << app.out;
    std::this_thread::sleep_for(1500ms);
    hand_over(desk, "--toggle-transcription");
    EXPECT_TRUE(within(20s, [&] { return app.count("the whole take was silence") > 0; })) << app.out;
    EXPECT_TRUE(plug_titled([&](const std::string& t) {
        return t.starts_with(at_rest + " — Mikrofonen svarer ikke. ") && t.find("stillhet") != std::string::npos;
    })) << title << "\n" << app.out;
    EXPECT_EQ(app.count("the tray's notice is cleared"), 0u);

    Running second(desk, {});
    ASSERT_TRUE(second.child->wait_for(20s));
    EXPECT_TRUE(within(20s, [&] { return app.count("the tray's notice is cleared") > 0; })) << app.out;
    EXPECT_TRUE(plug_titled([&](const std::string& t) { return t == at_rest; })) << title;
    app.child->kill(SIGTERM);
    EXPECT_TRUE(app.child->wait_for(15s));
    XCloseDisplay(d);
}

// The user's client: an ordinary top-level window the manager maps and
// focuses, and the focus sampled on a display connection of its own while
// it is watched: every other window that held it.
struct FocusedClient {
    Display* d;
    std::string display;
    Window client = 0;
    std::atomic<bool> sampling{false};
    std::mutex mu;
    std::vector<Window> foreign;
    std::thread sampler;

    FocusedClient(Display* dpy, std::string name, bool watch_at_once = true) : d(dpy), display(std::move(name)) {
        client = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 300, 200, 0, 0, 0xffffff);
        XStoreName(d, client, "Editor");
        XMapWindow(d, client);
        XSync(d, False);
        held_ = within(20s, [&] {
            if (viewable(d, client) && holder() != client) XSetInputFocus(d, client, RevertToParent, CurrentTime);
            XSync(d, False);
            return holder() == client;
        });
        if (held_ && watch_at_once) watch();
    }
    ~FocusedClient() { stop(); }
    bool focused() const { return held_; }
    Window holder() {
        Window f = 0;
        int revert = 0;
        XGetInputFocus(d, &f, &revert);
        return f;
    }
    void watch() {
        sampling = true;
        sampler = std::thread([this] {
            Display* s = XOpenDisplay(display.c_str());
            if (!s) return;
            while (sampling) {
                Window f = 0;
                int revert = 0;
                XGetInputFocus(s, &f, &revert);
                if (f != client) {
                    std::lock_guard lk(mu);
                    if (foreign.empty() || foreign.back() != f) foreign.push_back(f);
                }
                std::this_thread::sleep_for(5ms);
            }
            XCloseDisplay(s);
        });
    }
    std::vector<Window> stop() {
        sampling = false;
        if (sampler.joinable()) sampler.join();
        std::lock_guard lk(mu);
        return foreign;
    }

private:
    bool held_ = false;
};

// The pill under a window manager (i3, a tiling one; openbox, a stacking
// one), with an X client holding the focus: the window manager never manages
// the pill (not framed, tiled or listed among its clients), and the focus,
// sampled all along, never leaves the client while the resting pill appears,
// turns into the recording pill, hides and rests again.
class PillUnderAWindowManager : public ::testing::TestWithParam<std::string> {};

TEST_P(PillUnderAWindowManager, NeverTakesTheFocusNorIsManaged) {
    const auto exe_dir = std::filesystem::path(VOKRA_EXE).parent_path();
    if (!std::filesystem::exists(exe_dir / "resources" / audio_toolkit::vad::kSileroModelResource))
        GTEST_SKIP() << "tools/setup.sh writes the Silero GGUF file";
    platform::testing::PrivateDesktop desk(wide_screen());
    if (!desk.ok() || !desk.bus().ok()) GTEST_SKIP() << desk.error();
    Display* d = XOpenDisplay(desk.xvfb().display().c_str());
    ASSERT_NE(d, nullptr);
    XSetErrorHandler(ignore_x_errors);
    WindowManager wm(desk, d, GetParam());
    ASSERT_TRUE(wm.running()) << GetParam() << " did not start";

    FocusedClient user(d, desk.xvfb().display());
    ASSERT_TRUE(user.focused()) << "the client never held the focus";
    std::atomic<Window> pill_seen{0};

    SilentMicrophone mic;
    ASSERT_TRUE(mic.ok()) << mic.pulse.error();
    store_settings(desk, R"({"audio_feedback":false,"always_on_microphone":false})");
    Running app(desk, {"--start-hidden"}, VOKRA_EXE, {{"PULSE_SERVER", mic.pulse.server()}});

    Window pill = 0;
    auto pill_sized = [&](int height) {
        pill = find_window(d, [](std::string_view t) { return t == "Tar opp"; }, true);
        if (pill) pill_seen = pill;
        XWindowAttributes a{};
        return viewable(d, pill) && XGetWindowAttributes(d, pill, &a) && a.height == height;
    };
    auto unmanaged = [&] {
        const auto listed = client_list(d);
        EXPECT_EQ(std::count(listed.begin(), listed.end(), pill), 0) << "the pill is among the manager's clients";
        EXPECT_EQ(parent_of(d, pill), DefaultRootWindow(d)) << "the pill is framed";
    };
    ASSERT_TRUE(within(30s, [&] { return pill_sized(168); })) << app.out;
    unmanaged();

    // The recording is cancelled, not ended: the test's microphone sends
    // silence, and a silent take has a word about the microphone told
    // (BackgroundEventUnderAWindowManager below).
    hand_over(desk, "--toggle-transcription");
    EXPECT_TRUE(within(30s, [&] { return app.count("Microphone stream initialized") > 0; })) << app.out;
    EXPECT_TRUE(within(20s, [&] { return viewable(d, pill); })) << app.out;
    unmanaged();
    hand_over(desk, "--cancel");
    EXPECT_TRUE(within(30s, [&] { return pill_sized(168); })) << app.out;
    unmanaged();
    // Time for the resting pill to come back and for a late focus change.
    std::this_thread::sleep_for(3s);

    const auto foreign = user.stop();
    std::string took;
    for (Window f : foreign) took += "\n  " + describe(d, f);
    EXPECT_TRUE(foreign.empty()) << "the focus left the client for" << took << "\n" << app.out;
    app.child->kill(SIGTERM);
    EXPECT_TRUE(app.child->wait_for(15s));
    XCloseDisplay(d);
}

INSTANTIATE_TEST_SUITE_P(DesktopOnXvfb, PillUnderAWindowManager, ::testing::Values("i3", "openbox"),
                         [](const auto& info) { return info.param; });

// A take the microphone heard nothing in, under a window manager, with an X
// client holding the focus and the main window hidden at launch: the word
// about the microphone goes to the desktop's notification service, and the
// main window stays hidden, so the client keeps the focus all along, also
// under the managers that give every window they map the focus (IceWM,
// fluxbox, JWM). The user's click on the notice brings the main window
// forward with the focus. Without a notification service (a bare IceWM) the
// window stays hidden too: the tray, the pill and the main window hold the
// word (WithoutNoticesABackgroundEventIsToldInTheXEmbedTray), and the user's
// own start of the program brings the window.
struct BackgroundCase {
    std::string wm;
    bool notification_service;
    friend void PrintTo(const BackgroundCase& c, std::ostream* os) {
        *os << c.wm << (c.notification_service ? " with" : " without") << " a notification service";
    }
};

class BackgroundEventUnderAWindowManager : public ::testing::TestWithParam<BackgroundCase> {};

TEST_P(BackgroundEventUnderAWindowManager, IsToldInANoticeAndLeavesTheFocus) {
    const auto exe_dir = std::filesystem::path(VOKRA_EXE).parent_path();
    if (!std::filesystem::exists(exe_dir / "resources" / audio_toolkit::vad::kSileroModelResource))
        GTEST_SKIP() << "tools/setup.sh writes the Silero GGUF file";
    platform::testing::PrivateDesktop desk(wide_screen());
    if (!desk.ok() || !desk.bus().ok()) GTEST_SKIP() << desk.error();
    Display* d = XOpenDisplay(desk.xvfb().display().c_str());
    ASSERT_NE(d, nullptr);
    XSetErrorHandler(ignore_x_errors);
    WindowManager wm(desk, d, GetParam().wm);
    ASSERT_TRUE(wm.running()) << GetParam().wm << " did not start";
    FocusedClient user(d, desk.xvfb().display(), false);
    ASSERT_TRUE(user.focused()) << "the client never held the focus";
    std::optional<platform::testing::NotificationDaemon> notices;
    if (GetParam().notification_service) {
        notices.emplace(desk.bus().address());
        ASSERT_TRUE(notices->ok()) << notices->error();
    }

    SilentMicrophone mic;
    ASSERT_TRUE(mic.ok()) << mic.pulse.error();
    store_settings(desk,
                   R"({"app_language":"nb","audio_feedback":false,"always_on_microphone":false,"onboarding_completed":true})");
    Running app(desk, {"--start-hidden"}, VOKRA_EXE, {{"PULSE_SERVER", mic.pulse.server()}});
    ASSERT_TRUE(within(30s, [&] { return app.count("oppstart: login start") > 0; })) << app.out;
    // The main window of a start hidden gets its title only with its page:
    // a large window of the program's, below the manager's frames too.
    const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    const auto pid = static_cast<unsigned long>(app.child->pid());
    std::function<bool(Window)> large_of_program = [&](Window under) {
        Window root, parent, *kids = nullptr;
        unsigned n = 0;
        bool found = false;
        if (!XQueryTree(d, under, &root, &parent, &kids, &n)) return false;
        for (unsigned i = 0; i < n && !found; ++i) {
            XWindowAttributes a{};
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, left = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d, kids[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &left,
                                   &data) == Success &&
                data && count == 1 && *reinterpret_cast<unsigned long*>(data) == pid)
                found = XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && a.width >= 400 &&
                        a.height >= 300;
            if (data) XFree(data);
            if (!found) found = large_of_program(kids[i]);
        }
        if (kids) XFree(kids);
        return found;
    };
    auto main_shown = [&] { return large_of_program(DefaultRootWindow(d)); };
    ASSERT_FALSE(main_shown());
    user.watch();
    // The press, then the microphone opened for it: under load each step
    // gets its own bound, and a failure names the one that did not come.
    hand_over(desk, "--toggle-transcription");
    EXPECT_TRUE(within(60s, [&] { return app.count("A second launch asks for --toggle-transcription") == 1; }))
        << "the press never reached the program\n" << app.out;
    EXPECT_TRUE(within(30s, [&] { return app.count("Microphone stream initialized") > 0; })) << app.out;
    std::this_thread::sleep_for(1500ms);
    hand_over(desk, "--toggle-transcription");
    EXPECT_TRUE(within(20s, [&] { return app.count("the whole take was silence") > 0; })) << app.out;
    std::uint32_t notice = 0;
    if (notices) {
        const bool told = notices->wait_for(1, 20s);
        EXPECT_TRUE(told) << "no notice\n" << app.out;
        const auto got = told ? notices->received() : std::vector<platform::testing::NotificationDaemon::Received>(1);
        EXPECT_EQ(got[0].summary, "Mikrofonen svarer ikke");
        EXPECT_NE(got[0].body.find("stillhet"), std::string::npos) << got[0].body;
        EXPECT_EQ(got[0].app_name, "Vokra");
        EXPECT_EQ(got[0].hints.count("desktop-entry") ? got[0].hints.at("desktop-entry") : "", VOKRA_APP_IDENTIFIER);
        EXPECT_EQ(got[0].actions, (std::vector<std::string>{"default", "Åpne Vokra"}));
        notice = got[0].id;
    } else {
        EXPECT_TRUE(within(20s, [&] { return app.count("was not shown") > 0; })) << app.out;
    }
    // Time for a late window or focus change.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(main_shown()) << "the main window was shown for a background event";
    const auto foreign = user.stop();
    std::string took;
    for (Window f : foreign) took += "\n  " + describe(d, f);
    EXPECT_TRUE(foreign.empty()) << "the focus left the client for" << took;

    // The user's own request (a click on the notice, or a second launch)
    // brings the window forward with the focus.
    if (notices && notice) {
        ASSERT_TRUE(notices->click(notice));
    } else {
        Running second(desk, {});
        ASSERT_TRUE(second.child->wait_for(20s));
    }
    EXPECT_TRUE(within(20s, [&] {
        for (Window at = user.holder(); at;) {
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, left = 0;
            unsigned char* data = nullptr;
            const bool ours = XGetWindowProperty(d, at, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                                 &left, &data) == Success &&
                              data && count == 1 && *reinterpret_cast<unsigned long*>(data) == pid;
            if (data) XFree(data);
            if (ours) return true;
            Window root = 0, parent = 0, *kids = nullptr;
            unsigned n = 0;
            if (!XQueryTree(d, at, &root, &parent, &kids, &n)) return false;
            if (kids) XFree(kids);
            at = parent == root ? 0 : parent;
        }
        return false;
    })) << "the user's request did not focus the main window: " << describe(d, user.holder());
    EXPECT_TRUE(main_shown());
    app.child->kill(SIGTERM);
    EXPECT_TRUE(app.child->wait_for(15s));
    XCloseDisplay(d);
}

INSTANTIATE_TEST_SUITE_P(DesktopOnXvfb, BackgroundEventUnderAWindowManager,
                         ::testing::Values(BackgroundCase{"i3", true}, BackgroundCase{"openbox", true},
                                           BackgroundCase{"icewm", true}, BackgroundCase{"fluxbox", true},
                                           BackgroundCase{"jwm", true}, BackgroundCase{"icewm", false}),
                         [](const auto& info) {
                             return info.param.wm + (info.param.notification_service ? "" : "WithoutNotices");
                         });

// A box of the screen as the X server shows it now.
platform::testing::Screenshot screen_box(Display* d, int x, int y, int width, int height) {
    platform::testing::Screenshot out;
    auto all = platform::testing::capture(d, DefaultRootWindow(d));
    if (!all) return out;
    out.width = std::max(0, std::min(width, all->width - x));
    out.height = std::max(0, std::min(height, all->height - y));
    for (int row = 0; row < out.height; ++row)
        for (int col = 0; col < out.width; ++col) out.rgb.push_back(all->rgb[(y + row) * all->width + x + col]);
    return out;
}

// The extent of the window's bounding shape: its own box when it is not cut.
XRectangle shape_extent(Display* d, Window w) {
    int n = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(d, w, ShapeBounding, &n, &ordering);
    XRectangle out{0, 0, 0, 0};
    if (rects && n > 0) {
        int x0 = rects[0].x, y0 = rects[0].y, x1 = x0 + rects[0].width, y1 = y0 + rects[0].height;
        for (int i = 1; i < n; ++i) {
            x0 = std::min<int>(x0, rects[i].x);
            y0 = std::min<int>(y0, rects[i].y);
            x1 = std::max<int>(x1, rects[i].x + rects[i].width);
            y1 = std::max<int>(y1, rects[i].y + rects[i].height);
        }
        out = {static_cast<short>(x0), static_cast<short>(y0), static_cast<unsigned short>(x1 - x0),
               static_cast<unsigned short>(y1 - y0)};
    }
    if (rects) XFree(rects);
    return out;
}

// Whether a compositing manager runs on the screen (it owns _NET_WM_CM_S0).
bool compositing(Display* d) {
    return XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) != 0;
}

// Stops a compositing manager the test started: SIGTERM, and SIGKILL after
// 10 s (xfwm4 on a busy machine at times outlives its SIGTERM by far); whether
// it is gone.
bool stop_compositor(sys::Child& c) {
    c.kill(SIGTERM);
    if (c.wait_for(10s)) return true;
    std::fprintf(stderr, "the compositing manager outlived its SIGTERM by 10 s: killed\n");
    c.kill(SIGKILL);
    return c.wait_for(5s).has_value();
}

// A compositing manager started as start_compositor() starts it, once it
// has taken the screen and draws it (`shows`: what the test put on the
// screen itself is seen through it); `why` says what became of each start.
// One that takes the screen and never draws it is started again, up to
// three times: xfwm4 on a busy machine at times leaves the screen black
// for good, idle in its main loop, the test's own windows unpainted too.
std::unique_ptr<sys::Child> start_drawing_compositor(const platform::testing::PrivateDesktop& desk,
                                                     const std::vector<std::string>& argv, Display* d,
                                                     const std::function<bool()>& shows, std::string& why) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto c = start_compositor(desk, argv);
        if (!c) {
            why += argv.front() + " could not be started. ";
            return nullptr;
        }
        if (within(20s, [&] { return compositing(d) && !c->try_wait() && shows(); })) return c;
        why += argv.front() + (compositing(d) ? " took the screen and never drew it. " : " never took the screen. ");
        std::fprintf(stderr, "%s(started again)\n", why.c_str());
        (void)stop_compositor(*c);
        // Gone: its selection with it.
        (void)within(10s, [&] { return !compositing(d); });
    }
    return nullptr;
}

// The program started hidden over a window of the user's that fills the
// lower part of a screen 1440 wide (900 high unless the options say), the
// test's silent microphone its sound server: its resting pill's window at
// the bottom centre, 2 px above the screen's foot, 400 x 168 (with
// `any_size`, of whatever size it comes in).
constexpr unsigned long kBehind = 0x3c78b4, kPill = 0x1d2a22;
struct PillOverAWindow {
    platform::testing::PrivateDesktop desk;
    Display* d = nullptr;
    std::unique_ptr<SilentMicrophone> mic;
    std::unique_ptr<Running> app;
    Window pill = 0;

    int pill_width, pill_height, pill_x, pill_y;
    std::chrono::steady_clock::time_point rested;
    std::string history;

    explicit PillOverAWindow(const platform::testing::PrivateDesktop::Options& o, bool any_size = false)
        : desk(o),
          pill_width(any_size ? 0 : 400),
          pill_height(any_size ? 0 : 168),
          pill_x((o.screen.width - 400) / 2),
          pill_y(o.screen.height - 170) {}
    ~PillOverAWindow() {
        if (app) {
            app->child->kill(SIGTERM);
            EXPECT_TRUE(app->child->wait_for(15s));
        }
        if (d) XCloseDisplay(d);
    }
    // Starts it all; why there is no resting pill, empty once there is.
    std::string start() {
        if (!(d = XOpenDisplay(desk.xvfb().display().c_str()))) return "no display";
        XSetErrorHandler(ignore_x_errors);
        // Where it is put, under a window manager too.
        XSetWindowAttributes wa{};
        wa.override_redirect = True;
        wa.background_pixel = kBehind;
        // The lower 400 px, or 500 for a pill of any size (to 1.75 times its own).
        const int behind_height = pill_width ? 400 : 500;
        const int behind_y = DisplayHeight(d, DefaultScreen(d)) - behind_height;
        const Window behind = XCreateWindow(d, DefaultRootWindow(d), 0, behind_y, 1440, behind_height, 0, CopyFromParent,
                                            InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &wa);
        XMapWindow(d, behind);
        XSync(d, False);
        if (!within(10s, [&] { return viewable(d, behind); })) return "the window behind never showed";
        // Drawn too, not only its background: a compositor shows what the
        // window draws.
        GC gc = XCreateGC(d, behind, 0, nullptr);
        XSetForeground(d, gc, kBehind);
        XFillRectangle(d, behind, gc, 0, 0, 1440, behind_height);
        XFreeGC(d, gc);
        XSync(d, False);
        mic = std::make_unique<SilentMicrophone>();
        if (!mic->ok()) return "no sound server: " + mic->pulse.error();
        store_settings(desk, R"({"audio_feedback":false,"always_on_microphone":false})");
        app = std::make_unique<Running>(desk, std::vector<std::string>{"--start-hidden"}, VOKRA_EXE,
                                        std::vector<std::pair<std::string, std::optional<std::string>>>{
                                            {"PULSE_SERVER", mic->pulse.server()}});
        std::string seen;
        if (!(pill = resting_pill_at(d, pill_x, pill_y, seen, pill_width, pill_height)))
            return "no resting pill: " + seen + "\n" + app->out;
        XSelectInput(d, pill, StructureNotifyMask);
        rested = std::chrono::steady_clock::now();
        return {};
    }
    // What became of the pill's window since it first rested (mapped,
    // unmapped, moved, given another parent, destroyed; ms after it rested),
    // and whether the program still runs: what a failure says.
    std::string pill_history() {
        XEvent e;
        while (XCheckWindowEvent(d, pill, StructureNotifyMask, &e)) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - rested);
            std::string what;
            if (e.type == MapNotify) what = "mapped";
            else if (e.type == UnmapNotify) what = "unmapped";
            else if (e.type == DestroyNotify) what = "destroyed";
            else if (e.type == ReparentNotify) what = "given the parent " + std::to_string(e.xreparent.parent);
            else if (e.type == ConfigureNotify)
                what = "at " + std::to_string(e.xconfigure.x) + "," + std::to_string(e.xconfigure.y) + " " +
                       std::to_string(e.xconfigure.width) + "x" + std::to_string(e.xconfigure.height);
            else continue;
            history += (history.empty() ? "" : ", ") + what + " (" + std::to_string(ms.count()) + " ms)";
        }
        const auto ended = app->child->try_wait();
        return "since it rested: " + (history.empty() ? std::string("nothing") : history) +
               (ended ? "; the program has ended, " + ended->to_string() : std::string());
    }
    void send(const char* action) { hand_over(desk, action); }
    platform::testing::Screenshot box() const { return screen_box(d, pill_x, pill_y, pill_width, pill_height); }
};

// Why a test of the pill over a window cannot run here; empty when it can.
std::string pill_test_skips(const platform::testing::PrivateDesktop& desk) {
    const auto exe_dir = std::filesystem::path(VOKRA_EXE).parent_path();
    if (!std::filesystem::exists(exe_dir / "resources" / audio_toolkit::vad::kSileroModelResource))
        return "tools/setup.sh writes the Silero GGUF file";
    if (!desk.ok() || !desk.bus().ok()) return desk.error();
    return {};
}

// The pill over a window of the user's, without a compositing manager and
// with one (xcompmgr), as the screen shows it: never a black box, the pill
// drawn, the user's window seen around it. Without a compositor the window is
// cut to the pill and follows it from the resting to the recording pill;
// under one, which comes and goes meanwhile, it is whole (see-through beside
// the pill); cancelled, it is cut to the resting pill again with nothing of
// the recording pill left beside it. The pictures are kept as files of the
// run.
TEST(DesktopOnXvfb, PillIsDrawnOverTheUsersWindowWithAndWithoutACompositor) {
    PillOverAWindow at(platform::testing::PrivateDesktop::Options{.screen = wide_screen()});
    if (const auto why = pill_test_skips(at.desk); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(at.start(), "");
    Display* d = at.d;
    const Window pill = at.pill;

    // The pill's box on the screen: no black, the pill's colour, and the
    // user's window over most of it; kept as `name`.
    std::string counts;
    auto drawn = [&](const std::string& name) {
        const auto shot = at.box();
        const size_t black = shot.count(0x000000), drawn = shot.count(kPill), seen_behind = shot.count(kBehind);
        counts = name + ": black " + std::to_string(black) + ", pill " + std::to_string(drawn) + ", behind " +
                 std::to_string(seen_behind);
        if (black != 0 || drawn < 1000 || seen_behind < 400 * 168 / 2) return false;
        auto saved = shot.save(platform::testing::screenshot_path(name));
        EXPECT_TRUE(saved) << (saved ? "" : saved.error());
        return true;
    };
    auto cut = [&] {
        const auto e = shape_extent(d, pill);
        return e.width > 0 && e.width < 400 && e.height > 0 && e.height < 168;
    };
    auto whole = [&] {
        const auto e = shape_extent(d, pill);
        return e.x == 0 && e.y == 0 && e.width == 400 && e.height == 168;
    };

    EXPECT_TRUE(within(30s, [&] { return cut() && drawn("pill-resting-without-compositor"); })) << counts;
    const auto resting = shape_extent(d, pill);

    at.send("--toggle-transcription");
    ASSERT_TRUE(within(20s, [&] { return at.app->count("Microphone stream initialized") > 0; })) << at.app->out;
    EXPECT_TRUE(within(20s, [&] {
        return cut() && shape_extent(d, pill).width != resting.width && drawn("pill-recording-without-compositor");
    })) << counts << "\n" << at.app->out;

    {
        auto compositor = start_compositor(at.desk, {"xcompmgr"});
        ASSERT_TRUE(compositor) << "xcompmgr could not be started";
        EXPECT_TRUE(within(20s, [&] { return compositing(d) && whole() && drawn("pill-recording-with-compositor"); }))
            << counts;
        EXPECT_TRUE(stop_compositor(*compositor));
    }
    EXPECT_TRUE(within(20s, [&] { return cut() && drawn("pill-recording-compositor-gone"); })) << counts;

    // Cancelled, the pill rests again: the window is cut to the resting pill
    // and nothing of the recording pill is left beside it. Recording and
    // cancelling again, as a user does, each time.
    auto resting_again = [&](const std::string& name) {
        const auto e = shape_extent(d, pill);
        counts = name + ": shape " + std::to_string(e.width) + "x" + std::to_string(e.height) + " at " +
                 std::to_string(e.x) + "," + std::to_string(e.y) + ", resting " + std::to_string(resting.width) + "x" +
                 std::to_string(resting.height);
        if (e.x != resting.x || e.y != resting.y || e.width != resting.width || e.height != resting.height) return false;
        const auto shot = at.box();
        size_t left_over = 0;
        for (int row = 0; row < shot.height; ++row)
            for (int col = 0; col < shot.width; ++col) {
                const bool inside = col >= e.x && col < e.x + e.width && row >= e.y && row < e.y + e.height;
                if (!inside && shot.rgb[row * shot.width + col] != kBehind) ++left_over;
            }
        counts += ", pixels beside it not the window behind: " + std::to_string(left_over);
        if (left_over != 0) return false;
        auto saved = shot.save(platform::testing::screenshot_path(name));
        EXPECT_TRUE(saved) << (saved ? "" : saved.error());
        return true;
    };
    for (int round = 0; round < 3; ++round) {
        const std::string n = std::to_string(round + 1);
        if (round > 0) {
            at.send("--toggle-transcription");
            EXPECT_TRUE(within(20s, [&] {
                return cut() && shape_extent(d, pill).width != resting.width && drawn("pill-recording-" + n);
            })) << counts << "\n" << at.app->out;
        }
        at.send("--cancel");
        EXPECT_TRUE(within(20s, [&] { return resting_again("pill-resting-after-cancel-" + n); })) << counts << "\n" << at.app->out;
    }
}

// Which pixels of the pill's 400 x 168 box the window's bounding shape holds.
std::vector<bool> shape_mask(Display* d, Window w) {
    std::vector<bool> out(400 * 168, false);
    int n = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(d, w, ShapeBounding, &n, &ordering);
    for (int i = 0; i < n; ++i)
        for (int y = std::max<int>(0, rects[i].y); y < std::min(168, rects[i].y + rects[i].height); ++y)
            for (int x = std::max<int>(0, rects[i].x); x < std::min(400, rects[i].x + rects[i].width); ++x)
                out[y * 400 + x] = true;
    if (rects) XFree(rects);
    return out;
}

// How much of a pixel the pill covers, read from the composited screen: the
// pixel's place between the window behind and the pill's colour; a colour
// off that line (the dot, the text, the level bars) lies inside the pill.
double pill_cover(std::uint32_t rgb, std::uint32_t behind, std::uint32_t pill) {
    double along = 0, span = 0, off = 0;
    double c[3], b[3], p[3];
    for (int i = 0; i < 3; ++i) {
        c[i] = (rgb >> (16 - 8 * i)) & 0xff;
        b[i] = (behind >> (16 - 8 * i)) & 0xff;
        p[i] = (pill >> (16 - 8 * i)) & 0xff;
        along += (c[i] - b[i]) * (p[i] - b[i]);
        span += (p[i] - b[i]) * (p[i] - b[i]);
    }
    const double a = along / span;
    for (int i = 0; i < 3; ++i) off = std::max(off, std::abs(c[i] - (b[i] + a * (p[i] - b[i]))));
    return off > 24 ? 1.0 : std::clamp(a, 0.0, 1.0);
}

// The pill in each of a few fonts, where its text, and so its width, comes
// out at a fraction of a pixel, and in the fonts installed on the machine:
// the window's cut holds only pixels the pill draws, resting and recording.
// Where the cut reaches past the drawing, its pixels the pill does not draw
// show the window's black without a compositor; through one (under which the
// window is whole, see-through beside the pill) they show the window behind,
// which shows how much of each pixel the pill covers.
struct PillFont {
    const char* name;
    const char* family;  // none: the machine's own fonts
};

class PillShapeInAFont : public ::testing::TestWithParam<PillFont> {};

TEST_P(PillShapeInAFont, HoldsWhatThePillDrawsAndNothingElse) {
    platform::testing::PrivateDesktop::Options o{.screen = wide_screen(), .machine_desktop = GetParam().family == nullptr};
    if (GetParam().family) o.font_family = GetParam().family;
    PillOverAWindow at(o);
    if (const auto why = pill_test_skips(at.desk); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(at.start(), "");
    Display* d = at.d;
    const Window pill = at.pill;

    // The cut once the pill is drawn in it (no black, the pill's colour) and
    // as wide as `width_ok` wants; then the pill as a compositor shows it,
    // through the same cut. Both kept as pictures.
    auto agrees = [&](const std::string& state, auto width_ok) {
        SCOPED_TRACE(state);
        std::vector<bool> shape;
        platform::testing::Screenshot cut_shot, seen_through;
        std::string why;
        EXPECT_TRUE(within(20s, [&] {
            const auto e = shape_extent(d, pill);
            cut_shot = at.box();
            why = "shape " + std::to_string(e.width) + "x" + std::to_string(e.height) + ", black " +
                  std::to_string(cut_shot.count(0x000000)) + ", pill " + std::to_string(cut_shot.count(kPill));
            if (!(e.width > 0 && e.width < 400 && width_ok(e.width)) || cut_shot.count(0x000000) != 0 ||
                cut_shot.count(kPill) < 1000)
                return false;
            shape = shape_mask(d, pill);
            return true;
        })) << why << "\n" << at.app->out;
        if (shape.empty()) return;
        EXPECT_TRUE(cut_shot.save(platform::testing::screenshot_path(std::string("pill-shape-") + GetParam().name + "-" + state)));

        auto compositor = start_compositor(at.desk, {"xcompmgr"});
        ASSERT_TRUE(compositor) << "xcompmgr could not be started";
        // Composited, the window whole, the same picture twice in a row.
        EXPECT_TRUE(within(20s, [&] {
            if (!compositing(d) || shape_extent(d, pill).width != 400) return false;
            auto first = at.box();
            if (first.count(kPill) < 1000 || first.count(kBehind) < 400 * 168 / 2) return false;
            std::this_thread::sleep_for(50ms);
            seen_through = at.box();
            return seen_through.rgb == first.rgb;
        })) << "never composited";
        EXPECT_TRUE(stop_compositor(*compositor));
        if (seen_through.rgb.size() != shape.size()) return;
        EXPECT_TRUE(seen_through.save(platform::testing::screenshot_path(std::string("pill-drawn-") + GetParam().name + "-" + state)));

        std::string barely;
        for (int py = 0; py < 168; ++py)
            for (int px = 0; px < 400; ++px) {
                const double a = pill_cover(seen_through.rgb[py * 400 + px], kBehind, kPill);
                if (shape[py * 400 + px] && a < 0.25 && barely.size() < 120)
                    barely += " " + std::to_string(px) + "," + std::to_string(py) + "(" + std::to_string(std::lround(a * 100)) + "%)";
            }
        EXPECT_EQ(barely, "") << "pixels of the cut the pill barely draws";
        // Cut the same once the compositor has gone: the pill did not change
        // between the two pictures.
        EXPECT_TRUE(within(20s, [&] { return !compositing(d) && shape_mask(d, pill) == shape; })) << "the shape changed meanwhile";
    };
    agrees("resting", [](int) { return true; });
    const auto resting = shape_extent(d, pill).width;
    at.send("--toggle-transcription");
    ASSERT_TRUE(within(20s, [&] { return at.app->count("Microphone stream initialized") > 0; })) << at.app->out;
    // The recording pill once its level bars have come (16 bars of 3 px, 2 px apart).
    agrees("recording", [&](int width) { return width > resting + 60; });
    at.send("--cancel");
}

INSTANTIATE_TEST_SUITE_P(DesktopOnXvfb, PillShapeInAFont,
                         ::testing::Values(PillFont{"sans", "DejaVu Sans"}, PillFont{"serif", "DejaVu Serif"},
                                           PillFont{"mono", "DejaVu Sans Mono"}, PillFont{"machine", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// The pill under a compositing manager (on the machine's own desktop: it
// is compared with itself), as the screen shows it, the compositor there
// when the program starts or coming once the resting pill shows: the
// recording pill whole, with its dot; where it gives way to the narrower
// resting pill (a cancel, a silent take that ends), none of it stays beside
// that; the screen comes back to what it showed of the resting pill before,
// to the pixel but for the smoothed edges of its rounded ends, its dot and
// its text, which may come back fuller (the web view lays a see-through edge
// over what it drew there before). Under xcompmgr, picom (also drawing
// shadows), xfwm4's, marco's (which never follows a change of a window's
// shape) and mutter's, mutter's also held back while the pill first shows.
struct Compositor {
    const char* name;
    std::vector<std::string> argv;
    bool later = false;  // started once the resting pill shows
    // Stopped from before the program starts until its resting pill is
    // drawn in its window: on a busy machine the compositor comes to a new
    // window after the window has drawn its first frame.
    bool held = false;
};

// xfwm4 as a session starts it: its own setting (use_compositing, on unless
// the user turned it off) turns its compositor on. Told to on the command
// line too, it turned it on twice (warning of another compositing manager:
// itself), and on a busy machine left the screen black more often (see
// start_drawing_compositor()).
const Compositor kXfwm4{"xfwm4", {"xfwm4", "--sm-client-disable"}};

// The recording pill's dot.
constexpr std::uint32_t kRecordingDot = 0xe5484d;

// The columns of the pill's box where the pill's colour shows: the first and
// one past the last (0, 0: none).
std::pair<int, int> pill_span(const platform::testing::Screenshot& shot) {
    int from = shot.width, to = 0;
    for (int row = 0; row < shot.height; ++row)
        for (int col = 0; col < shot.width; ++col)
            if (shot.rgb[row * shot.width + col] == kPill) {
                from = std::min(from, col);
                to = std::max(to, col + 1);
            }
    return from < to ? std::pair{from, to} : std::pair{0, 0};
}

// Where window `w` is, as the X server has it: mapped or not, its place and
// size on the screen; "gone" when there is no such window.
std::string window_place(Display* d, Window w) {
    XWindowAttributes a{}, screen{};
    if (!XGetWindowAttributes(d, w, &a)) return "gone";
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    // The root's size as it is now (the display's own figures stay as they
    // were when it opened).
    XGetWindowAttributes(d, DefaultRootWindow(d), &screen);
    return std::string(a.map_state == IsViewable ? "viewable" : a.map_state == IsUnmapped ? "unmapped" : "unviewable") +
           " at " + std::to_string(x) + "," + std::to_string(y) + ", " + std::to_string(a.width) + "x" +
           std::to_string(a.height) + " on a screen of " + std::to_string(screen.width) + "x" +
           std::to_string(screen.height);
}

// Starts a compositing manager in `into`: why it did not take the screen
// within 20 s, empty once it composites, and a window manager once it has
// also set its check window and taken the windows there.
std::string take_screen(const platform::testing::PrivateDesktop& desk, const std::vector<std::string>& argv,
                        std::unique_ptr<sys::Child>& into) {
    const std::string program = argv.front();
    if (!(into = start_compositor(desk, argv))) return program + " could not be started";
    Display* d = XOpenDisplay(desk.xvfb().display().c_str());
    if (!d) return "no display";
    const bool manages = program != "xcompmgr" && program != "picom";
    const bool up = within(20s, [&] { return compositing(d) && (!manages || platform::testing::window_manager_runs(d)); });
    XCloseDisplay(d);
    return up ? "" : program + " never took the screen";
}

class PillUnderACompositor : public ::testing::TestWithParam<Compositor> {};

TEST_P(PillUnderACompositor, LeavesNothingOfTheRecordingPillBeside) {
    // Tall enough that a silent take's card, the main window in the middle
    // with a window manager's frame and shadow, stays above the pill.
    PillOverAWindow at(platform::testing::PrivateDesktop::machines(wide_screen(1200)));
    if (const auto why = pill_test_skips(at.desk); !why.empty()) GTEST_SKIP() << why;
    std::unique_ptr<sys::Child> compositor;
    auto start_it = [&] { return take_screen(at.desk, GetParam().argv, compositor); };
    const std::string name = GetParam().name;
    // The compositor first, as the user's desktop has it when the program
    // starts, or once the resting pill shows.
    if (!GetParam().later) {
        ASSERT_EQ(start_it(), "");
    }
    // A held compositor is let go however the test ends.
    struct LetGo {
        std::unique_ptr<sys::Child>& c;
        ~LetGo() {
            if (c) c->kill(SIGCONT);
        }
    } let_go{compositor};
    if (GetParam().held) {
        ASSERT_TRUE(compositor->kill(SIGSTOP));
    }
    ASSERT_EQ(at.start(), "");
    if (GetParam().later) {
        ASSERT_EQ(start_it(), "");
    }
    if (GetParam().held) {
        // Drawn in its window meanwhile (its own pixels, which the
        // compositor shows once it runs): a window that waits for the
        // compositor to have shown its first frame stays as that frame drew
        // it when the compositor never says so.
        std::size_t drawn = 0;
        EXPECT_TRUE(within(30s, [&] {
            const auto own = platform::testing::capture(at.d, at.pill);
            drawn = own ? own->count(kPill) : 0;
            return drawn >= 1000;
        })) << "the pill was not drawn in its window while the compositor was stopped: " << drawn << " pixels of it\n"
            << at.app->out;
        compositor->kill(SIGCONT);
    }

    // Composited: the pill drawn over the window behind; the same picture
    // twice in a row. What was seen instead, when it is not.
    std::string unsteady;
    auto steady = [&](platform::testing::Screenshot& shot) {
        if (!compositing(at.d) || compositor->try_wait()) {
            unsteady = compositor->try_wait() ? name + " exited" : "nothing composites";
            return false;
        }
        auto first = at.box();
        if (first.count(kPill) < 1000 || first.count(kBehind) < 400 * 168 / 2) {
            // The window's own pixels tell a pill never drawn from one the
            // compositor does not show.
            const auto own = platform::testing::capture(at.d, at.pill);
            unsteady = "the box shows " + std::to_string(first.count(kPill)) + " pixels of the pill and " +
                       std::to_string(first.count(kBehind)) + " of the window behind, the pill's window holds " +
                       (own ? std::to_string(own->count(kPill)) : std::string("no")) + " pixels of the pill (" +
                       (own ? std::string("it ") : own.error() + ": ") + window_place(at.d, at.pill) + "; " +
                       at.pill_history() + ")";
            return false;
        }
        std::this_thread::sleep_for(100ms);
        shot = at.box();
        unsteady = "two pictures 100 ms apart differ";
        return shot.rgb == first.rgb;
    };
    platform::testing::Screenshot resting;
    const bool composited = within(30s, [&] { return steady(resting); });
    if (!composited) (void)at.box().save(platform::testing::screenshot_path("pill-" + name + "-never-composited"));
    ASSERT_TRUE(composited) << name << " never composited the pill: " << unsteady << "\n" << at.app->out;
    EXPECT_TRUE(resting.save(platform::testing::screenshot_path("pill-" + name + "-resting")));
    const auto resting_cut = shape_mask(at.d, at.pill);
    const auto [resting_from, resting_to] = pill_span(resting);

    // The box back at the resting pill: what differs, when it is not.
    std::string left;
    auto rests_again = [&] {
        platform::testing::Screenshot now;
        if (!steady(now)) {
            left = "the pill was not composited steadily: " + unsteady;
            return false;
        }
        if (shape_mask(at.d, at.pill) != resting_cut) {
            const auto e = shape_extent(at.d, at.pill);
            left = "the window is cut to " + std::to_string(e.width) + "x" + std::to_string(e.height) + " at " +
                   std::to_string(e.x) + "," + std::to_string(e.y) + ", not to the resting pill";
            (void)now.save(platform::testing::screenshot_path("pill-" + name + "-left"));
            return false;
        }
        std::size_t beside = 0, inside = 0;
        for (int y = 0; y < 168; ++y)
            for (int x = 0; x < 400; ++x) {
                const std::uint32_t was = resting.rgb[y * 400 + x], is = now.rgb[y * 400 + x];
                if (was == is) continue;
                if (!resting_cut[y * 400 + x]) {
                    ++beside;
                    continue;
                }
                // On the pill: only the smoothed edge of something (its ends, its
                // dot, its text) may come back fuller.
                bool edge = x == 0 || x == 399 || y == 0 || y == 167;
                for (const auto& [dx, dy] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}})
                    if (!edge) edge = resting.rgb[(y + dy) * 400 + x + dx] != was;
                inside += !edge;
            }
        left = std::to_string(beside) + " pixels beside the resting pill and " + std::to_string(inside) +
               " on it differ from what it showed before";
        if (beside == 0 && inside == 0) return true;
        (void)now.save(platform::testing::screenshot_path("pill-" + name + "-left"));
        return false;
    };
    const struct {
        const char* what;
        std::vector<const char*> actions;
    } rounds[] = {{"cancelled", {"--toggle-transcription", "--cancel"}},
                  {"a silent take", {"--toggle-transcription", "--toggle-transcription"}}};
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.what);
        const auto initialized = at.app->count("Microphone stream initialized");
        at.send(round.actions[0]);
        ASSERT_TRUE(within(30s, [&] { return at.app->count("Microphone stream initialized") > initialized; }))
            << at.app->out;
        // The recording pill whole: its red dot, and wider than the resting
        // pill by its level bars at least.
        platform::testing::Screenshot recording;
        std::string shown;
        EXPECT_TRUE(within(20s, [&] {
            if (!steady(recording)) {
                shown = unsteady;
                return false;
            }
            if (recording.rgb == resting.rgb) {
                shown = "the pill rests still";
                return false;
            }
            const auto [from, to] = pill_span(recording);
            const std::size_t dot = recording.count(kRecordingDot);
            shown = "the pill spans " + std::to_string(from) + ".." + std::to_string(to) + " (resting " +
                    std::to_string(resting_from) + ".." + std::to_string(resting_to) + "), " + std::to_string(dot) +
                    " pixels of its dot";
            return to - from >= resting_to - resting_from + 60 && dot >= 30;
        })) << shown;
        EXPECT_TRUE(recording.save(platform::testing::screenshot_path("pill-" + name + "-recording")));
        at.send(round.actions[1]);
        EXPECT_TRUE(within(30s, rests_again)) << left << "\n" << at.app->out;
        std::string after = round.what;
        std::ranges::replace(after, ' ', '-');
        EXPECT_TRUE(at.box().save(platform::testing::screenshot_path("pill-" + name + "-resting-after-" + after)));
    }
    EXPECT_TRUE(stop_compositor(*compositor));
}

INSTANTIATE_TEST_SUITE_P(
    DesktopOnXvfb, PillUnderACompositor,
    ::testing::Values(Compositor{"xcompmgr", {"xcompmgr"}}, Compositor{"picom", {"picom", "--backend", "xrender"}},
                      Compositor{"picom_shadows", {"picom", "--backend", "xrender", "--shadow"}},
                      kXfwm4,
                      Compositor{"marco", {"marco", "--composite", "--sm-disable"}},
                      Compositor{"marco_later", {"marco", "--composite", "--sm-disable"}, true},
                      Compositor{"xcompmgr_later", {"xcompmgr"}, true},
                      Compositor{"mutter", {"mutter", "--x11", "--sm-disable"}},
                      Compositor{"mutter_held", {"mutter", "--x11", "--sm-disable"}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The RandR mode of `width` x `height` of the screen's one output, made and
// given to the output where it has none; 0 without an output.
RRMode screen_mode(Display* d, int width, int height) {
    const Window root = DefaultRootWindow(d);
    XRRScreenResources* res = XRRGetScreenResources(d, root);
    if (!res || res->noutput < 1) {
        if (res) XRRFreeScreenResources(res);
        return 0;
    }
    RRMode mode = 0;
    for (int i = 0; i < res->nmode; ++i)
        if (static_cast<int>(res->modes[i].width) == width && static_cast<int>(res->modes[i].height) == height)
            mode = res->modes[i].id;
    if (!mode) {
        std::string name = std::to_string(width) + "x" + std::to_string(height);
        XRRModeInfo info{};
        info.width = static_cast<unsigned>(width);
        info.height = static_cast<unsigned>(height);
        info.hTotal = info.width;
        info.vTotal = info.height;
        info.dotClock = 60ul * info.hTotal * info.vTotal;
        info.name = name.data();
        info.nameLength = static_cast<unsigned>(name.size());
        mode = XRRCreateMode(d, root, &info);
        XRRAddOutputMode(d, res->outputs[0], mode);
        XSync(d, False);
    }
    XRRFreeScreenResources(res);
    return mode;
}

// The screen set to `width` x `height` through RandR, in the output's mode
// of that size, as a desktop applies a screen layout or the user picks
// another resolution; why not, empty once the root window has that size.
std::string resize_screen(Display* d, int width, int height) {
    const Window root = DefaultRootWindow(d);
    const RRMode mode = screen_mode(d, width, height);
    XRRScreenResources* res = XRRGetScreenResources(d, root);
    if (!mode || !res || res->ncrtc < 1) {
        if (res) XRRFreeScreenResources(res);
        return "no RandR output";
    }
    XWindowAttributes now{};
    XGetWindowAttributes(d, root, &now);
    const int mm_width = DisplayWidthMM(d, DefaultScreen(d)), mm_height = DisplayHeightMM(d, DefaultScreen(d));
    // The screen first where it grows, the output's mode first where it shrinks.
    XRRSetScreenSize(d, root, std::max(width, now.width), std::max(height, now.height), mm_width, mm_height);
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, res->crtcs[0]);
    const Status set = XRRSetCrtcConfig(d, res, res->crtcs[0], CurrentTime, 0, 0, mode, crtc ? crtc->rotation : RR_Rotate_0,
                                        res->outputs, 1);
    if (crtc) XRRFreeCrtcInfo(crtc);
    XRRFreeScreenResources(res);
    XRRSetScreenSize(d, root, width, height, mm_width, mm_height);
    XSync(d, False);
    XGetWindowAttributes(d, root, &now);
    if (set != RRSetConfigSuccess || now.width != width || now.height != height)
        return "the screen is " + std::to_string(now.width) + "x" + std::to_string(now.height);
    return {};
}

// The resting pill as the screen changes size after it showed (a desktop
// applying its own screen layout once the program has started, as mutter
// does as it starts, or the user picking another resolution), without a
// window manager and under mutter: it comes to the foot of the screen as it
// is now, drawn there whole (placed once and left, it stood below a screen
// made smaller, its window mapped and drawn and nothing of it seen).
class PillWhenTheScreenChanges : public ::testing::TestWithParam<Compositor> {};

TEST_P(PillWhenTheScreenChanges, ComesToTheFootOfTheScreenAsItIsNow) {
    PillOverAWindow at(platform::testing::PrivateDesktop::machines(wide_screen(1200)));
    if (const auto why = pill_test_skips(at.desk); !why.empty()) GTEST_SKIP() << why;
    std::unique_ptr<sys::Child> manager;
    struct Stop {
        std::unique_ptr<sys::Child>& c;
        ~Stop() {
            if (c) {
                EXPECT_TRUE(stop_compositor(*c));
            }
        }
    } stop{manager};
    const struct {
        int width, height;
    } sizes[] = {{1440, 900}, {1024, 768}, {1440, 1200}};
    // The output has its modes before the window manager comes: mutter takes
    // a mode given to the output later for a new screen, and puts its own
    // layout back.
    if (Display* d = XOpenDisplay(at.desk.xvfb().display().c_str())) {
        for (const auto& size : sizes) EXPECT_NE(screen_mode(d, size.width, size.height), 0u);
        XCloseDisplay(d);
    }
    if (!GetParam().argv.empty()) {
        ASSERT_EQ(take_screen(at.desk, GetParam().argv, manager), "");
    }
    ASSERT_EQ(at.start(), "");
    for (const auto& size : sizes) {
        const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
        SCOPED_TRACE(name);
        ASSERT_EQ(resize_screen(at.d, size.width, size.height), "");
        // At the foot of the screen as it is (a window manager may have set
        // it otherwise meanwhile).
        std::string seen;
        platform::testing::Screenshot shot;
        auto at_the_foot = [&] {
            XWindowAttributes screen{};
            XGetWindowAttributes(at.d, DefaultRootWindow(at.d), &screen);
            const int x = (screen.width - 400) / 2, y = screen.height - 170;
            const std::string there = "viewable at " + std::to_string(x) + "," + std::to_string(y) + ", 400x168";
            shot = screen_box(at.d, x, y, 400, 168);
            seen = window_place(at.d, at.pill) + "; the screen shows " + std::to_string(shot.count(kPill)) +
                   " pixels of the pill at " + std::to_string(x) + "," + std::to_string(y) + "; " + at.pill_history();
            return seen.starts_with(there) && shot.count(kPill) >= 1000;
        };
        EXPECT_TRUE(within(20s, at_the_foot)) << seen << "\n" << at.app->out;
        EXPECT_TRUE(shot.save(platform::testing::screenshot_path(std::string("pill-") + GetParam().name + "-" + name)));
    }
}

INSTANTIATE_TEST_SUITE_P(DesktopOnXvfb, PillWhenTheScreenChanges,
                         ::testing::Values(Compositor{"no_window_manager", {}},
                                           Compositor{"mutter", {"mutter", "--x11", "--sm-disable"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The pill at large text: the desktop's text scaling, as the Xft.dpi of the
// X resources or as the Xft/DPI of an XSETTINGS manager (GNOME's
// text-scaling-factor comes so), which the page follows. The window is as
// many pixels larger (its page lays out the same 400 x 168 CSS pixels) at the
// bottom centre; without a compositor it is cut to the pill as it is drawn
// there (none of the cut black, the pill 32 CSS pixels high), resting and
// recording; under a compositor the pill is seen over the window behind, its
// dot too. A text scaling changed meanwhile is followed. The pictures are
// kept as files of the run.
struct TextScaling {
    const char* name;
    int dpi;
    bool xsettings;      // else the X resources
    int then_dpi;        // changed to, once the first has been looked at (0: kept)
    Compositor compositor;
};

class PillAtLargeText : public ::testing::TestWithParam<TextScaling> {};

TEST_P(PillAtLargeText, IsCutAndPlacedInTheWindowsPixels) {
    const auto& param = GetParam();
    const std::string name = param.name;
    PillOverAWindow at(platform::testing::PrivateDesktop::Options{.screen = wide_screen()}, true);
    if (const auto why = pill_test_skips(at.desk); !why.empty()) GTEST_SKIP() << why;
    std::unique_ptr<sys::Child> xsettings;
    const auto conf = at.desk.home() / "xsettingsd.conf";
    auto set_dpi = [&](int dpi) { return platform::write_private_file(conf, "Xft/DPI " + std::to_string(dpi * 1024) + "\n"); };
    {
        Display* d = XOpenDisplay(at.desk.xvfb().display().c_str());
        ASSERT_NE(d, nullptr);
        if (param.xsettings) {
            ASSERT_TRUE(set_dpi(param.dpi));
            xsettings = start_compositor(at.desk, {"xsettingsd", "-c", conf.string()});
            ASSERT_TRUE(xsettings) << "xsettingsd could not be started";
            const Atom manager = XInternAtom(d, "_XSETTINGS_S0", False);
            ASSERT_TRUE(within(20s, [&] { return XGetSelectionOwner(d, manager) != 0; })) << "xsettingsd never took the screen";
        } else {
            const std::string resources = "Xft.dpi:\t" + std::to_string(param.dpi) + "\n";
            XChangeProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
            XSync(d, False);
        }
        XCloseDisplay(d);
    }
    ASSERT_EQ(at.start(), "");
    Display* d = at.d;
    // Its page's 400 x 168 CSS pixels.
    const double scale = param.dpi / 96.0;
    EXPECT_EQ(at.pill_width, std::lround(400 * scale));
    EXPECT_EQ(at.pill_height, std::lround(168 * scale));

    // The pill's rows on the screen: how many show its colour.
    auto rows_of = [](const platform::testing::Screenshot& shot) {
        int n = 0;
        for (int row = 0; row < shot.height; ++row)
            for (int col = 0; col < shot.width; ++col)
                if (shot.rgb[row * shot.width + col] == kPill) {
                    ++n;
                    break;
                }
        return n;
    };
    // Without a compositor: the window cut, nothing of the cut black, the pill
    // drawn 32 CSS pixels high and the cut as high, with `dot` pixels of the
    // recording's dot at least; the same twice in a row, kept as `state`.
    std::string why;
    auto cut_to_the_pill = [&](const std::string& state, double scale, auto width_ok, double dot = 0) {
        const auto e = shape_extent(d, at.pill);
        const auto shot = at.box();
        std::this_thread::sleep_for(50ms);
        if (at.box().rgb != shot.rgb) return false;
        const int want = static_cast<int>(std::lround(32 * scale));
        why = state + ": cut to " + std::to_string(e.width) + "x" + std::to_string(e.height) + " of " +
              std::to_string(shot.width) + "x" + std::to_string(shot.height) + ", black " +
              std::to_string(shot.count(0x000000)) + ", pill " + std::to_string(shot.count(kPill)) + " in " +
              std::to_string(rows_of(shot)) + " rows (want " + std::to_string(want) + "), dot " +
              std::to_string(shot.count(kRecordingDot));
        if (!(e.width > 0 && e.width < shot.width && width_ok(e.width)) || shot.count(0x000000) != 0 ||
            std::abs(e.height - want) > 1 || std::abs(rows_of(shot) - want) > 1 ||
            shot.count(kPill) < 1000 * scale * scale || shot.count(kRecordingDot) < dot)
            return false;
        EXPECT_TRUE(shot.save(platform::testing::screenshot_path("pill-" + name + "-" + state)));
        return true;
    };
    EXPECT_TRUE(within(30s, [&] { return cut_to_the_pill("resting", scale, [](int) { return true; }); })) << why << "\n" << at.app->out;
    const int resting = shape_extent(d, at.pill).width;

    at.send("--toggle-transcription");
    ASSERT_TRUE(within(20s, [&] { return at.app->count("Microphone stream initialized") > 0; })) << at.app->out;
    EXPECT_TRUE(within(20s, [&] {
        return cut_to_the_pill("recording", scale, [&](int width) { return width > resting + 60 * scale; },
                               30 * scale * scale);
    })) << why << "\n" << at.app->out;

    {
        // Under a compositor: the pill over the window behind, its dot too,
        // the same picture twice in a row.
        std::string started;
        auto compositor = start_drawing_compositor(at.desk, param.compositor.argv, d,
                                                   [&] { return at.box().count(kBehind) > 0; }, started);
        ASSERT_TRUE(compositor) << started;
        platform::testing::Screenshot seen;
        EXPECT_TRUE(within(20s, [&] {
            if (!compositing(d) || compositor->try_wait()) return false;
            const auto first = at.box();
            std::this_thread::sleep_for(50ms);
            seen = at.box();
            why = std::string(param.compositor.name) + ": pill " + std::to_string(seen.count(kPill)) + ", behind " +
                  std::to_string(seen.count(kBehind)) + ", dot " + std::to_string(seen.count(kRecordingDot));
            return seen.rgb == first.rgb && seen.count(kPill) >= 1000 * scale * scale &&
                   seen.count(kBehind) * 2 >= seen.rgb.size() && seen.count(kRecordingDot) >= 30 * scale * scale;
        })) << why;
        EXPECT_TRUE(seen.save(platform::testing::screenshot_path("pill-" + name + "-recording-" + param.compositor.name)));
        EXPECT_TRUE(stop_compositor(*compositor));
    }
    at.send("--cancel");

    if (param.then_dpi) {
        // The text scaling changed: the resting pill's window at its new size
        // and place, cut to the pill as drawn there.
        ASSERT_TRUE(xsettings);
        ASSERT_TRUE(set_dpi(param.then_dpi));
        xsettings->kill(SIGHUP);
        const double then = param.then_dpi / 96.0;
        std::string seen;
        EXPECT_TRUE(within(30s, [&] {
            at.pill_width = at.pill_height = 0;
            return resting_pill_at(d, at.pill_x, at.pill_y, seen, at.pill_width, at.pill_height) &&
                   at.pill_width == std::lround(400 * then) && at.pill_height == std::lround(168 * then);
        })) << seen;
        EXPECT_TRUE(within(30s, [&] { return cut_to_the_pill("resting-then", then, [](int) { return true; }); })) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(
    DesktopOnXvfb, PillAtLargeText,
    ::testing::Values(TextScaling{"xft_dpi_144", 144, false, 0, Compositor{"picom", {"picom", "--backend", "xrender"}}},
                      TextScaling{"xsettings_120_then_144", 120, true, 144,
                                  kXfwm4}),
    [](const auto& info) { return std::string(info.param.name); });

// The tray's picture in a real tray without a StatusNotifier watcher of the
// test's, as the screen shows it: its body at least 3:1 against the tray
// around it, in i3's bar (black; an XEmbed tray that announces its colours),
// trayer (an XEmbed tray that announces none: light as it comes, dark and
// mid-grey tinted), tint2, LXDE's panel and JWM's tray as installed (dark,
// announcing none), and Xfce's panel (dark; its tray plugin is a
// StatusNotifier host as well). A tray that announces colours later has the
// picture drawn in them. The picture is kept, eight times its size, as a file
// of the run.
struct XEmbedTray {
    const char* name;
    std::vector<std::string> argv;  // none: i3 with its bar
    bool as_installed = false;      // its configuration from the machine's folders
    const char* window_manager = nullptr;  // the one it runs beside
};

class TrayPictureInARealTray : public ::testing::TestWithParam<XEmbedTray> {};

// Xfce's panel with one plugin, the tray, in its default dark mode.
constexpr const char* kXfcePanel = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="true"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="26"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";

// A picture on a tray: the tray's colour, and its body, the pixels farthest
// from the tray behind them, with the worst contrast among them. The tray
// behind a pixel is its row's colour where the row's two ends have the same
// (a panel shaded from top to bottom), else the region's commonest.
struct OnTray {
    std::uint32_t tray = 0;  // the region's commonest colour
    std::size_t body = 0;
    double worst = 21;
    std::uint32_t ink = 0;  // a body pixel
    int left = 0, top = 0, right = -1, bottom = -1;  // the body's box
    std::string text() const {
        char out[120];
        std::snprintf(out, sizeof out, "on #%06x: %zu body pixels (#%06x), contrast %.2f:1", tray, body, ink, worst);
        return out;
    }
};
OnTray on_tray(const platform::testing::Screenshot& shot) {
    OnTray out;
    std::map<std::uint32_t, std::size_t> seen;
    for (std::uint32_t c : shot.rgb) ++seen[c];
    for (const auto& [c, n] : seen)
        if (n > seen[out.tray]) out.tray = c;
    std::vector<std::uint32_t> behind(static_cast<std::size_t>(shot.height), out.tray);
    for (int row = 0; row < shot.height; ++row)
        if (shot.width > 0 && shot.rgb[row * shot.width] == shot.rgb[row * shot.width + shot.width - 1])
            behind[row] = shot.rgb[row * shot.width];
    auto distance = [](std::uint32_t c, std::uint32_t tray) {
        int sum = 0;
        for (int shift : {16, 8, 0})
            sum += std::abs(static_cast<int>((c >> shift) & 0xff) - static_cast<int>((tray >> shift) & 0xff));
        return sum;
    };
    int far = 0;
    for (int row = 0; row < shot.height; ++row)
        for (int col = 0; col < shot.width; ++col) far = std::max(far, distance(shot.rgb[row * shot.width + col], behind[row]));
    for (int row = 0; row < shot.height; ++row)
        for (int col = 0; col < shot.width; ++col) {
            const std::uint32_t c = shot.rgb[row * shot.width + col];
            if (far > 0 && distance(c, behind[row]) * 10 >= far * 8) {
                if (!out.body++) out.left = out.right = col, out.top = out.bottom = row;
                out.left = std::min(out.left, col), out.right = std::max(out.right, col);
                out.top = std::min(out.top, row), out.bottom = std::max(out.bottom, row);
                out.ink = c;
                out.worst = std::min(out.worst, contrast(c, behind[row]));
            }
        }
    return out;
}

// A picture on a tray as the screen shows it once it has stayed the same
// for half a second (drawn for the tray as it settled), where `locate` finds
// it (x, y, width and height on the screen; none while it is not shown),
// within `bound`: whether it reads then, its body at least 3:1 against the
// tray; else the last look.
struct TrayLook {
    bool reads = false;
    std::array<int, 4> box{};
    platform::testing::Screenshot shot;
    OnTray seen;
    std::string text() const {
        return std::to_string(box[2]) + "x" + std::to_string(box[3]) + " at " + std::to_string(box[0]) + "," +
               std::to_string(box[1]) + " " + seen.text();
    }
};
TrayLook settled_look(Display* d, const std::function<std::optional<std::array<int, 4>>()>& locate,
                      std::chrono::seconds bound) {
    TrayLook out;
    auto since = std::chrono::steady_clock::now();
    out.reads = within(bound, [&] {
        const auto box = locate();
        if (!box) return false;
        out.box = *box;
        auto now = screen_box(d, out.box[0], out.box[1], out.box[2], out.box[3]);
        if (now.width != out.shot.width || now.rgb != out.shot.rgb) {
            out.shot = std::move(now);
            since = std::chrono::steady_clock::now();
            return false;
        }
        if (std::chrono::steady_clock::now() - since < 500ms) return false;
        out.seen = on_tray(out.shot);
        return out.seen.body >= 12 && out.seen.worst >= 3.0;
    });
    return out;
}

// A picture kept, eight times its size, as a file of the run.
bool save_enlarged(const platform::testing::Screenshot& shot, const std::string& name) {
    constexpr int kScale = 8;
    platform::testing::Screenshot big{shot.width * kScale, shot.height * kScale, {}};
    for (int row = 0; row < big.height; ++row)
        for (int col = 0; col < big.width; ++col) big.rgb.push_back(shot.rgb[(row / kScale) * shot.width + col / kScale]);
    return big.save(platform::testing::screenshot_path(name)).has_value();
}

// The shown top-level window with this title.
Window shown_titled(Display* d, std::string_view title) {
    Window root, parent, *kids = nullptr, found = 0;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(d, kids[i], &name) && name) {
            if (title == name && viewable(d, kids[i])) found = kids[i];
            XFree(name);
        }
    }
    if (kids) XFree(kids);
    return found;
}

TEST_P(TrayPictureInARealTray, ReadsAgainstTheTray) {
    platform::testing::PrivateDesktop desk;
    if (!desk.ok() || !desk.bus().ok()) GTEST_SKIP() << desk.error();
    Display* d = XOpenDisplay(desk.xvfb().display().c_str());
    ASSERT_NE(d, nullptr);
    XSetErrorHandler(ignore_x_errors);
    const std::string name = GetParam().name;
    std::unique_ptr<WindowManager> i3, wm;
    std::unique_ptr<sys::Child> tray;
    if (GetParam().argv.empty()) {
        i3 = std::make_unique<WindowManager>(desk, d, "i3", kI3BarWithTray);
        ASSERT_TRUE(i3->running()) << "i3 did not start";
    } else {
        if (GetParam().window_manager) {
            wm = std::make_unique<WindowManager>(desk, d, GetParam().window_manager);
            ASSERT_TRUE(wm->running()) << GetParam().window_manager << " did not start";
        }
        if (name == "xfce4_panel") {
            const auto channel = desk.home() / ".config/xfce4/xfconf/xfce-perchannel-xml";
            std::filesystem::create_directories(channel);
            ASSERT_TRUE(platform::write_private_file(channel / "xfce4-panel.xml", kXfcePanel));
        }
        tray = start_compositor(desk, GetParam().argv, GetParam().as_installed);
    }
    ASSERT_TRUE(i3 || tray) << name << " could not be started";
    const Atom manager = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
    ASSERT_TRUE(within(30s, [&] { return XGetSelectionOwner(d, manager) != 0; })) << name << " never took the tray";

    Running app(desk, {"--start-hidden"});
    // Where the picture is: the program's window that an XEmbed tray holds,
    // or the panel whose tray plugin draws it.
    Window at = 0;
    int x = 0, y = 0;
    XWindowAttributes a{};
    // Read again before each look: a tray lays its icons out again as it
    // grows to hold them (trayer maps the picture at its edge first).
    auto located = [&] {
        Window child;
        return at && viewable(d, at) && XGetWindowAttributes(d, at, &a) && a.width >= 12 &&
               XTranslateCoordinates(d, at, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    };
    ASSERT_TRUE(within(30s, [&] {
        at = name == "xfce4_panel" ? shown_titled(d, "xfce4-panel")
                                   : find_window(d, names_the_tray_plug, true);
        return located();
    })) << "not in the tray\n" << app.out;

    const auto look = settled_look(d, [&]() -> std::optional<std::array<int, 4>> {
        if (!located()) return std::nullopt;
        return std::array{x, y, a.width, a.height};
    }, 20s);
    EXPECT_TRUE(look.reads) << look.text() << "\n" << app.out;
    EXPECT_TRUE(save_enlarged(look.shot, "tray-in-" + name));
    OnTray seen = look.seen;
    platform::testing::Screenshot shot = look.shot;

    if (name == "trayer") {
        // The tray announces a text colour of its own (as a panel restyled
        // does): the picture takes it.
        const Window owner = XGetSelectionOwner(d, manager);
        const unsigned long colours[12] = {0x8000, 0, 0xffff, 0xffff, 0, 0, 0xffff, 0x8000, 0, 0, 0x8000, 0};
        XChangeProperty(d, owner, XInternAtom(d, "_NET_SYSTEM_TRAY_COLORS", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(colours), 12);
        XFlush(d);
        EXPECT_TRUE(within(20s, [&] {
            if (!located()) return false;
            shot = screen_box(d, x, y, a.width, a.height);
            seen = on_tray(shot);
            return seen.ink == 0x8000ff;
        })) << seen.text();
    }

    app.child->kill(SIGTERM);
    EXPECT_TRUE(app.child->wait_for(15s));
    if (tray) {
        tray->kill(SIGTERM);
        tray->wait_for(10s);
    }
    XCloseDisplay(d);
}

INSTANTIATE_TEST_SUITE_P(
    DesktopOnXvfb, TrayPictureInARealTray,
    ::testing::Values(
        XEmbedTray{"i3bar", {}},
        XEmbedTray{"trayer", {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"}},
        XEmbedTray{"trayer_dark", {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                                   "24", "--transparent", "true", "--alpha", "0", "--tint", "0x1a1a1a"}},
        XEmbedTray{"trayer_grey", {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                                   "24", "--transparent", "true", "--alpha", "0", "--tint", "0x808080"}},
        XEmbedTray{"tint2", {"tint2"}, true, "openbox"}, XEmbedTray{"lxpanel", {"lxpanel", "--profile", "default"}, true, "openbox"},
        XEmbedTray{"jwm", {"jwm"}, true},
        XEmbedTray{"xfce4_panel", {"xfce4-panel", "--disable-wm-check"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The tray on panels that are StatusNotifier hosts with a watcher of their
// own, as users run them beside cwm: MATE's panel (its notification area, in
// its default layout) and LXQt's (its status notifier at the panel's end),
// under a light and a dark GTK theme that the desktop names through XSETTINGS
// (xsettingsd; LXQt's panel takes its own light or dark theme beside it). The
// item's picture, as the screen shows it at the panel's end, reads against
// the panel (its body at least 3:1), and a left click on it, which the panel
// gets from the pointer, opens the item's menu, as a right click does. The
// panel's end is kept, eight times its size, and the screen with the menu, as
// files of the run.
struct StatusNotifierPanel {
    const char* name;
    const char* program;
    const char* gtk_theme;   // Net/ThemeName
    const char* lxqt_theme;  // LXQt's own, for its panel
};

class TrayOnAStatusNotifierPanel : public ::testing::TestWithParam<StatusNotifierPanel> {};

// The panels' menus shown now: top-level windows of a menu's type.
std::vector<Window> shown_menus(Display* d) {
    std::vector<Window> out;
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return out;
    const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    const Atom menus[] = {XInternAtom(d, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False),
                          XInternAtom(d, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", False),
                          XInternAtom(d, "_NET_WM_WINDOW_TYPE_MENU", False)};
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable || a.width < 60 || a.height < 60) continue;
        Atom got = 0;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, kids[i], type, 0, 8, False, XA_ATOM, &got, &format, &count, &left, &data) == Success &&
            data) {
            const auto* types = reinterpret_cast<const Atom*>(data);
            if (std::any_of(types, types + count, [&](Atom t) { return std::ranges::find(menus, t) != std::end(menus); }))
                out.push_back(kids[i]);
        }
        if (data) XFree(data);
    }
    if (kids) XFree(kids);
    return out;
}

// xdotool with these arguments on the desktop's display; whether it did them.
bool xdotool(const platform::testing::PrivateDesktop& desk, std::vector<std::string> args) {
    sys::SpawnRequest r;
    r.program = "xdotool";
    r.args = std::move(args);
    r.search_path = true;
    r.env_changes = env_of(desk);
    auto c = sys::process_spawner().spawn(r);
    if (!c) return false;
    const auto status = (*c)->wait_for(20s);
    return status && status->code == 0;
}

TEST_P(TrayOnAStatusNotifierPanel, ItsPictureReadsAndALeftClickOpensItsMenu) {
    const auto& param = GetParam();
    const std::string name = param.name;
    platform::testing::PrivateDesktop desk;
    if (!desk.ok() || !desk.bus().ok()) GTEST_SKIP() << desk.error();
    Display* d = XOpenDisplay(desk.xvfb().display().c_str());
    ASSERT_NE(d, nullptr);
    XSetErrorHandler(ignore_x_errors);

    const auto conf = desk.home() / "xsettingsd.conf";
    ASSERT_TRUE(platform::write_private_file(conf, std::string("Net/ThemeName \"") + param.gtk_theme + "\"\n"));
    auto xsettings = start_compositor(desk, {"xsettingsd", "-c", conf.string()});
    ASSERT_TRUE(xsettings) << "xsettingsd could not be started";
    ASSERT_TRUE(within(20s, [&] { return XGetSelectionOwner(d, XInternAtom(d, "_XSETTINGS_S0", False)) != 0; }))
        << "xsettingsd never took the screen";
    WindowManager wm(desk, d, "cwm");
    ASSERT_TRUE(wm.running()) << "cwm did not start";

    const bool mate = std::string_view(param.program) == "mate-panel";
    if (mate) {
        // Its applets are programs of their own, which the session bus starts.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/usr/share/dbus-1/services", ec))
            if (e.path().filename().string().starts_with("org.mate.panel.applet."))
                std::filesystem::copy_file(e.path(), desk.root() / "bus-services" / e.path().filename(), ec);
    } else {
        // One panel at the top: a spacer and the status notifier at its end.
        const auto lxqt = desk.home() / ".config/lxqt";
        std::filesystem::create_directories(lxqt);
        ASSERT_TRUE(platform::write_private_file(lxqt / "lxqt.conf", std::string("[General]\ntheme=") + param.lxqt_theme + "\n"));
        ASSERT_TRUE(platform::write_private_file(
            lxqt / "panel.conf",
            "[General]\n__userfile__=true\n\n[panel1]\nplugins=spacer,statusnotifier\nposition=Top\ndesktop=0\n"
            "panelSize=28\n\n[spacer]\ntype=spacer\nexpandable=true\n\n[statusnotifier]\ntype=statusnotifier\n"));
    }
    auto panel = start_compositor(desk, {param.program}, true);
    ASSERT_TRUE(panel) << param.program << " could not be started";

    // The panel's end where the item shows: MATE's notification area (a
    // window of its applet's), the right end of LXQt's panel.
    Window at = 0;
    int x = 0, y = 0;
    XWindowAttributes a{};
    auto located = [&] {
        Window child;
        if (!at || !viewable(d, at) || !XGetWindowAttributes(d, at, &a) || a.width < 12 ||
            !XTranslateCoordinates(d, at, DefaultRootWindow(d), 0, 0, &x, &y, &child))
            return false;
        if (!mate) {
            x += a.width - 64;
            a.width = 64;
        }
        return true;
    };
    auto find_end = [&] {
        at = mate ? find_window_where(d, [&](Window w) {
                 char* title = nullptr;
                 const bool named = XFetchName(d, w, &title) && title && std::string_view(title) == "notification-area-applet";
                 if (title) XFree(title);
                 return named && viewable(d, w);
             }, true)
                  : shown_titled(d, "LXQt Panel");
        return located();
    };
    Running app(desk, {"--start-hidden"});
    ASSERT_TRUE(within(30s, find_end)) << "no panel end of " << param.program << "\n" << app.out;
    const auto look = settled_look(d, [&]() -> std::optional<std::array<int, 4>> {
        if (!find_end()) return std::nullopt;
        return std::array{x, y, a.width, a.height};
    }, 30s);
    EXPECT_TRUE(look.reads) << look.text() << "\n" << app.out;
    std::fprintf(stderr, "%s: the picture %s\n", name.c_str(), look.seen.text().c_str());
    EXPECT_TRUE(save_enlarged(look.shot, "tray-on-" + name));
    const OnTray& seen = look.seen;
    ASSERT_GE(seen.body, 12u) << "no picture at the panel's end";

    // A click of each button on the picture, as the pointer sends it to the
    // panel: the item's menu shows (the panel's or the item's own), and
    // Escape closes it.
    const int cx = x + (seen.left + seen.right) / 2, cy = y + (seen.top + seen.bottom) / 2;
    for (const char* button : {"1", "3"}) {
        SCOPED_TRACE(std::string("button ") + button);
        ASSERT_TRUE(shown_menus(d).empty());
        ASSERT_TRUE(xdotool(desk, {"mousemove", std::to_string(cx), std::to_string(cy), "click", button}));
        EXPECT_TRUE(within(10s, [&] { return !shown_menus(d).empty(); })) << "no menu\n" << app.out;
        if (auto screen = platform::testing::capture(d, DefaultRootWindow(d))) {
            EXPECT_TRUE(screen->save(platform::testing::screenshot_path("tray-menu-on-" + name + "-button-" + button)));
        }
        ASSERT_TRUE(xdotool(desk, {"key", "Escape"}));
        EXPECT_TRUE(within(10s, [&] { return shown_menus(d).empty(); })) << "the menu stays";
    }

    app.child->kill(SIGTERM);
    EXPECT_TRUE(app.child->wait_for(15s));
    panel->kill(SIGTERM);
    panel->wait_for(10s);
    XCloseDisplay(d);
}

INSTANTIATE_TEST_SUITE_P(
    DesktopOnXvfb, TrayOnAStatusNotifierPanel,
    ::testing::Values(StatusNotifierPanel{"mate_panel_light", "mate-panel", "Adwaita", "light"},
                      StatusNotifierPanel{"mate_panel_dark", "mate-panel", "Adwaita-dark", "dark"},
                      StatusNotifierPanel{"lxqt_panel_light", "lxqt-panel", "Adwaita", "light"},
                      StatusNotifierPanel{"lxqt_panel_dark", "lxqt-panel", "Adwaita-dark", "dark"}),
    [](const auto& info) { return std::string(info.param.name); });

// The item's click methods as a host calls them, whatever it honours of the
// item being a menu: Activate (a left click) and ContextMenu open the menu at
// the pointer, and are answered; SecondaryActivate (a middle click) opens
// nothing.
TEST(DesktopOnXvfb, TheTrayItemOpensItsMenuWhenAHostActivatesIt) {
    platform::testing::PrivateDesktop desk;
    if (!desk.ok() || !desk.bus().ok()) GTEST_SKIP() << desk.error();
    Display* d = XOpenDisplay(desk.xvfb().display().c_str());
    ASSERT_NE(d, nullptr);
    XSetErrorHandler(ignore_x_errors);
    platform::testing::StatusNotifierWatcher watcher(desk.bus().address());
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    Running app(desk, {"--start-hidden"});
    ASSERT_TRUE(watcher.wait_for_item(30s)) << app.out;
    ASSERT_TRUE(within(10s, [&] { return !active_item_with(watcher, "Menu").empty(); }));
    struct Call {
        const char* method;
        bool opens;
    };
    for (const Call call : {Call{"SecondaryActivate", false}, Call{"Activate", true}, Call{"ContextMenu", true}}) {
        SCOPED_TRACE(call.method);
        ASSERT_TRUE(xdotool(desk, {"mousemove", "600", "300"}));
        const auto answered = watcher.call_item(call.method, 600, 300);
        EXPECT_TRUE(answered) << answered.error();
        if (call.opens) {
            EXPECT_TRUE(within(10s, [&] { return !shown_menus(d).empty(); })) << "no menu\n" << app.out;
            ASSERT_TRUE(xdotool(desk, {"key", "Escape"}));
            EXPECT_TRUE(within(10s, [&] { return shown_menus(d).empty(); })) << "the menu stays";
        } else {
            std::this_thread::sleep_for(1s);
            EXPECT_TRUE(shown_menus(d).empty());
        }
    }
    app.child->kill(SIGTERM);
    EXPECT_TRUE(app.child->wait_for(15s));
    XCloseDisplay(d);
}
