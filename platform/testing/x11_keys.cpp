/*
 * Drives the keyboard of an X server for tests: it taps chords and holds or releases keys through
 * XTest, and sets the layout with setxkbmap. Connections are opened per call and closed before it
 * returns, so held keys and the locked group live in the server, not here.
 */
#include "platform/testing/x11_keys.h"

#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "platform/testing/spawn.h"

// Last: Xlib's macros break the headers above.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

namespace platform::testing {

bool tap_key(const std::string& display, unsigned long keysym) { return tap_chord(display, {keysym}); }

bool tap_chord(const std::string& display, const std::vector<unsigned long>& keysyms) {
    ::Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    std::vector<KeyCode> codes;
    for (const auto sym : keysyms)
        if (const KeyCode code = XKeysymToKeycode(d, sym); code != 0) codes.push_back(code);
    // A keysym without a key on the current layout is left out of `codes`, so three keysyms with
    // one unknown give 3 against 2 and nothing is pressed. An empty chord fails too.
    const bool all = !codes.empty() && codes.size() == keysyms.size();
    if (all) {
        for (const KeyCode code : codes) XTestFakeKeyEvent(d, code, True, CurrentTime);
        XFlush(d);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        // Releases in reverse order, so a modifier named first is held around the rest: Control
        // down, v down, v up, Control up.
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
        XFlush(d);
    }
    XCloseDisplay(d);
    return all;
}

std::string Layout::name() const {
    std::string out = layouts;
    if (!variant.empty()) out += " " + variant;
    // Groups count from 0 but are shown from 1: layouts "us,de" with group 1 gives "us,de (group
    // 2)".
    if (group > 0) out += " (group " + std::to_string(group + 1) + ")";
    return out;
}

std::optional<std::string> set_layout(const std::string& display, const Layout& layout) {
    std::vector<std::string> argv{"setxkbmap", "-display", display, "-layout", layout.layouts};
    // Given when empty too: setxkbmap keeps the server's variant otherwise.
    argv.insert(argv.end(), {"-variant", layout.variant});
    const auto s = spawn_child("setxkbmap", argv, {});
    if (s.pid < 0) return s.error;
    int status = -1;
    // WNOHANG returns 0 while the child runs, so the lambda is true only once the child is reaped
    // and `status` is filled in.
    const bool ended = within(std::chrono::seconds(30), [&] { return ::waitpid(s.pid, &status, WNOHANG) == s.pid; });
    if (!ended) {
        ::kill(s.pid, SIGKILL);
        reap_within(s.pid, std::chrono::seconds(3));
        return "setxkbmap did not end";
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "setxkbmap failed for " + layout.name();
    ::Display* d = XOpenDisplay(display.c_str());
    if (!d) return "cannot open the X display " + display;
    XkbLockGroup(d, XkbUseCoreKbd, static_cast<unsigned>(layout.group));
    XkbStateRec state{};
    XSync(d, False);
    // The server brings a group the layout lacks back into range, so the effective group is read
    // back and compared.
    const bool locked = XkbGetState(d, XkbUseCoreKbd, &state) == Success && state.group == layout.group;
    XCloseDisplay(d);
    if (!locked) return "the group " + std::to_string(layout.group) + " could not be locked";
    return std::nullopt;
}

// A key pressed here stays down after the connection closes, until a call with `down` false.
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
