// vokra-key-guard: started by the program with a socket on its standard
// input and the X display as its argument. It hears of each key the
// program holds down on the synthetic keyboards and lets go of any still
// down once the program has ended (see start_key_guard).
#include <signal.h>

#include "../src/input/x11/x11_keys.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // A terminal's interrupt or hang-up is the program's to end it by.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    return platform::input::x11::run_key_guard(0, argv[1]);
}
