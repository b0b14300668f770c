#pragma once
// The program's dictation road and what it stands on: history at start-up,
// the road over the running managers, and the hooks of the binary as one
// set (the program and its start-up tests use the same).
#include <functional>

#include "app_hooks/hooks.h"
#include "app/input_layer.h"

namespace app {

// The recordings folder and history.db in the data folder, the recordings
// folder in the pages' asset scope, and the retention thread; the manager
// goes into the managed state under its own type.
std::expected<void, std::string> start_history(Shell& shell);

// Registers `actions::Dictation` over the audio recording manager, the
// transcription manager, history, the input layer (paste, clipboard, secure
// input, the cancel binding), the tray, the overlay, the feedback sounds and
// the polish prewarm. Without one of the first three (a build or a test that
// stands them in) no road is registered and a press is only noted.
void create_dictation(Shell& shell);

// The desktop facilities the input layer gets in this run.
using InputFacilitiesFor = std::function<InputFacilities(Shell&)>;

// The binary's hooks: the stand-ins, the tray and overlay, the managers,
// history, the dictation road and the input layer over `input` (default: the
// X11 facilities when the shell has a display).
AppHooks program_hooks(InputFacilitiesFor input = nullptr);

}  // namespace app
