#include "road/main_window.h"

#include <string>
#include <string_view>

// Last: Xlib's macros.
#include <X11/Xlib.h>

namespace road {

namespace {

// Whether the window's title (_NET_WM_NAME in UTF-8, else WM_NAME) is the
// main window's: "Vokra", or "<view> – Vokra" once the page named its view
// (whose dash WM_NAME holds only as compound text).
bool main_window_title(Display* d, Window w) {
    std::string title;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 256, False,
                           XInternAtom(d, "UTF8_STRING", False), &type, &format, &n, &left, &data) == Success &&
        data && format == 8)
        title.assign(reinterpret_cast<const char*>(data), n);
    if (data) XFree(data);
    char* name = nullptr;
    if (title.empty() && XFetchName(d, w, &name) && name) title = name;
    if (name) XFree(name);
    return title == "Vokra" || std::string_view(title).ends_with(" – Vokra");
}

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
        shown = main_window_title(d, kids[i]) || shown_below(d, kids[i]);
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
        in_main = main_window_title(d, at);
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
