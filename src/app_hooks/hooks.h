#pragma once
// What the application core calls of the subsystems that other parts of the
// program build: one interface for each neighbour, registered with the
// setup. The binary's stand-ins (the StandIn* classes, stand_in_hooks) do
// what an absent subsystem can: they report idle, create nothing, or fail
// the step with a text saying the subsystem is not part of this build.
// Tests replace single calls by deriving from a stand-in.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "settings/enums.h"
#include "transcription_coordinator/coordinator.h"

namespace managers::audio {
class RecordingControl;
}
namespace managers::transcription {
class TranscriptionManager;
}
namespace platform::shell {
class Shell;
}

namespace app {

using platform::shell::Shell;
template <class T>
using Made = std::expected<std::shared_ptr<T>, std::string>;
using Step = std::expected<void, std::string>;

// Managers and the job queue (their owners register what they make beyond
// the two handles the core keeps).
class Managers {
public:
    virtual ~Managers() = default;
    virtual Step create_model_manager(Shell& shell) = 0;
    virtual Made<managers::transcription::TranscriptionManager> create_transcription_manager(Shell& shell) = 0;
    virtual Made<managers::audio::RecordingControl> create_audio_manager(Shell& shell, bool always_on) = 0;
    virtual Step start_history(Shell& shell) = 0;  // recordings folder, database, retention
    virtual Step create_job_queue(Shell& shell) = 0;
};

// What runs over the managers.
class Services {
public:
    virtual ~Services() = default;
    // The account state and the command services over it (notes, cloud).
    virtual void start_account(Shell& shell) = 0;
    // The dictation road over the managers, the input layer, the tray and
    // the overlay; the coordinator runs it once it is registered.
    virtual void create_dictation(Shell& shell) = 0;
    // The coordinator's loop over its input channel.
    virtual transcription_coordinator::TranscriptionCoordinator::Body coordinator_body(Shell& shell) = 0;
};

// The tray icon and the menus.
class Tray {
public:
    virtual ~Tray() = default;
    virtual void register_state(Shell& shell) = 0;
    virtual void install_app_menu(Shell& shell) = 0;
    virtual Step build(Shell& shell) = 0;
    virtual void sync(Shell& shell) = 0;
    virtual void apply(Shell& shell, bool visible) = 0;
    virtual void recreate_on_relaunch(Shell& shell) = 0;
    virtual void set_idle(Shell& shell) = 0;
};

class LoginItem {
public:
    virtual ~LoginItem() = default;
    virtual void sync(Shell& shell, bool enabled) = 0;
    virtual bool enabled() = 0;  // the login item exists and is enabled
};

class Overlay {
public:
    virtual ~Overlay() = default;
    virtual void create(Shell& shell) = 0;
    virtual void hide(Shell& shell) = 0;  // clears the overlay's hold mark first
    virtual void set_enabled(Shell& shell, bool enabled) = 0;  // the overlay style is not none
};

// The windows and pages the menus open.
class Windows {
public:
    virtual ~Windows() = default;
    virtual void confirm_quit_during_meeting(Shell& shell) = 0;
    virtual void open_help_or_status(Shell& shell, std::string_view id) = 0;
    virtual void open_settings_at(Shell& shell, std::optional<std::string> anchor) = 0;
    virtual void pin_main_window_appearance(Shell& shell, settings::Theme theme) = 0;
};

// Keys and secure input.
class Keys {
public:
    virtual ~Keys() = default;
    virtual void install_input_layer(Shell& shell) = 0;  // the input layer's handle, once the coordinator exists
    virtual void start_secure_input_monitor(Shell& shell) = 0;  // registers its state; starts the monitor once
    virtual void clear_secure_input_recording(Shell& shell) = 0;
    virtual void update_cancel_binding(Shell& shell) = 0;
};

// The dictation side of a cancellation, the end of the run and the
// start-up's visibility.
class RunEvents {
public:
    virtual ~RunEvents() = default;
    virtual void close_latency_record_cancelled() = 0;
    virtual void release_cloud_stream() = 0;
    virtual void finish_meeting_on_exit(Shell& shell) = 0;
    virtual void stop_polish_sidecar() = 0;
    virtual std::optional<std::string> flytt_reason() = 0;  // why the program must move, if it must
};

struct AppHooks {
    std::shared_ptr<Managers> managers;
    std::shared_ptr<Services> services;
    std::shared_ptr<Tray> tray;
    std::shared_ptr<LoginItem> login_item;
    std::shared_ptr<Overlay> overlay;
    std::shared_ptr<Windows> windows;
    std::shared_ptr<Keys> keys;
    std::shared_ptr<RunEvents> run;
};

// ---- the stand-ins ----------------------------------------------------------

// The real model and transcription managers; an idle recorder; no history
// and no job queue.
class StandInManagers : public Managers {
public:
    Step create_model_manager(Shell& shell) override;
    Made<managers::transcription::TranscriptionManager> create_transcription_manager(Shell& shell) override;
    Made<managers::audio::RecordingControl> create_audio_manager(Shell& shell, bool always_on) override;
    Step start_history(Shell& shell) override;
    Step create_job_queue(Shell& shell) override;
};

// No account and no road; the coordinator's state machine over the road
// (when one is registered).
class StandInServices : public Services {
public:
    void start_account(Shell& shell) override;
    void create_dictation(Shell& shell) override;
    transcription_coordinator::TranscriptionCoordinator::Body coordinator_body(Shell& shell) override;
};

class StandInTray : public Tray {
public:
    void register_state(Shell& shell) override;
    void install_app_menu(Shell& shell) override;
    Step build(Shell& shell) override;
    void sync(Shell& shell) override;
    void apply(Shell& shell, bool visible) override;
    void recreate_on_relaunch(Shell& shell) override;
    void set_idle(Shell& shell) override;
};

class StandInLoginItem : public LoginItem {
public:
    void sync(Shell& shell, bool enabled) override;
    bool enabled() override;
};

class StandInOverlay : public Overlay {
public:
    void create(Shell& shell) override;
    void hide(Shell& shell) override;
    void set_enabled(Shell& shell, bool enabled) override;
};

// A quit ends the run (no meeting can record in this build); help and
// settings open in the browser and the main window.
class StandInWindows : public Windows {
public:
    void confirm_quit_during_meeting(Shell& shell) override;
    void open_help_or_status(Shell& shell, std::string_view id) override;
    void open_settings_at(Shell& shell, std::optional<std::string> anchor) override;
    void pin_main_window_appearance(Shell& shell, settings::Theme theme) override;
};

class StandInKeys : public Keys {
public:
    void install_input_layer(Shell& shell) override;
    void start_secure_input_monitor(Shell& shell) override;
    void clear_secure_input_recording(Shell& shell) override;
    void update_cancel_binding(Shell& shell) override;
};

class StandInRunEvents : public RunEvents {
public:
    void close_latency_record_cancelled() override;
    void release_cloud_stream() override;
    void finish_meeting_on_exit(Shell& shell) override;
    void stop_polish_sidecar() override;
    std::optional<std::string> flytt_reason() override;
};

// The hooks of this build: every subsystem not yet part of it stands in.
AppHooks stand_in_hooks();

// Missing entries of `hooks` taken from the stand-ins.
AppHooks with_stand_ins(AppHooks hooks);

inline constexpr std::string_view kNotInThisBuild = "not part of this build";

}  // namespace app
