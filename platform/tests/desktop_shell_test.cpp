// The shell on a private X display: work run beside the windows (the
// start-up's) lets a window's page load meanwhile, runs the main-thread calls
// it waits for, and leaves the tasks others post to the main thread until
// it has returned; an exception that ends it reaches the caller. An X
// connection opened while GDK holds the server stops nothing, and no wait on
// the main thread outlasts its loop. A window's page is told the family the
// desktop's interface font is drawn in.
// gtest before Xlib, whose None macro would rename gtest's own.
#include <gtest/gtest.h>

#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "../src/input/x11/x11_keys.h"
#include "../src/shell/desktop.h"
#include "platform/shell/page_shell.h"
#include "platform/testing/record.h"
#include "platform/testing/stored_asset.h"
#include "platform/testing/xvfb.h"

namespace {

namespace shell = platform::shell;
using namespace std::chrono_literals;

const std::string kPageStored = platform::testing::stored_asset("<!doctype html><html><head><title>Loaded</title></head><body></body></html>");
const shell::WebAssetEntry kEntries[] = {{"/index.html", kPageStored}};
const shell::WebAssetTable kTable{kEntries, {}, {}};

// A page that names in its title the family its window gave it and whether
// a line drawn in that family is as wide as the same line in system-ui.
const std::string kFontPage = platform::testing::stored_asset(
    "<!doctype html><html><head><title>-</title><script src=\"/font.js\"></script></head><body></body></html>");
const std::string kFontScript = platform::testing::stored_asset(R"js(addEventListener('load', () => {
  const family = getComputedStyle(document.documentElement).getPropertyValue('--desktop-font').trim();
  const c = document.createElement('canvas').getContext('2d');
  const line = 'Vokra skriver det du sier: æøå ÆØÅ 0123456789 — WWW iii';
  c.font = '40px system-ui';
  const ui = c.measureText(line).width;
  c.font = '40px ' + (family || 'monospace');
  const named = c.measureText(line).width;
  document.title = (family || 'none') + ' | ' + (ui === named ? 'as wide' : 'not as wide');
});)js");
const shell::WebAssetEntry kFontEntries[] = {{"/font.js", kFontScript}, {"/index.html", kFontPage}};
const shell::WebAssetTable kFontTable{kFontEntries, {}, {}};

// A page shell serving `table` on a thread of its own, whose set-up opens
// an unshown main window on "/" and hands it to `with_window`.
class TestShell {
public:
    using WithWindow = std::function<std::expected<void, std::string>(shell::Shell&, std::shared_ptr<shell::Window>)>;
    using OnRunEvent = std::function<void(shell::Shell&, const shell::RunEvent&)>;
    // `after_run`, when given, runs on the loop's thread once the loop has
    // returned, before the shell goes.
    TestShell(const shell::WebAssetTable& table, WithWindow with_window, OnRunEvent on_run_event = {},
              std::function<void()> after_run = {}) {
        loop_ = std::thread([this, &table, with_window = std::move(with_window), on_run_event = std::move(on_run_event),
                             after_run = std::move(after_run)] {
            shell::PageShellConfig c;
            c.identifier = "test.vokra";
            c.product_name = "Vokra";
            c.assets = std::make_unique<shell::TableAssetProvider>(table);
            c.authority = std::make_shared<const shell::permissions::Authority>(shell::permissions::GrantTable{});
            c.policy_for = [](const std::string&) { return std::string("default-src 'self'"); };
            c.command_handler = [](const shell::Invocation&, std::shared_ptr<shell::Responder>) { return false; };
            c.on_run_event = on_run_event;
            c.setup = [&with_window](shell::Shell& s) -> std::expected<void, std::string> {
                shell::WindowOptions o;
                o.label = "main";
                o.page = "/";
                o.visible = false;
                auto w = s.create_window(o);
                if (!w) return std::unexpected(w.error());
                return with_window(s, *w);
            };
            auto built = shell::PageShell::build(std::move(c));
            ASSERT_TRUE(built) << built.error();
            running_ = built->get();
            (*built)->run();
            if (after_run) after_run();
        });
    }
    ~TestShell() { stop(); }
    void stop() {
        if (!loop_.joinable()) return;
        if (auto* r = running_.load()) r->exit(0);
        loop_.join();
    }

private:
    std::atomic<shell::PageShell*> running_{nullptr};
    std::thread loop_;
};

