// The dictation road in a Wayland session: the real program under headless
// sway, its window on GTK's Wayland backend, the user's keyboard on the seat
// and a native Wayland window holding the focus. A dictation started by
// signal or by a second launch lands in that window, and the clipboard the
// user had is theirs again afterwards (read back with wl-paste).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

#include <X11/keysym.h>

#include "platform/testing/desktop_app.h"
#include "platform/testing/desktops.h"
#include "platform/testing/notification_daemon.h"
#include "platform/testing/shortcuts_portal.h"
#include "platform/testing/sni_watcher.h"
#include "platform/testing/spawn.h"
#include "platform/testing/sway.h"
#include "platform/testing/wayland_filter.h"
#include "platform/testing/x11_keys.h"
#include "platform/testing/x11_paste_target.h"
#include "platform/testing/xclip.h"
#include "platform/testing/xvfb.h"
#include "road/main_window.h"
#include "road/road_program.h"
#include "road/unruly_owner_child.h"
#include "test_skips.h"
// Last: Xlib's macros.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using road::Json;
namespace fs = std::filesystem;
namespace pt = platform::testing;

using road::kModel;
using road::kRecording;
constexpr const char* kSimulator = "Input simulator initialized";
constexpr const char* kReady = "oppstart: login start";

using road::has_silero;

using road::wl;

// Starts a take, speaks, and stops it, each press by `press`.
void speak_a_take(road::Program& app, road::Microphone& mic, const std::function<void()>& press) {
    const std::size_t before = app.count(kRecording);
    press();
    ASSERT_TRUE(app.wait_for(kRecording, 30s, before + 1));
    mic.speak();
    ASSERT_TRUE(mic.wait_spoken(60s));
    press();
}

class WaylandRoad : public ::testing::Test {
protected:
    explicit WaylandRoad(pt::SwayOptions options = {}) : sway(options) {}
    void SetUp() override {
        if (!has_silero()) GTEST_SKIP() << "tools/setup.sh writes the Silero GGUF file";
        if (auto why = mic.missing()) GTEST_SKIP() << *why;
        if (!sway.ok()) GTEST_SKIP() << sway.error();
        if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is missing";
        auto k = pt::WaylandKeyboard::start(sway.socket());
        ASSERT_TRUE(k) << k.error();
        keyboard = std::move(*k);
        home.plant_whisper(kModel);
    }
    void onboarded(Json settings) {
        settings["onboarding_completed"] = true;
        home.store_settings(settings);
    }
    void onboarded_pasting_by_ctrl_v() {
        auto settings = road::dictation_settings(kModel);
        settings["paste_method"] = "ctrl_v";
        onboarded(settings);
    }
    // The dictation key is Ctrl+Alt+D (held to talk where `hold`).
    void onboarded_holding_ctrl_alt_d(bool hold) {
        auto settings = road::dictation_settings(kModel);
        if (hold) settings["shortcut_activation"] = "push_to_talk";
        settings["bindings"] = {{"transcribe",
                                 {{"id", "transcribe"},
                                  {"name", "Transcribe"},
                                  {"description", "Converts your speech into text."},
                                  {"default_binding", "ctrl_right"},
                                  {"current_binding", "ctrl+alt+d"}}}};
        onboarded(settings);
    }
    void dictate(road::Program& app, const std::function<void()>& press) { speak_a_take(app, mic, press); }
    // The program's window opens on top (sway gives it the focus): once it
    // is there the user clicks back into their own window.
    void back_to(road::Program& app, const pt::WaylandField& field) {
        EXPECT_TRUE(road::within(60s, [&] {
            const auto pids = sway.window_pids();
            return std::find(pids.begin(), pids.end(), app.pid()) != pids.end();
        })) << "no window of the program";
        ASSERT_TRUE(field.focus(sway));
    }
    // The user's own copy, as wl-copy leaves it.
    void copy_users_text() {
        ASSERT_TRUE(wl(sway, "printf %s '" + mine + "' | wl-copy")) << "wl-clipboard is missing";
        ASSERT_EQ(wl(sway, "wl-paste --no-newline"), std::optional<std::string>(mine));
    }

    // The facts of the history's rows, read by the program itself started
    // again (headless, as the tests read a page's commands).
    std::vector<Json> history_facts() {
        std::vector<Json> out;
        for (auto& [row, facts] : road::history_with_facts(home, mic)) out.push_back(std::move(facts));
        return out;
    }

    road::Home home;
    road::Microphone mic;
    pt::HeadlessSway sway;
    pt::PrivateSessionBus bus;
    std::unique_ptr<pt::WaylandKeyboard> keyboard;
    const std::string mine = "brukerens egen tekst";
};

// By each paste method, into the window that answers it: the text lands,
// started by SIGUSR2 and again by `vokra --toggle-transcription`, and the
// user's clipboard is back after each paste.
TEST_F(WaylandRoad, ADictationLandsInTheFocusedNativeWindow) {
    struct Case {
        const char* what;
        const char* method;
        bool foot;
    };
    const Case cases[] = {
        {"the default method into a GTK entry (Shift+Insert: no table names it)", "ctrl_v", false},
        {"Ctrl+Shift+V into foot", "ctrl_shift_v", true},
        {"typed into a GTK entry", "direct", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto settings = road::dictation_settings(kModel);
        settings["paste_method"] = c.method;
        onboarded(settings);
        std::unique_ptr<pt::WaylandField> field;
        if (c.foot) {
            auto f = pt::FootField::start(sway);
            if (!f) GTEST_SKIP() << f.error();
            field = std::move(*f);
        } else {
            auto f = pt::WaylandTextField::start(sway, VOKRA_WAYLAND_TEXT_FIELD);
            ASSERT_TRUE(f) << f.error();
            field = std::move(*f);
        }
        copy_users_text();
        ASSERT_FALSE(HasFatalFailure());
        road::Program app(home, mic, {.wayland = &sway, .bus = &bus});
        ASSERT_TRUE(app.wait_for(kSimulator, 60s));
        back_to(app, *field);
        dictate(app, [&] { app.signal(SIGUSR2); });
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(field->wait_for_text("Hei verden", 60s)) << field->text();
        EXPECT_TRUE(road::within(10s, [&] { return wl(sway, "wl-paste --no-newline") == mine; }))
            << wl(sway, "wl-paste --no-newline").value_or("(nothing)");
        const std::size_t first = field->text().size();

        dictate(app, [&] {
            road::Program toggle(home, mic, {.args = {"--toggle-transcription"}, .wayland = &sway, .bus = &bus});
            EXPECT_TRUE(toggle.wait_exit(30s));
        });
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(road::within(60s, [&] { return field->text().find("Hei verden", first) != std::string::npos; }))
            << field->text();
        EXPECT_TRUE(road::within(10s, [&] { return wl(sway, "wl-paste --no-newline") == mine; }))
            << wl(sway, "wl-paste --no-newline").value_or("(nothing)");
        EXPECT_EQ(app.count("no X display"), 0u);
        EXPECT_TRUE(app.running());
        app.quit();
    }
}

// Another program holds the user's clipboard on the seat and misbehaves as
// the paste reads it to keep it: it sends a few bytes and stalls, trickles
// a byte every 1.5 s, sends 100 MB, or sends nothing and keeps the pipe
// open. The dictation lands once in the focused window, within 4 s of the
// take's end, typed (the owner keeps the clipboard, and the row says the
// text was typed); the main loop answers the tray's panel within 200 ms
// throughout. Beside an owner that behaves (wl-copy), the paste goes by the
// clipboard and gives it back.
TEST_F(WaylandRoad, AClipboardOwnerThatMisbehavesNeitherHoldsUpNorDoublesThePaste) {
    onboarded(road::dictation_settings(kModel));
    auto field = pt::WaylandTextField::start(sway, VOKRA_WAYLAND_TEXT_FIELD);
    ASSERT_TRUE(field) << field.error();
    copy_users_text();
    ASSERT_FALSE(HasFatalFailure());
    pt::StatusNotifierWatcher tray(bus.address());
    ASSERT_TRUE(tray.ok()) << tray.error();
    road::Program app(home, mic, {.wayland = &sway, .bus = &bus});
    ASSERT_TRUE(app.wait_for(kSimulator, 60s));
    back_to(app, **field);
    ASSERT_TRUE(tray.wait_for_item(30s));
    const std::optional<pt::Unruly> cases[] = {std::nullopt, pt::Unruly::stalls, pt::Unruly::trickles, pt::Unruly::huge,
                                               pt::Unruly::silent};
    for (const auto& how : cases) {
        SCOPED_TRACE(how ? pt::name_of(*how) : "an owner that behaves");
        std::optional<road::UnrulyOwnerChild> owner;
        if (how) {
            owner.emplace(*how, road::UnrulyOwnerChild::Server::wayland, mine, sway.env());
            ASSERT_TRUE(owner->ok()) << owner->why();
        }
        const std::size_t before = (*field)->text().size();
        const std::size_t pasted = app.count("Text pasted successfully");
        dictate(app, [&] { app.signal(SIGUSR2); });
        ASSERT_FALSE(HasFatalFailure());
        const auto stopped = std::chrono::steady_clock::now();
        road::MainLoopProbe probe([&] { return tray.item_property("Status").has_value(); });
        const auto landed_at = [&] { return (*field)->text().find("Hei verden", before); };
        const bool landed = road::within(40s, [&] { return landed_at() != std::string::npos; });
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
        ASSERT_TRUE(landed) << (*field)->text();
        EXPECT_LT(took.count(), 4000) << "the dictation landed " << took.count() << " ms after the take";
        EXPECT_TRUE(app.wait_for("Text pasted successfully", 30s, pasted + 1));
        std::this_thread::sleep_for(2s);
        EXPECT_LT(probe.stop(), 200) << "the main loop did not answer the tray";
        EXPECT_FALSE(probe.failed());
        const std::string text = (*field)->text();
        EXPECT_EQ(text.find("Hei verden", landed_at() + 1), std::string::npos) << text;
        if (how) {
            EXPECT_FALSE(owner->lost()) << "the user's clipboard was taken from its owner";
        } else {
            EXPECT_TRUE(road::within(10s, [&] { return wl(sway, "wl-paste --no-newline") == mine; }))
                << wl(sway, "wl-paste --no-newline").value_or("(nothing)");
        }
        std::fprintf(stderr, "[ wayland %s ] landed %lld ms after the take; the tray waited at most %ld ms\n",
                     how ? pt::name_of(*how) : "behaves", static_cast<long long>(took.count()), probe.stop());
    }
    ASSERT_TRUE(app.quit());
    const auto rows = history_facts();
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const bool misbehaves = cases[rows.size() - 1 - i].has_value();  // newest first
        EXPECT_EQ(rows[i]["paste_result"], misbehaves ? Json("typed_instead") : Json()) << rows[i].dump();
    }
}

