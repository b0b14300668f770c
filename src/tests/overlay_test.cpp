// The recording overlay on the shell double: where it goes, which monitor it
// picks, the show counter against late hides and releases (on a clock that
// moves by itself when slept on), the pointer tracker, the level throttle,
// the resting watcher and the pill's commands.
#include <gtest/gtest.h>

#include "overlay/overlay.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/shell_double.h"
#include "settings_support.h"

namespace {

using overlay::Point;
using platform::shell::Monitor;

// A clock whose sleeps pass at once; `during_sleep` runs at each.
class StepClock final : public platform::Clock {
public:
    steady_time now() const override { return steady_time{} + offset_; }
    system_time system_now() const override { return system_time{std::chrono::seconds(1'700'000'000)} + offset_; }
    void sleep_for(std::chrono::nanoseconds d) override {
        offset_ += std::chrono::duration_cast<std::chrono::milliseconds>(d);
        if (during_sleep) during_sleep(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    }
    void advance(std::chrono::milliseconds d) { offset_ += d; }
    std::function<void(std::chrono::milliseconds)> during_sleep;

private:
    std::chrono::milliseconds offset_{0};
};

struct Overlay : settings_test::SettingsFixture {
    platform::testing::ShellDouble shell;
    std::shared_ptr<StepClock> steps = std::make_shared<StepClock>();
    std::shared_ptr<platform::workspace::ScriptedFocusedWindow> focus =
        std::make_shared<platform::workspace::ScriptedFocusedWindow>();
    std::vector<std::function<void()>> spawned;
    bool meeting = false;
    std::shared_ptr<overlay::OverlayCore> core;

    void SetUp() override {
        shell.monitor_list = {{"screen", {0, 0, 1440, 900}, {0, 0, 1440, 900}, 1.0, true}};
        shell.state().manage(std::make_shared<settings::SettingsHost>(run->host));
        overlay::OverlayPorts p;
        p.meeting_recording = [this] { return meeting; };
        p.focused_window = focus;
        p.clock = steps;
        p.spawn = [this](std::string, std::function<void()> f) { spawned.push_back(std::move(f)); };
        core = overlay::register_overlay(shell, std::move(p));
    }
    void pille(bool alltid, bool hoyre) {
        ASSERT_TRUE(settings::update_settings(run->host, [&](settings::AppSettings& s) {
            s.sorvi.pille.alltid = alltid;
            s.sorvi.pille.hoyre = hoyre;
        }));
    }
    void set(const std::function<void(settings::AppSettings&)>& f) { ASSERT_TRUE(settings::update_settings(run->host, f)); }
    std::shared_ptr<platform::testing::FakeWindow> window() { return shell.fake(overlay::kOverlayLabel); }
    // The pill's window made and the resting pill, always shown, asked for.
    void show_resting_pill() {
        pille(true, false);
        ASSERT_TRUE(shell.create_window({.label = overlay::kOverlayLabel}));
        overlay::refresh_overlay(shell);
        shell.main.pump();
    }
    // Runs what was spawned so far (in order), and what that queued.
    void run_spawned() {
        auto now = std::move(spawned);
        spawned.clear();
        for (auto& f : now) f();
        shell.main.pump();
    }
};

TEST_F(Overlay, PositionArithmetic) {
    const struct {
        const char* state;
        double w, h;
        bool alltid, hoyre, top, starter;
        Point want;
    } cases[] = {
        {"rest", 400, 168, true, false, false, false, {520, 730}},
        {"rest", 400, 168, true, true, false, false, {1044, 366}},
        {"rest", 400, 168, true, true, false, true, {520, 730}},
        {"recording", 200, 44, false, false, false, false, {620, 854}},
        {"recording", 400, 168, false, false, true, false, {520, 38}},
        {"streaming", 400, 120, false, false, false, false, {520, 765}},
        {"streaming", 400, 120, true, true, true, false, {520, 46}},
        {"meeting", 400, 168, true, true, false, false, {520, 730}},
        {"typed", 400, 168, true, true, false, false, {520, 730}},
        {"copied", 400, 168, true, true, false, false, {1044, 366}},
    };
    for (const auto& c : cases) {
        set([&](settings::AppSettings& s) {
            s.sorvi.pille.alltid = c.alltid;
            s.sorvi.pille.hoyre = c.hoyre;
            s.overlay_position = c.top ? settings::OverlayPosition::Top : settings::OverlayPosition::Bottom;
        });
        core->starter = c.starter;
        EXPECT_EQ(overlay::overlay_position(shell, c.state, c.w, c.h), c.want) << c.state << " " << c.alltid << c.hoyre;
    }
    // A scaled monitor with a panel: the work area in physical pixels.
    core->starter = false;
    pille(false, false);
    shell.monitor_list = {{"hidpi", {0, 0, 2880, 1800}, {0, 64, 2880, 1736}, 2.0, true}};
    EXPECT_EQ(overlay::overlay_position(shell, "rest", 400, 168), (Point{520, 730}));
    shell.monitor_list.clear();
    EXPECT_EQ(overlay::overlay_position(shell, "rest", 400, 168), std::nullopt);
}

TEST_F(Overlay, MonitorChoiceFocusThenPointerThenMain) {
    shell.monitor_list = {{"left", {0, 0, 1440, 900}, {0, 0, 1440, 900}, 1.0, true},
                          {"right", {1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}, 1.0, false}};
    EXPECT_EQ(overlay::monitor_for_overlay(shell, std::nullopt)->name, "left");
    shell.scripted_pointer->set(platform::shell::PointerState{2000, 500, false});
    EXPECT_EQ(overlay::monitor_for_overlay(shell, std::nullopt)->name, "right");
    EXPECT_EQ(overlay::monitor_for_overlay(shell, Point{100, 100})->name, "left");
    EXPECT_EQ(overlay::monitor_for_overlay(shell, Point{1439.4, 10})->name, "left");
    EXPECT_EQ(overlay::monitor_for_overlay(shell, Point{1439.5, 10})->name, "right");
    focus->set(platform::workspace::FocusedWindow{1500, 100, 400, 300, true});
    EXPECT_TRUE(overlay::query_focused_window(shell));
    EXPECT_TRUE(core->fullscreen);
    // The pill goes on the focused window's monitor.
    const auto at = overlay::overlay_position(shell, "recording", 200, 44);
    ASSERT_TRUE(at);
    EXPECT_GE(at->x, 1440);
    EXPECT_LT(at->x, 1440 + 1920);
    focus->set(std::nullopt);
    EXPECT_FALSE(overlay::query_focused_window(shell));
    EXPECT_FALSE(core->fullscreen);
}

TEST_F(Overlay, CreatedHiddenAtItsSizeAndShownAtRest) {
    pille(true, false);
    overlay::create_recording_overlay(shell);
    EXPECT_EQ(spawned.size(), 3u);  // the watcher, the pointer tracker and a follow-focus check, not run here
    spawned.clear();
    auto w = window();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->options().width, 200);
    EXPECT_EQ(w->options().height, 44);
    EXPECT_FALSE(w->options().focusable);
    EXPECT_TRUE(w->options().all_workspaces);
    EXPECT_FALSE(w->is_visible().value());
    shell.main.pump();
    EXPECT_EQ(core->current(), "rest");
    EXPECT_TRUE(w->is_visible().value());
    EXPECT_EQ(w->rect(), (platform::shell::Rect{520, 730, 400, 168}));
    EXPECT_EQ(shell.emitted.payloads("show-overlay").back(), "rest");
}

TEST_F(Overlay, AHideDecidedBeforeANewShowLeavesTheWindowAlone) {
    platform::testing::LogCapture logs;
    platform::log::set_max_level(platform::log::Level::debug);
    pille(false, false);
    ASSERT_TRUE(shell.create_window({.label = overlay::kOverlayLabel}));
    overlay::show_session_state(shell, "copied");
    shell.main.pump();
    EXPECT_EQ(core->current(), "copied");
    overlay::hide_recording_overlay(shell);
    shell.main.pump();
    EXPECT_EQ(core->current(), std::nullopt);
    EXPECT_EQ(shell.emitted.payloads("hide-overlay").size(), 1u);
    ASSERT_EQ(spawned.size(), 1u);  // the delayed hide
    auto hide = std::move(spawned[0]);
    spawned.clear();
    overlay::show_session_state(shell, "recording");
    shell.main.pump();
    spawned.clear();  // its follow-focus check
    hide();
    EXPECT_TRUE(window()->is_visible().value());
    EXPECT_EQ(core->current(), "recording");
    EXPECT_TRUE(logs.has("Skipping stale overlay hide: a newer session is showing the overlay"));

    // Without a newer show the window goes.
    overlay::hide_recording_overlay(shell);
    shell.main.pump();
    run_spawned();
    EXPECT_FALSE(window()->is_visible().value());
}

TEST_F(Overlay, ATimedReleaseYieldsToANewerShow) {
    pille(false, false);
    ASSERT_TRUE(shell.create_window({.label = overlay::kOverlayLabel}));
    EXPECT_EQ(overlay::hold_time("copied"), std::chrono::milliseconds(2900));
    EXPECT_EQ(overlay::hold_time("typed"), std::chrono::milliseconds(2200));
    EXPECT_EQ(overlay::hold_time("nothing"), std::chrono::milliseconds(1400));
    EXPECT_EQ(overlay::hold_time("recording"), std::nullopt);

    overlay::show_session_state(shell, "copied");
    shell.main.pump();
    // A new dictation starts during the hold.
    steps->during_sleep = [this](std::chrono::milliseconds d) {
        if (d == std::chrono::milliseconds(2900)) {
            overlay::show_session_state(shell, "recording");
            shell.main.pump();
        }
    };
    overlay::timed_release(shell, *overlay::hold_time("copied"));
    EXPECT_TRUE(core->session);
    EXPECT_EQ(core->current(), "recording");

    steps->during_sleep = nullptr;
    overlay::show_session_state(shell, "nothing");
    shell.main.pump();
    overlay::timed_release(shell, *overlay::hold_time("nothing"));
    shell.main.pump();
    EXPECT_FALSE(core->session);
    EXPECT_EQ(core->current(), std::nullopt);
}

// A busy main thread shows a notice only after its timed hide has read the
// generation: the hide still takes it down, as the request made the generation.
TEST_F(Overlay, ANoticeShownLateByABusyMainThreadIsStillReleased) {
    pille(true, false);
    ASSERT_TRUE(shell.create_window({.label = overlay::kOverlayLabel}));
    overlay::show_session_state(shell, "recording");
    shell.main.pump();
    overlay::show_session_state(shell, "mic_failed");
    const auto read_by_the_hide = core->generation.load();
    shell.main.pump();
    EXPECT_EQ(core->current(), "mic_failed");
    EXPECT_EQ(core->generation.load(), read_by_the_hide);
}

TEST_F(Overlay, NoOverlayStyleShowsNoDictationStateButTheRestingPillStays) {
    set([](settings::AppSettings& s) {
        s.overlay_style = settings::OverlayStyle::NoOverlay;
        s.sorvi.pille.alltid = true;
    });
    ASSERT_TRUE(shell.create_window({.label = overlay::kOverlayLabel}));
    overlay::show_session_state(shell, "recording");
    EXPECT_EQ(shell.main.pending(), 0u);
    EXPECT_FALSE(core->session);
    overlay::refresh_overlay(shell);
    shell.main.pump();
    EXPECT_EQ(core->current(), "rest");
    meeting = true;
    overlay::refresh_overlay(shell);
    shell.main.pump();
    EXPECT_EQ(core->current(), "meeting");
}

TEST_F(Overlay, WatcherHidesTheRestingPillOverFullScreenAndBringsItBack) {
    show_resting_pill();
    ASSERT_EQ(core->current(), "rest");
    focus->set(platform::workspace::FocusedWindow{0, 0, 1440, 900, true});
    overlay::watch_resting_round(shell);
    shell.main.pump();
    EXPECT_EQ(core->current(), std::nullopt);
    focus->set(platform::workspace::FocusedWindow{100, 100, 400, 300, false});
    overlay::watch_resting_round(shell);
    shell.main.pump();
    EXPECT_EQ(core->current(), "rest");
    // "saved" is never touched.
    overlay::show_overlay(shell, "saved");
    const int queries = focus->queries();
    overlay::watch_resting_round(shell);
    EXPECT_EQ(focus->queries(), queries);
    EXPECT_EQ(shell.main.pending(), 0u);
}

// The resting pill stays at the foot of its monitor as the monitor's frame
// or work area changes after it was placed (the desktop applying its own
// screen layout once the pill shows, a panel coming or going), within a
// round of the watcher: placed once and left, it stood below a screen made
// smaller, unseen, or under a panel.
TEST_F(Overlay, TheRestingPillFollowsItsMonitorsFrameAndWorkArea) {
    show_resting_pill();
    ASSERT_EQ(core->current(), "rest");
    ASSERT_EQ(window()->rect(), (platform::shell::Rect{520, 730, 400, 168}));
    const struct {
        const char* what;
        Monitor monitor;
        int x, y;
    } changes[] = {
        {"the screen made smaller", {"screen", {0, 0, 1280, 720}, {0, 0, 1280, 720}, 1.0, true}, 440, 550},
        {"a panel at its foot", {"screen", {0, 0, 1280, 720}, {0, 0, 1280, 672}, 1.0, true}, 440, 502},
        {"taller, a panel at its top", {"screen", {0, 0, 1440, 1200}, {0, 32, 1440, 1168}, 1.0, true}, 520, 1030},
        {"scaled, as it was", {"screen", {0, 0, 2880, 1800}, {0, 0, 2880, 1800}, 2.0, true}, 520, 730},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        shell.monitor_list = {change.monitor};
        overlay::watch_resting_round(shell);
        shell.main.pump();
        EXPECT_EQ(window()->rect(), (platform::shell::Rect{change.x, change.y, 400, 168}));
    }
    // Where it stands already, it is not moved again.
    const auto calls = window()->calls().size();
    overlay::watch_resting_round(shell);
    shell.main.pump();
    EXPECT_EQ(window()->calls().size(), calls);
}

// At large text (the page's CSS pixel 1.5 of the window's): the window has
// room for the page's 400 x 168 CSS pixels and stands at the bottom centre
// for that size, its drawn area is the pill's box in its own pixels with
// each edge on the nearest whole pixel, as the web view draws a box, and the
// pointer is on the pill where the pill is drawn. A new text scaling, which
// the page lays itself out again for, sizes and places the window anew.
TEST_F(Overlay, AtLargeTextTheWindowIsSizedCutAndTrackedInItsOwnPixels) {
    ASSERT_TRUE(shell.create_window({.label = overlay::kOverlayLabel}));
    window()->set_text_scale(1.5);
    overlay::show_overlay(shell, "rest");
    EXPECT_EQ(window()->rect(), (platform::shell::Rect{420, 646, 600, 252}));
    overlay::sorvi_pille_flate(shell, 154.5, 130, 91.25, 32);
    EXPECT_EQ(window()->drawn_area(), (platform::shell::Area{232, 195, 137, 48}));
    overlay::TrackerMemory mem;
    const struct {
        double x, y;
        bool on;
    } points[] = {
        {420 + 232 + 1, 646 + 195 + 1, true},  // the pill's top left
        {420 + 369 + 8, 646 + 243 + 8, true},  // within the margin (6 CSS px) of its bottom right
        {420 + 232 - 10, 646 + 200, false},    // beyond the margin
        {420 + 160, 646 + 140, false},         // where the pill's box lies in CSS pixels
    };
    for (const auto& p : points) {
        shell.scripted_pointer->set(platform::shell::PointerState{p.x, p.y, false});
        overlay::track_pill_pointer_round(shell, mem);
        EXPECT_EQ(core->pointer_over_pill.load(), p.on) << p.x << "," << p.y;
    }
    // The pointer's place on the pill goes to the page in its CSS pixels.
    shell.scripted_pointer->set(platform::shell::PointerState{420 + 240, 646 + 210, false});
    overlay::track_pill_pointer_round(shell, mem);
    EXPECT_EQ(shell.emitted.payloads("sorvi-pille-peker").back(), (nlohmann::json{{"inne", true}, {"x", 160.0}, {"y", 140.0}}));

    window()->set_text_scale(1.25);
    overlay::sorvi_pille_flate(shell, 154.5, 130, 91.25, 32);
    shell.main.pump();
    EXPECT_EQ(window()->rect(), (platform::shell::Rect{470, 688, 500, 210}));
}

TEST_F(Overlay, PointerTrackerMarginDragAndModes) {
    ASSERT_TRUE(shell.create_window({.label = overlay::kOverlayLabel}));
    overlay::TrackerMemory mem;
    // Hidden: fully click-through, slow rounds.
    EXPECT_EQ(overlay::track_pill_pointer_round(shell, mem), std::chrono::milliseconds(150));
    EXPECT_TRUE(window()->ignores_cursor());
    overlay::show_overlay(shell, "rest");
    core->position = Point{520, 730};
    // No area reported yet: never inside.
    shell.scripted_pointer->set(platform::shell::PointerState{620, 800, false});
    EXPECT_EQ(overlay::track_pill_pointer_round(shell, mem), std::chrono::milliseconds(33));
    EXPECT_TRUE(window()->ignores_cursor());
    overlay::sorvi_pille_flate(shell, 100, 100, 200, 40);
    shell.scripted_pointer->set(platform::shell::PointerState{520 + 94, 830, false});
    overlay::track_pill_pointer_round(shell, mem);
    EXPECT_TRUE(core->pointer_over_pill);
    EXPECT_FALSE(window()->ignores_cursor());
    shell.scripted_pointer->set(platform::shell::PointerState{520 + 93, 830, false});
    overlay::track_pill_pointer_round(shell, mem);
    EXPECT_FALSE(core->pointer_over_pill);
    EXPECT_TRUE(window()->ignores_cursor());
    // A press outside does not make it interactive.
    shell.scripted_pointer->set(platform::shell::PointerState{10, 10, true});
    overlay::track_pill_pointer_round(shell, mem);
    EXPECT_FALSE(core->pointer_over_pill);
    // A press on the pill and a drag away keep it until the release.
    shell.scripted_pointer->set(platform::shell::PointerState{720, 840, true});
    overlay::track_pill_pointer_round(shell, mem);
    shell.scripted_pointer->set(platform::shell::PointerState{10, 10, true});
    overlay::track_pill_pointer_round(shell, mem);
    EXPECT_TRUE(core->pointer_over_pill);
    shell.scripted_pointer->set(platform::shell::PointerState{10, 10, false});
    overlay::track_pill_pointer_round(shell, mem);
    EXPECT_FALSE(core->pointer_over_pill);
    const auto events = shell.emitted.payloads("sorvi-pille-peker");
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0], (nlohmann::json{{"inne", false}, {"x", 0.0}, {"y", 0.0}}));
    EXPECT_EQ(events[1], (nlohmann::json{{"inne", true}, {"x", 94.0}, {"y", 100.0}}));
    // Streaming: the whole window takes clicks.
    overlay::show_overlay(shell, "streaming");
    overlay::track_pill_pointer_round(shell, mem);
    EXPECT_FALSE(window()->ignores_cursor());
    // After hiding and showing again the first round emits, even unmoved.
    overlay::show_overlay(shell, "rest");
    const auto before = shell.emitted.payloads("sorvi-pille-peker").size();
    overlay::track_pill_pointer_round(shell, mem);
    EXPECT_EQ(shell.emitted.payloads("sorvi-pille-peker").size(), before + 1);
    for (const auto& e : shell.emitted.events())
        if (e.name == "sorvi-pille-peker") { EXPECT_EQ(e.target.label, overlay::kOverlayLabel); }
}

TEST_F(Overlay, LevelsAreThrottledAndFollowTheStyle) {
    overlay::emit_mic_levels(shell, {0.5f, std::numeric_limits<float>::infinity()});
    steps->advance(std::chrono::milliseconds(10));
    overlay::emit_mic_levels(shell, {0.1f});
    steps->advance(std::chrono::milliseconds(25));
    overlay::emit_mic_levels(shell, {0.2f});
    const auto levels = shell.emitted.payloads("mic-level");
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0], (nlohmann::json{0.5, nullptr}));
    overlay::set_overlay_enabled(shell, false);
    steps->advance(std::chrono::milliseconds(100));
    overlay::emit_mic_levels(shell, {0.2f});
    EXPECT_EQ(shell.emitted.payloads("mic-level").size(), 2u);
    // The main window hears every level that passed the throttle, the pill's style aside.
    const auto main = shell.emitted.payloads(overlay::kMainLevelEvent);
    ASSERT_EQ(main.size(), 3u);
    EXPECT_EQ(main[2], (nlohmann::json{0.2f}));
    for (const auto& e : shell.emitted.events())
        if (e.name == overlay::kMainLevelEvent) { EXPECT_EQ(e.target.label, "main"); }
}