// The window's title once `wanted` takes it, within 30 s; the last one seen else.
std::string title_when(shell::Window& w, const std::function<bool(const std::string&)>& wanted) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::string title;
    while (std::chrono::steady_clock::now() < until) {
        if (auto t = w.title(); t && wanted(title = *t)) break;
        std::this_thread::sleep_for(10ms);
    }
    return title;
}

TEST(DesktopShell, WorkBesideTheWindowsLetsTheirPagesLoadAndHoldsOtherTasks) {
    platform::testing::PrivateDesktop desk;
    if (!desk.ok()) GTEST_SKIP() << desk.error();
    platform::testing::ScopedEnv env(desk.env());
    platform::testing::Record log;
    std::promise<void> set_up;
    TestShell running(kTable, [&](shell::Shell& s, std::shared_ptr<shell::Window> w) -> std::expected<void, std::string> {
        s.run_beside_windows([&] {
            log.add(s.main_thread().is_main_thread() ? "work on the main thread" : "work on its own thread");
            // Another thread's task waits for the work.
            std::thread([&] { s.main_thread().post([&] { log.add("another thread's task"); }); }).join();
            // The work's own calls run; the page loads only if the main
            // thread serves its window meanwhile.
            log.add("the page's title while the work ran: " +
                    title_when(*w, [](const std::string& t) { return t == "Loaded"; }));
            log.add("the work ends");
        });
        try {
            s.run_beside_windows([] { throw std::runtime_error("the work failed"); });
        } catch (const std::runtime_error& e) {
            log.add(std::string("caught: ") + e.what());
        }
        log.add("the set-up ends");
        s.main_thread().post([&] { set_up.set_value(); });
        return {};
    });
    const bool done = set_up.get_future().wait_for(60s) == std::future_status::ready;
    running.stop();
    ASSERT_TRUE(done) << "the set-up never ended";
    EXPECT_EQ(log.all(), (std::vector<std::string>{"work on its own thread", "the page's title while the work ran: Loaded",
                                                   "the work ends", "caught: the work failed", "the set-up ends",
                                                   "another thread's task"}));
}

// GDK grabs the X server on the loop's thread and then takes Xlib's
// process-wide lock (to find the window under the pointer, for a tooltip). A
// connection the input and clipboard layers open on another thread meanwhile
// waits for the loop to open it, instead of holding that lock while it waits
// for the server's answer, which the grab holds back: the two waited on each
// other and the whole program stopped.
TEST(XConnections, OneOpenedWhileGdkHoldsTheServerDoesNotStopTheProgram) {
    platform::testing::PrivateDesktop desk;
    if (!desk.ok()) GTEST_SKIP() << desk.error();
    platform::testing::ScopedEnv env(desk.env());
    std::promise<shell::MainThread*> loop;
    TestShell running(kTable, [&](shell::Shell& s, std::shared_ptr<shell::Window>) -> std::expected<void, std::string> {
        s.main_thread().post([&] { loop.set_value(&s.main_thread()); });
        return {};
    });
    auto started = loop.get_future();
    ASSERT_EQ(started.wait_for(60s), std::future_status::ready) << "the shell did not start";
    std::promise<void> grabbed;
    ASSERT_TRUE(started.get()->post([&] {
        // XInput's calls on another connection last (the layers' own), so
        // that the next one on GDK's looks its connection up under the lock.
        auto other = platform::input::x11::open_display();
        ASSERT_TRUE(other) << other.error();
        int major = 2, minor = 2;
        XIQueryVersion(other->get(), &major, &minor);
        GdkDisplay* display = gdk_display_get_default();
        gdk_x11_display_grab(display);
        XSync(gdk_x11_display_get_xdisplay(display), False);
        grabbed.set_value();
        // The other thread is opening its connection by now; an extension's
        // call takes Xlib's lock, as GDK's pointer query does.
        std::this_thread::sleep_for(300ms);
        XIQueryVersion(gdk_x11_display_get_xdisplay(display), &major, &minor);
        gdk_x11_display_ungrab(display);
    }));
    grabbed.get_future().wait();
    auto opened = std::async(std::launch::async, [] { return platform::input::x11::open_display().has_value(); });
    if (opened.wait_for(20s) != std::future_status::ready) {
        std::fprintf(stderr, "the connection did not open while GDK held the server: the loop's thread and the "
                             "opening thread wait on each other, and the program stops\n");
        std::_Exit(1);
    }
    EXPECT_TRUE(opened.get());
    running.stop();
}

