#include "shortcut/hooks.h"

#include "shortcut/global_shortcut.h"
#include "shortcut/orvik_keys.h"

namespace shortcut {

std::expected<void, user_errors::ShortcutError> register_with_active_hook(input::App& app, settings::ShortcutBinding binding) {
    if (app.load_settings().keyboard_implementation == settings::KeyboardImplementation::OrvikKeys)
        return orvik_keys::register_shortcut(app, std::move(binding));
    return global_shortcut::register_shortcut(app, std::move(binding));
}

std::expected<void, std::string> unregister_with_active_hook(input::App& app, settings::ShortcutBinding binding) {
    if (app.load_settings().keyboard_implementation == settings::KeyboardImplementation::OrvikKeys)
        return orvik_keys::unregister_shortcut(app, std::move(binding));
    return global_shortcut::unregister_shortcut(app, std::move(binding));
}

const char* implementation_name(settings::KeyboardImplementation impl) {
    return impl == settings::KeyboardImplementation::OrvikKeys ? "OrvikKeys" : "GlobalShortcut";
}

}  // namespace shortcut
