#pragma once
// Where the X connections of the input and clipboard layers are opened.
// Xlib holds its process-wide lock while a new connection waits for the
// server's answer, and GDK's main thread grabs the server and then takes that
// lock (to find the window under the pointer, for a tooltip): a connection
// opened on another thread while GDK holds its grab waits for the grab, and
// the grab for the lock, and the process stops. So while a GDK main loop runs,
// the shell gives a runner that opens them on its thread, between its
// dispatches, where no grab of GDK's is held.
#include <functional>

namespace platform::input {

// Runs `open` on the main loop's thread and waits for it; false when it could
// not (the loop has ended, or did not come to it within its bound): the
// connection is then opened on the calling thread.
using X11OpenRunner = std::function<bool(const std::function<void()>& open)>;

// An empty runner: connections are opened on the calling thread.
void set_x11_open_runner(X11OpenRunner runner);

}  // namespace platform::input
