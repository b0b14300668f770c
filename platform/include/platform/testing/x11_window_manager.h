#pragma once
// For tests: whether a window manager has taken an X display, as it tells it
// on the root window (its check window, _NET_SUPPORTING_WM_CHECK).
//
//   within(20s, [&] { return platform::testing::window_manager_runs(display); });
typedef struct _XDisplay Display;

namespace platform::testing {

bool window_manager_runs(Display* display);

}  // namespace platform::testing
