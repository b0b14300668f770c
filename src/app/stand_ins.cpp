/*
 * Supplies defaults for the eight hook interfaces, so code holding a filled hook set can call
 * through each slot without a null check. Most overrides do nothing or report idle; the model and
 * transcription managers and the coordinator body forward to real implementations, and some window
 * hooks act through the shell. with_stand_ins puts these classes into a hook set, and
 * stand_in_hooks is the same call on an empty one.
 */
#include <mutex>
#include <thread>

#include "app_hooks/hooks.h"
#include "managers/audio/recording_manager.h"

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

// The app:: qualifier matters: inside the member the bare name would find the member itself and
// recurse without end.
Step StandInManagers::create_model_manager(Shell& s) { return app::create_model_manager(s); }
Made<managers::transcription::TranscriptionManager> StandInManagers::create_transcription_manager(Shell& s) {
    return app::create_transcription_manager(s);
}
Made<managers::audio::RecordingControl> StandInManagers::create_audio_manager(Shell&, bool) {
    return std::make_shared<StandInAudio>();
}
// An empty Step is a std::expected holding success, so the caller sees a skipped step as done, not
// failed.
Step StandInManagers::start_history(Shell&) { return {}; }
Step StandInManagers::create_job_queue(Shell&) { return {}; }

void StandInServices::start_account(Shell&) {}
void StandInServices::create_dictation(Shell&) {}
transcription_coordinator::TranscriptionCoordinator::Body StandInServices::coordinator_body(Shell& s) {
    return actions::coordinator_body(s);
}

void StandInTray::register_state(Shell&) {}
void StandInTray::install_app_menu(Shell&) {}
Step StandInTray::build(Shell&) { return {}; }
void StandInTray::sync(Shell&) {}
void StandInTray::apply(Shell&, bool) {}
void StandInTray::recreate_on_relaunch(Shell&) {}
void StandInTray::set_idle(Shell&) {}

void StandInLoginItem::sync(Shell&, bool) {}
bool StandInLoginItem::enabled() { return false; }

void StandInOverlay::create(Shell&) {}
void StandInOverlay::hide(Shell&) {}
void StandInOverlay::set_enabled(Shell&, bool) {}

void StandInWindows::confirm_quit_during_meeting(Shell& s) { s.exit(0); }
void StandInWindows::open_help_or_status(Shell& s, std::string_view id) {
    // Both status ids give one page; any other id, even an empty one, gives the help page.
    const std::string page = id == "status" || id == "app_status" ? "status" : "hjelp";
    if (auto r = s.opener().open_url("https://vokra.no/" + page); !r)
        platform::log::warn("orvik_app_lib::app_menu", "Could not open the {} page: {}", id, r.error());
}
void StandInWindows::open_settings_at(Shell& s, std::optional<std::string>) {
    show_main_window(s);
    // Setting only the hash changes the route without reloading the page; with no main window
    // nothing is evaluated.
    if (auto w = s.window(kMainWindowLabel)) (void)w->eval("window.location.hash = '#/innstillinger';");
}
void StandInWindows::pin_main_window_appearance(Shell&, settings::Theme) {}

void StandInKeys::install_input_layer(Shell&) {}
void StandInKeys::start_secure_input_monitor(Shell&) {}
void StandInKeys::clear_secure_input_recording(Shell&) {}
void StandInKeys::update_cancel_binding(Shell&) {}

void StandInRunEvents::close_latency_record_cancelled() {}
void StandInRunEvents::release_cloud_stream() {}
void StandInRunEvents::finish_meeting_on_exit(Shell&) {}
void StandInRunEvents::stop_polish_sidecar() {}
std::optional<std::string> StandInRunEvents::flytt_reason() { return std::nullopt; }

AppHooks stand_in_hooks() { return with_stand_ins({}); }

AppHooks with_stand_ins(AppHooks h) {
    if (!h.managers) h.managers = std::make_shared<StandInManagers>();
    if (!h.services) h.services = std::make_shared<StandInServices>();
    if (!h.tray) h.tray = std::make_shared<StandInTray>();
    if (!h.login_item) h.login_item = std::make_shared<StandInLoginItem>();
    if (!h.overlay) h.overlay = std::make_shared<StandInOverlay>();
    if (!h.windows) h.windows = std::make_shared<StandInWindows>();
    if (!h.keys) h.keys = std::make_shared<StandInKeys>();
    if (!h.run) h.run = std::make_shared<StandInRunEvents>();
    return h;
}

}  // namespace app
