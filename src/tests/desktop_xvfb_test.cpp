// The desktop program end to end on a private X display with a fresh home:
// the main window shows the settings page, closing it hides it, a second
// launch shows it again and forwards its action, and signals press.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <mutex>
#include <thread>

#include "platform/system/process.h"
#include "platform/testing/xvfb.h"

namespace {

// Windows come and go while they are inspected: X errors are expected.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

using namespace std::chrono_literals;
namespace sys = platform::system;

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

    Running(const platform::testing::PrivateDesktop& d, std::vector<std::string> args) {
        sys::SpawnRequest r;
        r.program = VOKRA_EXE;
        r.args = std::move(args);
        r.env_changes = env_of(d);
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

template <class F>
bool within(std::chrono::milliseconds bound, F f) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

// The top-level window with this title.
Window find_titled(Display* d, std::string_view title) {
    Window root = DefaultRootWindow(d), parent, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(d, root, &root, &parent, &kids, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(d, kids[i], &name) && name) {
            if (std::string_view(name) == title) found = kids[i];
            XFree(name);
        }
    }
    if (kids) XFree(kids);
    return found;
}

Window find_main(Display* d) { return find_titled(d, "Vokra"); }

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

    // A forwarded action, then two signals: presses at the coordinator, each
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

    // SIGTERM quits through the exit handling.
    app.child->kill(SIGTERM);
    auto st = app.child->wait_for(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
    XCloseDisplay(d);
}

// The overlay on a 1440 x 900 screen: made hidden at 200 x 44, then the
// resting pill (shown always by default) at the bottom centre, 400 x 168.
TEST(DesktopOnXvfb, RestingPillSitsAtTheBottomCentre) {
    platform::testing::Xvfb::Options o;
    o.width = 1440;
    o.height = 900;
    platform::testing::PrivateDesktop desk(o);
    if (!desk.ok()) GTEST_SKIP() << desk.error();
    Display* d = XOpenDisplay(desk.xvfb().display().c_str());
    XSetErrorHandler(ignore_x_errors);
    ASSERT_NE(d, nullptr);
    Running app(desk, {"--start-hidden"});
    Window w = 0;
    XWindowAttributes a{};
    auto at_rest = [&] {
        w = find_titled(d, "Tar opp");
        if (!viewable(d, w) || !XGetWindowAttributes(d, w, &a)) return false;
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
        a.x = x;
        a.y = y;
        return a.width == 400 && a.height == 168 && x == 520 && y == 730;
    };
    EXPECT_TRUE(within(30s, at_rest)) << a.x << "," << a.y << " " << a.width << "x" << a.height << "\n" << app.out;
    // Never focusable: the window asks not to take input.
    if (XWMHints* h = XGetWMHints(d, w)) {
        EXPECT_TRUE((h->flags & InputHint) && !h->input);
        XFree(h);
    }
    app.child->kill(SIGTERM);
    EXPECT_TRUE(app.child->wait_for(10s));
    XCloseDisplay(d);
}

}  // namespace
