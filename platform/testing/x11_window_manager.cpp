/*
 * Tells whether a window manager runs by looking for the EWMH check property on the root window.
 */
#include "platform/testing/x11_window_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace platform::testing {

bool window_manager_runs(Display* d) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    // The call also returns Success for a missing property, so the item count decides.
    const bool set = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0, 1,
                                        False, XA_WINDOW, &type, &format, &n, &left, &data) == Success &&
                     n == 1;
    if (data) XFree(data);
    return set;
}

}  // namespace platform::testing
