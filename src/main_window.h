#pragma once
// The main window, labelled "main": every part of the program that brings it
// to the user goes through show_main_window (or its unfocused form), which
// also restores the regular activation policy.
#include <string_view>

#include "platform/shell/shell.h"

inline constexpr std::string_view kMainWindowLabel = "main";

// Unminimises, shows and focuses the main window and sets the activation
// policy to regular, logging each step's failure and going on; a missing
// window logs the labels there are.
void show_main_window(platform::shell::Shell& shell);

// The same without the focus, for what the program shows of itself while the
// user works elsewhere (a card after a take, a guard's word): the window is
// unminimised and shown, the window manager is asked not to focus it as it
// maps, and the keyboard focus stays with the application the user types in.
// Only the user's own request (a second launch, the tray, a menu) focuses it.
void show_main_window_unfocused(platform::shell::Shell& shell);

// True when the main window reports the light appearance; false for dark,
// a missing window or a failed query.
bool main_window_is_light(platform::shell::Shell& shell);
