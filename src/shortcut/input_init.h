#pragma once
// The two commands that prepare keyboard input: the input simulator, and the
// shortcut bindings on the configured key hook (falling back to the
// global-shortcut service, saved, when the key listener cannot start). Only
// the first successful call of each does the work.
#include <expected>
#include <string>

#include "input/app.h"

namespace commands {

// The marker of initialize_shortcuts in the managed state.
struct ShortcutsInitialized {};

std::expected<void, std::string> initialize_input_simulator(input::App& app);
void initialize_shortcuts(input::App& app);
bool shortcuts_initialized(input::App& app);

}  // namespace commands