// A compositor with a virtual keyboard but neither clipboard control nor
// layers (as GNOME lacks both): a paste by the clipboard cannot set it, so
// the text is typed into the focused window instead and the history row
// says so; and the recording pill, which could only be an ordinary window
// there, is not shown (the tray and the main window show the recording).
TEST_F(WaylandRoad, WithoutClipboardControlOrLayersTheTextIsTypedAndNoPillIsTiled) {
    pt::WaylandFilter compositor(sway.socket(), {"zwlr_data_control_manager_v1", "zwlr_layer_shell_v1"});
    ASSERT_TRUE(compositor.ok()) << compositor.error();
    onboarded_pasting_by_ctrl_v();
    auto field = pt::WaylandTextField::start(sway, VOKRA_WAYLAND_TEXT_FIELD);
    ASSERT_TRUE(field) << field.error();
    // Through the filter the program's windows are the filter's, this process's, to sway.
    const auto windows = [&] {
        const auto pids = sway.window_pids();
        return std::count(pids.begin(), pids.end(), ::getpid());
    };
    {
        road::Program app(home, mic, {.wayland = &sway, .bus = &bus, .env = {{"WAYLAND_DISPLAY", compositor.socket()}}});
        ASSERT_TRUE(app.wait_for(kSimulator, 60s));
        EXPECT_TRUE(road::within(60s, [&] { return windows() >= 1; })) << "no window of the program";
        ASSERT_TRUE((*field)->focus(sway));
        app.signal(SIGUSR2);
        ASSERT_TRUE(app.wait_for(kRecording, 30s));
        mic.speak();
        ASSERT_TRUE(mic.wait_spoken(60s));
        // Recording for seconds now: a pill would have been shown.
        EXPECT_EQ(windows(), 1) << testing::PrintToString(sway.window_pids());
        EXPECT_EQ(app.count("No recording pill"), 1u);
        app.signal(SIGUSR2);
        EXPECT_TRUE((*field)->wait_for_text("Hei verden", 60s)) << (*field)->text();
        EXPECT_TRUE(app.wait_for("typing the text instead", 30s));
        EXPECT_EQ(app.count("Failed to paste transcription"), 0u);
        // Typed, not pasted: no Control went down in the window.
        const auto keys = (*field)->keys();
        EXPECT_EQ(std::count(keys.begin(), keys.end(), "press Control_L"), 0) << testing::PrintToString(keys);
        EXPECT_TRUE(app.running());
        app.quit();
    }
    const auto facts = history_facts();
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0]["paste_result"], "typed_instead") << facts[0].dump();
}

// A program killed inside its paste chord (Shift+Insert into a window no
// table names), while Shift is down on its virtual keyboard, leaves nothing
// held: the compositor drops the keyboard with the connection, the user's
// next key writes itself (not a capital), and the next start's dictation
// lands.
TEST_F(WaylandRoad, AKillInsideTheChordLeavesNoKeyHeld) {
    onboarded(road::dictation_settings(kModel));
    auto field = pt::WaylandTextField::start(sway, VOKRA_WAYLAND_TEXT_FIELD);
    ASSERT_TRUE(field) << field.error();
    auto shift_down = [&] {
        const auto keys = (*field)->keys();
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
            if (*it == "release Shift_L") return false;
            if (*it == "press Shift_L") return true;
        }
        return false;
    };
    {
        road::Program app(home, mic, {.wayland = &sway, .bus = &bus});
        ASSERT_TRUE(app.wait_for(kSimulator, 60s));
        back_to(app, **field);
        dictate(app, [&] { app.signal(SIGUSR2); });
        ASSERT_FALSE(HasFatalFailure());
        // The chord holds Shift for a tenth of a second: the kill comes inside it.
        ASSERT_TRUE(road::within(60s, shift_down));
        app.signal(SIGKILL);
        ASSERT_TRUE(app.wait_exit(10s));
    }
    // The window hears Shift let go all the same: the compositor releases
    // what the keyboard of a client that went away held.
    EXPECT_TRUE(road::within(10s, [&] { return !shift_down(); })) << testing::PrintToString((*field)->keys());
    const std::string before = (*field)->text();
    ASSERT_TRUE(keyboard->tap(45));  // X
    EXPECT_TRUE((*field)->wait_for_text(before + "x", 10s)) << (*field)->text();

    road::Program app(home, mic, {.wayland = &sway, .bus = &bus});
    ASSERT_TRUE(app.wait_for(kSimulator, 60s));
    back_to(app, **field);
    dictate(app, [&] { app.signal(SIGUSR2); });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(road::within(60s, [&] { return (*field)->text().find("Hei verden", before.size()) != std::string::npos; }))
        << (*field)->text();
}

// The dictation key through the desktop's global-shortcuts portal (the real
// frontend before the scripted backend): the program binds its actions there
// once at start, named as the window names them, holding the key records
// and letting go ends the take, whose text lands in the focused window. The
// next take, with its cancel key, asks the desktop nothing more.
TEST_F(WaylandRoad, HoldingThePortalsShortcutMakesATake) {
    pt::ShortcutsPortal portal(bus.address());
    if (!portal.ok()) GTEST_SKIP() << portal.error();
    onboarded_holding_ctrl_alt_d(true);
    auto field = pt::WaylandTextField::start(sway, VOKRA_WAYLAND_TEXT_FIELD);
    ASSERT_TRUE(field) << field.error();
    road::Program app(home, mic, {.wayland = &sway, .bus = &bus});
    ASSERT_TRUE(portal.wait_bound("transcribe", 60s)) << testing::PrintToString(portal.bound());
    EXPECT_EQ(portal.bound().at("transcribe"), "CTRL+ALT+d");
    // Escape alone is not offered: the desktop would take it from every window.
    EXPECT_EQ(portal.bound().at("cancel"), "");
    const auto names = portal.names();
    EXPECT_EQ(names.at("transcribe"), "Diktering");
    EXPECT_EQ(names.at("cancel"), "Avbryt");
    ASSERT_TRUE(app.wait_for(kSimulator, 60s));
    back_to(app, **field);
    std::size_t before = 0;
    for (int take = 1; take <= 2; ++take) {
        SCOPED_TRACE(take);
        ASSERT_TRUE(portal.press("transcribe"));
        ASSERT_TRUE(app.wait_for(kRecording, 30s, take));
        mic.speak();
        ASSERT_TRUE(mic.wait_spoken(60s));
        ASSERT_TRUE(portal.release("transcribe"));
        EXPECT_TRUE(road::within(60s, [&] { return (*field)->text().find("Hei verden", before) != std::string::npos; }))
            << (*field)->text();
        before = (*field)->text().size();
    }
    EXPECT_EQ(portal.binds_asked(), 1);
}

