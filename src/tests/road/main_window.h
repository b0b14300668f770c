#pragma once
// The program's main window on a test X display, as the desktop shows it.
#include <string>

namespace road {

// Whether a top-level window of the program's main window ("Vokra", or
// "<view> – Vokra") is mapped.
bool main_window_shown(const std::string& display);
// Whether the X focus is in the program's main window.
bool main_window_focused(const std::string& display);
// Whether the X focus is on this window.
bool x_focus_is(const std::string& display, unsigned long window);

}  // namespace road
