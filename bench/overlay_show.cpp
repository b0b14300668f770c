// The recording overlay's show: from overlay::show_session_state("recording")
// to the overlay window mapped (X MapNotify) and to the page's
// "show-overlay" handler having run (its sorvi_overlay_shown call), beside
// mapping a bare GTK window in the same run; p50 and p99 in milliseconds,
// under a private Xvfb with the real page shell and the embedded pages.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <thread>

#include "command_frame/handler.h"
#include <atomic>
#include "context/context.h"
#include "overlay/overlay.h"
#include "platform/shell/page_shell.h"
#include "platform/testing/xvfb.h"
#include "portable/portable.h"
#include "settings/store.h"
#include "web/assets.h"
// Last: Xlib's macros break other headers.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace shell = platform::shell;

// Measures the delay from asking for the overlay to two signals: the X server's report that a
// window was mapped, and the page's own call that it has drawn. One shared Rig runs the page shell
// on a second thread in a private desktop, while the benchmark's thread watches the root window
// over its own X connection. Each round drains old signals, takes the time, shows, waits, hides
// and waits for the unmap, so the next round starts from a hidden window. A bare GTK window goes
// through the same steps as the yardstick.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The desktop, the page shell on its own thread with the overlay window,
// and an X connection that sees every top-level window map and unmap.
struct Rig {
    platform::testing::PrivateDesktop desk{platform::testing::PrivateDesktop::machines()};
    // Set before the shell's thread starts, since GTK reads the display from the environment.
    // Declared after desk, so the old environment is back before the desktop goes.
    std::optional<platform::testing::ScopedEnv> env;
    std::thread loop;
    // Borrowed from the shell that run() owns: set just before its loop and cleared once the loop
    // has ended.
    shell::PageShell* s = nullptr;
    // Opened last in the constructor, so a null here stands for any failed step before it; ok()
    // relies on that.
    Display* x = nullptr;

    // Guards shown, which the page's command sets and the benchmark's thread waits for and resets.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Clock::time_point> shown;  // the page's sorvi_overlay_shown

    Rig() {
        if (!desk.ok()) return;
        env.emplace(desk.env());
        // A local that run() holds by reference: it lives long enough because the constructor
        // waits on the future. The early exits in run() answer false, so that wait ends on failure
        // too.
        std::promise<bool> ready;
        auto f = ready.get_future();
        loop = std::thread([this, &ready] { run(ready); });
        if (!f.get()) return;
        x = XOpenDisplay(desk.xvfb().display().c_str());
        // Xlib's default handler ends the process on a protocol error. The replacement holds for
        // all X connections in the process.
        XSetErrorHandler(ignore_x_errors);
        // On the root window this mask reports the mapping and unmapping of its direct children.
        // The XSync that follows makes sure the server has taken the request before the first
        // show.
        XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
        XSync(x, False);
    }
    ~Rig() {
        // The loop has to be told to end before the join, or the join would not return.
        if (s) s->exit(0);
        if (loop.joinable()) loop.join();
        if (x) XCloseDisplay(x);
    }
    bool ok() const { return x != nullptr; }

    void run(std::promise<bool>& ready) {
        auto ctx = context::generated_context(std::make_unique<shell::TableAssetProvider>(web::embedded_assets()));
        auto data = portable::app_data_dir();
        if (!ctx || !data) return ready.set_value(false);
        auto program = settings::open_program_settings(*data);
        auto host = std::make_shared<settings::SettingsHost>(program.host);
        // Without the resting pill, so that each hide unmaps the window.
        (void)settings::update_settings(*host, [](settings::AppSettings& a) { a.sorvi.pille.alltid = false; });
        shell::PageShellConfig c;
        c.identifier = ctx->config.identifier;
        c.product_name = "Vokra";
        c.authority = ctx->authority;
        auto config = std::make_shared<context::AppConfig>(ctx->config);
        // Taken before ownership moves into the config below, after which ctx->assets is empty.
        // The provider itself does not move, so the pointer stays good for policy_for.
        auto* assets = ctx->assets.get();
        c.policy_for = [assets, config](const std::string& key) {
            std::vector<std::string> scripts, styles;
            for (const auto& h : assets->hash_sources_for(key))
                (h.kind == shell::HashKind::script ? scripts : styles).emplace_back(h.text);
            return context::page_policy(*config, scripts, styles);
        };
        c.assets = std::move(ctx->assets);
        c.start_script = shell::start_script("");
        // The handler must be in the config before the shell is built, but the dispatcher needs
        // the built shell. The pointer bridges the gap: until it is set, the handler returns
        // false.
        std::atomic<command_frame::Dispatcher*> dispatch{nullptr};
        c.command_handler = [this, &dispatch](const shell::Invocation& inv, std::shared_ptr<shell::Responder> r) {
            if (inv.name == "sorvi_overlay_shown") {
                std::lock_guard lk(mu);
                // The time is taken here, when the page calls, not when the waiting thread wakes.
                shown = Clock::now();
                cv.notify_all();
            }
            auto* d = dispatch.load();
            return d && d->handle(inv, std::move(r));
        };
        c.setup = [host, &ready](shell::Shell& sh) -> std::expected<void, std::string> {
            sh.state().manage(host);
            overlay::register_overlay(sh);
            overlay::create_recording_overlay(sh);
            // Releases the constructor once the overlay window exists; its page may still be
            // loading.
            ready.set_value(sh.window(overlay::kOverlayLabel) != nullptr);
            return {};
        };
        auto built = shell::PageShell::build(std::move(c));
        if (!built) return ready.set_value(false);
        command_frame::Dispatcher dispatcher(**built);
        dispatch.store(&dispatcher);
        s = built->get();
        (*built)->run();
        // The dispatcher and the overlay's threads are stopped while built still holds the shell
        // they were given.
        dispatcher.stop();
        s = nullptr;
        overlay::stop_threads(**built);
    }