// The desktop's dialog for the program's shortcuts holds up nothing: while
// it is up the window comes, and a take by signal lands in the focused
// window. Once the user binds, holding the dictation key makes a take; once
// they decline, the program says so and runs on.
TEST_F(WaylandRoad, TheShortcutsDialogHoldsUpNothingButTheKeys) {
    struct Case {
        const char* what;
        bool declines;
    };
    onboarded_holding_ctrl_alt_d(true);
    for (const Case c : {Case{"the user binds", false}, Case{"the user declines", true}}) {
        SCOPED_TRACE(c.what);
        pt::ShortcutsPortal portal(bus.address(), {.remote_desktop = false, .refuse_shortcuts = c.declines, .hold_shortcuts_bind = true});
        if (!portal.ok()) GTEST_SKIP() << portal.error();
        auto field = pt::WaylandTextField::start(sway, VOKRA_WAYLAND_TEXT_FIELD);
        ASSERT_TRUE(field) << field.error();
        road::Program app(home, mic, {.wayland = &sway, .bus = &bus});
        ASSERT_TRUE(road::within(60s, [&] { return portal.binds_asked() == 1; }));
        ASSERT_TRUE(app.wait_for(kSimulator, 60s));
        back_to(app, **field);
        ASSERT_FALSE(HasFatalFailure());
        dictate(app, [&] { app.signal(SIGUSR2); });
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE((*field)->wait_for_text("Hei verden", 60s)) << (*field)->text();
        EXPECT_TRUE(portal.bound().empty());
        EXPECT_EQ(portal.answer_shortcuts(), 1);
        if (c.declines) {
            EXPECT_TRUE(app.wait_for("Global shortcuts are unheard", 30s));
            EXPECT_GE(app.count("the user declined"), 1u);
            EXPECT_TRUE(portal.bound().empty());
        } else {
            ASSERT_TRUE(portal.wait_bound("transcribe", 30s));
            ASSERT_TRUE(app.wait_for("The desktop gives transcribe the keys", 30s));
            ASSERT_TRUE(portal.press("transcribe"));
            ASSERT_TRUE(app.wait_for(kRecording, 30s, 2));
            mic.speak();
            ASSERT_TRUE(mic.wait_spoken(60s));
            ASSERT_TRUE(portal.release("transcribe"));
            EXPECT_TRUE(road::within(60s, [&] {
                const std::string text = (*field)->text();
                const auto first = text.find("Hei verden");
                return first != std::string::npos && text.find("Hei verden", first + 1) != std::string::npos;
            })) << (*field)->text();
        }
        EXPECT_TRUE(app.running());
        app.quit();
    }
}

// A quit while the desktop's shortcuts dialog is up ends the program at once.
TEST_F(WaylandRoad, AQuitWhileTheShortcutsDialogIsUpIsNotHeldUp) {
    onboarded_holding_ctrl_alt_d(true);
    pt::ShortcutsPortal portal(bus.address(), {.remote_desktop = false, .hold_shortcuts_bind = true});
    if (!portal.ok()) GTEST_SKIP() << portal.error();
    road::Program app(home, mic, {.wayland = &sway, .bus = &bus});
    ASSERT_TRUE(road::within(60s, [&] { return portal.binds_asked() == 1; }));
    ASSERT_TRUE(app.wait_for(kSimulator, 60s));
    const auto quit_at = std::chrono::steady_clock::now();
    const auto status = app.quit();
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->success()) << status->to_string();
    EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 10s);
    EXPECT_TRUE(portal.bound().empty());
}

// The settings view's account of the shortcuts: with the desktop's portal
// they are the desktop's, and the keys it reports (and later changes in its
// own dialog) are what the program shows; without the portal nobody hears
// them, and the command to bind instead is given. The program runs in the
// session with its pages headless (GTK finds no display of its backend),
// so the view's commands are at hand.
TEST_F(WaylandRoad, TheShortcutsShownAreTheDesktops) {
    onboarded_holding_ctrl_alt_d(false);
    const std::map<std::string, std::optional<std::string>> session = {
        {"GDK_BACKEND", "x11"}, {"VOKRA_SHELL_LAUNCH_FILE", home.launch_file().string()}};
    {
        // The desktop's binding dialog is up while the program starts.
        pt::ShortcutsPortal portal(bus.address(), {.remote_desktop = false, .hold_shortcuts_bind = true});
        if (!portal.ok()) GTEST_SKIP() << portal.error();
        road::Program app(home, mic, {.wayland = &sway, .bus = &bus, .env = session});
        ASSERT_TRUE(app.wait_for(kReady, 60s));
        ASSERT_TRUE(road::within(30s, [&] { return portal.binds_asked() == 1; }));
        auto& page = app.page();
        auto keys = [&] { return page.call("sorvi_shortcut_source").body; };
        EXPECT_EQ(keys()["source"], "desktop");
        EXPECT_EQ(keys()["desktop_keys"], Json::object()) << keys().dump();
        EXPECT_EQ(keys()["unbound"], Json::array()) << keys().dump();
        EXPECT_EQ(portal.answer_shortcuts(), 1);
        EXPECT_TRUE(page.wait_events("desktop-shortcuts-changed", 1, 30s));
        EXPECT_EQ(keys()["desktop_keys"], (Json{{"transcribe", "CTRL+ALT+d"}, {"transcribe_with_post_process", "ALT+SHIFT+space"}}))
            << keys().dump();
        EXPECT_EQ(keys()["source"], "desktop");
        EXPECT_EQ(keys()["cancel_command"], "vokra --cancel");
        ASSERT_TRUE(portal.change("transcribe", "Super+D"));
        EXPECT_TRUE(page.wait_events("desktop-shortcuts-changed", 2, 30s));
        EXPECT_EQ(keys()["desktop_keys"]["transcribe"], "Super+D") << keys().dump();
        app.quit();
    }
    const Json unheard = {{"source", "unheard"},
                          {"command", "vokra --toggle-transcription"},
                          {"cancel_command", "vokra --cancel"},
                          {"desktop_keys", Json::object()},
                          {"unbound", Json::array()},
                          {"unheard_because", ""}};
    {
        // The user declines the binding: nobody hears the keys, as without the portal.
        pt::ShortcutsPortal portal(bus.address(), {.remote_desktop = false, .refuse_shortcuts = true});
        if (!portal.ok()) GTEST_SKIP() << portal.error();
        road::Program app(home, mic, {.wayland = &sway, .bus = &bus, .env = session});
        ASSERT_TRUE(app.wait_for(kReady, 60s));
        auto& page = app.page();
        // The refusal may come before the page listens for its event; a
        // page reads the source when it opens.
        EXPECT_TRUE(road::within(30s, [&] { return page.call("sorvi_shortcut_source").body.value("source", "") == "unheard"; }));
        const auto declined = page.call("sorvi_shortcut_source");
        EXPECT_EQ(declined.body, unheard) << declined.body.dump();
        EXPECT_GE(app.count("Global shortcuts are unheard"), 1u);
        app.quit();
    }
    road::Program app(home, mic, {.wayland = &sway, .bus = &bus, .env = session});
    ASSERT_TRUE(app.wait_for(kReady, 60s));
    const auto none = app.page().call("sorvi_shortcut_source");
    EXPECT_EQ(none.body, unheard) << none.body.dump();
    // The commands given are ones the program answers.
    road::Program toggle(home, mic, {.args = {"--toggle-transcription"}, .wayland = &sway, .bus = &bus});
    EXPECT_TRUE(toggle.wait_exit(30s));
    road::Program cancel(home, mic, {.args = {"--cancel"}, .wayland = &sway, .bus = &bus});
    EXPECT_TRUE(cancel.wait_exit(30s));
}

// A start in a Wayland session, where no key hook runs, leaves the user's
// key listener as their setting: the next start on X11 hears right Ctrl
// held alone, the default dictation key, and the take lands in the focused
// X window.
TEST_F(WaylandRoad, AnX11StartAfterAWaylandStartHearsRightCtrl) {
    onboarded(road::dictation_settings(kModel));
    {
        road::Program app(home, mic, {.wayland = &sway, .bus = &bus});
        ASSERT_TRUE(app.wait_for("Shortcuts initialized successfully", 60s));
        EXPECT_GE(app.count("the setting stays"), 1u);
        ASSERT_TRUE(app.quit());
    }
    const auto stored = platform::read_file(home.data_dir() / "settings_store.json");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->find("shell_shortcuts"), std::string::npos) << *stored;

    road::Display desk;
    if (!desk.ok()) GTEST_SKIP() << "Xvfb or dbus-daemon is missing";
    pt::ScopedEnv in_display(desk.session());
    auto target = pt::X11PasteTarget::start({});
    ASSERT_TRUE(target) << target.error();
    // Hidden at launch: no window of its own takes the focus from the user's.
    road::Program app(home, mic, {.args = {"--start-hidden"}, .display = &desk});
    ASSERT_TRUE(app.wait_for("orvik-keys listener started", 60s));
    ASSERT_TRUE(app.wait_for(kReady, 60s));
    (*target)->focus();
    // The client asks for the focus from a thread of its own.
    ASSERT_TRUE(road::within(10s, [&] { return road::x_focus_is(desk.xvfb.display(), (*target)->window()); }));
    const std::size_t before = app.count(kRecording);
    ASSERT_TRUE(pt::tap_key(desk.xvfb.display(), XK_Control_R));
    ASSERT_TRUE(app.wait_for(kRecording, 30s, before + 1));
    mic.speak();
    ASSERT_TRUE(mic.wait_spoken(60s));
    ASSERT_TRUE(pt::tap_key(desk.xvfb.display(), XK_Control_R));
    EXPECT_TRUE(road::within(60s, [&] { return (*target)->text().starts_with("Hei verden"); })) << (*target)->text();
    EXPECT_EQ(app.count("unknown key"), 0u);
}

// The chord of the default method into a window no table names, Shift+Insert,
// as the remote-desktop backend receives it (evdev codes).
const std::vector<std::string> kPasteKeys = {"press 42", "press 110", "release 110", "release 42"};

