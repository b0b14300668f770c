#pragma once
// The operations behind the settings page's shortcut controls: change one
// binding (restoring the old one on failure), take every binding off the key
// hook and put them back, switch the key hook with a compatibility pass, and
// the setting commands that live beside them (the main window's appearance,
// the custom provider's base URL, the accelerator list, the voice-activity
// detector).
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "input/app.h"
#include "input/ports.h"
#include "settings/app_settings.h"
#include "user_errors/user_errors.h"

namespace shortcut {

struct BindingResponse {
    bool success = false;
    std::optional<settings::ShortcutBinding> binding;
    std::optional<std::string> error;
    nlohmann::ordered_json json() const;
};

struct ImplementationChangeResult {
    bool success = false;
    std::vector<std::string> reset_bindings;
    nlohmann::ordered_json json() const;
};

// Who hears the shortcuts, for the settings and dictation views: the
// program's own key hook or grab ("own"); the desktop, which binds the
// actions, chooses their keys in its own settings and reports them
// ("desktop", with the keys by binding id, and the actions it left unbound
// once it answered); or nobody ("unheard": a Wayland session without the
// desktop's shortcuts portal, or whose desktop refused or bound none of
// them), where the desktop's keyboard settings run `command` (start and
// stop) and `cancel_command` instead.
struct ShortcutSource {
    std::string source;
    std::string command;
    std::string cancel_command;
    std::map<std::string, std::string> desktop_keys;
    std::vector<std::string> unbound;
    // Why nobody hears them, where the program can tell: "outside_menu"
    // (KDE Plasma knows the program only when its menu or the login starts
    // it); else empty.
    std::string unheard_because;
    nlohmann::ordered_json json() const;
};
ShortcutSource shortcut_source(input::App& app);

std::expected<BindingResponse, std::string> change_binding(input::App& app, const std::string& id,
                                                           const std::string& binding);
std::expected<BindingResponse, std::string> reset_binding(input::App& app, const std::string& id);
void restore_previous_binding(input::App& app, const settings::ShortcutBinding& binding);
std::expected<void, user_errors::ShortcutError> validate_shortcut_for_implementation(
    const std::string& text, settings::KeyboardImplementation impl);
void suspend_all_shortcuts(input::App& app);
void resume_all_shortcuts(input::App& app);
std::map<std::string, settings::ShortcutBinding> load_bindings(input::App& app);
std::expected<ImplementationChangeResult, std::string> change_keyboard_implementation_setting(
    input::App& app, const std::string& implementation);

// The theme on the main window (the native appearance step does nothing on Linux).
void pin_main_window_appearance(input::App& app, settings::Theme theme);

std::expected<void, std::string> change_post_process_base_url_setting(input::App& app, const std::string& provider_id,
                                                                      const std::string& base_url);
input::AvailableAccelerators get_available_accelerators(input::App& app);
std::expected<void, std::string> change_vad_backend_setting(input::App& app, settings::VadBackend backend);

}  // namespace shortcut
