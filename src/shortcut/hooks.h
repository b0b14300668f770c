#pragma once
// Registration through the key hook in force: the one the
// keyboard_implementation setting names, read at the moment of the call,
// unless this start's session has no key listener (a Wayland session, or a
// listener that cannot start), where the global-shortcut service stands in
// for the start without the setting changing.
#include <expected>
#include <string>

#include "input/app.h"
#include "settings/app_settings.h"
#include "user_errors/user_errors.h"

namespace shortcut {

// In the managed state when the global-shortcut service stands in for the
// key listener this start.
struct KeyHookStandIn {};

settings::KeyboardImplementation active_implementation(input::App& app);

std::expected<void, user_errors::ShortcutError> register_with_active_hook(input::App& app, settings::ShortcutBinding binding);
std::expected<void, std::string> unregister_with_active_hook(input::App& app, settings::ShortcutBinding binding);

// Debug names of the implementations, as the log lines write them.
const char* implementation_name(settings::KeyboardImplementation impl);

}  // namespace shortcut
