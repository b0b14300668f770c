#pragma once
// What the application core calls of the subsystems that other parts of the
// program build: each is one function, registered with the setup. The
// binary's stand-ins (stand_in_hooks) do what an absent subsystem can: they
// report idle, create nothing, or fail the step with a text saying the
// subsystem is not part of this build. Tests replace single entries.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "managers/audio/recording_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "platform/shell/shell.h"
#include "settings/enums.h"
#include "transcription_coordinator/coordinator.h"

namespace app {

using platform::shell::Shell;
template <class T>
using Made = std::expected<std::shared_ptr<T>, std::string>;

struct AppHooks {
    // The account state and the command services over it (notes, cloud).
    std::function<void(Shell&)> start_account;
    // Managers and the job queue (their owners register what they make
    // beyond the two handles the core keeps).
    std::function<std::expected<void, std::string>(Shell&)> create_model_manager;
    std::function<Made<managers::transcription::TranscriptionManager>(Shell&)> create_transcription_manager;
    std::function<Made<managers::audio::RecordingControl>(Shell&, bool always_on)> create_audio_manager;
    std::function<std::expected<void, std::string>(Shell&)> start_history;  // recordings folder, database, retention
    std::function<std::expected<void, std::string>(Shell&)> create_job_queue;
    // The dictation road over the managers above, the input layer, the tray
    // and the overlay; the coordinator runs it once it is registered.
    std::function<void(Shell&)> create_dictation;
    // The coordinator's loop over its input channel.
    std::function<transcription_coordinator::TranscriptionCoordinator::Body(Shell&)> coordinator_body;

    // Tray, menus, overlay and launch at login.
    std::function<void(Shell&)> register_tray_state;
    std::function<void(Shell&)> install_app_menu;
    std::function<std::expected<void, std::string>(Shell&)> build_tray;
    std::function<void(Shell&)> sync_tray;
    std::function<void(Shell&, bool visible)> apply_tray;
    std::function<void(Shell&)> recreate_tray_on_relaunch;
    std::function<void(Shell&)> set_tray_idle;
    std::function<void(Shell&, bool enabled)> sync_login_item;
    std::function<bool()> login_item_enabled;  // the login item exists and is enabled
    std::function<void(Shell&)> create_recording_overlay;
    std::function<void(Shell&)> hide_recording_overlay;  // clears the overlay's hold mark first
    std::function<void(Shell&, bool enabled)> set_overlay_enabled;  // the overlay style is not none
    std::function<void(Shell&)> confirm_quit_during_meeting;
    std::function<void(Shell&, std::string_view id)> open_help_or_status;
    std::function<void(Shell&, std::optional<std::string> anchor)> open_settings_at;

    // Keys and secure input.
    std::function<void(Shell&)> install_input_layer;  // the input layer's handle, once the coordinator exists
    std::function<void(Shell&, settings::Theme)> pin_main_window_appearance;
    std::function<void(Shell&)> start_secure_input_monitor;  // registers its state; starts the monitor once
    std::function<void(Shell&)> clear_secure_input_recording;
    std::function<void(Shell&)> update_cancel_binding;

    // Dictation side of a cancellation.
    std::function<void()> close_latency_record_cancelled;
    std::function<void()> release_cloud_stream;

    // Run events and start-up visibility.
    std::function<void(Shell&)> finish_meeting_on_exit;
    std::function<void()> stop_polish_sidecar;
    std::function<std::optional<std::string>()> flytt_reason;  // why the program must move, if it must
};

// The hooks of this build: every subsystem not yet part of it stands in.
AppHooks stand_in_hooks();

// Missing entries of `hooks` taken from the stand-ins.
AppHooks with_stand_ins(AppHooks hooks);

inline constexpr std::string_view kNotInThisBuild = "not part of this build";

}  // namespace app
