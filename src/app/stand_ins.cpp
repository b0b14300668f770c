#include <mutex>
#include <thread>

#include "app_hooks/hooks.h"

#include "actions/coordinator_body.h"
#include "app/managers.h"
#include "main_window.h"
#include "platform/shell/opener.h"
#include "platform/base/log.h"

namespace app {

namespace {

constexpr std::string_view kTarget = "orvik_app_lib";

class StandInAudio final : public managers::audio::RecordingControl {
public:
    bool is_recording() override { return false; }
    void cancel_recording() override {}
};

}  // namespace

AppHooks stand_in_hooks() {
    AppHooks h;
    auto nothing = [](Shell&) {};
    h.create_model_manager = create_model_manager;
    h.create_transcription_manager = create_transcription_manager;
    h.create_audio_manager = [](Shell&, bool) -> Made<managers::audio::RecordingControl> {
        return std::make_shared<StandInAudio>();
    };
    h.start_history = h.create_job_queue = [](Shell&) -> std::expected<void, std::string> { return {}; };
    // The coordinator: the state machine over the dictation road (when one is registered).
    h.coordinator_body = actions::coordinator_body;
    h.register_tray_state = h.install_app_menu = h.sync_tray = h.recreate_tray_on_relaunch = h.set_tray_idle =
        h.create_recording_overlay = h.hide_recording_overlay = h.install_input_layer = h.start_secure_input_monitor =
            h.clear_secure_input_recording = h.update_cancel_binding = h.finish_meeting_on_exit = h.create_dictation =
                h.start_account = nothing;
    h.build_tray = [](Shell&) -> std::expected<void, std::string> { return {}; };
    h.apply_tray = [](Shell&, bool) {};
    h.sync_login_item = [](Shell&, bool) {};
    h.login_item_enabled = [] { return false; };
    h.set_overlay_enabled = [](Shell&, bool) {};
    h.confirm_quit_during_meeting = [](Shell& s) { s.exit(0); };  // no meeting can record in this build
    h.open_help_or_status = [](Shell& s, std::string_view id) {
        const std::string page = id == "status" || id == "app_status" ? "status" : "hjelp";
        if (auto r = s.opener().open_url("https://vokra.no/" + page); !r)
            platform::log::warn("orvik_app_lib::app_menu", "Could not open the {} page: {}", id, r.error());
    };
    h.open_settings_at = [](Shell& s, std::optional<std::string>) {
        show_main_window(s);
        if (auto w = s.window(kMainWindowLabel)) (void)w->eval("window.location.hash = '#/innstillinger';");
    };
    h.pin_main_window_appearance = [](Shell&, settings::Theme) {};
    h.close_latency_record_cancelled = h.release_cloud_stream = h.stop_polish_sidecar = [] {};
    h.flytt_reason = [] { return std::optional<std::string>(); };
    return h;
}

AppHooks with_stand_ins(AppHooks h) {
    const AppHooks d = stand_in_hooks();
#define VOKRA_FILL(m) \
    if (!h.m) h.m = d.m
    VOKRA_FILL(start_account);
    VOKRA_FILL(create_model_manager);
    VOKRA_FILL(create_transcription_manager);
    VOKRA_FILL(create_audio_manager);
    VOKRA_FILL(start_history);
    VOKRA_FILL(create_job_queue);
    VOKRA_FILL(create_dictation);
    VOKRA_FILL(coordinator_body);
    VOKRA_FILL(register_tray_state);
    VOKRA_FILL(install_app_menu);
    VOKRA_FILL(build_tray);
    VOKRA_FILL(sync_tray);
    VOKRA_FILL(apply_tray);
    VOKRA_FILL(recreate_tray_on_relaunch);
    VOKRA_FILL(set_tray_idle);
    VOKRA_FILL(sync_login_item);
    VOKRA_FILL(login_item_enabled);
    VOKRA_FILL(create_recording_overlay);
    VOKRA_FILL(hide_recording_overlay);
    VOKRA_FILL(set_overlay_enabled);
    VOKRA_FILL(confirm_quit_during_meeting);
    VOKRA_FILL(open_help_or_status);
    VOKRA_FILL(open_settings_at);
    VOKRA_FILL(install_input_layer);
    VOKRA_FILL(pin_main_window_appearance);
    VOKRA_FILL(start_secure_input_monitor);
    VOKRA_FILL(clear_secure_input_recording);
    VOKRA_FILL(update_cancel_binding);
    VOKRA_FILL(close_latency_record_cancelled);
    VOKRA_FILL(release_cloud_stream);
    VOKRA_FILL(finish_meeting_on_exit);
    VOKRA_FILL(stop_polish_sidecar);
    VOKRA_FILL(flytt_reason);
#undef VOKRA_FILL
    return h;
}

}  // namespace app
