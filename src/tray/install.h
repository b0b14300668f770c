#pragma once
// Fills the application hooks of the tray, the menus, the overlay and launch
// at login with this subsystem's operations.
#include "app_hooks/hooks.h"

namespace tray {

void install_hooks(app::AppHooks& hooks);

}  // namespace tray
