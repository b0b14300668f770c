#include "shortcut/input_init.h"

#include "input/simulator.h"
#include "platform/base/log.h"
#include "platform/input/session.h"
#include "secure_input/secure_input.h"
#include "settings/store.h"
#include "shortcut/global_shortcut.h"
#include "shortcut/commands.h"
#include "shortcut/handler.h"
#include "shortcut/hooks.h"
#include "shortcut/orvik_keys.h"

namespace commands {
namespace {
constexpr const char* kTarget = "orvik_app_lib::commands";
constexpr const char* kShortcut = "orvik_app_lib::shortcut";

// The service chosen with a dictation key only the key listener hears (as
// right Ctrl alone): what earlier versions saved when the service stood in
// for a start, and a dead key in any case.
bool left_by_a_stand_in(const settings::AppSettings& s) {
    auto it = s.bindings.find(shortcut::kTranscribe);
    if (it == s.bindings.end()) return false;
    const std::string& keys = it->second.current_binding;
    return !shortcut::global_shortcut::validate_shortcut(keys) &&
           shortcut::validate_shortcut_for_implementation(keys, settings::KeyboardImplementation::OrvikKeys);
}
}  // namespace

std::expected<void, std::string> initialize_input_simulator(input::App& app) {
    if (app.state->has<input::InputSimulatorState>()) {
        platform::log::debug(kTarget, "Input simulator already initialized");
        return {};
    }
    std::expected<std::shared_ptr<platform::input::KeySynth>, std::string> synth =
        app.make_synth ? app.make_synth() : std::unexpected(std::string("no input simulator on this desktop"));
    if (synth && !app.desktop->input_access_trusted())
        synth = std::unexpected(std::string("input access is not granted"));
    if (!synth) {
        platform::log::warn(kTarget, "Failed to initialize input system: {}", synth.error());
        return std::unexpected("Failed to initialize input system: " + synth.error());
    }
    // Keys a paste cut short by the end of an earlier run may have left down.
    if (auto released = (*synth)->release_held(); !released)
        platform::log::warn(kTarget, "Could not read the synthetic keyboard: {}", released.error());
    else if (*released)
        platform::log::warn(kTarget, "Released {} key(s) the synthetic keyboard still held", *released);
    auto state = std::make_shared<input::InputSimulatorState>();
    state->synth = std::move(*synth);
    app.state->manage(state);
    platform::log::info(kTarget, "Input simulator initialized after the permission was granted");
    return {};
}

bool shortcuts_initialized(input::App& app) { return app.state->has<ShortcutsInitialized>(); }

void initialize_shortcuts(input::App& app) {
    if (shortcuts_initialized(app)) {
        platform::log::debug(kTarget, "Shortcuts already initialized");
        return;
    }
    using KI = settings::KeyboardImplementation;
    // A Wayland compositor gives no program the keys of other windows.
    const bool hook = platform::input::session_kind() != platform::input::SessionKind::wayland;
    auto s = settings::load_app_settings(*app.settings);
    if (hook && s.keyboard_implementation == KI::ShellShortcuts && left_by_a_stand_in(s)) {
        platform::log::warn(kShortcut,
                            "The global-shortcut service cannot bind the dictation key ({}); the key listener hears it again",
                            s.bindings.at(shortcut::kTranscribe).current_binding);
        if (auto w = settings::update_settings(*app.settings, [](settings::AppSettings& a) {
                a.keyboard_implementation = KI::OrvikKeys;
            });
            !w)
            platform::log::error(kShortcut, "Could not save the key listener as the keyboard implementation: {}",
                                 w.error().message);
        s.keyboard_implementation = KI::OrvikKeys;
    }
    if (s.keyboard_implementation == KI::OrvikKeys) {
        if (auto r = hook ? shortcut::orvik_keys::init_shortcuts(app)
                          : std::unexpected(std::string("a Wayland session has no key hook"));
            !r) {
            platform::log::info(kShortcut, "The key listener cannot run here: {}", r.error());
            platform::log::info(kShortcut, "The global-shortcut service hears the shortcuts this start; the setting stays");
            app.state->manage(std::make_shared<shortcut::KeyHookStandIn>());
            shortcut::global_shortcut::init_shortcuts(app);
        }
    } else {
        shortcut::global_shortcut::init_shortcuts(app);
    }
    app.state->manage(std::make_shared<ShortcutsInitialized>());
    // A take that began before the keys were set up gets its cancel key now.
    shortcut::spawn_cancel_binding_update(app);
    secure_input::imp::reconcile_sync(app);
    platform::log::info(kTarget, "Shortcuts initialized successfully");
}

}  // namespace commands