// Under sway with XWayland beside it: an X client of XWayland holding
// XWayland's focus, and a native window holding the desktop's.
class XWaylandRoad : public WaylandRoad {
protected:
    XWaylandRoad() : WaylandRoad(pt::SwayOptions{.xwayland = true}) {}
    void SetUp() override {
        WaylandRoad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        pt::ScopedEnv x({{"DISPLAY", sway.x_display()}});
        auto t = pt::X11PasteTarget::start({});
        ASSERT_TRUE(t) << t.error();
        x_window = std::move(*t);
        x_window->focus();
    }
    std::unique_ptr<pt::X11PasteTarget> x_window;
};

// The program under sway with XWayland present still sends its keys through
// the compositor's virtual keyboard: the text lands in the native window
// that has the focus, and the XWayland window hears no chord.
TEST_F(XWaylandRoad, ThePasteLandsInTheNativeWindowNotInXWayland) {
    onboarded_pasting_by_ctrl_v();
    auto field = pt::WaylandTextField::start(sway, VOKRA_WAYLAND_TEXT_FIELD);
    ASSERT_TRUE(field) << field.error();
    road::Program app(home, mic, {.wayland = &sway, .bus = &bus});
    ASSERT_TRUE(app.wait_for(kSimulator, 60s));
    back_to(app, **field);
    dictate(app, [&] { app.signal(SIGUSR2); });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE((*field)->wait_for_text("Hei verden", 60s)) << (*field)->text();
    EXPECT_TRUE(x_window->chords().empty()) << testing::PrintToString(x_window->chords());
    EXPECT_EQ(x_window->text(), "");
    EXPECT_EQ(app.count("through XWayland"), 0u);
    EXPECT_TRUE(app.running());
}

// A compositor without a virtual keyboard (GNOME and KDE Plasma have none):
// the paste's chord goes through the desktop's remote-desktop portal, in
// order, for each dictation, from one session started when the program
// starts; XWayland's window, focused, hears nothing. The next start starts a session
// of its own, offering the consent the last one left where the frontend's
// version keeps one.
TEST_F(XWaylandRoad, WithoutAVirtualKeyboardThePasteGoesThroughTheRemoteDesktopPortal) {
    pt::ShortcutsPortal portal(bus.address(), {.shortcuts = false});
    if (!portal.ok()) GTEST_SKIP() << portal.error();
    pt::WaylandFilter compositor(sway.socket(), {"zwp_virtual_keyboard_manager_v1"});
    ASSERT_TRUE(compositor.ok()) << compositor.error();
    onboarded_pasting_by_ctrl_v();
    const road::Program::Options gnome = {.wayland = &sway, .bus = &bus, .env = {{"WAYLAND_DISPLAY", compositor.socket()}}};
    {
        road::Program app(home, mic, gnome);
        ASSERT_TRUE(app.wait_for(kSimulator, 60s));
        EXPECT_TRUE(road::within(30s, [&] { return portal.remote_desktop().started == 1; }));
        // XWayland's window has the focus, so keys sent through XWayland would reach it.
        EXPECT_TRUE(road::within(60s, [&] { return sway.window_pids().size() >= 2; }));
        ASSERT_TRUE(sway.swaymsg({"[shell=\"xwayland\"] focus"}));
        x_window->focus();
        for (int take = 1; take <= 2; ++take) {
            SCOPED_TRACE(take);
            dictate(app, [&] { app.signal(SIGUSR2); });
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(app.wait_for("restored previous clipboard", 60s, take));
            EXPECT_TRUE(x_window->chords().empty()) << testing::PrintToString(x_window->chords());
        }
        const auto log = portal.remote_desktop();
        std::vector<std::string> twice = kPasteKeys;
        twice.insert(twice.end(), kPasteKeys.begin(), kPasteKeys.end());
        EXPECT_EQ(log.keys, twice);
        EXPECT_EQ(log.started, 1) << "a session per dictation";
        EXPECT_EQ(log.device_types, (std::vector<std::uint32_t>{1}));
        EXPECT_EQ(app.count("through XWayland"), 0u);
        EXPECT_TRUE(app.running());
        app.quit();
    }
    EXPECT_TRUE(road::within(10s, [&] { return portal.remote_desktop().closed == 1; }));
    const auto version = portal.frontend_version("org.freedesktop.portal.RemoteDesktop");
    ASSERT_TRUE(version);
    road::Program again(home, mic, gnome);
    ASSERT_TRUE(again.wait_for(kSimulator, 60s));
    EXPECT_TRUE(road::within(30s, [&] { return portal.remote_desktop().started == 2; }));
    const auto log = portal.remote_desktop();
    if (*version >= 2) {
        EXPECT_EQ(log.persist_modes, (std::vector<std::uint32_t>{2, 2}));
        EXPECT_EQ(log.restore_data.size(), 1u) << "the next start offered no kept consent";
    } else {
        // Debian 12's frontend (1.16) has version 1, which keeps no consent:
        // the program asks for none and says the desktop asks again.
        // Said once the program has read the portal's answer to Start,
        // which comes after the backend counted the start.
        EXPECT_TRUE(log.persist_modes.empty());
        EXPECT_TRUE(road::within(10s, [&] { return again.count("keeps no consent between starts") >= 1u; }));
        EXPECT_EQ(again.count("keeps no consent between starts"), 1u);
    }
    again.quit();
}

// GNOME without XWayland: neither a virtual keyboard nor clipboard control.
// The text is typed key by key through the remote-desktop portal (Shift
// for the capital, no Ctrl), and the history row says it was typed.
TEST_F(WaylandRoad, WithoutClipboardControlTheTextIsTypedThroughThePortal) {
    pt::ShortcutsPortal portal(bus.address(), {.shortcuts = false});
    if (!portal.ok()) GTEST_SKIP() << portal.error();
    pt::WaylandFilter compositor(sway.socket(), {"zwp_virtual_keyboard_manager_v1", "zwlr_data_control_manager_v1"});
    ASSERT_TRUE(compositor.ok()) << compositor.error();
    onboarded_pasting_by_ctrl_v();
    {
        road::Program app(home, mic, {.wayland = &sway, .bus = &bus, .env = {{"WAYLAND_DISPLAY", compositor.socket()}}});
        ASSERT_TRUE(app.wait_for(kSimulator, 60s));
        dictate(app, [&] { app.signal(SIGUSR2); });
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(app.wait_for("typing the text instead", 60s));
        // "Hei verden": H with Shift (evdev 35 and 42) first, then each key pressed and let go.
        const std::vector<std::string> start = {"press 42", "press 35", "release 35", "release 42", "press 18", "release 18"};
        EXPECT_TRUE(road::within(30s, [&] { return portal.remote_desktop().keys.size() >= 2 * std::string("Hei verden").size() + 2; }));
        const auto keys = portal.remote_desktop().keys;
        ASSERT_GE(keys.size(), start.size());
        EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + static_cast<long>(start.size())), start);
        EXPECT_EQ(std::count(keys.begin(), keys.end(), "press 29"), 0) << testing::PrintToString(keys);
        EXPECT_EQ(portal.remote_desktop().started, 1);
        app.quit();
    }
    const auto facts = history_facts();
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0]["paste_result"], "typed_instead") << facts[0].dump();
}

// A program killed inside its chord through the portal, while Shift is down
// (Shift+Insert, into a window no table names), loses its session with its
// connection: the frontend closes it, and with it the desktop lets go of the
// session's keys.
TEST_F(WaylandRoad, AKillInsideThePortalsChordClosesItsSession) {
    pt::ShortcutsPortal portal(bus.address(), {.shortcuts = false});
    if (!portal.ok()) GTEST_SKIP() << portal.error();
    pt::WaylandFilter compositor(sway.socket(), {"zwp_virtual_keyboard_manager_v1"});
    ASSERT_TRUE(compositor.ok()) << compositor.error();
    onboarded_pasting_by_ctrl_v();
    const auto shift_down = [&] {
        const auto keys = portal.remote_desktop().keys;
        return std::find(keys.begin(), keys.end(), "press 42") != keys.end() &&
               std::find(keys.begin(), keys.end(), "release 42") == keys.end();
    };
    road::Program app(home, mic, {.wayland = &sway, .bus = &bus, .env = {{"WAYLAND_DISPLAY", compositor.socket()}}});
    ASSERT_TRUE(app.wait_for(kSimulator, 60s));
    dictate(app, [&] { app.signal(SIGUSR2); });
    ASSERT_FALSE(HasFatalFailure());
    // The chord holds Shift for a tenth of a second: the kill comes inside it.
    ASSERT_TRUE(road::within(60s, shift_down)) << testing::PrintToString(portal.remote_desktop().keys);
    app.signal(SIGKILL);
    ASSERT_TRUE(app.wait_exit(10s));
    EXPECT_TRUE(road::within(10s, [&] { return portal.remote_desktop().closed == 1; }));
}

