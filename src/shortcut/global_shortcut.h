#pragma once
// The global-shortcut backend: bindings registered with the shell's
// global-shortcut service (system hot keys). The service has no fn key and
// no shortcut of modifiers alone, so a binding is validated first. Its
// registration runs on the main thread and the caller waits.
#include <expected>
#include <string>
#include <string_view>

#include "input/app.h"
#include "platform/input/hot_keys.h"
#include "settings/app_settings.h"
#include "user_errors/user_errors.h"

namespace shortcut::global_shortcut {

std::expected<void, user_errors::ShortcutError> validate_shortcut(std::string_view text);
std::expected<void, user_errors::ShortcutError> register_shortcut(input::App& app, settings::ShortcutBinding binding);
std::expected<void, std::string> unregister_shortcut(input::App& app, settings::ShortcutBinding binding);
void init_shortcuts(input::App& app);
// The per-binding callback.
void on_shortcut_event(input::App& app, const std::string& binding_id, const platform::input::Shortcut& registered,
                       const platform::input::Shortcut& fired, platform::input::ShortcutState state);

}  // namespace shortcut::global_shortcut
