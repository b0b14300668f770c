#pragma once
// For tests: the answer an X client that owns a selection sends to one
// request, as refused (property None) until the caller names the property.
// Include it last: Xlib's macros (None, Bool, Success) break other headers.
#include <X11/Xlib.h>

namespace platform::testing {

inline XSelectionEvent selection_reply(const XSelectionRequestEvent& q) {
    XSelectionEvent a{};
    a.type = SelectionNotify;
    a.requestor = q.requestor;
    a.selection = q.selection;
    a.target = q.target;
    a.time = q.time;
    a.property = None;
    return a;
}

}  // namespace platform::testing