TEST_F(Overlay, PillCommands) {
    ASSERT_TRUE(shell.create_window({.label = overlay::kOverlayLabel}));
    // A page that loads late asks for the state shown.
    EXPECT_EQ(overlay::sorvi_overlay_state(shell), std::nullopt);
    overlay::show_overlay(shell, "recording");
    EXPECT_EQ(overlay::sorvi_overlay_state(shell), "recording");
    overlay::sorvi_pille_hint(shell, true);
    EXPECT_FALSE(core->hint);
    EXPECT_EQ(overlay::sorvi_pille_tilstand(shell), std::nullopt);
    overlay::show_overlay(shell, "rest");
    overlay::sorvi_pille_hint(shell, true);
    EXPECT_TRUE(core->hint);
    overlay::show_overlay(shell, "rest");
    EXPECT_TRUE(core->hint);
    overlay::show_overlay(shell, "meeting");
    EXPECT_FALSE(core->hint);
    EXPECT_EQ(overlay::sorvi_pille_tilstand(shell), "meeting");

    overlay::sorvi_pille_skjul(shell);
    const auto s = settings::get_settings(run->host);
    EXPECT_FALSE(s.sorvi.pille.alltid);
    EXPECT_TRUE(s.sorvi.pille.valgt);
    EXPECT_EQ(shell.emitted.payloads("sorvi-pille-alltid"), (std::vector<nlohmann::json>{false}));
    overlay::sorvi_pille_kant(shell, true);
    EXPECT_TRUE(settings::get_settings(run->host).sorvi.pille.hoyre);

    platform::testing::LogCapture logs;
    overlay::sorvi_pille_dikter(shell);
    EXPECT_TRUE(logs.has("TranscriptionCoordinator not initialized"));
}

}  // namespace

