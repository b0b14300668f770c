/*
 * Runs the pill, a small window on top of the others: creates it hidden, sizes and places it,
 * decides which state it shows and tells its page by events. One OverlayCore in the shell holds
 * the shared state behind mutexes and atomics, since worker threads read it while window work is
 * posted to the main thread. A take sets `session`, which holds back the resting and meeting
 * states until the take is released and refresh_overlay works out what comes next. Showing a state
 * raises `generation`, so a delayed hide or release that finds another number does nothing. Two
 * long threads run beside this: one checks the resting state each second, the other follows the
 * pointer.
 */
#include "overlay/overlay.h"

#include <algorithm>
#include <cmath>

#include "app_facts/package_info.h"
#include "main_window.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "settings/defaults.h"
#include "settings/store.h"
#include "utils/held_work.h"

namespace overlay {

namespace log = platform::log;
using platform::shell::Monitor;
using platform::shell::Shell;
using platform::shell::Window;

namespace {

// Sizes in the page's CSS pixels; fit_overlay multiplies them by the page scale, so at 1.25 the
// 400 by 168 become 500 by 210.
constexpr double kWidth = 400, kHeight = 168, kStreamingHeight = 120;
// Slack around the pill, in CSS pixels, within which the pointer still counts as over it.
constexpr double kMargin = 6;


bool meeting_recording(OverlayCore& c) { return c.ports.meeting_recording && c.ports.meeting_recording(); }

// Runs fn on a thread that nobody joins; a spawn port, when set, takes over entirely and nothing
// is counted. The count rises before the thread starts, so stop_threads cannot read zero while one
// is on its way, and falls when `done` leaves scope. The thread holds a bare pointer to the
// counter, so the core must outlive it.
void spawn(OverlayCore& c, std::string name, std::function<void()> fn) {
    if (c.ports.spawn) {
        c.ports.spawn(std::move(name), std::move(fn));
        return;
    }
    auto* running = &c.short_lived;
    ++*running;
    platform::spawn_named(std::move(name), [running, fn = std::move(fn)] {
        struct Done {
            std::atomic<int>* n;
            ~Done() { --*n; }
        } done{running};
        fn();
    }).detach();
}

// A thread that lives as long as the overlay: joined by stop_threads.
void spawn_long(OverlayCore& c, std::string name, std::function<void()> fn) {
    if (c.ports.spawn) {
        c.ports.spawn(std::move(name), std::move(fn));
        return;
    }
    // stop_threads swaps this list out under the same lock.
    std::lock_guard lk(c.threads_mu);
    c.threads.push_back(platform::spawn_named(std::move(name), std::move(fn)));
}

// fn runs later, so it must own what it uses. The state may have changed by then, which is why
// several callers check it again inside.
void on_main(Shell& shell, std::function<void(Shell&)> fn) {
    Shell* sh = &shell;
    shell.main_thread().post([sh, fn = std::move(fn)] { fn(*sh); });
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
long round_half_away(double v) { return std::lround(v); }

// Works in logical units: the frame is divided by the monitor's scale and cut to whole numbers.
// Right and bottom edges are exclusive, so a frame 2560 wide at x 0 with scale 2 holds x from 0 to
// 1279.
bool contains(const Monitor& m, Point p) {
    const long x = round_half_away(p.x), y = round_half_away(p.y);
    const long x0 = static_cast<long>(m.frame.x / m.scale), y0 = static_cast<long>(m.frame.y / m.scale);
    const long w = static_cast<long>(m.frame.width / m.scale), h = static_cast<long>(m.frame.height / m.scale);
    return x0 <= x && x < x0 + w && y0 <= y && y < y0 + h;
}

// JSON has no NaN or infinity; the page gets null for them.
nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// How many of the window's pixels a CSS pixel of its page takes now (1
// where the window cannot say), kept in the core for the pointer tracker.
double read_page_scale(OverlayCore& c, Window& w) {
    // The pointer tracker divides by this value, so zero, negative and non-finite answers become
    // 1.
    const auto s = w.page_scale();
    const double out = s && std::isfinite(*s) && *s > 0 ? *s : 1.0;
    c.page_scale = out;
    return out;
}

// A clock set before 1970 gives 0, not a huge unsigned number.
std::uint64_t wall_ms(OverlayCore& c) {
    const auto d = c.ports.clock->system_now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// The first registration fixes the ports: a later call gets the existing core and its own ports
// are dropped. create_recording_overlay registers too, without ports, so a caller that has real
// ones must come before it.
std::shared_ptr<OverlayCore> register_overlay(Shell& shell, OverlayPorts ports) {
    if (auto c = shell.state().try_get<OverlayCore>()) return c;
    auto c = std::make_shared<OverlayCore>();
    if (!ports.clock) ports.clock = platform::default_clock();
    c->ports = std::move(ports);
    const auto s = app::settings_or_default(shell);
    c->enabled = s.overlay_style != settings::OverlayStyle::NoOverlay;
    c->mic_levels = c->enabled.load();
    shell.state().manage(c);
    return shell.state().get<OverlayCore>();
}

std::shared_ptr<OverlayCore> core(Shell& shell) { return shell.state().try_get<OverlayCore>(); }

// ---- position and monitor --------------------------------------------------

std::optional<Monitor> monitor_for_overlay(Shell& shell, std::optional<Point> centre) {
    // Tries the monitor that holds the focused window's centre, then the one under the pointer,
    // then the primary, then the first listed. A centre outside all monitors falls through like a
    // missing one. The result is empty only when there are no monitors.
    const auto monitors = shell.monitors();
    if (centre)
        for (const auto& m : monitors)
            if (contains(m, *centre)) return m;
    if (auto p = shell.pointer())
        if (auto at = p->read())
            for (const auto& m : monitors)
                if (contains(m, {at->x, at->y})) return m;
    for (const auto& m : monitors)
        if (m.primary) return m;
    if (!monitors.empty()) return monitors.front();
    return std::nullopt;
}

// Gives the window's top left corner in logical units. The caller passes the size the window will
// have, since each placement is worked out from it; without a monitor there is no answer.
std::optional<Point> overlay_position(Shell& shell, const std::string& state, double width, double height) {
    auto c = core(shell);
    std::optional<Point> centre;
    if (c) {
        std::lock_guard lk(c->focus_mu);
        centre = c->focused_centre;
    }
    auto m = monitor_for_overlay(shell, centre);
    if (!m) return std::nullopt;
    const auto s = app::settings_or_default(shell);
    const bool streaming = state == "streaming";
    // Distances to the screen's edge; streaming, with its lower window, keeps further away.
    const double bottom_gap = streaming ? 15 : 2, top_gap = streaming ? 46 : 38;
    const double sc = m->scale;
    const auto& wa = m->work_area;
    static const std::vector<std::string> right_states = {"recording", "transcribing", "processing", "copied",
                                                          "failed",    "nothing",      "net_failed", "mic_failed"};
    const bool starter = c && c->starter.load();
    // States outside the list, such as "meeting", stay centred even when the right edge is chosen.
    // "rest" may go there too, except while `starter` is set.
    const bool right_state = std::find(right_states.begin(), right_states.end(), state) != right_states.end() ||
                             (state == "rest" && !starter);
    // The sum puts the window 4 units past the work area's right edge: with an area from 0 to 1920
    // and a width of 400, x is 1524 and the window ends at 1924. Vertically it is centred.
    if (s.sorvi.pille.alltid && s.sorvi.pille.hoyre && right_state)
        return Point{wa.x / sc + wa.width / sc - 4 + 8 - width, wa.y / sc + (wa.height / sc - height) * 0.5};
    const double x = wa.x / sc + (wa.width / sc - width) * 0.5;
    // The top is measured from the monitor's whole frame, the bottom from the work area, so a
    // panel at the bottom lifts the pill but one at the top does not push it down. A work area
    // 1040 high at scale 1 with a window of 168 gives y = 1040 - 168 - 2 = 870.
    if (s.overlay_position == settings::OverlayPosition::Top) return Point{x, m->frame.y / sc + top_gap};
    return Point{x, (wa.y + wa.height) / sc - height - bottom_gap};
}

// Stores the unrounded corner before moving the window. The pointer tracker and
// follow_focused_monitor rely on it, so a move made past this function would leave them with an
// old corner.
void set_overlay_position(Shell& shell, Window& window, double x, double y) {
    if (auto c = core(shell)) {
        std::lock_guard lk(c->position_mu);
        c->position = Point{x, y};
    }
    (void)window.set_position(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}

// Updates the focused window's centre and the fullscreen flag, and returns the flag. Without an
// answer the flag falls to false but the last centre is kept, so the pill stays on the monitor it
// had.
bool query_focused_window(Shell& shell) {
    auto c = core(shell);
    if (!c) return false;
    std::optional<platform::workspace::FocusedWindow> w;
    if (c->ports.focused_window) w = c->ports.focused_window->focused_window(std::chrono::milliseconds(50));
    if (!w) {
        c->fullscreen = false;
        return false;
    }
    {
        std::lock_guard lk(c->focus_mu);
        c->focused_centre = Point{w->x + w->width * 0.5, w->y + w->height * 0.5};
    }
    c->fullscreen = w->fullscreen;
    return w->fullscreen;
}

namespace {
// Where the pill belongs now, for its state and fitted size.
std::optional<Point> overlay_position_now(Shell& shell, OverlayCore& c) {
    // With no state shown, the place for "recording" is used, together with the size from the last
    // fit.
    return overlay_position(shell, c.current().value_or("recording"), c.fitted_width.load(), c.fitted_height.load());
}
}  // namespace

void reposition_overlay(Shell& shell) {
    auto w = shell.window(kOverlayLabel);
    auto c = core(shell);
    if (!w || !c) return;
    if (auto p = overlay_position_now(shell, *c)) set_overlay_position(shell, *w, p->x, p->y);
}

// Asks for the focused window on a worker thread and posts only what the answer changed: a new
// centre moves the pill, a changed fullscreen flag has the state worked out again. One check runs
// at a time; a call that comes meanwhile is dropped.
void follow_focus_check(Shell& shell) {
    auto c = core(shell);
    if (!c || c->follow_running.exchange(true)) return;
    Shell* sh = &shell;
    spawn(*c, "vokra-pille-fokus", [sh, c] {
        std::optional<Point> before;
        {
            // The centre is copied and the lock let go, because query_focused_window takes the
            // same mutex.
            std::lock_guard lk(c->focus_mu);
            before = c->focused_centre;
        }
        const bool was_full = c->fullscreen.load();
        const bool full = query_focused_window(*sh);
        // Cleared as soon as the query is over, so a new check can start while this one compares.
        c->follow_running = false;
        std::optional<Point> after;
        {
            std::lock_guard lk(c->focus_mu);
            after = c->focused_centre;
        }
        if (after && after != before) on_main(*sh, reposition_overlay);
        if (full != was_full) on_main(*sh, emit_overlay_state);
    });
}

// Posted by the resting check when the right state is already up. During a take, or with the menu
// open, the pill stays where it is.
void follow_focused_monitor(Shell& shell) {
    auto c = core(shell);
    if (!c || c->session || c->menu) return;
    auto w = shell.window(kOverlayLabel);
    if (!w) return;
    // Where the pill belongs now: on the focused window's monitor, and
    // within that monitor's frame and work area as they are now (a screen
    // resized or a panel come since the pill was placed moves it too).
    const auto p = overlay_position_now(shell, *c);
    if (!p) return;
    std::optional<Point> at;
    {
        std::lock_guard lk(c->position_mu);
        at = c->position;
    }
    // The window sits on whole pixels, so the places are compared that way: 100.2 against 100.4
    // causes no move.
    if (!at || round_half_away(at->x) != round_half_away(p->x) || round_half_away(at->y) != round_half_away(p->y))
        set_overlay_position(shell, *w, p->x, p->y);
}

// ---- the window --------------------------------------------------------------

void create_recording_overlay(Shell& shell) {
    if (shell.window(kOverlayLabel)) return;  // made already, for a take before the first view
    auto c = register_overlay(shell);
    // Set when the window could not be made; further calls then stop here instead of trying again.
    if (c->refused.load()) return;
    // A starting size only; fit_overlay sets the real one before the pill is shown.
    auto pos = overlay_position(shell, "recording", 200, 44);
    if (!pos) return;
    platform::shell::WindowOptions o;
    o.label = kOverlayLabel;
    o.page = "/src/overlay/index.html";
    o.title = "Tar opp";
    o.width = 200;
    o.height = 44;
    o.visible = false;
    o.decorations = false;
    o.transparent = true;
    // (Kept resizable: GTK sizes a fixed window to the web view's own request.)
    o.always_on_top = true;
    o.skip_taskbar = true;
    // With the next option this keeps the keyboard in the application the user dictates into.
    o.focus_on_show = false;
    o.focusable = false;
    o.all_workspaces = true;
    o.skip_pager = true;
    auto w = shell.create_window(o);
    if (!w) {
        // Without the pill the tray and the main window show the recording state.
        c->refused = true;
        log::warn(kLogTarget, "No recording pill: {}", w.error());
        return;
    }
    (void)(*w)->set_position(static_cast<int>(std::lround(pos->x)), static_cast<int>(std::lround(pos->y)));
    // Nothing drawn until the page says where the pill is.
    (void)(*w)->set_drawn_area(platform::shell::Area{});
    (void)(*w)->hide();
    {
        std::lock_guard lk(c->position_mu);
        c->position = *pos;
    }
    Shell* sh = &shell;
    // The exchange lets one watcher start per core, even if this function makes a window again.
    if (!c->watcher_started.exchange(true)) {
        spawn_long(*c, "vokra-pille-vakt", [sh, c] {
            while (!c->stopping) {
                // The flag is read on both sides of the sleep, so a stop that comes during the
                // second skips the round.
                c->ports.clock->sleep_for(std::chrono::seconds(1));
                if (c->stopping) break;
                watch_resting_round(*sh);
            }
        });
    }
    spawn_long(*c, "vokra-pille-peker", [sh, c] {
        // Belongs to this thread alone and needs no lock. Each round returns how long to sleep
        // before the next.
        TrackerMemory memory;
        while (!c->stopping) c->ports.clock->sleep_for(track_pill_pointer_round(*sh, memory));
    });
    refresh_overlay(shell);
}

// Raises the flag first, so the loops end at their next check, then joins them. It must not run on
// one of those threads, which would be joining itself.
void stop_threads(Shell& shell) {
    auto c = core(shell);
    if (!c) return;
    c->stopping = true;
    std::vector<std::thread> threads;
    {
        // Taken out under the lock but joined outside it, so a thread being added does not wait
        // for the joins.
        std::lock_guard lk(c->threads_mu);
        threads.swap(c->threads);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
    // The short-lived ones end within a hold time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    // Detached threads cannot be joined, so their count is polled. The longest timed release takes
    // 100 ms plus the 2900 ms of "copied", 3 s in all, within the 4 s allowed here.
    while (c->short_lived.load() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// One look at the pointer; the result is the wait before the next, 33 ms while a tracked pill is
// up and 150 ms otherwise. The window takes the mouse only while the pointer is on the pill, so
// clicks on its transparent rest reach what lies beneath.
std::chrono::milliseconds track_pill_pointer_round(Shell& shell, TrackerMemory& mem) {
    using std::chrono::milliseconds;
    auto c = core(shell);
    const auto state = c ? c->current() : std::nullopt;
    auto w = shell.window(kOverlayLabel);
    if (!c || !w) return milliseconds(150);
    auto emit = [&](bool inne, double x, double y) {
        shell.events().emit_to(kOverlayLabel, "sorvi-pille-peker",
                               nlohmann::json{{"inne", inne}, {"x", finite_or_null(x)}, {"y", finite_or_null(y)}});
    };
    auto apply = [&](bool through) {
        // The window is called only on a change. The first round remembers nothing yet and so sets
        // it in any case.
        if (!mem.click_through || *mem.click_through != through) {
            (void)w->set_ignore_cursor_events(through);
            mem.click_through = through;
        }
    };
    // Without a state all clicks pass through; in streaming the window takes them all. A page that
    // last heard "inside" is told otherwise, and the reset makes the next tracked round report
    // afresh.
    if (!state || *state == "streaming") {
        apply(!state);
        c->pointer_over_pill = false;
        if (mem.inne == true) emit(false, 0, 0);
        mem.inne.reset();
        return milliseconds(150);
    }
    std::optional<Point> corner;
    std::optional<Area> area;
    {
        std::lock_guard lk(c->position_mu);
        corner = c->position;
    }
    {
        std::lock_guard lk(c->area_mu);
        area = c->pill_area;
    }
    auto pointer = shell.pointer() ? shell.pointer()->read() : std::nullopt;
    bool inside = false;
    double dx = 0, dy = 0;
    if (corner && area && pointer) {
        // In the page's CSS pixels, as the pill's area is.
        const double s = c->page_scale.load();
        // With the corner at x 1000, the pointer at 1050 and scale 1.25, dx is 40. An area from x
        // 30 with width 100 then counts from 24 to 136, margin included.
        dx = (pointer->x - corner->x) / s;
        dy = (pointer->y - corner->y) / s;
        inside = area->x - kMargin <= dx && dx <= area->x + area->width + kMargin && area->y - kMargin <= dy &&
                 dy <= area->y + area->height + kMargin;
    }
    // A button held since the window began taking clicks keeps it active, so a drag may leave the
    // pill without being cut off. A press made elsewhere does not count, since the window still
    // lets clicks through then.
    const bool held = pointer && pointer->left_button && mem.click_through == false;
    const bool active = inside || held;
    c->pointer_over_pill = active;
    apply(!active);
    const double x = inside ? dx : 0, y = inside ? dy : 0;
    const std::pair<long, long> r{round_half_away(x), round_half_away(y)};
    // Sent on the first round, when `active` flips, or when the pointer has moved a whole pixel
    // while active. During a drag outside the pill the coordinates are sent as zeros.
    if (!mem.inne || *mem.inne != active || (active && r != mem.rounded)) emit(active, x, y);
    mem.inne = active;
    mem.rounded = r;
    return milliseconds(33);
}

// Thins the levels to about 40 a second: a call within 25 ms of the last one sent is dropped for
// both windows.
void emit_mic_levels(Shell& shell, const std::vector<float>& levels) {
    auto c = core(shell);
    if (!c) return;
    const auto now = wall_ms(*c);
    const auto last = c->last_level_ms.load();
    // Compared before subtracting, because the unsigned difference would wrap if the clock were
    // set back.
    if ((now > last ? now - last : 0) < 25) return;
    c->last_level_ms = now;
    auto arr = nlohmann::json::array();
    for (float v : levels) arr.push_back(finite_or_null(v));
    // The main window's microphone level, whatever the pill shows.
    shell.events().emit_to("main", kMainLevelEvent, arr);
    if (c->mic_levels) shell.events().emit_to(kOverlayLabel, "mic-level", std::move(arr));
}

void emit_recording_ready(Shell& shell) { shell.events().emit_to(kOverlayLabel, "recording-ready", nullptr); }

// ---- states ------------------------------------------------------------------

// As show_overlay; a new generation only with `new_generation` (a session's
// state has counted it when asked). Main thread.
static void show_overlay_in(Shell& shell, const std::string& state, bool new_generation);

void show_session_state(Shell& shell, const std::string& state) {
    auto c = core(shell);
    if (!c) return;
    // With the overlay turned off not even `session` is set, so the resting and meeting states go
    // on as before.
    if (app::settings_or_default(shell).overlay_style == settings::OverlayStyle::NoOverlay) return;
    // Set before anything is posted, so a resting update already waiting on the main thread finds
    // it and steps aside.
    c->session = true;
    if (state == "recording" || state == "streaming") follow_focus_check(shell);
    c->live = state == "streaming";
    // A new generation from the request on, not from when the main thread
    // shows it: a notice's timed hide reads the generation meanwhile, and a
    // busy main thread showing the notice after that read kept it up for good.
    c->generation.fetch_add(1, std::memory_order_acq_rel);
    on_main(shell, [state](Shell& sh) { show_overlay_in(sh, state, false); });
}

void show_overlay(Shell& shell, const std::string& state) { show_overlay_in(shell, state, true); }

void show_overlay_in(Shell& shell, const std::string& state, bool new_generation) {
    auto c = core(shell);
    if (!c) return;
    // Hint and menu belong to the resting pill and close when another state takes over.
    if (state != "rest") {
        c->hint = false;
        c->menu = false;
    }
    auto w = shell.window(kOverlayLabel);
    // The start makes the pill's window after the main window's first view;
    // a take before it has it made now (the rest held for the view waits on).
    if (auto held = shell.state().try_get<utils::HeldWork>(); !w && held && !held->released()) {
        create_recording_overlay(shell);
        w = shell.window(kOverlayLabel);
    }
    // Without a window neither the state nor the generation is touched here.
    if (!w) return;
    if (new_generation) c->generation.fetch_add(1, std::memory_order_acq_rel);
    {
        // Stored before the event below goes out, so a page that asks for the state in answer gets
        // the new one.
        std::lock_guard lk(c->state_mu);
        c->state = state;
    }
    using clk = std::chrono::steady_clock;
    const auto t0 = clk::now();
    // Sized and placed while still to be shown, so the pill does not come up in its previous
    // shape.
    fit_overlay(shell, *w, state);
    const auto t1 = clk::now();
    (void)w->show();
    const auto t2 = clk::now();
    if (log::enabled(log::Level::debug)) {
        auto us = [](auto d) { return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) + "µs"; };
        log::debug(kLogTarget, "overlay '{}': fit={} show={}", state, us(t1 - t0), us(t2 - t1));
    }
    shell.events().emit("show-overlay", state);
}

// Decides what shows outside a take: a meeting first, then the resting pill if it is set to stay
// and nothing is fullscreen, else nothing. It handles windows directly and so belongs on the main
// thread. A state that is already up is not shown again.
void emit_overlay_state(Shell& shell) {
    auto c = core(shell);
    if (!c) return;
    const auto current = c->current();
    const bool alltid = app::settings_or_default(shell).sorvi.pille.alltid;
    if (c->session) return;
    const bool meeting = meeting_recording(*c);
    const bool full = c->fullscreen.load();
    if (meeting) {
        if (current != "meeting") show_overlay(shell, "meeting");
        return;
    }
    if (alltid && !full) {
        if (current != "rest") show_overlay(shell, "rest");
        return;
    }
    if (!current) return;
    c->hint = false;
    c->menu = false;
    auto w = shell.window(kOverlayLabel);
    if (!w) return;
    // Read before the page is told to hide, so a show from here on gives another number and
    // hide_after_delay leaves the window up.
    const auto g = c->generation.load(std::memory_order_acquire);
    {
        // The state is empty at once, while the window stays for the delay and the page can act on
        // the event.
        std::lock_guard lk(c->state_mu);
        c->state.reset();
    }
    shell.events().emit("hide-overlay", nullptr);
    Shell* sh = &shell;
    spawn(*c, "vokra-pille-skjul", [sh, w, g] { hide_after_delay(*sh, w, g); });
}

// Sleeps, so it runs on a worker. `g` is the generation when the hide was decided: if that was 7
// and a new show has made it 8 within the 300 ms, the hide is dropped.
void hide_after_delay(Shell& shell, std::shared_ptr<Window> window, std::uint64_t g) {
    auto c = core(shell);
    if (!c) return;
    c->ports.clock->sleep_for(std::chrono::milliseconds(300));
    if (c->generation.load(std::memory_order_acquire) == g) {
        {
            std::lock_guard lk(c->state_mu);
            c->state.reset();
        }
        (void)window->hide();
    } else if (log::enabled(log::Level::debug)) {
        log::debug(kLogTarget, "Skipping stale overlay hide: a newer session is showing the overlay");
    }
}

// The work is posted, so callers need not be on the main thread. The focus is looked up as well
// where a pill may stay up, since its monitor and the fullscreen rule depend on it.
void refresh_overlay(Shell& shell) {
    auto c = core(shell);
    if (!c || c->session) return;
    on_main(shell, emit_overlay_state);
    if (app::settings_or_default(shell).sorvi.pille.alltid || meeting_recording(*c)) follow_focus_check(shell);
}

// The session must end first, as refresh_overlay returns at once while it is set.
void hide_recording_overlay(Shell& shell) {
    if (auto c = core(shell)) c->session = false;
    refresh_overlay(shell);
}

// How long a closing notice stays up. States not named here, such as "recording", give nothing,
// and release_after then starts no timer for them.
std::optional<std::chrono::milliseconds> hold_time(const std::string& state) {
    using std::chrono::milliseconds;
    if (state == "copied") return milliseconds(2900);
    if (state == "failed" || state == "mic_failed" || state == "net_failed" || state == "typed")
        return milliseconds(2200);
    if (state == "nothing") return milliseconds(1400);
    return std::nullopt;
}

// Blocks its thread for 100 ms plus the hold. The generation is read between the two sleeps; if it
// has changed by the end, something newer is showing and `session` is left to it.
void timed_release(Shell& shell, std::chrono::milliseconds hold) {
    auto c = core(shell);
    if (!c) return;
    c->ports.clock->sleep_for(std::chrono::milliseconds(100));
    const auto g = c->generation.load(std::memory_order_acquire);
    c->ports.clock->sleep_for(hold);
    if (c->generation.load(std::memory_order_acquire) != g) return;
    c->session = false;
    refresh_overlay(shell);
}

void release_after(Shell& shell, const std::string& state) {
    auto c = core(shell);
    auto hold = hold_time(state);
    if (!c || !hold) return;
    Shell* sh = &shell;
    spawn(*c, "vokra-pille-slipp", [sh, h = *hold] { timed_release(*sh, h); });
}

// Compares what is shown with what settings, meeting and fullscreen call for. It runs on the
// watcher thread and only decides; changes to the window are posted.
void watch_resting_round(Shell& shell) {
    auto c = core(shell);
    if (!c) return;
    const auto current = c->current();
    const bool meeting = meeting_recording(*c);
    const bool alltid = app::settings_or_default(shell).sorvi.pille.alltid;
    if (c->session || c->menu) return;
    // "saved" is left standing by this check.
    if (current == "saved") return;
    bool full;
    if (!meeting && !alltid) {
        if (!current) return;
        // Nothing calls for a pill at this point, so only a leftover "meeting" or "rest" goes on,
        // to be hidden. The focused window is not asked about, which spares a query each second.
        if (*current != "meeting" && *current != "rest") return;
        full = c->fullscreen.load();
    } else {
        full = query_focused_window(shell);
    }
    // Stays empty when no pill should show. With the pill set to stay, a fullscreen window in
    // front and "rest" showing, empty differs from "rest" and emit_overlay_state hides it.
    std::optional<std::string> wanted;
    if (meeting) wanted = "meeting";
    else if (alltid && !full) wanted = "rest";
    if (wanted == current) {
        // The state is right, but the monitor or its work area may have changed, so the place is
        // checked.
        if (wanted) on_main(shell, follow_focused_monitor);
        return;
    }
    on_main(shell, emit_overlay_state);
}

void apply_pill_settings(Shell& shell) {
    if (!core(shell)) return;
    on_main(shell, [](Shell& s) {
        // The state comes first, then the place: a pill already in the right state is not shown
        // again and would otherwise keep its old position.
        emit_overlay_state(s);
        reposition_overlay(s);
    });
}

void set_overlay_enabled(Shell& shell, bool enabled) {
    if (auto c = core(shell)) {
        c->enabled = enabled;
        // Stops the levels to the pill's page only; the main window gets its own either way.
        c->mic_levels = enabled;
    }
}

// A flag can be raised only at rest: asking to open in another state stores false. The pill is
// fitted again only when the flag really changed at rest, so repeated calls cost nothing.
void set_pill_flag(Shell& shell, PillFlag flag, bool open) {
    auto c = core(shell);
    if (!c) return;
    const bool at_rest = c->current() == "rest";
    auto& f = flag == PillFlag::Hint ? c->hint : c->menu;
    const bool old = f.exchange(open && at_rest);
    if (at_rest && old != (open && at_rest)) replace_resting_pill(shell);
}

void replace_resting_pill(Shell& shell) {
    // Fits without showing: the generation stays and the page gets no event.
    if (auto w = shell.window(kOverlayLabel)) fit_overlay(shell, *w, "rest");
}

// Reads the scale, sizes the window and then places it, in that order, since the corner depends on
// the size. Streaming at scale 1.25 gives 500 by 150.
void fit_overlay(Shell& shell, Window& window, const std::string& state) {
    auto c = core(shell);
    if (!c) return;
    const double s = read_page_scale(*c, window);
    // Kept so that sorvi_pille_flate can tell when the page scale has changed since this fit.
    c->fitted_scale = s;
    const int width = static_cast<int>(std::lround(kWidth * s));
    const int height = static_cast<int>(std::lround((state == "streaming" ? kStreamingHeight : kHeight) * s));
    (void)window.set_size(width, height);
    c->fitted_width = width;
    c->fitted_height = height;
    if (auto p = overlay_position(shell, state, width, height)) set_overlay_position(shell, window, p->x, p->y);
}

// ---- the pill's commands -----------------------------------------------------

void sorvi_overlay_shown(Shell& shell) {
    if (auto c = core(shell); c && c->ports.latency_mark_shown) c->ports.latency_mark_shown();
}

void sorvi_overlay_stop(Shell& shell) {
    if (auto c = core(shell); c && c->ports.coordinator_stop) c->ports.coordinator_stop();
}

// Reports "meeting" and "saved" alone; the other states come back as nothing.
std::optional<std::string> sorvi_pille_tilstand(Shell& shell) {
    auto c = core(shell);
    const auto s = c ? c->current() : std::nullopt;
    if (s == "meeting" || s == "saved") return s;
    return std::nullopt;
}

void sorvi_pille_start_mote(Shell& shell) {
    // The menu closes even when no meeting is started below.
    set_pill_flag(shell, PillFlag::Menu, false);
    auto c = core(shell);
    if (!c || meeting_recording(*c) || !c->ports.start_meeting) return;
    spawn(*c, "vokra-pille-mote", c->ports.start_meeting);
}

void sorvi_pille_skjul(Shell& shell) {
    set_pill_flag(shell, PillFlag::Menu, false);
    if (auto host = shell.state().try_get<settings::SettingsHost>()) {
        auto r = settings::update_settings_if(*host, [](settings::AppSettings& s) {
            auto& p = s.sorvi.pille;
            // False reports that there is nothing to change: the pill is already off and `valgt`
            // is set.
            if (!p.alltid && p.valgt) return false;
            p.alltid = false;
            p.valgt = true;
            return true;
        });
        if (!r) log::error(kLogTarget, "Failed to save the pill setting: {}", r.error().message);
    }
    // Sent whether or not the settings could be saved; a failed save is only logged.
    shell.events().emit("sorvi-pille-alltid", false);
    refresh_overlay(shell);
}

std::optional<std::string> sorvi_overlay_state(Shell& shell) {
    auto c = core(shell);
    return c ? c->current() : std::nullopt;
}

// Takes the pill's rectangle from the page in CSS pixels. The pointer tracker uses it to tell
// inside from outside, and the window uses it as its drawn part.
void sorvi_pille_flate(Shell& shell, double x, double y, double w, double h) {
    auto c = core(shell);
    if (!c) return;
    {
        std::lock_guard lk(c->area_mu);
        // Stored as given. A NaN makes the tracker's comparisons false, so the pointer counts as
        // outside.
        c->pill_area = Area{x, y, w, h};
    }
    auto window = shell.window(kOverlayLabel);
    if (!window) return;
    // The window's drawn part: the pill as the page lays it out, in the
    // window's pixels, its edges on whole pixels as the web view draws a box
    // (each edge rounded to the nearest).
    const double s = read_page_scale(*c, *window);
    if (std::isfinite(x) && std::isfinite(y) && std::isfinite(w) && std::isfinite(h)) {
        // The size comes from the rounded edges, not from rounding the width: x 10.4 with width
        // 20.2 at scale 1 runs from 10 to 31, which is 21 wide, where 20.2 alone would round to
        // 20.
        const double left = std::round(x * s), top = std::round(y * s);
        (void)window->set_drawn_area(
            platform::shell::Area{left, top, std::round((x + w) * s) - left, std::round((y + h) * s) - top});
    }
    // The text scaling changed since the window was sized (the page lays
    // itself out again): sized and placed anew for it.
    const auto state = c->current();
    // The small tolerance keeps rounding noise from causing a refit. fit_overlay stores the new
    // scale, which ends the repetition, and the state is compared again on the main thread because
    // it may have changed by then.
    if (state && std::abs(c->fitted_scale.load() - s) > 1e-9)
        on_main(shell, [state = *state](Shell& sh) {
            auto cc = core(sh);
            auto ww = sh.window(kOverlayLabel);
            if (cc && ww && cc->current() == state) fit_overlay(sh, *ww, state);
        });
}

void sorvi_pille_dikter(Shell& shell) {
    auto c = core(shell);
    // A missing core, a missing port and a port that answers false are logged alike.
    if (!c || !c->ports.coordinator_press_transcribe || !c->ports.coordinator_press_transcribe())
        log::error(kLogTarget, "TranscriptionCoordinator not initialized");
}

// `starter` decides whether the resting pill may sit at the right edge, so a change at rest has it
// placed again. Switching it off during a meeting stores the flag and leaves the pill alone.
void sorvi_pille_starter(Shell& shell, bool on) {
    auto c = core(shell);
    if (!c) return;
    const bool old = c->starter.exchange(on);
    if (old == on) return;
    if (!on && meeting_recording(*c)) return;
    if (c->current() == "rest" && !c->session) on_main(shell, replace_resting_pill);
}

void sorvi_pille_meny(Shell& shell, bool open) { set_pill_flag(shell, PillFlag::Menu, open); }
void sorvi_pille_hint(Shell& shell, bool open) { set_pill_flag(shell, PillFlag::Hint, open); }

void sorvi_pille_apne(Shell& shell) {
    set_pill_flag(shell, PillFlag::Menu, false);
    show_main_window(shell);
}

void sorvi_pille_kant(Shell& shell, bool hoyre) {
    if (auto host = shell.state().try_get<settings::SettingsHost>()) {
        auto r = settings::update_settings_if(*host, [hoyre](settings::AppSettings& s) {
            if (s.sorvi.pille.hoyre == hoyre) return false;
            s.sorvi.pille.hoyre = hoyre;
            return true;
        });
        if (!r) log::error(kLogTarget, "Failed to save the pill setting: {}", r.error().message);
    }
    auto c = core(shell);
    if (!c || c->current() != "rest" || c->session) return;
    // Cleared by hand, because show_overlay keeps both flags when the state is "rest".
    c->hint = false;
    c->menu = false;
    on_main(shell, [](Shell& sh) {
        // Checked again on the main thread: a take may have replaced "rest" since this was posted.
        // Showing it anew also sends the page an event, which a mere move would not.
        if (auto cc = core(sh); cc && cc->current() == "rest") show_overlay(sh, "rest");
    });
}

}  // namespace overlay
