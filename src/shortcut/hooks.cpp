#include "shortcut/hooks.h"

#include "shortcut/global_shortcut.h"
#include "shortcut/orvik_keys.h"

namespace shortcut {

settings::KeyboardImplementation active_implementation(input::App& app) {
    if (app.state->has<KeyHookStandIn>()) return settings::KeyboardImplementation::ShellShortcuts;
    return app.load_settings().keyboard_implementation;
}

std::expected<void, user_errors::ShortcutError> register_with_active_hook(input::App& app, settings::ShortcutBinding binding) {
    if (active_implementation(app) == settings::KeyboardImplementation::OrvikKeys)
        return orvik_keys::register_shortcut(app, std::move(binding));
    return global_shortcut::register_shortcut(app, std::move(binding));
}

std::expected<void, std::string> unregister_with_active_hook(input::App& app, settings::ShortcutBinding binding) {
    if (active_implementation(app) == settings::KeyboardImplementation::OrvikKeys)
        return orvik_keys::unregister_shortcut(app, std::move(binding));
    return global_shortcut::unregister_shortcut(app, std::move(binding));
}

const char* implementation_name(settings::KeyboardImplementation impl) {
    return impl == settings::KeyboardImplementation::OrvikKeys ? "OrvikKeys" : "GlobalShortcut";
}

}  // namespace shortcut