// While the desktop's consent dialog for the remote-desktop keyboard is up,
// the program starts all the same: its window comes up and a take starts
// by signal. The paste waits for the user's answer: once they consent, the
// chord reaches the desktop, in order; once they decline, the paste fails
// with the reason and leaves the text on the clipboard. Either answer holds
// for the next dictation, without asking again.
TEST_F(WaylandRoad, TheConsentDialogHoldsUpNothingButThePaste) {
    struct Case {
        const char* what;
        bool declines;
    };
    pt::WaylandFilter compositor(sway.socket(), {"zwp_virtual_keyboard_manager_v1"});
    ASSERT_TRUE(compositor.ok()) << compositor.error();
    onboarded_pasting_by_ctrl_v();
    // Through the filter the program's windows are the filter's, this process's, to sway.
    const auto windows = [&] {
        const auto pids = sway.window_pids();
        return std::count(pids.begin(), pids.end(), ::getpid());
    };
    for (const Case c : {Case{"the user consents", false}, Case{"the user declines", true}}) {
        SCOPED_TRACE(c.what);
        pt::ShortcutsPortal portal(bus.address(),
                                   {.shortcuts = false, .refuse_remote_desktop = c.declines, .hold_remote_desktop_start = true});
        if (!portal.ok()) GTEST_SKIP() << portal.error();
        copy_users_text();
        ASSERT_FALSE(HasFatalFailure());
        road::Program app(home, mic, {.wayland = &sway, .bus = &bus, .env = {{"WAYLAND_DISPLAY", compositor.socket()}}});
        ASSERT_TRUE(app.wait_for(kSimulator, 60s));
        ASSERT_TRUE(road::within(30s, [&] { return portal.remote_desktop().asked == 1; }));
        EXPECT_TRUE(road::within(60s, [&] { return windows() >= 1; })) << "no window of the program";
        dictate(app, [&] { app.signal(SIGUSR2); });
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(app.wait_for("for the desktop to allow the keys", 60s));
        EXPECT_EQ(portal.remote_desktop().started, 0);
        EXPECT_TRUE(portal.remote_desktop().keys.empty());
        EXPECT_EQ(portal.answer_remote_desktop(), 1);
        if (c.declines) {
            ASSERT_TRUE(app.wait_for("Failed to paste transcription", 30s));
            EXPECT_GE(app.count("the user declined"), 2u) << "at the answer and at the paste";
            EXPECT_TRUE(road::within(10s, [&] { return wl(sway, "wl-paste --no-newline").value_or("").find("Hei verden") != std::string::npos; }))
                << wl(sway, "wl-paste --no-newline").value_or("(nothing)");
        } else {
            ASSERT_TRUE(app.wait_for("paste chord sent", 30s));
            EXPECT_TRUE(road::within(10s, [&] { return portal.remote_desktop().keys == kPasteKeys; }))
                << testing::PrintToString(portal.remote_desktop().keys);
        }
        dictate(app, [&] { app.signal(SIGUSR2); });
        ASSERT_FALSE(HasFatalFailure());
        if (c.declines) {
            EXPECT_TRUE(app.wait_for("Failed to paste transcription", 60s, 2));
            EXPECT_TRUE(portal.remote_desktop().keys.empty());
        } else {
            EXPECT_TRUE(app.wait_for("paste chord sent", 60s, 2));
            std::vector<std::string> twice = kPasteKeys;
            twice.insert(twice.end(), kPasteKeys.begin(), kPasteKeys.end());
            EXPECT_TRUE(road::within(10s, [&] { return portal.remote_desktop().keys == twice; }))
                << testing::PrintToString(portal.remote_desktop().keys);
        }
        EXPECT_EQ(app.count("for the desktop to allow the keys"), 1u);
        EXPECT_EQ(portal.remote_desktop().asked, 1);
        EXPECT_TRUE(app.running());
        app.quit();
    }
}

// A quit while a paste waits for the consent dialog ends the program at
// once, and its session with it (the desktop takes the dialog down).
TEST_F(WaylandRoad, AQuitWhileThePasteWaitsForConsentIsNotHeldUp) {
    pt::WaylandFilter compositor(sway.socket(), {"zwp_virtual_keyboard_manager_v1"});
    ASSERT_TRUE(compositor.ok()) << compositor.error();
    onboarded_pasting_by_ctrl_v();
    pt::ShortcutsPortal portal(bus.address(), {.shortcuts = false, .hold_remote_desktop_start = true});
    if (!portal.ok()) GTEST_SKIP() << portal.error();
    road::Program app(home, mic, {.wayland = &sway, .bus = &bus, .env = {{"WAYLAND_DISPLAY", compositor.socket()}}});
    ASSERT_TRUE(app.wait_for(kSimulator, 60s));
    dictate(app, [&] { app.signal(SIGUSR2); });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app.wait_for("for the desktop to allow the keys", 60s));
    const auto quit_at = std::chrono::steady_clock::now();
    const auto status = app.quit();
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->success()) << status->to_string();
    EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 10s);
    EXPECT_TRUE(road::within(10s, [&] { return portal.remote_desktop().closed == 1; }));
    EXPECT_TRUE(portal.remote_desktop().keys.empty());
}

// Where neither the compositor nor the desktop's portal sends keys (the user
// declines the remote desktop, or the desktop has no such portal), the
// program says why at start, the dictation still ends with its text on the
// clipboard, and nothing crashes.
TEST_F(WaylandRoad, ADeclinedOrMissingRemoteDesktopIsAClearError) {
    struct Case {
        const char* what;
        pt::PortalOptions portal;
        const char* why;
    };
    const Case cases[] = {
        {"the user declines", {.shortcuts = false, .refuse_remote_desktop = true}, "the user declined"},
        {"no remote-desktop portal", {.shortcuts = true, .remote_desktop = false}, "no remote-desktop portal"},
    };
    pt::WaylandFilter compositor(sway.socket(), {"zwp_virtual_keyboard_manager_v1"});
    ASSERT_TRUE(compositor.ok()) << compositor.error();
    onboarded_pasting_by_ctrl_v();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pt::ShortcutsPortal portal(bus.address(), c.portal);
        if (!portal.ok()) GTEST_SKIP() << portal.error();
        road::Program app(home, mic, {.wayland = &sway, .bus = &bus, .env = {{"WAYLAND_DISPLAY", compositor.socket()}}});
        ASSERT_TRUE(app.wait_for("Failed to initialize input system", 60s));
        EXPECT_GE(app.count(c.why), 1u);
        EXPECT_GE(app.count("no way to send keys to the focused window"), 1u);
        dictate(app, [&] { app.signal(SIGUSR2); });
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(app.wait_for("Failed to paste transcription", 60s));
        EXPECT_TRUE(road::within(10s, [&] { return wl(sway, "wl-paste --no-newline").value_or("").find("Hei verden") != std::string::npos; }))
            << wl(sway, "wl-paste --no-newline").value_or("(nothing)");
        EXPECT_TRUE(portal.remote_desktop().keys.empty());
        EXPECT_TRUE(app.running());
        app.quit();
    }
}

}  // namespace

namespace {

// The desktop's notice of a take that was not pasted: once, in the
// program's words (its body naming `where`, when given), with the action
// that opens the program, which a click runs. (The desktop's own programs
// send theirs too: Plasma's portal tells of each remote-control session.)
void expect_not_pasted_notice(road::Program& app, pt::NotificationDaemon& notices, const std::string& where) {
    std::vector<pt::NotificationDaemon::Received> got;
    const auto programs = [&] {
        got.clear();
        for (const auto& n : notices.received())
            if (n.app_name == "Vokra") got.push_back(n);
        return !got.empty();
    };
    ASSERT_TRUE(road::within(30s, programs)) << "no notice\n" << app.output();
    std::string all;
    for (const auto& n : notices.received()) all += "\n  " + n.app_name + ": " + n.summary + ": " + n.body;
    ASSERT_EQ(got.size(), 1u) << all;
    EXPECT_TRUE(got[0].summary == "Teksten ble ikke limt inn" || got[0].summary == "The text was not pasted")
        << got[0].summary;
    EXPECT_NE(got[0].body.find(where), std::string::npos) << got[0].body;
    EXPECT_EQ(got[0].hints.count("desktop-entry") ? got[0].hints.at("desktop-entry") : "", "no.vokra.desktop");
    ASSERT_EQ(got[0].actions.size(), 2u);
    EXPECT_EQ(got[0].actions[0], "default");
    ASSERT_TRUE(notices.click(got[0].id));
    EXPECT_TRUE(app.wait_for("was opened", 20s));
}

// A desktop of its own (D: HeadlessKde, HeadlessGnome) started once for
// the suite on a session bus of its own, and the user's home with an
// onboarded program. The program runs with its pages headless (GTK finds no
// display of its backend), so the views' commands are at hand and no window
// of its own takes the focus.
template <class D>
class DesktopRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bus_ = new pt::PrivateSessionBus;
        if (bus_->ok()) desktop_ = new D(*bus_);
    }
    static void TearDownTestSuite() {
        delete desktop_;
        desktop_ = nullptr;
        delete bus_;
        bus_ = nullptr;
    }
    void SetUp() override {
        if (!has_silero()) GTEST_SKIP() << "tools/setup.sh writes the Silero GGUF file";
        if (auto why = mic.missing()) GTEST_SKIP() << *why;
        if (!bus_->ok()) GTEST_SKIP() << "dbus-daemon is missing";
        if (!desktop_->ok()) GTEST_SKIP() << desktop_->error();
        home.plant_whisper(kModel);
        auto settings = road::dictation_settings(kModel);
        settings["onboarding_completed"] = true;
        home.store_settings(settings);
    }
    // The user clicks the button of `label` in a window of `program` once it
    // is there (within 30 s).
    bool click(const char* program, const char* label) const {
        return road::within(30s, [&] { return desktop_->press(VOKRA_ATSPI_PRESS, program, label); });
    }
    std::map<std::string, std::optional<std::string>> env() const {
        auto e = desktop_->env();
        e["GDK_BACKEND"] = "x11";
        e["VOKRA_SHELL_LAUNCH_FILE"] = home.launch_file().string();
        return e;
    }

    static inline pt::PrivateSessionBus* bus_ = nullptr;
    static inline D* desktop_ = nullptr;
    road::Home home;
    road::Microphone mic;
};

