#include "platform/testing/x11_keys.h"

#include <chrono>
#include <thread>

// Last: Xlib's macros break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace platform::testing {

bool tap_key(const std::string& display, unsigned long keysym) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    const KeyCode code = XKeysymToKeycode(d, keysym);
    if (code != 0) {
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XFlush(d);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        XFlush(d);
    }
    XCloseDisplay(d);
    return code != 0;
}

}  // namespace platform::testing
