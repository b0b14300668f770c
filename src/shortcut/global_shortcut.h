#pragma once
// The global-shortcut backend: bindings registered with the shell's
// global-shortcut service (system hot keys). The service has no fn key and
// no shortcut of modifiers alone, so a binding is validated first. Its
// registration runs on the main thread and the caller waits.
//
// A service that binds the program's actions by name (a desktop's shortcuts
// portal) gets every action once, at the start, each named in the window's
// language with the keys suggested; registering and unregistering a binding
// then only says whether its presses are heard (the cancel key while a take
// runs, the mute key while a meeting records), and asks the desktop nothing.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "input/app.h"
#include "platform/input/hot_keys.h"
#include "settings/app_settings.h"
#include "user_errors/user_errors.h"

namespace shortcut::global_shortcut {

std::expected<void, user_errors::ShortcutError> validate_shortcut(std::string_view text);
std::expected<void, user_errors::ShortcutError> register_shortcut(input::App& app, settings::ShortcutBinding binding);
std::expected<void, std::string> unregister_shortcut(input::App& app, settings::ShortcutBinding binding);
void init_shortcuts(input::App& app);
// The actions given to such a desktop: id, name, and the keys suggested (a
// binding's own when the desktop can bind them, else the dictation key's
// combination for the dictation, none for the others).
std::vector<platform::input::DesktopAction> desktop_actions(const settings::AppSettings& s);
// Whether this is KDE Plasma and the program runs outside a unit of its
// desktop entry (started from a terminal, say): the portal then knows no
// application id for it, Plasma would bind its actions under a name of their
// own and keep their keys from every later start from the menu, so the
// program binds nothing and says so.
bool plasma_without_app_id();
// The per-binding callback.
void on_shortcut_event(input::App& app, const std::string& binding_id, const platform::input::Shortcut& registered,
                       const platform::input::Shortcut& fired, platform::input::ShortcutState state);

}  // namespace shortcut::global_shortcut
