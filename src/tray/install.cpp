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

void install_hooks(app::AppHooks& h) {
    h.register_tray_state = [](Shell& s) {
        register_tray_state(s);
        if (!s.state().has<TrayMenuHandler>()) s.state().manage(std::make_shared<TrayMenuHandler>(TrayMenuHandler{handle_menu_event}));
        Shell* sh = &s;
        overlay::OverlayPorts op;
        op.focused_window = platform::workspace::x11_focused_window_source();
        op.latency_mark_shown = [] { sorvi::latency::state().mark(sorvi::latency::Mark::OverlayVisible); };
        // The pill's presses and its stop go to the coordinator as the key layer's do.
        op.coordinator_press_transcribe = [sh] {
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
    };
    h.build_tray = build_tray;
    h.sync_tray = sync_tray;
    h.apply_tray = set_tray_visibility;
    h.recreate_tray_on_relaunch = recreate_on_relaunch;
    h.set_tray_idle = [](Shell& s) { set_tray_state(s, TrayPhase::Idle); };
    h.install_app_menu = [](Shell& s) {
        s.set_menu_event_handler(app_menu::handle_app_menu_event);
        app_menu::install_app_menu(s);
    };
    h.sync_login_item = [](Shell& s, bool enabled) { autostart::sync_login_item(s, enabled); };
    h.login_item_enabled = autostart::login_item_enabled;
    h.create_recording_overlay = overlay::create_recording_overlay;
    h.hide_recording_overlay = overlay::hide_recording_overlay;
    h.set_overlay_enabled = overlay::set_overlay_enabled;
    h.confirm_quit_during_meeting = app_menu::confirm_quit_during_meeting;
    h.open_help_or_status = app_menu::open_help_or_status;
    h.open_settings_at = app_menu::open_settings_at;
}

}  // namespace tray
