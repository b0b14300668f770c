#include <string>
#include <vector>

#include "app_main.h"
#include "platform/base/lifetime.h"
#include "platform/system/process.h"
#include "signal_handle.h"

namespace {

// First thing at launch, before any library's initialiser: a press or a
// quit sent while the program still loads waits for its handler.
void hold_handled_signals(int, char**, char**) {
    platform::system::hold_signals_at_launch(kHandledSignals, static_cast<int>(std::size(kHandledSignals)));
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const g_hold_handled_signals)(int, char**, char**) =
    &hold_handled_signals;

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // Threads of the program may outlive main's return by the quit's bound:
    // the process ends without static destruction under them.
    platform::lifetime::end_process(app_main(args));
}
