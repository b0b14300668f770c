#pragma once
// The main window, labelled "main": every part of the program that brings it
// to the user goes through show_main_window, which also restores the regular
// activation policy. Only the user's own request (a second launch, the tray,
// a menu, a click on a notice) brings it: what the program has to say while
// the user works elsewhere goes in a notice (notices/notices.h).
#include <string_view>

#include "platform/shell/shell.h"

inline constexpr std::string_view kMainWindowLabel = "main";

// Unminimises, shows and focuses the main window and sets the activation
// policy to regular, logging each step's failure and going on; a missing
// window logs the labels there are. A notice standing in the tray is
// cleared: the window tells it.
void show_main_window(platform::shell::Shell& shell);

// True when the main window reports the light appearance; false for dark,
// a missing window or a failed query.
bool main_window_is_light(platform::shell::Shell& shell);
