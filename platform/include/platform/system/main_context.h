#pragma once
// GLib main contexts run by threads of their own.
#include <glib.h>

#include <functional>

namespace platform::system {

// Runs `fn` on the thread running `context`'s loop and waits until it has.
void invoke_and_wait(GMainContext* context, std::function<void()> fn);

}  // namespace platform::system
