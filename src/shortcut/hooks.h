#pragma once
// Registration through the key hook that the keyboard_implementation
// setting names, read at the moment of the call.
#include <expected>
#include <string>

#include "input/app.h"
#include "settings/app_settings.h"
#include "user_errors/user_errors.h"

namespace shortcut {

std::expected<void, user_errors::ShortcutError> register_with_active_hook(input::App& app, settings::ShortcutBinding binding);
std::expected<void, std::string> unregister_with_active_hook(input::App& app, settings::ShortcutBinding binding);

// Debug names of the implementations, as the log lines write them.
const char* implementation_name(settings::KeyboardImplementation impl);

}  // namespace shortcut
