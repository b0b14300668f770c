/*
 * Finds the frontmost application and its kind, and separately tells whether the application with
 * keyboard focus is a character or emoji picker. Each query has a form that takes its platform
 * services as arguments and a form without arguments that passes in the system's own.
 */
#include "sorvi/app_context/frontmost.h"

#include <unistd.h>

#include <string>

namespace sorvi::app_context {

FrontmostApp frontmost_app(const platform::workspace::Workspace& workspace) {
    auto app = workspace.frontmost_application();
    if (!app) return {};
    FrontmostApp out;
    out.pid = app->pid;
    // An application without a bundle identifier keeps its pid here, while app_id stays at the
    // empty monostate alternative.
    if (app->bundle_id) out.app_id = BundleId{*app->bundle_id};
    return out;
}

FrontmostApp frontmost_app() { return frontmost_app(*platform::workspace::system_workspace()); }

FrontmostKind frontmost_kind(const platform::workspace::Workspace& workspace,
                             const platform::input::SecureInput& secure_input, const AppKindTable& table,
                             std::int32_t own_pid) {
    FrontmostKind out;
    out.app = frontmost_app(workspace);
    out.secure_input = secure_input.enabled();
    // The early return leaves kind at its default `annet` but still reports the application and
    // the secure-input state.
    if (out.secure_input || out.app.pid == own_pid) return out;
    out.kind = table.kind_of(out.app.app_id);
    return out;
}

FrontmostKind frontmost_kind() {
    return frontmost_kind(*platform::workspace::system_workspace(), *platform::input::system_secure_input(),
                          AppKindTable::shipped(), static_cast<std::int32_t>(getpid()));
}

bool focused_app_is_picker(const platform::accessibility::FocusedApp& focus,
                           const platform::workspace::Workspace& workspace) {
    // The query gets a limit of 200 ms. No focused pid counts as no picker.
    auto pid = focus.focused_pid(kPickerMessagingTimeout);
    if (!pid) return false;
    auto app = workspace.running_application(*pid);
    if (!app || !app->bundle_id) return false;
    // The picker names below are lower-case prefixes, so "com.apple.CharacterPaletteIM" must be
    // lowered before it can match the first one.
    const std::string id = lower_case(*app->bundle_id);
    for (std::string_view picker : {"com.apple.characterpalette", "com.apple.characterpicker", "com.apple.emojipicker"})
        if (id.starts_with(picker)) return true;
    return false;
}

bool focused_app_is_picker() {
    return focused_app_is_picker(*platform::accessibility::system_focused_app(),
                                 *platform::workspace::system_workspace());
}

}  // namespace sorvi::app_context
