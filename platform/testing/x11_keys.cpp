#include "platform/testing/x11_keys.h"

#include <chrono>
#include <thread>

// Last: Xlib's macros break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace platform::testing {

bool tap_key(const std::string& display, unsigned long keysym) { return tap_chord(display, {keysym}); }

bool tap_chord(const std::string& display, const std::vector<unsigned long>& keysyms) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    std::vector<KeyCode> codes;
    for (const auto sym : keysyms)
        if (const KeyCode code = XKeysymToKeycode(d, sym); code != 0) codes.push_back(code);
    const bool all = !codes.empty() && codes.size() == keysyms.size();
    if (all) {
        for (const KeyCode code : codes) XTestFakeKeyEvent(d, code, True, CurrentTime);
        XFlush(d);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
        XFlush(d);
    }
    XCloseDisplay(d);
    return all;
}

bool set_key(const std::string& display, unsigned long keysym, bool down) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    const KeyCode code = XKeysymToKeycode(d, keysym);
    if (code != 0) {
        XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
        XFlush(d);
    }
    XCloseDisplay(d);
    return code != 0;
}

}  // namespace platform::testing
