/*
 * Adapts the application's hook interfaces to the free functions of the tray, autostart, overlay
 * and app_menu modules. Most methods pass the call straight on. The real wiring is in
 * ProgramTray::register_state, which puts handlers and ports into the Shell's managed state. The
 * callbacks made there look up the coordinator or the input app each time they run, and they keep
 * the Shell's address, so the Shell must outlive whatever holds them.
 */
#include "tray/install.h"

#include "app_menu/app_menu.h"
#include "autostart/autostart.h"
#include "clipboard/clipboard.h"
#include "input/app.h"
#include "secure_input/secure_input.h"
#include "overlay/overlay.h"
#include "signal_handle.h"
#include "transcription_coordinator/coordinator.h"
#include "tray/tray.h"
#include "sorvi/latency/latency.h"

namespace tray {

using platform::shell::Shell;

namespace {

class ProgramTray final : public app::Tray {
public:
    void register_state(Shell& s) override {
        register_tray_state(s);
        // A handler managed earlier stays in place. build_tray's menu callback finds this object
        // through the managed state; without it a chosen entry does nothing.
        if (!s.state().has<TrayMenuHandler>()) s.state().manage(std::make_shared<TrayMenuHandler>(TrayMenuHandler{handle_menu_event}));
        Shell* sh = &s;
        overlay::OverlayPorts op;
        op.focused_window = platform::workspace::x11_focused_window_source();
        op.latency_mark_shown = [] { sorvi::latency::state().mark(sorvi::latency::Mark::OverlayVisible); };
        // The pill's presses and its stop go to the coordinator as the key layer's do.
        op.coordinator_press_transcribe = [sh] {
            // Looked up at press time, so the coordinator may be managed after this registration.
            // The result says whether a coordinator was there to take the press, not whether a
            // dictation began.
            auto c = sh->state().try_get<transcription_coordinator::TranscriptionCoordinator>();
            if (c) send_coordinator_press(*c, "transcribe", "overlay");
            return c != nullptr;
        };
        op.coordinator_stop = [sh] {
            if (auto c = sh->state().try_get<transcription_coordinator::TranscriptionCoordinator>())
                c->send(transcription_coordinator::StopRecording{});
        };
        overlay::register_overlay(s, std::move(op));
        if (!s.state().has<app_menu::MenuPorts>()) {
            auto mp = std::make_shared<app_menu::MenuPorts>();
            // A returned text is the reason for a failure, which is why a missing input app yields
            // a message here and not nullopt.
            mp->set_clipboard = [sh](const std::string& text) -> std::optional<std::string> {
                auto app = sh->state().try_get<input::App>();
                if (!app) return std::string("the clipboard is not available");
                return clipboard::set_text_transient(*app, text);
            };
            mp->secure_input_holder = [sh]() -> std::optional<std::string> {
                auto app = sh->state().try_get<input::App>();
                return app ? secure_input::imp::current_status(*app).culprit_name : std::nullopt;
            };
            s.state().manage(mp);
        }
    }
    void install_app_menu(Shell& s) override {
        // The handler is set before the menu exists, so the first entry chosen already finds it.
        s.set_menu_event_handler(app_menu::handle_app_menu_event);
        app_menu::install_app_menu(s);
    }
    app::Step build(Shell& s) override { return build_tray(s); }
    void sync(Shell& s) override { sync_tray(s); }
    void apply(Shell& s, bool visible) override { set_tray_visibility(s, visible); }
    // The namespace must be written out: inside the class the bare name finds this method first,
    // not the free function.
    void recreate_on_relaunch(Shell& s) override { tray::recreate_on_relaunch(s); }
    void set_idle(Shell& s) override { set_tray_state(s, TrayPhase::Idle); }
};

class ProgramLoginItem final : public app::LoginItem {
public:
    void sync(Shell& s, bool enabled) override { autostart::sync_login_item(s, enabled); }
    bool enabled() override { return autostart::login_item_enabled(); }
};

class ProgramOverlay final : public app::Overlay {
public:
    void create(Shell& s) override { overlay::create_recording_overlay(s); }
    void hide(Shell& s) override { overlay::hide_recording_overlay(s); }
    void set_enabled(Shell& s, bool enabled) override { overlay::set_overlay_enabled(s, enabled); }
};

// The main window's appearance stays the stand-in's.
class ProgramWindows final : public app::StandInWindows {
public:
    void confirm_quit_during_meeting(Shell& s) override { app_menu::confirm_quit_during_meeting(s); }
    void open_help_or_status(Shell& s, std::string_view id) override { app_menu::open_help_or_status(s, id); }
    void open_settings_at(Shell& s, std::optional<std::string> anchor) override {
        app_menu::open_settings_at(s, std::move(anchor));
    }
};

}  // namespace

void install_hooks(app::AppHooks& h) {
    h.tray = std::make_shared<ProgramTray>();
    h.login_item = std::make_shared<ProgramLoginItem>();
    h.overlay = std::make_shared<ProgramOverlay>();
    h.windows = std::make_shared<ProgramWindows>();
}

}  // namespace tray