    // Waits for the next MapNotify (true) or UnmapNotify (false) of a top-level window.
    std::optional<Clock::time_point> next(bool map, std::chrono::milliseconds bound) {
        const auto end = Clock::now() + bound;
        while (Clock::now() < end) {
            // XNextEvent blocks on an empty queue, which would defeat the time limit, so it is
            // called only when an event is pending.
            while (XPending(x)) {
                XEvent ev;
                XNextEvent(x, &ev);
                // Matches on the event type alone, not on the window, and drops other events. The
                // time is that of reading, so the sleep below can add about 0.2 ms.
                if (ev.type == (map ? MapNotify : UnmapNotify)) return Clock::now();
            }
            std::this_thread::sleep_for(200us);
        }
        return std::nullopt;
    }
    std::optional<Clock::time_point> page_shown(std::chrono::milliseconds bound) {
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, bound, [this] { return shown.has_value(); })) return std::nullopt;
        return shown;
    }
    void drain() {
        // Brings in events the server has already sent, so they are dropped here. A leftover
        // MapNotify, or an old value in shown, would end the next wait at once with a wrong time.
        XSync(x, False);
        while (XPending(x)) {
            XEvent ev;
            XNextEvent(x, &ev);
        }
        std::lock_guard lk(mu);
        shown.reset();
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

void percentiles(benchmark::State& state, const char* name, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    state.counters[std::string(name) + "_p50_ms"] = ms[ms.size() / 2];
    // With 60 samples the index is 60 * 99 / 100 = 59, the largest value; p50 takes index 30. Up
    // to 100 samples, p99 is simply the maximum. The check for an empty list must come first, as
    // size() - 1 would wrap around.
    state.counters[std::string(name) + "_p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

constexpr int kRounds = 60;

void BM_ShowRecordingToMapAndPage(benchmark::State& state) {
    auto& r = rig();
    if (!r.ok()) return state.SkipWithError("no Xvfb or no overlay window");
    // The first show waits for the page to load.
    r.drain();
    overlay::show_session_state(*r.s, "recording");
    // This show is not timed and gets a longer limit, so loading the page does not weigh on the
    // samples.
    if (!r.page_shown(60s)) return state.SkipWithError("the overlay page never drew a state");
    overlay::hide_recording_overlay(*r.s);
    r.next(false, 5s);
    std::vector<double> map, page;
    for (auto _ : state) {
        for (int i = 0; i < kRounds; ++i) {
            r.drain();
            const auto t0 = Clock::now();
            overlay::show_session_state(*r.s, "recording");
            auto mapped = r.next(true, 5s);
            // Waiting for the map first does not lengthen the page's figure, since shown already
            // holds the moment of the call.
            auto drawn = r.page_shown(5s);
            if (!mapped || !drawn) return state.SkipWithError("a show was not seen");
            map.push_back(ms_between(t0, *mapped));
            page.push_back(ms_between(t0, *drawn));
            overlay::hide_recording_overlay(*r.s);
            // A window that is still mapped gives no new MapNotify, so the next round may start
            // only after the unmap.
            if (!r.next(false, 5s)) return state.SkipWithError("the overlay did not hide");
        }
    }
    percentiles(state, "map", map);
    percentiles(state, "page", page);
}
BENCHMARK(BM_ShowRecordingToMapAndPage)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BareGtkWindowToMap(benchmark::State& state) {
    auto& r = rig();
    if (!r.ok()) return state.SkipWithError("no Xvfb");
    // Filled in on the shell's main thread, where GTK has to be used; the blocking call returns
    // before w is read here.
    GtkWidget* w = nullptr;
    (void)r.s->main_thread().call([&w] { w = gtk_window_new(GTK_WINDOW_TOPLEVEL); gtk_window_set_default_size(GTK_WINDOW(w), 200, 44); }, 5s);
    std::vector<double> map;
    for (auto _ : state) {
        for (int i = 0; i < kRounds; ++i) {
            r.drain();
            const auto t0 = Clock::now();
            // Posted without waiting, so the time includes the hand-over to the main thread.
            r.s->main_thread().post([w] { gtk_widget_show(w); });
            auto mapped = r.next(true, 5s);
            if (!mapped) return state.SkipWithError("the window did not map");
            map.push_back(ms_between(t0, *mapped));
            // Hidden, not destroyed, so each round maps the same window again and creating it
            // stays out of the figures.
            r.s->main_thread().post([w] { gtk_widget_hide(w); });
            if (!r.next(false, 5s)) return state.SkipWithError("the window did not unmap");
        }
    }
    (void)r.s->main_thread().call([w] { gtk_widget_destroy(w); }, 5s);
    percentiles(state, "map", map);
}
BENCHMARK(BM_BareGtkWindowToMap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