// A thread asks the main window's appearance while the quit runs (as a
// take's end tells the tray): its task is queued behind the quit, which ends
// the loop, so it never runs. The wait ends with the loop, not with its own
// bound, and a wait asked for afterwards is refused at once.
// (A suite of its own: one process makes one shell with windows.)
TEST(MainLoopEnd, NoWaitOnTheMainThreadOutlastsIt) {
    platform::testing::PrivateDesktop desk;
    if (!desk.ok()) GTEST_SKIP() << desk.error();
    platform::testing::ScopedEnv env(desk.env());
    std::promise<void> set_up;
    std::shared_ptr<shell::Window> window;
    std::thread asker;
    std::atomic<bool> asking{false};
    std::chrono::steady_clock::time_point answered;
    std::expected<shell::Theme, std::string> answer = std::unexpected(std::string("not asked"));
    std::chrono::milliseconds late{-1}, later{-1};
    bool asked_later = true;
    TestShell running(
        kTable,
        [&](shell::Shell& s, std::shared_ptr<shell::Window> w) -> std::expected<void, std::string> {
            window = w;
            s.main_thread().post([&] { set_up.set_value(); });
            return {};
        },
        [&](shell::Shell&, const shell::RunEvent& e) {
            if (e.kind != shell::RunEvent::Kind::Exit) return;
            asker = std::thread([&] {
                asking = true;
                answer = window->theme();
                answered = std::chrono::steady_clock::now();
            });
            // The quit goes on once the task is queued.
            while (!asking) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(5ms);
        },
        [&] {
            const auto ended = std::chrono::steady_clock::now();
            if (asker.joinable()) asker.join();
            late = std::chrono::duration_cast<std::chrono::milliseconds>(answered - ended);
            // From another thread, as the take's threads ask after the loop.
            std::thread([&] {
                const auto t0 = std::chrono::steady_clock::now();
                asked_later = window->theme().has_value();
                later = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            }).join();
        });
    ASSERT_EQ(set_up.get_future().wait_for(60s), std::future_status::ready) << "the set-up never ended";
    running.stop();
    EXPECT_FALSE(answer.has_value());
    EXPECT_LT(late, 1000ms) << "the wait outlasted the loop by " << late.count() << " ms";
    EXPECT_FALSE(asked_later);
    EXPECT_LT(later, 100ms) << later.count() << " ms";
}

TEST(DesktopFont, IsNamedOnlyWhenACssStringCarriesItAsItIs) {
    const struct {
        std::string_view family;
        bool named;
    } cases[] = {
        {"DejaVu Sans", true},      {"Noto Sans CJK JP", true}, {"\xef\xbc\xad\xef\xbc\xb3 Gothic", true},
        {"", false},                {"Say \"Hi\"", false},      {"Back\\slash", false},
        {"Tab\tName", false},       {"Line\nbreak", false},     {"Del\x7f", false},
    };
    for (const auto& c : cases) {
        const auto sheet = shell::detail::desktop_font_sheet(c.family);
        if (c.named)
            EXPECT_EQ(sheet, ":root{--desktop-font:\"" + std::string(c.family) + "\",system-ui}") << c.family;
        else
            EXPECT_EQ(sheet, "") << c.family;
    }
}

// The family fontconfig draws for system-ui reaches a window's page, and
// the page's text in it is the text it would have had in system-ui, in the
// fonts installed on the machine. A suite of its own: WebKit stays on the
// thread of the first shell of a process.
TEST(DesktopFont, AWindowsPageIsToldTheFamilySystemUiIsDrawnIn) {
    platform::testing::PrivateDesktop desk(platform::testing::PrivateDesktop::machines());
    if (!desk.ok()) GTEST_SKIP() << desk.error();
    platform::testing::ScopedEnv env(desk.env());
    std::promise<std::string> titled;
    std::thread reader;
    TestShell running(kFontTable, [&](shell::Shell&, std::shared_ptr<shell::Window> w) -> std::expected<void, std::string> {
        reader = std::thread([&titled, w] {
            titled.set_value(title_when(*w, [](const std::string& t) { return t.find(" | ") != std::string::npos; }));
        });
        return {};
    });
    auto title = titled.get_future();
    const bool done = title.wait_for(40s) == std::future_status::ready;
    const std::string got = done ? title.get() : "";
    if (reader.joinable()) reader.join();
    running.stop();
    const auto& family = shell::detail::desktop_font_family();
    ASSERT_FALSE(family.empty()) << "fontconfig draws no family for system-ui";
    EXPECT_EQ(got, "\"" + family + "\",system-ui | as wide");
}

}  // namespace
