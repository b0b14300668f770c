#include "shortcut/handler.h"

#include "platform/base/log.h"
#include "platform/shell/events.h"
#include "platform/input/session.h"
#include "shortcut/hooks.h"
#include "shortcut/orvik_keys.h"
#include "transcription_coordinator/coordinator.h"
#include "input/ports.h"

namespace shortcut {
namespace {

constexpr const char* kHandler = "orvik_app_lib::shortcut::handler";
constexpr const char* kShortcut = "orvik_app_lib::shortcut";
constexpr const char* kActions = "orvik_app_lib::actions";
constexpr const char* kDemp = "orvik_app_lib::sorvi::mote::demp";

class TranscribeAction final : public ShortcutAction {
public:
    explicit TranscribeAction(bool post_process) : post_process_(post_process) {}
    void start(input::App& app, const std::string& id, const std::string& shortcut) override {
        if (app.transcribe_start) app.transcribe_start(app, post_process_, id, shortcut);
    }
    void stop(input::App& app, const std::string& id, const std::string& shortcut) override {
        if (app.transcribe_stop) app.transcribe_stop(app, post_process_, id, shortcut);
    }

private:
    bool post_process_;
};

class CancelAction final : public ShortcutAction {
public:
    void start(input::App& app, const std::string&, const std::string&) override {
        if (app.cancel_operation) app.cancel_operation(app);
    }
    void stop(input::App&, const std::string&, const std::string&) override {}
};

class TestAction final : public ShortcutAction {
public:
    void start(input::App& app, const std::string& id, const std::string& shortcut) override {
        platform::log::info(kActions, "Shortcut ID '{}': Started - {} (App: {})", id, shortcut, app.package_name);
    }
    void stop(input::App& app, const std::string& id, const std::string& shortcut) override {
        platform::log::info(kActions, "Shortcut ID '{}': Stopped - {} (App: {})", id, shortcut, app.package_name);
    }
};

bool audio_recording(input::App& app) {
    auto audio = app.state->try_get<input::AudioRecording>();
    return audio && audio->is_recording();
}

}  // namespace

bool is_dictation_id(const std::string& id) { return id == kTranscribe || id == kTranscribePostProcess; }

const std::map<std::string, std::shared_ptr<ShortcutAction>>& action_map() {
    static const std::map<std::string, std::shared_ptr<ShortcutAction>> map{
        {kTranscribe, std::make_shared<TranscribeAction>(false)},
        {kTranscribePostProcess, std::make_shared<TranscribeAction>(true)},
        {kCancel, std::make_shared<CancelAction>()},
        {"test", std::make_shared<TestAction>()},
    };
    return map;
}

namespace handler {

void handle_binding_event(input::App& app, const std::string& id, const std::string& shortcut, bool pressed) {
    const settings::AppSettings s = app.load_settings();
    if (id == kMeetingMute) {
        if (!pressed) return;
        if (!app.meeting_recording || !app.meeting_recording()) return;
        const bool now_muted = !app.meeting_muted->load(std::memory_order_acquire);
        app.meeting_muted->store(now_muted, std::memory_order_seq_cst);
        platform::log::info(kDemp, "Meeting: «Demp meg» {} (shortcut)", now_muted ? "on" : "off");
        app.events->emit("sorvi-mote-demp", now_muted);
        return;
    }
    if (is_dictation_id(id)) {
        auto coordinator = app.state->try_get<transcription_coordinator::TranscriptionCoordinator>();
        if (!coordinator) {
            platform::log::warn(kHandler, "TranscriptionCoordinator is not initialized");
            return;
        }
        transcription_coordinator::Press input;
        input.binding_id = id;
        input.source = shortcut;
        input.hold_threshold = std::chrono::milliseconds(s.hold_threshold_ms);
        input.double_tap_window = std::chrono::milliseconds(s.double_tap_window_ms);
        input.pressed = pressed;
        input.remote = false;
        input.activation = s.shortcut_activation;
        coordinator->send(std::move(input));
        return;
    }
    const auto& map = action_map();
    auto it = map.find(id);
    if (it == map.end()) {
        platform::log::warn(kHandler, "No action defined in ACTION_MAP for shortcut ID '{}'. Shortcut: '{}', Pressed: {}",
                            id, shortcut, pressed);
        return;
    }
    if (id == kCancel) {
        if (pressed && audio_recording(app)) it->second->start(app, id, shortcut);
        return;
    }
    if (pressed) it->second->start(app, id, shortcut);
    else it->second->stop(app, id, shortcut);
}

}  // namespace handler

void update_cancel_binding(input::App& app) {
    auto& layer = *app.layer;
    std::lock_guard lk(layer.cancel_binding_mu);
    const bool wanted = layer.cancel_binding_wanted.load();
    if (wanted == layer.cancel_binding_registered) return;
    const auto s = app.load_settings();
    auto it = s.bindings.find(kCancel);
    if (it == s.bindings.end()) return;
    if (wanted) {
        // A take before the shortcuts were set up (a first run's, by signal):
        // the key hook starts for the cancel key alone.
        if (s.keyboard_implementation == settings::KeyboardImplementation::OrvikKeys &&
            platform::input::session_kind() != platform::input::SessionKind::wayland)
            if (auto started = orvik_keys::start_manager(app); !started)
                platform::log::error(kShortcut, "Failed to start the key listener for the cancel key: {}", started.error());
        if (auto r = register_with_active_hook(app, it->second); r) layer.cancel_binding_registered = true;
        else platform::log::error(kShortcut, "Failed to register cancel shortcut: {}", r.error().text);
    } else {
        if (auto r = unregister_with_active_hook(app, it->second); r) layer.cancel_binding_registered = false;
        else platform::log::error(kShortcut, "Failed to unregister cancel shortcut: {}", r.error());
    }
}

void spawn_cancel_binding_update(input::App& app) {
    input::App* a = &app;
    app.runtime->spawn([a] { update_cancel_binding(*a); }, "Cancel binding update panicked");
}

}  // namespace shortcut
