#pragma once
// The active window as KWin (KDE Plasma's compositor) names it: a small
// script of KWin's scripting, loaded over the session bus for each question,
// tells this process the window's class, name, desktop entry and program
// through a method of ours, and is unloaded again. The process is not named:
// KWin and XWayland read the clipboard for an XWayland window.
#include <chrono>

#include "platform/input/desktop.h"

namespace platform::input::wayland {

inline constexpr std::chrono::milliseconds kKWinBound{300};

// Whether the session is KDE Plasma's (XDG_CURRENT_DESKTOP names KDE).
bool kde_session();
// Empty when KWin does not answer in time (or is not there).
FocusedApp kwin_focused_app(std::chrono::milliseconds bound = kKWinBound);

}  // namespace platform::input::wayland
