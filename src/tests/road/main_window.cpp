#include "road/main_window.h"

#include <string_view>

// Last: Xlib's macros.
#include <X11/Xlib.h>

namespace road {

namespace {

// Whether a mapped window below `at` (a window manager's frames between) is
// the main window.
bool shown_below(Display* d, Window at) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, at, &root, &parent, &kids, &n)) return false;
    bool shown = false;
    for (unsigned i = 0; i < n && !shown; ++i) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
        char* name = nullptr;
        if (XFetchName(d, kids[i], &name) && name) {
            const std::string_view t(name);
            shown = t == "Vokra" || t.ends_with(" – Vokra");
            XFree(name);
        }
        shown = shown || shown_below(d, kids[i]);
    }
    if (kids) XFree(kids);
    return shown;
}

}  // namespace

bool main_window_shown(const std::string& display) {
    // Windows come and go while they are looked at: their X errors are expected.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    const bool shown = shown_below(d, DefaultRootWindow(d));
    XCloseDisplay(d);
    return shown;
}

bool main_window_focused(const std::string& display) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    Window f = 0;
    int revert = 0;
    XGetInputFocus(d, &f, &revert);
    bool in_main = false;
    for (Window at = f; at && at != PointerRoot && !in_main;) {
        char* name = nullptr;
        if (XFetchName(d, at, &name) && name) {
            const std::string_view t(name);
            in_main = t == "Vokra" || t.ends_with(" – Vokra");
            XFree(name);
        }
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, at, &root, &parent, &kids, &n)) break;
        if (kids) XFree(kids);
        at = parent == root ? 0 : parent;
    }
    XCloseDisplay(d);
    return in_main;
}

bool x_focus_is(const std::string& display, unsigned long window) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    Window f = 0;
    int revert = 0;
    XGetInputFocus(d, &f, &revert);
    XCloseDisplay(d);
    return f == window;
}

}  // namespace road