namespace {

// A move places the pill for the size it was given, not the window's last:
// a window system takes a resize after the call, and a pill placed for its
// old size stood partly off the screen. Each case on a pill made and not yet
// shown (200 x 44).
platform::shell::Rect placed_after_a_resize(Overlay& t, const std::function<void()>& act) {
    t.pille(false, false);
    overlay::create_recording_overlay(t.shell);
    t.spawned.clear();
    t.shell.main.pump();
    auto w = t.window();
    if (!w || w->is_visible().value()) return {};
    w->size_later(true);
    act();
    t.shell.main.pump();
    w->settle_size();
    return w->rect();
}

TEST_F(Overlay, TheRestingPillTurnedOnLaterIsPlacedForItsSize) {
    EXPECT_EQ(placed_after_a_resize(*this,
                                    [&] {
                                        pille(true, false);
                                        overlay::apply_pill_settings(shell);
                                    }),
              (platform::shell::Rect{520, 730, 400, 168}));
}

TEST_F(Overlay, ALiveTakesPillMovedAsItShowsIsPlacedForItsSize) {
    EXPECT_EQ(placed_after_a_resize(*this,
                                    [&] {
                                        overlay::show_overlay(shell, "streaming");
                                        overlay::reposition_overlay(shell);
                                    }),
              (platform::shell::Rect{520, 765, 400, 120}));
}

// The resting pill's refresh: the re-show waits for "rest", and without a
// monitor the window is resized where it stands.
TEST_F(Overlay, TheRestRefreshLeavesOtherStatesAndUnknownMonitorsAlone) {
    ASSERT_TRUE(shell.create_window({.label = overlay::kOverlayLabel}));
    overlay::show_overlay(shell, "recording");
    shell.main.pump();
    const auto calls = window()->calls();
    const auto shows = shell.emitted.payloads("show-overlay").size();
    overlay::sorvi_pille_kant(shell, true);
    shell.main.pump();
    EXPECT_EQ(overlay::sorvi_overlay_state(shell), "recording");
    EXPECT_EQ(window()->calls(), calls);
    EXPECT_EQ(shell.emitted.payloads("show-overlay").size(), shows);

    shell.monitor_list.clear();
    ASSERT_TRUE(window()->set_position(7, 9));
    overlay::replace_resting_pill(shell);
    EXPECT_EQ(window()->rect().width, 400);
    EXPECT_EQ(window()->rect().height, 168);
    EXPECT_EQ(window()->rect().x, 7);
    EXPECT_EQ(window()->rect().y, 9);
}

}  // namespace
