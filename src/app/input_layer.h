#pragma once
// The keyboard, shortcut and paste layer in the running application: its
// application handle built over the shell (kept in the managed state as
// std::shared_ptr<input::App>), the coordinator as the layer sends to it,
// the secure-input monitor, the two guards, and the end of a pending paste
// at exit. The key layer sends to the coordinator it finds in the managed
// state.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "input/app.h"
#include "platform/shell/shell.h"
#include "settings/enums.h"

namespace app {

// The desktop facilities the handle gets; the X11 ones in the program, a
// scripted desktop in tests.
struct InputFacilities {
    std::shared_ptr<platform::input::Desktop> desktop;
    std::shared_ptr<platform::input::HotKeys> hot_keys;
    std::shared_ptr<platform::pasteboard::Pasteboard> pasteboard;
    // The primary selection, where the desktop has one the program may set.
    std::shared_ptr<platform::pasteboard::Pasteboard> primary;
    std::function<std::expected<std::shared_ptr<platform::input::KeySynth>, std::string>()> make_synth;
    std::shared_ptr<platform::input::SecureInput> secure_input;
};

// X11 when the shell has a display (a facility that fails to open is
// logged and left out); the system desktop alone otherwise.
InputFacilities system_input_facilities(bool has_display);

// Builds the handle (once: a later call returns the first), with the
// settings host, the main thread, the events and the process runtime.
std::shared_ptr<input::App> install_input_layer(platform::shell::Shell& shell, InputFacilities facilities);

// Creates the input simulator the paste and typing steps use, as the
// program's start-up does (main thread); a desktop without one logs why and
// leaves the command to the page and the dictation-key guard.
void start_input_simulator(platform::shell::Shell& shell);

// Starts the Accessibility watcher and the dictation-key guard (the product
// start-up's).
void start_input_guards(platform::shell::Shell& shell);

// Starts the secure-input monitor (once).
void start_input_layer(platform::shell::Shell& shell);

// The exit run event (main thread): finishes a paste still waiting to put
// the clipboard back.
void finish_input_layer(platform::shell::Shell& shell);

// After the loop: ends the layer's threads (guards, monitor, settle
// threads) so that nothing runs while the state goes.
void stop_input_layer(platform::shell::Shell& shell);

}  // namespace app
