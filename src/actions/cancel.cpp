/*
 * Ends a running dictation at whatever stage it has reached and resets keys, recorder,
 * transcription, tray and overlay. Parts held in the shell's state are looked up one by one and
 * skipped when absent. The coordinator is told last, after the others have been reset, and learns
 * whether a recording was under way.
 */
#include "actions/cancel.h"

#include "actions/dictation_active.h"
#include "app_hooks/hooks.h"
#include "managers/audio/recording_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "platform/base/log.h"
#include "recordings/take_spool.h"
#include "settings/store.h"

namespace utils {

namespace {
constexpr std::string_view kTarget = "orvik_app_lib::utils";
}

void cancel_operation(platform::shell::Shell& shell) {
    platform::log::info(kTarget, "Initiating operation cancellation...");
    const auto stored = shell.state().try_get<app::AppHooks>();
    // The members of hooks are dereferenced without a check below, so each must be set here even
    // when no AppHooks is stored.
    const auto hooks = app::with_stand_ins(stored ? *stored : app::AppHooks{});
    hooks.keys->clear_secure_input_recording(shell);
    actions::DICTATION_ACTIVE.store(false);
    hooks.keys->update_cancel_binding(shell);
    hooks.run->close_latency_record_cancelled();

    bool was_recording = false;
    if (auto audio = shell.state().try_get<managers::audio::RecordingControl>()) {
        // Read before cancel_recording, because the coordinator's message at the end needs the
        // state from before the cancel.
        was_recording = audio->is_recording();
        if (was_recording) {
            audio->cancel_recording();
        } else {
            platform::log::debug("orvik_app_lib::managers::audio", "Cancellation requested while recording is stopping");
        }
    }
    // A take cancelled while it recorded leaves no file behind.
    if (auto spool = shell.state().try_get<recordings::TakeSpool>()) spool->discard();
    auto tm = shell.state().try_get<managers::transcription::TranscriptionManager>();
    if (tm) {
        tm->stop_current_session();
        tm->drop_live_streams();
    }
    hooks.run->release_cloud_stream();
    hooks.tray->set_idle(shell);
    hooks.overlay->hide(shell);
    if (tm) tm->unload_if_immediate("cancellation");
    if (auto c = shell.state().try_get<transcription_coordinator::TranscriptionCoordinator>())
        c->send(transcription_coordinator::Cancelled{was_recording, platform::default_clock()->now()});
    platform::log::info(kTarget, "Operation cancellation completed - returned to idle state");
}

}  // namespace utils