// KDE Plasma 5.27 itself: kwin_wayland on a virtual output with its global
// shortcuts (kglobalaccel), xdg-desktop-portal-kde and the portal frontend;
// the user's keyboard types on kwin's seat.
class KdeRoad : public DesktopRoad<pt::HeadlessKde> {
protected:
    void SetUp() override {
        DesktopRoad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto k = pt::KWinKeyboard::start(*desktop_);
        if (!k) GTEST_SKIP() << k.error();
        keyboard = std::move(*k);
    }
    // The user answers Plasma's dialog for the program's remote control
    // (its keys): shares, or cancels.
    bool answer_consent(bool allow) { return click("xdg-desktop-portal-kde", allow ? "Share" : "Cancel"); }
    // The dictation key the desktop was given: Alt+Shift+D (evdev codes).
    void press_dictation_key() { ASSERT_TRUE(keyboard->chord({56, 42, 32})); }
    // The dictations in the history, newest first.
    std::vector<std::string> dictations(road::PageSession& page) {
        auto r = page.call("get_history_entries", Json{{"cursor", nullptr}, {"limit", 50}});
        std::vector<std::string> out;
        if (r.status != 200) return out;
        for (const auto& e : r.body["entries"]) out.push_back(e.value("transcription_text", ""));
        return out;
    }
    // Starts and stops a take, each by `press`; waits for its row.
    void dictate(road::Program& app, road::PageSession& page, const std::function<void()>& press) {
        const std::size_t rows = dictations(page).size();
        speak_a_take(app, mic, press);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        ASSERT_TRUE(road::within(60s, [&] { return dictations(page).size() > rows; }));
        EXPECT_NE(dictations(page).front().find("ei verden"), std::string::npos) << dictations(page).front();
    }

    // The user's own copy, as wl-copy leaves it.
    void copy_users_text() {
        ASSERT_TRUE(wl(desktop_->env(), "printf %s '" + mine + "' | wl-copy")) << "wl-clipboard is missing";
        ASSERT_TRUE(road::within(10s, [&] { return wl(desktop_->env(), "wl-paste --no-newline") == mine; }))
            << wl(desktop_->env(), "wl-paste --no-newline").value_or("(nothing)");
    }

    // With the user's copy on the clipboard, the program started from the
    // launcher's scope, its keys allowed in Plasma's dialog, ready, and its
    // shortcuts bound by the desktop.
    std::unique_ptr<road::Program> start_from_the_menu(const pt::LauncherScope& scope) {
        copy_users_text();
        if (HasFatalFailure()) return nullptr;
        auto app = std::make_unique<road::Program>(home, mic, road::Program::Options{.env = env(), .scope = scope.procs()});
        EXPECT_TRUE(answer_consent(true)) << "no consent dialog: " << desktop_->log();
        EXPECT_TRUE(app->wait_for("Keys go through the desktop's remote-desktop portal", 60s));
        EXPECT_TRUE(app->wait_for(kReady, 60s));
        EXPECT_TRUE(app->wait_for("The desktop bound the shortcuts with the session", 60s)) << desktop_->log();
        return HasFailure() ? nullptr : std::move(app);
    }

    std::unique_ptr<pt::KWinKeyboard> keyboard;
    const std::string mine = "brukerens egen tekst";
};

// Started as Plasma's launcher starts it (in the scope named after its
// desktop entry), the program has its actions bound with the portal's
// session, named as the window names them, without Plasma's shortcut
// settings page taking the focus. A dictation by the dictation key pressed
// on kwin's seat, one by signal and one by `vokra --toggle-transcription`
// each land in the user's GTK window holding the focus, and the user's
// clipboard is theirs again after each.
TEST_F(KdeRoad, FromTheLaunchersScopeDictationsLandInTheFocusedWindow) {
    pt::LauncherScope scope("no.vokra.desktop");
    if (!scope.ok()) VOKRA_SKIP_HERE() << scope.error();
    auto field = pt::WaylandTextField::start(desktop_->env(), VOKRA_WAYLAND_TEXT_FIELD);
    ASSERT_TRUE(field) << field.error() << desktop_->log();
    copy_users_text();
    ASSERT_FALSE(HasFatalFailure());
    road::Program app(home, mic, {.env = env(), .scope = scope.procs()});
    ASSERT_TRUE(answer_consent(true)) << "no consent dialog: " << desktop_->log();
    ASSERT_TRUE(app.wait_for("Keys go through the desktop's remote-desktop portal", 60s));
    ASSERT_TRUE(app.wait_for("The desktop bound the shortcuts with the session", 60s)) << desktop_->log();
    ASSERT_TRUE(app.wait_for(kReady, 60s));
    auto& page = app.page();
    const auto heard = page.call("sorvi_shortcut_source").body;
    EXPECT_EQ(heard["source"], "desktop") << heard.dump();
    EXPECT_EQ(heard["desktop_keys"]["transcribe"], "Alt+Shift+D") << heard.dump();
    EXPECT_EQ(heard["unbound"], Json::array()) << heard.dump();
    // Plasma's shortcut settings list them under the program's name.
    std::map<std::string, std::string> bound;
    for (const auto& [component, actions] : desktop_->global_shortcuts())
        if (component.starts_with("no.vokra.desktop")) bound = actions;
    EXPECT_EQ(bound, (std::map<std::string, std::string>{{"cancel", "Avbryt"},
                                                         {"mote_demp", "Demp meg"},
                                                         {"transcribe", "Diktering"},
                                                         {"transcribe_with_post_process", "Diktering med etterbehandling"}}));
    const std::string log = desktop_->log();
    EXPECT_EQ(log.find("BindShortcuts called"), std::string::npos) << "Plasma's settings page was asked for";

    struct Press {
        const char* what;
        std::function<void()> press;
    };
    const Press presses[] = {
        {"the dictation key", [&] { press_dictation_key(); }},
        {"SIGUSR2", [&] { app.signal(SIGUSR2); }},
        {"vokra --toggle-transcription",
         [&] {
             road::Program toggle(home, mic, {.args = {"--toggle-transcription"}, .env = env()});
             EXPECT_TRUE(toggle.wait_exit(30s));
         }},
    };
    for (const auto& p : presses) {
        SCOPED_TRACE(p.what);
        const std::size_t before = (*field)->text().size();
        dictate(app, page, p.press);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(road::within(60s, [&] { return (*field)->text().find("Hei verden", before) != std::string::npos; }))
            << (*field)->text() << "\n" << app.output();
        EXPECT_TRUE(road::within(10s, [&] { return wl(desktop_->env(), "wl-paste --no-newline") == mine; }))
            << wl(desktop_->env(), "wl-paste --no-newline").value_or("(nothing)");
    }
    EXPECT_EQ(app.count("Failed to paste transcription"), 0u);
    // Pasted through the clipboard (kwin has clipboard control), not typed.
    EXPECT_EQ(app.count("typing the text instead"), 0u);
    EXPECT_TRUE(app.running());
    app.quit();
}

// With the login item on, the session starts the program at login from the
// autostart entry the program wrote, in a unit named after that entry
// (app-<entry>@autostart.service, as systemd's autostart generator names
// it): Plasma knows the program by that name, binds its actions under it,
// and the dictation key makes a take.
TEST_F(KdeRoad, StartedAtLoginTheDictationKeyWorks) {
    auto settings = road::dictation_settings(kModel);
    settings["onboarding_completed"] = true;
    settings["autostart_enabled"] = true;
    home.store_settings(settings);
    auto session = env();
    session["SORVI_DEV_AUTOSTART"] = "1";
    const fs::path autostart = home.root() / "home/.config/autostart";
    fs::path entry;
    {
        // The user turned the login item on in an earlier start.
        road::Program app(home, mic, {.env = session});
        EXPECT_TRUE(road::within(60s, [&] {
            std::error_code ec;
            for (const auto& f : fs::directory_iterator(autostart, ec))
                if (f.path().extension() == ".desktop") entry = f.path();
            return !entry.empty();
        })) << "no autostart entry";
        app.quit();
    }
    ASSERT_FALSE(entry.empty());
    const std::string text = platform::read_file(entry).value_or("");
    ASSERT_NE(text.find(" --login-item\n"), std::string::npos) << text;
    pt::LauncherScope unit(entry.stem().string(), pt::LauncherScope::Start::login);
    if (!unit.ok()) VOKRA_SKIP_HERE() << unit.error();
    road::Program app(home, mic, {.args = {"--login-item"}, .env = session, .scope = unit.procs()});
    ASSERT_TRUE(answer_consent(true)) << "no consent dialog: " << desktop_->log();
    ASSERT_TRUE(app.wait_for("The desktop bound the shortcuts with the session", 60s)) << desktop_->log();
    ASSERT_TRUE(app.wait_for(kReady, 60s));
    // Plasma names the component by the program's id and its session.
    for (const auto& [component, actions] : desktop_->global_shortcuts())
        EXPECT_TRUE(!actions.contains("transcribe") || component.starts_with("no.vokra.desktop")) << component;
    auto& page = app.page();
    dictate(app, page, [&] { press_dictation_key(); });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(app.running());
    app.quit();
}

// Started from a terminal, outside any unit of its desktop entry, the
// program is unknown to Plasma's portal, which would bind its actions under
// a name of their own and keep their keys from every later start from the
// menu. So it binds nothing, the settings view says why and gives the
// commands, which work; and the next start from the menu has the dictation
// key.
TEST_F(KdeRoad, FromATerminalTheKeysAreLeftToTheMenusStart) {
    {
        road::Program app(home, mic, {.env = env()});
        ASSERT_TRUE(app.wait_for(kReady, 60s));
        ASSERT_TRUE(app.wait_for("Plasma knows the program only when its menu or the login starts it", 30s));
        auto& page = app.page();
        const auto heard = page.call("sorvi_shortcut_source").body;
        EXPECT_EQ(heard["source"], "unheard") << heard.dump();
        EXPECT_EQ(heard["unheard_because"], "outside_menu") << heard.dump();
        EXPECT_EQ(heard["command"], "vokra --toggle-transcription");
        for (const auto& [component, actions] : desktop_->global_shortcuts())
            EXPECT_TRUE(!actions.contains("transcribe") || component.starts_with("no.vokra.desktop")) << component;
        dictate(app, page, [&] {
            road::Program toggle(home, mic, {.args = {"--toggle-transcription"}, .env = env()});
            EXPECT_TRUE(toggle.wait_exit(30s));
        });
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(app.running());
        app.quit();
    }
    pt::LauncherScope scope("no.vokra.desktop");
    if (!scope.ok()) VOKRA_SKIP_HERE() << scope.error();
    road::Program app(home, mic, {.env = env(), .scope = scope.procs()});
    ASSERT_TRUE(answer_consent(true)) << "no consent dialog: " << desktop_->log();
    ASSERT_TRUE(app.wait_for("The desktop bound the shortcuts with the session", 60s)) << desktop_->log();
    ASSERT_TRUE(app.wait_for(kReady, 60s));
    auto& page = app.page();
    EXPECT_EQ(page.call("sorvi_shortcut_source").body["unheard_because"], "");
    dictate(app, page, [&] { press_dictation_key(); });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(app.running());
    app.quit();
}

// Konsole, native on kwin, gets the dictation by its own paste key: KWin's
// scripting names the window that has the focus. With the default method a
// dictation by signal lands in it (no literal ^V), and the user's copy is
// back on the clipboard.
TEST_F(KdeRoad, KonsoleGetsTheDictationByItsOwnKey) {
    pt::LauncherScope scope("no.vokra.desktop");
    if (!scope.ok()) VOKRA_SKIP_HERE() << scope.error();
    auto started = start_from_the_menu(scope);
    ASSERT_TRUE(started) << "the program did not start as from the menu";
    road::Program& app = *started;
    auto konsole = pt::DesktopApp::start("konsole", {.session = desktop_->env()});
    ASSERT_TRUE(konsole) << konsole.error();
    auto& page = app.page();
    dictate(app, page, [&] { app.signal(SIGUSR2); });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE((*konsole)->wait_for_text("Hei verden", 30s)) << testing::PrintToString((*konsole)->text()) << app.output();
    EXPECT_EQ((*konsole)->text().find('\x16'), std::string::npos) << testing::PrintToString((*konsole)->text());
    EXPECT_TRUE(road::within(10s, [&] { return wl(desktop_->env(), "wl-paste --no-newline") == mine; }))
        << wl(desktop_->env(), "wl-paste --no-newline").value_or("(nothing)");
    EXPECT_EQ(app.count("Failed to paste transcription"), 0u);
    EXPECT_TRUE(app.running());
    app.quit();
}

// A take ended by the dictation key (Alt+Shift+D) while the user still holds
// its Alt and Shift (the D let go) as the text is ready: the paste waits for
// the shortcut's release and lets go of the held modifiers, so that none
// joins the paste key. The dictation lands in a GTK entry and in Konsole
// (not as ESC ^V), and the user's copy is back on the clipboard.
TEST_F(KdeRoad, TheDictationKeysHeldModifiersJoinNoPasteKey) {
    pt::LauncherScope scope("no.vokra.desktop");
    if (!scope.ok()) VOKRA_SKIP_HERE() << scope.error();
    auto field = pt::WaylandTextField::start(desktop_->env(), VOKRA_WAYLAND_TEXT_FIELD);
    ASSERT_TRUE(field) << field.error() << desktop_->log();
    auto started = start_from_the_menu(scope);
    ASSERT_TRUE(started) << "the program did not start as from the menu";
    road::Program& app = *started;
    const auto take_holding_the_modifiers = [&] {
        const std::size_t before = app.count(kRecording), pastes = app.count("Using paste method"),
                          chords = app.count("paste chord sent");
        press_dictation_key();
        ASSERT_TRUE(app.wait_for(kRecording, 30s, before + 1));
        mic.speak();
        ASSERT_TRUE(mic.wait_spoken(60s));
        ASSERT_TRUE(keyboard->press({56, 42, 32}));
        ASSERT_TRUE(keyboard->release({32}));
        const bool pasting = app.wait_for("Using paste method", 60s, pastes + 1);
        // Held until the key goes out (or a while past the paste's start).
        (void)app.wait_for("paste chord sent", 3s, chords + 1);
        ASSERT_TRUE(keyboard->release({42, 56}));
        ASSERT_TRUE(pasting);
    };
    std::unique_ptr<pt::DesktopApp> konsole;
    for (const char* what : {"a GTK entry", "Konsole"}) {
        SCOPED_TRACE(what);
        if (std::string(what) == "Konsole") {
            auto k = pt::DesktopApp::start("konsole", {.session = desktop_->env()});
            ASSERT_TRUE(k) << k.error();
            konsole = std::move(*k);
        }
        const auto text = [&] { return konsole ? konsole->text() : (*field)->text(); };
        const std::size_t before = text().size();
        take_holding_the_modifiers();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(road::within(30s, [&] { return text().find("Hei verden", before) != std::string::npos; }))
            << testing::PrintToString(text()) << "\n" << app.output();
        EXPECT_EQ(text().find('\x1b'), std::string::npos) << testing::PrintToString(text());
        EXPECT_EQ(text().find('\x16'), std::string::npos) << testing::PrintToString(text());
        EXPECT_TRUE(road::within(10s, [&] { return wl(desktop_->env(), "wl-paste --no-newline") == mine; }))
            << wl(desktop_->env(), "wl-paste --no-newline").value_or("(nothing)");
    }
    EXPECT_EQ(app.count("Failed to paste transcription"), 0u);
    EXPECT_TRUE(app.running());
    app.quit();
}

// A user who cancels Plasma's remote-control dialog is told why no text can
// be pasted; the dictation's text is on the clipboard and in the history,
// and the dictation key still works. The paste that did not land is told in
// a desktop notice (the user looks at the window they dictated into, not at
// the program's), which opens the program's window when clicked.
TEST_F(KdeRoad, ACancelledConsentIsToldTruthfully) {
    pt::LauncherScope scope("no.vokra.desktop");
    if (!scope.ok()) VOKRA_SKIP_HERE() << scope.error();
    pt::NotificationDaemon notices(bus_->address());
    ASSERT_TRUE(notices.ok()) << notices.error();
    road::Program app(home, mic, {.env = env(), .scope = scope.procs()});
    ASSERT_TRUE(answer_consent(false)) << "no consent dialog: " << desktop_->log();
    ASSERT_TRUE(app.wait_for("Failed to initialize input system", 60s));
    EXPECT_GE(app.count("the user declined"), 1u);
    ASSERT_TRUE(app.wait_for("The desktop bound the shortcuts with the session", 60s));
    ASSERT_TRUE(app.wait_for(kReady, 60s));
    auto& page = app.page();
    dictate(app, page, [&] { press_dictation_key(); });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(app.wait_for("Failed to paste transcription", 60s));
    EXPECT_TRUE(road::within(10s, [&] {
        return wl(desktop_->env(), "wl-paste --no-newline").value_or("").find("Hei verden") != std::string::npos;
    })) << wl(desktop_->env(), "wl-paste --no-newline").value_or("(nothing)");
    expect_not_pasted_notice(app, notices, "utklippstavlen");
    EXPECT_TRUE(app.running());
    app.quit();
}

// Plasma's portal backend ended by a kill, as the system or a crash ends a
// program, says how it ended in its log, and the desktop starts it again at
// the next program's call to the portal: the program started from the menu
// after that is asked for its keys in Plasma's dialog, and its dictation by
// the dictation key lands in the focused window.
TEST_F(KdeRoad, AfterThePortalEndedTheNextStartIsAskedForItsKeys) {
    pt::LauncherScope scope("no.vokra.desktop");
    if (!scope.ok()) VOKRA_SKIP_HERE() << scope.error();
    ASSERT_TRUE(desktop_->end_backend(SIGKILL)) << desktop_->log();
    EXPECT_NE(desktop_->log().find("xdg-desktop-portal-kde ended by signal 9"), std::string::npos) << desktop_->log();
    ASSERT_TRUE(desktop_->serves_after_a_call()) << desktop_->log();
    auto field = pt::WaylandTextField::start(desktop_->env(), VOKRA_WAYLAND_TEXT_FIELD);
    ASSERT_TRUE(field) << field.error() << desktop_->log();
    auto started = start_from_the_menu(scope);
    ASSERT_TRUE(started) << "the program did not start as from the menu";
    road::Program& app = *started;
    const std::size_t before = (*field)->text().size();
    dictate(app, app.page(), [&] { press_dictation_key(); });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(road::within(60s, [&] { return (*field)->text().find("Hei verden", before) != std::string::npos; }))
        << (*field)->text() << "\n" << app.output();
    EXPECT_EQ(app.count("Failed to paste transcription"), 0u);
    EXPECT_TRUE(app.running());
    app.quit();
}

// GNOME 43 itself: mutter headless on a virtual monitor, the accessibility
// bus, xdg-desktop-portal-gnome and the portal frontend. GNOME 43 has no
// global-shortcuts portal, and mutter offers neither a virtual keyboard nor
// clipboard control: the keys go through the remote-desktop portal, whose
// consent dialog the user answers (pressed here through the accessibility
// bus), and the text is typed key by key (without XWayland, D: HeadlessGnome).
template <class D>
class GnomeDesktopRoad : public DesktopRoad<D> {
protected:
    void SetUp() override {
        DesktopRoad<D>::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        auto k = pt::MutterKeyboard::start(*this->desktop_);
        ASSERT_TRUE(k) << k.error() << this->desktop_->log();
        keyboard = std::move(*k);
    }
    // The user answers the remote-desktop dialog: allows the remote
    // interaction and shares, or cancels.
    bool answer_consent(bool allow) {
        const char* portal = "xdg-desktop-portal-gnome";
        if (!allow) return this->click(portal, "Cancel");
        return this->click(portal, "Allow remote interaction") && this->click(portal, "Share");
    }

    std::unique_ptr<pt::MutterKeyboard> keyboard;
};

class GnomeRoad : public GnomeDesktopRoad<pt::HeadlessGnome> {};

// Once the user allows the keys in GNOME's dialog, a dictation by signal
// and one by `vokra --toggle-transcription` are typed through the portal
// (no Ctrl+V: mutter offers no clipboard control) into the user's GTK window
// holding the focus, and the user's own copy stays on the clipboard; the
// settings view gives the commands to bind, since GNOME 43 binds no
// shortcut for a program.
TEST_F(GnomeRoad, OnceTheKeysAreAllowedDictationsAreTypedIntoTheFocusedWindow) {
    auto field = pt::WaylandTextField::start(desktop_->env(), VOKRA_WAYLAND_TEXT_FIELD);
    ASSERT_TRUE(field) << field.error() << desktop_->log();
    const std::string mine = "brukerens egen tekst";
    ASSERT_TRUE((*field)->copy(mine)) << (*field)->clipboard().value_or("(no answer)");
    road::Program app(home, mic, {.env = env()});
    ASSERT_TRUE(answer_consent(true)) << "no consent dialog: " << desktop_->log();
    ASSERT_TRUE(app.wait_for("Keys go through the desktop's remote-desktop portal", 60s));
    ASSERT_TRUE(app.wait_for(kReady, 60s));
    auto& page = app.page();
    const auto heard = page.call("sorvi_shortcut_source").body;
    EXPECT_EQ(heard["source"], "unheard") << heard.dump();
    EXPECT_EQ(heard["command"], "vokra --toggle-transcription");
    EXPECT_EQ(heard["cancel_command"], "vokra --cancel");
    struct Press {
        const char* what;
        std::function<void()> press;
    };
    const Press presses[] = {
        {"SIGUSR2", [&] { app.signal(SIGUSR2); }},
        {"vokra --toggle-transcription",
         [&] {
             road::Program toggle(home, mic, {.args = {"--toggle-transcription"}, .env = env()});
             EXPECT_TRUE(toggle.wait_exit(30s));
         }},
    };
    std::size_t typed = 0;
    for (const auto& p : presses) {
        SCOPED_TRACE(p.what);
        const std::size_t before = (*field)->text().size();
        speak_a_take(app, mic, p.press);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(app.wait_for("typing the text instead", 60s, ++typed));
        EXPECT_TRUE(road::within(60s, [&] { return (*field)->text().find("Hei verden", before) != std::string::npos; }))
            << (*field)->text() << "\n" << testing::PrintToString((*field)->keys());
        EXPECT_EQ((*field)->clipboard(), std::optional<std::string>(mine));
    }
    EXPECT_EQ(app.count("Failed to paste transcription"), 0u);
    auto rows = page.call("get_history_entries", Json{{"cursor", nullptr}, {"limit", 5}});
    ASSERT_EQ(rows.status, 200);
    ASSERT_EQ(rows.body["entries"].size(), 2u) << rows.body.dump();
    EXPECT_TRUE(app.running());
    app.quit();
}

// GNOME 43 as it runs by default, with XWayland: the clipboard is XWayland's,
// which mutter shares with its Wayland windows, and the keys go through the
// remote-desktop portal. Mutter names no focused window to other programs.
class HeadlessGnomeWithXWayland : public pt::HeadlessGnome {
public:
    explicit HeadlessGnomeWithXWayland(const pt::PrivateSessionBus& bus) : HeadlessGnome(bus, {.xwayland = true}) {}
};

class GnomeXWaylandRoad : public GnomeDesktopRoad<HeadlessGnomeWithXWayland> {};

// GNOME Terminal, native on mutter, gets the dictation by its own paste key
// with the default method: the accessibility bus tells its focused view for
// a terminal. It lands (no literal ^V), and the user's copy is back on the
// clipboard.
TEST_F(GnomeXWaylandRoad, GnomeTerminalGetsTheDictationByItsOwnKey) {
    // The user's copy, on XWayland's clipboard, read back there.
    pt::ScopedEnv x({{"DISPLAY", desktop_->env().at("DISPLAY")}, {"XAUTHORITY", desktop_->env().at("XAUTHORITY")}});
    pt::XclipOwner mine("brukerens egen tekst");
    ASSERT_TRUE(mine.ok()) << "xclip is missing";
    road::Program app(home, mic, {.args = {"--start-hidden"}, .env = env()});
    ASSERT_TRUE(answer_consent(true)) << "no consent dialog: " << desktop_->log();
    ASSERT_TRUE(app.wait_for("Keys go through the desktop's remote-desktop portal", 60s));
    ASSERT_TRUE(app.wait_for(kReady, 60s));
    auto terminal = pt::DesktopApp::start("gnome-terminal", {.session = desktop_->env()});
    ASSERT_TRUE(terminal) << terminal.error();
    speak_a_take(app, mic, [&] { app.signal(SIGUSR2); });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE((*terminal)->wait_for_text("Hei verden", 30s)) << testing::PrintToString((*terminal)->text()) << app.output();
    EXPECT_EQ((*terminal)->text().find('\x16'), std::string::npos) << testing::PrintToString((*terminal)->text());
    EXPECT_TRUE(road::within(10s, [&] { return pt::xclip_out() == "brukerens egen tekst"; })) << pt::xclip_out();
    EXPECT_EQ(app.count("Failed to paste transcription"), 0u);
    EXPECT_TRUE(app.running());
    app.quit();
}

// A user who cancels GNOME's dialog is told why no text can be typed, and
// the dictation's text is kept in the history; the text that did not land
// is told in a desktop notice (GNOME has no pill).
TEST_F(GnomeRoad, ACancelledConsentIsToldTruthfully) {
    pt::NotificationDaemon notices(bus_->address());
    ASSERT_TRUE(notices.ok()) << notices.error();
    road::Program app(home, mic, {.env = env()});
    ASSERT_TRUE(answer_consent(false)) << "no consent dialog: " << desktop_->log();
    ASSERT_TRUE(app.wait_for("Failed to initialize input system", 60s));
    EXPECT_GE(app.count("the user declined"), 1u);
    ASSERT_TRUE(app.wait_for(kReady, 60s));
    auto& page = app.page();
    speak_a_take(app, mic, [&] { app.signal(SIGUSR2); });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(app.wait_for("Failed to paste transcription", 60s));
    auto rows = page.call("get_history_entries", Json{{"cursor", nullptr}, {"limit", 5}});
    ASSERT_EQ(rows.status, 200);
    ASSERT_FALSE(rows.body["entries"].empty());
    EXPECT_NE(rows.body["entries"][0].value("transcription_text", "").find("ei verden"), std::string::npos);
    expect_not_pasted_notice(app, notices, "");
    EXPECT_TRUE(app.running());
    app.quit();
}

}  // namespace
